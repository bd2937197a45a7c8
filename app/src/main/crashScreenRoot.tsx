// The crash screen of a failed bootstrap, in a root of its own: it loads apart from the view
// bundle, which may be what failed.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { CrashScreen } from './CrashScreen';

export function renderCrashScreen(): void {
  let element = document.getElementById('root');
  if (!element) {
    element = document.createElement('div');
    element.id = 'root';
    document.body.appendChild(element);
  }
  createRoot(element).render(
    <StrictMode>
      <CrashScreen />
    </StrictMode>,
  );
}
