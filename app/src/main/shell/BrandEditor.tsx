// A developer's tool for the sidebar wordmark, shown with ?brand-edit only.
import { useEffect, useRef, useState } from 'react';
import { BRAND_FIELDS, DEFAULT_BRAND_LAYOUT, type BrandLayout } from './brandLayout';

export const BRAND_COPIED_MS = 1500;

interface Props {
  layout: BrandLayout;
  onChange: (layout: BrandLayout) => void;
}

export function BrandEditor({ layout, onChange }: Props) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  const set = (key: keyof BrandLayout, min: number, max: number, value: number) => {
    if (!Number.isFinite(value)) return;
    onChange({ ...layout, [key]: Math.min(max, Math.max(min, value)) });
  };

  const copy = async () => {
    const json = JSON.stringify(layout, null, 2);
    console.log(`Brand layout:\n${json}`);
    try {
      await navigator.clipboard?.writeText(json);
    } catch {
      // the console line still holds the values
    }
    if (timer.current !== null) clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => setCopied(false), BRAND_COPIED_MS);
  };

  return (
    <aside className="brand-editor" aria-label="Brand-Editor" data-no-drag>
      <header>
        <h2>Brand-Editor</h2>
        <button type="button" className="secondary-action" onClick={() => onChange({ ...DEFAULT_BRAND_LAYOUT })}>
          Reset
        </button>
      </header>
      {BRAND_FIELDS.map(({ key, label, min, max }) => (
        <div className="brand-editor-field" key={key}>
          <span>{label}</span>
          <input
            type="range"
            aria-label={label}
            min={min}
            max={max}
            step={1}
            value={layout[key]}
            onChange={(e) => set(key, min, max, Number(e.target.value))}
          />
          <input
            type="number"
            aria-label={`${label} Wert`}
            min={min}
            max={max}
            step={1}
            value={layout[key]}
            onChange={(e) => set(key, min, max, Number(e.target.value))}
          />
        </div>
      ))}
      <footer>
        <button type="button" className="primary-action" onClick={copy}>
          {copied ? 'Kopiert' : 'Werte kopieren'}
        </button>
        <p>Werte landen in der Zwischenablage. Sende sie mir, dann logge ich sie fest ein.</p>
      </footer>
    </aside>
  );
}
