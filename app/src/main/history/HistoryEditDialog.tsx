import { X } from 'lucide-react';
import { useEffect, useId, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { createPortal } from 'react-dom';
import type { HistoryItem } from '../../data/types';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { CopyButton } from '../controls/CopyButton';
import { trapDialogFocus } from '../controls/focusTrap';

export const SAVE_FAILED = 'Konnte nicht gespeichert werden. Bitte versuche es noch einmal.';

interface Props {
  entry: HistoryItem;
  onClose: () => void;
  onCorrect: (entry: HistoryItem, text: string) => Promise<unknown>;
}

export function HistoryEditDialog({ entry, onClose, onCorrect }: Props) {
  const headingId = useId();
  const [text, setText] = useState(entry.text);
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const [asking, setAsking] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    const el = area.current;
    if (el) {
      el.focus();
      el.setSelectionRange(el.value.length, el.value.length);
    }
    return () => {
      mounted.current = false;
    };
  }, []);

  const changed = text !== entry.text;
  const canSave = !saving && text.trim() !== '' && changed;

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setFailed(false);
    try {
      await onCorrect(entry, text);
      if (mounted.current) onClose();
    } catch {
      if (!mounted.current) return;
      setFailed(true);
      setSaving(false);
    }
  };

  const close = () => {
    if (!saving) onClose();
  };

  const onAreaKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
    } else if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      save();
    }
  };

  const onDialogKey = (event: KeyboardEvent<HTMLDivElement>) => {
    trapDialogFocus(event);
    if (event.key === 'Escape' && !event.defaultPrevented) {
      event.preventDefault();
      close();
    }
  };

  const onBackdropPress = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget || saving) return;
    // The press would move the focus away from the question's button.
    event.preventDefault();
    if (changed) setAsking(true);
    else onClose();
  };

  return createPortal(
    <div className="history-dialog-backdrop" data-no-drag onMouseDown={onBackdropPress}>
      <div
        className="history-dialog history-edit-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        onKeyDown={onDialogKey}
      >
        <header className="dialog-header">
          <h2 id={headingId}>Text korrigieren</h2>
          <button type="button" className="dialog-close" aria-label="Dialog schließen" disabled={saving} onClick={close}>
            <X size={16} aria-hidden />
          </button>
        </header>
        <textarea
          ref={area}
          className="history-edit-text"
          aria-label="History-Text bearbeiten"
          value={text}
          rows={6}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onAreaKey}
        />
        {failed && (
          <p className="dialog-error" role="alert">
            {SAVE_FAILED}
          </p>
        )}
        <div className="dialog-actions">
          <CopyButton text={text} ariaLabel="Text kopieren" label="Kopieren" className="copy-button copy-button--labelled" />
          <span className="dialog-hint">Mit Enter bestätigen</span>
          <button type="button" className="secondary-action" disabled={saving} onClick={close}>
            Abbrechen
          </button>
          <button type="button" className="primary-action" disabled={!canSave} onClick={save}>
            {saving ? 'Speichert …' : 'Speichern'}
          </button>
        </div>
      </div>
      {asking && (
        <ConfirmDialog
          tone="primary"
          title="Möchtest du die Änderungen speichern?"
          body="Ohne Speichern geht deine Korrektur verloren."
          confirmLabel="Speichern"
          cancelLabel="Verwerfen"
          onConfirm={() => {
            setAsking(false);
            save();
          }}
          onCancel={onClose}
          onDismiss={() => setAsking(false)}
        />
      )}
    </div>,
    document.body,
  );
}
