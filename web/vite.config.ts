import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The page is served from the program's own origin and embedded in the executable; the
// development server stands in for the program on port 1420 and answers from the mock.
export default defineConfig({
  plugins: [react()],
  server: { port: 1420, strictPort: true },
  build: {
    // The program serves these files under a policy that allows no inline script, and a data
    // address for a module would be refused: every asset stays a file of its own.
    assetsInlineLimit: 0,
    sourcemap: false,
    target: 'es2022',
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['src/**/*.test.{ts,tsx}'],
          environment: 'happy-dom',
          // Far above the few seconds a view's test takes, for a loaded CI machine.
          testTimeout: 30_000,
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          include: ['tests/**/*.test.ts'],
          environment: 'node',
          testTimeout: 60_000,
          hookTimeout: 60_000,
          // One Chromium at a time: the CI machine may have two cores.
          fileParallelism: false,
        },
      },
    ],
  },
});
