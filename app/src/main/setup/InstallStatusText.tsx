import type { InstallStatusLine } from './progressModel';

const Spinner = () => <span className="install-spinner" aria-hidden />;

export function InstallStatusText({ line }: { line: InstallStatusLine }) {
  return (
    <>
      <p className="install-status-copy install-status-line">
        <strong>{line.percent}</strong>
        {line.middle !== null && <span> · {line.middle}</span>}
        {line.eta !== null && <span> · {line.eta}</span>}
        {line.spinner && <Spinner />}
      </p>
      {line.note !== null && (
        <p className="install-status-note" aria-live="polite">
          {line.note}
          {line.note !== '' && <Spinner />}
        </p>
      )}
    </>
  );
}
