// The overlay's animation loop: smooths the level, steps the animator and draws every frame.
import { DotAnimator, type DotLook } from './dotAnimator';
import { createDotRenderer } from './dotRenderer';

/** Shared between the overlay component and the loop, read on every frame. */
export interface DotFrameState {
  state: DotLook;
  targetLevel: number;
  displayLevel: number;
  afterRender?: () => void;
}

export interface FrameLoop {
  dispose(): void;
}

/** Throws when the renderer cannot be created; the loop does not start then. */
export function startFrameLoop(canvas: HTMLCanvasElement, shared: DotFrameState): FrameLoop {
  const renderer = createDotRenderer(canvas);
  const animator = new DotAnimator();
  let pending = 0;
  let disposed = false;
  const tick = (t: number) => {
    if (disposed) return;
    shared.displayLevel = 0.73 * shared.displayLevel + 0.27 * shared.targetLevel;
    shared.targetLevel *= 0.94;
    const frame = animator.step(shared.state, shared.displayLevel, t / 1000);
    renderer.render(frame, t / 1000);
    shared.afterRender?.();
    pending = requestAnimationFrame(tick);
  };
  pending = requestAnimationFrame(tick);
  return {
    dispose() {
      disposed = true;
      cancelAnimationFrame(pending);
    },
  };
}
