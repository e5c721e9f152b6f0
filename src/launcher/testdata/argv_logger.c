/* A program for the launcher's tests. It appends to the file named by
 * VANTORE_TEST_LOG what it was started with: its pid, the time, its session,
 * its folder, its open descriptors and each argument (hex, so that spaces,
 * quotes and line ends stay exact); then it waits and logs each SIGTERM.
 * The name of its program file picks its manner: one holding "quick" ends
 * at once, one holding "stubborn" logs SIGTERM and runs on. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int log_fd = -1;
static volatile sig_atomic_t got_term = 0;

static void on_term(int sig)
{
    (void)sig;
    got_term = 1;
}

/* Each line starts with the pid, so lines of several copies may mix. */
static void put(const char* text)
{
    char line[9000];
    int n = snprintf(line, sizeof(line), "%d %s", (int)getpid(), text);
    if (log_fd >= 0 && n > 0) {
        (void)!write(log_fd, line, (size_t)n);
    }
}

int main(int argc, char** argv)
{
    const char* path = getenv("VANTORE_TEST_LOG");
    if (path == NULL) {
        return 2;
    }
    /* Descriptors counted before the log is opened. */
    int fds = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir != NULL) {
        struct dirent* e;
        while ((e = readdir(dir)) != NULL) {
            if (e->d_name[0] != '.') {
                ++fds;
            }
        }
        closedir(dir);
        --fds; /* the folder's own descriptor */
    }
    char in[256] = "";
    ssize_t n = readlink("/proc/self/fd/0", in, sizeof(in) - 1);
    if (n > 0) {
        in[n] = '\0';
    }
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, NULL, &blocked);
    struct sigaction old;
    sigaction(SIGINT, NULL, &old);

    log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    char line[8192];
    (void)fds;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char cwd[4096] = "";
    (void)!getcwd(cwd, sizeof(cwd));
    snprintf(line, sizeof(line),
             "start ms=%lld sid=%d fds=%d stdin=%s sigint_default=%d mask_empty=%d\n",
             (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000, (int)getsid(0), fds, in,
             old.sa_handler == SIG_DFL, sigismember(&blocked, SIGTERM) == 0 && sigismember(&blocked, SIGINT) == 0);
    put(line);
    snprintf(line, sizeof(line), "cwd %s\n", cwd);
    put(line);
    for (int i = 1; i < argc; ++i) {
        char* p = line;
        p += sprintf(p, "arg ");
        for (const unsigned char* c = (const unsigned char*)argv[i]; *c && p < line + sizeof(line) - 4; ++c) {
            p += sprintf(p, "%02x", *c);
        }
        sprintf(p, "\n");
        put(line);
    }
    put("ready\n");
    char exe[4096] = "";
    n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = '\0';
    }
    const char* base = strrchr(exe, '/') ? strrchr(exe, '/') + 1 : exe;
    if (strstr(base, "quick") != NULL) {
        return 0;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL);
    int ignore = strstr(base, "stubborn") != NULL;
    for (;;) {
        pause();
        if (got_term) {
            got_term = 0;
            put("term\n");
            if (!ignore) {
                return 0;
            }
        }
    }
}
