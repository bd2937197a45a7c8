// The device list of a select. It is read at every mount and again every few seconds while the
// window is shown, so a device plugged in or pulled out while the section is open comes and goes
// in the list (the page is hidden to the tray, never reloaded).
import { useEffect, useMemo, useState } from 'react';
import { hasNativePresence, invoke } from '../../shared/bridge';
import { deviceOptionList, type SelectOption } from './deviceOptions';
import { usePageVisible } from './usePageVisible';

export const DEVICE_LIST_REFRESH_MS = 2000;

export function useDeviceOptions(
  cmd: 'audio_input_devices' | 'audio_output_devices',
  current: string | null,
  systemOption: SelectOption,
): SelectOption[] {
  const [devices, setDevices] = useState<unknown>([]);
  const visible = usePageVisible();
  useEffect(() => {
    if (!hasNativePresence() || !visible) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let shown = '';
    const read = () => {
      invoke(cmd)
        .then(
          (answer) => {
            // The same list again keeps the options as they are (an open select stays put).
            const text = JSON.stringify(answer);
            if (live && text !== shown) {
              shown = text;
              setDevices(answer);
            }
          },
          (error) => console.error(`[talvero] ${cmd} failed`, error),
        )
        .finally(() => {
          if (live) timer = setTimeout(read, DEVICE_LIST_REFRESH_MS);
        });
    };
    read();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [cmd, visible]);
  return useMemo(
    () => deviceOptionList(devices, current, systemOption),
    [devices, current, systemOption.value, systemOption.label],
  );
}
