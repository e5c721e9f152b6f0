#pragma once

namespace vantore {

// The program's entry: prepares folders and log, then runs the desktop shell
// until an exit with a code. Returns that code.
int run(int argc, char** argv);

}  // namespace vantore
