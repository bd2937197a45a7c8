import { useEffect, useRef, useState } from 'react';
import type { UiSettings } from '../../data/types';
import { hasNativePresence, invoke } from '../../shared/bridge';
import { uiStore } from '../../store/uiStore';
import { OutputSelect } from './settingFields';
import { SwitchRow } from './SwitchRow';

export const SOUND_BUSY_AFTER_MS = 500;

/** The sound test stays busy until 500 ms after its call ended. */
export function useSoundTest(outputLabel: string | null) {
  const [busy, setBusy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const run = () => {
    if (busy || !hasNativePresence()) return;
    setBusy(true);
    const end = () => {
      timer.current = setTimeout(() => setBusy(false), SOUND_BUSY_AFTER_MS);
    };
    invoke('sound_test', { outputLabel }).then(end, end);
  };
  return { busy, run };
}

export function FeedbackSection({ settings, loading }: { settings: UiSettings; loading: boolean }) {
  const sound = useSoundTest(settings.soundOutputLabel);
  const overlayOn = settings.overlayEnabled !== false;
  return (
    <div className="settings-fields">
      <h3 className="settings-subheading">Sound</h3>
      <SwitchRow
        label="Sound abspielen"
        checked={settings.soundEnabled}
        disabled={loading}
        onChange={(soundEnabled) => uiStore.updateSettings({ soundEnabled })}
      />
      <OutputSelect className="field-wide field-tall" settings={settings} loading={loading}>
        <button
          type="button"
          className="secondary-action"
          disabled={!hasNativePresence() || sound.busy || loading}
          onClick={sound.run}
        >
          {sound.busy ? 'Test läuft' : 'Sound testen'}
        </button>
      </OutputSelect>
      <h3 className="settings-subheading">Overlay</h3>
      <SwitchRow
        label="Overlay anzeigen"
        checked={overlayOn}
        disabled={loading}
        onChange={(overlayEnabled) => uiStore.updateSettings({ overlayEnabled })}
      />
      {overlayOn && (
        <>
          <SwitchRow
            sub
            label="Nur während der Aufnahme anzeigen"
            checked={settings.overlayShowOnlyWhileRecording === true}
            disabled={loading}
            onChange={(overlayShowOnlyWhileRecording) => uiStore.updateSettings({ overlayShowOnlyWhileRecording })}
          />
          <SwitchRow
            sub
            label="Overlay frei verschieben"
            checked={settings.overlayFreelyMovable === true}
            disabled={loading}
            onChange={(overlayFreelyMovable) => uiStore.updateSettings({ overlayFreelyMovable })}
          />
        </>
      )}
    </div>
  );
}
