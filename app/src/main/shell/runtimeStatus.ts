// The engine's state as the status card shows it, and how answers and events change it.

export type RuntimeState = 'loading' | 'idle' | 'recording' | 'transcribing' | 'error';

export interface RuntimeStatus {
  status: RuntimeState;
  message: string | null;
}

/** The status with the last message a press ended with (`afterStateNotice`), as the card shows it. */
export interface RuntimeView extends RuntimeStatus {
  notice: string | null;
}

export const STARTING: RuntimeStatus = { status: 'loading', message: 'Talvero macht sich bereit.' };
export const NOT_SET_UP = 'Talvero muss noch eingerichtet werden.';
/** The native side's sentence for an engine that found no X display (the web shell on a server). */
export const NO_DISPLAY =
  'Diktieren braucht eine X11-Sitzung: Talvero findet keine X-Anzeige. Verlauf, Wörterbuch und Einstellungen funktionieren trotzdem.';

/** The engine failed for want of an X display: nothing to install or repair. */
export const lacksDisplay = (status: RuntimeStatus): boolean => status.status === 'error' && status.message === NO_DISPLAY;

const STATES: readonly RuntimeState[] = ['loading', 'idle', 'recording', 'transcribing', 'error'];

const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);

/** What a poll answer does: null = poll again; otherwise the status to set (polling ends). */
export function afterPollAnswer(current: RuntimeStatus, answer: unknown): RuntimeStatus | null {
  const { ready, error } = (answer ?? {}) as { ready?: unknown; error?: unknown };
  if (typeof error === 'string' && error !== '') return { status: 'error', message: error };
  if (ready === true) return current.status === 'loading' ? { status: 'idle', message: null } : current;
  return null;
}

export function afterStateEvent(current: RuntimeStatus, payload: unknown): RuntimeStatus {
  const { state, message } = (payload ?? {}) as { state?: unknown; message?: unknown };
  if (!STATES.includes(state as RuntimeState)) return current;
  const status = state as RuntimeState;
  return { status, message: status === 'loading' || status === 'error' ? text(message) : null };
}

export function afterReadyEvent(current: RuntimeStatus): RuntimeStatus {
  return current.status === 'error' ? current : { status: 'idle', message: null };
}

export function afterLoadingEvent(current: RuntimeStatus, payload: unknown): RuntimeStatus {
  if (current.status !== 'loading' && current.status !== 'error') return current;
  const { message } = (payload ?? {}) as { message?: unknown };
  return { status: 'loading', message: text(message) };
}

export const STATUS_LABELS: Record<RuntimeState, string> = {
  loading: 'Startet',
  idle: 'Bereit',
  recording: 'Aufnahme',
  transcribing: 'Arbeitet',
  error: 'Nicht bereit',
};

export function statusCardTitle(status: RuntimeStatus): string | undefined {
  if (status.status !== 'error') return undefined;
  return status.message || NOT_SET_UP;
}

/**
 * The last message a press ended with, which the status card shows under its label: a
 * "runtime:state" with a message sets it (an error's goes to the tooltip instead), a recording
 * that starts ends it, and so does the engine becoming ready (a press while it loaded).
 */
export function afterStateNotice(current: string | null, payload: unknown): string | null {
  const { state, message } = (payload ?? {}) as { state?: unknown; message?: unknown };
  if (state === 'error' || state === 'recording') return null;
  if (!STATES.includes(state as RuntimeState)) return current;
  return typeof message === 'string' && message.trim() !== '' ? message : current;
}
