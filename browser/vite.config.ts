// The server serves the entry script and index.*.css by name at the top of
// dist and everything else under static/, all relative to /vorerero/.
import { defineConfig } from "vite";

export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    assetsDir: "static",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    // Inlined assets would become data: URLs; keep every file a file.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "index.[hash].js",
        chunkFileNames: "static/[name].[hash].js",
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "index.[hash].css" : "static/[name].[hash][extname]",
      },
    },
  },
});
