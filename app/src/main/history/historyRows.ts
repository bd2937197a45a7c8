// The day groups of the revealed items as one flat run of rows, which is what a list that draws
// only the rows in view can measure and place.
import { groupByDay } from '../../data/mappers';
import type { HistoryItem } from '../../data/types';

export type HistoryRow =
  | { kind: 'day'; key: string; day: number; dateLabel: string; count: number }
  | { kind: 'item'; key: string; day: number; dateLabel: string; item: HistoryItem };

/** The first `count` rows of `rows` are the revealed ones. */
export interface RevealedRows {
  rows: HistoryRow[];
  count: number;
}

/** Each group's header (with its count over all filtered items) followed by its items. */
function rowsOfGroups(items: HistoryItem[], dayCounts: Map<string, number>): HistoryRow[] {
  const rows: HistoryRow[] = [];
  groupByDay(items).forEach(({ dateLabel, items: grouped }, day) => {
    const count = dayCounts.get(dateLabel) ?? grouped.length;
    rows.push({ kind: 'day', key: `day:${dateLabel}`, day, dateLabel, count });
    for (const item of grouped) rows.push({ kind: 'item', key: item.id, day, dateLabel, item });
  });
  return rows;
}

/**
 * The rows of the first `count` filtered items grouped by day, for any `count`. Built once per
 * filtered list: while every day's items lie together (newest first, one year at most), the
 * revealed rows are a beginning of all rows, so a reveal step costs nothing. A label that comes
 * back later (the same day of another year) joins its first group, so those lists are grouped
 * again at each step.
 */
export function revealedRowsOf(filtered: HistoryItem[], dayCounts: Map<string, number>): (count: number) => RevealedRows {
  const rows = rowsOfGroups(filtered, dayCounts);
  const headers = rows.length - filtered.length;
  let changes = 0;
  for (let i = 1; i < filtered.length; i++) if (filtered[i].dateLabel !== filtered[i - 1].dateLabel) changes++;
  if (filtered.length > 0 && changes !== headers - 1) {
    return (count) => {
      const regrouped = rowsOfGroups(filtered.slice(0, count), dayCounts);
      return { rows: regrouped, count: regrouped.length };
    };
  }
  // Row of each item: the item's place plus the headers up to and including its day's.
  const rowOfItem = new Int32Array(filtered.length);
  for (let row = 0, item = 0; row < rows.length; row++) if (rows[row].kind === 'item') rowOfItem[item++] = row;
  return (count) => {
    const items = Math.min(count, filtered.length);
    return { rows, count: items <= 0 ? 0 : rowOfItem[items - 1] + 1 };
  };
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
