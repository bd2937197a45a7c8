// The main window's view bundle.
import { AppShell } from './shell/AppShell';

export function MainWindow() {
  return <AppShell />;
}
