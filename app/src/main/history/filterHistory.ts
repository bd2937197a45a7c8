import type { HistoryItem } from '../../data/types';

export function filterHistory(items: HistoryItem[], query: string): HistoryItem[] {
  const q = query.trim().toLowerCase();
  if (q === '') return items;
  return items.filter((item) => item.text.toLowerCase().includes(q) || item.language.toLowerCase().includes(q));
}
