/*
 * The LED manager service keeps, under one mutex, a table of three LEDs and for each LED a list of
 * client requests. Every request, whether it comes through the platform or from a pcode handler,
 * goes through ledManager_LedControlRequest. That function stores the request, picks the
 * controlling client, writes its setting into the table and tells the platform when the setting
 * changed. The service thread wakes every 500 ms and runs a blink step that toggles the blinking
 * LEDs and drives each LED through platformCtrlLed. Init lends the platform the request and state
 * functions and resets the table, pre-start registers the two pcode handlers, and any state change
 * closes the LED device files.
 */
#include "ledManager/ledManager.h"

#include "hal/hal.h"
#include "pcodeProcessor/pcodeProcessor.h"
#include "platform/platform.h"
#include "serviceManager/serviceManager.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

// Used only for log text, indexed by the raw colour and state values.
static const char *const colourNames[] = {"Black", "Green", "Red", "Yellow", "Red/Green", "Green/Yellow"};
static const char *const stateNames[] = {"On", "Off", "OnBlink", "OffBlink"};

// The bound is the table's element count, so an out-of-range value logs as "?" instead of reading
// past the end; for example, state 7 against the four stateNames gives "?".
#define NAME_OF(table, index) ((index) < sizeof(table) / sizeof((table)[0]) ? (table)[index] : "?")

// The fields run ledId, blinkCount, blinkRate, colour, enabled, state, then the two device paths
// and descriptors. The first record is the one unknown LED ids fall back to. The second starts
// with blink count 1, which the first blink step turns into forever with a warning. The third
// starts disabled. All paths are null, so init opens no device and the descriptors stay -1.
static const ledManagerLed_t initialLeds[LED_MANAGER_LED_COUNT] = {
    {3, 0, 0, 3, 1, 0, nullptr, nullptr, -1, -1},
    {2, 1, 0, 3, 1, 0, nullptr, nullptr, -1, -1},
    {4, 0, 0, 3, 0, 1, nullptr, nullptr, -1, -1},
};

// The mutex guards leds, clients and clientCount. Only the first clientCount[i] entries of
// clients[i] are valid. A client is never removed: a release keeps its entry with enable 0, so
// each LED holds at most ten distinct callerId/virtualId pairs over its lifetime.
static struct {
    log4c_category_t *category;
    pthread_mutex_t mutex;
    // Fixed at LED_MANAGER_LED_COUNT by the initializer; every loop also bounds by the array size.
    uint16_t ledCount;
    ledManagerLed_t leds[LED_MANAGER_LED_COUNT];
    ledControlRequest clients[LED_MANAGER_LED_COUNT][LED_MANAGER_CLIENTS_MAX];
    uint32_t clientCount[LED_MANAGER_LED_COUNT];
    ledControlRequest pcodeRequest; /* callerId stays as the last pcode left it */
} ledManager = {nullptr, PTHREAD_MUTEX_INITIALIZER, LED_MANAGER_LED_COUNT, {}, {}, {}, {}};

// Tie-break for the frame LED between clients of equal request priority, where the higher value
// wins. For example, Yellow OnBlink (90) beats Red On (60), and any combination not listed ranks
// 0.
static const struct {
    uint32_t colour;
    uint32_t state;
    uint32_t priority;
} colourStatePriorities[] = {
    {LED_COLOUR_GREEN_YELLOW, LED_STATE_ON_BLINK, 100}, {LED_COLOUR_YELLOW, LED_STATE_ON_BLINK, 90},
    {LED_COLOUR_RED_GREEN, LED_STATE_ON_BLINK, 80},     {LED_COLOUR_RED, LED_STATE_ON_BLINK, 70},
    {LED_COLOUR_RED, LED_STATE_ON, 60},                 {LED_COLOUR_YELLOW, LED_STATE_ON, 50},
    {LED_COLOUR_GREEN, LED_STATE_ON, 40},
};

// This also puts fd1/fd2 back to -1 from initialLeds, which is why init calls it before opening
// the device files.
void ledManagerReset(void)
{
    pthread_mutex_lock(&ledManager.mutex);
    memcpy(ledManager.leds, initialLeds, sizeof initialLeds);
    memset(ledManager.clients, 0, sizeof ledManager.clients);
    memset(ledManager.clientCount, 0, sizeof ledManager.clientCount);
    pthread_mutex_unlock(&ledManager.mutex);
}

uint32_t ledManagerColourStatePriority(log4c_category_t *category, uint32_t colour, uint32_t state)
{
    // Linear search over the seven rows; the first match gives the priority.
    for (const auto &row : colourStatePriorities)
        if (row.colour == colour && row.state == state)
            return row.priority;
    log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                       "%s: LED Ctrl Req: Get Priority Error, unkown color/state combination. Color %d, State %d. "
                       "setting it lowest priority.",
                       __func__, colour, state);
    return 0;
}

/* Table index of an LED id, or -1. */
static int ledIndex(uint32_t ledId)
{
    // Every caller shown takes the mutex before this search.
    for (int i = 0; i < ledManager.ledCount && i < LED_MANAGER_LED_COUNT; i++)
        if (ledManager.leds[i].ledId == ledId)
            return i;
    return -1;
}

/*
 * The client that controls an LED: the enabled client of highest priority,
 * the requester first among equals; with no enabled client the requester
 * (which then releases the LED).
 */
static int chooseClient(log4c_category_t *category, int index, int requester)
{
    const ledControlRequest *clients = ledManager.clients[index];
    uint32_t count = ledManager.clientCount[index];
    int chosen = -1;
    // Seeding with the requester makes it win among equals, because the loop below replaces the
    // choice only on a strictly higher priority. For example, with client 0 at priority 20 and
    // requester 2 at 20, both enabled, client 2 stays chosen.
    if (requester >= 0 && clients[requester].enable == 1)
        chosen = requester;
    for (uint32_t i = 0; i < count; i++) {
        if (clients[i].enable != 1)
            continue;
        if (chosen < 0 || clients[i].priority > clients[chosen].priority) {
            chosen = (int)i;
            log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                               "%s: LED Ctrl Req: Client %d has the highest Thread priority (%d).", __func__, i,
                               clients[i].priority);
        }
    }
    // With no enabled client the returned entry is disabled, so the caller writes enabled 0 to the
    // LED. A requester of -1 (a rejected request on a full list) falls back to client 0.
    if (chosen < 0)
        return requester >= 0 ? requester : 0;
    if (ledManager.leds[index].ledId != LED_ID_FRAME)
        return chosen;
    // This second pass runs only on the frame LED and compares colour/state priorities among
    // enabled clients of the chosen request priority. When one ranks strictly higher it becomes
    // the choice, and later clients are then measured against it.
    for (uint32_t i = 0; i < count; i++) {
        if (clients[i].enable != 1 || clients[i].priority != clients[chosen].priority || (int)i == chosen)
            continue;
        uint32_t previous = ledManagerColourStatePriority(category, clients[chosen].colour, clients[chosen].state);
        uint32_t current = ledManagerColourStatePriority(category, clients[i].colour, clients[i].state);
        log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                           "%s: LED Ctrl Req: Strata Led Priority Check: Previous client: %d, %s %s priority %d, Current "
                           "client: %d %s %s priority %d.",
                           __func__, chosen, NAME_OF(colourNames, clients[chosen].colour),
                           NAME_OF(stateNames, clients[chosen].state), previous, i, NAME_OF(colourNames, clients[i].colour),
                           NAME_OF(stateNames, clients[i].state), current);
        if (previous < current) {
            log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                               "%s: LED Ctrl Req: Priority of previous client is lower than current (%d < %d);", __func__,
                               previous, current);
            chosen = (int)i;
        }
    }
    return chosen;
}

void ledManager_LedControlRequest(log4c_category_t *category, const ledControlRequest *request)
{
    if (!request) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "LED Ctrl Req: %s: bad arguments.\n", __func__);
        return;
    }
    pthread_mutex_lock(&ledManager.mutex);
    // Checked under the mutex on every request, so an oversized table handles nothing at all.
    if (ledManager.ledCount > LED_MANAGER_LED_COUNT) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s: LED Ctrl Req: ERROR!!! More LEDs defined than the LED Manager Service can handle!!! Not "
                           "handling any LEDS.",
                           __func__);
        pthread_mutex_unlock(&ledManager.mutex);
        return;
    }
    if (request->enable == 1)
        log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                           "%s: LED Ctrl Req: Led id %d requested to setTheLed, color: %s, state: %s, priority: %d, blink "
                           "count: %d, blink rate: %d.",
                           __func__, request->ledId, NAME_OF(colourNames, request->colour),
                           NAME_OF(stateNames, request->state), request->priority, request->blinkCount,
                           request->blinkRate);
    else
        log4c_category_log(category, LOG4C_PRIORITY_DEBUG, "%s: LED Ctrl Req: Led id %d requested to release the LED.",
                           __func__, request->ledId);
    // An unknown id is applied to index 0 rather than rejected.
    int index = ledIndex(request->ledId);
    if (index < 0) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s: LED Ctrl Req: Did not find the Led id in the list. Defaulting to 0.", __func__);
        index = 0;
    }
    ledControlRequest *clients = ledManager.clients[index];
    uint32_t &count = ledManager.clientCount[index];
    int requester = -1;
    for (uint32_t i = 0; i < count; i++) {
        // A client is identified by the callerId and virtualId pair, and its previous request is
        // overwritten in place.
        if (clients[i].callerId == request->callerId && clients[i].virtualId == request->virtualId) {
            log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                               "%s: LED Ctrl Req: This client is already known. Id %d, Virtual Id %d, caller id %d.",
                               __func__, i, request->virtualId, request->callerId);
            clients[i] = *request;
            requester = (int)i;
            break;
        }
    }
    // On a full list the new request is dropped, but the choice below still runs over the stored
    // clients, with no requester preferred.
    if (requester < 0 && count >= LED_MANAGER_CLIENTS_MAX) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s: LED Ctrl Req: Error too many Clients trying to control the led index %d (LED id %d).",
                           __func__, index, request->ledId);
    } else if (requester < 0) {
        clients[count] = *request;
        requester = (int)count;
        count++;
        log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                           "%s: LED Ctrl Req: Adding Client to the List. Led Index %d, Client index %d, caller id %d.",
                           __func__, index, requester, request->callerId);
    }
    log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                       "%s: LED Ctrl Req: Led Id %d (index %d) amountOfClients %d (amountOfClients should always be more "
                       "than 0)",
                       __func__, request->ledId, index, count);
    if (count == 0) {
        pthread_mutex_unlock(&ledManager.mutex);
        return;
    }
    int chosen = chooseClient(category, index, requester);
    const ledControlRequest &winner = clients[chosen];
    log4c_category_log(category, LOG4C_PRIORITY_DEBUG, "%s: LED Ctrl Req: Client %d will control the LED! color: %s, state: %s",
                       __func__, chosen, NAME_OF(colourNames, winner.colour), NAME_OF(stateNames, winner.state));
    if (request->enable != 1)
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE,
                           "%s: LED Ctrl: Received Disable Led. Client id %d requested to release the LED %d. So Client "
                           "%d will control the led: color: %s, state: %s.",
                           __func__, request->callerId, request->ledId, chosen, NAME_OF(colourNames, winner.colour),
                           NAME_OF(stateNames, winner.state));
    else if (chosen != requester)
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE,
                           "%s: LED Ctrl: Received Enable Led. Client %d wants to set LED %d to color: %s, state: %s. But "
                           "it doesn't have the highest priority. So Client %d will control the led: color: %s, state: "
                           "%s.",
                           __func__, request->callerId, request->ledId, NAME_OF(colourNames, request->colour),
                           NAME_OF(stateNames, request->state), chosen, NAME_OF(colourNames, winner.colour),
                           NAME_OF(stateNames, winner.state));
    else
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE,
                           "%s: LED Ctrl: Received Enable Led. Client %d wants to set LED %d to color: %s, state: %s. It "
                           "will control the LED.",
                           __func__, request->callerId, request->ledId, NAME_OF(colourNames, request->colour),
                           NAME_OF(stateNames, request->state));
    ledManagerLed_t &led = ledManager.leds[index];
    uint8_t enabled = winner.enable == 1 ? 1 : 0;
    // The comparison is made before the overwrite so that the platform hook fires only on a real
    // change. The colour is compared as the uint8_t the table stores.
    bool changed = led.blinkCount != winner.blinkCount || led.blinkRate != winner.blinkRate ||
                   led.colour != (uint8_t)winner.colour || led.enabled != enabled || led.state != winner.state;
    led.blinkCount = winner.blinkCount;
    led.blinkRate = winner.blinkRate;
    led.colour = (uint8_t)winner.colour;
    led.enabled = enabled;
    led.state = winner.state;
    // The id is copied while the mutex is still held, because the hook below runs after unlocking.
    uint32_t ledId = led.ledId;
    pthread_mutex_unlock(&ledManager.mutex);
    /* Outside the mutex: the hook asks getLedState for the new setting. */
    if (changed)
        platformStrataLedBehaviourChanged(category, ledId);
}

int getLedState(log4c_category_t *category, uint32_t ledId, uint32_t *colour, uint32_t *state)
{
    pthread_mutex_lock(&ledManager.mutex);
    int index = ledIndex(ledId);
    if (index >= 0) {
        // Null output pointers are skipped, so a caller may ask for just the colour or just the
        // state.
        if (colour)
            *colour = ledManager.leds[index].colour;
        if (state)
            *state = ledManager.leds[index].state;
    }
    pthread_mutex_unlock(&ledManager.mutex);
    // Logging happens after unlocking; an unknown id returns 4 and leaves the outputs untouched.
    if (index < 0) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Could not find Led Id %d in led list.", "getLedState",
                           ledId);
        return 4;
    }
    return 0;
}

int ledManagerGetLed(uint32_t ledId, ledManagerLed_t *out)
{
    pthread_mutex_lock(&ledManager.mutex);
    int index = ledIndex(ledId);
    if (index >= 0 && out)
        *out = ledManager.leds[index];
    pthread_mutex_unlock(&ledManager.mutex);
    return index >= 0 ? 0 : 4;
}

// One LED at a time is locked and unlocked, so requests are not held up while platformCtrlLed
// runs.
void ledManagerBlinkStep(void)
{
    for (int i = 0; i < ledManager.ledCount && i < LED_MANAGER_LED_COUNT; i++) {
        pthread_mutex_lock(&ledManager.mutex);
        ledManagerLed_t &led = ledManager.leds[i];
        bool drive = true;
        // A disabled LED is forced to LED_STATE_OFF and still driven, which turns off an LED whose
        // last client released it.
        if (!led.enabled) {
            led.state = LED_STATE_OFF;
        } else if (led.blinkCount == 0) {
            // With no blinking, only steady On or Off is driven; a blink state left with count 0
            // is not driven.
            drive = led.state == LED_STATE_ON || led.state == LED_STATE_OFF;
        } else {
            if (led.blinkCount != LED_BLINK_FOREVER) {
                log4c_category_log(ledManager.category, LOG4C_PRIORITY_WARN,
                                   "%s: LED Ctrl: Blink count of %d (0x%02x) is not yet implemented, Only 0=NoBlink, or "
                                   "0xFF=ForeverBlink. Changing Blink Count to blink forever.",
                                   __func__, led.blinkCount, led.blinkCount);
                led.blinkCount = LED_BLINK_FOREVER;
            }
            // Each step flips between ON_BLINK and OFF_BLINK, so at 500 ms per step a full blink
            // cycle takes one second.
            led.state = led.state == LED_STATE_ON_BLINK ? LED_STATE_OFF_BLINK : LED_STATE_ON_BLINK;
        }
        // The snapshot is taken under the mutex, so the platform call sees one consistent record
        // even if a request lands meanwhile.
        ledManagerLed_t snapshot = led;
        pthread_mutex_unlock(&ledManager.mutex);
        if (drive)
            platformCtrlLed(snapshot.state, snapshot.ledId, snapshot.colour, snapshot.state);
    }
}

/* The pcode's LED id and virtual id; 0 when the pcode names no LED of the table. */
static int pcodeLedIds(const uint8_t *pcode, uint32_t *ledId, uint32_t *virtualId)
{
    // Byte 5 carries the id. The handlers check the exact length first, so this byte is always
    // within the pcode.
    uint8_t id = pcode[5];
    // With the top bit set, the request targets the frame LED and the whole byte becomes the
    // virtual id, top bit included. For example, 0x81 gives LED_ID_FRAME with virtual id 0x81.
    if (id & 0x80) {
        *ledId = LED_ID_FRAME;
        *virtualId = id;
        return 1;
    }
    pthread_mutex_lock(&ledManager.mutex);
    int index = ledIndex(id);
    pthread_mutex_unlock(&ledManager.mutex);
    *ledId = id;
    *virtualId = 0;
    // A legacy id not in the table returns 0, and the handlers then drop the pcode without
    // logging.
    return index >= 0;
}

void enableLedHandler(const uint8_t *pcode, uint32_t length)
{
    log4c_category_t *category = ledManager.category;
    // Only the exact length is accepted, 12 bytes for enable and 8 for disable.
    if (!pcode || length != LED_MANAGER_PCODE_ENABLE_LENGTH) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: LED Ctrl: enable pcode of length %u ignored", __func__,
                           length);
        return;
    }
    uint32_t ledId, virtualId;
    if (!pcodeLedIds(pcode, &ledId, &virtualId))
        return;
    if (virtualId)
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE,
                           "%s: LED Ctrl: Received an Enable LED pcode with Virtual id %d (0x%02x).", __func__, virtualId,
                           virtualId);
    else
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s: LED Ctrl: Received an Enable LED pcode with Legacy id %d.",
                           __func__, ledId);
    ledControlRequest &request = ledManager.pcodeRequest;
    request.ledId = ledId;
    request.virtualId = virtualId;
    // Bytes 6 to 8 are blink count, blink rate and colour. A nonzero blink count selects ON_BLINK
    // as the state, which the blink step then toggles.
    request.blinkCount = pcode[6];
    request.blinkRate = pcode[7];
    request.colour = pcode[8];
    request.state = pcode[6] ? LED_STATE_ON_BLINK : LED_STATE_ON;
    request.enable = 1;
    // Virtual-id requests and frame LED requests get priority 20; other pcode requests get 0.
    request.priority = (virtualId || ledId == LED_ID_FRAME) ? 20 : 0;
    ledManager_LedControlRequest(category, &request);
}

void disableLedHandler(const uint8_t *pcode, uint32_t length)
{
    log4c_category_t *category = ledManager.category;
    if (!pcode || length != LED_MANAGER_PCODE_DISABLE_LENGTH) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: LED Ctrl: disable pcode of length %u ignored", __func__,
                           length);
        return;
    }
    uint32_t ledId, virtualId;
    if (!pcodeLedIds(pcode, &ledId, &virtualId))
        return;
    if (virtualId)
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE,
                           "%s: LED Ctrl: Received an Disable LED pcode with Virtual id %d (0x%02x).", __func__,
                           virtualId, virtualId);
    else
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s: LED Ctrl: Received an Disable LED pcode with Legacy id %d.",
                           __func__, ledId);
    // A disable keeps the client's entry in the list with enable 0, so the next choice for that
    // LED skips it.
    ledControlRequest &request = ledManager.pcodeRequest;
    request.ledId = ledId;
    request.virtualId = virtualId;
    request.blinkCount = 0;
    request.blinkRate = 0;
    request.colour = 0;
    request.state = LED_STATE_OFF;
    request.enable = 0;
    request.priority = 0;
    ledManager_LedControlRequest(category, &request);
}

static pcodeHandlerInfo enableLedPcode = {enableLedHandler, LED_MANAGER_PCODE_CLASS, LED_MANAGER_PCODE_ENABLE, nullptr};
static pcodeHandlerInfo disableLedPcode = {disableLedHandler, LED_MANAGER_PCODE_CLASS, LED_MANAGER_PCODE_DISABLE, nullptr};

static void ledManagerInit(serviceDescriptor *service)
{
    ledManager.category = service->category;
    // Registration comes before the reset and the size check, so the platform has the functions
    // even when init returns early.
    platformRegisterLedManager(ledManager_LedControlRequest, getLedState);
    ledManagerReset();
    if (ledManager.ledCount > LED_MANAGER_LED_COUNT) {
        log4c_category_log(service->category, LOG4C_PRIORITY_ERROR,
                           "ERROR!!! %s More LEDs defined than the LED Manager Service can handle!!! Not handling any "
                           "LEDS.",
                           "ledManagerInit");
        return;
    }
    for (ledManagerLed_t &led : ledManager.leds) {
        // The assignment stores open's result, so a failed open leaves a negative descriptor that
        // control will not close.
        if (led.devicePath1 && (led.fd1 = open(halPath(led.devicePath1).c_str(), O_RDWR)) < 0)
            log4c_category_log(service->category, LOG4C_PRIORITY_ERROR, "%s: Failed to open led/gpio dev %s\n", __func__,
                               led.devicePath1);
        if (led.devicePath2 && (led.fd2 = open(halPath(led.devicePath2).c_str(), O_RDWR)) < 0)
            log4c_category_log(service->category, LOG4C_PRIORITY_ERROR, "%s: Failed to open led/gpio dev %s\n", __func__,
                               led.devicePath2);
    }
}

static void ledManagerPreStart(serviceDescriptor *service)
{
    (void)service;
    // The static flag keeps a repeated pre-start from registering the handlers twice.
    static int registered = 0;
    if (registered)
        return;
    registered = 1;
    registerPcodeHandler(&enableLedPcode);
    registerPcodeHandler(&disableLedPcode);
}

/* Waits on the service semaphore for at most `ms`; a post (pause, terminate) ends it early. */
static void waitOnService(serviceDescriptor *service, int ms)
{
    // The deadline is computed once, so a retry after EINTR does not lengthen the wait. A timeout
    // or a post ends it.
    struct timespec until = utilsDeadlineIn(CLOCK_MONOTONIC, ms);
    while (sem_clockwait(&service->semaphore, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR)
        ;
}

static void ledManagerThreadEntry(serviceDescriptor *service)
{
    // The loop ends on any state other than run or pause.
    while (service->state == SERVICE_STATE_RUN || service->state == SERVICE_STATE_PAUSE) {
        if (service->state == SERVICE_STATE_PAUSE) {
            // A paused thread blocks until the semaphore is posted, then re-reads the state.
            while (sem_wait(&service->semaphore) != 0 && errno == EINTR)
                ;
            continue;
        }
        waitOnService(service, LED_MANAGER_BLINK_MS);
        // The state is re-checked after the wait, so a post for pause or terminate does not run a
        // blink step.
        if (service->state != SERVICE_STATE_RUN)
            continue;
        serviceThreadAlive(9);
        ledManagerBlinkStep();
    }
}

static void ledManagerControl(serviceDescriptor *service, int newState, int previousState)
{
    (void)service;
    (void)newState;
    (void)previousState;
    // Every state change closes every open device file. Setting the descriptors to -1 makes a
    // later call close nothing twice.
    for (ledManagerLed_t &led : ledManager.leds) {
        if (led.fd1 >= 0)
            close(led.fd1);
        if (led.fd2 >= 0)
            close(led.fd2);
        led.fd1 = led.fd2 = -1;
    }
}

serviceDescriptor ledManagerService = {
    "ledManager", "ulm.firmware.ledManagerSrvc",
    ledManagerInit, ledManagerPreStart, ledManagerThreadEntry, ledManagerControl,
    15, nullptr,
};
