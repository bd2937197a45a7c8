import { Activity, BookOpen, History, Settings } from 'lucide-react';
import type { ComponentType } from 'react';
import { wordmarkWidth, type BrandLayout } from './brandLayout';
import { StatusCard } from './StatusCard';
import type { RuntimeView } from './runtimeStatus';

export type View = 'home' | 'history' | 'vocabulary' | 'settings';

export const WORDMARK_SRC = '/brand/talvero-wordmark-light-tight.png';

const NAV: ReadonlyArray<{ view: View; label: string; Icon: ComponentType<{ size?: number }> }> = [
  { view: 'home', label: 'Start', Icon: Activity },
  { view: 'history', label: 'Verlauf', Icon: History },
  { view: 'vocabulary', label: 'Wörterbuch', Icon: BookOpen },
];

interface Props {
  view: View;
  layout: BrandLayout;
  runtime: RuntimeView;
  onOpenView: (view: View) => void;
  onOpenSettings: () => void;
}

export function Sidebar({ view, layout, runtime, onOpenView, onOpenSettings }: Props) {
  const width = wordmarkWidth(layout.logoSize);
  return (
    <aside className="sidebar">
      <div
        className="brand"
        role="group"
        aria-label="Talvero"
        style={{ gap: layout.gap, padding: `${layout.paddingY}px ${layout.paddingX}px` }}
      >
        <img
          className="brand-wordmark"
          src={WORDMARK_SRC}
          alt=""
          draggable={false}
          style={{ height: layout.logoSize, width, flexBasis: width }}
        />
      </div>
      <nav className="sidebar-nav" aria-label="Navigation">
        {NAV.map(({ view: target, label, Icon }) => (
          <button
            key={target}
            type="button"
            className={view === target ? 'nav-item active' : 'nav-item'}
            aria-current={view === target ? 'page' : undefined}
            onClick={() => onOpenView(target)}
          >
            <Icon size={17} aria-hidden />
            <span>{label}</span>
          </button>
        ))}
      </nav>
      <div className="sidebar-footer">
        <button
          type="button"
          className={view === 'settings' ? 'nav-item active' : 'nav-item'}
          aria-current={view === 'settings' ? 'page' : undefined}
          onClick={onOpenSettings}
        >
          <Settings size={17} aria-hidden />
          <span>Einstellungen</span>
        </button>
        <StatusCard runtime={runtime} />
      </div>
    </aside>
  );
}
