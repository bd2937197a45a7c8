import { describe, expect, it } from 'vitest';
import { groupByDay } from '../../data/mappers';
import type { HistoryItem } from '../../data/types';
import { dayRunsOf, revealedRows, runsByGroup } from './historyRows';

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
    const runs = dayRunsOf(filtered);
    for (let count = 0; count <= filtered.length + 1; count++) {
      const rows = revealedRows(runs, count);
      const indexes = [...Array(rows.count).keys()];
      const texts = indexes.map((i) => rows.row(i)).map((r) => (r.kind === 'day' ? `${r.dateLabel} ${r.count}` : r.key));
      expect([count, texts]).toEqual([count, shown(filtered, counts, count)]);
      expect(new Set(indexes.map((i) => rows.row(i).key)).size).toBe(rows.count);
      // Each segment is a header alone or items of one group, starting where the last one ended.
      const segments = rows.segmentRows.map((start, s) => [start, rows.segmentItems[s] < 0 ? 'day' : 'item', rows.segmentGroups[s]]);
      const bySegment = indexes.map((i) => segments[rows.segmentOf(i)]);
      expect(indexes.map((i) => [rows.row(i).kind, rows.row(i).group])).toEqual(bySegment.map(([, kind, group]) => [kind, group]));
    }
  });

  it('has no rows for no items', () => {
    expect(revealedRows(dayRunsOf([]), 60).count).toBe(0);
  });

  it('wraps the drawn rows by day, also when a run starts inside a day', () => {
    expect(runsByGroup([{ group: 1 }, { group: 1 }, { group: 2 }, { group: 3 }, { group: 3 }])).toEqual([
      [{ group: 1 }, { group: 1 }],
      [{ group: 2 }],
      [{ group: 3 }, { group: 3 }],
    ]);
    expect(runsByGroup([])).toEqual([]);
  });
});
