import { dragWindowOnPress } from '../shared/windowDrag';

export function CrashScreen() {
  return (
    <div className="crash-screen" onMouseDown={dragWindowOnPress}>
      <section className="install-card" aria-label="Fehler in der Oberflaeche">
        <h1>Talvero</h1>
        <p>Ups, da ist ein Fehler passiert. Bitte lade die Oberfläche neu.</p>
        <button
          type="button"
          className="primary-action"
          data-no-drag
          onClick={() => window.location.reload()}
        >
          Neu laden
        </button>
      </section>
    </div>
  );
}
