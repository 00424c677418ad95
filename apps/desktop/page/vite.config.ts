import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The document, stylesheet, fonts and logo live in shell/; the build writes to ../build unless the
// desktop build passes its own --outDir.
export default defineConfig({
  root: "shell",
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "../../build",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["**/*.test.{ts,tsx}"],
  },
});
