import * as Switch from '@radix-ui/react-switch';
import { useId } from 'react';

interface Props {
  label: string;
  checked: boolean;
  disabled?: boolean;
  sub?: boolean;
  onChange: (checked: boolean) => void;
}

export function SwitchRow({ label, checked, disabled = false, sub = false, onChange }: Props) {
  const id = useId();
  return (
    <div className={sub ? 'switch-row switch-row--sub' : 'switch-row'}>
      <label htmlFor={id}>{label}</label>
      <Switch.Root id={id} className="switch-root" checked={checked} disabled={disabled} onCheckedChange={onChange}>
        <Switch.Thumb className="switch-thumb" />
      </Switch.Root>
    </div>
  );
}
