/*
 * Drives one probing cycle per Vsync on a service thread: after an optional start delay it waits
 * for each Vsync, sends a liveness heartbeat, counts the frame and, unless the Thread Control halt
 * flag holds it, runs the registered callbacks on their interval and phase, notifies the QVS side
 * on even counts and walks the action table. Callbacks and action rows share the frame counter,
 * which also decides which parity-limited rows run. Init hands the shared memory to the probing
 * target and clears the callback slots, so callbacks have to be registered after it. Pause blocks
 * the thread on the service semaphore, and any state other than run or pause ends it.
 */
#include "probing/probing.h"

#include "deviceManager/deviceManager.h"
#include "interruptController/interruptController.h"
#include "qvsInterface/qvsInterface.h"
#include "serviceManager/serviceManager.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

/*
 * The probing service: once per Vsync it runs the registered callbacks,
 * tells the QVS side on every second frame that the shared memory changed
 * and walks the action table. The last row's post-read is the probing
 * target's cycle end, so consumers run after every read of the cycle.
 */

enum { PROBING_DEBUG_EVENT = 7, PROBING_ALIVE_THREAD = 5, PROBING_HALT_POLL_S = 1 };

namespace {

// A callback fires on frames whose count modulo interval equals phase, or on every frame when
// interval is 1. With interval 4 and phase 1 it runs on frames 1, 5, 9 and so on. When interval is
// above 1, a phase that is not below the interval never matches.
struct probingCallback_t {
    void (*function)(void);
    uint32_t interval;
    uint32_t phase;
};

// State shared between the registration API and the Vsync thread. vsyncCount is bumped before each
// cycle, so the first cycle sees 1. clock is stamped at thread start, after every cycle and when
// the count wraps to 0.
struct {
    log4c_category_t *category;
    probingCallback_t callbacks[PROBING_CALLBACKS];
    /* a slot is written before the count takes it in: the Vsync loop may run while a service registers */
    std::atomic<uint8_t> callbackCount;
    uint32_t vsyncCount;
    timespec clock;
    int startDelaySeconds;
} probing;

// Serialises registrations against each other only. The Vsync loop reads the slots without it and
// relies on the atomic count.
pthread_mutex_t callbackMutex = PTHREAD_MUTEX_INITIALIZER;

// Fetched lazily so logging works before probingInit, which may install the service descriptor's
// category instead.
log4c_category_t *category()
{
    if (!probing.category)
        probing.category = log4c_category_get("ulm.firmware.probingSrvc");
    return probing.category;
}

// Rows may carry no name, and the empty string keeps the %s in the log formats supplied.
const char *actionName(const probingAction *action)
{
    return action->name ? action->name : "";
}

// Performs one device read for one iteration of a row. Blocking rows use deviceManagerAccess,
// while the others are queued through deviceManagerAccessAsync with no completion hook. postRead,
// when set, is called as soon as the access call returns, and it can read currentIteration to tell
// which iteration it follows.
void readOnce(probingAction *action)
{
    log4c_category_t *cat = category();
    log4c_category_log(cat, LOG4C_PRIORITY_DEBUG, "Probing action %s, iteration count %d.", actionName(action),
                       (int)action->currentIteration);
    log4c_category_log(cat, LOG4C_PRIORITY_DEBUG, action->blocking ? "Probing action BLOCKING." :
                                                                     "Probing action NON BLOCKING.");
    uint32_t address = platformTranslateDeviceAddress(action->device, action->address);
    if (action->blocking)
        deviceManagerAccess(action->command, action->device, address, action->priority, action->count,
                            action->destination);
    else
        deviceManagerAccessAsync(action->command, action->device, address, action->priority, action->count,
                                 action->destination, nullptr, nullptr);
    if (action->postRead) {
        log4c_category_log(cat, LOG4C_PRIORITY_DEBUG, "CALLING POST PROC FUNCTION");
        action->postRead(action);
    }
}

void runAction(probingAction *action, uint32_t vsyncCount)
{
    log4c_category_t *cat = category();
    // A row without an enable pointer is always enabled. Otherwise the pointed-to flag is read on
    // every frame.
    int enabled = !action->enable || *action->enable != 0;
    // The period countdown ticks before the parity and enable checks, so frames skipped for those
    // reasons still count. With period 3, a row runs on one frame, reloads the countdown to 2,
    // skips two frames and runs again on the fourth.
    if (action->countdown) {
        enabled = 0;
        action->countdown--;
    } else if (action->period) {
        action->countdown = action->period - 1;
    }
    // Parity 3 means every frame, while 0 or 1 limits the row to even or odd frame counts.
    if ((action->parity != 3 && action->parity != vsyncCount % 2) || !enabled) {
        log4c_category_log(cat, LOG4C_PRIORITY_DEBUG, "Probing action %s disabled.", actionName(action));
        return;
    }
    if (!action->destination) {
        log4c_category_log(cat, LOG4C_PRIORITY_ERROR,
                           "Error, probigGeneric action %s has NULL pointer in destination. ", actionName(action));
        log4c_category_log(cat, LOG4C_PRIORITY_DEBUG, "Probing action %s disabled.", actionName(action));
        return;
    }
    // Iterations 0 means a single read. Otherwise the row makes that many reads, and each one is
    // skipped when iterationEnables is given and its entry is 0.
    action->currentIteration = 0;
    do {
        if (action->iterations > 0 && action->iterationEnables && !action->iterationEnables[action->currentIteration])
            log4c_category_log(cat, LOG4C_PRIORITY_DEBUG, "Action \"%s\", Iteration %d Disabled.", actionName(action),
                               (int)action->currentIteration);
        else
            readOnce(action);
        if (action->iterations == 0)
            break;
        action->currentIteration++;
    } while (action->currentIteration < action->iterations);
}

} // namespace

// Returns 1 when the callback is stored, and 0 for a null function, a zero interval or a full
// table. There is no duplicate check, so a function registered twice runs twice.
int probingSrvcRegisterCallback(void (*function)(void), uint32_t interval, uint32_t phase)
{
    if (!function || interval == 0) {
        log4c_category_log(category(), LOG4C_PRIORITY_ERROR,
                           "probingSrvcModule: Fail to register call back because either passed null function "
                           "pointer or interval <= 0!");
        return 0;
    }
    pthread_mutex_lock(&callbackMutex);
    uint8_t count = probing.callbackCount.load(std::memory_order_relaxed);
    if (count >= PROBING_CALLBACKS) {
        pthread_mutex_unlock(&callbackMutex);
        log4c_category_log(category(), LOG4C_PRIORITY_ERROR,
                           "Failed to register callback service because Max notification obtained!");
        return 0;
    }
    // The slot is filled before the release store of the count, so a Vsync thread that acquires
    // the new count also sees the complete slot.
    probing.callbacks[count] = {function, interval, phase};
    probing.callbackCount.store(count + 1, std::memory_order_release);
    pthread_mutex_unlock(&callbackMutex);
    return 1;
}

void probingSetStartDelay(int seconds)
{
    // Negative values are clamped to 0, which skips the start wait.
    probing.startDelaySeconds = seconds > 0 ? seconds : 0;
}

// Clears every callback slot and the frame count, and restarts every row's period countdown. Each
// periodic row therefore runs on the next frame that reaches it.
void probingResetActions(log4c_category_t *cat)
{
    for (probingCallback_t &slot : probing.callbacks)
        slot = {nullptr, 2, 1};
    probing.callbackCount = 0;
    probing.vsyncCount = 0;
    for (probingAction *action : probingActionTable) {
        log4c_category_log(cat, LOG4C_PRIORITY_DEBUG, "Probing Initialising action %s.", actionName(action));
        action->currentIteration = 0;
        action->countdown = 0;
    }
}

// The order per frame is: callbacks, then the QVS notify on even counts, then every row of the
// action table, whose last row ends the target's cycle.
void probingRunVsync(uint32_t vsyncCount)
{
    uint8_t callbackCount = probing.callbackCount.load(std::memory_order_acquire);
    for (uint8_t i = 0; i < callbackCount; i++) {
        const probingCallback_t &slot = probing.callbacks[i];
        if (slot.interval == 1 || vsyncCount % slot.interval == slot.phase)
            slot.function();
    }
    if (vsyncCount % 2 == 0)
        qvsInterfaceNotify();
    for (probingAction *action : probingActionTable)
        runAction(action, vsyncCount);
}

static void probingInit(serviceDescriptor *service)
{
    // Uses the service descriptor's category when it has one, so that the target and action logs
    // go there too.
    probing.category = service->category ? service->category : category();
    log4c_category_t *cat = probing.category;
    // Registers the control flags that the halt and merger-halt checks read.
    platformRegisterProbeFlags(&probingControlFlags);
    platformRegisterDeviceMemory(DEVICE_DISCOVERY_DEBUG, discoveryDebugBuffer, sizeof discoveryDebugBuffer, 1);
    platformRegisterDeviceMemory(DEVICE_LOCAL_DISCOVERY, localDiscoveryRecord, sizeof localDiscoveryRecord, 0);
    log4c_category_log(cat, LOG4C_PRIORITY_INFO, "probingInit");
    log4c_category_log(cat, LOG4C_PRIORITY_INFO, "Probing is using 'CLOCK_MONOTONIC' to measure time.");
    // The card region at index 0 is preferred, and the platform's shared memory is the fallback
    // when that call returns null.
    void *cardRegion = qvsInterfaceGetCardRegion(0);
    probingTargetInit(cardRegion ? cardRegion : platformGetSharedMemory(), cat);
    probingResetActions(cat);
}

static void probingPreStart(serviceDescriptor *service)
{
    (void)service;
    probingTargetPreStart();
}

/* Waits out a halt from the Thread Control device; 0 when the service left the running state meanwhile. */
static int waitWhileHalted(serviceDescriptor *service)
{
    // Polls once a second. The result tells the caller whether the service is still in the run
    // state.
    while (probingControlFlags.halted && service->state == SERVICE_STATE_RUN)
        sleep(PROBING_HALT_POLL_S);
    return service->state == SERVICE_STATE_RUN;
}

/*
 * Waits the start delay before the first cycle. Only a state change posts the
 * service's semaphore while it runs, so a terminate ends the wait at once; a
 * pause or a resume lets it run out.
 */
static void waitStartDelay(serviceDescriptor *service)
{
    if (probing.startDelaySeconds <= 0)
        return;
    log4c_category_log(category(), LOG4C_PRIORITY_INFO, "%s: waiting %d seconds before the first probing cycle",
                       __func__, probing.startDelaySeconds);
    // The deadline is absolute on the monotonic clock, so wakes caused by state posts do not
    // stretch the total wait.
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += probing.startDelaySeconds;
    for (;;) {
        int state = service->state;
        if (state != SERVICE_STATE_RUN && state != SERVICE_STATE_PAUSE)
            return;
        // A post or any failure other than ETIMEDOUT loops back and rechecks the state. Only the
        // timeout ends the delay.
        if (sem_clockwait(&service->semaphore, CLOCK_MONOTONIC, &until) != 0 && errno == ETIMEDOUT)
            return;
    }
}

static void probingThreadEntry(serviceDescriptor *service)
{
    log4c_category_t *cat = category();
    waitStartDelay(service);
    // The clock is stamped after the start delay and before the first Vsync wait.
    clock_gettime(CLOCK_MONOTONIC, &probing.clock);
    for (;;) {
        int state = service->state;
        // While paused, the thread sleeps on the semaphore until a state change posts it. EINTR
        // retries, and any other wait error ends the thread.
        if (state == SERVICE_STATE_PAUSE) {
            if (sem_wait(&service->semaphore) != 0 && errno != EINTR)
                return;
            continue;
        }
        // Any state other than run or pause ends the thread, a terminate for example.
        if (state != SERVICE_STATE_RUN)
            return;
        // The debug event flag is set to 1 for the Vsync wait and back to 0 after it.
        platformProbingProcessDebuging(cat, PROBING_DEBUG_EVENT, 1);
        interruptControllerWaitVsync();
        platformProbingProcessDebuging(cat, PROBING_DEBUG_EVENT, 0);
        serviceThreadAlive(PROBING_ALIVE_THREAD);
        log4c_category_log(cat, LOG4C_PRIORITY_DEBUG,
                           "probing srvcRunning VSYNC count : %d <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<",
                           (int)probing.vsyncCount);
        // The count is pre-incremented, so the first cycle runs with 1. When the count wraps to 0,
        // the clock is restamped.
        if (++probing.vsyncCount == 0)
            clock_gettime(CLOCK_MONOTONIC, &probing.clock);
        // If the service left the run state during a halt, the loop top decides between pausing
        // and exiting.
        if (!waitWhileHalted(service))
            continue;
        probingRunVsync(probing.vsyncCount);
        /* A frame signalled by ethernet probing is probed now: let the hardware Vsyncs pace the next rounds. */
        interruptControllerClearVsyncPending();
        // Stamped after each completed cycle to mark when that frame's probing ended.
        clock_gettime(CLOCK_MONOTONIC, &probing.clock);
    }
}

// Only logs. The thread notices the state change itself through the loop's state checks.
static void probingTerminate(serviceDescriptor *service, int newState, int previousState)
{
    (void)newState;
    (void)previousState;
    log4c_category_log(service->category ? service->category : category(), LOG4C_PRIORITY_INFO,
                       "probingTerminate");
}

// Binds the init, pre-start, thread and terminate hooks above to the service manager under the
// name and log category shown.
serviceDescriptor probingService = {
    "probing", "ulm.firmware.probingSrvc",
    probingInit, probingPreStart, probingThreadEntry, probingTerminate,
    97, nullptr,
};
