import { describe, expect, it } from 'vitest';
import { mapHistory } from '../data/mappers';
import { transcriptEntry, withAppendedEntry, withCorrectedText } from './historyEdits';

const line = (ts: string, text: string) => ({ ts, text, lang: 'de', duration_s: 2 });
const FILE = [line('2026-05-20T08:00:00Z', 'alt'), line('2026-05-20T09:00:00Z', 'mitte'), line('2026-05-20T10:00:00Z', 'neu')];

describe('history edits', () => {
  // Where a whole load of the file with the line appended would put it.
  it.each([
    ['a newer time: first', line('2026-05-20T11:00:00Z', 'x')],
    ['the time of the newest: after it, as the file orders equal times', line('2026-05-20T10:00:00Z', 'x')],
    ['an older time (the clock went back): among the older', line('2026-05-20T08:30:00Z', 'x')],
  ])('places an appended entry with %s', (_case, entry) => {
    const history = mapHistory(FILE);
    const placed = withAppendedEntry(history, entry).map((i) => i.text);
    expect(placed).toEqual(mapHistory([...FILE, entry]).map((i) => i.text));
    expect(history.map((i) => i.text)).toEqual(['neu', 'mitte', 'alt']);
  });

  it('leaves the list as it is for a blank line', () => {
    const history = mapHistory(FILE);
    expect(withAppendedEntry(history, line('2026-05-20T11:00:00Z', '  '))).toBe(history);
  });

  it('reads the line of an event only when it has a time and a text', () => {
    const entry = line('2026-05-20T11:00:00Z', 'x');
    expect(transcriptEntry({ text: 'x', entry })).toBe(entry);
    for (const payload of [null, 'x', {}, { entry: null }, { entry: { text: 'x' } }, { entry: { ts: 1, text: 'x' } }]) {
      expect(transcriptEntry(payload)).toBeNull();
    }
  });

  it('corrects the first entry of the same time and text, as the native side does, and keeps the rest', () => {
    const twins = [...FILE, line('2026-05-20T10:00:00Z', 'neu')];
    const history = mapHistory(twins);
    const corrected = withCorrectedText(history, history[1], ' neu! ');
    expect(corrected.map((i) => [i.text, i.sourceText])).toEqual([
      ['neu!', ' neu! '],
      ['neu', undefined],
      ['mitte', undefined],
      ['alt', undefined],
    ]);
    expect(corrected[0].sourceTimestamp).toBe('2026-05-20T10:00:00Z');
    expect(corrected[0].language).toBe('de');
    expect(corrected.slice(1)).toEqual(history.slice(1));
    // An entry no longer in the list changes nothing.
    expect(withCorrectedText(history, mapHistory([line('2026-01-01T00:00:00Z', 'weg')])[0], 'x')).toBe(history);
  });
});
