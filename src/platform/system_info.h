#pragma once

#include <string>

namespace vantore {

// The system the program really runs on: the kernel's name in lower case
// ("linux") and the machine ("x86_64"); "unknown" for what can't be read.
struct SystemInfo {
    std::string os = "unknown";
    std::string arch = "unknown";
};

SystemInfo running_system();

}  // namespace vantore
