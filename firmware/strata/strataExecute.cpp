/*
 * Executes the controller messages that reach the firmware. strata_execute_message routes each
 * opcode in turn to the menu handler, a minimum-length check, the firmware's own table
 * (strataExecuteOwn), defaultHandler, the private handler, and otherwise a not-supported NACK. The
 * own table answers link, label, restore-point, MEM_BLOCK, network, time and reply-slot messages,
 * and stores slot values through strataReplyStore. The upgrade protocol keeps its mode and status
 * in strataExec, each behind its own mutex, because a worker thread polls the platform's update
 * status and reports it while the receiver keeps changing the mode. Modes advance NORMAL, ENTERED,
 * FTP, UPDATING, and the thread returns the mode to ENTERED when it finishes.
 */
#include "strata/strataPrivate.h"

#include "hal/hal.h"
#include "platform/platform.h"
#include "utils/utils.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <string>
#include <unistd.h>

/*
 * Execution of the firmware's own controller messages: link messages, replies
 * to the card's timed queries, label, restore point, MEM_BLOCK, network and
 * time records, and the upgrade protocol of the frame update manager.
 */

enum {
    // Internal mode numbers. They differ from the byte values that processUpgradeMode receives (0,
    // 2, 16, 1, 10).
    UPGRADE_MODE_NORMAL = 0,
    UPGRADE_MODE_ENTERED = 1,
    UPGRADE_MODE_FTP = 2,
    UPGRADE_MODE_UPDATING = 3,
    UPGRADE_STATUS_READY = 1,
    UPGRADE_STATUS_UPDATING = 2,
    UPGRADE_STATUS_COMPLETED = 0xF0,
    UPGRADE_STATUS_FAILED = 0xF1,
    UPGRADE_STATUS_STOPPED = 0xF4,
    UPGRADE_STATUS_TIMEOUT = 0xF5,
    // Consecutive failed status-file reads that the upgrade thread tolerates before it reports a
    // timeout.
    UPGRADE_STATUS_READ_TRIES = 30,
    // The most text bytes, terminator included, that an upgrade status report carries.
    UPGRADE_TEXT_MAX = 55,
    // The first five time samples are always logged, and from the third on a sample's delay is
    // checked.
    TIME_SAMPLES_LOGGED = 5,
    TIME_SAMPLES_TRUSTED = 3,
    TIME_SAMPLE_MAX_DELAY_MS = 500,
    // The highest link state a COMM_STATE message may set. State 3 triggers the time request.
    STRATA_COMM_STATE_MAX = 3,
    STRATA_OPCODE_RESTORE_POINT_FIRST = 0x0120,
    STRATA_RESTORE_POINT_OPCODES = 4,
};

/* Registered once at init by the restore-point store, read by the receiver. */
static strataRestorePointHandler_t restorePointHandlers[STRATA_RESTORE_POINT_OPCODES];

void strataRegisterRestorePointHandlers(const strataRestorePointHandler_t handlers[4])
{
    // Copies four handler pointers, one for each opcode from 0x0120 to 0x0123. A null entry makes
    // that opcode count as handled with no answer sent.
    for (int i = 0; i < STRATA_RESTORE_POINT_OPCODES; i++)
        restorePointHandlers[i] = handlers[i];
}

// Upgrade and time state shared by the receiver and the upgrade thread. modeMutex guards
// upgradeMode and statusMutex guards upgradeStatus. threadRan and rebootAfterUpgrade are atomic
// because the thread writes them. upgradeThreadJoinable is set only after a successful
// pthread_create and cleared by the join. ftpDataPort and upgradePortAsker carry values from the
// port messages to the FTP start and the deferred reply. timeSamples counts TIME_V3 samples up to
// 5. ipRecord holds one IP_CONFIG_V2 record per interface index 0 or 1.
static struct {
    pthread_mutex_t modeMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t statusMutex = PTHREAD_MUTEX_INITIALIZER;
    uint32_t upgradeMode = UPGRADE_MODE_NORMAL;
    uint32_t upgradeStatus = UPGRADE_STATUS_READY;
    std::atomic<uint32_t> threadRan{0};
    pthread_t upgradeThread = pthread_t();
    int upgradeThreadJoinable = 0;
    std::atomic<uint32_t> rebootAfterUpgrade{0};
    uint16_t ftpDataPort = 0;
    uint8_t upgradePortAsker = 0;
    uint32_t timeSamples = 0;
    struct {
        uint8_t interfaceIndex, second;
        uint32_t address, netmask, gateway;
        uint8_t mac[6];
    } ipRecord[2] = {};
} strataExec;

#define EXEC_LOG(priority, ...) log4c_category_log(strataCategory(), priority, __VA_ARGS__)

static uint32_t be32(const uint8_t *b)
{
    // Big-endian read. For example, the bytes 0x0A 0x00 0x00 0x01 give 0x0A000001.
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

void setUpgradeStatus(uint32_t value)
{
    pthread_mutex_lock(&strataExec.statusMutex);
    strataExec.upgradeStatus = value;
    pthread_mutex_unlock(&strataExec.statusMutex);
}

uint32_t strataGetUpgradeStatus(void)
{
    pthread_mutex_lock(&strataExec.statusMutex);
    uint32_t value = strataExec.upgradeStatus;
    pthread_mutex_unlock(&strataExec.statusMutex);
    return value;
}

void setUpgradeMode(uint32_t value)
{
    pthread_mutex_lock(&strataExec.modeMutex);
    strataExec.upgradeMode = value;
    pthread_mutex_unlock(&strataExec.modeMutex);
}

uint32_t strataGetUpgradeMode(void)
{
    pthread_mutex_lock(&strataExec.modeMutex);
    uint32_t value = strataExec.upgradeMode;
    pthread_mutex_unlock(&strataExec.modeMutex);
    return value;
}

void strataJoinUpgradeThread(void)
{
    // Blocks until a started upgrade thread returns, then marks the handle free so that a new
    // thread can reuse it.
    if (strataExec.upgradeThreadJoinable) {
        pthread_join(strataExec.upgradeThread, nullptr);
        strataExec.upgradeThreadJoinable = 0;
    }
}

void strataExecuteReset(void)
{
    // Joins first, blocking until any upgrade thread returns, so that the thread cannot write mode
    // or status after they are reset.
    strataJoinUpgradeThread();
    setUpgradeMode(UPGRADE_MODE_NORMAL);
    setUpgradeStatus(UPGRADE_STATUS_READY);
    strataExec.rebootAfterUpgrade = 0;
    strataExec.timeSamples = 0;
}

void strataEndUpdateSessionAtStop(void)
{
    uint32_t mode = strataGetUpgradeMode();
    // In UPDATING the upgrade thread owns the lock and releases it itself when it ends. Without
    // the lock there is no session to end. The mode itself is left unchanged.
    if (mode == UPGRADE_MODE_UPDATING || !strataUpdateLockHeld())
        return;
    EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: %s: the firmware stops in upgrade mode 0x%02X: the update session ends.",
             __func__, mode);
    /* as when the controller leaves FTP mode: the server must not stay reachable */
    if (mode == UPGRADE_MODE_FTP && platformStopFtpServer(strataCategory()) == 0)
        EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: FTP server stopped.");
    platformReleaseUpdateManagerLock(strataCategory());
}

void sendUpgradeStatus(uint32_t address, uint8_t status, uint8_t progress, const char *text,
                       uint32_t textLengthWithTerminator)
{
    // Layout: status, progress, then text truncated to 55 bytes including its terminator. Without
    // text the size is 3, and the third byte is the zero from the initializer.
    uint8_t message[2 + UPGRADE_TEXT_MAX] = {status, progress};
    uint32_t size = 3;
    if (text && textLengthWithTerminator > 0) {
        // For example, "abc" with length 4 copies 3 bytes, puts the terminator at index 5 and
        // sends 6 bytes. A 100-byte text keeps 54 characters and sends 57.
        uint32_t n = textLengthWithTerminator > (uint32_t)UPGRADE_TEXT_MAX ? (uint32_t)UPGRADE_TEXT_MAX : textLengthWithTerminator;
        memcpy(message + 2, text, n - 1);
        message[2 + n - 1] = 0;
        size = 2 + n;
    }
    strata_sendmsg(STRATA_MSG_REPORT, address, STRATA_OPCODE_UPGRADE_STATUS, message, size);
    EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: Sent upgrade_status(0x%02X).", status);
}

static void strataSendStatus(uint32_t address, uint32_t status)
{
    // Records the status before reporting it, so that a status query answers the same value.
    setUpgradeStatus(status);
    sendUpgradeStatus(address, (uint8_t)status, 0, nullptr, 0);
}

/* ---- upgrade thread ---- */

static void *upgradeThreadEntry(void *argument)
{
    // The controller address travels through the thread argument as a pointer-sized integer.
    uint32_t address = (uint32_t)(uintptr_t)argument;
    strataExec.threadRan = 1;
    EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: Upgrade thread started.");
    strataSendStatus(address, UPGRADE_STATUS_UPDATING);
    EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: Calling upgrade script...");
    // A failed script start sets FAILED, so the polling loop below never runs and the failure is
    // reported at the end.
    if (platformStartFumUpdate(strataCategory()) != 0) {
        EXEC_LOG(LOG4C_PRIORITY_ERROR, "FUM: Error calling upgrade script.");
        setUpgradeStatus(UPGRADE_STATUS_FAILED);
    }
    char finalText[128] = "";
    uint32_t lastProgress = 0xFFFFFFFF;
    int failures = 0;
    // The loop ends when processUpgradeMode moves the mode away from UPDATING, or when the status
    // file reports anything other than UPDATING.
    while (strataGetUpgradeMode() == UPGRADE_MODE_UPDATING && strataGetUpgradeStatus() == UPGRADE_STATUS_UPDATING) {
        // The poll period is split into seconds and nanoseconds. For example, 1500 ms gives {1,
        // 500000000}.
        struct timespec pause = {(time_t)(strataTiming.upgradePollMs / 1000),
                                 (long)(strataTiming.upgradePollMs % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
        uint32_t status = 0, progress = 0;
        char text[128] = "";
        if (platformReadFumUpdateStatus(strataCategory(), &status, &progress, text, sizeof text) != 0) {
            failures++;
            EXEC_LOG(LOG4C_PRIORITY_WARN, "FUM: Cannot access upgrade_status file...(err_cnt:%d, max %d)", failures,
                     UPGRADE_STATUS_READ_TRIES);
            // Fewer than 30 consecutive failures retry at the next poll. The 30th becomes TIMEOUT
            // with progress 100, which ends the loop.
            if (failures < UPGRADE_STATUS_READ_TRIES)
                continue;
            status = UPGRADE_STATUS_TIMEOUT;
            progress = 100;
            snprintf(text, sizeof text, "%s", "Upgrade failed, timeout accessing upgrade status file.");
            EXEC_LOG(LOG4C_PRIORITY_ERROR, "FUM: %s", text);
        }
        failures = 0;
        setUpgradeStatus(status);
        if (progress != lastProgress)
            EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: Upgrade (%.3d%%) %s", (int)progress, text);
        lastProgress = progress;
        // Progress is reported only while the upgrade is still running. A final status's text is
        // kept for the last report.
        if (status == UPGRADE_STATUS_UPDATING)
            sendUpgradeStatus(address, UPGRADE_STATUS_UPDATING, (uint8_t)progress, text, (uint32_t)strlen(text) + 1);
        else
            snprintf(finalText, sizeof finalText, "%s", text);
    }
    strataExec.threadRan = 0;
    uint32_t status = strataGetUpgradeStatus();
    // Only a completed upgrade arms the reboot that upgrade mode 10 performs later.
    if (status == UPGRADE_STATUS_COMPLETED) {
        strataExec.rebootAfterUpgrade = 1;
        EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: Upgrade completed.");
    } else {
        // A loop that ended because the mode changed, with the status still UPDATING, is reported
        // as STOPPED.
        if (status == UPGRADE_STATUS_UPDATING) {
            status = UPGRADE_STATUS_STOPPED;
            setUpgradeStatus(status);
        }
        EXEC_LOG(LOG4C_PRIORITY_ERROR, "FUM: Upgrade failed (0x%02X).", status);
    }
    // Back in ENTERED, upgrade mode 0 or 10 can follow, since both are refused while UPDATING.
    if (strataGetUpgradeMode() != UPGRADE_MODE_ENTERED)
        setUpgradeMode(UPGRADE_MODE_ENTERED);
    EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: Upgrade thread stopped.");
    if (finalText[0])
        sendUpgradeStatus(address, (uint8_t)status, 100, finalText, (uint32_t)strlen(finalText) + 1);
    else
        sendUpgradeStatus(address, (uint8_t)status, 100, nullptr, 0);
    // The thread releases the update manager lock itself. strataEndUpdateSessionAtStop skips
    // UPDATING for this reason.
    platformReleaseUpdateManagerLock(strataCategory());
    return nullptr;
}

static void strataSetModeLogged(uint32_t mode)
{
    // Logs only an actual change, so repeated requests don't fill the log.
    if (strataGetUpgradeMode() != mode)
        EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: Upgrade mode set to 0x%02X", mode);
    setUpgradeMode(mode);
}

// Handles the requested byte: 0 ends the session, 2 enters upgrade mode, 16 starts the FTP server,
// 1 starts the update, and 10 returns to the application. Any other value gets no answer. Each
// allowed step is ACKed before its work runs.
static void processUpgradeMode(uint32_t source, const uint8_t *data, uint32_t length)
{
    if (length < 1) {
        strata_send_nack(source, STRATA_NACK_WRONG_STATE);
        return;
    }
    uint8_t requested = data[0];
    EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: Got upgrade_mode(0x%02X) message from 0x%02X.", requested, source);
    uint32_t mode = strataGetUpgradeMode();
    log4c_category_t *category = strataCategory();
    switch (requested) {
    case 0:
        if (mode == UPGRADE_MODE_UPDATING) {
            EXEC_LOG(LOG4C_PRIORITY_WARN,
                     "FUM: %s: Received STRATA_UPGRADE_MODE_END but we are in the middle of updating the card and "
                     "can't stop the update script. Therefore nacking busy this FUM msg and continuing old FUM.",
                     __func__);
            strata_send_nack(source, STRATA_NACK_BUSY);
            return;
        }
        strata_send_ack(source);
        // Leaving FTP drops back to ENTERED, not NORMAL, so the update manager lock stays held.
        // READY is reported whenever the mode wasn't NORMAL.
        if (mode == UPGRADE_MODE_FTP) {
            /* Leaving FTP mode: the server must not stay reachable. */
            if (platformStopFtpServer(category) == 0)
                EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: FTP server stopped.");
            strataSetModeLogged(UPGRADE_MODE_ENTERED);
            strataJoinUpgradeThread();
        }
        if (mode != UPGRADE_MODE_NORMAL)
            strataSendStatus(source, UPGRADE_STATUS_READY);
        return;
    case 2:
        // Allowed only from NORMAL or ENTERED. A refused lock means another update holds it, so
        // the controller is told busy.
        if (mode >= UPGRADE_MODE_FTP) {
            strata_send_nack(source, STRATA_NACK_WRONG_STATE);
            return;
        }
        if (platformGetUpdateManagerLock(category) != 0) {
            EXEC_LOG(LOG4C_PRIORITY_WARN,
                     "FUM: %s: Couldn't get the upgrade lock for this card. There's another update happening. "
                     "Telling Vigilo Nack busy.",
                     __func__);
            strata_send_nack(source, STRATA_NACK_BUSY);
            return;
        }
        strata_send_ack(source);
        strataSetModeLogged(UPGRADE_MODE_ENTERED);
        strataSendStatus(source, UPGRADE_STATUS_READY);
        return;
    case 16:
        // A repeat request in FTP mode is ACKed and READY is sent again. Otherwise FTP is allowed
        // only from ENTERED.
        if (mode == UPGRADE_MODE_FTP) {
            strata_send_ack(source);
            EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: Upgrade mode already set to 0x%02X", mode);
            strataSendStatus(source, UPGRADE_STATUS_READY);
            return;
        }
        if (mode != UPGRADE_MODE_ENTERED) {
            strata_send_nack(source, STRATA_NACK_WRONG_STATE);
            return;
        }
        {
            // The data port is the one that the latest 0x305E message stored, or 0 if none came.
            // The ACK and the FTP mode follow whatever the start returned.
            int rc = platformStartFtpServer(category, strataExec.ftpDataPort);
            strata_send_ack(source);
            strataSetModeLogged(UPGRADE_MODE_FTP);
            if (rc == 0) {
                EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: FTP server started.");
                strataSendStatus(source, UPGRADE_STATUS_READY);
                return;
            }
            static const char failed[] = "Failed to start FTP server.";
            EXEC_LOG(LOG4C_PRIORITY_ERROR, "FUM: %s", failed);
            EXEC_LOG(LOG4C_PRIORITY_ERROR, "FUM: system() returned %d", rc);
            setUpgradeStatus(UPGRADE_STATUS_FAILED);
            // sizeof failed counts the terminator, which sendUpgradeStatus expects. The mode drops
            // back to ENTERED so that FTP can be requested again.
            sendUpgradeStatus(source, UPGRADE_STATUS_FAILED, 0, failed, sizeof failed);
            strataSetModeLogged(UPGRADE_MODE_ENTERED);
        }
        return;
    case 1:
        if (mode != UPGRADE_MODE_FTP) {
            strata_send_nack(source, STRATA_NACK_WRONG_STATE);
            return;
        }
        strata_send_ack(source);
        // Allowed only from FTP. The mode is set to UPDATING before the server stops and the
        // thread starts, so that upgrade mode 0 or 2 is refused meanwhile.
        strataSetModeLogged(UPGRADE_MODE_UPDATING);
        {
            int rc = platformStopFtpServer(category);
            if (rc == 0)
                EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: FTP server stopped.");
            else
                EXEC_LOG(LOG4C_PRIORITY_ERROR, "FUM: Failed to stop FTP server, system() returned %d.", rc);
        }
        // Any earlier thread is joined before its handle is reused. The status is set to UPDATING
        // before the thread exists, so the thread's loop condition already holds when it runs.
        strataJoinUpgradeThread();
        setUpgradeStatus(UPGRADE_STATUS_UPDATING);
        if (pthread_create(&strataExec.upgradeThread, nullptr, upgradeThreadEntry, (void *)(uintptr_t)source) == 0)
            strataExec.upgradeThreadJoinable = 1;
        else
            EXEC_LOG(LOG4C_PRIORITY_ERROR, "FUM: Cannot start upgrade thread.");
        return;
    case 10:
        // Refused in FTP and UPDATING. From NORMAL it is only ACKed.
        if (mode >= UPGRADE_MODE_FTP) {
            strata_send_nack(source, STRATA_NACK_WRONG_STATE);
            return;
        }
        strata_send_ack(source);
        if (mode == UPGRADE_MODE_NORMAL)
            return;
        platformReleaseUpdateManagerLock(category);
        strataSetModeLogged(UPGRADE_MODE_NORMAL);
        // exchange clears the flag, so a completed upgrade reboots at most once, and only when the
        // platform says that it needs a reboot.
        if (strataExec.rebootAfterUpgrade.exchange(0) && platformUpgradeNeedsReboot()) {
            EXEC_LOG(LOG4C_PRIORITY_WARN, "FUM: %s: STRATA_UPGRADE_MODE_APP rebooting", __func__);
            sync();
            platformUpgradeReboot(category);
        }
        return;
    default:
        return;
    }
}

/* ---- upgrade port ---- */

static void strataGetUpgradePort(uint32_t source)
{
    EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: %s: Received GET_UPGRADE_PORT.", __func__);
    strata_send_ack(source);
    // Without a VLAN, the reply is 7 bytes: byte 0 is 0, frameipaddr is at bytes 1-4, and bytes
    // 5-6 stay zero.
    if (!platformAreWeUsingVlan(strataCategory())) {
        uint8_t reply[7] = {};
        getIpParameter("frameipaddr", reply + 1, strataCategory());
        strata_sendmsg(STRATA_MSG_REPLY, source, 0x0151, reply, sizeof reply);
        return;
    }
    // With a VLAN, the asker is remembered and the reply waits until the controller's 0x305E
    // answer reaches strataFtpUpgradePorts.
    strataExec.upgradePortAsker = (uint8_t)source;
    EXEC_LOG(LOG4C_PRIORITY_INFO,
             "FUM: %s: Using Vlan, first get the FTP Port from Strata Controller. Sending GET_FTP_UPGRADE_PORTS.",
             __func__);
    strata_sendmsg(STRATA_MSG_REPLY, STRATA_CONTROLLER_ADDRESS, 0x305D, nullptr, 0);
}

static void strataFtpUpgradePorts(uint32_t source, const uint8_t *data)
{
    EXEC_LOG(LOG4C_PRIORITY_INFO, "FUM: %s: Received FTP_UPGRADE_PORTS.", __func__);
    strata_send_ack(source);
    EXEC_LOG(LOG4C_PRIORITY_INFO,
             "FUM: %s: Received FTP_UPGRADE_PORTS. FTP Command Port 0x%02x%02x, FTP Data Port 0x%02x%02x.", __func__,
             data[0], data[1], data[2], data[3]);
    // The data port is big-endian in bytes 2-3, so 0x04 0x00 gives 1024. The command port in bytes
    // 0-1 goes to the deferred reply.
    strataExec.ftpDataPort = (uint16_t)(data[2] << 8 | data[3]);
    uint8_t reply[7] = {0, 0, 0, 0, 0, data[0], data[1]};
    // The reply goes to the last card that asked. Its address is 0 if none asked.
    strata_sendmsg(STRATA_MSG_REPLY, strataExec.upgradePortAsker, 0x0151, reply, sizeof reply);
}

/* ---- time ---- */

static void strataWriteTimestamp(const uint8_t *data)
{
    int year = data[0] << 8 | data[1];
    char text[32];
    // The file text is two digits each of month, day, hour and minute, then four digits of year.
    // Seconds and milliseconds are not written.
    int n = snprintf(text, sizeof text, "%.2i%.2i%.2i%.2i%.4i", data[2], data[3], data[4], data[5], year);
    std::string path = halPath("/data/timestamp");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        EXEC_LOG(LOG4C_PRIORITY_ERROR, "Could not create /data/timestamp, failed with error [%s]\n", strerror(errno));
        return;
    }
    if (write(fd, text, (size_t)n) != n)
        EXEC_LOG(LOG4C_PRIORITY_ERROR, "%s: short write to /data/timestamp", __func__);
    if (close(fd) != 0)
        EXEC_LOG(LOG4C_PRIORITY_ERROR, "Could not close file descriptor to /data/timestamp, failed with error [%s]\n",
                 strerror(errno));
}

static void strataSetTime(time_t seconds, uint32_t milliseconds)
{
    // Milliseconds become microseconds, so 250 ms gives 250000.
    struct timeval value = {seconds, (suseconds_t)milliseconds * 1000};
    if (halSetSystemTime(&value) != 0)
        EXEC_LOG(LOG4C_PRIORITY_ERROR, "%s: could not set time to %d epoch time. errno %d = %s", __func__,
                 (int)seconds, errno, strerror(errno));
}

/* 1 when the TIME_V3 fields name a real moment the card's clock can take (years 2000-2099, as its lines print them). */
static int strataTimeV3InRange(int year, int month, int day, int hour, int minute, int second, int milliseconds)
{
    static const int daysIn[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 2000 || year > 2099 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 ||
        milliseconds > 999)
        return 0;
    // Gregorian leap rule. Within 2000-2099 it matters only for 2000, which is divisible by 400
    // and so is a leap year.
    int leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // February takes 28 days in a common year. For example, 2023-02-29 gives lastDay 28 and is
    // refused.
    int lastDay = month == 2 && !leap ? 28 : daysIn[month - 1];
    return day >= 1 && day <= lastDay;
}

static void strataTimeV3(const uint8_t *data)
{
    // TIME_V3 layout: bytes 0-1 are the big-endian year (0x07 0xD0 is 2000), then month, day,
    // hour, minute and second, then big-endian milliseconds in bytes 7-8.
    int year = data[0] << 8 | data[1];
    int milliseconds = data[7] << 8 | data[8];
    if (!strataTimeV3InRange(year, data[2], data[3], data[4], data[5], data[6], milliseconds)) {
        EXEC_LOG(LOG4C_PRIORITY_WARN,
                 "%s: refused a time out of range: year %d month %d day %d hour %d minute %d second %d "
                 "milliseconds %d; the clock is left alone",
                 __func__, year, data[2], data[3], data[4], data[5], data[6], milliseconds);
        return;
    }
    if (!strataTimeUpdatesNeeded()) {
        EXEC_LOG(LOG4C_PRIORITY_NOTICE, "%s: time updates are disabled (DISABLE_TIME_UPDATE); the clock is left alone",
                 __func__);
        return;
    }
    // The timestamp file is written before mktime and before the delay check, so it is updated
    // even when the clock is not set below.
    strataWriteTimestamp(data);
    struct tm when = {};
    when.tm_year = year - 1900;
    when.tm_mon = data[2] - 1;
    when.tm_mday = data[3];
    when.tm_hour = data[4];
    when.tm_min = data[5];
    when.tm_sec = data[6];
    // The fields are read as local time, and -1 lets mktime decide whether daylight saving
    // applies.
    when.tm_isdst = -1;
    time_t seconds = mktime(&when);
    if (seconds == (time_t)-1) {
        EXEC_LOG(LOG4C_PRIORITY_WARN, "%s: could not mktime params provide by Strata not ok tv_sec is %d!", __func__,
                 (int)seconds);
        EXEC_LOG(LOG4C_PRIORITY_WARN, "%s: setting time info is year is %d month is %d day is %d", __func__, year,
                 data[2], data[3]);
        EXEC_LOG(LOG4C_PRIORITY_WARN, "%s: setting time info is hour is %d min is %d sec is %d", __func__, data[4],
                 data[5], data[6]);
        return;
    }
    // After the first five samples, only a sample that differs from the current clock by 2 seconds
    // or more is logged.
    int logIt = strataExec.timeSamples < TIME_SAMPLES_LOGGED;
    if (!logIt) {
        time_t now = time(nullptr);
        if (now == (time_t)-1)
            EXEC_LOG(LOG4C_PRIORITY_ERROR, "%s: could not get local time. errno %d = %s!", __func__, errno,
                     strerror(errno));
        else if (difftime(seconds, now) >= 2 || difftime(now, seconds) >= 2)
            logIt = 1;
        else
            EXEC_LOG(LOG4C_PRIORITY_DEBUG, "%s: Not logging update time. Local %d seconds, New %d seconds, diff time %.f.",
                     __func__, (int)now, (int)seconds, difftime(seconds, now));
    }
    // The count stops at 5, and only strataExecuteReset sets it back to 0.
    if (strataExec.timeSamples < TIME_SAMPLES_LOGGED)
        strataExec.timeSamples++;
    if (logIt)
        EXEC_LOG(LOG4C_PRIORITY_INFO,
                 "%s: The new date and time received is 20%02d,%02d,%02d %02d:%02d:%02d:%03d. LogCount %d of %d.",
                 __func__, year % 100, data[2], data[3], data[4], data[5], data[6], (int)milliseconds,
                 (int)strataExec.timeSamples, TIME_SAMPLES_LOGGED);
    struct timespec sentAt;
    // The pending request is taken on every sample, so it is consumed even while the first two
    // samples skip the delay check.
    int outstanding = strataTimeRequestTake(&sentAt);
    // The counter was incremented above, so the check starts with the third sample. A sample
    // answering a request sent after it arrived, or 500 ms or more after it was sent (500000 in
    // utils_getTimeDiff's unit), is dropped. Samples with no pending request are always taken.
    if (strataExec.timeSamples >= TIME_SAMPLES_TRUSTED && outstanding) {
        int negative = 0;
        uint64_t since = utils_getTimeDiff(strataCategory(), &sentAt, &negative);
        if (negative || since >= (uint64_t)TIME_SAMPLE_MAX_DELAY_MS * 1000) {
            if (negative)
                EXEC_LOG(LOG4C_PRIORITY_WARN,
                         "%s: Not updating date and time! The message GET_TIME_V3 was sent after the TIME_V3 was "
                         "received. Ignoring time sample.",
                         __func__);
            else
                EXEC_LOG(LOG4C_PRIORITY_WARN,
                         "%s: Not updating date and time! TIME_V3 message was received %llu ms after it was "
                         "requested. Normally it should be within 7ms. Ignoring time sample.",
                         __func__, (unsigned long long)(since / 1000));
            EXEC_LOG(LOG4C_PRIORITY_WARN, "%s: Did not update the time after getting TIME_V3 message.", __func__);
            return;
        }
    }
    if (logIt)
        EXEC_LOG(LOG4C_PRIORITY_INFO,
                 "%s: Setting new date and time to 20%02d,%02d,%02d %02d:%02d:%02d:%03d. LogCount %d of %d.", __func__,
                 year % 100, data[2], data[3], data[4], data[5], data[6], (int)milliseconds,
                 (int)strataExec.timeSamples, TIME_SAMPLES_LOGGED);
    strataSetTime(seconds, milliseconds);
}

/*
 * The controller's time as seconds since the epoch: taken only within the years TIME_V3 takes
 * (2000-2099). Beyond 31 bits the count is still a time of this century, so it is logged unsigned.
 */
static void strataEpochTime(uint32_t seconds)
{
    const uint64_t first = 946684800ULL; /* 2000-01-01 00:00:00 UTC */
    const uint64_t end = 4102444800ULL;  /* 2100-01-01 00:00:00 UTC */
    // The bounds match the years that TIME_V3 accepts. 4100000000 is below end and is taken, while
    // 4200000000 is refused.
    if (seconds < first || seconds >= end) {
        EXEC_LOG(LOG4C_PRIORITY_WARN,
                 "%s: refused a time out of range: %u seconds since the epoch (years 2000 to 2099 are taken); the "
                 "clock is left alone",
                 __func__, seconds);
        return;
    }
    // The time is set to whole seconds, with the sub-second part zero.
    struct timeval value = {(time_t)seconds, 0};
    if (halSetSystemTime(&value) == 0)
        EXEC_LOG(LOG4C_PRIORITY_WARN, "%s: setting time to %u epoch time", __func__, seconds);
    else
        EXEC_LOG(LOG4C_PRIORITY_ERROR, "%s: could not set time to %u epoch time. errno %d", __func__, seconds, errno);
}

/* ---- reply slots ---- */

static void storeFrameStatus(strataReplySlots_t *s, const uint8_t *d, uint32_t)
{
    // The first two bytes are swapped and the next six are copied. d = {A, B, ...} gives
    // frameStatus {B, A, ...}, and the 8 bytes read match this opcode's minimum length.
    s->frameStatus[0] = d[1];
    s->frameStatus[1] = d[0];
    memcpy(s->frameStatus + 2, d + 2, 6);
}
static void storeRestoreConfig(strataReplySlots_t *s, const uint8_t *d, uint32_t) { s->restorePointConfig = d[0]; }
static void storeFrameType(strataReplySlots_t *s, const uint8_t *d, uint32_t) { s->frameType = d[0]; }
static void storeCapabilities(strataReplySlots_t *s, const uint8_t *d, uint32_t) { s->capabilities = d[0]; }
static void storeVlan2(strataReplySlots_t *s, const uint8_t *d, uint32_t length)
{
    // A null data pointer marks the slot as unusable with 0xFF in its first byte.
    if (d)
        memcpy(s->vlan2CardIp, d, length);
    else
        s->vlan2CardIp[0] = 0xFF;
}
// d[0] picks the interface and bytes 2-5 give the address. The only caller checks d[0] < 2 first.
static void storeFrameIp(strataReplySlots_t *s, const uint8_t *d, uint32_t) { s->frameIp[d[0]] = be32(d + 2); }

static void strataIpConfigV2(uint32_t source, const uint8_t *data, uint32_t length)
{
    // Layout: index, a byte kept as second, address at 2-5, netmask at 6-9, gateway at 10-13, MAC
    // at 14-19. These 20 bytes are the opcode's minimum length.
    uint8_t index = data[0];
    if (index < 2) {
        strataExec.ipRecord[index].interfaceIndex = index;
        strataExec.ipRecord[index].second = data[1];
        strataExec.ipRecord[index].address = be32(data + 2);
        strataExec.ipRecord[index].netmask = be32(data + 6);
        strataExec.ipRecord[index].gateway = be32(data + 10);
        memcpy(strataExec.ipRecord[index].mac, data + 14, 6);
        /* The bridge gets the whole packet, as the controller sent it. */
        uint8_t packet[27];
        strataFramePacket(packet, (uint8_t)strataGetCardId(), (uint8_t)source, STRATA_OPCODE_IP_CONFIG_V2, data, 20, 0);
        strataHoldIpConfigPacket(index, packet, sizeof packet);
        strataReplyStore(storeFrameIp, data, length);
        EXEC_LOG(LOG4C_PRIORITY_INFO, "Received message IP_CONFIG_v2 data eth%d ip information!", index);
    } else {
        // An interface index of 2 or more only logs, yet the message is still ACKed below.
        EXEC_LOG(LOG4C_PRIORITY_WARN, "Received message IP_CONFIG_v2 data eth%d not good!!!!!", index);
    }
    strata_send_ack(source);
}

static void strataVlan2CardIp(const uint8_t *data, uint32_t length)
{
    if (length >= 6)
        EXEC_LOG(LOG4C_PRIORITY_INFO,
                 "%s: Got VLAN2_CARD_IP. Device class %d, VLAN2 Prefix %d.%d.%d, NB Cards %d, card1 %d. Length %d ",
                 __func__, data[0], data[1], data[2], data[3], data[4], data[5], (int)length);
    // Only a 6-byte record with device class 0 and one card is taken. The address is prefix bytes
    // 1-3 plus byte 5, so {0, 10, 1, 2, 1, 7} gives 10.1.2.7. Any other format marks the slot with
    // 0xFF.
    if (length == 6 && data[0] == 0 && data[4] == 1) {
        EXEC_LOG(LOG4C_PRIORITY_INFO, "%s: Got VLAN2_CARD_IP. Received our VLAN2 IP Address %d.%d.%d.%d. ", __func__,
                 data[1], data[2], data[3], data[5]);
        strataReplyStore(storeVlan2, data, 6);
        return;
    }
    EXEC_LOG(LOG4C_PRIORITY_WARN,
             "%s: VLAN2_CARD_IP unsupported format. We do not support this Device Class, or Number of cards, or "
             "length is bad.",
             __func__);
    strataReplyStore(storeVlan2, nullptr, 0);
}

/* ---- MEM_BLOCK ---- */

static int strataSendMemBlock(uint8_t *buffer, uint32_t size, void *argument)
{
    // The argument points at the requester's address. Returns 1 after replying, or 0 when no
    // properties were produced.
    uint32_t source = *(uint32_t *)argument;
    int length = getStrataConfigProperties((char *)buffer, size, strataCategory());
    if (length <= 0)
        return 0;
    strata_send_ack(source);
    strata_sendmsg(STRATA_MSG_REPLY, source, 0x0015, buffer, (uint32_t)length);
    return 1;
}

static void strataMemBlockRequest(uint32_t source)
{
    // Any result other than 1 gets an invalid NACK, and the script runs only after a reply was
    // sent.
    if (strataWithMemBlock(strataSendMemBlock, &source) != 1) {
        strata_send_nack(source, STRATA_NACK_INVALID);
        return;
    }
    platformCallScript(0);
}

static void strataSetMemBlock(uint32_t source, const uint8_t *data, uint32_t length)
{
    uint32_t identity = strataLinkConfiguration.identityB & 0xFFFF;
    // The first two data bytes must equal the low 16 bits of identityB. For example, 0x00012345
    // needs 0x23 0x45. The configuration compared starts at byte 2.
    if (length <= STRATA_PACKET_DATA_MAX && (uint32_t)(data[0] << 8 | data[1]) != identity) {
        strata_send_nack(source, STRATA_NACK_WRONG_CARD);
        return;
    }
    strata_send_ack(source);
    int changed = compareMemBlock((const char *)data + 2, length - 2, strataCategory());
    // compareMemBlock's result is passed on as the event value.
    platformSetMemBlockEvent((uint32_t)changed);
}

/* ---- the message table ---- */

/* Fewest data bytes each handled opcode reads; shorter messages are answered NACK 10. */
static uint32_t strataMinimumLength(uint16_t opcode)
{
    // Each value covers the highest byte the handler reads. For example, TIME_V3 reads up to its
    // milliseconds at bytes 7-8, so 9. Menu opcodes skip this check when the firmware handles the
    // menu.
    switch (opcode) {
    case STRATA_OPCODE_NACK:
    case STRATA_OPCODE_COMM_STATE:
    case STRATA_OPCODE_UPGRADE_MODE:
    case STRATA_OPCODE_RESTORE_POINT_CONFIG:
    case STRATA_OPCODE_FRAME_TYPE:
    case STRATA_OPCODE_CAPABILITIES:
    case 0x0202:
    case 0x0206:
        return 1;
    case STRATA_OPCODE_SET_MEM_BLOCK:
        return 2;
    case 0x1018:
    case 0x305E:
        return 4;
    case STRATA_OPCODE_FRAME_STATUS:
        return 8;
    case STRATA_OPCODE_TIME_V3:
        return 9;
    case STRATA_OPCODE_IP_CONFIG_V2:
        return 20;
    default:
        return 0;
    }
}

static int strataIsMenuOpcode(uint16_t opcode)
{
    // 0x0005 is also served by defaultServe, which it reaches only when the firmware does not
    // handle the menu.
    return opcode == 0x0005 || opcode == 0x0006 || opcode == 0x0020 || opcode == 0x0021 ||
           (opcode >= 0x0024 && opcode <= 0x0027);
}

/* 1 when the firmware's own table served the opcode. */
static int strataExecuteOwn(uint32_t source, uint16_t opcode, const uint8_t *data, uint32_t length)
{
    log4c_category_t *category = strataCategory();
    static const uint8_t zero = 0;
    switch (opcode) {
    case STRATA_OPCODE_ACK:
        EXEC_LOG(LOG4C_PRIORITY_DEBUG, "%s: Received ACK...source=%.2X", __func__, source);
        // An ACK passes 0xFF while a NACK passes its error code, so 0xFF is what tells the two
        // apart.
        strataAckReceived(0xFF);
        return 1;
    case STRATA_OPCODE_NACK:
        EXEC_LOG(LOG4C_PRIORITY_DEBUG, "%s: Received NACK...source=%.2X, error=%.2X", __func__, source, data[0]);
        strataAckReceived(data[0]);
        return 1;
    case STRATA_OPCODE_COMM_STATE:
        // Link states 0 to 3 are taken. A refused value leaves the state unchanged.
        if (data[0] > STRATA_COMM_STATE_MAX) {
            EXEC_LOG(LOG4C_PRIORITY_ERROR, "%s: refused the link state %d (0 to %d); the link state stays %d", __func__,
                     data[0], STRATA_COMM_STATE_MAX, strataGetCommState());
            strata_send_nack(source, STRATA_NACK_INVALID);
            return 1;
        }
        /* set before the acknowledgement: a controller that has it may count on the new state */
        strataSetCommState(data[0]);
        strata_send_ack(source);
        // Link state 3 starts the first time request, when time updates are enabled.
        if (data[0] == 3 && strataTimeUpdatesNeeded()) {
            /*
             * This request is not timed. One the time listener left unanswered before the link came
             * (back) up must not time its answer: that answer would always look late and be dropped.
             */
            strataTimeRequestClear();
            strata_sendmsg(STRATA_MSG_REQUEST, source, STRATA_OPCODE_GET_TIME_V3, nullptr, 0);
        }
        return 1;
    case 0x000D:
        strata_sendmsg(STRATA_MSG_REPLY, source, 0x0007, &zero, 1);
        return 1;
    case 0x0010: {
        static const uint8_t pattern[3] = {0xFF, 0x55, 0xAA};
        EXEC_LOG(LOG4C_PRIORITY_INFO, "%s: Received  GET_COMM_TEST", __func__);
        strata_sendmsg(STRATA_MSG_REPLY, source, 0x0011, pattern, 3);
        return 1;
    }
    case 0x0012:
        strata_send_ack(source);
        strata_send_devid(STRATA_MSG_REPLY, source);
        return 1;
    case STRATA_OPCODE_DEV_ID:
    case 0x0018:
        strata_send_ack(source);
        return 1;
    case 0x0014:
        strataMemBlockRequest(source);
        return 1;
    case STRATA_OPCODE_SET_MEM_BLOCK:
        strataSetMemBlock(source, data, length);
        return 1;
    case STRATA_OPCODE_UPGRADE_MODE:
        processUpgradeMode(source, data, length);
        return 1;
    case STRATA_OPCODE_CARD_LABEL:
        // A label longer than STRATA_LABEL_SIZE is refused. strnlen stops at the first zero byte,
        // so trailing padding is not stored.
        if (length > STRATA_LABEL_SIZE) {
            strata_send_nack(source, STRATA_NACK_INVALID);
            EXEC_LOG(LOG4C_PRIORITY_WARN, "got invalid card label message");
            return 1;
        }
        strata_send_ack(source);
        strataSetCardLabel((const char *)data, (uint32_t)strnlen((const char *)data, length));
        return 1;
    case STRATA_OPCODE_FRAME_STATUS:
        strataReplyStore(storeFrameStatus, data, length);
        strata_send_ack(source);
        return 1;
    case STRATA_OPCODE_RESTORE_POINT_FIRST:
    case STRATA_OPCODE_RESTORE_POINT_FIRST + 1:
    case STRATA_OPCODE_RESTORE_POINT_FIRST + 2:
    case STRATA_OPCODE_RESTORE_POINT_FIRST + 3:
        // Opcodes 0x0120 to 0x0123 index handlers 0 to 3. The handler sends any answer itself.
        if (restorePointHandlers[opcode - STRATA_OPCODE_RESTORE_POINT_FIRST])
            restorePointHandlers[opcode - STRATA_OPCODE_RESTORE_POINT_FIRST](category, source, data, length);
        return 1;
    case 0x0124:
        // Answered only while the link state is 0 and the first data byte is 1, which is echoed
        // back in 0x0125.
        if (strataGetCommState() == 0 && length >= 1 && data[0] == 1) {
            strata_send_ack(source);
            strata_sendmsg(STRATA_MSG_REPLY, source, 0x0125, data, 1);
        } else {
            strata_send_nack(source, STRATA_NACK_INVALID);
        }
        return 1;
    case STRATA_OPCODE_TIME_V3:
        // TIME_V3 is always ACKed, even when the time is refused or the sample is dropped.
        strataTimeV3(data);
        strata_send_ack(source);
        return 1;
    case 0x0150:
        strataGetUpgradePort(source);
        return 1;
    case 0x0152: {
        // Every upgrade status value fits in one byte.
        uint8_t status = (uint8_t)strataGetUpgradeStatus();
        strata_send_ack(source);
        strata_sendmsg(STRATA_MSG_REPLY, source, STRATA_OPCODE_UPGRADE_STATUS, &status, 1);
        return 1;
    }
    case 0x0200:
    case 0x0202:
    case 0x0206:
        // Without NQ ASI inputs, all three opcodes are NACKed as not supported. 0x0202 and 0x0206
        // read data[0], so each needs one byte.
        if (!platformIsUsingNqAsiInputs()) {
            strata_send_nack(source, STRATA_NACK_NOT_SUPPORTED);
            return 1;
        }
        strata_send_ack(source);
        if (opcode == 0x0200) {
            uint8_t availability[4] = {};
            platformNqAsiAvailability(category, 0, availability);
            strata_sendmsg(STRATA_MSG_REPLY, source, 0x0201, availability, 4);
        } else if (opcode == 0x0202) {
            uint8_t record[17] = {};
            platformNqAsiCardTx(category, 0, data[0], record);
            strata_sendmsg(STRATA_MSG_REPORT, source, 0x0203, record, 17);
        } else {
            uint8_t answer[38] = {};
            platformAtdmAvailability(category, 0, data[0], answer);
            strata_sendmsg(STRATA_MSG_REPLY, source, 0x0207, answer, 38);
        }
        return 1;
    case 0x0218:
    case 0x021A:
        strata_send_nack(source, STRATA_NACK_NOT_SUPPORTED);
        return 1;
    case STRATA_OPCODE_IP_CONFIG_V2:
        strataIpConfigV2(source, data, length);
        return 1;
    case 0x1018:
        // Four big-endian bytes of seconds since the epoch. The ACK follows whether or not the
        // time was taken.
        strataEpochTime(be32(data));
        strata_send_ack(source);
        return 1;
    case STRATA_OPCODE_RESTORE_POINT_CONFIG:
        EXEC_LOG(LOG4C_PRIORITY_INFO, "%s: Got RESTORE_POINT_CONFIG. Param 0 = %d", __func__, data[0]);
        strataReplyStore(storeRestoreConfig, data, length);
        strata_send_ack(source);
        return 1;
    case STRATA_OPCODE_FRAME_TYPE:
        strataReplyStore(storeFrameType, data, length);
        strata_send_ack(source);
        return 1;
    case 0x305E:
        strataFtpUpgradePorts(source, data);
        return 1;
    case STRATA_OPCODE_VLAN2_CARD_IP:
        strataVlan2CardIp(data, length);
        return 1;
    case STRATA_OPCODE_CAPABILITIES:
        EXEC_LOG(LOG4C_PRIORITY_INFO, "%s: Got CONTROLLER_CAPABILITIES. Payload 0x%02x. Length %d ", __func__, data[0],
                 (int)length);
        strataReplyStore(storeCapabilities, data, length);
        strata_send_ack(source);
        return 1;
    case 0xF01F:
        strata_send_ack(source);
        EXEC_LOG(LOG4C_PRIORITY_INFO, "SET_ETH_CONFIG_MAC received. Length %d", (int)length);
        // The data and its full length are passed on. This opcode has no minimum length here.
        platformStrataSetMACAddress(category, data, length);
        return 1;
    default:
        return 0;
    }
}

void strata_execute_message(uint32_t source, uint16_t opcode, const uint8_t *data, uint32_t length)
{
    EXEC_LOG(LOG4C_PRIORITY_INFO, "%s: strata messages received by firmware: 0x%04x", __func__, opcode);
    // Menu opcodes skip the length check and every later handler when the firmware handles the
    // menu, and a refusal gets an overflow NACK.
    if (strataIsMenuOpcode(opcode) && strataLinkConfiguration.isStrataMenuHandledByFirmware) {
        if (!menuMessageHandler(source, opcode, data, length))
            strata_send_nack(source, STRATA_NACK_OVERFLOW);
    } else if (length < strataMinimumLength(opcode)) {
        // The length check comes before the own table, so its handlers read fixed offsets without
        // checking. defaultHandler checks its own opcodes separately.
        EXEC_LOG(LOG4C_PRIORITY_WARN, "%s: opcode 0x%04X needs %u data bytes, got %u", __func__, opcode,
                 strataMinimumLength(opcode), length);
        strata_send_nack(source, STRATA_NACK_WRONG_STATE);
    } else if (strataExecuteOwn(source, opcode, data, length)) {
    } else if (defaultHandler(source, data, length, opcode)) {
        EXEC_LOG(LOG4C_PRIORITY_DEBUG, "%s: defaultHandler handled opcode 0x%04X", __func__, opcode);
    } else if (strataLinkConfiguration.privateHandler &&
               strataLinkConfiguration.privateHandler(source, data, length, opcode)) {
        EXEC_LOG(LOG4C_PRIORITY_DEBUG, "%s: userHandler handled opcode 0x%04X", __func__, opcode);
    } else {
        EXEC_LOG(LOG4C_PRIORITY_WARN, "%s: unhandled opcode 0x%04X", __func__, opcode);
        strata_send_nack(source, STRATA_NACK_NOT_SUPPORTED);
    }
    EXEC_LOG(LOG4C_PRIORITY_DEBUG, "out %s", __func__);
}
