import { describe, expect, it } from 'vitest';
import { mapHistory } from '../../data/mappers';
import type { HistoryItem } from '../../data/types';
import { initialUiState } from '../../store/uiStore';
import { formatCount } from '../../shared/germanNumbers';
import { computeUsageStats, feedbackSummary, formatCompactCount, formatDuration } from './usageStats';

const item = (timestamp: string, wordCount: number, durationSeconds: number): HistoryItem => ({
  id: timestamp,
  timestamp,
  timeLabel: '',
  dateLabel: '',
  text: 'x',
  language: 'German',
  durationSeconds,
  wordCount,
});

describe('computeUsageStats', () => {
  it('reads zero everywhere without history or totals', () => {
    const stats = computeUsageStats([]);
    expect(stats).toEqual({ totalWords: 0, speakingSeconds: 0, wpm: 0, activeDays: 0, typingSeconds: 0, savedSeconds: 0 });
    expect([formatDuration(stats.savedSeconds), formatCount(stats.wpm), formatCompactCount(stats.totalWords)]).toEqual(['0 s', '0', '0']);
  });

  it('100 words in 60 s: typing 150 s, 90 s saved ("2 min"), 100 WPM', () => {
    const stats = computeUsageStats([item('2026-05-21T09:00:00.000Z', 100, 60)]);
    expect(stats).toMatchObject({ typingSeconds: 150, savedSeconds: 90, wpm: 100, activeDays: 1 });
    expect(formatDuration(stats.savedSeconds)).toBe('2 min');
  });

  it('never saves less than nothing', () => {
    expect(computeUsageStats([item('2026-05-21T09:00:00.000Z', 80, 200)]).savedSeconds).toBe(0);
  });

  it('adds the rolled-up totals and counts each UTC date once', () => {
    const totals = { diktate: 5, woerter: 400, sprechsekunden: 240, tage: 3, gezaehlt_bis: '2026-05-10' };
    const stats = computeUsageStats(
      [
        item('2026-05-21T22:30:00.000Z', 10, 6),
        item('2026-05-20T23:30:00.000Z', 10, 6),
        item('2026-05-20T08:00:00.000Z', 10, 6),
        // Already inside `tage`.
        item('2026-05-10T08:00:00.000Z', 10, 6),
      ],
      totals,
    );
    expect(stats).toMatchObject({ totalWords: 440, speakingSeconds: 264, activeDays: 5, wpm: 100 });
  });

  it('counts the UTC dates of loaded entries, whatever zone their time was stored in', () => {
    const loaded = mapHistory([
      { ts: '2026-05-20T08:00:00Z', text: 'eins zwei', duration_s: 6 },
      { ts: '2026-05-21T01:30:00+02:00', text: 'drei', duration_s: 6 },
      { ts: '2026-05-21T09:00:00', text: 'vier fünf sechs', duration_s: 6 },
      { ts: '2026-05-22T00:00:00.500Z', text: 'sieben' },
    ]);
    const plain = loaded.map((i) => item(i.timestamp, i.wordCount, i.durationSeconds));
    const totals = { diktate: 1, woerter: 10, sprechsekunden: 6, tage: 1, gezaehlt_bis: '2026-05-20' };
    const stats = computeUsageStats(loaded, totals);
    // 05-20 is counted in `tage`; 01:30 at +02:00 is still the 20th in UTC.
    expect(stats).toMatchObject({ totalWords: 17, speakingSeconds: 24, activeDays: 3 });
    expect(stats).toEqual(computeUsageStats(plain, totals));
  });

  it('leaves dictations without a length out of the pace and the saved time', () => {
    const stats = computeUsageStats([item('2026-05-21T09:00:00.000Z', 100, 60), item('2026-05-21T10:00:00.000Z', 500, 0)]);
    expect(stats).toMatchObject({ totalWords: 600, wpm: 100, savedSeconds: 90, typingSeconds: 900 });
  });
});

describe('formatters', () => {
  it.each([
    [0, '0 s'],
    [59.4, '59 s'],
    [59.5, '1 min'],
    [90, '2 min'],
    [3569, '59 min'],
    [3570, '1,0 h'],
    [3600, '1,0 h'],
    [5400, '1,5 h'],
    [-3, '0 s'],
  ])('formatDuration(%d) = %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    [999, '999'],
    [1000, '1K'],
    [12345, '12,3K'],
    [999949, '999,9K'],
    [999950, '1M'],
    [1500000, '1,5M'],
    [1234567890, '1.234,6M'],
  ])('formatCompactCount(%d) = %s', (value, text) => {
    expect(formatCompactCount(value)).toBe(text);
  });

  it.each([
    [true, undefined, 'Beides aktiv'],
    [true, false, 'Sound aktiv'],
    [false, true, 'Overlay aktiv'],
    [false, false, 'Aus'],
  ])('feedbackSummary(sound %s, overlay %s) = %s', (soundEnabled, overlayEnabled, text) => {
    expect(feedbackSummary({ ...initialUiState().settings, soundEnabled, overlayEnabled })).toBe(text);
  });
});
