/*
 * Drives the SDI output registers of each head from layout events. sdiOutProcess sends forced
 * layouts, head applies, probe format changes and genlock frame-rate changes to the set-up steps.
 * Format set-up turns the head's resolution and the genlock rate into a format code and then runs
 * pattern control; merge set-up writes the merge register and the anti-flicker coefficients; the
 * phase set-up takes the head's default loads and runs the delay core, which runs format set-up
 * again and reports to NqAsi. sdiOutInit must attach a head's state before sdiOutProcess does
 * anything for it.
 */
#include "layoutManager/outputStagePrivate.h"
#include "layoutManager/scalerPrivate.h"

#include "platform/platform.h"
#include "strata/strata.h"
#include "strata/strataAnswers.h"

#include <atomic>
#include <cstring>

/*
 * The SDI output stage of each managed head: output format and rotation
 * format, graphics/video merge and anti-flicker filter, colour bars, the
 * bridge-out flywheel and the output phase relative to genlock. Every
 * register has a shadow: it is written only when its value changes.
 */

enum {
    SDI_FLYWHEEL = 0,
    SDI_FORMAT = 1,
    SDI_PATTERN = 2,
    SDI_MERGE = 8,
    SDI_ANTI_FLICKER = 9,                 /* six coefficients */
    // Rotation format registers are addressed absolutely (written with base 0), one per head, 32
    // registers apart.
    SDI_ROTATION_FORMAT = 0x88F,          /* + 32 x head */
    SDI_HEAD_STRIDE = 32,
    SDI_HEADS = 4,
    SDI_STATUS_HEADS = 2,
    SDI_REAR_SLOTS = 6,
    SDI_FORMAT_INDEXES = 8,
    SDI_ANTI_FLICKER_LEVELS = 5,
    SDI_COEFFICIENTS = 6,
    // Set only on 1080i output of a front head; see sdiFormatSetUp.
    SDI_FORMAT_BIT_1080I = 0x8000,        /* cards in rear slot index 0/1, heads 0/1 */
    // Set only alongside the 1080i bit, when the last kept delay moved the vertical load to a
    // later line.
    SDI_FORMAT_BIT_VLOAD_UP = 0x4000,
    SDI_FORMAT_CODE_MASK = 0x1FF,
    // Format codes written in place of the resolution code when the head is rotated; the
    // resolution code then goes to the rotation format register.
    SDI_ROTATED_FORMAT_5994 = 381,
    SDI_ROTATED_FORMAT_5000 = 509,
    // Front heads add video enable in bit 0 and graphics enable in bit 1 to this base.
    SDI_MERGE_OWN = 0x1000,
    SDI_MERGE_OTHER = 0x0801,             /* video enabled, graphic disabled */
    // Pixel clocks kept clear on each side of the active line end and before the line end when
    // placing the output phase.
    SDI_HLOAD_MARGIN = 10,
    // Bytes of the NqAsi record: head at 0, format at 1-2, colour bars at 3, phase at 5-8, latency
    // at 13-16.
    NQASI_RECORD_SIZE = 17,
};
// Register values are at most 16 bits, so this shadow value never matches a computed value and the
// first set-up always writes.
static const uint32_t SHADOW_UNSET = 0xFFFFFFFF;

// Indexes sdiFormats.
enum sdiOutput_t { SDI_720P, SDI_1080I, SDI_1080P };

/* Format codes (bits 0-8) at 5994 and 5000, and the names of the logs. */
static const struct {
    // 1080i and 1080p rows share their codes; only the 1080i flag bit and the status interlace
    // field set them apart.
    uint16_t code5994, code5000;
    const char *name5994, *name5000;
} sdiFormats[] = {
    {49, 153, "720p 60Hz", "720p 50Hz"},
    {101, 197, "1080i 60Hz", "1080i 50Hz"},
    {101, 197, "1080p 60Hz", "1080p 50Hz"},
};

// One row per anti-flicker level 0..4, written to six consecutive registers from SDI_ANTI_FLICKER;
// negative entries go out as their 16-bit two's complement.
static const int16_t antiFlickerCoefficients[SDI_ANTI_FLICKER_LEVELS][SDI_COEFFICIENTS] = {
    {254, 1, 0, 0, 0, 0},
    {192, 56, -32, 8, 0, 0},
    {160, 68, -16, -4, 0, 0},
    {128, 78, 0, -18, 0, 4},
    {112, 68, 8, -4, 0, 0},
};

/*
 * Default output loads by output format index: bit 0 rotated, bit 1 50 Hz,
 * bit 2 progressive (1080p). The hLoad rows are per rear slot index (0 and 1
 * share one); every head of a card takes its card's row. vLoad is the same on
 * every card with these exceptions: heads 1 and 3 of cards in slot index 0 or
 * 1 take 970 for 971 and 965 for 966; head 0 of the card in slot index 5 takes
 * 3 for 2 and 1122 for 1121.
 */
static const uint16_t defaultHLoads[SDI_REAR_SLOTS - 1][SDI_FORMAT_INDEXES] = {
    {195, 142, 2250, 2200, 111, 60, 2170, 2114},
    {919, 848, 335, 2922, 840, 780, 240, 2834},
    {1296, 1232, 712, 324, 1219, 1155, 617, 248},
    {1673, 1616, 1089, 696, 1598, 1530, 994, 632},
    {2050, 2000, 1466, 1068, 1977, 1905, 1371, 1016},
};
// Per format index, before the per-card changes that sdiOutInit applies for heads 1 and 3 of slots
// 0/1 and for head 0 of slot 5.
static const uint16_t defaultVLoads[SDI_FORMAT_INDEXES] = {2, 971, 3, 971, 1121, 966, 1122, 966};

// Per-head register shadows, the default loads for this head, and the results of the last kept
// delay.
struct sdiOutState_t {
    // Head events OR-ed together since the last apply or forced layout consumed them.
    uint32_t events;
    uint32_t flywheel;                    /* SHADOW_UNSET: never written */
    uint32_t followInput;                 /* from the last probe format change */
    // Register shadows, compared before each write; SHADOW_UNSET after init.
    uint32_t pattern, merge, antiFlicker, format, rotationFormat;
    uint32_t colourBars;                  /* the format set-up asks for colour bars */
    uint32_t vLoadUp;                     /* the last kept delay raised vload (1080i on heads 0/1 of cards 0/1) */
    // Default loads by format index, already adjusted for this card's slot and this head.
    uint16_t hLoads[SDI_FORMAT_INDEXES], vLoads[SDI_FORMAT_INDEXES];
    uint32_t hLoad, vLoad;                /* the output loads in use */
    uint32_t delay;                       /* pixel clocks removed by the last kept delay */
};

// Indexed by head number, so an instance's state is fixed by its head.
static sdiOutState_t sdiOutStates[SDI_HEADS];
// Status records of heads 0 and 1, sent on change and read back through sdiOutGetHeadStatus.
static sdiOutputStatusRecord sdiOutStatus[SDI_STATUS_HEADS];

#define SDI_LOG(priority, ...) log4c_category_log(sdiOutSubmodule.category, priority, __VA_ARGS__)

// Atomic so the reader can be swapped from another thread; null means the layout's private data
// gives the rate.
static std::atomic<uint32_t (*)(void)> systemFrameRateReader{nullptr};

// Passing nullptr goes back to the frame rate held in the layout's private data.
void layoutManagerSetSystemFrameRateReader(uint32_t (*reader)(void))
{
    systemFrameRateReader = reader;
}

// Shared with resource management, which takes its 50 Hz decision from the same value.
uint32_t layoutManagerOutputSystemFrameRate(void)
{
    uint32_t (*reader)(void) = systemFrameRateReader;
    return reader ? reader() : layoutGetPrivateData()->systemFrameRate;
}

int layoutManagerOutputIsFrontPairCard(void)
{
    // True for the cards in rear slot index 0 or 1, the ones whose heads 0 and 1 are front heads.
    return platformGetCardSlotIndex() <= 1;
}

const sdiOutputStatusRecord *sdiOutGetHeadStatus(uint32_t head)
{
    // Null for head 2 and above, which keep no status record.
    return head < SDI_STATUS_HEADS ? &sdiOutStatus[head] : nullptr;
}

static void sdiOutWrite(uint32_t device, uint32_t base, uint32_t offset, uint16_t value)
{
    // Offsets are relative to base; the rotation format write passes base 0 with an absolute
    // offset.
    frameBufferWriteRegister(device, base + offset, value);
}

static uint32_t sdiSystemFrameRate(uint32_t head)
{
    // Any rate other than 59.94 or 50 is logged and treated as 59.94, so every caller sees one of
    // the two.
    uint32_t rate = layoutManagerOutputSystemFrameRate();
    if (rate == SYSTEM_FRAME_RATE_5994 || rate == SYSTEM_FRAME_RATE_5000)
        return rate;
    SDI_LOG(LOG4C_PRIORITY_ERROR, "SDI-OUT: Head %d Genlock is reporting an undefined frame rate. Defaulting to 59.94 Hz.",
            (int)head);
    return SYSTEM_FRAME_RATE_5994;
}

enum sdiResolution_t { RESOLUTION_UNSUPPORTED, RESOLUTION_720P, RESOLUTION_1080 };

/* The head's resolution; `report` logs the request and a refusal. */
static sdiResolution_t sdiResolution(uint32_t head, const headResolution_t &r, int report = 0)
{
    // Callers pass report only from format set-up, so the request is logged once per set-up and
    // not again from the delay steps.
    if (report)
        SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: head %d output resolution requested by sw is %d X %d @ %4.2f Hz, pixelclock=%d",
            (int)head, (int)r.hActivePixels, (int)r.vActivePixels, r.frameRate / 100.0, (int)r.pixelClock);
    // Only exact timings pass: 1280x720 with 750 total lines and either 1650 pixels per line at
    // 5994 with 74175824 Hz or 1980 at 5000 with 74250000 Hz. The head's own frameRate is checked,
    // not the genlock rate.
    if (r.hActivePixels == 1280 && r.vActivePixels == 720 && r.vMax == 750 &&
        ((r.hMax == 1650 && r.frameRate == 5994 && r.pixelClock == 74175824) ||
         (r.hMax == 1980 && r.frameRate == 5000 && r.pixelClock == 74250000)))
        return RESOLUTION_720P;
    // 1920x1080 with 1125 total lines and 2200 at 5994 or 2640 at 5000, with the matching pixel
    // clock; any other field value makes the head unsupported.
    if (r.hActivePixels == 1920 && r.vActivePixels == 1080 && r.vMax == 1125 &&
        ((r.hMax == 2200 && r.frameRate == 5994 && r.pixelClock == 148351648) ||
         (r.hMax == 2640 && r.frameRate == 5000 && r.pixelClock == 148500000)))
        return RESOLUTION_1080;
    if (report)
        SDI_LOG(LOG4C_PRIORITY_ERROR,
            "SDI-OUT: Non HDTV resolutions not supported on SDI output. (head %d, v_active_pixels %d, v_max %d, "
            "h_active_pixels %d, h_max %d, framerate %d, pixel_clock %d)",
            (int)head, (int)r.vActivePixels, (int)r.vMax, (int)r.hActivePixels, (int)r.hMax, (int)r.frameRate,
            (int)r.pixelClock);
    return RESOLUTION_UNSUPPORTED;
}

static sdiOutput_t sdiOutputOf(sdiResolution_t resolution, const headResolution_t &r)
{
    if (resolution == RESOLUTION_720P)
        return SDI_720P;
    // sdiRes 2 chooses progressive; an unsupported resolution falls through to 1080i, the format
    // used together with colour bars.
    if (resolution == RESOLUTION_1080 && r.sdiRes == 2)
        return SDI_1080P;
    return SDI_1080I;
}

static int sdiOwnsStatus(const deviceSubmoduleInstance *instance)
{
    // Heads 0 and 1 keep status records whatever the card.
    return instance->head < SDI_STATUS_HEADS;
}

static int sdiFrontHead(const deviceSubmoduleInstance *instance)
{
    // Front-head features (1080i bit, own merge, colour bars) apply to heads 0 and 1 of cards in
    // slot index 0 or 1 only.
    return layoutManagerOutputIsFrontPairCard() && instance->head < 2;
}

/* Hands a changed status record of head 0 or 1 to the frame-controller side. */
static void sdiOfferStatus(uint32_t head, const sdiOutputStatusRecord &record)
{
    // The whole record is compared, so a call that changes no field sends nothing.
    if (memcmp(&sdiOutStatus[head], &record, sizeof record) == 0)
        return;
    // Stored before sending so the pointer handed on points at the new record.
    sdiOutStatus[head] = record;
    platformStrataMessageVigiloOutputStatusUnsolicited(sdiOutSubmodule.category, STATUS_KIND_OUTPUT,
                                                       &sdiOutStatus[head]);
}

// Colour bars come on when the head asks for them or when format set-up found the resolution
// unsupported, but only on front heads; other heads always write 0.
static void sdiPatternControl(deviceSubmoduleInstance *instance, layoutEventInfo *event)
{
    sdiOutState_t *state = (sdiOutState_t *)instance->privateState;
    uint32_t head = instance->head;
    uint32_t bars = 0;
    if (sdiFrontHead(instance) && (event->headRecord->attributes.sdi_color_bars == 1 || state->colourBars)) {
        bars = 1;
        SDI_LOG(LOG4C_PRIORITY_TRACE, "SDI-OUT: Head %d, color bars activated", (int)head);
    }
    // The status record follows the pattern decision even when the register shadow already
    // matches.
    if (sdiOwnsStatus(instance)) {
        sdiOutputStatusRecord record = sdiOutStatus[head];
        record.testPattern = (uint8_t)bars;
        sdiOfferStatus(head, record);
    }
    // Unchanged pattern: no register write.
    if (bars == state->pattern)
        return;
    state->pattern = bars;
    SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Head %d Updating patter ctrl register 0x%x [offset 0x%x]", (int)head,
            (unsigned)bars, (unsigned)SDI_PATTERN);
    sdiOutWrite(instance->deviceId, instance->baseAddress, SDI_PATTERN, (uint16_t)bars);
}

// Example: 1080i at 50 Hz on a front head with vLoadUp set, unrotated, gives code 197 plus 0x8000
// and 0x4000, so 0xC0C5 goes to the format register and 0 to the rotation format register.
static void sdiFormatSetUp(deviceSubmoduleInstance *instance, layoutEventInfo *event)
{
    sdiOutState_t *state = (sdiOutState_t *)instance->privateState;
    uint32_t head = instance->head;
    const headResolution_t &r = event->headRecord->resolution;
    uint32_t rate = sdiSystemFrameRate(head);
    sdiResolution_t resolution = sdiResolution(head, r, 1);
    sdiOutput_t output = sdiOutputOf(resolution, r);
    int at5000 = rate == SYSTEM_FRAME_RATE_5000;
    if (resolution == RESOLUTION_UNSUPPORTED)
        SDI_LOG(LOG4C_PRIORITY_ERROR,
                "SDI-OUT: Head %d Since resolution is not valid, the sdi out is defaulting to 1080i and color bar is "
                "activated.",
                (int)head);
    // Set before pattern control runs at the end, so an unsupported resolution turns colour bars
    // on in the same set-up.
    state->colourBars = resolution == RESOLUTION_UNSUPPORTED;

    uint32_t code = at5000 ? sdiFormats[output].code5000 : sdiFormats[output].code5994;
    const char *name = at5000 ? sdiFormats[output].name5000 : sdiFormats[output].name5994;
    uint32_t flags = 0;
    if (output == SDI_1080I && sdiFrontHead(instance))
        flags |= SDI_FORMAT_BIT_1080I;
    if (state->vLoadUp && (flags & SDI_FORMAT_BIT_1080I))
        flags |= SDI_FORMAT_BIT_VLOAD_UP;
    // Rotated, the format register takes the rotated code with the flags, and the rotation
    // register takes the resolution code with only the vload-up bit.
    int rotated = r.rotation != ROTATION_UNROTATED;
    uint32_t rotatedFormat = at5000 ? SDI_ROTATED_FORMAT_5000 : SDI_ROTATED_FORMAT_5994;
    uint32_t format = (rotated ? rotatedFormat : code) | flags;
    // Zero when unrotated, which clears the rotation format register of this head.
    uint32_t rotationFormat = rotated ? code | (flags & SDI_FORMAT_BIT_VLOAD_UP) : 0;
    if (format != state->format) {
        state->format = format;
        SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Head %d Setting SDI-Out format to %s. Reg value 0x%x [offset 0x%x]",
                (int)head, name, (unsigned)format, (unsigned)SDI_FORMAT);
        sdiOutWrite(instance->deviceId, instance->baseAddress, SDI_FORMAT, (uint16_t)format);
    }
    if (rotationFormat != state->rotationFormat) {
        state->rotationFormat = rotationFormat;
        SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Head %d Setting SDI-Out Rotation format to %s. Reg value 0x%x", (int)head,
                name, (unsigned)rotationFormat);
        // Example: head 1 writes register 0x88F + 0x20 = 0x8AF.
        sdiOutWrite(instance->deviceId, 0, SDI_ROTATION_FORMAT + SDI_HEAD_STRIDE * head, (uint16_t)rotationFormat);
    }
    if (sdiOwnsStatus(instance)) {
        sdiOutputStatusRecord record = sdiOutStatus[head];
        record.headId = (uint8_t)head;
        record.enable = 1;
        // The status reports the genlock rate and the unflagged resolution code, even when the
        // head is rotated.
        record.frameRate = (int16_t)rate;
        record.outputFormat = (int16_t)code;
        record.interlace = output == SDI_1080I;
        record.notHdtv = resolution == RESOLUTION_UNSUPPORTED;
        sdiOfferStatus(head, record);
    }
    // Runs last so it sees the colourBars value just set.
    sdiPatternControl(instance, event);
}

static void sdiMergeSetUp(deviceSubmoduleInstance *instance, layoutEventInfo *event)
{
    sdiOutState_t *state = (sdiOutState_t *)instance->privateState;
    uint32_t head = instance->head;
    const headAttributes_t &a = event->headRecord->attributes;
    uint32_t merge = SDI_MERGE_OTHER;
    if (sdiFrontHead(instance))
        merge = SDI_MERGE_OWN + (a.vid_en & 1) + 2 * (a.gfx_en & 1);
    if (merge != state->merge) {
        state->merge = merge;
        SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Head %d Writing GFX Merge Reg. Video Enabled %d, Graphic Enabled %d",
                (int)head, (int)(merge & 1), (int)((merge >> 1) & 1));
        sdiOutWrite(instance->deviceId, instance->baseAddress, SDI_MERGE, (uint16_t)merge);
    }
    // Pattern control runs here too, since colour bars can be an attribute change.
    sdiPatternControl(instance, event);
    uint32_t level = a.sdi_anti_flickering;
    // The shadow holds the last accepted level; an equal level writes nothing.
    if (level == state->antiFlicker)
        return;
    // A refused level keeps the old coefficients and shadow, so the same request logs again on
    // every attribute set-up.
    if (level >= SDI_ANTI_FLICKER_LEVELS) {
        SDI_LOG(LOG4C_PRIORITY_ERROR,
                "SDI-OUT: Head %d, Bad anti flickering value requested by sw. Value sent is: %d. Only 0..4 is supported.",
                (int)head, (int)level);
        return;
    }
    state->antiFlicker = level;
    SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Head %d, Anti flickering value is: %d", (int)head, (int)level);
    // Six writes, one per coefficient of the row.
    for (int i = 0; i < SDI_COEFFICIENTS; i++)
        sdiOutWrite(instance->deviceId, instance->baseAddress, SDI_ANTI_FLICKER + i,
                    (uint16_t)antiFlickerCoefficients[level][i]);
}

static void sdiBridgeOutFlywheel(deviceSubmoduleInstance *instance)
{
    sdiOutState_t *state = (sdiOutState_t *)instance->privateState;
    // 1 follows the input, 0 follows genlock; the value comes from the last probe format change.
    uint32_t value = state->followInput ? 1 : 0;
    if (value == state->flywheel)
        return;
    state->flywheel = value;
    SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Head %d Changing BridgeOut Flywheel to %d (0=FollowGenlock,1=followInput)",
            (int)instance->head, (int)value);
    sdiOutWrite(instance->deviceId, instance->baseAddress, SDI_FLYWHEEL, (uint16_t)value);
}

/* The fpgaProbeRecord copy: 16 bytes, then one 16-bit word per head (non-zero: the bridge follows the input). */
static void sdiProbeFormatChanged(deviceSubmoduleInstance *instance, const layoutEventInfo *event)
{
    // Bytes 16 + 2 x head hold this head's word; head 2, for example, reads bytes 20-21 and needs
    // an event of at least 22 bytes.
    enum { PROBE_HEAD_WORDS = 16 };
    sdiOutState_t *state = (sdiOutState_t *)instance->privateState;
    uint16_t word = 0;
    // Missing or short event data leaves the word 0, so the bridge follows genlock.
    if (event->eventData && event->eventSize >= PROBE_HEAD_WORDS + 2 * (instance->head + 1))
        memcpy(&word, (const uint8_t *)event->eventData + PROBE_HEAD_WORDS + 2 * instance->head, 2);
    state->followInput = word != 0;
    // Written only if the follow-input choice changed.
    sdiBridgeOutFlywheel(instance);
}

/* The raster the phase moves in. */
struct sdiRaster_t {
    // Active width, total pixel clocks per line and total lines of the frame the phase is placed
    // in.
    uint32_t activeWidth, lineLength, lines;
};

static sdiRaster_t sdiRasterOf(int rotated, uint32_t rate)
{
    int at5000 = rate == SYSTEM_FRAME_RATE_5000;
    // Rotated: 2400 active, 2970 or 2475 per line, 1000 lines; unrotated: 1920 active, 2640 or
    // 2200 per line, 1125 lines.
    if (rotated)
        return {2400, at5000 ? 2970u : 2475u, 1000};
    return {1920, at5000 ? 2640u : 2200u, 1125};
}

/* Reports a head's new output to the NqAsi side: format, error and latency in pixels (CPU order). */
static void sdiReportNqAsi(const deviceSubmoduleInstance *instance)
{
    const sdiOutState_t *state = (const sdiOutState_t *)instance->privateState;
    // Zero-filled, so bytes 4 and 9-12 stay zero.
    uint8_t record[NQASI_RECORD_SIZE] = {};
    // The mask drops the 1080i and vload-up bits, leaving the format code.
    uint16_t format = (uint16_t)(state->format & SDI_FORMAT_CODE_MASK);
    // The phase field is always 1; latency is the delay in pixel clocks that the last kept delay
    // removed.
    uint32_t phase = 1, latencyPixels = state->delay;
    record[0] = (uint8_t)instance->head;
    memcpy(record + 1, &format, 2);
    record[3] = (uint8_t)state->colourBars;
    memcpy(record + 5, &phase, 4);
    memcpy(record + 13, &latencyPixels, 4);
    platformNqAsiCardTx(sdiOutSubmodule.category, NQASI_KIND_SDI_OUTPUT, instance->head, record);
}

// Moves the output phase earlier by the processing delay and keeps the result only when it lands
// in range; returns 0 when kept and 1 when refused, with no state changed. Example, unrotated
// 1080i at 59.94: T 2200, L 1125, d 4518; hload 195, vload 2 give p -2123, then 2472877, so newV
// 1125 and newH 77, and vLoadUp is set.
int layoutManagerSdiOutDelayTheOutput(deviceSubmoduleInstance *instance, layoutEventInfo *event, uint32_t hload, uint32_t vload)
{
    sdiOutState_t *state = (sdiOutState_t *)instance->privateState;
    uint32_t head = instance->head;
    const headResolution_t &r = event->headRecord->resolution;
    uint32_t rate = sdiSystemFrameRate(head);
    int rotated = r.rotation != ROTATION_UNROTATED;
    sdiRaster_t raster = sdiRasterOf(rotated, rate);
    uint32_t T = raster.lineLength, L = raster.lines, W = raster.activeWidth;
    // Valid inputs: vload 1..L and hload 0..T-1.
    if (vload < 1 || vload > L || hload > T - 1) {
        SDI_LOG(LOG4C_PRIORITY_ERROR,
                "SDI-OUT: %s: Input arguments are out of range. Not changing output delay. Head %d, vload=%d (min 1, "
                "max %d), hLoad=%d (min 0, max %d)",
                __func__, (int)head, (int)vload, (int)L, (int)hload, (int)(T - 1));
        return 1;
    }
    /* The processing delay in pixel clocks, doubled for 1080i. */
    int at5000 = rate == SYSTEM_FRAME_RATE_5000;
    // Truncated to whole pixel clocks: 2259 at 59.94 (2200 x 1.027) and 2692 at 50 (2640 x 1.02),
    // taken from the unrotated line length even for rotated heads.
    uint32_t d = (uint32_t)(at5000 ? 2640 * 1.02 : 2200 * 1.027);
    int interlaced = sdiOutputOf(sdiResolution(head, r), r) == SDI_1080I;
    if (interlaced)
        d *= 2;
    // 64-bit so the frame length and the signed position cannot overflow.
    int64_t frame = (int64_t)L * T;
    // Position of the requested phase from the frame start, less the delay; adding whole frames
    // brings a negative value back into the frame.
    int64_t p = (int64_t)hload + (int64_t)(vload - 1) * T - d;
    while (p < 0)
        p += frame;
    p %= frame;
    // Adding T before the division makes the line number 1-based again: newV = p / T + 1, newH = p
    // % T.
    uint32_t newV = (uint32_t)((p + T) / T);
    uint32_t newH = (uint32_t)((p + T) % T);
    // Margin examples with W 1920 and T 2200: 1915 becomes 1910, 1920 and 1925 become 1930, 2195
    // becomes 2190.
    uint32_t adjusted = newH;
    /* Keep the phase out of the 10 pixel clocks around the end of the active line and of the line. */
    if (adjusted + SDI_HLOAD_MARGIN > W && adjusted < W + SDI_HLOAD_MARGIN)
        adjusted = adjusted < W ? W - SDI_HLOAD_MARGIN : W + SDI_HLOAD_MARGIN;
    else if (adjusted + SDI_HLOAD_MARGIN > T)
        adjusted = T - SDI_HLOAD_MARGIN;
    if (adjusted != newH) {
        SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Head %d, %s: hload needed adjusting. It was %d, now its %d.", (int)head,
                __func__, (int)newH, (int)adjusted);
        newH = adjusted;
    }
    // Checked again after the margin moved the horizontal load.
    if (newV < 1 || newV > L || newH > T - 1) {
        SDI_LOG(LOG4C_PRIORITY_ERROR,
                "SDI-OUT: Head %d, %s: Calculated hload vload values are out of range. Not changing output delay. "
                "vload=%d (min 1, max %d), hLoad=%d (min 0, max %d). Tried to remove %f lines from vload %d, hload %d.",
                (int)head, __func__, (int)newV, (int)L, (int)newH, (int)(T - 1), (double)d / T, (int)vload, (int)hload);
        return 1;
    }
    SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Head %d, %s: Old vload = %d, hload = %d. New vload = %d, hload = %d.",
            (int)head, __func__, (int)vload, (int)hload, (int)newV, (int)newH);
    // The new loads and delay are kept only after both range checks passed.
    state->hLoad = newH;
    state->vLoad = newV;
    state->delay = d;
    // vLoadUp marks a phase that moved to a later line number, which happens when the delay
    // wrapped back into the previous frame; only interlaced front heads use it.
    state->vLoadUp = sdiFrontHead(instance) && interlaced && newV > vload;
    // Format set-up runs again so the vload-up bit follows the new vLoadUp.
    sdiFormatSetUp(instance, event);
    // Only heads 0 and 1 report to NqAsi.
    if (sdiOwnsStatus(instance))
        sdiReportNqAsi(instance);
    return 0;
}

/* The phase set-up: the default loads of the head's output, then the delay core. */
static void sdiOutputDelay(deviceSubmoduleInstance *instance, layoutEventInfo *event)
{
    // Starts each time from the head's default loads, not from the last kept loads, so repeated
    // applies do not stack the delay.
    sdiOutState_t *state = (sdiOutState_t *)instance->privateState;
    uint32_t head = instance->head;
    const headLayoutRecord *record = event->headRecord;
    const headResolution_t &r = record->resolution;
    uint32_t rate = sdiSystemFrameRate(head);
    sdiResolution_t resolution = sdiResolution(head, r);
    // 720p and unsupported resolutions are not progressive, so they take the 1080i defaults of
    // their rotation and rate.
    int progressive = resolution == RESOLUTION_1080 && r.sdiRes == 2;
    if (resolution == RESOLUTION_720P)
        SDI_LOG(LOG4C_PRIORITY_ERROR,
                "SDI-OUT: Error, Head %d Output resolution is not 1080. Will load HLoad and Vload defaults for 1080i.",
                (int)head);
    else if (resolution == RESOLUTION_UNSUPPORTED)
        SDI_LOG(LOG4C_PRIORITY_ERROR,
                "SDI-OUT: Head %d Output resolution not supported. Will load HLoad and Vload defaults for 1080i.",
                (int)head);
    // Example: a rotated head at 50 Hz with 1080p output takes index 1 + 2 + 4 = 7.
    uint32_t index = (r.rotation != ROTATION_UNROTATED ? 1 : 0) + (rate == SYSTEM_FRAME_RATE_5000 ? 2 : 0) +
                     (progressive ? 4 : 0);
    /* The default loads are kept for the eight formats of the index; the delay stays for any other. */
    if (index >= SDI_FORMAT_INDEXES) {
        // Logged and left with no delay change.
        SDI_LOG(LOG4C_PRIORITY_ERROR, "SDI-OUT: Head Output Format Index %d not supported", (int)index);
        return;
    }
    uint32_t hload = state->hLoads[index], vload = state->vLoads[index];
    SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Head %d setting SDI-Out phase processing Delay=%d, hload=%d, vLoad=%d, "
                                 "mv_delay=%d",
            (int)head, (int)record->attributes.processingDelay, (int)hload, (int)vload, (int)record->audioDelay);
    // The return value is not checked here; a refused delay leaves the state as it was.
    layoutManagerSdiOutDelayTheOutput(instance, event, hload, vload);
}

static int sdiOutInit(deviceSubmoduleInstance *instance, layoutEventInfo *event, const layoutHeadList *list)
{
    (void)event;
    (void)list;
    // The slot decides which hLoad row and vLoad changes the head gets.
    uint32_t head = instance->head, slot = platformGetCardSlotIndex();
    /* OUT_STATUS answers read the heads' records through this reader. */
    strataRegisterHeadStatusReader(sdiOutGetHeadStatus);
    SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Initializing head %d instance with vLoad hLoad values of kvr card %d.",
            (int)head, (int)slot);
    if (head >= SDI_HEADS) {
        SDI_LOG(LOG4C_PRIORITY_ERROR,
                "SDI-OUT: Head %d not supported!!! This sub-module only supports a max of %d Heads in the system.",
                (int)head, SDI_HEADS);
        // A null state makes sdiOutProcess ignore every event for this instance.
        instance->privateState = nullptr;
        return 1;
    }
    if (slot >= SDI_REAR_SLOTS) {
        SDI_LOG(LOG4C_PRIORITY_ERROR,
                "SDI-OUT: Rear Slot %d not supported!!! This sub-module only supports a max of %d Cards in the system.",
                (int)slot, SDI_REAR_SLOTS);
        // An out-of-range slot takes the loads of slot index 0.
        slot = 0;
    }
    sdiOutState_t *state = &sdiOutStates[head];
    instance->privateState = state;
    // Zeroes events, followInput, colourBars, vLoadUp and delay before the shadows are set to
    // SHADOW_UNSET.
    memset(state, 0, sizeof *state);
    state->flywheel = state->pattern = state->merge = state->antiFlicker = SHADOW_UNSET;
    state->format = state->rotationFormat = SHADOW_UNSET;
    // Slots 0 and 1 share row 0; slot k from 2 up takes row k - 1, so slot 3 takes the row
    // starting with 1296.
    const uint16_t *hLoads = defaultHLoads[slot <= 1 ? 0 : slot - 1];
    for (int i = 0; i < SDI_FORMAT_INDEXES; i++) {
        uint16_t v = defaultVLoads[i];
        // Applies the vLoad changes listed in the table's comment.
        if (slot <= 1 && (head == 1 || head == 3) && (v == 966 || v == 971))
            v = (uint16_t)(v - 1);
        if (slot == 5 && head == 0 && (v == 2 || v == 1121))
            v = (uint16_t)(v + 1);
        state->vLoads[i] = v;
        state->hLoads[i] = hLoads[i];
    }
    // The loads in use start at format index 0 until a delay is kept.
    state->hLoad = state->hLoads[0];
    state->vLoad = state->vLoads[0];
    // Heads 0 and 1 start from an empty status record carrying their head id.
    if (head < SDI_STATUS_HEADS) {
        memset(&sdiOutStatus[head], 0, sizeof sdiOutStatus[head]);
        sdiOutStatus[head].headId = (uint8_t)head;
    }
    return 0;
}

static int sdiOutProcess(deviceSubmoduleInstance *instance, layoutEventInfo *event, const void *data)
{
    (void)data;
    sdiOutState_t *state = (sdiOutState_t *)instance->privateState;
    // Heads refused by sdiOutInit have no state and do nothing.
    if (!state)
        return 0;
    // Event bits collect here until a head apply or forced layout uses and clears them.
    state->events |= event->headEvent;
    switch (event->headEvent) {
    case FORCE_LAYOUT_EVENT:
        // Forced layout writes everything: merge and anti-flicker, flywheel, format, then the
        // phase, which runs format set-up again.
        sdiMergeSetUp(instance, event);
        sdiBridgeOutFlywheel(instance);
        sdiFormatSetUp(instance, event);
        state->events = 0;
        sdiOutputDelay(instance, event);
        break;
    case HEAD_APPLY_EVENT: {
        // An apply with no resolution or attribute change since the last one writes nothing and
        // leaves the collected bits.
        uint32_t events = state->events;
        if (!(events & (HEAD_RESOLUTION_EVENT | HEAD_ATTRIBUTES_EVENT)))
            break;
        /* A resolution and attributes changed in one layout: both are applied. */
        if (events & HEAD_RESOLUTION_EVENT)
            sdiFormatSetUp(instance, event);
        if (events & HEAD_ATTRIBUTES_EVENT)
            sdiMergeSetUp(instance, event);
        // Cleared before the phase set-up, which does not read the bits.
        state->events = 0;
        sdiOutputDelay(instance, event);
        break;
    }
    case TARGET_SPECIFIC_EVENT:
        if (event->target == TARGET_PROBE_FORMAT_CHANGE_EVENT) {
            sdiProbeFormatChanged(instance, event);
        } else if (event->target == GENLOCK_SYSTEM_FRAME_RATE_EVENT) {
            SDI_LOG(LOG4C_PRIORITY_INFO, "SDI-OUT: Head %d GENLOCK_SYSTEM_FRAME_RATE_EVENT frame rate: %d)",
                    (int)instance->head, (int)layoutManagerOutputSystemFrameRate());
            sdiFormatSetUp(instance, event);
            sdiOutputDelay(instance, event);
        }
        break;
    default:
        break;
    }
    return 0;
}

// Registers the name, init and process functions, the head events and the target events this
// submodule takes.
deviceSubmodule sdiOutSubmodule = {"Ulm-2-sdiOut", sdiOutInit, sdiOutProcess, HEAD_LAYOUT_EVENTS | HEAD_ATTRIBUTES_EVENT,
                                   TARGET_PROBE_FORMAT_CHANGE_EVENT | GENLOCK_SYSTEM_FRAME_RATE_EVENT |
                                       GENLOCK_CHANGED_EVENT,
                                   nullptr};
