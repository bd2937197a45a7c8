// The main window's view bundle. Loading it starts the store's initial load at once.
import { loadFailureNotice, uiStore } from '../store/uiStore';
import { useUiState } from '../store/useUiStore';
import { dragWindowOnPress } from '../shared/windowDrag';

uiStore.initialLoad();

export function MainWindow() {
  const state = useUiState();
  return (
    <main
      className="app-shell"
      data-store-status={state.status}
      data-history-count={state.history.length}
      onMouseDown={dragWindowOnPress}
    >
      <h1 className="app-shell-title">Talvero</h1>
      <LoadFailure notice={loadFailureNotice(state)} />
    </main>
  );
}

function LoadFailure({ notice }: { notice: string | null }) {
  if (notice === null) return null;
  return (
    <p className="app-shell-notice" role="alert">
      {notice}{' '}
      <button type="button" onClick={() => void uiStore.initialLoad()}>
        Erneut laden
      </button>
    </p>
  );
}
