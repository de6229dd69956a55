// piagent under jvmpihost: allocations the VM reports become the objects of
// a heap dump that the VM's own dump records are converted into, read by
// the front end as it reads tiagent's.
#include "PiagentHost.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <spawn.h>

#include "HeapDumpFile.h"
#include "HeapView.h"
#include "LoadedSnapshot.h"
#include "Registry.h"
#include "VmStateView.h"
#include "WireReader.h"
#include "WireWriter.h"

extern char **environ;

namespace {

using PiagentHeapTest = PiagentHostTest;

TEST_F(PiagentHeapTest, HeapDumpIsConvertedFromTheVmsRecords)
{
    loopbackSocket::PortReservation held;
    int port = held.port;
    ASSERT_NE(port, 0);
    start({"--options", "port=" + std::to_string(port) + ",address=127.0.0.1", "java-comm", "init-done", "await:alloc-on",
           "class:0x100:demo/Thing", "thread:1:main",
           "alloc:1:0x5000:0x100:16",           // an instance
           "alloc:1:0x6000:0:80000:10",         // int[20000]
           "alloc:1:0x7000:0x100:32:2",         // Thing[4]
           "alloc:1:0x8000:0x100:16", "free:0x8000",
           "move:0x5000:0x5800", "mark:played", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, port));
    Reply reply;
    ASSERT_EQ(client.call(49, {1}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 5")) << out();
    std::vector<std::string> all = lines(out());
    EXPECT_EQ(std::count(all.begin(), all.end(), "host: EnableEvent 4"), 1);
    touch("alloc-on");
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();

    // Command 3: the live and collected objects per class and array type.
    ASSERT_EQ(client.call(3, {0}, &reply), FrontendClient::OK) << client.lastError();
    // Descriptions come once per connection: one registry for every reply.
    Registry registry;
    HeapUsageReply usage;
    ASSERT_TRUE(HeapView::readHeapUsageReply(reply.body, client.idWidth(), &registry, &usage));
    std::map<std::pair<int, std::string>, std::pair<int64_t, int64_t>> live, collected;
    for (const HeapEntry &e : usage.live) {
        const ClassInfo *c = registry.classOf(e.classId);
        live[{e.type, c != nullptr ? c->name : ""}] = {e.count, e.size};
    }
    for (const HeapEntry &e : usage.collected) {
        const ClassInfo *c = registry.classOf(e.classId);
        collected[{e.type, c != nullptr ? c->name : ""}] = {e.count, e.size};
    }
    EXPECT_EQ((live[{8, ""}]), (std::pair<int64_t, int64_t>{1, 80000}));
    EXPECT_EQ((live[{2, "demo.Thing"}]), (std::pair<int64_t, int64_t>{1, 16}));
    EXPECT_EQ((collected[{2, "demo.Thing"}]), (std::pair<int64_t, int64_t>{1, 16}));

    // Send by value, with primitive values, a new dump.
    ASSERT_EQ(client.call(7, {0, 0, 0, 0, 0, 0, 1, 1}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(linesStartingWith(out(), "host: RequestEvent 37").size(), 1u);
    WireReader in(reply.body);
    ASSERT_EQ(in.readU4(), 1u);
    int64_t size = in.readJLong();
    ASSERT_GT(size, 0);
    ASSERT_LE(static_cast<size_t>(size), in.remaining());
    std::vector<uint8_t> bytes = in.readBytes(static_cast<size_t>(size));
    EXPECT_EQ(in.readU4(), static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))));
    EXPECT_TRUE(registry.readMethods(in, client.idWidth()));
    EXPECT_TRUE(registry.readClasses(in, client.idWidth()));

    JhdDump dump;
    std::string error;
    ASSERT_TRUE(parseHeapDump(bytes, client.idWidth(), &dump, &error)) << error;
    EXPECT_TRUE(dump.primitiveValues);
    ASSERT_EQ(dump.objects.size(), 3u) << describeHeapDump(dump);
    std::map<int, const JhdObject *> byType;
    for (const JhdObject &o : dump.objects)
        byType[o.type] = &o;
    ASSERT_EQ(byType.count(2), 1u);
    ASSERT_EQ(byType.count(3), 1u);
    ASSERT_EQ(byType.count(8), 1u);
    const ClassInfo *thing = registry.classOf(byType[2]->classId);
    ASSERT_NE(thing, nullptr);
    EXPECT_EQ(thing->name, "demo.Thing");
    const ClassInfo *array = registry.classOf(byType[3]->classId);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->name, "[Ldemo.Thing;");
    EXPECT_EQ(byType[3]->length, 4u);
    // The int array: at most 10,000 of its 20,000 elements, element i = i.
    const JhdObject *ints = byType[8];
    EXPECT_TRUE(ints->hasValues);
    ASSERT_EQ(ints->valueCount, 10000u);
    ASSERT_EQ(ints->values.size(), 10000u);
    EXPECT_EQ(ints->values[0], 0u);
    EXPECT_EQ(ints->values[9999], 9999u);
    // The class dump and the root after the array: all of the array's input was read.
    ASSERT_EQ(dump.classes.size(), 1u);
    EXPECT_EQ(dump.classes[0].classId, byType[2]->classId);
    ASSERT_EQ(dump.roots.size(), 1u);
    EXPECT_EQ(dump.roots[0].kind, 52);

    // Without primitive values (level 1): the array carries none.
    ASSERT_EQ(client.call(7, {0, 0, 0, 0, 0, 0, 0, 1}, &reply), FrontendClient::OK) << client.lastError();
    WireReader again(reply.body);
    ASSERT_EQ(again.readU4(), 1u);
    size = again.readJLong();
    ASSERT_GT(size, 0);
    bytes = again.readBytes(static_cast<size_t>(size));
    ASSERT_TRUE(parseHeapDump(bytes, client.idWidth(), &dump, &error)) << error;
    ASSERT_EQ(dump.objects.size(), 3u);
    ASSERT_EQ(dump.roots.size(), 1u);
    for (const JhdObject &o : dump.objects)
        EXPECT_FALSE(o.hasValues);
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// An ID of the VM's dump records: 8 bytes in host (little-endian) order, as hex.
std::string idHex(uint64_t id)
{
    std::string text;
    char pair[3];
    for (int i = 0; i < 8; i++) {
        snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>((id >> (8 * i)) & 0xff));
        text += pair;
    }
    return text;
}

// Command 7 (a new dump, by value, with or without primitive values): the
// reply's status and, for status 1, the converted dump.
void takeDump(FrontendClient &client, bool values, uint32_t *status, JhdDump *dump)
{
    Reply reply;
    ASSERT_EQ(client.call(7, {0, 0, 0, 0, 0, 0, static_cast<uint8_t>(values ? 1 : 0), 1}, &reply), FrontendClient::OK)
        << client.lastError();
    WireReader in(reply.body);
    *status = in.readU4();
    if (*status != 1)
        return;
    int64_t size = in.readJLong();
    ASSERT_GT(size, 0);
    std::vector<uint8_t> bytes = in.readBytes(static_cast<size_t>(size));
    std::string error;
    ASSERT_TRUE(parseHeapDump(bytes, client.idWidth(), dump, &error)) << error;
}

// A class dump of a class the agent never saw load: the VM describes it on
// request and the dump keeps it with every object. A class dump that nobody
// can describe leaves the rest unreadable: the dump fails with U4 0 instead
// of a dump without objects.
TEST_F(PiagentHeapTest, ClassDumpsOfClassesNeverSeenLoadingKeepTheDump)
{
    loopbackSocket::PortReservation held;
    const std::string unknownClass = "20" + idHex(0x999) + std::string(6 * 16, '0') + "00000010" + "0000";
    const std::string instance = "21" + idHex(0x5000) + idHex(0x100) + "00000000";
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", "await:alloc-on",
           "class:0x100:demo/Thing", "quiet-class:0x200:demo/Quiet", "thread:1:main", "alloc:1:0x5000:0x100:16",
           "alloc:1:0x6000:0x200:24", "mark:played", "await:scripted", "heap-bytes:" + unknownClass + instance, "mark:bytes",
           "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, held.port));
    Reply reply;
    ASSERT_EQ(client.call(49, {1}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 5")) << out();
    touch("alloc-on");
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();

    uint32_t status = 0;
    JhdDump dump;
    ASSERT_NO_FATAL_FAILURE(takeDump(client, false, &status, &dump));
    ASSERT_EQ(status, 1u);
    EXPECT_EQ(dump.classes.size(), 2u) << describeHeapDump(dump);
    EXPECT_EQ(dump.objects.size(), 2u) << describeHeapDump(dump);
    EXPECT_EQ(linesStartingWith(out(), "host: RequestEvent 42").size(), 1u) << out();

    touch("scripted");
    ASSERT_TRUE(waitForLine("stdout", "host: mark bytes")) << out();
    ASSERT_NO_FATAL_FAILURE(takeDump(client, false, &status, &dump));
    EXPECT_EQ(status, 0u);
    EXPECT_NE(err().find("Orvane> ERROR: class of a class dump not known.\n"), std::string::npos) << err();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Primitive arrays of gigabytes: the size the dump records is computed
// without overflow (a size past the U4 field is its largest value).
TEST_F(PiagentHeapTest, HugePrimitiveArraysKeepTheirSize)
{
    loopbackSocket::PortReservation held;
    // int[536870911] (2 GiB less 4 bytes) and int[1073741824] (4 GiB), level 1: no elements.
    const std::string arrays = "23" + idHex(0x7000) + "1fffffff" + "0a" + "23" + idHex(0x8000) + "40000000" + "0a" + "ff" + idHex(0x7000);
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done",
           "heap-bytes:" + arrays, "mark:played", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, held.port));
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out();
    uint32_t status = 0;
    JhdDump dump;
    ASSERT_NO_FATAL_FAILURE(takeDump(client, false, &status, &dump));
    ASSERT_EQ(status, 1u);
    ASSERT_EQ(dump.objects.size(), 2u) << describeHeapDump(dump);
    std::vector<uint32_t> sizes;
    for (const JhdObject &o : dump.objects) {
        EXPECT_EQ(o.type, 8);
        sizes.push_back(o.size);
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<uint32_t>{2147483656u, 4294967295u}));
    ASSERT_EQ(dump.roots.size(), 1u);
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The largest resident size the host's process reached so far, in bytes.
long long peakResident(pid_t pid)
{
    for (const std::string &line : lines(readFile("/proc/" + std::to_string(pid) + "/status")))
        if (line.compare(0, 7, "VmHWM:\t") == 0)
            return std::atoll(line.c_str() + 7) * 1024;
    return -1;
}

// A dump with primitive values of an int[] of 200 MB writes its first
// 10,000 elements and passes over the others where the VM holds them: the
// process grows by the VM's dump alone, not by a second copy of the array
// (which a heap of large arrays could not afford).
TEST_F(PiagentHeapTest, PrimitiveValuesOfAHugeArrayAreNotCopiedWhole)
{
    const long long arrayBytes = 200000000;
    loopbackSocket::PortReservation held;
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", "thread:1:main",
           "alloc:1:0x7000:0:" + std::to_string(arrayBytes) + ":10", "mark:played", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, held.port));
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();
    long long before = peakResident(pid);
    ASSERT_GT(before, 0);
    uint32_t status = 0;
    JhdDump dump;
    ASSERT_NO_FATAL_FAILURE(takeDump(client, true, &status, &dump));
    ASSERT_EQ(status, 1u) << err();
    ASSERT_EQ(dump.objects.size(), 1u) << describeHeapDump(dump);
    EXPECT_EQ(dump.objects[0].valueCount, 10000u);
    ASSERT_EQ(dump.objects[0].values.size(), 10000u);
    EXPECT_EQ(dump.objects[0].values[9999], 9999u);
    long long grown = peakResident(pid) - before;
    EXPECT_LT(grown, arrayBytes * 3 / 2) << "the process grew by " << grown << " bytes for a dump of " << arrayBytes;
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The VM's end removes the heap dump file. A dump asked for once the VM has
// ended (here the front end's state poll let the VM's end go on, and the
// front end asks on) is refused, so that no dump file outlives the VM.
TEST_F(PiagentHeapTest, ADumpAskedForOnceTheVmEndedIsRefusedAndLeavesNoFile)
{
    loopbackSocket::PortReservation held;
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", "class:0x100:demo/Thing",
           "thread:1:main", "alloc:1:0x5000:0x100:16", "mark:played", "await:end", "shut-down", "mark:ended", "await:done"});
    FrontendClient client(60000);
    // A session that lets the VM end at the front end's next state poll.
    ASSERT_NO_FATAL_FAILURE(
        connectAndHandOver(client, held.port, configRequest("<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\"/></config>")));
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();
    uint32_t status = 0;
    JhdDump dump;
    ASSERT_NO_FATAL_FAILURE(takeDump(client, false, &status, &dump));
    ASSERT_EQ(status, 1u) << "a dump while the VM lives";
    EXPECT_EQ(tempFiles("jhd").size(), 1u);

    touch("end");
    ASSERT_NO_FATAL_FAILURE(pollStateUntilLogged(client, "host: mark ended"));
    ASSERT_EQ(timesLogged("host: mark ended"), 1u) << out() << err();
    EXPECT_TRUE(tempFiles("jhd").empty()) << "the VM's end removes the dump file";
    size_t requests = linesStartingWith(out(), "host: RequestEvent 37").size();

    ASSERT_NO_FATAL_FAILURE(takeDump(client, false, &status, &dump));
    EXPECT_EQ(status, 0u) << "a dump once the VM ended";
    EXPECT_EQ(linesStartingWith(out(), "host: RequestEvent 37").size(), requests) << out();
    EXPECT_NE(err().find("Orvane> Could not take a heap dump. VM already terminated.\n"), std::string::npos) << err();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
    EXPECT_EQ(tempFiles("jhd"), std::vector<std::string>()) << "no dump file outlives the VM";
}

// The allocation views of objects the VM reports while a scripted thread
// runs main and main calls make: make allocates three things (one of them is
// collected), main one more. Per allocation-tree recording type (1: trees
// from the live objects on request, 2: a live and a collected tree kept while
// recording) the front end reads the allocation tree (24), the allocation
// hotspots (51) and, from a heap dump's allocation nodes, the tree of
// command 13: the same views tiagent gives for these allocations.
class PiagentAllocationViewsTest : public PiagentHostTest, public ::testing::WithParamInterface<int> {
protected:
    // Command 24 at level 0 for `kind` (1 live, 2 collected): the tree, or null.
    std::unique_ptr<ViewNode> allocationTree(FrontendClient &client, Registry &registry, uint32_t kind)
    {
        Reply reply;
        AllocationTreeReply tree;
        EXPECT_EQ(client.call(24, HeapView::allocationUpdateRequest(0, kind, {}, "", client.idWidth()), &reply), FrontendClient::OK)
            << client.lastError();
        EXPECT_TRUE(HeapView::readAllocationTreeReply(reply.body, client.idWidth(), &registry, &tree));
        return std::move(tree.root);
    }

    // Hands the host's VM a session whose allocation trees are of type
    // GetParam(), switches allocation recording on (after a reset of the CPU
    // data with `resetFirst`) and lets the script play its allocations.
    void recordTheScript(FrontendClient &client, uint16_t port, bool resetFirst)
    {
        ASSERT_NO_FATAL_FAILURE(connectAndHandOver(
            client, port,
            configRequest("<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\" allocTreeRecordingType=\"" +
                          std::to_string(GetParam()) + "\"/></config>")));
        Reply reply;
        if (resetFirst) {
            ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        }
        ASSERT_EQ(client.call(49, HeapView::recordRequest(true), &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 5")) << out();
        touch("recording");
        ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();
    }

    // Command 51 over the live objects: the hot spots where they were allocated.
    AllocationHotspotReply liveHotspots(FrontendClient &client, Registry &registry)
    {
        std::vector<uint8_t> request = HeapView::allocationRequest(0, 1, {}, "", client.idWidth());
        request.push_back(0);
        request.push_back(0);
        Reply reply;
        AllocationHotspotReply hotspots;
        EXPECT_EQ(client.call(51, request, &reply), FrontendClient::OK) << client.lastError();
        EXPECT_TRUE(HeapView::readAllocationHotspotReply(reply.body, client.idWidth(), &registry, &hotspots));
        return hotspots;
    }
};

// The count and bytes at the one node of `name` in `root`; {-1, -1} when
// there is not exactly one.
std::pair<long long, long long> atMethod(const ViewNode &root, const Registry &registry, const std::string &name)
{
    std::vector<const ViewNode *> found = nodesNamed(root, registry, name);
    if (found.size() != 1)
        return {-1, -1};
    return {found[0]->count, found[0]->value};
}

// An ID in the agent's width and byte order (host order).
void writeId(WireWriter &w, uint64_t id, unsigned idWidth)
{
    for (unsigned i = 0; i < idWidth; i++)
        w.writeByte(static_cast<uint8_t>(id >> (8 * i)));
}

TEST_P(PiagentAllocationViewsTest, TreesAndHotspotsOfTheRecordedAllocations)
{
    const int recordingType = GetParam();
    loopbackSocket::PortReservation held;
    ASSERT_NE(held.port, 0);
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", "await:recording",
           "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,make/()V=0x12", "class:0x200:demo/Thing", "thread:1:main",
           "enter:1:0x11", "enter:1:0x12", "alloc:1:0x5000:0x200:16", "alloc:1:0x5100:0x200:16", "alloc:1:0x5200:0x200:16",
           "exit:1:0x12", "alloc:1:0x6000:0x200:16", "free:0x5100", "mark:played", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(recordTheScript(client, held.port, true));
    Reply reply;
    const unsigned w = client.idWidth();
    Registry registry;

    // Live objects: two things of make, the one of main; a node counts what
    // was allocated at or below it.
    std::unique_ptr<ViewNode> live = allocationTree(client, registry, 1);
    ASSERT_NE(live, nullptr);
    std::string text = CallTreeView::format(*live, registry);
    EXPECT_EQ(atMethod(*live, registry, "main"), (std::pair<long long, long long>{3, 48})) << text;
    EXPECT_EQ(atMethod(*live, registry, "make"), (std::pair<long long, long long>{2, 32})) << text;
    // At class level (1) both methods count under their class.
    Reply byClassReply;
    AllocationTreeReply byClass;
    ASSERT_EQ(client.call(24, HeapView::allocationUpdateRequest(1, 1, {}, "", w), &byClassReply), FrontendClient::OK)
        << client.lastError();
    ASSERT_TRUE(HeapView::readAllocationTreeReply(byClassReply.body, w, &registry, &byClass));
    ASSERT_NE(byClass.root, nullptr);
    text = CallTreeView::format(*byClass.root, registry);
    EXPECT_EQ(atMethod(*byClass.root, registry, "demo.Work"), (std::pair<long long, long long>{3, 48})) << text;
    // Collected objects: only a recording tree knows them; a tree made from
    // the live objects has none.
    std::unique_ptr<ViewNode> collected = allocationTree(client, registry, 2);
    ASSERT_NE(collected, nullptr);
    text = CallTreeView::format(*collected, registry);
    if (recordingType == 1) {
        EXPECT_TRUE(collected->children.empty()) << text;
    } else {
        EXPECT_EQ(atMethod(*collected, registry, "main"), (std::pair<long long, long long>{1, 16})) << text;
        EXPECT_EQ(atMethod(*collected, registry, "make"), (std::pair<long long, long long>{1, 16})) << text;
    }

    // Hotspots of the live objects: where they were allocated.
    AllocationHotspotReply hotspots = liveHotspots(client, registry);
    ASSERT_TRUE(hotspots.present);
    std::map<std::string, std::pair<long long, long long>> hot;
    for (const HotspotRow &row : hotspots.rows) {
        const MethodInfo *m = registry.method(row.method);
        hot[m != nullptr ? m->name : "?"] = {row.calls, row.value};
    }
    EXPECT_EQ(hot, (std::map<std::string, std::pair<long long, long long>>{{"main", {1, 16}}, {"make", {2, 32}}}));
    EXPECT_EQ(hotspots.total, 48);

    // A heap dump: every recorded object carries its allocation node, and
    // the dump's nodes are the allocation tree of command 13.
    ASSERT_EQ(client.call(7, {0, 0, 0, 0, 0, 0, 0, 1}, &reply), FrontendClient::OK) << client.lastError();
    WireReader in(reply.body);
    ASSERT_EQ(in.readU4(), 1u);
    int64_t size = in.readJLong();
    ASSERT_GT(size, 0);
    std::vector<uint8_t> bytes = in.readBytes(static_cast<size_t>(size));
    in.readU4();
    ASSERT_TRUE(registry.readMethods(in, w));
    ASSERT_TRUE(registry.readClasses(in, w));
    JhdDump dump;
    std::string error;
    ASSERT_TRUE(parseHeapDump(bytes, w, &dump, &error)) << error;
    std::map<uint64_t, std::pair<int64_t, uint32_t>> nodes;
    for (const JhdObject &o : dump.objects) {
        EXPECT_NE(o.node, 1u) << describeHeapDump(dump);
        nodes[o.node].first += o.size;
        nodes[o.node].second++;
    }
    EXPECT_EQ(dump.objects.size(), 3u) << describeHeapDump(dump);
    WireWriter tree;
    tree.writeU4(static_cast<uint32_t>(nodes.size()));
    for (const auto &n : nodes) {
        writeId(tree, n.first, w);
        tree.writeJLong(n.second.first);
        tree.writeU4(n.second.second);
    }
    tree.writeU4(0);
    tree.writeU4(10000);
    tree.writeU4(0);
    tree.writeByte(0);
    tree.writeU2(0);
    ASSERT_EQ(client.call(13, tree.bytes(), &reply), FrontendClient::OK) << client.lastError();
    AllocationTreeReply fromDump;
    ASSERT_TRUE(HeapView::readAllocationTreeReply(reply.body, w, &registry, &fromDump));
    ASSERT_NE(fromDump.root, nullptr);
    text = CallTreeView::format(*fromDump.root, registry);
    EXPECT_EQ(atMethod(*fromDump.root, registry, "main"), (std::pair<long long, long long>{3, 48})) << text;
    EXPECT_EQ(atMethod(*fromDump.root, registry, "make"), (std::pair<long long, long long>{2, 32})) << text;
    EXPECT_EQ(err().find("unknown allocation nodes"), std::string::npos) << err();

    // A snapshot (the stream of command 32) gives the live tree again when
    // read back: from its live-object data (type 1) or its trees (type 2).
    ASSERT_EQ(client.call(32, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_GT(reply.body.size(), 12u);
    std::string saved = work + "/saved.ovs";
    std::ofstream(saved, std::ios::binary)
        .write(reinterpret_cast<const char *>(reply.body.data()) + 12, static_cast<std::streamsize>(reply.body.size() - 12));
    LoadedSnapshot snapshot;
    ASSERT_EQ(snapshot.load(saved), 36);
    Registry snapshotRegistry;
    AllocationTreeReply fromSnapshot;
    ASSERT_TRUE(HeapView::readAllocationTreeReply(
        snapshot.reply(&HeapProfilingSession::handleCmdAllocationUpdate, HeapView::allocationUpdateRequest(0, 1, {}, "", w)), w,
        &snapshotRegistry, &fromSnapshot));
    ASSERT_NE(fromSnapshot.root, nullptr);
    text = CallTreeView::format(*fromSnapshot.root, snapshotRegistry);
    EXPECT_EQ(atMethod(*fromSnapshot.root, snapshotRegistry, "main"), (std::pair<long long, long long>{3, 48})) << text;
    EXPECT_EQ(atMethod(*fromSnapshot.root, snapshotRegistry, "make"), (std::pair<long long, long long>{2, 32})) << text;

    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Arrays count where they were allocated as instances do: an object array
// (its element class known), an int[] and an instance made in make make up
// the live tree and the hotspots with all three, as the heap view counts them.
// Once the collector frees them, the heap view counts all three collected
// and the VM runs on.
TEST_P(PiagentAllocationViewsTest, ArraysCountInTheViewsLiveAndCollected)
{
    loopbackSocket::PortReservation held;
    ASSERT_NE(held.port, 0);
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", "await:recording",
           "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,make/()V=0x12", "class:0x200:demo/Thing", "thread:1:main",
           "enter:1:0x11", "enter:1:0x12", "alloc:1:0x5000:0x200:16", "alloc:1:0x5100:0x200:80:2", "alloc:1:0x5200:0:40:10",
           "exit:1:0x12", "exit:1:0x11", "mark:played", "await:free", "free:0x5000", "free:0x5100", "free:0x5200",
           "mark:freed", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(recordTheScript(client, held.port, false));
    Reply reply;
    const unsigned w = client.idWidth();
    Registry registry;

    ASSERT_EQ(client.call(3, {0}, &reply), FrontendClient::OK) << client.lastError();
    HeapUsageReply usage;
    ASSERT_TRUE(HeapView::readHeapUsageReply(reply.body, w, &registry, &usage));
    long long heapObjects = 0, heapBytes = 0;
    for (const HeapEntry &row : usage.live) {
        heapObjects += row.count;
        heapBytes += row.size;
    }
    EXPECT_EQ(std::make_pair(heapObjects, heapBytes), (std::pair<long long, long long>{3, 136})) << "the heap view";

    std::unique_ptr<ViewNode> live = allocationTree(client, registry, 1);
    ASSERT_NE(live, nullptr);
    std::string text = CallTreeView::format(*live, registry);
    EXPECT_EQ(atMethod(*live, registry, "make"), (std::pair<long long, long long>{3, 136})) << text;

    AllocationHotspotReply hotspots = liveHotspots(client, registry);
    EXPECT_EQ(hotspots.total, 136);

    touch("free");
    ASSERT_TRUE(waitForLine("stdout", "host: mark freed")) << out() << err();
    ASSERT_EQ(client.call(3, {0}, &reply), FrontendClient::OK) << client.lastError();
    HeapUsageReply after;
    ASSERT_TRUE(HeapView::readHeapUsageReply(reply.body, w, &registry, &after));
    std::pair<long long, long long> live0(0, 0), collected(0, 0);
    for (const HeapEntry &row : after.live)
        live0 = {live0.first + row.count, live0.second + row.size};
    for (const HeapEntry &row : after.collected)
        collected = {collected.first + row.count, collected.second + row.size};
    EXPECT_EQ(live0, (std::pair<long long, long long>{0, 0})) << "live, in the heap view";
    EXPECT_EQ(collected, (std::pair<long long, long long>{3, 136})) << "collected, in the heap view";
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Objects of a class no class load named (the VM's allocation event gives a
// class id the agent never saw): make allocates two demo.Things and two such
// objects, and the collector frees one of each. Such objects count in no view
// (the heap view and the trees made from the live objects leave them out, and
// their size is not known again when they go): the recording trees hold the
// Things alone, live and collected, before and after the frees.
TEST_P(PiagentAllocationViewsTest, ObjectsOfAnUnknownClassCountInNoTree)
{
    const int recordingType = GetParam();
    loopbackSocket::PortReservation held;
    ASSERT_NE(held.port, 0);
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", "await:recording",
           "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,make/()V=0x12", "class:0x200:demo/Thing", "thread:1:main",
           "enter:1:0x11", "enter:1:0x12", "alloc:1:0x5000:0x200:16", "alloc:1:0x5100:0x300:24", "alloc:1:0x5200:0x300:24",
           "alloc:1:0x5300:0x200:16", "exit:1:0x12", "exit:1:0x11", "mark:played", "await:free", "free:0x5100", "free:0x5000",
           "mark:freed", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(recordTheScript(client, held.port, false));
    Registry registry;

    std::unique_ptr<ViewNode> live = allocationTree(client, registry, 1);
    ASSERT_NE(live, nullptr);
    std::string text = CallTreeView::format(*live, registry);
    EXPECT_EQ(atMethod(*live, registry, "make"), (std::pair<long long, long long>{2, 32})) << "before the frees\n" << text;
    EXPECT_EQ(liveHotspots(client, registry).total, 32);

    touch("free");
    ASSERT_TRUE(waitForLine("stdout", "host: mark freed")) << out() << err();
    live = allocationTree(client, registry, 1);
    ASSERT_NE(live, nullptr);
    text = CallTreeView::format(*live, registry);
    EXPECT_EQ(atMethod(*live, registry, "make"), (std::pair<long long, long long>{1, 16})) << "live after the frees\n" << text;
    EXPECT_EQ(liveHotspots(client, registry).total, 16);
    if (recordingType != 1) {
        std::unique_ptr<ViewNode> collected = allocationTree(client, registry, 2);
        ASSERT_NE(collected, nullptr);
        text = CallTreeView::format(*collected, registry);
        EXPECT_EQ(atMethod(*collected, registry, "make"), (std::pair<long long, long long>{1, 16})) << "collected\n" << text;
    }
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

INSTANTIATE_TEST_SUITE_P(RecordingTypes, PiagentAllocationViewsTest, ::testing::Values(1, 2));

class PiagentStatePollTest : public PiagentConnectedTest {
protected:
    // Plays `steps` under a session that shows methods per subclass of the
    // object they are called on, with CPU and allocation recording on: the
    // recorded objects give the classes the method entries ask for.
    void startRecordingCallsPerSubclass(const std::vector<std::string> &steps)
    {
        ASSERT_NO_FATAL_FAILURE(startConnected(
            steps, "<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\" showSubclassMethods=\"true\"/></config>"));
        ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 2")) << out();
        Reply reply;
        ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_EQ(client.call(49, {1}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 4")) << out();
    }
};

// The change flags of the state poll (command 59) by which a front end knows
// to read its views again: switching allocation recording on sets "new
// allocation data", a heap dump made whole sets "new heap dump", and the poll
// that reports a flag clears it. A switch that changes nothing, switching
// recording off, the last dump sent again and a dump that failed set neither.
TEST_F(PiagentStatePollTest, AllocationRecordingAndHeapDumpsSetTheirChangeFlagsOnce)
{
    // Places of the flags among the reply's switch and change bytes.
    const int NEW_HEAP_DUMP = 8, NEW_ALLOCATION_DATA = 11, NEITHER = -1;
    const std::vector<uint8_t> newDump = {0, 0, 0, 0, 0, 0, 0, 1}, lastDump = {0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(startConnected({"class:0x100:demo/Thing", "thread:1:main", "await:damaged",
                                            "heap-bytes:21" + idHex(0x5000) + "0001", "mark:damaged", "await:done", "shut-down"},
                                           ""));
    struct Case {
        const char *what;
        uint32_t command;
        std::vector<uint8_t> payload;
        const char *release; // the host's await that this case lets go first, or null
        int flag;
    };
    const Case cases[] = {
        {"allocation recording on", 49, {1}, nullptr, NEW_ALLOCATION_DATA},
        {"allocation recording on while on", 49, {1}, nullptr, NEITHER},
        {"allocation recording off", 49, {0}, nullptr, NEITHER},
        {"allocation recording on again", 49, {1}, nullptr, NEW_ALLOCATION_DATA},
        {"a heap dump", 7, newDump, nullptr, NEW_HEAP_DUMP},
        {"the last heap dump sent again", 7, lastDump, nullptr, NEITHER},
        {"a heap dump the VM gives cut short", 7, newDump, "damaged", NEITHER},
        {"a heap dump after it", 7, newDump, nullptr, NEW_HEAP_DUMP},
    };
    Registry registry;
    VmStateReply state;
    auto poll = [&]() {
        Reply reply;
        ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(VmStateView::readVmStateReply(reply.body, client.idWidth(), &registry, &state));
    };
    ASSERT_NO_FATAL_FAILURE(poll());
    EXPECT_EQ(state.switches[NEW_HEAP_DUMP], 0);
    EXPECT_EQ(state.switches[NEW_ALLOCATION_DATA], 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.release != nullptr) {
            touch(c.release);
            ASSERT_TRUE(waitForLine("stdout", std::string("host: mark ") + c.release)) << out();
        }
        Reply reply;
        ASSERT_EQ(client.call(c.command, c.payload, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_NO_FATAL_FAILURE(poll());
        for (int flag : {NEW_HEAP_DUMP, NEW_ALLOCATION_DATA})
            EXPECT_EQ(state.switches[flag], flag == c.flag ? 1 : 0) << "change flag " << flag << " after the action";
        ASSERT_NO_FATAL_FAILURE(poll());
        for (int flag : {NEW_HEAP_DUMP, NEW_ALLOCATION_DATA})
            EXPECT_EQ(state.switches[flag], 0) << "change flag " << flag << " at the next poll";
    }
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The method records of a state poll's reply (command 59), in the order the
// agent wrote them; false on a malformed body.
bool readPolledMethods(const std::vector<uint8_t> &body, unsigned idWidth, std::vector<MethodInfo> *methods)
{
    WireReader r(body);
    r.readU4();
    r.skip(13);
    uint32_t probeBytes = r.readU4();
    if (r.error() || !r.skip(probeBytes))
        return false;
    while (!r.error() && r.readByte() == 1)
        r.readID(idWidth);
    r.readJLong();
    r.readJLong();
    for (uint8_t more = r.readByte(); !r.error() && more == 1; more = r.readByte()) {
        MethodInfo m;
        m.id = r.readID(idWidth);
        m.classId = r.readID(idWidth);
        m.name = r.readString();
        m.signature = r.readString();
        methods->push_back(m);
    }
    return !r.error();
}

// METHOD_ENTRY2 events on objects of many subclasses of demo.Base give its
// methods a copy per subclass, made on the event's thread while the front end
// polls the VM's state back to back; each poll that finds a method changed
// writes it with every copy it has so far. Every reply holds each copy once,
// right after the method it was made from, and in the end every copy the
// events made has reached the front end.
TEST_F(PiagentStatePollTest, CopiesOfMethodsMadeWhileTheFrontEndPollsArriveWhole)
{
    // Each method's copies fill its map of copies in turn, so that a poll
    // writes mostly the copies of the one method that grows.
    const int subclasses = 1000, methods = 6;
    const uint64_t firstSubclassId = 0x1000, firstObject = 0x100000, firstMethodId = 0x11;
    std::string base = "class:0x100:demo/Base:";
    for (int m = 0; m < methods; ++m)
        base += (m > 0 ? "," : "") + std::string("run") + std::to_string(m) + "/()V=" + std::to_string(firstMethodId + m);
    std::vector<std::string> steps = {base};
    for (int s = 0; s < subclasses; ++s)
        steps.push_back("class:" + std::to_string(firstSubclassId + s) + ":demo/Sub" + std::to_string(s));
    steps.insert(steps.end(), {"thread:1:main", "mark:loaded", "await:recording"});
    for (int s = 0; s < subclasses; ++s)
        steps.push_back("alloc:1:" + std::to_string(firstObject + 16 * s) + ":" + std::to_string(firstSubclassId + s) + ":16");
    steps.push_back("mark:allocated");
    for (int m = 0; m < methods; ++m) {
        for (int s = 0; s < subclasses; ++s) {
            steps.push_back("enter2:1:" + std::to_string(firstMethodId + m) + ":" + std::to_string(firstObject + 16 * s));
            steps.push_back("exit:1:" + std::to_string(firstMethodId + m));
        }
    }
    steps.insert(steps.end(), {"mark:played", "await:done", "shut-down"});
    ASSERT_NO_FATAL_FAILURE(startRecordingCallsPerSubclass(steps));
    Reply reply;
    // The classes are described first, so that a copy's record names a class the front end knows.
    ASSERT_TRUE(waitForLine("stdout", "host: mark loaded")) << out();
    std::vector<std::vector<uint8_t>> replies(1);
    ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError();
    replies[0] = reply.body;
    touch("recording");
    ASSERT_TRUE(waitForLogged("host: mark allocated", 1)) << out();

    // The polls follow each other as fast as the agent answers; the replies
    // are read afterwards.
    bool played = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (auto look = std::chrono::steady_clock::now(); !played && std::chrono::steady_clock::now() < until;) {
        ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError() << "\n" << err();
        replies.push_back(reply.body);
        if (std::chrono::steady_clock::now() >= look) {
            played = timesLogged("host: mark played") > 0;
            look = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
    }
    ASSERT_TRUE(played) << out() << err();
    ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError();
    replies.push_back(reply.body);

    Registry registry;
    // The copy of each (method name, class), by its ID.
    std::map<std::pair<std::string, uint64_t>, uint64_t> copies;
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE("poll " + std::to_string(i));
        VmStateReply state;
        ASSERT_TRUE(VmStateView::readVmStateReply(replies[i], client.idWidth(), &registry, &state));
        std::vector<MethodInfo> written;
        ASSERT_TRUE(readPolledMethods(replies[i], client.idWidth(), &written));
        std::set<uint64_t> seen;
        const MethodInfo *original = nullptr;
        for (const MethodInfo &m : written) {
            const ClassInfo *owner = registry.classOf(m.classId);
            ASSERT_NE(owner, nullptr) << m.name;
            ASSERT_TRUE(seen.insert(m.id).second) << m.name << " of " << owner->name << " twice in one reply";
            if (owner->name.compare(0, 8, "demo.Sub") != 0) {
                original = &m;
                continue;
            }
            ASSERT_NE(original, nullptr) << "a copy of " << m.name << " before any method";
            ASSERT_EQ(m.name, original->name) << "a copy of " << m.name << " among those of " << original->name;
            auto made = copies.emplace(std::make_pair(m.name, m.classId), m.id);
            ASSERT_EQ(made.first->second, m.id) << "two copies of " << m.name << " for " << owner->name;
        }
    }
    EXPECT_EQ(copies.size(), static_cast<size_t>(subclasses * methods)) << replies.size() << " polls";
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Threads of a program call a method on objects of two subclasses
// (METHOD_ENTRY2), and a third on an object allocated before allocation
// recording, while another thread allocates more objects than the agent's
// live-object table holds before it grows, so that it grows under the
// calls. Every call lands on the copy of the method for its object's class,
// or on the method itself for the object the agent does not know, as many
// times as the VM reported it.
TEST_F(PiagentStatePollTest, CallsOnLiveObjectsWhileTheTableOfLiveObjectsGrowsLandOnTheirClass)
{
    // The table starts with 1,000,000 buckets and grows to 2,000,001 once
    // it holds 750,000 objects. The callers' objects are in buckets the
    // growth moves last, and then in buckets past the end of the old table.
    const int allocations = 800000;
    struct Caller {
        int thread;
        const char *object;
        const char *method; // where its calls belong
    };
    const Caller callers[] = {
        {1, "0x1036648", "demo.SubA.run"}, // 17,000,008: bucket 8, then 1,000,000
        {2, "0x1036658", "demo.SubB.run"}, // bucket 24, then 1,000,016
        {4, "0x1036668", "demo.Base.run"}, // not recorded
    };
    std::vector<std::string> steps = {"class:0x100:demo/Base:run/()V=0x11", "class:0x1000:demo/SubA", "class:0x1001:demo/SubB",
                                      "class:0x2000:demo/Filler", "thread:1:main", "thread:2:caller", "thread:3:allocator",
                                      "thread:4:stranger", "await:recording", "alloc:1:0x1036648:0x1000:16",
                                      "alloc:2:0x1036658:0x1001:16",
                                      "async:allocs:3:0x10000000:" + std::to_string(allocations) + ":0x2000:16"};
    for (const Caller &c : callers)
        steps.push_back("async:calls-during:" + std::to_string(c.thread) + ":0x11:" + c.object);
    steps.insert(steps.end(), {"join", "mark:played", "await:done", "shut-down"});
    ASSERT_NO_FATAL_FAILURE(startRecordingCallsPerSubclass(steps));
    Reply reply;
    touch("recording");
    // Some 800,000 allocations beside the calls: a busy machine takes its time.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
         timesLogged("host: mark played") == 0 && hostRunning() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(timesLogged("host: mark played"), 1u) << err();
    ASSERT_EQ(timesLogged("host: thread 3 allocated " + std::to_string(allocations) + " objects, " + std::to_string(allocations) +
                          " reported"),
              1u)
        << out();

    ASSERT_EQ(client.call(42, CallTreeView::hotspotRequest(1, true), &reply), FrontendClient::OK) << client.lastError();
    Registry registry;
    HotspotReply hotspots;
    ASSERT_TRUE(CallTreeView::readHotspotReply(reply.body, client.idWidth(), &registry, &hotspots));
    std::map<std::string, uint64_t> calls;
    for (const HotspotRow &row : hotspots.rows) {
        const MethodInfo *method = registry.method(row.method);
        ASSERT_NE(method, nullptr);
        const ClassInfo *owner = registry.classOf(method->classId);
        ASSERT_NE(owner, nullptr) << method->name;
        calls[owner->name + "." + method->name] += row.calls;
    }
    std::map<std::string, uint64_t> reported;
    for (const Caller &c : callers) {
        std::string prefix = "host: thread " + std::to_string(c.thread) + " called 0x11 on " + c.object + " ";
        std::vector<std::string> told = linesStartingWith(out(), prefix);
        ASSERT_EQ(told.size(), 1u) << prefix << "\n" << out();
        uint64_t made = std::stoull(told[0].substr(prefix.size()));
        ASSERT_GT(made, 0u) << told[0];
        reported[c.method] += made;
    }
    EXPECT_EQ(calls, reported);
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The front end as its user runs it, build/bin/frontend with commands,
// against the agent's port.
class PiagentHeapFrontendTest : public PiagentHostTest {
protected:
    struct Shown {
        int status = -1; // the exit status, or 128 + signal
        std::string out;
        std::string err;
    };

    // Runs the front end with `commands` to its end (at most 60 s).
    Shown runFrontend(int port, const std::vector<std::string> &commands)
    {
        std::vector<std::string> argv = {FRONTEND_PATH, "--port", std::to_string(port)};
        argv.insert(argv.end(), commands.begin(), commands.end());
        std::vector<char *> raw;
        for (std::string &arg : argv)
            raw.push_back(&arg[0]);
        raw.push_back(nullptr);
        std::string outPath = work + "/frontend.out", errPath = work + "/frontend.err";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = -1;
        int spawned = posix_spawn(&child, raw[0], &files, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        Shown shown;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << FRONTEND_PATH << ": " << strerror(spawned);
            return shown;
        }
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 6000 && done == 0; ++i) {
            done = waitpid(child, &status, WNOHANG);
            if (done == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done != child) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            ADD_FAILURE() << "the front end did not end within 60 s";
        } else {
            shown.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        shown.out = readFile(outPath);
        shown.err = readFile(errPath);
        return shown;
    }
};

// A VM that takes long to deliver its heap dump (here: never; the agent
// asks it 100 times, 100 ms apart) keeps the front end's `dump` waiting for
// the agent's answer however short the reply time-out: the front end says
// what the agent answered, not that it gave up.
TEST_F(PiagentHeapFrontendTest, DumpWaitsForTheAgentPastTheReplyTimeOut)
{
    loopbackSocket::PortReservation held;
    ASSERT_NE(held.port, 0);
    start({"--no-heap-dump", "--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done",
           "class:0x100:demo/Thing", "thread:1:main", "await:done", "shut-down"});
    FrontendClient first(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(first, held.port));
    first.close();
    Shown shown = runFrontend(held.port, {"--timeout", "1000", "dump"});
    EXPECT_EQ(shown.status, 1) << shown.out << shown.err;
    EXPECT_NE(shown.err.find("frontend: command 7: the agent could not make a whole heap dump\n"), std::string::npos) << shown.err;
    EXPECT_EQ(shown.err.find("timed out"), std::string::npos) << shown.err;
    EXPECT_NE(err().find("Orvane> The VM delivered no heap dump after 100 requests.\n"), std::string::npos) << err();
    touch("done");
    ASSERT_EQ(finish(), 0) << err();
}

// A heap dump the VM gives damaged (records cut short, a tag nobody knows, a
// primitive array of no primitive type) or not whole (an instance of a class
// the VM never describes, an array element or a root that refers to an
// object without a record) cannot show the heap: the front end says the
// agent has no whole dump, instead of showing the records it got as the
// heap (with references to nothing), and the agent's log says what was
// wrong. A whole dump that starts with the same records shows them all.
TEST_F(PiagentHeapFrontendTest, DamagedDumpShowsAsNoWholeDump)
{
    loopbackSocket::PortReservation held;
    ASSERT_NE(held.port, 0);
    // Every dump starts with an instance of demo.Thing and a JNI global root to it.
    const std::string opening = "21" + idHex(0x5000) + idHex(0x100) + "00000000" + "01" + idHex(0x5000) + idHex(0);
    const std::string damaged = "Orvane> heap dump damaged (records cut short or unknown): the dump fails";
    const std::string dangling = "Orvane> heap dump damaged (objects referred to without a record: 1): the dump fails";
    struct Case {
        const char *what;
        std::string damage;
        std::vector<std::string> said; // the agent's lines that say what was wrong
    };
    const Case cases[] = {
        {"cut short", "21" + idHex(0x6000) + "0001", {damaged}},
        {"unknown tag", "99" + idHex(0x6000), {damaged, "Orvane> heap dump record with unknown tag 0x99"}},
        {"bad element type", "23" + idHex(0x7000) + "00000002" + "03", {damaged, "Orvane> primitive array of element type 3 in a heap dump"}},
        {"instance of a class never described", "21" + idHex(0x6000) + idHex(0x999) + "00000000",
         {"Orvane> heap dump damaged (an instance of a class the VM does not describe): the dump fails"}},
        {"array element without a record", "22" + idHex(0x8000) + "00000002" + idHex(0x100) + idHex(0x5000) + idHex(0x7777), {dangling}},
        {"root without a record", "01" + idHex(0x7777) + idHex(0), {dangling}},
    };
    std::vector<std::string> steps = {"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done",
                                      "class:0x100:demo/Thing", "thread:1:main"};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        std::string name = "case" + std::to_string(i);
        steps.insert(steps.end(), {"await:" + name, "heap-bytes:" + opening + cases[i].damage, "mark:" + name});
    }
    // The whole dump: an int[2] (level 1, without its elements) and an array
    // of the instance and null after the first records.
    steps.insert(steps.end(), {"await:whole",
                               "heap-bytes:" + opening + "23" + idHex(0x7000) + "00000002" + "0a" + "22" + idHex(0x8000) + "00000002" +
                                   idHex(0x100) + idHex(0x5000) + idHex(0),
                               "mark:whole", "await:done", "shut-down"});
    start(steps);
    // The VM's start-up waits for a front end's command 1; the front ends
    // below are served after that one.
    FrontendClient first(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(first, held.port));
    first.close();

    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        std::string name = "case" + std::to_string(i);
        touch(name);
        ASSERT_TRUE(waitForLine("stdout", "host: mark " + name)) << out();
        Shown shown = runFrontend(held.port, {"dump"});
        EXPECT_EQ(shown.status, 1) << shown.out << shown.err;
        EXPECT_NE(shown.err.find("frontend: command 7: the agent could not make a whole heap dump\n"), std::string::npos) << shown.err;
        EXPECT_EQ(shown.out.find("heap dump version"), std::string::npos) << shown.out;
        std::vector<std::string> said = lines(err());
        for (const std::string &line : c.said) {
            // Each case's lines once more than the cases before said them.
            size_t before = 0;
            for (size_t j = 0; j < i; j++)
                before += static_cast<size_t>(std::count(cases[j].said.begin(), cases[j].said.end(), line));
            EXPECT_EQ(static_cast<size_t>(std::count(said.begin(), said.end(), line)), before + 1) << line << "\n" << err();
        }
    }

    touch("whole");
    ASSERT_TRUE(waitForLine("stdout", "host: mark whole")) << out();
    Shown shown = runFrontend(held.port, {"dump"});
    EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("heap dump version 4, 3 objects, 1 roots, 0 class dumps, 0 methods\n"), std::string::npos) << shown.out;
    touch("done");
    ASSERT_EQ(finish(), 0) << err();
}

} // namespace
