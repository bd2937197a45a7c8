// True for `ms` from the moment `trigger` turns true.
import { useEffect, useState } from 'react';

export function useHold(trigger: boolean, ms: number): boolean {
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (!trigger) return;
    setHeld(true);
    const timer = setTimeout(() => setHeld(false), ms);
    return () => clearTimeout(timer);
  }, [trigger, ms]);
  return held;
}
