/*
 * Turns the FPGA Vsync interrupt line into a process-wide Vsync count that other threads can wait
 * on. The service thread blocks in select on the interrupt device and reads the hardware's
 * interrupt count to spot missed interrupts. It raises the shared count through makeVsync, and
 * when the device times out, fails or never opened, it makes the Vsyncs itself once per select
 * timeout. interruptControllerSignal also raises the count and sets the pending flag. While that
 * flag is set, the thread adds no Vsync of its own for hardware interrupts, until
 * interruptControllerClearVsyncPending runs. vsyncCount, vsyncPending and stopping are only
 * touched under the one mutex, and each increment of the count or raise of stopping broadcasts the
 * condition.
 */
#include "interruptController/interruptController.h"

#include "hal/hal.h"
#include "platform/platform.h"
#include "serviceManager/serviceManager.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#define VSYNC_DEVICE "/dev/uio1"

/*
 * The mutex and condition live for the whole process: waiters may still be
 * inside them when the service terminates, so they are never destroyed.
 */
static struct {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    log4c_category_t *category = nullptr;
    // Set to 1 by interruptControllerSignal and back to 0 by interruptControllerClearVsyncPending
    // or Init; the service thread reads it before adding a Vsync for a hardware interrupt.
    uint32_t vsyncPending = 0;
    // Waiters only compare this for a change, so wrap-around of the uint32_t does not stall them.
    uint32_t vsyncCount = 0;
    // Raised by interruptControllerControl so waiters return at once; Init clears it, so after a
    // restart waits last their full bound again.
    uint32_t stopping = 0;
} interruptController;

// Returns the count seen on entry, not the new one, once the count has moved, the service is
// stopping or the deadline passes; the while loop absorbs spurious wakeups. The deadline is on
// CLOCK_MONOTONIC so wall-clock changes neither stretch nor cut it, and integer division adds only
// whole seconds of the bound.
uint32_t interruptControllerWaitVsync(void)
{
    pthread_mutex_lock(&interruptController.mutex);
    uint32_t count = interruptController.vsyncCount;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += INTERRUPT_WAIT_BOUND_MS / 1000;
    while (interruptController.vsyncCount == count && !interruptController.stopping) {
        if (pthread_cond_clockwait(&interruptController.condition, &interruptController.mutex, CLOCK_MONOTONIC,
                                   &until) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&interruptController.mutex);
    return count;
}

// Count, flag and broadcast change in one locked step, so a waiter cannot miss the change between
// its check and its wait. The category is read before locking.
void interruptControllerSignal(void)
{
    log4c_category_t *category = interruptController.category;
    pthread_mutex_lock(&interruptController.mutex);
    platformProbingProcessDebuging(category, 6, 0);
    interruptController.vsyncCount++;
    // The flag only goes from 0 to 1 here; a second Signal before a clear leaves it at 1.
    if (!interruptController.vsyncPending)
        interruptController.vsyncPending = 1;
    pthread_cond_broadcast(&interruptController.condition);
    platformProbingProcessDebuging(category, 6, 1);
    pthread_mutex_unlock(&interruptController.mutex);
}

// After this the service thread again adds its own Vsync for the next hardware interrupt.
void interruptControllerClearVsyncPending(void)
{
    pthread_mutex_lock(&interruptController.mutex);
    interruptController.vsyncPending = 0;
    pthread_mutex_unlock(&interruptController.mutex);
}

uint32_t interruptControllerVsyncCount(void)
{
    pthread_mutex_lock(&interruptController.mutex);
    uint32_t count = interruptController.vsyncCount;
    pthread_mutex_unlock(&interruptController.mutex);
    return count;
}

// Keeps the service's log category for Signal and resets the count and both flags; it must run
// before the thread starts, so that a stop from an earlier run no longer cuts waits short.
static void interruptControllerInit(serviceDescriptor *service)
{
    pthread_mutex_lock(&interruptController.mutex);
    interruptController.category = service->category;
    interruptController.vsyncCount = 0;
    interruptController.vsyncPending = 0;
    interruptController.stopping = 0;
    pthread_mutex_unlock(&interruptController.mutex);
}

/* Makes a Vsync unless someone else already signalled one since this thread's last. */
static void makeVsync(uint32_t *signalled)
{
    pthread_mutex_lock(&interruptController.mutex);
    // Example: signalled is 5. If Signal has already raised vsyncCount to 6, nothing is added;
    // otherwise the count goes to 6 and waiters wake. Either way signalled becomes 6 for the next
    // comparison.
    if (interruptController.vsyncCount == *signalled) {
        interruptController.vsyncCount++;
        pthread_cond_broadcast(&interruptController.condition);
    }
    *signalled = interruptController.vsyncCount;
    pthread_mutex_unlock(&interruptController.mutex);
}

// Leaving fd at -1 makes later select calls pass an empty set that only times out, and a second
// call closes nothing.
static void closeDevice(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

/* The rest of a 100 ms period that a failing select did not wait, so the loop never spins. */
static void sleepRest(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: with a 100 ms timeout and select failing after 30 ms, elapsedUs is 30000 and the
    // thread sleeps the remaining 70000 us; if the period has already passed it does not sleep.
    long elapsedUs = (now.tv_sec - start->tv_sec) * 1000000L + (now.tv_nsec - start->tv_nsec) / 1000;
    if (elapsedUs < INTERRUPT_VSYNC_TIMEOUT_US)
        usleep((useconds_t)(INTERRUPT_VSYNC_TIMEOUT_US - elapsedUs));
}

static void interruptControllerThreadEntry(serviceDescriptor *service)
{
    log4c_category_t *category = service->category;
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "InterruptController: %s: Opening IRQ Vsync interrupt line.",
                       __func__);
    // A failed open is only logged: with fd at -1, select waits on nothing and every pass becomes
    // a timeout that makes its own Vsync.
    int fd = open(halPath(VSYNC_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "InterruptController: %s: ERROR, file %s could not be opened.",
                           __func__, VSYNC_DEVICE);
    int timeoutLogs = 0, missedLogs = 0;
    // Starts from the current shared count so the first makeVsync compares against a real value.
    uint32_t signalled = interruptControllerVsyncCount();
    // expected is the hardware count the next read should return; haveCount stays 0 until the
    // first good read, so nothing is reported missed before there is a reference.
    uint32_t expected = 0;
    int haveCount = 0;
    while (service->state == SERVICE_STATE_RUN) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        platformProbingProcessDebuging(category, 0, 1);
        platformLoudnessProcessDebuging(category, 0, 1);
        fd_set readable;
        FD_ZERO(&readable);
        if (fd >= 0)
            FD_SET(fd, &readable);
        // Rebuilt each pass because select may change the timeout it is given.
        struct timeval timeout = {0, INTERRUPT_VSYNC_TIMEOUT_US};
        int rc = select(fd >= 0 ? fd + 1 : 0, &readable, nullptr, nullptr, &timeout);
        // Saved at once because the logging and probing calls below may overwrite errno.
        int selectErrno = errno;
        platformProbingProcessDebuging(category, 0, 0);
        platformLoudnessProcessDebuging(category, 0, 0);
        if (rc < 0) {
            log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                               "InterruptController: %s: ERROR, Select command status (%d)== %s (errno:%d)", __func__, rc,
                               strerror(selectErrno), selectErrno);
            // EINTR keeps the device open; any other error closes it, and the loop then runs on
            // its own Vsyncs.
            if (selectErrno != EINTR)
                closeDevice(&fd);
            sleepRest(&start);
            continue;
        }
        int up = utils_isFirmwareUpAndRunning(category);
        if (rc == 0) {
            if (timeoutLogs < INTERRUPT_LOG_BUDGET) {
                timeoutLogs++;
                log4c_category_log(category, up ? LOG4C_PRIORITY_ERROR : LOG4C_PRIORITY_WARN,
                                   "InterruptController: %s: Timeout occurred! Vsyncs from FPGA have stopped. We will "
                                   "generate our own vsyncs at 100ms. Log count %d, will stop logging max %d.",
                                   __func__, timeoutLogs, INTERRUPT_LOG_BUDGET);
            }
            // Timeouts also move expected on, so a hardware count that resumes one step behind is
            // not counted as missed.
            makeVsync(&signalled);
            expected++;
            continue;
        }
        uint32_t count = 0;
        // A short or failed read closes the device, and this loop never reopens it.
        ssize_t got = read(fd, &count, sizeof count);
        if (got != (ssize_t)sizeof count) {
            /* Keep the probing running on our own Vsyncs rather than stopping them all. */
            log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                               "InterruptController: %s: ERROR, Failed to read the Vsync Interrupt. Return value = %d.",
                               __func__, (int)got);
            closeDevice(&fd);
            sleepRest(&start);
            makeVsync(&signalled);
            continue;
        }
        log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                           "InterruptController: %s: Vsync Interrupt detected!!! Read return value = %d, Interrupt count "
                           "= %d.",
                           __func__, (int)got, count);
        int pending = 0;
        /*
         * Only a count beyond the expected one is missed interrupts. One below
         * it is an interrupt that came after a timeout had already made its
         * Vsync and moved the expectation on (a late frame, not a lost one),
         * or a count read again.
         */
        if (haveCount && (int32_t)(count - expected) > 0) {
            if (missedLogs < INTERRUPT_LOG_BUDGET) {
                missedLogs++;
                log4c_category_log(category, up ? LOG4C_PRIORITY_ERROR : LOG4C_PRIORITY_WARN,
                                   up ? "InterruptController: %s: ERROR, We missed %d Vsync Interrupts. VsyncCount = %d, "
                                        "we expected %d. Log count %d, will stop logging max %d."
                                      : "InterruptController: %s: Warn, We missed %d Vsync Interrupts. VsyncCount = %d, "
                                        "we expected %d. Log count %d, will stop logging max %d.",
                                   __func__, (int)(count - expected), count, expected, missedLogs, INTERRUPT_LOG_BUDGET);
            }
        }
        pthread_mutex_lock(&interruptController.mutex);
        pending = interruptController.vsyncPending;
        pthread_mutex_unlock(&interruptController.mutex);
        // A pending Vsync from interruptControllerSignal stands in for this interrupt.
        if (!pending)
            makeVsync(&signalled);
        haveCount = 1;
        // Rebases on the hardware count, dropping any drift the timeouts added.
        expected = count + 1;
    }
    // Closed on leaving, so a restarted thread opens the device again.
    closeDevice(&fd);
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "InterruptController: %s: Disabling the interrupt", __func__);
}

// Ignores the states: any state change raises stopping and wakes every waiter, so
// interruptControllerWaitVsync returns without waiting out its bound.
static void interruptControllerControl(serviceDescriptor *service, int newState, int previousState)
{
    (void)service;
    (void)newState;
    (void)previousState;
    pthread_mutex_lock(&interruptController.mutex);
    interruptController.stopping = 1;
    pthread_cond_broadcast(&interruptController.condition);
    pthread_mutex_unlock(&interruptController.mutex);
}

serviceDescriptor interruptControllerService = {
    "interruptController", "ulm.firmware.interruptControllerSrvc",
    interruptControllerInit, nullptr, interruptControllerThreadEntry, interruptControllerControl,
    99, nullptr,
};
