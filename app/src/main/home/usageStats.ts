// What dictation has saved so far: the totals that retention rolled up plus the history still
// on disk, against typing at 40 words a minute.
import { utcDateOf } from '../../data/mappers';
import type { Gesamtzahlen, HistoryItem, UiSettings } from '../../data/types';
import { countText, formatCount, formatDecimal, formatFixed } from '../../shared/germanNumbers';

export interface UsageStats {
  totalWords: number;
  speakingSeconds: number;
  wpm: number;
  activeDays: number;
  typingSeconds: number;
  savedSeconds: number;
}

const TYPING_WPM = 40;

export function computeUsageStats(items: HistoryItem[], totals?: Gesamtzahlen): UsageStats {
  const base = totals ?? { diktate: 0, woerter: 0, sprechsekunden: 0, tage: 0 };
  const countedUntil = base.gezaehlt_bis ?? '';
  let totalWords = base.woerter;
  let speakingSeconds = base.sprechsekunden;
  // Pace and saved time only over dictations with a known length: words without their time
  // would make both look better than they are.
  let timedWords = base.woerter;
  const dates = new Set<string>();
  for (const item of items) {
    totalWords += item.wordCount;
    if (item.durationSeconds > 0) {
      speakingSeconds += item.durationSeconds;
      timedWords += item.wordCount;
    }
    // Days up to gezaehlt_bis are in `tage` already.
    const date = utcDateOf(item);
    if (date > countedUntil) dates.add(date);
  }
  const wpm = speakingSeconds > 0 ? Math.round(timedWords / (speakingSeconds / 60)) : 0;
  const typingSeconds = totalWords > 0 ? (totalWords / TYPING_WPM) * 60 : 0;
  const timedTypingSeconds = (timedWords / TYPING_WPM) * 60;
  return {
    totalWords,
    speakingSeconds,
    wpm,
    activeDays: base.tage + dates.size,
    typingSeconds,
    savedSeconds: Math.max(0, timedTypingSeconds - speakingSeconds),
  };
}

const roundHalfUp = (value: number) => Math.floor(value + 0.5);

export function formatDuration(seconds: number): string {
  const whole = roundHalfUp(Math.max(0, seconds));
  if (whole < 60) return `${whole} s`;
  // The unit follows the rounded minutes, so 3570 s reads "1,0 h", not "60 min".
  const minutes = roundHalfUp(whole / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${formatFixed(roundHalfUp((whole / 3600) * 10) / 10, 1)} h`;
}

function compact(value: number, unit: number): number {
  return roundHalfUp((value / unit) * 10) / 10;
}

export function formatCompactCount(value: number): string {
  const fraction = (n: number) => formatDecimal(n, 1);
  // The unit is chosen after rounding: 999950 is "1M", not "1.000K".
  if (value >= 1_000_000 || compact(value, 1000) >= 1000) return `${fraction(compact(value, 1_000_000))}M`;
  if (value >= 1000) return `${fraction(compact(value, 1000))}K`;
  return formatCount(value);
}

/** The home view's figures as shown; no statistics (not counted yet) leave every one blank. */
export interface UsageFigures {
  saved: string;
  speaking: string;
  typing: string;
  words: string;
  pace: string;
  days: string;
}

// A blank that keeps the figure's line as tall as a number would.
const NO_FIGURE = '\u00a0';

export function usageFigures(stats: UsageStats | null): UsageFigures {
  if (stats === null) {
    return { saved: NO_FIGURE, speaking: NO_FIGURE, typing: NO_FIGURE, words: NO_FIGURE, pace: NO_FIGURE, days: NO_FIGURE };
  }
  return {
    saved: formatDuration(stats.savedSeconds),
    speaking: formatDuration(stats.speakingSeconds),
    typing: formatDuration(stats.typingSeconds),
    words: formatCompactCount(stats.totalWords),
    pace: `${formatCount(stats.wpm)} WPM`,
    days: countText(stats.activeDays, 'Tag', 'Tage'),
  };
}

export function feedbackSummary(settings: UiSettings): string {
  const sound = settings.soundEnabled;
  const overlay = settings.overlayEnabled !== false;
  if (sound && overlay) return 'Beides aktiv';
  if (sound) return 'Sound aktiv';
  if (overlay) return 'Overlay aktiv';
  return 'Aus';
}
