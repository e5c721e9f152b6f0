#pragma once

// A process's memory as the benchmarks print it, read from
// /proc/<proc>/smaps_rollup.

#include <fstream>
#include <sstream>
#include <string>

namespace vantore::bench {

// In MiB: resident, proportional (each shared page divided among the
// processes that map it) and unique (its private pages).
struct Memory {
    double rss = 0;
    double pss = 0;
    double uss = 0;
};

// `proc` is a process id or "self".
inline Memory memory_mib(const std::string& proc)
{
    std::ifstream in("/proc/" + proc + "/smaps_rollup");
    Memory m;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string key;
        double value = 0;
        l >> key >> value;
        if (key == "Rss:") {
            m.rss = value / 1024;
        } else if (key == "Pss:") {
            m.pss = value / 1024;
        } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
            m.uss += value / 1024;
        }
    }
    return m;
}

}  // namespace vantore::bench
