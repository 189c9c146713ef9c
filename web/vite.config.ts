import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

// The hand-tracking runtime is loaded by the browser at run time from
// vendor/mediapipe/ (its script fetches the models and WebAssembly next to
// itself), so it is copied as it stands rather than bundled.
const MEDIAPIPE_FILES = [
  'hands.js',
  'hands.binarypb',
  'hand_landmark_full.tflite',
  'hand_landmark_lite.tflite',
  'hands_solution_packed_assets.data',
  'hands_solution_packed_assets_loader.js',
  'hands_solution_simd_wasm_bin.js',
  'hands_solution_simd_wasm_bin.wasm',
  'hands_solution_simd_wasm_bin.data',
  'hands_solution_wasm_bin.js',
  'hands_solution_wasm_bin.wasm',
  'README.md',
];

function vendorMediapipe(): Plugin {
  let outDir = 'dist';
  return {
    name: 'vendor-mediapipe',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      const from = resolve(here, 'node_modules/@mediapipe/hands');
      const to = join(outDir, 'vendor/mediapipe');
      mkdirSync(to, { recursive: true });
      for (const name of MEDIAPIPE_FILES) copyFileSync(join(from, name), join(to, name));
      // The package declares Apache-2.0 but ships no licence text; the
      // system's copy of that licence goes with it.
      const licence = '/usr/share/common-licenses/Apache-2.0';
      const header = 'MediaPipe Hands (@mediapipe/hands) is distributed under the Apache License 2.0.\n\n';
      writeFileSync(join(to, 'LICENSE'), header + (existsSync(licence) ? readFileSync(licence, 'utf8') : 'https://www.apache.org/licenses/LICENSE-2.0\n'));
    },
  };
}

// A development server talks to a running dashboard (DASHBOARD=host:port).
const dashboard = process.env.DASHBOARD ?? '127.0.0.1:7081';

export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.WEB_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2020',
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/app-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (a) => (a.names?.[0]?.endsWith('.css') ? 'assets/app-[hash][extname]' : 'assets/[name]-[hash][extname]'),
      },
    },
  },
  server: {
    proxy: {
      '/api': { target: `http://${dashboard}` },
      '/ws': { target: `ws://${dashboard}`, ws: true },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
  plugins: [vendorMediapipe()],
});
