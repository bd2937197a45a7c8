// The main window's view bundle: the components and the component library, loaded by the
// bootstrap once the store's loads are under way.
import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { ErrorBoundary } from './ErrorBoundary';
import { AppShell } from './shell/AppShell';

/**
 * Draws the main window into `element`, inside the error boundary. Committed before it returns,
 * so that the frames counted from here on hold the window.
 */
export function renderMainWindow(element: HTMLElement): void {
  const root = createRoot(element);
  flushSync(() =>
    root.render(
      <StrictMode>
        <ErrorBoundary>
          <AppShell />
        </ErrorBoundary>
      </StrictMode>,
    ),
  );
}
