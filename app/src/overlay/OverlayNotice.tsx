// The overlay's message beside the pill: a status region that screen readers announce, a bubble
// while a message stands, the window grown for it (`overlay_message_show`, which answers the
// side it grew to) and shrunk back (`overlay_message_hide`) when the message's time ran out.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { invoke } from '../shared/bridge';
import type { ShapeRow } from './flatOutline';
import { NOTICE_MS, noticeWindowSize, type Notice, type NoticeSide } from './notice';

interface Props {
  notice: Notice;
  onSide: (side: NoticeSide) => void;
  /** The time of message `serial` ran out. */
  onEnd: (serial: number) => void;
  /** The bubble was laid out anew (the window's shape follows it). */
  onLayout: () => void;
}

export function OverlayNotice({ notice, onSide, onEnd, onLayout }: Props) {
  const bubbleRef = useRef<HTMLSpanElement>(null);
  const grownRef = useRef(false);
  const serialRef = useRef(notice.serial);
  serialRef.current = notice.serial;

  useEffect(() => {
    if (notice.text === null) return;
    const serial = notice.serial;
    const timer = setTimeout(() => onEnd(serial), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice.serial, notice.text]);

  useLayoutEffect(() => {
    const bubble = bubbleRef.current;
    if (notice.text !== null && bubble) {
      const serial = notice.serial;
      const rect = bubble.getBoundingClientRect();
      grownRef.current = true;
      invoke<{ side?: unknown } | null>('overlay_message_show', noticeWindowSize(rect)).then(
        (answer) => {
          if (serialRef.current === serial) onSide(answer?.side === 'left' ? 'left' : 'right');
        },
        (error) => console.warn('[overlay] overlay_message_show failed', error),
      );
    } else if (grownRef.current) {
      grownRef.current = false;
      onSide('right');
      invoke('overlay_message_hide').catch((error) => console.warn('[overlay] overlay_message_hide failed', error));
    }
  }, [notice.serial, notice.text]);

  useLayoutEffect(onLayout);

  return (
    <div className="overlay-notice" role="status" aria-live="polite">
      {notice.text !== null && (
        <span ref={bubbleRef} className="overlay-notice-bubble">
          {notice.text}
        </span>
      )}
    </div>
  );
}

/** The window rows that the bubble covers, in logical pixels. */
export function bubbleRows(): ShapeRow[] {
  const bubble = document.querySelector('.overlay-notice-bubble');
  if (!bubble) return [];
  const r = bubble.getBoundingClientRect();
  const x = Math.floor(r.left);
  const y = Math.floor(r.top);
  return [[x, y, Math.ceil(r.right) - x, Math.ceil(r.bottom) - y]];
}

/** `rows` of an element's own pixels, moved to where the element stands in the window. */
export function shiftedRows(rows: ShapeRow[], dx: number, dy: number): ShapeRow[] {
  return rows.map(([x, y, w, h]) => [x + dx, y + dy, w, h]);
}
