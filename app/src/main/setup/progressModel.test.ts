import { describe, expect, it } from 'vitest';
import {
  applyProgress,
  creepTowards,
  estimateSpeed,
  formatEta,
  formatGb,
  formatGbProgress,
  initialProgress,
  resetProgress,
  statusLineFor,
  tickProgress,
  type SetupProgressModel,
} from './progressModel';

const download = (bytesDone: number, bytesTotal: number, downloadIndex: number, downloadCount: number, extra = {}) => ({
  stage: 'download',
  bytesDone,
  bytesTotal,
  downloadIndex,
  downloadCount,
  ...extra,
});

describe('applyProgress and tickProgress', () => {
  it('cpu, first event at 4 %: the floor is 4, the target stays, the tick creeps a quarter of the way, then slowly', () => {
    const m = applyProgress({ ...resetProgress('cpu'), shown: 4 }, download(0, 1_000_000_000, 1, 1, { overallBytesTotal: 2_517_000_000 }), 0);
    expect(m).toMatchObject({ downloadFloor: 4, target: 4, downloadStarted: true, downloadActive: true, advertisedTotal: 2_517_000_000 });
    const ceiling = 4 + 88 / 25.17;
    const t1 = tickProgress(m);
    expect(t1.shown).toBeCloseTo(4.8, 10);
    const t2 = tickProgress(t1);
    expect(t2.shown).toBeCloseTo(4 + (ceiling - 4) * 0.25, 10);
    const t3 = tickProgress(t2);
    expect(t3.shown).toBeCloseTo(t2.shown + (ceiling - t2.shown) * 0.0022, 10);
  });

  it('nvidia-gpu three parts: part 2 complete gives about 53.8, part 3 adds the reserve back', () => {
    let m = resetProgress('nvidia-gpu');
    m = applyProgress(m, download(2_626_000_000, 2_626_000_000, 1, 3), 0);
    m = applyProgress(m, download(2_000_000, 2_000_000, 2, 3), 1);
    expect(m.downloadFraction).toBeCloseTo(2_628_000_000 / 4_175_000_000, 10);
    expect(m.overall).toEqual({ done: 2_700_000_000, total: 4_367_000_000 });
    expect(m.target).toBeCloseTo((2_700_000_000 / 4_367_000_000) * 87, 6);
    expect(m.target).toBeCloseTo(53.8, 1);
    const part3 = applyProgress(m, download(0, 1_547_000_000, 3, 3), 2);
    expect(part3.target).toBeCloseTo((2_700_000_000 / 4_367_000_000) * 87 + 5, 6);
  });

  it.each([
    ['index 0', download(1, 10, 0, 1)],
    ['total 0', download(0, 0, 1, 1)],
    ['count below index', download(1, 10, 2, 1)],
    ['missing bytes', { stage: 'download', bytesTotal: 10, downloadIndex: 1, downloadCount: 1 }],
  ])('is no download position: %s', (_, update) => {
    const m = applyProgress(initialProgress(), update, 0);
    expect(m).toMatchObject({ downloadStarted: false, downloadActive: false, target: 0 });
  });

  it('after the last part, a non-download event raises the target to 92; the bar never shows 100 before done', () => {
    let m = applyProgress(resetProgress('cpu'), download(10, 10, 1, 1), 0);
    expect(m.downloadComplete).toBe(true);
    m = applyProgress({ ...m, etaSec: 100 }, { stage: 'venv', message: 'Python' }, 1);
    expect(m).toMatchObject({ target: 92, etaSec: null, message: 'Python' });
    for (let i = 0; i < 2000; i++) m = tickProgress(m);
    expect(m.shown).toBeGreaterThan(92);
    expect(statusLineFor(m, { done: false, runtimeReady: true }).percent).not.toBe('100 %');
    expect(statusLineFor(m, { done: true, runtimeReady: true })).toMatchObject({ percent: '100 %', headline: 'Fertig', bar: 100 });
  });

  it('keeps an estimate of 30 minutes against 33 and takes 40', () => {
    const at = (m: SetupProgressModel, eta: number) => ({ ...m, etaSec: eta });
    // 1 GB left at a steady speed gives the new estimate; choose speeds for 33 and 40 minutes.
    const base = applyProgress(resetProgress('cpu'), download(0, 2_000_000_000, 1, 1), 0);
    const samples = (m: SetupProgressModel, bytesPerMs: number) =>
      applyProgress(applyProgress({ ...m, samples: [], transferKey: '' }, download(0, 2_000_000_000, 1, 1), 0), download(bytesPerMs * 20_000, 2_000_000_000, 1, 1), 20_000);
    const remaining = (bytesPerMs: number) => (2_000_000_000 - bytesPerMs * 20_000) / bytesPerMs / 1000;
    const speedFor = (seconds: number) => {
      // remaining(s) = seconds  ⇒  2e9/s/1000 − 20 = seconds
      return 2_000_000_000 / ((seconds + 20) * 1000);
    };
    const keep = samples(at(base, 1800), speedFor(33 * 60));
    expect(remaining(speedFor(33 * 60))).toBeCloseTo(33 * 60, 6);
    expect(keep.etaSec).toBe(1800);
    const replace = samples(at(base, 1800), speedFor(40 * 60));
    expect(replace.etaSec).toBeCloseTo(40 * 60, 6);
  });

  it('stores a tick only when the bar moved', () => {
    const m = { ...initialProgress(), shown: 25, target: 25 };
    expect(tickProgress(m)).toBe(m);
  });

  it('keeps at most 240 samples of one transfer', () => {
    let m = resetProgress('cpu');
    for (let i = 0; i < 300; i++) m = applyProgress(m, download(i, 1000, 1, 1), i);
    expect(m.samples).toHaveLength(240);
    expect(m.samples[0].t).toBe(60);
  });
});

describe('estimateSpeed and creepTowards', () => {
  it.each([
    ['one sample', [{ t: 0, bytes: 0 }], null],
    ['a span under 10 s', [{ t: 0, bytes: 0 }, { t: 9_999, bytes: 50_000_000 }], null],
    ['under 10 MB', [{ t: 0, bytes: 0 }, { t: 20_000, bytes: 9_999_999 }], null],
    ['the 30 s window', [{ t: 0, bytes: 0 }, { t: 10_000, bytes: 10_000_000 }, { t: 40_000, bytes: 40_000_000 }], 1000],
  ])('%s', (_, samples, speed) => {
    expect(estimateSpeed(samples)).toBe(speed);
  });

  it('moves by 0.8 below the quarter point and by 0.22 % of the rest above it', () => {
    expect(creepTowards(0, 0, 25)).toBe(0.8);
    expect(creepTowards(6, 0, 25)).toBe(6.25);
    expect(creepTowards(10, 0, 25)).toBeCloseTo(10 + 15 * 0.0022, 10);
    expect(creepTowards(30, 0, 25)).toBe(30);
  });
});

describe('texts', () => {
  it.each([
    [59, 'noch unter einer Minute'],
    [60, 'noch ca. 1 Minute'],
    [90, 'noch ca. 2 Minuten'],
    [570, 'noch ca. 10 Minuten'],
    [3000, 'noch ca. 50 Minuten'],
    [5700, 'noch ca. 95 Minuten'],
    [6000, 'noch ca. 2 Stunden'],
  ])('formatEta(%d) = %s', (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });

  it('writes gigabytes with a comma, and the total twice when done exceeds it', () => {
    expect(formatGb(2_517_000_000)).toBe('2,5');
    expect(formatGb(4_367_000_000)).toBe('4,4');
    expect(formatGbProgress(3_000_000_000, 2_517_000_000)).toBe('2,5 von 2,5 GB');
    expect(formatGbProgress(null, 1)).toBeNull();
    expect(formatGbProgress(1, 0)).toBeNull();
  });

  it('picks the status line by the setup state', () => {
    const cpu = resetProgress('cpu');
    expect(statusLineFor(cpu, { done: false, runtimeReady: false })).toEqual({
      percent: '0 %', middle: 'Einrichtung läuft', eta: null, spinner: true, headline: 'Läuft', note: null, bar: 0,
    });
    expect(statusLineFor({ ...cpu, shown: 40 }, { done: true, runtimeReady: false })).toMatchObject({ percent: '99 %', middle: 'Letzte Schritte', bar: 99 });
    const downloading = applyProgress(resetProgress('nvidia-gpu'), download(1_000_000_000, 2_626_000_000, 1, 3), 0);
    expect(statusLineFor({ ...downloading, shown: 12.5 }, { done: false, runtimeReady: false })).toEqual({
      percent: '13 %', middle: '1,0 von 4,4 GB', eta: 'Restzeit wird berechnet', spinner: false, headline: 'Läuft', note: '', bar: 12.5,
    });
    const unpacking = applyProgress(downloading, { stage: 'extract' }, 1);
    expect(statusLineFor(unpacking, { done: false, runtimeReady: false }).note).toBe('Dateien werden entpackt.');
  });
});
