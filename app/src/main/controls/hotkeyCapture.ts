// Pure rules of the hotkey capture.

export const CAPTURE_WAITING = 'Warte auf deine Eingabe …';
export const CAPTURE_FAILED = 'Hotkey konnte nicht gelesen werden.';
// A lone left click as the record hotkey would start a recording (and a paste) with every click.
export const LONE_LEFT_CLICK_REFUSED = 'Die linke Maustaste allein geht nicht. Nimm eine Taste dazu.';

export function captureIdFor(reactId: string): string {
  return `hotkey-${reactId.replace(/[^A-Za-z0-9-]/g, '')}`;
}

export function singleMouseWarning(tokens: readonly string[]): string | null {
  if (tokens.length !== 1) return null;
  if (tokens[0] === 'mouse-left') return 'Jeder normale Linksklick startet dann die Aufnahme.';
  if (tokens[0] === 'mouse-right') return 'Jeder normale Rechtsklick startet dann die Aufnahme.';
  return null;
}

export function isLoneLeftClick(tokens: unknown): boolean {
  return Array.isArray(tokens) && tokens.length === 1 && tokens[0] === 'mouse-left';
}

export interface CapturePayload {
  captureId?: unknown;
  label?: unknown;
  tokens?: unknown;
}

export const tokenList = (tokens: unknown): string[] =>
  Array.isArray(tokens) ? tokens.filter((t): t is string => typeof t === 'string') : [];
