// What the shell and the panels read of a setup run.
import type { PackageProfile } from '../startup/startupFlags';
import type { ProgressUpdate, SetupProgressModel } from './progressModel';

export interface SetupState {
  running: boolean;
  done: boolean;
  error: string | null;
  /** The finished setup started the engine itself: no restart needed. */
  inlineStart: boolean;
  profile: PackageProfile | null;
  progress: ProgressUpdate | null;
  core: SetupProgressModel;
  startedAtMs: number | null;
  start: (profile: PackageProfile) => Promise<void>;
}
