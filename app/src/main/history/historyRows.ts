// The day groups of the revealed items as one flat run of rows (each group's header, then its
// items), which is what a list that draws only the rows in view can place. The filtered items are
// walked once, into their runs of one day; the rows of any number of revealed items are then laid
// out from the runs alone, so a reveal step costs as much as the list has days, not items.
import type { HistoryItem } from '../../data/types';

export type HistoryRow =
  | { kind: 'day'; key: string; group: number; dateLabel: string; count: number }
  | { kind: 'item'; key: string; group: number; dateLabel: string; item: HistoryItem };

/** The filtered items in runs of one day label, and the groups by label that the runs form. */
export interface DayRuns {
  items: HistoryItem[];
  /** Where each run begins, ascending; a run ends where the next one begins. */
  runStarts: number[];
  /** Each group's runs in order; groups are numbered in the order their labels first occur. */
  groupRuns: number[][];
  labels: string[];
  /** The number of items of each group, over all filtered items (revealed or not). */
  counts: number[];
}

export function dayRunsOf(items: HistoryItem[]): DayRuns {
  const runStarts: number[] = [];
  const groupRuns: number[][] = [];
  const labels: string[] = [];
  const counts: number[] = [];
  const groups = new Map<string, number>();
  let group = -1;
  for (let i = 0; i < items.length; i++) {
    const label = items[i].dateLabel;
    if (i === 0 || label !== items[i - 1].dateLabel) {
      let known = groups.get(label);
      if (known === undefined) {
        known = labels.length;
        groups.set(label, known);
        labels.push(label);
        counts.push(0);
        groupRuns.push([]);
      }
      group = known;
      groupRuns[group].push(runStarts.length);
      runStarts.push(i);
    }
    counts[group] += 1;
  }
  return { items, runStarts, groupRuns, labels, counts };
}

/**
 * The rows of the revealed items, in segments: a segment is one day header, or consecutive items
 * of one group. `segmentRows` ascend; `segmentItems` gives a segment's first item, -1 for a header.
 */
export interface RevealedRows {
  count: number;
  segmentRows: number[];
  segmentItems: number[];
  segmentGroups: number[];
  /** The segment that holds a row. */
  segmentOf(index: number): number;
  row(index: number): HistoryRow;
}

const dayKey = (dateLabel: string) => `day:${dateLabel}`;

/** The last of the ascending `values` that is at most `value`, by its place (0 when none is). */
export function lastAtMost(values: ArrayLike<number>, value: number): number {
  let low = 0;
  let high = values.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (values[middle] <= value) low = middle;
    else high = middle - 1;
  }
  return low;
}

/**
 * The first `revealed` items grouped by day. A label that comes back further down (the same day
 * of another year) joins its first group, as grouping the revealed items by label would have it.
 */
export function revealedRows(runs: DayRuns, revealed: number): RevealedRows {
  const { items, runStarts, groupRuns, labels, counts } = runs;
  const shown = Math.max(0, Math.min(revealed, items.length));
  const segmentRows: number[] = [];
  const segmentItems: number[] = [];
  const segmentGroups: number[] = [];
  let count = 0;
  for (let group = 0; group < groupRuns.length; group++) {
    const own = groupRuns[group];
    // Groups are numbered by their first run, so the first one not revealed ends the rows.
    if (runStarts[own[0]] >= shown) break;
    segmentRows.push(count);
    segmentItems.push(-1);
    segmentGroups.push(group);
    count += 1;
    for (const run of own) {
      const start = runStarts[run];
      if (start >= shown) break;
      const end = Math.min(run + 1 < runStarts.length ? runStarts[run + 1] : items.length, shown);
      segmentRows.push(count);
      segmentItems.push(start);
      segmentGroups.push(group);
      count += end - start;
    }
  }
  const segmentOf = (index: number) => lastAtMost(segmentRows, index);
  const row = (index: number): HistoryRow => {
    const segment = segmentOf(index);
    const group = segmentGroups[segment];
    const dateLabel = labels[group];
    const first = segmentItems[segment];
    if (first < 0) return { kind: 'day', key: dayKey(dateLabel), group, dateLabel, count: counts[group] };
    const item = items[first + index - segmentRows[segment]];
    return { kind: 'item', key: item.id, group, dateLabel, item };
  };
  return { count, segmentRows, segmentItems, segmentGroups, segmentOf, row };
}

/** Consecutive rows of one group together, in order: the drawn rows, wrapped by their day. */
export function runsByGroup<T extends { group: number }>(rows: T[]): T[][] {
  const runs: T[][] = [];
  for (const row of rows) {
    const last = runs[runs.length - 1];
    if (last && last[0].group === row.group) last.push(row);
    else runs.push([row]);
  }
  return runs;
}
