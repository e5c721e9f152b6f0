/* A test program that keeps N threads busy for at most S seconds, or until
   its parent goes: `spinner N S`. */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static double deadline;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void* spin(void* arg)
{
    volatile unsigned long n = 0;
    (void)arg;
    while (now() < deadline) {
        for (int i = 0; i < 100000; ++i) {
            n += (unsigned long)i;
        }
    }
    return NULL;
}

int main(int argc, char** argv)
{
    int threads = argc > 1 ? atoi(argv[1]) : 1;
    double seconds = argc > 2 ? atof(argv[2]) : 10.0;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) {
        return 1;
    }
    deadline = now() + seconds;
    pthread_t ids[64];
    if (threads < 1 || threads > 64) {
        threads = 1;
    }
    for (int i = 1; i < threads; ++i) {
        pthread_create(&ids[i], NULL, spin, NULL);
    }
    spin(NULL);
    for (int i = 1; i < threads; ++i) {
        pthread_join(ids[i], NULL);
    }
    return 0;
}
