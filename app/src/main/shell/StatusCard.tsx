import { STATUS_LABELS, statusCardTitle, type RuntimeStatus } from './runtimeStatus';

export function StatusCard({ runtime }: { runtime: RuntimeStatus }) {
  return (
    <div
      className={`ready-card ready-card--${runtime.status}`}
      aria-live="polite"
      title={statusCardTitle(runtime)}
    >
      <span className="ready-dot" aria-hidden />
      <span className="ready-label">{STATUS_LABELS[runtime.status]}</span>
    </div>
  );
}
