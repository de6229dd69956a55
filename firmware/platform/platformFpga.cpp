/*
 * Compares the FSM and DPS FPGA versions running on the card with the version files of the
 * bitstreams on the SD card and, where one differs, reprograms that FPGA through the update script
 * and reboots the card. platformFpgaVersionCheck drives the pass: it reads each version file with
 * platformFpgaVersionReadFromSd, hands each good one to platformFpgaVersionCheckExecute, then
 * clears platformConfig.reprogramming and sets platformRecord.versionCheckDone. Those two shared
 * flags steer the detached LED thread, which blinks the frame LED while reprogramming is 1 and
 * exits once versionCheckDone is 1. A done marker file written after each attempt stops a version
 * that still mismatches from being reprogrammed on every start.
 */
#include "platform/platformPrivate.h"

#include "hal/hal.h"
#include "utils/utils.h"
#include "utilsHost/utilsHost.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

unsigned platformReprogramCountdownSeconds = 30;
unsigned platformRebootPauseSeconds = 10;

// Run through runCommand with the bitstream path and the FPGA's name appended, e.g. "tclsh
// /sbin/update_FPGA.tcl /usr/local/q7/firmware/dps_top.bit DPS".
#define UPDATE_SCRIPT "tclsh /sbin/update_FPGA.tcl"

// Indexed by the fpga id, 0 or 1; every caller rejects larger ids before indexing.
static const struct {
    const char *name;
    const char *versionFile;
    const char *bitStream;
    const char *doneMarker;
} fpgaFiles[] = {
    {"FSM", "/usr/local/q7/firmware/fsm_top_version.txt", "/usr/local/q7/firmware/fsm_top.bit",
     "/usr/local/q7/firmware/fsm_update.done"},
    {"DPS", "/usr/local/q7/firmware/dps_top_version.txt", "/usr/local/q7/firmware/dps_top.bit",
     "/usr/local/q7/firmware/dps_update.done"},
};

// Versions the firmware was built against; they are only compared with the running versions to log
// warnings and never decide a reprogramming.
static const platformFpgaVersion_t builtInFsm = {18, 1, 14404};
static const platformFpgaVersion_t builtInDps = {13, 4, 11536};

static bool sameVersion(const platformFpgaVersion_t &a, const platformFpgaVersion_t &b)
{
    return a.major == b.major && a.minor == b.minor && a.build == b.build;
}

/* True once the firmware was told to go down. */
static bool goingDown(void)
{
    // An unregistered stop query counts as not going down, so the countdown then always runs to
    // its end.
    return platformHooks.stopRequested && platformHooks.stopRequested();
}

/*
 * A reprogramming that has not begun is called off when the firmware goes down: the operator who
 * stops the firmware during the countdown gets neither a reprogrammed FPGA nor a rebooted card, and
 * no done marker, so the next start counts down again.
 */
static int callOffReprogramming(const char *fn, const char *name)
{
    // Returns 0, the same value as no reprogramming, so the caller carries on without rebooting.
    log4c_category_log(platformRecord.category, LOG4C_PRIORITY_WARN,
                       "%s Reprogramming %s called off: the firmware is going down!", fn, name);
    return 0;
}

static bool fileExists(const char *cardPath)
{
    struct stat st;
    // The card path goes through halPath before stat; any stat failure, not only a missing file,
    // counts as absent.
    return stat(halPath(cardPath).c_str(), &st) == 0;
}

// Returns 1 and fills version only when the bitstream exists and its version file holds exactly
// major_minor_build with each part at most 65535; every failure returns 0 and leaves version
// untouched.
int platformFpgaVersionReadFromSd(uint32_t fpgaId, platformFpgaVersion_t *version)
{
    log4c_category_t *category = platformRecord.category;
    const char *fn = "platformFpgaVersionReadFromSd";
    if (fpgaId > 1 || !version) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s wrong fpga id, must be FSM or DPS!", fn);
        return 0;
    }
    const auto &files = fpgaFiles[fpgaId];
    // A version file without its bitstream is ignored, since there would be nothing to flash.
    if (!fileExists(files.bitStream)) {
        log4c_category_log(category, LOG4C_PRIORITY_WARN, "%s %s file does not exist!", fn, files.bitStream);
        return 0;
    }
    int fd = open(halPath(files.versionFile).c_str(), O_RDONLY);
    if (fd < 0) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s failed to open %s file %s!", fn, files.name,
                           files.versionFile);
        return 0;
    }
    // Reads at most 100 bytes so the terminator always fits; a failed read is treated as empty
    // text.
    char text[101];
    ssize_t length = read(fd, text, 100);
    close(fd);
    if (length < 0)
        length = 0;
    text[length] = '\0';
    // Text shorter than two bytes only logs a warning here and then fails the sscanf below.
    // Otherwise one trailing LF and then one CR before it are stripped, so "18_1_14404\r\n"
    // becomes "18_1_14404".
    if (length < 2) {
        log4c_category_log(category, LOG4C_PRIORITY_WARN, "%s %s version info:%s is it too short?", fn, files.name, text);
    } else if (text[length - 1] == '\n') {
        text[--length] = '\0';
        if (length > 0 && text[length - 1] == '\r') {
            text[--length] = '\0';
            log4c_category_log(category, LOG4C_PRIORITY_DEBUG, "%s WINDOWS line ending is found in %s, ignoring!", fn,
                               files.versionFile);
        } else {
            log4c_category_log(category, LOG4C_PRIORITY_DEBUG, "%s UNIX line ending is found in %s, ignoring!", fn,
                               files.versionFile);
        }
    }
    unsigned major = 0, minor = 0, build = 0;
    // sscanf alone accepts trailing text, leading zeros and values beyond 16 bits, hence the round
    // trip below.
    if (sscanf(text, "%u_%u_%u", &major, &minor, &build) != 3) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s version format could be wrong, it should be like version_revision_buildnumber!", fn);
        return 0;
    }
    char printed[64];
    // Printing the values cast to 16 bits and comparing with the text rejects anything that does
    // not print back identically: "18_1_14404" passes, while "018_1_14404", "70000_1_1" (prints
    // 4464_1_1) and "18_1_14404 x" all fail.
    snprintf(printed, sizeof printed, "%u_%u_%u", (uint16_t)major, (uint16_t)minor, (uint16_t)build);
    if (strcmp(printed, text) != 0) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s version scanned error: original:%s, scanned:%s!", fn,
                           text, printed);
        return 0;
    }
    log4c_category_log(category, LOG4C_PRIORITY_INFO, "%s %s version in %s is good: original:%s, scanned:%s!", fn,
                       files.name, files.versionFile, text, printed);
    version->major = (uint16_t)major;
    version->minor = (uint16_t)minor;
    version->build = (uint16_t)build;
    return 1;
}

// Runs detached until platformRecord.versionCheckDone becomes 1, polling every 30 ms; while
// platformConfig.reprogramming is 1 it drives the frame LED through phase 2 and then phase 3 for
// half a second each, so the two halves alternate once a second. Both flags are volatile because
// the version check writes them from another thread.
static void *platformStrataLedCtrlForRerogramFpgaThreadEntry(void *argument)
{
    (void)argument;
    log4c_category_t *category = platformRecord.category;
    /* The frame LED in Red/Green: red and green in turn, one blink half each. */
    const uint32_t ledId = LED_ID_FRAME, colour = LED_COLOUR_RED_GREEN, state = LED_STATE_ON_BLINK;
    log4c_category_log(category, LOG4C_PRIORITY_INFO,
                       "%s: LED indicator thread created pid is %u, will flashing the Strata LED in RED until "
                       "reprogramming FPGA is done ",
                       __func__, (unsigned)pthread_self());
    for (;;) {
        if (platformRecord.versionCheckDone == 1) {
            log4c_category_log(category, LOG4C_PRIORITY_INFO, "%s: LED indicator thread finished its job, exiting ...",
                               __func__);
            return nullptr;
        }
        if (platformConfig.reprogramming == 1) {
            platformCtrlLed(2, ledId, colour, state);
            usleep(500000);
            platformCtrlLed(3, ledId, colour, state);
            usleep(500000);
        } else {
            usleep(30000);
        }
    }
}

// Starts the LED thread at most once, guarded by ledIndicatorStarted; a failed thread start is
// only logged, and the reprogramming then proceeds without the blinking.
static void platformStartThreadLedIndicatorForRerogramFpga(void)
{
    log4c_category_t *category = platformRecord.category;
    if (platformRecord.ledIndicatorStarted) {
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE,
                           "%s(): thread for control the LED for reprogram the FPGA has been launched", __func__);
        return;
    }
    int rc = halStartDetachedThread(platformStrataLedCtrlForRerogramFpgaThreadEntry, nullptr, nullptr);
    if (rc != 0) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s(): failed to create thread for control the LED for reprogram the FPGA", __func__);
        return;
    }
    platformRecord.ledIndicatorStarted = 1;
    log4c_category_log(category, LOG4C_PRIORITY_INFO,
                       "%s(): succeeded to create thread for control the LED for reprogram the FPGA", __func__);
}

// Reprograms one FPGA when its running version differs from fileVersion, after a countdown that a
// firmware stop can cut short. Returns 1 only when the update script exits with status 0; a bad
// argument, a matching version, an existing done marker, a stop or a failing script all return 0.
int platformFpgaVersionCheckExecute(const platformFpgaVersion_t *fileVersion, uint32_t fpgaId)
{
    log4c_category_t *category = platformRecord.category;
    const char *fn = "platformFpgaVersionCheckExecute";
    if (!fileVersion || fpgaId > 1)
        return 0;
    const auto &files = fpgaFiles[fpgaId];
    // Any id other than PLATFORM_FPGA_FSM is compared against the running DPS version.
    const platformFpgaVersion_t &running = fpgaId == PLATFORM_FPGA_FSM ? platformRecord.fsmVersion
                                                                        : platformRecord.dpsVersion;
    if (sameVersion(running, *fileVersion)) {
        log4c_category_log(category, LOG4C_PRIORITY_INFO, "%s %s version match bitstream file!", fn, files.name);
        return 0;
    }
    // The marker survives the reboot, so a bitstream that does not bring the running version up to
    // the file's version is flashed only once; removing the marker allows another attempt.
    if (fileExists(files.doneMarker)) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s %s has been reprogrammed, but it still does not match bit stream version!!! We won't "
                           "reprogram it again!",
                           fn, files.name);
        return 0;
    }
    if (goingDown())
        return callOffReprogramming(fn, files.name);
    // Set before the countdown, so an LED thread that is already running starts blinking here;
    // platformFpgaVersionCheck clears it after both FPGAs.
    platformConfig.reprogramming = 1;
    log4c_category_log(category, LOG4C_PRIORITY_WARN,
                       "%s %s version running is different from version on the SD card, starting reprogram %s in %d "
                       "seconds!",
                       fn, files.name, files.name, (int)platformReprogramCountdownSeconds);
    // With the default 30 the loop sleeps 30 times, checking for a stop after each second and
    // logging 30, 29 ... 1; a countdown of 0 goes straight to reprogramming.
    for (unsigned left = platformReprogramCountdownSeconds; left > 0; left--) {
        sleep(1);
        if (goingDown())
            return callOffReprogramming(fn, files.name);
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s %d seconds left to start reprogramming %s!", fn,
                           (int)left, files.name);
    }
    // Cleared before the thread is started because the thread exits as soon as it sees 1.
    platformRecord.versionCheckDone = 0;
    platformStartThreadLedIndicatorForRerogramFpga();
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s Reprogramming %s is in progress, please wait ...!", fn,
                       files.name);
    char command[256];
    snprintf(command, sizeof command, "%s %s %s", UPDATE_SCRIPT, files.bitStream, files.name);
    int status = runCommand(category, command);
    // The marker is written whatever the script returned, so a failed attempt is not repeated on
    // the next start either; failing to create it is only logged.
    int marker = open(halPath(files.doneMarker).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (marker < 0)
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Cant open save fpga update done file", fn);
    else
        close(marker);
    if (status != 0) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s Reprogramming %s failed, %s returned value %d!", fn,
                           files.name, UPDATE_SCRIPT, status);
        return 0;
    }
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s Reprogramming %s is Done!", fn, files.name);
    return 1;
}

// Reads DPS before FSM and reprograms them in the same order, so both FPGAs can be flashed before
// a single reboot; a version file that fails to read only skips that FPGA's check.
void platformFpgaVersionCheck(log4c_category_t *category)
{
    platformFpgaVersion_t dpsFile = {0, 0, 0}, fsmFile = {0, 0, 0};
    int dpsGood = platformFpgaVersionReadFromSd(PLATFORM_FPGA_DPS, &dpsFile);
    if (dpsGood)
        log4c_category_log(category, LOG4C_PRIORITY_DEBUG, "%s DPS: %d.%d.%d", __func__, dpsFile.major, dpsFile.minor,
                           dpsFile.build);
    else
        log4c_category_log(category, LOG4C_PRIORITY_WARN, "%s Ignoring DPS bitstream version checking ", __func__);
    int fsmGood = platformFpgaVersionReadFromSd(PLATFORM_FPGA_FSM, &fsmFile);
    if (fsmGood)
        log4c_category_log(category, LOG4C_PRIORITY_DEBUG, "%s FSM: %d.%d.%d", __func__, fsmFile.major, fsmFile.minor,
                           fsmFile.build);
    else
        log4c_category_log(category, LOG4C_PRIORITY_WARN, "%s Ignoring FSM bitstream version checking ", __func__);
    if (dpsGood && fsmGood)
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s: FPGA version of bit stream on card, DPS %d.%d.%d, FSM: %d.%d.%d ",
                           __func__, dpsFile.major, dpsFile.minor, dpsFile.build, fsmFile.major, fsmFile.minor,
                           fsmFile.build);
    const platformFpgaVersion_t &dps = platformRecord.dpsVersion;
    const platformFpgaVersion_t &fsm = platformRecord.fsmVersion;
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s: FPGA version running in the system, DPS %d.%d.%d, FSM: %d.%d.%d ",
                       __func__, dps.major, dps.minor, dps.build, fsm.major, fsm.minor, fsm.build);
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s: FPGA version built-in by firmware,  DPS %d.%d.%d, FSM: %d.%d.%d ",
                       __func__, builtInDps.major, builtInDps.minor, builtInDps.build, builtInFsm.major,
                       builtInFsm.minor, builtInFsm.build);
    // The results are ORed, so one successful reprogramming is enough to trigger the reboot.
    int reprogrammed = 0;
    if (dpsGood)
        reprogrammed |= platformFpgaVersionCheckExecute(&dpsFile, PLATFORM_FPGA_DPS);
    if (fsmGood)
        reprogrammed |= platformFpgaVersionCheckExecute(&fsmFile, PLATFORM_FPGA_FSM);
    // Cleared after both passes whether or not anything was reprogrammed; versionCheckDone 1 makes
    // the LED thread exit on its next poll.
    platformConfig.reprogramming = 0;
    platformRecord.versionCheckDone = 1;
    if (!sameVersion(dps, builtInDps))
        log4c_category_log(category, LOG4C_PRIORITY_WARN,
                           "%s DPS version built in firmware is different from running DPS, firmware may not work properly!",
                           __func__);
    if (!sameVersion(fsm, builtInFsm))
        log4c_category_log(category, LOG4C_PRIORITY_WARN,
                           "%s FSM version built in firmware is different from running FSM, firmware may not work properly!",
                           __func__);
    if (!reprogrammed) {
        log4c_category_log(category, LOG4C_PRIORITY_INFO, "%s FPGA version check is done, continue starting ... ",
                           __func__);
        return;
    }
    log4c_category_log(category, LOG4C_PRIORITY_WARN, "%s FPGA has been reprogrammed, rebooting card!", __func__);
    // Flushes pending writes, the done markers included, before the reboot request; the pause then
    // keeps this function from returning for platformRebootPauseSeconds.
    sync();
    rebootCard(category, PLATFORM_REBOOT_CONFIRMATION);
    sleep(platformRebootPauseSeconds);
}
