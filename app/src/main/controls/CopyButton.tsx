import { Check, Copy } from 'lucide-react';
import { useEffect, useRef, useState, type MouseEvent } from 'react';

export const COPIED_MS = 1400;

interface Props {
  text: string;
  ariaLabel: string;
  className?: string;
  label?: string;
}

export function CopyButton({ text, ariaLabel, className = 'copy-button', label }: Props) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  const copy = async (event: MouseEvent<HTMLButtonElement>) => {
    event.stopPropagation();
    const writer = navigator.clipboard?.writeText?.bind(navigator.clipboard);
    if (!writer) return;
    try {
      await writer(text);
    } catch {
      return;
    }
    if (timer.current !== null) clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_MS);
  };

  return (
    <button
      type="button"
      className={copied ? `${className} is-copied` : className}
      aria-label={ariaLabel}
      data-no-drag
      onClick={copy}
    >
      {copied ? <Check size={15} aria-hidden /> : <Copy size={15} aria-hidden />}
      {label !== undefined && <span>{copied ? 'Kopiert' : label}</span>}
      {copied && (
        <span className="sr-only" role="status">
          Kopiert
        </span>
      )}
    </button>
  );
}
