// Conversions between the native records (snake-case, as stored) and the views' records.
import type {
  CorrectionItem,
  Gesamtzahlen,
  HistoryItem,
  PackageState,
  RawCorrection,
  RawProfile,
  RawSettings,
  RawTranscript,
  TranscriptionEngine,
  UiProfile,
  UiSettings,
} from './types';

export const ZERO_TOTALS: Gesamtzahlen = { diktate: 0, woerter: 0, sprechsekunden: 0, tage: 0 };

const LANGUAGES: ReadonlyArray<readonly [string, string]> = [
  ['English', 'English'],
  ['German', 'Deutsch'],
  ['Spanish', 'Español'],
  ['Portuguese', 'Português'],
  ['Russian', 'Русский'],
  ['French', 'Français'],
  ['Italian', 'Italiano'],
  ['Polish', 'Polski'],
  ['Ukrainian', 'Українська'],
  ['Dutch', 'Nederlands'],
  ['Romanian', 'Română'],
  ['Greek', 'Ελληνικά'],
  ['Hungarian', 'Magyar'],
  ['Czech', 'Čeština'],
  ['Swedish', 'Svenska'],
  ['Bulgarian', 'Български'],
  ['Danish', 'Dansk'],
  ['Finnish', 'Suomi'],
  ['Slovak', 'Slovenčina'],
  ['Croatian', 'Hrvatski'],
  ['Lithuanian', 'Lietuvių'],
  ['Slovenian', 'Slovenščina'],
  ['Latvian', 'Latviešu'],
  ['Estonian', 'Eesti'],
  ['Maltese', 'Malti'],
];

const DEFAULT_LANGUAGE = 'English';
const DEFAULT_RECORD_HOTKEY = 'ctrl+win';
const DEFAULT_CORRECT_HOTKEY = 'win+ctrl+delete';
const NO_HOTKEY = '—';

export function languageKeys(): string[] {
  return LANGUAGES.map(([key]) => key);
}

export function languageDisplayName(key: string): string {
  const entry = LANGUAGES.find(([k]) => k === key) ?? LANGUAGES[0];
  return entry[1];
}

export function normalizeLanguage(value: unknown): string {
  if (typeof value !== 'string' || value === '') return DEFAULT_LANGUAGE;
  const lower = value.toLowerCase();
  return LANGUAGES.find(([key]) => key.toLowerCase() === lower)?.[0] ?? DEFAULT_LANGUAGE;
}

export function normalizeEngine(value: unknown): TranscriptionEngine {
  return value === 'parakeet' ? 'parakeet' : 'whisper';
}

const KEY_LABELS: Record<string, string> = {
  strg: 'STRG',
  ctrl: 'STRG',
  control: 'STRG',
  alt: 'ALT',
  shift: 'SHIFT',
  win: 'WIN',
  windows: 'WIN',
  'linke windows': 'WIN',
  'rechte windows': 'WIN',
  entf: 'ENTF',
  del: 'ENTF',
  delete: 'ENTF',
  enter: 'ENTER',
  space: 'LEER',
  leer: 'LEER',
};

export function hotkeyLabel(combination: unknown): string {
  if (typeof combination !== 'string' || combination === '') return NO_HOTKEY;
  const labels: string[] = [];
  for (const part of combination.split('+')) {
    const key = part.trim().toLowerCase();
    if (key === '') continue;
    // Own keys only: "constructor" or "__proto__" are key names, not the object's members.
    const label = Object.hasOwn(KEY_LABELS, key) ? KEY_LABELS[key] : key.toUpperCase();
    if (!labels.includes(label)) labels.push(label);
  }
  return labels.length === 0 ? NO_HOTKEY : labels.join('+');
}

const ZONELESS_TS = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/;

/** Milliseconds since the epoch of a stored `ts`, or null when it names no time. */
export function parseStoredTimestamp(ts: unknown): number | null {
  if (typeof ts !== 'string' || ts === '') return null;
  const ms = ZONELESS_TS.test(ts) ? Date.parse(`${ts}Z`) : Date.parse(ts);
  return Number.isNaN(ms) ? null : ms;
}

const two = (n: number) => String(n).padStart(2, '0');

export function timeLabel(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

const sameLocalDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export function dateLabel(date: Date, reference: Date): string {
  if (sameLocalDay(date, reference)) return 'Heute';
  const yesterday = new Date(reference.getFullYear(), reference.getMonth(), reference.getDate() - 1);
  if (sameLocalDay(date, yesterday)) return 'Gestern';
  return `${two(date.getDate())}.${two(date.getMonth() + 1)}.`;
}

export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === '' ? 0 : trimmed.split(/\s+/).length;
}

function hash32(seed: string): number {
  let hash = 0;
  for (let i = 0; i < seed.length; i++) hash = (Math.imul(hash, 31) + seed.charCodeAt(i)) | 0;
  return hash;
}

// Page-wide, so ids differ between two loads of the same data.
let idCounter = 0;

function nextId(prefix: 'h' | 'c', seed: string): string {
  idCounter += 1;
  return `${prefix}-${Math.abs(hash32(seed)).toString(36)}-${idCounter.toString(36)}`;
}

const isNonBlankText = (value: unknown): value is string =>
  typeof value === 'string' && value.trim() !== '';

const collapseWhitespace = (text: string) => text.replace(/\s+/g, ' ').trim();

/** Newest first; entries with equal times keep their file order (the sort is stable). */
function newestFirst<T extends { timestamp: string }>(items: T[]): T[] {
  return items.sort((a, b) => Date.parse(b.timestamp) - Date.parse(a.timestamp));
}

export function mapHistory(entries: RawTranscript[], reference: Date = new Date()): HistoryItem[] {
  const items: HistoryItem[] = [];
  for (const entry of entries) {
    if (!isNonBlankText(entry?.text)) continue;
    const text = entry.text.trim();
    const ts = typeof entry.ts === 'string' ? entry.ts : undefined;
    const when = new Date(parseStoredTimestamp(ts) ?? Date.now());
    const lang = entry.lang;
    const duration = entry.duration_s;
    items.push({
      id: nextId('h', `${ts ?? ''}-${text}`),
      timestamp: when.toISOString(),
      ...(ts !== undefined ? { sourceTimestamp: ts } : {}),
      timeLabel: timeLabel(when),
      dateLabel: dateLabel(when, reference),
      text,
      ...(text !== entry.text ? { sourceText: entry.text } : {}),
      language: isNonBlankText(lang) ? lang : 'Unknown',
      durationSeconds: typeof duration === 'number' && Number.isFinite(duration) ? duration : 0,
      wordCount: wordCount(text),
    });
  }
  return newestFirst(items);
}

export function mapCorrections(entries: RawCorrection[]): CorrectionItem[] {
  const items: CorrectionItem[] = [];
  for (const entry of entries) {
    const { original, corrected } = entry ?? {};
    if (typeof original !== 'string' || typeof corrected !== 'string') continue;
    const before = collapseWhitespace(original);
    const after = collapseWhitespace(corrected);
    if (before === '' || after === '') continue;
    const ts = typeof entry.ts === 'string' ? entry.ts : '';
    const when = new Date(parseStoredTimestamp(ts) ?? Date.now());
    items.push({
      id: nextId('c', `${ts}-${before}-${after}`),
      timestamp: when.toISOString(),
      timeLabel: timeLabel(when),
      before,
      after,
    });
  }
  return newestFirst(items);
}

export function mapProfile(raw: RawProfile | null): UiProfile {
  const { user, language_bias: bias, vocabulary } = raw ?? {};
  return {
    userName: isNonBlankText(user) ? user.trim() : 'Du',
    languageContext: typeof bias === 'string' ? bias : '',
    vocabulary: Array.isArray(vocabulary) ? vocabulary.filter(isNonBlankText) : [],
  };
}

export function profileToRaw(profile: UiProfile) {
  return {
    version: 1,
    user: profile.userName,
    language_bias: profile.languageContext,
    vocabulary: profile.vocabulary,
  };
}

const finiteWhole = (value: unknown): number | undefined =>
  typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : undefined;

export function mapSettings(raw: RawSettings | null, packageState?: PackageState | null): UiSettings {
  const s = raw ?? {};
  const hotkey = s.hotkey ?? DEFAULT_RECORD_HOTKEY;
  const correctHotkey = s.correct_hotkey ?? DEFAULT_CORRECT_HOTKEY;
  const settings: UiSettings = {
    microphoneLabel: isNonBlankText(s.mic_label) ? s.mic_label : null,
    language: normalizeLanguage(s.language),
    transcriptionEngine: packageState?.activeEngine ?? normalizeEngine(s.transcription_engine),
    recordHotkey: hotkeyLabel(hotkey),
    correctionHotkey: hotkeyLabel(correctHotkey),
    soundEnabled: s.sound_enabled !== false,
    soundOutputLabel: isNonBlankText(s.sound_output_label) ? s.sound_output_label : null,
    autostartEnabled: s.autostart_enabled !== false,
  };
  if (packageState) settings.packageState = packageState;
  const bools = [
    ['overlayEnabled', 'overlay_enabled'],
    ['overlayShowOnlyWhileRecording', 'overlay_show_only_while_recording'],
    ['overlayFreelyMovable', 'overlay_freely_movable'],
    ['startupOnboardingDone', 'startup_onboarding_done'],
  ] as const;
  for (const [uiKey, rawKey] of bools) {
    const value = s[rawKey];
    if (typeof value === 'boolean') settings[uiKey] = value;
  }
  const x = finiteWhole(s.overlay_position_x);
  const y = finiteWhole(s.overlay_position_y);
  if (x !== undefined) settings.overlayPositionX = x;
  if (y !== undefined) settings.overlayPositionY = y;
  if (typeof s.python_executable === 'string') settings.pythonExecutable = s.python_executable;
  return settings;
}

/** The `patch` of `settings_patch`: only the keys the partial settings hold, never the engine. */
export function settingsPatchToRaw(partial: Partial<UiSettings>): RawSettings {
  const has = (key: keyof UiSettings) => Object.prototype.hasOwnProperty.call(partial, key);
  const patch: RawSettings = {};
  const hotkeyValue = (label: unknown) => {
    const trimmed = typeof label === 'string' ? label.trim() : '';
    return trimmed === '' || trimmed === NO_HOTKEY ? undefined : trimmed;
  };
  const orNull = [
    ['microphoneLabel', 'mic_label'],
    ['soundOutputLabel', 'sound_output_label'],
    ['pythonExecutable', 'python_executable'],
  ] as const;
  const whenDefined = [
    ['language', 'language'],
    ['soundEnabled', 'sound_enabled'],
    ['autostartEnabled', 'autostart_enabled'],
    ['overlayEnabled', 'overlay_enabled'],
    ['overlayShowOnlyWhileRecording', 'overlay_show_only_while_recording'],
    ['overlayFreelyMovable', 'overlay_freely_movable'],
    ['startupOnboardingDone', 'startup_onboarding_done'],
  ] as const;
  const hotkeys = [
    ['recordHotkey', 'hotkey'],
    ['correctionHotkey', 'correct_hotkey'],
  ] as const;
  const positions = [
    ['overlayPositionX', 'overlay_position_x'],
    ['overlayPositionY', 'overlay_position_y'],
  ] as const;
  for (const [uiKey, rawKey] of orNull) if (has(uiKey)) patch[rawKey] = partial[uiKey] ?? null;
  for (const [uiKey, rawKey] of whenDefined) {
    if (has(uiKey) && partial[uiKey] !== undefined) patch[rawKey] = partial[uiKey];
  }
  for (const [uiKey, rawKey] of hotkeys) {
    const value = has(uiKey) ? hotkeyValue(partial[uiKey]) : undefined;
    if (value !== undefined) patch[rawKey] = value;
  }
  for (const [uiKey, rawKey] of positions) {
    const value = has(uiKey) ? finiteWhole(partial[uiKey]) : undefined;
    if (value !== undefined) patch[rawKey] = value;
  }
  return patch;
}

export interface DayGroup {
  dateLabel: string;
  items: HistoryItem[];
}

export function groupByDay(items: HistoryItem[]): DayGroup[] {
  const groups = new Map<string, HistoryItem[]>();
  for (const item of items) {
    const group = groups.get(item.dateLabel);
    if (group) group.push(item);
    else groups.set(item.dateLabel, [item]);
  }
  return [...groups].map(([label, grouped]) => ({ dateLabel: label, items: grouped }));
}

/** JSON-lines text to its records; empty and unreadable lines are skipped. */
export function parseJsonLines<T>(text: string): T[] {
  const records: T[] = [];
  for (const line of text.split(/\r?\n/)) {
    const trimmed = line.trim();
    if (trimmed === '') continue;
    try {
      records.push(JSON.parse(trimmed) as T);
    } catch {
      // a damaged sample line is left out
    }
  }
  return records;
}
