import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  dateLabel,
  groupByDay,
  hotkeyLabel,
  keepUnchangedEntries,
  languageDisplayName,
  languageKeys,
  mapCorrections,
  mapHistory,
  mapProfile,
  mapSettings,
  normalizeEngine,
  normalizeLanguage,
  parseJsonLines,
  parseStoredTimestamp,
  profileToRaw,
  settingsPatchToRaw,
  timeLabel,
  utcDateOf,
  wordCount,
} from './mappers';
import type { HistoryItem, PackageState, RawTranscript } from './types';

const local = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);
const iso = (date: Date) => date.toISOString();

afterEach(() => vi.useRealTimers());

describe('stored time stamps', () => {
  it.each([
    ['2026-05-21T11:29:14Z', Date.UTC(2026, 4, 21, 11, 29, 14)],
    ['2026-05-21T11:29:14', Date.UTC(2026, 4, 21, 11, 29, 14)],
    ['2026-05-21T11:29', Date.UTC(2026, 4, 21, 11, 29)],
    ['2026-05-21T11:29:14.250', Date.UTC(2026, 4, 21, 11, 29, 14, 250)],
    ['2026-05-21T13:29:14+02:00', Date.UTC(2026, 4, 21, 11, 29, 14)],
    ['', null],
    ['gestern', null],
    [undefined, null],
    [42, null],
  ])('%j reads as %j', (ts, expected) => {
    expect(parseStoredTimestamp(ts)).toBe(expected);
  });
});

describe('labels', () => {
  it('formats local time with two digits', () => {
    expect(timeLabel(local(2026, 3, 7, 8, 5))).toBe('08:05');
  });

  it.each([
    [local(2026, 5, 21, 0, 1), local(2026, 5, 21, 23, 59), 'Heute'],
    [local(2026, 5, 20, 23, 59), local(2026, 5, 21, 0, 1), 'Gestern'],
    [local(2026, 4, 30, 18), local(2026, 5, 1, 9), 'Gestern'],
    [local(2025, 12, 31, 18), local(2026, 1, 1, 9), 'Gestern'],
    [local(2026, 3, 7), local(2026, 5, 21), '07.03.'],
    [local(2026, 5, 22), local(2026, 5, 21), '22.05.'],
  ])('%s against %s is %s', (date, reference, label) => {
    expect(dateLabel(date, reference)).toBe(label);
  });
});

describe('history mapping', () => {
  const reference = local(2026, 5, 21, 18);

  it('trims texts, counts words, skips blank or missing texts and sorts newest first', () => {
    const items = mapHistory(
      [
        { ts: iso(local(2026, 5, 21, 9)), text: '  zwei Wörter  ', lang: 'German', duration_s: 2.5 },
        { ts: iso(local(2026, 5, 21, 10)), text: '   ' },
        { ts: iso(local(2026, 5, 21, 11)) },
        { ts: iso(local(2026, 5, 20, 17, 3)), text: 'one\ttwo\nthree', lang: ' ', duration_s: NaN },
        { ts: iso(local(2026, 5, 21, 12)), text: 'neuer', lang: null, duration_s: '3' },
      ],
      reference,
    );
    expect(items.map((i) => [i.text, i.wordCount, i.language, i.durationSeconds, i.dateLabel])).toEqual([
      ['neuer', 1, 'Unknown', 0, 'Heute'],
      ['zwei Wörter', 2, 'German', 2.5, 'Heute'],
      ['one\ttwo\nthree', 3, 'Unknown', 0, 'Gestern'],
    ]);
    expect(items[2].timeLabel).toBe('17:03');
  });

  it('reads a zone-less ts as UTC and keeps the stored ts for later commands', () => {
    const [item] = mapHistory([{ ts: '2026-05-21T11:29:14', text: 'a' }], reference);
    expect(item.timestamp).toBe('2026-05-21T11:29:14.000Z');
    expect(item.sourceTimestamp).toBe('2026-05-21T11:29:14');
  });

  it('gives an entry without a readable time the current time, keeping its ts', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-05-21T16:00:00.000Z'));
    const [undated, missing] = mapHistory([{ ts: 'kaputt', text: 'a' }, { text: 'b' }], reference);
    expect(undated.timestamp).toBe('2026-05-21T16:00:00.000Z');
    expect(undated.sourceTimestamp).toBe('kaputt');
    expect(missing.sourceTimestamp).toBeUndefined();
  });

  it('keeps file order for equal times', () => {
    const ts = iso(local(2026, 5, 21, 9));
    const items = mapHistory([{ ts, text: 'erst' }, { ts, text: 'dann' }], reference);
    expect(items.map((i) => i.text)).toEqual(['erst', 'dann']);
  });

  it('makes ids unique within a load and different between two loads', () => {
    const entries = [
      { ts: '2026-05-21T09:00:00Z', text: 'gleich' },
      { ts: '2026-05-21T09:00:00Z', text: 'gleich' },
    ];
    const first = mapHistory(entries, reference).map((i) => i.id);
    const second = mapHistory(entries, reference).map((i) => i.id);
    expect(new Set([...first, ...second]).size).toBe(4);
    for (const id of [...first, ...second]) expect(id).toMatch(/^h-[0-9a-z]+-[0-9a-z]+$/);
    // The hash part comes from the seed alone.
    expect(new Set([...first, ...second].map((id) => id.split('-')[1])).size).toBe(1);
  });

  it('numbers ids in file order, whichever item is read first', () => {
    const entries = ['c', 'b', 'a'].map((text, i) => ({ ts: `2026-05-21T09:0${i}:00Z`, text }));
    const items = mapHistory(entries, reference);
    // Newest first is the file backwards: the first id read is that of the file's last entry.
    const numbers = items.map((i) => parseInt(i.id.split('-')[2], 36));
    expect(numbers).toEqual([numbers[2] + 2, numbers[2] + 1, numbers[2]]);
    expect(items.map((i) => i.id)).toEqual(items.map((i) => i.id));
  });

  it('hashes the seed like a 32-bit string hash written in base 36', () => {
    // "-a" (no ts): hash = 45 * 31 + 97 = 1492
    const [item] = mapHistory([{ text: 'a' }], reference);
    expect(item.id.split('-')[1]).toBe((1492).toString(36));
  });
});

describe('history mapping of many entries', () => {
  // Each entry's fields as the plain Date calls give them, to hold the per-day shortcuts to.
  const oneByOne = (ts: string, reference: Date) => {
    const when = new Date(parseStoredTimestamp(ts)!);
    return { timestamp: when.toISOString(), timeLabel: timeLabel(when), dateLabel: dateLabel(when, reference) };
  };

  const stamps = () => {
    const list: string[] = [];
    // Every 7 minutes across the spring and autumn clock changes of both hemispheres' zones
    // below, in file order and then shuffled against the day cache.
    for (const [from, to] of [
      [Date.UTC(2026, 2, 27), Date.UTC(2026, 3, 7)],
      [Date.UTC(2026, 8, 25), Date.UTC(2026, 10, 3)],
    ]) {
      for (let ms = from; ms < to; ms += 7 * 60_000) list.push(new Date(ms).toISOString().slice(0, 19) + 'Z');
    }
    for (let i = list.length - 1; i >= 2; i -= 3) [list[i], list[i - 2]] = [list[i - 2], list[i]];
    return [
      ...list,
      '2026-05-21T11:29:14',
      '2026-05-21T11:29:14.250Z',
      '2026-05-21T13:29:14+02:00',
      '2026-05-21T23:59:59.999Z',
      '1969-12-31T23:59:59Z',
      '0050-03-01T12:00:00Z',
      '2026-02-30T10:00:00Z',
      '2026-05-21T24:00:00Z',
    ];
  };

  it.each(['Europe/Berlin', 'America/St_Johns', 'Australia/Lord_Howe', 'Asia/Kolkata', 'UTC'])(
    'gives each entry the times and labels of its own date in %s',
    (zone) => {
      const saved = process.env.TZ;
      process.env.TZ = zone;
      try {
        const reference = new Date(Date.UTC(2026, 2, 30, 12));
        const entries = stamps().map((ts, i) => ({ ts, text: `t${i}` }));
        const byText = new Map(mapHistory(entries, reference).map((item) => [item.text, item]));
        expect(byText.size).toBe(entries.length);
        const mapped = entries.map(({ ts, text }) => {
          const item = byText.get(text)!;
          // The UTC date first: read before the ISO time is made, it must not need it.
          const utcDate = utcDateOf(item);
          return `${ts} ${utcDate} ${item.timestamp} ${item.timeLabel} ${item.dateLabel}`;
        });
        const expected = entries.map(({ ts }) => {
          const { timestamp, timeLabel: clock, dateLabel: day } = oneByOne(ts, reference);
          return `${ts} ${timestamp.slice(0, 10)} ${timestamp} ${clock} ${day}`;
        });
        expect(mapped).toEqual(expected);
      } finally {
        process.env.TZ = saved;
      }
    },
  );

  it.each([
    ['any order', 'bacab', ['b0', 'b4', 'a1', 'a3', 'c2']],
    ['oldest first, as the file is written', 'caabb', ['b3', 'b4', 'a1', 'a2', 'c0']],
    ['newest first', 'bbaac', ['b0', 'b1', 'a2', 'a3', 'c4']],
    ['one time only', 'aaa', ['a0', 'a1', 'a2']],
  ])('sorts newest first with equal times in file order, from %s', (_, days, expected) => {
    const day = { a: 21, b: 22, c: 20 } as Record<string, number>;
    const entries = [...days].map((t, i) => ({ ts: `2026-05-${day[t]}T09:00:00Z`, text: `${t}${i}` }));
    expect(mapHistory(entries).map((i) => i.text)).toEqual(expected);
  });

  it('counts words at every white space that \\s knows, and only there', () => {
    const bySplit = (text: string) => (text.trim() === '' ? 0 : text.trim().split(/\s+/).length);
    for (let code = 0; code <= 0xffff; code++) {
      const c = String.fromCharCode(code);
      const text = `${c}a${c}${c}b${c}`;
      if (wordCount(text) !== bySplit(text)) expect([code, wordCount(text)]).toEqual([code, bySplit(text)]);
    }
    expect(wordCount('')).toBe(0);
    expect(wordCount(' \u3000\n')).toBe(0);
  });
});

describe('history reloads', () => {
  const entry = (n: number, over: Record<string, unknown> = {}) => ({
    ts: `2026-05-21T09:00:${String(n).padStart(2, '0')}Z`,
    text: `Diktat ${n}`,
    lang: 'de',
    duration_s: 1.5,
    ...over,
  });

  it('keeps the earlier entry where all four fields are equal, and the new one elsewhere', () => {
    // An answer may hold entries that are no object; they are left out of the list.
    const nothing = null as unknown as RawTranscript;
    const previous = [entry(0), entry(1), entry(2), entry(3), entry(4), nothing];
    const loaded = [
      entry(0),
      entry(1, { text: 'Diktat 1 korrigiert' }),
      entry(2, { ts: '2026-05-21T09:00:02' }),
      entry(3, { lang: 'en' }),
      entry(4, { duration_s: 2 }),
      nothing,
      entry(6),
    ];
    const fresh = [...loaded];
    keepUnchangedEntries(loaded, previous);
    expect(loaded.map((e, i) => (e === previous[i] ? 'kept' : e === fresh[i] ? 'new' : 'other'))).toEqual([
      'kept',
      'new',
      'new',
      'new',
      'new',
      'kept',
      'new',
    ]);
    expect(loaded).toEqual(fresh);
  });

  it('maps a reload that shares entries as it maps one that does not', () => {
    const reference = new Date(Date.UTC(2026, 4, 21, 12));
    const previous = [entry(0), entry(1), entry(2)];
    const loaded = [entry(1), entry(1), entry(2), entry(3)];
    const view = (items: HistoryItem[]) =>
      items.map((i) => [i.text, i.timestamp, i.sourceTimestamp, i.language, i.durationSeconds, i.wordCount]);
    const unshared = view(mapHistory(structuredClone(loaded), reference));
    keepUnchangedEntries(loaded, previous);
    expect(view(mapHistory(loaded, reference))).toEqual(unshared);
  });

  it('leaves an answer that is no list as it is', () => {
    const answer = { ts: 'x' } as never;
    keepUnchangedEntries(answer, [entry(0)]);
    expect(answer).toEqual({ ts: 'x' });
  });
});

describe('correction mapping', () => {
  it('collapses white space, skips blank pairs and sorts newest first', () => {
    const items = mapCorrections([
      { ts: '2026-05-20T10:00:00Z', original: ' Feed\n  back ', corrected: 'Feedback' },
      { ts: '2026-05-21T10:00:00Z', original: 'a', corrected: ' \n ' },
      { ts: '2026-05-21T11:00:00Z', original: 'Mueller', corrected: 'Müller' },
      { ts: '2026-05-21T12:00:00Z', original: 3, corrected: 'x' },
    ]);
    expect(items.map((i) => [i.before, i.after])).toEqual([
      ['Mueller', 'Müller'],
      ['Feed back', 'Feedback'],
    ]);
    expect(items[0].id).toMatch(/^c-/);
  });
});

describe('profile mapping', () => {
  it.each([
    [{}, { userName: 'Du', languageContext: '', vocabulary: [] }],
    [null, { userName: 'Du', languageContext: '', vocabulary: [] }],
    [
      { user: '  Alex ', language_bias: ' Büro ', vocabulary: [' Talvero ', '', '  ', 7, 'API'] },
      { userName: 'Alex', languageContext: ' Büro ', vocabulary: [' Talvero ', 'API'] },
    ],
    [{ user: '   ', vocabulary: 'Talvero' }, { userName: 'Du', languageContext: '', vocabulary: [] }],
  ])('%j maps to %j', (raw, expected) => {
    expect(mapProfile(raw)).toEqual(expected);
  });

  it('writes a profile without user back as "Du"', () => {
    expect(profileToRaw(mapProfile({}))).toEqual({
      version: 1,
      user: 'Du',
      language_bias: '',
      vocabulary: [],
    });
  });
});

describe('languages, engines and hotkeys', () => {
  it('lists 25 languages with English first', () => {
    const keys = languageKeys();
    expect(keys).toHaveLength(25);
    expect(keys[0]).toBe('English');
    expect(keys[24]).toBe('Maltese');
    expect(languageDisplayName('German')).toBe('Deutsch');
    expect(languageDisplayName('Klingon')).toBe('English');
  });

  it.each([
    [undefined, 'English'],
    ['', 'English'],
    ['german', 'German'],
    ['UKRAINIAN', 'Ukrainian'],
    ['Klingon', 'English'],
    [5, 'English'],
  ])('language %j normalises to %s', (value, key) => {
    expect(normalizeLanguage(value)).toBe(key);
  });

  it.each([
    ['parakeet', 'parakeet'],
    ['Parakeet', 'whisper'],
    [undefined, 'whisper'],
    ['whisper', 'whisper'],
  ])('engine %j normalises to %s', (value, engine) => {
    expect(normalizeEngine(value)).toBe(engine);
  });

  it.each([
    ['ctrl+win', 'STRG+WIN'],
    ['win+ctrl+delete', 'WIN+STRG+ENTF'],
    ['ctrl+Control+win', 'STRG+WIN'],
    [' Strg + Alt + leer ', 'STRG+ALT+LEER'],
    ['rechte windows+enter+space', 'WIN+ENTER+LEER'],
    ['shift+f9', 'SHIFT+F9'],
    ['ctrl+constructor', 'STRG+CONSTRUCTOR'],
    ['toString+__proto__+hasOwnProperty', 'TOSTRING+__PROTO__+HASOWNPROPERTY'],
    ['', '—'],
    ['+ +', '—'],
    [null, '—'],
  ])('hotkey %j shows as %s', (combo, label) => {
    expect(hotkeyLabel(combo)).toBe(label);
  });
});

describe('settings mapping', () => {
  const packageState: PackageState = {
    active: 'cpu',
    activeEngine: 'parakeet',
    cpuInstalled: true,
    nvidiaGpuInstalled: false,
  };

  it('gives the defaults for a missing settings file', () => {
    expect(mapSettings(null)).toEqual({
      microphoneLabel: null,
      language: 'English',
      transcriptionEngine: 'whisper',
      recordHotkey: 'STRG+WIN',
      correctionHotkey: 'WIN+STRG+ENTF',
      soundEnabled: true,
      soundOutputLabel: null,
      autostartEnabled: true,
    });
    expect(mapSettings(null, packageState).transcriptionEngine).toBe('parakeet');
  });

  it('maps every stored key and leaves unknown or mistyped optional keys out', () => {
    const settings = mapSettings(
      {
        mic_label: ' USB Mikro ',
        language: 'french',
        transcription_engine: 'parakeet',
        hotkey: 'alt+shift',
        correct_hotkey: null,
        sound_enabled: false,
        sound_output_label: '   ',
        autostart_enabled: false,
        overlay_enabled: true,
        overlay_show_only_while_recording: 'yes',
        overlay_freely_movable: false,
        overlay_position_x: 812.9,
        overlay_position_y: -3.7,
        python_executable: '/usr/bin/python3',
        startup_onboarding_done: true,
      },
      { ...packageState, activeEngine: null, active: null },
    );
    expect(settings).toEqual({
      microphoneLabel: ' USB Mikro ',
      language: 'French',
      transcriptionEngine: 'parakeet',
      recordHotkey: 'ALT+SHIFT',
      correctionHotkey: 'WIN+STRG+ENTF',
      soundEnabled: false,
      soundOutputLabel: null,
      autostartEnabled: false,
      packageState: { ...packageState, activeEngine: null, active: null },
      overlayEnabled: true,
      overlayFreelyMovable: false,
      overlayPositionX: 812,
      overlayPositionY: -3,
      pythonExecutable: '/usr/bin/python3',
      startupOnboardingDone: true,
    });
  });

  it('shows an empty stored hotkey as a dash', () => {
    expect(mapSettings({ hotkey: '' }).recordHotkey).toBe('—');
  });
});

describe('settings patch mapping', () => {
  it.each([
    [{ recordHotkey: ' STRG+WIN ' }, { hotkey: 'STRG+WIN' }],
    [{ correctionHotkey: '—' }, {}],
    [{ recordHotkey: '  ' }, {}],
    [{ soundEnabled: false }, { sound_enabled: false }],
    [{ language: undefined }, {}],
    [{ microphoneLabel: undefined, soundOutputLabel: 'Boxen' }, { mic_label: null, sound_output_label: 'Boxen' }],
    [{ overlayPositionX: 10.8, overlayPositionY: Infinity }, { overlay_position_x: 10 }],
    [
      { transcriptionEngine: 'parakeet', packageState: { active: null } },
      {},
    ],
    [
      {
        language: 'German',
        autostartEnabled: true,
        overlayEnabled: false,
        overlayShowOnlyWhileRecording: true,
        overlayFreelyMovable: true,
        pythonExecutable: undefined,
        startupOnboardingDone: true,
      },
      {
        language: 'German',
        autostart_enabled: true,
        overlay_enabled: false,
        overlay_show_only_while_recording: true,
        overlay_freely_movable: true,
        python_executable: null,
        startup_onboarding_done: true,
      },
    ],
  ])('%j sends %j', (partial, patch) => {
    expect(settingsPatchToRaw(partial as never)).toEqual(patch);
  });
});

describe('helpers', () => {
  it('groups by day in order of first occurrence', () => {
    const item = (dateLabel: string, text: string) => ({ dateLabel, text }) as never;
    const groups = groupByDay([item('Heute', 'a'), item('Gestern', 'b'), item('Heute', 'c')]);
    expect(groups.map((g) => [g.dateLabel, g.items.map((i: { text: string }) => i.text)])).toEqual([
      ['Heute', ['a', 'c']],
      ['Gestern', ['b']],
    ]);
  });

  it('reads JSON lines, skipping empty and broken lines', () => {
    expect(parseJsonLines('{"a":1}\r\n\n  {"a":2}  \n{broken\n')).toEqual([{ a: 1 }, { a: 2 }]);
  });
});
