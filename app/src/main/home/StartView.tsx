import { Keyboard, Mic, Volume2, Zap } from 'lucide-react';
import { useDeferredValue, useMemo, useState, type ComponentType } from 'react';
import type { HistoryItem, UiSettings } from '../../data/types';
import { useGesamtzahlen } from '../../store/useUiStore';
import { clickableRowProps } from '../controls/clickableRow';
import { CopyButton } from '../controls/CopyButton';
import { Tip } from '../controls/Tip';
import { HistoryEditDialog } from '../history/HistoryEditDialog';
import type { SettingsSection } from '../settings/sections';
import type { View } from '../shell/Sidebar';
import { computeUsageStats, feedbackSummary, usageFigures } from './usageStats';
import './home.css';

interface Props {
  openView: (view: View) => void;
  openSettings: (section: SettingsSection) => void;
  history: HistoryItem[];
  correctHistory: (item: HistoryItem, text: string) => Promise<unknown>;
  settings: UiSettings;
  welcomeIntro: boolean;
  /** The store's first load has put the history and the totals in: until then they are empty. */
  loaded: boolean;
}

const intro = (name: string, on: boolean) => (on ? `${name} ${name}--intro` : name);

export function StartView({ openView, openSettings, history, correctHistory, settings, welcomeIntro, loaded }: Props) {
  const totals = useGesamtzahlen();
  // The statistics read every item: a long history arrives in an urgent render, and they follow
  // in the next one, which a pending switch to another view joins, so they are never worked out
  // for a home view that is already being left. Until then the figures of the last count stay,
  // and before the first load there are none: zeros would be a wrong figure, not a pending one.
  const inputs = useMemo(() => ({ history, totals, loaded }), [history, totals, loaded]);
  const counted = useDeferredValue(inputs);
  const stats = useMemo(
    () => (counted.loaded ? computeUsageStats(counted.history, counted.totals) : null),
    [counted],
  );
  const figures = usageFigures(stats);
  const [editing, setEditing] = useState<HistoryItem | null>(null);
  const recent = history.slice(0, 3);
  const tiles: ReadonlyArray<{ title: string; value: string; section: SettingsSection; Icon: ComponentType<{ size?: number }> }> = [
    { title: 'Hotkey', value: settings.recordHotkey, section: 'aufnahme', Icon: Keyboard },
    { title: 'Mikrofon', value: settings.microphoneLabel ?? 'Systemstandard', section: 'aufnahme', Icon: Mic },
    { title: 'Sound & Overlay', value: feedbackSummary(settings), section: 'feedback', Icon: Volume2 },
  ];

  return (
    <section className={welcomeIntro ? 'view home-view home-view--intro' : 'view home-view'} aria-label="Start">
      <h1 className={intro('home-greeting', welcomeIntro)}>Willkommen</h1>
      <div className={intro('home-layout', welcomeIntro)}>
        <article className="home-card" aria-label="Zeitersparnis">
          <h2>
            <span className="home-badge" aria-hidden>
              <Zap size={14} />
            </span>
            Zeitersparnis
          </h2>
          <p className="home-figure">
            <strong>{figures.saved}</strong> <span>gespart</span>
          </p>
          <dl className="home-rows">
            <div>
              <dt>Gesprochen</dt>
              <dd>{figures.speaking}</dd>
            </div>
            <div>
              <dt>Getippt</dt>
              <dd>{figures.typing}</dd>
            </div>
          </dl>
        </article>
        <article className="home-card" aria-label="Aktivität">
          <h2>Aktivität</h2>
          <p className="home-figure">
            <strong>{figures.words}</strong> <span>{figures.words === '1' ? 'Wort gesamt' : 'Wörter gesamt'}</span>
          </p>
          <dl className="home-rows">
            <div>
              <dt>Tempo</dt>
              <dd>{figures.pace}</dd>
            </div>
            <div>
              <dt>Aktiv</dt>
              <dd>{figures.days}</dd>
            </div>
          </dl>
        </article>
      </div>
      <section className="home-recent" aria-label="Letzte Texte">
        <header>
          <h2>Letzte Texte</h2>
          <button type="button" className="link-action" onClick={() => openView('history')}>
            Alle anzeigen
          </button>
        </header>
        {recent.length === 0 && <p className="empty-state">Noch keine Texte. Halte deinen Hotkey, sprich los.</p>}
        {recent.map((item) => (
          <div
            key={item.id}
            className="premium-row home-recent-row"
            role="button"
            aria-label={`Text von ${item.timeLabel} öffnen`}
            {...clickableRowProps(() => setEditing(item))}
          >
            <time dateTime={item.timestamp}>{item.timeLabel}</time>
            <span className="history-preview">{item.text}</span>
            <Tip label="Kopieren">
              <span className="tip-anchor">
                <CopyButton text={item.text} ariaLabel={`Text von ${item.timeLabel} kopieren`} />
              </span>
            </Tip>
          </div>
        ))}
      </section>
      <section className="home-tiles" aria-label="Schnelleinstellungen">
        <h2>Schnelleinstellungen</h2>
        <div className="home-tile-row">
          {tiles.map(({ title, value, section, Icon }) => (
            <button key={title} type="button" className="home-tile" onClick={() => openSettings(section)}>
              <Icon size={17} aria-hidden />
              <span className="home-tile-title">{title}</span>
              <span className="home-tile-value">{value}</span>
            </button>
          ))}
        </div>
      </section>
      {editing && <HistoryEditDialog entry={editing} onClose={() => setEditing(null)} onCorrect={correctHistory} />}
    </section>
  );
}
