import { defineConfig } from "vitest/config";
import { versionDefine } from "./version.ts";

export default defineConfig({
  define: versionDefine,
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
