import { describe, expect, it } from 'vitest';
import type { HistoryItem } from '../../data/types';
import { FilterJob, filterHistory, searchKey, searchSource, type SearchResult } from './filterHistory';

const item = (text: string, language = 'German') => ({ id: text, text, language }) as HistoryItem;
const ITEMS = [
  item('Guten Morgen zusammen'),
  item('The report is ready', 'English'),
  item('Angebot prüfen'),
  item('REPORT morgen'),
];
const texts = (items: HistoryItem[]) => items.map((i) => i.text);

describe('history search', () => {
  it.each([
    ['', ITEMS.map((i) => i.text)],
    ['  REPORT ', ['The report is ready', 'REPORT morgen']],
    // A language name finds the texts of that language.
    ['english', ['The report is ready']],
    ['germ', ['Guten Morgen zusammen', 'Angebot prüfen', 'REPORT morgen']],
    ['xyz', []],
  ])('filters %j', (query, expected) => {
    expect(texts(filterHistory(ITEMS, query))).toEqual(expected);
  });

  it('searches in slices, on from where a slice stopped, to the whole result', () => {
    const many = Array.from({ length: 2000 }, (_, i) => item(`Text ${i}${i % 7 === 0 ? ' morgen' : ''}`));
    const job = new FilterJob(searchKey('Morgen'), many);
    let clock = 0;
    // The clock is past the deadline at its first look: one chunk a step.
    const slow = () => (clock += 1);
    let steps = 1;
    while (!job.step(clock, slow)) steps++;
    expect(steps).toBeGreaterThan(1);
    expect(job.matches()).toEqual(filterHistory(many, 'morgen'));
    expect(new FilterJob('morgen', many).step(Infinity, () => 0)).toBe(true);
  });

  it('goes on with a search cut short for a longer key, to the whole result of the longer key', () => {
    const many = Array.from({ length: 2000 }, (_, i) => item(`Text ${i}${i % 7 === 0 ? ' morgen' : ' mo'}`));
    const cut = new FilterJob('mo', many);
    let clock = 0;
    expect(cut.step(0, () => (clock += 1))).toBe(false);
    const job = cut.narrowed('morgen');
    expect(job.step(Infinity, () => 0)).toBe(true);
    expect(job.matches()).toEqual(filterHistory(many, 'morgen'));
  });

  it('searches the last matches only for a key that contains the last key', () => {
    const after = (key: string, items = ITEMS): SearchResult => {
      const job = new FilterJob(key, items);
      job.step(Infinity, () => 0);
      return { items, key, matches: job.matches(), places: job.places };
    };
    const cases: Array<[string, string, SearchResult | null, 'last' | 'all']> = [
      ['a key typed on', 'morgen', after('mor'), 'last'],
      ['a key grown at the front', 'morgen', after('rgen'), 'last'],
      ['a key made shorter', 'mo', after('mor'), 'all'],
      ['another key', 'morgen', after('xy'), 'all'],
      ['a reloaded history', 'morgen', after('mor', [...ITEMS]), 'all'],
      ['no search before', 'morgen', null, 'all'],
    ];
    for (const [name, key, before, from] of cases) {
      const source = searchSource(ITEMS, key, before);
      expect(source, name).toBe(from === 'last' ? before?.places : null);
      // Whatever it starts from, the result is the whole search's.
      const job = new FilterJob(key, ITEMS, source);
      job.step(Infinity, () => 0);
      expect(job.matches(), name).toEqual(filterHistory(ITEMS, key));
    }
  });
});
