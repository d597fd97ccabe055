import {defineConfig} from "vitest/config";
import react from "@vitejs/plugin-react";

// Relative asset references, so the same files work from the executable, from
// `tr serve` and under the test bridge's /page/.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
    modulePreload: {polyfill: false},
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // Dates in tests are written in UTC.
    env: {TZ: "UTC"},
  },
});
