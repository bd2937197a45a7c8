import { Pencil, Plus, Trash2 } from 'lucide-react';
import { useEffect, useId, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent, type MouseEvent } from 'react';
import { createPortal } from 'react-dom';
import type { UiProfile } from '../../data/types';
import { uiStore } from '../../store/uiStore';
import { clickableRowProps } from '../controls/clickableRow';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { SearchField } from '../controls/SearchField';
import { trapDialogFocus } from '../controls/focusTrap';
import { enclosed, filterTerms } from './vocabularyTerms';
import '../history/history.css';
import './vocabulary.css';

export function VocabularyView({ profile }: { profile: UiProfile }) {
  const [query, setQuery] = useState('');
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const newestFirst = useMemo(() => [...profile.vocabulary].reverse(), [profile.vocabulary]);
  const shown = useMemo(() => filterTerms(newestFirst, query), [newestFirst, query]);
  const searching = query.trim() !== '';

  return (
    <section className="view vocabulary-view" aria-label="Wörterbuch">
      <header className="view-header view-header--row">
        <div>
          <h1>Wörterbuch</h1>
          <p>Trag Wörter ein, die Talvero falsch schreibt.</p>
        </div>
        <button type="button" className="primary-action" onClick={() => setAdding(true)}>
          <Plus size={16} aria-hidden />
          Begriff
        </button>
      </header>
      <div className="view-toolbar">
        <SearchField label="Begriff suchen" value={query} onChange={setQuery} />
      </div>
      <p className="sr-only" role="status" aria-live="polite">
        {searching ? `${shown.length} Treffer` : ''}
      </p>
      <div className="vocabulary-list scroll-area">
        {newestFirst.length === 0 && (
          <div className="empty-state">
            <p>Noch keine Begriffe.</p>
            <small>Leg oben mit {'\u201E+ Begriff"'} los.</small>
          </div>
        )}
        {newestFirst.length > 0 && shown.length === 0 && <p className="empty-state">Keine Treffer für {query}.</p>}
        {shown.map((term) =>
          editing === term ? (
            <TermEditor key={term} term={term} onDone={() => setEditing(null)} />
          ) : (
            <div
              key={term}
              className="premium-row vocabulary-item"
              role="button"
              aria-label={`${enclosed(term)} bearbeiten`}
              {...clickableRowProps(() => setEditing(term))}
            >
              <span className="vocabulary-dot" aria-hidden />
              <span className="vocabulary-term">{term}</span>
              <span className="row-actions">
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`${enclosed(term)} bearbeiten`}
                  onClick={(e) => {
                    e.stopPropagation();
                    setEditing(term);
                  }}
                >
                  <Pencil size={15} aria-hidden />
                </button>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`${enclosed(term)} entfernen`}
                  onClick={(e) => {
                    e.stopPropagation();
                    setRemoving(term);
                  }}
                >
                  <Trash2 size={15} aria-hidden />
                </button>
              </span>
            </div>
          ),
        )}
      </div>
      {adding && <AddTermDialog onClose={() => setAdding(false)} />}
      {removing !== null && (
        <ConfirmDialog
          title="Begriff entfernen?"
          body={`${enclosed(removing)} wird aus deinem Vokabular entfernt.`}
          confirmLabel="Entfernen"
          onConfirm={() => {
            uiStore.removeVocabularyTerm(removing);
            setRemoving(null);
          }}
          onCancel={() => setRemoving(null)}
        />
      )}
    </section>
  );
}

function TermEditor({ term, onDone }: { term: string; onDone: () => void }) {
  const [text, setText] = useState(term);
  const save = () => {
    uiStore.renameVocabularyTerm(term, text);
    onDone();
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter' && !event.nativeEvent.isComposing) {
      event.preventDefault();
      save();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      onDone();
    }
  };
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    const next = event.relatedTarget;
    if (!(next instanceof Node) || !event.currentTarget.contains(next)) onDone();
  };
  return (
    <div className="premium-row vocabulary-item vocabulary-item--editing" data-no-drag onBlur={onBlur}>
      <span className="vocabulary-dot" aria-hidden />
      <input
        className="vocabulary-edit-input"
        aria-label={`Begriff ${enclosed(term)} ändern`}
        value={text}
        autoFocus
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <button type="button" className="secondary-action" onClick={onDone}>
        Abbrechen
      </button>
      <button type="button" className="primary-action" onClick={save}>
        Speichern
      </button>
    </div>
  );
}

function AddTermDialog({ onClose }: { onClose: () => void }) {
  const headingId = useId();
  const [text, setText] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const frame = requestAnimationFrame(() => input.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, []);

  const add = () => {
    if (text.trim() === '') return;
    if (uiStore.addVocabularyTerm(text)) {
      setText('');
      onClose();
    }
  };
  const close = () => {
    setText('');
    onClose();
  };
  const onBackdropKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    close();
  };
  const onBackdropPress = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) close();
  };
  return createPortal(
    <div className="history-dialog-backdrop" data-no-drag onKeyDown={onBackdropKey} onMouseDown={onBackdropPress}>
      <div
        className="history-dialog vocabulary-add-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        onKeyDown={trapDialogFocus}
      >
        <h2 id={headingId}>Begriff hinzufügen</h2>
        <input
          ref={input}
          className="dialog-input"
          aria-label="Begriff"
          placeholder="Zum Beispiel ein Name oder Fachwort"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
              e.preventDefault();
              add();
            }
          }}
        />
        <div className="dialog-actions">
          <button type="button" className="secondary-action" onClick={close}>
            Abbrechen
          </button>
          <button type="button" className="primary-action" disabled={text.trim() === ''} onClick={add}>
            Hinzufügen
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
