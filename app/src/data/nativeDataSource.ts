// The data source inside the shell: every operation is one or two native commands.
import { invoke } from '../shared/bridge';
import {
  ZERO_TOTALS,
  keepUnchangedEntries,
  mapCorrections,
  mapHistory,
  mapProfile,
  mapSettings,
  profileToRaw,
  settingsFileIn,
  settingsPatchToRaw,
  storedText,
  storedTs,
} from './mappers';
import type {
  DataSource,
  Gesamtzahlen,
  HistoryCorrectResult,
  PackageState,
  RawCorrection,
  RawProfile,
  RawSettings,
  RawTranscript,
} from './types';

const packageState = () => invoke<PackageState>('package_state_load');

// The entries of the last history load, which the next one shares where they did not change.
let lastHistory: RawTranscript[] = [];

export const nativeDataSource: DataSource = {
  async loadHistory(referenceTime = new Date()) {
    const entries = await invoke<RawTranscript[]>('history_load');
    keepUnchangedEntries(entries, lastHistory);
    const items = mapHistory(entries, referenceTime);
    lastHistory = entries;
    return items;
  },
  async loadGesamtzahlen() {
    try {
      return await invoke<Gesamtzahlen>('statistik_gesamt');
    } catch {
      return { ...ZERO_TOTALS };
    }
  },
  async loadCorrections() {
    return mapCorrections(await invoke<RawCorrection[]>('corrections_load'));
  },
  async loadProfile() {
    return mapProfile(await invoke<RawProfile | null>('profile_load'));
  },
  async loadSettings() {
    const settings = invoke<RawSettings | null>('settings_load');
    const state = packageState().catch(() => null);
    return mapSettings(await settings, await state);
  },
  async loadPackageState() {
    try {
      return await packageState();
    } catch {
      return null;
    }
  },
  async correctHistory(item, corrected) {
    return invoke<HistoryCorrectResult>('history_correct', {
      ts: storedTs(item),
      // history_correct compares the stored text exactly, and a correction may have stored
      // trailing blanks or a line feed.
      original: storedText(item),
      corrected,
    });
  },
  async clearHistory() {
    await invoke('history_clear');
  },
  async deleteHistoryEntry(item) {
    return invoke<boolean>('history_delete_entry', { ts: storedTs(item), text: item.text });
  },
  async saveSettingsPatch(partial) {
    await invoke('settings_patch', { patch: settingsPatchToRaw(partial) });
    if ('recordHotkey' in partial || 'correctionHotkey' in partial) {
      await invoke('hotkeys_apply', {
        recordHotkey: partial.recordHotkey ?? null,
        correctHotkey: partial.correctionHotkey ?? null,
      });
    }
  },
  async saveProfile(profile) {
    await invoke('profile_save', { profile: profileToRaw(profile) });
  },
  async settingsFilePath() {
    const dataRoot = await invoke<unknown>('data_root_get');
    return typeof dataRoot === 'string' && dataRoot !== '' ? settingsFileIn(dataRoot) : null;
  },
  async setSettingsAside() {
    return invoke<string | null>('settings_set_aside');
  },
};
