#ifndef AGENT_SOCKETDATAREADER_H
#define AGENT_SOCKETDATAREADER_H

#include <chrono>

#include "DataReader.h"

// Reads from a connected socket; the socket stays the caller's.
class SocketDataReader : public DataReader {
public:
    explicit SocketDataReader(int socket) : socket(socket) {}
    ~SocketDataReader() override;

    // From now on the peer must not go quiet: a read that waits
    // `quietLimitMs` without a byte arriving fails with one log line, and so
    // does every later one. A peer that keeps sending is never cut off,
    // however long its request takes. The serving thread calls it when the
    // first byte of a request is there.
    void startRequest(int quietLimitMs);

protected:
    // recv; an interrupting signal is retried, end of stream, an error or a
    // peer quiet for the limit gives 0 or less.
    int mdRead(void *buffer, int length) override;

private:
    // Waits up to the limit for a byte to read; false on an error or when
    // none came (then `expired`, said once).
    bool waitForBytes();

    int socket;
    bool limited = false;
    bool expired = false;
    int quietLimitMs = 0;
};

#endif
