// Forwards a page's diagnostics into the session log (tag "ui:<level>"), inside the shell only.
import { hasNativePresence, invoke } from './bridge';
import { errorText } from './errors';

export type DiagnosticLevel = 'info' | 'warn' | 'error';

export function logDiagnostic(level: DiagnosticLevel, message: string, context?: string): void {
  if (!hasNativePresence()) return;
  // Diagnostics never raise further errors.
  invoke('diagnostics_log', { level, message, context: context ?? null }).catch(() => {});
}

let installed = false;

export function installDiagnostics(label: string): void {
  if (!hasNativePresence() || installed) return;
  installed = true;
  logDiagnostic('info', `${label} window mounted`);
  window.addEventListener('error', (event: ErrorEvent) => {
    const stack = event.error instanceof Error ? event.error.stack : undefined;
    logDiagnostic('error', event.message || 'window error', stack);
  });
  window.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    const reason: unknown = event.reason;
    if (reason instanceof Error) {
      logDiagnostic('error', `unhandled rejection: ${reason.message}`, reason.stack);
    } else {
      logDiagnostic('error', `unhandled rejection: ${errorText(reason)}`);
    }
  });
}
