// The program's version has one source: project(VERSION) in the top
// CMakeLists.txt. The build tools read it from there and hand it to the
// pages as __VANTORE_VERSION__.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

export function programVersion(): string {
  const cmake = readFileSync(resolve(import.meta.dirname, "../CMakeLists.txt"), "utf8");
  const found = /project\(\s*\w+\s+VERSION\s+([0-9.]+)/.exec(cmake);
  if (!found) throw new Error("CMakeLists.txt names no project VERSION");
  return found[1];
}

/** The `define` entry every build and test configuration carries. */
export const versionDefine = { __VANTORE_VERSION__: JSON.stringify(programVersion()) };
