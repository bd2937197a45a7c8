// The fake bridge of the main window in a set-up state: a package installed, the onboarding done,
// the engine ready. Tests override single answers.
import type { BridgeConfig, OpenedPage, Response } from './browser';

export const INSTALLED_CPU = { active: 'cpu', activeEngine: 'parakeet', cpuInstalled: true, nvidiaGpuInstalled: false };
export const NOTHING_INSTALLED = { active: null, activeEngine: null, cpuInstalled: false, nvidiaGpuInstalled: false };

export const SET_UP_SETTINGS = {
  language: 'German',
  hotkey: 'ctrl+win',
  correct_hotkey: 'win+ctrl+delete',
  sound_enabled: true,
  autostart_enabled: true,
  overlay_enabled: true,
  startup_onboarding_done: true,
};

export function mainWindow(responses: Record<string, Response> = {}, extra: Partial<BridgeConfig> = {}): BridgeConfig {
  return {
    label: 'main',
    responses: {
      history_load: { value: [] },
      statistik_gesamt: { value: { diktate: 0, woerter: 0, sprechsekunden: 0, tage: 0 } },
      corrections_load: { value: [] },
      profile_load: { value: { version: 1, user: 'Alex', language_bias: '', vocabulary: [] } },
      settings_load: { value: SET_UP_SETTINGS },
      package_state_load: { value: INSTALLED_CPU },
      runtime_start_status: { value: { ready: true, error: null } },
      autostart_set: { value: true },
      ...responses,
    },
    ...extra,
  };
}

export const storeReady = (p: OpenedPage) => p.page.waitForSelector('.product-shell[data-store-status="ready"]');
