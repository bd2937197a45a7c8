// The smoothed setup progress: a percentage that never goes back, keeps room for the steps after
// the download, creeps between events, and a remaining time that does not flicker.
import { formatFixed } from '../../shared/germanNumbers';
import type { PackageProfile } from '../startup/startupFlags';

export const ADVERTISED_TOTAL = { cpu: 2_517_000_000, 'nvidia-gpu': 4_367_000_000 } as const;
const THREE_PART_WEIGHTS = [2_626_000_000, 2_000_000, 1_547_000_000];
const DOWNLOAD_CAP = 92;
const CREEP_LIMIT_BEFORE_DOWNLOAD = 25;
const MULTI_PART_RESERVE = 5;
const OVERALL_STEP = 100_000_000;
const SPEED_WINDOW_MS = 30_000;
const MIN_SAMPLE_SPAN_MS = 10_000;
const MIN_SAMPLE_BYTES = 10_000_000;
const SAMPLE_LIMIT = 240;
const EXTRA_SECONDS_PER_PART = 120;
const ESTIMATE_LIMIT_S = 4 * 3600;
export const TICK_MS = 250;

export interface ByteCount {
  done: number;
  total: number;
}

export interface Sample {
  t: number;
  bytes: number;
}

export interface SetupProgressModel {
  shown: number;
  target: number;
  downloadFloor: number;
  ceiling: null;
  samples: Sample[];
  transferKey: string;
  downloadActive: boolean;
  downloadStarted: boolean;
  downloadComplete: boolean;
  downloadFraction: number;
  bytes: ByteCount | null;
  overall: ByteCount | null;
  speedBytesPerMs: number | null;
  etaSec: number | null;
  advertisedTotal: number;
  message: string | null;
  mehrteilig: boolean;
}

export interface ProgressUpdate {
  stage?: unknown;
  message?: unknown;
  bytesDone?: unknown;
  bytesTotal?: unknown;
  downloadIndex?: unknown;
  downloadCount?: unknown;
  overallBytesTotal?: unknown;
}

export interface InstallStatusLine {
  percent: string;
  middle: string | null;
  eta: string | null;
  spinner: boolean;
  headline: string;
  note: string | null;
  bar: number;
}

const roundHalfUp = (value: number) => Math.floor(value + 0.5);
const num = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

export function initialProgress(): SetupProgressModel {
  return {
    shown: 0,
    target: 0,
    downloadFloor: 0,
    ceiling: null,
    samples: [],
    transferKey: '',
    downloadActive: false,
    downloadStarted: false,
    downloadComplete: false,
    downloadFraction: 0,
    bytes: null,
    overall: null,
    speedBytesPerMs: null,
    etaSec: null,
    advertisedTotal: ADVERTISED_TOTAL['nvidia-gpu'],
    message: null,
    mehrteilig: true,
  };
}

export function resetProgress(profile: PackageProfile | string): SetupProgressModel {
  const cpu = profile === 'cpu';
  return { ...initialProgress(), advertisedTotal: ADVERTISED_TOTAL[cpu ? 'cpu' : 'nvidia-gpu'], mehrteilig: !cpu };
}

export function estimateSpeed(samples: Sample[]): number | null {
  if (samples.length < 2) return null;
  const newest = samples[samples.length - 1];
  const kept = samples.filter((s) => s.t >= newest.t - SPEED_WINDOW_MS);
  if (kept.length < 2) return null;
  const oldest = kept[0];
  const span = newest.t - oldest.t;
  if (span < MIN_SAMPLE_SPAN_MS) return null;
  const bytes = newest.bytes - oldest.bytes;
  if (bytes < MIN_SAMPLE_BYTES) return null;
  const speed = bytes / span;
  return speed > 0 ? speed : null;
}

export function applyProgress(m: SetupProgressModel, u: ProgressUpdate, now: number): SetupProgressModel {
  const next: SetupProgressModel = { ...m, message: typeof u.message === 'string' ? u.message : m.message };
  const overallTotal = num(u.overallBytesTotal);
  if (overallTotal !== null && overallTotal > 0) next.advertisedTotal = overallTotal;
  const done = num(u.bytesDone);
  const total = num(u.bytesTotal);
  const i = num(u.downloadIndex);
  const n = num(u.downloadCount);
  const valid = done !== null && total !== null && i !== null && n !== null && total > 0 && i >= 1 && n >= i;
  next.downloadActive = valid;
  if (!valid) {
    if (m.downloadComplete) {
      next.target = Math.max(next.target, DOWNLOAD_CAP);
      next.etaSec = null;
    }
    return next;
  }
  next.downloadStarted = true;
  const f = Math.min(1, Math.max(0, done / total));
  const weights = n === 3 ? THREE_PART_WEIGHTS : Array.from({ length: n }, () => total);
  const sum = weights.reduce((a, b) => a + b, 0);
  const doneWeight = weights.slice(0, i - 1).reduce((a, b) => a + b, 0) + weights[i - 1] * f;
  next.downloadFraction = Math.max(m.downloadFraction, doneWeight / sum);
  next.downloadComplete = i === n && f >= 1;
  next.downloadFloor = m.downloadStarted ? m.downloadFloor : Math.min(m.shown, CREEP_LIMIT_BEFORE_DOWNLOAD);
  const overallDone = roundHalfUp((next.downloadFraction * next.advertisedTotal) / OVERALL_STEP) * OVERALL_STEP;
  const g = Math.min(1, overallDone / next.advertisedTotal);
  const span = DOWNLOAD_CAP - next.downloadFloor - (n > 1 ? MULTI_PART_RESERVE : 0);
  const bonus = n > 1 && i === n ? MULTI_PART_RESERVE : 0;
  next.target = Math.max(m.target, next.downloadFloor + g * span + bonus);
  next.overall = { done: overallDone, total: next.advertisedTotal };
  const key = [typeof u.stage === 'string' ? u.stage : '', i, n, total].join(':');
  const sample = { t: now, bytes: done };
  const samples = key === m.transferKey ? [...m.samples, sample] : [sample];
  if (samples.length > SAMPLE_LIMIT) samples.shift();
  next.samples = samples;
  next.transferKey = key;
  next.bytes = { done, total };
  const speed = estimateSpeed(samples);
  if (speed !== null) next.speedBytesPerMs = m.speedBytesPerMs === null ? speed : 0.7 * m.speedBytesPerMs + 0.3 * speed;
  if (next.speedBytesPerMs === null) return next;
  const estimate = Math.max(0, sum - doneWeight) / next.speedBytesPerMs / 1000 + (i < n ? EXTRA_SECONDS_PER_PART : 0);
  const old = m.etaSec;
  const keep =
    estimate > ESTIMATE_LIMIT_S || (old !== null && Math.abs(estimate - old) < Math.max(60, 0.2 * old));
  next.etaSec = keep ? old : estimate;
  return next;
}

export function creepTowards(shown: number, floor: number, ceiling: number): number {
  if (shown >= ceiling) return shown;
  const midpoint = floor + (ceiling - floor) * 0.25;
  if (shown < midpoint) return Math.min(shown + 0.8, midpoint);
  return shown + (ceiling - shown) * 0.0022;
}

export function tickProgress(m: SetupProgressModel): SetupProgressModel {
  let shown: number;
  if (m.shown < m.target) {
    const step = Math.min(5, Math.max(3, (m.target - m.shown) * 0.35));
    shown = Math.min(m.target, m.shown + step);
  } else if (m.downloadStarted && !m.downloadComplete) {
    const stepWorth =
      m.advertisedTotal > 0 ? (DOWNLOAD_CAP - m.downloadFloor) / Math.max(1, m.advertisedTotal / OVERALL_STEP) : 0;
    const ceiling = Math.min(DOWNLOAD_CAP, m.target + (m.downloadActive ? stepWorth : 5));
    shown = creepTowards(m.shown, m.downloadFloor, ceiling);
  } else if (m.downloadComplete) {
    shown = creepTowards(m.shown, DOWNLOAD_CAP, 100);
  } else {
    shown = creepTowards(m.shown, 0, CREEP_LIMIT_BEFORE_DOWNLOAD);
  }
  return shown === m.shown ? m : { ...m, shown };
}

const oneDecimal = (value: number) => formatFixed(roundHalfUp(value * 10) / 10, 1);

export function formatGb(bytes: number): string {
  return oneDecimal(bytes / 1_000_000_000);
}

export function formatGbProgress(done: number | null | undefined, total: number | null | undefined): string | null {
  if (done === null || done === undefined || total === null || total === undefined || !(total > 0)) return null;
  return `${formatGb(Math.min(done, total))} von ${formatGb(total)} GB`;
}

/** Minutes from ten on are rounded to fives: M = round(M / 5) × 5, with halves up. */
export function formatEta(seconds: number): string {
  if (seconds < 60) return 'noch unter einer Minute';
  let minutes = roundHalfUp(seconds / 60);
  if (minutes >= 10) minutes = roundHalfUp(minutes / 5) * 5;
  if (minutes < 100) return minutes === 1 ? 'noch ca. 1 Minute' : `noch ca. ${minutes} Minuten`;
  const hours = roundHalfUp(seconds / 3600);
  return hours === 1 ? 'noch ca. 1 Stunde' : `noch ca. ${hours} Stunden`;
}

export function statusLineFor(m: SetupProgressModel, state: { done: boolean; runtimeReady: boolean }): InstallStatusLine {
  // The bar creeps towards 100 without reaching it; until the setup is done the text stops at 99.
  const percent = `${Math.min(99, roundHalfUp(m.shown))} %`;
  const note = m.mehrteilig ? '' : null;
  if (state.done && state.runtimeReady) {
    return { percent: '100 %', middle: null, eta: null, spinner: false, headline: 'Fertig', note: null, bar: 100 };
  }
  if (state.done) {
    return { percent: '99 %', middle: 'Letzte Schritte', eta: null, spinner: true, headline: 'Läuft', note, bar: Math.max(m.shown, 99) };
  }
  if (m.downloadStarted && !m.downloadComplete) {
    return {
      percent,
      middle: formatGbProgress(m.overall?.done, m.overall?.total),
      eta: m.etaSec === null ? 'Restzeit wird berechnet' : formatEta(m.etaSec),
      spinner: false,
      headline: 'Läuft',
      note: m.downloadActive ? note : 'Dateien werden entpackt.',
      bar: m.shown,
    };
  }
  const middle = m.downloadComplete ? 'Letzte Schritte' : 'Einrichtung läuft';
  return { percent, middle, eta: null, spinner: true, headline: 'Läuft', note, bar: m.shown };
}
