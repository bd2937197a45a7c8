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
  UiProfile,
  UiSettings,
} from '../data/types';
import { toError } from '../shared/errors';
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
}

export interface Slice<T> {
  data: T;
  loading: boolean;
  error: Error | null;
}

export const SAVE_DELAY_MS = 250;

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
  /** History reloads put into the state so far. */
  private historyReloadsApplied = 0;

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
    const reloadsBefore = this.historyReloadsApplied;
    this.initialLoadPromise = Promise.allSettled([
      source.loadHistory(),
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
      this.loadInProgress = false;
      // A later load may try again, and its success makes saving work again.
      if (failure) this.initialLoadPromise = null;
      this.update((s) => ({
        // A dictation saved while this load ran has reloaded the history already: that list
        // is the newer one.
        history: history.status === 'fulfilled' && this.historyReloadsApplied === reloadsBefore ? history.value : s.history,
        gesamtzahlen: loadedOr(gesamtzahlen, s.gesamtzahlen),
        corrections: loadedOr(corrections, s.corrections),
        profile: loadedOr(profile, s.profile),
        settings: shownSettings,
        settingsUnreadable: settings.status === 'rejected',
        status: failure ? 'error' : 'ready',
        error: failure ? toError(failure.reason) : null,
      }));
    });
    return this.initialLoadPromise;
  }

  // Dictations can come faster than a long history loads: reloads merge, the newest wins.
  private readonly historyReloads = latestWinsSingleFlight(
    (source: DataSource) =>
      source.loadHistory().catch((error: unknown) => {
        console.error('[talvero] history reload failed', error);
        return null;
      }),
    (history: HistoryItem[] | null) => {
      if (!history) return;
      this.historyReloadsApplied += 1;
      this.update(() => ({ history }));
    },
  );

  reloadHistory(source: DataSource = this.defaultSource()): Promise<void> {
    return this.historyReloads(source);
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
    const [history, corrections, profile] = await Promise.all([
      source.loadHistory(),
      source.loadCorrections(),
      source.loadProfile(),
    ]);
    this.update(() => ({ history, corrections, profile }));
    return result;
  };

  clearHistory = async (): Promise<void> => {
    await this.defaultSource().clearHistory();
    this.update(() => ({ history: [] }));
  };

  deleteHistoryEntry = async (item: HistoryItem): Promise<void> => {
    const removed = await this.defaultSource().deleteHistoryEntry(item);
    if (removed) {
      // By what addresses the entry on disk: ids change with every reload.
      const ts = item.sourceTimestamp ?? item.timestamp;
      this.update((s) => ({
        history: s.history.filter((entry) => (entry.sourceTimestamp ?? entry.timestamp) !== ts || entry.text !== item.text),
      }));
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
  return state.status === 'error' ? LOAD_FAILED_NOTICE : null;
}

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
