/**
 * Text form of an error value from a native command or from the page itself: a German or
 * English sentence stays as it is, a data-file error {kind, message} reads "io: ..." or
 * "parse: ...", like its native text form.
 */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object') {
    const { kind, message } = error as { kind?: unknown; message?: unknown };
    if (typeof message === 'string') {
      return typeof kind === 'string' ? `${kind.toLowerCase()}: ${message}` : message;
    }
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

/** Wraps a non-error failure into an Error that carries its text. */
export function toError(error: unknown): Error {
  return error instanceof Error ? error : new Error(errorText(error));
}
