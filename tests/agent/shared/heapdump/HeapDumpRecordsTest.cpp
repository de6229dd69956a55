// The "jhd" records byte for byte, and the dump file: private, CRC-32 equal to
// zlib's, sent by path or by value, sent again, dropped on a write error; the
// dump command's request.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ByteArrayDataReader.h"
#include "../../../support/ByteParts.h"
#include "CharVectorDataWriter.h"
#include "FileDataWriter.h"
#include "HeapDumpFile.h"
#include "HeapDumpRecords.h"
#include "HeapDumpRequest.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Flushes so buffered bytes are included, then copies the writer's bytes for comparison.
Bytes bytesOf(CharVectorDataWriter &w)
{
    w.flush();
    return Bytes(w.getBytes().begin(), w.getBytes().end());
}

// An 8-byte ID in the host (little-endian) order.
Bytes id8(uint64_t v)
{
    Bytes b;
    for (int i = 0; i < 8; i++)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return b;
}

TEST(HeapDumpRecordsTest, HeaderIsVersionFiveSwitchesAndUnknownNode)
{
    // The expected bytes hold every id as 8 bytes, so the test stops on any other pointer size.
    ASSERT_EQ(sizeof(void *), 8u);
    CharVectorDataWriter w;
    HeapDumpRecords records(&w);
    HeapDumpFlags flags;
    flags.allocationTime = true;
    flags.option5 = true;
    // The two flags set and the 8-byte value must give exactly these 9 bytes, followed by the
    // value in host order.
    records.writeHeader(flags, 0x1122334455667788ull);
    EXPECT_EQ(bytesOf(w), cat({{0, 0, 0, 4, 1, 0, 0, 1, 0}, id8(0x1122334455667788ull)}));
}

TEST(HeapDumpRecordsTest, InstanceArrayAndRootsCloseEachOthersLists)
{
    CharVectorDataWriter w;
    HeapDumpRecords records(&w);
    // The instance's field list stays open until the next record starts. The object array closes
    // it with a 0 byte, the first root closes the array's list with four 0 bytes, and endObjects
    // ends the whole section.
    records.beginInstance(0xC1, 1431655764u, 1, 24, 7);
    // A reference field is a size byte of 4, a 2-byte index and a 4-byte id: 04 00 00 0A 0B 0C 0D.
    records.fieldReference(0, 0x0A0B0C0D);
    // Each value field is a size byte, a 2-byte index and the value cut to that size, most
    // significant byte first; size 1 keeps only 0xFF of 0x1FF.
    records.fieldValue(3, 1, 0x1FF); // only the low byte
    records.fieldValue(4, 2, 0xBEEF);
    records.fieldValue(5, 4, 0x3F800000); // 1.0f
    records.fieldValue(6, 8, 0x3FF0000000000000ull); // 1.0d
    records.beginObjectArray(0xC2, 5, 0x77, 24, 0, 2); // {null, x}
    records.elementReference(1, 9);
    // The root kind's value is the byte after the leading 1 (54 here). Then come 4 bytes of the
    // second argument, the 8-byte id in host order, and the last argument as 8 bytes, most
    // significant first.
    records.stackRoot(HD_ROOT_STACK_LOCAL, 5, 0xAB, 0x0102030405060708ll);
    // A plain root has an 8-byte zero id after its 4-byte value.
    records.root(HD_ROOT_JNI_GLOBAL, 9);
    // The -1 comes out as eight FF bytes.
    records.stackRoot(HD_ROOT_JNI_LOCAL, 9, 0xAB, -1); // JNI locals carry no method
    records.endObjects();
    Bytes expected = cat({
        {1, 2}, id8(0xC1), {0x55, 0x55, 0x55, 0x54}, id8(1), {0, 0, 0, 24, 0, 0, 0, 7},
        {4, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D},
        {1, 0, 3, 0xFF},
        {2, 0, 4, 0xBE, 0xEF},
        {4, 0, 5, 0x3F, 0x80, 0, 0},
        {8, 0, 6, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0},
        {0}, // end of the instance's list
        {1, 3}, id8(0xC2), {0, 0, 0, 5}, id8(0x77), {0, 0, 0, 24, 0, 0, 0, 0}, {0, 0, 0, 2},
        {0, 0, 0, 2, 0, 0, 0, 9},
        {0, 0, 0, 0}, // end of the array's list
        {1, 54, 0, 0, 0, 5}, id8(0xAB), {1, 2, 3, 4, 5, 6, 7, 8},
        {1, 52, 0, 0, 0, 9}, id8(0),
        {1, 53, 0, 0, 0, 9}, id8(0), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0}, // end of the objects
    });
    EXPECT_EQ(bytesOf(w), expected);
}

TEST(HeapDumpRecordsTest, PrimitiveArraysWithAndWithoutValues)
{
    // Each case holds two elements as they lie in host memory and the bytes the record must hold.
    // Wider elements show the swap to most significant byte first; for example, the int stored as
    // 04 03 02 01 is written 01 02 03 04.
    struct Case {
        int type;
        std::vector<unsigned char> host; // two elements in host order
        Bytes written;                   // as the file holds them
    };
    const Case cases[] = {
        {HD_BOOLEAN_ARRAY, {1, 0}, {1, 0}},
        {HD_BYTE_ARRAY, {0x80, 0x7F}, {0x80, 0x7F}},
        {HD_CHAR_ARRAY, {0x41, 0, 0x34, 0x12}, {0, 0x41, 0x12, 0x34}},
        {HD_SHORT_ARRAY, {0xFF, 0xFF, 1, 0}, {0xFF, 0xFF, 0, 1}},
        {HD_INT_ARRAY, {4, 3, 2, 1, 0, 0, 0x80, 0x3F}, {1, 2, 3, 4, 0x3F, 0x80, 0, 0}},
        {HD_FLOAT_ARRAY, {0, 0, 0x80, 0x3F, 0, 0, 0, 0}, {0x3F, 0x80, 0, 0, 0, 0, 0, 0}},
        {HD_LONG_ARRAY, {8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0},
         {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
        {HD_DOUBLE_ARRAY, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0},
         {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        CharVectorDataWriter w;
        HeapDumpRecords records(&w);
        // The first call passes the values; the second passes null for the same two-element array.
        records.primitiveArray(c.type, 0xC3, 2, 1, 40, 0, 2, c.host.data());
        records.primitiveArray(c.type, 0xC3, 3, 1, 40, 0, 2, nullptr);
        Bytes head = cat({{1, static_cast<unsigned char>(c.type)}, id8(0xC3)});
        // With values, the nine bytes after the head are the size 40, a 1 and the count 2, then
        // the elements. With null they are nine zeros and no elements follow.
        Bytes expected = cat({head, {0, 0, 0, 2}, id8(1), {0, 0, 0, 40, 0, 0, 0, 0}, {0, 0, 0, 40, 1, 0, 0, 0, 2},
                              c.written, head, {0, 0, 0, 3}, id8(1), {0, 0, 0, 40, 0, 0, 0, 0},
                              {0, 0, 0, 0, 0, 0, 0, 0, 0}});
        EXPECT_EQ(bytesOf(w), expected);
    }
}

TEST(HeapDumpRecordsTest, LongArraysKeepTheFirstTenThousandValues)
{
    std::vector<int32_t> values(20000);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = static_cast<int32_t>(i);
    CharVectorDataWriter w;
    HeapDumpRecords records(&w);
    records.primitiveArray(HD_INT_ARRAY, 0xC4, 7, 1, 80016, 0, 20000, values.data());
    Bytes b = bytesOf(w);
    // The 30-byte head is the 2-byte start, the class id, 4 bytes, an 8-byte id and 8 more bytes,
    // as in the primitive-array case.
    const size_t head = 2 + 8 + 4 + 8 + 4 + 4;
    ASSERT_EQ(b.size(), head + 9 + 10000 * 4);
    // 0x13890 is the size 80016, then the 1, then 0x2710 = 10000 values kept out of the 20000.
    EXPECT_EQ(Bytes(b.begin() + head, b.begin() + head + 9), (Bytes{0, 1, 0x38, 0x90, 1, 0, 0, 0x27, 0x10}));
    // Element 9999 = 0x270F is the last one written, so b holds 30 + 9 + 40000 bytes.
    EXPECT_EQ(Bytes(b.end() - 4, b.end()), (Bytes{0, 0, 0x27, 0x0F})); // element 9999
}

TEST(HeapDumpRecordsTest, ClassDumpsAndMethodTable)
{
    CharVectorDataWriter w;
    HeapDumpRecords records(&w);
    // Every field is set so each part of a class dump shows up; bare leaves all but its id and tag
    // at their defaults.
    HeapDumpClass c;
    c.classId = 0xC5;
    c.tag = 0x10;
    c.node = 1;
    c.time = 3;
    c.loaderId = 0x20;
    c.interfaceIds = {0x30, 0x31};
    c.constantPoolIds = {0x40};
    c.staticData = {0, 0, 0, 0x50, 9};
    // After the id, tag and fixed bytes come the interfaces, as a 4-byte count and 4-byte ids.
    // Each constant-pool entry is led by a 1, and the pool list ends with a 0. Last come a 1, the
    // 4-byte static length and the static bytes.
    records.classDump(c);
    HeapDumpClass bare;
    bare.classId = 0xC6;
    bare.tag = 0x11;
    records.classDump(bare);
    // endClassDumps writes a single 0 after the last dump. endMethods does the same after the
    // method records, each of which is a 1 and two 8-byte ids.
    records.endClassDumps();
    records.method(0xAB, 0xCD);
    records.endMethods();
    Bytes expected = cat({
        {1}, id8(0xC5), {0, 0, 0, 0x10}, id8(1), {0, 0, 1, 0x40, 0, 0, 0, 3, 0, 0, 0, 0x20, 0, 0, 0, 0},
        {0, 0, 0, 2, 0, 0, 0, 0x30, 0, 0, 0, 0x31}, {1, 0, 0, 0, 0x40, 0, 0, 0, 0}, {0},
        {1, 0, 0, 0, 5, 0, 0, 0, 0x50, 9},
        {1}, id8(0xC6), {0, 0, 0, 0x11}, id8(1), {0, 0, 1, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0}, {0}, {1, 0, 0, 0, 0},
        {0},
        {1}, id8(0xAB), id8(0xCD), {0},
    });
    EXPECT_EQ(bytesOf(w), expected);
}

TEST(HeapDumpRecordsTest, TypeTables)
{
    // Sizes are in bytes as the records write them. 'L' is 4, the width of a reference field, and
    // 'V' has none.
    EXPECT_EQ(heapDumpFieldSize('Z'), 1);
    EXPECT_EQ(heapDumpFieldSize('B'), 1);
    EXPECT_EQ(heapDumpFieldSize('C'), 2);
    EXPECT_EQ(heapDumpFieldSize('S'), 2);
    EXPECT_EQ(heapDumpFieldSize('I'), 4);
    EXPECT_EQ(heapDumpFieldSize('F'), 4);
    EXPECT_EQ(heapDumpFieldSize('L'), 4);
    EXPECT_EQ(heapDumpFieldSize('J'), 8);
    EXPECT_EQ(heapDumpFieldSize('D'), 8);
    EXPECT_EQ(heapDumpFieldSize('V'), 0);
    // Each pair is a reference kind and its root byte. Kinds 21 to 27 map to root bytes; 20 and
    // 28, outside that range, give 0.
    const int kinds[][2] = {{21, 52}, {22, 56}, {23, 58}, {24, 54}, {25, 53}, {26, 65}, {27, 51}, {20, 0}, {28, 0}};
    for (const auto &k : kinds)
        EXPECT_EQ(heapDumpRootOfReferenceKind(k[0]), k[1]) << k[0];
}

class HeapDumpFileTest : public testing::Test {
protected:
    // Each test gets its own directory, named by the process id and set as TMPDIR, so dump files
    // land where TearDown removes them.
    void SetUp() override
    {
        dir = testing::TempDir() + "jhdtest" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        setenv("TMPDIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TMPDIR");
        // rm -rf also removes any dump files a test left in the directory.
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    static Bytes contents(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // Writes a dump of `count` bytes 0, 1, 2, ...
    static bool writeDump(HeapDumpFile &file, size_t count)
    {
        FileDataWriter *w = file.begin();
        // begin returns null when no file could be made, as the missing-directory test shows.
        if (w == nullptr)
            return false;
        for (size_t i = 0; i < count; i++)
            w->writeByte(static_cast<int>(i & 0xFF));
        return file.finish();
    }
    std::string dir;
};

TEST_F(HeapDumpFileTest, ByPathTheFileStaysPrivate)
{
    HeapDumpFile file(false);
    ASSERT_TRUE(writeDump(file, 10));
    // hasNewHeapdump answers true the first time after the dump and false when asked again.
    EXPECT_TRUE(file.hasNewHeapdump());
    EXPECT_FALSE(file.hasNewHeapdump());
    CharVectorDataWriter w;
    // By path, the reply is 00 00 00 02, the path length in 2 bytes, then the path; no dump data
    // is sent.
    EXPECT_TRUE(file.send(&w, true));
    Bytes b = bytesOf(w);
    std::string path = file.getPath();
    EXPECT_EQ(path.rfind(dir + "/jhd", 0), 0u) << path;
    Bytes expected = {0, 0, 0, 2, 0, static_cast<unsigned char>(path.size())};
    expected.insert(expected.end(), path.begin(), path.end());
    EXPECT_EQ(b, expected);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the dump file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(contents(path), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(HeapDumpFileTest, ByValueInChunksWithZlibCrcAndSentAgain)
{
    // Two full chunks and a 5-byte tail. The 8-byte length 0xA005 = 40965 checked below puts
    // COPY_CHUNK at 20480.
    const size_t size = 2 * HeapDumpFile::COPY_CHUNK + 5;
    HeapDumpFile file(false);
    ASSERT_TRUE(writeDump(file, size));
    Bytes data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<unsigned char>(i & 0xFF);
    // zlib's crc32 over the same bytes is the reference value that getCRC32 must match.
    uint32_t zcrc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(size)));
    EXPECT_EQ(file.getCRC32(), zcrc);
    // Sending twice gives the same bytes, so a send neither consumes nor drops the dump.
    for (int round = 0; round < 2; round++) {
        CharVectorDataWriter w;
        EXPECT_TRUE(file.send(&w, false));
        Bytes b = bytesOf(w);
        // The reply is a 4-byte answer of 1, the 8-byte length, the data, then the CRC most
        // significant byte first.
        ASSERT_EQ(b.size(), 4 + 8 + size + 4);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0x05}));
        EXPECT_EQ(Bytes(b.begin() + 12, b.end() - 4), data);
        EXPECT_EQ(Bytes(b.end() - 4, b.end()),
                  (Bytes{static_cast<unsigned char>(zcrc >> 24), static_cast<unsigned char>(zcrc >> 16),
                         static_cast<unsigned char>(zcrc >> 8), static_cast<unsigned char>(zcrc)}));
    }
}

TEST_F(HeapDumpFileTest, AReadErrorSendsZerosForTheMissingBytesAndTheReplyGoesOn)
{
    // The dump file shrinks under the agent (a full or failing disk): the
    // announced length is still sent, the bytes it could not read are zeros
    // and the CRC is the dump's, so the front end rejects the bytes and the
    // reply's descriptions and threads still follow.
    HeapDumpFile file(false);
    ASSERT_TRUE(writeDump(file, 10));
    // The file now holds only bytes 0, 1 and 2 of the 10 written.
    ASSERT_EQ(truncate(file.getPath().c_str(), 3), 0);
    CharVectorDataWriter w;
    EXPECT_TRUE(file.send(&w, false));
    uint32_t crc = file.getCRC32();
    // The length still says 10. The bytes 0, 1, 2 are read, seven zeros fill the rest, and the CRC
    // is the one kept from writing.
    Bytes expected = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 10, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8)
        expected.push_back(static_cast<unsigned char>(crc >> shift));
    EXPECT_EQ(bytesOf(w), expected);
}

TEST_F(HeapDumpFileTest, NoDumpAnswersZeroAndANewDumpReplacesTheOld)
{
    HeapDumpFile file(false);
    CharVectorDataWriter none;
    EXPECT_FALSE(file.send(&none, false));
    // Without a dump, send returns false but still writes a 4-byte zero as the answer.
    EXPECT_EQ(bytesOf(none), (Bytes{0, 0, 0, 0}));
    ASSERT_TRUE(writeDump(file, 3));
    std::string first = file.getPath();
    // A second dump gets a new path, and the first file is removed.
    ASSERT_TRUE(writeDump(file, 4));
    EXPECT_NE(file.getPath(), first);
    EXPECT_NE(access(first.c_str(), F_OK), 0);
    file.deleteTempFile();
    EXPECT_FALSE(file.hasDump());
    CharVectorDataWriter after;
    // After deleteTempFile, even a request by path is answered with zero.
    EXPECT_FALSE(file.send(&after, true));
    EXPECT_EQ(bytesOf(after), (Bytes{0, 0, 0, 0}));
}

TEST_F(HeapDumpFileTest, AWriteErrorLeavesNoDumpFileAndAnswersZero)
{
    // A file size limit stands in for a full disk.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ makes writes over the limit fail with an error instead of ending the test
    // process.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The 64 KiB limit is well below the 200 KiB written next.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    HeapDumpFile file(false);
    FileDataWriter *w = file.begin();
    // The path is taken before finish, which drops the dump when it fails.
    std::string path = file.getPath();
    bool finished = true;
    if (w != nullptr) {
        Bytes big(200 * 1024, 7);
        w->writeBuffered(big.data(), static_cast<int>(big.size()));
        finished = file.finish();
    }
    // The limit and handler are restored before any ASSERT. An ASSERT returns from the test and
    // would otherwise leave them in place for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(finished);
    EXPECT_FALSE(file.hasDump());
    // The partial file is removed, not left behind.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    CharVectorDataWriter out;
    EXPECT_FALSE(file.send(&out, false));
    EXPECT_EQ(bytesOf(out), (Bytes{0, 0, 0, 0}));
}

TEST_F(HeapDumpFileTest, NoTempDirectoryFailsWithoutAFile)
{
    // TMPDIR names a directory that does not exist, so begin cannot create its file.
    setenv("TMPDIR", (dir + "/missing").c_str(), 1);
    HeapDumpFile file(false);
    EXPECT_EQ(file.begin(), nullptr);
    // finish after a failed begin fails and leaves no dump.
    EXPECT_FALSE(file.finish());
    EXPECT_FALSE(file.hasDump());
}

} // namespace

namespace {

TEST_F(HeapDumpFileTest, AFileWrittenByTheVmBecomesThePrivateDump)
{
    // The VM writes its file readable for others; taken over it is private,
    // under a dump file name, with the standard CRC-32 ("123456789": CBF43926).
    std::string source = dir + "/vm.hprof";
    {
        std::ofstream out(source, std::ios::binary);
        // The stream closes at the end of the block, so the nine bytes are on disk before takeFile
        // reads them.
        out << "123456789";
    }
    chmod(source.c_str(), 0644);
    HeapDumpFile file(false);
    // takeFile moves the VM's file in: the source name is gone afterwards, and the dump counts as
    // new.
    ASSERT_TRUE(file.takeFile(source));
    EXPECT_NE(access(source.c_str(), F_OK), 0);
    EXPECT_TRUE(file.hasNewHeapdump());
    struct stat st;
    ASSERT_EQ(stat(file.getPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file.getPath().rfind(dir + "/jhd", 0), 0u) << file.getPath();
    CharVectorDataWriter w;
    EXPECT_TRUE(file.send(&w, false));
    // Sent by value: an answer of 1, the length 9, the nine bytes, then the 4-byte CRC.
    EXPECT_EQ(bytesOf(w), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0xCB,
                                 0xF4, 0x39, 0x26}));
    // A file that is not there gives no dump, and the old one is gone.
    std::string old = file.getPath();
    // A failed takeFile also discards the earlier dump and removes its file.
    EXPECT_FALSE(file.takeFile(dir + "/missing.hprof"));
    EXPECT_FALSE(file.hasDump());
    EXPECT_NE(access(old.c_str(), F_OK), 0);
    CharVectorDataWriter none;
    EXPECT_FALSE(file.send(&none, false));
    EXPECT_EQ(bytesOf(none), (Bytes{0, 0, 0, 0}));
}

} // namespace

TEST(HeapDumpRequestTest, EightFlagsInTheirOrder)
{
    struct Case {
        int index;
        // A pointer to member lets one loop check every flag field.
        bool HeapDumpRequest::*flag;
    };
    const Case cases[] = {
        {0, &HeapDumpRequest::sendPath},        {1, &HeapDumpRequest::hprof},   {2, &HeapDumpRequest::hprofFlag},
        {3, &HeapDumpRequest::option4},         {4, &HeapDumpRequest::option5}, {5, &HeapDumpRequest::option6},
        {6, &HeapDumpRequest::primitiveValues}, {7, &HeapDumpRequest::dump},
    };
    for (const Case &c : cases) {
        // Exactly one of the eight bytes is 1, and read must set only the flag at that index.
        unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        bytes[c.index] = 1;
        ByteArrayDataReader reader(bytes, 8);
        CharVectorDataWriter refusal;
        HeapDumpRequest request;
        ASSERT_TRUE(request.read(&reader, &refusal)) << c.index;
        for (const Case &other : cases)
            EXPECT_EQ(request.*other.flag, other.index == c.index) << "byte " << c.index << ", flag " << other.index;
        // A complete request writes nothing to the refusal writer.
        EXPECT_TRUE(bytesOf(refusal).empty());
    }
}

TEST(HeapDumpRequestTest, ARequestCutShortIsAnsweredWithZero)
{
    // Seven bytes is one short of the eight flags.
    const unsigned char bytes[7] = {1, 1, 1, 1, 1, 1, 1};
    ByteArrayDataReader reader(bytes, 7);
    CharVectorDataWriter refusal;
    HeapDumpRequest request;
    EXPECT_FALSE(request.read(&reader, &refusal));
    // The short request is refused with a 4-byte zero.
    EXPECT_EQ(bytesOf(refusal), (Bytes{0, 0, 0, 0}));
    CharVectorDataWriter none;
    // sendDump with a null first argument returns false and writes the same 4-byte zero.
    EXPECT_FALSE(request.sendDump(nullptr, &none));
    EXPECT_EQ(bytesOf(none), (Bytes{0, 0, 0, 0}));
}
