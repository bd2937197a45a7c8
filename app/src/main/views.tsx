// The main window's view bundle: the components and the component library, loaded by the
// bootstrap once the store's loads are under way.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { ErrorBoundary } from './ErrorBoundary';
import { AppShell } from './shell/AppShell';

/** Draws the main window into `element`, inside the error boundary. */
export function renderMainWindow(element: HTMLElement): void {
  createRoot(element).render(
    <StrictMode>
      <ErrorBoundary>
        <AppShell />
      </ErrorBoundary>
    </StrictMode>,
  );
}
