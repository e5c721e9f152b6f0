import { defineConfig } from "vitest/config";
import { versionDefine } from "./version.ts";

// Page tests drive the built pages in a real browser, one browser per file;
// the files run side by side.
export default defineConfig({
  define: versionDefine,
  test: {
    include: process.env.VANTORE_SHOTS ? ["tests/pages/screenshots.ts"] : ["tests/pages/**/*.test.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
