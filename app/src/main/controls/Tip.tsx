import * as Tooltip from '@radix-ui/react-tooltip';
import type { ReactNode } from 'react';

/** A hover and focus hint; the page's provider sets the delay. */
export function Tip({ label, children, sideOffset = 8 }: { label: string; children: ReactNode; sideOffset?: number }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip-content" sideOffset={sideOffset}>
          {label}
          <Tooltip.Arrow className="tooltip-arrow" />
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
