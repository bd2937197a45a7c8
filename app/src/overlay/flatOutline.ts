// Where nothing composites the overlay's window, its clear and half-clear pixels show dark
// instead of the desktop. The dot is drawn flat then (its pill-to-disc outline without the voice's
// ripple, opaque to the edge of its rim, without light around it) and the window is cut to that
// outline, which this module computes as the shader does.
import { IDLE_RADIUS, type DotFrame } from './dotAnimator';
import { drawnRadius } from './dotRenderer';

/** Device pixels; far below what a frame near the rest moves the outline by. */
const EDGE_TOLERANCE = 1e-3;

/** One row of the window's shape: [x, y, width, height] in logical pixels. */
export type ShapeRow = [number, number, number, number];

/**
 * The flat outline's signed distance (device pixels, negative inside the body) at `(dx, dy)`
 * from the canvas centre, and the width of the rim drawn beyond it.
 */
export function flatDistance(frame: DotFrame, dx: number, dy: number, ratio: number) {
  const R = Math.max(drawnRadius(frame.radius, frame.openness) * ratio, 0.001);
  const ir = IDLE_RADIUS * ratio;
  const halfLength = ir * 3 * (1 - 0.06 * frame.popTension);
  const sx = dx / (1.8 * ir);
  const swell = Math.exp(-sx * sx);
  const pillR = ir * 0.6 * (1 + 0.1 * frame.popTension) * (1 + 0.22 * frame.liquidBloom * swell);
  const pillDistance = Math.hypot(dx - Math.min(halfLength, Math.max(-halfLength, dx)), dy) - pillR;
  const open = Math.min(1, Math.max(0, frame.openness));
  const distance = pillDistance + (Math.hypot(dx, dy) - R - pillDistance) * open;
  return { distance, rimWidth: Math.max(1.5, 0.075 * R) };
}

/**
 * The rows of the logical pixels whose centres lie within the flat outline and its rim, on a
 * canvas of `width` x `height` logical pixels. The shader paints a little beyond that, so every
 * pixel of the shape is opaque.
 */
export function flatOutline(frame: DotFrame, width: number, height: number, ratio: number): ShapeRow[] {
  const rows: ShapeRow[] = [];
  for (let y = 0; y < height; ++y) {
    let first = -1;
    let last = -1;
    for (let x = 0; x < width; ++x) {
      const dx = (x + 0.5 - width / 2) * ratio;
      const dy = (y + 0.5 - height / 2) * ratio;
      const { distance, rimWidth } = flatDistance(frame, dx, dy, ratio);
      // A centre that lies on the rim's edge stays out, also for a pill a hair from its rest.
      if (distance >= rimWidth - EDGE_TOLERANCE) continue;
      if (first < 0) first = x;
      last = x;
    }
    if (first >= 0) rows.push([first, y, last - first + 1, 1]);
  }
  return rows;
}
