import { useEffect, useId, useRef } from 'react';

export function RepairOverlay({ onDismiss }: { onDismiss: () => void }) {
  const headingId = useId();
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => button.current?.focus(), []);
  return (
    <section className="repair-overlay" aria-live="assertive" aria-label="Talvero kann nicht starten">
      <div className="repair-card" role="alertdialog" aria-modal="true" aria-labelledby={headingId}>
        <h2 id={headingId}>Talvero kann nicht starten</h2>
        <p>Es fehlen Dateien.</p>
        <button ref={button} type="button" className="primary-action" onClick={onDismiss}>
          Neu laden
        </button>
      </div>
    </section>
  );
}
