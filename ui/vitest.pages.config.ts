import { defineConfig } from "vitest/config";
import { versionDefine } from "./version.ts";

// Page tests drive the built pages in a real browser, one browser per file;
// the files run side by side.
export default defineConfig({
  define: versionDefine,
  test: {
    include: process.env.VANTORE_SHOTS ? ["tests/pages/screenshots.ts"] : ["tests/pages/**/*.test.ts"],
    environment: "node",
    // A page test takes 1-10 s; on a machine busy with the engine's tests and
    // builds one took over 30 s, so the limit leaves room for that.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
