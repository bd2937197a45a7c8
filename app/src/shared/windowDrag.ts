// Frameless windows move when the user presses on a part of the page that does nothing else.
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

// The main window's rule: controls, rows that act as buttons and scrollable lists keep the press.
const INTERACTIVE = [
  'a',
  'button',
  'input',
  'textarea',
  'select',
  'label',
  '[role="button"]',
  '[role="switch"]',
  '[role="combobox"]',
  '[role="option"]',
  '[role="menuitem"]',
  '[role="slider"]',
  '[contenteditable="true"]',
  '[data-no-drag]',
].join(', ');

function canScroll(element: Element): boolean {
  const overflow = getComputedStyle(element).overflowY;
  return (overflow === 'auto' || overflow === 'scroll') && element.scrollHeight > element.clientHeight;
}

export function canStartWindowDrag(target: Element | null): boolean {
  if (!target || target.closest(INTERACTIVE)) return false;
  for (let el: Element | null = target; el && el !== document.body; el = el.parentElement) {
    if (canScroll(el)) return false;
  }
  return true;
}

/** Installs the main window's drag on every left press of the page; returns the uninstaller. */
export function installWindowDrag(): () => void {
  const onPress = (event: globalThis.MouseEvent) => {
    if (event.button !== 0 || !hasNativePresence()) return;
    if (!canStartWindowDrag(event.target instanceof Element ? event.target : null)) return;
    startDragging().catch(() => {});
  };
  document.addEventListener('mousedown', onPress);
  return () => document.removeEventListener('mousedown', onPress);
}
