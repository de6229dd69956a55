/*
 * Keeps the card's restore point as key=value text in pds.text, under dataMutex: loaded from the
 * file at init, or replaced by a default. GetKey and GetRestorePoint read it directly, while
 * SetKey, Delete and SetRestorePoint take one of four messages from freeQueue and push it onto
 * requestQueue. The service thread applies the request, rewrites the file, notifies listeners and,
 * once 4 s pass with no new request after a change, asks the controller to fetch the restore
 * point. Per-key listeners live in keys under callbackMutex and are called with no lock held. The
 * frame-controller handlers send the text in 50-byte chunks and collect an incoming one in
 * receiveBuffer, installing it on RESTORE_POINT_COMPLETED.
 */
#include "persistentDataStorage/persistentDataStorage.h"

#include "hal/hal.h"
#include "platform/platform.h"
#include "serviceManager/serviceManager.h"
#include "strata/strata.h"
#include "utils/utils.h"
#include "utilsHost/utilsHost.h"

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Always passed through halPath before it is opened or replaced.
#define RESTORE_POINT_FILE "/usr/local/q7/firmware/restorepoint.rsp"
/* Where a file too long to be taken is kept: this name, then with ".1", ".2"... behind it. */
#define RESTORE_POINT_KEPT RESTORE_POINT_FILE ".refused"
// Candidate names for a refused file: the base name, then .1 up to .999.
static const int PDS_KEPT_NAMES = 1000;

enum {
    // A loaded file must hold more than 7 bytes once NUL lines are dropped.
    PDS_MIN_FILE_SIZE = 7,
    // How long takeFree waits for one of the four request messages.
    PDS_FREE_WAIT_MS = 5000,
    PDS_STOP = 0xFFFFFFFFu,
};

// type carries the request in, and handleRequest overwrites it with the result code.
struct pdsMessage {
    uint32_t type;
    char key[PDS_TEXT_MAX + 1];
    char value[PDS_TEXT_MAX + 1];
    uint32_t spare;
};

// previous and current hold the last two values notifyListeners delivered for the key; callbacks
// holds up to 5 distinct listeners.
struct pdsKeyEntry_t {
    int inUse;
    char key[PDS_TEXT_MAX + 1];
    char previous[PDS_TEXT_MAX + 1];
    char current[PDS_TEXT_MAX + 1];
    pdsKeyCallback callbacks[PDS_LISTENERS_PER_KEY];
};

// The sizes of text and receiveBuffer both come from PDS_RESTORE_POINT_MAX, so text always has
// room for the terminator after the 65,535 bytes that every writer caps it to. ready gates the
// readers, synchronised is set once the controller's restore point is installed, and deactivated
// makes the thread drop requests after DELETE_ALL until the next init. Each of the four messages
// is at any moment either in freeQueue, in requestQueue or held by a caller or the thread.
static struct {
    log4c_category_t *category;
    pthread_mutex_t dataMutex = PTHREAD_MUTEX_INITIALIZER;
    char text[PDS_RESTORE_POINT_MAX + 1];
    uint32_t length;
    int ready;
    int synchronised;
    int deactivated;
    pthread_mutex_t callbackMutex = PTHREAD_MUTEX_INITIALIZER;
    pdsKeyEntry_t keys[PDS_LISTENER_KEYS];
    GAsyncQueue *freeQueue;
    GAsyncQueue *requestQueue;
    pdsMessage messages[PDS_REQUESTS];
    pdsMessage stopMessage;
    /* Incoming transfer, on the frame-controller receive path. */
    int transferActive;
    // Where the next chunk should start; a mismatch only logs a warning.
    uint32_t expectedOffset;
    // The highest offset + length seen in the current transfer.
    uint32_t receivedSize;
    std::bitset<PDS_RESTORE_POINT_MAX> arrived; /* which bytes of the transfer have come, in whatever order */
    uint8_t receiveBuffer[PDS_RESTORE_POINT_MAX];
    // Reset only once a RESTORE_POINT_COMPLETED has been accepted by the link.
    uint32_t refusedTransfers; /* transfers to the controller that the link refused since one went whole */
} pds;

/* Text of at most 30 characters, copied terminated; 0 when it is missing or longer. */
static int copyText(char *to, const char *from)
{
    // strnlen is bounded at 31, so at most 31 bytes of from are read. A text of 30 characters is
    // copied and one of 31 is refused; an empty text is accepted.
    if (!from)
        return 0;
    size_t length = strnlen(from, PDS_TEXT_MAX + 1);
    if (length > PDS_TEXT_MAX)
        return 0;
    memcpy(to, from, length);
    to[length] = '\0';
    return 1;
}

/*
 * A NUL byte ends the restore point's text for every reader and writer of
 * key=value buffers, so the keys behind it would be lost: the lines holding
 * one are dropped, with one line saying so, and every other line is kept in
 * its order. `origin` names where the text came from. Under the data mutex.
 */
static void dropNulLines(log4c_category_t *category, const char *origin)
{
    const char *text = pds.text;
    uint32_t length = pds.length;
    if (!memchr(text, '\0', length))
        return;
    std::string kept;
    kept.reserve(length);
    uint32_t dropped = 0, keptLines = 0, firstOffset = 0, firstLine = 0, line = 0;
    // A line runs through its newline; the last line may have none and ends at length.
    for (uint32_t at = 0; at < length;) {
        const char *newline = (const char *)memchr(text + at, '\n', length - at);
        uint32_t end = newline ? (uint32_t)(newline - text) + 1 : length;
        line++;
        const char *nul = (const char *)memchr(text + at, '\0', end - at);
        if (nul) {
            if (dropped++ == 0) {
                firstOffset = (uint32_t)(nul - text);
                firstLine = line;
            }
        } else {
            kept.append(text + at, end - at);
            keptLines++;
        }
        at = end;
    }
    log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                       "%s: the Restore Point %s holds a NUL byte at offset %u (line %u): %u line(s) holding NUL bytes "
                       "dropped, the %u other line(s) kept",
                       __func__, origin, firstOffset, firstLine, dropped, keptLines);
    // kept is never longer than the original, so the copy and its terminator fit in text.
    memcpy(pds.text, kept.data(), kept.size());
    pds.text[kept.size()] = '\0';
    pds.length = (uint32_t)kept.size();
}

/*
 * Writes the restore point file whole or not at all: a full storage or a stop
 * in the middle of a save leaves the file that was saved last, never a cut one.
 * Under the data mutex.
 */
static void writeFile(void)
{
    // On failure the text in memory stays as it is and ready is not changed; only the file lags
    // behind.
    std::string path = halPath(RESTORE_POINT_FILE);
    struct iovec text = {pds.text, pds.length};
    size_t written = 0;
    int error = utilsReplaceFile(path.c_str(), &text, 1, &written);
    if (error) {
        log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR,
                           "%s: Error while writing the Restore Point file %s. Only %d bytes out of %d were written. "
                           "errno[%d] = %s",
                           __func__, RESTORE_POINT_FILE, (int)written, (int)pds.length, error, strerror(error));
        return;
    }
    log4c_category_log(pds.category, LOG4C_PRIORITY_DEBUG, "%s: called. Wrote the Restore Point to file %s. %d bytes.",
                       __func__, RESTORE_POINT_FILE, (int)pds.length);
}

/*
 * Replaces the restore point by the default one and saves it unless `save` is
 * 0 (a refused file that could not be kept aside stays as it is on disk).
 * Under the data mutex.
 */
static void createDefault(int save)
{
    // The default holds version=1.1 and slot=0. If nothing could be written into it, ready becomes
    // 0 and readers get NOT_READY.
    size_t size = 0;
    pds.text[0] = '\0';
    utils_setKeyValueToBuffer(pds.category, pds.text, &size, PDS_RESTORE_POINT_LENGTH_MAX, "version", "1.1");
    utils_setKeyValueToBuffer(pds.category, pds.text, &size, PDS_RESTORE_POINT_LENGTH_MAX, "slot", "0");
    pds.length = (uint32_t)size;
    if (pds.length == 0) {
        log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR, "%s Fatal error, no Default Restore Point created!!!",
                           __func__);
        pds.ready = 0;
        return;
    }
    if (save)
        writeFile();
    pds.ready = 1;
}

/* 1 loaded; 0 missing or not valid; -1 larger than the restore point can be (logged, not read). */
static int loadFile(void)
{
    // Returns 0 for a file that is missing, too short or has no usable version; init then saves
    // the default over it. Returns -1 for an oversized file, which is not read at all, so it is
    // never loaded cut short.
    std::string path = halPath(RESTORE_POINT_FILE);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR, "%s failed to open the file %s!", __func__,
                           RESTORE_POINT_FILE);
        return 0;
    }
    struct stat st;
    // If fstat fails, the size check is skipped and the read loop's cap bounds the load instead.
    if (fstat(fd, &st) == 0 && st.st_size > PDS_RESTORE_POINT_LENGTH_MAX) {
        log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR,
                           "%s: the file %s is %lld bytes, more than the %d of a Restore Point: not loaded, left as it is",
                           __func__, RESTORE_POINT_FILE, (long long)st.st_size, PDS_RESTORE_POINT_LENGTH_MAX);
        close(fd);
        return -1;
    }
    ssize_t total = 0;
    // Reads until end of file, an error, or 65,535 bytes, taking short reads as they come.
    for (ssize_t got; total < PDS_RESTORE_POINT_LENGTH_MAX &&
                      (got = read(fd, pds.text + total, PDS_RESTORE_POINT_LENGTH_MAX - total)) > 0;)
        total += got;
    close(fd);
    // total is at most 65,535, so the terminator lands inside text.
    pds.text[total] = '\0';
    pds.length = (uint32_t)total;
    dropNulLines(pds.category, "file " RESTORE_POINT_FILE);
    total = (ssize_t)pds.length;
    // Checked after dropNulLines, so a file of NUL lines alone counts as too short.
    if (total <= PDS_MIN_FILE_SIZE) {
        log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR,
                           "%s The Restore Point size is smaller than expected %d (expected > %d)!", __func__, (int)total,
                           PDS_MIN_FILE_SIZE);
        return 0;
    }
    char version[PDS_TEXT_MAX + 1];
    // The version key must be present and non-empty.
    if (utils_getKeyValueFromBuffer(pds.category, pds.text, pds.length, "version", version, sizeof version) != 0) {
        log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR, "%s Key %s was NOT in the Restore Point!", __func__,
                           "version");
        return 0;
    }
    if (version[0] == '\0') {
        log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR, "%s Key %s had no version number in Restore Point!",
                           __func__, "version");
        return 0;
    }
    return 1;
}

/*
 * Moves the restore point file that loadFile refused aside, to the first name
 * of RESTORE_POINT_KEPT, RESTORE_POINT_KEPT.1, RESTORE_POINT_KEPT.2... that
 * is free, so that the card's next store cannot overwrite what the user had
 * in it, and a file kept by an earlier start is never replaced. One line says
 * where it went, or why it stays where it is. Returns 1 when it was moved.
 * Under the data mutex, before anything writes the file.
 */
static int keepRefusedFile(void)
{
    // error starts as EEXIST so the loop runs; a name lstat finds (even a dangling symlink) is
    // skipped. A lookup error other than ENOENT stops the search with that error, and a free name
    // is tried with rename. If all 1000 names are taken, error stays EEXIST and the file is not
    // moved.
    std::string from = halPath(RESTORE_POINT_FILE);
    std::string kept = RESTORE_POINT_KEPT;
    int error = EEXIST;
    for (int n = 0; n < PDS_KEPT_NAMES && error == EEXIST; n++) {
        kept = n == 0 ? std::string(RESTORE_POINT_KEPT) : std::string(RESTORE_POINT_KEPT) + "." + std::to_string(n);
        std::string to = halPath(kept.c_str());
        struct stat st;
        if (lstat(to.c_str(), &st) == 0)
            continue;
        /* One daemon runs on a card (it holds the runner file), so the name found free stays free. */
        error = errno != ENOENT ? errno : rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    if (error) {
        log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR,
                           "%s: the refused file %s could not be kept aside as %s (errno[%d] = %s): it stays as it is, "
                           "and the card's next store replaces it",
                           __func__, RESTORE_POINT_FILE, kept.c_str(), error, strerror(error));
        return 0;
    }
    log4c_category_log(pds.category, LOG4C_PRIORITY_WARN,
                       "%s: the refused file %s is kept, byte for byte, as %s; the card runs on the default Restore "
                       "Point",
                       __func__, RESTORE_POINT_FILE, kept.c_str());
    return 1;
}

/*
 * Calls the listeners of `key` (or of every key with null) with what the restore point now holds;
 * `setByCard` 1 after a SetKey of this card, 0 after the controller's restore point.
 */
static void notifyListeners(const char *onlyKey, uint32_t setByCard)
{
    // Copies the matching entries under callbackMutex, then reads each value under dataMutex on
    // its own. The two locks are never held together. Listeners registered while the calls run are
    // not in this round, and a missing key is delivered with found 0 and an empty value.
    struct call_t {
        pdsKeyCallback callback;
        pdsKeyCallbackInfo info;
    };
    std::vector<call_t> calls;
    pthread_mutex_lock(&pds.callbackMutex);
    std::vector<pdsKeyEntry_t> entries;
    for (const pdsKeyEntry_t &entry : pds.keys)
        if (entry.inUse && (!onlyKey || strcmp(entry.key, onlyKey) == 0))
            entries.push_back(entry);
    pthread_mutex_unlock(&pds.callbackMutex);

    for (pdsKeyEntry_t &entry : entries) {
        pdsKeyCallbackInfo info = pdsKeyCallbackInfo();
        info.category = pds.category;
        info.setByCard = setByCard;
        snprintf(info.key, sizeof info.key, "%s", entry.key);
        pthread_mutex_lock(&pds.dataMutex);
        info.found = utils_getKeyValueFromBuffer(pds.category, pds.text, pds.length, entry.key, info.value,
                                                 sizeof info.value) == 0;
        pthread_mutex_unlock(&pds.dataMutex);
        if (!info.found)
            info.value[0] = '\0';
        pthread_mutex_lock(&pds.callbackMutex);
        // The entry is a copy, so the live table is matched again by key before previous and
        // current shift.
        for (pdsKeyEntry_t &live : pds.keys) {
            if (live.inUse && strcmp(live.key, entry.key) == 0) {
                snprintf(live.previous, sizeof live.previous, "%s", live.current);
                snprintf(live.current, sizeof live.current, "%s", info.value);
            }
        }
        pthread_mutex_unlock(&pds.callbackMutex);
        for (pdsKeyCallback callback : entry.callbacks)
            if (callback)
                calls.push_back({callback, info});
    }
    /* No lock of this module is held: a listener may read or set keys. */
    for (const call_t &call : calls)
        call.callback(&call.info, pds.category);
}

// Reuses the entry for key or takes the first free one, up to 20 keys; a new entry is zeroed
// first. A callback already listed is not added twice.
static void registerListener(const char *key, pdsKeyCallback callback)
{
    pthread_mutex_lock(&pds.callbackMutex);
    pdsKeyEntry_t *entry = nullptr;
    pdsKeyEntry_t *freeEntry = nullptr;
    for (pdsKeyEntry_t &candidate : pds.keys) {
        if (candidate.inUse && strcmp(candidate.key, key) == 0)
            entry = &candidate;
        else if (!candidate.inUse && !freeEntry)
            freeEntry = &candidate;
    }
    if (!entry && !freeEntry) {
        log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR,
                           "%s: Error, no room for a listener of key %s (%d keys in use)", __func__, key,
                           PDS_LISTENER_KEYS);
    } else {
        if (!entry) {
            entry = freeEntry;
            *entry = pdsKeyEntry_t();
            entry->inUse = 1;
            snprintf(entry->key, sizeof entry->key, "%s", key);
        }
        int placed = 0;
        // The first pass only detects a duplicate; the second fills the first empty slot, and only
        // if none was found.
        for (pdsKeyCallback &slot : entry->callbacks)
            if (slot == callback)
                placed = 1;
        for (pdsKeyCallback &slot : entry->callbacks) {
            if (!placed && !slot) {
                slot = callback;
                placed = 1;
            }
        }
        if (!placed)
            log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR,
                               "%s: Error, key %s has %d listeners already, one more refused", __func__, key,
                               PDS_LISTENERS_PER_KEY);
    }
    pthread_mutex_unlock(&pds.callbackMutex);
}

// The key may be empty, but it must be at most 30 characters and size must not be 0. The value is
// read under dataMutex. The listener is registered after unlocking, whether or not the key was
// found, and only when the restore point is ready, since an early return skips it.
int persistentDataStorage_GetKey(log4c_category_t *category, uint32_t location, const char *key, char *value,
                                 uint32_t size, pdsKeyCallback callback)
{
    if (location != PDS_LOCATION_RESTORE_POINT)
        return PDS_BAD_LOCATION;
    char keyText[PDS_TEXT_MAX + 1];
    if (!value || size == 0 || !copyText(keyText, key)) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Error, Bad Arguments.", __func__);
        return PDS_BAD_ARGUMENTS;
    }
    pthread_mutex_lock(&pds.dataMutex);
    if (!pds.ready) {
        pthread_mutex_unlock(&pds.dataMutex);
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s Restore Point not ready yet!", __func__);
        return PDS_NOT_READY;
    }
    // A lookup result of 0 means found; anything else is reported as not found.
    int rc = utils_getKeyValueFromBuffer(category, pds.text, pds.length, keyText, value, size) == 0 ? PDS_OK
                                                                                                   : PDS_NOT_FOUND;
    pthread_mutex_unlock(&pds.dataMutex);
    if (callback)
        registerListener(keyText, callback);
    return rc;
}

extern serviceDescriptor persistentDataStorageService;

/*
 * Takes a free request, waiting at most 5 s. None at once, with one line,
 * when the service's thread does not serve: nobody would ever take it.
 */
static pdsMessage *takeFree(log4c_category_t *category, const char *what)
{
    // freeQueue is null until the first init, so requests are refused before it.
    if (!pds.freeQueue)
        return nullptr;
    if (!serviceManagerServing(&persistentDataStorageService)) {
        log4c_category_log(category ? category : pds.category, LOG4C_PRIORITY_ERROR,
                           "%s: the persistentDataStorage service is not running! Refusing request %s", __func__, what);
        return nullptr;
    }
    // The timeout is given in microseconds: 5000 × 1000. With four messages, a fifth request in
    // flight waits here until the thread returns one.
    pdsMessage *message = (pdsMessage *)g_async_queue_timeout_pop(pds.freeQueue, (guint64)PDS_FREE_WAIT_MS * 1000);
    if (!message)
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Big problem! Q full! Dropping request", __func__);
    return message;
}

// An empty value is allowed, an empty key is not. Returning 0 means only queued: the change, the
// file write and the listeners come later on the service thread.
int persistentDataStorage_SetKey(log4c_category_t *category, uint32_t location, const char *key, const char *value)
{
    if (location != PDS_LOCATION_RESTORE_POINT)
        return PDS_BAD_LOCATION;
    char keyText[PDS_TEXT_MAX + 1], valueText[PDS_TEXT_MAX + 1];
    if (!copyText(keyText, key) || keyText[0] == '\0' || !copyText(valueText, value)) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Error, Bad Arguments.", __func__);
        return PDS_BAD_ARGUMENTS;
    }
    pdsMessage *message = takeFree(category, keyText);
    if (!message)
        return PDS_NOT_READY;
    message->type = PERSISTENT_DATA_SET;
    // Both copies include the terminator, since the whole 31-byte array is copied.
    memcpy(message->key, keyText, sizeof keyText);
    memcpy(message->value, valueText, sizeof valueText);
    g_async_queue_push(pds.requestQueue, message);
    return PDS_OK;
}

// Accepts locations 1 to 3, while GetKey and SetKey accept only 1. Init registers it as the
// platform's factory-reset handler.
int persistentDataStorage_Delete(log4c_category_t *category, uint32_t location)
{
    if (location < 1 || location > 3) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s: Bad parameters. location = %d not supported for delete.", __func__, location);
        return PDS_BAD_LOCATION;
    }
    log4c_category_log(category, LOG4C_PRIORITY_WARN,
                       "%s: DELETE ALL Keys and Values form restore point. Going send the message to Persistent Data "
                       "Manager Service.",
                       __func__);
    pdsMessage *message = takeFree(category, "DELETE ALL");
    if (!message)
        return PDS_NOT_READY;
    message->type = PERSISTENT_DATA_DELETE_ALL;
    message->key[0] = message->value[0] = '\0';
    g_async_queue_push(pds.requestQueue, message);
    return PDS_OK;
}

// Copies min(*size, length) bytes with no terminator added, so the caller must use the returned
// *size.
int persistentDataGetRestorePoint(log4c_category_t *category, uint8_t *buffer, uint32_t *size)
{
    if (!buffer || !size)
        return PDS_RESTORE_POINT_MISSING;
    pthread_mutex_lock(&pds.dataMutex);
    if (!pds.ready) {
        pthread_mutex_unlock(&pds.dataMutex);
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Error, the Restore Point data is not ready.", __func__);
        return PDS_RESTORE_POINT_MISSING;
    }
    uint32_t count = *size < pds.length ? *size : pds.length;
    memcpy(buffer, pds.text, count);
    *size = count;
    pthread_mutex_unlock(&pds.dataMutex);
    return PDS_OK;
}

// Installs the text under dataMutex and writes the file, then queues SYNC_DONE. If no free message
// comes, listeners are not notified, but 0 is still returned. A size of 0 installs an empty, ready
// restore point.
int persistentDataSetRestorePoint(log4c_category_t *category, const uint8_t *buffer, uint32_t size)
{
    if (size > PDS_RESTORE_POINT_LENGTH_MAX) {
        log4c_category_log(category ? category : pds.category, LOG4C_PRIORITY_ERROR,
                           "%s: a Restore Point of %u bytes is more than the %d it can be: refused, the current one stays",
                           __func__, size, PDS_RESTORE_POINT_LENGTH_MAX);
        return PDS_BAD_ARGUMENTS;
    }
    uint32_t count = size;
    pthread_mutex_lock(&pds.dataMutex);
    pds.ready = 0;
    if (buffer && count)
        memcpy(pds.text, buffer, count);
    pds.text[count] = '\0';
    pds.length = count;
    dropNulLines(category ? category : pds.category, "received");
    pds.ready = 1;
    writeFile();
    pthread_mutex_unlock(&pds.dataMutex);
    // Taken after unlocking, because takeFree may wait up to 5 s.
    pdsMessage *message = takeFree(pds.category, "STRATA SYNC DONE");
    if (message) {
        message->type = PERSISTENT_DATA_STRATA_SYNC_DONE;
        g_async_queue_push(pds.requestQueue, message);
    }
    return PDS_OK;
}

void persistentDataStorage_NewRestorePointCreated(log4c_category_t *category)
{
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s: the restore point changed, asking the controller to save it",
                       __func__);
    platformSaveMemblock();
}

// Runs on the service thread and overwrites message->type with the result. Once deactivated, every
// request is dropped, SYNC_DONE included, until init runs again.
static void handleRequest(pdsMessage *message, int *pending)
{
    log4c_category_t *category = pds.category;
    if (pds.deactivated) {
        log4c_category_log(category, LOG4C_PRIORITY_WARN,
                           "%s Received message: type:%d but this thread has been deactivated!!! Flushing message.",
                           __func__, message->type);
        return;
    }
    switch (message->type) {
    case PERSISTENT_DATA_SET: {
        pthread_mutex_lock(&pds.dataMutex);
        // Any SET sets *pending, even one that failed. On success the file is written before
        // unlocking, and listeners are called after it with setByCard 1.
        size_t size = pds.length;
        /* never longer than the controller can be told: a Restore Point the card holds can always be sent */
        int rc = utils_setKeyValueToBuffer(category, pds.text, &size, PDS_RESTORE_POINT_LENGTH_MAX, message->key,
                                           message->value);
        pds.length = (uint32_t)size;
        if (rc == 0)
            writeFile();
        pthread_mutex_unlock(&pds.dataMutex);
        if (rc == 0)
            notifyListeners(message->key, 1);
        message->type = rc == 0 ? PDS_OK : PDS_NOT_FOUND;
        *pending = 1;
        break;
    }
    // Reads the file, not the text in memory. A key found before the controller's restore point
    // was installed gives PDS_BEFORE_SYNC.
    case PERSISTENT_DATA_GET: {
        char value[PDS_TEXT_MAX + 1];
        std::string path = halPath(RESTORE_POINT_FILE);
        int found = utils_getKeyValueFromFile(category, path.c_str(), message->key, value, sizeof value) == 0;
        message->type = !found ? PDS_NOT_FOUND : pds.synchronised ? PDS_OK : PDS_BEFORE_SYNC;
        break;
    }
    // Writes the default over the file, then deactivates the thread. It does not itself set
    // pending.
    case PERSISTENT_DATA_DELETE_ALL:
        pthread_mutex_lock(&pds.dataMutex);
        createDefault(1);
        pthread_mutex_unlock(&pds.dataMutex);
        pds.deactivated = 1;
        message->type = PDS_OK;
        break;
    // Notifies every listener with setByCard 0 before marking the restore point synchronised.
    case PERSISTENT_DATA_STRATA_SYNC_DONE:
        notifyListeners(nullptr, 0);
        pds.synchronised = 1;
        message->type = PDS_OK;
        break;
    default:
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s request received: type:%d, unsupported", __func__,
                           message->type);
        message->type = PDS_UNSUPPORTED;
        break;
    }
}

// Creates the queues once and refills freeQueue with all four messages. It clears the listener
// table and the transfer state, then loads the file or falls back to the default, all before the
// thread starts serving.
static void persistentDataStorageInit(serviceDescriptor *service)
{
    pds.category = service->category;
    static const strataRestorePointHandler_t restorePointHandlers[4] = {
        persistentDataStorage_GetRestorePointMsg, persistentDataStorage_RestorePointDataMsg,
        persistentDataStorage_RestorePointCompletedMsg, persistentDataStorage_NewRestorePointStoredMsg};
    strataRegisterRestorePointHandlers(restorePointHandlers);
    platformRegisterFactoryReset(persistentDataStorage_Delete);
    if (!pds.freeQueue) {
        pds.freeQueue = g_async_queue_new();
        pds.requestQueue = g_async_queue_new();
    }
    /* Start afresh: drop whatever a previous run left queued, then put every request back. */
    while (g_async_queue_try_pop(pds.requestQueue))
        ;
    while (g_async_queue_try_pop(pds.freeQueue))
        ;
    for (pdsMessage &message : pds.messages)
        g_async_queue_push(pds.freeQueue, &message);
    pthread_mutex_lock(&pds.callbackMutex);
    for (pdsKeyEntry_t &entry : pds.keys)
        entry = pdsKeyEntry_t();
    pthread_mutex_unlock(&pds.callbackMutex);
    pds.synchronised = 0;
    pds.deactivated = 0;
    pds.transferActive = 0;

    pthread_mutex_lock(&pds.dataMutex);
    pds.ready = 0;
    // 1 makes the file's text current. 0 saves the default over the file. -1 saves the default
    // only if keepRefusedFile moved the file; otherwise the default is kept in memory only.
    int loaded = loadFile();
    if (loaded == 1) {
        pds.ready = 1;
        log4c_category_log(pds.category, LOG4C_PRIORITY_NOTICE,
                           "%s Restore Point loaded from local file %s successfully. Size %d", __func__,
                           RESTORE_POINT_FILE, (int)pds.length);
    } else {
        log4c_category_log(pds.category, LOG4C_PRIORITY_ERROR, "%s Error, no restore point loaded from local file %s!!!",
                           __func__, RESTORE_POINT_FILE);
        /* a refused file is written over only once it is safe under another name */
        createDefault(loaded == 0 || (loaded < 0 && keepRefusedFile()));
    }
    pthread_mutex_unlock(&pds.dataMutex);
}

static void persistentDataStoragePreStart(serviceDescriptor *service)
{
    log4c_category_log(service->category, LOG4C_PRIORITY_DEBUG, "%s: %s", __func__, service->name);
}

// pending marks a change that has not been announced yet; while it is set, the wait is cut to 4 s.
// Each request handled in time restarts that wait, so SETs at 0 s, 1 s and 2 s lead to one
// announcement at about 6 s.
static void persistentDataStorageThreadEntry(serviceDescriptor *service)
{
    int pending = 0;
    while (service->state == SERVICE_STATE_RUN) {
        pdsMessage *message;
        if (pending)
            message = (pdsMessage *)g_async_queue_timeout_pop(pds.requestQueue, (guint64)PDS_SAVE_DELAY_MS * 1000);
        else
            message = (pdsMessage *)g_async_queue_pop(pds.requestQueue);
        // A null message means the 4 s passed with no request: announce the change and wait
        // without a limit again.
        if (!message) {
            pending = 0;
            persistentDataStorage_NewRestorePointCreated(pds.category);
            continue;
        }
        if (message == &pds.stopMessage)
            break;
        handleRequest(message, &pending);
        // Returned to the pool only after handling, since handleRequest reads the key and value
        // inside it.
        g_async_queue_push(pds.freeQueue, message);
    }
    /*
     * The daemon's stop pauses the service while requests it took may still
     * wait in the queue: their callers were told the change is made, so save
     * them before the thread ends.
     */
    pdsMessage *message;
    while ((message = (pdsMessage *)g_async_queue_try_pop(pds.requestQueue)) != nullptr) {
        if (message == &pds.stopMessage)
            continue;
        handleRequest(message, &pending);
        g_async_queue_push(pds.freeQueue, message);
    }
}

// Pushes stopMessage whatever the new state is; the thread ends when it pops it, or when its RUN
// check fails.
static void persistentDataStorageControl(serviceDescriptor *service, int newState, int previousState)
{
    (void)newState;
    (void)previousState;
    log4c_category_log(service->category, LOG4C_PRIORITY_DEBUG, "%s: %s termination", __func__, service->name);
    if (pds.requestQueue)
        g_async_queue_push(pds.requestQueue, &pds.stopMessage);
}

/* ---- the transfer with the frame controller ---- */

/*
 * A transfer to the controller that the link refused at `offset` (`opcode`
 * not sent): `function`'s line for the 1st, 2nd, 4th, 8th... of them since the
 * last transfer that went whole, with their count, so that a controller
 * asking again and again while the link takes nothing cannot flood the log.
 * Receiver thread.
 */
static void logRefusedTransfer(log4c_category_t *category, const char *function, uint16_t opcode, uint32_t offset,
                               uint32_t size)
{
    // x & (x - 1) is 0 only for powers of two: refusals 1, 2, 4 and 8 are logged, while 6 (6 & 5 =
    // 4) is not.
    uint32_t refused = ++pds.refusedTransfers;
    if ((refused & (refused - 1)) != 0)
        return;
    log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                       "RestorePoint: %s: Restore Point not sent: the link refused message 0x%04X at offset %u, so %u "
                       "of %u bytes and no RESTORE_POINT_COMPLETED went to the Strata Controller (transfers refused "
                       "since the last one sent whole: %u).",
                       function, opcode, offset, offset, size, refused);
}

void persistentDataStorage_GetRestorePointMsg(log4c_category_t *category, uint32_t source, const uint8_t *payload,
                                              uint32_t length)
{
    (void)payload;
    (void)length;
    // The copy is static, not on the stack, and is taken through GetRestorePoint, so a change made
    // while sending does not alter what is sent.
    static uint8_t copy[PDS_RESTORE_POINT_MAX];
    uint32_t size = sizeof copy;
    if (persistentDataGetRestorePoint(category, copy, &size) != PDS_OK) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "RestorePoint: %s: GET_RESTORE_POINT received. But it can't be answered because we do not "
                           "have a RestorePoint to give! Going to NACK_IMPOSSIBLE. Restore point is %d bytes.",
                           __func__, 0);
        strata_send_nack(source, PDS_NACK_IMPOSSIBLE);
        return;
    }
    strata_send_ack(source);
    uint8_t message[2 + PDS_CHUNK];
    uint32_t offset = 0;
    do {
        // Example: 120 bytes go as chunks at offsets 0, 50 and 100 of 50, 50 and 20 bytes. An
        // empty restore point still sends one chunk of 0 bytes at offset 0.
        uint32_t chunk = size - offset < PDS_CHUNK ? size - offset : (uint32_t)PDS_CHUNK;
        message[0] = (uint8_t)(offset >> 8);
        message[1] = (uint8_t)offset;
        memcpy(message + 2, copy + offset, chunk);
        /* a refused message (a full transmit queue, a controller gone) ends the transfer: the rest would not help */
        if (strata_sendmsg(STRATA_MSG_REPLY, source, PDS_OPCODE_RESTORE_POINT_DATA, message, 2 + chunk) != 0) {
            logRefusedTransfer(category, __func__, PDS_OPCODE_RESTORE_POINT_DATA, offset, size);
            return;
        }
        offset += chunk;
    } while (offset < size);
    // size is at most 65,535, so it fits the two big-endian bytes.
    uint8_t total[2] = {(uint8_t)(size >> 8), (uint8_t)size};
    if (strata_sendmsg(STRATA_MSG_REPLY, source, PDS_OPCODE_RESTORE_POINT_COMPLETED, total, 2) != 0) {
        logRefusedTransfer(category, __func__, PDS_OPCODE_RESTORE_POINT_COMPLETED, offset, size);
        return;
    }
    // Only a transfer whose every message the link accepted resets the refusal count.
    pds.refusedTransfers = 0;
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE,
                       "RestorePoint: %s: Finished sending %d bytes and RESTORE_POINT_COMPLETED msg to the Strata "
                       "Controller.",
                       __func__, (int)size);
}

void persistentDataStorage_RestorePointDataMsg(log4c_category_t *category, uint32_t source, const uint8_t *payload,
                                               uint32_t length)
{
    if (!payload || length < 2) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "RestorePoint: %s: RESTORE_POINT_DATA of %u bytes has no offset. NACK.", __func__, length);
        strata_send_nack(source, PDS_NACK_NOT_SUPPORTED);
        return;
    }
    // Big-endian offset. A payload may be at most 59 bytes, so each chunk carries at most 57 bytes
    // of data.
    uint32_t offset = (uint32_t)payload[0] << 8 | payload[1];
    uint32_t dataLength = length - 2;
    // Example: offset 65,530 with 9 payload bytes carries 7 data bytes and reaches 65,537, more
    // than 65,536, so it is refused.
    if (length > PDS_DATA_PAYLOAD_MAX || offset + dataLength > PDS_RESTORE_POINT_MAX) {
        /* Both limits are inclusive: the line names the first value refused, so that it says what holds. */
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "RestorePoint: %s: Bad arguments received in RESTORE_POINT_DATA message. (length %d (should be "
                           "less than %d); length + offset - 2 = %d (should be less than %d)",
                           __func__, length, PDS_DATA_PAYLOAD_MAX + 1, offset + dataLength, PDS_RESTORE_POINT_MAX + 1);
        strata_send_nack(source, PDS_NACK_NOT_SUPPORTED);
        return;
    }
    // Offset 0 starts a transfer, or restarts one, clearing what had arrived; any other offset
    // needs a running transfer.
    if (offset == 0) {
        if (pds.transferActive)
            log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "RestorePoint: %s: a transfer was running, restarting it",
                               __func__);
        pds.transferActive = 1;
        pds.expectedOffset = 0;
        pds.receivedSize = 0;
        pds.arrived.reset();
    }
    if (!pds.transferActive) {
        strata_send_nack(source, PDS_NACK_WRONG_STATE);
        return;
    }
    strata_send_ack(source);
    // Chunks out of order are accepted; only a warning notes the gap or overlap.
    if (offset != pds.expectedOffset)
        log4c_category_log(category, LOG4C_PRIORITY_WARN, "RestorePoint: %s: Offset (%d) of the data is not was expected (%d)",
                           __func__, offset, pds.expectedOffset);
    // An overlapping chunk overwrites the bytes that came before it.
    memcpy(pds.receiveBuffer + offset, payload + 2, dataLength);
    if (offset + dataLength > pds.receivedSize)
        pds.receivedSize = offset + dataLength;
    for (uint32_t at = offset; at < offset + dataLength; at++)
        pds.arrived[at] = true;
    pds.expectedOffset = offset + dataLength;
}

void persistentDataStorage_RestorePointCompletedMsg(log4c_category_t *category, uint32_t source, const uint8_t *payload,
                                                    uint32_t length)
{
    // A COMPLETED with no transfer running gets NACK_WRONG_STATE.
    if (!pds.transferActive) {
        log4c_category_log(category, LOG4C_PRIORITY_WARN,
                           "RestorePoint: %s: We were not in a RestorePoint data transfer and we got a "
                           "Restore_point_complete message.",
                           __func__);
        strata_send_nack(source, PDS_NACK_WRONG_STATE);
        return;
    }
    // Cleared before the checks, so a COMPLETED that fails them also ends the transfer; the
    // controller must start again at offset 0.
    pds.transferActive = 0;
    // A payload without a size gives 0xFFFFFFFF, which never equals receivedSize.
    uint32_t announced = payload && length >= 2 ? ((uint32_t)payload[0] << 8 | payload[1]) : 0xFFFFFFFFu;
    /*
     * Every byte up to the announced length must have arrived, in whatever
     * order the chunks came: a gap would install stale bytes.
     */
    if (announced != pds.receivedSize || pds.arrived.count() != pds.receivedSize) {
        // Bits are set only below receivedSize, so a count equal to it means every byte arrived.
        // Chunks of 50 at 0 and of 20 at 100 give receivedSize 120 but a count of 70, which is
        // refused. A receivedSize of 65,536 can never equal the 16-bit announced size.
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "RestorePoint: %s: Error! The RestorePoint size indicated (%d) in this message is not the same "
                           "as the actual received Restore Point size (%d).",
                           __func__, (int)announced, (int)pds.arrived.count());
        strata_send_nack(source, PDS_NACK_WRONG_STATE);
        return;
    }
    strata_send_ack(source);
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE,
                       "RestorePoint: %s: Received the Restore Point from the Strata Controller. The size is %d Bytes.",
                       __func__, (int)pds.receivedSize);
    // The ACK went out before the install, and the install's result is not reported to the
    // controller.
    persistentDataSetRestorePoint(category, pds.receiveBuffer, pds.receivedSize);
}

void persistentDataStorage_NewRestorePointStoredMsg(log4c_category_t *category, uint32_t source, const uint8_t *payload,
                                                    uint32_t length)
{
    (void)payload;
    (void)length;
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "RestorePoint: %s: NEW_RESTORE_POINT_STORED received", __func__);
    // Always answered NACK_NOT_SUPPORTED after the log line.
    strata_send_nack(source, PDS_NACK_NOT_SUPPORTED);
}

// Init loads the restore point, pre-start only logs, the thread serves the request queue and
// control queues the stop message.
serviceDescriptor persistentDataStorageService = {
    "persistentDataStorage", "ulm.firmware.persistentDataStorageSrvc",
    persistentDataStorageInit, persistentDataStoragePreStart, persistentDataStorageThreadEntry,
    persistentDataStorageControl, 5, nullptr,
};
