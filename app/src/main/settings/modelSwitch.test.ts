import { describe, expect, it } from 'vitest';
import { modelSwitchState, systemFacts } from './modelSwitch';

const both = { active: 'nvidia-gpu', activeEngine: 'whisper', cpuInstalled: true, nvidiaGpuInstalled: true } as const;

describe('modelSwitchState', () => {
  it.each([
    ['the active one', 'whisper', both, ['active', 'GPU (Nvidia) ist aktiv', null]],
    ['an installed other', 'parakeet', both, ['installed', 'CPU ist installiert', 'Zu diesem Modell wechseln']],
    ['a missing other', 'parakeet', { ...both, cpuInstalled: false }, ['missing', 'CPU ist nicht installiert', 'Installieren']],
    ['no package state', 'parakeet', undefined, ['unknown', 'CPU prüfen', null]],
  ] as const)('%s', (_, selected, state, [status, title, button]) => {
    const s = modelSwitchState('whisper', selected, state);
    expect([s.status, s.title, s.buttonLabel]).toEqual([status, title, button]);
  });
});

describe('systemFacts', () => {
  it.each([
    [{ totalRamGb: 15.94, cpuLogicalCores: 8, dedicatedVramGb: 8 }, ['15,9 GB RAM', '8 CPU-Kerne', '8 GB VRAM']],
    [{ totalRamGb: 23.5, cpuLogicalCores: 1, dedicatedVramGb: 5.75 }, ['23,5 GB RAM', '1 CPU-Kern', '5,8 GB VRAM']],
    [{ totalRamGb: 16, cpuLogicalCores: 0, gpuNames: ['Intel UHD', 'AMD Radeon'] }, ['16 GB RAM', 'CPU unbekannt', 'Intel UHD, AMD Radeon']],
    [{ totalRamGb: null, cpuLogicalCores: null, gpuNames: [] }, ['RAM unbekannt', 'CPU unbekannt', 'keine Nvidia erkannt']],
  ])('%j', (profile, facts) => {
    expect(systemFacts(profile)).toEqual(facts);
  });
});
