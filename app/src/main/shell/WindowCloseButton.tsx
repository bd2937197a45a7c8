import { Minus, X } from 'lucide-react';
import { useState } from 'react';
import { invoke, minimizeWindow } from '../../shared/bridge';

// A window minimised or hidden under the pointer gets no leave event, and shown again it would
// keep the hover colour: the button rests until the pointer moves over it again.
export function WindowCloseButton({ minimizes }: { minimizes: boolean }) {
  const [resting, setResting] = useState(false);
  const common = {
    type: 'button' as const,
    className: 'window-close',
    'data-resting': resting ? '' : undefined,
    onPointerMove: () => setResting(false),
  };
  if (minimizes) {
    return (
      <button
        {...common}
        title="Minimieren"
        aria-label="Fenster minimieren"
        onClick={() => {
          setResting(true);
          minimizeWindow();
        }}
      >
        <Minus size={15} aria-hidden />
      </button>
    );
  }
  return (
    <button
      {...common}
      title="Schließen"
      aria-label="Fenster schließen"
      onClick={() => {
        setResting(true);
        invoke('hide_main_window');
      }}
    >
      <X size={15} aria-hidden />
    </button>
  );
}
