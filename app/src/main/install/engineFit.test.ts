import { describe, expect, it } from 'vitest';
import { primaryGpuName, recommendEngine, shortCpuName } from './engineFit';

describe('recommendEngine', () => {
  it.each([
    ['no Nvidia, 16 GB, 8 cores', { hasNvidiaGpu: false, totalRamGb: 16, cpuLogicalCores: 8 }, 'blocked', 'recommended', 'parakeet'],
    ['Nvidia with 4 GB VRAM, 16 GB', { hasNvidiaGpu: true, dedicatedVramGb: 4, totalRamGb: 16, cpuLogicalCores: 8 }, 'warning', 'recommended', 'parakeet'],
    ['Nvidia with 4 GB VRAM, 6 GB', { hasNvidiaGpu: true, dedicatedVramGb: 4, totalRamGb: 6 }, 'warning', 'blocked', 'whisper'],
    ['Nvidia with unknown VRAM', { hasNvidiaGpu: true, totalRamGb: 32, cpuLogicalCores: 16 }, 'recommended', 'available', 'whisper'],
    ['exactly 8 GB and 8 cores', { hasNvidiaGpu: false, totalRamGb: 8, cpuLogicalCores: 8 }, 'blocked', 'warning', 'parakeet'],
    ['7.9 GB', { hasNvidiaGpu: false, totalRamGb: 7.9, cpuLogicalCores: 8 }, 'blocked', 'blocked', 'parakeet'],
    ['unknown memory, 4 cores', { hasNvidiaGpu: false, totalRamGb: null, cpuLogicalCores: 4 }, 'blocked', 'warning', 'parakeet'],
    ['no Nvidia, 6 GB', { hasNvidiaGpu: false, totalRamGb: 6 }, 'blocked', 'blocked', 'parakeet'],
  ] as const)('%s', (_, profile, whisper, parakeet, recommended) => {
    const fit = recommendEngine(profile);
    expect([fit.whisper.status, fit.parakeet.status, fit.recommendedEngine]).toEqual([whisper, parakeet, recommended]);
  });

  it('gives the reasons', () => {
    expect(recommendEngine({ hasNvidiaGpu: false, totalRamGb: 16, cpuLogicalCores: 8 })).toEqual({
      whisper: { status: 'blocked', reason: 'Braucht Nvidia.' },
      parakeet: { status: 'recommended', reason: 'Läuft ohne Nvidia.' },
      recommendedEngine: 'parakeet',
    });
    expect(recommendEngine({ hasNvidiaGpu: true, dedicatedVramGb: 4, totalRamGb: 6 }).parakeet.reason).toBe('Zu wenig RAM.');
    expect(recommendEngine({ hasNvidiaGpu: true, dedicatedVramGb: 4, totalRamGb: 16 }).whisper.reason).toBe('VRAM knapp.');
  });
});

describe('names', () => {
  it.each([
    ['Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz', 8, 'Core i7-9700K (8 Kerne)'],
    ['AMD Ryzen 7 5800X 8-Core Processor', 16, 'Ryzen 7 5800X (16 Kerne)'],
    ['Apple M2', null, 'M2'],
    ['AMD Ryzen 5 PRO 4650U with Radeon Graphics', 12, 'Ryzen 5 PRO 4650U (12 Kerne)'],
    ['', 4, '4 Kerne'],
    ['', 1, '1 Kern'],
    [null, null, '—'],
  ])('shortCpuName(%s, %s) = %s', (name, cores, text) => {
    expect(shortCpuName(name, cores)).toBe(text);
  });

  it.each([
    [['Parsec Virtual Display Adapter', 'NVIDIA GeForce RTX 3080'], 'NVIDIA GeForce RTX 3080'],
    [['Microsoft Basic Display Adapter'], 'Microsoft Basic Display Adapter'],
    [['Intel(R) UHD  Graphics 630'], 'Intel UHD Graphics 630'],
    [[], 'Keine dedizierte Grafik'],
  ])('primaryGpuName(%j) = %s', (names, text) => {
    expect(primaryGpuName(names)).toBe(text);
  });
});
