// Frameless windows move when the user presses on one of their drag regions.
import type { MouseEvent } from 'react';
import { hasNativePresence, startDragging } from './bridge';

const NO_DRAG = '[data-no-drag], button, input, textarea, select, a';

export function dragWindowOnPress(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0 || !hasNativePresence()) return;
  const target = event.target as Element | null;
  if (target?.closest(NO_DRAG)) return;
  event.preventDefault();
  startDragging().catch((error) => console.warn('[talvero] window drag failed', error));
}
