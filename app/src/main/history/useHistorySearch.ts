// The search as the history view shows it: the matches of the last search that finished, while
// the next one runs in slices between frames. So each key typed shows in the field at once and
// the list follows when the search is through.
import { startTransition, useEffect, useRef, useState } from 'react';
import type { HistoryItem } from '../../data/types';
import { FilterJob, searchKey, searchSource, type SearchResult } from './filterHistory';

// Short enough to leave the frame its time for the key and the drawing.
const SLICE_MS = 4;

/** A finished search with the text it was typed as. */
export interface ShownSearch extends SearchResult {
  query: string;
}

export function useHistorySearch(items: HistoryItem[], query: string): ShownSearch {
  const key = searchKey(query);
  const [shown, setShown] = useState<ShownSearch>(() => ({ items, key: '', matches: items, places: [], query: '' }));
  const finished = useRef<ShownSearch>(shown);
  const running = useRef<FilterJob | null>(null);

  useEffect(() => {
    const finish = (result: ShownSearch) => {
      finished.current = result;
      // Drawn in a render that gives way to the next key.
      startTransition(() => setShown(result));
    };
    if (key === '') {
      running.current = null;
      finish({ items, key, matches: items, places: [], query });
      return;
    }
    const last = finished.current;
    // Only blanks around the query changed: the same matches, nothing to search.
    if (last.items === items && last.key === key) {
      if (last.query !== query) finish({ ...last, query });
      return;
    }
    // Keys typed faster than a search ends: the next key goes on with the one it cut short.
    const cut = running.current;
    const job =
      cut !== null && cut.items === items && key.includes(cut.key)
        ? cut.narrowed(key)
        : new FilterJob(key, items, searchSource(items, key, last));
    running.current = job;
    const channel = new MessageChannel();
    const now = () => performance.now();
    channel.port1.onmessage = () => {
      if (!job.step(now() + SLICE_MS, now)) {
        channel.port2.postMessage(null);
        return;
      }
      running.current = null;
      finish({ items, key, matches: job.matches(), places: job.places, query });
    };
    channel.port2.postMessage(null);
    return () => channel.port1.close();
  }, [items, key, query]);

  // An empty query is the whole list at once, with nothing to search.
  return key === '' ? { items, key, matches: items, places: [], query } : shown;
}
