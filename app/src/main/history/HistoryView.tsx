import { Trash2 } from 'lucide-react';
import { useMemo, useState } from 'react';
import type { HistoryItem } from '../../data/types';
import { formatCount } from '../../shared/germanNumbers';
import { uiStore } from '../../store/uiStore';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { SearchField } from '../controls/SearchField';
import { HistoryEditDialog } from './HistoryEditDialog';
import { HistoryList } from './HistoryList';
import { dayRunsOf, revealedRows } from './historyRows';
import { useHistorySearch } from './useHistorySearch';
import { useIncrementalReveal } from './useIncrementalReveal';
import './history.css';

const DELETE_FAILED = 'Der Text konnte nicht gelöscht werden. Bitte versuche es noch einmal.';
const CLEAR_FAILED = 'Der Verlauf konnte nicht geleert werden. Bitte versuche es noch einmal.';

export const FIRST_ROWS = 60;
export const MORE_ROWS = 80;

interface Props {
  items: HistoryItem[];
  /** The first load has ended: until then an empty list says nothing about the history. */
  loaded: boolean;
  correctHistory: (item: HistoryItem, text: string) => Promise<unknown>;
}

export function HistoryView({ items, loaded, correctHistory }: Props) {
  const [query, setQuery] = useState('');
  const [editing, setEditing] = useState<HistoryItem | null>(null);
  const [deleting, setDeleting] = useState<HistoryItem | null>(null);
  const [clearing, setClearing] = useState(false);
  // The dialogs close at the confirmation, so a delete or clear that fails says so in the view.
  const [failure, setFailure] = useState<string | null>(null);
  const reportFailure = (action: Promise<void>, text: string) => {
    setFailure(null);
    action.catch((error: unknown) => {
      console.warn('[history] change failed', error);
      setFailure(text);
    });
  };
  // The list follows the search that finished last; the field follows every key at once.
  const search = useHistorySearch(items, query);
  const filtered = search.matches;
  const { count, hasMore, loadMore, revealAll } = useIncrementalReveal(filtered.length, FIRST_ROWS, MORE_ROWS, search.key);
  const days = useMemo(() => dayRunsOf(filtered), [filtered]);
  const revealed = useMemo(() => revealedRows(days, count), [days, count]);

  const searching = query.trim() !== '';
  // Drawn again only when a search finishes or the list changes, never for a key typed alone.
  const list = useMemo(
    () => (
      <HistoryList
        rows={revealed}
        hasMore={hasMore}
        loadMore={loadMore}
        revealAll={revealAll}
        scrollResetKey={search.key}
        onOpen={setEditing}
        onDelete={setDeleting}
      >
        {loaded && items.length === 0 && <p className="empty-state">Noch nichts diktiert. Sobald du loslegst, erscheint es hier.</p>}
        {items.length > 0 && filtered.length === 0 && <p className="empty-state">Keine Treffer für {search.query}.</p>}
      </HistoryList>
    ),
    [revealed, hasMore, loadMore, revealAll, search.key, search.query, loaded, items.length, filtered.length],
  );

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
      {failure && (
        <p className="dialog-error history-failure" role="alert">
          {failure}
        </p>
      )}
      <p className="sr-only" role="status" aria-live="polite">
        {searching ? `${filtered.length} Treffer` : ''}
      </p>
      {list}
      {editing && <HistoryEditDialog entry={editing} onClose={() => setEditing(null)} onCorrect={correctHistory} />}
      {deleting && (
        <ConfirmDialog
          title="Diesen Text löschen?"
          body="Der Text wird von deiner Platte entfernt und lässt sich nicht zurückholen."
          confirmLabel="Löschen"
          onConfirm={() => {
            const item = deleting;
            setDeleting(null);
            reportFailure(uiStore.deleteHistoryEntry(item), DELETE_FAILED);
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
            reportFailure(uiStore.clearHistory(), CLEAR_FAILED);
          }}
          onCancel={() => setClearing(false)}
        />
      )}
    </section>
  );
}
