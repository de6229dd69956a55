/*
 * Shared utilities: a CRC-16, monotonic clock reads with retries, deadlines and microsecond
 * differences, and a start time from which the firmware counts as up and running 30 s later. Also
 * a timecode checker that predicts each next timecode, a 16-bit byte swap, and whole-file
 * replacement through a temporary file and a rename. The start time and the timecode expectations
 * are file-level statics with no locking, shared by every caller.
 */
#include "utils/utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

/* Start of the firmware, from which "up and running" counts. */
static struct {
    struct timespec start;
    // startRecorded tells whether start holds a valid reading; upLogged tells whether the
    // up-and-running notice was logged since the last recording.
    int startRecorded;
    int upLogged;
} utilsStart;

/* Expected values of the next timecode. */
static struct {
    int hours, minutes, seconds, frames;
    // Zero until the first check, so a first timecode other than 00:00:00:00 counts differences.
    int expHours, expMinutes, expSeconds, expFrames;
} utilsTimecode;

// 30 s in microseconds, and the number of clock-read attempts.
enum { UP_AND_RUNNING_USEC = 30000000, TIME_ATTEMPTS = 10 };

// A null category skips logging, so callers may pass none.
#define UTILS_LOG(category, priority, ...)                                                    \
    do {                                                                                     \
        if (category)                                                                        \
            log4c_category_log((category), (priority), __VA_ARGS__);                         \
    } while (0)

uint16_t crc16Ccitt(const uint8_t *bytes, size_t length)
{
    // MSB first, polynomial 0x1021, initial value 0xFFFF, no final XOR; an empty input returns
    // 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; i++) {
        crc ^= (uint16_t)(bytes[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

int utils_getMonotonicTime(log4c_category_t *category, struct timespec *out, int attempts)
{
    // Makes up to attempts reads, logging each failure; returns 1 on the first success, and 0 if
    // all fail or attempts is not positive.
    for (int attempt = 0; attempt < attempts; attempt++) {
        if (clock_gettime(CLOCK_MONOTONIC, out) == 0)
            return 1;
        int err = errno;
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: Couldn't get the Monotonic time. errno[%d] = %s. Retry %d of %d.",
                  __func__, err, strerror(err), attempt, attempts);
    }
    return 0;
}

struct timespec utilsDeadlineIn(clockid_t clock, long ms)
{
    struct timespec when = {0, 0};
    clock_gettime(clock, &when);
    // A negative delay means now.
    if (ms < 0)
        ms = 0;
    when.tv_sec += ms / 1000;
    // Splits the milliseconds into seconds and nanoseconds with one carry, e.g. 1500 ms from
    // tv_nsec 600000000 gives two more seconds and tv_nsec 100000000.
    when.tv_nsec += (ms % 1000) * 1000000L;
    if (when.tv_nsec >= 1000000000L) {
        when.tv_sec++;
        when.tv_nsec -= 1000000000L;
    }
    return when;
}

uint64_t utils_diffTimes(const struct timespec *a, const struct timespec *b, int *negative)
{
    // Both times are converted to whole microseconds, with nanoseconds truncated. The magnitude is
    // returned and negative is set when a is later than b, e.g. a = 2.5 s and b = 1 s give 1500000
    // with negative 1.
    int64_t usecA = (int64_t)a->tv_sec * 1000000 + a->tv_nsec / 1000;
    int64_t usecB = (int64_t)b->tv_sec * 1000000 + b->tv_nsec / 1000;
    if (negative)
        *negative = usecA > usecB ? 1 : 0;
    return usecA > usecB ? (uint64_t)(usecA - usecB) : (uint64_t)(usecB - usecA);
}

uint64_t utils_getTimeDiff(log4c_category_t *category, const struct timespec *earlier, int *negative)
{
    struct timespec now;
    int isNegative = 0;
    if (negative)
        *negative = 0;
    // Returns 0 when the clock cannot be read; negative is set when earlier is after now.
    if (!utils_getMonotonicTime(category, &now, TIME_ATTEMPTS))
        return 0;
    uint64_t diff = utils_diffTimes(earlier, &now, &isNegative);
    if (negative)
        *negative = isNegative;
    if (isNegative)
        UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: The Time diff is %llu microseconds. timeIsNegative=%d", __func__,
                  (unsigned long long)diff, isNegative);
    else
        UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: The Time diff is %llu microseconds.", __func__,
                  (unsigned long long)diff);
    return diff;
}

int utils_recordStartTime(log4c_category_t *category)
{
    utilsStart.startRecorded = utils_getMonotonicTime(category, &utilsStart.start, TIME_ATTEMPTS);
    // A new start makes the up-and-running notice due again.
    utilsStart.upLogged = 0;
    return utilsStart.startRecorded;
}

void utils_recordStartTimeAt(const struct timespec *start)
{
    utilsStart.start = *start;
    utilsStart.startRecorded = 1;
    utilsStart.upLogged = 0;
}

uint64_t utils_timeSinceStart(log4c_category_t *category)
{
    // Returns 0 without a start, when the clock fails, or when the start is in the future.
    if (!utilsStart.startRecorded)
        return 0;
    int negative = 0;
    uint64_t diff = utils_getTimeDiff(category, &utilsStart.start, &negative);
    return negative ? 0 : diff;
}

int utils_isFirmwareUpAndRunning(log4c_category_t *category)
{
    uint64_t since = utils_timeSinceStart(category);
    // A since of 0 also counts as up, so with no start recorded this returns 1. E.g. 10 s after
    // start gives 0, and 31 s gives 1 and logs the notice once.
    if (since != 0 && since < UP_AND_RUNNING_USEC)
        return 0;
    if (!utilsStart.upLogged) {
        utilsStart.upLogged = 1;
        UTILS_LOG(category, LOG4C_PRIORITY_NOTICE, "%s: The firmware is up and running.", __func__);
    }
    return 1;
}

/* Compares one timecode field with its expected value; logs and counts a difference. */
static int timecodeFieldDiffers(log4c_category_t *category, const char *field, int current, int expected)
{
    if (current == expected)
        return 0;
    UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "utils_checkTimecode: Timecode Error! TimeCode: %s cur %d, exp %d.",
              field, current, expected);
    return 1;
}

int utils_checkTimecode(log4c_category_t *category, int hours, int minutes, int seconds, int frames)
{
    utilsTimecode.hours = hours;
    utilsTimecode.minutes = minutes;
    utilsTimecode.seconds = seconds;
    utilsTimecode.frames = frames;

    int differences = 0;
    // Each field is compared with the value the previous call predicted; the result counts the
    // differing fields, 0 to 4.
    differences += timecodeFieldDiffers(category, "frameCount", frames, utilsTimecode.expFrames);
    differences += timecodeFieldDiffers(category, "secondsCount", seconds, utilsTimecode.expSeconds);
    differences += timecodeFieldDiffers(category, "minutesCount", minutes, utilsTimecode.expMinutes);
    differences += timecodeFieldDiffers(category, "hoursCount", hours, utilsTimecode.expHours);

    /* The expected values follow from the current ones, so one error resynchronises. */
    utilsTimecode.expFrames = frames >= 29 ? 0 : frames + 1;
    utilsTimecode.expSeconds = seconds;
    utilsTimecode.expMinutes = minutes;
    utilsTimecode.expHours = hours;
    if (frames >= 29) {
        utilsTimecode.expSeconds = seconds >= 59 ? 0 : seconds + 1;
        if (seconds >= 59) {
            utilsTimecode.expMinutes = minutes >= 59 ? 0 : minutes + 1;
            if (minutes >= 59)
                utilsTimecode.expHours = hours >= 23 ? 0 : hours + 1;
        }
    }
    return differences;
}

// Swaps the two bytes in place, e.g. 0x1234 becomes 0x3412.
void utils_swap16(uint16_t *word)
{
    *word = (uint16_t)((*word << 8) | (*word >> 8));
}

// Writes the pieces in order to a mkstemp file beside path with mode 0644, syncs and closes it,
// then renames it over path, so path holds either the old or the new content, never a mix. Returns
// 0 or an errno value and removes the temporary file on any failure; written reports the bytes
// written even then.
int utilsReplaceFile(const char *path, const struct iovec *pieces, int count, size_t *written)
{
    std::string temporary = std::string(path) + ".XXXXXX";
    size_t done = 0;
    if (written)
        *written = 0;
    int fd = mkstemp(&temporary[0]);
    if (fd < 0)
        return errno;
    int error = fchmod(fd, 0644) != 0 ? errno : 0;
    for (int i = 0; i < count && !error; i++) {
        const char *bytes = (const char *)pieces[i].iov_base;
        size_t left = pieces[i].iov_len;
        while (left > 0) {
            ssize_t wrote = write(fd, bytes, left);
            // Interrupted writes are retried, and short writes continue from where they stopped.
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                // A write of zero bytes is treated as EIO, so the loop cannot spin.
                error = wrote == 0 ? EIO : errno;
                break;
            }
            bytes += wrote;
            left -= (size_t)wrote;
            done += (size_t)wrote;
        }
    }
    if (!error && fsync(fd) != 0)
        error = errno;
    // A close error is kept only when nothing failed before it.
    if (close(fd) != 0 && !error)
        error = errno;
    if (!error && rename(temporary.c_str(), path) != 0)
        error = errno;
    if (error)
        unlink(temporary.c_str());
    if (written)
        *written = done;
    return error;
}
