// The revealed day groups as one flat run of rows, which is what a list that draws only the
// rows in view can measure and place.
import type { DayGroup } from '../../data/mappers';
import type { HistoryItem } from '../../data/types';

export type HistoryRow =
  | { kind: 'day'; key: string; day: number; dateLabel: string; count: number }
  | { kind: 'item'; key: string; day: number; item: HistoryItem };

/** Each group's header (with its count over all filtered items) followed by its items. */
export function historyRows(groups: DayGroup[], dayCounts: Map<string, number>): HistoryRow[] {
  const rows: HistoryRow[] = [];
  groups.forEach((group, day) => {
    const count = dayCounts.get(group.dateLabel) ?? group.items.length;
    rows.push({ kind: 'day', key: `day:${group.dateLabel}`, day, dateLabel: group.dateLabel, count });
    for (const item of group.items) rows.push({ kind: 'item', key: item.id, day, item });
  });
  return rows;
}

/** Consecutive rows of one day together, in order: the drawn rows, wrapped by their day. */
export function runsByDay<T extends { day: number }>(rows: T[]): T[][] {
  const runs: T[][] = [];
  for (const row of rows) {
    const last = runs[runs.length - 1];
    if (last && last[0].day === row.day) last.push(row);
    else runs.push([row]);
  }
  return runs;
}
