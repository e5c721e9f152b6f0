#pragma once

// What the benchmarks print of a process or thread: its memory, from
// /proc/<proc>/smaps_rollup, and its CPU time, from a stat file.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// User and system time of a process or thread, in seconds, and its name.
struct Ticks {
    std::string name;
    double seconds = 0;
    double system = 0;  // of which in the kernel
};

// `stat` is /proc/<pid>/stat or a thread's /proc/<pid>/task/<tid>/stat.
inline std::optional<Ticks> read_ticks(const std::filesystem::path& stat)
{
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) {
        return std::nullopt;
    }
    Ticks t;
    t.name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stod(f);
        } else if (i == 15) {
            stime = std::stod(f);
        }
    }
    auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    t.seconds = (utime + stime) / tick;
    t.system = stime / tick;
    return t;
}

}  // namespace vantore::bench
