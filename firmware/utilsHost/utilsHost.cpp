/*
 * Runs shell commands through the hal and reads and rewrites key=value text held in files or in
 * caller buffers. The two readers scan every line, and the last matching entry whose value fits
 * wins. Both writers pass the old text through rewriteKeyValue. It drops the key's old entries and
 * blank lines and appends the new entry, checking a size limit before anything changes. The file
 * writer loads the whole file with readWholeFile, and replaceFile then stores the result through a
 * synced temporary file renamed over the original. Only the buffer lookup takes the file-local
 * mutex.
 */
#include "utilsHost/utilsHost.h"

#include "hal/hal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Locked only by utils_getKeyValueFromBuffer; utils_setKeyValueToBuffer does not take it.
static pthread_mutex_t utilsBufferMutex = PTHREAD_MUTEX_INITIALIZER;

// A null category silently skips logging, so every function here accepts a null category.
#define UTILS_LOG(category, priority, ...)                                                    \
    do {                                                                                     \
        if (category)                                                                        \
            log4c_category_log((category), (priority), __VA_ARGS__);                         \
    } while (0)

int runCommand(log4c_category_t *category, const char *command)
{
    // A result of -1 means no shell could be started; any other value is decoded below with the
    // wait-status macros.
    int status = halRunCommand(command);
    if (status == -1) {
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR,
                  "%s cannot create command processor(typically: the shell process) for %s", __func__,
                  command ? command : "(null)");
        return -1;
    }
    if (WIFSIGNALED(status)) {
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR,
                  "%s %s was terminated by signal or dumped core. terminating signal is %d", __func__, command,
                  WTERMSIG(status));
        // A signalled command returns the signal number instead of an exit status.
        return WTERMSIG(status);
    }
    int exitStatus = WEXITSTATUS(status);
    UTILS_LOG(category, LOG4C_PRIORITY_INFO, "%s %s was executed, exit status is %d", __func__, command, exitStatus);
    return exitStatus;
}

/* True when `line` is an entry of `key`: the key's characters, then '='. */
static bool keyMatches(const char *line, size_t lineLength, const char *key, size_t keyLength)
{
    // The length test keeps line[keyLength] inside the line. For key "ip", "ip=1" (length 4)
    // matches and "ipx=1" does not; "ip=" (length 3) matches with an empty value.
    return lineLength > keyLength && memcmp(line, key, keyLength) == 0 && line[keyLength] == '=';
}

/*
 * Copies a value that fits the caller's buffer, terminated. A longer one is
 * refused with a line naming where it came from: a cut value would be taken
 * for the real one.
 */
static bool copyValue(log4c_category_t *category, const char *caller, const char *where, const char *key,
                      char *value, size_t valueSize, const char *from, size_t length)
{
    // Testing valueSize == 0 first keeps valueSize - 1 from wrapping. With valueSize 8, values of
    // up to 7 bytes are copied and an 8-byte one is refused.
    if (valueSize == 0 || length > valueSize - 1) {
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: the value of %s in %s is %zu bytes, more than the %zu it may have: refused",
                  caller, key, where, length, valueSize == 0 ? (size_t)0 : valueSize - 1);
        return false;
    }
    memcpy(value, from, length);
    value[length] = '\0';
    return true;
}

int utils_getKeyValueFromFile(log4c_category_t *category, const char *path, const char *key, char *value,
                              size_t valueSize)
{
    if (!path || !key || !value)
        return UTILS_NOT_FOUND;
    UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: Going to open the file %s...", __func__, path);
    FILE *file = fopen(path, "r");
    if (!file) {
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: Couldnt open the file.", __func__);
        return UTILS_NOT_FOUND;
    }
    size_t keyLength = strlen(key);
    /* Whole lines, however long: a line is never read as two. */
    char *line = nullptr;
    size_t capacity = 0;
    int found = 0;
    // getline grows and reuses `line` on each call. strcspn stops at the first CR or LF, so
    // "k=v\r\n" yields length 3 and the value "v".
    while (getline(&line, &capacity, file) >= 0) {
        size_t length = strcspn(line, "\r\n");
        if (!keyMatches(line, length, key, keyLength))
            continue;
        // Each fitting match overwrites `value`. A later entry that is too long is refused and
        // leaves the earlier value and found = 1 in place.
        if (copyValue(category, __func__, path, key, value, valueSize, line + keyLength + 1, length - keyLength - 1))
            found = 1;
    }
    // Freed once after the loop, because getline reuses and reallocates the same buffer.
    free(line);
    if (found)
        UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: The key %s found in %s. The value is %s", __func__, key, path,
                  value);
    else
        UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: The key %s not found in %s.", __func__, key, path);
    UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: Closing File. file_p %d.", __func__, fileno(file));
    fclose(file);
    return found ? UTILS_OK : UTILS_NOT_FOUND;
}

/*
 * The key=value rewrite shared by the file and buffer forms: drops every
 * entry of `key` and blank lines, appends key=value. `text` is the old text;
 * the new one may be at most `limit` bytes, or nothing changes (4, logged
 * with both sizes).
 */
static int rewriteKeyValue(log4c_category_t *category, const char *caller, const std::string &text, const char *key,
                           const char *value, size_t limit, std::string *out)
{
    size_t keyLength = strlen(key);
    std::string kept;
    size_t position = 0;
    // Splits on LF only, so a CR stays part of a kept line. When the last line has no LF, end + 1
    // passes the text's size and ends the loop.
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos)
            end = text.size();
        const char *line = text.data() + position;
        size_t length = end - position;
        // Empty lines take neither branch, which is how blank lines are dropped.
        if (length > 0 && keyMatches(line, length, key, keyLength)) {
            UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: The key \"%s\" already exists. env \"%.*s\"", caller, key,
                      (int)length, line);
        } else if (length > 0) {
            kept.append(line, length);
            kept.push_back('\n');
        }
        position = end + 1;
    }
    // Kept text, key, '=', value and LF. For example, 10 kept bytes with key "ab" and value "xyz"
    // give 10 + 2 + 1 + 3 + 1 = 17.
    size_t newSize = kept.size() + keyLength + 1 + strlen(value) + 1;
    // The file form passes 65,534 and the buffer form 65,535. On refusal, *out is left untouched,
    // so callers keep the old text.
    if (newSize > limit) {
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: Error: environment overflow, \"%s\" deleted", caller, key);
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR,
                  "%s: \"%s\" not stored: with it the text would be %zu bytes, more than the %zu it can hold; the "
                  "text stays as it was (%zu bytes)",
                  caller, key, newSize, limit, text.size());
        return UTILS_ERROR;
    }
    UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: Adding the keyValue to the end of the file.", caller);
    kept.append(key);
    kept.push_back('=');
    kept.append(value);
    kept.push_back('\n');
    *out = kept;
    return UTILS_OK;
}

static bool readWholeFile(log4c_category_t *category, const char *path, std::string *text)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        char cwd[PATH_MAX];
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: cannot open the file %s. getcwd is %s", __func__, path,
                  getcwd(cwd, sizeof cwd) ? cwd : "?");
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: cannot get file size %s", __func__, path);
    } else if (st.st_size > UTILS_KEY_VALUE_MAX - 1) {
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR,
                  "%s: Error: the file size %d is bigger than the local buffer size %d", __func__, (int)st.st_size,
                  UTILS_KEY_VALUE_MAX);
    } else {
        text->resize((size_t)st.st_size);
        // A single read must return the whole size, or it counts as a failure. An empty file also
        // yields false, which the caller relies on before it calls text.back().
        ssize_t got = text->empty() ? 0 : read(fd, &(*text)[0], text->size());
        if (got < 0)
            UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: cannot read config: %s", __func__, strerror(errno));
        else if ((size_t)got != text->size())
            UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: cannot read config. got %d, expected %d", __func__,
                      (int)got, (int)text->size());
        else
            ok = !text->empty();
    }
    close(fd);
    return ok;
}

/* Writes `text` to a temporary file beside `path` and renames it over `path`. */
static bool replaceFile(log4c_category_t *category, const char *path, const std::string &text)
{
    struct stat st;
    // Keeps the existing file's permission bits, or uses 0644 for a new file, because mkstemp
    // creates the temporary file with mode 0600.
    mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 07777) : 0644;
    std::string temporary = std::string(path) + ".XXXXXX";
    // mkstemp rewrites the XXXXXX in place, so `temporary` then holds the real name used for the
    // rename and the unlink.
    int fd = mkstemp(&temporary[0]);
    if (fd < 0) {
        char cwd[PATH_MAX];
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: cannot open config file %s. getcwd is %s", __func__,
                  temporary.c_str(), getcwd(cwd, sizeof cwd) ? cwd : "?");
        return false;
    }
    size_t written = 0;
    // Retries after EINTR. A write of zero bytes or another error stops the loop, and the short
    // count then fails the check below.
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += (size_t)n;
    }
    // The short-circuit order runs fchmod and fsync only after a complete write. The data is on
    // storage before the rename makes it visible under `path`.
    bool ok = written == text.size() && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    // rename replaces `path` in one step because the temporary file is in the same directory.
    // Readers see either the old text or the new one.
    if (ok && rename(temporary.c_str(), path) != 0)
        ok = false;
    if (!ok) {
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: cannot write config. got %d, expected %d (%s)", __func__,
                  (int)written, (int)text.size(), strerror(errno));
        // Removes the temporary file on every failure path. After a successful rename, that name
        // no longer exists.
        unlink(temporary.c_str());
        return false;
    }
    UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: Done writing to file %s, wrote %d characters.", __func__, path,
              (int)written);
    return true;
}

int utils_setKeyValueToFile(log4c_category_t *category, const char *path, const char *key, const char *value)
{
    if (!path || !key || !value)
        return UTILS_ERROR;
    UTILS_LOG(category, LOG4C_PRIORITY_NOTICE, "%s: file %s, Key \"%s\", Value \"%s\".", __func__, path, key, value);
    std::string text;
    if (!readWholeFile(category, path, &text))
        return UTILS_NOT_FOUND;
    /*
     * The file is edited in a work area of 65,535 bytes that holds each line
     * with its terminator and a closing empty entry: its text is at most
     * 65,534 bytes.
     */
    const size_t limit = UTILS_KEY_VALUE_MAX - 1;
    bool endsWithNewline = text.back() == '\n';
    // A missing final LF counts one byte. Only a 65,534-byte file without a trailing LF reaches
    // 65,535 and is refused here.
    if (text.size() + (endsWithNewline ? 0 : 1) > limit) {
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR, "%s: ## Error: environment not terminated in file %s", __func__, path);
        errno = EINVAL;
        return UTILS_NOT_TERMINATED;
    }
    std::string updated;
    int result = rewriteKeyValue(category, __func__, text, key, value, limit, &updated);
    if (result != UTILS_OK)
        return result;
    // A failed write is reported as 3, the same code as a file that cannot be read.
    return replaceFile(category, path, updated) ? UTILS_OK : UTILS_NOT_FOUND;
}

int utils_getKeyValueFromBuffer(log4c_category_t *category, const char *buffer, size_t size, const char *key,
                                char *value, size_t valueSize)
{
    // This early return happens before the lock, so no unlock is needed on that path.
    if (!buffer || !key || !value)
        return UTILS_NOT_FOUND;
    pthread_mutex_lock(&utilsBufferMutex);
    // strnlen stops at the first NUL or at `size`. The scan works on this copy and never reads
    // past the caller's bytes.
    std::string text(buffer, strnlen(buffer, size));
    size_t keyLength = strlen(key);
    int found = 0;
    size_t position = 0;
    /* Every line is read: a stored key moves to the end, so a later entry is the newer one. */
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos)
            end = text.size();
        const char *line = text.data() + position;
        size_t length = end - position;
        /* A line ended by CR LF (a file edited on another system) ends before its CR: it is no part of the value. */
        if (length > 0 && line[length - 1] == '\r')
            length--;
        if (length > 0) {
            UTILS_LOG(category, LOG4C_PRIORITY_TRACE, "%s: Line is %.*s.", __func__, (int)length, line);
            if (keyMatches(line, length, key, keyLength) &&
                copyValue(category, __func__, "the buffer", key, value, valueSize, line + keyLength + 1,
                          length - keyLength - 1))
                found = 1;
        }
        position = end + 1;
    }
    if (found)
        UTILS_LOG(category, LOG4C_PRIORITY_TRACE, "%s: The key %s found in buffer. The value is %s", __func__, key,
                  value);
    else
        UTILS_LOG(category, LOG4C_PRIORITY_TRACE, "%s: The key %s not found in buffer.", __func__, key);
    // Both outcomes pass through this single unlock, so the mutex is released on every path after
    // the lock.
    pthread_mutex_unlock(&utilsBufferMutex);
    return found ? UTILS_OK : UTILS_NOT_FOUND;
}

int utils_setKeyValueToBuffer(log4c_category_t *category, char *buffer, size_t *size, size_t capacity,
                              const char *key, const char *value)
{
    // Rejects null arguments and a stated text length above 65,535 before anything is copied.
    if (!buffer || !size || !key || !value || *size > UTILS_KEY_VALUE_MAX) {
        UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: Error. Bad arguments", __func__);
        return UTILS_ERROR;
    }
    std::string text(buffer, strnlen(buffer, *size));
    /*
     * A buffer has no closing entry to make room for: its text may fill the
     * caller's capacity, up to 65,535 bytes, so a text it was given (its
     * lines ended by LF) takes a value of the same length again.
     */
    std::string updated;
    int result = rewriteKeyValue(category, __func__, text, key, value, UTILS_KEY_VALUE_MAX, &updated);
    if (result != UTILS_OK)
        return result;
    // The capacity check follows the 65,535 limit, because either bound can be the smaller one.
    if (updated.size() > capacity) {
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR,
                  "%s: Error: The new buffer is bigger than the original buffer can fit.", __func__);
        UTILS_LOG(category, LOG4C_PRIORITY_ERROR,
                  "%s: with \"%s\" the text would be %zu bytes, the buffer holds %zu; it stays as it was (%zu bytes)",
                  __func__, key, updated.size(), capacity, text.size());
        return UTILS_ERROR;
    }
    memcpy(buffer, updated.data(), updated.size());
    // A text that fills the capacity exactly is left without a NUL. The caller then relies on
    // *size for its length.
    if (updated.size() < capacity)
        buffer[updated.size()] = '\0';
    UTILS_LOG(category, LOG4C_PRIORITY_DEBUG, "%s: The buffer was %d bytes, now its %d bytes.", __func__, (int)*size,
              (int)updated.size());
    *size = updated.size();
    return UTILS_OK;
}
