import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One script bundle and one style sheet, as the desktop window embeds exactly these.
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: { assetFileNames: 'assets/index-[hash][extname]' },
    },
  },
  server: {
    // During development the bridge of a running program answers the commands.
    proxy: { '/api': process.env.NORVANTA_BRIDGE_URL ?? 'http://127.0.0.1:47811' },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'scripts/**/*.test.mjs'],
    environment: 'node',
  },
});
