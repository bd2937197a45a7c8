// The device list of a select. It is read at every mount, so a device plugged in while the page
// lives (it is hidden, never reloaded) shows up the next time its section is opened.
import { useEffect, useMemo, useState } from 'react';
import { hasNativePresence, invoke } from '../../shared/bridge';
import { deviceOptionList, type SelectOption } from './deviceOptions';

export function useDeviceOptions(
  cmd: 'audio_input_devices' | 'audio_output_devices',
  current: string | null,
  systemOption: SelectOption,
): SelectOption[] {
  const [devices, setDevices] = useState<unknown>([]);
  useEffect(() => {
    if (!hasNativePresence()) return;
    let live = true;
    invoke(cmd).then(
      (answer) => {
        if (live) setDevices(answer);
      },
      (error) => console.error(`[talvero] ${cmd} failed`, error),
    );
    return () => {
      live = false;
    };
  }, [cmd]);
  return useMemo(
    () => deviceOptionList(devices, current, systemOption),
    [devices, current, systemOption.value, systemOption.label],
  );
}
