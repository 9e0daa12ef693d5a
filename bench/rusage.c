/* Runs a command and writes what wait4 tells of it into FILE: its status,
 * user and system CPU seconds and peak RSS in KiB (its children included).
 * The drain benchmark (bench/drain_bench.py) starts every program through
 * it: a child's peak RSS counts the memory of the process it was started
 * from, which is this small one, not the Python that measures.
 *
 *   taskdrop_rusage FILE COMMAND [ARG...]
 *
 * A SIGTERM is passed on to the command. */
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

static pid_t child;

static void PassOn(int sig) {
    if (child > 0) kill(child, sig);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: taskdrop_rusage FILE COMMAND [ARG...]\n");
        return 2;
    }
    struct sigaction pass = {0};
    pass.sa_handler = PassOn;
    sigaction(SIGTERM, &pass, NULL);
    if (posix_spawnp(&child, argv[2], NULL, NULL, argv + 2, environ) != 0) {
        perror(argv[2]);
        return 127;
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0)
        ;
    FILE *out = fopen(argv[1], "w");
    if (out == NULL) {
        perror(argv[1]);
        return 1;
    }
    fprintf(out, "%d %ld.%06ld %ld.%06ld %ld\n", status, (long)usage.ru_utime.tv_sec,
            (long)usage.ru_utime.tv_usec, (long)usage.ru_stime.tv_sec,
            (long)usage.ru_stime.tv_usec, usage.ru_maxrss);
    fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
