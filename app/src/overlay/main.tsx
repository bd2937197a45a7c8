import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installDiagnostics } from '../shared/diagnostics';
import { OverlayDot } from './OverlayDot';

installDiagnostics('overlay');
createRoot(document.getElementById('overlay-root')!).render(
  <StrictMode>
    <OverlayDot />
  </StrictMode>,
);
