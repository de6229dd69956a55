/*
 * Preloaded into the daemon by the wall-clock tests: its readings of the wall
 * clock (CLOCK_REALTIME, gettimeofday, time) are one year ahead of the
 * kernel's, as they are right after the card's clock was stepped back a year
 * by its controller. Every other clock and call goes through unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/time.h>
#include <time.h>

#define YEAR_SECONDS (365L * 24 * 60 * 60)

static int (*nextClockGettime)(clockid_t, struct timespec *);
static int (*nextGettimeofday)(struct timeval *, void *);
static time_t (*nextTime)(time_t *);

int clock_gettime(clockid_t clock, struct timespec *now)
{
    if (!nextClockGettime)
        nextClockGettime = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    int result = nextClockGettime(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        now->tv_sec += YEAR_SECONDS;
    return result;
}

int gettimeofday(struct timeval *now, void *zone)
{
    if (!nextGettimeofday)
        nextGettimeofday = (int (*)(struct timeval *, void *))dlsym(RTLD_NEXT, "gettimeofday");
    int result = nextGettimeofday(now, zone);
    if (result == 0)
        now->tv_sec += YEAR_SECONDS;
    return result;
}

time_t time(time_t *out)
{
    if (!nextTime)
        nextTime = (time_t (*)(time_t *))dlsym(RTLD_NEXT, "time");
    time_t now = nextTime(NULL);
    if (now != (time_t)-1)
        now += YEAR_SECONDS;
    if (out)
        *out = now;
    return now;
}
