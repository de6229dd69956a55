/*
 * Streams data for six card indexes to one TCP client each, keeping writers off the network
 * through a byte-counted queue. fifoServerWrite copies a buffer onto the queue under queueMutex
 * and signals the transmit thread, which pops requests one at a time and sends each under
 * connectionMutex. After each request, or after 5 idle seconds, that thread sends the heart beat
 * to clients idle for over 4 seconds. The service thread binds one listening socket per card
 * index, polls them together with an eventfd, and swaps in each accepted client;
 * fifoServerTerminate writes that eventfd and closes the sockets. fifoServerInit must run before
 * the service thread, since it creates the eventfd the poll set ends with and starts the transmit
 * thread.
 */
#include "fifoServer/fifoServer.h"

#include "hal/hal.h"
#include "probing/probing.h"
#include "serviceManager/serviceManager.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

/*
 * One connection record per card index. The client socket is used (send)
 * and replaced or closed (accept, failed send, terminate) only under
 * connectionMutex, so no thread ever sends on a socket another one closed.
 * A send to a client that stops reading holds that mutex up to the send
 * time-out, so writers learn whether a client is there from `connected`, set
 * with the socket, and never wait for the network.
 * The queue and its byte total live under queueMutex.
 */

namespace {

// BACKLOG is the listen queue length per port. SEND_TIMEOUT_US bounds a stalled send to half a
// second, after which the client is closed. WAIT_SECONDS is how long the transmit thread sleeps on
// an empty queue before it checks heart beats.
enum { BACKLOG = 2, SEND_TIMEOUT_US = 500000, WAIT_SECONDS = 5 };
const uint8_t heartBeat[5] = {0x00, 0xFF, 0x00, 0x01, 0x01};

/* No socket until the service creates one: a write before init finds no client. */
struct connection_t {
    uint32_t port = 0;
    int serverSocket = -1;
    int clientSocket = -1;
    // Atomic so that fifoServerHasClient can read it without connectionMutex; it is set and
    // cleared together with clientSocket under that mutex.
    std::atomic<bool> connected{false};
    struct timespec lastWrite = {0, 0}; /* wall clock, for the log */
    struct timespec idleSince = {0, 0}; /* monotonic: the heart beat counts idle time from it */
};

// data is a malloc'd copy owned by the queue until the transmit thread or init frees it. size was
// added to queuedBytes and is subtracted again once, when the request leaves the queue.
struct request_t {
    uint32_t cardIndex;
    uint8_t *data;
    uint32_t size;
};

struct fifoState_t {
    log4c_category_t *category;
    pthread_mutex_t connectionMutex = PTHREAD_MUTEX_INITIALIZER;
    connection_t connections[FIFO_SERVER_CARDS];
    // Number of leading records that got a listening socket; terminate closes only these.
    uint32_t socketCount;
    // Last entry of the poll set: a write to it makes the blocking poll return, so the service
    // thread re-reads its state.
    int wakeFd = -1;
    pthread_mutex_t queueMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t queueCondition = PTHREAD_COND_INITIALIZER;
    std::deque<request_t> queue;
    // Sum of the sizes of queued requests not yet taken off by serveRequest or dropBacklog;
    // writers compare it to the limit.
    int32_t queuedBytes;
    /* Writes the full queue refused for clients in the current dropping spell, per card index. */
    uint32_t droppedWrites[FIFO_SERVER_CARDS];
    uint64_t droppedBytes[FIFO_SERVER_CARDS];
    // 1 from the first refused write until endDroppingSpellLocked ends the spell.
    int dropping;
    struct timespec droppingSince; /* monotonic */
    // Keeps a repeated init from starting a second transmit thread.
    int transmitStarted;
    // Null means CLOCK_MONOTONIC; tests set their own.
    void (*clock)(struct timespec *now);
};
/* Never destroyed: its threads may still run while the process exits. */
fifoState_t &fifo = *new fifoState_t();

// Looked up on first use, so logging works before init; init may replace it with the service's
// category.
log4c_category_t *category()
{
    if (!fifo.category)
        fifo.category = log4c_category_get("ulm.firmware.fifoServerSrvc");
    return fifo.category;
}

/* The clock idle time is counted on: monotonic, as the wall clock may be stepped. */
void now(struct timespec *time)
{
    if (fifo.clock)
        fifo.clock(time);
    else
        clock_gettime(CLOCK_MONOTONIC, time);
}

/* A write just went to the client: when (for the log) and from when it is idle. */
void noteWrite(connection_t &c)
{
    // The wall clock is used here because fifoServerFormatTime turns lastWrite into local time;
    // idle time uses the monotonic or test clock instead.
    clock_gettime(CLOCK_REALTIME, &c.lastWrite);
    now(&c.idleSince);
}

// The caller holds queueMutex. Clearing dropping as well means the next refused write opens a new
// spell.
void clearDroppedLocked(void)
{
    for (uint32_t i = 0; i < FIFO_SERVER_CARDS; i++) {
        fifo.droppedWrites[i] = 0;
        fifo.droppedBytes[i] = 0;
    }
    fifo.dropping = 0;
}

/*
 * A write the full queue refuses is lost for its client. The first refusal of a dropping spell says
 * so; the spell ends at a write the queue takes at least a second later with at most half of it
 * used, which reports what the spell lost per card index. A queue that hovers at its limit, or
 * fills at every frame, so gives at most two lines a second.
 */
void noteRefusedWrite(log4c_category_t *cat, int32_t queued, uint32_t size, uint32_t cardIndex)
{
    // The counters live under queueMutex because endDroppingSpellLocked reads and clears them on
    // other writer threads. The log line comes after the unlock, so logging never runs under the
    // queue lock.
    pthread_mutex_lock(&fifo.queueMutex);
    int first = !fifo.dropping;
    if (first) {
        fifo.dropping = 1;
        clock_gettime(CLOCK_MONOTONIC, &fifo.droppingSince);
    }
    if (cardIndex < FIFO_SERVER_CARDS) {
        fifo.droppedWrites[cardIndex]++;
        fifo.droppedBytes[cardIndex] += size;
    }
    pthread_mutex_unlock(&fifo.queueMutex);
    if (first)
        log4c_category_log(cat, LOG4C_PRIORITY_ERROR,
                           "%s: fifo queue size is %d bytes and limits is %d bytes. Dropping new data until it drains",
                           "fifoServerWrite", (int)queued, (int)FIFO_SERVER_QUEUE_LIMIT);
}

/* With the queue mutex held, after the queue took a write: 1 with the spell's counts when it ends now. */
int endDroppingSpellLocked(int32_t queuedBefore, uint32_t writes[FIFO_SERVER_CARDS], uint64_t *bytes)
{
    // A spell only ends on a write taken when the queue held at most 32768 bytes (half of 65536)
    // before it; with queuedBefore 40000 the spell goes on.
    if (!fifo.dropping || queuedBefore > FIFO_SERVER_QUEUE_LIMIT / 2)
        return 0;
    struct timespec current;
    clock_gettime(CLOCK_MONOTONIC, &current);
    // Whole seconds elapsed, borrowing one when the nanoseconds wrap. With droppingSince at 100.7
    // s and current at 101.5 s, 101 - 100 - 1 = 0, so the spell goes on; at 101.8 s the result is
    // 1 and it ends.
    if (current.tv_sec - fifo.droppingSince.tv_sec - (current.tv_nsec < fifo.droppingSince.tv_nsec ? 1 : 0) < 1)
        return 0;
    *bytes = 0;
    for (uint32_t i = 0; i < FIFO_SERVER_CARDS; i++) {
        writes[i] = fifo.droppedWrites[i];
        *bytes += fifo.droppedBytes[i];
    }
    // Resets the counts before the caller logs the copies, so each spell is reported once.
    clearDroppedLocked();
    return 1;
}

void closeClientLocked(connection_t &c)
{
    // Leaves the record at -1 and not connected, so writers and fifoServerHasClient see no client
    // until the next accept.
    if (c.clientSocket >= 0)
        close(c.clientSocket);
    c.clientSocket = -1;
    c.connected = false;
}

/* Sends everything to the card index's client, or closes it. Connection mutex held. */
void writeFifoLocked(uint32_t cardIndex, const uint8_t *data, uint32_t size, size_t queueLength)
{
    connection_t &c = fifo.connections[cardIndex];
    // The client can go away between queueing and sending; the packet is then dropped and the
    // caller still frees it.
    if (c.clientSocket < 0) {
        log4c_category_log(category(), LOG4C_PRIORITY_TRACE, "%s: no connection for fd %d. Packet drop , Queue length: %d",
                           "writeFifo", c.clientSocket, (int)queueLength);
        return;
    }
    uint32_t sent = 0;
    // send may take only part of the buffer. For example, 3000 bytes may go as 2048 and then 952,
    // so the loop runs until all is sent.
    while (sent < size) {
        ssize_t n = send(c.clientSocket, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 is treated as EPIPE. A negative return includes the EAGAIN given when the
        // 500 ms send time-out expires, so a client that stops reading is closed rather than
        // holding the transmit thread.
        if (n <= 0) {
            int error = n < 0 ? errno : EPIPE;
            log4c_category_log(category(), LOG4C_PRIORITY_WARN,
                               "%s: Fail to write to fifo connection because of error %d:  %s. Closing connection ",
                               "writeFifo", error, strerror(error));
            closeClientLocked(c);
            return;
        }
        sent += (uint32_t)n;
    }
    // Only a complete send restarts the idle time, so only delivered data puts off the heart beat.
    noteWrite(c);
}

void writeFifo(uint32_t cardIndex, const uint8_t *data, uint32_t size, size_t queueLength)
{
    pthread_mutex_lock(&fifo.connectionMutex);
    writeFifoLocked(cardIndex, data, size, queueLength);
    pthread_mutex_unlock(&fifo.connectionMutex);
}

// Takes one request per lock, so queueMutex is never held while a send runs.
int popRequest(request_t *request)
{
    pthread_mutex_lock(&fifo.queueMutex);
    int found = !fifo.queue.empty();
    if (found) {
        *request = fifo.queue.front();
        fifo.queue.pop_front();
    }
    pthread_mutex_unlock(&fifo.queueMutex);
    return found;
}

/* Drops the whole backlog at once: as many requests as the queue holds now. */
void dropBacklog(int32_t total, size_t length)
{
    log4c_category_log(category(), LOG4C_PRIORITY_ERROR,
                       "%s: fifo queue size is %d bytes and limits is %d bytes. Need to drop %d packets",
                       "transmitThreadEntry", (int)total, (int)FIFO_SERVER_QUEUE_LIMIT, (int)length);
    // Counts down at most the number of requests the queue held when serveRequest read it, and
    // stops early once the queue is empty.
    uint16_t toDrop = (uint16_t)length;
    while (toDrop > 0) {
        pthread_mutex_lock(&fifo.queueMutex);
        if (fifo.queue.empty()) {
            pthread_mutex_unlock(&fifo.queueMutex);
            break;
        }
        request_t r = fifo.queue.front();
        fifo.queue.pop_front();
        // Each dropped request's size leaves the total, so writers see room again as the backlog
        // goes.
        fifo.queuedBytes -= (int32_t)r.size;
        pthread_mutex_unlock(&fifo.queueMutex);
        toDrop--;
        if (!r.data)
            log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s:  buffer is Null from element from queue !!! Still %d to drop %d",
                               "transmitThreadEntry", (int)toDrop, (int)length);
        free(r.data);
    }
}

void serveRequest(request_t &r)
{
    // Its size is still subtracted, so the byte total stays balanced with what fifoServerWrite
    // added.
    if (!r.data || r.size == 0 || r.cardIndex >= FIFO_SERVER_CARDS) {
        log4c_category_log(category(), LOG4C_PRIORITY_ERROR,
                           "%s: Invalid parameter for a write fifo_index = %d, buffer pointer = %d, buffer size = %d ",
                           "transmitThreadEntry", (int)r.cardIndex, r.data ? 1 : 0, (int)r.size);
        pthread_mutex_lock(&fifo.queueMutex);
        fifo.queuedBytes -= (int32_t)r.size;
        pthread_mutex_unlock(&fifo.queueMutex);
        free(r.data);
        return;
    }
    pthread_mutex_lock(&fifo.queueMutex);
    fifo.queuedBytes -= (int32_t)r.size;
    // The total after removing this request, together with the queue length, decides between
    // sending and dropping.
    int32_t total = fifo.queuedBytes;
    size_t length = fifo.queue.size();
    pthread_mutex_unlock(&fifo.queueMutex);
    // For example, a total of 70000 bytes, which is at least 65536, drops the whole backlog; this
    // request is then not sent either, only freed.
    if (total < FIFO_SERVER_QUEUE_LIMIT)
        writeFifo(r.cardIndex, r.data, r.size, length);
    else
        dropBacklog(total, length);
    // Freed here on both branches; dropBacklog frees the requests it takes.
    free(r.data);
}

void *transmitThreadEntry(void *)
{
    log4c_category_log(category(), LOG4C_PRIORITY_INFO, "%s: Thread created", __func__);
    for (;;) {
        pthread_mutex_lock(&fifo.queueMutex);
        // Waits only on an empty queue; fifoServerWrite's signal ends the wait early. Any return
        // other than ETIMEDOUT falls through to the drain loop, which copes with an empty queue.
        if (fifo.queue.empty()) {
            struct timespec until;
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_sec += WAIT_SECONDS;
            log4c_category_log(category(), LOG4C_PRIORITY_TRACE, "%s: Block pthread_cond_timedwait", __func__);
            // Waits on the monotonic clock, so a stepped wall clock neither stretches nor cuts the
            // 5-second wait.
            int result = pthread_cond_clockwait(&fifo.queueCondition, &fifo.queueMutex, CLOCK_MONOTONIC, &until);
            log4c_category_log(category(), LOG4C_PRIORITY_TRACE, "%s: Unblock pthread_cond_timedwait returnCnd %d",
                               __func__, result);
            if (result == ETIMEDOUT) {
                pthread_mutex_unlock(&fifo.queueMutex);
                // queueMutex is released first, so the heart beat check, which takes
                // connectionMutex and sends, never runs under the queue lock.
                fifoServerCheckForHeartBeat();
                continue;
            }
        }
        pthread_mutex_unlock(&fifo.queueMutex);
        request_t r;
        while (popRequest(&r)) {
            serveRequest(r);
            // Checked after every request, so steady traffic to one card index does not keep the
            // heart beat from the others.
            fifoServerCheckForHeartBeat();
        }
    }
    return nullptr;
}

/* Creates, binds and listens on one record's socket, retrying a failed bind every second while the service runs. */
int createSocket(connection_t &c, serviceDescriptor *service)
{
    // retry is only counted for the log.
    for (uint32_t retry = 0;; retry++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: Cannot create socket for port %d", __func__,
                               (int)c.port);
        } else {
            int one = 1;
            // SO_REUSEADDR lets the port be bound again while old connections linger in TIME_WAIT;
            // a failure is only logged.
            if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
                log4c_category_log(category(), LOG4C_PRIORITY_ERROR,
                                   "%s: Fail to set socket option address and port reuseable error: %s", __func__,
                                   strerror(errno));
            struct sockaddr_in address;
            memset(&address, 0, sizeof address);
            address.sin_family = AF_INET;
            address.sin_port = htons((uint16_t)c.port);
            // Passed through htonl, so halServerBindAddress's value is taken in host byte order.
            address.sin_addr.s_addr = htonl(halServerBindAddress());
            log4c_category_log(category(), LOG4C_PRIORITY_INFO, "%s: Will bind port %d ", __func__, (int)c.port);
            int status = bind(s, (struct sockaddr *)&address, sizeof address);
            if (status == 0) {
                if (listen(s, BACKLOG) != 0)
                    log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: FAIL to listen port because of error %d: %s",
                                       __func__, errno, strerror(errno));
                return s;
            }
            log4c_category_log(category(), LOG4C_PRIORITY_ERROR,
                               "%s: Cannot bind socket for port %d! status(%d) errno[%d] = %s! retry # %d ", __func__,
                               (int)c.port, status, errno, strerror(errno), (int)retry);
            close(s);
        }
        // Stops retrying once the service leaves RUN; with a null service it retries until a bind
        // works.
        if (service && service->state.load() != SERVICE_STATE_RUN)
            return -1;
        sleep(1);
    }
}

void acceptClient(uint32_t index)
{
    connection_t &c = fifo.connections[index];
    int client = accept4(c.serverSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: accept() fail. Error: %s", "fifoServerThreadEntry",
                           strerror(errno));
        return;
    }
    log4c_category_log(category(), LOG4C_PRIORITY_INFO, "%s: Accept connection for fifo index %d", "fifoServerThreadEntry",
                       (int)index);
    // The time-out is set before the socket is published, so every send on it is bounded.
    struct timeval timeout = {0, SEND_TIMEOUT_US};
    if (setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
        log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: Fail to set timeout. error %d: %s",
                           "fifoServerThreadEntry", errno, strerror(errno));
    pthread_mutex_lock(&fifo.connectionMutex);
    // A newer client takes over the card index; the old one is closed and its last write time
    // logged.
    if (c.clientSocket >= 0) {
        char text[64];
        fifoServerFormatTime(text, sizeof text, &c.lastWrite);
        log4c_category_log(category(), LOG4C_PRIORITY_NOTICE, "%s: Close old connection. Last transmit was at: %s",
                           "fifoServerThreadEntry", text);
        closeClientLocked(c);
    }
    c.clientSocket = client;
    c.connected = true;
    // Starts the idle time at accept, so a client that receives nothing gets its first heart beat
    // after more than 4 seconds.
    noteWrite(c);
    pthread_mutex_unlock(&fifo.connectionMutex);
}

void fifoServerInit(serviceDescriptor *service)
{
    // The service's own category is preferred when one is given.
    fifo.category = service && service->category ? service->category : category();
    pthread_mutex_lock(&fifo.connectionMutex);
    fifo.socketCount = 0;
    // Resets every record's sockets and times but not its port, which the service thread sets.
    for (connection_t &c : fifo.connections) {
        c.serverSocket = -1;
        c.clientSocket = -1;
        c.connected = false;
        c.lastWrite = {0, 0};
        c.idleSince = {0, 0};
    }
    // Created once and kept across inits. It is non-blocking, so the service thread's drain loop
    // ends when it reads nothing.
    if (fifo.wakeFd < 0)
        fifo.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_mutex_unlock(&fifo.connectionMutex);
    pthread_mutex_lock(&fifo.queueMutex);
    // Copies left from an earlier run are freed, and the byte total and spell counters start again
    // from zero.
    for (request_t &r : fifo.queue)
        free(r.data);
    fifo.queue.clear();
    fifo.queuedBytes = 0;
    clearDroppedLocked();
    pthread_mutex_unlock(&fifo.queueMutex);
    // If starting the thread fails, transmitStarted stays 0 and the next init tries again.
    if (!fifo.transmitStarted && halStartDetachedThread(transmitThreadEntry, nullptr, nullptr) == 0)
        fifo.transmitStarted = 1;
}

void fifoServerPreStart(serviceDescriptor *service)
{
    (void)service;
}

void fifoServerThreadEntry(serviceDescriptor *service)
{
    struct pollfd polls[FIFO_SERVER_CARDS + 1];
    uint32_t indexOf[FIFO_SERVER_CARDS];
    uint32_t count = 0;
    // Sockets are made in card order and the loop stops at the first failure, so later indexes get
    // none and count is the number of ports polled.
    for (uint32_t i = 0; i < FIFO_SERVER_CARDS && service->state.load() == SERVICE_STATE_RUN; i++) {
        fifo.connections[i].port = fifoServerCardPorts.ports[i];
        int s = createSocket(fifo.connections[i], service);
        if (s < 0)
            break;
        pthread_mutex_lock(&fifo.connectionMutex);
        fifo.connections[i].serverSocket = s;
        // Published under connectionMutex, so terminate closes exactly the sockets made so far.
        fifo.socketCount = i + 1;
        pthread_mutex_unlock(&fifo.connectionMutex);
        polls[count] = {s, POLLIN, 0};
        indexOf[count++] = i;
    }
    // The eventfd sits at polls[count], which is why poll is given count + 1 entries.
    polls[count] = {fifo.wakeFd, POLLIN, 0};
    for (;;) {
        int state = service->state.load();
        // A paused service waits on its semaphore, then reads the state again.
        if (state == SERVICE_STATE_PAUSE) {
            sem_wait(&service->semaphore);
            continue;
        }
        if (state != SERVICE_STATE_RUN)
            break;
        // Waits without a time-out: only a connection or the eventfd from terminate ends it, so a
        // return of 0 is not expected.
        int ready = poll(polls, count + 1, -1);
        // The state is read again after waking, so a terminate ends the loop without accepting.
        if (service->state.load() != SERVICE_STATE_RUN)
            continue;
        if (ready < 0) {
            if (errno != EINTR)
                log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: poll() failed", __func__);
            continue;
        }
        if (ready == 0) {
            log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: poll() timed out. Should never happen!!!", __func__);
            continue;
        }
        if (polls[count].revents) {
            uint64_t drained;
            // An eventfd read returns the whole counter, so the next non-blocking read fails and
            // the loop ends; the fd no longer reads as ready.
            while (read(fifo.wakeFd, &drained, sizeof drained) > 0) {
            }
        }
        for (uint32_t k = 0; k < count; k++) {
            short events = polls[k].revents;
            if (!events)
                continue;
            log4c_category_log(category(), LOG4C_PRIORITY_DEBUG, "%s: revents = %d from fifo index %d \n", __func__, events,
                               (int)indexOf[k]);
            // Only a plain POLLIN is accepted; any other event bits are only logged.
            if (events == POLLIN)
                acceptClient(indexOf[k]);
            else
                log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: revents = %d from fifo index %d \n", __func__,
                                   events, (int)indexOf[k]);
        }
    }
    log4c_category_log(category(), LOG4C_PRIORITY_INFO, "%s: fct exit", __func__);
}

/* Closes every socket and wakes the accept loop; the transmit thread stays. */
void fifoServerTerminate(serviceDescriptor *service, int newState, int previousState)
{
    (void)service;
    (void)newState;
    (void)previousState;
    log4c_category_log(category(), LOG4C_PRIORITY_INFO, "%s: fct enter", __func__);
    // Wakes the poll first, so the service thread re-reads the service state.
    if (fifo.wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(fifo.wakeFd, &one, sizeof one);
        (void)ignored;
    }
    pthread_mutex_lock(&fifo.connectionMutex);
    // Only records that got a server socket are walked.
    for (uint32_t i = 0; i < fifo.socketCount; i++) {
        connection_t &c = fifo.connections[i];
        log4c_category_log(category(), LOG4C_PRIORITY_INFO, "%s: Closing server socket for card index: %d", __func__,
                           (int)i);
        if (c.serverSocket >= 0)
            close(c.serverSocket);
        c.serverSocket = -1;
        log4c_category_log(category(), LOG4C_PRIORITY_INFO, "%s: Closing write socket for card index: %d", __func__,
                           (int)i);
        closeClientLocked(c);
    }
    pthread_mutex_unlock(&fifo.connectionMutex);
}

} // namespace

uint8_t fifoServerWrite(log4c_category_t *cat, const void *data, uint32_t size, uint32_t cardIndex)
{
    // A null category falls back to the module's own.
    if (!cat)
        cat = category();
    pthread_mutex_lock(&fifo.queueMutex);
    int32_t queued = fifo.queuedBytes;
    pthread_mutex_unlock(&fifo.queueMutex);
    // The full check comes before validation, so while the queue is full any call returns
    // QUEUE_FULL; only valid writes for a connected client count as lost. The test is strictly
    // greater, so at exactly 65536 bytes a write is still taken.
    if (queued > FIFO_SERVER_QUEUE_LIMIT) {
        if (data && size > 0 && cardIndex < FIFO_SERVER_CARDS && fifoServerHasClient(cardIndex))
            noteRefusedWrite(cat, queued, size, cardIndex);
        return FIFO_SERVER_QUEUE_FULL;
    }
    if (!data || size == 0 || cardIndex >= FIFO_SERVER_CARDS) {
        log4c_category_log(cat, LOG4C_PRIORITY_ERROR, "%s: invalid parameter. Data pointe is %d of size %d of card index %d",
                           __func__, data ? 1 : 0, (int)size, (int)cardIndex);
        return FIFO_SERVER_INVALID;
    }
    // Checked without the lock, and before any copy is made.
    if (!fifoServerHasClient(cardIndex)) {
        log4c_category_log(cat, LOG4C_PRIORITY_TRACE, "%s: no connection. Packet drop", __func__);
        return FIFO_SERVER_NO_CONNECTION;
    }
    // The copy frees the caller's buffer at once; the transmit thread frees the copy.
    uint8_t *copy = (uint8_t *)malloc(size);
    if (!copy) {
        log4c_category_log(cat, LOG4C_PRIORITY_ERROR, "%s: malloc() fail ", __func__);
        return FIFO_SERVER_NO_MEMORY;
    }
    memcpy(copy, data, size);
    pthread_mutex_lock(&fifo.queueMutex);
    // push_back may throw bad_alloc; catching it releases the lock and frees the copy.
    try {
        fifo.queue.push_back({cardIndex, copy, size});
    } catch (...) {
        pthread_mutex_unlock(&fifo.queueMutex);
        free(copy);
        log4c_category_log(cat, LOG4C_PRIORITY_ERROR, "%s: malloc() fail on new fifo request.", __func__);
        return FIFO_SERVER_NO_MEMORY;
    }
    // The total before this write is what endDroppingSpellLocked compares with half the limit.
    int32_t queuedBefore = fifo.queuedBytes;
    fifo.queuedBytes += (int32_t)size;
    // Wakes the transmit thread if it waits on an empty queue.
    pthread_cond_signal(&fifo.queueCondition);
    uint32_t writes[FIFO_SERVER_CARDS];
    uint64_t bytes = 0;
    int spellEnded = endDroppingSpellLocked(queuedBefore, writes, &bytes);
    pthread_mutex_unlock(&fifo.queueMutex);
    // Logged after the unlock, with one count for each of the six card indexes.
    if (spellEnded)
        log4c_category_log(cat, LOG4C_PRIORITY_ERROR,
                           "%s: the full fifo queue dropped %llu bytes: writes lost by card index 0-5: %u, %u, %u, %u, "
                           "%u, %u",
                           __func__, (unsigned long long)bytes, (unsigned)writes[0], (unsigned)writes[1],
                           (unsigned)writes[2], (unsigned)writes[3], (unsigned)writes[4], (unsigned)writes[5]);
    return FIFO_SERVER_QUEUED;
}

int fifoServerFormatTime(char *text, size_t capacity, const struct timespec *time)
{
    struct tm local;
    time_t seconds = time->tv_sec;
    // Reads the seconds as local time; a failure gives 1.
    if (!localtime_r(&seconds, &local))
        return 1;
    // strftime returns 0 when the 19 characters of "%F %T" and the terminator do not fit.
    size_t used = strftime(text, capacity, "%F %T", &local);
    if (used == 0)
        return 2;
    // Milliseconds from nanoseconds: 123456789 ns gives ".123".
    int more = snprintf(text + used, capacity - used, ".%03ld", time->tv_nsec / 1000000);
    if (more < 0)
        return 2;
    // For example, with capacity 22 and 19 used, 3 bytes remain; ".123" needs 4, so snprintf
    // writes ".1", returns 4, and 4 >= 3 gives 3.
    return (size_t)more >= capacity - used ? 3 : 0;
}

void fifoServerCheckForHeartBeat(void)
{
    struct timespec current;
    // Read once before the lock, so every client is measured against the same instant.
    now(&current);
    pthread_mutex_lock(&fifo.connectionMutex);
    for (uint32_t i = 0; i < FIFO_SERVER_CARDS; i++) {
        connection_t &c = fifo.connections[i];
        if (c.clientSocket < 0)
            continue;
        // Whole seconds with a borrow. With idleSince at 10.9 s and current at 15.2 s, 15 - 10 - 1
        // = 4, which is not above 4, so no beat; at 15.95 s the result is 5 and the beat goes.
        long elapsed = (long)(current.tv_sec - c.idleSince.tv_sec) - (current.tv_nsec < c.idleSince.tv_nsec ? 1 : 0);
        if (elapsed <= FIFO_SERVER_HEART_BEAT_SECONDS)
            continue;
        log4c_category_log(category(), LOG4C_PRIORITY_DEBUG, "%s: Send heart beat to index: %d. Last write was %d sec ago.",
                           "checkForHeartBeat", (int)i, (int)elapsed);
        // A sent beat restarts the idle time; a failed one closes the client like any failed send.
        // The 0 only appears in the log.
        writeFifoLocked(i, heartBeat, sizeof heartBeat, 0);
    }
    pthread_mutex_unlock(&fifo.connectionMutex);
}

void fifoServerSetClock(void (*clock)(struct timespec *now))
{
    fifo.clock = clock;
}

int fifoServerHasClient(uint32_t cardIndex)
{
    if (cardIndex >= FIFO_SERVER_CARDS)
        return 0;
    // Read without the lock and may change at once; writeFifoLocked checks clientSocket again
    // under connectionMutex.
    return fifo.connections[cardIndex].connected ? 1 : 0;
}

int32_t fifoServerQueuedBytes(void)
{
    // Read under queueMutex, like the total that writers compare.
    pthread_mutex_lock(&fifo.queueMutex);
    int32_t queued = fifo.queuedBytes;
    pthread_mutex_unlock(&fifo.queueMutex);
    return queued;
}

// Registers init, pre-start, thread entry and terminate with the service manager under the name
// "fifoServer" and its log category.
serviceDescriptor fifoServerService = {
    "fifoServer", "ulm.firmware.fifoServerSrvc",
    fifoServerInit, fifoServerPreStart, fifoServerThreadEntry, fifoServerTerminate,
    96, nullptr,
};
