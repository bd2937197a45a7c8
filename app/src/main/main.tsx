// Bootstrap of the main window's page.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { setActiveDataSource } from '../data/activeDataSource';
import { hasNativePresence, invoke, listen } from '../shared/bridge';
import { logDiagnostic, installDiagnostics } from '../shared/diagnostics';
import { errorText } from '../shared/errors';
import { uiStore } from '../store/uiStore';
import { CrashScreen } from './CrashScreen';
import { ErrorBoundary } from './ErrorBoundary';
import '@fontsource-variable/inter';
import './main.css';

const WARMING_CLASS = 'window-warming';
const WARMING_FALLBACK_MS = 4000;

const html = document.documentElement;
const endWarming = () => html.classList.remove(WARMING_CLASS);

function afterTwoFrames(callback: () => void) {
  requestAnimationFrame(() => requestAnimationFrame(callback));
}

function reportFirstFrame() {
  afterTwoFrames(() => {
    invoke('main_window_ready')
      .catch((error) => logDiagnostic('warn', `main_window_ready failed: ${errorText(error)}`))
      .finally(endWarming);
  });
  setTimeout(endWarming, WARMING_FALLBACK_MS);
}

function rootElement(): HTMLElement {
  const element = document.getElementById('root');
  if (!element) throw new Error('root element #root is missing');
  return element;
}

async function bootstrap() {
  installDiagnostics('main');
  const native = hasNativePresence();
  if (native) html.classList.add(WARMING_CLASS);
  try {
    if (native) {
      const { nativeDataSource } = await import('../data/nativeDataSource');
      setActiveDataSource(nativeDataSource);
      await Promise.all([
        listen('runtime:transcript', () => uiStore.reloadHistory()),
        listen('history:pruned', () => uiStore.reloadHistory()),
        listen('profile:changed', () => uiStore.reloadProfile()),
      ]);
    }
    // The data is read while the views' bundle loads.
    void uiStore.initialLoad();
    const { MainWindow } = await import('./views');
    createRoot(rootElement()).render(
      <StrictMode>
        <ErrorBoundary>
          <MainWindow />
        </ErrorBoundary>
      </StrictMode>,
    );
    if (native) reportFirstFrame();
    else endWarming();
  } catch (error) {
    logDiagnostic('error', `bootstrap failed: ${errorText(error)}`);
    endWarming();
    showCrashScreen();
  }
}

function showCrashScreen() {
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

bootstrap();
