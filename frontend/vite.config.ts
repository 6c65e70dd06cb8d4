import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Asset names carry no hash: the desktop build embeds dist/ as it is and the
// shell serves it without caching, so stable names keep that step simple.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: (info) =>
          /\.(woff2?|ttf)$/.test(info.names[0] ?? "") ? "assets/fonts/[name][extname]" : "assets/[name][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
