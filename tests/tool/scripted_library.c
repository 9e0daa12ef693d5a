/* A stand-in for libtaskdrop.so.1 that the command loads in its place
   (through LD_LIBRARY_PATH), to count what save asks of the library: its
   SaveFile writes nothing, appends a line to the file named by
   TASKDROP_SCRIPT_CALLS for each call, and gives 1 (name taken) to the first
   TASKDROP_SCRIPT_TAKEN calls, 0 to the others, each after
   TASKDROP_SCRIPT_SLEEP_MS milliseconds (a call slow enough that its
   millisecond cannot be told from the clock). Its file name carries a
   version no release has (see CMakeLists.txt), so that --version shows what
   it reads from the library loaded. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int32_t SaveFile(int32_t Field1, const char *Field2, const char *Field3, double Field4,
                 double Field5, double Field6, double Field7, int32_t Field8,
                 const char *Folder, const char *Field9) {
    static long calls;
    const char *log = getenv("TASKDROP_SCRIPT_CALLS");
    const char *taken = getenv("TASKDROP_SCRIPT_TAKEN");
    (void)Field2, (void)Field3, (void)Field4, (void)Field5, (void)Field6, (void)Field7,
        (void)Field9;
    if (log != NULL) {
        FILE *f = fopen(log, "a");
        if (f == NULL) return 2;
        fprintf(f, "%ld %d %d %s\n", calls + 1, (int)Field1, (int)Field8, Folder);
        fclose(f);
    }
    const char *sleep = getenv("TASKDROP_SCRIPT_SLEEP_MS");
    if (sleep != NULL) {
        const long ms = atol(sleep);
        const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    return ++calls <= (taken ? atol(taken) : 0) ? 1 : 0;
}
