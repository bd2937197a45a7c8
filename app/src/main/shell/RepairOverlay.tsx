import { useEffect, useId, useRef } from 'react';
import { NO_DISPLAY } from './runtimeStatus';

// Missing files and a missing X display both stop the engine; only the first is a repair.
const TEXTS = {
  repair: { heading: 'Talvero kann nicht starten', body: 'Es fehlen Dateien.', button: 'Neu laden' },
  noDisplay: { heading: 'Diktieren ist hier nicht möglich', body: NO_DISPLAY, button: 'Verstanden' },
};

export function RepairOverlay({ noDisplay = false, onDismiss }: { noDisplay?: boolean; onDismiss: () => void }) {
  const headingId = useId();
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => button.current?.focus(), []);
  const text = noDisplay ? TEXTS.noDisplay : TEXTS.repair;
  return (
    <section className="repair-overlay" aria-live="assertive" aria-label={text.heading}>
      <div className="repair-card" role="alertdialog" aria-modal="true" aria-labelledby={headingId}>
        <h2 id={headingId}>{text.heading}</h2>
        <p>{text.body}</p>
        <button ref={button} type="button" className="primary-action" onClick={onDismiss}>
          {text.button}
        </button>
      </div>
    </section>
  );
}
