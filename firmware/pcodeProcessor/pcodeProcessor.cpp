/*
 * Hands pcodes from producer threads to one decoder thread through a single shared buffer. Two
 * semaphores guard the buffer: semPcodeProcessed starts at 1 and grants it to one producer, and
 * semPcodeReady starts at 0 and tells the decoder it has been filled. pcodeProcessor checks a
 * pcode, waits for the decoder to have started, then copies the pcode in under firmwareMutex and
 * posts ready. The service thread waits on ready, dispatches through the handler chain found at
 * class/10 and id, then posts processed. Its own set-device-register handler passes register
 * writes on to listeners filtered by slot, device and register, while the control callback and
 * pcodeProcessorSetPaused drive shutdown and pausing.
 */
#include "pcodeProcessor/pcodeProcessor.h"

#include "platform/platform.h"
#include "serviceManager/serviceManager.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <semaphore.h>
#include <unistd.h>

// 300 waits of 100,000 µs each make a total start budget of 30 s. The thread number is the id this
// decoder reports to serviceThreadAlive.
enum { DECODER_START_WAIT_USEC = 100000, DECODER_START_WAITS = 300, DECODER_THREAD_NUMBER = 7 };

// Every producer in pcodeProcessor holds this mutex from its decoder check until it posts ready,
// so only one producer at a time waits for the buffer. It has external linkage.
pthread_mutex_t firmwareMutex = PTHREAD_MUTEX_INITIALIZER;

// Shared by producers and the decoder thread. The counters, the handler table and the listener
// list are changed only by registration, init and pcodeDispatch, which take no lock. closing and
// decoderStarted are atomic because producers poll them without holding a semaphore.
static struct {
    log4c_category_t *category;
    sem_t semPcodeReady;     /* a pcode waits in the buffer */
    sem_t semPcodeProcessed; /* the buffer is free */
    // Set only once both sem_init calls have succeeded; producers and the control callback touch
    // no semaphore while it is 0.
    int semaphoresCreated;
    std::atomic<int> closing; /* terminated: producers drop their pcodes */
    // Head and tail are kept so that a new listener is appended in constant time, which makes
    // listeners run in registration order.
    setDevicePcodeHandlerInfo *listenerHead;
    setDevicePcodeHandlerInfo *listenerTail;
    int listenerCount;
    uint32_t pcodeCountUnsupported;
    uint32_t pcodeCountHandled;
    uint32_t pcodeCountReceived;
    // Indexed by classCode / 10 and pcodeId: class 23 with id 4 lands in handlers[2][4]. Each
    // entry is the head of a chain linked through next.
    pcodeHandlerInfo *handlers[PCODE_CLASS_COUNT][PCODE_ID_COUNT];
    std::atomic<int> decoderStarted;
    // Never reset, not even by pcodeProcessorInit: once the 300 waits are spent, no producer
    // sleeps again for the rest of the process.
    int startWaits; /* one budget of 300 waits for the whole process */
    uint8_t buffer[PCODE_BUFFER_SIZE];
    // Byte count of the pcode in buffer, written by the producer before it posts semPcodeReady.
    uint32_t length;
} pcodeContext;

static void pcodeProcessorInit(serviceDescriptor *service);
static void pcodeProcThreadEntry(serviceDescriptor *service);
static void pcodeProcessorControl(serviceDescriptor *service, int newState, int previousState);

// The service manager calls init to create the semaphores, runs pcodeProcThreadEntry as the
// decoder thread and calls pcodeProcessorControl to stop it. pcodeProcessorIsRunning and
// pcodeProcessorSetPaused read and write its state.
serviceDescriptor pcodeProcessorService = {
    "pcodeProcessor", "ulm.firmware.pcodeProcSrvc",
    pcodeProcessorInit, nullptr, pcodeProcThreadEntry, pcodeProcessorControl,
    60, nullptr,
};

// Looks the category up once by the descriptor's category name and caches it, so logging works
// even before init stores service->category.
static log4c_category_t *pcodeCategory(void)
{
    if (!pcodeContext.category)
        pcodeContext.category = log4c_category_get(pcodeProcessorService.categoryName);
    return pcodeContext.category;
}

// Big-endian: the bytes 0x01 0x02 give 0x0102 = 258.
static uint16_t readBig16(const uint8_t *bytes)
{
    return (uint16_t)((bytes[0] << 8) | bytes[1]);
}

// Each byte is cast to uint32_t before shifting, so bytes[0] << 24 is done in unsigned arithmetic;
// the bytes 00 00 01 02 give 258.
static uint32_t readBig32(const uint8_t *bytes)
{
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | bytes[3];
}

// Appends info at the end of its chain, so handlers of one class and id run in registration order;
// a classCode of 35 picks row 3. The bounds are checked only by the assert.
void registerPcodeHandler(pcodeHandlerInfo *info)
{
    int classIndex = info->classCode / 10;
    assert(classIndex < PCODE_CLASS_COUNT && info->pcodeId < PCODE_ID_COUNT);
    pcodeHandlerInfo **link = &pcodeContext.handlers[classIndex][info->pcodeId];
    while (*link) {
        if (*link == info)
            return; /* already in the chain: linking it again would make a loop */
        // link ends at the null next pointer of the chain's last element, or at the table slot
        // when the chain is empty.
        link = &(*link)->next;
    }
    // Clearing next first stops a stale next pointer in info from splicing another chain onto this
    // one.
    info->next = nullptr;
    *link = info;
}

// Ignores an info that is already listed (compared by pointer), so listenerCount counts each
// listener once.
void registerSetDevicePcodeHandler(setDevicePcodeHandlerInfo *info)
{
    assert(info->setDevicePcodeHandler != nullptr);
    for (setDevicePcodeHandlerInfo *listener = pcodeContext.listenerHead; listener; listener = listener->next)
        if (listener == info)
            return;
    info->next = nullptr;
    if (pcodeContext.listenerTail)
        pcodeContext.listenerTail->next = info;
    else
        pcodeContext.listenerHead = info;
    pcodeContext.listenerTail = info;
    pcodeContext.listenerCount++;
}

// A listener field that is all ones (slot 0xFF, device or reg 0xFFFF) matches any value; any other
// value must be equal. For example {slot 0xFF, device 0x10, reg 0xFFFF} matches slot 3, device
// 0x10, reg 7, but not device 0x11.
static bool listenerMatches(const setDevicePcodeHandlerInfo *listener, uint8_t slot, uint16_t device, uint16_t reg)
{
    return (listener->slot == 0xFF || listener->slot == slot) &&
           (listener->device == 0xFFFF || listener->device == device) &&
           (listener->reg == 0xFFFF || listener->reg == reg);
}

/* The processor's own handler of set-device-register pcodes: fans them out to the listeners. */
static void setDeviceRegisterHandler(const uint8_t *pcode, uint32_t length)
{
    // Both the byteCount in header bytes 2-3 and the received length must cover the data. The data
    // is read from fixed offsets: slot at byte 4, device at 5-6, register at 7-8, and a 32-bit
    // value at 9-12.
    uint16_t byteCount = readBig16(pcode + 2);
    if (byteCount < PCODE_SET_DEVICE_DATA_SIZE || length < PCODE_HEADER_SIZE + PCODE_SET_DEVICE_DATA_SIZE) {
        log4c_category_log(pcodeCategory(), LOG4C_PRIORITY_ERROR,
                           "%s: SET_DEVICE_REGISTER refused: %u data bytes, %d needed", __func__,
                           (unsigned)byteCount, PCODE_SET_DEVICE_DATA_SIZE);
        return;
    }
    uint8_t slot = pcode[4];
    uint16_t device = readBig16(pcode + 5);
    uint16_t reg = readBig16(pcode + 7);
    uint32_t value = readBig32(pcode + 9);
    log4c_category_log(pcodeCategory(), LOG4C_PRIORITY_DEBUG,
                       "%s: PCODE PROC: SET_DEVICE_REGISTER slot=%x, dev=%x, reg=%x, val=%x", __func__, slot, device,
                       reg, value);
    // Runs on the decoder thread while it still owns the buffer; every matching listener is called
    // in registration order.
    for (setDevicePcodeHandlerInfo *listener = pcodeContext.listenerHead; listener; listener = listener->next)
        if (listenerMatches(listener, slot, device, reg))
            listener->setDevicePcodeHandler(slot, device, reg, value);
}

// Runs on the decoder thread between taking semPcodeReady and posting semPcodeProcessed, so the
// buffer cannot change under it. pcodeCountReceived counts every pcode. An out-of-range class or
// id counts only there, a pcode with no chain also counts as unsupported, and a chain counts once
// as handled, however many handlers it has.
static void pcodeDispatch(void)
{
    const uint8_t *pcode = pcodeContext.buffer;
    int classIndex = pcode[0] / 10;
    int pcodeId = pcode[1];
    pcodeContext.pcodeCountReceived++;
    // The destination slot byte is logged only when the pcode is longer than its header; otherwise
    // 0 is logged.
    log4c_category_log(pcodeCategory(), LOG4C_PRIORITY_DEBUG,
                       "%s: Pcode received info pcodeClass=%d, pcodeId=%d, byteCount %d dstSlotId %d length %d "
                       "pcodeCountReceived(%d)!",
                       __func__, classIndex, pcodeId, readBig16(pcode + 2),
                       pcodeContext.length > PCODE_HEADER_SIZE ? pcode[4] : 0, (int)pcodeContext.length,
                       (int)pcodeContext.pcodeCountReceived);
    if (classIndex >= PCODE_CLASS_COUNT || pcodeId >= PCODE_ID_COUNT) {
        log4c_category_log(pcodeCategory(), LOG4C_PRIORITY_ERROR, "%s: Invalid Pcode received: class=%d, id=%d",
                           __func__, classIndex, pcodeId);
        return;
    }
    pcodeHandlerInfo *info = pcodeContext.handlers[classIndex][pcodeId];
    if (!info) {
        pcodeContext.pcodeCountUnsupported++;
        log4c_category_log(pcodeCategory(), LOG4C_PRIORITY_ERROR, "%s: Unsupported pcode: class=%d, id=%d", __func__,
                           classIndex, pcodeId);
        return;
    }
    pcodeContext.pcodeCountHandled++;
    // Each handler in the chain gets the same buffer and length. An entry with no handler is
    // logged and skipped, and the rest of the chain still runs.
    for (; info; info = info->next) {
        if (info->handler)
            info->handler(pcode, pcodeContext.length);
        else
            log4c_category_log(pcodeCategory(), LOG4C_PRIORITY_ERROR, "%s: Invalid Pcode handler: class=%d, id=%d",
                               __func__, classIndex, pcodeId);
    }
}

/* Checks the length of a pcode before it may enter the buffer. */
static bool pcodeAcceptable(uint32_t length, const uint8_t *pcode, log4c_category_t *category)
{
    // The length must lie between the header size and the buffer size, both inclusive, so the
    // memcpy into buffer always fits.
    if (!pcode || length < PCODE_HEADER_SIZE || length > PCODE_BUFFER_SIZE) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "pcodeProcessor: pcode of %u bytes refused (%d to %d)",
                           (unsigned)length, PCODE_HEADER_SIZE, PCODE_BUFFER_SIZE);
        return false;
    }
    uint32_t byteCount = readBig16(pcode + 2);
    // The header's byteCount must fit in what was received: a byteCount of 10 with only
    // HEADER_SIZE + 8 bytes is refused. Extra trailing bytes are accepted and passed on as part of
    // the length.
    if (PCODE_HEADER_SIZE + byteCount > length) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "pcodeProcessor: pcode class=%d, id=%d refused: byteCount %u exceeds the %u bytes received",
                           pcode[0] / 10, pcode[1], (unsigned)byteCount, (unsigned)length);
        return false;
    }
    return true;
}

/*
 * Waits for the decoder thread to start, within the process's budget; a
 * terminated service ends the wait. False: drop the pcode.
 */
static bool pcodeWaitForDecoder(void)
{
    // Fast path once the decoder thread has set the flag; it costs no wait and no budget.
    if (pcodeContext.decoderStarted)
        return true;
    // Sleeps in 100 ms steps until the decoder starts, the service closes or the shared budget
    // runs out. This runs under firmwareMutex, so other producers queue behind the sleeper and
    // spend no budget of their own.
    while (!pcodeContext.decoderStarted && !pcodeContext.closing && pcodeContext.startWaits < DECODER_START_WAITS) {
        usleep(DECODER_START_WAIT_USEC);
        pcodeContext.startWaits++;
    }
    // Logged by every caller that finds the budget spent, including each later producer that
    // returns here at once.
    if (pcodeContext.startWaits >= DECODER_START_WAITS)
        log4c_category_log(pcodeCategory(), LOG4C_PRIORITY_ERROR,
                           "Error %s: Pcode Decoder thread took too long to start. We are losing pcodes!",
                           "pcodeProcessor");
    return pcodeContext.decoderStarted != 0;
}

// category may be null. Returns once the pcode is copied into the buffer and announced, not after
// it has been decoded; an invalid pcode, a decoder that is not running or a closing service drops
// it with a log line.
void pcodeProcessor(uint32_t length, const uint8_t *pcode, log4c_category_t *category)
{
    if (!category)
        category = pcodeCategory();
    if (!pcodeAcceptable(length, pcode, category))
        return;

    /*
     * A pcode that arrives before the service is initialised waits for the
     * decoder like one that arrives before the decoder's thread runs: the
     * decoder starts only after the semaphores are made.
     */
    pthread_mutex_lock(&firmwareMutex);
    // Testing closing here keeps a producer from blocking on semPcodeProcessed after termination.
    if (!pcodeWaitForDecoder() || !pcodeContext.semaphoresCreated || pcodeContext.closing) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: decoder not running, pcode class=%d, id=%d dropped",
                           __func__, pcode[0] / 10, pcode[1]);
        pthread_mutex_unlock(&firmwareMutex);
        return;
    }
    // Diagnostic only: with one buffer the value can be at most 1, so a higher value is logged but
    // the flow does not change.
    int value = 0;
    if (sem_getvalue(&pcodeContext.semPcodeProcessed, &value) != 0)
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s: Error when trying to get semPcodeProcessed sem_getvalue!", __func__);
    else if (value > 1)
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: semPcodeProcessed value is invalid. Sem value = %d (0x%08x)",
                           __func__, value, value);

    int rc;
    // A sem_wait interrupted by a signal is retried, with one warning for each interruption.
    while ((rc = sem_wait(&pcodeContext.semPcodeProcessed)) != 0 && errno == EINTR)
        log4c_category_log(category, LOG4C_PRIORITY_WARN,
                           "%s Warning! sem_wait was interrupted. retVal %d, err is %s (errno:%d). Going to retry sem_wait.",
                           __func__, rc, strerror(errno), errno);
    if (pcodeContext.closing) {
        /* Terminated while we waited: let the next producer through as well. */
        sem_post(&pcodeContext.semPcodeProcessed);
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: decoder terminated, pcode class=%d, id=%d dropped",
                           __func__, pcode[0] / 10, pcode[1]);
        pthread_mutex_unlock(&firmwareMutex);
        return;
    }

    // The buffer belongs to this producer now: it took semPcodeProcessed, and the decoder posts
    // that back only after dispatch.
    memcpy(pcodeContext.buffer, pcode, length);
    pcodeContext.length = length;
    // Hands the buffer to the decoder; from here on this producer must not touch it.
    if ((rc = sem_post(&pcodeContext.semPcodeReady)) != 0)
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s ERROR in sem_post!!!!!!! retVal %d, error is %s (errno:%d)",
                           __func__, rc, strerror(errno), errno);
    // A ready value above 1 would mean two pcodes announced for one buffer; it is logged together
    // with the processed count.
    if (sem_getvalue(&pcodeContext.semPcodeReady, &value) != 0) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Error when trying to get semPcodeReady sem_getvalue!",
                           __func__);
    } else if (value > 1) {
        int processed = 0;
        sem_getvalue(&pcodeContext.semPcodeProcessed, &processed);
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s: sem_post for semPcodeReady. Sem value = %d (0x%08x). Note semPcodeProcessed is %d.",
                           __func__, value, value, processed);
    }
    // Unlocks only after the post, so the next producer then waits on semPcodeProcessed until the
    // decoder has finished.
    pthread_mutex_unlock(&firmwareMutex);
}

/* The pcode path the platform's device 18 and its SPI cut use. */
static const platformPcodeSink_t pcodeSink = {
    pcodeProcessorIsRunning, pcodeProcessor, pcodeProcessorSetPaused, PCODE_BUFFER_SIZE, PCODE_HEADER_SIZE,
};

// Resets the counters, the handler table, the listener list and both flags, so registrations made
// before init runs are lost. It then recreates the semaphores, destroying ones left by an earlier
// init first.
static void pcodeProcessorInit(serviceDescriptor *service)
{
    pcodeContext.category = service->category;
    // Registering before the semaphores exist is harmless: a producer calling in now waits on
    // decoderStarted, or drops the pcode because semaphoresCreated is 0.
    platformRegisterPcodeSink(&pcodeSink);
    pcodeContext.pcodeCountUnsupported = 0;
    pcodeContext.pcodeCountHandled = 0;
    pcodeContext.pcodeCountReceived = 0;
    memset(pcodeContext.handlers, 0, sizeof pcodeContext.handlers);
    pcodeContext.listenerHead = nullptr;
    pcodeContext.listenerTail = nullptr;
    pcodeContext.listenerCount = 0;
    pcodeContext.decoderStarted = 0;
    pcodeContext.closing = 0;
    if (pcodeContext.semaphoresCreated) {
        sem_destroy(&pcodeContext.semPcodeReady);
        sem_destroy(&pcodeContext.semPcodeProcessed);
        pcodeContext.semaphoresCreated = 0;
    }
    // ready starts at 0 because nothing waits to be decoded; processed starts at 1 because the
    // buffer is free for one producer.
    if (sem_init(&pcodeContext.semPcodeReady, 0, 0) != 0) {
        log4c_category_log(pcodeCategory(), LOG4C_PRIORITY_ERROR, "%s: initService %s: failed to create semaphore ready",
                           __func__, service->name);
        return;
    }
    // If the second semaphore fails, the first is destroyed and semaphoresCreated stays 0, so
    // producers drop their pcodes.
    if (sem_init(&pcodeContext.semPcodeProcessed, 0, 1) != 0) {
        sem_destroy(&pcodeContext.semPcodeReady);
        log4c_category_log(pcodeCategory(), LOG4C_PRIORITY_ERROR,
                           "%s: initService %s: failed to create semaphore processed", __func__, service->name);
        return;
    }
    pcodeContext.semaphoresCreated = 1;
}

// The decoder thread. It links its own set-device-register handler into the table that init
// cleared, then sets decoderStarted, which releases producers waiting in pcodeWaitForDecoder.
// While paused it blocks on the service semaphore, which pcodeProcessorSetPaused(0) posts.
static void pcodeProcThreadEntry(serviceDescriptor *service)
{
    // Static, so the chain keeps a valid pointer after this function returns, across every run of
    // the thread.
    static pcodeHandlerInfo setDeviceRegister = {setDeviceRegisterHandler, PCODE_CLASS_SET_DEVICE,
                                                 PCODE_ID_SET_DEVICE_REGISTER, nullptr};
    registerPcodeHandler(&setDeviceRegister);
    pcodeContext.decoderStarted = 1;

    // Any state other than RUN or PAUSE ends the loop.
    while (service->state == SERVICE_STATE_RUN || service->state == SERVICE_STATE_PAUSE) {
        if (service->state == SERVICE_STATE_PAUSE) {
            while (sem_wait(&service->semaphore) != 0 && errno == EINTR)
                ;
            continue;
        }
        int rc;
        // Wakes either for a pcode a producer posted or for the post the control callback makes on
        // termination.
        while ((rc = sem_wait(&pcodeContext.semPcodeReady)) != 0 && errno == EINTR)
            log4c_category_log(pcodeCategory(), LOG4C_PRIORITY_WARN,
                               "%s ERROR in sem_wait semPcodeReady!!!!!!! retVal %d, err is %s (errno:%d)", __func__,
                               rc, strerror(errno), errno);
        // Reports this thread alive, using thread number 7, after each wake.
        serviceThreadAlive(DECODER_THREAD_NUMBER);
        /*
         * Paused while this thread waited for the pcode (the debug port cuts the SPI
         * links so): the pcode stays in the buffer and is decoded once resumed.
         */
        while (service->state == SERVICE_STATE_PAUSE)
            while (sem_wait(&service->semaphore) != 0 && errno == EINTR)
                ;
        // On termination the buffered pcode is not dispatched and processed is not posted here;
        // the control callback has already posted it.
        if (service->state == SERVICE_STATE_TERMINATE)
            break;
        pcodeDispatch();
        // Frees the buffer for the next producer. It must come after dispatch, because handlers
        // read the buffer in place.
        sem_post(&pcodeContext.semPcodeProcessed);
    }
}

/*
 * On terminate: wake the decoder so that it sees state 3, and any producer
 * waiting for the buffer so that it drops its pcode. The semaphores stay:
 * producers may still call in at any time.
 */
static void pcodeProcessorControl(serviceDescriptor *service, int newState, int previousState)
{
    (void)service;
    (void)newState;
    (void)previousState;
    // Without semaphores there is nothing to wake; closing also stays 0, and producers drop their
    // pcodes through the semaphoresCreated check.
    if (!pcodeContext.semaphoresCreated)
        return;
    // Set before the posts, so each thread that wakes sees it.
    pcodeContext.closing = 1;
    // One post wakes the decoder; the post on processed wakes one waiting producer, which posts
    // again for the next one.
    sem_post(&pcodeContext.semPcodeReady);
    sem_post(&pcodeContext.semPcodeProcessed);
}

// A nonzero flag sets PAUSE, which the decoder sees at its next state check. Zero resumes the
// service.
void pcodeProcessorSetPaused(int flag)
{
    if (flag) {
        pcodeProcessorService.state = SERVICE_STATE_PAUSE;
        return;
    }
    /* A terminated decoder has left; only a paused or not yet running one resumes. */
    int state = pcodeProcessorService.state;
    // Besides PAUSE, this also moves any state other than RUN or TERMINATE to RUN. The service
    // semaphore is posted only once it exists, and the decoder blocked in pause then checks the
    // state again.
    if (state != SERVICE_STATE_RUN && state != SERVICE_STATE_TERMINATE) {
        pcodeProcessorService.state = SERVICE_STATE_RUN;
        if (pcodeProcessorService.semaphoreCreated)
            sem_post(&pcodeProcessorService.semaphore);
    }
}

// 1 only in RUN; a paused, terminated or not yet running service gives 0.
int pcodeProcessorIsRunning(void)
{
    return pcodeProcessorService.state == SERVICE_STATE_RUN ? 1 : 0;
}
