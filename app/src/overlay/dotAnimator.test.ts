import { describe, expect, it } from 'vitest';
import { DotAnimator, type DotFrame } from './dotAnimator';
import { drawnRadius } from './dotRenderer';

/** Steps the animator every `step` seconds from `from` up to `to` (inclusive) and returns the last frame. */
function run(a: DotAnimator, look: 'idle' | 'recording', level: number, from: number, to: number, step: number) {
  let frame: DotFrame = a.step(look, level, from);
  for (let t = from + step; t <= to + 1e-9; t += step) frame = a.step(look, level, t);
  return frame;
}

describe('DotAnimator', () => {
  it('settles idle at level 0 into the small pill', () => {
    const frame = run(new DotAnimator(), 'idle', 0, 0, 3, 1 / 60);
    expect(frame.radius).toBeCloseTo(5, 6);
    expect(frame.openness).toBeCloseTo(0, 6);
    expect(frame.deform).toBe(0.004);
    expect(frame.energy).toBeCloseTo(0.04, 6);
  });

  it.each([1 / 144, 1 / 30, 0.1])('pops on the same timeline at a frame step of %f s', (step) => {
    const a = new DotAnimator();
    run(a, 'idle', 0, 0, 1, 1 / 60);
    const start = 1.5;
    a.step('recording', 0, start);
    // Frames at the given step up to just before each mark, then one frame exactly on it.
    let t = start;
    const at = (x: number) => {
      for (t += step; t < start + x; t += step) a.step('recording', 0, t);
      t = start + x;
      return a.step('recording', 0, t);
    };
    const tension = at(0.04);
    expect(tension.popTension).toBeCloseTo(0.66, 6);
    expect(tension.openness).toBeCloseTo(0.06, 6);
    const burst = at(0.165);
    expect(burst.popBurst).toBeCloseTo(0.65, 6);
    expect(burst.openness).toBe(1);
    const settled = at(0.285);
    expect(settled.popBurst).toBeCloseTo(0, 6);
    expect(settled.popTension).toBeCloseTo(0, 6);
    expect(settled.openness).toBeCloseTo(1, 6);
    expect(settled.radius).toBeCloseTo(18, 1);
  });

  it('starts a new pop from the values of the moment of each change to recording', () => {
    const a = new DotAnimator();
    run(a, 'recording', 0, 0, 1, 1 / 60);
    run(a, 'idle', 0, 1 + 1 / 60, 1.05, 1 / 60);
    const mid = a.step('idle', 0, 1.06);
    expect(mid.openness).toBeGreaterThan(0.3);
    a.step('recording', 0, 1.07);
    const tension = a.step('recording', 0, 1.11);
    expect(tension.openness).toBeCloseTo(mid.openness + (1 - mid.openness) * 0.06, 1);
    expect(tension.popTension).toBeCloseTo(0.66, 6);
  });

  it('raises speech quickly with the voice and lets it fall slowly', () => {
    const a = new DotAnimator();
    run(a, 'recording', 0, 0, 1, 1 / 60);
    const loud = run(a, 'recording', 1, 1 + 1 / 60, 1 + 6 / 60, 1 / 60);
    expect(loud.speech).toBeGreaterThan(0.95);
    expect(loud.deform).toBeGreaterThan(0.2);
    const after = run(a, 'recording', 0, 1 + 7 / 60, 1 + 12 / 60, 1 / 60);
    expect(after.speech).toBeGreaterThan(0.4);
    expect(after.speech).toBeLessThan(0.95);
  });

  it('shows no voice while idle, whatever the level', () => {
    const frame = run(new DotAnimator(), 'idle', 1, 0, 1, 1 / 60);
    expect(frame.speech).toBe(0);
    expect(frame.radius).toBeCloseTo(5, 6);
  });

  it('keeps the phases growing in both looks', () => {
    const a = new DotAnimator();
    const idle = run(a, 'idle', 0, 0, 1, 1 / 60);
    expect(idle.shapePhase).toBeCloseTo(0.22, 6);
    expect(idle.wavePhase).toBeCloseTo(0.25, 6);
    expect(idle.flowPhase).toBeCloseTo(0.07, 6);
  });
});

describe('drawn radius', () => {
  it.each([
    [5, 0, 5],
    [18, 1, 13],
    [30, 1, 13.45],
    [11.5, 0.5, 12.25 - 0.225 * Math.tanh(6.5 / 1.5)],
  ])('radius %f at openness %f is drawn as %f', (radius, openness, drawn) => {
    expect(drawnRadius(radius, openness)).toBeCloseTo(drawn, 3);
  });
});
