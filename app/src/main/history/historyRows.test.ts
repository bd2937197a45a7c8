import { describe, expect, it } from 'vitest';
import { groupByDay } from '../../data/mappers';
import type { HistoryItem } from '../../data/types';
import { historyRows, runsByDay } from './historyRows';

const item = (id: string, dateLabel: string) => ({ id, dateLabel, text: id }) as HistoryItem;

describe('history rows', () => {
  it('puts each day header, with the count over all filtered items, before its items', () => {
    const groups = groupByDay([item('a', 'Heute'), item('b', 'Heute'), item('c', 'Gestern')]);
    const rows = historyRows(groups, new Map([['Heute', 5], ['Gestern', 1]]));
    expect(rows.map((r) => (r.kind === 'day' ? `${r.dateLabel} ${r.count}` : r.key))).toEqual([
      'Heute 5',
      'a',
      'b',
      'Gestern 1',
      'c',
    ]);
    expect(rows.map((r) => r.day)).toEqual([0, 0, 0, 1, 1]);
    expect(new Set(rows.map((r) => r.key)).size).toBe(rows.length);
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
