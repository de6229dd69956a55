#include "SocketDataReader.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "MessageUtil.h"

SocketDataReader::~SocketDataReader() = default;

void SocketDataReader::startRequest(int limitMs)
{
    limited = true;
    quietLimitMs = limitMs;
}

bool SocketDataReader::waitForBytes()
{
    // Only the time spent waiting here counts: the serving thread's own work
    // between two reads (a large payload's memory, on a busy machine) is not
    // the peer's silence.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(quietLimitMs);
    for (;;) {
        // Rounded up: a part of a millisecond left is waited for, not taken as none.
        long long left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        struct pollfd p = {socket, POLLIN, 0};
        int ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready == 0 && left <= 0) {
            // A client that sends part of a request and goes quiet would
            // keep every other front end out; one that is still sending (a
            // large request on a busy machine) is never cut off.
            expired = true;
            MessageUtil::message("ERROR: Nothing of an incomplete request arrived for %d ms; connection closed.", quietLimitMs);
            return false;
        }
    }
}

int SocketDataReader::mdRead(void *buffer, int length)
{
    for (;;) {
        if (expired || (limited && !waitForBytes()))
            return -1;
        ssize_t n = recv(socket, buffer, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<int>(n);
    }
}
