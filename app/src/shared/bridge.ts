// The only module that touches the shell's bridge object. The shell loads /__talvero/bridge.js
// before the page's modules; in a plain browser that script is missing and every page runs
// without native presence.

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export interface WindowPosition {
  x: number;
  y: number;
}

interface TalveroBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (event: BridgeEvent<unknown>) => void): Promise<() => void>;
  label: string;
  outerPosition(): Promise<WindowPosition>;
  startDragging(): Promise<void>;
  minimize(): Promise<void>;
  /** Where offered: cuts the window to `rows`; true when cut (nothing composites). */
  setShape?(rows: Array<[number, number, number, number]>): Promise<boolean>;
  /** Where offered: whether the screen blended the window's clear pixels when the page loaded. */
  composited?: boolean;
  version: string;
}

declare global {
  interface Window {
    __TALVERO__?: TalveroBridge;
  }
}

function bridge(): TalveroBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__TALVERO__;
}

function requireBridge(): TalveroBridge {
  const b = bridge();
  if (!b) throw new Error('no native presence');
  return b;
}

export function hasNativePresence(): boolean {
  return bridge() !== undefined;
}

/** Calls a native command; rejects with the command's error value as the native side sent it. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await requireBridge().invoke(cmd, args)) as T;
}

/** Subscribes to a native event; the handler gets the payload alone. */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return requireBridge().listen(event, (e) => handler(e.payload as T));
}

export async function outerPosition(): Promise<WindowPosition> {
  return requireBridge().outerPosition();
}

export async function startDragging(): Promise<void> {
  return requireBridge().startDragging();
}

export async function minimizeWindow(): Promise<void> {
  return requireBridge().minimize();
}

/** False only where the shell says that nothing blends the window's clear pixels. */
export function isComposited(): boolean {
  return bridge()?.composited !== false;
}

/** Cuts the window to `rows` ([x, y, width, height], logical pixels) where nothing composites. */
export async function setWindowShape(rows: Array<[number, number, number, number]>): Promise<boolean> {
  const b = requireBridge();
  if (!b.setShape) throw new Error('window shapes not offered');
  return b.setShape(rows);
}

export function windowLabel(): string | null {
  return bridge()?.label ?? null;
}

export function appVersion(): string | null {
  return bridge()?.version ?? null;
}
