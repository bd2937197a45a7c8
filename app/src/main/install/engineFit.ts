// Which recognition package suits this PC, from its system profile.
import type { TranscriptionEngine } from '../../data/types';
import { countText } from '../../shared/germanNumbers';

export interface SystemProfile {
  totalRamGb?: number | null;
  cpuLogicalCores?: number | null;
  cpuName?: string | null;
  dedicatedVramGb?: number | null;
  hasNvidiaGpu?: boolean | null;
  gpuNames?: string[] | null;
  freeDiskGb?: number | null;
}

export type FitStatus = 'recommended' | 'available' | 'warning' | 'blocked';

export interface EngineVerdict {
  status: FitStatus;
  reason: string;
}

export interface EngineFit {
  whisper: EngineVerdict;
  parakeet: EngineVerdict;
  recommendedEngine: TranscriptionEngine;
}

const known = (value: number | null | undefined) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function recommendEngine(profile: SystemProfile): EngineFit {
  const ram = known(profile.totalRamGb);
  const cores = known(profile.cpuLogicalCores);
  const vram = known(profile.dedicatedVramGb);
  const whisper: EngineVerdict = !profile.hasNvidiaGpu
    ? { status: 'blocked', reason: 'Braucht Nvidia.' }
    : vram > 0 && vram < 6
      ? { status: 'warning', reason: 'VRAM knapp.' }
      : { status: 'recommended', reason: 'Beste Qualität.' };
  let parakeet: EngineVerdict =
    ram > 0 && ram < 8
      ? { status: 'blocked', reason: 'Zu wenig RAM.' }
      : (ram > 0 && ram <= 8) || (cores > 0 && cores <= 4)
        ? { status: 'warning', reason: 'RAM oder CPU knapp.' }
        : { status: 'available', reason: 'Läuft ohne Nvidia.' };
  const recommendedEngine: TranscriptionEngine =
    whisper.status === 'recommended' || (parakeet.status === 'blocked' && whisper.status !== 'blocked')
      ? 'whisper'
      : 'parakeet';
  if (recommendedEngine === 'parakeet' && parakeet.status === 'available') parakeet = { ...parakeet, status: 'recommended' };
  return { whisper, parakeet, recommendedEngine };
}

const MARKS = /\((r|tm)\)/gi;
const collapse = (text: string) => text.replace(/\s+/g, ' ').trim();

export function shortCpuName(name: string | null | undefined, cores: number | null | undefined): string {
  const cleaned = collapse(
    (name ?? '')
      .replace(MARKS, '')
      .replace(/\s*(cpu|processor)\s*@.*$/i, '')
      .replace(/^\s*(intel|amd|apple|qualcomm)\s+/i, '')
      .replace(/ with .*$/i, '')
      .replace(/\s+\d+-core.*$/i, ''),
  );
  const count = known(cores);
  const coreText = countText(count, 'Kern', 'Kerne');
  if (cleaned !== '') return count > 0 ? `${cleaned} (${coreText})` : cleaned;
  return count > 0 ? coreText : '—';
}

const NOT_A_CARD = ['virtual', 'parsec', 'remote', 'basic display', 'microsoft'];

export function primaryGpuName(names: string[] | null | undefined): string {
  const list = (names ?? []).filter((n): n is string => typeof n === 'string');
  const primary = list.find((n) => !NOT_A_CARD.some((word) => n.toLowerCase().includes(word))) ?? list[0] ?? '';
  return collapse(primary.replace(MARKS, '')) || 'Keine dedizierte Grafik';
}
