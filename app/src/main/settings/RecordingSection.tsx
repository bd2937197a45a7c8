import type { UiSettings } from '../../data/types';
import { LevelMeter } from '../controls/LevelMeter';
import { useMicLevel } from '../controls/useMicLevel';
import { HotkeyField, LanguageSelect, MicrophoneSelect } from './settingFields';

export function RecordingSection({ settings, loading }: { settings: UiSettings; loading: boolean }) {
  const level = useMicLevel(settings.microphoneLabel);
  return (
    <div className="settings-fields">
      <LanguageSelect className="field-wide" settings={settings} loading={loading} />
      <HotkeyField which="record" settings={settings} loading={loading} />
      <HotkeyField which="correction" settings={settings} loading={loading} />
      <MicrophoneSelect className="field-wide" settings={settings} loading={loading} />
      <div className="field field-wide">
        <span className="field-label">Mikrofonpegel</span>
        <LevelMeter level={level} label="Mikrofonpegel" />
      </div>
    </div>
  );
}
