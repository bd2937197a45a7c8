import { STATUS_LABELS, statusCardTitle, type RuntimeView } from './runtimeStatus';

export function StatusCard({ runtime }: { runtime: RuntimeView }) {
  return (
    <div
      className={`ready-card ready-card--${runtime.status}`}
      aria-live="polite"
      title={statusCardTitle(runtime)}
    >
      <span className="ready-dot" aria-hidden />
      <span className="ready-text">
        <span className="ready-label">{STATUS_LABELS[runtime.status]}</span>
        {runtime.notice !== null && <span className="ready-notice">{runtime.notice}</span>}
      </span>
    </div>
  );
}
