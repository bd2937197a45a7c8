// Whether the overlay's next frame would look like the one on its canvas. Only the settled idle
// pill repeats: everything else moves, and the shape, flow and wave phases grow every frame and
// show whenever the dot is open, speaks, glows, or is drawn large enough for its surface detail.
import { RESTING_PILL, type DotFrame } from './dotAnimator';
import { drawnRadius, type DotSurface } from './dotRenderer';

/** A frame and the canvas it is drawn on, in device pixels. */
export interface Drawing extends DotSurface {
  frame: DotFrame;
}

const REST_KEYS = Object.keys(RESTING_PILL) as Array<keyof typeof RESTING_PILL>;

/** Closer to the rest than this, a value moves no pixel by a visible fraction of a step. */
const REST_TOLERANCE = 1e-5;
/** The shader lays its flow noise over the surface from this drawn radius (device pixels) on. */
const SURFACE_DETAIL_RADIUS = 6;

/**
 * The pill at rest: its picture does not depend on the phases (closed, silent, no pop, too
 * small for surface detail; the faint light of its resting energy stays below half an 8-bit
 * step).
 */
export function isRestingPill({ frame, ratio }: Drawing): boolean {
  if (drawnRadius(frame.radius, frame.openness) * ratio > SURFACE_DETAIL_RADIUS) return false;
  return REST_KEYS.every((key) => Math.abs(frame[key] - RESTING_PILL[key]) <= REST_TOLERANCE);
}

/** True when drawing `next` would show what `last`, the canvas's picture, shows. */
export function repeatsLastDrawing(last: Drawing | null, next: Drawing): boolean {
  if (!last) return false;
  if (last.width !== next.width || last.height !== next.height || last.ratio !== next.ratio) {
    return false;
  }
  return isRestingPill(last) && isRestingPill(next);
}
