// The start-up panel's setup card: the PC check and the choice, the progress, or the failure.
import { useEffect, useMemo, useState } from 'react';
import { hasNativePresence, invoke } from '../../shared/bridge';
import { InstallStatusText } from '../setup/InstallStatusText';
import { formatGb, statusLineFor } from '../setup/progressModel';
import type { SetupState } from '../setup/setupState';
import type { PackageProfile } from '../startup/startupFlags';
import { primaryGpuName, recommendEngine, shortCpuName, type SystemProfile } from './engineFit';
import './install.css';

export const CHECK_SHOWN_AFTER_MS = 1400;
// system_profile waits for the graphics driver; a hung one must not block the first run.
export const CHECK_LIMIT_MS = 10_000;

type Check = 'checking' | 'ready' | 'failed';
type Report = 'offen' | 'laeuft' | 'gesendet' | 'fehlgeschlagen';

const profileLabel = (profile: unknown) => (profile === 'nvidia-gpu' ? 'GPU (Nvidia)' : profile === 'cpu' ? 'CPU' : null);

interface Props {
  setup: SetupState;
  runtimeReady: boolean;
  preselected: PackageProfile | null;
}

export function InstallPanel({ setup, runtimeReady, preselected }: Props) {
  const native = hasNativePresence();
  const [system, setSystem] = useState<SystemProfile | null>(null);
  const [check, setCheck] = useState<Check>('checking');
  const [choice, setChoice] = useState<PackageProfile | null>(null);
  const [reselecting, setReselecting] = useState(false);
  const [report, setReport] = useState<Report>('offen');
  const [sizes, setSizes] = useState({ cpu: '2,9', 'nvidia-gpu': '5,2' });

  const choosing = !setup.running && !setup.done && (setup.error === null || reselecting);

  useEffect(() => {
    if (!native) return;
    let live = true;
    invoke<{ cpuBytes?: unknown; nvidiaGpuBytes?: unknown }>('package_download_totals').then(
      (totals) => {
        if (!live || !totals) return;
        setSizes((s) => ({
          cpu: typeof totals.cpuBytes === 'number' ? formatGb(totals.cpuBytes) : s.cpu,
          'nvidia-gpu': typeof totals.nvidiaGpuBytes === 'number' ? formatGb(totals.nvidiaGpuBytes) : s['nvidia-gpu'],
        }));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [native]);

  useEffect(() => {
    if (!choosing || !native || system !== null) return;
    let live = true;
    const began = Date.now();
    const timers: Array<ReturnType<typeof setTimeout>> = [];
    const fail = () => {
      if (live) setCheck('failed');
      live = false;
    };
    setCheck('checking');
    timers.push(setTimeout(fail, CHECK_LIMIT_MS));
    invoke<SystemProfile>('system_profile').then(
      (answer) => {
        if (!live) return;
        const show = () => {
          if (!live) return;
          live = false;
          setSystem(answer ?? {});
          setCheck('ready');
        };
        const wait = CHECK_SHOWN_AFTER_MS - (Date.now() - began);
        if (wait > 0) timers.push(setTimeout(show, wait));
        else show();
      },
      fail,
    );
    return () => {
      live = false;
      timers.forEach(clearTimeout);
    };
  }, [choosing, native, system]);

  const fit = useMemo(() => (system ? recommendEngine(system) : null), [system]);
  const recommended: PackageProfile = fit?.recommendedEngine === 'whisper' ? 'nvidia-gpu' : 'cpu';
  const gpuBlocked = fit?.whisper.status === 'blocked';
  const selected: PackageProfile =
    choice ?? (preselected && !(preselected === 'nvidia-gpu' && gpuBlocked) ? preselected : recommended);
  const headLabel = profileLabel(setup.profile) ?? profileLabel(selected);
  const head = headLabel ? `Einrichtung · ${headLabel}` : 'Einrichtung';

  const sendReport = async () => {
    if (report !== 'offen') return;
    setReport('laeuft');
    try {
      await invoke('package_install_send_details');
      setReport('gesendet');
    } catch {
      setReport('fehlgeschlagen');
    }
  };

  if (setup.error !== null && !choosing) {
    return (
      <section className="install-panel install-panel--error" aria-label="Einrichtung">
        <header className="install-head">
          <h2>{head}</h2>
          <small>Unterbrochen</small>
        </header>
        <p className="install-error">{setup.error}</p>
        <div className="install-actions">
          <button type="button" className="secondary-action" onClick={() => setReselecting(true)}>
            Andere Auswahl
          </button>
          <button type="button" className="secondary-action" disabled={report !== 'offen'} onClick={sendReport}>
            {report === 'gesendet' ? 'Diagnose gesendet' : report === 'fehlgeschlagen' ? 'Senden ging nicht' : 'Diagnose senden'}
          </button>
        </div>
      </section>
    );
  }

  if (setup.running || setup.done) {
    const line = statusLineFor(setup.core, { done: setup.done, runtimeReady });
    const bar = Math.max(0, Math.min(100, line.bar));
    return (
      <section className="install-panel" aria-label="Einrichtung">
        <header className="install-head">
          <h2>{head}</h2>
          <small>{line.headline}</small>
        </header>
        <div className="install-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(bar)}>
          <div className="install-progress-bar" style={{ transform: `scaleX(${bar / 100})` }} />
        </div>
        <InstallStatusText line={line} />
        {/* Kept in place, hidden, once done: the card keeps its height, so nothing below it moves
            under the pointer. */}
        <p className={setup.done ? 'install-hint install-hint--spent' : 'install-hint'} aria-hidden={setup.done || undefined}>
          Du kannst das Fenster minimieren, die Einrichtung läuft weiter.
        </p>
      </section>
    );
  }

  const checking = check === 'checking';
  const fact = (value: string | null) =>
    value === null ? <span className="fact-placeholder" aria-hidden /> : <strong>{value}</strong>;
  const gb = (value: number | null | undefined) =>
    typeof value === 'number' && value > 0 ? `${Math.round(value)} GB` : '—';
  const cards: Array<{ profile: PackageProfile; title: string; text: string; badge: boolean; disabled: boolean }> = [
    {
      profile: 'nvidia-gpu',
      title: 'GPU (Nvidia)',
      text: gpuBlocked ? 'Braucht eine Nvidia-Grafikkarte.' : 'Beste Qualität mit deiner Nvidia-Grafik.',
      badge: check === 'ready' && recommended === 'nvidia-gpu' && !gpuBlocked,
      disabled: checking || gpuBlocked,
    },
    {
      profile: 'cpu',
      title: 'CPU',
      text: 'Zuverlässig auf jedem PC.',
      badge: check === 'ready' && recommended === 'cpu',
      disabled: checking,
    },
  ];

  return (
    <section className="install-panel" aria-label="PC-Check und Auswahl">
      <header className="install-section-head">
        <h2>Dein PC</h2>
        <small>{checking ? 'wird geprüft' : 'geprüft'}</small>
      </header>
      {check === 'failed' && <p className="install-note">Talvero konnte deinen PC nicht prüfen. Du kannst trotzdem starten.</p>}
      <dl className="install-facts">
        <div>
          <dt>Arbeitsspeicher</dt>
          <dd>{fact(system ? gb(system.totalRamGb) : null)}</dd>
        </div>
        <div>
          <dt>Grafik</dt>
          <dd>{fact(system ? primaryGpuName(system.gpuNames) : null)}</dd>
        </div>
        <div>
          <dt>Prozessor</dt>
          <dd>{fact(system ? shortCpuName(system.cpuName, system.cpuLogicalCores) : null)}</dd>
        </div>
        <div>
          <dt>Freier Speicher</dt>
          {/* Once the check is through, an unknown free space reads "—", not "still checking". */}
          <dd>{fact(system ? gb(system.freeDiskGb) : null)}</dd>
        </div>
      </dl>
      <header className="install-section-head">
        <h2>Deine Wahl</h2>
      </header>
      <div className="install-choices" role="radiogroup" aria-label="Auswahl">
        {cards.map((card) => (
          <button
            key={card.profile}
            type="button"
            role="radio"
            aria-checked={selected === card.profile}
            className={selected === card.profile ? 'install-choice-card selected' : 'install-choice-card'}
            disabled={card.disabled}
            onClick={() => setChoice(card.profile)}
          >
            <span className="install-choice-title">
              {card.title}
              {card.badge && <span className="install-badge">Empfehlung</span>}
            </span>
            <span className="install-choice-text">{card.text}</span>
            <span className="install-choice-size">{sizes[card.profile]} GB</span>
          </button>
        ))}
      </div>
      <button
        type="button"
        className="primary-action install-start"
        disabled={checking}
        onClick={() => {
          setReselecting(false);
          setup.start(selected);
        }}
      >
        Einrichtung starten
      </button>
    </section>
  );
}
