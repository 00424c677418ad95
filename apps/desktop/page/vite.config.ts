import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

const here = decodeURIComponent(new URL(".", import.meta.url).pathname);

// The document, stylesheet, fonts and logo live in shell/, so the build starts there; the code it
// imports lives beside it in theme/, root/, screens/ and updater/. The build writes to ../build unless
// the desktop build passes its own --outDir.
export default defineConfig({
  root: "shell",
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true, fs: { allow: [here] } },
  build: {
    outDir: "../../build",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    dir: here,
    environment: "jsdom",
    include: ["{shell,theme,root,screens,updater}/**/*.test.{ts,tsx}"],
  },
});
