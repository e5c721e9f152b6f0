// Launcher children on Linux: posix_spawn in a new session, reaped through a
// pidfd per child by one reaper thread, and /proc for which programs run.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/text.h"
#include "core/threads.h"
#include "platform/app_process.h"
#include "platform/child_process.h"

extern char** environ;

namespace vantore {

namespace {

// The error number is passed in, so a caller can hand over errno or a code returned directly, as
// posix_spawn does. In English, 2 becomes "No such file or directory (os error 2)".
std::string os_text(int err)
{
    return format("{} (os error {})", std::strerror(err), err);
}

// Returns -1 with errno set on failure. A child that has ended but hasn't been reaped can still be
// opened, so one that exits right after its start isn't missed.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits for the launcher's children, each by its own pid, once its pidfd
// says it has ended. Lives as long as the program.
class Reaper {
public:
    static Reaper& instance()
    {
        // Never destroyed: its thread outlives static teardown. A process
        // forked from this one has no reaper thread and shares the epoll
        // instance, so it makes a reaper of its own.
        static std::mutex mutex;
        static Reaper* reaper = nullptr;
        std::lock_guard lock(mutex);
        // The lock covers both the test and the creation, so two threads starting programs at the
        // same moment share one reaper.
        if (reaper == nullptr || reaper->m_owner != ::getpid()) {
            reaper = new Reaper();
        }
        return *reaper;
    }

    // Must be called once for each new child, before anything else waits for that pid: until it is
    // reaped, the pid can't pass to another process, so the pidfd opened here is surely the
    // child's.
    void watch(pid_t pid)
    {
        int fd = open_pidfd(pid);
        if (fd < 0 || m_epoll < 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            // No pidfd on this kernel: a thread of its own waits for this pid.
            std::thread([pid] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            }).detach();
            return;
        }
        {
            // The entry goes in before epoll learns of the fd. The other way round, the reaper
            // thread could wake for a child that has already ended, find no entry and skip it,
            // only to be woken again at once.
            std::lock_guard lock(m_mutex);
            m_children.emplace(fd, pid);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    std::size_t pending()
    {
        std::lock_guard lock(m_mutex);
        return m_children.size();
    }

private:
    // The thread starts in the body, when every member is already constructed, because run() uses
    // the mutex and the map right away. Without an epoll instance no thread is started, and
    // watch() falls back to one waiting thread per child.
    Reaper() : m_owner(::getpid()), m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (m_epoll >= 0) {
            start_named_thread("app-reaper", [this] { run(); });
        }
    }

    void run()
    {
        epoll_event events[32];
        for (;;) {
            // Sleeps with no time limit until a pidfd becomes readable, which happens when its
            // process ends. If more than 32 children end together, the rest stay ready and come
            // with the next call.
            int n = ::epoll_wait(m_epoll, events, 32, -1);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                pid_t pid = 0;
                {
                    std::lock_guard lock(m_mutex);
                    auto it = m_children.find(fd);
                    if (it == m_children.end()) {
                        continue;
                    }
                    pid = it->second;
                    // The entry leaves the map before the fd is closed. Once closed, its number
                    // may be given to the next child's pidfd, and emplace would change nothing if
                    // the old key were still there.
                    m_children.erase(it);
                }
                ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
                int status = 0;
                // The pidfd has already reported the end, so this collects the exit status without
                // holding up the other children. Naming the pid leaves alone children that other
                // code waits for.
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
                ::close(fd);
            }
        }
    }

    pid_t m_owner;
    int m_epoll;
    std::mutex m_mutex;
    std::unordered_map<int, pid_t> m_children;
};

// Cuts the mark the kernel adds when the running file has been removed or replaced: "/usr/bin/foo
// (deleted)", 22 characters, becomes the 12 of "/usr/bin/foo". A text made of the mark alone stays
// as it is.
std::string strip_deleted(std::string exe)
{
    constexpr std::string_view DELETED = " (deleted)";
    if (exe.size() > DELETED.size() && exe.compare(exe.size() - DELETED.size(), DELETED.size(), DELETED) == 0) {
        exe.resize(exe.size() - DELETED.size());
    }
    return exe;
}

std::optional<std::string> read_exe_link(const char* link)
{
    // The extra 16 bytes leave room for the 10 characters of " (deleted)" after a long path.
    // readlink cuts silently and adds no terminating zero, so a result that fills the whole buffer
    // may be incomplete and is given up below.
    char buffer[PATH_MAX + 16];
    ssize_t n = ::readlink(link, buffer, sizeof(buffer));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) {
        return std::nullopt;
    }
    return strip_deleted(std::string(buffer, static_cast<std::size_t>(n)));
}

// A small /proc file's text; empty when it can't be read.
std::string read_proc_file(const char* path)
{
    std::string text;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return text;
    }
    char buffer[4096];
    // Reads on to the end of the file instead of asking for its size first, since files in /proc
    // usually report a size of 0. An error partway ends the loop and keeps what has been read.
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The kernel's own threads, sorted: kthreadd (pid 2) and the children it
// started. They run no program file, so a scan need not ask each of them.
// Empty when pid 2 isn't the kernel's thread starter (in a pid namespace it
// is an ordinary process or nothing).
std::vector<long> kernel_thread_pids()
{
    constexpr unsigned long PF_KTHREAD = 0x00200000;
    std::vector<long> pids;
    // After the name in parentheses: state ppid pgrp session tty_nr tpgid flags.
    std::string stat = read_proc_file("/proc/2/stat");
    // The search runs from the end because a process name may itself contain a closing
    // parenthesis.
    auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return pids;
    }
    const char* p = stat.c_str() + close + 1;
    // Skips six fields to stop before the flags. In "2 (kthreadd) S 0 0 0 0 -1 2129984" it passes
    // S, four zeros and -1; 2129984 is 0x208040, which has the 0x00200000 bit set, so pid 2 counts
    // as the kernel's.
    for (int field = 0; field < 6 && *p != '\0'; ++field) {
        while (*p == ' ') {
            ++p;
        }
        while (*p != ' ' && *p != '\0') {
            ++p;
        }
    }
    char* end = nullptr;
    unsigned long flags = std::strtoul(p, &end, 10);
    if (end == p || (flags & PF_KTHREAD) == 0) {
        return pids;
    }
    pids.push_back(2);
    std::string children = read_proc_file("/proc/2/task/2/children");
    const char* c = children.c_str();
    for (;;) {
        // strtol skips the spaces between pids. When no number is left it doesn't move, so end
        // equals c and the loop stops; an unreadable list leaves just pid 2.
        long pid = std::strtol(c, &end, 10);
        if (end == c) {
            break;
        }
        pids.push_back(pid);
        c = end;
    }
    // process_pids looks pids up by binary search, which needs this order.
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace

// Copies the arguments, sets up what the child does before it runs the program, starts it and
// hands its pid to the reaper. The first argument is the program path as given.
Result<pid_t> spawn_independent(const IndependentSpawn& spec)
{
    std::vector<std::string> argv_text;
    argv_text.reserve(spec.args.size() + 1);
    argv_text.push_back(spec.program);
    for (const auto& a : spec.args) {
        argv_text.push_back(a);
    }
    // Arguments reach the new program as zero-terminated strings, so one with a zero inside would
    // arrive cut short. It is refused before anything starts.
    for (const auto& a : argv_text) {
        if (a.find('\0') != std::string::npos) {
            return fail(os_text(EINVAL));
        }
    }
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    // Pointers are taken only once argv_text is complete: adding to it later could move the
    // strings and leave these pointers dangling. The closing nullptr marks the end of the list.
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so the three standard streams are in place
    // before everything from descriptor 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (spec.cwd) {
        // The folder changes in the child before the program is run, so a relative program path is
        // then resolved from this folder, not from this program's own.
        posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The action of these two signals can't be changed, so they stay out of the set to be reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // Blocked and ignored signals would otherwise carry over into the new program, which might
    // then never react to a SIGTERM, for example.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // The child gets this program's environment. Failure comes back as the return value, not
    // through errno, and includes a failed folder change or a program that can't be run.
    int err = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        return fail(os_text(err));
    }
    Reaper::instance().watch(pid);
    return pid;
}

std::size_t unreaped_independent_children()
{
    return Reaper::instance().pending();
}

namespace {

// The pids of /proc's processes, the kernel's threads left out (most entries
// are usually theirs: two reads name them all).
std::vector<pid_t> process_pids()
{
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        return out;
    }
    // Read once before the loop, so leaving out a kernel thread costs a search in memory instead
    // of another /proc read.
    const std::vector<long> kernel = kernel_thread_pids();
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Drops entries such as "self" and "meminfo" early. The check after strtol then refuses
        // names with anything behind the digits and numbers that don't fit a pid.
        if (name[0] < '1' || name[0] > '9') {
            continue;
        }
        char* end = nullptr;
        long pid = std::strtol(name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid > INT_MAX || std::binary_search(kernel.begin(), kernel.end(), pid)) {
            continue;
        }
        out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return out;
}

}  // namespace

std::vector<ProcessExe> list_process_executables()
{
    std::vector<ProcessExe> out;
    char link[64];
    for (pid_t pid : process_pids()) {
        std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
        // A process that has ended, or whose link this user may not read, is left out without an
        // error.
        if (auto exe = read_exe_link(link)) {
            out.push_back(ProcessExe{pid, std::move(*exe)});
        }
    }
    return out;
}

std::optional<std::string> process_executable(pid_t pid)
{
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
    return read_exe_link(link);
}

namespace {

// At most the first 1048576 bytes of an environment are searched for marks.
constexpr std::size_t MAX_ENVIRONMENT_BYTES = 1 << 20;

// The session and whether the process has ended, from /proc/<pid>/stat:
// after the name in parentheses come state, ppid, pgrp and session.
bool read_stat(pid_t pid, pid_t& session)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    std::string stat = read_proc_file(path);
    auto close = stat.rfind(')');
    // Makes sure that the state letter, two characters after the parenthesis, lies inside the
    // text. An empty text, from a process that has gone, already fails the search for the
    // parenthesis.
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return false;
    }
    const char* p = stat.c_str() + close + 2;
    char state = *p;
    // Z is a zombie, ended but not yet reaped, and X or x is a dead process; neither counts as
    // running.
    if (state == 'Z' || state == 'X' || state == 'x') {
        return false;
    }
    long fields[3] = {0, 0, 0};
    ++p;
    // Reads ppid, pgrp and session in turn. For "(bash) S 100 4242 4200" the fields become 100,
    // 4242 and 4200, and the last is the session.
    for (long& field : fields) {
        char* end = nullptr;
        field = std::strtol(p, &end, 10);
        if (end == p) {
            return false;
        }
        p = end;
    }
    session = static_cast<pid_t>(fields[2]);
    return true;
}

// Walks the environment's zero-terminated NAME=value entries and copies the marks it knows into
// facts. An unreadable environment gives no entries, so the marks stay empty.
void read_marks(pid_t pid, ProcessFacts& facts)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/environ", static_cast<int>(pid));
    std::string env = read_proc_file(path);
    if (env.size() > MAX_ENVIRONMENT_BYTES) {
        env.resize(MAX_ENVIRONMENT_BYTES);
    }
    std::string snap_instance;
    std::size_t pos = 0;
    while (pos < env.size()) {
        auto end = env.find('\0', pos);
        std::string_view entry(env.data() + pos, (end == std::string::npos ? env.size() : end) - pos);
        pos = end == std::string::npos ? env.size() : end + 1;
        auto take = [&entry](std::string_view key, std::string& into) {
            // The "=" must follow the key directly, so SNAP_NAME doesn't match SNAP_NAME_X=1. If a
            // name appears twice, the later entry wins.
            if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=') {
                into = std::string(entry.substr(key.size() + 1));
            }
        };
        take("FLATPAK_ID", facts.flatpak_id);
        take("SNAP_INSTANCE_NAME", snap_instance);
        take("SNAP_NAME", facts.snap_name);
        take("APPIMAGE", facts.appimage);
    }
    // Decided after the loop because the two names may come in either order; an empty instance
    // name doesn't replace SNAP_NAME.
    if (!snap_instance.empty()) {
        facts.snap_name = std::move(snap_instance);
    }
}

// Both the full listing and the single lookup get their facts here, so they apply the same tests.
// A different owner or an ended process gives none; an unreadable program link only leaves exe
// empty.
std::optional<ProcessFacts> facts_of(pid_t pid, bool with_environment)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d", static_cast<int>(pid));
    struct stat st {};
    if (::stat(path, &st) != 0 || st.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    ProcessFacts facts;
    facts.pid = pid;
    if (!read_stat(pid, facts.session)) {
        return std::nullopt;
    }
    std::snprintf(path, sizeof(path), "/proc/%d/exe", static_cast<int>(pid));
    facts.exe = read_exe_link(path).value_or(std::string());
    if (with_environment) {
        read_marks(pid, facts);
    }
    return facts;
}

}  // namespace

std::vector<ProcessFacts> list_user_processes(bool with_environment)
{
    std::vector<ProcessFacts> out;
    for (pid_t pid : process_pids()) {
        // A process that ends between two reads is simply not there.
        if (auto facts = facts_of(pid, with_environment)) {
            out.push_back(std::move(*facts));
        }
    }
    return out;
}

std::optional<ProcessFacts> user_process_facts(pid_t pid, bool with_environment)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    return facts_of(pid, with_environment);
}

Result<bool> ask_process_to_close(pid_t pid, bool with_environment,
                                  const std::function<bool(const ProcessFacts& now)>& still_same)
{
    if (pid <= 0) {
        return false;
    }
    // Opened before any facts are read, and held until the signal is sent. The signal goes through
    // this fd, not the pid, so if the process ends in between, sending fails with ESRCH instead of
    // reaching a newcomer with the same pid.
    UniqueFd fd(open_pidfd(pid));
    if (!fd) {
        if (errno == ESRCH) {
            return false;
        }
        return fail(os_text(errno));
    }
    // The pidfd holds this very process: what is read of it now belongs to
    // it, even if the pid is reused the moment it ends.
    auto now = facts_of(pid, with_environment);
    // The caller's test sees fresh facts, not those from an earlier listing. It gets the runtime
    // marks only when with_environment is set; without it they are empty, and a test that compares
    // them would fail.
    if (!now || !still_same(*now)) {
        return false;
    }
    if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGTERM, nullptr, 0) != 0) {
        if (errno == ESRCH) {
            return false;
        }
        return fail(os_text(errno));
    }
    return true;
}

bool is_appimage_file(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming this program's controlling one. The file type is checked only afterwards, on the
    // opened file itself.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    unsigned char head[11] = {};
    // The mark ends at byte 10, so 11 bytes are needed; a shorter file can't hold it and is
    // refused.
    if (::pread(fd.get(), head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head))) {
        return false;
    }
    return head[1] == 'E' && head[2] == 'L' && head[3] == 'F' && head[8] == 'A' && head[9] == 'I' &&
           (head[10] == 1 || head[10] == 2);
}

std::optional<std::string> resolve_path(const std::string& path)
{
    // Given nullptr, realpath allocates the result itself, so it has to be freed after the copy.
    // It fails when any part of the path doesn't exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool is_executable_file(const std::filesystem::path& path)
{
    struct stat st {};
    // A folder can pass the X_OK test too, since there it means permission to enter, so the file
    // type is tested first. stat follows symlinks: a link to a program counts.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return ::access(path.c_str(), X_OK) == 0;
}

Result<void> check_readable_file(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(os_text(errno));
    }
    // Tested ahead of the general case so that a folder gets its own, clearer message.
    if (S_ISDIR(st.st_mode)) {
        return fail("it's a folder, not a script");
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("it isn't a regular file");
    }
    if (::access(path.c_str(), R_OK) != 0) {
        return fail(os_text(errno));
    }
    return ok();
}

std::optional<std::string> find_on_path(std::string_view name)
{
    if (name.empty() || name.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // The fixed list is used only when PATH isn't set at all; a PATH that is set but empty finds
    // nothing.
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        // Takes one folder per round. "/a::/b" gives "/a", an empty entry that is skipped, then
        // "/b"; without a further colon, substr takes the rest and the loop ends after it.
        auto colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        if (!folder.empty()) {
            std::string candidate = std::string(folder) + "/" + std::string(name);
            if (is_executable_file(candidate)) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            break;
        }
        folders.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t limit)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return fail(os_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(os_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("it isn't a regular file");
    }
    // Refuses an oversized file before reading any of it; a file of exactly the limit is accepted.
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        return fail("the file is too large");
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_text(errno));
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, because the file may grow after fstat or, as in /proc,
        // report a size of 0. At most one buffer, 16384 bytes, is held beyond the limit.
        if (bytes.size() > limit) {
            return fail("the file is too large");
        }
    }
    return bytes;
}

// stat follows symlinks, so a dangling one fails with ENOENT and counts as nothing there.
bool path_exists(const std::string& path)
{
    struct stat st {};
    // A loop of symlinks is there, just unusable: starting it says why.
    return ::stat(path.c_str(), &st) == 0 || errno == ELOOP;
}

}  // namespace vantore
