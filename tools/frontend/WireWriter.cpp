/*
 * Appends values in the agent's big-endian wire encoding to a growing byte vector, with each wider
 * write built from two narrower ones.
 */
#include "WireWriter.h"

void WireWriter::writeByte(uint8_t value)
{
    bytes_.push_back(value);
}

void WireWriter::writeU2(uint16_t value)
{
    // High byte first: 0x1234 is written as 12 34.
    writeByte(static_cast<uint8_t>(value >> 8));
    writeByte(static_cast<uint8_t>(value));
}

void WireWriter::writeU4(uint32_t value)
{
    writeU2(static_cast<uint16_t>(value >> 16));
    writeU2(static_cast<uint16_t>(value));
}

void WireWriter::writeJLong(int64_t value)
{
    uint64_t bits = static_cast<uint64_t>(value);
    writeU4(static_cast<uint32_t>(bits >> 32));
    writeU4(static_cast<uint32_t>(bits));
}

void WireWriter::writeString(const std::string &text)
{
    // Only the first 65,535 bytes are written, so a longer text arrives cut short.
    size_t length = text.size() > 0xFFFF ? 0xFFFF : text.size();
    writeU2(static_cast<uint16_t>(length));
    writeBytes(text.data(), length);
}

void WireWriter::writeBytes(const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bytes_.insert(bytes_.end(), p, p + length);
}

void WireWriter::writeID(uint64_t id, unsigned width)
{
    // Least significant byte first, and only `width` bytes of the ID: 0x0102 with width 4 is
    // written as 02 01 00 00.
    for (unsigned i = 0; i < width; i++)
        writeByte(static_cast<uint8_t>(id >> (8 * i)));
}
