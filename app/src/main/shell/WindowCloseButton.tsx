import { Minus, X } from 'lucide-react';
import { invoke, minimizeWindow } from '../../shared/bridge';

export function WindowCloseButton({ minimizes }: { minimizes: boolean }) {
  if (minimizes) {
    return (
      <button
        type="button"
        className="window-close"
        title="Minimieren"
        aria-label="Fenster minimieren"
        onClick={() => minimizeWindow()}
      >
        <Minus size={15} aria-hidden />
      </button>
    );
  }
  return (
    <button
      type="button"
      className="window-close"
      title="Schließen"
      aria-label="Fenster schließen"
      onClick={() => invoke('hide_main_window')}
    >
      <X size={15} aria-hidden />
    </button>
  );
}
