/*
 * Holds one Java thread's recorded data: a call tree whose nodes come from the manager's own pool,
 * a description made on first use, stack traces and monitor totals. The tree stays in memory until
 * store writes it to the dead-threads file and frees it. A null callTree then marks the tree as
 * swapped out until retrieve reads it back. read rebuilds the whole manager from a snapshot
 * stream, and the write methods emit the parts of one. Every path that returns tree nodes to the
 * pool first clears the childFor memory, whose entries would otherwise point at recycled nodes.
 */
#include "ThreadManager.h"

#include "DataReader.h"
#include "DataWriter.h"
#include "FileDataReader.h"
#include "FileDataWriter.h"
#include "MessageUtil.h"

namespace {

// Answered for cleared managers; never changed. Neither is destroyed: VM
// threads may still ask while the process exits.
CallStackTree &emptyCallStackTree = *new CallStackTree();

// The empty name that the name getters answer when there is no description; like the tree, it is
// never destroyed.
const std::string &noName = *new std::string();

// store writes with these tree flags and this version, and retrieve reads with the same ones, so a
// stored tree reads back as it was written; the annotation flags serve only to read past an
// annotation tree.
const int STORE_TREE_FLAGS = 126;
const int STORE_ANNOTATION_FLAGS = 114;
const int STORE_VERSION = 36;

} // namespace

ThreadManager::ThreadManager()
    : callTree(nullptr), cleared(false), lastCpuTime(-1), ignored(false), storeOffset(-1), threadDesc(nullptr), creationTime(0),
      knownChildren{}
{
    // Starts with an empty root, so getCallStackTree and childFor have a tree before anything is
    // recorded or read.
    replaceCallTree();
}

ThreadManager::~ThreadManager()
{
    // A swapped-out manager has no nodes to give back; the description is owned by the manager and
    // deleted with it.
    if (callTree != nullptr)
        callTree->freeAll(&treePool);
    delete threadDesc;
}

ThreadDesc *ThreadManager::ensureThreadDesc()
{
    if (threadDesc == nullptr) {
        threadDesc = new ThreadDesc(this);
        // Carries over a start time set before the description existed.
        threadDesc->setThreadStartTime(creationTime);
    }
    return threadDesc;
}

const std::string &ThreadManager::getThreadName() const
{
    return threadDesc != nullptr ? threadDesc->getThreadName() : noName;
}

const std::string &ThreadManager::getGroupName() const
{
    return threadDesc != nullptr ? threadDesc->getGroupName() : noName;
}

void ThreadManager::setStartTime(long long t)
{
    creationTime = t;
    if (threadDesc != nullptr)
        threadDesc->setThreadStartTime(t);
}

long long ThreadManager::getStartTime() const
{
    // The description's time wins once it exists; before that, the time kept by setStartTime.
    return threadDesc != nullptr ? threadDesc->getThreadStartTime() : creationTime;
}

long long ThreadManager::getEndTime() const
{
    // Without a description this gives -1, the same value as a thread that is still alive.
    return threadDesc != nullptr ? threadDesc->getThreadEndTime() : -1;
}

void ThreadManager::forgetKnownChildren()
{
    // A null parent never equals a real node, so after this every childFor lookup in all
    // KNOWN_CHILDREN slots misses until it is filled again.
    for (KnownChild &known : knownChildren)
        known = KnownChild{nullptr, nullptr, nullptr, 0};
}

void ThreadManager::replaceCallTree()
{
    // Must run before the nodes are freed, because the remembered children point into the tree
    // being given back.
    forgetKnownChildren();
    if (callTree != nullptr)
        callTree->freeAll(&treePool);
    callTree = treePool.getInstance(false);
    callTree->initialize(nullptr, nullptr, nullptr, 0);
}

CallStackTree *ThreadManager::getCallStackTree(bool ifCleared)
{
    // A swapped-out tree also yields the empty tree, so callers that need the real nodes must call
    // retrieve first.
    if (cleared && ifCleared)
        return &emptyCallStackTree;
    if (callTree == nullptr)
        return &emptyCallStackTree;
    return callTree;
}

void ThreadManager::addStackTrace(long long time, std::vector<Frame> frames)
{
    stackTraces.push_back(StackTrace{time, std::move(frames)});
}

void ThreadManager::writeStackTraces(DataWriter *writer, bool release)
{
    for (const StackTrace &trace : stackTraces) {
        writer->writeByte(1);
        writer->writeJLong(trace.time);
        for (const Frame &frame : trace.frames) {
            writer->writeByte(1);
            writer->writeID(frame.first);
            writer->writeU2(frame.second);
        }
        writer->writeByte(0);
    }
    writer->writeByte(0);
    // Without release the traces stay and are written again by the next call.
    if (release)
        stackTraces.clear();
}

void ThreadManager::writeDescription(DataWriter *writer, bool reset, long long vmStart)
{
    ensureThreadDesc()->write(writer, reset, vmStart, lastCpuTime);
}

void ThreadManager::writeMonitorUsageStats(DataWriter *writer)
{
    writer->writeByte(1);
    // A thread "worker" in group "pool" is labelled "worker [pool]".
    std::string label = threadDesc != nullptr ? threadDesc->getThreadName() + " [" + threadDesc->getGroupName() + "]" : "main [main]";
    writer->writeString(label.c_str());
    monitorUsageStats.write(writer);
}

long long ThreadManager::store(FileDataWriter *writer)
{
    // Already swapped out: answers the offset it was stored at.
    if (callTree == nullptr)
        return storeOffset;
    forgetKnownChildren();
    // Stored before and read back since: the file copy is reused and not written again; only the
    // memory is freed.
    if (storeOffset >= 0) {
        // Read back for a merge: the stored copy is still the same.
        callTree->freeAll(&treePool);
        callTree = nullptr;
        return storeOffset;
    }
    long long position = writer->getPos();
    // On a bad position or write error the tree stays in memory and storeOffset stays unchanged,
    // so a later store can try again.
    if (position < 0)
        return -1;
    callTree->write(writer, STORE_TREE_FLAGS);
    writer->writeByte(0); // no annotation tree is kept
    writer->flush();
    if (writer->getError())
        return -1;
    storeOffset = position;
    callTree->freeAll(&treePool);
    callTree = nullptr;
    return position;
}

bool ThreadManager::retrieve(FileDataReader *reader)
{
    if (callTree != nullptr)
        return true;
    // A fresh root comes first, so every failure below leaves an empty tree rather than a
    // swapped-out manager.
    replaceCallTree();
    if (storeOffset < 0 || reader->seek(storeOffset) != 0) {
        MessageUtil::message("ERROR: could not seek dead threads temp file");
        return false;
    }
    reader->enableIDUpdate(false, DataWriter::ID_SIZE);
    if (reader->readByte(0) != 1)
        return false;
    callTree->read(reader, STORE_TREE_FLAGS, &treePool, STORE_VERSION);
    if (reader->getError()) {
        // Gives the partly read nodes back and leaves an empty root.
        replaceCallTree();
        return false;
    }
    if (reader->readByte(0) == 1) {
        // Annotation trees are not kept; read past one all the same.
        CallStackTree *annotations = treePool.getInstance(false);
        annotations->initialize(nullptr, nullptr, nullptr, 0);
        annotations->read(reader, STORE_ANNOTATION_FLAGS, &treePool, STORE_VERSION);
        annotations->freeAll(&treePool);
    }
    return true;
}

bool ThreadManager::read(DataReader *reader, int version)
{
    if (version >= 4)
        reader->readOldID(this, DataReader::IdKind::THREAD);
    reader->readOldID(this, DataReader::IdKind::THREAD); // the description's owner
    // The description's CPU time is replaced by the stream's own value further down.
    lastCpuTime = ensureThreadDesc()->read(reader, version);
    replaceCallTree();
    if (reader->readByte(0) == 1) {
        // A version 18 stream reads with 0xFF, version 19 and later with 0xFE.
        int flags = version < 19 ? 0xFF : 0xFE;
        callTree->read(reader, flags, &treePool, version);
    }
    if (version >= 29 && reader->readByte(0) == 1) {
        CallStackTree *annotations = treePool.getInstance(false);
        annotations->initialize(nullptr, nullptr, nullptr, 0);
        annotations->read(reader, STORE_ANNOTATION_FLAGS | CallStackTree::ENTRY_UPDATE_AT_ONCE, &treePool, version);
        annotations->freeAll(&treePool);
    }
    cleared = reader->readByte(0) != 0;
    ignored = reader->readByte(0) != 0;
    lastCpuTime = reader->readJLong(-1);
    monitorUsageStats.read(reader, version);
    // Drops traces held before, so only the stream's traces remain.
    stackTraces.clear();
    if (version >= 22) {
        // Each round checks the stream error, so a failed read ends both loops.
        while (!reader->getError() && reader->readByte(0) == 1) {
            StackTrace trace;
            trace.time = reader->readJLong(0);
            while (!reader->getError() && reader->readByte(0) == 1) {
                MethodDesc *method = static_cast<MethodDesc *>(reader->readAndUpdateID(DataReader::IdKind::METHOD));
                uint16_t line = static_cast<uint16_t>(reader->readU2(0));
                // A trace whose frames were all dropped is still kept, with no frames.
                if (method != nullptr)
                    trace.frames.push_back(Frame(method, line));
            }
            stackTraces.push_back(std::move(trace));
        }
    }
    return !reader->getError();
}
