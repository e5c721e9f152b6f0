import { defineConfig } from "vitest/config";

// Page tests drive the built pages in a real browser, one browser per file;
// the files run side by side.
export default defineConfig({
  test: {
    include: process.env.VANTORE_SHOTS ? ["tests/pages/screenshots.ts"] : ["tests/pages/**/*.test.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
