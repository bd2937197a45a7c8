import type { SetupState } from './setupState';

const IDLE: SetupState = {
  running: false,
  done: false,
  error: null,
  inlineStart: false,
  profile: null,
  start: async () => {},
};

export function useSetupInstall(): SetupState {
  return IDLE;
}
