import { X } from 'lucide-react';
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { invoke, listen } from '../../shared/bridge';
import { trapDialogFocus } from './focusTrap';
import {
  CAPTURE_FAILED,
  CAPTURE_WAITING,
  LONE_LEFT_CLICK_REFUSED,
  captureIdFor,
  isLoneLeftClick,
  singleMouseWarning,
  tokenList,
  type CapturePayload,
} from './hotkeyCapture';

interface Props {
  value: string;
  ariaLabel: string;
  placeholder?: string;
  disabled?: boolean;
  onChange: (label: string) => void;
}

export function HotkeyCaptureButton({ value, ariaLabel, placeholder, disabled = false, onChange }: Props) {
  const captureId = captureIdFor(useId());
  const headingId = useId();
  const [listening, setListening] = useState(false);
  const [shown, setShown] = useState(CAPTURE_WAITING);
  const [keys, setKeys] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const listeningRef = useRef(false);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const subscriptions = useRef<Promise<Array<() => void>> | null>(null);
  const mounted = useRef(true);
  const dialogRef = useRef<HTMLDivElement>(null);

  const stopListening = useCallback(() => {
    listeningRef.current = false;
    setListening(false);
    setKeys([]);
  }, []);

  const subscribeOnce = () => {
    if (subscriptions.current) return subscriptions.current;
    const ours = (payload: CapturePayload) => payload?.captureId === captureId;
    const attempt = Promise.all([
      listen<CapturePayload>('hotkey:capture-update', (p) => {
        if (!ours(p) || !listeningRef.current) return;
        if (typeof p.label === 'string') setShown(p.label);
        setKeys(tokenList(p.tokens));
      }),
      listen<CapturePayload>('hotkey:capture-complete', (p) => {
        if (!ours(p) || !listeningRef.current) return;
        stopListening();
        if (isLoneLeftClick(p.tokens)) setError(LONE_LEFT_CLICK_REFUSED);
        else if (typeof p.label === 'string') onChangeRef.current(p.label);
      }),
      listen<unknown>('hotkey:capture-cancelled', (id) => {
        if (id === captureId && listeningRef.current) stopListening();
      }),
    ]);
    subscriptions.current = attempt;
    attempt.then(
      (stops) => {
        if (!mounted.current) stops.forEach((stop) => stop());
      },
      () => {
        subscriptions.current = null;
      },
    );
    return attempt;
  };

  const start = async () => {
    if (disabled || listeningRef.current) return;
    listeningRef.current = true;
    setListening(true);
    setShown(CAPTURE_WAITING);
    setKeys([]);
    setError(null);
    try {
      await subscribeOnce();
      await invoke('hotkey_capture_start', { captureId });
    } catch {
      if (!mounted.current) return;
      stopListening();
      setError(CAPTURE_FAILED);
    }
  };

  const cancel = useCallback(() => {
    if (!listeningRef.current) return;
    stopListening();
    setError(null);
    invoke('hotkey_capture_cancel').catch(() => {});
  }, [stopListening]);

  useEffect(() => {
    if (disabled) cancel();
  }, [disabled, cancel]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (listeningRef.current) {
        listeningRef.current = false;
        invoke('hotkey_capture_cancel').catch(() => {});
      }
      subscriptions.current?.then((stops) => stops.forEach((stop) => stop()), () => {});
      subscriptions.current = null;
    };
  }, []);

  // Escape anywhere cancels, caught on its way down before any element handles it.
  useEffect(() => {
    if (!listening) return;
    const onEscape = (event: globalThis.KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      cancel();
    };
    window.addEventListener('keydown', onEscape, true);
    dialogRef.current?.focus();
    return () => window.removeEventListener('keydown', onEscape, true);
  }, [listening, cancel]);

  // The keys pressed now are the hotkey: none of them may press a button or scroll the page.
  const swallowKeys = (event: KeyboardEvent<HTMLDivElement>) => {
    trapDialogFocus(event);
    event.preventDefault();
  };

  const warning = singleMouseWarning(keys);
  const buttonText = value || placeholder || '—';

  return (
    <>
      <button
        type="button"
        className={listening ? 'capture-button capture-button--listening' : 'capture-button'}
        aria-label={ariaLabel}
        aria-pressed={listening}
        disabled={disabled}
        onClick={start}
      >
        {buttonText}
      </button>
      {error && <span className="capture-error">{error}</span>}
      {listening &&
        createPortal(
          <div className="hotkey-dialog-backdrop" data-no-drag>
            <div
              ref={dialogRef}
              className="hotkey-dialog"
              role="dialog"
              aria-modal="true"
              aria-labelledby={headingId}
              tabIndex={-1}
              onKeyDown={swallowKeys}
            >
              <button
                type="button"
                className="dialog-close"
                aria-label="Hotkey-Auswahl schließen"
                tabIndex={-1}
                onClick={cancel}
              >
                <X size={16} aria-hidden />
              </button>
              <h2 id={headingId}>Hotkey festlegen</h2>
              <p>Drücke jetzt deinen gewünschten Hotkey.</p>
              <strong className="hotkey-dialog-value">{shown}</strong>
              {warning && <p className="hotkey-dialog-warning">{warning}</p>}
              <small>Escape bricht ab.</small>
            </div>
          </div>,
          document.body,
        )}
    </>
  );
}
