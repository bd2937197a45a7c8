// True for `ms` from the moment `trigger` turns true; decided in the same render as the trigger,
// so nothing sees a gap before the hold begins.
import { useEffect, useState } from 'react';

export function useHold(trigger: boolean, ms: number): boolean {
  const [elapsed, setElapsed] = useState(false);
  useEffect(() => {
    if (!trigger) {
      setElapsed(false);
      return;
    }
    const timer = setTimeout(() => setElapsed(true), ms);
    return () => clearTimeout(timer);
  }, [trigger, ms]);
  return trigger && !elapsed;
}
