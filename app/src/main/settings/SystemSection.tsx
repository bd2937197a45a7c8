import { Archive } from 'lucide-react';
import { useState } from 'react';
import type { UiSettings } from '../../data/types';
import { appVersion as shellVersion, hasNativePresence, invoke } from '../../shared/bridge';
import { uiStore } from '../../store/uiStore';
import { SwitchRow } from './SwitchRow';

/** The native answer of a build that names no diagnostics address. */
const NO_DIAGNOSTICS_ADDRESS = 'In dieser Version ist keine Adresse für Diagnosen hinterlegt.';

export const FALLBACK_VERSION = '0.1.93';

export function appVersion(): string {
  return shellVersion() || FALLBACK_VERSION;
}

export function SystemSection({ settings }: { settings: UiSettings }) {
  const native = hasNativePresence();
  const [autostartBusy, setAutostartBusy] = useState(false);
  const [sending, setSending] = useState(false);
  const [status, setStatus] = useState<string | null>(null);

  const changeAutostart = async (enabled: boolean) => {
    if (!native || autostartBusy) return;
    const previous = settings.autostartEnabled ?? true;
    setAutostartBusy(true);
    try {
      const answer = await invoke<boolean>('autostart_set', { enabled });
      uiStore.updateSettings({ autostartEnabled: answer === true });
    } catch (error) {
      console.error('[talvero] autostart change failed', error);
      uiStore.updateSettings({ autostartEnabled: previous });
    } finally {
      setAutostartBusy(false);
    }
  };

  const sendDiagnostics = async () => {
    if (!native || sending) return;
    setSending(true);
    setStatus(null);
    try {
      await invoke('diagnostics_send_bundle');
      setStatus('Diagnose gesendet. Danke.');
    } catch (error) {
      console.error('[talvero] diagnostics send failed', error);
      // A build without a diagnostics address says so; every other failure reads the same.
      setStatus(error === NO_DIAGNOSTICS_ADDRESS ? error : 'Diagnose konnte nicht gesendet werden.');
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="settings-fields">
      <SwitchRow
        label="Beim Anmelden starten"
        checked={settings.autostartEnabled ?? true}
        disabled={!native || autostartBusy}
        onChange={changeAutostart}
      />
      <div className="diagnostics-row field-wide">
        {status !== null ? <span role="status">{status}</span> : <span>Hilfe bei Problemen</span>}
        <button type="button" className="secondary-action" disabled={!native || sending} onClick={sendDiagnostics}>
          <Archive size={15} aria-hidden />
          {sending ? 'Wird gesendet' : 'Diagnose senden'}
        </button>
      </div>
      <footer className="about-talvero field-wide" aria-label="Über Talvero">
        <strong>Talvero</strong>
        <span>Version {appVersion()}</span>
      </footer>
    </div>
  );
}
