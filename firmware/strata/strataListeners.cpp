/*
 * Runs two detached listener threads that share one mutex-guarded record of callbacks, log
 * categories and flags. Registration stores each callback only once, and only that first
 * registration starts its thread. If the thread cannot be started, strata_close is called. The
 * button thread blocks reading interrupt counts and calls the button callback with 1 per read. The
 * time thread waits out a monotonic period, or stops early on strataTimeSyncPeriodOver, and then
 * calls the time callback with 0.
 */
#include "strata/strataPrivate.h"

#include "hal/hal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

/*
 * The two listener threads of the frame-controller service: the card's front
 * button (each interrupt count read from "/dev/uio0" is one press) and the
 * periodic time request.
 */

static struct {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Broadcast by strataTimeSyncPeriodOver to end the time thread's wait before its deadline.
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    void (*button)(uint32_t) = nullptr;
    log4c_category_t *buttonCategory = nullptr;
    // Set on each press and not cleared anywhere in this file.
    int buttonPressed = 0;
    void (*timeSync)(uint32_t) = nullptr;
    log4c_category_t *timeCategory = nullptr;
    // A flag kept beside the broadcast, so a request made while the time thread is running its
    // callback is not lost: the next wait ends at once.
    int periodOver = 0;
} strataListeners;

// An unset variable gives 100000. Any parse result below 300, including 0 from non-numeric text
// and negatives, gives 300. So "60" gives 300, "5000000000" gives UINT32_MAX, and "900" gives 900.
uint32_t strataTimeRefreshSeconds(void)
{
    const char *text = getenv("TIME_REFRESH_IN_SECONDS");
    if (!text)
        return 100000;
    long long period = strtoll(text, nullptr, 10);
    if (period < 300)
        return 300;
    /* a period longer than 32 bits hold is the longest one, not what is left of it after the wrap */
    return period > (long long)UINT32_MAX ? UINT32_MAX : (uint32_t)period;
}

static void *detectStrataButton(void *argument)
{
    (void)argument;
    // Read once without the lock; registerOnce stored it before the thread was started.
    log4c_category_t *category = strataListeners.buttonCategory;
    std::string path = halPath("/dev/uio0");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // On failure the thread ends and no press is ever reported, yet the slot stays filled, so a
    // later registration is ignored.
    if (fd < 0) {
        log4c_category_log(category, LOG4C_PRIORITY_FATAL, "%s FATAL failed to open %s", __func__, "/dev/uio0");
        return nullptr;
    }
    for (;;) {
        uint32_t count = 0;
        // Blocks until the next interrupt; EINTR is retried, while end of file (0) or any other
        // error ends the thread.
        ssize_t got = read(fd, &count, sizeof count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 1) {
            log4c_category_log(category, LOG4C_PRIORITY_FATAL, "%s FATAL could not read %s, errno %d", __func__,
                               "/dev/uio0", errno);
            break;
        }
        // The callback is copied under the mutex and called after unlocking, so it may call
        // strataTimeSyncPeriodOver without locking the non-recursive mutex twice.
        pthread_mutex_lock(&strataListeners.mutex);
        strataListeners.buttonPressed = 1;
        void (*callback)(uint32_t) = strataListeners.button;
        pthread_mutex_unlock(&strataListeners.mutex);
        if (callback)
            callback(1);
    }
    close(fd);
    return nullptr;
}

static void *timeSync(void *argument)
{
    (void)argument;
    log4c_category_t *category = strataListeners.timeCategory;
    // Read once, so later changes to the variable are not seen.
    uint32_t period = strataTimeRefreshSeconds();
    log4c_category_log(category, LOG4C_PRIORITY_INFO, "%s is set with timedelay %u Sec", __func__, (unsigned)period);
    for (;;) {
        pthread_mutex_lock(&strataListeners.mutex);
        struct timespec until;
        // The deadline is taken afresh each round, so each period counts from the return of the
        // previous callback.
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += period;
        /* the period runs on the monotonic clock: the controller's time may step the wall clock */
        while (!strataListeners.periodOver &&
               pthread_cond_clockwait(&strataListeners.wake, &strataListeners.mutex, CLOCK_MONOTONIC, &until) !=
                   ETIMEDOUT) {
        }
        // Reached on timeout or on a request; clearing the flag makes one request end exactly one
        // wait.
        strataListeners.periodOver = 0;
        void (*callback)(uint32_t) = strataListeners.timeSync;
        pthread_mutex_unlock(&strataListeners.mutex);
        callback(0);
    }
    return nullptr;
}

void strataTimeSyncPeriodOver(void)
{
    pthread_mutex_lock(&strataListeners.mutex);
    strataListeners.periodOver = 1;
    pthread_cond_broadcast(&strataListeners.wake);
    pthread_mutex_unlock(&strataListeners.mutex);
}

/* Stores the callback once; 1 when this call stored it. */
static int registerOnce(void (**slot)(uint32_t), log4c_category_t **categorySlot, void (*callback)(uint32_t),
                        log4c_category_t *category)
{
    pthread_mutex_lock(&strataListeners.mutex);
    // Only an empty slot is filled, so a second registration and its category are dropped; a null
    // callback leaves the slot empty.
    int fresh = *slot == nullptr;
    if (fresh) {
        *slot = callback;
        *categorySlot = category;
    }
    pthread_mutex_unlock(&strataListeners.mutex);
    return fresh;
}

void registerStrataButtonListener(void (*callback)(uint32_t pressCount), log4c_category_t *category)
{
    if (!registerOnce(&strataListeners.button, &strataListeners.buttonCategory, callback, category)) {
        log4c_category_log(category, LOG4C_PRIORITY_WARN, "%s registerStrataCardStatus was called already. Ignored",
                           __func__);
        return;
    }
    // The slot stays filled after a start failure, so a retry of this registration is ignored.
    if (halStartDetachedThread(detectStrataButton, nullptr, nullptr) != 0) {
        strata_close();
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s failed to start thread", __func__);
    }
}

void registerTimeSyncListener(void (*callback)(uint32_t argument), log4c_category_t *category)
{
    if (!registerOnce(&strataListeners.timeSync, &strataListeners.timeCategory, callback, category)) {
        log4c_category_log(category, LOG4C_PRIORITY_WARN, "%s registerTimeSyncListener was called already. Ignored",
                           __func__);
        return;
    }
    if (halStartDetachedThread(timeSync, nullptr, nullptr) != 0) {
        strata_close();
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s failed to start thread", __func__);
    }
}
