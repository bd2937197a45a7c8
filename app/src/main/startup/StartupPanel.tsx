import { useEffect, useState } from 'react';
import type { UiSettings } from '../../data/types';
import { InstallPanel } from '../install/InstallPanel';
import type { SetupState } from '../setup/setupState';
import { WORDMARK_SRC } from '../shell/Sidebar';
import { Onboarding } from './Onboarding';
import { activeProfile } from './startupFlags';
import './startup.css';

export const SETTLED_MS = 1500;

interface Props {
  runtimeMessage: string | null;
  runtimeReady: boolean;
  settings: UiSettings;
  loading: boolean;
  /** The settings could not be loaded (nothing set here is written). */
  settingsFailed: boolean;
  onboardingDone: boolean;
  setup: SetupState;
  installActive: boolean;
  onComplete: () => void;
}

export function StartupPanel({
  runtimeMessage,
  runtimeReady,
  settings,
  loading,
  settingsFailed,
  onboardingDone,
  setup,
  installActive,
  onComplete,
}: Props) {
  const [step, setStep] = useState(0);
  const [interacted, setInteracted] = useState(false);
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(true), SETTLED_MS);
    return () => clearTimeout(timer);
  }, []);

  const setupTouched = setup.running || setup.done || setup.error !== null;
  const choicePending = installActive && !setupTouched;
  const showOnboarding = !loading && !choicePending && (!onboardingDone || interacted);
  const warm = !installActive && !showOnboarding;
  const classes = ['startup-panel'];
  if (installActive) classes.push('startup-panel--with-install');
  if (warm) classes.push('startup-panel--warm');
  if (settled) classes.push('is-settled');

  const heading = installActive
    ? setupTouched
      ? 'Talvero wird eingerichtet.'
      : 'Wie soll Talvero arbeiten?'
    : 'Talvero macht sich bereit';
  const paragraph =
    !installActive && showOnboarding
      ? step < 4
        ? 'Die Erkennung startet im Hintergrund. Stell währenddessen unten Mikrofon und Taste ein.'
        : 'Die Erkennung startet noch. Sobald sie bereit ist, geht es automatisch weiter.'
      : null;
  const preselected = settings.packageState?.active ? activeProfile(settings) : null;

  return (
    <section className={classes.join(' ')} aria-label="Startzustand" aria-live="polite">
      {warm ? (
        <>
          <div className="startup-glow" aria-hidden />
          <div className="startup-warm-brand">
            <img className="startup-warm-wordmark" src={WORDMARK_SRC} alt="Talvero" draggable={false} />
            <img className="startup-warm-sheen" src={WORDMARK_SRC} alt="" aria-hidden draggable={false} />
          </div>
          <div className="startup-thread" aria-hidden />
          <p className="startup-warm-line">macht sich bereit</p>
        </>
      ) : (
        <div className="startup-copy">
          <h1>{heading}</h1>
          {paragraph && <p>{paragraph}</p>}
        </div>
      )}
      {installActive && <InstallPanel setup={setup} runtimeReady={runtimeReady} preselected={preselected} />}
      {showOnboarding && (
        <Onboarding
          step={step}
          onStep={(next, byUser) => {
            setStep(Math.max(0, Math.min(4, next)));
            if (byUser) setInteracted(true);
          }}
          onComplete={onComplete}
          settings={settings}
          loading={loading}
          unsaved={settingsFailed}
          installActive={installActive}
          runtimeMessage={runtimeMessage}
        />
      )}
    </section>
  );
}
