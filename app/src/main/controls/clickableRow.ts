// Rows that act as buttons: a tab stop, click and Enter/Space on the row itself, never a drag.
import type { KeyboardEvent, MouseEvent } from 'react';

export interface ClickableRowProps {
  'data-no-drag': true;
  tabIndex?: number;
  onClick?: (event: MouseEvent<HTMLElement>) => void;
  onKeyDown?: (event: KeyboardEvent<HTMLElement>) => void;
}

export function clickableRowProps(activate: () => void, enabled = true): ClickableRowProps {
  if (!enabled) return { 'data-no-drag': true };
  return {
    'data-no-drag': true,
    tabIndex: 0,
    onClick: () => activate(),
    onKeyDown: (event) => {
      if (event.target !== event.currentTarget) return;
      if (event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      activate();
    },
  };
}
