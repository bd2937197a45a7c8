// The home view's intro plays once after a setup, when the start-up panel stops covering it.
// Local storage is per origin: the desktop shell's talvero://app is stable, but the web shell
// serves on a random loopback port unless TALVERO_SHELL_PORT fixes it, so there the key (and the
// brand layout) do not survive a restart; tests that span one fix the port.
import { useEffect, useRef, useState } from 'react';

export const WELCOME_INTRO_KEY = 'talvero.welcomeIntro';
export const WELCOME_INTRO_MS = 1600;

function takePendingIntro(): boolean {
  try {
    if (window.localStorage.getItem(WELCOME_INTRO_KEY) !== 'pending') return false;
    window.localStorage.removeItem(WELCOME_INTRO_KEY);
    return true;
  } catch {
    return false;
  }
}

export function useWelcomeIntro(startPanelShown: boolean): boolean {
  const [intro, setIntro] = useState(false);
  const wasShown = useRef(startPanelShown);
  useEffect(() => {
    const closed = wasShown.current && !startPanelShown;
    wasShown.current = startPanelShown;
    if (!closed || !takePendingIntro()) return;
    setIntro(true);
    const timer = setTimeout(() => setIntro(false), WELCOME_INTRO_MS);
    return () => {
      clearTimeout(timer);
      setIntro(false);
    };
  }, [startPanelShown]);
  return intro;
}
