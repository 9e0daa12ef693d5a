/* Preloaded into a test process, a wall clock of the test's choosing as the
   C library gives it (CLOCK_REALTIME and its variants, gettimeofday, time):
   frozen at TASKDROP_WALL_CLOCK_AT seconds since 1970 when that is set (a
   build that cannot load faketime, or needs a reading after 2038), else
   stepping back one hour at every reading, as a clock set back by hand or
   by a time service would, again and again. The steady clocks are left
   alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

/* With 64-bit time on a 32-bit system the C library's headers give
   clock_gettime the name of its 64-bit form, so this file defines that one;
   the next definition is looked up by the same name. */
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define CLOCK_GETTIME_NAME "__clock_gettime64"
#else
#define CLOCK_GETTIME_NAME "clock_gettime"
#endif

static const long long kStep = 3600;
static long long readings; /* how many steps the clock has taken */

static long long step(void) {
    return __atomic_add_fetch(&readings, 1, __ATOMIC_RELAXED) * kStep;
}

static int isWallClock(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (real == NULL) {
        void *next = dlsym(RTLD_NEXT, CLOCK_GETTIME_NAME);
        memcpy(&real, &next, sizeof real);
    }
    const int result = real(id, ts);
    if (result != 0 || !isWallClock(id)) return result;
    const char *at = getenv("TASKDROP_WALL_CLOCK_AT");
    if (at != NULL) {
        ts->tv_sec = (time_t)strtoll(at, NULL, 10);
        ts->tv_nsec = 0;
    } else {
        ts->tv_sec -= step();
    }
    return result;
}

int gettimeofday(struct timeval *tv, void *tz) {
    struct timespec now;
    if (tz != NULL) ((struct timezone *)tz)->tz_minuteswest = 0;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

time_t time(time_t *out) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
    if (out != NULL) *out = now.tv_sec;
    return now.tv_sec;
}
