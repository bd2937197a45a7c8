// Setting controls shared by the settings view and the onboarding.
import type { ReactNode } from 'react';
import { ENGINE_DEFAULT_LANGUAGE, languageDisplayName, languageKeys, normalizeLanguage } from '../../data/mappers';
import type { UiSettings } from '../../data/types';
import { uiStore } from '../../store/uiStore';
import { HotkeyCaptureButton } from '../controls/HotkeyCaptureButton';
import { SelectField } from '../controls/SelectField';
import { useDeviceOptions } from '../controls/useDeviceOptions';

export const MIC_SYSTEM = { value: 'system', label: 'Systemstandard' };
export const OUTPUT_SYSTEM = { value: 'system', label: 'Automatisch' };
const LANGUAGE_OPTIONS = languageKeys().map((key) => ({ value: key, label: languageDisplayName(key) }));
// Offered only while the engine detects the language (its settings could not be read).
const DETECTED_LANGUAGE = { value: ENGINE_DEFAULT_LANGUAGE, label: 'Automatisch' };

interface FieldProps {
  settings: UiSettings;
  loading: boolean;
  className?: string;
}

export function LanguageSelect({ settings, loading, className }: FieldProps) {
  return (
    <SelectField
      className={className}
      label="Sprache"
      value={settings.language}
      options={settings.language === ENGINE_DEFAULT_LANGUAGE ? [DETECTED_LANGUAGE, ...LANGUAGE_OPTIONS] : LANGUAGE_OPTIONS}
      disabled={loading}
      onChange={(value) =>
        uiStore.updateSettings({ language: value === ENGINE_DEFAULT_LANGUAGE ? value : normalizeLanguage(value) })
      }
    />
  );
}

export function HotkeyField({ settings, loading, which }: FieldProps & { which: 'record' | 'correction' }) {
  const label = which === 'record' ? 'Aufnahme-Hotkey' : 'Korrektur-Hotkey';
  return (
    <div className="field">
      <span className="field-label">{label}</span>
      <HotkeyCaptureButton
        value={which === 'record' ? settings.recordHotkey : settings.correctionHotkey}
        ariaLabel={label}
        disabled={loading}
        onChange={(hotkey) =>
          uiStore.updateSettings(which === 'record' ? { recordHotkey: hotkey } : { correctionHotkey: hotkey })
        }
      />
    </div>
  );
}

export function MicrophoneSelect({ settings, loading, className }: FieldProps) {
  const microphones = useDeviceOptions('audio_input_devices', settings.microphoneLabel, MIC_SYSTEM);
  return (
    <SelectField
      className={className}
      label="Mikrofon auswählen"
      value={settings.microphoneLabel ?? 'system'}
      options={microphones}
      disabled={loading}
      onChange={(value) => uiStore.updateSettings({ microphoneLabel: value === 'system' ? null : value })}
    />
  );
}

export function OutputSelect({ settings, loading, className, children }: FieldProps & { children?: ReactNode }) {
  const outputs = useDeviceOptions('audio_output_devices', settings.soundOutputLabel, OUTPUT_SYSTEM);
  return (
    <SelectField
      className={className}
      label="Soundausgabe"
      value={settings.soundOutputLabel ?? 'system'}
      options={outputs}
      disabled={loading}
      onChange={(value) => uiStore.updateSettings({ soundOutputLabel: value === 'system' ? null : value })}
    >
      {children}
    </SelectField>
  );
}
