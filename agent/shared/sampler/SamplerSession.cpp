/*
 * Keeps telemetry series in memory and moves them to and from their binary form. addSample appends
 * one time plus one value per standard and custom series under the owning session's thread
 * monitor. handleCmdTelemetryData sends what has accumulated and then empties it, while write and
 * read handle the snapshot form. Times are stored as uint32 counts of TIME_UNIT_USEC and written
 * back as microseconds. descriptionsSent tracks whether the current custom descriptions have gone
 * out, so each change is sent once.
 */
#include "SamplerSession.h"

#include "DataReader.h"
#include "DataWriter.h"
#include "InternalMonitor.h"
#include "MessageUtil.h"
#include "ProfilingSession.h"

namespace {

// Used as the name of a description whose name pointer is null.
const char UNKNOWN_NAME[] = "[unknown]";
// The form of older snapshots: from 9 a U4 sample count and bookmarks, from
// 14 descriptions and custom series.
const int VERSION_U4_COUNT = 9;
const int VERSION_CUSTOM = 14;
// Series a sample of a snapshot before version 14 carries.
const int OLD_SERIES = 10;

} // namespace

SamplerSession::SamplerSession(ProfilingSession *owner) : session(owner), descriptionsSent(false)
{
}

SamplerSession::~SamplerSession() = default;

// A null session, as in a snapshot reader, makes locking and unlocking do nothing.
void SamplerSession::lock()
{
    if (session != nullptr)
        session->enterMonitor(IM_THREAD);
}

void SamplerSession::unlock()
{
    if (session != nullptr)
        session->exitMonitor(IM_THREAD, false);
}

int32_t SamplerSession::toKb(long long bytes)
{
    // Integer division truncates toward zero, also for negative values.
    return static_cast<int32_t>(bytes / 1024);
}

void SamplerSession::addSample(long long nowUsec, const int32_t values[STANDARD_SERIES], const int32_t *customValues, int count)
{
    if (count < 0)
        count = 0;
    lock();
    // Microseconds are truncated to the 10 ms unit. For example, 1234567 µs is stored as 123 and
    // written back as 1230000.
    sampleTimes.push_back(static_cast<uint32_t>(nowUsec / TIME_UNIT_USEC));
    for (int s = 0; s < STANDARD_SERIES; s++)
        standard[s].push_back(values[s]);
    // A series that appears now starts with zeros so that every series has
    // one value per sample.
    size_t before = sampleTimes.size() - 1;
    if (custom.size() != static_cast<size_t>(count))
        custom.resize(static_cast<size_t>(count), std::vector<int32_t>(before, 0));
    for (int c = 0; c < count; c++) {
        // This pads any series that has fewer values than earlier samples before the current value
        // is appended. A null customValues records 0 for every custom series.
        custom[c].resize(before, 0);
        custom[c].push_back(customValues != nullptr ? customValues[c] : 0);
    }
    unlock();
}

void SamplerSession::addTelemetryDescriptions(const int *types, const char *const *names, const long long *values, int count)
{
    // All three arrays must be non-null and hold count entries. A negative count changes nothing.
    if (types == nullptr || names == nullptr || values == nullptr || count < 0)
        return;
    lock();
    descriptions.clear();
    for (int i = 0; i < count; i++)
        descriptions.push_back(Description{types[i], names[i] != nullptr ? names[i] : UNKNOWN_NAME, values[i]});
    // Existing custom series keep their values. New ones are zero-filled to the current sample
    // count, so every series has one value per sample.
    custom.resize(static_cast<size_t>(count), std::vector<int32_t>(sampleTimes.size(), 0));
    // Clearing the flag makes the next handleCmdTelemetryData include the new descriptions.
    descriptionsSent = false;
    unlock();
}

void SamplerSession::addBookmark(long long nowUsec, const char *text)
{
    lock();
    bookmarks.push_back(Bookmark{nowUsec, text != nullptr ? text : ""});
    unlock();
}

void SamplerSession::clearSeries()
{
    // Descriptions and bookmarks are kept, and custom keeps its number of series, each emptied.
    sampleTimes.clear();
    for (std::vector<int32_t> &s : standard)
        s.clear();
    for (std::vector<int32_t> &c : custom)
        c.clear();
}

void SamplerSession::clearTelemetryData()
{
    lock();
    clearSeries();
    descriptionsSent = false;
    unlock();
}

void SamplerSession::handleCmdTelemetryData(DataWriter *writer)
{
    lock();
    // Once sent, descriptions stay marked as sent until addTelemetryDescriptions,
    // clearTelemetryData or read clears the flag.
    bool withDescriptions = !descriptionsSent;
    writeLocked(writer, withDescriptions);
    descriptionsSent = descriptionsSent || withDescriptions;
    // The series and bookmarks just written are dropped, so each reply carries only what arrived
    // since the previous one.
    clearSeries();
    bookmarks.clear();
    unlock();
}

void SamplerSession::write(DataWriter *writer, bool withDescriptions)
{
    lock();
    writeLocked(writer, withDescriptions);
    unlock();
}

void SamplerSession::writeLocked(DataWriter *writer, bool withDescriptions)
{
    if (withDescriptions) {
        writer->writeU4(static_cast<uint32_t>(descriptions.size()));
        for (const Description &d : descriptions) {
            writer->writeU4(static_cast<uint32_t>(d.type));
            writer->writeString(d.name.c_str(), static_cast<int>(d.name.size()));
            writer->writeJLong(d.value);
        }
    } else {
        writer->writeU4(0);
    }
    writer->writeU4(static_cast<uint32_t>(sampleTimes.size()));
    writer->writeU4(static_cast<uint32_t>(custom.size()));
    // Each sample is written as its time, the twelve standard values and then one value per custom
    // series. A custom series shorter than the sample count writes 0 for its missing entries.
    for (size_t i = 0; i < sampleTimes.size(); i++) {
        writer->writeJLong(static_cast<long long>(sampleTimes[i]) * TIME_UNIT_USEC);
        for (const std::vector<int32_t> &s : standard)
            writer->writeU4(static_cast<uint32_t>(s[i]));
        for (const std::vector<int32_t> &c : custom)
            writer->writeU4(static_cast<uint32_t>(i < c.size() ? c[i] : 0));
    }
    writeBookmarkList(writer);
}

void SamplerSession::writeBookmarkList(DataWriter *writer)
{
    writer->writeU4(static_cast<uint32_t>(bookmarks.size()));
    for (const Bookmark &b : bookmarks) {
        writer->writeJLong(b.timeUsec);
        writer->writeString(b.text.c_str(), static_cast<int>(b.text.size()));
    }
}

void SamplerSession::writeBookmarks(DataWriter *writer, bool clear)
{
    lock();
    writeBookmarkList(writer);
    if (clear)
        bookmarks.clear();
    unlock();
}

namespace {

// A string of the stream, owned here; empty when the stream broke.
std::string readText(DataReader *reader)
{
    // readString's buffer is copied and released with delete[]. A null result becomes an empty
    // string.
    char *text = reader->readString(nullptr);
    std::string result = text != nullptr ? text : "";
    delete[] text;
    return result;
}

} // namespace

bool SamplerSession::read(DataReader *reader, int version, uint64_t length)
{
    size_t customCount = 0;
    if (version >= VERSION_CUSTOM) {
        uint32_t n = reader->readU4(0);
        // The loop ends at the first stream error, and a description read while the error is set
        // is not kept.
        for (uint32_t i = 0; i < n && !reader->getError(); i++) {
            Description d;
            d.type = static_cast<int32_t>(reader->readU4(0));
            d.name = readText(reader);
            d.value = reader->readJLong(0);
            if (!reader->getError())
                descriptions.push_back(d);
        }
        descriptionsSent = false;
    }
    uint32_t samples = version >= VERSION_U4_COUNT ? reader->readU4(0) : static_cast<uint32_t>(reader->readU2(0));
    if (version >= VERSION_CUSTOM)
        customCount = reader->readU4(0);
    // The counts are checked before anything is allocated for them.
    if (reader->getError())
        return false;
    int carried = version >= VERSION_CUSTOM ? STANDARD_SERIES : OLD_SERIES;
    // Every custom series takes a U4 in each sample and has its description
    // before: counts beyond the bytes at hand come from a damaged stream.
    uint64_t sampleBytes = 8 + 4 * (static_cast<uint64_t>(carried) + customCount);
    if (customCount > length / 4 || samples > length / sampleBytes) {
        MessageUtil::message("telemetry of %u samples and %zu custom series cannot fit in %llu bytes", samples,
                             customCount, static_cast<unsigned long long>(length));
        return false;
    }
    custom.resize(customCount);
    for (uint32_t i = 0; i < samples; i++) {
        long long time = reader->readJLong(0);
        // Zero-initialised, so series that older versions do not carry are stored as 0.
        int32_t values[STANDARD_SERIES] = {};
        for (int s = 0; s < carried; s++)
            values[s] = static_cast<int32_t>(reader->readU4(0));
        std::vector<int32_t> customValues(customCount);
        for (size_t c = 0; c < customCount; c++)
            customValues[c] = static_cast<int32_t>(reader->readU4(0));
        // An error partway through a sample discards that sample; earlier samples stay appended.
        if (reader->getError())
            return false;
        sampleTimes.push_back(static_cast<uint32_t>(time / TIME_UNIT_USEC));
        for (int s = 0; s < STANDARD_SERIES; s++)
            standard[s].push_back(values[s]);
        for (size_t c = 0; c < customCount; c++)
            custom[c].push_back(customValues[c]);
    }
    // Snapshots before version 9 end after the samples, with no bookmark list.
    if (version < VERSION_U4_COUNT)
        return true;
    uint32_t b = reader->readU4(0);
    for (uint32_t i = 0; i < b && !reader->getError(); i++) {
        long long time = reader->readJLong(0);
        std::string text = readText(reader);
        if (!reader->getError())
            bookmarks.push_back(Bookmark{time, text});
    }
    return !reader->getError();
}
