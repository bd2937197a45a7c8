// The main window: sidebar, close button and one view at a time, with the start-up panel over
// the home view, plus the page-wide rules (runtime status, drag, autostart, restart).
import * as Tooltip from '@radix-ui/react-tooltip';
import { startTransition, useCallback, useEffect, useState } from 'react';
import { hasNativePresence } from '../../shared/bridge';
import { installWindowDrag } from '../../shared/windowDrag';
import { toError } from '../../shared/errors';
import { loadFailureNotice, offersSettingsSetAside, uiStore } from '../../store/uiStore';
import { useHistory, useProfile, useSettings, useUiState } from '../../store/useUiStore';
import { HistoryView } from '../history/HistoryView';
import { StartView } from '../home/StartView';
import { SettingsView, type SettingsSection } from '../settings/SettingsView';
import { useSetupInstall } from '../setup/useSetupInstall';
import { StartupPanel } from '../startup/StartupPanel';
import { setupBusy, startupFlags } from '../startup/startupFlags';
import { VocabularyView } from '../vocabulary/VocabularyView';
import { BrandEditor } from './BrandEditor';
import { readBrandLayout, writeBrandLayout, type BrandLayout } from './brandLayout';
import { RepairOverlay } from './RepairOverlay';
import { Sidebar, type View } from './Sidebar';
import { useAppRestart } from './useAppRestart';
import { useAutostartSync } from './useAutostartSync';
import { useHandOver } from './useHandOver';
import { useHold } from './useHold';
import { lacksDisplay } from './runtimeStatus';
import { useRuntimeStatus } from './useRuntimeStatus';
import { useWelcomeIntro } from './useWelcomeIntro';
import { WindowCloseButton } from './WindowCloseButton';
import '../controls/controls.css';
import './shell.css';

export const SETUP_DONE_HOLD_MS = 1800;

const brandEditRequested = () => new URLSearchParams(window.location.search).has('brand-edit');

export function AppShell() {
  const state = useUiState();
  // The store's first load has ended (well or not): from then on an empty list is an empty history.
  const storeLoaded = state.status === 'ready' || state.status === 'error';
  const settings = useSettings();
  const history = useHistory();
  const profile = useProfile();
  const runtime = useRuntimeStatus();
  const setup = useSetupInstall();
  const [view, setView] = useState<View>('home');
  const [section, setSection] = useState<SettingsSection>('aufnahme');
  const [onboardingFinishedHere, setOnboardingFinishedHere] = useState(false);
  const [repairDismissed, setRepairDismissed] = useState(false);
  const [brandLayout, setBrandLayout] = useState<BrandLayout>(readBrandLayout);
  const [brandEdit] = useState(brandEditRequested);

  useEffect(() => installWindowDrag(), []);
  useAutostartSync(state.status, settings.data.autostartEnabled, uiStore.updateSettings);

  const runtimeReady = runtime.status !== 'loading' && runtime.status !== 'error';
  const setupDoneHold = useHold(setup.done && runtimeReady, SETUP_DONE_HOLD_MS);
  const flags = startupFlags({
    native: hasNativePresence(),
    settings: settings.data,
    settingsLoaded: !settings.loading,
    settingsUnreadable: state.settingsUnreadable,
    onboardingFinishedHere,
    setup,
    runtime: runtime.status,
    runtimeLacksDisplay: lacksDisplay(runtime),
    viewIsHome: view === 'home',
    setupDoneHold,
  });
  useAppRestart(setup.done && !setup.inlineStart && flags.onboardingDone);
  const welcomeIntro = useWelcomeIntro(flags.startPanelShown);
  const handingOver = useHandOver(flags.startPanelShown, [flags.installActive, flags.onboardingDone, settings.loading]);
  const completeOnboarding = useCallback(() => {
    setOnboardingFinishedHere(true);
    uiStore.updateSettings({ startupOnboardingDone: true });
  }, []);

  const openView = useCallback((next: View) => startTransition(() => setView(next)), []);
  const openSettings = useCallback((next: SettingsSection = 'aufnahme') => {
    startTransition(() => {
      setSection(next);
      setView('settings');
    });
  }, []);
  const changeBrandLayout = (layout: BrandLayout) => {
    setBrandLayout(layout);
    writeBrandLayout(layout);
  };

  const setupTouched = setup.running || setup.done || setup.error !== null;
  const repairVisible =
    view === 'home' &&
    state.status === 'ready' &&
    !flags.noPackageInstalled &&
    !repairDismissed &&
    !setupTouched &&
    runtime.status === 'error';
  const panelDrawn = view === 'home' && (flags.startPanelShown || handingOver);
  const homeDrawn = !(flags.startPanelShown && flags.installActive);
  const underlayClass = flags.startPanelShown
    ? 'workspace-underlay is-obscured'
    : handingOver
      ? 'workspace-underlay is-clearing'
      : 'workspace-underlay';

  return (
    <Tooltip.Provider delayDuration={250}>
      <main
        aria-label="Talvero"
        className={handingOver ? 'product-shell is-handover' : 'product-shell'}
        data-store-status={state.status}
        data-history-count={state.history.length}
      >
        <Sidebar
          view={view}
          layout={brandLayout}
          runtime={runtime}
          onOpenView={openView}
          onOpenSettings={() => openSettings('aufnahme')}
        />
        <div className="workspace">
          {view === 'home' && (
            <>
              {homeDrawn && (
                <div className={underlayClass} aria-hidden={flags.startPanelShown || undefined}>
                  <StartView
                    openView={openView}
                    openSettings={openSettings}
                    history={history.data}
                    correctHistory={uiStore.correctHistory}
                    settings={settings.data}
                    welcomeIntro={welcomeIntro}
                    loaded={storeLoaded}
                  />
                </div>
              )}
              {panelDrawn && (
                <StartupPanel
                  runtimeMessage={runtime.message}
                  runtimeReady={runtimeReady}
                  settings={settings.data}
                  loading={settings.loading}
                  settingsFailed={settings.error !== null}
                  onboardingDone={flags.onboardingDone}
                  setup={setup}
                  installActive={flags.installActive}
                  onComplete={completeOnboarding}
                />
              )}
              {repairVisible && (
                <RepairOverlay noDisplay={lacksDisplay(runtime)} onDismiss={() => setRepairDismissed(true)} />
              )}
            </>
          )}
          {view === 'history' && (
            <HistoryView items={history.data} loaded={storeLoaded} correctHistory={uiStore.correctHistory} />
          )}
          {view === 'vocabulary' && <VocabularyView profile={profile.data} />}
          {view === 'settings' && (
            <SettingsView
              section={section}
              onSection={setSection}
              settings={settings.data}
              loading={settings.loading}
              openHome={() => openView('home')}
            />
          )}
        </div>
        <LoadFailure notice={loadFailureNotice(state)} offersSetAside={offersSettingsSetAside(state)} />
        <WindowCloseButton minimizes={setupBusy(flags, setup, runtime.status)} />
        {brandEdit && <BrandEditor layout={brandLayout} onChange={changeBrandLayout} />}
      </main>
    </Tooltip.Provider>
  );
}

function LoadFailure({ notice, offersSetAside }: { notice: string | null; offersSetAside: boolean }) {
  const [setAsideError, setSetAsideError] = useState<string | null>(null);
  const [settingAside, setSettingAside] = useState(false);
  if (notice === null) return null;
  const setAside = () => {
    setSettingAside(true);
    setSetAsideError(null);
    uiStore
      .setSettingsAside()
      .catch((error: unknown) => setSetAsideError(`Die Datei konnte nicht beiseitegelegt werden: ${toError(error).message}`))
      .finally(() => setSettingAside(false));
  };
  return (
    <div className="app-shell-notice" role="alert">
      <div className="app-shell-notice-text">
        <p>{notice}</p>
        {setAsideError && <p>{setAsideError}</p>}
      </div>
      <div className="app-shell-notice-actions">
        {offersSetAside && (
          <button type="button" className="secondary-action" disabled={settingAside} onClick={setAside}>
            Beiseitelegen und mit Standardwerten weitermachen
          </button>
        )}
        <button type="button" className="secondary-action" onClick={() => void uiStore.initialLoad()}>
          Erneut laden
        </button>
      </div>
    </div>
  );
}
