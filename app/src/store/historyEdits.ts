// Changes the native side has confirmed, put into the loaded history without reading the whole
// file again: a long history takes a while to read, parse and map, a changed entry does not.
import { mapHistory, storedText, storedTs } from '../data/mappers';
import type { HistoryItem, RawTranscript } from '../data/types';

/** The history line a "runtime:transcript" carries (what the file now holds), or null. */
export function transcriptEntry(payload: unknown): RawTranscript | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const entry = (payload as { entry?: unknown }).entry;
  if (typeof entry !== 'object' || entry === null) return null;
  const { ts, text } = entry as RawTranscript;
  return typeof ts === 'string' && typeof text === 'string' ? (entry as RawTranscript) : null;
}

/**
 * Whether `entry` is one that history_correct and history_delete_entry address by `item`: the
 * same stored time and trimmed text (ids change with every reload).
 */
const addressedBy = (item: HistoryItem) => {
  const ts = storedTs(item);
  return (entry: HistoryItem) => storedTs(entry) === ts && entry.text === item.text;
};

/** Whether `item` shows `entry`: the same stored time and text. */
export const showsEntry = (item: HistoryItem, entry: RawTranscript) =>
  storedTs(item) === entry.ts && storedText(item) === entry.text;

/**
 * The history with an entry just appended to the file, where a load would place it: after the
 * items of the same time or later (equal times keep the file's order), before the older ones.
 */
export function withAppendedEntry(history: HistoryItem[], entry: RawTranscript, reference = new Date()): HistoryItem[] {
  const [item] = mapHistory([entry], reference);
  if (!item) return history;
  const at = Date.parse(item.timestamp);
  let index = 0;
  while (index < history.length && !(Date.parse(history[index].timestamp) < at)) index++;
  return [...history.slice(0, index), item, ...history.slice(index)];
}

/** The stored form of `item` with another text: the line after a correction. */
function correctedEntry(item: HistoryItem, text: string): RawTranscript {
  return {
    ts: storedTs(item),
    text,
    lang: item.language === 'Unknown' ? null : item.language,
    duration_s: item.durationSeconds,
  };
}

/**
 * The history after history_correct set `item`'s text: the first item of the same stored time
 * and trimmed text, the entry the native side picks (equal times are listed in file order).
 */
export function withCorrectedText(history: HistoryItem[], item: HistoryItem, text: string, reference = new Date()): HistoryItem[] {
  const index = history.findIndex(addressedBy(item));
  if (index < 0) return history;
  const [corrected] = mapHistory([correctedEntry(history[index], text)], reference);
  if (!corrected) return history;
  const next = history.slice();
  next[index] = corrected;
  return next;
}

/** The history after history_delete_entry removed `item`: without the items it addresses. */
export function withoutEntry(history: HistoryItem[], item: HistoryItem): HistoryItem[] {
  const addressed = addressedBy(item);
  return history.filter((entry) => !addressed(entry));
}

/**
 * A whole load's list with a dictation shown from its event, which the load may have read as
 * appended (`appended`), or not at all: the list then shows it as it is here now (`current`, after
 * any correction; null once deleted).
 */
export function withDictation(
  history: HistoryItem[],
  appended: RawTranscript,
  current: RawTranscript | null,
  reference = new Date(),
): HistoryItem[] {
  if (current && history.some((item) => showsEntry(item, current))) return history;
  const index = history.findIndex((item) => showsEntry(item, appended));
  if (index < 0) return current ? withAppendedEntry(history, current, reference) : history;
  const [item] = current ? mapHistory([current], reference) : [];
  const next = history.slice();
  if (item) next[index] = item;
  else next.splice(index, 1);
  return next;
}
