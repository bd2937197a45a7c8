// What the model section says about the chosen engine, and the facts of the system check.
import type { PackageState, TranscriptionEngine } from '../../data/types';
import type { EngineFit, FitStatus, SystemProfile } from '../install/engineFit';
import { countText, formatDecimal } from '../../shared/germanNumbers';

export type ModelStatus = 'active' | 'installed' | 'missing' | 'unknown';

export interface ModelSwitchState {
  status: ModelStatus;
  title: string;
  copy: string;
  buttonLabel: string | null;
}

export const engineLabel = (engine: unknown) => (engine === 'parakeet' ? 'CPU' : 'GPU (Nvidia)');
export const engineProfile = (engine: unknown) => (engine === 'parakeet' ? 'cpu' : 'nvidia-gpu');

export function modelSwitchState(
  active: TranscriptionEngine | null,
  selected: TranscriptionEngine,
  state: PackageState | undefined,
): ModelSwitchState {
  const label = engineLabel(selected);
  if (selected === active) return { status: 'active', title: `${label} ist aktiv`, copy: 'Dieses Modell ist aktiv.', buttonLabel: null };
  if (!state) {
    return {
      status: 'unknown',
      title: `${label} prüfen`,
      copy: 'Talvero prüft gerade, ob dieses Modell installiert ist.',
      buttonLabel: null,
    };
  }
  const installed = selected === 'parakeet' ? state.cpuInstalled : state.nvidiaGpuInstalled;
  return installed
    ? {
        status: 'installed',
        title: `${label} ist installiert`,
        copy: 'Beim Wechsel startet Talvero einmal neu.',
        buttonLabel: 'Zu diesem Modell wechseln',
      }
    : { status: 'missing', title: `${label} ist nicht installiert`, copy: 'Möchtest du es installieren?', buttonLabel: 'Installieren' };
}

export type CheckTone = 'ok' | 'warn' | 'danger' | 'muted';

export function checkTone(status: FitStatus | undefined): CheckTone {
  if (status === 'recommended' || status === 'available') return 'ok';
  if (status === 'warning') return 'warn';
  if (status === 'blocked') return 'danger';
  return 'muted';
}

const positive = (value: number | null | undefined): value is number =>
  typeof value === 'number' && Number.isFinite(value) && value > 0;

export function systemFacts(profile: SystemProfile): string[] {
  const gpuNames = (profile.gpuNames ?? []).filter((n) => typeof n === 'string' && n.trim() !== '');
  return [
    positive(profile.totalRamGb) ? `${formatDecimal(profile.totalRamGb, 1)} GB RAM` : 'RAM unbekannt',
    positive(profile.cpuLogicalCores) ? countText(profile.cpuLogicalCores, 'CPU-Kern', 'CPU-Kerne') : 'CPU unbekannt',
    positive(profile.dedicatedVramGb)
      ? `${formatDecimal(profile.dedicatedVramGb, 1)} GB VRAM`
      : gpuNames.length > 0
        ? gpuNames.join(', ')
        : 'keine Nvidia erkannt',
  ];
}

export const verdictOf = (fit: EngineFit | null, engine: TranscriptionEngine) => (fit ? fit[engine] : undefined);
