import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installDiagnostics } from '../shared/diagnostics';
import { CorrectionWindow } from './CorrectionWindow';
import '@fontsource-variable/inter';
import './correction.css';

installDiagnostics('correction');
createRoot(document.getElementById('correction-root')!).render(
  <StrictMode>
    <CorrectionWindow />
  </StrictMode>,
);
