/*
 * Holds one monitor event and moves it between memory and the data stream. update sets every field
 * and drops any captured stacks. write emits either the two node IDs or the method chains of both
 * call stacks. read takes the stackless form, turns the named nodes into method lists through
 * captureStacks, then clears the node pointers, so a read entry writes its stacks from those
 * lists. The helpers walk a node's parents and never write the root.
 */
#include "MonitorEntry.h"

#include <cinttypes>

#include "CallStackTree.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "MessageUtil.h"
#include "ThreadManager.h"

namespace {

// The method of every node from `node` up to (not including) the root.
void writeMethodIds(DataWriter *writer, const CallStackTree *node)
{
    // The loop stops at the root, whose parent is null. For the chain root, a, b, starting at b it
    // writes 1, b's method, 1, a's method, 0. A null node writes just 0.
    for (const CallStackTree *n = node; n != nullptr && n->getParent() != nullptr; n = n->getParent()) {
        writer->writeByte(1);
        writer->writeID(n->getMethod());
    }
    writer->writeByte(0);
}

void collectMethods(const CallStackTree *node, std::vector<MethodDesc *> *out)
{
    // Cleared first so that an entry captured again holds only the new path, innermost method
    // first.
    out->clear();
    for (const CallStackTree *n = node; n != nullptr && n->getParent() != nullptr; n = n->getParent())
        out->push_back(n->getMethod());
}

void writeCaptured(DataWriter *writer, const std::vector<MethodDesc *> &methods)
{
    // Same form as writeMethodIds, so a reader cannot tell captured stacks from live ones.
    for (MethodDesc *m : methods) {
        writer->writeByte(1);
        writer->writeID(m);
    }
    writer->writeByte(0);
}

} // namespace

MonitorEntry::MonitorEntry()
    : start(0), duration(0), raw(true), displayId(0), classData(nullptr), thread(nullptr), threadNode(nullptr), owner(nullptr),
      ownerNode(nullptr), type(TYPE_WAITING)
{
}

MonitorEntry::MonitorEntry(int type, long long start, bool raw, uint32_t displayId, ClassData *classData, ThreadManager *thread,
                           CallStackTree *threadNode, ThreadManager *owner, CallStackTree *ownerNode, long long duration)
{
    // update sets every member here; captured starts false from its initializer.
    update(type, start, raw, displayId, classData, thread, threadNode, owner, ownerNode, duration);
}

void MonitorEntry::update(int newType, long long newStart, bool newRaw, uint32_t newDisplayId, ClassData *newClass,
                          ThreadManager *newThread, CallStackTree *newThreadNode, ThreadManager *newOwner,
                          CallStackTree *newOwnerNode, long long newDuration)
{
    // Dropping the old lists matters when an entry is reused, since write prefers captured stacks
    // over the new nodes.
    captured = false;
    threadStack.clear();
    ownerStack.clear();
    type = newType;
    start = newStart;
    raw = newRaw;
    displayId = newDisplayId;
    classData = newClass;
    thread = newThread;
    threadNode = newThreadNode;
    owner = newOwner;
    ownerNode = newOwnerNode;
    duration = newDuration;
}

bool MonitorEntry::isAboveThreshold(long long blockThreshold, long long waitThreshold) const
{
    // An entry without a described thread is never reported, whatever its duration.
    if (thread == nullptr || !thread->hasDescription())
        return false;
    // Any type other than TYPE_WAITING is measured against the blocking threshold.
    return duration >= (type == TYPE_WAITING ? waitThreshold : blockThreshold);
}

void MonitorEntry::write(DataWriter *writer, bool withStacks) const
{
    writer->writeByte(type);
    writer->writeJLong(start);
    writer->writeByte(raw ? 1 : 0);
    writer->writeU4(displayId);
    writer->writeID(classData);
    // The wire keeps 32 bits: a longer event is reported as the longest one.
    long long wire = duration < 0 ? 0 : (duration > INT32_MAX ? INT32_MAX : duration);
    writer->writeU4(static_cast<uint32_t>(wire));
    writer->writeID(thread);
    writer->writeID(owner);
    // Captured lists win over nodes because, after read, the node pointers are null.
    if (withStacks && captured) {
        writeCaptured(writer, threadStack);
        writeCaptured(writer, ownerStack);
    } else if (withStacks) {
        writeMethodIds(writer, threadNode);
        writeMethodIds(writer, ownerNode);
    } else {
        writer->writeID(threadNode);
        writer->writeID(ownerNode);
    }
}

void MonitorEntry::read(DataReader *reader, int)
{
    type = reader->readByte(TYPE_WAITING);
    start = reader->readJLong(0);
    raw = reader->readByte(1) != 0;
    displayId = reader->readU4(0);
    classData = static_cast<ClassData *>(reader->readAndUpdateID(DataReader::IdKind::CLASS));
    duration = reader->readU4(0);
    thread = static_cast<ThreadManager *>(reader->readAndUpdateID(DataReader::IdKind::THREAD));
    owner = static_cast<ThreadManager *>(reader->readAndUpdateID(DataReader::IdKind::THREAD));
    // Stored trees carry node IDs only in old files; where a node is known
    // its stack is kept now, since the loaded trees may be swapped out
    // later. The nodes themselves are never kept.
    threadNode = static_cast<CallStackTree *>(reader->readKnownID(DataReader::IdKind::NODE));
    ownerNode = static_cast<CallStackTree *>(reader->readKnownID(DataReader::IdKind::NODE));
    // A null node yields an empty list, as collectMethods stops at once.
    captureStacks();
    threadNode = nullptr;
    ownerNode = nullptr;
}

void MonitorEntry::captureStacks()
{
    collectMethods(threadNode, &threadStack);
    collectMethods(ownerNode, &ownerStack);
    captured = true;
}

void MonitorEntry::debugOut() const
{
    // end is start plus duration, so for an event still going on it is the time of the last
    // updateCurrentTime.
    MessageUtil::debugOut("type: %d, tm: %s, owner: %s, start: %" PRId64 ", duration: %" PRId64 ", end: %" PRId64 "\n", type,
           thread != nullptr ? thread->getThreadName().c_str() : "-", owner != nullptr ? owner->getThreadName().c_str() : "-",
           static_cast<int64_t>(start), static_cast<int64_t>(duration), static_cast<int64_t>(start + duration));
}
