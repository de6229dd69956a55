// The telemetry form: samples, descriptions, custom series and bookmarks as
// the front end and snapshot files read them, byte for byte.
#include <gtest/gtest.h>

#include "ByteArrayDataReader.h"
#include "ProfilingSession.h"
#include "ProfilingTestSupport.h"
#include "SamplerSession.h"

namespace {

// Builds one sample's standard series as consecutive values from first, one per STANDARD_SERIES
// entry; series(1) gives the values 1 to 12 that the first test expects after the sample time.
std::vector<int32_t> series(int first)
{
    std::vector<int32_t> v;
    for (int s = 0; s < SamplerSession::STANDARD_SERIES; s++)
        v.push_back(first + s);
    return v;
}

// Serializes the whole sampler into a fresh writer and returns the bytes; withDescriptions is
// passed straight to write, so a caller can compare snapshot output with or without the
// description section.
std::vector<unsigned char> written(SamplerSession &sampler, bool withDescriptions)
{
    CharVectorDataWriter writer;
    sampler.write(&writer, withDescriptions);
    return bytesOf(writer);
}

// The session member is declared before the sampler on purpose: members are built in declaration
// order, and the sampler is handed the session's address while being built.
class SamplerSessionTest : public ::testing::Test {
protected:
    ProfilingSession session;
    SamplerSession sampler{&session};
};

TEST_F(SamplerSessionTest, OneSampleWithCustomSeriesAndBookmark)
{
    int types[] = {7};
    const char *names[] = {"queue"};
    long long values[] = {0x0102030405060708LL};
    sampler.addTelemetryDescriptions(types, names, values, 1);
    int32_t custom[] = {-2};
    // 123,456,789 us are kept as 12,345 units and written as 123,450,000.
    sampler.addSample(123456789LL, series(1).data(), custom, 1);
    sampler.addBookmark(5000001LL, "go");

    // Expected layout: description count 1, then type, name and value; then sample count 1 and
    // custom series count 1; the scaled time; twelve standard values; the custom value; bookmark
    // count, bookmark time and text.
    Wire expected;
    expected.u4(1).u4(7).str("queue").jlong(0x0102030405060708LL);
    expected.u4(1).u4(1);
    expected.jlong(123450000LL);
    for (int s = 1; s <= 12; s++)
        expected.u4(static_cast<uint32_t>(s));
    // The custom value -2 goes out as a U4 in two's complement, which is 0xFFFFFFFE.
    expected.u4(0xFFFFFFFEu);
    expected.u4(1).jlong(5000001LL).str("go");
    EXPECT_EQ(written(sampler, true), expected.b);
}

TEST_F(SamplerSessionTest, DescriptionsGoOutOnceAfterEachChange)
{
    int types[] = {1, 2};
    // A null name is allowed and is written as the text "[unknown]".
    const char *names[] = {"a", nullptr};
    long long values[] = {3, 4};
    sampler.addTelemetryDescriptions(types, names, values, 2);

    CharVectorDataWriter first;
    sampler.handleCmdTelemetryData(&first);
    Wire withDescriptions;
    // Description count 2 with both records, then sample count 0, custom series count 2 and
    // bookmark count 0; the custom series count follows the descriptions, since no sample carried
    // custom values.
    withDescriptions.u4(2).u4(1).str("a").jlong(3).u4(2).str("[unknown]").jlong(4).u4(0).u4(2).u4(0);
    EXPECT_EQ(bytesOf(first), withDescriptions.b);

    CharVectorDataWriter second;
    sampler.handleCmdTelemetryData(&second);
    // The second reply carries a description count of 0 because the descriptions already went out
    // with the first reply.
    EXPECT_EQ(bytesOf(second), Wire().u4(0).u4(0).u4(2).u4(0).b);

    // New descriptions are sent again, once.
    sampler.addTelemetryDescriptions(types, names, values, 1);
    CharVectorDataWriter third;
    sampler.handleCmdTelemetryData(&third);
    // After one new description the custom series count drops to 1 as well, and the description
    // goes out with this reply only.
    EXPECT_EQ(bytesOf(third), Wire().u4(1).u4(1).str("a").jlong(3).u4(0).u4(1).u4(0).b);
}

TEST_F(SamplerSessionTest, TelemetryCommandEmptiesTimesSeriesAndBookmarks)
{
    int32_t custom[] = {9};
    // Two samples with one custom value each, so the custom series holds two entries before the
    // reply.
    sampler.addSample(10000, series(0).data(), custom, 1);
    sampler.addSample(20000, series(0).data(), custom, 1);
    sampler.addBookmark(1, "mark");
    CharVectorDataWriter reply;
    sampler.handleCmdTelemetryData(&reply);
    EXPECT_EQ(sampler.getSampleCount(), 0u);
    EXPECT_TRUE(sampler.getBookmarks().empty());
    // The reply empties the values of the custom series but keeps the series itself, so the next
    // reply still reports one series.
    ASSERT_EQ(sampler.getCustomSeries().size(), 1u);
    EXPECT_TRUE(sampler.getCustomSeries()[0].empty());
    // Nothing is left for the next reply but the custom series count.
    CharVectorDataWriter next;
    sampler.handleCmdTelemetryData(&next);
    // Description count 0, sample count 0, custom series count 1 and bookmark count 0.
    EXPECT_EQ(bytesOf(next), Wire().u4(0).u4(0).u4(1).u4(0).b);
}

TEST_F(SamplerSessionTest, ClearKeepsBookmarksAndSendsDescriptionsAgain)
{
    int types[] = {1};
    const char *names[] = {"x"};
    long long values[] = {0};
    sampler.addTelemetryDescriptions(types, names, values, 1);
    // A snapshot's copy is not a reply: the front end still needs them.
    written(sampler, true);
    EXPECT_FALSE(sampler.getDescriptionsSent());
    CharVectorDataWriter reply;
    sampler.handleCmdTelemetryData(&reply);
    EXPECT_TRUE(sampler.getDescriptionsSent());
    // A null custom array is accepted when its count is 0.
    sampler.addSample(10000, series(0).data(), nullptr, 0);
    sampler.addBookmark(1, "kept");
    // Clearing drops the samples and resets the descriptions-sent flag, so the next reply carries
    // the descriptions again, but it leaves the bookmarks in place.
    sampler.clearTelemetryData();
    EXPECT_EQ(sampler.getSampleCount(), 0u);
    EXPECT_FALSE(sampler.getDescriptionsSent());
    EXPECT_EQ(sampler.getBookmarks().size(), 1u);
}

TEST_F(SamplerSessionTest, CustomSeriesThatAppearLateStartWithZeros)
{
    // The first sample has no custom values; when the second brings two, each new series is padded
    // with 0 for the earlier sample so every series is as long as the sample count.
    sampler.addSample(10000, series(0).data(), nullptr, 0);
    int32_t custom[] = {5, 6};
    sampler.addSample(20000, series(0).data(), custom, 2);
    ASSERT_EQ(sampler.getCustomSeries().size(), 2u);
    EXPECT_EQ(sampler.getCustomSeries()[0], (std::vector<int32_t>{0, 5}));
    EXPECT_EQ(sampler.getCustomSeries()[1], (std::vector<int32_t>{0, 6}));
}

TEST(SamplerSessionKb, MemoryInKbRoundsTowardZero)
{
    // toKb divides by 1024 and truncates toward zero: 2047 gives 1, -1023 gives 0 and -1025 gives
    // -1; 3,000,000 KB still fits in an int32.
    struct Case {
        long long bytes;
        int32_t kb;
    } cases[] = {{0, 0}, {1023, 0}, {1024, 1}, {2047, 1}, {-1023, 0}, {-1025, -1}, {1024LL * 3000000, 3000000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(SamplerSession::toKb(c.bytes), c.kb);
    }
}

// The forms of older snapshots, read into the twelve series.
TEST(SamplerSessionRead, OlderVersions)
{
    // Per case: the version passed to read, its bytes, and the expected sample count, first sample
    // time, first standard value, CREATED_OBJECTS value, bookmark count and custom series count.
    struct Case {
        const char *name;
        int version;
        Wire bytes;
        size_t samples;
        long long time;
        int32_t firstValue;
        int32_t created;
        size_t bookmarks;
        size_t custom;
    };
    // Version 8 form: a U2 sample count, the time, ten series values and nothing after them.
    Wire v8;
    v8.u2(1).jlong(30000);
    for (int s = 0; s < 10; s++)
        v8.u4(static_cast<uint32_t>(40 + s));
    // Version 13 form: a U4 sample count, the same ten values, then one bookmark with time 77 and
    // text "b".
    Wire v13;
    v13.u4(1).jlong(30000);
    for (int s = 0; s < 10; s++)
        v13.u4(static_cast<uint32_t>(40 + s));
    v13.u4(1).jlong(77).str("b");
    // Version 14 form: one description (type 3, "c", value 8), sample count 1, custom series count
    // 1, the time, twelve standard values 40 to 51, custom value 99 and no bookmarks;
    // CREATED_OBJECTS reads 51, the last of the twelve, while the ten-value forms leave it at 0.
    Wire v14;
    v14.u4(1).u4(3).str("c").jlong(8).u4(1).u4(1).jlong(30000);
    for (int s = 0; s < 12; s++)
        v14.u4(static_cast<uint32_t>(40 + s));
    v14.u4(99).u4(0);
    Case cases[] = {
        {"version 8: U2 count, ten series, no bookmarks", 8, v8, 1, 30000, 40, 0, 0, 0},
        {"version 13: U4 count and bookmarks", 13, v13, 1, 30000, 40, 0, 1, 0},
        {"version 14: descriptions and custom series", 14, v14, 1, 30000, 40, 51, 0, 1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reading needs no profiling session, so a null one is passed.
        SamplerSession sampler(nullptr);
        ByteArrayDataReader reader(c.bytes.b.data(), static_cast<int>(c.bytes.b.size()));
        ASSERT_TRUE(sampler.read(&reader, c.version));
        // The reader must be drained exactly: read takes every byte of each form and no more.
        EXPECT_EQ(reader.available(), 0);
        ASSERT_EQ(sampler.getSampleCount(), c.samples);
        EXPECT_EQ(sampler.getSampleTimeUsec(0), c.time);
        EXPECT_EQ(sampler.getValue(SamplerSession::UNFILTERED_CLASSES, 0), c.firstValue);
        EXPECT_EQ(sampler.getValue(SamplerSession::CREATED_OBJECTS, 0), c.created);
        EXPECT_EQ(sampler.getBookmarks().size(), c.bookmarks);
        EXPECT_EQ(sampler.getCustomSeries().size(), c.custom);
    }
}

TEST(SamplerSessionRead, CurrentFormatRoundTripsAndBrokenStreamFails)
{
    ProfilingSession session;
    SamplerSession original(&session);
    int types[] = {4};
    const char *names[] = {"pool"};
    long long values[] = {-1};
    original.addTelemetryDescriptions(types, names, values, 1);
    int32_t custom[] = {17};
    original.addSample(990000, series(100).data(), custom, 1);
    original.addBookmark(12, "here");
    std::vector<unsigned char> bytes = written(original, true);

    SamplerSession copy(nullptr);
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    // Reading the bytes with version 40 and writing them again must reproduce them byte for byte.
    ASSERT_TRUE(copy.read(&reader, 40));
    EXPECT_EQ(written(copy, true), bytes);

    SamplerSession broken(nullptr);
    // Dropping the last three bytes cuts into the bookmark text, so read must report failure.
    ByteArrayDataReader cut(bytes.data(), static_cast<int>(bytes.size()) - 3);
    EXPECT_FALSE(broken.read(&cut, 40));
}

// Counts a damaged stream announces are refused before anything is made for
// them: each custom series takes a U4 in every sample.
TEST(SamplerSessionRead, CountsThatCannotFitTheBytesAtHandAreRefused)
{
    struct Case {
        const char *name;
        uint32_t samples;
        uint32_t custom;
        bool read;
    };
    const Case cases[] = {
        {"one sample with one custom series, exactly the bytes", 1, 1, true},
        {"four thousand million custom series", 0, 0xFFFFFFF0u, false},
        {"two thousand million samples", 0x7FFFFFFFu, 0, false},
        {"a second sample the bytes do not hold", 2, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No descriptions, the counts, one sample (time, twelve standard
        // series, one custom value) and no bookmarks.
        Wire w;
        // Description count 0, then the sample count and custom series count under test.
        w.u4(0).u4(c.samples).u4(c.custom);
        w.jlong(30000);
        // Thirteen values: the twelve standard series and one custom value.
        for (int s = 0; s < 13; s++)
            w.u4(static_cast<uint32_t>(s));
        w.u4(0);
        SamplerSession sampler(nullptr);
        ByteArrayDataReader reader(w.b.data(), static_cast<int>(w.b.size()));
        testing::internal::CaptureStderr();
        // The third argument is the stream size, 76 bytes here (three counts, a jlong, thirteen
        // values and the bookmark count), against which read checks the announced counts before
        // building anything.
        EXPECT_EQ(sampler.read(&reader, 40, w.b.size()), c.read);
        std::string log = testing::internal::GetCapturedStderr();
        if (c.read) {
            EXPECT_EQ(sampler.getSampleCount(), 1u);
            EXPECT_EQ(sampler.getCustomSeries().size(), 1u);
        } else {
            // A refused read leaves no samples and no custom series behind, and it logs the reason
            // on stderr.
            EXPECT_EQ(sampler.getSampleCount(), 0u);
            EXPECT_TRUE(sampler.getCustomSeries().empty());
            EXPECT_NE(log.find("cannot fit in"), std::string::npos) << log;
        }
    }
}

} // namespace
