import { defineConfig } from "vite";
import { versionDefine } from "./version.ts";

// Preact's JSX runtime without the Babel-based preset: the bundler's own
// transform is enough and keeps the dependency tree small.
export default defineConfig({
  define: versionDefine,
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The web view is a current WebKit; no legacy transforms needed.
    target: "es2022",
    // The program serves these files itself; a missing source map must not
    // turn into a failed request in its log.
    sourcemap: false,
  },
});
