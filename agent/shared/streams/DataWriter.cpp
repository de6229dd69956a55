/*
 * Encodes values into bytes and sends every write through writeBuffered, which gathers bytes in
 * the buffer and hands them to sendPacket when a write would overflow it or on flush. In packet
 * mode sendPacket adds the five-byte frame, and deliver passes bytes to the subclass's mdSend,
 * setting the error flag on a negative result. Integers are laid out by shifts, so their byte
 * order does not depend on the host; IDs are copied from memory and keep host order.
 */
#include "DataWriter.h"

#include <cstring>

DataWriter::DataWriter() : buffered(0), packetMode(0), error(0), buffer(new unsigned char[BUFFER_SIZE]) {}

DataWriter::~DataWriter()
{
    delete[] buffer;
}

void DataWriter::writeByte(int value)
{
    unsigned char b = static_cast<unsigned char>(value);
    writeBuffered(&b, 1);
}

void DataWriter::writeU2(int value)
{
    // Only the low 16 bits survive: 0x12345 is written as 0x23, 0x45.
    unsigned char b[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    writeBuffered(b, 2);
}

void DataWriter::writeU4(uint32_t value)
{
    unsigned char b[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                          static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    writeBuffered(b, 4);
}

void DataWriter::writeJLong(long long value)
{
    uint64_t v = static_cast<uint64_t>(value);
    writeU4(static_cast<uint32_t>(v >> 32));
    writeU4(static_cast<uint32_t>(v));
}

void DataWriter::writeString(const char *text)
{
    // Bounding the scan at MAX_STRING_LENGTH + 1 still shows a longer text as too long, so it gets
    // cut, without reading the rest of it: a 70000-byte text measures 65536.
    writeString(text, text != nullptr ? static_cast<int>(strnlen(text, MAX_STRING_LENGTH + 1)) : 0);
}

void DataWriter::writeString(const char *text, int length)
{
    if (text == nullptr || length < 0)
        length = 0;
    if (length > MAX_STRING_LENGTH) {
        // Cut before the character the limit falls in: a front end refuses a
        // string that ends in part of one.
        length = MAX_STRING_LENGTH;
        // text[length] is the first byte dropped; while it is a continuation byte (10xxxxxx) the
        // cut moves back. For a three-byte character at 65534, text[65535] continues it, so 65534
        // bytes are written.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            length--;
    }
    writeU2(length);
    if (length > 0)
        writeBuffered(text, length);
}

void DataWriter::writeID(const void *pointer)
{
    writeBuffered(&pointer, ID_SIZE);
}

void DataWriter::writeID(const void *pointer, int length)
{
    uint64_t value = reinterpret_cast<uintptr_t>(pointer);
    if (length == 4) {
        uint32_t low = static_cast<uint32_t>(value);
        writeBuffered(&low, 4);
    } else {
        writeBuffered(&value, 8);
    }
}

void DataWriter::writeID64(long long id)
{
    writeBuffered(&id, 8);
}

void DataWriter::writeBuffered(const void *data, int length)
{
    if (length <= 0)
        return;
    // Buffered bytes go out first, so output keeps the order of the writes.
    if (buffered + length > BUFFER_SIZE)
        flush();
    // A write larger than the buffer becomes a packet of its own, sent after the flush: 20000
    // bytes go as one 20000-byte packet.
    if (length > BUFFER_SIZE) {
        sendPacket(data, length);
        return;
    }
    memcpy(buffer + buffered, data, length);
    buffered += length;
}

void DataWriter::flush()
{
    if (buffered == 0)
        return;
    int count = buffered;
    buffered = 0;
    sendPacket(buffer, count);
}

void DataWriter::setWritePacketSize(bool on)
{
    flush();
    // The end byte goes out unframed, after the last packet.
    if (packetMode && !on) {
        unsigned char end = 0;
        deliver(&end, 1);
    }
    packetMode = on ? 1 : 0;
}

void DataWriter::sendPacket(const void *data, int length)
{
    if (packetMode) {
        uint32_t n = static_cast<uint32_t>(length);
        // For a full buffer of 16384 bytes the header is 1, 0, 0, 0x40, 0.
        unsigned char header[5] = {1, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        deliver(header, sizeof header);
    }
    deliver(data, length);
}

void DataWriter::deliver(const void *data, int length)
{
    // Once set, the flag stays set; nothing here clears it.
    if (mdSend(data, length) < 0)
        error = 1;
}
