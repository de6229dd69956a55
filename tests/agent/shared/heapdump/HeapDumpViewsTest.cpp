// The allocation views of a heap dump over the backtrace tree: the tree
// with the dump's totals (command 13) and its nodes (20), the hotspots (53)
// and their back traces (78), the backtrace nodes of selected paths and
// hotspots (21); sizes of 2 GiB and more keep all their bits; node IDs the
// agent does not know are skipped.
#include <gtest/gtest.h>

#include <functional>

#include "ByteArrayDataReader.h"
#include "CallTreeView.h"
#include "HeapDumpViews.h"
#include "HeapProfilingSession.h"
#include "HeapView.h"
#include "AllocationLevelCases.h"
#include "ProfilingTestSupport.h"
#include "Registry.h"

namespace {

class HeapDumpViewsTest : public testing::Test {
protected:
    // cls, other and heap take the addresses of profiling and classes, so those two fields must
    // stay declared above them.
    HeapDumpViewsTest() : cls("app/Thing", &classes), other("app/Other", &classes), heap(&profiling, &classes)
    {
        threadRoot = threadPool.getInstance(false);
        threadRoot->initialize(nullptr, nullptr, nullptr, 0);
        mainMethod = method("main");
        makeMethod = method("make");
        mainNode = threadRoot->addChild(mainMethod, 0, &threadPool);
        // The 7 is the line of make under main; it comes back as the line of that node and as the
        // second half of a path step.
        makeNode = mainNode->addChild(makeMethod, 7, &threadPool);
        heap.setChrono(false);
        heap.setAllocRecord(true, true);
        // One allocation at each place gives the backtrace tree its nodes.
        mainBacktrace = heap.getIds().getAllocItem(heap.recordAllocation(mainNode, 40, 8, nullptr, 0))->node;
        // The main allocation has no class and the make allocation has class cls; the item's node
        // is the backtrace tree node, not the thread node.
        makeBacktrace = heap.getIds().getAllocItem(heap.recordAllocation(makeNode, 24, 2, &cls, 0))->node;
        CharVectorDataWriter discard;
        // The class and method descriptions are written once, into a writer that is then dropped,
        // before any handler runs.
        classes.writeClassDescriptions(&discard, true);
        classes.writeMethodDescriptions(&discard, true);
    }
    // The thread tree's nodes go back to threadPool, which is declared before threadRoot and
    // outlives this body.
    ~HeapDumpViewsTest() override { threadRoot->freeAll(&threadPool); }

    MethodDesc *method(const char *name)
    {
        MethodDesc *m = new MethodDesc(&cls, name, -1, "()V", -1, &classes, cls.getClassName());
        classes.addMethodDesc(m);
        return m;
    }

    // Node data: the make node with 6 GiB in 2 objects, the main node with
    // 40 bytes in 1, and a node nobody knows.
    Wire nodeData()
    {
        // The node data is a count, then per node its id, its byte total as a jlong and its object
        // count. 3 << 31 is 6,442,450,944 bytes, which needs more than 32 bits. The third id
        // matches no backtrace node, so its 99 bytes and 9 objects must not reach any total.
        return Wire().u4(3).id(makeBacktrace).jlong(3LL << 31).u4(2).id(mainBacktrace).jlong(40).u4(1)
            .id(reinterpret_cast<void *>(0xDEAD0)).jlong(99).u4(9);
    }

    // The request is copied into a char buffer for the reader, and whatever the handler writes
    // becomes the returned bytes.
    std::vector<unsigned char> run(const std::function<void(DataReader *, DataWriter *)> &handler, const Wire &request)
    {
        std::vector<char> bytes(request.b.begin(), request.b.end());
        ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
        CharVectorDataWriter w;
        handler(&reader, &w);
        return bytesOf(w);
    }

    std::vector<unsigned char> allocations(const Wire &request)
    {
        return run([&](DataReader *r, DataWriter *w) { views.handleCmdDumpAllocations(context(), r, w); }, request);
    }
    std::vector<unsigned char> expand(const Wire &request)
    {
        return run([&](DataReader *r, DataWriter *w) { views.handleCmdExpandDumpAllocationNode(r, w); }, request);
    }
    std::vector<unsigned char> hotspots(const Wire &request)
    {
        return run([&](DataReader *r, DataWriter *w) { views.handleCmdDumpAllocationHotspots(context(), r, w); }, request);
    }
    std::vector<unsigned char> expandHotspot(const Wire &request)
    {
        return run([&](DataReader *r, DataWriter *w) { views.handleCmdExpandDumpAllocationHotspot(r, w); }, request);
    }
    std::vector<unsigned char> dataSet(const Wire &request)
    {
        return run([&](DataReader *r, DataWriter *w) { views.handleCmdCreateDataSet(context(), r, w); }, request);
    }
    HeapDumpViews::Context context() { return {&profiling, &heap, &classes}; }

    ProfilingSession profiling;
    ClassProfilingSession classes{&profiling};
    ClassData cls;
    ClassData other;
    HeapProfilingSession heap;
    InstancePool<CallStackTree> threadPool;
    CallStackTree *threadRoot;
    MethodDesc *mainMethod;
    MethodDesc *makeMethod;
    CallStackTree *mainNode;
    CallStackTree *makeNode;
    CallStackTree *mainBacktrace;
    CallStackTree *makeBacktrace;
    // One views object serves every call of a test, so expand and data-set requests work on the
    // tree that the last allocations call built.
    HeapDumpViews views;
};

TEST_F(HeapDumpViewsTest, AllocationTreeCarriesTheDumpsTotalsWithAllSixtyFourBits)
{
    ASSERT_NE(mainBacktrace, nullptr);
    ASSERT_NE(makeBacktrace, nullptr);
    // Level 0, unlimited depth, threshold 0, no selection tree, the path main > make.
    Wire request = nodeData();
    // After the node data come the level, the depth, the threshold, a 0 byte for no selection tree
    // and then a path of two (method, line) steps.
    request.u4(0).u4(10000).u4(0).byte(0).u2(2).id(mainMethod).u2(0).id(makeMethod).u2(7);
    std::vector<unsigned char> reply = allocations(request);
    Registry registry;
    AllocationTreeReply tree;
    // The reply is decoded with 8-byte ids.
    ASSERT_TRUE(HeapView::readAllocationTreeReply(std::vector<uint8_t>(reply.begin(), reply.end()), 8, &registry, &tree));
    ASSERT_NE(tree.root, nullptr);
    ASSERT_EQ(tree.root->children.size(), 1u);
    const ViewNode &main = *tree.root->children[0];
    EXPECT_EQ(main.method, reinterpret_cast<uintptr_t>(mainMethod));
    // main gathers its own 40 bytes and make's bytes, 6,442,450,944 + 40 = 6,442,450,984, and its
    // object count is 1 + 2 = 3.
    EXPECT_EQ(main.value, (3LL << 31) + 40);
    EXPECT_EQ(main.count, 3u);
    ASSERT_EQ(main.children.size(), 1u);
    EXPECT_EQ(main.children[0]->method, reinterpret_cast<uintptr_t>(makeMethod));
    EXPECT_EQ(main.children[0]->line, 7);
    EXPECT_EQ(main.children[0]->value, 3LL << 31);
    EXPECT_EQ(main.children[0]->count, 2u);
    EXPECT_EQ(tree.selectedPath, (std::vector<std::pair<uint64_t, uint16_t>>{
                                     {reinterpret_cast<uintptr_t>(mainMethod), 0}, {reinterpret_cast<uintptr_t>(makeMethod), 7}}));

    // Nodes of that tree by their paths; a path that is not there gives byte 0.
    std::vector<unsigned char> node = expand(Wire().u4(10000).u4(0).u2(1).id(mainMethod).u2(0));
    ASSERT_FALSE(node.empty());
    EXPECT_EQ(node[0], 1);
    // make has no node at the top level, only under main, so this path finds nothing.
    EXPECT_EQ(expand(Wire().u4(10000).u4(0).u2(1).id(makeMethod).u2(7)), Wire().byte(0).b);

    // A request cut short: an empty tree, no path, the descriptions.
    EXPECT_EQ(allocations(Wire().u4(1).id(makeBacktrace)), Wire().byte(0).u4(0).byte(0).byte(0).b);
}

// A node whose bytes are at most the threshold is left out of the tree. With a threshold of 30,
// make (24 bytes) drops out and main (64 bytes) stays. With 64, main itself is dropped from the
// tree, yet expanding main still returns it without children.
TEST_F(HeapDumpViewsTest, TheThresholdLeavesOutNodesOfAtMostThatManyBytes)
{
    // main 64 bytes in 2 objects {make:7 24 bytes in 1}.
    Wire data = Wire().u4(2).id(makeBacktrace).jlong(24).u4(1).id(mainBacktrace).jlong(40).u4(1);
    Wire mainAlone = Wire().byte(1).trailer(mainMethod, 64, 2);
    // The bytes nest: each node opens with byte 1, its children come next, and its own trailer
    // comes last, so make's trailer comes before main's.
    Wire mainWithMake = Wire().byte(1).byte(1).trailer(makeMethod, 7, 24, 1).trailer(mainMethod, 64, 2);
    // The root holds the totals of the whole dump.
    auto underRoot = [](const Wire &children) {
        Wire w = Wire().byte(1);
        w.b.insert(w.b.end(), children.b.begin(), children.b.end());
        // The root's trailer has no method and carries the dump's totals, 24 + 40 = 64 bytes in 2
        // objects.
        return w.trailer(nullptr, 64, 2).u4(0); // no selected path
    };
    const struct {
        uint32_t threshold;
        Wire tree;         // command 13
        Wire expandedMain; // command 20 on main
    } cases[] = {
        {0, underRoot(mainWithMake), mainWithMake},
        {30, underRoot(mainAlone), mainAlone},
        {64, underRoot(Wire()), mainAlone},
        {1024, underRoot(Wire()), mainAlone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.threshold);
        Wire request = data;
        request.u4(0).u4(10000).u4(c.threshold).byte(0).u2(0);
        // Only the start is compared, because the reply goes on after the tree.
        expectPrefix(allocations(request), c.tree);
        EXPECT_EQ(expand(Wire().u4(10000).u4(c.threshold).u2(1).id(mainMethod).u2(0)), c.expandedMain.b);
    }
}

TEST_F(HeapDumpViewsTest, AChangeOfLevelKeepsTheAllocationsTheFrontEndHadSelected)
{
    // main, make of app/Thing; fill, spin of app/Other, with the dump's totals
    // main 194/4 {make:7 124/2 {fill:3 100/1}, spin:5 30/1}. At class level
    // Thing 194/4 {Other 130/2}: Thing gathers main and make, Other gathers
    // fill and spin, of which fill's objects are larger.
    LevelTreeMethods tree(&cls, &other, &classes);
    MethodDesc *fill = tree.fill, *spin = tree.spin;
    CallStackTree *fillBacktrace =
        heap.getIds().getAllocItem(heap.recordAllocation(makeNode->addChild(fill, 3, &threadPool), 8, 2, &other, 0))->node;
    CallStackTree *spinBacktrace =
        heap.getIds().getAllocItem(heap.recordAllocation(mainNode->addChild(spin, 5, &threadPool), 8, 2, &other, 0))->node;
    // The totals come from these dump sizes, not from the recorded allocations. For example,
    // Other's 130 is 100 from fill plus 30 from spin.
    Wire data = Wire().u4(4).id(mainBacktrace).jlong(40).u4(1).id(makeBacktrace).jlong(24).u4(1).id(fillBacktrace).jlong(100).u4(1)
                    .id(spinBacktrace).jlong(30).u4(1);
    uint64_t main = idOf(mainMethod), make = idOf(makeMethod);

    auto ask = [&](uint32_t level, const ViewPath &path) {
        Wire request = data;
        request.u4(level).u4(10000).u4(0).byte(0).u2(static_cast<int>(path.size()));
        for (const auto &step : path)
            request.id(reinterpret_cast<const void *>(static_cast<uintptr_t>(step.first))).u2(step.second);
        std::vector<unsigned char> bytes = allocations(request);
        Registry registry;
        AllocationTreeReply reply;
        // The decoding here uses the host's id size, which is how the handler writes the ids.
        EXPECT_TRUE(HeapView::readAllocationTreeReply(std::vector<uint8_t>(bytes.begin(), bytes.end()), sizeof(void *), &registry, &reply));
        return reply;
    };
    // ASSERT_NO_FATAL_FAILURE ends this test when an assertion inside the shared helper fails.
    ASSERT_NO_FATAL_FAILURE(expectSelectionAcrossLevels(
        ask, {main, make, idOf(fill), idOf(spin), idOf(&tree.classThing), idOf(&tree.classOther)}));
}

TEST_F(HeapDumpViewsTest, HotspotsAndTheirBackTraces)
{
    std::vector<unsigned char> reply = hotspots(nodeData().u4(0).byte(0));
    Wire expected;
    // The hotspots come in descending order of bytes, make with 6 GiB before main with 40. An
    // entry with no method and zeros ends the list, followed by the total of known bytes.
    expected.byte(1)
        .byte(1).byte(2).byte(0).id(makeMethod).u2(0).jlong(3LL << 31).u4(2)
        .byte(1).byte(2).byte(0).id(mainMethod).u2(0).jlong(40).u4(1)
        .byte(0).id(nullptr).u2(0).jlong(0).u4(0)
        .jlong((3LL << 31) + 40)
        .byte(0).byte(0);
    EXPECT_EQ(reply, expected.b);
    // make is a hotspot, so its back traces come back under a leading 1.
    std::vector<unsigned char> traces = expandHotspot(Wire().id(makeMethod));
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces[0], 1);
    // A method that is no hotspot, or a forged one: byte 0.
    EXPECT_EQ(expandHotspot(Wire().id(&cls)), Wire().byte(0).b);
    // An address that was never a method id has to be refused without being followed.
    EXPECT_EQ(expandHotspot(Wire().id(reinterpret_cast<void *>(0x1234))), Wire().byte(0).b);
}

TEST_F(HeapDumpViewsTest, DataSetsNameTheBacktraceNodesOfSelectedPathsAndHotspots)
{
    // This request builds the allocation tree, and the data-set paths below are resolved against
    // it.
    allocations(nodeData().u4(0).u4(10000).u4(0).byte(0).u2(0));
    const struct {
        const char *what;
        Wire request;
        Wire reply;
    } cases[] = {
        {"the make node alone", Wire().byte(4).u4(0).u2(1).byte(0).u2(2).id(mainMethod).u2(0).id(makeMethod).u2(7),
         Wire().byte(1).id(makeBacktrace).byte(0).byte(0)},
        {"main with its descendants", Wire().byte(4).u4(0).u2(1).byte(1).u2(1).id(mainMethod).u2(0),
         Wire().byte(1).id(mainBacktrace).byte(1).id(makeBacktrace).byte(0).byte(0)},
        {"a path that is not there", Wire().byte(4).u4(0).u2(1).byte(1).u2(1).id(makeMethod).u2(7),
         Wire().byte(0).byte(0)},
        {"the same node twice is named once",
         Wire().byte(4).u4(0).u2(2).byte(0).u2(1).id(mainMethod).u2(0).byte(0).u2(1).id(mainMethod).u2(0),
         Wire().byte(1).id(mainBacktrace).byte(0).byte(0)},
        {"the hotspot make", Wire().byte(6).u4(0).byte(0).u2(1).u2(1).id(makeMethod).u2(0),
         Wire().byte(1).id(makeBacktrace).byte(0).byte(0)},
        {"an unknown kind", Wire().byte(9), Wire().byte(0).byte(0)},
        {"cut short", Wire().byte(4).u4(0).u2(3), Wire().byte(0).byte(0)},
    };
    // Unique node ids come back after a 1 byte, and a reply of two 0 bytes stands for nothing
    // named. Each case label appears in its failure message.
    for (const auto &c : cases)
        EXPECT_EQ(dataSet(c.request), c.reply.b) << c.what;
}

} // namespace
