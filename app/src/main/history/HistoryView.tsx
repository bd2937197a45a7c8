import { Trash2 } from 'lucide-react';
import { useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { groupByDay } from '../../data/mappers';
import type { HistoryItem } from '../../data/types';
import { countText, formatCount } from '../../shared/germanNumbers';
import { uiStore } from '../../store/uiStore';
import { clickableRowProps } from '../controls/clickableRow';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { SearchField } from '../controls/SearchField';
import { CopyButton } from '../controls/CopyButton';
import { countByDay, filterHistory } from './filterHistory';
import { HistoryEditDialog } from './HistoryEditDialog';
import { useIncrementalReveal } from './useIncrementalReveal';
import './history.css';

export const FIRST_ROWS = 60;
export const MORE_ROWS = 80;

interface Props {
  items: HistoryItem[];
  correctHistory: (item: HistoryItem, text: string) => Promise<unknown>;
}

export function HistoryView({ items, correctHistory }: Props) {
  const [query, setQuery] = useState('');
  const deferredQuery = useDeferredValue(query);
  const [editing, setEditing] = useState<HistoryItem | null>(null);
  const [deleting, setDeleting] = useState<HistoryItem | null>(null);
  const [clearing, setClearing] = useState(false);
  const filtered = useMemo(() => filterHistory(items, deferredQuery), [items, deferredQuery]);
  const { count, hasMore, loadMore } = useIncrementalReveal(filtered.length, FIRST_ROWS, MORE_ROWS, deferredQuery);
  const revealed = useMemo(() => filtered.slice(0, count), [filtered, count]);
  const groups = useMemo(() => groupByDay(revealed), [revealed]);
  const dayCounts = useMemo(() => countByDay(filtered), [filtered]);

  const list = useRef<HTMLDivElement>(null);
  const sentinel = useRef<HTMLDivElement>(null);
  // A new search starts at the top. Left scrolled down, the shorter list would put the sentinel
  // in view at once and reveal the next step unasked.
  useLayoutEffect(() => {
    if (list.current) list.current.scrollTop = 0;
  }, [deferredQuery]);
  useEffect(() => {
    if (!hasMore || !sentinel.current) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) loadMore();
      },
      { root: list.current, rootMargin: '400px 0px' },
    );
    observer.observe(sentinel.current);
    return () => observer.disconnect();
  }, [hasMore, loadMore, count]);

  const searching = query.trim() !== '';

  return (
    <section className="view history-view" aria-label="Verlauf">
      <header className="view-header">
        <h1>Verlauf</h1>
        <p>Klick einen Text an, um ihn zu korrigieren oder zu kopieren.</p>
      </header>
      <div className="view-toolbar">
        <SearchField label="Text suchen" value={query} onChange={setQuery} />
        {items.length > 0 && (
          <button type="button" className="secondary-action" onClick={() => setClearing(true)}>
            <Trash2 size={15} aria-hidden />
            Verlauf leeren
          </button>
        )}
      </div>
      <p className="sr-only" role="status" aria-live="polite">
        {searching ? `${filtered.length} Treffer` : ''}
      </p>
      <div className="history-list scroll-area" ref={list}>
        {items.length === 0 && <p className="empty-state">Noch nichts diktiert. Sobald du loslegst, erscheint es hier.</p>}
        {items.length > 0 && filtered.length === 0 && <p className="empty-state">Keine Treffer für {query}.</p>}
        {groups.map((group) => (
          <section className="history-group" key={group.dateLabel} aria-label={group.dateLabel}>
            <h2 className="history-group-header">
              <span>{group.dateLabel}</span>
              <span className="history-group-count">{countText(dayCounts.get(group.dateLabel) ?? group.items.length, 'Eintrag', 'Einträge')}</span>
            </h2>
            {group.items.map((item) => (
              <div
                key={item.id}
                className="premium-row history-item"
                role="button"
                aria-label={`Text von ${item.timeLabel} öffnen`}
                {...clickableRowProps(() => setEditing(item))}
              >
                <time dateTime={item.timestamp}>{item.timeLabel}</time>
                <span className="history-preview">{item.text}</span>
                <span className="history-words">{countText(item.wordCount, 'Wort', 'Wörter')}</span>
                <span className="row-actions">
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={`Text von ${item.timeLabel} löschen`}
                    onClick={(e) => {
                      e.stopPropagation();
                      setDeleting(item);
                    }}
                  >
                    <Trash2 size={15} aria-hidden />
                  </button>
                  <CopyButton text={item.text} ariaLabel={`Text von ${item.timeLabel} kopieren`} />
                </span>
              </div>
            ))}
          </section>
        ))}
        {hasMore && <div ref={sentinel} className="reveal-sentinel" aria-hidden />}
      </div>
      {editing && <HistoryEditDialog entry={editing} onClose={() => setEditing(null)} onCorrect={correctHistory} />}
      {deleting && (
        <ConfirmDialog
          title="Diesen Text löschen?"
          body="Der Text wird von deiner Platte entfernt und lässt sich nicht zurückholen."
          confirmLabel="Löschen"
          onConfirm={() => {
            const item = deleting;
            setDeleting(null);
            uiStore.deleteHistoryEntry(item);
          }}
          onCancel={() => setDeleting(null)}
        />
      )}
      {clearing && (
        <ConfirmDialog
          title="Ganzen Verlauf leeren?"
          body={`${items.length === 1 ? 'Der eine Text wird' : `Alle ${formatCount(items.length)} Texte werden`} von deiner Platte entfernt. Das lässt sich nicht zurückholen.`}
          confirmLabel="Alles löschen"
          onConfirm={() => {
            setClearing(false);
            uiStore.clearHistory();
          }}
          onCancel={() => setClearing(false)}
        />
      )}
    </section>
  );
}
