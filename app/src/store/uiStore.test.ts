import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mapHistory, unreadableFileSettings } from '../data/mappers';
import type { DataSource, HistoryItem, RawTranscript, UiProfile, UiSettings } from '../data/types';
import {
  LOAD_FAILED_NOTICE,
  SAVE_DELAY_MS,
  UiStore,
  initialUiState,
  loadFailureNotice,
  offersSettingsSetAside,
} from './uiStore';

const historyItem = (id: string, text = id): HistoryItem => ({
  id,
  timestamp: '2026-05-21T11:29:14.000Z',
  timeLabel: '13:29',
  dateLabel: 'Heute',
  text,
  language: 'German',
  durationSeconds: 1,
  wordCount: 1,
});

const SETTINGS: UiSettings = {
  microphoneLabel: 'USB',
  language: 'German',
  transcriptionEngine: 'whisper',
  recordHotkey: 'STRG+WIN',
  correctionHotkey: 'WIN+STRG+ENTF',
  soundEnabled: true,
  soundOutputLabel: null,
  autostartEnabled: true,
};

const PROFILE: UiProfile = { userName: 'Alex', languageContext: '', vocabulary: ['Talvero', 'API'] };

/** A data source whose operations are spies with sensible answers. */
function fakeSource(over: Partial<DataSource> = {}) {
  const source = {
    loadHistory: vi.fn(async () => [historyItem('a'), historyItem('b')]),
    loadGesamtzahlen: vi.fn(async () => ({ diktate: 3, woerter: 9, sprechsekunden: 4, tage: 1 })),
    loadCorrections: vi.fn(async () => []),
    loadProfile: vi.fn(async () => ({ ...PROFILE, vocabulary: [...PROFILE.vocabulary] })),
    loadSettings: vi.fn(async () => ({ ...SETTINGS })),
    loadPackageState: vi.fn(async () => null),
    correctHistory: vi.fn(async (_item: HistoryItem, text: string) => ({
      changed: true,
      learnedWords: [],
      text,
    })),
    clearHistory: vi.fn(async () => {}),
    deleteHistoryEntry: vi.fn(async () => true),
    saveSettingsPatch: vi.fn(async () => {}),
    saveProfile: vi.fn(async () => {}),
    settingsFilePath: vi.fn(async (): Promise<string | null> => '/home/alex/.config/Talvero/config/settings.json'),
    setSettingsAside: vi.fn(async (): Promise<string | null> => null),
    ...over,
  };
  return source;
}

async function readyStore(source = fakeSource()) {
  const store = new UiStore(() => source);
  await store.initialLoad();
  return { store, source };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('initial load', () => {
  it('starts at the initial state and loads all five parts once', async () => {
    const source = fakeSource();
    const store = new UiStore(() => source);
    expect(store.snapshot()).toEqual(initialUiState());
    const statuses: string[] = [];
    store.subscribe(() => statuses.push(store.snapshot().status));
    const first = store.initialLoad();
    expect(store.initialLoad()).toBe(first);
    await first;
    expect(statuses).toEqual(['loading', 'ready']);
    expect(source.loadHistory).toHaveBeenCalledTimes(1);
    expect(source.loadSettings).toHaveBeenCalledTimes(1);
    const state = store.snapshot();
    expect(state.history.map((i) => i.id)).toEqual(['a', 'b']);
    expect(state.gesamtzahlen.diktate).toBe(3);
    expect(state.profile).toEqual(PROFILE);
    expect(state.settings).toEqual(SETTINGS);
  });

  it('takes the parts that loaded, records the error of the one that failed, and never writes afterwards', async () => {
    const source = fakeSource({
      loadProfile: vi.fn(async () => {
        throw { kind: 'Parse', message: 'bad profile' };
      }),
    });
    const store = new UiStore(() => source);
    await store.initialLoad();
    const state = store.snapshot();
    expect(state.status).toBe('error');
    expect(state.error).toBeInstanceOf(Error);
    expect(state.error?.message).toBe('parse: bad profile');
    expect(state.history.map((i) => i.id)).toEqual(['a', 'b']);
    expect(state.profile).toEqual(initialUiState().profile);
    expect(state.settings).toEqual(SETTINGS);
    expect(state.settingsUnreadable).toBe(false);
    expect(loadFailureNotice(state)).toBe(LOAD_FAILED_NOTICE);

    store.updateSettings({ soundEnabled: false });
    expect(store.addVocabularyTerm('neu')).toBe(true);
    expect(store.snapshot().settings.soundEnabled).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(source.saveSettingsPatch).not.toHaveBeenCalled();
    expect(source.saveProfile).not.toHaveBeenCalled();
  });

  it('shows the engine defaults, with the package state, for settings that cannot be read', async () => {
    const packageState = { active: 'cpu', activeEngine: 'parakeet', cpuInstalled: true, nvidiaGpuInstalled: false } as const;
    const source = fakeSource({
      loadSettings: vi.fn(async () => {
        throw { kind: 'Parse', message: 'EOF while parsing an object at line 3 column 0' };
      }),
      loadPackageState: vi.fn(async () => ({ ...packageState })),
    });
    const store = new UiStore(() => source);
    await store.initialLoad();
    const state = store.snapshot();
    expect(state.status).toBe('error');
    expect(state.settingsUnreadable).toBe(true);
    expect(state.settings).toEqual(unreadableFileSettings(packageState));
    expect(state.settings).toMatchObject({ recordHotkey: 'STRG+WIN', language: 'Auto', packageState });
    expect(state.history.map((i) => i.id)).toEqual(['a', 'b']);
    store.updateSettings({ soundEnabled: false });
    await vi.advanceTimersByTimeAsync(1000);
    expect(source.saveSettingsPatch).not.toHaveBeenCalled();
  });

  it('names the settings file that cannot be read, and keeping it aside loads the defaults and saves again', async () => {
    const loadSettings = vi
      .fn<() => Promise<UiSettings>>()
      .mockRejectedValueOnce({ kind: 'Io', message: 'File too large' })
      .mockResolvedValue(unreadableFileSettings(null));
    const source = fakeSource({ loadSettings });
    const store = new UiStore(() => source);
    await store.initialLoad();
    expect(loadFailureNotice(store.snapshot())).toBe(
      'Die Einstellungen konnten nicht geladen werden: /home/alex/.config/Talvero/config/settings.json. Änderungen werden nicht gespeichert.',
    );
    expect(offersSettingsSetAside(store.snapshot())).toBe(true);

    await store.setSettingsAside();
    expect(source.setSettingsAside).toHaveBeenCalledTimes(1);
    expect(store.snapshot()).toMatchObject({ status: 'ready', settingsUnreadable: false, settingsFile: null });
    expect(loadFailureNotice(store.snapshot())).toBeNull();
    store.updateSettings({ soundEnabled: false });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(source.saveSettingsPatch).toHaveBeenCalledWith({ soundEnabled: false });
  });

  it('offers no set-aside for other failures, nor names a file it does not know; a failed set-aside loads nothing', async () => {
    const profileFails = new UiStore(() =>
      fakeSource({ loadProfile: vi.fn(async () => Promise.reject({ kind: 'Io', message: 'busy' })) }),
    );
    await profileFails.initialLoad();
    expect(offersSettingsSetAside(profileFails.snapshot())).toBe(false);

    const source = fakeSource({
      loadSettings: vi.fn(async () => Promise.reject({ kind: 'Parse', message: 'EOF' })),
      settingsFilePath: vi.fn(async () => Promise.reject(new Error('no bridge'))),
      setSettingsAside: vi.fn(async () => Promise.reject({ kind: 'Io', message: 'Permission denied' })),
    });
    const store = new UiStore(() => source);
    await store.initialLoad();
    expect(loadFailureNotice(store.snapshot())).toBe(LOAD_FAILED_NOTICE);
    await expect(store.setSettingsAside()).rejects.toEqual({ kind: 'Io', message: 'Permission denied' });
    expect(source.loadSettings).toHaveBeenCalledTimes(1);
    expect(store.snapshot().status).toBe('error');
  });

  it('loads again after a failure, and a successful load makes saving work again', async () => {
    const loadProfile = vi
      .fn<() => Promise<UiProfile>>()
      .mockRejectedValueOnce({ kind: 'Io', message: 'busy' })
      .mockResolvedValue({ ...PROFILE });
    const source = fakeSource({ loadProfile });
    const store = new UiStore(() => source);
    await store.initialLoad();
    expect(store.snapshot().status).toBe('error');

    await store.initialLoad();
    expect(source.loadHistory).toHaveBeenCalledTimes(2);
    expect(store.snapshot().status).toBe('ready');
    expect(loadFailureNotice(store.snapshot())).toBeNull();
    store.updateSettings({ soundEnabled: false });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(source.saveSettingsPatch).toHaveBeenCalledWith({ soundEnabled: false });
  });

  it('shows a settings change made during the load, writes nothing and takes the loaded settings', async () => {
    let finish: (s: UiSettings) => void = () => {};
    const source = fakeSource({ loadSettings: vi.fn(() => new Promise<UiSettings>((r) => (finish = r))) });
    const store = new UiStore(() => source);
    const load = store.initialLoad();
    store.updateSettings({ language: 'French' });
    expect(store.snapshot().settings.language).toBe('French');
    finish({ ...SETTINGS });
    await load;
    expect(store.snapshot().settings.language).toBe('German');
    await vi.advanceTimersByTimeAsync(1000);
    expect(source.saveSettingsPatch).not.toHaveBeenCalled();
  });
});

describe('saving', () => {
  it('merges a burst of settings changes into one patch 250 ms after the last', async () => {
    const { store, source } = await readyStore();
    store.updateSettings({ soundEnabled: false });
    await vi.advanceTimersByTimeAsync(100);
    store.updateSettings({ language: 'German' });
    await vi.advanceTimersByTimeAsync(100);
    store.updateSettings({ soundEnabled: true });
    await vi.advanceTimersByTimeAsync(249);
    expect(source.saveSettingsPatch).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(source.saveSettingsPatch).toHaveBeenCalledTimes(1);
    expect(source.saveSettingsPatch).toHaveBeenCalledWith({ soundEnabled: true, language: 'German' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(source.saveSettingsPatch).toHaveBeenCalledTimes(1);
  });

  it('writes the whole profile once after quick changes, independent of a settings save', async () => {
    const { store, source } = await readyStore();
    store.addVocabularyTerm('Neu');
    store.updateSettings({ soundEnabled: false });
    await vi.advanceTimersByTimeAsync(200);
    store.setLanguageContext('Büro');
    await vi.advanceTimersByTimeAsync(250);
    expect(source.saveSettingsPatch).toHaveBeenCalledTimes(1);
    expect(source.saveProfile).toHaveBeenCalledTimes(1);
    expect(source.saveProfile).toHaveBeenCalledWith({
      userName: 'Alex',
      languageContext: 'Büro',
      vocabulary: ['Talvero', 'API', 'Neu'],
    });
  });

  it('logs a failed save and keeps the change', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { store } = await readyStore(
      fakeSource({ saveSettingsPatch: vi.fn(async () => Promise.reject('nope')) }),
    );
    store.updateSettings({ soundEnabled: false });
    await vi.advanceTimersByTimeAsync(250);
    expect(error).toHaveBeenCalledWith('[talvero] settings save failed', 'nope');
    expect(store.snapshot().settings.soundEnabled).toBe(false);
  });
});

describe('vocabulary', () => {
  it.each([
    ['  Neu  ', true, ['Talvero', 'API', 'Neu']],
    ['api', false, ['Talvero', 'API']],
    ['   ', false, ['Talvero', 'API']],
  ])('adding %j gives %s', async (term, accepted, vocabulary) => {
    const { store, source } = await readyStore();
    expect(store.addVocabularyTerm(term)).toBe(accepted);
    expect(store.snapshot().profile.vocabulary).toEqual(vocabulary);
    await vi.advanceTimersByTimeAsync(250);
    expect(source.saveProfile).toHaveBeenCalledTimes(accepted ? 1 : 0);
  });

  it.each([
    ['Talvero', ' TALVERO ', true, ['TALVERO', 'API']],
    ['Talvero', 'api', false, ['Talvero', 'API']],
    ['Talvero', 'Talvero', false, ['Talvero', 'API']],
    ['talvero', 'X', false, ['Talvero', 'API']],
    ['Talvero', '  ', false, ['Talvero', 'API']],
  ])('renaming %j to %j gives %s', async (from, to, accepted, vocabulary) => {
    const { store } = await readyStore();
    expect(store.renameVocabularyTerm(from, to)).toBe(accepted);
    expect(store.snapshot().profile.vocabulary).toEqual(vocabulary);
  });

  it('removes every exact occurrence and writes nothing for a missing term', async () => {
    const source = fakeSource({
      loadProfile: vi.fn(async () => ({ ...PROFILE, vocabulary: ['A', 'B', 'A'] })),
    });
    const { store } = await readyStore(source);
    store.removeVocabularyTerm('a');
    await vi.advanceTimersByTimeAsync(250);
    expect(source.saveProfile).not.toHaveBeenCalled();
    store.removeVocabularyTerm('A');
    expect(store.snapshot().profile.vocabulary).toEqual(['B']);
    await vi.advanceTimersByTimeAsync(250);
    expect(source.saveProfile).toHaveBeenCalledTimes(1);
  });
});

describe('history actions and reloads', () => {
  it('loads nothing for an unchanged correction, and for a changed one the corrections and the profile', async () => {
    const correct = vi.fn(async (item: HistoryItem, text: string) => ({
      changed: text !== item.text,
      learnedWords: [],
      text,
    }));
    const { store, source } = await readyStore(fakeSource({ correctHistory: correct }));
    const before = store.snapshot();
    expect((await store.correctHistory(historyItem('a'), 'a')).changed).toBe(false);
    expect(store.snapshot()).toBe(before);
    expect(source.loadHistory).toHaveBeenCalledTimes(1);

    const notified = vi.fn();
    store.subscribe(notified);
    expect((await store.correctHistory(historyItem('a'), 'A ')).changed).toBe(true);
    // The answer says what changed: the list follows it without reading the history again.
    expect(source.loadHistory).toHaveBeenCalledTimes(1);
    expect(source.loadCorrections).toHaveBeenCalledTimes(2);
    expect(source.loadProfile).toHaveBeenCalledTimes(2);
    expect(notified).toHaveBeenCalledTimes(1);
    expect(store.snapshot().history.map((i) => [i.text, i.sourceText, i.sourceTimestamp])).toEqual([
      ['A', 'A ', '2026-05-21T11:29:14.000Z'],
      ['b', undefined, undefined],
    ]);
  });

  it('removes a deleted entry locally, and reloads when the native side had none', async () => {
    const deleteEntry = vi.fn(async () => true);
    const { store, source } = await readyStore(fakeSource({ deleteHistoryEntry: deleteEntry }));
    await store.deleteHistoryEntry(historyItem('a'));
    expect(store.snapshot().history.map((i) => i.id)).toEqual(['b']);
    expect(source.loadHistory).toHaveBeenCalledTimes(1);
    deleteEntry.mockResolvedValueOnce(false);
    await store.deleteHistoryEntry(historyItem('b'));
    expect(source.loadHistory).toHaveBeenCalledTimes(2);
    expect(store.snapshot().history.map((i) => i.id)).toEqual(['a', 'b']);
  });

  it('empties the history after clearing and keeps it when clearing fails', async () => {
    const clear = vi.fn(async () => {});
    const { store } = await readyStore(fakeSource({ clearHistory: clear }));
    clear.mockRejectedValueOnce('Der History-Eintrag wurde nicht gefunden.');
    await expect(store.clearHistory()).rejects.toBe('Der History-Eintrag wurde nicht gefunden.');
    expect(store.snapshot().history).toHaveLength(2);
    await store.clearHistory();
    expect(store.snapshot().history).toEqual([]);
  });

  it('keeps a local change when a reload finishes later, and logs a failed reload', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const loadProfile = vi.fn(async () => ({ ...PROFILE }));
    const { store } = await readyStore(fakeSource({ loadProfile }));
    let finish: (p: UiProfile) => void = () => {};
    loadProfile.mockImplementationOnce(() => new Promise((r) => (finish = r)));
    const reload = store.reloadProfile();
    store.updateSettings({ soundEnabled: false });
    finish({ ...PROFILE, userName: 'Kim' });
    await reload;
    expect(store.snapshot().profile.userName).toBe('Kim');
    expect(store.snapshot().settings.soundEnabled).toBe(false);

    loadProfile.mockRejectedValueOnce('weg');
    const before = store.snapshot();
    await store.reloadProfile();
    expect(store.snapshot()).toBe(before);
    expect(error).toHaveBeenCalledWith('[talvero] profile reload failed', 'weg');
  });

  it('keeps a history reloaded during the initial load when the load ends after it', async () => {
    let finishSettings: (s: UiSettings) => void = () => {};
    const loadHistory = vi.fn(async () => [historyItem('a')]);
    const source = fakeSource({
      loadHistory,
      loadSettings: vi.fn(() => new Promise<UiSettings>((r) => (finishSettings = r))),
    });
    const store = new UiStore(() => source);
    const load = store.initialLoad();
    // A dictation arrives while the settings are still on their way.
    loadHistory.mockResolvedValueOnce([historyItem('new'), historyItem('a')]);
    await store.reloadHistory();
    finishSettings({ ...SETTINGS });
    await load;
    expect(store.snapshot().status).toBe('ready');
    expect(store.snapshot().history.map((i) => i.id)).toEqual(['new', 'a']);
    expect(store.snapshot().settings).toEqual(SETTINGS);
  });

  it('merges history reloads that come while one runs, shows each that finishes, and logs a failed one', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const loadHistory = vi.fn(async () => [historyItem('a'), historyItem('b')]);
    const { store } = await readyStore(fakeSource({ loadHistory }));
    const finishers: Array<(items: HistoryItem[]) => void> = [];
    loadHistory.mockImplementation(() => new Promise((r) => finishers.push(r)));
    const notified = vi.fn();
    store.subscribe(notified);
    const reloads = [store.reloadHistory(), store.reloadHistory(), store.reloadHistory()];
    expect(loadHistory).toHaveBeenCalledTimes(2);
    finishers[0]([historyItem('old')]);
    // The first is on screen while the merged second runs.
    await vi.waitFor(() => expect(loadHistory).toHaveBeenCalledTimes(3));
    expect(store.snapshot().history.map((i) => i.id)).toEqual(['old']);
    finishers[1]([historyItem('new')]);
    await Promise.all(reloads);
    expect(store.snapshot().history.map((i) => i.id)).toEqual(['new']);
    expect(notified).toHaveBeenCalledTimes(2);

    loadHistory.mockRejectedValueOnce('weg');
    const before = store.snapshot();
    await store.reloadHistory();
    expect(store.snapshot()).toBe(before);
    expect(error).toHaveBeenCalledWith('[talvero] history reload failed', 'weg');
  });

  it('puts a reloaded package state into the settings and ignores a null one', async () => {
    const state = { active: 'cpu', activeEngine: 'parakeet', cpuInstalled: true, nvidiaGpuInstalled: false } as const;
    const loadPackageState = vi.fn(async () => null as never);
    const { store } = await readyStore(fakeSource({ loadPackageState }));
    const before = store.snapshot();
    await store.reloadPackageState();
    expect(store.snapshot()).toBe(before);
    loadPackageState.mockResolvedValueOnce(state as never);
    await store.reloadPackageState();
    expect(store.snapshot().settings.packageState).toEqual(state);
    expect(store.snapshot().settings.language).toBe('German');
  });
});

describe('dictations and edits shown while a load runs', () => {
  const line = (ts: string, text: string) => ({ ts, text, lang: 'de', duration_s: 1.5 });
  const OLD = [line('2026-05-20T08:00:00Z', 'eins'), line('2026-05-20T09:00:00Z', 'zwei')];
  const NEW = line('2026-05-21T10:00:00Z', 'drei');
  const event = (entry: unknown) => ({ text: 'drei', language: 'de', duration_s: 1.5, paste_ok: true, entry });
  const texts = (store: UiStore) => store.snapshot().history.map((i) => i.text);

  /** A source whose history loads wait until the test hands each its lines. */
  function heldLoads() {
    const finishers: Array<(lines: RawTranscript[]) => void> = [];
    const loadHistory = vi.fn(
      () => new Promise<HistoryItem[]>((resolve) => finishers.push((lines) => resolve(mapHistory(lines)))),
    );
    return { source: fakeSource({ loadHistory }), finishers, loadHistory };
  }

  /** A store that loaded OLD and runs a reload, which waits for its lines. */
  async function reloading() {
    const { source, finishers } = heldLoads();
    const store = new UiStore(() => source);
    const first = store.initialLoad();
    finishers[0](OLD);
    await first;
    return { store, source, finishers, reload: store.reloadHistory() };
  }

  it('shows the entry an event carries at once and reads the history only for an event without one', async () => {
    const { source, finishers, loadHistory } = heldLoads();
    const store = new UiStore(() => source);
    const loaded = store.initialLoad();
    finishers[0](OLD);
    await loaded;
    await store.showDictation(event(NEW));
    expect(texts(store)).toEqual(['drei', 'zwei', 'eins']);
    expect(store.snapshot().history[0].language).toBe('de');
    expect(loadHistory).toHaveBeenCalledTimes(1);
    // Not stored (null), or no line at all: the history is read again.
    for (const [i, without] of [event(null), {}, event({ text: 'kein ts' })].entries()) {
      const reload = store.showDictation(without);
      expect(loadHistory).toHaveBeenCalledTimes(i + 2);
      finishers[i + 1]([...OLD, NEW]);
      await reload;
      expect(texts(store)).toEqual(['drei', 'zwei', 'eins']);
    }
  });

  // Whether the load read the file before or after the dictation's line was appended, the
  // dictation is shown once.
  it.each([
    ['the first load', 'before', OLD],
    ['the first load', 'after', [...OLD, NEW]],
    ['a reload', 'before', OLD],
    ['a reload', 'after', [...OLD, NEW]],
  ])('keeps a dictation that comes while %s runs, which read the file %s it', async (which, _when, lines) => {
    const { source, finishers } = heldLoads();
    const store = new UiStore(() => source);
    let running = store.initialLoad();
    if (which === 'a reload') {
      finishers[0](OLD.slice(0, 1));
      await running;
      running = store.reloadHistory();
    }
    await store.showDictation(event(NEW));
    expect(texts(store)[0]).toBe('drei');
    finishers.at(-1)!(lines);
    await running;
    expect(texts(store)).toEqual(['drei', 'zwei', 'eins']);
    // A later load is the file as it is.
    const next = store.reloadHistory();
    finishers.at(-1)!(OLD);
    await next;
    expect(texts(store)).toEqual(['zwei', 'eins']);
  });

  // The running load read the file before the dictation's line was appended, or after it but
  // before the change made here.
  it.each([
    ['correction', 'before', OLD, ['Drei!', 'zwei', 'eins']],
    ['correction', 'after', [...OLD, NEW], ['Drei!', 'zwei', 'eins']],
    ['deletion', 'before', OLD, ['zwei', 'eins']],
    ['deletion', 'after', [...OLD, NEW], ['zwei', 'eins']],
  ])('keeps the %s of such a dictation when a load that read the file %s it lands', async (change, _when, lines, shown) => {
    const { store, finishers, reload } = await reloading();
    await store.showDictation(event(NEW));
    const item = store.snapshot().history[0];
    if (change === 'correction') await store.correctHistory(item, 'Drei!');
    else await store.deleteHistoryEntry(item);
    finishers[1](lines);
    await reload;
    expect(texts(store)).toEqual(shown);
  });

  // A reload started before an edit of a loaded entry lands after the native side saved it; it
  // read the file before the save or after it.
  const ZWEI_CORRECTED = line('2026-05-20T09:00:00Z', 'Zwei!');
  it.each([
    ['correction', 'before', OLD, ['Zwei!', 'eins']],
    ['correction', 'after', [OLD[0], ZWEI_CORRECTED], ['Zwei!', 'eins']],
    ['deletion', 'before', OLD, ['eins']],
    ['deletion', 'after', [OLD[0]], ['eins']],
    ['clearing', 'before', OLD, []],
    ['clearing', 'after', [], []],
  ])('keeps a %s made while a load runs when the load, which read the file %s it, lands', async (edit, _when, lines, shown) => {
    const { store, source, finishers, reload } = await reloading();
    const zwei = store.snapshot().history[0];
    if (edit === 'correction') await store.correctHistory(zwei, 'Zwei!');
    else if (edit === 'deletion') await store.deleteHistoryEntry(zwei);
    else await store.clearHistory();
    finishers[1](lines);
    await reload;
    expect(texts(store)).toEqual(shown);
    // The row addresses the entry as the file now holds it.
    if (edit === 'correction') {
      await store.correctHistory(store.snapshot().history[0], 'Zwei.');
      expect(vi.mocked(source.correctHistory).mock.calls[1][0].text).toBe('Zwei!');
    }
    // A load started after the edit is the file as it is.
    const next = store.reloadHistory();
    finishers[2](OLD);
    await next;
    expect(texts(store)).toEqual(['zwei', 'eins']);
  });

  it('keeps the order of a clearing and a dictation after it when a load that read neither lands', async () => {
    const { store, finishers, reload } = await reloading();
    await store.clearHistory();
    await store.showDictation(event(NEW));
    finishers[1](OLD);
    await reload;
    expect(texts(store)).toEqual(['drei']);
  });
});
