// When the start-up panel covers the home view, and what it shows: recomputed on every render.
import type { PackageState, UiSettings } from '../../data/types';
import type { RuntimeState } from '../shell/runtimeStatus';

export type PackageProfile = 'cpu' | 'nvidia-gpu';

export const engineToProfile = (engine: unknown): PackageProfile => (engine === 'parakeet' ? 'cpu' : 'nvidia-gpu');

export function activeProfile(settings: UiSettings): PackageProfile {
  const state = settings.packageState;
  return state?.active ?? engineToProfile(state?.activeEngine ?? settings.transcriptionEngine);
}

function profileInstalled(state: PackageState, profile: PackageProfile): boolean {
  if (profile === 'cpu') return state.cpuStatus ? state.cpuStatus.installed : state.cpuInstalled;
  return state.nvidiaGpuStatus ? state.nvidiaGpuStatus.installed : state.nvidiaGpuInstalled;
}

/**
 * Only a completed install leaves the marker, and its record outlives a failed re-install: without
 * it the package was never set up here.
 */
function profileEverInstalled(state: PackageState, profile: PackageProfile): boolean {
  const status = profile === 'cpu' ? state.cpuStatus : state.nvidiaGpuStatus;
  return profileInstalled(state, profile) || status === undefined || status.markerReady;
}

export interface StartupInputs {
  native: boolean;
  settings: UiSettings;
  settingsLoaded: boolean;
  /** The settings file is there but cannot be read: it was written, so the onboarding was. */
  settingsUnreadable: boolean;
  onboardingFinishedHere: boolean;
  setup: { running: boolean; done: boolean; error: string | null };
  runtime: RuntimeState;
  /** The engine's error is the missing X display, which no install mends. */
  runtimeLacksDisplay: boolean;
  viewIsHome: boolean;
  setupDoneHold: boolean;
}

export interface StartupFlags {
  onboardingDone: boolean;
  noPackageInstalled: boolean;
  activePackageMissing: boolean;
  needsSetup: boolean;
  installActive: boolean;
  startPanelShown: boolean;
}

export function startupFlags(i: StartupInputs): StartupFlags {
  const state = i.settings.packageState;
  const onboardingDone =
    !i.native ||
    i.onboardingFinishedHere ||
    (i.settingsLoaded && (i.settings.startupOnboardingDone === true || i.settingsUnreadable));
  // A failed first install already names its package as the active one; that start is still a
  // first start, not a package with missing files.
  const noPackageInstalled =
    i.settingsLoaded &&
    state !== undefined &&
    (!state.active || !profileEverInstalled(state, state.active)) &&
    !state.cpuInstalled &&
    !state.nvidiaGpuInstalled;
  const activePackageMissing = state !== undefined && !profileInstalled(state, activeProfile(i.settings));
  const needsSetup =
    i.settingsLoaded && state !== undefined && !i.setup.done && (noPackageInstalled || activePackageMissing);
  const setupTouched = i.setup.running || i.setup.done || i.setup.error !== null;
  const engineBroken = i.runtime === 'error' && !i.runtimeLacksDisplay;
  const installActive = needsSetup || setupTouched || engineBroken;
  const startPanelShown =
    i.setupDoneHold ||
    (i.viewIsHome && (i.runtime === 'loading' || engineBroken || !onboardingDone || needsSetup || i.setup.running));
  return { onboardingDone, noPackageInstalled, activePackageMissing, needsSetup, installActive, startPanelShown };
}

/** The close button minimises while a setup needs the window, and hides it otherwise. */
export function setupBusy(flags: StartupFlags, setup: StartupInputs['setup'], runtime: RuntimeState): boolean {
  const busy = flags.needsSetup || setup.running || setup.done || setup.error !== null;
  const finished = setup.done && flags.onboardingDone && runtime !== 'loading' && runtime !== 'error';
  return busy && !finished;
}
