/*
 * Records tracked allocations and frees for the heap profiler and keeps per-class counts and
 * call-path trees in three sets: live, collected and total. An allocation mirrors its thread's
 * backtrace into a tree the session owns, takes an id from HeapItemIds, and adds the object to its
 * class entry and, depending on the recording type, to the live tree. queueObjectFree queues a
 * free under a small mutex; the free is applied later under the heap lock and moves the object
 * from live to collected. The write and read methods turn entries and trees into the wire format
 * and back, and most of them apply the queued frees first so the data is current.
 */
#include "HeapProfilingSession.h"

#include <cstdint>
#include <cstring>

#include "ClassData.h"
#include "ClassProfilingSession.h"
#include "CSTMergeVisitor.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "HeapProfilingSessionViews.h"
#include "InternalMonitor.h"
#include "MessageUtil.h"
#include "MethodDesc.h"
#include "ProfilingSession.h"
#include "SessionLock.h"

namespace {

const int TREE_WRITE_FLAGS = CallStackTree::ENTRY_METHOD | CallStackTree::ENTRY_VALUE | CallStackTree::ENTRY_COUNT
                             | CallStackTree::ENTRY_LINE;
const int TREE_READ_FLAGS = TREE_WRITE_FLAGS | CallStackTree::ENTRY_UPDATE_AT_ONCE;

// Counters change under the heap lock only, so a plain load and store will
// do; readers without the lock still see whole values.
void count(std::atomic<int> &counter, int by)
{
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Type codes 4 to 11 are the primitive array types; the code treats 2 as a plain object and 3 as
// an object array.
bool isPrimitiveArray(int type)
{
    return type >= 4 && type <= 11;
}

// The type code of an item: its class's for arrays, 2 for the rest.
int itemType(long long id, const HeapAllocItem *item)
{
    if (!HeapItemIds::isArrayId(id))
        return 2;
    // An array without a class is an object array whose class nobody named
    // (the VM's allocation event names only the element class): it counts
    // with the object arrays, as it did when it was recorded.
    return item->classData != nullptr ? ClassData::getArrayTypeFromClassData(item->classData) : 3;
}

// Whether an item counts in the views: an instance of a known class, or an
// array.
bool countsInViews(long long id, const HeapAllocItem *item)
{
    return item->classData != nullptr || HeapItemIds::isArrayId(id);
}

// An array carries its own size. An instance takes its class's instance size, which recordItem
// learns from the sizes it sees; without a class the size is 0.
long long itemSize(long long id, const HeapAllocItem *item)
{
    if (HeapItemIds::isArrayId(id))
        return HeapItemIds::getArraySize(id, item);
    return item->classData != nullptr ? item->classData->getInstanceSize() : 0;
}

// Nodes of one path through a tree, kept on the stack up to the usual depths:
// every recorded object and every free walks a path or two, and a heap
// allocation for each would cost more than the walk.
class NodePath {
public:
    // The first INLINE (64) nodes go in the fixed array and later ones in the vector; operator[]
    // splits indexes the same way.
    void push(CallStackTree *node)
    {
        if (count < INLINE)
            nodes[count] = node;
        else
            deeper.push_back(node);
        count++;
    }
    CallStackTree *operator[](size_t i) const { return i < INLINE ? nodes[i] : deeper[i - INLINE]; }
    CallStackTree *back() const { return (*this)[count - 1]; }
    size_t size() const { return count; }

private:
    static const size_t INLINE = 64;
    CallStackTree *nodes[INLINE];
    std::vector<CallStackTree *> deeper;
    size_t count = 0;
};

// The nodes from `node` up to, not including, the root of its tree: the
// deepest first.
void collectPath(CallStackTree *node, NodePath *path)
{
    // The loop stops at the node that has no parent, so the root itself is never pushed; a null
    // node gives an empty path.
    for (CallStackTree *n = node; n != nullptr && n->getParent() != nullptr; n = n->getParent())
        path->push(n);
}

// The number of the last heap session made (see ClassData::heapOwner).
std::atomic<unsigned long long> lastOwnerNumber(0);

} // namespace

// Numbers start at 1, so a heapOwner of 0 can mean that no session has claimed the class yet.
HeapProfilingSession::HeapProfilingSession(ProfilingSession *owner, ClassProfilingSession *classSession)
    : session(owner), classes(classSession), ownerNumber(++lastOwnerNumber)
{
    // Each of the three sets gets one entry per array type up front; class entries are made on
    // demand by getHeapItemClass.
    for (int set = 0; set < 3; set++) {
        for (int type = FIRST_ARRAY_TYPE; type <= LAST_ARRAY_TYPE; type++)
            arrayEntries[set][type - FIRST_ARRAY_TYPE].reset(new HeapItemClass(type, nullptr, &pool));
    }
    liveTree = newRoot();
    collectedTree = newRoot();
    liveCopy = newRoot();
    collectedCopy = newRoot();
    backtraceRoot = newRoot();
}

HeapProfilingSession::~HeapProfilingSession()
{
    view.reset();
    for (auto &set : classEntries) {
        for (auto &entry : set)
            delete entry.second;
    }
    for (auto &set : arrayEntries) {
        for (auto &entry : set)
            entry.reset();
    }
    // mergedCopy may be null; the other roots come from the constructor or from replaceTree.
    for (CallStackTree *t : {liveTree, collectedTree, liveCopy, collectedCopy, mergedCopy, backtraceRoot}) {
        if (t != nullptr)
            t->freeAll(&pool);
    }
}

CallStackTree *HeapProfilingSession::newRoot()
{
    CallStackTree *root = pool.getInstance(false);
    root->initialize(nullptr, nullptr, nullptr, 0);
    return root;
}

void HeapProfilingSession::replaceTree(CallStackTree **tree)
{
    // The new root is put in place before the old tree is freed, so *tree never points at freed
    // nodes.
    CallStackTree *old = *tree;
    *tree = newRoot();
    if (old != nullptr)
        old->freeAll(&pool);
}

HeapItemClass *HeapProfilingSession::getHeapItemClass(ClassData *classData, int set)
{
    // The class keeps its entries for the first heap session that made one
    // (the only one in a live VM); another session looks them up.
    if (classData->heapOwner == ownerNumber && classData->heapEntries[set] != nullptr)
        return classData->heapEntries[set];
    auto found = classEntries[set].find(classData);
    if (found != classEntries[set].end())
        return found->second;
    HeapItemClass *entry = new HeapItemClass(0, classData, &pool);
    classEntries[set][classData] = entry;
    // The first session to make an entry for a class claims it and caches its entries on the
    // class. A session that does not own the class finds its entries in classEntries instead.
    if (classData->heapOwner == 0)
        classData->heapOwner = ownerNumber;
    if (classData->heapOwner == ownerNumber)
        classData->heapEntries[set] = entry;
    // classOrder lists each class once, in the order it first got an entry in any set;
    // writeHeapItemClasses writes classes in that order.
    bool known = false;
    for (int other = 0; other < 3 && !known; other++)
        known = other != set && classEntries[other].count(classData) != 0;
    if (!known)
        classOrder.push_back(classData);
    return entry;
}

void HeapProfilingSession::updateAllocationTree(CallStackTree *node, long long size, CallStackTree *root, bool remove,
                                                InstancePool<CallStackTree> *pool)
{
    // The pointer values 0 and 1, and a node without a method, add nothing to the tree.
    if (reinterpret_cast<uintptr_t>(node) < 2 || node->getMethod() == nullptr)
        return;
    NodePath path;
    collectPath(node, &path);
    NodePath mirrored;
    mirrored.push(root);
    // path holds the deepest node first, so it is read backwards; mirrored ends up holding the
    // target root first and the matching deepest node last.
    for (size_t i = path.size(); i-- > 0;) {
        CallStackTree *child = mirrored.back()->getChild(path[i]->getMethod(), path[i]->getLineHint());
        if (child == nullptr) {
            // Nothing to take away where the path is absent.
            if (remove)
                return;
            child = mirrored.back()->addChild(path[i]->getMethod(), path[i]->getLineHint(), pool);
        }
        mirrored.push(child);
    }
    // Every node on the path, the root included, gets the size. For example, a path of depth 2
    // updates three nodes.
    for (size_t i = 0; i < mirrored.size(); i++) {
        if (remove)
            mirrored[i]->decreaseAndRemove(size);
        else
            mirrored[i]->countAndAdd(size, false);
    }
    if (!remove)
        return;
    // Emptied nodes go, deepest first.
    for (size_t i = mirrored.size(); i-- > 1;) {
        CallStackTree *n = mirrored[i];
        if (n->getSecondValue() != 0 || n->hasChildren())
            break;
        mirrored[i - 1]->removeChild(n);
        n->freeAll(pool);
    }
}

CallStackTree *HeapProfilingSession::mirrorBacktrace(CallStackTree *node)
{
    // The thread's tree may go away with its thread: items keep the same
    // path in a tree of their own.
    mirroring.clear();
    uint32_t depth = appendPath(node, &mirroring);
    return mirrorPath(mirroring.data(), depth);
}

// Steps are stored deepest first, one per node below the root, and depth counts them.
uint32_t HeapProfilingSession::appendPath(const CallStackTree *node, std::vector<PathStep> *steps)
{
    if (reinterpret_cast<uintptr_t>(node) < 2 || node->getMethod() == nullptr)
        return 0;
    uint32_t depth = 0;
    for (const CallStackTree *n = node; n->getParent() != nullptr; n = n->getParent()) {
        steps->push_back(PathStep{n->getMethod(), n->getLineHint()});
        depth++;
    }
    return depth;
}

CallStackTree *HeapProfilingSession::mirrorPath(const PathStep *steps, size_t depth)
{
    if (depth == 0)
        return nullptr;
    CallStackTree *cursor = backtraceRoot;
    // Steps are taken from the last one, nearest the root, down to the first; each child is found
    // or added under backtraceRoot. The result is the deepest node, or null for an empty path.
    for (size_t i = depth; i-- > 0;) {
        CallStackTree *child = cursor->getChild(steps[i].method, steps[i].line);
        cursor = child != nullptr ? child : cursor->addChild(steps[i].method, steps[i].line, &pool);
    }
    return cursor;
}

long long HeapProfilingSession::recordAllocation(CallStackTree *node, long long size, int type, ClassData *classData,
                                                 int32_t timeMs)
{
    // The flag is checked before taking the lock, so an allocation made while not recording costs
    // no lock. The 0 returned lies outside every item id range.
    if (!isRecording())
        return 0;
    SessionLock lock(session, IM_HEAP);
    return recordItem(mirrorBacktrace(node), size, type, classData, timeMs);
}

long long HeapProfilingSession::recordAllocationOnPath(const PathStep *steps, size_t depth, long long size, int type,
                                                       ClassData *classData, int32_t timeMs)
{
    SessionLock lock(session, IM_HEAP);
    return recordItem(mirrorPath(steps, depth), size, type, classData, timeMs);
}

long long HeapProfilingSession::recordItem(CallStackTree *node, long long size, int type, ClassData *classData, int32_t timeMs)
{
    bool array = type >= FIRST_ARRAY_TYPE;
    // A primitive array takes the shared class data of its type, so its class is never null.
    if (isPrimitiveArray(type))
        classData = &g_nonInstanceClassData[type];
    int recordingType = session->getAllocTreeRecordingType();
    // Frees first: their ids are the ones handed out next. A bounded share
    // of them: after a collection the queue holds as many frees as objects
    // died, and applying them all here would keep every other allocating
    // thread waiting for the heap lock meanwhile.
    applyQueuedFrees(FREES_PER_RECORDING);
    HeapAllocItem *item;
    // chrono chooses an id whose item also stores an allocation time.
    int id = ids.getNewId(array, chrono, &item);
    item->classData = classData;
    item->node = node;
    HeapItemIds::setArraySize(id, item, size);
    HeapItemIds::setTime(id, item, timeMs);
    HeapItemClass *entry = nullptr;
    // Primitive arrays and object arrays without class data count in the shared array entry of
    // their type. A plain object without class data counts in no entry.
    if (isPrimitiveArray(type) || classData == nullptr) {
        entry = array ? getArrayItemClass(type, SET_LIVE) : nullptr;
    } else {
        // A plain object's size teaches its class the instance size, capped at 0x7FFFFFFF to fit
        // an int; a size of 0 changes nothing.
        if (!array && classData->getInstanceSize() != size && size > 0)
            classData->setInstanceSize(static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
        entry = getHeapItemClass(classData, SET_LIVE);
    }
    if (entry != nullptr)
        entry->addInstance(size);
    // An instance of a class the agent never learnt counts in no view: its
    // size is not known again when it is freed.
    if (recordingType != 1 && item->node != nullptr && countsInViews(id, item)) {
        updateAllocationTree(item->node, size, liveTree, false, &pool);
        if (recordingType == 3 && entry != nullptr)
            updateAllocationTree(item->node, size, entry->getTree(), false, &pool);
    }
    count(numCreatedObjects, 1);
    count(array ? numArrays : numNonArrays, 1);
    noteNewAllocData();
    return id;
}

// Gives an id for an object that is tagged but not recorded. Its item stays cleared, so
// applyObjectFree only hands the id back.
long long HeapProfilingSession::getUnrecordedItemId()
{
    SessionLock lock(session, IM_HEAP);
    HeapAllocItem *item;
    return ids.getNewId(false, false, &item);
}

// Moves one item from the live set to the collected set, in its class entries and, unless the
// recording type is 1, in the live and collected trees.
void HeapProfilingSession::registerCollectedItem(long long id, HeapAllocItem *item)
{
    int type = itemType(id, item);
    long long size = itemSize(id, item);
    HeapItemClass *live;
    HeapItemClass *collected;
    // Primitive arrays and classless object arrays use the shared array entries, just as
    // recordItem counted them.
    if (type >= FIRST_ARRAY_TYPE && (isPrimitiveArray(type) || item->classData == nullptr)) {
        live = getArrayItemClass(type, SET_LIVE);
        collected = getArrayItemClass(type, SET_COLLECTED);
    } else {
        live = getHeapItemClass(item->classData, SET_LIVE);
        collected = getHeapItemClass(item->classData, SET_COLLECTED);
    }
    int recordingType = session->getAllocTreeRecordingType();
    if (recordingType != 1 && item->node != nullptr) {
        updateAllocationTree(item->node, size, liveTree, true, &pool);
        updateAllocationTree(item->node, size, collectedTree, false, &pool);
        if (recordingType == 3) {
            updateAllocationTree(item->node, size, live->getTree(), true, &pool);
            updateAllocationTree(item->node, size, collected->getTree(), false, &pool);
        }
    }
    live->removeInstance(size);
    collected->addInstance(size);
}

void HeapProfilingSession::handleObjectFree(long long tag)
{
    SessionLock lock(session, IM_HEAP);
    applyObjectFree(tag);
}

bool HeapProfilingSession::queueObjectFree(long long tag)
{
    // Tags outside the item ranges are ignored and count as success. Only pendingLock is taken
    // here, never the heap lock.
    if (!HeapItemIds::isItemRange(tag))
        return true;
    std::lock_guard<std::mutex> guard(pendingLock);
    // Item ids lie within 32 bits.
    if (!pendingFrees.push(static_cast<int32_t>(tag))) {
        // A free that cannot be queued is lost, the message is printed only once per session, and
        // the call returns false.
        if (!freeLossReported.exchange(true))
            MessageUtil::message("Out of memory: a freed object stays counted as live.");
        return false;
    }
    freesPending.store(true);
    return true;
}

void HeapProfilingSession::applyPendingFrees()
{
    collectVmFrees();
    applyQueuedFrees(SIZE_MAX);
}

void HeapProfilingSession::applyQueuedFrees(size_t limit)
{
    // A check without any lock: when nothing was queued since the queues last emptied, there is
    // nothing to do.
    if (!freesPending.load())
        return;
    SessionLock lock(session, IM_HEAP);
    // What a bounded drain left is older than what was queued since: it goes
    // first, then the queue as it stands.
    for (int round = 0; round < 2 && limit > 0; round++) {
        // A new batch is taken from pendingFrees only when draining is empty, because moveTo
        // overwrites its target. pendingLock is held just for the handover.
        if (draining.empty()) {
            std::lock_guard<std::mutex> guard(pendingLock);
            pendingFrees.moveTo(&draining);
        }
        size_t before = draining.size();
        draining.takeFront(limit, [this](int32_t tag) { applyObjectFree(tag); });
        // limit counts the frees applied. With a limit of 100 and 30 frees left in draining, the
        // first round applies those 30 and the second up to 70 from a new batch.
        limit -= before - draining.size();
    }
    // The flag is cleared only when both queues are empty, checked under pendingLock, so a free
    // queued in the meantime keeps it set.
    if (draining.empty()) {
        std::lock_guard<std::mutex> guard(pendingLock);
        if (pendingFrees.empty())
            freesPending.store(false);
    }
}

void HeapProfilingSession::applyObjectFree(long long tag)
{
    HeapAllocItem *item = ids.getAllocItem(tag);
    // Any id that is not issued, a repeated free among them, is ignored.
    if (item == nullptr)
        return;
    // A reset empties the items of the objects recorded before it, which
    // keep their tags: nothing counted since is theirs, only the id is freed.
    if (HeapItemIds::isCleared(tag, item)) {
        ids.freeAllocItem(tag);
        return;
    }
    count(HeapItemIds::isArrayId(tag) ? numArrays : numNonArrays, -1);
    count(numFreedObjects, 1);
    if (countsInViews(tag, item))
        registerCollectedItem(tag, item);
    item->classData = nullptr;
    item->node = nullptr;
    ids.freeAllocItem(tag);
}

bool HeapProfilingSession::setAllocRecord(bool on, bool reset)
{
    applyPendingFrees();
    // Returns false when recording is already in the asked state. The queued frees are applied
    // first so they land in the data they were counted in.
    if (on == isRecording())
        return false;
    if (on) {
        newAllocData = true;
        if (reset)
            resetData();
    }
    recording = on;
    return true;
}

bool HeapProfilingSession::hasNewAllocData()
{
    // The flag alone: frees do not raise it, and draining them here would
    // keep the front end's state poll waiting for the heap lock and for every
    // free a collection queued (millions after a large one).
    return newAllocData.exchange(false);
}

// freed and created are counts since the previous call and are reset to 0; arrays and nonArrays
// are current totals.
void HeapProfilingSession::getTelemetryData(int *arrays, int *nonArrays, int *freed, int *created)
{
    applyPendingFrees();
    SessionLock lock(session, IM_HEAP);
    *arrays = numArrays.load();
    *nonArrays = numNonArrays.load();
    *freed = numFreedObjects.exchange(0);
    *created = numCreatedObjects.exchange(0);
}

void HeapProfilingSession::resetHeapItemClasses(int set)
{
    for (auto &entry : arrayEntries[set])
        entry->reset();
    for (auto &entry : classEntries[set])
        entry.second->reset();
}

// Clears the collected tree and, for recording type 3, each collected entry's tree; the counts in
// the entries stay. resetData calls this while it already holds the lock, which is then taken
// again here.
void HeapProfilingSession::resetAllocationsGC()
{
    applyPendingFrees();
    if (session->getAllocTreeRecordingType() == 1)
        return;
    SessionLock lock(session, IM_CLASS | IM_HEAP);
    replaceTree(&collectedTree);
    if (session->getAllocTreeRecordingType() == 3) {
        for (auto &entry : arrayEntries[SET_COLLECTED])
            entry->resetTree();
        for (auto &entry : classEntries[SET_COLLECTED])
            entry.second->resetTree();
    }
}

void HeapProfilingSession::resetData()
{
    SessionLock lock(session, IM_CLASS | IM_HEAP);
    // Objects freed before the reset leave with the data they were counted in.
    applyPendingFrees();
    // Items are emptied but their ids stay issued, so a later free of such an object only gives
    // its id back (see applyObjectFree).
    ids.zeroAll();
    resetAllocationsGC();
    for (int set : {SET_COLLECTED, SET_LIVE}) {
        resetHeapItemClasses(set);
        for (auto &entry : arrayEntries[set])
            entry->resetTree();
        for (auto &entry : classEntries[set])
            entry.second->resetTree();
    }
    replaceTree(&liveTree);
    numArrays = 0;
    numNonArrays = 0;
}

void HeapProfilingSession::resetDifferentialDataTransfer()
{
    SessionLock lock(session, IM_CLASS | IM_HEAP);
    for (int set = 0; set < 3; set++) {
        for (auto &entry : arrayEntries[set])
            entry->resetSent();
        for (auto &entry : classEntries[set])
            entry.second->resetSent();
    }
}

// Rebuilds liveCopy and collectedCopy as merged copies of the live and collected trees. A session
// loaded by read keeps the copies it read.
void HeapProfilingSession::createRequestedAllocationTrees()
{
    applyPendingFrees();
    if (mergedCopy != nullptr) {
        mergedCopy->freeAll(&pool);
        mergedCopy = nullptr;
    }
    if (session->getAllocTreeRecordingType() == 1 || loadedFromSnapshot)
        return;
    SessionLock lock(session, IM_HEAP);
    for (auto pair : {std::make_pair(&liveCopy, liveTree), std::make_pair(&collectedCopy, collectedTree)}) {
        replaceTree(pair.first);
        CSTMergeVisitor merge;
        merge.initialize(session, *pair.first, &pool, 0, false, CSTMergeVisitor::KIND_CPU);
        pair.second->depthFirstTraversal(&merge);
    }
}

void HeapProfilingSession::updateTotalHeapData() {}

// A types list takes precedence over the prefix. A primitive array type matches by its type code,
// and any other entry i matches when classes[i] is the item's own class. Without types, an empty
// prefix matches everything; otherwise the class name must start with the prefix, so ab matches a
// class named abc.
bool HeapProfilingSession::matchesLiveOnly(const std::vector<int> &types, const std::vector<ClassData *> &classes,
                                           const std::string &prefix, int type, const ClassData *classData)
{
    if (!types.empty()) {
        for (size_t i = 0; i < types.size(); i++) {
            if (isPrimitiveArray(types[i]) ? types[i] == type : (i < classes.size() && classes[i] == classData && classData != nullptr))
                return true;
        }
        return false;
    }
    if (prefix.empty())
        return true;
    return classData != nullptr && strncmp(classData->getClassName(), prefix.c_str(), prefix.size()) == 0;
}

// Adds the matching records of a loaded snapshot's live-only file to liveCopy; with no file,
// nothing is added.
void HeapProfilingSession::generateLiveOnlyAllocationTree(const std::vector<int> &types, const std::vector<ClassData *> &classes,
                                                          const std::string &prefix)
{
    SessionLock lock(session, IM_CLASS | IM_HEAP);
    liveOnly.forEach([&](CallStackTree *node, ClassData *classData, int type, uint32_t size) {
        if (node != nullptr && matchesLiveOnly(types, classes, prefix, type, classData))
            updateAllocationTree(node, size, liveCopy, false, &pool);
    });
}

void HeapProfilingSession::writeATLOData(DataWriter *writer)
{
    // read takes only a byte 1 here as the start of live-only records, so 0 means none.
    writer->writeByte(0);
}

void HeapProfilingSession::addLiveOnlyItem(long long id, const std::vector<int> &types, const std::vector<ClassData *> &classes,
                                           const std::string &prefix)
{
    HeapAllocItem *item = ids.getAllocItem(id);
    if (item == nullptr || !countsInViews(id, item) || item->node == nullptr)
        return;
    int type = itemType(id, item);
    if (matchesLiveOnly(types, classes, prefix, type, item->classData))
        updateAllocationTree(item->node, itemSize(id, item), liveCopy, false, &pool);
}

// Writes the record that HeapLiveOnlyFile::copyFrom reads: a byte 1, the node id, the class id, a
// 16-bit type and a 32-bit size.
void HeapProfilingSession::writeLiveOnlyItem(DataWriter *writer, long long id)
{
    HeapAllocItem *item = ids.getAllocItem(id);
    if (item == nullptr || !countsInViews(id, item) || item->node == nullptr)
        return;
    long long size = itemSize(id, item);
    writer->writeByte(1);
    writer->writeID(item->node);
    writer->writeID(item->classData);
    writer->writeU2(static_cast<uint16_t>(itemType(id, item)));
    // The wire keeps 32 bits: larger arrays say the most it can.
    writer->writeU4(size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
}

void HeapProfilingSession::addTotalHeapObject(ClassData *classData, int type, long long size)
{
    // Any other type code, or a plain object without class data, is dropped.
    if (isPrimitiveArray(type) || (type == 3 && classData == nullptr))
        getArrayItemClass(type, SET_TOTAL)->addInstance(size);
    else if ((type == 2 || type == 3) && classData != nullptr)
        getHeapItemClass(classData, SET_TOTAL)->addInstance(size);
}

// Array entries go first in type order, then classes in classOrder order. A 1 byte precedes each
// entry and a 0 byte ends the set. A differential write sends only modified entries; a full write
// sends only entries with a positive count.
void HeapProfilingSession::writeHeapItemClasses(DataWriter *writer, int set, bool differential, bool withTrees)
{
    auto writeEntry = [&](HeapItemClass *entry) {
        if (differential ? !entry->isModified() : entry->getCount() <= 0)
            return;
        writer->writeByte(1);
        entry->write(writer, differential, withTrees);
    };
    for (auto &entry : arrayEntries[set])
        writeEntry(entry.get());
    for (ClassData *c : classOrder) {
        auto found = classEntries[set].find(c);
        if (found != classEntries[set].end())
            writeEntry(found->second);
    }
    writer->writeByte(0);
}

void HeapProfilingSession::handleCmdHeapUsage(DataReader *reader, DataWriter *writer)
{
    bool resetCollected = reader->readByte(0) != 0;
    // Frees are applied before this method's lock is taken; applyPendingFrees takes the heap lock
    // itself.
    applyPendingFrees();
    {
        SessionLock lock(session, IM_CLASS | IM_HEAP);
        if (resetCollected)
            resetHeapItemClasses(SET_COLLECTED);
        writeHeapItemClasses(writer, SET_LIVE, true, false);
        writeHeapItemClasses(writer, SET_COLLECTED, true, false);
    }
    if (classes != nullptr)
        classes->writeClassDescriptions(writer, true);
    else
        writer->writeByte(0);
}

void HeapProfilingSession::handleCmdTotalHeapUsage(DataWriter *writer)
{
    applyPendingFrees();
    updateTotalHeapData();
    {
        SessionLock lock(session, IM_CLASS | IM_HEAP);
        writeHeapItemClasses(writer, SET_TOTAL, true, false);
    }
    if (classes != nullptr)
        classes->writeClassDescriptions(writer, true);
    else
        writer->writeByte(0);
}

// Sections follow the order read takes them in: live, collected, total (unless restricted), the
// live-only marker, then the collected copy and the live copy.
void HeapProfilingSession::write(DataWriter *writer, bool restricted)
{
    applyPendingFrees();
    createRequestedAllocationTrees();
    SessionLock lock(session, IM_CLASS | IM_HEAP);
    writeHeapItemClasses(writer, SET_LIVE, false, true);
    writeHeapItemClasses(writer, SET_COLLECTED, false, true);
    if (!restricted) {
        updateTotalHeapData();
        writeHeapItemClasses(writer, SET_TOTAL, false, true);
    }
    writeATLOData(writer);
    collectedCopy->write(writer, TREE_WRITE_FLAGS);
    liveCopy->write(writer, TREE_WRITE_FLAGS);
}

void HeapProfilingSession::writeBacktraceTree(DataWriter *writer)
{
    SessionLock lock(session, IM_HEAP);
    writer->writeByte(1);
    writer->writeID(reinterpret_cast<const void *>(static_cast<uintptr_t>(1)));
    backtraceRoot->write(writer, CallStackTree::ENTRY_ID | CallStackTree::ENTRY_METHOD | CallStackTree::ENTRY_LINE);
}

// A first byte other than 1 means there is no tree, and the current one stays. The tree is
// replaced only when a 1 byte says one follows.
bool HeapProfilingSession::readBacktraceTree(DataReader *reader, int version)
{
    SessionLock lock(session, IM_HEAP);
    if (reader->readByte(0) != 1)
        return !reader->getError();
    if (version >= 24)
        reader->readOldID(reinterpret_cast<void *>(static_cast<uintptr_t>(1)), DataReader::IdKind::OTHER);
    if (reader->readByte(0) == 1) {
        replaceTree(&backtraceRoot);
        backtraceRoot->read(reader,
                            CallStackTree::ENTRY_ID | CallStackTree::ENTRY_METHOD | CallStackTree::ENTRY_LINE
                                | CallStackTree::ENTRY_UPDATE_AT_ONCE,
                            &pool, version);
    }
    return !reader->getError();
}

bool HeapProfilingSession::readHeapItemClasses(DataReader *reader, int set, int version, bool restricted)
{
    while (reader->readByte(0) == 1) {
        int type = reader->readU2(0);
        ClassData *classData = static_cast<ClassData *>(reader->readAndUpdateID(DataReader::IdKind::CLASS));
        // Counts were 32 bits wide before version 12.
        long long count = version < 12 ? static_cast<long long>(reader->readU4(0)) : reader->readJLong(0);
        long long size = reader->readJLong(0);
        CallStackTree *tree = nullptr;
        if (version >= 3 && reader->readByte(0) == 1) {
            tree = newRoot();
            tree->read(reader, TREE_READ_FLAGS, &pool, version);
        }
        HeapItemClass *entry = nullptr;
        // Object arrays of a class count under it; those without one (the
        // VM named only their element class) with the object arrays.
        if (type == 2 || (type == 3 && version >= 17 && !restricted && classData != nullptr)) {
            if (classData != nullptr)
                entry = getHeapItemClass(classData, set);
        } else if (type >= FIRST_ARRAY_TYPE && type <= LAST_ARRAY_TYPE) {
            entry = getArrayItemClass(type, set);
        }
        // An entry that cannot be placed (an unknown type, or an instance without a class) is
        // still read to its end and then dropped, and its tree is freed, so the reader stays in
        // step.
        if (entry == nullptr) {
            if (tree != nullptr)
                tree->freeAll(&pool);
            continue;
        }
        entry->setValues(count, size);
        entry->adoptTree(tree);
    }
    return !reader->getError();
}

bool HeapProfilingSession::read(DataReader *reader, int version, bool restricted)
{
    SessionLock lock(session, IM_CLASS | IM_HEAP);
    // Stops createRequestedAllocationTrees from overwriting the copies read here.
    loadedFromSnapshot = true;
    for (int set : {SET_LIVE, SET_COLLECTED, SET_TOTAL}) {
        if (set == SET_TOTAL && restricted)
            continue;
        if (!readHeapItemClasses(reader, set, version, restricted))
            return false;
    }
    if (version >= 9 && reader->readByte(0) == 1 && !liveOnly.copyFrom(reader))
        return false;
    for (CallStackTree **copy : {&collectedCopy, &liveCopy}) {
        replaceTree(copy);
        if (reader->readByte(0) == 1)
            (*copy)->read(reader, TREE_READ_FLAGS, &pool, version);
    }
    return !reader->getError();
}
