import type { SettingsSection } from './sections';
export type { SettingsSection };

export function SettingsView({ section }: { section: SettingsSection }) {
  return (
    <section className="view settings-view" aria-label="Einstellungen" data-section={section}>
      <h1>Einstellungen</h1>
    </section>
  );
}
