import { describe, expect, it } from 'vitest';
import { RESTING_PILL, type DotFrame } from './dotAnimator';
import { flatOutline, type ShapeRow } from './flatOutline';

const frame = (values: Partial<DotFrame>): DotFrame => ({
  ...RESTING_PILL,
  shapePhase: 0,
  flowPhase: 0,
  wavePhase: 0,
  ...values,
});

/** Whether the logical pixel (x, y) is in the shape. */
const inShape = (rows: ShapeRow[], x: number, y: number) =>
  rows.some(([rx, ry, w, h]) => x >= rx && x < rx + w && y >= ry && y < ry + h);

describe('flatOutline', () => {
  it('cuts the resting pill to its 36 x 6 body and the rim of 1.5 pixels around it', () => {
    const rows = flatOutline(frame({}), 52, 34, 1);
    expect(rows.map(([, y]) => y)).toEqual([13, 14, 15, 16, 17, 18, 19, 20]);
    // The middle rows: the segment of half length 15 and ends of radius 3, plus the rim.
    expect(rows.find(([, y]) => y === 16)).toEqual([7, 16, 38, 1]);
    expect(rows.find(([, y]) => y === 17)).toEqual([7, 17, 38, 1]);
    // Nothing of the clear area around it, where the window showed dark.
    for (const [x, y] of [[0, 0], [26, 5], [26, 28], [3, 17], [48, 17], [26, 12], [26, 21]]) {
      expect(inShape(rows, x, y), `${x},${y}`).toBe(false);
    }
  });

  it('cuts the open dot to a disc of its drawn radius and rim, whatever the voice does', () => {
    for (const voice of [{}, { speech: 1, impulse: 1, deform: 0.3, energy: 1 }]) {
      const rows = flatOutline(frame({ radius: 18, openness: 1, ...voice }), 52, 34, 1);
      for (let y = 0; y < 34; ++y) {
        for (let x = 0; x < 52; ++x) {
          const r = Math.hypot(x + 0.5 - 26, y + 0.5 - 17);
          // Drawn radius 13 and a rim of 1.5: the disc of radius 14.5.
          if (r < 14.3) expect(inShape(rows, x, y), `${x},${y} inside`).toBe(true);
          if (r > 14.7) expect(inShape(rows, x, y), `${x},${y} outside`).toBe(false);
        }
      }
    }
  });

  it('follows the pop from the pill to the disc one span a row, within the canvas', () => {
    let lastHeight = 0;
    for (const openness of [0, 0.25, 0.5, 0.75, 1]) {
      const rows = flatOutline(frame({ radius: 5 + 13 * openness, openness, popTension: 0.66 }), 52, 34, 1);
      expect(new Set(rows.map(([, y]) => y)).size).toBe(rows.length);
      for (const [x, y, w, h] of rows) {
        expect(x).toBeGreaterThanOrEqual(0);
        expect(x + w).toBeLessThanOrEqual(52);
        expect([y >= 0 && y < 34, h]).toEqual([true, 1]);
      }
      expect(rows.length).toBeGreaterThan(lastHeight);
      lastHeight = rows.length;
    }
  });

  it('keeps the logical size on a canvas drawn at a pixel ratio of 2', () => {
    const rows = flatOutline(frame({ radius: 18, openness: 1 }), 52, 34, 2);
    const middle = rows.find(([, y]) => y === 17)!;
    // Drawn radius 13 logical pixels; the rim stays at least 1.5 device pixels.
    expect(middle[2]).toBeGreaterThanOrEqual(27);
    expect(middle[2]).toBeLessThanOrEqual(30);
  });
});
