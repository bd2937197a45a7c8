// Renders the brand artwork (SVG sources in app/brand) to the PNG files the pages and the window
// need, with librsvg's rsvg-convert: at build time into the bundle, on request in the dev server.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import type { Plugin } from 'vite';

const BRAND_DIR = join(import.meta.dirname, '../brand');

export interface BrandImage {
  /** Path inside dist/app. */
  file: string;
  source: string;
  width: number;
}

const marks = [16, 32, 64, 128, 256, 512].map((size) => ({
  file: `brand/talvero-mark-${size}.png`,
  source: 'talvero-mark.svg',
  width: size,
}));

export const BRAND_IMAGES: readonly BrandImage[] = [
  { file: 'brand/talvero-wordmark-light-tight.png', source: 'talvero-wordmark-light-tight.svg', width: 1102 },
  ...marks,
  { file: 'favicon.png', source: 'talvero-mark.svg', width: 32 },
];

export function renderBrandImage(image: BrandImage): Buffer {
  try {
    return execFileSync('rsvg-convert', ['--width', String(image.width), join(BRAND_DIR, image.source)], {
      maxBuffer: 32 * 1024 * 1024,
    });
  } catch (error) {
    throw new Error(`rendering ${image.file} with rsvg-convert failed (package librsvg2-bin): ${String(error)}`);
  }
}

export function brandImages(): Plugin {
  return {
    name: 'talvero-brand-images',
    generateBundle() {
      for (const image of BRAND_IMAGES) {
        this.emitFile({ type: 'asset', fileName: image.file, source: renderBrandImage(image) });
      }
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const path = (req.url ?? '').split('?')[0].replace(/^\//, '');
        const image = BRAND_IMAGES.find((i) => i.file === path);
        if (!image) return next();
        res.setHeader('content-type', 'image/png');
        res.end(renderBrandImage(image));
      });
    },
  };
}
