// The options of a device select: the system option, the connected devices, and a stored device
// that is not connected now (so it stays selectable).
export interface SelectOption {
  value: string;
  label: string;
}

export interface AudioDevice {
  label?: unknown;
}

export function deviceOptionList(
  devices: unknown,
  current: string | null,
  systemOption: SelectOption,
): SelectOption[] {
  const options: SelectOption[] = [systemOption];
  const has = (label: string) => options.some((o) => o.value.toLowerCase() === label.toLowerCase());
  for (const device of Array.isArray(devices) ? (devices as AudioDevice[]) : []) {
    const label = typeof device?.label === 'string' ? device.label.trim() : '';
    if (label !== '' && !has(label)) options.push({ value: label, label });
  }
  if (current && !has(current)) options.splice(1, 0, { value: current, label: current });
  return options;
}
