/*
 * Measures loudness for each instance from levels the FSM-FPGA produces, paced by video Vsync. The
 * probing service calls loudnessVsyncNotify on every Vsync, and every 4th (50 Hz) or 5th (59.94
 * Hz) call posts a semaphore. The service thread waits on that semaphore and runs
 * loudnessManagerProcessBlock, which reads each bank's ready flag and levels, feeds each
 * instance's measurement under its mutex, runs segment timers and writes the momentary and
 * short-term tables back. Init must run before the pre-thread registration and the thread. The
 * per-instance mutexes guard the measurement against loudnessManagerReset and
 * loudnessManagerGetInstance.
 */
#include "loudnessManager/loudnessManagerPrivate.h"

#include "deviceManager/deviceManager.h"
#include "genlock/genlock.h"
#include "hal/hal.h"
#include "platform/platform.h"
#include "probing/probing.h"
#include "serviceManager/serviceManager.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

/*
 * The loudness service: init, the Vsync pacing, the block thread and the
 * writing of results and validity into FSM-FPGA.
 */

loudnessManager_t loudness;

namespace {

// RATE_LOG_LIMIT caps how many unsupported-rate errors in a row are logged; READY is the value the
// bank's ready word must hold before its levels are read.
enum { RATE_LOG_LIMIT = 20, READY = 1 };
// Null means time() is used; loudnessManagerSetClock replaces it, and passing null restores
// time().
time_t (*clockSource)(void) = nullptr;

uint32_t readWord(uint32_t address, uint16_t *value)
{
    // The value is built from this buffer whatever the status, so callers must check the returned
    // status before trusting it.
    uint8_t bytes[2] = {0, 0};
    uint32_t status = deviceManagerAccess(DEVICE_READ, DEVICE_FSM_FPGA, address, 0, 1, bytes);
    *value = (uint16_t)(bytes[0] << 8 | bytes[1]);
    return status;
}

/* A level in dB as the unsigned tenths of a dB below full scale; silence and overflow saturate. */
uint16_t tenthsBelowFullScale(float level)
{
    // NaN saturates like silence below the range, at 0xFFFF.
    if (std::isnan(level))
        return 0xFFFF;
    // Example: -23.04 dB gives 230.4 tenths, rounded to 230; levels at or above 0 dB give 0, and
    // -6553.5 dB or lower gives 0xFFFF.
    double tenths = -10.0 * (double)level;
    if (tenths >= 65535.0)
        return 0xFFFF;
    if (tenths <= 0.0)
        return 0;
    return (uint16_t)std::lround(tenths);
}

void debugEvent(uint32_t event, uint32_t action)
{
    platformLoudnessProcessDebuging(loudnessManagerCategory(), event, action);
}

/* Interval and armed-minute segments of one instance. */
void checkSegmentTimers(loudnessInstance &in)
{
    // Returns before reading the clock when neither timer is set.
    if (!in.intervalDetect && !in.timerStartArmed)
        return;
    time_t now = loudnessManagerNow();
    if (in.timerStartArmed) {
        struct tm utc;
        // The armed minute is compared with the UTC minute of the hour, and only when a block
        // reaches this instance.
        gmtime_r(&now, &utc);
        log4c_category_log(loudnessManagerCategory(), LOG4C_PRIORITY_DEBUG, "%s Minute of hours  %d wait for %d", __func__,
                           utc.tm_min, (int)in.timerStartMinute);
        if (utc.tm_min == (int)in.timerStartMinute) {
            // One-shot: disarmed before the reset so later blocks in the same minute do not
            // restart the segment.
            in.timerStartArmed = 0;
            log4c_category_log(loudnessManagerCategory(), LOG4C_PRIORITY_NOTICE, "%s Segment is started", __func__);
            // Called after processBank has released this instance's mutex, because
            // loudnessManagerReset locks it itself.
            loudnessManagerReset(in.id);
            in.intervalStart = (uint32_t)now;
        }
    }
    // Whole minutes by integer division: with intervalStart 1000 and intervalMinutes 10, now 1599
    // gives 9 and no reset, while now 1600 gives 10 and a new segment.
    if (in.intervalDetect && in.intervalMinutes != 0 &&
        ((uint32_t)now - in.intervalStart) / 60 >= in.intervalMinutes) {
        log4c_category_log(loudnessManagerCategory(), LOG4C_PRIORITY_NOTICE, "%s A new segment was started", __func__);
        loudnessManagerReset(in.id);
        in.intervalStart = (uint32_t)now;
    }
}

uint32_t readWords(uint32_t address, uint16_t *values, uint32_t count)
{
    // Sized for LOUDNESS_INSTANCES words, so count must not exceed that.
    uint8_t bytes[2 * LOUDNESS_INSTANCES];
    uint32_t status = deviceManagerAccess(DEVICE_READ, DEVICE_FSM_FPGA, address, 0, count, bytes);
    for (uint32_t i = 0; i < count; i++)
        values[i] = (uint16_t)(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return status;
}

/* The 36 levels of a bank come in one read; instances whose input uses the other bank skip them. */
void processBank(uint32_t bank)
{
    // Bank 1 registers sit one LOUDNESS_BANK_STRIDE above bank 0's.
    uint32_t offset = LOUDNESS_BANK_STRIDE * bank;
    uint16_t ready = 0;
    // A failed read or a flag other than READY skips the whole bank for this block.
    if (readWord(LOUDNESS_READY + offset, &ready) != 0 || ready != READY)
        return;
    debugEvent(2, 1);
    uint16_t levels[LOUDNESS_INSTANCES];
    // The status is checked per instance below, so a failed read is logged only for instances that
    // use this bank.
    uint32_t readStatus = readWords(LOUDNESS_LEVEL + offset, levels, LOUDNESS_INSTANCES);
    for (uint32_t n = 0; n < LOUDNESS_INSTANCES; n++) {
        uint32_t setting = 0;
        // Instances are grouped LOUDNESS_PROBES_PER_INPUT to an input, and the input's stream
        // setting selects the bank; a failed query also skips the instance.
        if (platformGetKvrVideoStreamSetting(loudnessManagerCategory(), n / LOUDNESS_PROBES_PER_INPUT, &setting) !=
                PLATFORM_STREAM_OK ||
            setting != bank)
            continue;
        if (readStatus != 0) {
            log4c_category_log(loudnessManagerCategory(), LOG4C_PRIORITY_ERROR, "%s fail to read loudness from Probe", __func__);
            continue;
        }
        loudnessInstance &in = loudness.instances[n];
        pthread_mutex_lock(&in.mutex);
        debugEvent(4, 1);
        // Done under the mutex because reset and GetInstance touch the same measurement from other
        // threads.
        ProcLoudness(&in.measure, levels[n], &in.last);
        debugEvent(4, 0);
        pthread_mutex_unlock(&in.mutex);
        // Run after unlocking, since a segment change calls loudnessManagerReset, which takes the
        // same mutex.
        checkSegmentTimers(in);
    }
    uint16_t ignored;
    readWord(LOUDNESS_LEVEL + offset + LOUDNESS_INSTANCES - 1, &ignored);
    debugEvent(2, 0);
}

/* One write of 36 words; a failure is logged for every instance it carried. */
void writeTable(uint32_t address, const uint16_t *values, const char *line)
{
    // Packed high byte first, the inverse of readWords.
    uint8_t bytes[2 * LOUDNESS_INSTANCES];
    for (uint32_t n = 0; n < LOUDNESS_INSTANCES; n++) {
        bytes[2 * n] = (uint8_t)(values[n] >> 8);
        bytes[2 * n + 1] = (uint8_t)values[n];
    }
    // One failed write logs LOUDNESS_INSTANCES lines, with line used as the format for each
    // instance number.
    if (deviceManagerAccess(DEVICE_WRITE, DEVICE_FSM_FPGA, address, 0, LOUDNESS_INSTANCES, bytes) != 0)
        for (uint32_t n = 0; n < LOUDNESS_INSTANCES; n++)
            log4c_category_log(loudnessManagerCategory(), LOG4C_PRIORITY_ERROR, line, (int)n);
}

/*
 * The levels of every measurement as they stand: those of its last block, or
 * its starting levels (-80 dB) while it has had none.
 */
void writeResults(void)
{
    debugEvent(5, 1);
    uint16_t momentary[LOUDNESS_INSTANCES], shortTerm[LOUDNESS_INSTANCES];
    // Levels are copied under each mutex, and the FPGA writes happen after all locks are released.
    for (uint32_t n = 0; n < LOUDNESS_INSTANCES; n++) {
        loudnessInstance &in = loudness.instances[n];
        pthread_mutex_lock(&in.mutex);
        momentary[n] = tenthsBelowFullScale(in.measure.momentary);
        shortTerm[n] = tenthsBelowFullScale(in.measure.shortTerm);
        pthread_mutex_unlock(&in.mutex);
    }
    writeTable(LOUDNESS_MOMENTARY, momentary, "Error writing Loudness measurements #%d into FPGA registers");
    writeTable(LOUDNESS_SHORT_TERM, shortTerm, "Error writing Loudness measurements #%d into FPGA registers");
    debugEvent(5, 0);
}

void loudnessManagerInit(serviceDescriptor *service)
{
    // Falls back to the named category when there is no service or it has no category.
    log4c_category_t *category = service && service->category ? service->category : loudnessManagerCategory();
    loudness.category = category;
    log4c_category_log(category, LOG4C_PRIORITY_DEBUG, "Entering %s function", __func__);
    loudness.service = service;
    loudness.resultsValid = 0;
    loudness.listenerEnable = 1;
    loudness.threadEnable = 1;
    // listenerSlot is 255 again after loudnessManagerPreThreadStartInit registers the listeners.
    loudness.listenerSlot = 255;
    loudness.vsyncCount = 0;
    loudness.rateLogCount = 0;
    // Debug tracing is on only if this file exists at init.
    loudness.debug = access(halPath("/usr/local/q7/logs/enable_loudness_debug.log").c_str(), F_OK) == 0;
    if (loudness.debug)
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "Loudness Debug Enabled");
    else
        log4c_category_log(category, LOG4C_PRIORITY_INFO, "enable_loudness_debug.log is not present");
    // The semaphore is created on the first init only; on a later init, leftover posts are drained
    // so the thread does not run stale blocks.
    if (!loudness.semaphoreCreated) {
        if (sem_init(&loudness.semRunLoudnessThread, 0, 0) != 0) {
            log4c_category_log(category, LOG4C_PRIORITY_ERROR, "semRunLoudnessThread: failed to create semaphore");
            // Leaves semaphoreCreated at 0, so loudnessManagerThreadEntry returns at once.
            return;
        }
        loudness.semaphoreCreated = 1;
    } else {
        while (sem_trywait(&loudness.semRunLoudnessThread) == 0) {
        }
    }
    log4c_category_log(category, LOG4C_PRIORITY_DEBUG, "semaphore semRunLoudnessThread created successfully");
    // Mutexes are initialised on the first init only; later inits keep them by saving each one
    // around the memset.
    static int mutexesCreated = 0;
    for (uint32_t n = 0; n < LOUDNESS_INSTANCES; n++) {
        loudnessInstance &in = loudness.instances[n];
        pthread_mutex_t mutex = in.mutex;
        memset(&in, 0, sizeof in);
        in.mutex = mutex;
        if (!mutexesCreated)
            pthread_mutex_init(&in.mutex, nullptr);
        in.id = (uint8_t)n;
        in.reserved31a = in.reserved31b = 31;
        memset(in.channels, LOUDNESS_CHANNEL_UNUSED, sizeof in.channels);
        InitLoudness(&in.measure);
    }
    mutexesCreated = 1;
}

void loudnessManagerPreThreadStartInit(serviceDescriptor *service)
{
    (void)service;
    probingSrvcRegisterCallback(loudnessVsyncNotify, 1, 0);
    loudnessManagerRegisterListeners();
    loudness.listenerSlot = 255;
    loudnessManagerRegisterPcodes();
}

void loudnessManagerThreadEntry(serviceDescriptor *service)
{
    log4c_category_log(loudnessManagerCategory(), LOG4C_PRIORITY_DEBUG, "Entering %s function", __func__);
    // Without the semaphore the thread has nothing to wait on, so it ends.
    if (!loudness.threadEnable || !loudness.semaphoreCreated)
        return;
    for (;;) {
        int state = service->state.load();
        if (state == SERVICE_STATE_RUN) {
            // Retries only when the wait is interrupted by a signal.
            while (sem_wait(&loudness.semRunLoudnessThread) != 0 && errno == EINTR) {
            }
            // Terminate posts the semaphore to wake the thread, so the state is read again before
            // a block is processed.
            if (service->state.load() != SERVICE_STATE_RUN)
                continue;
            loudnessManagerProcessBlock();
        } else if (state == SERVICE_STATE_PAUSE) {
            // While paused, the thread waits on the service's own semaphore and then reads the
            // state again.
            sem_wait(&service->semaphore);
        } else {
            return;
        }
    }
}

/* Wakes the thread so it sees the new state; the semaphore stays for a later init. */
void loudnessManagerTerminate(serviceDescriptor *service, int newState, int previousState)
{
    (void)service;
    (void)newState;
    (void)previousState;
    if (loudness.semaphoreCreated)
        sem_post(&loudness.semRunLoudnessThread);
}

} // namespace

log4c_category_t *loudnessManagerCategory(void)
{
    // Looked up lazily, because logging can happen before init sets the service category.
    if (!loudness.category)
        loudness.category = log4c_category_get("ulm.firmware.loudnessManagerSrvc");
    return loudness.category;
}

time_t loudnessManagerNow(void)
{
    return clockSource ? clockSource() : time(nullptr);
}

void loudnessManagerSetClock(time_t (*clock)(void))
{
    clockSource = clock;
}

void loudnessVsyncNotify(void)
{
    genlockStatus_t status;
    kvrGenlockSi5344GetGenlockStatus(&status);
    // 50 Hz gives 12.5 blocks per second and 59.94 Hz gives about 11.99.
    uint32_t period = status.systemFrameRate == 5000 ? 4 : status.systemFrameRate == 5994 ? 5 : 0;
    if (period == 0) {
        // Counts unsupported rates in a row; the 20th logs that logging stops.
        if (loudness.rateLogCount < RATE_LOG_LIMIT) {
            loudness.rateLogCount++;
            log4c_category_log(loudnessManagerCategory(), LOG4C_PRIORITY_ERROR,
                               "%s kvrGenlockSi5344GetGenlockStatus() returned a non supported system frame rate, Returned "
                               "Value %d (log count %d of %d%s)",
                               __func__, (int)status.systemFrameRate, (int)loudness.rateLogCount, (int)RATE_LOG_LIMIT,
                               loudness.rateLogCount == RATE_LOG_LIMIT ? ", logging stops" : "");
        }
        return;
    }
    // A supported rate resets the count, so the next bad run is logged again.
    loudness.rateLogCount = 0;
    // At 59.94 Hz the count runs 1 to 5, and the 5th Vsync posts and restarts at 0.
    if (++loudness.vsyncCount >= period) {
        loudness.vsyncCount = 0;
        // Guards Vsyncs that arrive while no semaphore exists.
        if (loudness.semaphoreCreated)
            sem_post(&loudness.semRunLoudnessThread);
    }
}

void loudnessManagerWriteValidity(uint32_t valid)
{
    log4c_category_log(loudnessManagerCategory(), LOG4C_PRIORITY_DEBUG, "%s function: setting validity bit to %d", __func__,
                       (int)valid);
    uint16_t words[LOUDNESS_INSTANCES];
    for (uint16_t &word : words)
        word = valid ? LOUDNESS_VALID : 0;
    writeTable(LOUDNESS_VALIDITY, words, "Error writing Loudness validity bits #%d into FPGA registers");
}

void loudnessManagerProcessBlock(void)
{
    // Validity is written once, on the first block after each init, because init clears
    // resultsValid.
    if (!loudness.resultsValid) {
        loudness.resultsValid = 1;
        loudnessManagerWriteValidity(1);
    }
    debugEvent(1, 1);
    // Each instance is processed at most once, in the bank its input selects.
    processBank(0);
    processBank(1);
    debugEvent(1, 0);
    // Written even when neither bank was ready, repeating the held levels.
    writeResults();
}

void loudnessManagerReset(uint32_t instance)
{
    // Out-of-range instances are ignored silently.
    if (instance >= LOUDNESS_INSTANCES)
        return;
    log4c_category_log(loudnessManagerCategory(), LOG4C_PRIORITY_DEBUG, "%s instance %d", "loudnessManagerReset", (int)instance);
    loudnessInstance &in = loudness.instances[instance];
    pthread_mutex_lock(&in.mutex);
    NewSegment(&in.measure);
    // The segment counter and the dialnorm copies change under the same lock as the new segment,
    // so a view never mixes them.
    in.segmentCount++;
    in.previousDialnorm = in.dialnorm;
    in.previousDialnormKnown = in.dialnormKnown;
    pthread_mutex_unlock(&in.mutex);
}

int loudnessManagerGetInstance(uint32_t instance, loudnessInstanceView_t *view)
{
    // Returns 0 for a bad index or a null view, and 1 once the view is filled.
    if (instance >= LOUDNESS_INSTANCES || !view)
        return 0;
    loudnessInstance &in = loudness.instances[instance];
    // One lock for all the copies, so the view is consistent.
    pthread_mutex_lock(&in.mutex);
    view->active = in.measure.active;
    view->segmentCount = in.segmentCount;
    view->shortWindowBlocks = in.measure.shortWindowLength;
    view->relativeGate = in.measure.relativeGate;
    view->requirement = in.requirement;
    view->dialnormDetect = in.dialnormDetect;
    view->channelModeDetect = in.channelModeDetect;
    view->intervalDetect = in.intervalDetect;
    view->intervalMinutes = in.intervalMinutes;
    view->timerStartArmed = in.timerStartArmed;
    view->timerStartMinute = in.timerStartMinute;
    memcpy(view->channels, in.channels, sizeof view->channels);
    view->last = in.last;
    pthread_mutex_unlock(&in.mutex);
    return 1;
}

// Registers the four callbacks with the service manager under this name and log category.
serviceDescriptor loudnessManagerService = {
    "loudnessManager", "ulm.firmware.loudnessManagerSrvc",
    loudnessManagerInit, loudnessManagerPreThreadStartInit, loudnessManagerThreadEntry, loudnessManagerTerminate,
    61, nullptr,
};
