// Connects the progress model to the native setup: starts runs, follows their events, restores a
// running setup after a reload, and writes its steps to the session log.
import { useCallback, useEffect, useRef, useState } from 'react';
import { hasNativePresence, invoke } from '../../shared/bridge';
import { logDiagnostic } from '../../shared/diagnostics';
import { uiStore } from '../../store/uiStore';
import { subscribe } from '../controls/useNativeEvent';
import { WELCOME_INTRO_KEY } from '../shell/useWelcomeIntro';
import type { PackageProfile } from '../startup/startupFlags';
import {
  ADVERTISED_TOTAL,
  TICK_MS,
  applyProgress,
  initialProgress,
  resetProgress,
  statusLineFor,
  tickProgress,
  type ProgressUpdate,
  type SetupProgressModel,
} from './progressModel';
import type { SetupState } from './setupState';

export const START_FAILED = 'Die Einrichtung konnte nicht starten. Versuche es erneut.';
// The state line is written when the stage, done or the error change, else at most this often.
export const STATE_LOG_INTERVAL_MS = 10_000;

type Fields = Omit<SetupState, 'start'>;

interface InstallStatus {
  running?: unknown;
  done?: unknown;
  error?: unknown;
  profile?: unknown;
  startedAtMs?: unknown;
  startedInline?: unknown;
  lastProgress?: unknown;
}

const asProfile = (value: unknown): PackageProfile | null =>
  value === 'cpu' || value === 'nvidia-gpu' ? value : null;
const asJson = (value: unknown) => JSON.stringify(value ?? {});

function initialFields(): Fields {
  return {
    running: false,
    done: false,
    error: null,
    inlineStart: false,
    profile: null,
    progress: null,
    core: initialProgress(),
    startedAtMs: null,
  };
}

export function useSetupInstall(): SetupState {
  const [fields, setFields] = useState<Fields>(initialFields);
  const ref = useRef(fields);
  const mounted = useRef(true);
  const change = useCallback((update: (f: Fields) => Partial<Fields>) => {
    ref.current = { ...ref.current, ...update(ref.current) };
    if (mounted.current) setFields(ref.current);
  }, []);

  const onProgress = useCallback(
    (update: ProgressUpdate) => {
      logDiagnostic('info', 'setup progress event', asJson(update));
      change((f) => ({ progress: update, core: applyProgress(f.core, update, Date.now()) }));
    },
    [change],
  );

  const adoptStatus = useCallback(
    (status: InstallStatus | null) => {
      if (!status || typeof status !== 'object') return;
      const profile = asProfile(status.profile);
      change((f) => ({
        running: status.running === true,
        done: status.done === true,
        error: typeof status.error === 'string' && status.error !== '' ? status.error : null,
        // Known from the native state when it keeps it; else only from "setup:done".
        inlineStart: status.startedInline === true || f.inlineStart,
        profile,
        core: { ...f.core, advertisedTotal: ADVERTISED_TOTAL[profile === 'cpu' ? 'cpu' : 'nvidia-gpu'] },
        startedAtMs: typeof status.startedAtMs === 'number' ? status.startedAtMs : null,
      }));
      if (status.lastProgress && typeof status.lastProgress === 'object') onProgress(status.lastProgress as ProgressUpdate);
    },
    [change, onProgress],
  );

  useEffect(() => {
    mounted.current = true;
    if (!hasNativePresence()) return;
    let live = true;
    invoke<InstallStatus | null>('package_install_status').then(
      (status) => {
        if (live) adoptStatus(status);
      },
      () => {},
    );
    const stops = [
      subscribe<ProgressUpdate>('setup:progress', (payload) => {
        change((f) => ({ running: true, error: null, startedAtMs: f.startedAtMs ?? Date.now() }));
        onProgress(payload ?? {});
      }),
      subscribe<{ startedInline?: unknown } | null>('setup:done', (payload) => {
        logDiagnostic('info', 'setup done event', asJson(payload));
        change(() => ({ running: false, done: true, inlineStart: payload?.startedInline === true }));
        uiStore.reloadPackageState();
        try {
          window.localStorage.setItem(WELCOME_INTRO_KEY, 'pending');
        } catch {
          // no storage: no intro
        }
      }),
      subscribe<{ message?: unknown } | null>('setup:error', (payload) => {
        logDiagnostic('error', 'setup error event', asJson(payload));
        const message = typeof payload?.message === 'string' ? payload.message : START_FAILED;
        change(() => ({ running: false, error: message }));
      }),
    ];
    return () => {
      live = false;
      mounted.current = false;
      stops.forEach((stop) => stop());
    };
  }, [adoptStatus, change, onProgress]);

  useEffect(() => {
    if (!fields.running) return;
    const timer = setInterval(() => {
      const next = tickProgress(ref.current.core);
      if (next !== ref.current.core) change(() => ({ core: next }));
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [fields.running, change]);

  useSetupStateLog(fields);

  const start = useCallback(
    async (profile: PackageProfile) => {
      if (!hasNativePresence()) return;
      logDiagnostic('info', 'setup start requested', asJson({ profile }));
      change(() => ({ error: null, done: false, profile, core: resetProgress(profile) }));
      try {
        await invoke('package_install_start', { profile });
        change((f) => ({ running: true, startedAtMs: f.startedAtMs ?? Date.now() }));
      } catch (error) {
        change(() => ({ running: false, error: typeof error === 'string' && error !== '' ? error : START_FAILED }));
        return;
      }
      // A run of another profile may be going already: its profile, totals and restore point hold.
      try {
        const status = await invoke<InstallStatus | null>('package_install_status');
        const running = asProfile(status?.profile);
        if (running && running !== profile) adoptStatus(status);
      } catch {
        // the events correct the state
      }
    },
    [adoptStatus, change],
  );

  return { ...fields, start };
}

/**
 * The session log gets the setup's state when its stage, done or the error change, and otherwise
 * at most every ten seconds, without the speed samples: every tick with the whole model would be
 * about 10 KB four times a second.
 */
function useSetupStateLog(fields: Fields): void {
  const last = useRef<{ key: string; at: number } | null>(null);
  const { running, done, error, profile, progress, startedAtMs, core } = fields;
  useEffect(() => {
    if (!running && !done && error === null) return;
    const stage = typeof progress?.stage === 'string' ? progress.stage : null;
    const key = JSON.stringify([running, done, error, profile, stage, startedAtMs]);
    const now = Date.now();
    const previous = last.current;
    if (previous && previous.key === key && now - previous.at < STATE_LOG_INTERVAL_MS) return;
    last.current = { key, at: now };
    const { samples: _samples, ...model } = core as SetupProgressModel;
    logDiagnostic(
      'info',
      'setup ui state',
      JSON.stringify({
        running,
        done,
        error,
        profile,
        stage,
        startedAtMs,
        elapsedMs: startedAtMs === null ? null : Math.max(0, now - startedAtMs),
        line: statusLineFor(core, { done, runtimeReady: done }),
        core: model,
      }),
    );
  }, [running, done, error, profile, progress, startedAtMs, core]);
}
