// The history search: the items whose lower-cased text or language contains the trimmed,
// lower-cased query. A long history is searched in slices (`FilterJob`), so that typing never
// waits for it, and a query that only grows searches the matches of the one before.
import type { HistoryItem } from '../../data/types';

/** The query as it is searched for; '' keeps every item. */
export const searchKey = (query: string) => query.trim().toLowerCase();

// Each text lower-cased once per loaded list, not once per key typed, kept in one array beside
// the list (one weak entry per list: a weak entry per item makes every full collection slow).
const lowerTexts = new WeakMap<HistoryItem[], Array<string | undefined>>();
const lowerLanguages = new Map<string, string>();

function lowerTextsOf(items: HistoryItem[]): Array<string | undefined> {
  let texts = lowerTexts.get(items);
  if (texts === undefined) {
    texts = new Array<string | undefined>(items.length);
    lowerTexts.set(items, texts);
  }
  return texts;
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

export function filterHistory(items: HistoryItem[], query: string): HistoryItem[] {
  const key = searchKey(query);
  if (key === '') return items;
  const job = new FilterJob(key, items);
  job.step(Infinity, () => 0);
  return job.matches();
}

/** A finished search: the items it searched (the whole history), its key and its matches. */
export interface SearchResult {
  items: HistoryItem[];
  key: string;
  matches: HistoryItem[];
  /** Where the matches stand in `items`, ascending. */
  places: number[];
}

/**
 * The places in `items` that a search for `key` has to look at: those of the last finished
 * search when its key is part of this one (every match of the longer key is among them), else
 * all (null).
 */
export function searchSource(items: HistoryItem[], key: string, last: SearchResult | null): number[] | null {
  if (last !== null && last.items === items && last.key !== '' && key.includes(last.key)) return last.places;
  return null;
}

// Items looked at between two looks at the clock.
const CHUNK = 256;

/** A search that runs in slices: `step` works until the clock passes `until`. */
export class FilterJob {
  readonly places: number[] = [];
  private next = 0;
  private readonly texts: Array<string | undefined>;

  /** `source`: the places of `items` to look at, ascending; null for all. */
  constructor(
    readonly key: string,
    readonly items: HistoryItem[],
    private readonly source: number[] | null = null,
  ) {
    this.texts = lowerTextsOf(items);
  }

  private get length(): number {
    return this.source === null ? this.items.length : this.source.length;
  }

  /**
   * A search for a key that contains this one, on from where this one stands: its matches so
   * far, then what it has not looked at yet.
   */
  narrowed(key: string): FilterJob {
    const rest = this.source === null ? range(this.next, this.items.length) : this.source.slice(this.next);
    return new FilterJob(key, this.items, this.places.concat(rest));
  }

  /** Searches on until `now()` reaches `until` (at least one chunk); true once all is searched. */
  step(until: number, now: () => number): boolean {
    const { items, texts, source, key } = this;
    const length = this.length;
    while (this.next < length) {
      const end = Math.min(length, this.next + CHUNK);
      for (; this.next < end; this.next++) {
        const place = source === null ? this.next : source[this.next];
        let text = texts[place];
        if (text === undefined) texts[place] = text = items[place].text.toLowerCase();
        if (text.includes(key) || lowerLanguage(items[place]).includes(key)) this.places.push(place);
      }
      if (now() >= until) break;
    }
    return this.next >= length;
  }

  /** The items found so far. */
  matches(): HistoryItem[] {
    return this.places.map((place) => this.items[place]);
  }
}

function range(from: number, to: number): number[] {
  const out = new Array<number>(Math.max(0, to - from));
  for (let i = from; i < to; i++) out[i - from] = i;
  return out;
}
