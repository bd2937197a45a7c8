// The overlay's animation loop: smooths the level, steps the animator and draws each frame that
// changes the picture. Once the idle pill rests it asks for no more frames until woken.
import { DotAnimator, type DotLook } from './dotAnimator';
import { createDotRenderer } from './dotRenderer';
import { flatOutline, type ShapeRow } from './flatOutline';
import { repeatsLastDrawing, type Drawing } from './restingDrawing';

/** Shared between the overlay component and the loop, read on every frame. */
export interface DotFrameState {
  state: DotLook;
  targetLevel: number;
  displayLevel: number;
  afterRender?: () => void;
}

export interface FrameLoop {
  /** The look, the level or what waits for a drawn frame changed: draw from the next frame on. */
  wake(): void;
  dispose(): void;
}

/**
 * Throws when the renderer cannot be created; the loop does not start then. With
 * `onFlatOutline` the dot is drawn for a window that nothing composites, and the starting frame's
 * outline, then each drawn frame's, goes to it.
 */
export function startFrameLoop(
  canvas: HTMLCanvasElement,
  shared: DotFrameState,
  onFlatOutline?: (rows: ShapeRow[]) => void,
): FrameLoop {
  const renderer = createDotRenderer(canvas, onFlatOutline !== undefined);
  const animator = new DotAnimator();
  let pending = 0;
  let disposed = false;
  // A woken loop draws its first frame even when it repeats the picture: `afterRender` may wait.
  let mustDraw = true;
  let last: Drawing | null = null;
  const tick = (t: number) => {
    pending = 0;
    if (disposed) return;
    shared.displayLevel = 0.73 * shared.displayLevel + 0.27 * shared.targetLevel;
    shared.targetLevel *= 0.94;
    const frame = animator.step(shared.state, shared.displayLevel, t / 1000);
    const next: Drawing = { frame, ...renderer.surface() };
    if (!mustDraw && repeatsLastDrawing(last, next)) return;
    mustDraw = false;
    renderer.render(frame, t / 1000, next);
    onFlatOutline?.(flatOutline(frame, canvas.clientWidth, canvas.clientHeight, next.ratio));
    last = next;
    shared.afterRender?.();
    pending = requestAnimationFrame(tick);
  };
  const request = () => {
    if (!pending && !disposed) pending = requestAnimationFrame(tick);
  };
  // The outline goes out before the first frame: a window cut to nothing is not visible, and its
  // view would never draw the frame that tells the outline.
  onFlatOutline?.(
    flatOutline(animator.current(), canvas.clientWidth, canvas.clientHeight, renderer.surface().ratio),
  );
  request();
  return {
    wake() {
      mustDraw = true;
      request();
    },
    dispose() {
      disposed = true;
      cancelAnimationFrame(pending);
    },
  };
}
