import { describe, expect, it } from 'vitest';
import { revealForKey } from './revealForKey';

describe('revealForKey', () => {
  const view = (top: number) => ({ top, height: 500, revealedHeight: 3540 });
  it.each([
    ['End', false, 0, 'all'],
    ['End', true, 0, 'all'],
    ['End', false, 3040, 'all'],
    // Two pages and more below the page Page Down goes to: the rows are there.
    ['PageDown', false, 2039, 'none'],
    ['PageDown', false, 2040, 'step'],
    ['PageDown', false, 3040, 'step'],
    // Control+Page Down is no page scroll; Home and the arrows leave the sentinel its work.
    ['PageDown', true, 3040, 'none'],
    ['Home', false, 3040, 'none'],
    ['ArrowDown', false, 3040, 'none'],
  ] as const)('%s (Control %s) at %i px needs %s', (key, ctrl, top, need) => {
    expect(revealForKey(key, ctrl, view(top))).toBe(need);
  });
});
