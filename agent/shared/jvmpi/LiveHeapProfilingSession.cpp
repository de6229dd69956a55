/*
 * Tracks every object the VM reports as allocated while recording is on, in a hash table keyed by
 * its JVMPI object id. Each entry is a pooled item holding its class, size, allocation time and
 * the heap views' tag. An allocation is recorded in the heap views first; only then is the heap
 * monitor taken to store the item and count it. A free removes the item, tells the views and
 * returns the item to its pool, and a move re-keys it. resetData and forEachViewTag walk the whole
 * table with the class and heap monitors held and the collector disabled.
 */
#include "LiveHeapProfilingSession.h"

#include <memory>
#include <vector>

#include "ClassData.h"
#include "Counter.h"
#include "HeapViews.h"
#include "InternalMonitor.h"
#include "PiProfiling.h"
#include "ProfilingSession.h"
#include "SessionLock.h"

// The table starts with TABLE_CAPACITY slots and a 0.75 load factor; recording starts off and the
// timed (chrono) items start on.
LiveHeapProfilingSession::LiveHeapProfilingSession(ProfilingSession *session, PiProfiling *edge)
    : session(session), edge(edge), recording(false), chrono(true),
      liveObjects(new OptHashTable<jobjectID, PiHeapAllocItem>(TABLE_CAPACITY, 0.75f))
{
}

LiveHeapProfilingSession::~LiveHeapProfilingSession() = default;

namespace {

// The pseudo class of a primitive array type, carrying its type code.
ClassData *arrayPseudoClass(int type)
{
    // The type code indexes the shared pseudo-class table directly, so it must be a valid index;
    // the entry is written only when its stored array type differs.
    ClassData *pseudo = &g_nonInstanceClassData[type];
    if (pseudo->getArrayType() != type)
        pseudo->setArrayType(type);
    return pseudo;
}

} // namespace

PiHeapAllocItem *LiveHeapProfilingSession::getHeapAllocItem(jobjectID id, int size, int type, ClassData *classData, int time)
{
    PiHeapAllocItem *item;
    // Only array items keep the size, and only chrono items keep the time; the chrono flag in
    // force now picks the pool.
    if (PiHeapAllocItem::isSpecialArray(type)) {
        if (chrono) {
            PiChronoHeapArrayAllocItem *array = chronoHeapArrayAllocItemPool.getInstance(false);
            array->size = size;
            array->time = time;
            item = array;
        } else {
            PiHeapArrayAllocItem *array = heapArrayAllocItemPool.getInstance(false);
            array->size = size;
            item = array;
        }
    } else if (chrono) {
        PiChronoHeapAllocItem *timed = chronoHeapAllocItemPool.getInstance(false);
        timed->time = time;
        item = timed;
    } else {
        item = heapAllocItemPool.getInstance(false);
    }
    // A primitive array gets the shared pseudo class of its type, and the passed class is ignored;
    // any other object keeps `classData`, which may be null.
    item->classData = PiHeapAllocItem::isSpecialArray(type) ? arrayPseudoClass(type) : classData;
    item->setObjectId(id);
    item->allocNode = nullptr;
    item->next = nullptr;
    // A pooled item may still hold an earlier object's links, so the node, chain link and view tag
    // are cleared on every reuse.
    item->viewTag = 0;
    return item;
}

// An item goes back to the pool of its own class: the chrono setting may have
// changed since it was made, and a block of smaller items must never take it.
void LiveHeapProfilingSession::freeAllocItem(PiHeapAllocItem *item)
{
    item->classData = nullptr;
    item->allocNode = nullptr;
    if (auto *timedArray = dynamic_cast<PiChronoHeapArrayAllocItem *>(item))
        chronoHeapArrayAllocItemPool.freeInstance(timedArray);
    else if (auto *array = dynamic_cast<PiHeapArrayAllocItem *>(item))
        heapArrayAllocItemPool.freeInstance(array);
    else if (auto *timed = dynamic_cast<PiChronoHeapAllocItem *>(item))
        chronoHeapAllocItemPool.freeInstance(timed);
    else
        heapAllocItemPool.freeInstance(item);
}

void LiveHeapProfilingSession::handleObjectAlloc(JNIEnv *env, jobjectID id, int size, int type, ClassData *classData)
{
    if (!recording)
        return;
    CallStackTree *node = nodeOf ? nodeOf(env) : nullptr;
    // Time is in milliseconds, truncated to int: a counter of 5,000,000 µs gives 5000. It is 0
    // when chrono is off.
    int time = chrono ? static_cast<int>(Counter::getUsec() / 1000) : 0;
    // The views take the class and heap monitors themselves, in their order:
    // before the heap monitor is held here. The VM frees an object only after
    // its allocation event has returned.
    long long viewTag =
        HeapViews::recordAllocation(heapViews, node, size, type, PiHeapAllocItem::isSpecialArray(type) ? nullptr : classData, time);
    session->enterMonitor(IM_HEAP);
    PiHeapAllocItem *item = getHeapAllocItem(id, size, type, classData, time);
    // The views' copy of the path: the thread's tree goes with its thread.
    item->allocNode = HeapViews::backtraceNode(heapViews, viewTag);
    item->viewTag = viewTag;
    liveObjects->put(item);
    ++numCreatedObjects;
    // Type codes below 3 count as non-arrays and codes of 3 and up count as arrays;
    // handleObjectFree uses the same split.
    if (type < 3)
        ++numNonArrays;
    else
        ++numArrays;
    session->exitMonitor(IM_HEAP, false);
}

void LiveHeapProfilingSession::handleObjectFree(long long id)
{
    if (id == 1)
        return;
    // The 64-bit event id goes through intptr_t to become the pointer-sized table key.
    PiHeapAllocItem *item = liveObjects->remove(reinterpret_cast<jobjectID>(static_cast<intptr_t>(id)));
    if (item == nullptr)
        return;
    int type = item->getType();
    // The live counts and the freed total change only for arrays and for items with a class. The
    // views are told and the item is freed in every case.
    if (type >= 3 || item->classData != nullptr) {
        if (type < 3)
            --numNonArrays;
        else
            --numArrays;
        ++numFreedObjects;
    }
    HeapViews::objectFreed(heapViews, item->viewTag);
    // An item without a class goes back to its pool too, or it is lost.
    freeAllocItem(item);
}

void LiveHeapProfilingSession::handleObjectMove(JVMPI_Event *event)
{
    // Re-keys the item under its new id without taking a monitor.
    liveObjects->changeKey(event->u.obj_move.obj_id, event->u.obj_move.new_obj_id);
}

PiHeapAllocItem *LiveHeapProfilingSession::getHeapAllocItem(jobjectID id)
{
    return liveObjects->get(id);
}

ClassData *LiveHeapProfilingSession::getClassDataOf(jobjectID id)
{
    SessionLock lock(session, IM_HEAP);
    PiHeapAllocItem *item = liveObjects->get(id);
    return item != nullptr ? item->getClassData() : nullptr;
}

void LiveHeapProfilingSession::resetData()
{
    JVMPI_Interface *vm = edge->getInterface();
    // The collector is held only while the profiler interface exists and the VM is not shutting
    // down.
    bool holdGc = vm != nullptr && !edge->isShuttingDown();
    if (holdGc)
        vm->DisableGC();
    session->enterMonitor(IM_CLASS | IM_HEAP);
    // Items are first copied out and freed only after the old table has been replaced, so the
    // iterator is finished before any item goes back to a pool.
    std::vector<PiHeapAllocItem *> recorded;
    {
        std::unique_ptr<OptHashTable<jobjectID, PiHeapAllocItem>::Iterator> items(liveObjects->getIterator());
        while (items->hasNext())
            recorded.push_back(items->next());
    }
    liveObjects.reset(new OptHashTable<jobjectID, PiHeapAllocItem>(TABLE_CAPACITY, 0.75f));
    for (PiHeapAllocItem *item : recorded)
        freeAllocItem(item);
    // Only the live counts restart; the created and freed totals are kept.
    numArrays = 0;
    numNonArrays = 0;
    session->exitMonitor(IM_CLASS | IM_HEAP, false);
    if (holdGc)
        vm->EnableGC();
}

void LiveHeapProfilingSession::forEachViewTag(const std::function<void(long long)> &visit)
{
    JVMPI_Interface *vm = edge->getInterface();
    bool holdGc = vm != nullptr && !edge->isShuttingDown();
    if (holdGc)
        vm->DisableGC();
    session->enterMonitor(IM_CLASS | IM_HEAP);
    std::unique_ptr<OptHashTable<jobjectID, PiHeapAllocItem>::Iterator> items(liveObjects->getIterator());
    while (items->hasNext()) {
        PiHeapAllocItem *item = items->next();
        // A view tag of 0 means the views never recorded the object, so it is skipped.
        if (item->viewTag != 0)
            visit(item->viewTag);
    }
    session->exitMonitor(IM_CLASS | IM_HEAP, false);
    if (holdGc)
        vm->EnableGC();
}
