/*
 * Tests the agent's byte streams: DataWriter encoding, buffering and packet framing; DataReader
 * decoding with defaults and stored-ID translation; CRC-32; file and gzip streams; and socket
 * streams facing closed, stalled and interrupted peers. RecordingWriter keeps each mdSend as its
 * own packet, so a test sees exactly where the writer's buffer was flushed, and written() runs one
 * write and flushes it. Reads past the end give the caller's default and set an error that stays
 * set. Stored IDs become objects of this process through readOldID, either at once or after
 * updateIDs, and resolve to nothing when unknown or of another kind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "../../../support/TempDir.h"
#include "../../../support/ThreadState.h"
#include "ByteArrayDataReader.h"
#include "CharVectorDataWriter.h"
#include "Crc32.h"
#include "FileDataReader.h"
#include "FileDataWriter.h"
#include "GzFileDataReader.h"
#include "GzFileDataWriter.h"
#include "SocketDataReader.h"
#include "SocketDataWriter.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Keeps every delivery apart, so a test sees the packets.
class RecordingWriter : public DataWriter {
public:
    std::vector<Bytes> sends;
    Bytes all() const
    {
        Bytes out;
        for (const Bytes &s : sends)
            out.insert(out.end(), s.begin(), s.end());
        return out;
    }

protected:
    // Takes every byte and reports all of them sent, so the writer never sees a short send here.
    int mdSend(const void *data, int length) override
    {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        sends.emplace_back(p, p + length);
        return length;
    }
};

// Flushes so that bytes still in the buffer reach the recording.
Bytes written(void (*write)(DataWriter &))
{
    RecordingWriter w;
    write(w);
    w.flush();
    return w.all();
}

} // namespace

TEST(DataWriterTest, EncodesLiteralBytes)
{
    struct Case {
        const char *name;
        void (*write)(DataWriter &);
        Bytes expect;
    };
    // A byte keeps only the low 8 bits of 0x1FF. Strings carry a big-endian u2 length and a null
    // string is just length 0, while IDs go in host byte order, least significant byte first here.
    const Case cases[] = {
        {"byte", [](DataWriter &w) { w.writeByte(0x1FF); }, {0xFF}},
        {"U2 big-endian", [](DataWriter &w) { w.writeU2(0xABCD); }, {0xAB, 0xCD}},
        {"U4 big-endian", [](DataWriter &w) { w.writeU4(0xCAFED00Du); }, {0xCA, 0xFE, 0xD0, 0x0D}},
        {"JLong high word first", [](DataWriter &w) { w.writeJLong(0x0102030405060708LL); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"negative JLong", [](DataWriter &w) { w.writeJLong(-2); }, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"string", [](DataWriter &w) { w.writeString("36"); }, {0x00, 0x02, '3', '6'}},
        {"null string", [](DataWriter &w) { w.writeString(nullptr); }, {0x00, 0x00}},
        {"counted string", [](DataWriter &w) { w.writeString("abcdef", 3); }, {0x00, 0x03, 'a', 'b', 'c'}},
        {"ID in host order, 8 bytes", [](DataWriter &w) { w.writeID(reinterpret_cast<void *>(0x1122334455667788ULL)); },
         {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"ID of 4 bytes", [](DataWriter &w) { w.writeID(reinterpret_cast<void *>(0x11223344ULL), 4); }, {0x44, 0x33, 0x22, 0x11}},
        {"ID64 in host order", [](DataWriter &w) { w.writeID64(0x0102030405060708LL); }, {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.write), c.expect);
    }
}

TEST(DataWriterTest, LongStringIsCutToWhatTheLengthCanSay)
{
    // 65535, 65536 and 70000 characters are all cut to the 65535 bytes that the u2 length can
    // state.
    for (int size : {65535, 65536, 70000}) {
        SCOPED_TRACE(size);
        std::string text(size, 'x');
        text[65534] = 'y';
        RecordingWriter w;
        w.writeString(text.c_str());
        w.writeByte(0x42);
        w.flush();
        Bytes out = w.all();
        ASSERT_EQ(out.size(), 2u + 65535u + 1u);
        EXPECT_EQ(out[0], 0xFF);
        EXPECT_EQ(out[1], 0xFF);
        // The 'y' at index 65534 is the last byte kept.
        EXPECT_EQ(out[2 + 65534], 'y');
        EXPECT_EQ(out.back(), 0x42) << "the next item follows the cut string";
    }
}

// The VM's names are modified UTF-8: a cut never leaves part of a character
// of two or three bytes at the end.
TEST(DataWriterTest, LongStringIsCutBeforeTheCharacterTheLimitFallsIn)
{
    struct Case {
        const char *name;
        std::string tail; // placed so that it begins at byte 65,533
        size_t kept;
    };
    // With the tail starting at 65533, the limit of 65535 bytes ends at index 65534. A C3 at 65534
    // is dropped (65534 kept); C3 A9 at 65533 and 65534 fits (65535 kept); E2 or ED at 65533 would
    // run past the limit, so the cut falls at 65533.
    const Case cases[] = {
        {"two-byte character across the limit", std::string("a\xC3\xA9", 3), 65534},
        {"two-byte character ending at the limit", std::string("\xC3\xA9", 2), 65535},
        {"three-byte character across the limit", std::string("\xE2\x82\xAC", 3), 65533},
        {"six-byte pair across the limit", std::string("\xED\xA0\xBD\xED\xB8\x80", 6), 65533},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text(65533, 'x');
        text += c.tail;
        text += std::string(100, 'z');
        RecordingWriter w;
        w.writeString(text.c_str());
        w.writeByte(0x42);
        w.flush();
        Bytes out = w.all();
        ASSERT_EQ(out.size(), 2u + c.kept + 1u);
        // The length field equals the bytes kept, not the text's length.
        EXPECT_EQ((out[0] << 8) | out[1], static_cast<int>(c.kept));
        EXPECT_EQ(std::string(out.begin() + 2, out.begin() + 2 + static_cast<long>(c.kept)), text.substr(0, c.kept));
        EXPECT_EQ(out.back(), 0x42) << "the next item follows the cut string";
    }
}

TEST(DataWriterTest, BuffersSixteenKilobytesAndSendsLargeDataAsOnePacket)
{
    RecordingWriter w;
    Bytes hundred(100, 0xAA);
    Bytes large(20000, 0xBB);
    // 100 bytes fit in the buffer, so nothing is sent yet.
    w.writeBuffered(hundred.data(), 100);
    EXPECT_TRUE(w.sends.empty());
    // 20000 bytes exceed the buffer, so the 100 buffered bytes go first and the large block
    // follows as its own send.
    w.writeBuffered(large.data(), 20000);
    ASSERT_EQ(w.sends.size(), 2u);
    EXPECT_EQ(w.sends[0], hundred);
    EXPECT_EQ(w.sends[1], large);

    // Exactly full is still buffered; one more byte flushes first.
    RecordingWriter f;
    Bytes full(DataWriter::BUFFER_SIZE, 1);
    f.writeBuffered(full.data(), DataWriter::BUFFER_SIZE);
    EXPECT_TRUE(f.sends.empty());
    // The full buffer is flushed before the byte, which then waits alone in the buffer.
    f.writeByte(2);
    ASSERT_EQ(f.sends.size(), 1u);
    EXPECT_EQ(f.sends[0].size(), static_cast<size_t>(DataWriter::BUFFER_SIZE));
    f.flush();
    EXPECT_EQ(f.sends.back(), Bytes{2});
    f.flush();
    EXPECT_EQ(f.sends.size(), 2u) << "an empty buffer sends nothing";
}

TEST(DataWriterTest, PacketFramingAndEndMarker)
{
    RecordingWriter w;
    // In packet mode a flush sends byte 1, a u4 length, then the data: 1, 0,0,0,3 and then 1, 2,
    // 3.
    w.setWritePacketSize(true);
    w.writeU2(0x0102);
    w.writeByte(3);
    w.flush();
    // Leaving packet mode puts a 0 before the next data, and the 9 then goes unframed.
    w.setWritePacketSize(false);
    w.writeByte(9);
    w.flush();
    EXPECT_EQ(w.all(), (Bytes{1, 0, 0, 0, 3, 1, 2, 3, 0, 9}));

    RecordingWriter never;
    never.setWritePacketSize(false);
    never.flush();
    EXPECT_TRUE(never.sends.empty()) << "no end marker without packet mode";
}

TEST(DataReaderTest, ReadsLiteralBytesAndDefaultsAtTheEnd)
{
    const unsigned char bytes[] = {0x7F, 0xAB, 0xCD, 0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x02, 'h', 'i', 0x12, 0x34};
    ByteArrayDataReader r(bytes, sizeof bytes);
    // readByte returns 0x7F as a positive value; readS4 reads FF FF FF FE as -2.
    EXPECT_EQ(r.readByte(-1), 0x7F);
    EXPECT_EQ(r.readU2(-1), 0xABCD);
    EXPECT_EQ(r.readS4(0), -2);
    EXPECT_EQ(r.readJLong(0), 0x0102030405060708LL);
    // The string comes back allocated with new[], so the caller frees it with delete[].
    char *text = r.readString(nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "hi");
    delete[] text;
    EXPECT_EQ(r.available(), 2);
    EXPECT_EQ(r.readU4(0xDEADu), 0xDEADu) << "two bytes left: default";
    EXPECT_TRUE(r.getError());
    EXPECT_EQ(r.readByte(-7), -7) << "after the end every read gives the default";
    char def[] = "none";
    EXPECT_EQ(r.readString(def), def);
    // Going back 2 bytes is allowed, but not back past the start of the stream.
    EXPECT_TRUE(r.setBack(2));
    EXPECT_FALSE(r.setBack(100));
}

TEST(DataReaderTest, VariableWidthIdsAndLaterTranslation)
{
    struct Case {
        const char *name;
        int width;
        Bytes stream;
    };
    // Three stored IDs: object 0x10 defined, a reference to 0x20 (defined
    // later), a reference to 0x10, then 0x20 defined, then a 0 reference.
    const Case cases[] = {
        {"4-byte ids", 4, {0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0}},
        {"8-byte ids", 8, {0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0,
                           0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int objectA, objectB;
        ByteArrayDataReader r(c.stream.data(), static_cast<int>(c.stream.size()));
        // Translation is switched on with the ID width; only 8-byte IDs use the 64-bit map.
        r.enableIDUpdate(true, c.width);
        EXPECT_EQ(r.is64MapUsed(), c.width == 8);
        r.readOldID(&objectA, DataReader::IdKind::METHOD);
        void *slot = nullptr;
        // The slot is filled now and rewritten by updateIDs once 0x20 has been defined.
        r.readUpdatableID(&slot, DataReader::IdKind::CLASS);
        EXPECT_EQ(slot, reinterpret_cast<void *>(0x20)) << "the slot holds the stored id until resolved";
        EXPECT_EQ(r.readAndUpdateID(DataReader::IdKind::METHOD), &objectA);
        r.readOldID(&objectB, DataReader::IdKind::CLASS);
        EXPECT_EQ(r.readAndUpdateID(DataReader::IdKind::METHOD), nullptr) << "a zero id stays zero";
        r.updateIDs();
        EXPECT_EQ(slot, &objectB);
        EXPECT_FALSE(r.getError());
    }

    // Without enableIDUpdate the reader takes four bytes per ID here: the first four give
    // 0x11223344 and readKnownID consumes the other four.
    const unsigned char raw[] = {0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11};
    ByteArrayDataReader plain(raw, sizeof raw);
    EXPECT_EQ(plain.readAndUpdateID(DataReader::IdKind::CLASS), reinterpret_cast<void *>(0x11223344))
        << "without translation the value read";
    EXPECT_EQ(plain.readKnownID(DataReader::IdKind::CLASS), nullptr) << "without translation no object of this process";
}

// Only an object this process knows comes back: a stored ID not defined
// (yet), of another kind, or 0 names nothing.
TEST(DataReaderTest, AKnownIdIsAnObjectOfThisProcessOrNothing)
{
    // 0x10 defined as a node; references to 0x10, to 0x20, to 0x10 as a
    // method, and 0.
    const unsigned char stream[] = {0x10, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
    int node;
    ByteArrayDataReader r(stream, sizeof stream);
    r.enableIDUpdate(true, 4);
    // Reads in order: 0x10 as a node gives &node, 0x20 is undefined, 0x10 asked for as a method is
    // of another kind, and 0 names nothing.
    r.readOldID(&node, DataReader::IdKind::NODE);
    EXPECT_EQ(r.readKnownID(DataReader::IdKind::NODE), &node);
    EXPECT_EQ(r.readKnownID(DataReader::IdKind::NODE), nullptr);
    EXPECT_EQ(r.readKnownID(DataReader::IdKind::METHOD), nullptr);
    EXPECT_EQ(r.readKnownID(DataReader::IdKind::NODE), nullptr);
    EXPECT_FALSE(r.getError());
}

// A damaged file may name an object of another kind where it means a class
// or a method: the reference then means nothing, at once or once resolved,
// instead of an object read as what it is not.
TEST(DataStreamsTest, AStoredIdOfAnotherKindResolvesToNothing)
{
    // A method defined as 0x10; a class reference to it; a class reference
    // to 0x20, then 0x20 defined as a tree node; a method reference to 0x10.
    const unsigned char stream[] = {0x10, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0, 0};
    int method, node;
    ByteArrayDataReader r(stream, sizeof stream);
    r.enableIDUpdate(true, 4);
    r.readOldID(&method, DataReader::IdKind::METHOD);
    // 0x10 is defined as a method, so a class reference to it gives nothing right away.
    EXPECT_EQ(r.readAndUpdateID(DataReader::IdKind::CLASS), nullptr);
    void *slot = nullptr;
    r.readUpdatableID(&slot, DataReader::IdKind::CLASS);
    r.readOldID(&node, DataReader::IdKind::NODE);
    EXPECT_EQ(r.readAndUpdateID(DataReader::IdKind::METHOD), &method);
    r.updateIDs();
    // 0x20 turned out to be a node, so the class slot resolves to nothing instead of to &node.
    EXPECT_EQ(slot, nullptr);
    EXPECT_FALSE(r.getError());
}

TEST(DataStreamsTest, WriterAndReaderRoundTrip)
{
    CharVectorDataWriter w;
    w.writeU4(31);
    w.writeJLong(-123456789012345LL);
    w.writeString("Orvane");
    // The writer's own address is written, and the read returns the same pointer within this
    // process.
    w.writeID(&w);
    w.flush();
    std::vector<char> &bytes = w.getBytes();
    ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(r.readU4(0), 31u);
    EXPECT_EQ(r.readJLong(0), -123456789012345LL);
    char *text = r.readString(nullptr);
    EXPECT_STREQ(text, "Orvane");
    delete[] text;
    EXPECT_EQ(r.readID(nullptr), static_cast<void *>(&w));
    EXPECT_EQ(r.available(), 0);
}

TEST(Crc32Test, AgreesWithZlib)
{
    // The well-known CRC-32 check value for "123456789".
    EXPECT_EQ(Crc32::of("123456789", 9), 0xCBF43926u);
    std::vector<unsigned char> data(100000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    // Lengths 0, 1, 255 and 100000 are each compared with zlib's crc32 starting from its initial
    // value.
    for (size_t length : {size_t(0), size_t(1), size_t(255), data.size()}) {
        SCOPED_TRACE(length);
        uLong z = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(length));
        EXPECT_EQ(Crc32::of(data.data(), length), static_cast<uint32_t>(z));
    }
    // Folding in pieces gives the same value.
    uint32_t state, out;
    // clearCRC32, the addCrc32b calls and getCRC32 must come in this order to fold pieces into one
    // value.
    Crc32::clearCRC32(&state);
    Crc32::addCrc32b(&state, data.data(), 1000);
    Crc32::addCrc32b(&state, nullptr, 0); // an empty piece changes nothing
    Crc32::addCrc32b(&state, data.data() + 1000, data.size() - 1000);
    Crc32::getCRC32(&out, state);
    EXPECT_EQ(out, Crc32::of(data.data(), data.size()));
}

TEST(FileStreamsTest, FileWriterCrcAndReaderAcrossBlocks)
{
    TempDir dir;
    std::string path = dir / "data.bin";
    FILE *f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> payload(20000);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<unsigned char>(i % 251);
    {
        FileDataWriter w(f);
        w.writeU4(0xCAFED00Du);
        // Resetting after the magic makes the CRC cover only the payload, as a section's CRC does.
        w.resetCRC32();
        w.writeBuffered(payload.data(), static_cast<int>(payload.size()));
        EXPECT_EQ(w.getCRC32(), static_cast<uint32_t>(crc32(0L, payload.data(), payload.size())));
        // The position counts the 4-byte magic too, 4 + 20000.
        EXPECT_EQ(w.getPos(), 4 + 20000);
        EXPECT_EQ(w.seek(0, SEEK_SET), 0);
        EXPECT_FALSE(w.getError());
    }
    // Once the writer's block has ended, the reader sees all 20004 bytes from the start of the
    // file.
    rewind(f);
    FileDataReader r(f);
    EXPECT_EQ(r.available(), 20004);
    EXPECT_EQ(r.readU4(0), 0xCAFED00Du);
    std::vector<unsigned char> back(payload.size());
    EXPECT_EQ(r.readFully(back.data(), static_cast<int>(back.size())), 20000);
    EXPECT_EQ(back, payload);
    EXPECT_EQ(r.available(), 0);
    EXPECT_EQ(r.readByte(-1), -1);
    fclose(f);
}

TEST(FileStreamsTest, GzipFilePassesGzipTestAndReadsBack)
{
    TempDir dir;
    std::string path = dir / "snap.gz";
    {
        GzFileDataWriter w(path.c_str());
        // 10000 u4 values make 40000 uncompressed bytes.
        for (int i = 0; i < 10000; i++)
            w.writeU4(static_cast<uint32_t>(i));
        EXPECT_TRUE(w.close());
    }
    std::string check = "gzip -t '" + path + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
    GzFileDataReader r(path.c_str());
    EXPECT_EQ(r.readU4(0), 0u);
    // Offset 4*9999 = 39996 is the last value, so the next read after it finds the end and gives
    // the default 77.
    EXPECT_EQ(r.seek(4 * 9999), 0);
    EXPECT_EQ(r.getPos(), 4 * 9999);
    EXPECT_EQ(r.readU4(0), 9999u);
    EXPECT_EQ(r.readU4(77), 77u);
    EXPECT_TRUE(r.getError());

    GzFileDataReader missing((dir / "none.gz").c_str());
    EXPECT_TRUE(missing.getError());
    testing::internal::CaptureStderr();
    GzFileDataWriter bad((dir / "no/such/dir.gz").c_str());
    // The failed open writes exactly this line to stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvane> error\n");
    EXPECT_TRUE(bad.getError());
}

TEST(SocketStreamsTest, ClosedPeerSetsErrorWithoutSignal)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    SocketDataWriter w(fds[0]);
    w.writeU4(1);
    w.flush(); // would raise SIGPIPE and end the test program without MSG_NOSIGNAL
    EXPECT_TRUE(w.getError());
    // Once set, the error stays through later writes and flushes.
    w.writeU4(2);
    w.flush();
    EXPECT_TRUE(w.getError());
    close(fds[0]);
}

// A peer that stops reading fails the send after the limit, says so once,
// and every later send fails at once; a peer that reads, however slowly,
// gets every byte.
TEST(SocketStreamsTest, PeerThatStopsReadingFailsTheSendAfterTheLimit)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::vector<char> block(1 << 20, 'x');
    // A limit of 300. The peer never reads, so two 1 MiB blocks fill the socket and the send
    // stalls.
    SocketDataWriter deafPeer(fds[0], 300);
    testing::internal::CaptureStderr();
    deafPeer.writeBuffered(block.data(), static_cast<int>(block.size()));
    deafPeer.writeBuffered(block.data(), static_cast<int>(block.size()));
    deafPeer.flush();
    // Exact equality shows the message appears once, although the second block and the flush also
    // fail.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvane> ERROR: The front end took nothing of a reply for 300 ms; connection closed.\n");
    EXPECT_TRUE(deafPeer.getError());
    close(fds[0]);
    close(fds[1]);

    // The slow reader takes 16 kB every 50 ms: its megabyte takes the writer
    // seconds, far longer than the limit, while no pause comes near it. The
    // limit counts from the last byte taken, not from the reply's start.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // 1 MiB in 16384-byte chunks is 64 reads with 50 between them, about 3200 ms in all, against a
    // limit of 1000.
    std::atomic<size_t> received{0};
    std::thread slowReader([&] {
        char chunk[16384];
        ssize_t n;
        while ((n = recv(fds[1], chunk, sizeof chunk, 0)) > 0) {
            received += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    SocketDataWriter slowPeer(fds[0], 1000);
    slowPeer.writeBuffered(block.data(), static_cast<int>(block.size()));
    slowPeer.flush();
    EXPECT_FALSE(slowPeer.getError());
    // Shutting down the write side makes recv return 0, so the reader thread ends and can be
    // joined.
    shutdown(fds[0], SHUT_WR);
    slowReader.join();
    EXPECT_EQ(received, block.size());
    close(fds[0]);
    close(fds[1]);
}

namespace {
// sig_atomic_t is the type a handler may write and the main code may then read.
volatile sig_atomic_t signalsTaken = 0;
void onSignal(int) { signalsTaken = signalsTaken + 1; }
} // namespace

TEST(SocketStreamsTest, InterruptedReceiveIsRetried)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal; // no SA_RESTART: recv fails with EINTR
    sigaction(SIGUSR1, &sa, &old);
    // The test's own thread is the reader, so the peer sends the signal to it.
    pthread_t reader = pthread_self();
    pid_t readerTid = threadState::currentTid();
    signalsTaken = 0;
    std::thread peer([&] {
        // The signal lands while the reader waits in its receive, which then fails with EINTR;
        // the data comes only once the reader waits again, after its retry.
        EXPECT_TRUE(threadState::waitUntilSleeping(readerTid));
        pthread_kill(reader, SIGUSR1);
        // Waits up to about 2000 ms for the handler to run before checking that the reader is
        // waiting again.
        for (int i = 0; i < 2000 && signalsTaken == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(threadState::waitUntilSleeping(readerTid));
        const unsigned char msg[] = {0, 0, 0, 42};
        EXPECT_EQ(write(fds[1], msg, 4), 4);
    });
    SocketDataReader r(fds[0]);
    EXPECT_EQ(r.readU4(0), 42u);
    EXPECT_FALSE(r.getError());
    peer.join();
    // Exactly one signal was handled, and readU4 still got 42, so the interrupted receive was
    // retried.
    EXPECT_EQ(signalsTaken, 1);
    close(fds[1]);
    // Once the peer is closed, recv finds the end of the stream and the read gives the default 5.
    EXPECT_EQ(r.readU4(5), 5u) << "closed peer: end of stream";
    EXPECT_TRUE(r.getError());
    // Restores the earlier SIGUSR1 handler so later tests are unaffected.
    sigaction(SIGUSR1, &old, nullptr);
    close(fds[0]);
}
