// Long lists grow in steps. The count returns to the first step when the search changes, not
// when an item goes away: a delete deep in the list keeps the list (and its scroll) as it was.
// The End key reveals them all at once.
import { useCallback, useEffect, useState } from 'react';

export function useIncrementalReveal(total: number, initial: number, step: number, resetKey: unknown) {
  const [limit, setLimit] = useState(initial);
  useEffect(() => setLimit(initial), [resetKey, initial]);
  const count = Math.min(limit, total);
  const loadMore = useCallback(() => setLimit((current) => Math.min(current, total) + step), [total, step]);
  const revealAll = useCallback(() => setLimit(Infinity), []);
  return { count, hasMore: count < total, loadMore, revealAll };
}
