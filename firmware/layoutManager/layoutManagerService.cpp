/*
 * Carries work from any thread to the single layout thread and dispatches it to the device
 * sub-modules of each head. Producers take a preallocated message from a fixed pool, write a kind
 * word and payload, and push it onto the work queue; both queues, the counters and the condition
 * share one mutex. The layout thread pops one message at a time in layoutManagerServeNext. It
 * fills the shared layoutInstance.event, decodes or stores the payload into the layout data and
 * calls the matching sub-modules head by head, then returns the message to the pool. A timer holds
 * its message from arming until its expiry queues it. Init loads the data and builds the pool,
 * pre-start initialises the sub-modules and registers the pcode handlers, the thread entry serves
 * until the state leaves RUN, and terminate wakes it.
 */
#include "layoutManager/layoutManagerPrivate.h"

#include "deviceManager/deviceManager.h"
#include "pcodeProcessor/pcodeProcessor.h"
#include "platform/platform.h"
#include "serviceManager/serviceManager.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <glib.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

/*
 * Message kinds. Bytes 0-3 of a message hold the kind (little-endian u32); the
 * payload starts at byte 4.
 */
enum {
    // Kinds 0, 1 and 2 count as pcodes and may not use the pool's reserve (layoutKindIsPcode).
    LAYOUT_CLASS_PCODE_MSG = 0,
    SET_DEVICE_PCODE_MSG = 1,
    SAVE_CARD_CONFIG_MSG = 2,
    VIDEO_INPUT_CHANGE_MSG = 4,
    ALL_VIDEO_INPUT_DATA_MSG = 5,
    TARGET_SPECIFIC_MSG = 6,
    TIMER_EXPIRED_MSG = 7,
    TARGET_RECORD_MSG = 8,            /* a target event whose record the message owns on the heap */
};

enum {
    // Byte offsets into a message: the kind word fills bytes 0-3; target and all-input messages
    // put a 4-byte word (target bit or record count) at 4 and their data from 8.
    MESSAGE_PAYLOAD = 4,
    MESSAGE_TARGET_DATA = 8,
    MESSAGE_INPUT_RECORDS = 8,
    // A set-device payload is slot (1) + device (2) + register (2) + value (4) = 9 bytes.
    SET_DEVICE_PAYLOAD_SIZE = 9,
    VIDEO_RECORD_SIZE = (int)sizeof(videoInputRecord),
    // The layout thread waits at most this long for work, so it rechecks the service state at
    // least once a second.
    THREAD_WAIT_MS = 1000,
    PCODE_CLASS_LAYOUT = 20,
    PCODE_CLASS_DEVICE_ACCESS = 10,
    PCODE_ID_SAVE_CARD_CONFIG = 3,
    PCODE_ID_SET_SYSTEM_FRAME_RATE = 7,
    PCODE_ID_SET_AUDIO_MONITORING_SOURCE = 11,
    // Wildcards in the set-device handler rows: any slot, any device.
    ANY_SLOT = 0xFF,
    ANY_DEVICE = 0xFFFF,
};

// With the count word before them and 44-byte records, a 712-byte message holds at most (712 - 8)
// / 44 = 16 records.
static_assert(MESSAGE_INPUT_RECORDS + LAYOUT_VIDEO_INPUT_COUNT * 44 <= LAYOUT_MANAGER_MAX_MESSAGE_SIZE,
              "all input records fit a message");
static_assert(VIDEO_RECORD_SIZE == 44, "video input record");

/*
 * A timer message carries the timer itself and the index of the instance that
 * armed it, never pointers into another module: the layout thread looks the
 * instance up again when the timer has fired.
 */
struct timerMessage_t {
    // Deleted by the layout thread when the expiry is served, or right away when arming fails.
    timer_t timer;
    // Looked up again when the expiry is served; an index that no longer names an instance
    // produces no call.
    int32_t instanceIndex;
    // Handed to the sub-module's process function as its data when the expiry is served.
    uint32_t value;
};

/* One pooled message; its list link is its own, so queueing never allocates. */
struct layoutManagerMessage {
    // link.data points back at the message (set when the pool is built), so a popped link yields
    // its message directly.
    GList link;
    // Aligned so the words and pointers stored from byte 8 sit on 8-byte boundaries; they are
    // still read back with memcpy.
    alignas(8) uint8_t bytes[LAYOUT_MANAGER_MAX_MESSAGE_SIZE];
};

static_assert(MESSAGE_TARGET_DATA + sizeof(timerMessage_t) <= LAYOUT_MANAGER_MAX_MESSAGE_SIZE, "timer message");

/* A record message carries its copy of the record; serving it frees the copy. */
struct recordMessage_t {
    // Heap copy from malloc; once served it stays in servedRecord until the next record message is
    // served, then is freed.
    void *record;
    uint32_t size;
};

static_assert(MESSAGE_TARGET_DATA + sizeof(recordMessage_t) <= LAYOUT_MANAGER_MAX_MESSAGE_SIZE, "record message");

static struct {
    // Guards both queues, the counters and the terminating flag.
    pthread_mutex_t mutex;
    GQueue work;                      /* filled at the tail, emptied at the head */
    // Initialised in layoutManagerHandlerInit on CLOCK_MONOTONIC, the clock of the deadline
    // layoutManagerServeNext waits for.
    pthread_cond_t condition;         /* signalled after every push onto work */
    int queueReady;                   /* condition, queue and pool made (once per process) */
    int terminating;                  /* set by terminate: the thread does not wait again */
    log4c_category_t *category;
    // Counts every take attempt, dropped or not; reset to zero by each init.
    uint32_t eventReceivedCount;
    // Returns go to the head and takes come from the tail, so the message returned longest ago is
    // reused first.
    GQueue free;                      /* producers take from the tail, the thread returns to the head */
    layoutManagerMessage messages[LAYOUT_MESSAGE_POOL_SIZE];
} layoutManagerQueue = {PTHREAD_MUTEX_INITIALIZER, G_QUEUE_INIT, pthread_cond_t(), 0, 0, nullptr, 0, G_QUEUE_INIT, {}};

// Both head-count entries are LAYOUT_HEAD_COUNT, so lists equals heads as layoutManagerHandlerInit
// demands; data and event start zeroed and service stays null until init.
static layoutManagerInstanceInfo layoutInstance = {
    LAYOUT_HEAD_COUNT, LAYOUT_WINDOW_COUNT, LAYOUT_VIDEO_INPUT_COUNT, LAYOUT_HEAD_COUNT,
    layoutHeadLists, layoutPcodeRemapTable, privateLayoutData(), layoutEventInfo(), nullptr,
};

static const char *const serviceName = "layoutManager";

layoutManagerInstanceInfo *layoutManagerGetInstance(void)
{
    return &layoutInstance;
}

privateLayoutData *layoutGetPrivateData(void)
{
    return &layoutInstance.data;
}

log4c_category_t *layoutManagerCategory(void)
{
    return layoutManagerQueue.category;
}

#define LAYOUT_LOG(priority, ...) log4c_category_log(layoutManagerQueue.category, priority, __VA_ARGS__)

// Each counter read takes the mutex, giving a value consistent with the queues at that moment; it
// may change right after.
uint32_t layoutManagerEventReceivedCount(void)
{
    pthread_mutex_lock(&layoutManagerQueue.mutex);
    uint32_t count = layoutManagerQueue.eventReceivedCount;
    pthread_mutex_unlock(&layoutManagerQueue.mutex);
    return count;
}

uint32_t layoutManagerFreeCount(void)
{
    pthread_mutex_lock(&layoutManagerQueue.mutex);
    uint32_t count = layoutManagerQueue.free.length;
    pthread_mutex_unlock(&layoutManagerQueue.mutex);
    return count;
}

uint32_t layoutManagerQueuedCount(void)
{
    pthread_mutex_lock(&layoutManagerQueue.mutex);
    uint32_t count = layoutManagerQueue.work.length;
    pthread_mutex_unlock(&layoutManagerQueue.mutex);
    return count;
}

/*
 * QVS may send pcodes faster than the layout thread serves them. Pcodes stop
 * short of the last LAYOUT_MESSAGE_RESERVE messages of the pool: those are
 * kept for the events the card raises itself (video inputs, target events,
 * timers, the sub-modules' own posts), which nobody would send again: a
 * burst of pcodes loses pcodes rather than those.
 */
static int layoutKindIsPcode(uint8_t kind)
{
    return kind == LAYOUT_CLASS_PCODE_MSG || kind == SET_DEVICE_PCODE_MSG || kind == SAVE_CARD_CONFIG_MSG;
}

/*
 * Takes a message from the pool, counting the attempt. Null (after logging
 * dropFormat) when the pool is empty, or for a pcode when only the reserve is left.
 */
static layoutManagerMessage *layoutTakeMessage(const char *dropFormat, uint8_t kind)
{
    pthread_mutex_lock(&layoutManagerQueue.mutex);
    // The attempt is counted before the pool is checked, so drops are included.
    layoutManagerQueue.eventReceivedCount++;
    uint32_t count = layoutManagerQueue.eventReceivedCount;
    GList *link = nullptr;
    // A pcode takes a message only while more than LAYOUT_MESSAGE_RESERVE remain: with exactly 100
    // free, a pcode is dropped while a video-input or timer post still gets one.
    if (!layoutKindIsPcode(kind) || layoutManagerQueue.free.length > LAYOUT_MESSAGE_RESERVE)
        link = g_queue_pop_tail_link(&layoutManagerQueue.free);
    pthread_mutex_unlock(&layoutManagerQueue.mutex);
    if (!link) {
        // dropFormat receives the service name and the attempt count, in that order.
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR, dropFormat, serviceName, (int)count);
        return nullptr;
    }
    layoutManagerMessage *message = (layoutManagerMessage *)link->data;
    // Off the free queue, the message belongs to this caller alone; only byte 0 of the
    // little-endian kind word is non-zero.
    uint8_t kindWord[4] = {kind, 0, 0, 0};
    memcpy(message->bytes, kindWord, sizeof kindWord);
    return message;
}

static void layoutQueueMessage(layoutManagerMessage *message)
{
    pthread_mutex_lock(&layoutManagerQueue.mutex);
    g_queue_push_tail_link(&layoutManagerQueue.work, &message->link);
    // Signalled under the mutex, so a waiting layout thread cannot miss the push.
    pthread_cond_signal(&layoutManagerQueue.condition);
    pthread_mutex_unlock(&layoutManagerQueue.mutex);
}

static void layoutReturnMessage(layoutManagerMessage *message)
{
    pthread_mutex_lock(&layoutManagerQueue.mutex);
    g_queue_push_head_link(&layoutManagerQueue.free, &message->link);
    pthread_mutex_unlock(&layoutManagerQueue.mutex);
}

/*
 * A pcode must carry its whole header and data and fit the message payload.
 * The pcode processor already guarantees the first; the second is ours.
 */
static int layoutPcodeFits(const char *function, const uint8_t *pcode, uint32_t length)
{
    // 4 + 708 = 712: a longer pcode would overrun the message.
    if (length > LAYOUT_MESSAGE_PCODE_MAX) {
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR,
                   "%s: pcode class %d id %d of %u bytes does not fit a layout message of %d bytes, dropped", function,
                   pcode[0], pcode[1], length, LAYOUT_MESSAGE_PCODE_MAX);
        return 0;
    }
    // Bytes 2-3 hold the data length high byte first: 0x01, 0x02 means 258, so length must reach
    // PCODE_HEADER_SIZE + 258.
    if (length < PCODE_HEADER_SIZE || PCODE_HEADER_SIZE + ((uint32_t)pcode[2] << 8 | pcode[3]) > length) {
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR, "%s: pcode of %u bytes shorter than its header says, dropped", function,
                   length);
        return 0;
    }
    return 1;
}

void layoutClassPcodeHandler(const uint8_t *pcode, uint32_t length)
{
    if (!layoutPcodeFits(__func__, pcode, length))
        return;
    layoutManagerMessage *message = layoutTakeMessage(
        "Big problem %s Q full Dropping Layout Class Pcode! eventReceivedCount %d", LAYOUT_CLASS_PCODE_MSG);
    if (!message)
        return;
    // Only length bytes are copied; bytes past them keep an earlier use's contents.
    memcpy(message->bytes + MESSAGE_PAYLOAD, pcode, length);
    layoutQueueMessage(message);
}

void layoutSaveCardConfigHandler(const uint8_t *pcode, uint32_t length)
{
    if (!layoutPcodeFits(__func__, pcode, length))
        return;
    // Bytes 4 and 5 are logged only when the pcode has them, else 0.
    LAYOUT_LOG(LOG4C_PRIORITY_INFO, "Got SAVE_CARD_CONFIG Pcode DstSlot %d, head %d.",
               length > PCODE_HEADER_SIZE ? pcode[4] : 0, length > PCODE_HEADER_SIZE + 1 ? pcode[5] : 0);
    layoutManagerMessage *message = layoutTakeMessage(
        "Big problem %s Q full Dropping SaveLayout Pcode! eventReceivedCount %d", SAVE_CARD_CONFIG_MSG);
    if (!message)
        return;
    memcpy(message->bytes + MESSAGE_PAYLOAD, pcode, length);
    layoutQueueMessage(message);
}

void layoutSetDevicePcodeHandler(uint8_t slot, uint16_t device, uint16_t reg, uint32_t value)
{
    LAYOUT_LOG(LOG4C_PRIORITY_INFO, "Got Set Device Pcode reg id is: %d dev id is %d value is: %d for slot %d.", reg,
               device, (int)value, slot);
    layoutManagerMessage *message = layoutTakeMessage(
        "Big problem %s Q full Dropping Set Device Pcode! eventReceivedCount %d", SET_DEVICE_PCODE_MSG);
    if (!message)
        return;
    uint8_t *payload = message->bytes + MESSAGE_PAYLOAD;
    // Host byte order at fixed offsets 0, 1, 3 and 5; layoutSetDeviceRegisterDecoder reads this
    // payload on the layout thread.
    payload[0] = slot;
    memcpy(payload + 1, &device, 2);
    memcpy(payload + 3, &reg, 2);
    memcpy(payload + 5, &value, 4);
    layoutQueueMessage(message);
    LAYOUT_LOG(LOG4C_PRIORITY_DEBUG, "PCODE PROC: Layout Set Device Pcode, put message into Q pcode with length %d", 12);
}

int layoutVideoInputChangeHandler(const videoInputRecord *record)
{
    layoutManagerMessage *message = layoutTakeMessage(
        "Big problem %s Q full Dropping Video Event Msg! eventReceivedCount %d", VIDEO_INPUT_CHANGE_MSG);
    if (!message)
        return 0;
    // Copied as passed; the input index is checked only when the layout thread serves it.
    memcpy(message->bytes + MESSAGE_PAYLOAD, record, VIDEO_RECORD_SIZE);
    layoutQueueMessage(message);
    // Success is reported even when the pool was empty.
    return 0;
}

int layoutAllInputVideoDataHandler(const videoInputRecord *records, uint32_t count)
{
    if (count > LAYOUT_VIDEO_INPUT_COUNT) {
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR,
                   "%s Not coping Video Data, because numberOfVideoInputs %d  exceed layout manger max video count %d "
                   "will copy MAX only!!",
                   __func__, (int)count, LAYOUT_VIDEO_INPUT_COUNT);
        // The clamped count is what the message carries, so the reader never copies past the
        // records written.
        count = LAYOUT_VIDEO_INPUT_COUNT;
    }
    layoutManagerMessage *message = layoutTakeMessage(
        "Big problem %s Q full Dropping Video Event Msg! eventReceivedCount %d", ALL_VIDEO_INPUT_DATA_MSG);
    if (!message)
        return 0;
    // Count word at byte 4, records from byte 8, 44 bytes apart: record 2 starts at 8 + 88 = 96.
    memcpy(message->bytes + MESSAGE_PAYLOAD, &count, 4);
    for (uint32_t i = 0; i < count; i++)
        memcpy(message->bytes + MESSAGE_INPUT_RECORDS + VIDEO_RECORD_SIZE * i, &records[i], VIDEO_RECORD_SIZE);
    layoutQueueMessage(message);
    return 0;
}

int layoutTargetSpecificEvent(uint32_t targetBit, const void *data, uint32_t size)
{
    // 704 = 712 - 8, the room after the kind and target words.
    if (size > LAYOUT_TARGET_DATA_MAX) {
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR,
                   "Dropping TargetSpecific Event Msg doesn't fit in Q sizeOfEventData(%d) > "
                   "LAYOUT_MANAGER_MAX_MESSAGE_SIZE(%d)!",
                   (int)size, LAYOUT_MANAGER_MAX_MESSAGE_SIZE);
        return 0;
    }
    layoutManagerMessage *message = layoutTakeMessage(
        "Big problem %s Q full Dropping TargetSpecific Event Msg! eventReceivedCount %d", TARGET_SPECIFIC_MSG);
    if (!message)
        return 0;
    memcpy(message->bytes + MESSAGE_PAYLOAD, &targetBit, 4);
    // The whole data area is zeroed and the thread passes all 704 bytes on, so bytes past the
    // caller's size read as zero; null data or size 0 gives all zeros.
    memset(message->bytes + MESSAGE_TARGET_DATA, 0, LAYOUT_TARGET_DATA_MAX);
    if (size && data)
        memcpy(message->bytes + MESSAGE_TARGET_DATA, data, size);
    layoutQueueMessage(message);
    return 0;
}

int layoutManagerTargetRecordEvent(uint32_t targetBit, const void *record, uint32_t size)
{
    if (size > LAYOUT_TARGET_RECORD_MAX) {
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR, "%s: record of %u bytes for target event 0x%x above %d bytes, dropped",
                   __func__, size, targetBit, LAYOUT_TARGET_RECORD_MAX);
        return 0;
    }
    // Allocating at least one byte makes a null result mean out of memory even for an empty
    // record; allocating before the take means a failed malloc holds no pool message.
    recordMessage_t carried = {malloc(size ? size : 1), size};
    if (!carried.record) {
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR, "%s: no memory for a record of %u bytes for target event 0x%x, dropped",
                   __func__, size, targetBit);
        return 0;
    }
    layoutManagerMessage *message = layoutTakeMessage(
        "Big problem %s Q full Dropping TargetSpecific Event Msg! eventReceivedCount %d", TARGET_RECORD_MSG);
    // The copy has not passed to a message yet, so it is freed here.
    if (!message) {
        free(carried.record);
        return 0;
    }
    if (size && record)
        memcpy(carried.record, record, size);
    else
        carried.size = 0;
    memcpy(message->bytes + MESSAGE_PAYLOAD, &targetBit, 4);
    // From here the message owns the copy.
    memcpy(message->bytes + MESSAGE_TARGET_DATA, &carried, sizeof carried);
    layoutQueueMessage(message);
    return 0;
}

/*
 * Timer expiry, on a thread of its own (SIGEV_THREAD): the queue's mutex may
 * be taken here, which a signal handler could never do safely.
 */
static void layoutTimerExpired(union sigval value)
{
    // The value is the message's pool index set when the timer was armed; out-of-range values are
    // ignored.
    int index = value.sival_int;
    if (index < 0 || index >= LAYOUT_MESSAGE_POOL_SIZE)
        return;
    layoutManagerMessage *message = &layoutManagerQueue.messages[index];
    uint8_t kindWord[4] = {TIMER_EXPIRED_MSG, 0, 0, 0};
    // The message left the free queue when the timer was armed, so the expiry pushes it straight
    // onto work without a new take.
    pthread_mutex_lock(&layoutManagerQueue.mutex);
    memcpy(message->bytes, kindWord, sizeof kindWord);
    g_queue_push_tail_link(&layoutManagerQueue.work, &message->link);
    pthread_cond_signal(&layoutManagerQueue.condition);
    pthread_mutex_unlock(&layoutManagerQueue.mutex);
}

// Converts milliseconds to a one-shot expiry (it_interval stays zero): 2500 gives 2 s and
// 500000000 ns, 250 gives 0 s and 250000000 ns, and 0 becomes 1 ns.
struct itimerspec layoutManagerTimerDelay(uint32_t delayMs)
{
    struct itimerspec arm = {};
    if (delayMs >= 1000) {
        arm.it_value.tv_sec = delayMs / 1000;
        arm.it_value.tv_nsec = (long)(delayMs % 1000) * 1000000L;
    } else {
        arm.it_value.tv_nsec = (long)delayMs * 1000000L;
    }
    if (arm.it_value.tv_sec == 0 && arm.it_value.tv_nsec == 0)
        arm.it_value.tv_nsec = 1; /* a zero value would disarm the timer instead of firing it */
    return arm;
}

int startSubModuleTimeoutEvent(deviceSubmodule *descriptor, uint32_t delayMs, deviceSubmoduleInstance *instance,
                               uint32_t value)
{
    // Only the instance's index travels with the timer, so the instance must be known and carry
    // this descriptor.
    int instanceIndex = layoutManagerSubmoduleInstanceIndex(instance);
    if (instanceIndex < 0 || !descriptor || instance->descriptor != descriptor) {
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR, "%s: unknown sub-module instance for %s, no timer", __func__,
                   descriptor ? descriptor->name : "(none)");
        return LAYOUT_RESULT_TIMER_FAILED;
    }
    // A timer is not a pcode and may use the reserve; an empty pool returns LAYOUT_RESULT_FAILED,
    // not the timer code.
    layoutManagerMessage *message = layoutTakeMessage(
        "Big problem %s Q full Not going to create Timer Event Msg! eventReceivedCount %d", TIMER_EXPIRED_MSG);
    if (!message)
        return LAYOUT_RESULT_FAILED;

    timerMessage_t timerMessage = {};
    timerMessage.instanceIndex = instanceIndex;
    timerMessage.value = value;
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = layoutTimerExpired;
    // The message's pool index, e.g. 37 for messages[37], is what layoutTimerExpired receives.
    event.sigev_value.sival_int = (int)(message - layoutManagerQueue.messages);
    // Each call creates a fresh timer; layoutServeTimer deletes it after its one expiry.
    if (timer_create(CLOCK_REALTIME, &event, &timerMessage.timer) != 0) {
        int error = errno;
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR, "%s: timer_create failed errno[%d] = %s", __func__, error, strerror(error));
        layoutReturnMessage(message);
        return LAYOUT_RESULT_TIMER_FAILED;
    }
    /* The message must be complete before the timer can fire. */
    memcpy(message->bytes + MESSAGE_TARGET_DATA, &timerMessage, sizeof timerMessage);

    struct itimerspec arm = layoutManagerTimerDelay(delayMs);
    if (timer_settime(timerMessage.timer, 0, &arm, nullptr) != 0) {
        int error = errno;
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR, "%s: timer_settime failed errno[%d] = %s", __func__, error, strerror(error));
        // On this failure the timer is deleted and the message goes back to the pool unqueued.
        timer_delete(timerMessage.timer);
        layoutReturnMessage(message);
        return LAYOUT_RESULT_TIMER_FAILED;
    }
    return LAYOUT_RESULT_OK;
}

/* Data handed to process for the current head event (null when the event names none). */
static const void *layoutEventData(const layoutEventInfo *event)
{
    // headRecord must already be set by the caller; a window index at or beyond
    // LAYOUT_WINDOW_COUNT gives null for the window events.
    headLayoutRecord *head = event->headRecord;
    const windowLayoutRecord *window = event->window < LAYOUT_WINDOW_COUNT ? &head->windows[event->window] : nullptr;
    // The pointers lead into the live layout data, so process sees the values as they stand when
    // it runs.
    switch (event->headEvent) {
    // An apply is handed the resolution record, the same as a resolution change.
    case HEAD_APPLY_EVENT:
    case HEAD_RESOLUTION_EVENT:
        return &head->resolution;
    case HEAD_ATTRIBUTES_EVENT:
        return &head->attributes;
    case DVI_HEAD_ALIGNMENT_EVENT:
        return &head->dviAlignment;
    case DVI_BACKGROUND_ATTRIBUTES_EVENT:
        return &head->dviBackground;
    case VGA_HEAD_ALIGNMENT_EVENT:
        return &head->vgaAlignment;
    case VGA_OUTPUT_EVENT:
        return &head->vgaOutput;
    case HEAD_BRIGHTNESS_CONTRAST_GAMMA_EVENT:
        return &head->brightnessContrastGamma;
    case HEAD_COLOR_SATURATION_EVENT:
        return &head->colorSaturation;
    case HEAD_AUDIO_MONITOR_EVENT:
        return &head->audioMonitoring;
    case AES_VOLUME_REG_EVENT:
        return &head->aesVolume;
    case DAC_VOLUME_REG_EVENT:
        return &head->dacVolume;
    case DELAY_REG_EVENT:
        return &head->audioDelay;
    case WINDOW_LAYOUT_EVENT:
        return window ? &window->layout : nullptr;
    case WINDOW_ATTRIBUTES_EVENT:
        return window ? &window->attributes : nullptr;
    case WINDOW_PRIORITY_EVENT:
        return window ? &window->winPriority : nullptr;
    case INPUT_CHANGE_EVENT:
        return event->input < LAYOUT_VIDEO_INPUT_RECORDS ? &event->inputRecords[event->input] : nullptr;
    case ALL_INPUTS_EVENT:
        return event->inputRecords;
    case SYSTEM_FRAME_RATE_EVENT:
        return &layoutInstance.data.systemFrameRate;
    case TARGET_SPECIFIC_EVENT:
        return event->eventData;
    default:
        return nullptr;
    }
}

void notifySubModulesOfChange(const layoutHeadList *list, int mode)
{
    layoutEventInfo *event = &layoutInstance.event;
    uint32_t head = event->head;
    // Nothing is sent for a head whose remap entry has not finished its layout, in any mode, init
    // included.
    if (head >= LAYOUT_HEAD_COUNT || !layoutInstance.remapper[head].layoutDone) {
        LAYOUT_LOG(LOG4C_PRIORITY_INFO, "Layout Manager %s not done for head %d!!!!!", __func__, (int)head);
        return;
    }
    event->headRecord = &layoutInstance.data.heads[head];
    event->inputRecords = layoutInstance.data.inputs;
    // Worked out once for the whole list: every instance sees the same data pointer.
    const void *data = layoutEventData(event);

    /* The count is read again after every call. */
    for (uint32_t i = 0; i < list->count; i++) {
        deviceSubmoduleInstance *instance = list->instances[i];
        deviceSubmodule *descriptor = instance->descriptor;
        // Init reaches every instance that has an init function, whatever its masks.
        if (mode == LAYOUT_NOTIFY_INIT) {
            if (descriptor->init)
                descriptor->init(instance, event, list);
            continue;
        }
        // A head event reaches instances whose headMask shares a bit with headEvent, a target
        // event those whose targetMask shares a bit with target: target 0x40 reaches a targetMask
        // of 0x41 but not one of 0x80.
        uint32_t matched = mode == LAYOUT_NOTIFY_HEAD_EVENT ? event->headEvent & descriptor->headMask
                                                            : event->target & descriptor->targetMask;
        if (!descriptor->process || !matched)
            continue;
        LAYOUT_LOG(LOG4C_PRIORITY_DEBUG, "%s: head %d calls %s headEvent 0x%x target 0x%x window %d input %d", __func__,
                   (int)event->head, descriptor->name, event->headEvent, event->target, (int)event->window,
                   (int)event->input);
        descriptor->process(instance, event, data);
    }
}

static void layoutNotifyEveryHead(int mode)
{
    for (uint32_t head = 0; head < LAYOUT_HEAD_COUNT; head++) {
        /* Sub-modules read the current head, so every visited list gets its own. */
        layoutInstance.event.head = head;
        notifySubModulesOfChange(layoutInstance.headLists[head], mode);
    }
}

static void layoutServeVideoInputChange(const uint8_t *payload)
{
    videoInputRecord record;
    // Copied out of the message first so the fields are read from an aligned record.
    memcpy(&record, payload, sizeof record);
    /* Reject before anything is compared: only 16 records exist. */
    if (record.inputIndex >= LAYOUT_VIDEO_INPUT_RECORDS) {
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR, "%s: VIDEO_INPUT_CHANGE_MSG for input %u, only %d inputs, ignored", __func__,
                   record.inputIndex, LAYOUT_VIDEO_INPUT_RECORDS);
        return;
    }
    videoInputRecord *stored = &layoutInstance.data.inputs[record.inputIndex];
    // A record equal to the stored one raises no event, so repeated posts are absorbed.
    if (memcmp(stored, &record, sizeof record) == 0)
        return;
    LAYOUT_LOG(LOG4C_PRIORITY_DEBUG,
               "VIDEO_INPUT_CHANGE_MSG! input %d, carrierDetect %d, videoTypeInfo %d, zoneFormat %d, eavSavErr %d, "
               "frameRate %d, scanningFormat %d, samplesPerActiveLines %d, activeLinesPerFrame %d, totalLinesPerFrame "
               "%d",
               (int)record.inputIndex, (int)record.carrierDetect, (int)record.videoTypeInfo, (int)record.zoneFormat,
               (int)record.eavSavErr, (int)record.frameRate, (int)record.scanningFormat,
               (int)record.samplesPerActiveLines, (int)record.activeLinesPerFrame, (int)record.totalLinesPerFrame);
    *stored = record;
    // event.input tells INPUT_CHANGE_EVENT subscribers which record changed; the lists of all
    // heads are visited.
    layoutInstance.event.input = record.inputIndex;
    layoutInstance.event.headEvent = INPUT_CHANGE_EVENT;
    layoutNotifyEveryHead(LAYOUT_NOTIFY_HEAD_EVENT);
}

static void layoutServeAllInputs(const uint8_t *payload)
{
    uint32_t count;
    memcpy(&count, payload, 4);
    LAYOUT_LOG(LOG4C_PRIORITY_DEBUG, "ALL_VIDEO_INPUT_DATA_MSG! number of inputs in data %d", (int)count);
    // Clamped again so the copy stays inside the message whatever count word it holds.
    if (count > LAYOUT_VIDEO_INPUT_COUNT)
        count = LAYOUT_VIDEO_INPUT_COUNT;
    // payload + 4 is message byte 8. Only inputs 0 to count-1 are overwritten, the rest keep their
    // values, and subscribers are told even when nothing changed.
    memcpy(layoutInstance.data.inputs, payload + (MESSAGE_INPUT_RECORDS - MESSAGE_PAYLOAD), count * VIDEO_RECORD_SIZE);
    layoutInstance.event.headEvent = ALL_INPUTS_EVENT;
    layoutNotifyEveryHead(LAYOUT_NOTIFY_HEAD_EVENT);
}

static void layoutServeTimer(const uint8_t *bytes)
{
    timerMessage_t timerMessage;
    memcpy(&timerMessage, bytes + MESSAGE_TARGET_DATA, sizeof timerMessage);
    /* The expiry is served: the timer will not fire again. */
    timer_delete(timerMessage.timer);
    // The instance is looked up again by index; null means none exists at that index now.
    deviceSubmoduleInstance *instance = layoutManagerSubmoduleInstanceAt(timerMessage.instanceIndex);
    if (!instance) {
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR, "%s: TIMER_EXPIRED_MSG for unknown instance %d", __func__,
                   (int)timerMessage.instanceIndex);
        return;
    }
    deviceSubmodule *descriptor = instance->descriptor;
    LAYOUT_LOG(LOG4C_PRIORITY_DEBUG, "TIMER_EXPIRED_MSG! event msg for submodule %s", descriptor->name);
    layoutEventInfo *event = &layoutInstance.event;
    event->headEvent = TIMER_TIMEOUT_EVENT;
    event->inputRecords = layoutInstance.data.inputs;
    // An instance head out of range is served as head 0.
    event->head = instance->head < LAYOUT_HEAD_COUNT ? instance->head : 0;
    event->headRecord = &layoutInstance.data.heads[event->head];
    if (descriptor->process)
        descriptor->process(instance, event, &timerMessage.value);
}

/* Serves a target event whose data is `data` (size bytes) to every head. */
static void layoutServeTarget(uint32_t target, const void *data, uint32_t size)
{
    LAYOUT_LOG(LOG4C_PRIORITY_DEBUG, "TARGET_SPECIFIC_MSG! event msg is 0x%08x", target);
    // eventData and eventSize stay set for every head's list until the next message clears them.
    layoutEventInfo *event = &layoutInstance.event;
    event->headEvent = TARGET_SPECIFIC_EVENT;
    event->target = target;
    event->eventData = data;
    event->eventSize = size;
    layoutNotifyEveryHead(LAYOUT_NOTIFY_TARGET_EVENT);
}

/*
 * The record of the last served record message stays until the next one is
 * served, as a pooled message's bytes stay until the message is reused.
 */
static void *servedRecord;

static void layoutServeRecord(const uint8_t *bytes)
{
    uint32_t target;
    recordMessage_t carried;
    memcpy(&target, bytes + MESSAGE_PAYLOAD, 4);
    memcpy(&carried, bytes + MESSAGE_TARGET_DATA, sizeof carried);
    // The previous record is freed only now, so a subscriber may keep reading the last record
    // until the next record message is served.
    free(servedRecord);
    servedRecord = carried.record;
    layoutServeTarget(target, carried.size ? carried.record : nullptr, carried.size);
}

static void layoutServeMessage(layoutManagerMessage *message)
{
    layoutEventInfo *event = &layoutInstance.event;
    // Every served message starts from a cleared event so fields of the last one do not carry
    // over; headEvent is left to the decoder or server of the kind.
    event->head = event->window = event->input = event->target = 0;
    event->headRecord = nullptr;
    event->inputRecords = nullptr;
    event->eventData = nullptr;
    event->eventSize = 0;
    event->resultStatus = LAYOUT_RESULT_STATUS_NONE;

    uint32_t kind;
    memcpy(&kind, message->bytes, 4);
    const uint8_t *payload = message->bytes + MESSAGE_PAYLOAD;
    switch (kind) {
    case LAYOUT_CLASS_PCODE_MSG:
        // The decoder fills event->head and the other fields; only that head's list is notified,
        // and only on LAYOUT_RESULT_OK.
        if (layoutPcodeDecoder(payload) == LAYOUT_RESULT_OK)
            notifySubModulesOfChange(layoutInstance.headLists[event->head], LAYOUT_NOTIFY_HEAD_EVENT);
        break;
    case SET_DEVICE_PCODE_MSG:
        if (layoutSetDeviceRegisterDecoder(payload) == LAYOUT_RESULT_OK)
            notifySubModulesOfChange(layoutInstance.headLists[event->head], LAYOUT_NOTIFY_HEAD_EVENT);
        break;
    case SAVE_CARD_CONFIG_MSG:
        // The save's result is not reported back to the sender.
        layoutLoadSaveData(1);
        break;
    case VIDEO_INPUT_CHANGE_MSG:
        layoutServeVideoInputChange(payload);
        break;
    case ALL_VIDEO_INPUT_DATA_MSG:
        layoutServeAllInputs(payload);
        break;
    case TARGET_SPECIFIC_MSG: {
        uint32_t target;
        memcpy(&target, payload, 4);
        // All 704 bytes are passed: the message does not record the size the poster gave.
        layoutServeTarget(target, message->bytes + MESSAGE_TARGET_DATA, LAYOUT_TARGET_DATA_MAX);
        break;
    }
    case TARGET_RECORD_MSG:
        layoutServeRecord(message->bytes);
        break;
    case TIMER_EXPIRED_MSG:
        layoutServeTimer(message->bytes);
        break;
    default:
        LAYOUT_LOG(LOG4C_PRIORITY_ERROR, "Unknown! event msg is %d BIG Problem!", (int)kind);
        break;
    }
}

int layoutManagerServeNext(int timeoutMs)
{
    pthread_mutex_lock(&layoutManagerQueue.mutex);
    // Waits only when the queue is empty, terminate has not been called and a timeout was asked,
    // so 0 makes this a poll; a timeout or early wake with nothing queued returns 0.
    if (g_queue_is_empty(&layoutManagerQueue.work) && !layoutManagerQueue.terminating && timeoutMs > 0) {
        // The deadline is on CLOCK_MONOTONIC, matching the clock set on the condition in init.
        struct timespec until = utilsDeadlineIn(CLOCK_MONOTONIC, timeoutMs);
        pthread_cond_timedwait(&layoutManagerQueue.condition, &layoutManagerQueue.mutex, &until);
    }
    GList *link = g_queue_pop_head_link(&layoutManagerQueue.work);
    pthread_mutex_unlock(&layoutManagerQueue.mutex);
    if (!link)
        return 0;
    layoutManagerMessage *message = (layoutManagerMessage *)link->data;
    // The message is off both queues while served, so payload pointers into it stay valid until it
    // is returned below.
    layoutServeMessage(message);
    layoutReturnMessage(message);
    return 1;
}

static void layoutManagerHandlerInit(serviceDescriptor *service)
{
    layoutInstance.service = service;
    layoutManagerQueue.category = service->category;
    // The live data is registered as device memory before it is loaded.
    platformRegisterDeviceMemory(DEVICE_LAYOUT_MEMORY, layoutGetPrivateData(), sizeof(privateLayoutData), 1);
    LAYOUT_LOG(LOG4C_PRIORITY_NOTICE, "layoutManagerInstanceInfo size is %d!", (int)sizeof(layoutManagerInstanceInfo));
    LAYOUT_LOG(LOG4C_PRIORITY_NOTICE, "layoutManagerInstanceInfo breakdown size of privateLayoutData is %d!",
               (int)sizeof(privateLayoutData));

    /* Static configuration: a mismatch here is a build fault. */
    if (layoutInstance.lists != layoutInstance.heads) {
        LAYOUT_LOG(LOG4C_PRIORITY_FATAL,
                   "layoutManagerHandlerInit not good! killing exec number of lists %d not equal too number of heads %d!",
                   layoutInstance.lists, layoutInstance.heads);
        abort();
    }
    if (!layoutInstance.remapper) {
        LAYOUT_LOG(LOG4C_PRIORITY_FATAL,
                   "layoutManagerHandlerInit not good! killing exec have to define a pcode remapper list for all heads %d!",
                   layoutInstance.heads);
        abort();
    }

    // The result is not checked: a failed load leaves the data zeroed and init goes on.
    layoutLoadSaveData(0);
    LAYOUT_LOG(LOG4C_PRIORITY_INFO, "Layout Manager LAYOUT_MANAGER_MAX_MESSAGE_SIZE is %d",
               LAYOUT_MANAGER_MAX_MESSAGE_SIZE);
    // Set after the load, so whatever version a file held is replaced by this build's.
    layoutInstance.data.version = LAYOUT_DATA_VERSION;

    /*
     * The condition, the queue and its message pool are made once per
     * process: a timer armed before keeps its message until it fires, and
     * its expiry then queues that message like any other.
     */
    pthread_mutex_lock(&layoutManagerQueue.mutex);
    if (!layoutManagerQueue.queueReady) {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&layoutManagerQueue.condition, &attributes);
        pthread_condattr_destroy(&attributes);
        g_queue_init(&layoutManagerQueue.work);
        g_queue_init(&layoutManagerQueue.free);
        // Each message's link points back at it and every message starts on the free queue.
        for (int i = 0; i < LAYOUT_MESSAGE_POOL_SIZE; i++) {
            layoutManagerMessage *message = &layoutManagerQueue.messages[i];
            message->link.data = message;
            message->link.next = message->link.prev = nullptr;
            g_queue_push_head_link(&layoutManagerQueue.free, &message->link);
        }
        layoutManagerQueue.queueReady = 1;
    }
    // The counter and the terminating flag are reset on every init, so a restarted service waits
    // for work again.
    layoutManagerQueue.eventReceivedCount = 0;
    layoutManagerQueue.terminating = 0;
    pthread_mutex_unlock(&layoutManagerQueue.mutex);

    /* Sub-modules log to the layout manager's category (those outside the head lists too). */
    for (int i = 0; layoutManagerSubmoduleInstanceAt(i); i++)
        layoutManagerSubmoduleInstanceAt(i)->descriptor->category = layoutManagerQueue.category;
}

static void layoutManagerPreStart(serviceDescriptor *service)
{
    (void)service;
    layoutEventInfo *event = &layoutInstance.event;
    // Per head: init for each sub-module instance, then a FORCE_LAYOUT_EVENT head event, both
    // subject to the head's layoutDone check.
    for (uint32_t head = 0; head < LAYOUT_HEAD_COUNT; head++) {
        event->headEvent = FORCE_LAYOUT_EVENT;
        event->head = head;
        event->window = event->input = event->target = 0;
        notifySubModulesOfChange(layoutInstance.headLists[head], LAYOUT_NOTIFY_INIT);
        notifySubModulesOfChange(layoutInstance.headLists[head], LAYOUT_NOTIFY_HEAD_EVENT);
    }

    // Class 20 ids and two class 10 ids go to the generic queue handler; save-card-config goes
    // through its own handler, which logs and posts SAVE_CARD_CONFIG_MSG.
    static pcodeHandlerInfo classHandlers[] = {
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 2, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 4, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 3, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 8, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 7, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 0, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 6, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 5, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 1, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 10, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 9, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_LAYOUT, 12, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_DEVICE_ACCESS, PCODE_ID_SET_AUDIO_MONITORING_SOURCE, nullptr},
        {layoutSaveCardConfigHandler, PCODE_CLASS_DEVICE_ACCESS, PCODE_ID_SAVE_CARD_CONFIG, nullptr},
        {layoutClassPcodeHandler, PCODE_CLASS_DEVICE_ACCESS, PCODE_ID_SET_SYSTEM_FRAME_RATE, nullptr},
    };
    // Set-device pcodes for the DAC volume, AES volume and delay registers, from any slot and
    // device.
    static setDevicePcodeHandlerInfo setDeviceHandlers[] = {
        {layoutSetDevicePcodeHandler, ANY_SLOT, ANY_DEVICE, DAC_VOLUME_REG_ID, nullptr},
        {layoutSetDevicePcodeHandler, ANY_SLOT, ANY_DEVICE, AES_VOLUME_REG_ID, nullptr},
        {layoutSetDevicePcodeHandler, ANY_SLOT, ANY_DEVICE, DELAY_REG_ID, nullptr},
    };
    /* Handlers are linked into the processor's chains: register them once per process. */
    static int registered = 0;
    if (!registered) {
        for (pcodeHandlerInfo &info : classHandlers)
            registerPcodeHandler(&info);
        for (setDevicePcodeHandlerInfo &info : setDeviceHandlers)
            registerSetDevicePcodeHandler(&info);
        registered = 1;
    }
    layoutManagerPcodeDecoderInit(&layoutInstance, layoutManagerQueue.category);
}

static void layoutManagerThreadEntry(serviceDescriptor *service)
{
    for (;;) {
        // The state is read again on every pass; any state but PAUSE or RUN ends the thread.
        int state = service->state;
        if (state == SERVICE_STATE_PAUSE) {
            // A paused thread blocks on the service semaphore, retrying when a signal interrupts
            // the wait, then rereads the state.
            while (sem_wait(&service->semaphore) != 0 && errno == EINTR)
                ;
            continue;
        }
        if (state != SERVICE_STATE_RUN)
            break;
        // Serves one message or gives up after a second, then checks the state again.
        layoutManagerServeNext(THREAD_WAIT_MS);
    }
}

/*
 * Wakes the layout thread so that it sees the new state. The mutex and the
 * condition stay: producers and timer expiries may still use them.
 */
static void layoutManagerTerminate(serviceDescriptor *service, int newState, int previousState)
{
    (void)service;
    (void)newState;
    (void)previousState;
    pthread_mutex_lock(&layoutManagerQueue.mutex);
    // Stops layoutManagerServeNext from waiting, and the broadcast wakes a wait already in
    // progress; layoutManagerHandlerInit clears the flag.
    layoutManagerQueue.terminating = 1;
    pthread_cond_broadcast(&layoutManagerQueue.condition);
    pthread_mutex_unlock(&layoutManagerQueue.mutex);
}

serviceDescriptor layoutManagerService = {
    "layoutManager", "ulm.firmware.layoutMngSrvc",
    layoutManagerHandlerInit, layoutManagerPreStart, layoutManagerThreadEntry, layoutManagerTerminate,
    60, nullptr,
};
