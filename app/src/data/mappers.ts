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

// The white space of String.prototype.trim and of \s: ASCII tab to carriage return, the blank,
// and these.
const WIDE_SPACES = new Set([
  0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
  0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff,
]);

const isSpace = (code: number) => code === 32 || (code >= 9 && code <= 13) || (code > 127 && WIDE_SPACES.has(code));

/** The number of white-space-separated words; a loop, since splitting allocates every word. */
export function wordCount(text: string): number {
  let words = 0;
  let inWord = false;
  for (let i = 0; i < text.length; i++) {
    const space = isSpace(text.charCodeAt(i));
    if (!space && !inWord) words += 1;
    inWord = !space;
  }
  return words;
}

function hash32(seed: string, start = 0): number {
  let hash = start;
  for (let i = 0; i < seed.length; i++) hash = (Math.imul(hash, 31) + seed.charCodeAt(i)) | 0;
  return hash;
}

// Page-wide, so ids differ between two loads of the same data.
let idCounter = 0;

function idText(prefix: 'h' | 'c', hash: number, counter: number): string {
  return `${prefix}-${Math.abs(hash).toString(36)}-${counter.toString(36)}`;
}

function nextId(prefix: 'h' | 'c', seed: string): string {
  idCounter += 1;
  return idText(prefix, hash32(seed), idCounter);
}

const isNonBlankText = (value: unknown): value is string =>
  typeof value === 'string' && value.trim() !== '';

const collapseWhitespace = (text: string) => text.replace(/\s+/g, ' ').trim();

/** Newest first by the times beside the items; equal times keep the items' order. */
function newestFirst<T>(items: T[], times: ArrayLike<number>): T[] {
  const order = Array.from(items, (_, i) => i);
  order.sort((a, b) => times[b] - times[a] || a - b);
  return order.map((i) => items[i]);
}

/**
 * As newestFirst, in one pass for a file already in time order, oldest first (as the history
 * is written) or newest first; any other order is sorted.
 */
function newestFirstOfFile<T>(items: T[], times: ArrayLike<number>): T[] {
  let rising = true;
  let falling = true;
  for (let i = 1; i < items.length && (rising || falling); i++) {
    if (times[i] < times[i - 1]) rising = false;
    if (times[i] > times[i - 1]) falling = false;
  }
  if (falling) return items;
  if (!rising) return newestFirst(items, times);
  // Runs of equal times are taken from the end, each in its own (file) order.
  const sorted: T[] = new Array(items.length);
  let at = 0;
  for (let end = items.length; end > 0; ) {
    let start = end - 1;
    while (start > 0 && times[start - 1] === times[end - 1]) start--;
    for (let i = start; i < end; i++) sorted[at++] = items[i];
    end = start;
  }
  return sorted;
}

/** The number that the two decimal digits at `at` write, or -1. */
function digitsAt(text: string, at: number): number {
  const tens = text.charCodeAt(at) - 48;
  const ones = text.charCodeAt(at + 1) - 48;
  return tens >= 0 && tens <= 9 && ones >= 0 && ones <= 9 ? tens * 10 + ones : -1;
}

const SECOND_MS = 1000;
const MINUTE_MS = 60_000;
const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;
const CLOCK_LABELS = Array.from({ length: 1440 }, (_, m) => `${two(Math.floor(m / 60))}:${two(m % 60)}`);

/**
 * Reads stored times. The form the native history writes, YYYY-MM-DDTHH:MM:SS with or without
 * a Z, is read from its digits with one date parse per day: a history holds hundreds of entries
 * a day, and parsing each costs more than reading the file. Every other text goes to the parser.
 */
class StampReader {
  /** The date of the last time read from the digits, YYYY-MM-DD. */
  day = '';
  /** UTC midnight of `day`; NaN when it names no date, whose times then go to the parser. */
  private dayStart = Number.NaN;
  /** Whether the last time read came from the digits (and so is a whole second). */
  wholeSecond = false;

  read(ts: string | undefined): number | null {
    this.wholeSecond = false;
    if (ts === undefined) return null;
    const ms = this.fromDigits(ts);
    if (!Number.isNaN(ms)) {
      this.wholeSecond = true;
      return ms;
    }
    return parseStoredTimestamp(ts);
  }

  /** The time of a whole-second text, or NaN. */
  private fromDigits(ts: string): number {
    if (
      !(ts.length === 19 || (ts.length === 20 && ts.charCodeAt(19) === 90)) ||
      ts.charCodeAt(10) !== 84 ||
      ts.charCodeAt(13) !== 58 ||
      ts.charCodeAt(16) !== 58
    ) {
      return Number.NaN;
    }
    if (!ts.startsWith(this.day) || this.day === '') this.enterDay(ts.slice(0, 10));
    const hours = digitsAt(ts, 11);
    const minutes = digitsAt(ts, 14);
    const seconds = digitsAt(ts, 17);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return Number.NaN;
    return this.dayStart + hours * HOUR_MS + minutes * MINUTE_MS + seconds * SECOND_MS;
  }

  private enterDay(day: string): void {
    this.day = day;
    const plain =
      day.charCodeAt(4) === 45 &&
      day.charCodeAt(7) === 45 &&
      digitsAt(day, 0) >= 0 &&
      digitsAt(day, 2) >= 0 &&
      digitsAt(day, 5) >= 0 &&
      digitsAt(day, 8) >= 0;
    const start = plain ? Date.parse(`${day}T00:00:00Z`) : Number.NaN;
    // A day the calendar does not have (30 February) is left to the parser, as before.
    this.dayStart = !Number.isNaN(start) && new Date(start).toISOString().startsWith(day) ? start : Number.NaN;
  }
}

/** One local day: its label and where its clock starts, worked out once for all its entries. */
class LocalDay {
  constructor(
    readonly start: number,
    readonly end: number,
    readonly label: string,
    /** False on a day whose clock jumps (daylight saving): its times are read one by one. */
    private readonly evenClock: boolean,
  ) {}

  timeLabel(ms: number): string {
    if (!this.evenClock) return timeLabel(new Date(ms));
    return CLOCK_LABELS[Math.floor((ms - this.start) / MINUTE_MS)];
  }
}

/** The local day of each time read, from the calendar once per day. */
class LocalDays {
  private current = new LocalDay(0, -1, '', false);

  constructor(private readonly reference: Date) {}

  of(ms: number): LocalDay {
    const day = this.current;
    if (ms >= day.start && ms < day.end) return day;
    const date = new Date(ms);
    const start = new Date(date.getFullYear(), date.getMonth(), date.getDate());
    const end = new Date(date.getFullYear(), date.getMonth(), date.getDate() + 1);
    const evenClock =
      ms >= start.getTime() &&
      ms < end.getTime() &&
      end.getTime() - start.getTime() === DAY_MS &&
      start.getTimezoneOffset() === new Date(end.getTime() - 1).getTimezoneOffset();
    this.current = new LocalDay(start.getTime(), end.getTime(), dateLabel(date, this.reference), evenClock);
    return this.current;
  }
}

/**
 * One history entry as the views see it. A load holds only what every entry needs at once: the
 * text (blank ones are left out) and its local day, which the list groups and counts by. The rest
 * is read from the stored entry when asked for, and the id, the ISO time and the word count are
 * made once then: a load of tens of thousands of entries costs little beside parsing them, while
 * the few rows on screen read everything.
 */
class LoadedHistoryItem implements HistoryItem {
  private madeId: string | undefined = undefined;
  private madeTimestamp: string | undefined = undefined;
  private words = -1;

  constructor(
    readonly text: string,
    private readonly entry: RawTranscript,
    private readonly day: LocalDay,
    /** Milliseconds since the day's start: a small whole number, kept without a box. */
    private readonly sinceDayStart: number,
    /** Reserved for this entry in file order when the load ran. */
    private readonly idNumber: number,
    /** The UTC date of a time written to the second, shared by all entries of that date; else ''. */
    private readonly wholeSecondDay: string,
  ) {}

  private get ms(): number {
    return this.day.start + this.sinceDayStart;
  }

  get dateLabel(): string {
    return this.day.label;
  }

  get timeLabel(): string {
    return this.day.timeLabel(this.ms);
  }

  get language(): string {
    const { lang } = this.entry;
    return isNonBlankText(lang) ? lang : 'Unknown';
  }

  get durationSeconds(): number {
    const duration = this.entry.duration_s;
    return typeof duration === 'number' && Number.isFinite(duration) ? duration : 0;
  }

  get utcDate(): string {
    return this.wholeSecondDay !== '' ? this.wholeSecondDay : this.timestamp.slice(0, 10);
  }

  get id(): string {
    if (this.madeId === undefined) {
      // The seed is `${ts}-${text}`, hashed without building it.
      const ts = this.sourceTimestamp ?? '';
      this.madeId = idText('h', hash32(this.text, hash32('-', hash32(ts))), this.idNumber);
    }
    return this.madeId;
  }

  get timestamp(): string {
    if (this.madeTimestamp === undefined) {
      const ts = this.entry.ts as string;
      this.madeTimestamp =
        this.wholeSecondDay !== '' ? `${ts.length === 19 ? ts : ts.slice(0, 19)}.000Z` : new Date(this.ms).toISOString();
    }
    return this.madeTimestamp;
  }

  get sourceTimestamp(): string | undefined {
    const { ts } = this.entry;
    return typeof ts === 'string' ? ts : undefined;
  }

  get sourceText(): string | undefined {
    const stored = this.entry.text as string;
    return stored === this.text ? undefined : stored;
  }

  get wordCount(): number {
    if (this.words < 0) this.words = wordCount(this.text);
    return this.words;
  }
}

/** An item's time as the history file holds it: the one the native side addresses it by. */
export const storedTs = (item: HistoryItem) => item.sourceTimestamp ?? item.timestamp;

/** An item's text as the history file holds it: a correction may have stored blanks the list trims. */
export const storedText = (item: HistoryItem) => item.sourceText ?? item.text;

/**
 * The first ten characters of an item's ISO time, its UTC date. A loaded entry written to the
 * second gives the date it was read under, without making its ISO time.
 */
export function utcDateOf(item: HistoryItem): string {
  return item instanceof LoadedHistoryItem ? item.utcDate : item.timestamp.slice(0, 10);
}

const sameEntry = (a: RawTranscript | undefined, b: RawTranscript | undefined) =>
  a === b ||
  (typeof a === 'object' &&
    a !== null &&
    typeof b === 'object' &&
    b !== null &&
    a.ts === b.ts &&
    a.text === b.text &&
    a.lang === b.lang &&
    a.duration_s === b.duration_s);

/**
 * Puts the entries of the load before in place of the equal ones at the same places of this
 * one, so that a reload of a long history keeps one copy of what did not change. The list a
 * reload replaces stays referenced a while (the views' last render holds it), and two whole
 * copies of 100,000 entries cost tens of megabytes. Equal: the same four fields the views read.
 */
export function keepUnchangedEntries(entries: RawTranscript[], previous: readonly RawTranscript[]): void {
  if (!Array.isArray(entries)) return;
  const shared = Math.min(entries.length, previous.length);
  for (let i = 0; i < shared; i++) {
    if (entries[i] !== previous[i] && sameEntry(entries[i], previous[i])) entries[i] = previous[i];
  }
}

export function mapHistory(entries: RawTranscript[], reference: Date = new Date()): HistoryItem[] {
  const stamps = new StampReader();
  const days = new LocalDays(reference);
  const items: HistoryItem[] = [];
  const times: number[] = [];
  let now: number | undefined;
  for (const entry of entries) {
    const stored = entry?.text;
    if (typeof stored !== 'string') continue;
    const text = stored.trim();
    if (text === '') continue;
    const ts = typeof entry.ts === 'string' ? entry.ts : undefined;
    const ms = stamps.read(ts) ?? (now ??= Date.now());
    const day = days.of(ms);
    items.push(
      new LoadedHistoryItem(
        text,
        entry,
        day,
        ms - day.start,
        idCounter + items.length + 1,
        stamps.wholeSecond ? stamps.day : '',
      ),
    );
    times.push(ms);
  }
  // Each entry's id number is taken now, in file order, whenever its id is first read.
  idCounter += items.length;
  return newestFirstOfFile(items, times);
}

export function mapCorrections(entries: RawCorrection[]): CorrectionItem[] {
  const items: CorrectionItem[] = [];
  const times: number[] = [];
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
    times.push(when.getTime());
  }
  return newestFirst(items, times);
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

/** The language the engine dictates in when none is set: it detects the spoken language. */
export const ENGINE_DEFAULT_LANGUAGE = 'Auto';

/**
 * The settings the engine works with while the settings file cannot be read: every key unset.
 * Unlike a missing file (a first start, shown as English), the language is shown as the
 * engine's own default, the detection.
 */
export function unreadableFileSettings(packageState?: PackageState | null): UiSettings {
  return { ...mapSettings(null, packageState), language: ENGINE_DEFAULT_LANGUAGE };
}

/** The settings file under the data folder, written with the folder's own separator. */
export function settingsFileIn(dataRoot: string): string {
  const separator = dataRoot.includes('\\') && !dataRoot.includes('/') ? '\\' : '/';
  const base = dataRoot.endsWith(separator) ? dataRoot.slice(0, -1) : dataRoot;
  return [base, 'config', 'settings.json'].join(separator);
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
