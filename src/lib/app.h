#pragma once

namespace vantore {

// The program's entry: prepares folders, log and database, then runs.
int run(int argc, char** argv);

}  // namespace vantore
