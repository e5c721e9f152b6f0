import type { ShellBridge } from "../bridge-types";
import { createMockBackend, type MockBackend, type MockFixture } from "./backend";

/** Puts the mock where the shell would put its bridge. */
export function installMock(win: { vantore?: ShellBridge; __vantoreMock?: MockBackend }, fixture?: MockFixture): MockBackend {
  const mock = createMockBackend(fixture);
  win.vantore = mock;
  win.__vantoreMock = mock;
  return mock;
}
