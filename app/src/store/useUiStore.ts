// React access to the store: views re-render after every replacement of its state.
import { useMemo, useSyncExternalStore } from 'react';
import { historySlice, profileSlice, settingsSlice, uiStore, type UiState } from './uiStore';

export function useUiState(): UiState {
  return useSyncExternalStore(uiStore.subscribe, uiStore.snapshot);
}

export function useHistory() {
  const state = useUiState();
  return useMemo(() => historySlice(state), [state.history, state.status, state.error]);
}

export function useProfile() {
  const state = useUiState();
  return useMemo(() => profileSlice(state), [state.profile, state.status, state.error]);
}

export function useSettings() {
  const state = useUiState();
  return useMemo(() => settingsSlice(state), [state.settings, state.status, state.error]);
}

export function useGesamtzahlen() {
  return useUiState().gesamtzahlen;
}
