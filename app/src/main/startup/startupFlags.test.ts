import { describe, expect, it } from 'vitest';
import type { PackageState, UiSettings } from '../../data/types';
import { initialUiState } from '../../store/uiStore';
import { setupBusy, startupFlags, type StartupInputs } from './startupFlags';

const installedCpu: PackageState = { active: 'cpu', activeEngine: 'parakeet', cpuInstalled: true, nvidiaGpuInstalled: false };
const nothing: PackageState = { active: null, activeEngine: null, cpuInstalled: false, nvidiaGpuInstalled: false };

const settings = (extra: Partial<UiSettings>): UiSettings => ({ ...initialUiState().settings, startupOnboardingDone: true, ...extra });

const inputs = (extra: Partial<StartupInputs> = {}): StartupInputs => ({
  native: true,
  settings: settings({ packageState: installedCpu }),
  settingsLoaded: true,
  settingsUnreadable: false,
  onboardingFinishedHere: false,
  setup: { running: false, done: false, error: null },
  runtime: 'idle',
  runtimeLacksDisplay: false,
  viewIsHome: true,
  setupDoneHold: false,
  ...extra,
});

describe('startupFlags', () => {
  it('covers nothing on a set-up machine whose engine is ready', () => {
    expect(startupFlags(inputs())).toEqual({
      onboardingDone: true,
      noPackageInstalled: false,
      activePackageMissing: false,
      needsSetup: false,
      installActive: false,
      startPanelShown: false,
    });
  });

  it.each([
    ['stored as done', {}, true],
    ['not stored as done', { settings: settings({ startupOnboardingDone: undefined }) }, false],
    // The engine's defaults in place of a file that was written but cannot be read.
    ['the settings file unreadable', { settings: settings({ startupOnboardingDone: undefined }), settingsUnreadable: true }, true],
    ['settings still loading', { settingsLoaded: false }, false],
  ] as Array<[string, Partial<StartupInputs>, boolean]>)('onboarding done: %s', (_name, extra, done) => {
    expect(startupFlags(inputs(extra)).onboardingDone).toBe(done);
  });

  it.each([
    ['no package at all', { settings: settings({ packageState: nothing }) }, { needsSetup: true, noPackageInstalled: true }],
    ['the active package removed', { settings: settings({ packageState: { ...installedCpu, cpuStatus: { installed: false, runtimeReady: false, modelReady: false, markerReady: false } } }) }, { needsSetup: true, noPackageInstalled: false }],
    ['the model of an installed package gone', { settings: settings({ packageState: { ...installedCpu, cpuInstalled: false, cpuStatus: { installed: false, runtimeReady: true, modelReady: false, markerReady: true } } }) }, { needsSetup: true, noPackageInstalled: false }],
    ['a re-install that failed after changing the runtime', { settings: settings({ packageState: { ...installedCpu, cpuInstalled: false, cpuStatus: { installed: false, runtimeReady: false, modelReady: true, markerReady: true } } }) }, { needsSetup: true, noPackageInstalled: false }],
    ['a first install that failed, its package already active', { settings: settings({ packageState: { ...installedCpu, cpuInstalled: false, cpuStatus: { installed: false, runtimeReady: true, modelReady: false, markerReady: false } } }) }, { needsSetup: true, noPackageInstalled: true }],
    ['a failed first install of the other package beside a working one', { settings: settings({ packageState: { ...installedCpu, active: 'nvidia-gpu', nvidiaGpuStatus: { installed: false, runtimeReady: false, modelReady: false, markerReady: false } } }) }, { needsSetup: true, noPackageInstalled: false }],
    ['the engine setting names a missing package', { settings: settings({ transcriptionEngine: 'whisper', packageState: { ...nothing, cpuInstalled: true } }) }, { needsSetup: true, noPackageInstalled: false }],
    ['no package state (its command failed)', { settings: settings({}) }, { needsSetup: false, noPackageInstalled: false }],
    ['still loading', { settings: settings({ packageState: nothing }), settingsLoaded: false }, { needsSetup: false, noPackageInstalled: false }],
    ['a finished setup', { settings: settings({ packageState: nothing }), setup: { running: false, done: true, error: null } }, { needsSetup: false, noPackageInstalled: true }],
  ] as const)('needsSetup with %s', (_, extra, expected) => {
    const flags = startupFlags(inputs(extra as Partial<StartupInputs>));
    expect({ needsSetup: flags.needsSetup, noPackageInstalled: flags.noPackageInstalled }).toEqual(expected);
  });

  it.each([
    ['the engine loads', { runtime: 'loading' }, true],
    ['the engine failed', { runtime: 'error' }, true],
    ['the engine found no X display', { runtime: 'error', runtimeLacksDisplay: true }, false],
    ['no X display and no package', { runtime: 'error', runtimeLacksDisplay: true, settings: settings({ packageState: nothing }) }, true],
    ['the onboarding is open', { settings: settings({ packageState: installedCpu, startupOnboardingDone: false }) }, true],
    ['the onboarding finished here', { settings: settings({ packageState: installedCpu, startupOnboardingDone: false }), onboardingFinishedHere: true }, false],
    ['without native presence', { native: false, settings: settings({ startupOnboardingDone: false }) }, false],
    ['a setup runs', { setup: { running: true, done: false, error: null } }, true],
    ['another view is open', { runtime: 'loading', viewIsHome: false }, false],
    ['the done hold, on any view', { setupDoneHold: true, viewIsHome: false }, true],
  ] as const)('the panel shows when %s: %s', (_, extra, shown) => {
    expect(startupFlags(inputs(extra as Partial<StartupInputs>)).startPanelShown).toBe(shown);
  });

  it('minimises while a setup needs the window, and hides once it is done and the engine runs', () => {
    const busy = (extra: Partial<StartupInputs>) => {
      const i = inputs(extra);
      return setupBusy(startupFlags(i), i.setup, i.runtime);
    };
    expect(busy({})).toBe(false);
    expect(busy({ settings: settings({ packageState: nothing }) })).toBe(true);
    expect(busy({ setup: { running: true, done: false, error: null } })).toBe(true);
    expect(busy({ setup: { running: false, done: false, error: 'x' } })).toBe(true);
    expect(busy({ setup: { running: false, done: true, error: null }, runtime: 'loading' })).toBe(true);
    expect(busy({ setup: { running: false, done: true, error: null } })).toBe(false);
  });
});
