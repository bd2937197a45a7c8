// The main window's state: loaded once per page, changed locally at once, written back to the
// native side through the active data source after a quiet time.
import { activeDataSource } from '../data/activeDataSource';
import { ZERO_TOTALS, unreadableFileSettings } from '../data/mappers';
import type {
  CorrectionItem,
  DataSource,
  Gesamtzahlen,
  HistoryCorrectResult,
  HistoryItem,
  RawTranscript,
  UiProfile,
  UiSettings,
} from '../data/types';
import { toError } from '../shared/errors';
import {
  showsEntry,
  transcriptEntry,
  withAppendedEntry,
  withCorrectedText,
  withDictation,
  withoutEntry,
} from './historyEdits';
import { latestWinsSingleFlight } from './latestWins';

export type LoadStatus = 'idle' | 'loading' | 'ready' | 'error';

export interface UiState {
  history: HistoryItem[];
  gesamtzahlen: Gesamtzahlen;
  corrections: CorrectionItem[];
  profile: UiProfile;
  settings: UiSettings;
  status: LoadStatus;
  error: Error | null;
  /** The initial load could not read the settings: `settings` are the engine's defaults. */
  settingsUnreadable: boolean;
  /** The path of the settings file that could not be read, when known. */
  settingsFile: string | null;
}

export interface Slice<T> {
  data: T;
  loading: boolean;
  error: Error | null;
}

export const SAVE_DELAY_MS = 250;

/** A whole-history load that has finished: its list, and what was known when it started. */
interface LoadedHistory {
  history: HistoryItem[];
  /** Loads are numbered as they start. */
  number: number;
  /** Changes shown here before it started (dictations and edits), and so in the file it read. */
  changesBefore: number;
}

/**
 * A change shown here while a load ran, which that load may not have read: a dictation from its
 * event (the line as appended, and as it is here now: null once deleted), or an edit the native
 * side confirmed (a correction, a deletion, the clearing), put again into the loaded list.
 */
type ChangeNotYetLoaded =
  | { number: number; kind: 'dictation'; appended: RawTranscript; current: RawTranscript | null }
  | { number: number; kind: 'edit'; apply: (history: HistoryItem[]) => HistoryItem[] };

export function initialUiState(): UiState {
  return {
    history: [],
    gesamtzahlen: { ...ZERO_TOTALS },
    corrections: [],
    profile: { userName: 'Du', languageContext: '', vocabulary: [] },
    settings: {
      microphoneLabel: null,
      language: 'English',
      transcriptionEngine: 'whisper',
      recordHotkey: '—',
      correctionHotkey: '—',
      soundEnabled: true,
      soundOutputLabel: null,
    },
    status: 'idle',
    error: null,
    settingsUnreadable: false,
    settingsFile: null,
  };
}

const loadedOr = <T>(result: PromiseSettledResult<T>, kept: T): T => (result.status === 'fulfilled' ? result.value : kept);

export class UiStore {
  private state: UiState = initialUiState();
  private readonly subscribers = new Set<() => void>();
  private initialLoadPromise: Promise<void> | null = null;
  private loadInProgress = false;
  private pendingPatch: Partial<UiSettings> | null = null;
  private settingsTimer: ReturnType<typeof setTimeout> | null = null;
  private profileTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly removedSinceSave = new Set<string>();
  private historyLoadsStarted = 0;
  private historyLoadsRunning = 0;
  /** The number of the load whose list the state holds. */
  private historyLoadShown = 0;
  private changesShown = 0;
  private changesNotYetLoaded: ChangeNotYetLoaded[] = [];

  constructor(private readonly defaultSource: () => DataSource = activeDataSource) {}

  subscribe = (callback: () => void): (() => void) => {
    this.subscribers.add(callback);
    return () => {
      this.subscribers.delete(callback);
    };
  };

  snapshot = (): UiState => this.state;

  private update(change: (state: UiState) => Partial<UiState>): void {
    this.state = { ...this.state, ...change(this.state) };
    for (const callback of [...this.subscribers]) callback();
  }

  initialLoad(source: DataSource = this.defaultSource()): Promise<void> {
    if (this.initialLoadPromise) return this.initialLoadPromise;
    this.update(() => ({ status: 'loading', error: null }));
    this.loadInProgress = true;
    this.initialLoadPromise = Promise.allSettled([
      this.loadWholeHistory(source),
      source.loadGesamtzahlen(),
      source.loadCorrections(),
      source.loadProfile(),
      source.loadSettings(),
    ]).then(async ([history, gesamtzahlen, corrections, profile, settings]) => {
      const failure = [history, gesamtzahlen, corrections, profile, settings].find((r) => r.status === 'rejected');
      // Settings that cannot be read are, for the engine, every setting at its default: the
      // views show those, not the store's placeholders.
      const shownSettings =
        settings.status === 'fulfilled'
          ? settings.value
          : unreadableFileSettings(await source.loadPackageState().catch(() => null));
      const settingsFile = settings.status === 'rejected' ? await source.settingsFilePath().catch(() => null) : null;
      this.loadInProgress = false;
      // A later load may try again, and its success makes saving work again.
      if (failure) this.initialLoadPromise = null;
      this.update((s) => ({
        history: history.status === 'fulfilled' ? this.landedHistory(history.value, s.history) : s.history,
        gesamtzahlen: loadedOr(gesamtzahlen, s.gesamtzahlen),
        corrections: loadedOr(corrections, s.corrections),
        profile: loadedOr(profile, s.profile),
        settings: shownSettings,
        settingsUnreadable: settings.status === 'rejected',
        settingsFile,
        status: failure ? 'error' : 'ready',
        error: failure ? toError(failure.reason) : null,
      }));
    });
    return this.initialLoadPromise;
  }

  /**
   * The way out of a settings file that cannot be read: it is kept aside (beside itself) and
   * everything loads again, so the defaults are in use and changes are saved. Errors reach the
   * caller, and the file then stays where it was.
   */
  setSettingsAside = async (source: DataSource = this.defaultSource()): Promise<void> => {
    await source.setSettingsAside();
    await this.initialLoad(source);
  };

  private loadWholeHistory(source: DataSource): Promise<LoadedHistory> {
    const started = { number: ++this.historyLoadsStarted, changesBefore: this.changesShown };
    this.historyLoadsRunning += 1;
    return source
      .loadHistory()
      .then((history) => ({ history, ...started }))
      .finally(() => {
        this.historyLoadsRunning -= 1;
      });
  }

  /**
   * The list to show once a load has finished: the state's own when a later load is shown
   * already; else the loaded one with the changes made while it read the file, in their order.
   * Put again into a list that already has them, they change nothing.
   */
  private landedHistory(loaded: LoadedHistory, shown: HistoryItem[]): HistoryItem[] {
    if (loaded.number < this.historyLoadShown) return shown;
    this.historyLoadShown = loaded.number;
    this.changesNotYetLoaded = this.changesNotYetLoaded.filter((c) => c.number > loaded.changesBefore);
    let history = loaded.history;
    for (const change of this.changesNotYetLoaded) {
      history = change.kind === 'dictation' ? withDictation(history, change.appended, change.current) : change.apply(history);
    }
    // With no load left running, every change shown is in any list read from now on.
    if (this.historyLoadsRunning === 0 && loaded.number === this.historyLoadsStarted) this.changesNotYetLoaded = [];
    return history;
  }

  /** Shows a confirmed edit of the history, and keeps it for the loads that may not have read it. */
  private showEdit(apply: (history: HistoryItem[]) => HistoryItem[], change: Partial<UiState> = {}): void {
    this.changesShown += 1;
    if (this.historyLoadsRunning > 0) this.changesNotYetLoaded.push({ number: this.changesShown, kind: 'edit', apply });
    this.update((s) => ({ ...change, history: apply(s.history) }));
  }

  // Dictations can come faster than a long history loads: reloads merge, each that finishes
  // is shown.
  private readonly historyReloads = latestWinsSingleFlight(
    (source: DataSource) =>
      this.loadWholeHistory(source).catch((error: unknown) => {
        console.error('[talvero] history reload failed', error);
        return null;
      }),
    (loaded: LoadedHistory | null) => {
      if (!loaded) return;
      this.update((s) => ({ history: this.landedHistory(loaded, s.history) }));
    },
  );

  reloadHistory(source: DataSource = this.defaultSource()): Promise<void> {
    return this.historyReloads(source);
  }

  /**
   * A finished dictation ("runtime:transcript"): the history line its event carries is shown at
   * once, without reading the whole history again; an event without one reloads the history.
   */
  showDictation(payload: unknown, source: DataSource = this.defaultSource()): Promise<void> {
    const entry = transcriptEntry(payload);
    if (!entry || !(this.loadInProgress || this.state.status === 'ready')) return this.reloadHistory(source);
    this.changesShown += 1;
    if (this.historyLoadsRunning > 0) {
      this.changesNotYetLoaded.push({ number: this.changesShown, kind: 'dictation', appended: entry, current: entry });
    }
    this.update((s) => ({ history: withAppendedEntry(s.history, entry) }));
    return Promise.resolve();
  }

  /** Keeps a change made here to a dictation that a running load may not have read. */
  private changeDictationNotYetLoaded(item: HistoryItem, change: (entry: RawTranscript) => RawTranscript | null): void {
    this.changesNotYetLoaded = this.changesNotYetLoaded.map((d) =>
      d.kind === 'dictation' && d.current && showsEntry(item, d.current) ? { ...d, current: change(d.current) } : d,
    );
  }

  reloadProfile(source: DataSource = this.defaultSource()): Promise<void> {
    return this.reload('profile', () => source.loadProfile(), (profile, s) => ({
      profile: this.profileTimer === null ? profile : this.mergePendingProfile(s.profile, profile),
    }));
  }

  // A reload while a local change waits for its save (a correction elsewhere taught words):
  // keep both, the local list first, and the pending save writes the union.
  private mergePendingProfile(local: UiProfile, loaded: UiProfile): UiProfile {
    const known = new Set(local.vocabulary.map((t) => t.toLowerCase()));
    const removed = new Set([...this.removedSinceSave].map((t) => t.toLowerCase()));
    const learned = loaded.vocabulary.filter((t) => !known.has(t.toLowerCase()) && !removed.has(t.toLowerCase()));
    return { ...local, vocabulary: [...local.vocabulary, ...learned] };
  }

  reloadPackageState(source: DataSource = this.defaultSource()): Promise<void> {
    return this.reload(
      'package state',
      () => source.loadPackageState(),
      (packageState, s) => (packageState === null ? null : { settings: { ...s.settings, packageState } }),
    );
  }

  /** Loads one part; `put` gives the change (null: none). A failure leaves the state as it is. */
  private async reload<T>(
    what: string,
    load: () => Promise<T>,
    put: (value: T, state: UiState) => Partial<UiState> | null,
  ): Promise<void> {
    try {
      const value = await load();
      const change = put(value, this.state);
      if (change) this.update(() => change);
    } catch (error) {
      console.error(`[talvero] ${what} reload failed`, error);
    }
  }

  correctHistory = async (item: HistoryItem, text: string): Promise<HistoryCorrectResult> => {
    const source = this.defaultSource();
    const result = await source.correctHistory(item, text);
    if (!result.changed) return result;
    // The answer says what the file now holds: only the entry changes in the list, and the
    // history is not read again (which at 100,000 entries takes seconds).
    const [corrections, profile] = await Promise.all([source.loadCorrections(), source.loadProfile()]);
    this.changeDictationNotYetLoaded(item, (entry) => ({ ...entry, text: result.text }));
    // A load that read the file before the save would show the old text again, which the file
    // no longer has: a second correction of the row would then find no entry.
    this.showEdit((history) => withCorrectedText(history, item, result.text), { corrections, profile });
    return result;
  };

  clearHistory = async (): Promise<void> => {
    await this.defaultSource().clearHistory();
    this.showEdit(() => []);
  };

  deleteHistoryEntry = async (item: HistoryItem): Promise<void> => {
    const removed = await this.defaultSource().deleteHistoryEntry(item);
    if (removed) {
      this.changeDictationNotYetLoaded(item, () => null);
      this.showEdit((history) => withoutEntry(history, item));
    } else {
      await this.reloadHistory();
    }
  };

  updateSettings = (partial: Partial<UiSettings>): void => {
    this.update((s) => ({ settings: { ...s.settings, ...partial } }));
    this.scheduleSettingsSave(partial);
  };

  setLanguageContext = (text: string): void => {
    this.changeProfile((p) => ({ ...p, languageContext: text }));
  };

  addVocabularyTerm = (term: string): boolean => {
    const trimmed = term.trim();
    const lower = trimmed.toLowerCase();
    const { vocabulary } = this.state.profile;
    if (trimmed === '' || vocabulary.some((entry) => entry.toLowerCase() === lower)) return false;
    this.changeProfile((p) => ({ ...p, vocabulary: [...p.vocabulary, trimmed] }));
    return true;
  };

  renameVocabularyTerm = (oldTerm: string, newTerm: string): boolean => {
    const trimmed = newTerm.trim();
    const lower = trimmed.toLowerCase();
    const { vocabulary } = this.state.profile;
    const index = vocabulary.indexOf(oldTerm);
    if (trimmed === '' || index < 0 || trimmed === oldTerm) return false;
    if (vocabulary.some((entry, i) => i !== index && entry.toLowerCase() === lower)) return false;
    this.removedSinceSave.add(oldTerm);
    this.changeProfile((p) => ({
      ...p,
      vocabulary: p.vocabulary.map((entry, i) => (i === index ? trimmed : entry)),
    }));
    return true;
  };

  removeVocabularyTerm = (term: string): void => {
    const { vocabulary } = this.state.profile;
    if (!vocabulary.includes(term)) return;
    this.removedSinceSave.add(term);
    this.changeProfile((p) => ({ ...p, vocabulary: p.vocabulary.filter((entry) => entry !== term) }));
  };

  private changeProfile(change: (profile: UiProfile) => UiProfile): void {
    this.update((s) => ({ profile: change(s.profile) }));
    this.scheduleProfileSave();
  }

  // Changes made before the initial load has succeeded are shown but never written.
  private savesAllowed(): boolean {
    return !this.loadInProgress && this.state.status === 'ready';
  }

  private scheduleSettingsSave(partial: Partial<UiSettings>): void {
    if (!this.savesAllowed()) return;
    this.pendingPatch = { ...this.pendingPatch, ...partial };
    if (this.settingsTimer !== null) clearTimeout(this.settingsTimer);
    this.settingsTimer = setTimeout(() => {
      this.settingsTimer = null;
      const patch = this.pendingPatch ?? {};
      this.pendingPatch = null;
      this.defaultSource()
        .saveSettingsPatch(patch)
        .catch((error) => console.error('[talvero] settings save failed', error));
    }, SAVE_DELAY_MS);
  }

  private scheduleProfileSave(): void {
    if (!this.savesAllowed()) return;
    if (this.profileTimer !== null) clearTimeout(this.profileTimer);
    this.profileTimer = setTimeout(() => {
      this.profileTimer = null;
      this.removedSinceSave.clear();
      this.defaultSource()
        .saveProfile(this.state.profile)
        .catch((error) => console.error('[talvero] profile save failed', error));
    }, SAVE_DELAY_MS);
  }
}

export const LOAD_FAILED_NOTICE =
  'Die Einstellungen konnten nicht geladen werden. Änderungen werden nicht gespeichert.';

/** What the main window tells the user while changes cannot be saved; null when they can. */
export function loadFailureNotice(state: UiState): string | null {
  if (state.status !== 'error') return null;
  if (state.settingsUnreadable && state.settingsFile) {
    return `Die Einstellungen konnten nicht geladen werden: ${state.settingsFile}. Änderungen werden nicht gespeichert.`;
  }
  return LOAD_FAILED_NOTICE;
}

/** Whether the main window offers to keep the settings file aside and go on with the defaults. */
export const offersSettingsSetAside = (state: UiState): boolean => state.status === 'error' && state.settingsUnreadable;

export function historySlice(state: UiState): Slice<HistoryItem[]> {
  return { data: state.history, loading: state.status === 'loading', error: state.error };
}

export function profileSlice(state: UiState): Slice<UiProfile> {
  return { data: state.profile, loading: state.status === 'loading', error: state.error };
}

export function settingsSlice(state: UiState): Slice<UiSettings> {
  return { data: state.settings, loading: state.status === 'loading', error: state.error };
}

/** The main window's one store (one per page load). */
export const uiStore = new UiStore();
