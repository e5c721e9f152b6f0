/*
 * Turns absolute paths such as /proc/stat into paths below one temporary folder, so code that
 * takes a root folder can read made-up figures through ordinary file access. The helpers for CPU,
 * memory and processes build the kernel's text layouts and hand them to the general file and link
 * writers. A repeated call replaces the earlier content, which stands for a later sample.
 */
#pragma once

// A fake root folder with /proc and /sys files that tests write and rewrite
// between samples.

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace vantore::sysmon_test {

namespace fs = std::filesystem;

class FakeRoot {
public:
    const fs::path& path() const { return m_dir.path(); }

    // Drops the leading slash, because joining a path with an absolute one would discard the root:
    // "/proc/stat" becomes proc/stat below the folder. An empty string makes substr throw.
    fs::path at(const std::string& absolute) const { return m_dir.path() / absolute.substr(1); }

    void write(const std::string& absolute, const std::string& text) const
    {
        fs::path file = at(absolute);
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the text is flushed before
        // a test reads it back.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    // Takes a single file or a whole tree such as /proc/42, and a path that doesn't exist is no
    // error.
    void remove(const std::string& absolute) const { fs::remove_all(at(absolute)); }

    void mkdir(const std::string& absolute) const { fs::create_directories(at(absolute)); }

    void symlink(const std::string& target, const std::string& absolute) const
    {
        fs::path link = at(absolute);
        fs::create_directories(link.parent_path());
        // A link can't be created over an existing name. This removes the old link itself, not
        // what it points to.
        fs::remove(link);
        fs::create_symlink(target, link);
    }

    // /proc/stat with the machine total and `cores` per-CPU lines.
    void cpu_stat(unsigned long long user, unsigned long long system, unsigned long long idle,
                  unsigned long long iowait, int cores) const
    {
        // The order is user, nice, system, idle, iowait, with nice fixed at 0. User 100, system
        // 50, idle 800 and iowait 50 add up to 1000 ticks.
        std::string text = "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
                           std::to_string(idle) + " " + std::to_string(iowait) + " 0 0 0 0 0\n";
        for (int i = 0; i < cores; ++i) {
            text += "cpu" + std::to_string(i) + " 1 0 1 1 0 0 0 0 0 0\n";
        }
        text += "intr 12345 0 0\nctxt 999\nbtime 1700000000\nprocesses 100\n";
        write("/proc/stat", text);
    }

    void meminfo(unsigned long long total_kib, unsigned long long available_kib) const
    {
        write("/proc/meminfo", "MemTotal:       " + std::to_string(total_kib) +
                                   " kB\nMemFree:         1000 kB\nMemAvailable:   " + std::to_string(available_kib) +
                                   " kB\nBuffers:          100 kB\n");
    }

    // The flags of a kernel thread in /proc/<pid>/stat; 4194560 is a plain
    // process's.
    static constexpr unsigned long long KERNEL_THREAD = 0x00208040;

    // One process: /proc/<pid>/stat with utime+stime ticks and resident pages.
    void process(unsigned pid, const std::string& comm, unsigned long long ticks, unsigned long long pages,
                 const std::string& exe = {}, unsigned long long start = 100, unsigned long long flags = 4194560) const
    {
        std::string dir = "/proc/" + std::to_string(pid);
        // All of `ticks` goes into utime and stime stays 0, so their sum is exactly the argument.
        write(dir + "/stat", std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 " + std::to_string(flags) +
                                 " 100 0 0 0 " + std::to_string(ticks) + " 0 0 0 20 0 1 0 " + std::to_string(start) +
                                 " 1000000 " + std::to_string(pages) +
                                 " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
        // Without `exe` no link is made, but one left by an earlier call for the same pid stays.
        if (!exe.empty()) {
            symlink(exe, dir + "/exe");
        }
    }

private:
    vantore::testing::TempDir m_dir;
};

}  // namespace vantore::sysmon_test
