import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import { brandImages } from './build/brandImages';
import { preloadViews } from './build/preloadViews';

const here = import.meta.dirname;

// Three pages, one per window; the native build embeds whatever lands in dist/app.
export default defineConfig({
  plugins: [react(), brandImages(), preloadViews('index.html', '/src/main/views.tsx')],
  build: {
    outDir: resolve(here, '../dist/app'),
    emptyOutDir: true,
    target: 'es2022',
    rolldownOptions: {
      input: {
        main: resolve(here, 'index.html'),
        overlay: resolve(here, 'overlay.html'),
        correction: resolve(here, 'correction.html'),
      },
      output: {
        codeSplitting: {
          groups: [
            { name: 'react', test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
            { name: 'icons', test: /node_modules[\\/]lucide-react[\\/]/ },
          ],
        },
      },
    },
  },
  server: { port: 5173, strictPort: true },
});
