// The day groups of the revealed items as one flat run of rows, which is what a list that draws
// only the rows in view can measure and place. Rows are made when asked for: a history of tens
// of thousands draws a few dozen of them.
import { groupByDay } from '../../data/mappers';
import type { HistoryItem } from '../../data/types';

export type HistoryRow =
  | { kind: 'day'; key: string; day: number; dateLabel: string; count: number }
  | { kind: 'item'; key: string; day: number; dateLabel: string; item: HistoryItem };

/** The revealed rows: `count` of them, each by its index. */
export interface RevealedRows {
  count: number;
  kindOf(index: number): HistoryRow['kind'];
  keyOf(index: number): string;
  row(index: number): HistoryRow;
}

const dayKey = (dateLabel: string) => `day:${dateLabel}`;

/** Each group's header (with its count over all filtered items) followed by its items. */
function rowsOfGroups(items: HistoryItem[], dayCounts: Map<string, number>): HistoryRow[] {
  const rows: HistoryRow[] = [];
  groupByDay(items).forEach(({ dateLabel, items: grouped }, day) => {
    const count = dayCounts.get(dateLabel) ?? grouped.length;
    rows.push({ kind: 'day', key: dayKey(dateLabel), day, dateLabel, count });
    for (const item of grouped) rows.push({ kind: 'item', key: item.id, day, dateLabel, item });
  });
  return rows;
}

function fromArray(rows: HistoryRow[]): RevealedRows {
  return {
    count: rows.length,
    kindOf: (index) => rows[index].kind,
    keyOf: (index) => rows[index].key,
    row: (index) => rows[index],
  };
}

/** The last of the ascending `starts` that is at most `value`, by its place. */
function lastAtMost(starts: number[], value: number): number {
  let low = 0;
  let high = starts.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (starts[middle] <= value) low = middle;
    else high = middle - 1;
  }
  return low;
}

/**
 * The rows of the first `count` filtered items grouped by day, for any `count`. While every
 * day's items lie together (newest first, within a year), the groups are the runs of one label
 * and the revealed rows are a beginning of all rows, so a reveal step costs nothing. A label that
 * comes back later (the same day of another year) joins its first group; such lists are grouped
 * again at each step.
 */
export function revealedRowsOf(filtered: HistoryItem[], dayCounts: Map<string, number>): (count: number) => RevealedRows {
  const itemStarts: number[] = [];
  const labels: string[] = [];
  const seen = new Set<string>();
  for (let i = 0; i < filtered.length; i++) {
    const label = filtered[i].dateLabel;
    if (i > 0 && label === filtered[i - 1].dateLabel) continue;
    if (seen.has(label)) return (count) => fromArray(rowsOfGroups(filtered.slice(0, count), dayCounts));
    seen.add(label);
    itemStarts.push(i);
    labels.push(label);
  }
  // Day g's header is row itemStarts[g] + g; its items follow it.
  const rowStarts = itemStarts.map((start, day) => start + day);
  const dayRow = (day: number): HistoryRow => ({
    kind: 'day',
    key: dayKey(labels[day]),
    day,
    dateLabel: labels[day],
    count: dayCounts.get(labels[day]) ?? 0,
  });
  const itemAt = (index: number, day: number) => filtered[itemStarts[day] + index - rowStarts[day] - 1];
  const kindOf = (index: number) => (rowStarts[lastAtMost(rowStarts, index)] === index ? 'day' : 'item');
  const keyOf = (index: number) => {
    const day = lastAtMost(rowStarts, index);
    return rowStarts[day] === index ? dayKey(labels[day]) : itemAt(index, day).id;
  };
  const row = (index: number): HistoryRow => {
    const day = lastAtMost(rowStarts, index);
    if (rowStarts[day] === index) return dayRow(day);
    const item = itemAt(index, day);
    return { kind: 'item', key: item.id, day, dateLabel: labels[day], item };
  };
  return (count) => {
    const items = Math.min(count, filtered.length);
    const rowCount = items <= 0 ? 0 : items + lastAtMost(itemStarts, items - 1) + 1;
    return { count: rowCount, kindOf, keyOf, row };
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
