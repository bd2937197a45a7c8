import { describe, expect, it } from 'vitest';
import { DotAnimator, type DotFrame, type DotLook } from './dotAnimator';
import { repeatsLastDrawing, type Drawing } from './restingDrawing';

const STEP = 1 / 60;

/** Frames of `look` at `level` for `seconds`, continuing the animator's clock from `from`. */
function frames(a: DotAnimator, look: DotLook, level: number, from: number, seconds: number) {
  const out: Array<{ time: number; frame: DotFrame }> = [];
  for (let t = from; t < from + seconds - 1e-9; t += STEP) out.push({ time: t, frame: a.step(look, level, t) });
  return out;
}

const on = (frame: DotFrame, ratio = 1): Drawing => ({
  frame,
  width: Math.round(52 * ratio),
  height: Math.round(34 * ratio),
  ratio,
});

/** The animator after `idleSeconds` of the idle look that follow a second of loud recording. */
function afterRecording(idleSeconds: number) {
  const a = new DotAnimator();
  frames(a, 'recording', 0.8, 0, 1);
  const idle = frames(a, 'idle', 0, 1, idleSeconds);
  return { a, idle, end: 1 + idleSeconds };
}

describe('repeatsLastDrawing', () => {
  it('repeats once the idle pill rests after a recording, and not a frame of its closing before', () => {
    const { idle } = afterRecording(4);
    const firstRepeat = idle.findIndex((f, i) => i > 0 && repeatsLastDrawing(on(idle[i - 1].frame), on(f.frame)));
    expect(firstRepeat).toBeGreaterThan(0);
    const rest = idle[firstRepeat].frame;
    // By then the pill has closed: nothing of the dot, the pop or the voice is left to show.
    expect(idle[firstRepeat].time - 1).toBeGreaterThan(0.5);
    expect(rest.openness).toBeLessThan(1e-4);
    expect(Math.abs(rest.radius - 5)).toBeLessThan(1e-4);
    expect(rest.speech + rest.impulse + rest.popBurst + rest.liquidFront).toBeLessThan(1e-4);
    // And it keeps repeating: the rest does not drift away from the picture drawn first.
    for (const f of idle.slice(firstRepeat)) expect(repeatsLastDrawing(on(rest), on(f.frame))).toBe(true);
  });

  it('repeats from the second frame of a fresh page, whose pill starts at rest', () => {
    const f = frames(new DotAnimator(), 'idle', 0, 0, 2 * STEP);
    expect(repeatsLastDrawing(null, on(f[0].frame))).toBe(false);
    expect(repeatsLastDrawing(on(f[0].frame), on(f[1].frame))).toBe(true);
  });

  it.each<[string, (last: DotFrame, next: DotFrame) => [Drawing, Drawing]]>([
    ['the canvas changed its size', (l, n) => [on(l), { ...on(n), width: 60 }]],
    ['the pixel ratio changed', (l, n) => [on(l, 1), on(n, 1.5)]],
    // From a ratio of 1.2 on, the flow noise shows on the pill and keeps moving.
    ['the pill is drawn large enough for its surface detail', (l, n) => [on(l, 2), on(n, 2)]],
  ])('draws again when %s', (_name, pair) => {
    const { idle } = afterRecording(4);
    const [last, next] = pair(idle[idle.length - 2].frame, idle[idle.length - 1].frame);
    expect(repeatsLastDrawing(last, next)).toBe(false);
  });

  it.each<[string, DotLook, number]>([
    ['open and silent (hovered)', 'recording', 0],
    ['open with a voice', 'recording', 0.5],
  ])('never repeats while the dot is %s: its living outline moves every frame', (_name, look, level) => {
    const { a, end } = afterRecording(4);
    const open = frames(a, look, level, end, 5);
    for (let i = 1; i < open.length; i++) {
      expect(repeatsLastDrawing(on(open[i - 1].frame), on(open[i].frame))).toBe(false);
    }
  });

  it('draws again when a recording starts from the resting pill', () => {
    const { a, idle, end } = afterRecording(4);
    const [first] = frames(a, 'recording', 0, end, STEP);
    expect(repeatsLastDrawing(on(idle[idle.length - 1].frame), on(first.frame))).toBe(false);
  });
});
