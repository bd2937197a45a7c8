import type { HistoryItem } from '../../data/types';

export function filterHistory(items: HistoryItem[], query: string): HistoryItem[] {
  const q = query.trim().toLowerCase();
  if (q === '') return items;
  return items.filter((item) => item.text.toLowerCase().includes(q) || item.language.toLowerCase().includes(q));
}

/** The number of items per day label, over all of them (revealed or not). */
export function countByDay(items: HistoryItem[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const item of items) counts.set(item.dateLabel, (counts.get(item.dateLabel) ?? 0) + 1);
  return counts;
}
