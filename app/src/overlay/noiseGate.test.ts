import { describe, expect, it } from 'vitest';
import { NoiseGate } from './noiseGate';

function calibrated(rms: number) {
  const gate = new NoiseGate();
  for (let i = 0; i < 3; i++) expect(gate.push(0.5, rms)).toBe(0);
  return gate;
}

describe('NoiseGate', () => {
  it('returns 0 for the first three pushes and learns the floor from the quietest', () => {
    const gate = new NoiseGate();
    expect(gate.push(0.9, 0.2)).toBe(0);
    expect(gate.push(0.9, 0.004)).toBe(0);
    expect(gate.push(0.9, 0.3)).toBe(0);
    expect(gate.noiseFloor).toBeCloseTo(0.004 * 1.08, 10);
    expect(gate.push(0.9, 0.3)).toBeGreaterThan(0);
  });

  it.each([
    [0.0001, 0.0025],
    [0.05, 0.008],
  ])('bounds the calibrated floor for rms %f to %f', (rms, floor) => {
    expect(calibrated(rms).noiseFloor).toBeCloseTo(floor, 10);
  });

  it('gives 0 at or under 1.12 times the floor', () => {
    const gate = calibrated(0.005);
    const floor = gate.noiseFloor;
    // 1.1 x floor lies above the floor and under 1.25 x floor: the floor creeps 2.5 % toward it.
    const rms = floor * 1.1;
    expect(gate.push(1, rms)).toBe(0);
    expect(gate.noiseFloor).toBeCloseTo(floor + (rms - floor) * 0.025, 12);
  });

  it('pulls the floor 18 % toward a quieter rms', () => {
    const gate = calibrated(0.006);
    const floor = gate.noiseFloor;
    expect(gate.push(1, 0.003)).toBe(0);
    expect(gate.noiseFloor).toBeCloseTo(floor + (0.003 - floor) * 0.18, 12);
  });

  it('rises smoothly to the peak shape for loud input', () => {
    const gate = calibrated(0.005);
    const levels = [0.0065, 0.008, 0.01, 0.02, 0.2].map((rms) => gate.push(1, rms));
    for (let i = 1; i < levels.length; i++) expect(levels[i]).toBeGreaterThanOrEqual(levels[i - 1]);
    expect(levels[4]).toBe(1);
    const quietPeak = calibrated(0.005).push(0.003, 0.2);
    expect(quietPeak).toBeCloseTo(Math.sqrt(0.09), 10);
  });

  it('treats negative values as 0 and starts over after reset', () => {
    const gate = calibrated(0.005);
    expect(gate.push(-1, -1)).toBe(0);
    gate.reset();
    expect(gate.noiseFloor).toBe(0.0065);
    expect(gate.push(1, 0.5)).toBe(0);
  });
});
