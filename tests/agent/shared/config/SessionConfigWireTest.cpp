// A configuration as the front end sends it (command 1) and as the agent sends it back (command 45).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ByteArrayDataReader.h"
#include "CharVectorDataWriter.h"
#include "SessionConfig.h"

namespace {

// A 47-byte document for session 7, the length the cut-short case reports.
const std::string XML = "<config><session id=\"7\" timeType=\"2\"/></config>";

// Builds a request as read expects it: the id and the document length as big-endian U4 values, the
// document bytes, then a string with a big-endian U2 length. For XML and trailer "x" that is 8 +
// 47 + 2 + 1 = 58 bytes.
std::vector<unsigned char> wire(uint32_t id, const std::string &xml, const std::string &trailer)
{
    std::vector<unsigned char> b = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
                                    uint8_t(xml.size() >> 24), uint8_t(xml.size() >> 16), uint8_t(xml.size() >> 8), uint8_t(xml.size())};
    b.insert(b.end(), xml.begin(), xml.end());
    b.push_back(uint8_t(trailer.size() >> 8));
    b.push_back(uint8_t(trailer.size()));
    b.insert(b.end(), trailer.begin(), trailer.end());
    return b;
}

// The defaults in force before any document came (a nowait VM without config=)
// go out as id 0 and an empty document, without a complaint about a file.
TEST(SessionConfigWire, TheDefaultsGoOutAsAnEmptyDocumentWithoutComplaint)
{
    SessionConfig defaults;
    CharVectorDataWriter writer;
    // With nothing read, the reply is id 0 and length 0, eight zero bytes, and loadDocument
    // empties the string instead of reporting an error.
    EXPECT_EQ(defaults.writeConfigFile(&writer), "");
    writer.flush();
    EXPECT_EQ(std::vector<unsigned char>(writer.getBytes().begin(), writer.getBytes().end()),
              (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0}));
    std::string bytes = "stale";
    EXPECT_EQ(defaults.loadDocument(&bytes), "");
    EXPECT_EQ(bytes, "");
}

TEST(SessionConfigWire, ReadsTheDocumentAndSendsItBackByteForByte)
{
    std::vector<unsigned char> in = wire(7, XML, "x");
    // A byte after the trailer shows that read consumes exactly the request and nothing further.
    in.push_back(0x5A); // the next field of the request stays unread
    ByteArrayDataReader reader(in.data(), static_cast<int>(in.size()));
    SessionConfig config;
    SessionConfig::ReadError error = config.read(&reader);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_EQ(config.timeType, 2);
    EXPECT_EQ(reader.readByte(-1), 0x5A) << "the trailing string was consumed";

    // Both flags are set, as after an applied session, so the document itself goes out.
    config.sessionRead = config.applied = true;
    CharVectorDataWriter writer;
    EXPECT_EQ(config.writeConfigFile(&writer), "");
    writer.flush();
    // The reply is the request's id, length and document without the trailer string; dropping the
    // last two bytes removes the empty trailer's U2 length.
    std::vector<unsigned char> expected = wire(7, XML, "");
    expected.resize(expected.size() - 2);
    EXPECT_EQ(std::vector<unsigned char>(writer.getBytes().begin(), writer.getBytes().end()), expected);
}

TEST(SessionConfigWire, ShortOrWrongDocumentsAreErrors)
{
    struct Case {
        const char *name;
        std::vector<unsigned char> bytes;
        const char *message;
    };
    std::vector<unsigned char> cut = wire(7, XML, "");
    // 20 bytes keep the 8-byte header and 12 of the 47 document bytes, yet the message reports 0
    // of 47.
    cut.resize(20);
    std::vector<unsigned char> huge = wire(7, "", "");
    // Setting the high length byte to 0x7F makes the length 0x7F000000, that is 2130706432 bytes,
    // far beyond the stream.
    huge[4] = 0x7F; // claims almost 2 GiB
    const Case cases[] = {
        {"cut short", cut, "Configuration cut short: 0 of 47 bytes"},
        {"length beyond the stream", huge, "Configuration cut short: 0 of 2130706432 bytes"},
        {"no matching session", wire(8, XML, ""), "Could not find session with id: 8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ByteArrayDataReader reader(c.bytes.data(), static_cast<int>(c.bytes.size()));
        SessionConfig config;
        EXPECT_EQ(config.read(&reader).message, c.message);
    }
}

} // namespace
