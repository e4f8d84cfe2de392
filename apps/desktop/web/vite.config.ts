/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The shell serves dist/ from its own scheme, so every asset path is relative.
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts stay separate files so each subset loads only when its characters show.
    assetsInlineLimit: 0,
    // The views' scripts are all fetched when the page is idle after start
    // (src/app/view_chunks.ts); the preload links Vite would add beside each
    // import() only fetched the same files a second time.
    modulePreload: false,
    reportCompressedSize: false,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // No unit test measures time; the budget only ends a hang. Importing a
    // module graph afresh takes seconds on a busy two-core machine.
    testTimeout: 30_000,
  },
});
