/*
 * Hands out the scalers of a shared pool to changed windows, lowest free index first, and releases
 * them per window, keeping window and pool slot pointing at each other. The deinterlacer part
 * keeps one entry per scaler id in the file-static dpm table, so a window can only get the
 * deinterlacer of the scaler it already holds. On each layout event checkDeinterlacerAllocation
 * rebuilds a work list of scaled windows and DPM_allocateDeinterlacers reshares the deinterlacers
 * among them within a cost budget. Scalers must therefore be assigned before deinterlacers, and
 * DPM_init must run before any DPM call.
 */
#include "layoutManager/sysResMngtPrivate.h"

#include "hal/hal.h"

#include <cstdio>
#include <cstring>
#include <string>

/*
 * The pools of the nine scalers and of the deinterlacers behind them, shared
 * by the four heads. Layout thread only.
 */

enum {
    // Budget in cost units: SD costs 1 and 1080i costs 4, so for example three 1080i windows plus
    // four SD windows use 12 + 4 = 16 and fill it. The two format codes are what
    // deinterlacerFormat returns and what entries store.
    DEINTERLACER_BUDGET = 16,
    DEINTERLACER_COST_SD = 1,
    DEINTERLACER_COST_1080I = 4,
    FORMAT_SD = 0,
    FORMAT_1080I = 1,
};

// Passed through halPath in DPM_init; whether the file exists is all that matters, turning on
// DPM_PRINT output.
static const char *const DEINTERLACER_DEBUG_MARKER = "/usr/local/q7/logs/enable_deinterlacer_debug.log";

// entries is indexed by scaler id. windows and scalers are parallel arrays that pair the i-th
// listed window with its pool slot. Only the first listed items are valid, and they point into
// caller data that must stay alive until DPM_allocateDeinterlacers has used them.
static struct {
    deinterlacerEntry_t entries[SCALER_COUNT];
    uint32_t listed;                               /* the work list of one call */
    windowInfo_t *windows[SCALER_COUNT];
    scalerInfo_t *scalers[SCALER_COUNT];
    // debug is set only by DPM_init and never cleared. category stays null until DPM_init, which
    // keeps DPM_LOG silent.
    int debug;
    log4c_category_t *category;
} dpm;

#define POOL_LOG(category, priority, ...) log4c_category_log(category, priority, __VA_ARGS__)
#define DPM_LOG(priority, ...)                                                                                         \
    do {                                                                                                               \
        if (dpm.category)                                                                                              \
            log4c_category_log(dpm.category, priority, __VA_ARGS__);                                                   \
    } while (0)
#define DPM_PRINT(...)                                                                                                 \
    do {                                                                                                               \
        if (dpm.debug)                                                                                                 \
            printf(__VA_ARGS__);                                                                                       \
    } while (0)

// Returns 1 only when both pointers are non-null. Every caller first rejects a null category
// because this logs through it. Callers that have no data argument pass the pool twice.
static int poolChecked(const void *pool, const void *data, log4c_category_t *category)
{
    if (!pool) {
        POOL_LOG(category, LOG4C_PRIORITY_ERROR, "%s Scaler Pool Manager: (scalerInfo_t *) pointer to NULL", __func__);
        return 0;
    }
    if (!data) {
        POOL_LOG(category, LOG4C_PRIORITY_ERROR, "%s Scaler Pool Manager: (postScalerData_t *) pointer to NULL",
                 __func__);
        return 0;
    }
    return 1;
}

// Only enable is cleared; winId and head keep old values, which is harmless because
// lowestFreeScaler looks at enable alone.
int ScalerPoolManager_scalerPoolInitialization(scalerInfo_t *pool, log4c_category_t *category)
{
    if (!category || !poolChecked(pool, pool, category))
        return 0;
    for (int i = 0; i < SCALER_COUNT; i++)
        pool[i].enable = 0;
    return 1;
}

// First fit: with enables 1,1,0,... this returns 2. It returns -1 once all SCALER_COUNT slots are
// enabled.
static int lowestFreeScaler(const scalerInfo_t *pool)
{
    for (int i = 0; i < SCALER_COUNT; i++)
        if (!pool[i].enable)
            return i;
    return -1;
}

// Only windows flagged as changed that have no scaler get one, so repeated calls never give a
// window a second scaler. At most LAYOUT_WINDOW_COUNT records per block are read even if
// inputWindowQty is larger. Running out only logs and moves on, and the call still returns 1. The
// changed flag is left set.
int ScalerPoolManager_applyScalersForHead(scalerInfo_t *pool, postScalerData_t *data, uint32_t head,
                                          log4c_category_t *category)
{
    if (!category || !poolChecked(pool, data, category))
        return 0;
    POOL_LOG(category, LOG4C_PRIORITY_INFO, "%s Scaler Pool Manager: apply Scalers for HEAD# %d  ", __func__,
             (int)head);
    for (inputWinInfo &block : data->inputs) {
        for (uint32_t r = 0; r < block.inputWindowQty && r < LAYOUT_WINDOW_COUNT; r++) {
            windowInfo_t &window = block.windows[r];
            if (window.windowConfigHasChanged != 1 || window.scalerEnable)
                continue;
            int id = lowestFreeScaler(pool);
            if (id < 0) {
                POOL_LOG(category, LOG4C_PRIORITY_WARN,
                         "%s Scaler Pool Manager: No more scaler to allocate for winId %d on HEAD #%d", __func__,
                         (int)window.winId, (int)head);
                continue;
            }
            // Both sides are written because freeScalerForWindow goes from the window to its slot,
            // and its fallback goes from the slot back to winId and head.
            window.scalerId = (uint32_t)id;
            window.scalerEnable = 1;
            pool[id].winId = window.winId;
            pool[id].enable = 1;
            pool[id].head = head;
            POOL_LOG(category, LOG4C_PRIORITY_INFO, "%s Scaler Pool Manager: Set scalerId id %d WinId %d for HEAD %d  ",
                     __func__, id, (int)window.winId, (int)head);
        }
    }
    return 1;
}

/* The first record of the window in blocks 0-8, or null. */
static windowInfo_t *findWindow(postScalerData_t *data, uint32_t winId, log4c_category_t *category)
{
    for (int b = 0; b < LAYOUT_VIDEO_INPUT_COUNT; b++) {
        inputWinInfo &block = data->inputs[b];
        // deallocateDeinterlacerByWinId passes a null category, so logging here is optional.
        if (category)
            POOL_LOG(category, LOG4C_PRIORITY_DEBUG, "%s Scaler Pool Manager: inputWinInfo[%d].inputWindowQty  %d  ",
                     __func__, b, (int)block.inputWindowQty);
        for (uint32_t r = 0; r < block.inputWindowQty && r < LAYOUT_WINDOW_COUNT; r++)
            if (block.windows[r].winId == winId)
                return &block.windows[r];
    }
    return nullptr;
}

// Searches every block for the window, not only those of head, and returns 0 for bad arguments or
// an unknown window. It returns 1 both when a scaler was freed and when there was none.
int ScalerPoolManager_freeScalerForWindow(scalerInfo_t *pool, postScalerData_t *data, uint32_t head, uint32_t winId,
                                          log4c_category_t *category)
{
    if (!category || !poolChecked(pool, data, category))
        return 0;
    POOL_LOG(category, LOG4C_PRIORITY_INFO, "%s Scaler Pool Manager: FREE Scalers for win_id %d on HEAD# %d  ",
             __func__, (int)winId, (int)head);
    windowInfo_t *window = findWindow(data, winId, category);
    if (!window) {
        POOL_LOG(category, LOG4C_PRIORITY_ERROR,
                 "%s Scaler Pool Manager: Received window ( ID= %d, head# %d) cannot be found in video widget "
                 "configuration table",
                 __func__, (int)winId, (int)head);
        return 0;
    }
    if (window->scalerEnable != 1) {
        POOL_LOG(category, LOG4C_PRIORITY_INFO, "%s Scaler Pool Manager: No scalers to free for win_id %d on HEAD# %d",
                 __func__, (int)winId, (int)head);
        return 1;
    }
    // For an id out of range, the pool is scanned for a slot with the same winId and head, and
    // only the first match is cleared. That match may be a slot that is already free, because
    // freeing leaves winId and head in place.
    if (window->scalerId >= SCALER_COUNT) {
        POOL_LOG(category, LOG4C_PRIORITY_ERROR,
                 "%s Scaler Pool Manager: Window (win_id %d on HEAD# %d) is enabled with a invalid scaler ID (%d). \n "
                 "Will try to found and clear it scaler pool",
                 __func__, (int)winId, (int)head, (int)window->scalerId);
        for (int i = 0; i < SCALER_COUNT; i++) {
            if (pool[i].winId == window->winId && pool[i].head == head) {
                pool[i].enable = 0;
                break;
            }
        }
    } else {
        // Clears the slot named by the window without checking that the slot's winId matches.
        pool[window->scalerId].enable = 0;
    }
    // The window is reset in both branches, even if the fallback scan found no slot.
    window->scalerEnable = 0;
    window->scalerId = SCALER_ID_NONE;
    POOL_LOG(category, LOG4C_PRIORITY_INFO, "%s Scaler Pool Manager: Scalers for win_id %d on HEAD# %d is free",
             __func__, (int)winId, (int)head);
    return 1;
}

// Returns 1 as soon as at least one slot has enable 0.
int ScalerPoolManager_isScalerResourceAvailable(scalerInfo_t *pool, log4c_category_t *category)
{
    if (!category || !poolChecked(pool, pool, category))
        return 0;
    return lowestFreeScaler(pool) >= 0 ? 1 : 0;
}

// Lists every slot, free ones included, whose winId and head may be leftovers from an earlier
// owner.
void ScalerPoolManager_displayScalerInfo(const scalerInfo_t *pool, log4c_category_t *category)
{
    if (!pool)
        return;
    for (int i = 0; i < SCALER_COUNT; i++)
        POOL_LOG(category, LOG4C_PRIORITY_INFO, "%s Scaler Pool Manager: scalerId id %d enable %d WinId %d for HEAD %d  ",
                 __func__, i, (int)pool[i].enable, (int)pool[i].winId, (int)pool[i].head);
}

// Walks all LAYOUT_WINDOW_COUNT records of each block regardless of inputWindowQty, so records
// past the count show up if their scalerEnable is set.
void ScalerPoolManager_displayWindowInfo(const postScalerData_t *data, log4c_category_t *category)
{
    if (!data)
        return;
    for (const inputWinInfo &block : data->inputs)
        for (const windowInfo_t &window : block.windows)
            if (window.scalerEnable)
                POOL_LOG(category, LOG4C_PRIORITY_INFO, "%s Scaler Pool Manager: winId id %d scalerid %d  ", __func__,
                         (int)window.winId, (int)window.scalerId);
}

/* ---- deinterlacers ---- */

static void freeEntry(deinterlacerEntry_t &entry)
{
    // All three fields are reset, but entryInUse judges by head alone.
    entry.head = entry.winId = entry.format = DEINTERLACER_FREE;
}

static int entryInUse(const deinterlacerEntry_t &entry)
{
    return entry.head != DEINTERLACER_FREE;
}

// Until this runs, entries hold static zero values rather than DEINTERLACER_FREE.
void DPM_init(log4c_category_t *category)
{
    dpm.category = category;
    for (deinterlacerEntry_t &entry : dpm.entries)
        freeEntry(entry);
    dpm.listed = 0;
    // Only presence is tested. A missing file leaves debug as it was, since it is never set back
    // to 0.
    if (FILE *marker = fopen(halPath(DEINTERLACER_DEBUG_MARKER).c_str(), "r")) {
        dpm.debug = 1;
        fclose(marker);
    }
}

// Read-only view of the entry belonging to scaler id; null past SCALER_COUNT.
const deinterlacerEntry_t *layoutManagerDpmEntry(uint32_t id)
{
    return id < SCALER_COUNT ? &dpm.entries[id] : nullptr;
}

void DPM_displayDeinterlacerList(void)
{
    printf("%s\n", std::string(53, '-').c_str());
    for (int i = 0; i < SCALER_COUNT; i++)
        printf("deinterlacerAllocatedList[%d] = (head %3d, winId %3d, format %2d)\n", i, dpm.entries[i].head,
               dpm.entries[i].winId, dpm.entries[i].format);
}

// Frees every entry owned by head without touching the pool's deinterlacer_enable flags.
void DPM_freeDeinterlacersOfHead(uint32_t head)
{
    for (deinterlacerEntry_t &entry : dpm.entries)
        if (entry.head == (int32_t)head && entry.winId != DEINTERLACER_FREE)
            freeEntry(entry);
}

// Frees the entry only when it is in use and owned by head; the scaler slot's deinterlacer_enable
// is left unchanged.
void layoutManagerFreeDeinterlacerOfScaler(uint32_t id, uint32_t head)
{
    if (id < SCALER_COUNT && entryInUse(dpm.entries[id]) && dpm.entries[id].head == (int32_t)head)
        freeEntry(dpm.entries[id]);
}

/* Format 0 for an SD field (242 or 288 lines of 720), 1 for a 1080i field, else DEINTERLACER_FREE. */
static int32_t deinterlacerFormat(const windowInfo_t &window)
{
    // Only these exact sizes match. Anything else yields DEINTERLACER_FREE, which can still be
    // stored as the format of a granted entry and then costs 0.
    if (window.sizeIn == 720 && (window.vSizeIn == 242 || window.vSizeIn == 288))
        return FORMAT_SD;
    if (window.sizeIn == 1920 && window.vSizeIn == 540)
        return FORMAT_1080I;
    return DEINTERLACER_FREE;
}

// Free entries carry DEINTERLACER_FREE as their format and therefore add 0 to the sum in the
// allocation loop.
static int deinterlacerCost(int32_t format)
{
    return format == FORMAT_SD ? DEINTERLACER_COST_SD : format == FORMAT_1080I ? DEINTERLACER_COST_1080I : 0;
}

// Works in four passes over the work list: it records who held a deinterlacer, frees every entry
// at a listed scaler id whatever head owns it, grants entries again in list order, and then flags
// windows whose state flipped. Because listed entries are freed first, the budget check sees only
// unlisted entries plus grants made earlier in this pass.
void DPM_allocateDeinterlacers(uint32_t head)
{
    /* Whether each listed window held its scaler's deinterlacer before this pass. */
    uint32_t had[SCALER_COUNT];
    // Must come before the freeing pass, which would otherwise erase what it compares against.
    for (uint32_t i = 0; i < dpm.listed; i++) {
        uint32_t id = dpm.windows[i]->scalerId;
        had[i] = id < SCALER_COUNT && entryInUse(dpm.entries[id]) && dpm.entries[id].head == (int32_t)head &&
                 dpm.entries[id].winId == (int32_t)dpm.windows[i]->winId;
    }
    for (uint32_t i = 0; i < dpm.listed; i++) {
        uint32_t id = dpm.windows[i]->scalerId;
        if (id < SCALER_COUNT && entryInUse(dpm.entries[id]))
            freeEntry(dpm.entries[id]);
        dpm.windows[i]->deinterlacerEnable = 0;
        dpm.scalers[i]->deinterlacer_enable = 0;
    }
    for (uint32_t i = 0; i < dpm.listed; i++) {
        windowInfo_t &window = *dpm.windows[i];
        scalerInfo_t &scaler = *dpm.scalers[i];
        DPM_PRINT("layoutData.windowInfo[i]->scanningFormat=%d, layoutData.windowInfo[i]->vSizeIn=%d, "
                  "layoutData.windowInfo[i]->videoOutVDimension=%d\n",
                  (int)window.scanningFormat, (int)window.vSizeIn, (int)window.videoOutVDimension);
        // Qualifies when scanningFormat is 0 and the output is at least twice the field height.
        // For example, vSizeIn 288 with an output of 576 qualifies, but 575 does not.
        if (window.scanningFormat != 0 || window.videoOutVDimension < 2 * window.vSizeIn)
            continue;
        // Recomputed for each window so earlier grants count. With 13 units used, a 1080i window
        // (13 + 4 = 17) is refused while an SD window (13 + 1 = 14) fits.
        int used = 0;
        for (const deinterlacerEntry_t &entry : dpm.entries)
            used += deinterlacerCost(entry.format);
        int32_t format = deinterlacerFormat(window);
        if (used + deinterlacerCost(format) > DEINTERLACER_BUDGET) {
            DPM_LOG(LOG4C_PRIORITY_ERROR, "No more de-interlacer bandwidth ... over request");
            DPM_PRINT("ERROR : No more de-interlacer bandwidth ... over request\n");
            continue;
        }
        // The budget is checked before the scaler test, so a window without a scaler may be
        // reported as over budget instead.
        if (scaler.enable != 1 || window.scalerId >= SCALER_COUNT) {
            DPM_LOG(LOG4C_PRIORITY_ERROR, "ERROR : no scaler allocated for this window, so DPM won't allocate "
                                          "de-interlacer to this window as well");
            DPM_PRINT("ERROR : no scaler allocated for this window, so DPM won't allocate de-interlacer to this window "
                      "as well\n");
            continue;
        }
        deinterlacerEntry_t &entry = dpm.entries[window.scalerId];
        // All entries at listed ids were freed above, so an entry in use here was granted earlier
        // in this pass to another listed window with the same scalerId.
        if (entryInUse(entry)) {
            DPM_LOG(LOG4C_PRIORITY_ERROR, "Error : de-interlacer shoud be AVAILABLE but it is NOT");
            DPM_PRINT("Error : de-interlacer shoud be AVAILABLE but it is NOT\n");
            continue;
        }
        // Field order is head, winId, format.
        entry = {(int32_t)head, (int32_t)window.winId, format};
        window.deinterlacerEnable = 1;
        scaler.deinterlacer_enable = 1;
    }
    /*
     * A window that gained or lost its deinterlacer reads its input another
     * way (frames instead of fields): its scaler is programmed again.
     */
    for (uint32_t i = 0; i < dpm.listed; i++)
        if (dpm.windows[i]->deinterlacerEnable != had[i])
            dpm.windows[i]->windowConfigHasChanged = 1;
}

static void printWorkList(void)
{
    for (uint32_t i = 0; i < dpm.listed; i++)
        DPM_PRINT("winId=%d, scalerId=%d, deinterlacer=%d\n", (int)dpm.windows[i]->winId, (int)dpm.windows[i]->scalerId,
                  (int)dpm.windows[i]->deinterlacerEnable);
}

// Lists every window in data that holds an in-range scaler, without looking at head, and stops
// adding after SCALER_COUNT. Input change reallocates. Force layout reallocates, or frees the
// head's entries when the list is empty. Scaler-available and head apply share one rule, and other
// events only rebuild the list.
void checkDeinterlacerAllocation(scalerInfo_t *pool, postScalerData_t *data, uint32_t headEvent, uint32_t target,
                                 uint32_t head)
{
    DPM_PRINT("%s\n", std::string(70, '*').c_str());
    dpm.listed = 0;
    for (inputWinInfo &block : data->inputs) {
        for (uint32_t r = 0; r < block.inputWindowQty && r < LAYOUT_WINDOW_COUNT; r++) {
            windowInfo_t &window = block.windows[r];
            if (!window.scalerEnable || window.scalerId >= SCALER_COUNT || dpm.listed >= SCALER_COUNT)
                continue;
            dpm.windows[dpm.listed] = &window;
            // Indexed by the window's scalerId so each pass pairs the window with its own pool
            // slot.
            dpm.scalers[dpm.listed] = &pool[window.scalerId];
            dpm.listed++;
        }
    }
    DPM_PRINT("headId=%d, layoutData.windowQty=%d\n", (int)head, (int)dpm.listed);
    DPM_PRINT("Before processing ...\n");
    printWorkList();
    int applyLike = 0;
    if (headEvent == INPUT_CHANGE_EVENT) {
        DPM_allocateDeinterlacers(head);
    } else if (headEvent == TARGET_SPECIFIC_EVENT && target == TARGET_SCALER_RES_AVAILALBLE_EVENT) {
        DPM_PRINT("event : TARGET_SPECIFIC_EVENT && TARGET_SCALER_RES_AVAILALBLE_EVENT\n");
        applyLike = 1;
    } else if (headEvent == TARGET_SPECIFIC_EVENT && target == TARGET_FORCE_LAYOUT_EVENT) {
        DPM_PRINT("event : TARGET_SPECIFIC_EVENT && TARGET_FORCE_LAYOUT_EVENT\n");
        if (dpm.listed)
            DPM_allocateDeinterlacers(head);
        else
            DPM_freeDeinterlacersOfHead(head);
    } else if (headEvent == HEAD_APPLY_EVENT) {
        DPM_PRINT("event : HEAD_APPLY_EVENT classified: %s\n",
                  data->classification == SRM_SOURCE_CHANGE_EVENT ? "SRM_SOURCE_CHANGE_EVENT" : "SRM_HEAD_APPLY_EVENT");
        applyLike = 1;
    }
    if (applyLike) {
        // An empty list classified as a source change still reaches DPM_allocateDeinterlacers,
        // which does nothing when listed is 0, so the head's entries are kept.
        if (!dpm.listed && data->classification == SRM_HEAD_APPLY_EVENT)
            DPM_freeDeinterlacersOfHead(head);
        else
            DPM_allocateDeinterlacers(head);
    }
    DPM_PRINT("After processing ...\n");
    printWorkList();
}

// Clears the window's flag whenever the window is found. The entry and the pool flag are freed
// only when the entry belongs to head; on a head mismatch they stay set while the window flag is
// already 0.
void deallocateDeinterlacerByWinId(scalerInfo_t *pool, postScalerData_t *data, uint32_t head, uint32_t winId)
{
    DPM_PRINT("(deallocateDeinterlacerByWinId) headId=%d, winId=%d\n", (int)head, (int)winId);
    windowInfo_t *window = findWindow(data, winId, nullptr);
    /* Nothing to release for a window that is not in the record. */
    if (!window) {
        DPM_LOG(LOG4C_PRIORITY_ERROR, "(deallocateDeinterlacerByWinId) ERROR : winId %d not found to de-allocate",
                (int)winId);
        DPM_PRINT("(deallocateDeinterlacerByWinId) ERROR : winId %d not found to de-allocate\n", (int)winId);
        return;
    }
    window->deinterlacerEnable = 0;
    uint32_t id = window->scalerId;
    // An out-of-range id or a free entry returns quietly, with the window's flag already cleared.
    if (id >= SCALER_COUNT || !entryInUse(dpm.entries[id]))
        return;
    deinterlacerEntry_t &entry = dpm.entries[id];
    if (entry.head == (int32_t)head) {
        freeEntry(entry);
        pool[id].deinterlacer_enable = 0;
        return;
    }
    DPM_PRINT("(deallocateDeinterlacerByWinId) ERROR : deinterlacerId=%d, headIds (%d vs %d) do not match\n", (int)id,
              entry.head, (int)head);
    DPM_LOG(LOG4C_PRIORITY_ERROR, "(deallocateDeinterlacerByWinId) ERROR : headIds (%d vs %d) do not match",
            entry.head, (int)head);
}
