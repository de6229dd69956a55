/*
 * The HDR 3D-LUT generator sub-module "hdr3DLutGen" of the layout manager:
 * keeps the HDR calibration of the nine video inputs and of the four managed
 * heads, follows which scaler shows which input on which head, decides per
 * 3D-LUT instance between bypass and a generated table, computes and uploads
 * the table (hdrLutDevice.cpp), writes the heads' VPID and reports what it
 * applied. Layout thread only; one state for the four instances.
 *
 * Head records are kept by managed head: a calibration addressed to (slot,
 * head id) lands on the managed head the layout manager's remapper gives for
 * that pair, so that the resolution path, the head-change path and the video
 * tables of one physical head all read the same record on either card.
 */
#include "hdrManager/hdrManagerPrivate.h"

#include "layoutManager/layoutManager.h"
#include "platform/platform.h"

#include <cstring>

// Sends every message to the log4c category held in hdr3DLutGen.category, which each init call
// copies from the sub-module descriptor. A message logged before the first init goes to whatever
// category the state holds at that point.
#define HDR_LOG(priority, ...) log4c_category_log(hdr3DLutGen.category, priority, __VA_ARGS__)

// SDI_RES_1080P is compared with a head record's sdiRes, where processHeadResolutionEvent names 0,
// 1 and 2 as 720p, 1080i and 1080p. SLOT_CARD_A and SLOT_CARD_B are compared with the slot id from
// platformGetQvsVideoSlotId. The four *_DEFAULT values seed setDefaults, and SCALER_FORMAT_NONE is
// the inputFormat given to a scaler that has been reset.
enum {
    LOG_300 = 300,
    LOG_400 = 400,
    SDI_RES_1080P = 2,
    SLOT_CARD_A = 4,
    SLOT_CARD_B = 5,
    DPS_DEVICE = 3,
    FSM_DEVICE = 1,
    INPUT_NITS_DEFAULT = 1000,
    HEAD_MAX_CLL_DEFAULT = 10000,
    HEAD_MAX_FALL_DEFAULT = 400,
    HEAD_DIFFUSE_WHITE_DEFAULT = 203,
    SCALER_FORMAT_NONE = 0xFFFF,
    TIMER_VALIDATE = 1,
};

// One shared state serves all four instances. It holds the input and head calibrations, the scaler
// map copied from the last resource-manager result, the table buffers, the operation being
// programmed, the genlock frame rate and one event word per managed head.
hdr3DLutGenState_t hdr3DLutGen;

/* The instance of head 0, which serves the queued maintenance work. */
static deviceSubmoduleInstance *maintenanceInstance;

// Checks the value against the table's count before indexing, so an out-of-range enum value from a
// record or a log call gives "UNKNOWN" instead of reading past the table. Each caller passes its
// own table's element count, which must match the table's length.
static const char *nameOf(const char *const *names, uint32_t count, uint32_t value)
{
    return value < count ? names[value] : "UNKNOWN";
}

// Indexes the names by the raw value: for example 2 gives "PQ" and 7 gives "UNKNOWN".
const char *hdrManagerTransferName(uint32_t value)
{
    static const char *const names[] = {"SDR_TV", "HLG", "PQ", "SLog3", "IDENTITY"};
    return nameOf(names, 5, value);
}

const char *hdrManagerGamutName(uint32_t value)
{
    static const char *const names[] = {"Rec_709_601", "Rec_2020", "S_Gamut3"};
    return nameOf(names, 3, value);
}

const char *hdrManagerModelName(uint32_t value)
{
    static const char *const names[] = {"Y_Cb_Cr", "ICtCp"};
    return nameOf(names, 2, value);
}

const char *hdrManagerRangeName(uint32_t value)
{
    static const char *const names[] = {"FULL_RANGE", "NARROW_RANGE"};
    return nameOf(names, 2, value);
}

const char *hdrManagerModeName(uint32_t value)
{
    static const char *const names[] = {"PASSTHROUGH", "AUTO", "FORCE"};
    return nameOf(names, 3, value);
}

const char *hdrManagerInstanceTypeName(uint32_t type)
{
    static const char *const names[] = {"HDR_VIDEO_INSTANCE", "HDR_HEAD_INSTANCE"};
    return nameOf(names, 2, type);
}

/*
 * The one place the VPID's frame rate is read: the rate of the last
 * GENLOCK_SYSTEM_FRAME_RATE_EVENT, 0 before the first (a VPID written then
 * carries the picture rate of any rate other than 59.94 Hz).
 */
uint16_t hdrManagerSystemFrameRate(void)
{
    return hdr3DLutGen.systemFrameRate;
}

/* ---- defaults and validation ---- */

static void setDefaults(void)
{
    // A fresh input gets its own index in its second field, PASSTHROUGH mode, PQ, Rec_2020, 1000
    // nits and narrow range. Because of the PASSTHROUGH mode, its scalers are bypassed until a
    // calibration selects AUTO or FORCE.
    for (uint32_t i = 0; i < HDR_VIDEO_INPUTS; i++)
        hdr3DLutGen.inputs[i] = {0, (uint8_t)i, PASSTHROUGH, PQ, Rec_2020, Y_Cb_Cr, INPUT_NITS_DEFAULT, NARROW_RANGE,
                                 {0, 0, 0}};
    // A fresh head is SDR_TV and Rec_709_601, so the head paths bypass its instance. Its second
    // field gets h % 2, so managed heads 0 and 2 get 0, and heads 1 and 3 get 1.
    for (uint32_t h = 0; h < HDR_LOGICAL_HEADS; h++)
        hdr3DLutGen.heads[h] = {0,       (uint8_t)(h % 2),      SDR_TV, Rec_709_601, Y_Cb_Cr, NARROW_RANGE,
                                HEAD_MAX_CLL_DEFAULT, HEAD_MAX_FALL_DEFAULT, HEAD_DIFFUSE_WHITE_DEFAULT};
    // Value-initialising the scaler leaves enable at 0, so processHdrInputChangeEvent skips it
    // until a resource-manager result copies in a real map.
    for (scalerInfo_t &s : hdr3DLutGen.scalers) {
        s = scalerInfo_t();
        s.inputFormat = SCALER_FORMAT_NONE;
    }
}

// Checks the fields in order and stops at the first bad one: the comma expression logs the error
// and then returns 0. It returns 1 only when every check passes. videoInput is used only for
// logging here; processHdrInputCalibration checks it as an index first.
int hdrIsValidInputCalibration(const hdrInputCalibration_t *r, log4c_category_t *category)
{
    const char *fn = __func__;
    int input = r->videoInput;
    if (r->inputMode > FORCE)
        return log4c_category_log(category, LOG_300, "%s Bad HDR Calibration Parameter for Video Input %d: HDR Mode %d, Mode value must be "
                                "in this range [%d,%d]",
                       fn, input, r->inputMode, 0, 3),
               0;
    if (r->transferFunction > IDENTITY)
        return log4c_category_log(category, LOG_300, "%s Bad HDR Calibration Parameter for Video Input %d: HDR inputTransferFunction %d, "
                                "inputTransferFunction value must be in this range [%d,%d]",
                       fn, input, r->transferFunction, 0, 5),
               0;
    if (r->colorGamut > S_Gamut3)
        return log4c_category_log(category, LOG_300, "%s Bad HDR Calibration Parameter for Video Input %d: HDR Color Gamut %d, Color Gamut "
                                "value must be in this range [%d,%d]",
                       fn, input, r->colorGamut, 0, 3),
               0;
    if (r->colorModel > ICtCp)
        return log4c_category_log(category, LOG_300, "%s Bad HDR Calibration Parameter for Video Input %d: HDR Color Model %d,  Color Model "
                                "value must be in this range [%d,%d]",
                       fn, input, r->colorModel, 0, 2),
               0;
    // The limits are inclusive: 1 and 10000 pass, while 0 and 10001 are rejected.
    if (r->nits < 1 || r->nits > 10000)
        return log4c_category_log(category, LOG_300, "%s Bad HDR Calibration Parameter for Video Input %d: HDR input maxCll %d, input maxCll "
                                "value must be in this range [%d,%d]",
                       fn, input, r->nits, 1, 10000),
               0;
    if (r->range > NARROW_RANGE)
        return log4c_category_log(category, LOG_300, "%s Bad HDR Calibration Parameter for Video Input %d: HDR range %d, range value must "
                                "be in this range [%d,%d]",
                       fn, input, r->range, 0, 2),
               0;
    return 1;
}

// Same stop-at-first-failure pattern as the input check, returning 1 only when all pass. The
// head's color gamut is not checked here.
int hdrIsValidHeadCalibration(const hdrHeadCalibration_t *r, log4c_category_t *category)
{
    const char *fn = __func__;
    uint8_t t = r->transferFunction;
    // Only SDR_TV, HLG, PQ and IDENTITY are accepted, so an SLog3 head, or any value outside those
    // four, is rejected.
    if (t != SDR_TV && t != HLG && t != PQ && t != IDENTITY)
        return log4c_category_log(category, LOG_300, "%s Bad Head HDR Calibration Parameter: HDR outputTransferFunction %d", fn, t), 0;
    if (r->colorModel > ICtCp)
        return log4c_category_log(category, LOG_300, "%s Bad Head HDR Calibration Parameter: HDR Color Model %d, Color Model value must be "
                                "in this range [%d,%d]",
                       fn, r->colorModel, 0, 2),
               0;
    if (r->diffuseWhite < 1 || r->diffuseWhite > 400)
        return log4c_category_log(category, LOG_300, "%s Bad Head HDR Calibration Parameter: Rx HDR diffuseWhite value %d, diffuseWhite "
                                "value must be in this range [%d,%d]",
                       fn, r->diffuseWhite, 1, 400),
               0;
    // Any range other than NARROW_RANGE is rejected, including FULL_RANGE.
    if (r->range != NARROW_RANGE)
        return log4c_category_log(category, LOG_300, "%s Bad Head HDR Calibration Parameter: Rx HDR range %d, HDR head range is a fixed "
                                "value equal to NARROW_RANGE (1)",
                       fn, r->range),
               0;
    if (r->maxCll < 1 || r->maxCll > 10000)
        return log4c_category_log(category, LOG_300, "%s Bad Head HDR Calibration Parameter: HDR maxCll %d, maxCll value must be in this "
                                "range [%d,%d]",
                       fn, r->maxCll, 1, 10000),
               0;
    if (r->maxFall < 1 || r->maxFall > 10000)
        return log4c_category_log(category, LOG_300, "%s Bad Head HDR Calibration Parameter: HDR maxFall %d, maxFall value must be in this "
                                "range [%d,%d]",
                       fn, r->maxFall, 1, 10000),
               0;
    return 1;
}

/* ---- tables ---- */

static hdr3DLutParams_t videoParams(uint32_t input, uint32_t head)
{
    // Builds the generator parameters for an input shown on a head, with the input as source and
    // the head as destination. Neither index is bounds-checked, so callers must pass input <
    // HDR_VIDEO_INPUTS and head < HDR_LOGICAL_HEADS. Fields not set here stay zero from the
    // initializer.
    const hdrInputCalibration_t &in = hdr3DLutGen.inputs[input];
    const hdrHeadCalibration_t &out = hdr3DLutGen.heads[head];
    hdr3DLutParams_t p = {};
    p.gridSize = HDR_3DLUT_GRID_SIZE;
    p.bitDepth = HDR_3DLUT_BIT_DEPTH;
    p.inputColorGamut = in.colorGamut;
    p.inputTransferFunction = in.transferFunction;
    p.inputRange = in.range;
    p.inputNits = in.nits;
    p.outputTransferFunction = out.transferFunction;
    // The source reference white is 180 for an SLog3 input and 100 for every other transfer
    // function.
    p.inputReferenceWhite = in.transferFunction == SLog3 ? 180.0 : 100.0;
    p.outputColorGamut = out.colorGamut;
    p.outputDiffuseWhite = out.diffuseWhite;
    p.outputRange = out.range;
    p.outputMaxCll = out.maxCll;
    p.outputMaxFall = out.maxFall;
    return p;
}

/* The head table converts the head's SDR picture; its MaxCLL is also kept in the head's record. */
static hdr3DLutParams_t headParams(uint32_t head)
{
    hdrHeadCalibration_t &out = hdr3DLutGen.heads[head];
    hdr3DLutParams_t p = {};
    p.gridSize = HDR_3DLUT_GRID_SIZE;
    p.bitDepth = HDR_3DLUT_BIT_DEPTH;
    p.inputColorGamut = Rec_709_601;
    p.inputTransferFunction = SDR_TV;
    p.inputRange = FULL_RANGE;
    p.inputNits = INPUT_NITS_DEFAULT;
    p.outputTransferFunction = out.transferFunction;
    p.inputReferenceWhite = 100.0;
    p.outputColorGamut = out.colorGamut;
    p.outputDiffuseWhite = out.diffuseWhite;
    p.outputRange = FULL_RANGE;
    // Derives MaxCLL from the output transfer function: 10000 for SDR_TV or PQ, and 1000
    // otherwise. For example, an HLG or IDENTITY head gets 1000.
    p.outputMaxCll = out.transferFunction == SDR_TV || out.transferFunction == PQ ? 10000 : 1000;
    p.outputMaxFall = out.maxFall;
    // Writes the derived value back over the calibrated maxCll. Any later reader of this head's
    // record, including videoParams for the head's scalers, therefore sees 10000 or 1000 rather
    // than the calibrated value.
    out.maxCll = (uint16_t)p.outputMaxCll;
    return p;
}

// Generates the table for hdr3DLutGen.current, which hdrManagerMakeCurrent must set first. It
// returns 0 on success and 6 if the params or the buffer are missing, the range check fails or the
// generator reports an error. After a generator error the buffer is still filled from the codes,
// but the 6 makes createAndProgram skip the upload.
int createThe3DLUT(uint8_t *table)
{
    const hdrCurrentOperation_t &c = hdr3DLutGen.current;
    if (!c.params || !table)
        return 6;
    const hdr3DLutParams_t &p = *c.params;
    HDR_LOG(LOG4C_PRIORITY_DEBUG, "%s: called for 3DLut type %s, instance number %d", __func__,
            hdrManagerInstanceTypeName(c.type), (int)c.instance);
    // Only the gamut and the two ranges are checked here; the transfer functions come from records
    // already accepted by the calibration checks.
    if (p.inputColorGamut > S_Gamut3 || p.inputRange > NARROW_RANGE || p.outputRange > NARROW_RANGE) {
        HDR_LOG(LOG4C_PRIORITY_ERROR,
                "Error: createThe3DLUT function call failed because the 3DLut parameters range checking did not pass "
                "input transfer function %s, inputColorGamut %d (support only Rec_709_601(0) or Rec_2020(1) or "
                "S_Gamut3(2)), inputRange %d (support only Narrow (%d) or Wide (%d), output transfer function %s, "
                "outputColorGamut %d (support only Rec_709_601 (0)), outputRange %d (support only Narrow (%d))",
                hdrManagerTransferName((uint32_t)p.inputTransferFunction), p.inputColorGamut, p.inputRange, NARROW_RANGE,
                FULL_RANGE, hdrManagerTransferName((uint32_t)p.outputTransferFunction), p.outputColorGamut, p.outputRange,
                NARROW_RANGE);
        return 6;
    }
    HDR_LOG(LOG4C_PRIORITY_DEBUG,
            "%s: Going to create a 3DLut with these HDR parameters: input transfer function %s, inputColorGamut %s, "
            "inputColorModel %s, inputRange %s, Nits %d, output transfer function %s, outputColorGamut %s, "
            "outputColorModel %s, outputRange %s.",
            __func__, hdrManagerTransferName((uint32_t)p.inputTransferFunction), hdrManagerGamutName((uint32_t)p.inputColorGamut),
            hdrManagerModelName((uint32_t)p.inputColorModel), hdrManagerRangeName((uint32_t)p.inputRange), p.inputNits,
            hdrManagerTransferName((uint32_t)p.outputTransferFunction), hdrManagerGamutName((uint32_t)p.outputColorGamut),
            hdrManagerModelName((uint32_t)p.outputColorModel), hdrManagerRangeName((uint32_t)p.outputRange));
    // Being static keeps the HDR_3DLUT_WORDS array off the stack, but it also means this function
    // must not run twice at once, which fits the layout-thread-only use.
    static uint16_t codes[HDR_3DLUT_WORDS];
    // Clearing both buffers on every call means a failed generator run leaves zeros, not codes
    // from the previous table.
    memset(codes, 0, sizeof codes);
    memset(table, 0, HDR_3DLUT_BYTES);
    int result = 0;
    if (create3DLUT(&p, codes) != 0) {
        HDR_LOG(LOG4C_PRIORITY_ERROR,
                "Error: The function create3DLUT() returned with errors!!! The 3D Lut type %s, instance number %d may "
                "be corrupted.",
                hdrManagerInstanceTypeName(c.type), (int)c.instance);
        result = 6;
    }
    /* The FPGA takes each code in bits 5-14 of a big-endian word. */
    for (int w = 0; w < HDR_3DLUT_WORDS; w++) {
        // For example, a code of 0x3FF becomes 0x7FE0 and is stored as 0x7F then 0xE0. The mask
        // drops any bits shifted past bit 15.
        uint16_t word = (uint16_t)((codes[w] << 5) & 0xFFFF);
        table[2 * w] = (uint8_t)(word >> 8);
        table[2 * w + 1] = (uint8_t)word;
    }
    return result;
}

/*
 * Computes and uploads the current instance's table. A table that cannot be
 * computed is not uploaded, and the instance is bypassed: the table it holds
 * was made for another input or calibration, and converting with it would
 * show the picture wrongly. 0 uploaded, 1 bypassed.
 */
static int createAndProgram(uint8_t *table)
{
    // Uploads the table via programHdr3DLutDataInstance, which works on the same current
    // operation, only when generation returned 0.
    if (createThe3DLUT(table) == 0) {
        programHdr3DLutDataInstance();
        return 0;
    }
    const hdrCurrentOperation_t &c = hdr3DLutGen.current;
    HDR_LOG(LOG4C_PRIORITY_ERROR,
            "Error: 3DLut type %s, instance number  %d creation failed, therefore the programming of this 3DLut "
            "instance will be discarded!!!",
            hdrManagerInstanceTypeName(c.type), (int)c.instance);
    HDR_LOG(LOG4C_PRIORITY_ERROR, "%s: Setting HDR 3DLut instance type %s, instance number %d in Bypass Mode!",
            __func__, hdrManagerInstanceTypeName(c.type), (int)c.instance);
    setHdr3DLutInstanceInByPassMode(1);
    return 1;
}

// Compares only transfer function, gamut and range, so an input that differs from the head only in
// color model or nits still counts as a match and is bypassed.
static int inputMatchesHead(uint32_t input, uint32_t head)
{
    const hdrInputCalibration_t &in = hdr3DLutGen.inputs[input];
    const hdrHeadCalibration_t &out = hdr3DLutGen.heads[head];
    return in.transferFunction == out.transferFunction && in.colorGamut == out.colorGamut && in.range == out.range;
}

// Reports input-only feedback, passing the address of the by-value copy of the index.
static void reportInput(uint32_t input, const hdr3DLutParams_t *params, uint32_t bypass)
{
    updateHDRAppliedParamatersFeedback(&input, nullptr, nullptr, params, bypass);
}

// Reports against the head the scaler map gives for this scaler, with nullptr for the input.
static void reportScaler(uint32_t scaler, const hdr3DLutParams_t *params, uint32_t bypass)
{
    uint32_t head = hdr3DLutGen.scalers[scaler].head;
    updateHDRAppliedParamatersFeedback(nullptr, &head, &scaler, params, bypass);
}

// The format must take a string and then three ints: the function, the input, its mode and the
// scaler. It makes the scaler current without params, bypasses it and reports both the input and
// the scaler as bypassed with no params.
static void bypassPassthroughScaler(uint32_t scaler, uint32_t input, const char *format)
{
    HDR_LOG(LOG4C_PRIORITY_INFO, format, __func__, (int)input, (int)hdr3DLutGen.inputs[input].inputMode, (int)scaler);
    hdrManagerMakeCurrent(HDR_VIDEO_INSTANCE, scaler, hdr3DLutGen.scalers[scaler].head, input, nullptr);
    setHdr3DLutInstanceInByPassMode(1);
    reportInput(input, nullptr, 1);
    reportScaler(scaler, nullptr, 1);
}

/*
 * Regenerates the video instance of a scaler from its input and head: when
 * the input already has the head's format the instance is bypassed and no
 * table is computed; one whose table cannot be computed is bypassed and
 * reported so. An input in passthrough is bypassed too: a calibration
 * change only bypasses it, while a head apply first computes and uploads the
 * input's table, so that the instance holds the conversion the scaler's
 * report names. Reports what it applied.
 */
static void applyVideoInstance(uint32_t scaler, const char *passthroughFormat, int headApply)
{
    // The modulo keeps the head a valid heads[] index. The input is not checked here; both callers
    // skip inputs at or above HDR_VIDEO_INPUTS before calling.
    const scalerInfo_t &s = hdr3DLutGen.scalers[scaler];
    uint32_t input = s.inputNb, head = s.head % HDR_LOGICAL_HEADS;
    int passthrough = hdr3DLutGen.inputs[input].inputMode == PASSTHROUGH;
    // On the calibration-change path, a passthrough input is only bypassed: no table is computed
    // and no params are reported.
    if (passthrough && !headApply) {
        bypassPassthroughScaler(scaler, input, passthroughFormat);
        return;
    }
    hdr3DLutParams_t params = videoParams(input, head);
    hdrManagerMakeCurrent(HDR_VIDEO_INSTANCE, scaler, head, input, &params);
    // Starting from the passthrough flag means a head apply on a passthrough input reports bypass
    // even when a table was uploaded.
    uint32_t bypassed = (uint32_t)passthrough;
    if (inputMatchesHead(input, head)) {
        HDR_LOG(LOG4C_PRIORITY_INFO,
                "%s HDR head instance parameters %d match the input 3DLUT instance %d associated to this video input "
                "number %d,  therefore setting this input HDR 3DLut instance %d in Bypass Mode",
                __func__, (int)head, (int)scaler, (int)input, (int)scaler);
        setHdr3DLutInstanceInByPassMode(1);
    } else if (createAndProgram(hdr3DLutGen.tables[scaler]) != 0) {
        bypassed = 1;
    }
    // On a head apply the passthrough bypass is set after any upload, so the instance holds the
    // input's table but does not convert with it.
    if (passthrough) {
        HDR_LOG(LOG4C_PRIORITY_INFO, passthroughFormat, __func__, (int)input, (int)hdr3DLutGen.inputs[input].inputMode,
                (int)scaler);
        setHdr3DLutInstanceInByPassMode(1);
    }
    reportInput(input, &params, bypassed);
    reportScaler(scaler, &params, bypassed);
}

/* ---- events ---- */

static void processTargetSRMEvent(const layoutEventInfo *event, const void *data)
{
    // Ignores a missing result and any result whose head differs from the event's head.
    const sysResMngtResult_t *result = sysResMngtResultIn(event, data);
    if (!result || result->head != event->head)
        return;
    uint32_t kind = result->eventKind;
    // Only input-change, force-layout and apply results are handled; any other kind is logged and
    // dropped before the scaler map is touched.
    if (kind != SRM_KIND_INPUT_CHANGE && kind != SRM_KIND_FORCE_LAYOUT && kind != SRM_KIND_APPLY) {
        HDR_LOG(LOG_300, "%s processTargetSRMEvent called to process unsupported event 0x%x, head no %d", __func__,
                kind, (int)event->head);
        return;
    }
    // Replaces the whole scaler map before any window is processed. Later calibration changes
    // regenerate instances from this map, so it must be current before they arrive.
    memcpy(hdr3DLutGen.scalers, result->scalers, sizeof hdr3DLutGen.scalers);
    // Caps the loop at SRM_RESULT_WINDOWS, so if windowTotal is larger only the first
    // SRM_RESULT_WINDOWS entries are read.
    uint32_t count = result->windowTotal < SRM_RESULT_WINDOWS ? result->windowTotal : (uint32_t)SRM_RESULT_WINDOWS;
    HDR_LOG(LOG4C_PRIORITY_DEBUG, "%s head %d: %d windows", __func__, (int)event->head, (int)count);
    for (uint32_t i = 0; i < count; i++) {
        const windowInfo_t &w = result->windows[i];
        uint32_t s = w.scalerId;
        // If the scaler id is out of range or the scaler is disabled, the window is skipped. A
        // disabled scaler that is still in range is reported with no params and no bypass.
        if (s >= HDR_VIDEO_INSTANCES || !hdr3DLutGen.scalers[s].enable) {
            HDR_LOG(LOG4C_PRIORITY_DEBUG,
                    kind == SRM_KIND_INPUT_CHANGE
                        ? "%s This video 3DLut instance number %d is Invalid or Disabled; Discarding HDR processing for "
                          "this Win Id %d associated with Scaler Id %d, Scaler Id enable %d"
                        : "%s This video 3DLut instance number %d is Invalid or Disabled; Discarding HDR processing for "
                          "this window id %d that is associated to this scaler Id %d",
                    __func__, (int)s, (int)w.winId, (int)s,
                    s < HDR_VIDEO_INSTANCES ? (int)hdr3DLutGen.scalers[s].enable : 0);
            if (s < HDR_VIDEO_INSTANCES)
                reportScaler(s, nullptr, 0);
            continue;
        }
        uint32_t input = hdr3DLutGen.scalers[s].inputNb;
        // A scaler whose input number is outside the input table is skipped without a report.
        if (input >= HDR_VIDEO_INPUTS)
            continue;
        // On an input change only windows flagged as changed are touched. A passthrough input is
        // bypassed; any other input only has its report cleared, and its table is left as it is.
        if (kind == SRM_KIND_INPUT_CHANGE) {
            if (!w.windowConfigHasChanged)
                continue;
            if (hdr3DLutGen.inputs[input].inputMode == PASSTHROUGH)
                bypassPassthroughScaler(s, input,
                                        "%s HDR: Video Input %d mode %d is PassThrough(0=passthrough). Setting HDR "
                                        "3DLut instance number %d in Bypass Mode!");
            else
                reportScaler(s, nullptr, 0);
            continue;
        }
        // Force-layout and apply results regenerate every valid scaler with headApply set, so
        // passthrough inputs get their table uploaded before the bypass.
        applyVideoInstance(s,
                           "%s HDR: Video Input %d mode %d is PassThrough(0=Passthrough). Setting HDR 3DLut instance "
                           "number %d in Bypass Mode!",
                           1);
    }
}

// Scans every scaler and regenerates those that show this input on this head. enable must equal
// exactly 1. The comparison uses the raw scaler head, without the modulo that applyVideoInstance
// applies.
void processHdrInputChangeEvent(uint32_t input, uint32_t head)
{
    HDR_LOG(LOG4C_PRIORITY_DEBUG,
            "%s Called processHdrInputChangeEvent function to process input HDR calibration no %d, head no %d",
            __func__, (int)input, (int)head);
    for (uint32_t s = 0; s < HDR_VIDEO_INSTANCES; s++) {
        const scalerInfo_t &scaler = hdr3DLutGen.scalers[s];
        if (scaler.inputNb != input || scaler.enable != 1)
            continue;
        // A scaler showing the same input on another head is left unchanged, because its table
        // depends on that other head's calibration.
        if (scaler.head != head) {
            HDR_LOG(LOG4C_PRIORITY_DEBUG,
                    "%s Received HDR head instance parameters %d does not match the head instance %d [display head id "
                    "%d] parameters associated to this input 3DLUT instance %d and this video input number %d, "
                    "therefore no change for this input HDR 3DLut instance %d",
                    __func__, (int)head, (int)scaler.head, (int)scaler.head, (int)s, (int)input, (int)s);
            continue;
        }
        applyVideoInstance(s,
                           "%s HDR: Video Input %d mode %d is PassThrough(0=passthrough). Setting HDR 3DLut instance "
                           "number %d in Bypass Mode!",
                           0);
    }
}

static void processHdrInputCalibration(const layoutEventInfo *event, const void *data)
{
    // A missing or short payload is dropped silently, before anything is copied.
    if (!data || event->eventSize < sizeof(hdrInputCalibration_t))
        return;
    hdrInputCalibration_t record;
    memcpy(&record, data, sizeof record);
    HDR_LOG(LOG4C_PRIORITY_DEBUG,
            "%s: HDR input calibration: slot %d, input %d, mode %d, xfer fn %d, gamut %d, colorModel %d, nits %d, "
            "range %d",
            __func__, record.slotId, record.videoInput, record.inputMode, record.transferFunction, record.colorGamut,
            record.colorModel, record.nits, record.range);
    // videoInput is checked first because it is used as an index into inputs[] when the record is
    // stored.
    if (record.videoInput >= HDR_VIDEO_INPUTS || !hdrIsValidInputCalibration(&record, hdr3DLutGen.category)) {
        HDR_LOG(LOG4C_PRIORITY_ERROR, "%s: Received HDR Input Pcode Parameters are not valid, Discarding changes!",
                __func__);
        return;
    }
    /* Bytes 1-8: the kept copy's slot byte stays 0. */
    memcpy((uint8_t *)&hdr3DLutGen.inputs[record.videoInput] + 1, (const uint8_t *)&record + 1, 8);
    // Runs once per managed head; inside, each call touches only the scalers whose head matches.
    for (uint32_t head = 0; head < HDR_LOGICAL_HEADS; head++)
        processHdrInputChangeEvent(record.videoInput, head);
}

// The layout manager's remapper returns a negative value when the (slot, head) pair has no managed
// head.
static int managedHeadOf(uint8_t slot, uint8_t physicalHead)
{
    return layoutManagerManagedHeadOf(slot, physicalHead);
}

static void processHdrHeadChangeEvent(const layoutEventInfo *event, const void *data)
{
    if (!data || event->eventSize < sizeof(hdrHeadCalibration_t))
        return;
    hdrHeadCalibration_t record;
    memcpy(&record, data, sizeof record);
    // Slot ids 0 to SLOT_CARD_B are accepted here; only the card whose own slot matches goes on to
    // program.
    if (record.slotId > SLOT_CARD_B) {
        HDR_LOG(LOG4C_PRIORITY_ERROR, "%s: Received Pcode Slot id %d Parameter is not valid, Discarding changes!",
                __func__, record.slotId);
        return;
    }
    if (record.physicalHead >= HDR_HEAD_INSTANCES) {
        HDR_LOG(LOG4C_PRIORITY_ERROR, "%s: Received HDR Pcode head %d Parameter is not valid, Discarding changes!",
                __func__, record.physicalHead);
        return;
    }
    int managed = managedHeadOf(record.slotId, record.physicalHead);
    // Only the call whose event head equals the managed head handles the record, so one record is
    // stored and applied once per card.
    if (managed < 0 || (uint32_t)managed != event->head)
        return;
    // Validation happens after the mapping, so an invalid record leaves the stored head record
    // unchanged.
    if (!hdrIsValidHeadCalibration(&record, hdr3DLutGen.category)) {
        HDR_LOG(LOG4C_PRIORITY_ERROR, "%s: Received HDR Head Pcode Parameters are not valid, Discarding changes!",
                __func__);
        return;
    }
    // Stores every byte except the slot byte, and does so before the ownership check, so both
    // cards keep the same head record.
    memcpy((uint8_t *)&hdr3DLutGen.heads[managed] + 1, (const uint8_t *)&record + 1, sizeof record - 1);
    uint8_t ownSlot = platformGetQvsVideoSlotId();
    // Only the card in the record's slot programs the head instance, the VPID and the feedback;
    // any other card stops after storing the record.
    if (record.slotId != ownSlot)
        return;
    if (ownSlot > SLOT_CARD_B) {
        HDR_LOG(LOG4C_PRIORITY_INFO,
                "%s Called %s function: This card slotId %d does not manage Head HDR 3DLuts, ONLY CARD A or CARD B "
                "Does!!!",
                __func__, __func__, ownSlot);
        return;
    }
    uint32_t physical = record.physicalHead;
    // headParams also overwrites the record's maxCll. The head instance is addressed by physical
    // head, and its buffer sits after the HDR_VIDEO_INSTANCES video buffers.
    hdr3DLutParams_t params = headParams((uint32_t)managed);
    hdrManagerMakeCurrent(HDR_HEAD_INSTANCE, physical, (uint32_t)managed, 0, &params);
    // An SDR head is bypassed without computing a table. A table that fails to compute is already
    // bypassed inside createAndProgram.
    if (hdr3DLutGen.heads[managed].transferFunction == SDR_TV) {
        HDR_LOG(LOG4C_PRIORITY_INFO,
                "%s HDR Head Transfer function is [%s], so setting HDR Head 3DLut instance number %d in Bypass Mode!",
                __func__, hdrManagerTransferName(SDR_TV), (int)physical);
        setHdr3DLutInstanceInByPassMode(1);
    } else if (createAndProgram(hdr3DLutGen.tables[HDR_VIDEO_INSTANCES + physical]) == 0 && event->headRecord &&
               event->headRecord->resolution.sdiRes != SDI_RES_1080P) {
        /* The head converts only at 1080p, as a resolution change says: the table waits, uploaded, for 1080p. */
        HDR_LOG(LOG4C_PRIORITY_INFO,
                "%s HDR head %d is not at 1080p (head resolution type %d), so setting HDR Head 3DLut instance number %d "
                "in Bypass Mode!",
                __func__, (int)managed, (int)event->headRecord->resolution.sdiRes, (int)physical);
        setHdr3DLutInstanceInByPassMode(1);
    }
    // Writes the head's VPID with the last genlock rate, which is 0 before the first rate event.
    updateHeadVPIDInfo(physical, hdrManagerSystemFrameRate());
    // Every input shown on this head is regenerated, because each video table converts to this
    // head's format.
    for (uint32_t input = 0; input < HDR_VIDEO_INPUTS; input++)
        processHdrInputChangeEvent(input, (uint32_t)managed);
    // Card B's physical heads are reported as logical heads 2 and 3: for example, physical head 1
    // on card B is reported as 3.
    uint32_t logical = physical + (record.slotId == SLOT_CARD_B ? 2u : 0u);
    updateHDRAppliedParamatersFeedback(nullptr, &logical, nullptr, nullptr, 0);
}

// Applies a head's resolution to its head instance and VPID. head is used as both the physical
// instance number and the heads[] index, and record must not be null because it is read before any
// check.
void processHeadResolutionEvent(uint32_t head, const headLayoutRecord *record)
{
    uint8_t ownSlot = platformGetQvsVideoSlotId();
    const char *fn = __func__;
    HDR_LOG(LOG4C_PRIORITY_DEBUG,
            "%s Called %s function to process the Head Resolution Change: slot id %d, headNumber %d, head resolution "
            "type %s, head resolution format %d and frame rate %d",
            fn, fn, ownSlot, (int)head,
            record->resolution.sdiRes == 0   ? "720p"
            : record->resolution.sdiRes == 1 ? "1080i"
            : record->resolution.sdiRes == 2 ? "1080p"
                                             : "UNKNOWN",
            (int)record->resolution.sdiDisplayMode, (int)record->resolution.frameRate);
    if (ownSlot != SLOT_CARD_A && ownSlot != SLOT_CARD_B) {
        HDR_LOG(LOG4C_PRIORITY_INFO,
                "%s Called %s function: VPID is implemented only by cards in slot A and B, Discarding the head "
                "Resolution Change for this slot Id %d",
                fn, fn, ownSlot);
        return;
    }
    if (head >= HDR_HEAD_INSTANCES) {
        HDR_LOG(LOG4C_PRIORITY_DEBUG,
                "%s Called %s function: Only cards in slot A or B implement VPID for physical heads [0:1] equal "
                "respectively to logical heads [0:1] or [2:3], Discarding the head Resolution Change for this logical "
                "head number %d",
                fn, fn, (int)head);
        return;
    }
    hdrManagerMakeCurrent(HDR_HEAD_INSTANCE, head, head, 0, nullptr);
    // Any resolution other than 1080p bypasses the instance and returns before the VPID is
    // written.
    if (record->resolution.sdiRes != SDI_RES_1080P) {
        setHdr3DLutInstanceInByPassMode(1);
        return;
    }
    uint8_t transfer = hdr3DLutGen.heads[head].transferFunction;
    // A non-SDR head at 1080p has its bypass cleared, so it converts with whatever table the
    // head-change path last uploaded. An SDR head is bypassed.
    if (transfer != SDR_TV) {
        HDR_LOG(LOG4C_PRIORITY_INFO,
                "%s HDR Head Transfer function is [%s], so removing Bypass Mode! if is set for this HDR Head 3DLut "
                "instance number %d",
                fn, hdrManagerTransferName(transfer), (int)head);
        setHdr3DLutInstanceInByPassMode(0);
    } else {
        setHdr3DLutInstanceInByPassMode(1);
        HDR_LOG(LOG4C_PRIORITY_INFO,
                "%s HDR Head Transfer function is [%s], so setting HDR Head 3DLut instance number %d in Bypass Mode!",
                fn, hdrManagerTransferName(transfer), (int)head);
    }
    uint16_t rate = hdrManagerSystemFrameRate();
    // A mismatch between the display rate and the system rate is only logged; the VPID always
    // carries the system rate.
    if (record->resolution.frameRate != rate)
        HDR_LOG(LOG_400,
                "%s Called %s function: for the Head [%d] there is a frame rate mismatch detected between system frame "
                "rate [%d] and display frame rate [%d]",
                fn, fn, (int)head, (int)rate, (int)record->resolution.frameRate);
    updateHeadVPIDInfo(head, rate);
}

/* ---- maintenance ---- */

void hdrManager3DLutGenMaintenance(uint32_t address)
{
    // The read-back addresses set or clear an atomic flag. Both validation addresses are queued as
    // a timeout on head 0's instance, and hdr3DLutGenProcess compares the request read from the
    // timeout's data with these same two addresses. Any other address is ignored.
    switch (address) {
    case HDR_MAINTENANCE_READ_BACK_ON:
        hdr3DLutGen.backReader.store(1);
        break;
    case HDR_MAINTENANCE_READ_BACK_OFF:
        hdr3DLutGen.backReader.store(0);
        break;
    case HDR_MAINTENANCE_VALIDATE_INPUTS:
    case HDR_MAINTENANCE_VALIDATE_HEADS:
        /* The validations reset instances and read the tables: they run on the layout thread, between uploads. */
        if (!maintenanceInstance ||
            startSubModuleTimeoutEvent(&hdr3DLutGenSubmodule, 0, maintenanceInstance, address) != 0)
            HDR_LOG(LOG4C_PRIORITY_ERROR, "%s: could not queue the 3DLut validation 0x%x", __func__, address);
        break;
    default:
        break;
    }
}

/* ---- the sub-module row ---- */

static int hdr3DLutGenInit(deviceSubmoduleInstance *instance, layoutEventInfo *event, const layoutHeadList *list)
{
    (void)list;
    // Every instance's init refreshes the category and the two FPGA device ids in the shared
    // state.
    hdr3DLutGen.category = hdr3DLutGenSubmodule.category;
    hdr3DLutGen.dpsDevice = platformGetDpsFpgaDeviceId();
    hdr3DLutGen.fsmDevice = platformGetFsmFpgaDeviceId();
    HDR_LOG(LOG4C_PRIORITY_DEBUG, "%s Called hdr3DLutGenInit function dev id is: %d", __func__, (int)instance->deviceId);
    // Each instance points its private state at the event word of its managed head and clears that
    // word.
    uint32_t head = instance->head % HDR_LOGICAL_HEADS;
    instance->privateState = &hdr3DLutGen.privateWords[head];
    hdr3DLutGen.privateWords[head] = 0;
    // Only the init event of head 0 resets the shared state, the shadow registers and the remapper
    // control. Inits for other heads set up only their own word.
    if (event->head != 0)
        return 0;
    maintenanceInstance = instance;
    setDefaults();
    hdr3DLutGen.current = hdrCurrentOperation_t();
    hdr3DLutGen.systemFrameRate = 0;
    initHdrControlShadowRegisters();
    initHdr3DLutWbRemapperControl();
    memset(hdr3DLutGen.dps, 0, sizeof hdr3DLutGen.dps);
    // The head 0 init event must carry a head record, because it is dereferenced without a check.
    const headResolution_t &resolution = event->headRecord->resolution;
    // Seeds every head's last VPID from head 0's resolution. Byte 1 holds the low nibble of the
    // frame rate ORed with 0xC0: for example, a rate of 0x1A gives 0xCA.
    for (auto &vpid : hdr3DLutGen.lastVpid) {
        vpid[0] = (uint8_t)resolution.sdiRes;
        vpid[1] = (uint8_t)((resolution.frameRate & 0x0F) | 0xC0);
        vpid[2] = 0x80;
        vpid[3] = 0x01;
    }
    return 0;
}

static int hdr3DLutGenProcess(deviceSubmoduleInstance *instance, layoutEventInfo *event, const void *data)
{
    // The word ORs in each head event's bits, so a resolution change is remembered until an apply
    // arrives for the same head.
    uint32_t *events = &hdr3DLutGen.privateWords[instance->head % HDR_LOGICAL_HEADS];
    uint32_t head = event->head;
    const char *name = instance->descriptor->name;
    *events |= event->headEvent;
    switch (event->headEvent) {
    case HEAD_RESOLUTION_EVENT:
        break;
    case HEAD_APPLY_EVENT:
        // A resolution change takes effect only on the apply that follows it. Clearing the word
        // then also clears the apply bit. An apply with no pending resolution leaves its bit set
        // and changes nothing.
        if (*events & HEAD_RESOLUTION_EVENT) {
            HDR_LOG(LOG4C_PRIORITY_DEBUG,
                    "%s: Called hdr3DLutGenProcess function HEAD_APPLY_EVENT with HEAD_RESOLUTION_EVENT head %d",
                    __func__, (int)head);
            processHeadResolutionEvent(head, event->headRecord);
            *events = 0;
        }
        break;
    case FORCE_LAYOUT_EVENT:
        HDR_LOG(LOG4C_PRIORITY_DEBUG, "%s: Called hdr3DLutGenProcess function, head no %d, Received FORCE_LAYOUT_EVENT",
                __func__, (int)head);
        HDR_LOG(LOG4C_PRIORITY_DEBUG, "%s Called processForceLayoutEvent function to process head no %d", __func__,
                (int)head);
        break;
    // A timeout without data reads as 0 and matches neither validation.
    case TIMER_TIMEOUT_EVENT: {
        uint32_t request = data ? *(const uint32_t *)data : 0;
        if (request == HDR_MAINTENANCE_VALIDATE_INPUTS)
            validateHdrInputs3DLutDataIntegrity();
        else if (request == HDR_MAINTENANCE_VALIDATE_HEADS)
            validateHdrHeads3DLutDataIntegrity();
        break;
    }
    case TARGET_SPECIFIC_EVENT:
        if (layoutIsOneEventOf(event->target, SYS_RES_MNGT_NOTIFICATION_EVENTS)) {
            processTargetSRMEvent(event, data);
        } else if (event->target == HDR_INPUT_CHANGE_EVENT) {
            // Only head 0's instance handles an input calibration, so the shared record is stored
            // once and all heads are re-evaluated by that one call.
            if (instance->head == 0)
                processHdrInputCalibration(event, data);
        } else if (event->target == HDR_HEAD_CHANGE_EVENT) {
            processHdrHeadChangeEvent(event, data);
        } else if (event->target == GENLOCK_SYSTEM_FRAME_RATE_EVENT) {
            uint16_t rate = 0;
            // A short or missing payload keeps the previous rate. The resolution path then runs
            // either way and rewrites the VPID with the rate that is current.
            if (data && event->eventSize >= sizeof rate) {
                memcpy(&rate, data, sizeof rate);
                hdr3DLutGen.systemFrameRate = rate;
            }
            HDR_LOG(LOG4C_PRIORITY_INFO, "%s: : Head %d GENLOCK_SYSTEM_FRAME_RATE_EVENT frame rate: %d)", __func__,
                    (int)head, (int)hdrManagerSystemFrameRate());
            processHeadResolutionEvent(head, event->headRecord);
        } else {
            HDR_LOG(LOG4C_PRIORITY_ERROR,
                    "Big problem got event that process %s did not registered! head %d target eventId 0x%x", name,
                    (int)head, event->target);
        }
        break;
    default:
        HDR_LOG(LOG4C_PRIORITY_ERROR,
                "Big problem got event that process %s did not registered! function %s eventId 0x%x, head id %d, target "
                "eventId 0x%x",
                name, __func__, event->headEvent, (int)head, event->target);
        break;
    }
    return 0;
}

// hdr3DLutGenProcess's switch handles the head events and the target events listed in this
// descriptor. TIMER_TIMEOUT_EVENT arrives through startSubModuleTimeoutEvent, which
// hdrManager3DLutGenMaintenance calls with this descriptor.
deviceSubmodule hdr3DLutGenSubmodule = {
    "hdr3DLutGen", hdr3DLutGenInit, hdr3DLutGenProcess, HEAD_LAYOUT_EVENTS,
    HDR_HEAD_CHANGE_EVENT | HDR_INPUT_CHANGE_EVENT | GENLOCK_SYSTEM_FRAME_RATE_EVENT | SYS_RES_MNGT_NOTIFICATION_EVENTS,
    nullptr};

// Puts this descriptor in the layout manager's HDR 3D-LUT row. Each head's instance then calls the
// shared init and process functions, which is why state is kept per head through instance->head.
void hdrManagerRegister(void)
{
    layoutManagerRegisterSubmodule(LAYOUT_ROW_HDR_3DLUT, &hdr3DLutGenSubmodule);
}
