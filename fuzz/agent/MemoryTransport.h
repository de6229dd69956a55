#ifndef AGENT_FUZZ_MEMORYTRANSPORT_H
#define AGENT_FUZZ_MEMORYTRANSPORT_H

#include <cstddef>
#include <cstdint>

#include "ByteArrayDataReader.h"
#include "CharVectorDataWriter.h"
#include "Transport.h"

// A front end whose requests are bytes in memory; the replies go to memory
// and are dropped.
class MemoryTransport : public Transport {
public:
    MemoryTransport(const uint8_t *data, size_t size) : in(data, static_cast<int>(size)) {}
    bool connect() override { return true; }
    void disconnect() override {}
    bool acknowledges() const override { return true; }
    DataReader *reader() override { return &in; }
    DataWriter *writer() override { return &out; }

private:
    ByteArrayDataReader in;
    CharVectorDataWriter out;
};

#endif
