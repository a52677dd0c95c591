import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is embedded in the executable and served from the shell's own origin, so every
// asset is referenced by an absolute path and nothing is loaded from anywhere else.
export default defineConfig({
  plugins: [react()],
  base: "/",
  server: { host: "127.0.0.1", port: 5179, strictPort: true },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    // Files under 4 KB (the small flags) are inlined as data URLs, which the policy allows.
    assetsInlineLimit: 4096,
    modulePreload: { polyfill: false },
    sourcemap: false,
    chunkSizeWarningLimit: 800,
    // The entry script carries what the first screen (the splash) and the frame need; the
    // screens come in chunks it loads from the same origin once it runs. Chunk names never start
    // with "index-", the entry's prefix, which the shell's policy hash is taken from.
    rolldownOptions: {
      output: {
        chunkFileNames: "assets/part-[name]-[hash].js",
        // A script with a single character past Latin-1 is held as two bytes a character in the
        // web process; the Russian texts are written as escapes so every script stays at one.
        minify: { compress: true, mangle: true, codegen: { asciiOnly: true } },
      },
    },
  },
});
