import { defineConfig } from 'vitest/config';

// The window embeds exactly three files: index.html, one script and one style
// sheet, all referenced from the root of the application's own address scheme.
export default defineConfig({
  base: '/',
  publicDir: false,
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
      },
    },
  },
  // The shell's development mode loads the page from this address.
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
