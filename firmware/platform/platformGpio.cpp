/*
 * Drives the card's LEDs and debug lines through the sysfs GPIO value files and through the DPS
 * FPGA's video LED register. LED requests go to the registered LED manager hook under ledMutex,
 * while platformCtrlLed turns an LED's phase, colour and state into line levels, and the frame
 * LED's colour and state can be broadcast in a card status message. The video input LEDs keep
 * their last state in the platform record, so the FPGA is written only on a change, and the first
 * call reads the register to learn the state left from boot. The debug helpers map an event number
 * through a per-feature table to a GPIO line and raise, lower or pulse it.
 */
#include "platform/platformPrivate.h"

#include "deviceManager/deviceManager.h"
#include "hal/hal.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// GPIO lines of the frame LED and LED 2, the DPS FPGA register and off mask of the video input
// LEDs, and the Strata opcode and report type used when broadcasting the frame LED.
enum {
    GPIO_FRAME_LED_A = 148,
    GPIO_FRAME_LED_B = 81,
    GPIO_LED2_A = 175,
    GPIO_LED2_B = 174,
    VIDEO_LED_REGISTER = 0x70,
    VIDEO_LEDS_OFF_MASK = 0x01FF,
    STRATA_OPCODE_CARD_STATUS = 0x0009,
    CARD_STATUS_REPORT_TYPE = 0,
    LED_REQUEST_PRIORITY = 20,
};

void platformGpioPath(int line, char *path, unsigned size)
{
    snprintf(path, size, "/sys/class/gpio/gpio%d/value", line);
}

// Writes one ASCII character; returns 0 on success and 3 when the open or the one-byte write
// fails, and platformGpioSet and platformGpioClear pass that value on unchanged.
static int gpioWrite(const char *path, char value)
{
    int fd = open(halPath(path).c_str(), O_RDWR);
    if (fd < 0)
        return 3;
    ssize_t written = write(fd, &value, 1);
    close(fd);
    return written == 1 ? 0 : 3;
}

int platformGpioSet(const char *path)
{
    return gpioWrite(path, '1');
}

int platformGpioClear(const char *path)
{
    return gpioWrite(path, '0');
}

// Returns 1 only when '1' is read; '0', any other character, and a failed open or read all give 0,
// and only the log tells them apart.
int platformGpioRead(const char *path)
{
    log4c_category_t *category = platformRecord.category;
    int fd = open(halPath(path).c_str(), O_RDWR);
    if (fd < 0) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "Error: %s: %s Open failed!", __func__, path);
        return 0;
    }
    char value = 0;
    int result = 0;
    if (read(fd, &value, 1) != 1) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "Error: %s: %s Read Failed!", __func__, path);
    } else {
        log4c_category_log(category, LOG4C_PRIORITY_TRACE, "%s: Read the GPIO %s. Value=%c.", __func__, path, value);
        if (value == '1')
            result = 1;
        else if (value != '0')
            log4c_category_log(category, LOG4C_PRIORITY_ERROR, "Error: %s: %s value read %c is unknown!", __func__, path,
                               value);
    }
    close(fd);
    return result;
}

// Drives a line by number and ignores the write's result.
static void setLine(int line, int value)
{
    char path[64];
    platformGpioPath(line, path, sizeof path);
    if (value)
        platformGpioSet(path);
    else
        platformGpioClear(path);
}

// Builds a request for the LED manager hook and hands it over while holding ledMutex, so requests
// made through here reach the manager one at a time; without a registered manager the request is
// dropped.
void platformLedControlRequest(log4c_category_t *category, uint32_t callerId, uint32_t ledId, uint32_t colour,
                               uint32_t releaseHint, uint8_t blinkCount, uint8_t blinkRate)
{
    pthread_mutex_lock(&platformRecord.ledMutex);
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE,
                       "%s: LED Ctrl: Received an LED Control from callerId %d, to control LED id %d (0x%02x).", __func__,
                       callerId, ledId, ledId);
    ledControlRequest request = ledControlRequest();
    // Ids above 127 are virtual ids shown on the frame LED; the original id travels in virtualId.
    if (ledId > 127) {
        request.ledId = LED_ID_FRAME;
        request.virtualId = ledId;
    } else {
        request.ledId = ledId;
    }
    // A nonzero blinkCount makes the request blink, zero makes it steady.
    request.state = blinkCount ? LED_STATE_ON_BLINK : LED_STATE_ON;
    // Only release hint 1 on LED 4 disables the request, as the off branch of platformSetStatusLed
    // uses; every other combination enables it.
    request.enable = (releaseHint == 1 && ledId == 4) ? 0 : 1;
    request.colour = colour;
    request.blinkCount = blinkCount;
    request.blinkRate = blinkRate;
    request.callerId = callerId;
    request.priority = LED_REQUEST_PRIORITY;
    if (platformHooks.ledRequest)
        platformHooks.ledRequest(category, &request);
    pthread_mutex_unlock(&platformRecord.ledMutex);
}

void platformSetStrataLedNormal(log4c_category_t *category, uint32_t callerId)
{
    platformLedControlRequest(category, callerId, LED_ID_FRAME, LED_COLOUR_GREEN, 0, 0, 5);
}

void platformSetStrataLedBlinkRed(log4c_category_t *category, uint32_t callerId)
{
    platformLedControlRequest(category, callerId, LED_ID_FRAME, LED_COLOUR_RED, 2, LED_BLINK_FOREVER, 5);
}

// Reports the frame LED to the Strata link as one byte with a code in bits 3 and 4: red blinking
// 3, red in any other state 2, yellow 1, anything else 0, so red blinking sends 3 << 3 = 0x18.
// Other LEDs, a missing state hook or a failing state query send nothing.
void platformStrataLedBehaviourChanged(log4c_category_t *category, uint32_t ledId)
{
    if (ledId != LED_ID_FRAME || !platformHooks.ledState)
        return;
    uint32_t colour = 0, state = 0;
    if (platformHooks.ledState(category, ledId, &colour, &state) != 0)
        return;
    uint8_t code = 0;
    if (colour == LED_COLOUR_RED)
        code = state == LED_STATE_ON_BLINK ? 3 : 2;
    else if (colour == LED_COLOUR_YELLOW)
        code = 1;
    uint8_t byte = (uint8_t)(code << 3);
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE,
                       "%s: LED Ctrl: Strata LED behavior changed. Going to broadcast info in CARD_STATUS message. "
                       "(color %d, state %d)",
                       __func__, colour, state);
    if (platformHooks.strataSend)
        platformHooks.strataSend(category, CARD_STATUS_REPORT_TYPE, 0, STRATA_OPCODE_CARD_STATUS, &byte, 1);
}

/*
 * Lines of the frame LED {GPIO 148, GPIO 81} for a phase (the LED's state:
 * 0 on, 2 and 3 the two blink halves; off and anything else leave it dark)
 * and the LED's colour. Both lines low is yellow; the Red/Green and
 * Green/Yellow colours alternate between the halves.
 */
static void frameLedLines(uint32_t phase, uint32_t colour, int *a, int *b)
{
    *a = 1;
    *b = 1;
    if (phase == 0) {
        if (colour == 1) { *a = 0; *b = 1; }
        else if (colour == 2) { *a = 1; *b = 0; }
        else if (colour == 3) { *a = 0; *b = 0; }
    } else if (phase == 2) {
        if (colour == 1 || colour == 5) { *a = 0; *b = 1; }
        else if (colour == 2 || colour == 4 || colour == 6) { *a = 1; *b = 0; }
        else if (colour == 3) { *a = 0; *b = 0; }
    } else if (phase == 3) {
        if (colour == 4) { *a = 0; *b = 1; }
        else if (colour == 5 || colour == 6) { *a = 0; *b = 0; }
    }
}

// The frame LED gets both lines from frameLedLines; LED 2 has both lines driven high in any phase
// but 0, which leaves them as they are; LED 4 passes bits 8 to 15 of state as the on value, e.g.
// 0x0100 gives 1.
void platformCtrlLed(uint32_t phase, uint32_t ledId, uint32_t colour, uint32_t state)
{
    switch (ledId) {
    case LED_ID_FRAME: {
        int a, b;
        frameLedLines(phase, colour, &a, &b);
        setLine(GPIO_FRAME_LED_A, a);
        setLine(GPIO_FRAME_LED_B, b);
        break;
    }
    case 2:
        if (phase != 0) {
            setLine(GPIO_LED2_A, 1);
            setLine(GPIO_LED2_B, 1);
        }
        break;
    case 4:
        /*
         * Cards A and B show the card's status indication on these LEDs themselves
         * (platformSetStatusLed); LED 4, which stands for them on the other cards, would put the
         * indication out at the LED manager's next step.
         */
        if (platformRecord.rearSlot >= 2)
            platformVideoInputLedControl((state >> 8) & 0xFF);
        break;
    default:
        log4c_category_log(platformRecord.category, LOG4C_PRIORITY_ERROR, "ERROR, %s, unknown led id %d.\n", __func__,
                           ledId);
        break;
    }
}

// The first call reads three words from the register and takes the boot state from bit 0 of the
// first word, where set means off; each call then writes only when on differs from the stored
// state, and stores on even when the write is skipped.
void platformVideoInputLedControl(uint32_t on)
{
    if (!platformRecord.videoLedInitDone) {
        platformRecord.videoLedInitDone = 1;
        uint8_t bytes[6] = {0};
        deviceManagerAccess(DEVICE_READ, DEVICE_DPS_FPGA, VIDEO_LED_REGISTER, 0, 3, bytes);
        platformRecord.videoLedState = (bytes[1] & 1) ? 0 : 1;
        log4c_category_log(platformRecord.category, LOG4C_PRIORITY_INFO, "%s video input leds bootup initialization done",
                           __func__);
    }
    platformVideoInputLedFpgaCtrl(platformRecord.videoLedState, on);
    platformRecord.videoLedState = on;
}

// Off sets bit 0 of word 0 and puts 0x01FF in words 1 and 2, while on writes zeros; any value but
// 1 counts as off, and hardware revision 0 also sets bit 1 of word 0. Words go out big-endian, so
// off on revision 0 writes 00 03 01 FF 01 FF; with the debugVideoLed variable set nothing is
// written.
void platformVideoInputLedFpgaCtrl(uint32_t previous, uint32_t on)
{
    log4c_category_t *category = platformRecord.category;
    if (previous == on)
        return;
    uint16_t words[3] = {0, 0, 0};
    if (on == 1) {
        log4c_category_log(category, LOG4C_PRIORITY_INFO, "%s video input leds change to On", __func__);
    } else {
        log4c_category_log(category, LOG4C_PRIORITY_INFO, "%s video input leds change to Off", __func__);
        words[0] |= 1;
        words[1] = words[2] = VIDEO_LEDS_OFF_MASK;
    }
    if (platformRecord.mainHwRev == 0)
        words[0] |= 2;
    if (platformIsEnVarSet(category, "debugVideoLed")) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s Leave video input leds on since en var debugVideoLed is set",
                           __func__);
        return;
    }
    uint8_t bytes[6];
    for (int i = 0; i < 3; i++) {
        bytes[2 * i] = (uint8_t)(words[i] >> 8);
        bytes[2 * i + 1] = (uint8_t)words[i];
    }
    deviceManagerAccess(DEVICE_WRITE, DEVICE_DPS_FPGA, VIDEO_LED_REGISTER, 0, 3, bytes);
}

// Cards in rear slots 0 and 1 switch their video input LEDs directly. The others make two requests
// as caller 3: on gives LED 4 steady and LED 3 blinking forever, and off releases LED 4 through
// release hint 1 and sets LED 3 steady.
void platformSetStatusLed(log4c_category_t *category, uint32_t on)
{
    if (platformRecord.rearSlot < 2) {
        platformVideoInputLedControl(on);
        return;
    }
    if (on == 1) {
        platformLedControlRequest(category, 3, 4, 1, 0, 0, 5);
        platformLedControlRequest(category, 3, 3, 3, 2, LED_BLINK_FOREVER, 5);
    } else {
        platformLedControlRequest(category, 3, 4, 1, 1, 0, 5);
        platformLedControlRequest(category, 3, 3, 1, 0, 0, 5);
    }
}

// A null flag is ignored; any value but 1 turns the indication off.
void platformSetStatusLedIndication(const uint32_t *flag)
{
    if (!flag)
        return;
    platformSetStatusLed(platformRecord.category, *flag == 1 ? 1 : 0);
}

// Does nothing unless routed. event must index the table and action must be 0 (raise the line), 1
// (lower it) or 2 (raise then lower, a pulse), and a table entry of -1 marks an event with no
// line; e.g. probing event 6 with action 2 pulses GPIO 107.
static void driveDebugLine(log4c_category_t *category, uint32_t routed, const int *table, uint32_t tableSize,
                           uint32_t event, uint32_t action)
{
    if (!routed)
        return;
    if (event >= tableSize) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Invalid event as argument %d", __func__, event);
        return;
    }
    if (action > 2) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Invalid action as argument %d", __func__, action);
        return;
    }
    int line = table[event];
    if (line < 0)
        return;
    if (action == 0 || action == 2)
        setLine(line, 1);
    if (action == 1 || action == 2)
        setLine(line, 0);
}

void platformProbingProcessDebuging(log4c_category_t *category, uint32_t event, uint32_t action)
{
    // Events 4 and 5 have no line and are silently ignored.
    static const int lines[] = {82, 83, 106, 108, -1, -1, 107, 109, 116};
    driveDebugLine(category, platformRecord.debugRouting.probing, lines, 9, event, action);
}

void platformLoudnessProcessDebuging(log4c_category_t *category, uint32_t event, uint32_t action)
{
    static const int lines[] = {82, 83, 106, 107, 108, 109};
    driveDebugLine(category, platformRecord.debugRouting.loudness, lines, 6, event, action);
}

// Checks its routing flag itself so it can log every routed call before driving the line; only
// event 0, which maps to GPIO 83, is valid.
void platformHdrProcessDebuging(log4c_category_t *category, uint32_t event, uint32_t action)
{
    static const int lines[] = {83};
    if (!platformRecord.debugRouting.hdr)
        return;
    log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: call platformHdrProcessDebuging event=%d, action=%d",
                       __func__, event, action);
    driveDebugLine(category, 1, lines, 1, event, action);
}
