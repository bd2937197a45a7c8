// The history search: the items whose lower-cased text or language contains the trimmed,
// lower-cased query. A long history is searched in slices (`FilterJob`), so that typing never
// waits for it, and a query that only grows searches the matches of the one before.
import type { HistoryItem } from '../../data/types';

/** The query as it is searched for; '' keeps every item. */
export const searchKey = (query: string) => query.trim().toLowerCase();

// Each text lower-cased once, not once per key typed; the few languages once each.
const lowerTexts = new WeakMap<HistoryItem, string>();
const lowerLanguages = new Map<string, string>();

function lowerText(item: HistoryItem): string {
  let text = lowerTexts.get(item);
  if (text === undefined) {
    text = item.text.toLowerCase();
    lowerTexts.set(item, text);
  }
  return text;
}

function lowerLanguage(item: HistoryItem): string {
  const language = item.language;
  let lower = lowerLanguages.get(language);
  if (lower === undefined) {
    lower = language.toLowerCase();
    lowerLanguages.set(language, lower);
  }
  return lower;
}

const matches = (item: HistoryItem, key: string) => lowerText(item).includes(key) || lowerLanguage(item).includes(key);

export function filterHistory(items: HistoryItem[], query: string): HistoryItem[] {
  const key = searchKey(query);
  if (key === '') return items;
  return items.filter((item) => matches(item, key));
}

/** A finished search: the items it searched (the whole history), its key and its matches. */
export interface SearchResult {
  items: HistoryItem[];
  key: string;
  matches: HistoryItem[];
}

/**
 * What a search for `key` in `items` has to look through: the matches of the last finished
 * search when its key is part of this one (every match of the longer key is among them), else
 * all items.
 */
export function searchSource(items: HistoryItem[], key: string, last: SearchResult | null): HistoryItem[] {
  if (last !== null && last.items === items && last.key !== '' && key.includes(last.key)) return last.matches;
  return items;
}

// Items looked at between two looks at the clock.
const CHUNK = 256;

/** A search that runs in slices: `step` works until the clock passes `until`. */
export class FilterJob {
  readonly matches: HistoryItem[] = [];
  private next = 0;

  constructor(
    readonly key: string,
    private readonly source: HistoryItem[],
  ) {}

  /**
   * A search for a key that contains this one, on from where this one stands: its matches so
   * far, then what it has not looked at yet.
   */
  narrowed(key: string): FilterJob {
    return new FilterJob(key, this.matches.concat(this.source.slice(this.next)));
  }

  /** Searches on until `now()` reaches `until` (at least one chunk); true once all is searched. */
  step(until: number, now: () => number): boolean {
    const { source, key } = this;
    while (this.next < source.length) {
      const end = Math.min(source.length, this.next + CHUNK);
      for (; this.next < end; this.next++) {
        if (matches(source[this.next], key)) this.matches.push(source[this.next]);
      }
      if (now() >= until) break;
    }
    return this.next >= source.length;
  }
}
