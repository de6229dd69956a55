#ifndef KVR_TOOLS_FRONTEND_WIREREADER_H
#define KVR_TOOLS_FRONTEND_WIREREADER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Decodes the agent's wire encoding from a byte range owned by the caller, or from a file read
// piece by piece through a buffer of its own (a heap dump need not fit in memory). Reading past
// the end sets the error flag; from then on every read returns 0 (or an empty string) and
// consumes nothing.
class WireReader {
public:
    WireReader(const uint8_t *data, size_t length) : data_(data), length_(length) {}
    explicit WireReader(const std::vector<uint8_t> &bytes) : WireReader(bytes.data(), bytes.size()) {}
    // The next `length` bytes of `file`, read `bufferSize` bytes at a time (more when a single
    // read asks for more). The caller keeps the file open while the reader is used; a read error
    // of the file ends the input there.
    WireReader(FILE *file, uint64_t length, size_t bufferSize = 1 << 20);
    WireReader(const WireReader &) = delete;
    WireReader &operator=(const WireReader &) = delete;

    uint8_t readByte();
    uint16_t readU2();
    uint32_t readU4();
    int64_t readJLong();
    // A string as UTF-8: the VM's modified UTF-8 gives a character beyond
    // U+FFFF as two 3-byte halves, which become its 4-byte sequence.
    std::string readString();
    // An object ID of `width` bytes (4 or 8) in the agent's host byte order (little-endian here).
    uint64_t readID(unsigned width);
    std::vector<uint8_t> readBytes(size_t count);
    bool skip(size_t count);

    bool error() const { return error_; }
    // Counted from the start of the input.
    uint64_t position() const { return consumed_ + position_; }
    uint64_t remaining() const { return length_ - position_ + fileLeft_; }

private:
    bool take(size_t count, const uint8_t **out);
    // Keeps the unread bytes and reads the file until `count` of them are there.
    bool refill(size_t count);

    const uint8_t *data_;
    size_t length_;
    size_t position_ = 0;
    bool error_ = false;
    // File input: the buffer data_ points into, the bytes of the input before data_[0] and
    // those still in the file.
    FILE *file_ = nullptr;
    std::vector<uint8_t> buffer_;
    uint64_t consumed_ = 0;
    uint64_t fileLeft_ = 0;
};

#endif
