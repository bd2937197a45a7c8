// The correction window: shows the last dictated text for editing; Enter hands the loaded and
// the corrected text to the native side (which learns, fills the clipboard and hides the
// window), Escape hides it.
import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../shared/bridge';
import { errorText } from '../shared/errors';
import { dragWindowOnPress } from '../shared/windowDrag';
import { typedBetween } from './typedText';

interface CorrectionApplyResult {
  changed: boolean;
  learned_words: string[];
  clipboard_ok: boolean;
  message: string;
}

const hide = () => invoke('correction_hide').catch(() => {});

const focusAtEnd = (field: HTMLTextAreaElement) => {
  field.focus();
  field.setSelectionRange(field.value.length, field.value.length);
};

export function CorrectionWindow() {
  const [status, setStatus] = useState<string | null>(null);
  const [statusDetail, setStatusDetail] = useState<string | null>(null);
  // The field is left to the browser and holds the edit itself: a key that lands between the
  // text's arrival and the next render can then never be set against a stale copy of it.
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const original = useRef('');
  const applying = useRef(false);

  const loading = useRef<Promise<void>>(Promise.resolve());
  // The field's text when the window last lost the focus (it hides), or as the last load left
  // it: what differs from it by the time a load's text arrives was typed meanwhile.
  const settled = useRef('');

  // The field takes the keys at once; what is typed before the text arrives goes after it.
  const loadLast = async () => {
    setStatus(null);
    setStatusDetail(null);
    if (fieldRef.current) focusAtEnd(fieldRef.current);
    try {
      const text = (await invoke<string | null>('correction_get_last')) ?? '';
      // Read and written in one go: no key can come between.
      const shown = fieldRef.current;
      const edit = text + typedBetween(settled.current, shown?.value ?? settled.current);
      original.current = text;
      settled.current = edit;
      if (shown) {
        shown.value = edit;
        shown.setSelectionRange(edit.length, edit.length);
      }
      requestAnimationFrame(() => {
        if (fieldRef.current) focusAtEnd(fieldRef.current);
      });
    } catch (error) {
      console.error('[talvero] correction load failed', error);
      setStatus('Korrektur nicht geladen.');
      setStatusDetail(errorText(error));
    }
  };
  const load = () => {
    loading.current = loadLast();
  };

  const apply = async () => {
    applying.current = true;
    try {
      // An Enter typed before the text arrived applies to the text.
      await loading.current;
      const result = await invoke<CorrectionApplyResult>('correction_apply', {
        original: original.current,
        corrected: fieldRef.current?.value ?? '',
      });
      setStatus(result.message);
      setStatusDetail(null);
    } catch (error) {
      console.error('[talvero] correction apply failed', error);
      setStatus('Korrektur nicht übernommen.');
      setStatusDetail(errorText(error));
    } finally {
      applying.current = false;
    }
  };

  useEffect(() => {
    let live = true;
    load();
    const subscription = listen('correction:open', () => live && load());
    subscription.catch((error) => console.warn('[talvero] correction:open listen failed', error));
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        hide();
      } else if (event.key === 'Enter' && !event.shiftKey) {
        // Enter that confirms an input method's composition belongs to the input method.
        if (event.isComposing || event.keyCode === 229) return;
        event.preventDefault();
        if (!applying.current) apply();
      }
    };
    // Nothing is typed into a window without the focus; the next opening's keys come after.
    const onBlur = () => {
      settled.current = fieldRef.current?.value ?? '';
    };
    window.addEventListener('keydown', onKeyDown);
    window.addEventListener('blur', onBlur);
    return () => {
      live = false;
      window.removeEventListener('keydown', onKeyDown);
      window.removeEventListener('blur', onBlur);
      subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  return (
    <div className="correction-shell">
      <header className="correction-header" onMouseDown={dragWindowOnPress}>
        <span className="correction-title">Korrektur</span>
        <button
          type="button"
          className="correction-close"
          aria-label="Schließen"
          title="Schließen"
          onClick={hide}
        >
          <X size={15} strokeWidth={2.2} aria-hidden="true" />
        </button>
      </header>
      <div className="correction-body">
        <p className="correction-hint">
          Korrigiere den letzten Text. Enter übernimmt, Esc bricht ab.
        </p>
        <textarea
          ref={fieldRef}
          className="correction-textarea"
          spellCheck
        />
        <footer className="correction-footer">
          <span>Enter = übernehmen · Shift+Enter = Zeilenumbruch · Esc = abbrechen</span>
          <span
            className="correction-status"
            role="status"
            aria-live="polite"
            title={statusDetail ?? undefined}
          >
            {status}
          </span>
        </footer>
      </div>
    </div>
  );
}
