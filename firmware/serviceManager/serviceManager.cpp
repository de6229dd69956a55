/*
 * Drives each serviceDescriptor through init, a tick-paced start, enable, pause and terminate, and
 * takes the card through an exclusive lock on the runner file. serviceManagerInit initialises
 * every descriptor. serviceManagerStart then walks up to 100 ticks of 100 ms, creating each
 * service's semaphore and detached thread in the tick its postponeStartup value names. That thread
 * blocks on the semaphore until serviceEnable or terminateService posts it. `state` is an atomic
 * shared by main's thread and the service thread, and `threadRunning` tells terminateService when
 * the semaphore may be destroyed.
 */
#include "serviceManager/serviceManager.h"

#include "hal/hal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <string>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

// Ticks last 100000 us and are numbered 0 to 99. Keys hold at most 50 characters plus the
// terminator. Termination polls every 10 ms, 50 times, so it waits about 0.5 s.
enum {
    START_TICK_USEC = 100000,
    LAST_START_TICK = 99,
    CONFIG_KEY_MAX = 50,
    TERMINATE_POLL_USEC = 10000,
    TERMINATE_POLLS = 50,
};

#define RUNNER_FILE "/var/run/ulmfirmware"

// Manager-wide state. runnerFd and the runner semaphore are made in serviceManagerInit and
// released in serviceManagerTerminate; the created flag keeps the semaphore from being destroyed
// twice. The category is fetched on first use.
static struct {
    log4c_category_t *category;
    int runnerFd;
    sem_t runnerSemaphore;
    int runnerSemaphoreCreated;
    int (*configRead)(const char *key); /* lent by the configuration service; null reads 0 */
} managerContext = {nullptr, -1, sem_t(), 0, nullptr};

// The lock is a non-blocking flock on a fresh descriptor. A held lock gives -1; an open failure or
// any other flock error gives 0, so the start goes on.
int serviceManagerClaimCard(std::string *path)
{
    std::string runner = halPath(RUNNER_FILE);
    if (path)
        *path = runner;
    /* Never closed: the lock belongs to this open file and goes with the process. */
    int fd = open(runner.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    // An interrupted flock is simply retried.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // errno is tested before close, which may overwrite it.
        int held = errno == EWOULDBLOCK;
        close(fd);
        return held ? -1 : 0;
    }
    return 0;
}

void serviceManagerSetConfigReader(int (*read)(const char *key))
{
    managerContext.configRead = read;
}

static int configValue(const char *key)
{
    // Without a registered reader every key reads 0: all services start in tick 0 and none is
    // enabled.
    return managerContext.configRead ? managerContext.configRead(key) : 0;
}

static log4c_category_t *managerCategory(void)
{
    if (!managerContext.category)
        managerContext.category = log4c_category_get("ulm.firmware.srvcManager");
    return managerContext.category;
}

char *serviceManagerConfigKey(char *out, size_t size, const serviceDescriptor *service, const char *parameter)
{
    // The length passed to snprintf is capped at 51, so a longer key is cut to 50 characters even
    // in a larger buffer. Example: name "spi" and parameter "enable" give "service.spi.enable", 18
    // characters.
    snprintf(out, size < CONFIG_KEY_MAX + 1 ? size : CONFIG_KEY_MAX + 1, "service.%s.%s", service->name, parameter);
    return out;
}

void serviceThreadAlive(int threadNumber)
{
    (void)threadNumber;
}

void initService(serviceDescriptor *service)
{
    // The category is taken before init runs, so init can already log through it.
    service->category = log4c_category_get(service->categoryName);
    if (service->init)
        service->init(service);
    service->state = SERVICE_STATE_INIT;
    log4c_category_log(managerCategory(), LOG4C_PRIORITY_NOTICE, "%s %s: initialisation complete", __func__,
                       service->name);
}

void serviceManagerInit(serviceDescriptor *const *list, int count)
{
    managerCategory();
    std::string runner = halPath(RUNNER_FILE);
    // This descriptor is separate from the one serviceManagerClaimCard keeps, and it is closed at
    // terminate. A failure is only logged.
    managerContext.runnerFd = open(runner.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (managerContext.runnerFd < 0)
        log4c_category_log(managerCategory(), LOG4C_PRIORITY_ERROR, "%s: Service: Fail to open runner file %s: %s",
                           __func__, runner.c_str(), strerror(errno));
    if (sem_init(&managerContext.runnerSemaphore, 0, 1) != 0) {
        log4c_category_log(managerCategory(), LOG4C_PRIORITY_ERROR, "%s: Service: failed to create runner semaphore",
                           __func__);
        // Without the runner semaphore no service is initialised at all.
        return;
    }
    managerContext.runnerSemaphoreCreated = 1;
    for (int i = 0; i < count; i++)
        initService(list[i]);
}

static void *serviceThreadEntry(void *argument)
{
    serviceDescriptor *service = (serviceDescriptor *)argument;
    log4c_category_log(service->category, LOG4C_PRIORITY_NOTICE, "%s: initService %s: Thread created pid is %u", __func__,
                       service->name, (unsigned)syscall(SYS_gettid));
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    /* Without realtime rights the service goes on at normal priority (the hal logs it). */
    if (halSetRealtime(service->priority) != 0)
        log4c_category_log(service->category, LOG4C_PRIORITY_DEBUG, "%s %s: running at normal priority", __func__,
                           service->name);

    // Only EINTR restarts the wait. Any other error falls through to the state check below.
    while (sem_wait(&service->semaphore) != 0 && errno == EINTR)
        ;
    /*
     * Only an enable (state 1) or a terminate (state 3) wakes this wait. A pause
     * that came after the enable but before this look (the debug port cutting the
     * SPI links as the card starts) leaves a started service paused: the thread
     * function waits out the pause itself. Ending here instead left the service
     * without its thread for good, and a later resume woke nothing.
     */
    int state = service->state;
    if (state == SERVICE_STATE_RUN || state == SERVICE_STATE_PAUSE)
        service->threadEntry(service);

    // The descriptor goes back to state 0 however the thread got here, whether the thread function
    // returned or a terminate woke the first wait.
    service->state = SERVICE_STATE_INIT;
    log4c_category_log(service->category, LOG4C_PRIORITY_INFO, "%s: %s: Thread killed", __func__, service->name);
    /* Last touch of the descriptor's thread fields: terminateService may now destroy the semaphore. */
    service->threadRunning = 0;
    return nullptr;
}

/* Creates the semaphore and the detached thread of a service. 0 on success, -1 when the start must end. */
static int serviceCreateThread(serviceDescriptor *service)
{
    // The count starts at 0, so the new thread blocks until the first post.
    if (sem_init(&service->semaphore, 0, 0) != 0) {
        log4c_category_log(managerCategory(), LOG4C_PRIORITY_ERROR, "%s: initService %s: failed to create semaphore", __func__,
                           service->name);
        return -1;
    }
    service->semaphoreCreated = 1;
    // Set before the thread exists, so terminateService can never see 0 while the thread is still
    // starting; it is cleared again if creation fails.
    service->threadRunning = 1;
    if (halStartDetachedThread(serviceThreadEntry, service, &service->thread) != 0) {
        service->threadRunning = 0;
        log4c_category_log(managerCategory(), LOG4C_PRIORITY_ERROR, "%s: initService %s: failed thread creation", __func__,
                           service->name);
    } else {
        log4c_category_log(managerCategory(), LOG4C_PRIORITY_NOTICE, "%s: initService %s: thread creation OK", __func__,
                           service->name);
    }
    // A failed thread creation still returns 0. The start goes on, and terminateService later
    // finds threadRunning 0 and destroys the semaphore at once.
    return 0;
}

static int servicePostponeStartup(const serviceDescriptor *service)
{
    char key[CONFIG_KEY_MAX + 1];
    return configValue(serviceManagerConfigKey(key, sizeof key, service, "postponeStartup"));
}

/* Sleeps what is left of the 100 ms tick that began at `start`. */
static void serviceSleepRestOfTick(const struct timeval *start)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Example: 30000 us elapsed sleeps 70000 us, and 120000 us elapsed does not sleep. If the
    // clock went back 5000 us, remaining is 105000, which is clamped to 100000.
    long long elapsed = (long long)(now.tv_sec - start->tv_sec) * 1000000 + (now.tv_usec - start->tv_usec);
    long long remaining = START_TICK_USEC - elapsed;
    if (remaining > START_TICK_USEC) {
        log4c_category_log(managerCategory(), LOG4C_PRIORITY_ERROR,
                           "%s: Sleep Time %d greater than MIN %d USec Sleep! Possible due to change in system "
                           "time...Will sleep MIN USec Amount and continue! Extra Info timeEnd:%d,tv_sec:%d,tv_usec:%d "
                           "value is %d",
                           __func__, (int)remaining, START_TICK_USEC, (int)now.tv_sec, (int)start->tv_sec,
                           (int)start->tv_usec, (int)remaining);
        remaining = START_TICK_USEC;
    }
    if (remaining > 0)
        usleep((useconds_t)remaining);
}

void serviceManagerStart(serviceDescriptor *const *list, int count)
{
    if (count <= 0)
        return;
    // Every postponeStartup is read once, before any thread starts.
    std::vector<int> postpone((size_t)count);
    // When every service shares one tick, this loop enables none of them; the enable is left to a
    // later serviceEnable, for example through serviceManagerEnable.
    int allEqual = 1;
    for (int i = 0; i < count; i++) {
        postpone[i] = servicePostponeStartup(list[i]);
        if (postpone[i] != postpone[0])
            allEqual = 0;
    }
    log4c_category_log(managerCategory(), LOG4C_PRIORITY_NOTICE,
                       "%s: ServiceManager: ALL service inits and platformInit done! Starting each service (first "
                       "call preStart then start thread).\n",
                       __func__);
    log4c_category_log(managerCategory(), LOG4C_PRIORITY_NOTICE, "%s: %s", __func__,
                       allEqual ? "ServiceManager will start all threads from Main!"
                                : "ServiceManager will start threads independently not at one shot from Main!");

    int started = 0;
    // Example: postponeStartup {0, 3, 150} starts the services in ticks 0, 3 and 99. A negative
    // value matches no tick, so the loop then runs all 100 ticks, about 10 s.
    for (int tick = 0; tick <= LAST_START_TICK && started < count; tick++) {
        struct timeval tickStart;
        gettimeofday(&tickStart, nullptr);
        log4c_category_log(managerCategory(), LOG4C_PRIORITY_DEBUG,
                           "%s: ServiceManager is checking if there are any services to run at time interval %d.",
                           __func__, tick);
        for (int i = 0; i < count; i++) {
            serviceDescriptor *service = list[i];
            bool due = postpone[i] == tick || (tick == LAST_START_TICK && postpone[i] > LAST_START_TICK);
            if (!due)
                continue;
            log4c_category_log(managerCategory(), LOG4C_PRIORITY_NOTICE,
                               "%s: ServiceManager found that Service %s must be created now (postponeStartup defined "
                               "= %d).",
                               __func__, service->name, postpone[i]);
            // Counted before the thread is made, so a service without a thread function still
            // counts as started.
            started++;
            // A semaphore failure ends the whole start, and later services are never created.
            if (service->threadEntry && serviceCreateThread(service) != 0)
                return;
            if (service->preStart) {
                service->preStart(service);
                log4c_category_log(service->category, LOG4C_PRIORITY_NOTICE,
                                   "%s: servicePreServiceStartInit %s: initialization complete", __func__,
                                   service->name);
            }
            if (!allEqual)
                serviceEnable(service);
        }
        // Each tick is padded to 100 ms from its own start, including the time spent creating
        // threads.
        serviceSleepRestOfTick(&tickStart);
    }
}

void serviceEnable(serviceDescriptor *service)
{
    // Skips a service that has no thread, has no semaphore (never started, or terminated and
    // destroyed) or is already running.
    if (!service->threadEntry || !service->semaphoreCreated || service->state == SERVICE_STATE_RUN)
        return;
    char key[CONFIG_KEY_MAX + 1];
    // Only exactly 1 enables the service.
    if (configValue(serviceManagerConfigKey(key, sizeof key, service, "enable")) != 1) {
        log4c_category_log(service->category, LOG4C_PRIORITY_INFO, "%s: Not starting service %s", __func__,
                           service->name);
        return;
    }
    log4c_category_log(service->category, LOG4C_PRIORITY_INFO, "%s: Starting service %s", __func__, service->name);
    /*
     * A service paused before its start, or while it is being started (the debug
     * port cutting the SPI links as the card starts), stays paused: its thread
     * starts and waits for the resume. Running it would undo the cut.
     */
    int idle = SERVICE_STATE_INIT;
    // Only state 0 becomes 1; pause and terminate stay as they are. The post below wakes the first
    // wait in any of these cases.
    service->state.compare_exchange_strong(idle, SERVICE_STATE_RUN);
    sem_post(&service->semaphore);
}

int serviceManagerServing(serviceDescriptor *service)
{
    int state = service->state;
    if (state == SERVICE_STATE_RUN)
        return 1;
    // A paused, terminated or threadless service counts as not serving.
    if (state != SERVICE_STATE_INIT || !service->threadEntry)
        return 0;
    /* Not started yet: it serves once its tick comes, unless it has none (a negative postponeStartup). */
    char key[CONFIG_KEY_MAX + 1];
    if (configValue(serviceManagerConfigKey(key, sizeof key, service, "postponeStartup")) < 0)
        return 0;
    return configValue(serviceManagerConfigKey(key, sizeof key, service, "enable")) == 1;
}

void serviceManagerEnable(serviceDescriptor *const *list, int count)
{
    for (int i = 0; i < count; i++)
        serviceEnable(list[i]);
}

void serviceManagerPause(serviceDescriptor *const *list, int count)
{
    for (int i = 0; i < count; i++)
        list[i]->state = SERVICE_STATE_PAUSE;
}

void terminateService(serviceDescriptor *service)
{
    // The exchange gives the state from just before the terminate, so a concurrent change is not
    // lost.
    int previous = service->state.exchange(SERVICE_STATE_TERMINATE);
    if (service->control)
        service->control(service, SERVICE_STATE_TERMINATE, previous);

    /* A service that was never started has no semaphore and no thread to wake. */
    if (service->threadEntry && service->semaphoreCreated) {
        // This post wakes either the thread's first wait or a pause wait inside its thread
        // function.
        sem_post(&service->semaphore);
        // A service past state 0 was running its thread function, which gets an extra 10 ms to
        // notice state 3 before the polling starts.
        if (previous != SERVICE_STATE_INIT)
            usleep(TERMINATE_POLL_USEC);
        for (int poll = 0; poll < TERMINATE_POLLS && service->threadRunning; poll++)
            usleep(TERMINATE_POLL_USEC);
        if (service->threadRunning) {
            /* The thread may still wait on the semaphore: keep it rather than destroy it under the thread. */
            log4c_category_log(service->category, LOG4C_PRIORITY_ERROR,
                               "%s %s: thread did not leave, its semaphore is kept", __func__, service->name);
        } else {
            sem_destroy(&service->semaphore);
            service->semaphoreCreated = 0;
        }
    }
    log4c_category_log(service->category, LOG4C_PRIORITY_NOTICE, "%s %s: terminated", __func__, service->name);
}

void serviceManagerTerminate(serviceDescriptor *const *list, int count)
{
    // Services are terminated before the runner semaphore and file they share are released.
    for (int i = 0; i < count; i++)
        terminateService(list[i]);
    if (managerContext.runnerSemaphoreCreated) {
        sem_destroy(&managerContext.runnerSemaphore);
        managerContext.runnerSemaphoreCreated = 0;
    }
    if (managerContext.runnerFd >= 0) {
        close(managerContext.runnerFd);
        managerContext.runnerFd = -1;
    }
}

void serviceManagerIdle(serviceDescriptor *service)
{
    while (service->state == SERVICE_STATE_RUN || service->state == SERVICE_STATE_PAUSE) {
        // Each post re-checks the state, so a terminate (state 3 and then a post) ends the loop.
        // EINTR waits again, and any other error returns at once.
        if (sem_wait(&service->semaphore) != 0 && errno != EINTR)
            return;
    }
}
