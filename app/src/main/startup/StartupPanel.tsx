import './startup.css';
import { WORDMARK_SRC } from '../shell/Sidebar';

export function StartupPanel() {
  return (
    <section className="startup-panel startup-panel--warm" aria-label="Startzustand" aria-live="polite">
      <div className="startup-warm-brand">
        <img src={WORDMARK_SRC} alt="Talvero" draggable={false} />
      </div>
      <h1 className="sr-only">Talvero macht sich bereit</h1>
      <p className="startup-warm-line">macht sich bereit</p>
    </section>
  );
}
