// The main window's view bundle. Loading it starts the store's initial load at once.
import { uiStore } from '../store/uiStore';
import { AppShell } from './shell/AppShell';

uiStore.initialLoad();

export function MainWindow() {
  return <AppShell />;
}
