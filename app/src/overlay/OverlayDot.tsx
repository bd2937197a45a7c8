// The overlay window's one component: follows the runtime state and the voice level, opens on
// hover, toggles the main window on click and, when allowed, drags the window and remembers
// where it was put. A state's message stands beside the pill for a while (OverlayNotice).
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { invoke, isComposited, listen, outerPosition, setWindowShape, startDragging } from '../shared/bridge';
import type { ShapeRow } from './flatOutline';
import { startFrameLoop, type DotFrameState, type FrameLoop } from './frameLoop';
import { NoiseGate } from './noiseGate';
import { NO_NOTICE, afterNoticeTimeout, afterRuntimeState, contentShown, type Notice, type NoticeSide } from './notice';
import { OverlayNotice, bubbleRows, shiftedRows } from './OverlayNotice';
import './overlay.css';

type RuntimeState = 'idle' | 'recording' | 'transcribing' | 'error';

interface RuntimeStatePayload {
  state: RuntimeState | 'loading';
  message: string | null;
}

interface PeakPayload {
  peak: number;
  rms: number;
}

interface OverlaySettingsPayload {
  freelyMovable: boolean;
  showOnlyWhileRecording: boolean;
}

/** Physical pixels; a smaller shift of the window is no move. */
const MOVE_THRESHOLD = 3;

export function OverlayDot() {
  const [runtimeState, setRuntimeState] = useState<RuntimeState>('idle');
  const [hovered, setHovered] = useState(false);
  const [freelyMovable, setFreelyMovable] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [visible, setVisibleState] = useState(false);
  const [notice, setNoticeState] = useState<Notice>(NO_NOTICE);
  const [side, setSide] = useState<NoticeSide>('right');

  const canvasRef = useRef<HTMLCanvasElement>(null);
  const dotRef = useRef<HTMLDivElement>(null);
  const shared = useRef<DotFrameState>({ state: 'idle', targetLevel: 0, displayLevel: 0 });
  const gate = useRef(new NoiseGate());
  const freelyMovableRef = useRef(false);
  const showOnlyRef = useRef(false);
  const visibleRef = useRef(false);
  const pendingShowRef = useRef(false);
  const lastRuntimeRef = useRef<RuntimeState>('idle');
  const noticeRef = useRef<Notice>(NO_NOTICE);
  const dragOutcomeRef = useRef<Promise<boolean> | null>(null);
  // The resting loop draws again only when told that something it draws from has changed.
  const loopRef = useRef<FrameLoop | null>(null);
  const wakeLoop = () => loopRef.current?.wake();

  // Where nothing composites, the window is cut to the drawn outline and the message's bubble,
  // and to nothing while the content is hidden: its clear pixels would show dark.
  const flatRef = useRef(!isComposited());
  const outlineRef = useRef<ShapeRow[]>([]);
  const sentShapeRef = useRef<string | null>(null);
  const shapeWindow = () => {
    if (!flatRef.current) return;
    const dot = dotRef.current?.getBoundingClientRect();
    const rows = visibleRef.current
      ? [...shiftedRows(outlineRef.current, Math.round(dot?.left ?? 0), Math.round(dot?.top ?? 0)), ...bubbleRows()]
      : [];
    // A resized window clips anew what it was given: its size is part of what was sent.
    const key = JSON.stringify([window.innerWidth, window.innerHeight, rows]);
    if (key === sentShapeRef.current) return;
    sentShapeRef.current = key;
    setWindowShape(rows).catch((error) => console.warn('[overlay] window shape failed', error));
  };

  const setVisible = (value: boolean) => {
    visibleRef.current = value;
    setVisibleState(value);
    shapeWindow();
  };

  const setNotice = (next: Notice) => {
    noticeRef.current = next;
    setNoticeState(next);
  };

  const atRest = () => lastRuntimeRef.current === 'idle';

  // The content shows one frame after the first open frame, not with an earlier picture. Where
  // nothing composites, the hidden content's window is cut to nothing and its view draws no
  // frame until shown: the content shows at once there, and the next frames draw the dot.
  const revealAfterAFrame = () => {
    if (flatRef.current) {
      pendingShowRef.current = false;
      setVisible(true);
      return;
    }
    setVisible(false);
    pendingShowRef.current = true;
    wakeLoop();
  };

  const applySettings = (movable: boolean, showOnly: boolean) => {
    freelyMovableRef.current = movable;
    setFreelyMovable(movable);
    showOnlyRef.current = showOnly;
    if (!showOnly) pendingShowRef.current = false;
    if (showOnly && !atRest() && !visibleRef.current) {
      revealAfterAFrame();
      return;
    }
    setVisible(contentShown(showOnly, atRest(), noticeRef.current));
  };

  const onRuntimeState = (payload: RuntimeStatePayload) => {
    // A press while the model loads says so; the overlay stays at rest.
    const state = payload.state === 'loading' ? 'idle' : payload.state;
    lastRuntimeRef.current = state;
    if (state === 'recording') {
      shared.current.state = 'recording';
      gate.current.reset();
      shared.current.targetLevel = 0;
      shared.current.displayLevel = 0;
      if (showOnlyRef.current) revealAfterAFrame();
    } else if (showOnlyRef.current && state === 'idle') {
      pendingShowRef.current = false;
      setVisible(false);
    }
    const next = afterRuntimeState(noticeRef.current, payload);
    if (next !== noticeRef.current) {
      setNotice(next);
      if (next.text !== null) setVisible(true);
    }
    wakeLoop();
    setRuntimeState(state);
  };

  const onNoticeEnd = (serial: number) => {
    const next = afterNoticeTimeout(noticeRef.current, serial);
    if (next === noticeRef.current) return;
    setNotice(next);
    if (showOnlyRef.current && atRest()) {
      pendingShowRef.current = false;
      setVisible(false);
    }
  };

  const onPeak = ({ peak, rms }: PeakPayload) => {
    const level = gate.current.push(peak, rms);
    shared.current.targetLevel = Math.max(0.72 * shared.current.targetLevel, level);
    wakeLoop();
  };

  // Settings once, then the three events for the page's life.
  useEffect(() => {
    let live = true;
    invoke<Record<string, unknown> | null>('settings_load').then(
      // No settings file yet answers null: both settings are off then.
      (settings) => {
        if (live) {
          applySettings(
            settings?.overlay_freely_movable === true,
            settings?.overlay_show_only_while_recording === true,
          );
        }
      },
      (error) => {
        console.warn('[overlay] settings_load failed', error);
        if (live) applySettings(false, false);
      },
    );
    const subscriptions = [
      listen<RuntimeStatePayload>('runtime:state', (p) => live && onRuntimeState(p)),
      listen<PeakPayload>('runtime:peak', (p) => live && onPeak(p)),
      listen<OverlaySettingsPayload>(
        'overlay:settings-changed',
        (p) => live && applySettings(p.freelyMovable === true, p.showOnlyWhileRecording === true),
      ),
    ];
    for (const s of subscriptions) s.catch((error) => console.warn('[overlay] listen failed', error));
    window.addEventListener('resize', shapeWindow);
    return () => {
      live = false;
      window.removeEventListener('resize', shapeWindow);
      for (const s of subscriptions) s.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  // The look: open while recording or hovered.
  useEffect(() => {
    shared.current.state = runtimeState === 'recording' || hovered ? 'recording' : 'idle';
    wakeLoop();
  }, [runtimeState, hovered]);

  // Drawing, and the reveal one frame after the first open frame.
  useEffect(() => {
    const frameState = shared.current;
    frameState.afterRender = () => {
      if (!pendingShowRef.current) return;
      pendingShowRef.current = false;
      requestAnimationFrame(() => {
        if (showOnlyRef.current && !atRest()) setVisible(true);
      });
    };
    const onFlatOutline = (rows: ShapeRow[]) => {
      outlineRef.current = rows;
      shapeWindow();
    };
    // Flat or composited, as the screen blends clear pixels now; again when that changes.
    const draw = () => {
      loopRef.current?.dispose();
      loopRef.current = null;
      sentShapeRef.current = null;
      try {
        if (canvasRef.current) {
          loopRef.current = startFrameLoop(
            canvasRef.current,
            frameState,
            flatRef.current ? onFlatOutline : undefined,
          );
        }
      } catch (error) {
        console.error('[overlay] Dot-Renderer nicht verfügbar:', error);
      }
      shapeWindow();
    };
    draw();
    let live = true;
    const compositing = listen<{ composited: boolean }>('window:composited-changed', (p) => {
      if (!live || flatRef.current === !p.composited) return;
      flatRef.current = !p.composited;
      draw();
      if (pendingShowRef.current) revealAfterAFrame();
    });
    compositing.catch((error) => console.warn('[overlay] listen failed', error));
    return () => {
      live = false;
      compositing.then((unlisten) => unlisten()).catch(() => {});
      loopRef.current?.dispose();
      loopRef.current = null;
      frameState.afterRender = undefined;
    };
  }, []);

  const onMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (!freelyMovableRef.current || event.button !== 0) {
      dragOutcomeRef.current = null;
      return;
    }
    event.preventDefault();
    dragOutcomeRef.current = dragAndRemember(() => setDragging(true));
    dragOutcomeRef.current.finally(() => setDragging(false)).catch(() => {});
  };

  const onClick = async () => {
    const outcome = dragOutcomeRef.current;
    dragOutcomeRef.current = null;
    const moved = outcome ? await outcome : false;
    if (!moved) invoke('toggle_main_window').catch(() => {});
  };

  return (
    <div
      className={flatRef.current ? 'overlay is-flat' : 'overlay'}
      data-side={side}
      style={{ visibility: visible ? 'visible' : 'hidden' }}
    >
      <div
        ref={dotRef}
        role="button"
        tabIndex={-1}
        aria-label="Talvero Overlay"
        className="overlay-dot"
        data-runtime-state={runtimeState}
        onMouseEnter={() => setHovered(true)}
        onMouseLeave={() => setHovered(false)}
        onMouseDown={onMouseDown}
        onClick={onClick}
        style={{ cursor: freelyMovable ? (dragging ? 'grabbing' : 'grab') : 'pointer' }}
      >
        <canvas ref={canvasRef} />
      </div>
      <OverlayNotice notice={notice} onSide={setSide} onEnd={onNoticeEnd} onLayout={shapeWindow} />
    </div>
  );
}

/** Drags the window; resolves to whether it moved (a failure anywhere counts as no move). */
async function dragAndRemember(onDragStart: () => void): Promise<boolean> {
  try {
    const startRequest = outerPosition();
    onDragStart();
    const [start] = await Promise.all([startRequest, startDragging()]);
    const end = await outerPosition();
    const moved =
      Math.abs(end.x - start.x) >= MOVE_THRESHOLD || Math.abs(end.y - start.y) >= MOVE_THRESHOLD;
    if (moved) {
      await invoke('settings_patch', {
        patch: { overlay_position_x: end.x, overlay_position_y: end.y },
      });
    }
    return moved;
  } catch (error) {
    console.warn('[overlay] window drag failed', error);
    return false;
  }
}
