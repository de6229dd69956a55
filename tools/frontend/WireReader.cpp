#include "WireReader.h"

#include <algorithm>
#include <cstring>

namespace {

bool isContinuation(uint8_t b)
{
    return (b & 0xC0) == 0x80;
}

// The VM's names come in its modified UTF-8, which writes a character
// beyond U+FFFF as its two UTF-16 halves of three bytes each (ED A0-AF xx,
// then ED B0-BF xx); UTF-8 has one 4-byte sequence for it. Anything else,
// a half without its partner too, is kept as it came.
std::string fromModifiedUtf8(const uint8_t *p, size_t n)
{
    if (memchr(p, 0xED, n) == nullptr)
        return std::string(reinterpret_cast<const char *>(p), n);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        if (i + 6 <= n && p[i] == 0xED && (p[i + 1] & 0xF0) == 0xA0 && isContinuation(p[i + 2]) && p[i + 3] == 0xED &&
            (p[i + 4] & 0xF0) == 0xB0 && isContinuation(p[i + 5])) {
            uint32_t high = ((p[i + 1] & 0x0Fu) << 6) | (p[i + 2] & 0x3Fu); // above 0xD800
            uint32_t low = ((p[i + 4] & 0x0Fu) << 6) | (p[i + 5] & 0x3Fu);  // above 0xDC00
            uint32_t c = 0x10000 + (high << 10) + low;
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
            i += 6;
        } else {
            out += static_cast<char>(p[i]);
            i++;
        }
    }
    return out;
}

} // namespace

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
    return fromModifiedUtf8(p, length);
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
