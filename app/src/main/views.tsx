// The main window's view bundle. Loading it starts the store's initial load at once.
import { uiStore } from '../store/uiStore';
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
    </main>
  );
}
