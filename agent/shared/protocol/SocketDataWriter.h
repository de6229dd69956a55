#ifndef AGENT_SOCKETDATAWRITER_H
#define AGENT_SOCKETDATAWRITER_H

#include "DataWriter.h"

// Writes to a connected socket; the socket stays the caller's. A peer that has
// gone sets the error flag instead of raising SIGPIPE in the host process.
class SocketDataWriter : public DataWriter {
public:
    // With a `stallLimitMs` above 0, a send that can hand the peer nothing
    // for that long fails with one log line, and so does every later one: a
    // peer that stops reading must not keep the serving thread, and the locks
    // it holds while it writes a reply, for ever. A peer that keeps reading,
    // however slowly, is never cut off.
    explicit SocketDataWriter(int socket, int stallLimitMs = 0) : socket(socket), stallLimitMs(stallLimitMs) {}
    ~SocketDataWriter() override;

protected:
    // Sends until every byte is out; retries when a signal interrupts.
    int mdSend(const void *data, int length) override;

private:
    // Waits up to the limit until the socket takes bytes again; false on an
    // error or when it took none (then `stalled`, said once).
    bool waitUntilWritable();

    int socket;
    int stallLimitMs;
    bool stalled = false;
};

#endif
