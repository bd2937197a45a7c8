// Bootstrap of the main window's page. This entry holds no component code: it starts the store's
// loads as soon as the page runs, while the view bundle (preloaded with the page, and with it the
// component library) is still arriving and being compiled.
import { setActiveDataSource } from '../data/activeDataSource';
import { nativeDataSource } from '../data/nativeDataSource';
import { hasNativePresence, invoke, listen } from '../shared/bridge';
import { logDiagnostic, installDiagnostics } from '../shared/diagnostics';
import { errorText } from '../shared/errors';
import { uiStore } from '../store/uiStore';
import '@fontsource-variable/inter';
import './main.css';

const WARMING_CLASS = 'window-warming';
const WARMING_FALLBACK_MS = 4000;
// The font's files are in the bundle: a load that takes longer has hung, and the page draws with
// the fallback before the shell's show time-out (3.5 s) would show it undrawn.
const FONT_WAIT_MS = 3000;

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

// The page's font, loaded before the first layout: text laid out while it still loads goes
// through the fallback fonts' lookups and is laid out and drawn again once it has come.
function pageFontLoaded(): Promise<unknown> {
  const loaded = document.fonts.load('14px "Inter Variable"', 'Talvero').catch(() => []);
  return Promise.race([loaded, new Promise((resolve) => setTimeout(resolve, FONT_WAIT_MS))]);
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
    // Asked for first, so that its module tasks queue ahead of the history's answer, which takes
    // the page's thread for a while once it arrives. A failure is met where it is awaited.
    const views = import('./views');
    views.catch(() => {});
    const font = pageFontLoaded();
    if (native) {
      setActiveDataSource(nativeDataSource);
      // Subscribed before the first history_load is sent: a dictation saved while it reads the
      // file is kept beside its list, so none is missing from it.
      await Promise.all([
        listen('runtime:transcript', (payload) => uiStore.showDictation(payload)),
        listen('history:pruned', () => uiStore.reloadHistory()),
        listen('profile:changed', () => uiStore.reloadProfile()),
      ]);
    }
    // The data is read while the views' bundle loads.
    void uiStore.initialLoad();
    const [{ renderMainWindow }] = await Promise.all([views, font]);
    renderMainWindow(rootElement());
    if (native) reportFirstFrame();
    else endWarming();
  } catch (error) {
    logDiagnostic('error', `bootstrap failed: ${errorText(error)}`);
    endWarming();
    // A crash screen that cannot load either ends in the unhandled-rejection log.
    const { renderCrashScreen } = await import('./crashScreenRoot');
    renderCrashScreen();
  }
}

bootstrap();
