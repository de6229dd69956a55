/*
 * Sums blocking, waiting and net I/O times and counts. Records owned by one thread use plain adds,
 * and records several threads add to at once use atomic adds read back through loadShared. add
 * merges records without their annotation id. write and read use one field order, and read skips
 * the fields that older versions lack.
 */
#include "MonitorTimeValues.h"

#include "DataReader.h"
#include "DataWriter.h"

void MonitorTimeValues::addBlockingEvent(long long time, int count)
{
    // Not atomic: only for records no other thread adds to at the same time.
    blockingTime += time;
    blockingCount += static_cast<uint32_t>(count);
}

void MonitorTimeValues::addWaitingEvent(long long time, int count)
{
    waitingTime += time;
    waitingCount += static_cast<uint32_t>(count);
}

void MonitorTimeValues::addNetIOEvent(long long time, int count)
{
    netIOTime += time;
    netIOCount += static_cast<uint32_t>(count);
}

namespace {

// Relaxed order is enough: each value is a sum of its own, and readers that
// must see whole events (the views) see them through the lock the session's
// list of events is kept under.
template <class T>
void addAtomically(T *value, T amount)
{
    __atomic_fetch_add(value, amount, __ATOMIC_RELAXED);
}

template <class T>
T loadAtomically(const T *value)
{
    return __atomic_load_n(value, __ATOMIC_RELAXED);
}

} // namespace

void MonitorTimeValues::addBlockingEventShared(long long time, int count)
{
    // Time and count are two separate atomic adds, so a reader may briefly see one without the
    // other.
    addAtomically(&blockingTime, time);
    addAtomically(&blockingCount, static_cast<uint32_t>(count));
}

void MonitorTimeValues::addWaitingEventShared(long long time, int count)
{
    addAtomically(&waitingTime, time);
    addAtomically(&waitingCount, static_cast<uint32_t>(count));
}

MonitorTimeValues MonitorTimeValues::loadShared() const
{
    // Each field is loaded on its own, so the copy need not match a single instant, though no
    // field is torn.
    MonitorTimeValues copy;
    copy.waitingTime = loadAtomically(&waitingTime);
    copy.waitingCount = loadAtomically(&waitingCount);
    copy.blockingTime = loadAtomically(&blockingTime);
    copy.blockingCount = loadAtomically(&blockingCount);
    copy.netIOTime = loadAtomically(&netIOTime);
    copy.netIOCount = loadAtomically(&netIOCount);
    copy.annotationId = loadAtomically(&annotationId);
    return copy;
}

void MonitorTimeValues::add(const MonitorTimeValues *other)
{
    // The annotation id is left alone, so a merged record keeps its own node's id.
    waitingTime += other->waitingTime;
    waitingCount += other->waitingCount;
    blockingTime += other->blockingTime;
    blockingCount += other->blockingCount;
    netIOTime += other->netIOTime;
    netIOCount += other->netIOCount;
}

void MonitorTimeValues::copyValues(const MonitorTimeValues *other)
{
    *this = *other;
}

void MonitorTimeValues::clear(bool all)
{
    waitingTime = blockingTime = netIOTime = 0;
    waitingCount = blockingCount = netIOCount = 0;
    if (all)
        annotationId = 0;
}

bool MonitorTimeValues::isEmpty() const
{
    // Times are not looked at: a record whose counts are all 0 is empty even if a time is not.
    return waitingCount == 0 && blockingCount == 0 && netIOCount == 0;
}

void MonitorTimeValues::write(DataWriter *writer) const
{
    writer->writeU4(blockingCount);
    writer->writeJLong(blockingTime);
    writer->writeU4(waitingCount);
    writer->writeJLong(waitingTime);
    writer->writeU4(netIOCount);
    writer->writeJLong(netIOTime);
    writer->writeJLong(annotationId);
}

void MonitorTimeValues::read(DataReader *reader, int version)
{
    blockingCount = reader->readU4(0);
    blockingTime = reader->readJLong(0);
    waitingCount = reader->readU4(0);
    waitingTime = reader->readJLong(0);
    netIOCount = 0;
    netIOTime = 0;
    // Version 6 reads four values and zeroes the rest. Versions 7 to 18 also read net I/O, and
    // from 19 on the annotation id is read too.
    if (version >= 7) {
        netIOCount = reader->readU4(0);
        netIOTime = reader->readJLong(0);
    }
    annotationId = version >= 19 ? reader->readJLong(0) : 0;
}
