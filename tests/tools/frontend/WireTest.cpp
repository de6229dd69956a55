#include "WireReader.h"
#include "WireWriter.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(WireWriter, Encodings)
{
    WireWriter out;
    out.writeByte(0x7F);
    out.writeU2(0x0102);
    out.writeU4(0xCAFED00D);
    out.writeJLong(0x0102030405060708LL);
    out.writeJLong(-1);
    out.writeString("36");
    out.writeString("");
    EXPECT_EQ(out.bytes(), (Bytes{0x7F, 0x01, 0x02, 0xCA, 0xFE, 0xD0, 0x0D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                  0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, '3', '6', 0x00, 0x00}));
}

TEST(WireWriter, LongStringKeepsLengthAndBytesInStep)
{
    WireWriter out;
    out.writeString(std::string(70000, 'x'));
    ASSERT_EQ(out.bytes().size(), 2u + 65535u);
    EXPECT_EQ(out.bytes()[0], 0xFF);
    EXPECT_EQ(out.bytes()[1], 0xFF);
}

const Bytes ENCODED = {0x01, 0x02, 0xCA, 0xFE, 0xD0, 0x0D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x02,
                       '3',  '6',  0x01, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x09};

void expectDecoded(WireReader &r)
{
    EXPECT_EQ(r.remaining(), ENCODED.size());
    EXPECT_EQ(r.readU2(), 0x0102);
    EXPECT_EQ(r.readU4(), 0xCAFED00Du);
    EXPECT_EQ(r.readJLong(), 0x0102030405060708LL);
    EXPECT_EQ(r.readString(), "36");
    EXPECT_EQ(r.readID(4), 1u);           // host order: little-endian
    EXPECT_EQ(r.readID(8), 0x12345678u);
    EXPECT_FALSE(r.error());
    EXPECT_EQ(r.position(), 30u);
    EXPECT_EQ(r.remaining(), 1u);
    EXPECT_EQ(r.readU4(), 0u); // one byte left
    EXPECT_TRUE(r.error());
    EXPECT_EQ(r.readByte(), 0); // and nothing more after an error
}

TEST(WireReader, DecodesAndStopsAtTheEnd)
{
    WireReader r(ENCODED);
    expectDecoded(r);
}

// A file is read a piece at a time: a value that spans two pieces reads as
// from memory, whatever the size of the pieces.
TEST(WireReader, AFileReadInPiecesDecodesTheSame)
{
    Bytes bytes = ENCODED;
    for (size_t piece = 1; piece <= bytes.size() + 1; piece++) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        FILE *file = fmemopen(bytes.data(), bytes.size(), "rb");
        ASSERT_NE(file, nullptr);
        WireReader r(file, bytes.size(), piece);
        expectDecoded(r);
        fclose(file);
    }
    // A file shorter than announced ends the input where it ends.
    FILE *file = fmemopen(bytes.data(), 4, "rb");
    ASSERT_NE(file, nullptr);
    WireReader cut(file, bytes.size(), 3);
    EXPECT_EQ(cut.readU2(), 0x0102);
    EXPECT_EQ(cut.readU4(), 0u);
    EXPECT_TRUE(cut.error());
    fclose(file);
}

// Text comes in the VM's modified UTF-8: a character beyond U+FFFF as two
// 3-byte surrogate halves, read as the 4-byte UTF-8 sequence; everything
// else is kept as it came.
TEST(WireReader, SurrogatePairsOfModifiedUtf8BecomeUtf8)
{
    const struct {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"ascii", "main", "main"},
        {"two and three bytes", "\xC3\xBC\xE2\x82\xAC", "\xC3\xBC\xE2\x82\xAC"},
        {"U+10400 then x", "\xED\xA0\x81\xED\xB0\x80x", "\xF0\x90\x90\x80x"},
        {"U+1F600 between", "a\xED\xA0\xBD\xED\xB8\x80" "b", "a\xF0\x9F\x98\x80" "b"},
        {"U+10FFFF", "\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a high half alone", "\xED\xA0\x81x", "\xED\xA0\x81x"},
        {"a low half alone", "\xED\xB0\x80", "\xED\xB0\x80"},
        {"a high half at the end", "x\xED\xA0", "x\xED\xA0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = {0, static_cast<uint8_t>(c.in.size())};
        in.insert(in.end(), c.in.begin(), c.in.end());
        WireReader r(in);
        EXPECT_EQ(r.readString(), c.out);
        EXPECT_FALSE(r.error());
    }
}

TEST(WireReader, StringLongerThanTheRest)
{
    Bytes in = {0x00, 0x05, 'a', 'b'};
    WireReader r(in);
    EXPECT_EQ(r.readString(), "");
    EXPECT_TRUE(r.error());
}

} // namespace
