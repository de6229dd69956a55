/*
 * Preloaded into the daemon by the wall-clock tests: its readings of the wall
 * clock (CLOCK_REALTIME, gettimeofday, time) are one year ahead of the
 * kernel's, as they are right after the card's clock was stepped back a year
 * by its controller. Once the file WALL_CLOCK_BACK_FILE names exists (looked
 * for at most every 100 ms), they step back that year to the kernel's, as
 * when the controller sends a wrong time and then the right one. Every other
 * clock and call goes through unchanged. When WALL_CLOCK_LOADED_FILE is set,
 * the library makes that file as it is loaded, so that a test knows it was.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define YEAR_SECONDS (365L * 24 * 60 * 60)

static int (*nextClockGettime)(clockid_t, struct timespec *);
static int (*nextGettimeofday)(struct timeval *, void *);
static time_t (*nextTime)(time_t *);
static volatile int steppedBack;
static volatile long lookedAt = -1;

__attribute__((constructor)) static void sayLoaded(void)
{
    const char *file = getenv("WALL_CLOCK_LOADED_FILE");
    if (!file)
        return;
    int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

/* The wall clock's lead on the kernel's: a year, none once the step-back file exists. */
static long lead(void)
{
    if (steppedBack)
        return 0;
    const char *file = getenv("WALL_CLOCK_BACK_FILE");
    if (!file)
        return YEAR_SECONDS;
    struct timespec now;
    if (nextClockGettime(CLOCK_MONOTONIC, &now) != 0)
        return YEAR_SECONDS;
    long tenths = (long)now.tv_sec * 10 + now.tv_nsec / 100000000;
    if (tenths == lookedAt)
        return YEAR_SECONDS;
    lookedAt = tenths;
    int saved = errno;
    struct stat status;
    if (stat(file, &status) == 0)
        steppedBack = 1;
    errno = saved;
    return steppedBack ? 0 : YEAR_SECONDS;
}

static void findNext(void)
{
    if (!nextClockGettime)
        nextClockGettime = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
}

int clock_gettime(clockid_t clock, struct timespec *now)
{
    findNext();
    int result = nextClockGettime(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        now->tv_sec += lead();
    return result;
}

int gettimeofday(struct timeval *now, void *zone)
{
    if (!nextGettimeofday)
        nextGettimeofday = (int (*)(struct timeval *, void *))dlsym(RTLD_NEXT, "gettimeofday");
    findNext();
    int result = nextGettimeofday(now, zone);
    if (result == 0)
        now->tv_sec += lead();
    return result;
}

time_t time(time_t *out)
{
    if (!nextTime)
        nextTime = (time_t (*)(time_t *))dlsym(RTLD_NEXT, "time");
    findNext();
    time_t now = nextTime(NULL);
    if (now != (time_t)-1)
        now += lead();
    if (out)
        *out = now;
    return now;
}
