// What the overlay says beside its pill when a press ends without a pasted text: the message of
// the last "runtime:state", for a few seconds, after which the pill stands alone again.

/** How long a message stands beside the pill. */
export const NOTICE_MS = 3000;

/** The pill's own window, logical pixels. */
export const DOT_WIDTH = 52;
export const DOT_HEIGHT = 34;
/** The bubble's margin on either side (between it and the pill, and at the window's edge). */
export const NOTICE_GAP = 2;
/** The bubble wraps its text past this width. */
export const NOTICE_MAX_WIDTH = 320;

/** The message on screen and a count of the messages so far (a repeat of a text counts). */
export interface Notice {
  text: string | null;
  serial: number;
}

export const NO_NOTICE: Notice = { text: null, serial: 0 };

/** The side of the pill the message stands on; the window grows that way. */
export type NoticeSide = 'left' | 'right';

/**
 * After a "runtime:state": its message (any non-empty text) replaces what is shown; a recording
 * starting ends it; any other state leaves it.
 */
export function afterRuntimeState(current: Notice, payload: unknown): Notice {
  const { state, message } = (payload ?? {}) as { state?: unknown; message?: unknown };
  if (typeof message === 'string' && message.trim() !== '') {
    return { text: message, serial: current.serial + 1 };
  }
  if (state === 'recording' && current.text !== null) return { text: null, serial: current.serial };
  return current;
}

/** After the time of message `serial` ran out: ended, unless a later message took its place. */
export function afterNoticeTimeout(current: Notice, serial: number): Notice {
  return current.serial === serial && current.text !== null ? { text: null, serial } : current;
}

/**
 * The window's size for the pill with a bubble of `bubble` beside it: wide enough for both, at
 * least the pill's height, grown by an even number of pixels so that the pill stays centred on
 * its old place.
 */
export function noticeWindowSize(bubble: { width: number; height: number }): { width: number; height: number } {
  const width = DOT_WIDTH + 2 * NOTICE_GAP + Math.ceil(bubble.width);
  const extra = Math.max(0, Math.ceil(bubble.height) - DOT_HEIGHT);
  return { width, height: DOT_HEIGHT + extra + (extra % 2) };
}

/** Whether the overlay's content shows: always, except at rest in show-only mode without a message. */
export function contentShown(showOnly: boolean, atRest: boolean, notice: Notice): boolean {
  return !(showOnly && atRest) || notice.text !== null;
}
