// The records the main window's views work with, and the data source that fills them.

export interface HistoryItem {
  id: string;
  /** ISO 8601 UTC with milliseconds. */
  timestamp: string;
  /** The stored `ts` exactly; addresses the entry in later commands. */
  sourceTimestamp?: string;
  timeLabel: string;
  dateLabel: string;
  text: string;
  /** The stored text exactly, when it differs from the trimmed `text`; addresses the entry. */
  sourceText?: string;
  language: string;
  durationSeconds: number;
  wordCount: number;
}

export interface CorrectionItem {
  id: string;
  timestamp: string;
  timeLabel: string;
  before: string;
  after: string;
}

export interface UiProfile {
  userName: string;
  languageContext: string;
  vocabulary: string[];
}

export interface PackageStatus {
  installed: boolean;
  runtimeReady: boolean;
  modelReady: boolean;
  markerReady: boolean;
}

export interface PackageState {
  active: 'cpu' | 'nvidia-gpu' | null;
  activeEngine: 'parakeet' | 'whisper' | null;
  cpuInstalled: boolean;
  nvidiaGpuInstalled: boolean;
  cpuStatus?: PackageStatus;
  nvidiaGpuStatus?: PackageStatus;
}

export type TranscriptionEngine = 'whisper' | 'parakeet';

export interface UiSettings {
  microphoneLabel: string | null;
  language: string;
  transcriptionEngine: TranscriptionEngine;
  recordHotkey: string;
  correctionHotkey: string;
  soundEnabled: boolean;
  soundOutputLabel: string | null;
  // Always set by the settings mapping; the store's initial settings leave it out.
  autostartEnabled?: boolean;
  packageState?: PackageState;
  overlayEnabled?: boolean;
  overlayShowOnlyWhileRecording?: boolean;
  overlayFreelyMovable?: boolean;
  overlayPositionX?: number;
  overlayPositionY?: number;
  pythonExecutable?: string;
  startupOnboardingDone?: boolean;
}

export interface Gesamtzahlen {
  diktate: number;
  woerter: number;
  sprechsekunden: number;
  tage: number;
  gezaehlt_bis?: string;
}

export interface HistoryCorrectResult {
  changed: boolean;
  learnedWords: string[];
  text: string;
}

/** Native records, as the data files and commands carry them. */
export interface RawTranscript {
  ts?: unknown;
  text?: unknown;
  lang?: unknown;
  duration_s?: unknown;
}

export interface RawCorrection {
  ts?: unknown;
  original?: unknown;
  corrected?: unknown;
}

export interface RawProfile {
  version?: unknown;
  user?: unknown;
  language_bias?: unknown;
  vocabulary?: unknown;
}

export type RawSettings = Record<string, unknown>;

export interface DataSource {
  loadHistory(referenceTime?: Date): Promise<HistoryItem[]>;
  loadGesamtzahlen(): Promise<Gesamtzahlen>;
  loadCorrections(): Promise<CorrectionItem[]>;
  loadProfile(): Promise<UiProfile>;
  loadSettings(): Promise<UiSettings>;
  loadPackageState(): Promise<PackageState | null>;
  correctHistory(item: HistoryItem, corrected: string): Promise<HistoryCorrectResult>;
  clearHistory(): Promise<void>;
  deleteHistoryEntry(item: HistoryItem): Promise<boolean>;
  saveSettingsPatch(patch: Partial<UiSettings>): Promise<void>;
  saveProfile(profile: UiProfile): Promise<void>;
  /** The settings file's path, to name it to the user; null where there is no file. */
  settingsFilePath(): Promise<string | null>;
  /** Keeps an unreadable settings file aside, beside it: the path it has now, or null when it read. */
  setSettingsAside(): Promise<string | null>;
}
