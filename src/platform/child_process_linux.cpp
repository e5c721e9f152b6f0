/*
 * Starts child processes, tracks them until they are reaped, and feeds their pipes without letting
 * a vanished reader end the program. A spawn looks the program up on the calling thread, then
 * hands the rest to one shared thread that makes the pipes, forks, and reads a report pipe to
 * learn whether exec worked. The resulting object keeps the pid and, once the child has ended, its
 * exit code, which the waiting and signalling methods consult before they touch the pid again. The
 * writing helpers at the end depend on the calling thread's signal mask, not on a child object.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "core/threads.h"

extern char** environ;

namespace vantore {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = other.release();
    }
    return *this;
}

int UniqueFd::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::reset()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

namespace {

std::string os_error_text(int err)
{
    return format("{} (os error {})", std::strerror(err), err);
}

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the
// process. Children are therefore forked by one thread that lives as long as
// the program, so a child dies exactly when the program does.
class Spawner {
public:
    static Spawner& instance()
    {
        static Spawner* spawner = new Spawner();  // never destroyed: its thread outlives static teardown
        return *spawner;
    }

    // Runs `work` on the spawner thread and blocks until its result is there; an exception from
    // `work` reaches the caller through the future. Jobs run one after another, so a slow one
    // delays later callers, and a job that called run() itself would wait for ever.
    template <typename F>
    auto run(F work) -> std::invoke_result_t<F>
    {
        using R = std::invoke_result_t<F>;
        std::packaged_task<R()> task(std::move(work));
        auto result = task.get_future();
        {
            std::lock_guard lock(m_mutex);
            // std::function needs a copyable target and packaged_task is not one, so the queue
            // holds a lambda that refers to the local task. The get() below keeps this frame
            // waiting for the result.
            m_jobs.emplace_back([&task] { task(); });
        }
        m_wake.notify_one();
        return result.get();
    }

private:
    Spawner()
    {
        std::thread thread([this] { loop(); });
        name_thread(thread, "child-spawner");
        thread.detach();
    }

    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                // The predicate covers spurious wake-ups and jobs queued before the wait began.
                m_wake.wait(lock, [&] { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // Runs with the mutex released, so other threads can queue work while a fork is under
            // way.
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
};

bool is_executable_file(const std::string& path)
{
    struct stat st {};
    // Directories usually carry execute permission too, so the regular-file test keeps a folder
    // named like the program from matching.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looked up before the fork so that the child only calls exec.
Result<std::string> resolve_program(const std::string& program)
{
    if (program.empty()) {
        return fail(os_error_text(ENOENT));
    }
    // A name with a slash goes on unchecked; if it can't be run, execve fails and the report pipe
    // brings the reason back.
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty PATH entry stands for the current directory: with "/a::/b", the program sh is
        // tried as /a/sh, ./sh and /b/sh.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    return fail(os_error_text(ENOENT));
}

struct ChildEnds {
    int in = -1;
    int out = -1;
    int err = -1;
};

// A pipe whose first end is the parent's. Roomy pipes carry the stream
// between the relay and its children: few large reads, and room for the
// relay to hand a child a second of stream without waiting on it.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe(bool parent_writes, bool roomy)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail(os_error_text(errno));
    }
    if (roomy) {
        ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // best effort: a smaller pipe only costs more wake-ups
    }
    if (parent_writes) {
        // The parent never blocks in a write: a child that stops reading must
        // not hold the thread that feeds it (write_all waits in poll instead).
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        // Only the write end is non-blocking. The child's read end has its own status flags and
        // still blocks, as programs expect of their standard input.
        return std::pair(UniqueFd(fds[1]), UniqueFd(fds[0]));
    }
    return std::pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

// Does the fork for spawn() on the spawner thread. Success is a null pointer, with the pid and the
// parent's pipe ends left in the reference parameters. On an error the ends made so far stay in
// those parameters, and the caller's UniqueFds close them.
Result<std::unique_ptr<ChildProcess>> spawn_here(const SpawnOptions& options, const std::string& path,
                                                 UniqueFd& parent_in, UniqueFd& parent_out, UniqueFd& parent_err,
                                                 pid_t& pid_out)
{
    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) {
        return fail(os_error_text(errno));
    }
    UniqueFd output_file;
    if (!options.output_file.empty()) {
        output_file = UniqueFd(::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!output_file) {
            return fail(os_error_text(errno));
        }
    }
    // The environment is made before the fork: the child only calls exec.
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    if (!options.env.empty()) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            // Compares the part before '=', so an inherited variable that is overridden is left
            // out and the child doesn't see two values for one name.
            if (options.env.count(std::string(entry.substr(0, entry.find('=')))) == 0) {
                env_strings.emplace_back(entry);
            }
        }
        for (const auto& [name, value] : options.env) {
            env_strings.push_back(name + "=" + value);
        }
        // Pointers are taken only once env_strings has stopped growing; a later reallocation would
        // move the strings and leave envp dangling.
        for (auto& s : env_strings) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
    }
    char** child_env = envp.empty() ? environ : envp.data();
    UniqueFd child_in;
    UniqueFd child_out;
    UniqueFd child_err;
    if (options.in == Stdio::Pipe) {
        TRY_ASSIGN(auto ends, make_pipe(true, true));
        parent_in = std::move(ends.first);
        child_in = std::move(ends.second);
    }
    if (options.out == Stdio::Pipe) {
        TRY_ASSIGN(auto ends, make_pipe(false, true));
        parent_out = std::move(ends.first);
        child_out = std::move(ends.second);
    }
    if (options.err == Stdio::Pipe) {
        TRY_ASSIGN(auto ends, make_pipe(false, false));
        parent_err = std::move(ends.first);
        child_err = std::move(ends.second);
    }
    // Carries errno from the child if it can't reach the new program. A successful exec closes the
    // write end, so the parent then reads end of file instead.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return fail(os_error_text(errno));
    }
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : options.args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    ChildEnds ends{child_in ? child_in.get() : null_fd.get(), child_out ? child_out.get() : null_fd.get(),
                   child_err ? child_err.get() : null_fd.get()};
    // The output file replaces both streams, and O_APPEND makes each write land at the current end
    // of the file.
    if (output_file) {
        ends.out = output_file.get();
        ends.err = output_file.get();
    }
    pid_t parent = ::getpid();
    int current_nice = ::getpriority(PRIO_PROCESS, 0);

    pid_t pid = ::fork();
    if (pid < 0) {
        return fail(os_error_text(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        sigset_t none;
        // A blocked signal mask and an ignored SIGPIPE both survive exec, so both are put back to
        // their defaults for the new program.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        if (options.die_with_program) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(127);  // the program ended before the signal was armed
            }
        }
        // Descriptors that dup2 copies don't inherit close-on-exec, so the streams stay open in
        // the new program while the originals close.
        if (::dup2(ends.in, 0) < 0 || ::dup2(ends.out, 1) < 0 || ::dup2(ends.err, 2) < 0) {
            int e = errno;
            [[maybe_unused]] auto n = ::write(report_write.get(), &e, sizeof e);
            ::_exit(127);
        }
        // Done before exec, so the group already exists when spawn() returns successfully.
        if (options.own_process_group) {
            ::setpgid(0, 0);
        }
        if (options.nice != 0) {
            ::setpriority(PRIO_PROCESS, 0, current_nice + options.nice);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(path.c_str(), argv.data(), child_env);
        // Reached only when execve failed. close_range merely marked the descriptors
        // close-on-exec, so the report pipe is still open for this write.
        int e = errno;
        [[maybe_unused]] auto n = ::write(report_write.get(), &e, sizeof e);
        ::_exit(127);
    }
    pid_out = pid;
    // The parent must drop its own write end, or the read below would never see end of file.
    // Dropping the child's stream ends likewise lets the parent notice when the child closes its
    // side.
    report_write.reset();
    child_in.reset();
    child_out.reset();
    child_err.reset();
    int err = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    // A whole int means the child failed before the new program ran. No ChildProcess will own this
    // pid, so it is reaped here to leave no zombie.
    if (got == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return fail(os_error_text(err));
    }
    return nullptr;  // filled by the caller, which may construct ChildProcess
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const SpawnOptions& options)
{
    TRY_ASSIGN(auto path, resolve_program(options.program));
    // Capturing by reference works because run() blocks until the job has delivered its result.
    return Spawner::instance().run([&]() -> Result<std::unique_ptr<ChildProcess>> {
        UniqueFd in;
        UniqueFd out;
        UniqueFd err;
        pid_t pid = -1;
        auto started = spawn_here(options, path, in, out, err, pid);
        if (!started) {
            return fail(started.error());
        }
        std::unique_ptr<ChildProcess> child(new ChildProcess(pid));
        child->m_stdin = std::move(in);
        child->m_stdout = std::move(out);
        child->m_stderr = std::move(err);
        return child;
    });
}

ChildProcess::~ChildProcess()
{
    terminate();
}

std::optional<int> ChildProcess::try_wait()
{
    // The stored code is final: once reaped, the pid may be given to another process and must not
    // be waited for again.
    if (m_exit) {
        return m_exit;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) {
        // An exit with 3 gives 3; an end by SIGTERM, signal 15, gives 128 + 15 = 143. When waitpid
        // returns 0 the child still runs and m_exit stays empty.
        m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (r < 0) {
        m_exit = -1;  // not ours any more: nothing left to reap
    }
    return m_exit;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Checked before the clock, so a limit of zero still picks up a child that has already
        // ended.
        if (auto code = try_wait()) {
            return code;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::wait()
{
    if (m_exit) {
        return *m_exit;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    m_exit = r == m_pid ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : -1;
    return *m_exit;
}

void ChildProcess::terminate()
{
    // try_wait() comes first so that no signal goes to a pid already reaped. The kill reaches this
    // child alone, not the other members of its process group.
    if (try_wait()) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    wait();
}

void ChildProcess::send_signal(int signal)
{
    if (!try_wait()) {
        ::kill(m_pid, signal);
    }
}

void block_sigpipe_on_this_thread()
{
    // Signal masks belong to a thread, so the flag does too, sparing repeated writers a system
    // call.
    thread_local bool blocked = false;
    if (!blocked) {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        blocked = true;
    }
}

void discard_pending_sigpipe()
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // A zero timeout takes a pending SIGPIPE without waiting. The signal must already be blocked
    // here, otherwise it would have been delivered at the write.
    timespec none{};
    while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {}
}

// On false, part of the data may already have gone out. A size of zero gives true without touching
// the descriptor.
bool write_all(int fd, const void* data, std::size_t size, const std::function<bool()>& give_up)
{
    block_sigpipe_on_this_thread();
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd waiting{fd, POLLOUT, 0};
                int r = ::poll(&waiting, 1, 250);
                // Asked only when a full 250 ms passed with no room. If the reader goes during the
                // wait, poll returns early and the next write reports EPIPE.
                if (r == 0 && give_up && give_up()) {
                    return false;
                }
                continue;
            }
            if (errno == EPIPE) {
                discard_pending_sigpipe();
            }
            return false;
        }
        // A write may take only part: if 4096 of 10000 bytes fit, the next round continues with
        // the remaining 5904.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vantore
