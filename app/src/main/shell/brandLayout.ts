// The sidebar wordmark's layout, tuned by the brand editor and kept in local storage.

export interface BrandLayout {
  logoSize: number;
  nameSize: number;
  gap: number;
  paddingX: number;
  paddingY: number;
}

export const BRAND_LAYOUT_KEY = 'talvero.brand-layout.v4';

export const DEFAULT_BRAND_LAYOUT: BrandLayout = { logoSize: 44, nameSize: 22, gap: 8, paddingX: 7, paddingY: 0 };

export interface BrandField {
  key: keyof BrandLayout;
  label: string;
  min: number;
  max: number;
}

export const BRAND_FIELDS: readonly BrandField[] = [
  { key: 'logoSize', label: 'Logo-Größe', min: 12, max: 120 },
  { key: 'nameSize', label: 'Schrift-Größe', min: 10, max: 40 },
  { key: 'gap', label: 'Abstand', min: 0, max: 32 },
  { key: 'paddingX', label: 'Padding X', min: 0, max: 40 },
  { key: 'paddingY', label: 'Padding Y', min: 0, max: 40 },
];

/** Stored keys over the defaults; a value that is no finite number in its field's range is left out. */
export function parseBrandLayout(stored: string | null): BrandLayout {
  const layout = { ...DEFAULT_BRAND_LAYOUT };
  if (stored === null) return layout;
  let raw: unknown;
  try {
    raw = JSON.parse(stored);
  } catch {
    return layout;
  }
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return layout;
  for (const { key, min, max } of BRAND_FIELDS) {
    const value = (raw as Record<string, unknown>)[key];
    if (typeof value === 'number' && Number.isFinite(value) && value >= min && value <= max) layout[key] = value;
  }
  return layout;
}

export function readBrandLayout(): BrandLayout {
  try {
    return parseBrandLayout(window.localStorage.getItem(BRAND_LAYOUT_KEY));
  } catch {
    return { ...DEFAULT_BRAND_LAYOUT };
  }
}

export function writeBrandLayout(layout: BrandLayout): void {
  try {
    window.localStorage.setItem(BRAND_LAYOUT_KEY, JSON.stringify(layout));
  } catch {
    // storage full or disabled: the layout lives until the page reloads
  }
}

/** Width of the wordmark image for its height (the artwork is 1102 × 300). */
export const wordmarkWidth = (logoSize: number) => (logoSize * 1102) / 300;
