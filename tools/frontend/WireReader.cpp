#include "WireReader.h"

#include <algorithm>
#include <cstring>

WireReader::WireReader(FILE *file, uint64_t length, size_t bufferSize)
    : data_(nullptr), length_(0), file_(file), buffer_(std::max<size_t>(bufferSize, 1)), fileLeft_(length)
{
    data_ = buffer_.data();
}

bool WireReader::refill(size_t count)
{
    size_t kept = length_ - position_;
    if (file_ == nullptr || count - kept > fileLeft_)
        return false;
    // In file mode data_ is the buffer's start, which a larger buffer moves.
    if (buffer_.size() < count)
        buffer_.resize(count);
    memmove(buffer_.data(), buffer_.data() + position_, kept);
    consumed_ += position_;
    data_ = buffer_.data();
    position_ = 0;
    length_ = kept;
    size_t room = static_cast<size_t>(std::min<uint64_t>(buffer_.size() - kept, fileLeft_));
    while (room > 0) {
        size_t got = fread(buffer_.data() + length_, 1, room, file_);
        if (got == 0) {
            // The file ended early or failed: nothing more comes from it.
            fileLeft_ = 0;
            break;
        }
        length_ += got;
        fileLeft_ -= got;
        room -= got;
    }
    return length_ >= count;
}

bool WireReader::take(size_t count, const uint8_t **out)
{
    if (error_ || (count > length_ - position_ && !refill(count))) {
        error_ = true;
        return false;
    }
    *out = data_ + position_;
    position_ += count;
    return true;
}

uint8_t WireReader::readByte()
{
    const uint8_t *p;
    return take(1, &p) ? p[0] : 0;
}

uint16_t WireReader::readU2()
{
    const uint8_t *p;
    if (!take(2, &p))
        return 0;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t WireReader::readU4()
{
    const uint8_t *p;
    if (!take(4, &p))
        return 0;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int64_t WireReader::readJLong()
{
    uint64_t high = readU4();
    uint64_t low = readU4();
    if (error_)
        return 0;
    return static_cast<int64_t>(high << 32 | low);
}

std::string WireReader::readString()
{
    uint16_t length = readU2();
    const uint8_t *p;
    if (error_ || !take(length, &p))
        return std::string();
    return std::string(reinterpret_cast<const char *>(p), length);
}

uint64_t WireReader::readID(unsigned width)
{
    const uint8_t *p;
    if (width > 8) {
        error_ = true;
        return 0;
    }
    if (!take(width, &p))
        return 0;
    uint64_t value = 0;
    for (unsigned i = 0; i < width; i++)
        value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

std::vector<uint8_t> WireReader::readBytes(size_t count)
{
    const uint8_t *p;
    if (!take(count, &p))
        return {};
    return std::vector<uint8_t>(p, p + count);
}

bool WireReader::skip(size_t count)
{
    const uint8_t *p;
    return take(count, &p);
}
