// Allocation recording: item ids, per-class counts and the differential
// lists of commands 3 and 4, allocation trees of live and collected objects,
// their views (commands 24, 25, 51, 52) and the heap section of snapshots.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "ByteArrayDataReader.h"
#include "CallTreeView.h"
#include "HeapProfilingSession.h"
#include "HeapView.h"
#include "AllocationLevelCases.h"
#include "ProfilingTestSupport.h"
#include "Registry.h"

namespace {

// A session whose allocation-tree recording type the test chooses.
class TypedSession : public ProfilingSession {
public:
    int recordingType = 2;
    int getAllocTreeRecordingType() override { return recordingType; }
};

TEST(HeapItemIdsTest, RangesReuseAndStrayIds)
{
    HeapItemIds ids;
    HeapAllocItem *item;
    struct Case {
        bool array, chrono;
        int expected;
    } issued[] = {
        {false, false, -10}, {false, false, -11}, {true, false, 10}, {true, false, 11},
        {false, true, -715827882}, {true, true, 715827882}, {true, true, 715827883},
    };
    for (const Case &c : issued)
        EXPECT_EQ(ids.getNewId(c.array, c.chrono, &item), c.expected) << c.array << c.chrono;
    // Freed ids come back last in, first out.
    EXPECT_TRUE(ids.freeAllocItem(-10));
    EXPECT_TRUE(ids.freeAllocItem(-11));
    EXPECT_EQ(ids.getNewId(false, false, &item), -11);
    EXPECT_EQ(ids.getNewId(false, false, &item), -10);
    EXPECT_EQ(ids.getNewId(false, false, &item), -12);
    // Ids no pool issued, tag 1 among them, belong to no item.
    for (long long stray : {0LL, 1LL, -1LL, 9LL, 12LL, -13LL, 715827884LL, -715827883LL, 1431655764LL, -1431655764LL,
                            4294967306LL}) {
        EXPECT_EQ(ids.getAllocItem(stray), nullptr) << stray;
        EXPECT_FALSE(ids.freeAllocItem(stray)) << stray;
    }
    ASSERT_NE(ids.getAllocItem(715827883), nullptr);
    EXPECT_TRUE(HeapItemIds::isChronoId(715827883));
    EXPECT_FALSE(HeapItemIds::isChronoId(715827881));
}

TEST(HeapItemClassTest, RemovingMoreThanCountedStopsAtZero)
{
    InstancePool<CallStackTree> pool;
    HeapItemClass entry(5, nullptr, &pool);
    entry.addInstance(16);
    entry.removeInstance(16);
    entry.removeInstance(24);
    EXPECT_EQ(entry.getCount(), 0);
    EXPECT_EQ(entry.getSize(), 0);
    entry.addInstance(8);
    entry.removeInstance(100);
    EXPECT_EQ(entry.getCount(), 0);
    EXPECT_EQ(entry.getSize(), 0);
}

class HeapRecordingTest : public testing::Test {
protected:
    HeapRecordingTest() : cls("app/Thing", &classes), other("app/Other", &classes), heap(&profiling, &classes)
    {
        threadRoot = threadPool.getInstance(false);
        threadRoot->initialize(nullptr, nullptr, nullptr, 0);
        mainNode = threadRoot->addChild(method("main"), 0, &threadPool);
        makeNode = mainNode->addChild(method("make"), 7, &threadPool);
        classes.writeClassDescriptions(&discard, true);
        classes.writeMethodDescriptions(&discard, true);
        heap.setChrono(false);
        heap.setAllocRecord(true, true);
    }
    ~HeapRecordingTest() override { threadRoot->freeAll(&threadPool); }

    MethodDesc *method(const char *name)
    {
        MethodDesc *m = new MethodDesc(&cls, name, -1, "()V", -1, &classes, cls.getClassName());
        classes.addMethodDesc(m);
        return m;
    }

    // The section `written` read into a fresh session (IDs untranslated) and
    // written again by it.
    static std::vector<unsigned char> readAndWriteAgain(const std::vector<unsigned char> &written)
    {
        TypedSession loaded;
        ClassProfilingSession loadedClasses(&loaded);
        HeapProfilingSession into(&loaded, &loadedClasses);
        std::vector<char> bytes(written.begin(), written.end());
        ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
        reader.enableIDUpdate(false, 8);
        EXPECT_TRUE(into.read(&reader, 36, false));
        CharVectorDataWriter again;
        into.write(&again, false);
        return bytesOf(again);
    }

    std::vector<unsigned char> heapUsage(int resetCollected)
    {
        std::vector<char> request{static_cast<char>(resetCollected)};
        ByteArrayDataReader reader(request.data(), static_cast<int>(request.size()));
        CharVectorDataWriter w;
        heap.handleCmdHeapUsage(&reader, &w);
        return bytesOf(w);
    }

    TypedSession profiling;
    ClassProfilingSession classes{&profiling};
    ClassData cls;
    ClassData other;
    HeapProfilingSession heap;
    InstancePool<CallStackTree> threadPool;
    CallStackTree *threadRoot;
    CallStackTree *mainNode;
    CallStackTree *makeNode;
    CharVectorDataWriter discard;
};

TEST_F(HeapRecordingTest, HeapUsageListsExactCountsThenOnlyChanges)
{
    long long a = heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    heap.recordAllocation(mainNode, 3LL << 31, 5, nullptr, 0); // a byte array of 6 GiB
    EXPECT_EQ(a, -10);
    EXPECT_EQ(heapUsage(0), Wire()
                                .byte(1).u2(5).id(nullptr).jlong(1).jlong(3LL << 31)
                                .byte(1).u2(8).id(nullptr).jlong(1).jlong(40)
                                .byte(1).u2(2).id(&cls).jlong(2).jlong(48)
                                .byte(0)
                                .byte(0)
                                .byte(0)
                                .b);
    // Nothing new: each list is its end byte alone.
    EXPECT_EQ(heapUsage(0), Wire().byte(0).byte(0).byte(0).b);
    heap.handleObjectFree(a);
    EXPECT_EQ(heapUsage(0), Wire()
                                .byte(1).u2(2).id(&cls).jlong(1).jlong(24)
                                .byte(0)
                                .byte(1).u2(2).id(&cls).jlong(1).jlong(24)
                                .byte(0)
                                .byte(0)
                                .b);
    // Freeing the same tag again, tag 1 or a stray id changes nothing.
    for (long long tag : {a, 1LL, 99LL, -4000LL})
        heap.handleObjectFree(tag);
    EXPECT_EQ(heapUsage(0), Wire().byte(0).byte(0).byte(0).b);
    // Resetting the collected set sends its entry again with 0.
    EXPECT_EQ(heapUsage(1), Wire().byte(0).byte(1).u2(2).id(&cls).jlong(0).jlong(0).byte(0).byte(0).b);
    int arrays, nonArrays, freed, created;
    heap.getTelemetryData(&arrays, &nonArrays, &freed, &created);
    EXPECT_EQ(arrays, 2);
    EXPECT_EQ(nonArrays, 1);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(created, 4);
}

TEST_F(HeapRecordingTest, NothingIsRecordedWhileOffAndUnrecordedIdsAreIgnoredWhenFreed)
{
    heap.setAllocRecord(false, false);
    EXPECT_EQ(heap.recordAllocation(makeNode, 24, 2, &cls, 0), 0);
    long long classTag = heap.getUnrecordedItemId();
    heap.setAllocRecord(true, false);
    heap.handleObjectFree(classTag);
    EXPECT_EQ(heapUsage(0), Wire().byte(0).byte(0).byte(0).b);
}

// Objects recorded before a reset keep their tags: when they go, the counts
// of what was recorded since stay as they are, and only their ids come back.
TEST_F(HeapRecordingTest, ObjectsRecordedBeforeAResetLeaveTheNewCountsAloneWhenFreed)
{
    long long oldArray = heap.recordAllocation(makeNode, 40, 8, nullptr, 0);
    long long oldObject = heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    ASSERT_EQ(oldArray, 10);
    ASSERT_EQ(oldObject, -10);
    heap.setAllocRecord(false, false);
    heap.setAllocRecord(true, true);
    EXPECT_EQ(heap.recordAllocation(mainNode, 48, 8, nullptr, 0), 11);
    EXPECT_EQ(heap.recordAllocation(mainNode, 24, 2, &cls, 0), -11);
    heap.handleObjectFree(oldArray);
    heap.handleObjectFree(oldObject);
    EXPECT_EQ(heapUsage(0), Wire()
                                .byte(1).u2(8).id(nullptr).jlong(1).jlong(48)
                                .byte(1).u2(2).id(&cls).jlong(1).jlong(24)
                                .byte(0)
                                .byte(0)
                                .byte(0)
                                .b);
    int arrays, nonArrays, freed, created;
    heap.getTelemetryData(&arrays, &nonArrays, &freed, &created);
    EXPECT_EQ(arrays, 1);
    EXPECT_EQ(nonArrays, 1);
    EXPECT_EQ(freed, 0);
    // The objects are gone: their ids are free for new ones.
    EXPECT_EQ(heap.recordAllocation(mainNode, 48, 8, nullptr, 0), 10);
    EXPECT_EQ(heap.recordAllocation(mainNode, 24, 2, &cls, 0), -10);
    EXPECT_EQ(heap.recordAllocation(mainNode, 24, 2, &cls, 0), -12);
}

// An instance whose class nobody named (piagent: a class id no class load
// gave) is counted while it lives; when it goes it is counted as freed and
// its id comes back, so that objects of such classes made and freed over a
// long run hold no memory.
TEST_F(HeapRecordingTest, ObjectsWithoutAClassGiveTheirIdsBackWhenFreed)
{
    long long unknown = heap.recordAllocation(makeNode, 24, 2, nullptr, 0);
    long long known = heap.recordAllocation(makeNode, 16, 2, &cls, 0);
    ASSERT_EQ(unknown, -10);
    ASSERT_EQ(known, -11);
    heap.handleObjectFree(unknown);
    int arrays, nonArrays, freed, created;
    heap.getTelemetryData(&arrays, &nonArrays, &freed, &created);
    EXPECT_EQ(nonArrays, 1);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(created, 2);
    EXPECT_EQ(heap.recordAllocation(mainNode, 24, 2, nullptr, 0), -10);
}

std::string renderAllocTree(const CallStackTree *root)
{
    return renderTree(root, TreeText::Cpu);
}

// The VM's free events are queued and applied at the next drain, in the
// order they came: every reader of the counts and trees drains first, and
// so does every recording, which hands out the ids of the applied frees
// (the last freed first). Until then the ids stay issued.
// After a collection the queue holds a free for every object that died: a
// recording applies only the oldest share of them, so that it keeps no other
// allocating thread waiting long, and a reader applies the rest, in order.
TEST_F(HeapRecordingTest, ARecordingAppliesTheOldestShareOfTheQueuedFreesAndAReaderTheRest)
{
    const size_t share = HeapProfilingSession::FREES_PER_RECORDING;
    const size_t objects = 2 * share + 10;
    std::vector<long long> ids;
    for (size_t i = 0; i < objects; i++)
        ids.push_back(heap.recordAllocation(makeNode, 24, 2, &cls, 0));
    for (long long id : ids)
        EXPECT_TRUE(heap.queueObjectFree(id));
    // The share applied last gives its id back first.
    long long fresh = heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    EXPECT_EQ(fresh, ids[share - 1]);
    // The item of the id given back holds the new object.
    for (size_t i = 0; i < objects; i++) {
        bool emptied = i < share - 1;
        ASSERT_EQ(heap.getIds().getAllocItem(ids[i])->classData == nullptr, emptied) << "object " << i;
    }
    EXPECT_EQ(heap.getNumNonArrays(), static_cast<int>(objects - share + 1));
    // A free queued now comes after the ones left.
    EXPECT_TRUE(heap.queueObjectFree(fresh));
    int arrays, nonArrays, freed, created;
    heap.getTelemetryData(&arrays, &nonArrays, &freed, &created);
    EXPECT_EQ(nonArrays, 0);
    EXPECT_EQ(freed, static_cast<int>(objects + 1));
    // Every id came back: the next one is the last freed.
    EXPECT_EQ(heap.recordAllocation(makeNode, 24, 2, &cls, 0), fresh);
}

TEST_F(HeapRecordingTest, QueuedFreesAreAppliedInOrderBeforeAnyoneReadsAndOnlyThenGiveTheirIdsBack)
{
    profiling.recordingType = 3;
    long long a = heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    long long b = heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    long long c = heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    EXPECT_GT(heapUsage(0).size(), 3u);
    // Tags of no item (tag 1, classes' tags above the ranges) are dropped.
    for (long long tag : {a, 1LL, c, 4294967306LL, b})
        EXPECT_TRUE(heap.queueObjectFree(tag));
    // Queued, not applied: the items still hold their objects.
    EXPECT_EQ(heap.getIds().getAllocItem(a)->classData, &cls);
    EXPECT_EQ(heap.getIds().getAllocItem(c)->classData, &g_nonInstanceClassData[8]);
    EXPECT_EQ(heapUsage(0), Wire()
                                .byte(1).u2(8).id(nullptr).jlong(0).jlong(0)
                                .byte(1).u2(2).id(&cls).jlong(0).jlong(0)
                                .byte(0)
                                .byte(1).u2(8).id(nullptr).jlong(1).jlong(40)
                                .byte(1).u2(2).id(&cls).jlong(2).jlong(48)
                                .byte(0)
                                .byte(0)
                                .b);
    EXPECT_EQ(renderAllocTree(heap.getLiveTree()), "root 0/0");
    EXPECT_EQ(renderAllocTree(heap.getCollectedTree()), "root 88/3 {main 88/3 {make:7 48/2}}");
    EXPECT_EQ(renderAllocTree(heap.getHeapItemClass(&cls, 1)->getTree()), "root 48/2 {main 48/2 {make:7 48/2}}");
    EXPECT_EQ(heap.getIds().getAllocItem(a)->classData, nullptr);
    // a went first, then b: b's id comes back first.
    EXPECT_EQ(heap.recordAllocation(makeNode, 24, 2, &cls, 0), b);
    EXPECT_EQ(heap.recordAllocation(makeNode, 24, 2, &cls, 0), a);

    // A recording drains before it takes an id; the telemetry counts the frees.
    heap.queueObjectFree(a);
    EXPECT_EQ(heap.recordAllocation(mainNode, 24, 2, &cls, 0), a);
    int arrays, nonArrays, freed, created;
    heap.queueObjectFree(b);
    heap.getTelemetryData(&arrays, &nonArrays, &freed, &created);
    EXPECT_EQ(arrays, 0);
    EXPECT_EQ(nonArrays, 1);
    EXPECT_EQ(freed, 5);
    EXPECT_EQ(created, 6);

    // A free queued before a reset is applied to the data it was counted in.
    heap.queueObjectFree(a);
    heap.resetData();
    heap.getTelemetryData(&arrays, &nonArrays, &freed, &created);
    EXPECT_EQ(nonArrays, 0);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(heap.recordAllocation(mainNode, 24, 2, &cls, 0), a);
}

TEST_F(HeapRecordingTest, LiveAndCollectedTreesFollowTheAllocatingPaths)
{
    long long a = heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    long long c = heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    heap.recordAllocation(nullptr, 16, 2, &other, 0); // no node: counted, in no tree
    EXPECT_EQ(renderAllocTree(heap.getLiveTree()), "root 88/3 {main 88/3 {make:7 48/2}}");
    heap.handleObjectFree(c);
    heap.handleObjectFree(a);
    EXPECT_EQ(renderAllocTree(heap.getLiveTree()), "root 24/1 {main 24/1 {make:7 24/1}}");
    EXPECT_EQ(renderAllocTree(heap.getCollectedTree()), "root 64/2 {main 64/2 {make:7 24/1}}");
    // The thread's tree may go: the items keep their paths.
    threadRoot->freeAll(&threadPool);
    threadRoot = threadPool.getInstance(false);
    threadRoot->initialize(nullptr, nullptr, nullptr, 0);
    heap.handleObjectFree(-11);
    EXPECT_EQ(renderAllocTree(heap.getLiveTree()), "root 0/0");
    EXPECT_EQ(renderAllocTree(heap.getCollectedTree()), "root 88/3 {main 88/3 {make:7 48/2}}");
}

TEST_F(HeapRecordingTest, ObjectsCountedInLaterTakeThePathTheirThreadWasOn)
{
    // A path as the hooks' queue keeps it: the deepest step first.
    HeapProfilingSession::PathStep path[] = {{makeNode->getMethod(), 7}, {mainNode->getMethod(), 0}};
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    long long a = heap.recordAllocationOnPath(path, 2, 24, 2, &cls, 0);
    heap.recordAllocationOnPath(path + 1, 1, 40, 8, nullptr, 0);
    // Made while recording was on, counted in after it went off; no path: in no tree.
    heap.setAllocRecord(false, false);
    heap.recordAllocationOnPath(path, 0, 16, 2, &other, 0);
    EXPECT_EQ(renderAllocTree(heap.getLiveTree()), "root 88/3 {main 88/3 {make:7 48/2}}");
    EXPECT_EQ(heap.getNumNonArrays(), 3);
    EXPECT_EQ(heap.getNumArrays(), 1);
    // One path for the items, however they came.
    EXPECT_EQ(renderAllocTree(heap.getBacktraceRoot()), "root 0/0 {main 0/0 {make:7 0/0}}");
    heap.handleObjectFree(a);
    EXPECT_EQ(renderAllocTree(heap.getLiveTree()), "root 64/2 {main 64/2 {make:7 24/1}}");
    EXPECT_EQ(renderAllocTree(heap.getCollectedTree()), "root 24/1 {main 24/1 {make:7 24/1}}");
}

TEST_F(HeapRecordingTest, RemovingAnAbsentPathLeavesTheTreeUnchanged)
{
    InstancePool<CallStackTree> pool;
    CallStackTree *root = pool.getInstance(false);
    root->initialize(nullptr, nullptr, nullptr, 0);
    HeapProfilingSession::updateAllocationTree(makeNode, 8, root, false, &pool);
    CallStackTree *elsewhere = mainNode->addChild(method("elsewhere"), 0, &threadPool);
    HeapProfilingSession::updateAllocationTree(elsewhere, 8, root, true, &pool);
    HeapProfilingSession::updateAllocationTree(reinterpret_cast<CallStackTree *>(1), 8, root, false, &pool);
    HeapProfilingSession::updateAllocationTree(threadRoot, 8, root, false, &pool);
    EXPECT_EQ(renderAllocTree(root), "root 8/1 {main 8/1 {make:7 8/1}}");
    root->freeAll(&pool);
}

TEST_F(HeapRecordingTest, TypeThreeKeepsTreesPerClassAndArrayType)
{
    profiling.recordingType = 3;
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    long long arr = heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    EXPECT_EQ(renderAllocTree(heap.getHeapItemClass(&cls, 0)->getTree()), "root 24/1 {main 24/1 {make:7 24/1}}");
    EXPECT_EQ(renderAllocTree(heap.getArrayItemClass(8, 0)->getTree()), "root 40/1 {main 40/1}");
    heap.handleObjectFree(arr);
    EXPECT_EQ(renderAllocTree(heap.getArrayItemClass(8, 0)->getTree()), "root 0/0");
    EXPECT_EQ(renderAllocTree(heap.getArrayItemClass(8, 1)->getTree()), "root 40/1 {main 40/1}");
}

// The request of commands 24 and 51.
// The front end's selection tree: one first-level node per (method, line),
// in call-tree form with the leading byte that announces it.
Wire selectionOf(std::vector<std::pair<const void *, int>> nodes)
{
    Wire w;
    w.byte(1);
    for (const auto &n : nodes)
        w.byte(1).byte(0).id(n.first).u2(n.second);
    return w.byte(0).id(nullptr).u2(0);
}

Wire allocationRequest(int recompute, int level, int kind, std::vector<std::pair<int, const void *>> types = {},
                       const std::string &prefix = "", const Wire &selection = Wire().byte(0))
{
    Wire w;
    w.byte(recompute).u4(static_cast<uint32_t>(level)).u4(static_cast<uint32_t>(kind));
    w.b.insert(w.b.end(), selection.b.begin(), selection.b.end());
    w.u2(0).byte(0);
    w.u4(static_cast<uint32_t>(types.size()));
    for (const auto &t : types)
        w.u2(t.first).id(t.second);
    return w.str(prefix);
}

std::vector<unsigned char> run(void (HeapProfilingSession::*handler)(DataReader *, DataWriter *), HeapProfilingSession &heap,
                               const Wire &request)
{
    std::vector<char> bytes(request.b.begin(), request.b.end());
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    CharVectorDataWriter w;
    (heap.*handler)(&reader, &w);
    return bytesOf(w);
}

TEST_F(HeapRecordingTest, AllocationUpdateSendsTheSelectedTreeAndExpandsItsNodes)
{
    // An expansion before any update answers byte 0.
    EXPECT_EQ(run(&HeapProfilingSession::handleCmdExpandAllocationNode, heap, Wire().u4(10000).u4(0).u2(0)), Wire().byte(0).b);
    long long a = heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    heap.handleObjectFree(a);
    MethodDesc *mainMethod = mainNode->getMethod();
    MethodDesc *makeMethod = makeNode->getMethod();
    struct Case {
        int kind;
        std::string expected;
    } cases[] = {{1, "main 40/1"}, {2, "main 24/1 {make:7 24/1}"}, {3, "main 64/2 {make:7 24/1}"}};
    for (const Case &c : cases) {
        std::vector<unsigned char> reply =
            run(&HeapProfilingSession::handleCmdAllocationUpdate, heap, allocationRequest(1, 0, c.kind).u4(10000).u4(0));
        EXPECT_GT(reply.size(), 4u) << c.kind;
        // Expanding the first-level node gives its subtree as the front end saw it.
        std::vector<unsigned char> node = run(&HeapProfilingSession::handleCmdExpandAllocationNode, heap,
                                              Wire().u4(10000).u4(0).u2(1).id(mainMethod).u2(0));
        EXPECT_NE(node, Wire().byte(0).b) << c.kind;
        std::vector<unsigned char> missing = run(&HeapProfilingSession::handleCmdExpandAllocationNode, heap,
                                                 Wire().u4(10000).u4(0).u2(1).id(makeMethod).u2(7));
        EXPECT_EQ(missing, Wire().byte(0).b) << c.kind;
    }
}

TEST_F(HeapRecordingTest, TheThresholdLeavesOutNodesOfAtMostThatManyBytes)
{
    // main 64 bytes in 2 objects {make:7 24 bytes in 1}.
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    const void *main = mainNode->getMethod();
    const void *make = makeNode->getMethod();
    Wire makeEntry = Wire().byte(1).trailer(make, 7, 24, 1);
    Wire mainAlone = Wire().byte(1).trailer(main, 64, 2);
    Wire mainWithMake = Wire().byte(1);
    mainWithMake.b.insert(mainWithMake.b.end(), makeEntry.b.begin(), makeEntry.b.end());
    mainWithMake.trailer(main, 64, 2);
    auto underRoot = [](const Wire &children) {
        Wire w = Wire().byte(1);
        w.b.insert(w.b.end(), children.b.begin(), children.b.end());
        return w.trailer(nullptr, 0, 0).u4(0); // no selected path
    };
    const struct {
        uint32_t threshold;
        Wire tree;         // command 24
        Wire expandedMain; // command 25 on main
        Wire hotspotMake;  // command 52 on the hotspot make with its caller main
    } cases[] = {
        {0, underRoot(mainWithMake), mainWithMake, Wire().byte(1).byte(1).trailer(main, 24, 1).trailer(make, 24, 1)},
        {30, underRoot(mainAlone), mainAlone, Wire().byte(1).trailer(make, 24, 1)},
        {64, underRoot(Wire()), mainAlone, Wire().byte(1).trailer(make, 24, 1)},
        {1024, underRoot(Wire()), mainAlone, Wire().byte(1).trailer(make, 24, 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.threshold);
        expectPrefix(run(&HeapProfilingSession::handleCmdAllocationUpdate, heap, allocationRequest(1, 0, 1).u4(10000).u4(c.threshold)),
                     c.tree);
        EXPECT_EQ(run(&HeapProfilingSession::handleCmdExpandAllocationNode, heap, Wire().u4(10000).u4(c.threshold).u2(1).id(main).u2(0)),
                  c.expandedMain.b);
        run(&HeapProfilingSession::handleCmdAllocationHotspotTreeUpdate, heap, allocationRequest(1, 0, 1).byte(0).byte(0));
        EXPECT_EQ(run(&HeapProfilingSession::handleCmdExpandAllocationHotspotNode, heap,
                      Wire().u4(10000).u4(c.threshold).u2(1).id(make).u2(0)),
                  c.hotspotMake.b);
    }
}

TEST_F(HeapRecordingTest, AChangeOfLevelKeepsTheAllocationsTheFrontEndHadSelected)
{
    // main, make of app/Thing; fill, spin of app/Other:
    // main 194/4 {make:7 124/2 {fill:3 100/1}, spin:5 30/1}. At class level
    // Thing 194/4 {Other 130/2}: Thing gathers main and make, Other gathers
    // fill and spin, of which fill allocated more.
    LevelTreeMethods tree(&cls, &other, &classes);
    MethodDesc *fill = tree.fill, *spin = tree.spin;
    heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    heap.recordAllocation(makeNode->addChild(fill, 3, &threadPool), 100, 2, &other, 0);
    heap.recordAllocation(mainNode->addChild(spin, 5, &threadPool), 30, 2, &other, 0);
    uint64_t main = idOf(mainNode->getMethod()), make = idOf(makeNode->getMethod());

    auto ask = [&](uint32_t level, const ViewPath &path) {
        Wire request;
        request.byte(1).u4(level).u4(1).byte(0).u2(static_cast<int>(path.size()));
        for (const auto &step : path)
            request.id(reinterpret_cast<const void *>(static_cast<uintptr_t>(step.first))).u2(step.second);
        request.byte(0).u4(0).str("").u4(10000).u4(0);
        std::vector<unsigned char> bytes = run(&HeapProfilingSession::handleCmdAllocationUpdate, heap, request);
        Registry registry;
        AllocationTreeReply reply;
        EXPECT_TRUE(HeapView::readAllocationTreeReply(std::vector<uint8_t>(bytes.begin(), bytes.end()), sizeof(void *), &registry, &reply));
        return reply;
    };
    ASSERT_NO_FATAL_FAILURE(expectSelectionAcrossLevels(
        ask, {main, make, idOf(fill), idOf(spin), idOf(&tree.classThing), idOf(&tree.classOther)}));
    // Without recompute the selection of the last request stays, merged at the new level.
    AllocationTreeReply methods = ask(0, {});
    Wire kept;
    kept.byte(0).u4(1).u4(2).byte(0).u2(2).id(mainNode->getMethod()).u2(0).id(makeNode->getMethod()).u2(7);
    kept.byte(0).u4(0).str("").u4(10000).u4(0);
    std::vector<unsigned char> bytes = run(&HeapProfilingSession::handleCmdAllocationUpdate, heap, kept);
    Registry registry;
    AllocationTreeReply byClass;
    ASSERT_TRUE(HeapView::readAllocationTreeReply(std::vector<uint8_t>(bytes.begin(), bytes.end()), sizeof(void *), &registry, &byClass));
    ASSERT_NE(byClass.root, nullptr);
    ASSERT_EQ(byClass.root->children.size(), 1u);
    EXPECT_EQ(byClass.root->children[0]->method, idOf(&tree.classThing));
    EXPECT_EQ(byClass.root->children[0]->value, 194);
    EXPECT_EQ(byClass.selectedPath, (ViewPath{{idOf(&tree.classThing), 0}}));
}

TEST_F(HeapRecordingTest, RecordingTypeOneWithCollectedObjectsSendsAnEmptyTree)
{
    profiling.recordingType = 1;
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    std::vector<unsigned char> reply =
        run(&HeapProfilingSession::handleCmdAllocationUpdate, heap, allocationRequest(1, 0, 2).u4(10000).u4(0));
    std::vector<unsigned char> empty =
        run(&HeapProfilingSession::handleCmdAllocationUpdate, heap, allocationRequest(1, 0, 2).u4(10000).u4(0));
    EXPECT_EQ(reply, empty);
    EXPECT_EQ(renderAllocTree(heap.getLiveTree()), "root 0/0");
}

TEST_F(HeapRecordingTest, HotspotsSumSelfAllocationsAndExpandOne)
{
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    // Without a view tree: byte 0, JLong 0.
    EXPECT_EQ(run(&HeapProfilingSession::handleCmdExpandAllocationHotspotNode, heap, Wire().u4(10000).u4(0).u2(0)),
              std::vector<unsigned char>());
    std::vector<unsigned char> reply = run(&HeapProfilingSession::handleCmdAllocationHotspotTreeUpdate, heap,
                                           allocationRequest(1, 0, 1).byte(0).byte(0));
    Wire expected;
    expected.byte(1)
        .byte(1).byte(2).byte(0).id(makeNode->getMethod()).u2(0).jlong(48).u4(2)
        .byte(1).byte(2).byte(0).id(mainNode->getMethod()).u2(0).jlong(40).u4(1)
        .byte(0).id(nullptr).u2(0).jlong(0).u4(0)
        .jlong(88);
    expectPrefix(reply, expected);
    std::vector<unsigned char> expanded = run(&HeapProfilingSession::handleCmdExpandAllocationHotspotNode, heap,
                                              Wire().u4(10000).u4(0).u2(1).id(makeNode->getMethod()).u2(0));
    EXPECT_NE(expanded, Wire().byte(0).b);
    EXPECT_EQ(run(&HeapProfilingSession::handleCmdExpandAllocationHotspotNode, heap,
                  Wire().u4(10000).u4(0).u2(1).id(&cls).u2(0)),
              Wire().byte(0).b);
}

TEST_F(HeapRecordingTest, AHotspotTheFrontEndHasOpenedComesWithItsBackTraces)
{
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    heap.recordAllocation(makeNode, 24, 2, &cls, 0);
    heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    MethodDesc *make = makeNode->getMethod();
    MethodDesc *main = mainNode->getMethod();
    // make allocated 48 bytes in 2 objects, all called from main; main 40 in 1.
    Wire makeClosed = Wire().byte(1).byte(2).byte(0).id(make).u2(0).jlong(48).u4(2);
    Wire makeOpen = Wire().byte(1).byte(1).trailer(main, 0, 48, 2).trailer(make, 0, 48, 2);
    Wire mainClosed = Wire().byte(1).byte(2).byte(0).id(main).u2(0).jlong(40).u4(1);
    Wire mainOpen = Wire().byte(1).trailer(main, 0, 40, 1); // no callers
    struct Case {
        const char *name;
        int recompute;
        Wire selection;
        const Wire &makeRow, &mainRow;
    } cases[] = {
        {"nothing opened", 1, Wire().byte(0), makeClosed, mainClosed},
        {"make opened", 1, selectionOf({{make, 0}}), makeOpen, mainClosed},
        {"kept tree, nothing opened", 0, Wire().byte(0), makeClosed, mainClosed},
        {"kept tree, make opened", 0, selectionOf({{make, 0}}), makeOpen, mainClosed},
        {"make at another line", 1, selectionOf({{make, 7}}), makeClosed, mainClosed},
        {"both opened", 1, selectionOf({{main, 0}, {make, 0}}), makeOpen, mainOpen},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> reply = run(&HeapProfilingSession::handleCmdAllocationHotspotTreeUpdate, heap,
                                               allocationRequest(c.recompute, 0, 1, {}, "", c.selection).byte(0).byte(0));
        Wire expected = Wire().byte(1);
        expected.b.insert(expected.b.end(), c.makeRow.b.begin(), c.makeRow.b.end());
        expected.b.insert(expected.b.end(), c.mainRow.b.begin(), c.mainRow.b.end());
        expected.byte(0).id(nullptr).u2(0).jlong(0).u4(0).jlong(88);
        expectPrefix(reply, expected);
    }
}

TEST_F(HeapRecordingTest, HeapSectionReadsBackAsWritten)
{
    heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    heap.recordAllocation(mainNode, 40, 8, nullptr, 0);
    long long gone = heap.recordAllocation(makeNode, 16, 11, nullptr, 0);
    heap.handleObjectFree(gone);
    CharVectorDataWriter w;
    heap.write(&w, false);
    std::vector<unsigned char> written = bytesOf(w);
    // Set 0: the int arrays with their tree; set 1: the double array; set 2 empty without a VM.
    Wire setZeroStart;
    setZeroStart.byte(1).u2(8).id(nullptr).jlong(2).jlong(80).byte(1);
    expectPrefix(written, setZeroStart);

    // IDs were read untranslated: the loaded session writes the same section.
    EXPECT_EQ(readAndWriteAgain(written), written);
}

// An object array recorded without its array class (the VM named only its
// element class) counts with the object arrays, live and collected, and a
// loaded snapshot keeps both counts.
TEST_F(HeapRecordingTest, ObjectArraysWithoutTheirClassReadBackAsWritten)
{
    heap.recordAllocation(mainNode, 80, 3, nullptr, 0);
    long long gone = heap.recordAllocation(makeNode, 48, 3, nullptr, 0);
    heap.handleObjectFree(gone);
    CharVectorDataWriter w;
    heap.write(&w, false);
    std::vector<unsigned char> written = bytesOf(w);
    Wire setZeroStart;
    setZeroStart.byte(1).u2(3).id(nullptr).jlong(1).jlong(80);
    expectPrefix(written, setZeroStart);

    EXPECT_EQ(readAndWriteAgain(written), written);
}

// A heap section of a session that built live-object trees from the heap:
// no lists, the live objects (node, class, type, size), no tree copies.
Wire liveOnlySection(const void *make, const void *main, const void *cls, const void *other)
{
    Wire w;
    w.byte(0).byte(0).byte(0).byte(1);
    w.byte(1).id(make).id(cls).u2(2).u4(24);
    w.byte(1).id(make).id(cls).u2(2).u4(24);
    w.byte(1).id(main).id(nullptr).u2(8).u4(40);
    w.byte(1).id(nullptr).id(other).u2(2).u4(99); // no allocation path: in no tree
    return w.byte(0).byte(0).byte(0);
}

TEST_F(HeapRecordingTest, LiveObjectsOfALoadedSnapshotWaitInAPrivateFileAndBuildLiveOnlyTrees)
{
    std::string dir = testing::TempDir() + "liveonly" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    setenv("TMPDIR", dir.c_str(), 1);
    Wire section = liveOnlySection(makeNode, mainNode, &cls, &other);
    std::vector<char> bytes(section.b.begin(), section.b.end());
    TypedSession loaded;
    loaded.recordingType = 1;
    ClassProfilingSession loadedClasses(&loaded);
    {
        HeapProfilingSession into(&loaded, &loadedClasses);
        ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
        reader.enableIDUpdate(false, 8);
        ASSERT_TRUE(into.read(&reader, 36, false));
        const HeapLiveOnlyFile &file = into.getLiveOnlyFile();
        EXPECT_EQ(file.getCount(), 4);
        ASSERT_EQ(file.getPath().rfind(dir + "/ovr", 0), 0u) << file.getPath();
        struct stat st;
        ASSERT_EQ(stat(file.getPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 4 * 24);
        // A record: node, class, U2 type, two bytes 0, U4 size, in host order.
        std::vector<unsigned char> stored(24);
        FILE *f = fopen(file.getPath().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fread(stored.data(), 1, 24, f), 24u);
        fclose(f);
        Wire first;
        first.id(makeNode).id(&cls).byte(2).byte(0).byte(0).byte(0).byte(24).byte(0).byte(0).byte(0);
        EXPECT_EQ(stored, first.b);

        struct Case {
            const char *what;
            Wire request;
            Wire hotspots;
        } cases[] = {
            {"every object", allocationRequest(1, 0, 1),
             Wire().byte(1).byte(1).byte(2).byte(0).id(makeNode->getMethod()).u2(0).jlong(48).u4(2)
                 .byte(1).byte(2).byte(0).id(mainNode->getMethod()).u2(0).jlong(40).u4(1)
                 .byte(0).id(nullptr).u2(0).jlong(0).u4(0).jlong(88)},
            {"the class", allocationRequest(1, 0, 1, {{2, &cls}}),
             Wire().byte(1).byte(1).byte(2).byte(0).id(makeNode->getMethod()).u2(0).jlong(48).u4(2)
                 .byte(0).id(nullptr).u2(0).jlong(0).u4(0).jlong(48)},
            {"int arrays", allocationRequest(1, 0, 1, {{8, nullptr}}),
             Wire().byte(1).byte(1).byte(2).byte(0).id(mainNode->getMethod()).u2(0).jlong(40).u4(1)
                 .byte(0).id(nullptr).u2(0).jlong(0).u4(0).jlong(40)},
            {"a prefix", allocationRequest(1, 0, 1, {}, "app/Th"),
             Wire().byte(1).byte(1).byte(2).byte(0).id(makeNode->getMethod()).u2(0).jlong(48).u4(2)
                 .byte(0).id(nullptr).u2(0).jlong(0).u4(0).jlong(48)},
            {"collected objects", allocationRequest(1, 0, 2), Wire().byte(1).byte(0).id(nullptr).u2(0).jlong(0).u4(0).jlong(0)},
        };
        for (Case &c : cases) {
            SCOPED_TRACE(c.what);
            expectPrefix(run(&HeapProfilingSession::handleCmdAllocationHotspotTreeUpdate, into, c.request.byte(0).byte(0)), c.hotspots);
        }
    }
    // Nothing is left behind.
    EXPECT_EQ(system(("rmdir '" + dir + "'").c_str()), 0) << "the file went with its session";

    // Without a place for the file the records are read past, logged, and no tree has them.
    setenv("TMPDIR", (dir + "/missing").c_str(), 1);
    HeapProfilingSession nowhere(&loaded, &loadedClasses);
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    reader.enableIDUpdate(false, 8);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(nowhere.read(&reader, 36, false));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Could not get temp file name. Please check your TMP and TMPDIR environment variables."), std::string::npos) << log;
    EXPECT_EQ(nowhere.getLiveOnlyFile().getCount(), 0);
    expectPrefix(run(&HeapProfilingSession::handleCmdAllocationHotspotTreeUpdate, nowhere, allocationRequest(1, 0, 1).byte(0).byte(0)),
                 Wire().byte(1).byte(0).id(nullptr).u2(0).jlong(0).u4(0).jlong(0));
    unsetenv("TMPDIR");
}

} // namespace
