/* A program for the launcher's tests, shaped like an AppImage's runtime: it
 * forks a helper that stays while the app runs (as the runtime's mount
 * helper does, ending when the last holder of its pipe is gone), then execs
 * the app named by VANTORE_TEST_APPIMAGE_APP with APPIMAGE set to its own
 * file. The helper logs "helper-term" to VANTORE_TEST_LOG if it is ever sent
 * SIGTERM. The tests mark a copy of it as an AppImage at byte 8. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void on_term(int sig)
{
    (void)sig;
    const char* path = getenv("VANTORE_TEST_LOG");
    if (path != NULL) {
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[64];
            int n = snprintf(line, sizeof(line), "%d helper-term\n", (int)getpid());
            (void)!write(fd, line, (size_t)n);
            close(fd);
        }
    }
    _exit(0);
}

int main(int argc, char** argv)
{
    (void)argc;
    const char* app = getenv("VANTORE_TEST_APPIMAGE_APP");
    if (app == NULL) {
        return 2;
    }
    int keep[2];
    if (pipe(keep) != 0) {
        return 3;
    }
    pid_t helper = fork();
    if (helper < 0) {
        return 4;
    }
    if (helper == 0) {
        close(keep[1]);
        signal(SIGTERM, on_term);
        char c;
        for (;;) {
            ssize_t n = read(keep[0], &c, 1);
            if (n > 0 || (n < 0 && errno == EINTR)) {
                continue;
            }
            _exit(0);
        }
    }
    close(keep[0]);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return 5;
    }
    self[n] = '\0';
    setenv("APPIMAGE", self, 1);
    execv(app, argv);
    return 127;
}
