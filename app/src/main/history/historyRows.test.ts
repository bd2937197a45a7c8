import { describe, expect, it } from 'vitest';
import { groupByDay } from '../../data/mappers';
import type { HistoryItem } from '../../data/types';
import { revealedRowsOf, runsByDay } from './historyRows';

const item = (id: string, dateLabel: string) => ({ id, dateLabel, text: id }) as HistoryItem;

describe('history rows', () => {
  // What the view shows for `count` revealed items: their groups by day, each header with the
  // count over all filtered items, then its items.
  const shown = (filtered: HistoryItem[], counts: Map<string, number>, count: number) =>
    groupByDay(filtered.slice(0, count)).flatMap((g) => [`${g.dateLabel} ${counts.get(g.dateLabel)}`, ...g.items.map((i) => i.id)]);

  it.each([
    ['days that lie together', ['Heute', 'Heute', 'Gestern', '19.05.', '19.05.', '19.05.']],
    ['a day of another year coming back', ['Heute', '21.05.', 'Gestern', '21.05.', '20.05.', '21.05.']],
  ])('gives the grouped rows of every revealed count, for %s', (_, labels) => {
    const filtered = labels.map((label, i) => item(`i${i}`, label));
    const counts = new Map<string, number>();
    for (const label of labels) counts.set(label, (counts.get(label) ?? 0) + 1);
    const revealed = revealedRowsOf(filtered, counts);
    for (let count = 0; count <= filtered.length + 1; count++) {
      const rows = revealed(count);
      const indexes = [...Array(rows.count).keys()];
      const texts = indexes.map((i) => rows.row(i)).map((r) => (r.kind === 'day' ? `${r.dateLabel} ${r.count}` : r.key));
      expect([count, texts]).toEqual([count, shown(filtered, counts, count)]);
      expect(indexes.map((i) => [rows.keyOf(i), rows.kindOf(i)])).toEqual(indexes.map((i) => [rows.row(i).key, rows.row(i).kind]));
      expect(new Set(indexes.map((i) => rows.keyOf(i))).size).toBe(rows.count);
    }
  });

  it('has no rows for no items', () => {
    expect(revealedRowsOf([], new Map())(60).count).toBe(0);
  });

  it('wraps the drawn rows by day, also when a run starts inside a day', () => {
    expect(runsByDay([{ day: 1 }, { day: 1 }, { day: 2 }, { day: 3 }, { day: 3 }])).toEqual([
      [{ day: 1 }, { day: 1 }],
      [{ day: 2 }],
      [{ day: 3 }, { day: 3 }],
    ]);
    expect(runsByDay([])).toEqual([]);
  });
});
