/*
 * Programs the monitored-audio registers of up to four output heads when layout-manager events
 * arrive. Each head has a record in audioMonitoringStates that mirrors the group, path, tone and
 * output-control values last written, so later calls can edit one part without reading registers
 * back. applyAudioSelection decides whether this card drives the head's audio and routes by
 * source: the tone, selectMadi or selectEmbedded. selectMadi and selectEmbedded set the tone, the
 * ATDM path and group 0's channel pair, then applyOutputControl sets the drive bits. forceLayout
 * clears everything before selecting, and HEAD_APPLY_EVENT only reapplies output control after a
 * resolution change.
 */
#include "layoutManager/outputStagePrivate.h"
#include "layoutManager/scalerPrivate.h"

#include "platform/platform.h"

#include <cstring>

/*
 * The monitored audio pair of each output head: the embedded audio of a
 * video input (through the ATDM channels in MDX mode), a MADI/SDTI channel
 * pair, a tone, or pass-through of audio another card drives.
 */

enum {
    AM_HEADS = 4,
    AM_GROUPS = 8,
    AM_GROUP_FIRST = 32,              /* group k at base + 32 + 4k */
    AM_GROUP_STRIDE = 4,
    AM_OUTPUT_CONTROL = 0x883,        /* + 32 x head */
    AM_TONE = 0x884,                  /* + 32 x head */
    AM_HEAD_STRIDE = 32,
    AM_FLAG_ATDM = 0x1,
    AM_DRIVE = 0x3,                   /* output control bits 0-1 */
    AM_PASS_THROUGH = 0x80,           /* output control bit 7 */
    AM_DRIVE_BIT_1 = 0x2,
    AM_TONE_ON = 255,
    AM_TONE_OFF = 0,
    AM_SOURCE_EMBEDDED = 0,
    AM_SOURCE_EXTERNAL = 1,
    AM_SOURCE_SDTI = 2,
    AM_SOURCE_TONE = 3,
    AM_ANY_SLOT = 1,                  /* qviSourceSlotId that every card drives */
    // An inputVideoNb of 255 sends an embedded selection to selectMadi instead.
    AM_NO_INPUT = 255,
    // Inclusive: aesNb 128 to 159 picks MADI pairs 0 to 31, channels 0 to 63.
    AM_MADI_FIRST = 128,
    AM_MADI_LAST = 159,
    // Inclusive limits for embedded audio: aesNb 0 to 7 and inputVideoNb 0 to 8.
    AM_EMBEDDED_AES_MAX = 7,
    AM_VIDEO_INPUT_MAX = 8,
};

// Per-head copy of the values last written, so partial updates reuse the rest without register
// reads.
struct audioMonitoringState_t {
    // Head events seen since the last full handling; HEAD_APPLY_EVENT checks it for
    // HEAD_RESOLUTION_EVENT.
    uint32_t events;
    uint32_t flags;
    uint16_t groups[AM_GROUPS][3];    /* source select, even channel, odd channel */
    // applyOutputControl edits this copy rather than reading the register.
    uint16_t outputControl;
    uint8_t tone;
    // Last drive decision, reused when a resolution change re-runs applyOutputControl.
    uint32_t drive;
};

// Indexed by head; Init binds each instance of heads 0 to 3 to its own entry.
static audioMonitoringState_t audioMonitoringStates[AM_HEADS];

#define AM_LOG(priority, ...) log4c_category_log(audioMonitoringInCtrlSubmodule.category, priority, __VA_ARGS__)

// Addresses are relative to the instance's base; the write status is dropped.
static void audioMonitoringWrite(const deviceSubmoduleInstance *instance, uint32_t base, uint32_t offset,
                                 uint16_t value)
{
    AM_LOG(LOG4C_PRIORITY_TRACE,
           "Audio_Monitoring: audioMonitoringInCtrl Writing devId %d at address 0x%04x (0x%04x + 0x%04x), the value "
           "0x%04x",
           (int)instance->deviceId, base + offset, base, offset, (unsigned)value);
    frameBufferWriteRegister(instance->deviceId, base + offset, value);
}

// Writes a fixed address regardless of base and passes back the frameBufferWriteRegister status;
// frameBuffer.cpp uses it for its 4K control.
int audioMonitoringWriteAbsolute(const deviceSubmoduleInstance *instance, uint32_t address, uint16_t value)
{
    AM_LOG(LOG4C_PRIORITY_TRACE,
           "Audio_Monitoring: audioMonitoringInCtrl: ABSOLUTE ADDRESSING!! Writing devId %d at address 0x%04x, the "
           "value 0x%04x",
           (int)instance->deviceId, address, (unsigned)value);
    return frameBufferWriteRegister(instance->deviceId, address, value);
}

static void writeGroup(const deviceSubmoduleInstance *instance, audioMonitoringState_t *state, uint32_t k)
{
    // Example: group 2 writes base + 40, 41 and 42 with the source, even and odd channel words.
    uint32_t first = AM_GROUP_FIRST + AM_GROUP_STRIDE * k;
    for (uint32_t r = 0; r < 3; r++)
        audioMonitoringWrite(instance, instance->baseAddress, first + r, state->groups[k][r]);
}

/* Group 0 takes source s and the channel pair 2n, 2n + 1, both enabled. */
static void selectGroup0(const deviceSubmoduleInstance *instance, audioMonitoringState_t *state, uint32_t source,
                         uint32_t n)
{
    // Each channel word is the channel number shifted left one bit with bit 0 set as its enable: n
    // = 3 gives channel 6 as 13 and channel 7 as 15. The % 256 keeps the channel in eight bits,
    // and only the low four bits of source are kept.
    uint32_t even = (2 * n) % 256;
    state->groups[0][0] = (uint16_t)(source & 0xF);
    state->groups[0][1] = (uint16_t)(even << 1 | 1);
    state->groups[0][2] = (uint16_t)((even + 1) << 1 | 1);
    writeGroup(instance, state, 0);
}

static void writeTone(const deviceSubmoduleInstance *instance, audioMonitoringState_t *state, uint8_t tone)
{
    // Absolute address 0x884 + 32 x head, so head 2 writes 0x8C4.
    state->tone = tone;
    audioMonitoringWriteAbsolute(instance, AM_TONE + AM_HEAD_STRIDE * instance->head, tone);
}

static void writeAtdmPath(const deviceSubmoduleInstance *instance, audioMonitoringState_t *state, int atdm)
{
    // The state flag and the register at base + 0 move together; 1 takes group 0 from the ATDM
    // channels.
    state->flags = atdm ? state->flags | AM_FLAG_ATDM : state->flags & ~(uint32_t)AM_FLAG_ATDM;
    audioMonitoringWrite(instance, instance->baseAddress, 0, atdm ? 1 : 0);
}

static void applyOutputControl(const deviceSubmoduleInstance *instance, audioMonitoringState_t *state,
                               const headLayoutRecord *record, uint32_t drive)
{
    // Driving sets bits 0-1 and clears pass-through. Not driving sets both on heads 0 and 1 of a
    // front-pair card and clears them elsewhere. A rotated head then loses bit 1. Example: from
    // 0x80 with drive and rotation, 0x83 becomes 0x3 and then 0x1, written at 0x883 + 32 x head.
    state->drive = drive;
    uint16_t control = state->outputControl;
    if (drive)
        control = (uint16_t)((control | AM_DRIVE) & ~AM_PASS_THROUGH);
    else if (layoutManagerOutputIsFrontPairCard() && instance->head < 2)
        control = (uint16_t)(control | AM_DRIVE | AM_PASS_THROUGH);
    else
        control = (uint16_t)(control & ~(AM_DRIVE | AM_PASS_THROUGH));
    if (record->resolution.rotation != ROTATION_UNROTATED)
        control = (uint16_t)(control & ~AM_DRIVE_BIT_1);
    state->outputControl = control;
    audioMonitoringWriteAbsolute(instance, AM_OUTPUT_CONTROL + AM_HEAD_STRIDE * instance->head, control);
}

static uint32_t streamMode(uint32_t input)
{
    // Falls back to Hybrid when the platform lookup fails, so an unreadable setting never picks
    // the ATDM path.
    uint32_t mode = PLATFORM_STREAM_HYBRID;
    if (platformGetKvrVideoStreamSetting(audioMonitoringInCtrlSubmodule.category, input, &mode) != PLATFORM_STREAM_OK)
        return PLATFORM_STREAM_HYBRID;
    return mode;
}

/* SDTI/MADI, or embedded audio without a video input. */
static void selectMadi(const deviceSubmoduleInstance *instance, audioMonitoringState_t *state,
                       const headLayoutRecord *record, uint32_t globalMode)
{
    const audioMonitoringSource_t &a = record->audioMonitoring;
    uint32_t head = instance->head;
    // In MDX mode the tone is silenced and the ATDM path left as it was. The head still drives for
    // an embedded selection without a video input, and passes through for SDTI.
    if (globalMode == PLATFORM_STREAM_MDX) {
        writeTone(instance, state, AM_TONE_OFF);
        AM_LOG(LOG4C_PRIORITY_ERROR,
               "Audio_Monitoring: Error. This card was selected to drive the audio for head %d from the MADI but the "
               "card is in MDX mode. To listen to audio from MADI put the card ATDM Mode in Hybrid Mode. Setting audio "
               "as pass through.",
               (int)head);
        applyOutputControl(instance, state, record, a.audioSourceSelection == AM_SOURCE_SDTI ? 0 : 1);
        return;
    }
    /* A pair outside the MADI range selects no channels; the tone, the path and the drive still change. */
    writeTone(instance, state, AM_TONE_OFF);
    writeAtdmPath(instance, state, 1);
    // Example: aesNb 130 gives pair n = 2, channels 4 and 5, matching the logged 2 x 130 - 256 and
    // 2 x 130 - 255.
    if (a.aesNb >= AM_MADI_FIRST && a.aesNb <= AM_MADI_LAST) {
        AM_LOG(LOG4C_PRIORITY_NOTICE, "Audio_Monitoring: selected audio MADI channels %d and %d.",
               (int)(2 * a.aesNb - 256), (int)(2 * a.aesNb - 255));
        selectGroup0(instance, state, 0, a.aesNb - AM_MADI_FIRST);
    } else {
        AM_LOG(LOG4C_PRIORITY_ERROR,
               "Audio_Monitoring: Received SET_AUDIO_MONITORING_SOURCE pcode with unsupported aes_nb %d when SDTI is "
               "selected. (should be 128-159)",
               (int)a.aesNb);
    }
    applyOutputControl(instance, state, record, 1);
}

static void selectEmbedded(const deviceSubmoduleInstance *instance, audioMonitoringState_t *state,
                           const headLayoutRecord *record, uint32_t globalMode)
{
    const audioMonitoringSource_t &a = record->audioMonitoring;
    writeTone(instance, state, AM_TONE_OFF);
    uint32_t inputMode = streamMode(a.inputVideoNb);
    // The ATDM path is used only when both the card and this input are in MDX mode; if either is
    // Hybrid, the embedded audio is taken directly.
    int mdx = globalMode == PLATFORM_STREAM_MDX && inputMode == PLATFORM_STREAM_MDX;
    writeAtdmPath(instance, state, mdx);
    /* A bad input or pair selects no channels; the tone, the path and the drive still change. */
    int supported = 1;
    if (a.inputVideoNb > AM_VIDEO_INPUT_MAX) {
        AM_LOG(LOG4C_PRIORITY_ERROR,
               "Audio_Monitoring: Received SET_AUDIO_MONITORING_SOURCE pcode with unsupported input_video_nb %d. "
               "(should be 0-8)",
               (int)a.inputVideoNb);
        supported = 0;
    }
    if (a.aesNb > AM_EMBEDDED_AES_MAX) {
        AM_LOG(LOG4C_PRIORITY_ERROR,
               "Audio_Monitoring: Received SET_AUDIO_MONITORING_SOURCE pcode with unsupported aes_nb %d when embedded "
               "audio of a video signal is selected. (should be 0-7)",
               (int)a.aesNb);
        supported = 0;
    }
    if (platformIsUsingNqAsiInputs())
        AM_LOG(LOG4C_PRIORITY_NOTICE,
               "Audio_Monitoring: Global ATDM mode is %d (0=Hybrid, 1=MDX), Video Input %d ATDM mode is %d (0=Hybrid, "
               "1=MDX). In MDX mode we get audio from ATDM.",
               (int)globalMode, (int)a.inputVideoNb, (int)inputMode);
    // Used only in the log lines below.
    int first = (int)(2 * a.aesNb), second = first + 1;
    if (supported && mdx) {
        // In MDX, input i and pair p map to ATDM channel 2(p + 8i). Input 2, pair 3 gives 38 and
        // 39, passed as n = 19 with source 0.
        uint32_t c = (a.aesNb + 8 * a.inputVideoNb) * 2 % 256;
        AM_LOG(LOG4C_PRIORITY_NOTICE,
               "Audio_Monitoring: selected audio of video input %d audio channels %d and %d. This audio is coming from "
               "the ATDM channels %d and %d.",
               (int)a.inputVideoNb, first, second, (int)c, (int)c + 1);
        selectGroup0(instance, state, 0, c / 2);
    } else if (supported) {
        AM_LOG(LOG4C_PRIORITY_NOTICE,
               "Audio_Monitoring: selected audio of video input %d audio channels %d and %d. This audio is coming from "
               "the embedded audio of the video.",
               (int)a.inputVideoNb, first, second);
        // Hybrid uses the video input as the group's source and aesNb as the pair.
        selectGroup0(instance, state, a.inputVideoNb, a.aesNb);
    }
    applyOutputControl(instance, state, record, 1);
}

static void applyAudioSelection(const deviceSubmoduleInstance *instance, audioMonitoringState_t *state,
                                const headLayoutRecord *record)
{
    const audioMonitoringSource_t &a = record->audioMonitoring;
    uint32_t head = instance->head;
    uint32_t mySlot = platformGetQvsVideoSlotId();
    // The card drives only when the record names its own slot or AM_ANY_SLOT; otherwise tone, path
    // and groups stay as they were and only output control changes.
    if (a.qviSourceSlotId != mySlot && a.qviSourceSlotId != AM_ANY_SLOT) {
        AM_LOG(LOG4C_PRIORITY_INFO,
               "Audio_Monitoring: This card was NOT selected to drive the audio for head %d. Setting audio as pass "
               "through. (myQvSlotid %d, qvi_source_slot_id %d)",
               (int)head, (int)mySlot, (int)a.qviSourceSlotId);
        applyOutputControl(instance, state, record, 0);
        return;
    }
    AM_LOG(LOG4C_PRIORITY_INFO,
           "Audio_Monitoring: This card was selected to drive the audio for head %d. myQvSlotid %d, source %d "
           "(0=emb,1=ext,2=sdti,3=tone), qvi_source_slot_id %d, VidInputnb %d, aes_nb %d.",
           (int)head, (int)mySlot, (int)a.audioSourceSelection, (int)a.qviSourceSlotId, (int)a.inputVideoNb,
           (int)a.aesNb);
    // Read once and passed down, so one selection sees one global mode.
    uint32_t globalMode = streamMode(PLATFORM_STREAM_GLOBAL);
    switch (a.audioSourceSelection) {
    // The tone case leaves the path and groups as they were.
    case AM_SOURCE_TONE:
        writeTone(instance, state, AM_TONE_ON);
        applyOutputControl(instance, state, record, 1);
        return;
    case AM_SOURCE_SDTI:
        selectMadi(instance, state, record, globalMode);
        return;
    case AM_SOURCE_EMBEDDED:
        if (a.inputVideoNb == AM_NO_INPUT)
            selectMadi(instance, state, record, globalMode);
        else
            selectEmbedded(instance, state, record, globalMode);
        return;
    // An unknown source is only logged; no register changes.
    default:
        AM_LOG(LOG4C_PRIORITY_ERROR,
               "Audio_Monitoring: Received SET_AUDIO_MONITORING_SOURCE pcode with unsupported audio_source_selection %d.",
               (int)a.audioSourceSelection);
        return;
    }
}

static int audioMonitoringInCtrlInit(deviceSubmoduleInstance *instance, layoutEventInfo *event,
                                     const layoutHeadList *list)
{
    (void)list;
    AM_LOG(LOG4C_PRIORITY_TRACE, "Audio_Monitoring: Called audioMonitoringInCtrlInit %s devid is: %d",
           instance->descriptor->name, (int)instance->deviceId);
    AM_LOG(LOG4C_PRIORITY_TRACE, "Audio_Monitoring: Number of windows %d for head %d",
           event && event->headRecord ? (int)event->headRecord->windowQuantity : 0, (int)instance->head);
    // Heads 4 and up get no state and a return of 1; Process then ignores them because
    // privateState is null. Groups, tone and output control are not reset here; forceLayout does
    // that.
    if (instance->head >= AM_HEADS) {
        instance->privateState = nullptr;
        return 1;
    }
    audioMonitoringState_t *state = &audioMonitoringStates[instance->head];
    instance->privateState = state;
    state->events = 0;
    state->drive = 0;
    return 0;
}

static void forceLayout(const deviceSubmoduleInstance *instance, audioMonitoringState_t *state,
                        const headLayoutRecord *record)
{
    // Order matters: outputControl is zeroed so applyOutputControl builds from 0, and every
    // register is reset before applyAudioSelection. A head this card does not drive therefore ends
    // with cleared groups and its not-driving control bits.
    writeAtdmPath(instance, state, 0);
    state->outputControl = 0;
    memset(state->groups, 0, sizeof state->groups);
    for (uint32_t k = 0; k < AM_GROUPS; k++)
        writeGroup(instance, state, k);
    writeTone(instance, state, AM_TONE_OFF);
    applyOutputControl(instance, state, record, 0);
    applyAudioSelection(instance, state, record);
}

static int audioMonitoringInCtrlProcess(deviceSubmoduleInstance *instance, layoutEventInfo *event, const void *data)
{
    (void)data;
    audioMonitoringState_t *state = (audioMonitoringState_t *)instance->privateState;
    if (!state)
        return 0;
    AM_LOG(LOG4C_PRIORITY_TRACE, "%s: Audio_Monitoring: event 0x%08x", __func__, (unsigned)event->headEvent);
    const headLayoutRecord *record = event->headRecord;
    // Accumulated so HEAD_APPLY_EVENT can tell whether a HEAD_RESOLUTION_EVENT came since the last
    // handling.
    state->events |= event->headEvent;
    switch (event->headEvent) {
    case FORCE_LAYOUT_EVENT:
        forceLayout(instance, state, record);
        // Only the force bit is cleared, so an earlier resolution event still acts on the next
        // apply.
        state->events &= ~(uint32_t)FORCE_LAYOUT_EVENT;
        break;
    case HEAD_AUDIO_MONITOR_EVENT:
        AM_LOG(LOG4C_PRIORITY_TRACE, "%s: Audio_Monitoring: HEAD_AUDIO_MONITOR_EVENT event 0x%08x", __func__,
               (unsigned)event->headEvent);
        applyAudioSelection(instance, state, record);
        state->events = 0;
        break;
    case HEAD_APPLY_EVENT:
        if (state->events & HEAD_RESOLUTION_EVENT) {
            // Reuses the stored drive, so a rotation change updates bit 1 without re-running the
            // source selection.
            applyOutputControl(instance, state, record, state->drive);
            state->events = 0;
        }
        break;
    case TARGET_SPECIFIC_EVENT:
        if (event->target == ATDM_MODE_CHANGED_EVENT) {
            AM_LOG(LOG4C_PRIORITY_NOTICE, "%s: Audio_Monitoring: ATDM_MODE_CHANGED_EVENT event 0x%08x", __func__,
                   (unsigned)event->target);
            // A mode change can move the head between the ATDM and embedded paths, so the whole
            // selection runs again.
            applyAudioSelection(instance, state, record);
        }
        break;
    default:
        break;
    }
    return 0;
}

// Registers the head events handled above and ATDM_MODE_CHANGED_EVENT as the target event Process
// checks.
deviceSubmodule audioMonitoringInCtrlSubmodule = {
    "audioMonitoringInCtrl", audioMonitoringInCtrlInit, audioMonitoringInCtrlProcess,
    HEAD_LAYOUT_EVENTS | HEAD_AUDIO_MONITOR_EVENT, ATDM_MODE_CHANGED_EVENT, nullptr};
