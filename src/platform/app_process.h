#pragma once

// Programs the user starts from the launcher: unlike the relay's children
// (child_process.h), they belong to the user and outlive this program.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantore {

struct IndependentSpawn {
    std::string program;  // a path; run as given, never looked up on PATH
    std::vector<std::string> args;  // after the program's own name
    std::optional<std::string> cwd;  // none: this program's current folder
};

// Starts a program in a session of its own, with its standard streams on
// /dev/null, none of this program's other descriptors, the default signal
// mask and dispositions and no tie to this program's life. Its exit is
// reaped by its own pid, never by waiting for any child. The error message
// is the system's text (a missing file, no permission, a missing folder).
Result<pid_t> spawn_independent(const IndependentSpawn& spec);

// Children started by spawn_independent that have not been reaped yet.
std::size_t unreaped_independent_children();

// One running process and the program file it runs.
struct ProcessExe {
    pid_t pid = 0;
    std::string exe;  // without the " (deleted)" of a replaced file
};

// Every process whose program file this user may read, in /proc's order. One
// readlink per process: the kernel's threads (kthreadd's children, named by
// two small reads) are left out without asking each, and with them the rare
// helper program that the kernel itself starts (modprobe and the like).
std::vector<ProcessExe> list_process_executables();

// The program file of one process; none when it is gone or unreadable.
std::optional<std::string> process_executable(pid_t pid);

// What tells one of this user's processes apart as an app: its session and
// program file, and what an app runtime records in its environment.
struct ProcessFacts {
    pid_t pid = 0;
    pid_t session = 0;
    std::string exe;  // empty when it can't be read
    std::string flatpak_id;  // FLATPAK_ID: the Flatpak app it belongs to
    std::string snap_name;  // SNAP_INSTANCE_NAME, else SNAP_NAME
    std::string appimage;  // APPIMAGE: the AppImage file it runs from
};

// The live processes of the user this program runs as (their /proc entry is
// this user's), in /proc's order; the kernel's threads and processes that
// have ended but not been reaped are left out. `with_environment`: also read
// each one's runtime marks (one more read per process).
std::vector<ProcessFacts> list_user_processes(bool with_environment);

// The same for one process; none when it is gone, ended or another user's.
std::optional<ProcessFacts> user_process_facts(pid_t pid, bool with_environment);

// Sends SIGTERM to the process, pinned by a pidfd first and judged again
// through `still_same` on what is read of it after pinning, so that a pid
// reused by another program is never hit. True when asked; false when the
// process had gone, is another user's or no longer belongs; an error (the
// system's text) when it can't be signalled.
Result<bool> ask_process_to_close(pid_t pid, bool with_environment,
                                  const std::function<bool(const ProcessFacts& now)>& still_same);

// Whether the file is an AppImage: the runtime's mark at byte 8 ("AI" and
// the type, 1 or 2).
bool is_appimage_file(const std::string& path);

// The path with every symlink resolved; none when it can't be resolved.
std::optional<std::string> resolve_path(const std::string& path);

// A regular file that this user may execute.
bool is_executable_file(const std::filesystem::path& path);

// A regular file that this user may read, such as a script handed to the
// shell; the error is a short reason (a folder, a device, no permission).
Result<void> check_readable_file(const std::string& path);

// The first executable `name` in the folders of PATH; a name holding "/" is
// not looked up.
std::optional<std::string> find_on_path(std::string_view name);

// A regular file's bytes, refused when it is something else (a FIFO, a
// folder, a device) or larger than `limit`; the error is a short reason.
Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t limit);

// Whether anything is at the path: a dangling symlink is nothing, a loop of
// symlinks is something.
bool path_exists(const std::string& path);

}  // namespace vantore
