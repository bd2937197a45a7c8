// Sample data for a plain browser (development without the shell); never calls native code.
import {
  ZERO_TOTALS,
  mapCorrections,
  mapHistory,
  mapProfile,
  mapSettings,
  parseJsonLines,
} from './mappers';
import type { DataSource, PackageState, RawCorrection, RawTranscript } from './types';

function daysAgo(days: number, hour: number, minute: number): string {
  const d = new Date();
  d.setDate(d.getDate() - days);
  d.setHours(hour, minute, 12, 0);
  return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

const SAMPLE_HISTORY = [
  { ts: daysAgo(0, 9, 14), text: 'Bitte schick mir die Unterlagen bis Freitag.', lang: 'German', duration_s: 3.4 },
  { ts: daysAgo(0, 11, 2), text: 'Let us move the review to Thursday afternoon.', lang: 'English', duration_s: 2.9 },
  { ts: daysAgo(1, 16, 40), text: 'Notiz: Angebot für Müller & Söhne prüfen.', lang: 'German', duration_s: 2.2 },
  { ts: daysAgo(3, 8, 5), text: 'Danke für das schnelle Feedback, das passt so.', lang: 'German', duration_s: 2.6 },
]
  .map((line) => JSON.stringify(line))
  .join('\n');

const SAMPLE_CORRECTIONS = [
  { ts: daysAgo(1, 16, 42), original: 'Müller und Söhne', corrected: 'Müller & Söhne' },
  { ts: daysAgo(3, 8, 7), original: 'Feed back', corrected: 'Feedback' },
]
  .map((line) => JSON.stringify(line))
  .join('\n');

const SAMPLE_PROFILE = {
  version: 1,
  user: 'Alex',
  language_bias: 'Deutsch und Englisch im Büroalltag',
  vocabulary: ['Talvero', 'Müller & Söhne'],
};

const SAMPLE_SETTINGS = {
  language: 'German',
  hotkey: 'ctrl+win',
  correct_hotkey: 'win+ctrl+delete',
  sound_enabled: true,
  autostart_enabled: true,
  overlay_enabled: true,
  startup_onboarding_done: true,
};

const SAMPLE_PACKAGE_STATE: PackageState = {
  active: 'nvidia-gpu',
  activeEngine: 'whisper',
  cpuInstalled: true,
  nvidiaGpuInstalled: true,
};

export const mockDataSource: DataSource = {
  async loadHistory(referenceTime = new Date()) {
    return mapHistory(parseJsonLines<RawTranscript>(SAMPLE_HISTORY), referenceTime);
  },
  async loadGesamtzahlen() {
    return { ...ZERO_TOTALS };
  },
  async loadCorrections() {
    return mapCorrections(parseJsonLines<RawCorrection>(SAMPLE_CORRECTIONS));
  },
  async loadProfile() {
    return mapProfile(SAMPLE_PROFILE);
  },
  async loadSettings() {
    return mapSettings(SAMPLE_SETTINGS, SAMPLE_PACKAGE_STATE);
  },
  async loadPackageState() {
    return SAMPLE_PACKAGE_STATE;
  },
  async correctHistory(item, corrected) {
    const changed = corrected.trim() !== '' && corrected !== item.text;
    return { changed, learnedWords: [], text: changed ? corrected : item.text };
  },
  async clearHistory() {},
  async deleteHistoryEntry() {
    return true;
  },
  async saveSettingsPatch() {},
  async saveProfile() {},
  async settingsFilePath() {
    return null;
  },
  async setSettingsAside() {
    return null;
  },
};
