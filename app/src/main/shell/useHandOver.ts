// When the warm start-up view goes, its wordmark flies into the sidebar's place.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';

export const HAND_OVER_MS = 1360;

export function useHandOver(startPanelShown: boolean, watch: readonly unknown[]): boolean {
  const [handingOver, setHandingOver] = useState(false);
  const sawWarm = useRef(false);

  useEffect(() => {
    if (startPanelShown) sawWarm.current = document.querySelector('.startup-warm-brand') !== null;
  }, [startPanelShown, ...watch]);

  // Decided in the render in which the panel would go, so the panel never leaves for a frame.
  const starting = !startPanelShown && sawWarm.current && !handingOver;
  useEffect(() => {
    if (!starting) return;
    sawWarm.current = false;
    setHandingOver(true);
  }, [starting]);

  useLayoutEffect(() => {
    if (!handingOver) return;
    const brand = document.querySelector<HTMLElement>('.startup-warm-brand');
    const wordmark = document.querySelector<HTMLElement>('.brand-wordmark');
    const panel = document.querySelector<HTMLElement>('.startup-panel--warm');
    const to = wordmark?.getBoundingClientRect();
    if (!brand || !panel || !to || to.width === 0) {
      setHandingOver(false);
      return;
    }
    const from = brand.getBoundingClientRect();
    const dx = to.left + to.width / 2 - (from.left + from.width / 2);
    const dy = to.top + to.height / 2 - (from.top + from.height / 2);
    panel.classList.add('is-handover');
    brand.style.transform = `translate(${dx}px, ${dy}px) scale(${from.width > 0 ? to.width / from.width : 1})`;
    const timer = setTimeout(() => setHandingOver(false), HAND_OVER_MS);
    return () => clearTimeout(timer);
  }, [handingOver]);

  return handingOver || starting;
}
