import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../testing/fakeBridge';
import { mockDataSource } from './mockDataSource';
import { nativeDataSource } from './nativeDataSource';
import type { HistoryItem } from './types';

afterEach(removeFakeBridge);

const fail = (error: unknown) => () => {
  throw error;
};

const PACKAGE_STATE = {
  active: 'cpu',
  activeEngine: 'parakeet',
  cpuInstalled: true,
  nvidiaGpuInstalled: false,
};

const item = (over: Partial<HistoryItem> = {}): HistoryItem => ({
  id: 'h-1-1',
  timestamp: '2026-05-21T11:29:14.000Z',
  sourceTimestamp: '2026-05-21T11:29:14Z',
  timeLabel: '13:29',
  dateLabel: 'Heute',
  text: 'Hallo Welt',
  language: 'German',
  durationSeconds: 1,
  wordCount: 2,
  ...over,
});

describe('native data source', () => {
  it('loads the settings together with the package state', async () => {
    const fake = installFakeBridge({
      settings_load: () => ({ language: 'german', transcription_engine: 'whisper' }),
      package_state_load: () => PACKAGE_STATE,
    });
    const settings = await nativeDataSource.loadSettings();
    expect(settings.language).toBe('German');
    expect(settings.transcriptionEngine).toBe('parakeet');
    expect(settings.packageState).toEqual(PACKAGE_STATE);
    expect(fake.calls.map((c) => c.cmd).sort()).toEqual(['package_state_load', 'settings_load']);
  });

  it('names the settings file in the data folder with its own separator, and sets it aside', async () => {
    const roots: Array<[unknown, string | null]> = [
      ['/home/alex/.config/Talvero', '/home/alex/.config/Talvero/config/settings.json'],
      ['/home/alex/.config/Talvero/', '/home/alex/.config/Talvero/config/settings.json'],
      ['C:\\Users\\Alex\\AppData\\Roaming\\Talvero', 'C:\\Users\\Alex\\AppData\\Roaming\\Talvero\\config\\settings.json'],
      ['', null],
      [null, null],
    ];
    for (const [root, path] of roots) {
      installFakeBridge({ data_root_get: () => root });
      expect(await nativeDataSource.settingsFilePath()).toBe(path);
    }
    const fake = installFakeBridge({ settings_set_aside: () => '/d/config/settings.unreadable-20250304T050607Z.json' });
    expect(await nativeDataSource.setSettingsAside()).toBe('/d/config/settings.unreadable-20250304T050607Z.json');
    expect(fake.calls).toEqual([{ cmd: 'settings_set_aside', args: {} }]);
  });

  it('still loads the settings when the package state fails, but not when the settings fail', async () => {
    installFakeBridge({
      settings_load: () => null,
      package_state_load: fail('Paketstatus konnte nicht gelesen werden: io'),
    });
    const settings = await nativeDataSource.loadSettings();
    expect(settings).not.toHaveProperty('packageState');
    expect(settings.recordHotkey).toBe('STRG+WIN');

    const dataFileError = { kind: 'Parse', message: 'expected value at line 1' };
    installFakeBridge({ settings_load: fail(dataFileError), package_state_load: () => PACKAGE_STATE });
    await expect(nativeDataSource.loadSettings()).rejects.toEqual(dataFileError);
  });

  it('gives zero totals and a null package state when their commands fail', async () => {
    installFakeBridge({ statistik_gesamt: fail('kaputt'), package_state_load: fail('kaputt') });
    expect(await nativeDataSource.loadGesamtzahlen()).toEqual({
      diktate: 0,
      woerter: 0,
      sprechsekunden: 0,
      tage: 0,
    });
    expect(await nativeDataSource.loadPackageState()).toBeNull();
  });

  it('rejects loads with the command error value as sent', async () => {
    const error = { kind: 'Io', message: 'permission denied' };
    installFakeBridge({ history_load: fail(error), profile_load: fail('x'), corrections_load: fail('y') });
    await expect(nativeDataSource.loadHistory()).rejects.toEqual(error);
    await expect(nativeDataSource.loadProfile()).rejects.toBe('x');
    await expect(nativeDataSource.loadCorrections()).rejects.toBe('y');
  });

  it('addresses history entries by their stored ts, else by their timestamp', async () => {
    const fake = installFakeBridge({
      history_correct: () => ({ changed: true, learnedWords: ['Welt'], text: 'Hallo, Welt' }),
      history_delete_entry: () => false,
    });
    const result = await nativeDataSource.correctHistory(item(), 'Hallo, Welt');
    expect(result).toEqual({ changed: true, learnedWords: ['Welt'], text: 'Hallo, Welt' });
    expect(await nativeDataSource.deleteHistoryEntry(item({ sourceTimestamp: undefined }))).toBe(false);
    expect(fake.calls).toEqual([
      {
        cmd: 'history_correct',
        args: { ts: '2026-05-21T11:29:14Z', original: 'Hallo Welt', corrected: 'Hallo, Welt' },
      },
      { cmd: 'history_delete_entry', args: { ts: '2026-05-21T11:29:14.000Z', text: 'Hallo Welt' } },
    ]);
  });

  it.each([
    [
      { recordHotkey: ' STRG+ALT ' },
      [
        { cmd: 'settings_patch', args: { patch: { hotkey: 'STRG+ALT' } } },
        { cmd: 'hotkeys_apply', args: { recordHotkey: ' STRG+ALT ', correctHotkey: null } },
      ],
    ],
    [{ soundEnabled: false }, [{ cmd: 'settings_patch', args: { patch: { sound_enabled: false } } }]],
  ])('saves %j as %j', async (partial, calls) => {
    const fake = installFakeBridge();
    await nativeDataSource.saveSettingsPatch(partial);
    expect(fake.calls).toEqual(calls);
  });

  it('does not apply hotkeys when the settings patch failed', async () => {
    const fake = installFakeBridge({ settings_patch: fail('settings file is not a JSON object') });
    await expect(nativeDataSource.saveSettingsPatch({ correctionHotkey: 'ALT+X' })).rejects.toBe(
      'settings file is not a JSON object',
    );
    expect(fake.calls.map((c) => c.cmd)).toEqual(['settings_patch']);
  });

  it('saves the whole profile in the native form', async () => {
    const fake = installFakeBridge();
    await nativeDataSource.saveProfile({ userName: 'Du', languageContext: 'Büro', vocabulary: ['API'] });
    expect(fake.calls).toEqual([
      {
        cmd: 'profile_save',
        args: { profile: { version: 1, user: 'Du', language_bias: 'Büro', vocabulary: ['API'] } },
      },
    ]);
  });
});

describe('mock data source', () => {
  it('serves mapped samples and never calls native commands', async () => {
    const fake = installFakeBridge();
    const history = await mockDataSource.loadHistory();
    expect(history.length).toBeGreaterThan(2);
    expect(history[0].id).toMatch(/^h-/);
    expect((await mockDataSource.loadCorrections())[0].id).toMatch(/^c-/);
    expect((await mockDataSource.loadSettings()).packageState?.activeEngine).toBe('whisper');
    expect(await mockDataSource.loadGesamtzahlen()).toEqual({ diktate: 0, woerter: 0, sprechsekunden: 0, tage: 0 });
    expect(await mockDataSource.deleteHistoryEntry(history[0])).toBe(true);
    await mockDataSource.saveSettingsPatch({ recordHotkey: 'ALT+X' });
    await mockDataSource.saveProfile({ userName: 'Du', languageContext: '', vocabulary: [] });
    expect(fake.calls).toEqual([]);
  });

  it.each([
    ['Hallo, Welt', { changed: true, learnedWords: [], text: 'Hallo, Welt' }],
    ['Hallo Welt', { changed: false, learnedWords: [], text: 'Hallo Welt' }],
    ['   ', { changed: false, learnedWords: [], text: 'Hallo Welt' }],
  ])('corrects to %j as %j', async (text, result) => {
    expect(await mockDataSource.correctHistory(item(), text)).toEqual(result);
  });
});
