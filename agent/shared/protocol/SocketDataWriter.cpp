/*
 * Sends through nonblocking send calls and, whenever the socket is full, waits in poll for up to
 * stallLimitMs; a wait that times out marks the writer stalled for good.
 */
#include "SocketDataWriter.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "MessageUtil.h"

SocketDataWriter::~SocketDataWriter() = default;

bool SocketDataWriter::waitUntilWritable()
{
    for (;;) {
        struct pollfd p = {socket, POLLOUT, 0};
        // A limit of zero or less makes poll wait without end.
        int ready = poll(&p, 1, stallLimitMs > 0 ? stallLimitMs : -1);
        if (ready > 0)
            return true;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // Sticky: every later mdSend fails at once through setError.
            stalled = true;
            MessageUtil::message("ERROR: The front end took nothing of a reply for %d ms; connection closed.", stallLimitMs);
        }
        return false;
    }
}

int SocketDataWriter::mdSend(const void *data, int length)
{
    const char *bytes = static_cast<const char *>(data);
    int sent = 0;
    while (sent < length) {
        if (stalled) {
            setError();
            return -1;
        }
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        ssize_t n = send(socket, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitUntilWritable())
                continue;
            setError();
            return -1;
        }
        if (n < 0) {
            setError();
            return -1;
        }
        // Short sends loop until every byte is out.
        sent += static_cast<int>(n);
    }
    return sent;
}
