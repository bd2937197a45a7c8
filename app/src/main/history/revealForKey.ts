// The keys that move the history list by pages or to its end reveal the rows they go to first:
// the list ends after the revealed rows, and a key's scroll stops there before the reveal step
// the sentinel asks for has come.

export type RevealNeed = 'all' | 'step' | 'none';

/** Where the list is scrolled to and how tall its revealed rows are, in pixels. */
export interface ListView {
  top: number;
  height: number;
  revealedHeight: number;
}

/**
 * What `key` needs revealed before the list scrolls: End (alone or with Control) every row;
 * Page Down the next step when the page after the one it goes to would pass the revealed rows.
 */
export function revealForKey(key: string, ctrlKey: boolean, view: ListView): RevealNeed {
  if (key === 'End') return 'all';
  if (key !== 'PageDown' || ctrlKey) return 'none';
  return view.top + 3 * view.height >= view.revealedHeight ? 'step' : 'none';
}
