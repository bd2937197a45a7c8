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
      {/* Always there, empty without a note, so the card keeps its height when the note goes. */}
      <p className="install-status-note" aria-live="polite">
        {line.note}
        {line.note !== null && line.note !== '' && <Spinner />}
      </p>
    </>
  );
}
