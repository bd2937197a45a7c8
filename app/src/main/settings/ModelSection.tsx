import { AlertTriangle, Cpu, Package, RefreshCw, ShieldCheck, Monitor } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import type { TranscriptionEngine, UiSettings } from '../../data/types';
import { hasNativePresence, invoke } from '../../shared/bridge';
import { uiStore } from '../../store/uiStore';
import { SelectField } from '../controls/SelectField';
import { recommendEngine, type SystemProfile } from '../install/engineFit';
import { useSetupInstall } from '../setup/useSetupInstall';
import { checkTone, engineLabel, engineProfile, modelSwitchState, systemFacts, verdictOf } from './modelSwitch';

const ENGINE_OPTIONS = [
  { value: 'whisper', label: 'GPU (Nvidia)' },
  { value: 'parakeet', label: 'CPU' },
];

const INSTALL_FAILED = 'Die Einrichtung konnte nicht starten. Bitte versuche es erneut.';
const SWITCH_FAILED =
  'Talvero konnte diese Auswahl nicht neu laden. Bitte versuche es erneut oder mache sie noch einmal startklar.';

interface Props {
  settings: UiSettings;
  loading: boolean;
  openHome: () => void;
}

export function ModelSection({ settings, loading, openHome }: Props) {
  const native = hasNativePresence();
  const setup = useSetupInstall();
  const [profile, setProfile] = useState<SystemProfile | null>(null);
  const [check, setCheck] = useState<'loading' | 'ready' | 'error'>(native ? 'loading' : 'error');
  const [pending, setPending] = useState<{ activeEngine: TranscriptionEngine | null; selectedEngine: TranscriptionEngine } | null>(null);
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);

  useEffect(() => {
    if (!native) return;
    let live = true;
    invoke<SystemProfile>('system_profile').then(
      (answer) => {
        if (!live) return;
        setProfile(answer ?? {});
        setCheck('ready');
      },
      (error) => {
        if (!live) return;
        console.error('[talvero] system profile failed', error);
        setCheck('error');
      },
    );
    return () => {
      live = false;
    };
  }, [native]);

  const state = settings.packageState;
  const active: TranscriptionEngine | null = state ? state.activeEngine : settings.transcriptionEngine;
  const selected: TranscriptionEngine =
    pending && pending.activeEngine === active ? pending.selectedEngine : (active ?? settings.transcriptionEngine);
  const switchState = modelSwitchState(active, selected, state);
  const fit = useMemo(() => (profile ? recommendEngine(profile) : null), [profile]);
  const verdict = verdictOf(fit, selected);
  const tone = checkTone(verdict?.status);

  const choose = (value: string) => {
    const engine: TranscriptionEngine = value === 'parakeet' ? 'parakeet' : 'whisper';
    setActionError(null);
    setPending(engine === active ? null : { activeEngine: active, selectedEngine: engine });
  };

  const act = async () => {
    if (!native || busy || !switchState.buttonLabel) return;
    setBusy(true);
    setActionError(null);
    const target = engineProfile(selected);
    try {
      if (switchState.status === 'missing') {
        await invoke('package_install_start', { profile: target });
        openHome();
      } else {
        await invoke('package_activate', { profile: target });
        try {
          await invoke('app_restart');
        } catch (error) {
          // The new package is active on disk already: show what is active now.
          uiStore.reloadPackageState();
          throw error;
        }
      }
    } catch (error) {
      console.error('[talvero] model action failed', error);
      setBusy(false);
      setActionError(switchState.status === 'missing' ? INSTALL_FAILED : SWITCH_FAILED);
    }
  };

  const showButton = switchState.buttonLabel !== null && !setup.running && !setup.done;
  const ButtonIcon = switchState.status === 'installed' ? RefreshCw : Package;
  const TitleIcon = tone === 'danger' || tone === 'warn' ? AlertTriangle : check === 'ready' ? ShieldCheck : Cpu;

  return (
    <div className="settings-fields">
      <SelectField
        className="field-wide"
        label="Modell"
        value={selected}
        options={ENGINE_OPTIONS}
        disabled={loading}
        onChange={choose}
      />
      <div className={switchState.status === 'active' ? 'model-change-note field-wide' : 'model-change-note needs-restart field-wide'}>
        <div>
          <strong>{switchState.title}</strong>
          <p>{switchState.copy}</p>
        </div>
        {showButton && (
          <button type="button" className="primary-action" disabled={!native || busy || loading} onClick={act}>
            <ButtonIcon size={15} aria-hidden />
            {busy ? 'Einen Moment...' : switchState.buttonLabel}
          </button>
        )}
      </div>
      {setup.error && <p className="model-restart-error field-wide">{setup.error}</p>}
      {actionError && <p className="model-restart-error field-wide">{actionError}</p>}
      <section className={`system-check-panel field-wide ${tone}`} aria-label="Systemcheck">
        <h3>
          <TitleIcon size={16} aria-hidden />
          Systemcheck
        </h3>
        {check === 'loading' && <p>Prüfe diesen PC …</p>}
        {check === 'error' && (
          <>
            <p>Systemcheck nicht verfügbar.</p>
            <p>Du kannst die Auswahl trotzdem frei ändern.</p>
          </>
        )}
        {check === 'ready' && fit && profile && verdict && (
          <>
            <p>Empfohlen: {engineLabel(fit.recommendedEngine)}</p>
            <p>
              Ausgewählt: {engineLabel(selected)}. {verdict.reason}
            </p>
            <ul aria-label="Erkanntes System">
              {systemFacts(profile).map((fact) => (
                <li key={fact}>
                  <Monitor size={14} aria-hidden />
                  {fact}
                </li>
              ))}
            </ul>
          </>
        )}
      </section>
    </div>
  );
}
