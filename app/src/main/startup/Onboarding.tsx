import type { UiSettings } from '../../data/types';
import { hasNativePresence } from '../../shared/bridge';
import { uiStore } from '../../store/uiStore';
import { meterScale } from '../controls/meterLevel';
import { useMicLevel } from '../controls/useMicLevel';
import { useSoundTest } from '../settings/FeedbackSection';
import { SwitchRow } from '../settings/SwitchRow';
import { HotkeyField, LanguageSelect, MicrophoneSelect, OutputSelect } from '../settings/settingFields';

export const STEPS = [
  { button: 'Hotkey', heading: 'Hotkey festlegen', kicker: 'Schritt 1', text: 'Damit Talvero sofort weiß, wann du sprechen willst.' },
  { button: 'Sprache', heading: 'Sprache wählen', kicker: 'Schritt 2', text: 'In welcher Sprache diktierst du? Das kannst du später jederzeit ändern.' },
  { button: 'Mikrofon', heading: 'Mikrofon auswählen', kicker: 'Schritt 3', text: 'Sprich kurz hinein. Der Pegel zeigt dir, ob Talvero etwas hört.' },
  { button: 'Soundcheck', heading: 'Soundcheck', kicker: 'Schritt 4', text: 'Lege fest, ob Talvero dir beim Aufnehmen kurze Signale geben soll.' },
] as const;
const FINISHED = {
  heading: 'Alles eingestellt',
  kicker: 'Fertig',
  text: 'Die Erkennung wird vorbereitet. Beim ersten Start kann das ein paar Minuten dauern. Talvero öffnet sich automatisch, sobald alles bereit ist.',
};

// After a failed load the store writes nothing: the onboarding must not look as if it saved.
export const NOT_SAVED_HINT = 'Talvero konnte deine Einstellungen nicht laden. Was du hier einstellst, wird diesmal nicht gespeichert.';

/** The state word of the onboarding's level meter. */
export const hearingWord = (level: number) => (meterScale(level) > 0.06 ? 'hört dich' : 'sprich hinein');

interface Props {
  step: number;
  onStep: (step: number, interacted: boolean) => void;
  onComplete: () => void;
  settings: UiSettings;
  loading: boolean;
  /** The settings could not be loaded, so changes made here are not written. */
  unsaved: boolean;
  installActive: boolean;
  runtimeMessage: string | null;
}

export function Onboarding({ step, onStep, onComplete, settings, loading, unsaved, installActive, runtimeMessage }: Props) {
  const leaving = step === 4 && installActive;
  const pane = step < 4 ? STEPS[step] : FINISHED;
  return (
    <section
      className={leaving ? 'startup-setup startup-setup--leaving' : 'startup-setup'}
      aria-label="Onboarding"
      aria-hidden={leaving || undefined}
    >
      <header className="startup-setup-head">
        <span>Stell inzwischen schon alles ein</span>
        <span className="startup-setup-count">{step < 4 ? `${step + 1} von 4` : 'Fertig'}</span>
      </header>
      {unsaved && (
        <p className="startup-setup-unsaved" role="alert">
          {NOT_SAVED_HINT}
        </p>
      )}
      <div className="startup-steps">
        {STEPS.map((s, i) => (
          <button
            key={s.button}
            type="button"
            className={i === step ? 'startup-step active' : i < step ? 'startup-step done' : 'startup-step'}
            aria-current={i === step ? 'step' : undefined}
            onClick={() => onStep(i, false)}
          >
            {s.button}
          </button>
        ))}
      </div>
      {!(step === 4 && installActive) && (
        <div className="startup-pane">
          <small className="startup-kicker">{pane.kicker}</small>
          <h2>{pane.heading}</h2>
          <p>{pane.text}</p>
          {step === 0 && <HotkeyField which="record" settings={settings} loading={loading} />}
          {step === 1 && <LanguageSelect settings={settings} loading={loading} />}
          {step === 2 && <MicrophoneStep settings={settings} loading={loading} />}
          {step === 3 && <SoundStep settings={settings} loading={loading} />}
          {step === 4 && runtimeMessage && <p className="onboarding-status-line">{runtimeMessage}</p>}
        </div>
      )}
      {step < 4 && (
        <div className="startup-actions">
          <button type="button" className="secondary-action" disabled={step === 0} onClick={() => onStep(step - 1, true)}>
            Zurück
          </button>
          <button
            type="button"
            className="primary-action"
            onClick={() => {
              if (step === 3) onComplete();
              onStep(step + 1, true);
            }}
          >
            {step === 3 ? 'Fertig' : 'Weiter'}
          </button>
        </div>
      )}
    </section>
  );
}

function MicrophoneStep({ settings, loading }: { settings: UiSettings; loading: boolean }) {
  const level = useMicLevel(settings.microphoneLabel);
  const scale = meterScale(level);
  return (
    <div className="startup-mic">
      <MicrophoneSelect settings={settings} loading={loading} />
      <div
        className="startup-meter-wrap startup-meter-wrap--inline"
        role="meter"
        aria-label="Mikrofonpegel"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(scale * 100)}
      >
        <span className="startup-meter-label">Pegel</span>
        <span className="startup-meter-word">{hearingWord(level)}</span>
        <span className="level-meter">
          <span className="level-meter-bar" style={{ transform: `scaleX(${scale})` }} />
        </span>
      </div>
    </div>
  );
}

function SoundStep({ settings, loading }: { settings: UiSettings; loading: boolean }) {
  const sound = useSoundTest(settings.soundOutputLabel);
  return (
    <div className="startup-sound">
      <OutputSelect settings={settings} loading={loading} />
      <SwitchRow
        label="Sound"
        checked={settings.soundEnabled}
        disabled={loading}
        onChange={(soundEnabled) => uiStore.updateSettings({ soundEnabled })}
      />
      <button type="button" className="secondary-action" disabled={!hasNativePresence() || sound.busy} onClick={sound.run}>
        {sound.busy ? 'Test läuft' : 'Sound testen'}
      </button>
    </div>
  );
}
