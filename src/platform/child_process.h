#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vantore {

// An owned file descriptor, closed when the object goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release();
    void reset();

private:
    int m_fd = -1;
};

enum class Stdio { Null, Pipe };

struct SpawnOptions {
    std::string program;  // a path, or a bare name looked up on PATH
    std::vector<std::string> args;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    // The child gets SIGKILL when the program ends, also when it is killed.
    bool die_with_program = true;
    // Added to the child's nice value: 10 runs it below normal.
    int nice = 0;
    // Set in the child's environment on top of the program's own.
    std::map<std::string, std::string> env{};
    // When set, the child's output and error output are appended to this
    // file (created if missing) instead of going where `out` and `err` say.
    std::filesystem::path output_file{};
    // The child leads a process group of its own.
    bool own_process_group = false;
};

// A running child process that its owner reaps. Spawned children get their
// standard streams from the options only (never the program's own) and none of
// the program's other descriptors.
class ChildProcess {
public:
    // Starts the program; a failed exec (missing file, no permission) is an
    // error whose message is the system's text.
    static Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options);

    // Kills and reaps a child that still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // The parent's ends of the pipes asked for; each can be taken once.
    UniqueFd take_stdin() { return std::move(m_stdin); }
    UniqueFd take_stdout() { return std::move(m_stdout); }
    UniqueFd take_stderr() { return std::move(m_stderr); }

    // The exit code once the child has ended (128 + signal for a signal),
    // without waiting.
    std::optional<int> try_wait();
    // Waits at most `limit` for the child to end.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    int wait();
    // SIGKILL, then reaps. Harmless when the child already ended.
    void terminate();
    // Sends a signal to a child that still runs.
    void send_signal(int signal);

private:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}

    pid_t m_pid;
    std::optional<int> m_exit;
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
};

// Writes every byte to a descriptor made by take_stdin (non-blocking),
// waiting while the pipe is full; false when the reader has gone, or when
// `give_up`, asked every 250 ms of waiting, says so. SIGPIPE is blocked on
// the calling thread for good, so a reader that goes never ends the program.
bool write_all(int fd, const void* data, std::size_t size, const std::function<bool()>& give_up = {});

// Threads that write into children's pipes by other means (tee, splice)
// call this first; after an EPIPE, discard_pending_sigpipe() clears the
// signal that the write left pending.
void block_sigpipe_on_this_thread();
void discard_pending_sigpipe();

}  // namespace vantore
