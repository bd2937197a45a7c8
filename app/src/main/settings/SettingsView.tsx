import { Gauge, Mic, Package, Volume2 } from 'lucide-react';
import type { ComponentType } from 'react';
import type { UiSettings } from '../../data/types';
import { FeedbackSection } from './FeedbackSection';
import { ModelSection } from './ModelSection';
import { RecordingSection } from './RecordingSection';
import type { SettingsSection } from './sections';
import { SystemSection } from './SystemSection';
import './settings.css';

export type { SettingsSection };

const SECTIONS: ReadonlyArray<{ id: SettingsSection; label: string; text: string; Icon: ComponentType<{ size?: number }> }> = [
  { id: 'aufnahme', label: 'Aufnahme', text: 'Mikrofon und Tasten für den eigentlichen Diktierfluss.', Icon: Mic },
  { id: 'modell', label: 'Modell', text: 'Welches Modell Talvero beim Start verwenden soll.', Icon: Package },
  { id: 'feedback', label: 'Sound & Overlay', text: 'Was du beim Aufnehmen siehst und hörst.', Icon: Volume2 },
  { id: 'system', label: 'System', text: 'Ob das Tool automatisch beim Anmelden startet.', Icon: Gauge },
];

interface Props {
  section: SettingsSection;
  onSection: (section: SettingsSection) => void;
  settings: UiSettings;
  loading: boolean;
  openHome: () => void;
}

export function SettingsView({ section, onSection, settings, loading, openHome }: Props) {
  const current = SECTIONS.find((s) => s.id === section) ?? SECTIONS[0];
  const CurrentIcon = current.Icon;
  return (
    <section className="view settings-view" aria-label="Einstellungen" data-section={section}>
      <header className="view-header">
        <h1>Einstellungen</h1>
        <p>Ändere, wie Talvero arbeitet.</p>
      </header>
      <div className="settings-layout">
        <nav className="settings-sections" aria-label="Einstellungsbereiche">
          {SECTIONS.map(({ id, label, Icon }) => (
            <button
              key={id}
              type="button"
              className={id === section ? 'premium-row settings-section active' : 'premium-row settings-section'}
              aria-current={id === section ? 'true' : undefined}
              onClick={() => onSection(id)}
            >
              <Icon size={16} aria-hidden />
              {label}
            </button>
          ))}
        </nav>
        <article className="settings-card-large" aria-label={current.label}>
          <header className="settings-card-head">
            <CurrentIcon size={18} aria-hidden />
            <div>
              <h2>{current.label}</h2>
              <p>{current.text}</p>
            </div>
          </header>
          {section === 'aufnahme' && <RecordingSection settings={settings} loading={loading} />}
          {section === 'modell' && <ModelSection settings={settings} loading={loading} openHome={openHome} />}
          {section === 'feedback' && <FeedbackSection settings={settings} loading={loading} />}
          {section === 'system' && <SystemSection settings={settings} />}
        </article>
      </div>
    </section>
  );
}
