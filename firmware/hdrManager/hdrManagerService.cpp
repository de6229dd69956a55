/*
 * The HDR manager service "hdrManager": keeps the HDR calibration of the nine
 * video inputs and of the four logical heads of the system (heads 0-1 of card
 * A, 2-3 of card B) from three sources: calibration pcodes, the restore point
 * and the VPID the video probes read. Inputs in AUTO mode follow their VPID.
 * Every effective change reaches the 3D-LUT generator as a target event of
 * the layout manager; calibration received by pcode is saved in the restore
 * point.
 *
 * Producers (pcode thread, probing thread, restore-point thread) take a
 * message from a pool of 50 and queue it under the mutex; the worker thread
 * alone touches the calibration state (pre-start runs before it).
 */
#include "hdrManager/hdrManagerPrivate.h"

#include "layoutManager/layoutManager.h"
#include "pcodeProcessor/pcodeProcessor.h"
#include "persistentDataStorage/persistentDataStorage.h"
#include "platform/platform.h"
#include "probing/probing.h"
#include "serviceManager/serviceManager.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <glib.h>
#include <pthread.h>

// Logs into the category that hdrManagerInit copies from the service descriptor, so every log line
// of this file relies on init having run first.
#define MGR_LOG(priority, ...) log4c_category_log(manager.category, priority, __VA_ARGS__)

// Calibration pcode layout as the code reads it: bytes 2-3 hold the big-endian data length, and
// the 12 data bytes start at byte 4. Data byte 0 (pcode byte 4) is the slot, byte 1 the input or
// physical head, and byte 2 the input mode. KEY_TEXT is 24 hex digits plus the terminating NUL.
// PCODE_ADDRESSED is what the pcode entry points return once the pcode is recognised as this
// card's, even if it is then dropped.
enum {
    MESSAGE_POOL = 50,
    PCODE_HEADER = 4,
    PCODE_DATA = 12,
    PCODE_FULL = 16,
    KEY_TEXT = 25,
    SLOT_CARD_A = 4,
    SLOT_CARD_B = 5,
    PCODE_CLASS = 10,
    PCODE_INPUT_ID = 19,
    PCODE_HEAD_ID = 20,
    PCODE_ADDRESSED = 6,
    WORKER_EXIT_WAIT_MS = 1000,
    VPID_PAYLOAD_1125_LINES = 0x89,
};

/* Message kinds. */
enum : uint32_t {
    // processMessage dispatches on these values; any other kind is logged as an invalid source and
    // otherwise ignored.
    HDR_MSG_INPUT_PCODE = 1,
    HDR_MSG_PROBE = 2,
    HDR_MSG_INPUT_RESTORE_POINT = 3,
    HDR_MSG_NOTIFY_ALL = 4,
    HDR_MSG_HEAD_PCODE = 5,
    HDR_MSG_HEAD_RESTORE_POINT = 6,
};

/* One queued change (32 bytes). */
struct hdrManagerMessage {
    // The producer sets `kind`. `input` is used by input and probe messages, and `head` (logical
    // head 0-3) by head messages. Fields a producer leaves unset are 0, because takeMessage clears
    // each message.
    uint32_t kind;
    uint32_t mode;
    uint32_t input;
    uint32_t head;
    // Holds either the 12 calibration bytes in pcode order or an hdrProbeMessage_t, which fills
    // all 16 bytes.
    uint8_t data[16];
};

/* Data of a probe message. */
struct hdrProbeMessage_t {
    uint32_t videoValid;
    uint32_t secondWord;
    uint32_t vpidValid;
    uint16_t vpid12;
    uint16_t vpid34;
};
// The probe data is copied into hdrManagerMessage::data with memcpy, so it must fit those 16 bytes
// exactly.
static_assert(sizeof(hdrProbeMessage_t) == 16, "probe message data is 16 bytes");

/* Byte offsets of a video probe's change record. */
enum {
    // Offsets into the probe's record, read with readAt in host order. The VPID halves are the
    // last two u16 fields, and they end at byte 38.
    PROBE_RECORD_SIZE = 38,
    PROBE_INPUT = 8,
    PROBE_VIDEO_VALID = 18,
    PROBE_SECOND_WORD = 22,
    PROBE_VPID_VALID = 30,
    PROBE_VPID_12 = 34,
    PROBE_VPID_34 = 36,
};

// Zeroed in hdrManagerInit. After that it is written by pre-start, and then only by the worker
// through processMessage.
hdrManagerState_t hdrManagerState;

// The mutex guards both queues, `stopping` and `workerInside`. `condition` wakes the worker when a
// message is queued or a stop is requested. `workerLeft` tells terminate that the worker loop has
// ended. The 50 messages always sit in freeQueue, in workQueue, or with the one thread that popped
// them.
static struct {
    log4c_category_t *category;
    serviceDescriptor *service;
    hdrManagerMessage messages[MESSAGE_POOL];
    GQueue freeQueue;
    GQueue workQueue;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    pthread_cond_t workerLeft;
    // Checked before any mutex call, so producers that run before init or after terminate get no
    // message instead of touching a mutex that is not initialised or already destroyed.
    std::atomic<int> queueReady;
    int stopping;
    int workerInside;
} manager;

// Registered at pre-start for class 10 with ids 19 (input) and 20 (head). The wrapper handlers
// drop the 0/6 result.
static pcodeHandlerInfo inputPcodeHandler = {inputHdrCalibrationPcodeHandler, PCODE_CLASS, PCODE_INPUT_ID, nullptr};
static pcodeHandlerInfo headPcodeHandler = {headHdrCalibrationPcodeHandler, PCODE_CLASS, PCODE_HEAD_ID, nullptr};

/* ---- queue ---- */

/* A free message, or null (both lines logged) when the pool is empty. */
static hdrManagerMessage *takeMessage(const char *poolEmptyText, const char *caller)
{
    // A cleared flag makes the caller drop its change silently, with no pool-empty log.
    if (!manager.queueReady.load())
        return nullptr;
    pthread_mutex_lock(&manager.mutex);
    // A popped message belongs to the caller until it calls queueMessage; no queue refers to it in
    // between.
    hdrManagerMessage *message = (hdrManagerMessage *)g_queue_pop_head(&manager.freeQueue);
    pthread_mutex_unlock(&manager.mutex);
    if (!message) {
        MGR_LOG(LOG4C_PRIORITY_ERROR, "%s", poolEmptyText);
        MGR_LOG(LOG4C_PRIORITY_ERROR, "HDRManager: %s: could not get a free message location. Ignoring change.",
                caller);
        return nullptr;
    }
    // Clearing the message means fields a producer does not set (mode, head, data tail) are 0 and
    // not left over from an earlier use of the same slot.
    memset(message, 0, sizeof *message);
    return message;
}

static void queueMessage(hdrManagerMessage *message)
{
    // Pushing and signalling under the same mutex the worker waits with means the wake-up cannot
    // fall between its empty-queue check and its wait.
    pthread_mutex_lock(&manager.mutex);
    g_queue_push_tail(&manager.workQueue, message);
    pthread_cond_signal(&manager.condition);
    pthread_mutex_unlock(&manager.mutex);
}

// Called after processMessage, which works on the message in place; only then may a producer reuse
// it.
static void returnMessage(hdrManagerMessage *message)
{
    pthread_mutex_lock(&manager.mutex);
    g_queue_push_tail(&manager.freeQueue, message);
    pthread_mutex_unlock(&manager.mutex);
}

/* ---- restore-point text ---- */

int convertHdrStringToHex(const char *text, uint8_t *out)
{
    // Exactly 24 characters are required: 23 or 25 fail before any digit is read. On any failure
    // `out` is not written, because digits go to a local buffer that is copied only after all 12
    // bytes parse.
    if (!text || strlen(text) != 2 * PCODE_DATA)
        return PDS_BAD_ARGUMENTS;
    uint8_t bytes[PCODE_DATA];
    for (int i = 0; i < PCODE_DATA; i++) {
        unsigned value = 0;
        for (int k = 0; k < 2; k++) {
            char c = text[2 * i + k];
            // Upper- and lower-case hex letters are both accepted. Any other character gives -1
            // and fails the whole text.
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : c >= 'A' && c <= 'F'   ? c - 'A' + 10
                                                                              : -1;
            if (digit < 0)
                return PDS_BAD_ARGUMENTS;
            // Two digits per byte, high nibble first: "A7" gives 10 * 16 + 7 = 167.
            value = value * 16 + (unsigned)digit;
        }
        bytes[i] = (uint8_t)value;
    }
    memcpy(out, bytes, sizeof bytes);
    return 0;
}

int convertHdrStringToHexForCallback(log4c_category_t *category, const char *text, uint8_t *out)
{
    // The logs name the failing text. A null text is printed as empty, so the log call never
    // receives a null string.
    int result = convertHdrStringToHex(text, out);
    if (result == 0)
        log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                           "HDRManager: %s: The HDR Input Calib pcode data extracted is 0x%02x%02x%02x%02x "
                           "%02x%02x%02x%02x %02x%02x%02x%02x.",
                           __func__, out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7], out[8], out[9],
                           out[10], out[11]);
    else
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "HDRManager: %s: the value \"%s\" is not 24 hexadecimal digits, ignored.", __func__,
                           text ? text : "");
    return result;
}

void hdrManagerRecordToText(const uint8_t *record, char *text)
{
    // Each snprintf with size 3 writes two digits and a NUL. The next pair overwrites that NUL, so
    // only the last one at text[24] remains, which is why the buffer needs 25 bytes.
    for (int i = 0; i < PCODE_DATA; i++)
        snprintf(text + 2 * i, 3, "%02x", record[i]);
}

/* ---- producers ---- */

static uint16_t pcodeDataLength(const uint8_t *pcode)
{
    // Big-endian: bytes 0x00, 0x0C give 12.
    return (uint16_t)((pcode[2] << 8) | pcode[3]);
}

/*
 * The checks both calibration pcodes share: data length and extra bytes.
 * 1 when the 12 data bytes may be used.
 */
static int pcodeLengthUsable(const uint8_t *pcode, uint32_t length, const char *kindText)
{
    uint16_t dataLength = pcodeDataLength(pcode);
    // Both the length declared in bytes 2-3 and the buffer actually received must cover the 12
    // data bytes. A 15-byte buffer fails even if it declares 12.
    if (dataLength < PCODE_DATA || length < PCODE_FULL) {
        MGR_LOG(LOG4C_PRIORITY_ERROR,
                "HDRManager: %s: Receiving %s HDR PCode-> Rx PCode data length %d is lower than initial PCode data "
                "length %d, Dropping HDR Calibration PCode!",
                __func__, kindText, (int)dataLength, PCODE_DATA);
        return 0;
    }
    // Longer buffers are still used; only their first 16 bytes are copied later.
    if (length > PCODE_FULL)
        MGR_LOG(LOG4C_PRIORITY_WARN,
                "HDRManager: %s: Receiving %s HDR PCode-> Rx PCode length %d is bigger than actual PCode length %d, "
                "Rejecting Extra Data!",
                __func__, kindText, (int)length, PCODE_FULL);
    return 1;
}

static void logPcode(const uint8_t *pcode, uint32_t length, const char *fn)
{
    // Three characters per byte ("xx ") for at most 16 bytes, plus the NUL: 49 bytes.
    char text[3 * PCODE_FULL + 1] = "";
    for (uint32_t i = 0; i < length && i < PCODE_FULL; i++)
        snprintf(text + 3 * i, 4, "%02x ", pcode[i]);
    MGR_LOG(LOG4C_PRIORITY_DEBUG, "HDRManager: %s: pcode %s(%u bytes)", fn, text, length);
}

int hdrManagerInputPcode(const uint8_t *pcode, uint32_t length)
{
    // Byte 4 (the slot) must exist to decide whether the pcode is this card's. Shorter or null
    // pcodes are reported as not addressed (0).
    if (!pcode || length < PCODE_HEADER + 1)
        return 0;
    logPcode(pcode, length, __func__);
    uint8_t ownSlot = platformGetQvsVideoSlotId();
    // Inputs are this card's own, so only pcodes carrying its own video slot are taken. Any other
    // slot returns 0 and leaves the pcode to other handlers.
    if (pcode[4] != ownSlot) {
        MGR_LOG(LOG4C_PRIORITY_INFO,
                "HDRManager: %s: Received Input HDR Calibration PCode not for this slot id-> Rx slot %d, this card slot "
                "id %d",
                __func__, pcode[4], ownSlot);
        return 0;
    }
    // From here on the pcode is this card's: every drop below still returns 6. pcodeLengthUsable
    // has made sure that bytes 5 and 6 exist.
    if (!pcodeLengthUsable(pcode, length, "Input"))
        return PCODE_ADDRESSED;
    if (pcode[5] >= HDR_VIDEO_INPUTS) {
        MGR_LOG(LOG4C_PRIORITY_ERROR,
                "HDRManager: %s: Error in Parameter videoInputNumber = %d (range is 0-8), Dropping HDR Calibration "
                "PCode!",
                __func__, pcode[5]);
        return PCODE_ADDRESSED;
    }
    hdrManagerMessage *message = takeMessage("HDRManager: Big problem! Q full! Dropping Input HDR Calibration PCode "
                                             "message for Input HDR Calibration service!",
                                             __func__);
    if (!message)
        return PCODE_ADDRESSED;
    message->kind = HDR_MSG_INPUT_PCODE;
    // Pcode byte 6 is data byte 2, the mode field of the calibration record.
    message->mode = pcode[6];
    message->input = pcode[5];
    // Copies the slot, the input and the mode along with the rest, so the queued bytes are the
    // whole 12-byte record processInputCalibration decodes.
    memcpy(message->data, pcode + PCODE_HEADER, PCODE_DATA);
    queueMessage(message);
    return PCODE_ADDRESSED;
}

int hdrManagerHeadPcode(const uint8_t *pcode, uint32_t length)
{
    if (!pcode || length < PCODE_HEADER + 1)
        return 0;
    logPcode(pcode, length, __func__);
    uint8_t slot = pcode[4];
    // Head calibration is kept for both cards' heads, so slots 4 and 5 are both accepted whatever
    // this card's own slot is.
    if (slot != SLOT_CARD_A && slot != SLOT_CARD_B) {
        MGR_LOG(LOG4C_PRIORITY_INFO,
                "HDRManager: %s: Received Head HDR Calibration PCode not for slot A or B Rx slot %d, this card slot id "
                "%d",
                __func__, slot, platformGetQvsVideoSlotId());
        return 0;
    }
    if (!pcodeLengthUsable(pcode, length, "Head"))
        return PCODE_ADDRESSED;
    if (pcode[5] >= HDR_HEAD_INSTANCES) {
        MGR_LOG(LOG4C_PRIORITY_ERROR,
                "HDRManager: %s: Error in Parameter headNumber = %d (range is 0-1), Dropping HDR Calibration PCode!",
                __func__, pcode[5]);
        return PCODE_ADDRESSED;
    }
    hdrManagerMessage *message = takeMessage("HDRManager: Big problem! Q full! Dropping Input HDR Calibration PCode "
                                             "message for Input HDR Calibration service!",
                                             __func__);
    if (!message)
        return PCODE_ADDRESSED;
    message->kind = HDR_MSG_HEAD_PCODE;
    // Logical head = physical head + 2 on card B: slot 5 with head 1 gives head 3, and slot 4 with
    // head 1 gives head 1.
    message->head = pcode[5] + (slot == SLOT_CARD_B ? 2u : 0u);
    memcpy(message->data, pcode + PCODE_HEADER, PCODE_DATA);
    queueMessage(message);
    return PCODE_ADDRESSED;
}

void inputHdrCalibrationPcodeHandler(const uint8_t *pcode, uint32_t length)
{
    // The pcode chain's result is not needed here; hdrManagerInputPcode is what tests call to see
    // it.
    hdrManagerInputPcode(pcode, length);
}

void headHdrCalibrationPcodeHandler(const uint8_t *pcode, uint32_t length)
{
    hdrManagerHeadPcode(pcode, length);
}

template <typename T> static T readAt(const uint8_t *record, int offset)
{
    // memcpy reads fields at any alignment, such as the u32 at byte 18, without an unaligned
    // access.
    T value;
    memcpy(&value, record + offset, sizeof value);
    return value;
}

/*
 * The change record carries no log category of its own (its first word is
 * the card id): the manager logs with its own.
 */
void inputHdrMetadataChangeCallback(const void *record)
{
    if (!record)
        return;
    const uint8_t *bytes = (const uint8_t *)record;
    // The probe data keeps the record's host-order words. A message is built only when videoValid
    // is non-zero, so the worker never sees a probe message with video invalid.
    hdrProbeMessage_t probe = {readAt<uint32_t>(bytes, PROBE_VIDEO_VALID), readAt<uint32_t>(bytes, PROBE_SECOND_WORD),
                               readAt<uint32_t>(bytes, PROBE_VPID_VALID), readAt<uint16_t>(bytes, PROBE_VPID_12),
                               readAt<uint16_t>(bytes, PROBE_VPID_34)};
    // The input is not range-checked here; the worker refuses any input of 9 or more.
    uint32_t input = readAt<uint32_t>(bytes, PROBE_INPUT);
    MGR_LOG(LOG4C_PRIORITY_DEBUG,
            "HDRManager: %s: input %u video valid %u VPID valid %u VPID 0x%04x 0x%04x", __func__, input,
            probe.videoValid, probe.vpidValid, probe.vpid12, probe.vpid34);
    /* A manager that is off takes no changes: nothing would ever empty its queue. */
    if (probe.videoValid == 0 || !serviceManagerServing(&hdrManagerService))
        return;
    hdrManagerMessage *message = takeMessage("HDRManager: Big problem! Q full! Dropping Video Format change messages "
                                             "for input HDR Calibration service!",
                                             __func__);
    if (!message)
        return;
    message->kind = HDR_MSG_PROBE;
    message->input = input;
    memcpy(message->data, &probe, sizeof probe);
    queueMessage(message);
}

/* Key number n (1-based) of "<prefix>%d" with n in 1..count, else 0. */
static int keyNumber(const char *key, const char *format, int count)
{
    // Formats each candidate name and compares the whole text. With the head format and count 4,
    // "HDR_CALIBRATION_HEAD_3" gives 3, while "HDR_CALIBRATION_HEAD_03" and
    // "HDR_CALIBRATION_HEAD_5" give 0.
    for (int n = 1; n <= count; n++) {
        char name[PDS_TEXT_MAX + 1];
        snprintf(name, sizeof name, format, n);
        if (strcmp(name, key) == 0)
            return n;
    }
    return 0;
}

/*
 * A restore-point change of one calibration key: queued as `kind` when the
 * value parses and its byte 1 is the input or physical head the key names.
 */
static void restorePointChanged(const pdsKeyCallbackInfo *change, log4c_category_t *category, int isHead)
{
    // With no category nothing can be logged, so the change is dropped silently.
    if (!category)
        return;
    /*
     * A key the restore point does not hold comes with an empty value (found
     * 0): a card never given that calibration, nothing wrong. Only a key that
     * is there with no value is refused.
     */
    if (!change || !change->key[0] || (change->found && !change->value[0])) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "HDRManager: %s: Error, Bad arguments.", __func__);
        return;
    }
    log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                       isHead ? "HDRManager: %s: HDR head CALIBRATION CALLBACK FUNCTION called!!! key %s, value %s"
                              : "HDRManager: %s: HDR INPUT CALIBRATION CALLBACK FUNCTION called!!! key %s, value %s",
                       __func__, change->key, change->value);
    /*
     * The card's own store heard back: the manager applied that calibration
     * before saving it. Queued again it would cost a second pass, and as
     * stores are queued it may be older than what the manager holds now.
     */
    if (change->setByCard) {
        log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                           "HDRManager: %s: the card stored %s itself, nothing to apply.", __func__, change->key);
        return;
    }
    int n = isHead ? keyNumber(change->key, "HDR_CALIBRATION_HEAD_%d", HDR_LOGICAL_HEADS)
                   : keyNumber(change->key, "HDR_CALIBRATION_INPUT_%d", HDR_VIDEO_INPUTS);
    // Keys of other components and absent keys end here without a log.
    if (n == 0 || change->found == 0)
        return;
    uint8_t data[PCODE_DATA];
    if (convertHdrStringToHexForCallback(category, change->value, data) != 0)
        return;
    // Input key n must carry input n-1 in byte 1. Head keys 1-4 carry the physical head, so key 3
    // (card B head 0) expects (3 - 1) % 2 = 0.
    int expected = isHead ? (n - 1) % 2 : n - 1;
    if (data[1] != expected) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           isHead ? "HDRManager: %s: Error, the data is inconsistent!!! Expected headNumber %d, but "
                                    "Restore Point Data gave us %d."
                                  : "HDRManager: %s: Error, the data is inconsistent!!! Expected Vid %d, but Restore "
                                    "Point Data gave us %d.",
                           __func__, expected, data[1]);
        return;
    }
    log4c_category_log(category, LOG4C_PRIORITY_INFO,
                       "HDRManager: %s: RestorePoint sent the key %s value %s. Sending msg to HDR Manager.", __func__,
                       change->key, change->value);
    hdrManagerMessage *message =
        takeMessage(isHead ? "HDRManager: Big problem! Q full! Dropping Head HDR Calibration PCode message for Head HDR "
                             "Calibration service!"
                           : "HDRManager: Big problem! Q full! Dropping Input HDR Calibration PCode message for Input "
                             "HDR Calibration service!",
                    __func__);
    if (!message)
        return;
    memcpy(message->data, data, sizeof data);
    if (isHead) {
        message->kind = HDR_MSG_HEAD_RESTORE_POINT;
        // Unlike the pcode path, the logical head comes from the key number, not from the slot
        // byte.
        message->head = (uint32_t)(n - 1);
    } else {
        message->kind = HDR_MSG_INPUT_RESTORE_POINT;
        // Data byte 2 is the record's mode field, the same byte the input pcode path takes from
        // pcode byte 6.
        message->mode = data[2];
        message->input = (uint32_t)(n - 1);
    }
    queueMessage(message);
}

void hdrInputPcodeRestorePointCallbackfn(const pdsKeyCallbackInfo *change, log4c_category_t *category)
{
    // The category is taken from the argument, else from the change itself. When neither exists,
    // restorePointChanged returns without acting.
    restorePointChanged(change, category ? category : change ? change->category : nullptr, 0);
}

void hdrHeadPcodeRestorePointCallbackfn(const pdsKeyCallbackInfo *change, log4c_category_t *category)
{
    restorePointChanged(change, category ? category : change ? change->category : nullptr, 1);
}

int hdrManagerQueueNotifyAll(void)
{
    // Returns -1 both when the pool is empty and when the queue is not ready; only the first case
    // is logged.
    hdrManagerMessage *message =
        takeMessage("HDRManager: Big problem! Q full! Dropping notify-all message for HDR Calibration service!",
                    __func__);
    if (!message)
        return -1;
    message->kind = HDR_MSG_NOTIFY_ALL;
    queueMessage(message);
    return 0;
}

/* ---- the worker ---- */

static void logInputRecord(const char *fn, const char *text, const hdrInputCalibration_t &r)
{
    // `text` must hold %s followed by eight integer conversions, in the field order passed here.
    MGR_LOG(LOG4C_PRIORITY_INFO, text, fn, r.slotId, r.videoInput, r.inputMode, r.transferFunction, r.colorGamut,
            r.colorModel, r.nits, r.range);
}

static void logHeadRecord(const char *fn, const char *text, const hdrHeadCalibration_t &r)
{
    MGR_LOG(LOG4C_PRIORITY_INFO, text, fn, r.slotId, r.physicalHead, r.transferFunction, r.colorGamut, r.colorModel,
            r.range, r.maxCll, r.maxFall, r.diffuseWhite);
}

static uint16_t swap16(uint16_t v)
{
    // Exchanges the two bytes: 0x1234 becomes 0x3412. Pcodes carry 16-bit fields big-endian.
    // Restore-point text is written from the in-memory record by saveKey, so it is not swapped
    // when read back.
    return (uint16_t)((v >> 8) | (v << 8));
}

/* Decides an AUTO input's calibration from its probed VPID. Returns 1. */
static int autosetThisInput(uint32_t i)
{
    // Always returns 1; no caller reads the result. Every pass starts again from the configured
    // mode, so a PASSTHROUGH chosen for a bad VPID is undone once a usable VPID arrives. Early
    // returns leave the other fields as they were.
    if (i >= HDR_VIDEO_INPUTS)
        return 1;
    hdrManagerState_t &s = hdrManagerState;
    hdrInputCalibration_t &r = s.inputs[i];
    const hdrProbeState_t &probe = s.probes[i];
    r.inputMode = s.configuredMode[i];
    if (probe.videoValid == 0) {
        MGR_LOG(LOG4C_PRIORITY_TRACE,
                "HDRManager: %s: Not Processing HDR Probing message because inputVideoNumber %d is not valid.",
                __func__, (int)i);
        return 1;
    }
    if (s.configuredMode[i] != AUTO) {
        MGR_LOG(LOG4C_PRIORITY_TRACE,
                "HDRManager: %s: Not autosetting HDR Probing message because inputVideoNumber %d is not in Auto "
                "(Follow Input) mode.",
                __func__, (int)i);
        return 1;
    }
    // The VPID gives transfer, gamut and range but not nits. Those come only from a calibration
    // received by pcode or read from the restore point at pre-start.
    if (!s.inputFromRestorePoint[i] && !s.inputFromPcode[i]) {
        MGR_LOG(LOG4C_PRIORITY_ERROR,
                "HDRManager: %s: inputVideoNumber %d is in Auto (Follow Input) mode but Not Processing HDR Probing "
                "message because we dont have the nits. No pcode or restore point data was received.",
                __func__, (int)i);
        return 1;
    }
    if (probe.vpidValid == 0) {
        MGR_LOG(LOG4C_PRIORITY_INFO,
                "HDRManager: %s: videoInput %d VPID valid bit indicates that VPID packet is not valid! Setting "
                "passthrough",
                __func__, (int)i);
        r.inputMode = PASSTHROUGH;
        return 1;
    }
    // Byte 1 is the low byte of vpid12, byte 2 its high byte, and the same holds for vpid34. For
    // example, vpid12 0x2089 gives payload 0x89 and b2 0x20, so transfer (0x20 >> 4) & 3 = 2.
    uint8_t b1 = (uint8_t)probe.vpid12, b2 = (uint8_t)(probe.vpid12 >> 8);
    uint8_t b3 = (uint8_t)probe.vpid34, b4 = (uint8_t)(probe.vpid34 >> 8);
    MGR_LOG(LOG4C_PRIORITY_NOTICE,
            "HDRManager: %s: videoInput %d VPID: payload id 0x%02x, transport scan %d, picture scan %d, transfer type "
            "%d, picture rate %d, aspect ratio %d, pixel size %d, colorimetry %d, sampling structure %d, color space "
            "%d, sample quantization %d",
            __func__, (int)i, b1, (b2 >> 7) & 1, (b2 >> 6) & 1, (b2 >> 4) & 3, b2 & 0x0F, (b3 >> 7) & 1, (b3 >> 6) & 1,
            (b3 >> 4) & 3, b3 & 0x0F, (b4 >> 4) & 1, b4 & 3);
    if (b1 != VPID_PAYLOAD_1125_LINES) {
        MGR_LOG(LOG4C_PRIORITY_INFO,
                "HDRManager: %s: VPID.payload_id 0x%02x (0x88=750lines, 0x89=1125lines) not supported. Setting "
                "passthrough for input %d",
                __func__, b1, (int)i);
        r.inputMode = PASSTHROUGH;
        return 1;
    }
    uint8_t transfer = (b2 >> 4) & 3;
    // An unspecified transfer type sets PASSTHROUGH but does not return. Gamut, model and range
    // are still derived below, and the stored transfer function keeps its old value.
    if (transfer == 3) {
        MGR_LOG(LOG4C_PRIORITY_WARN,
                "HDRManager: %s: Processing HDR Probing message: VPID.transfer_type unspecified %d (0=SDR_TV, 1=HLG, "
                "2=PQ, 3=unspecified). Setting passthrough for input %d",
                __func__, transfer, (int)i);
        r.inputMode = PASSTHROUGH;
    } else {
        // The raw VPID value 0-2 is stored as it is.
        r.transferFunction = transfer;
    }
    uint8_t colorimetry = (b3 >> 4) & 3;
    // Colorimetry 0 maps to Rec_709_601 and 2 to Rec_2020. Values 1 and 3 force PASSTHROUGH and
    // keep the previous gamut.
    if (colorimetry == 0 || colorimetry == 2) {
        r.colorGamut = colorimetry == 0 ? Rec_709_601 : Rec_2020;
    } else {
        MGR_LOG(LOG4C_PRIORITY_WARN,
                "HDRManager: %s: Processing HDR Probing message: VPID.colorimetry not supported %d (0=Rec709, "
                "1=reserved, 2=UHDTV, 3=unknown). Setting passthrough for input %d",
                __func__, colorimetry, (int)i);
        r.inputMode = PASSTHROUGH;
    }
    if ((b4 >> 4) & 1)
        MGR_LOG(LOG4C_PRIORITY_WARN,
                "HDRManager: %s: Processing HDR Probing message: VPID.colorspace ICtCp not supported.  %d (0=Y_Cb_Cr, "
                "1=ICtCp). Defaulting to YCbCr.",
                __func__, 1);
    // YCbCr is set in every case, ICtCp included.
    r.colorModel = Y_Cb_Cr;
    uint8_t quantization = b4 & 3;
    // Quantization 1 or 2 gives NARROW_RANGE, and 0 or 3 gives FULL_RANGE. For example, b4 0x01
    // gives narrow.
    r.range = quantization == 1 || quantization == 2 ? NARROW_RANGE : FULL_RANGE;
    return 1;
}

// NONE changes nothing downstream. NOTIFY sends the layout target event. SAVE sends the event and
// also writes the record to the restore point.
enum { OUTCOME_NONE = 0, OUTCOME_NOTIFY = 1, OUTCOME_SAVE = 2 };

/*
 * A calibration the 3D-LUT generator would discard is never kept, saved in
 * the restore point nor mirrored to the controller: the stored one stays.
 * The generator's own check says which field is wrong.
 */
static int inputCalibrationUsable(const char *fn, const hdrInputCalibration_t &record, uint32_t input, int fromPcode)
{
    if (hdrIsValidInputCalibration(&record, manager.category))
        return 1;
    MGR_LOG(LOG4C_PRIORITY_ERROR,
            "HDRManager: %s: HDR input calibration for input %d from the %s is out of range (mode %d, xfer fn %d, gamut "
            "%d, colorModel %d, nits %d, range %d): refused, the stored calibration stays",
            fn, (int)input, fromPcode ? "pcode" : "Restore Point", record.inputMode, record.transferFunction,
            record.colorGamut, record.colorModel, record.nits, record.range);
    return 0;
}

static int headCalibrationUsable(const char *fn, const hdrHeadCalibration_t &record, uint32_t head, int fromPcode)
{
    if (hdrIsValidHeadCalibration(&record, manager.category))
        return 1;
    MGR_LOG(LOG4C_PRIORITY_ERROR,
            "HDRManager: %s: HDR head calibration for head %d from the %s is out of range (outputTransferFunction %d, "
            "colorGamut %d, colorModel %d, range %d, maxCll %d, maxFall %d, diffuseWhite %d): refused, the stored "
            "calibration stays",
            fn, (int)head, fromPcode ? "pcode" : "Restore Point", record.transferFunction, record.colorGamut,
            record.colorModel, record.range, record.maxCll, record.maxFall, record.diffuseWhite);
    return 0;
}

static int processInputCalibration(const hdrManagerMessage &m, int fromPcode)
{
    hdrManagerState_t &s = hdrManagerState;
    // Each step below may end the message. The order is: byte swap, range check, precedence of
    // pcode over restore point, equality with the stored record, and only then storage.
    uint32_t i = m.input;
    if (i >= HDR_VIDEO_INPUTS)
        return OUTCOME_NONE;
    hdrInputCalibration_t received;
    memcpy(&received, m.data, sizeof received);
    // Only the nits field is 16-bit in the input record; restore-point bytes are already in host
    // order.
    if (fromPcode)
        received.nits = swap16(received.nits);
    if (!inputCalibrationUsable(__func__, received, i, fromPcode))
        return OUTCOME_NONE;
    if (fromPcode) {
        // The flag is set before the equality test, so even a pcode equal to the stored record
        // makes later restore-point values for this input be ignored.
        s.inputFromPcode[i] = 1;
    } else if (s.inputFromPcode[i]) {
        MGR_LOG(LOG4C_PRIORITY_INFO,
                "HDRManager: %s: Since we already got a new HDR input calibration (vid %d) from SW, we will ignore the "
                "RestorePoint data.",
                __func__, (int)i);
        return OUTCOME_NONE;
    }
    // The stored record of an AUTO input holds the fields derived from its VPID, so the comparison
    // is against those and not against the last calibration received.
    if (memcmp(&received, &s.inputs[i], sizeof received) == 0) {
        MGR_LOG(LOG4C_PRIORITY_INFO,
                fromPcode ? "HDRManager: %s: The pcode received is the same as stored! Not doing anything."
                          : "HDRManager: %s: The RestorePoint pcode received is the same as stored! Not doing anything.",
                __func__);
        // Even an unchanged record refreshes the configured mode.
        s.configuredMode[i] = received.inputMode;
        return OUTCOME_NONE;
    }
    logInputRecord(__func__,
                   fromPcode ? "HDRManager: %s: Received Pcode was different than saved pcode. New slot %d, input %d, "
                               "mode %d, xfer fn %d, gamut %d, colorModel %d, nits %d, range %d"
                             : "HDRManager: %s: Received Restore Point was different than saved. New slot %d, input "
                               "%d, mode %d, xfer fn %d, gamut %d, colorModel %d, nits %d, range %d",
                   received);
    logInputRecord(__func__,
                   "HDRManager: %s: Old slot %d, input %d, mode %d, xfer fn %d, gamut %d, colorModel %d, nits %d, "
                   "range %d",
                   s.inputs[i]);
    s.inputs[i] = received;
    s.configuredMode[i] = received.inputMode;
    // An AUTO input immediately takes what the last probe state says, so the event carries the
    // derived fields and not the raw received ones.
    if (s.configuredMode[i] == AUTO)
        autosetThisInput(i);
    // Only pcode data is saved. Restore-point data already comes from the store and is only
    // announced.
    return fromPcode ? OUTCOME_SAVE : OUTCOME_NOTIFY;
}

static int processTheReceivedHdrMetadataMsg(const hdrManagerMessage &m)
{
    uint32_t i = m.input;
    if (i >= HDR_VIDEO_INPUTS) {
        MGR_LOG(LOG4C_PRIORITY_ERROR,
                "HDRManager: %s: Not Processing HDR Probing message because inputVideoNumber %d is out of range.",
                __func__, (int)i);
        return OUTCOME_NONE;
    }
    hdrProbeMessage_t probe;
    memcpy(&probe, m.data, sizeof probe);
    hdrProbeState_t &stored = hdrManagerState.probes[i];
    // A message is skipped only when both the stored and the new state are fully valid with the
    // same VPID. Any change in validity or VPID bytes is stored and handled.
    if (probe.videoValid && probe.vpidValid && probe.vpid12 == stored.vpid12 && probe.vpid34 == stored.vpid34 &&
        stored.videoValid && stored.vpidValid)
        return OUTCOME_NONE;
    hdrProbeState_t previous = stored;
    // The probe state is kept even for inputs not in AUTO, so a later switch to AUTO in
    // processInputCalibration uses the latest VPID.
    stored = {probe.videoValid, probe.vpidValid, probe.vpid12, probe.vpid34};
    if (hdrManagerState.configuredMode[i] != AUTO)
        return OUTCOME_NONE;
    if (probe.videoValid && probe.vpidValid)
        MGR_LOG(LOG4C_PRIORITY_INFO,
                "HDRManager: HDR Probing of VideoNumber %d changed. Video Valid %d (was %d), VPID Valid %d (was %d), "
                "Vpid Byte1and2 0x%04x (was 0x%04x), Vpid Byte3and4 0x%04x (was 0x%04x) ",
                (int)i, (int)probe.videoValid, (int)previous.videoValid, (int)probe.vpidValid,
                (int)previous.vpidValid, probe.vpid12, previous.vpid12, probe.vpid34, previous.vpid34);
    autosetThisInput(i);
    // NOTIFY is returned whatever autosetThisInput decided, even when it left the record unchanged
    // for lack of nits.
    return OUTCOME_NOTIFY;
}

static int processHeadCalibration(const hdrManagerMessage &m, int fromPcode)
{
    hdrManagerState_t &s = hdrManagerState;
    uint32_t h = m.head;
    if (h >= HDR_LOGICAL_HEADS)
        return OUTCOME_NONE;
    hdrHeadCalibration_t received;
    memcpy(&received, m.data, sizeof received);
    if (fromPcode) {
        // maxCll, maxFall and diffuseWhite are the head record's 16-bit fields and arrive
        // big-endian in the pcode.
        received.maxCll = swap16(received.maxCll);
        received.maxFall = swap16(received.maxFall);
        received.diffuseWhite = swap16(received.diffuseWhite);
    }
    if (!headCalibrationUsable(__func__, received, h, fromPcode))
        return OUTCOME_NONE;
    if (fromPcode) {
        // As for inputs, a pcode marks the head as pcode-sourced before the equality test, so
        // later restore-point values are ignored.
        s.headFromPcode[h] = 1;
    } else if (s.headFromPcode[h]) {
        MGR_LOG(LOG4C_PRIORITY_INFO,
                "HDRManager: %s: Since we already got a new HDR head calibration (head %d) from SW, we will ignore the "
                "RestorePoint data.",
                __func__, (int)h);
        return OUTCOME_NONE;
    }
    if (memcmp(&received, &s.heads[h], sizeof received) == 0) {
        MGR_LOG(LOG4C_PRIORITY_INFO, "HDRManager: %s: The pcode received is the same as stored! Not doing anything.",
                __func__);
        return OUTCOME_NONE;
    }
    logHeadRecord(__func__,
                  "HDRManager: %s: Received Head Pcode was different than saved pcode. New HDR data: slot %d, "
                  "headNUmber %d, outputTransferFunction %d, colorGamut %d, colorModel %d, range %d, maxCll %d, "
                  "maxFall %d, diffuseWhite %d",
                  received);
    logHeadRecord(__func__,
                  "HDRManager: %s: Old HDR data: slot %d, headNUmber %d, outputTransferFunction %d, colorGamut %d, "
                  "colorModel %d, range %d, maxCll %d, maxFall %d, diffuseWhite %d",
                  s.heads[h]);
    s.heads[h] = received;
    // Head records have no mode or AUTO handling; the stored record is sent as received.
    return fromPcode ? OUTCOME_SAVE : OUTCOME_NOTIFY;
}

static void notifyAll(void)
{
    hdrManagerState_t &s = hdrManagerState;
    // Only entries with data from the restore point at pre-start, or from a pcode, are sent.
    // Zero-filled records of never-calibrated inputs and heads do not reach the generator.
    for (uint32_t i = 0; i < HDR_VIDEO_INPUTS; i++) {
        if (!s.inputFromRestorePoint[i] && !s.inputFromPcode[i])
            continue;
        MGR_LOG(LOG4C_PRIORITY_INFO,
                "HDRManager: %s: VideoInput %d retrieved from Restore Point or Rcvd from Pcode Processor. Notifying "
                "All registered sub-modules to this event 0x%0x. ",
                __func__, (int)i, HDR_INPUT_CHANGE_EVENT);
        // Each event carries the whole stored record; its slot and input or head bytes tell the
        // receiver which one it is.
        layoutTargetSpecificEvent(HDR_INPUT_CHANGE_EVENT, &s.inputs[i], sizeof s.inputs[i]);
    }
    for (uint32_t h = 0; h < HDR_LOGICAL_HEADS; h++) {
        if (!s.headFromRestorePoint[h] && !s.headFromPcode[h])
            continue;
        MGR_LOG(LOG4C_PRIORITY_INFO,
                "HDRManager: %s: head HDR Pcode for this headNumber %d retrieved from Restore Point or Rcvd from Pcode "
                "Processor. Notifying All registered sub-modules to this event 0x%0x. ",
                __func__, (int)h, HDR_HEAD_CHANGE_EVENT);
        layoutTargetSpecificEvent(HDR_HEAD_CHANGE_EVENT, &s.heads[h], sizeof s.heads[h]);
    }
}

static void saveKey(const char *format, uint32_t number, const uint8_t *record)
{
    char key[PDS_TEXT_MAX + 1], value[KEY_TEXT];
    // Keys are 1-based: input 0 is saved as HDR_CALIBRATION_INPUT_1, and logical head 3 as
    // HDR_CALIBRATION_HEAD_4.
    snprintf(key, sizeof key, format, (int)number);
    // The text is the record's raw in-memory bytes, which is why restore-point values are decoded
    // without byte swapping.
    hdrManagerRecordToText(record, value);
    MGR_LOG(LOG4C_PRIORITY_INFO, "HDRManager: The key : %s, the value : %s", key, value);
    persistentDataStorage_SetKey(manager.category, PDS_LOCATION_RESTORE_POINT, key, value);
}

static void applyOutcome(const hdrManagerMessage &m, int outcome)
{
    if (outcome == OUTCOME_NONE)
        return;
    // On a card without HDR the state has already been updated by the process functions, but no
    // event is sent and nothing is saved.
    if (!platformIsHdrCapableCard()) {
        MGR_LOG(LOG4C_PRIORITY_INFO, "HDRManager: %s: this card is not HDR capable, HDR processing is disabled.",
                __func__);
        return;
    }
    hdrManagerState_t &s = hdrManagerState;
    // Head messages index the heads with m.head. Everything else, probe messages included, indexes
    // the inputs with m.input. Both were range-checked by the process function that returned a
    // non-NONE outcome.
    if (m.kind == HDR_MSG_HEAD_PCODE || m.kind == HDR_MSG_HEAD_RESTORE_POINT) {
        MGR_LOG(LOG4C_PRIORITY_INFO, "HDRManager: %s: Notifying All registered sub-modules to this event 0x%0x",
                __func__, HDR_HEAD_CHANGE_EVENT);
        layoutTargetSpecificEvent(HDR_HEAD_CHANGE_EVENT, &s.heads[m.head], sizeof s.heads[m.head]);
        if (outcome == OUTCOME_SAVE)
            saveKey("HDR_CALIBRATION_HEAD_%d", m.head + 1, (const uint8_t *)&s.heads[m.head]);
        return;
    }
    MGR_LOG(LOG4C_PRIORITY_INFO, "HDRManager: %s: Notifying All registered sub-modules to this event 0x%0x", __func__,
            HDR_INPUT_CHANGE_EVENT);
    layoutTargetSpecificEvent(HDR_INPUT_CHANGE_EVENT, &s.inputs[m.input], sizeof s.inputs[m.input]);
    if (outcome == OUTCOME_SAVE) {
        /* The restore point keeps the mode asked for, not the one AUTO settled on. */
        hdrInputCalibration_t saved = s.inputs[m.input];
        // Only the copy is changed; the in-memory record keeps the mode AUTO settled on.
        saved.inputMode = s.configuredMode[m.input];
        saveKey("HDR_CALIBRATION_INPUT_%d", m.input + 1, (const uint8_t *)&saved);
    }
}

static void processMessage(const hdrManagerMessage &m)
{
    int outcome = OUTCOME_NONE;
    // Each case yields an outcome. Only NOTIFY_ALL sends its events itself and bypasses
    // applyOutcome, including its HDR-capable check.
    switch (m.kind) {
    case HDR_MSG_INPUT_PCODE:
        outcome = processInputCalibration(m, 1);
        break;
    case HDR_MSG_PROBE:
        outcome = processTheReceivedHdrMetadataMsg(m);
        break;
    case HDR_MSG_INPUT_RESTORE_POINT:
        outcome = processInputCalibration(m, 0);
        break;
    case HDR_MSG_HEAD_PCODE:
        outcome = processHeadCalibration(m, 1);
        break;
    case HDR_MSG_HEAD_RESTORE_POINT:
        outcome = processHeadCalibration(m, 0);
        break;
    case HDR_MSG_NOTIFY_ALL:
        notifyAll();
        return;
    default:
        MGR_LOG(LOG4C_PRIORITY_ERROR, "HDRManager: %s: HDR Data source is not valid, Parameter value %d", __func__,
                (int)m.kind);
        return;
    }
    applyOutcome(m, outcome);
}

int hdrManagerServeNext(void)
{
    // Does not wait. It returns 0 at once when the queue is not ready or empty, and it does not
    // look at the stop flag.
    if (!manager.queueReady.load())
        return 0;
    pthread_mutex_lock(&manager.mutex);
    hdrManagerMessage *message = (hdrManagerMessage *)g_queue_pop_head(&manager.workQueue);
    pthread_mutex_unlock(&manager.mutex);
    if (!message)
        return 0;
    // The message is handled in place and only then returned to the pool, as in the worker loop.
    processMessage(*message);
    returnMessage(message);
    return 1;
}

/* ---- the service ---- */

static void hdrManagerInit(serviceDescriptor *service)
{
    // The service descriptor's category becomes the manager's log category for every later log,
    // the producers' included.
    manager.category = service->category;
    manager.service = service;
    // The mutex and conditions are created only when none exist: on the first init, or after a
    // terminate that destroyed them. After a terminate whose worker did not leave, queueReady
    // stays 1 and the existing ones are reused.
    if (!manager.queueReady.load()) {
        pthread_mutex_init(&manager.mutex, nullptr);
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        // The monotonic clock matches the clock_gettime call in hdrManagerTerminate, so its
        // one-second timed wait is unaffected by wall-clock changes.
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&manager.condition, &attributes);
        pthread_cond_init(&manager.workerLeft, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    pthread_mutex_lock(&manager.mutex);
    // Both queues start empty and all 50 messages go to the free queue. Anything still queued from
    // an earlier run is discarded.
    g_queue_init(&manager.freeQueue);
    g_queue_init(&manager.workQueue);
    for (hdrManagerMessage &message : manager.messages)
        g_queue_push_tail(&manager.freeQueue, &message);
    manager.stopping = 0;
    manager.workerInside = 0;
    pthread_mutex_unlock(&manager.mutex);
    // The calibration state starts at zero: no source flags, and a configured mode of 0 for every
    // input.
    memset(&hdrManagerState, 0, sizeof hdrManagerState);
    // Set only once the queues are filled, so no producer can take a message from a half-built
    // pool.
    manager.queueReady.store(1);
    platformRegisterHdrMaintenance(hdrManager3DLutGenMaintenance);
}

/* Reads one calibration key at pre-start; 1 when the key is present. */
static int readStartKey(const char *format, int index, int expected, pdsKeyCallback callback, uint8_t *record,
                        int isHead)
{
    // Presence alone makes the result 1. A value that fails to parse, names the wrong input or
    // head, or fails the range check still counts as present, and `record` keeps its previous
    // bytes.
    char key[PDS_TEXT_MAX + 1], value[KEY_TEXT] = "";
    snprintf(key, sizeof key, format, index + 1);
    if (persistentDataStorage_GetKey(manager.category, PDS_LOCATION_RESTORE_POINT, key, value, sizeof value,
                                     callback) != PDS_OK) {
        MGR_LOG(LOG4C_PRIORITY_INFO,
                isHead ? "HDRManager: %s: HDR head Calibration : %s not present in RestorePoint."
                       : "HDRManager: %s: HDR Video Input Calibration : %s not present in RestorePoint.",
                __func__, key);
        return 0;
    }
    MGR_LOG(LOG4C_PRIORITY_INFO,
            isHead ? "HDRManager: %s: HDR head Calibration : %s is present in RestorePoint!"
                   : "HDRManager: %s: HDR Video Input Calibration : %s is present in RestorePoint!",
            __func__, key);
    uint8_t data[PCODE_DATA];
    if (convertHdrStringToHexForCallback(manager.category, value, data) != 0)
        return 1;
    if (data[1] != expected) {
        MGR_LOG(LOG4C_PRIORITY_ERROR,
                isHead ? "HDRManager: %s: Error, the data is inconsistent!!! Expected headNumber %d, but Restore Point "
                         "Data gave us %d."
                       : "HDRManager: %s: Error, the data is inconsistent!!! Expected Vid %d, but Restore Point Data "
                         "gave us %d.",
                __func__, expected, data[1]);
        return 1;
    }
    // Both views of the same 12 bytes are decoded; only the one selected by isHead is checked. No
    // byte swap is done because restore-point text holds host-order bytes.
    hdrHeadCalibration_t head;
    hdrInputCalibration_t input;
    memcpy(&head, data, sizeof head);
    memcpy(&input, data, sizeof input);
    int usable = isHead ? headCalibrationUsable(__func__, head, (uint32_t)index, 0)
                        : inputCalibrationUsable(__func__, input, (uint32_t)index, 0);
    if (usable)
        memcpy(record, data, sizeof data);
    return 1;
}

static void hdrManagerPreStartInit(serviceDescriptor *service)
{
    (void)service;
    MGR_LOG(LOG4C_PRIORITY_INFO, "HDRManager: %s: registering the input and head calibration pcodes and the probe "
                                 "callback",
            __func__);
    registerPcodeHandler(&inputPcodeHandler);
    registerPcodeHandler(&headPcodeHandler);
    videoProbeChangedCallbackRegister(inputHdrMetadataChangeCallback);
    hdrManagerState_t &s = hdrManagerState;
    for (int i = 0; i < HDR_VIDEO_INPUTS; i++) {
        // Works on a copy, so the configured mode changes only when the stored record really
        // changed.
        hdrInputCalibration_t record = s.inputs[i];
        s.inputFromRestorePoint[i] = (uint8_t)readStartKey("HDR_CALIBRATION_INPUT_%d", i, i,
                                                           hdrInputPcodeRestorePointCallbackfn, (uint8_t *)&record, 0);
        if (memcmp(&record, &s.inputs[i], sizeof record) != 0) {
            s.inputs[i] = record;
            s.configuredMode[i] = record.inputMode;
        }
    }
    // Heads 2-3 are card B's heads 0-1, so key h + 1 must carry physical head h % 2. The record is
    // written straight into the state, and only when it is usable.
    for (int h = 0; h < HDR_LOGICAL_HEADS; h++)
        s.headFromRestorePoint[h] = (uint8_t)readStartKey("HDR_CALIBRATION_HEAD_%d", h, h % 2,
                                                          hdrHeadPcodeRestorePointCallbackfn, (uint8_t *)&s.heads[h], 1);
}

/* Waits for a message or the stop; the message, or null when the worker must look at its state. */
static hdrManagerMessage *waitForMessage(void)
{
    pthread_mutex_lock(&manager.mutex);
    // The loop guards against spurious wake-ups. A stop request wins over pending messages.
    while (g_queue_is_empty(&manager.workQueue) && !manager.stopping)
        pthread_cond_wait(&manager.condition, &manager.mutex);
    hdrManagerMessage *message =
        manager.stopping ? nullptr : (hdrManagerMessage *)g_queue_pop_head(&manager.workQueue);
    pthread_mutex_unlock(&manager.mutex);
    return message;
}

static void hdrManagerThreadEntry(serviceDescriptor *service)
{
    pthread_mutex_lock(&manager.mutex);
    // Lets hdrManagerTerminate know that a worker exists and must be waited for.
    manager.workerInside = 1;
    pthread_mutex_unlock(&manager.mutex);
    /* Every service runs now: what pre-start read from the restore point goes to the 3D-LUT generator. */
    hdrManagerQueueNotifyAll();
    for (;;) {
        int state = service->state;
        if (state == SERVICE_STATE_PAUSE) {
            // A paused worker blocks on the service semaphore, retrying after signal
            // interruptions, and then reads the state again.
            while (sem_wait(&service->semaphore) != 0 && errno == EINTR)
                ;
            continue;
        }
        // Any state other than PAUSE or RUN ends the loop.
        if (state != SERVICE_STATE_RUN)
            break;
        hdrManagerMessage *message = waitForMessage();
        if (!message) {
            if (service->state == SERVICE_STATE_RUN)
                MGR_LOG(LOG4C_PRIORITY_DEBUG, "HDRManager: %s: Nothing popped from queue!!!", __func__);
            continue;
        }
        processMessage(*message);
        returnMessage(message);
    }
    pthread_mutex_lock(&manager.mutex);
    // Cleared and broadcast under the mutex, so terminate's timed wait cannot miss the exit.
    manager.workerInside = 0;
    pthread_cond_broadcast(&manager.workerLeft);
    pthread_mutex_unlock(&manager.mutex);
}

/*
 * Stops the worker before the mutex and condition go: the stop flag is seen
 * inside its wait, and they are destroyed only once it has left (bounded
 * wait; a worker that does not leave keeps them).
 */
static void hdrManagerTerminate(serviceDescriptor *service, int newState, int previousState)
{
    (void)newState;
    (void)previousState;
    MGR_LOG(LOG4C_PRIORITY_INFO, "HDRManager: %s: called to terminate the service %s", __func__, service->name);
    if (!manager.queueReady.load())
        return;
    // Cleared before the mutex is touched, so new takeMessage and hdrManagerServeNext calls return
    // at once instead of using a mutex about to be destroyed.
    manager.queueReady.store(0);
    pthread_mutex_lock(&manager.mutex);
    manager.stopping = 1;
    pthread_cond_broadcast(&manager.condition);
    struct timespec limit;
    clock_gettime(CLOCK_MONOTONIC, &limit);
    // Deadline = now + 1000 / 1000 = 1 second on the monotonic clock.
    limit.tv_sec += WORKER_EXIT_WAIT_MS / 1000;
    int waited = 0;
    // The wait ends when the worker leaves or pthread_cond_timedwait returns non-zero (timeout or
    // error). A worker that never started leaves workerInside at 0 and skips the wait entirely.
    while (manager.workerInside && waited == 0)
        waited = pthread_cond_timedwait(&manager.workerLeft, &manager.mutex, &limit);
    int left = !manager.workerInside;
    pthread_mutex_unlock(&manager.mutex);
    if (!left) {
        MGR_LOG(LOG4C_PRIORITY_ERROR, "HDRManager: %s: the worker did not leave, its queue is kept", __func__);
        // The mutex and conditions survive, so producers may use the queue again.
        manager.queueReady.store(1);
        return;
    }
    // Destroyed only after the worker has signalled it left, so no thread still waits on them.
    pthread_cond_destroy(&manager.condition);
    pthread_cond_destroy(&manager.workerLeft);
    pthread_mutex_destroy(&manager.mutex);
}

// Binds the service name and log category name to the init, pre-start, worker-thread and terminate
// hooks above.
serviceDescriptor hdrManagerService = {
    "hdrManager", "ulm.firmware.hdrManagerSrvc",
    hdrManagerInit, hdrManagerPreStartInit, hdrManagerThreadEntry, hdrManagerTerminate,
    55, nullptr,
};
