// Entry of the script the page tests inject before the built page loads.
// A test may set `__vantoreMockFixture` first to shape the sample data.
import { installMock } from "./install";

const win = window as any;
installMock(win, win.__vantoreMockFixture ?? {});
