// CPU recording in a real JVM: a program with a known call structure calls
// the agent's entry and exit hooks; the front end switches recording on and
// reads the call tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "CallTreeView.h"
#include "FrontendClient.h"
#include "HeapView.h"
#include "JvmProcess.h"
#include "MethodStatsReply.h"
#include "MonitorView.h"
#include "SessionRequest.h"
#include "WaitingJvm.h"
#include "ReplyBody.h"
#include "Registry.h"
#include "ThreadView.h"
#include "WireReader.h"

using namespace jvmtest;

namespace {

const char *const JDK = "/usr/lib/jvm/java-17-openjdk-amd64";

// In JDK 17 only.
class CpuRecordingE2ETest : public testing::Test, protected WaitingJvm {
protected:
    void SetUp() override { prepare(JDK); }
};

// The sum of the counts of the nodes of a method.
uint32_t callsOf(const ViewNode &root, uint64_t method)
{
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(root, &nodes);
    uint32_t calls = 0;
    for (const ViewNode *n : nodes) {
        if (n->method == method)
            calls += n->count;
    }
    return calls;
}

using jvmtest::BodyReader;

struct MonitorEvent {
    int type;
    uint32_t displayId;
    uint32_t duration;
    bool hasOwner;
    int threadFrames;
};

// The finished events of a command 35 reply (IDs in native byte order are only skipped).
std::vector<MonitorEvent> readFinishedMonitorEvents(const std::vector<uint8_t> &body, int idWidth)
{
    std::vector<MonitorEvent> events;
    BodyReader r{body};
    while (!r.bad && r.take(1) == 1) {
        MonitorEvent e;
        e.type = static_cast<int>(r.take(1));
        r.take(8);
        r.take(1);
        e.displayId = static_cast<uint32_t>(r.take(4));
        r.take(static_cast<size_t>(idWidth));
        e.duration = static_cast<uint32_t>(r.take(4));
        r.take(static_cast<size_t>(idWidth));
        e.hasOwner = r.take(static_cast<size_t>(idWidth)) != 0;
        e.threadFrames = 0;
        for (int stack = 0; stack < 2 && !r.bad; stack++) {
            while (!r.bad && r.take(1) == 1) {
                r.take(static_cast<size_t>(idWidth));
                if (stack == 0)
                    e.threadFrames++;
            }
        }
        events.push_back(e);
    }
    return events;
}

const ViewNode *firstNodeOf(const ViewNode &root, uint64_t method)
{
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(root, &nodes);
    for (const ViewNode *n : nodes) {
        if (n->method == method)
            return n;
    }
    return nullptr;
}

// The whole invocation tree of every thread (command 41), its methods named
// in `registry`.
void readWholeCallTree(FrontendClient &client, Registry *registry, CallTreeReply *tree)
{
    Reply reply;
    ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 1, 100000, 0), &reply), FrontendClient::OK)
        << client.lastError();
    ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), registry, tree));
    ASSERT_NE(tree->root, nullptr);
}

TEST_F(CpuRecordingE2ETest, CallTreeHoldsTheProgramsCallsWithTheirCounts)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"CpuWorkload"}));
    Reply reply;
    ASSERT_EQ(client.call(1, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    EXPECT_NE(jvm.out().find("CpuWorkload$Fib"), std::string::npos) << "the hook id names the class node: " << jvm.out();

    // Before recording was ever on: the empty answer. A depth above 10000
    // lists every node with calls: the innermost fib calls may take less
    // than a microsecond.
    Registry registry;
    CallTreeReply tree;
    std::vector<uint8_t> request = CallTreeView::invocationTreeRequest(0, 1, 100000, 0);
    ASSERT_EQ(client.call(41, request, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &tree));
    EXPECT_EQ(tree.root, nullptr);
    EXPECT_EQ(tree.valueKind, 4u);

    // Monitor recording with zero thresholds: every event is kept.
    ASSERT_EQ(client.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("done 55", true, 120)) << jvm.err() << jvm.out();
    EXPECT_EQ(jvm.err().find("Could not"), std::string::npos) << jvm.err();

    ASSERT_EQ(client.call(41, request, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &tree));
    ASSERT_NE(tree.root, nullptr);
    EXPECT_EQ(tree.valueKind, 1u);
    uint64_t mainId = 0, fibId = 0, sleeperId = 0, waiterId = 0, blockerId = 0;
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(*tree.root, &nodes);
    for (const ViewNode *n : nodes) {
        const MethodInfo *m = registry.method(n->method);
        if (m == nullptr)
            continue;
        if (m->name == "CpuWorkload")
            mainId = m->id;
        else if (m->name == "CpuWorkload$Fib")
            fibId = m->id;
        else if (m->name == "CpuWorkload$Sleeper")
            sleeperId = m->id;
        else if (m->name == "CpuWorkload$Waiter")
            waiterId = m->id;
        else if (m->name == "CpuWorkload$Blocker")
            blockerId = m->id;
    }
    ASSERT_NE(mainId, 0u) << CallTreeView::format(*tree.root, registry);
    ASSERT_NE(fibId, 0u) << CallTreeView::format(*tree.root, registry);
    ASSERT_NE(sleeperId, 0u) << CallTreeView::format(*tree.root, registry);
    EXPECT_EQ(callsOf(*tree.root, mainId), 1u);
    EXPECT_EQ(callsOf(*tree.root, fibId), 177u) << "fib(10) makes 177 calls";
    EXPECT_EQ(callsOf(*tree.root, sleeperId), 1u);
    ASSERT_NE(waiterId, 0u);
    ASSERT_NE(blockerId, 0u);
    const ViewNode *sleeper = firstNodeOf(*tree.root, sleeperId);
    ASSERT_NE(sleeper, nullptr);
    EXPECT_LT(sleeper->value, 20000) << "the 30 ms sleep is waiting time, not CPU time";

    // Waiting time: the sleep and the 50 ms wait on a monitor.
    CallTreeReply waiting;
    ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 2, 10000, 0), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &waiting));
    ASSERT_NE(waiting.root, nullptr);
    EXPECT_EQ(waiting.valueKind, 2u);
    const ViewNode *slept = firstNodeOf(*waiting.root, sleeperId);
    const ViewNode *waited = firstNodeOf(*waiting.root, waiterId);
    ASSERT_NE(slept, nullptr) << CallTreeView::format(*waiting.root, registry);
    ASSERT_NE(waited, nullptr) << CallTreeView::format(*waiting.root, registry);
    EXPECT_GE(slept->value, 25000);
    EXPECT_EQ(slept->count, 1u);
    EXPECT_GE(waited->value, 40000);
    EXPECT_LT(waited->value, 10000000);
    EXPECT_EQ(waited->count, 1u);

    // Blocking time: the lock held 100 ms by another thread.
    CallTreeReply blocking;
    ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 3, 10000, 0), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &blocking));
    ASSERT_NE(blocking.root, nullptr);
    const ViewNode *blocked = firstNodeOf(*blocking.root, blockerId);
    ASSERT_NE(blocked, nullptr) << CallTreeView::format(*blocking.root, registry);
    EXPECT_GE(blocked->value, 50000) << CallTreeView::format(*blocking.root, registry);
    EXPECT_EQ(blocked->count, 1u);
    // The recursion is a chain: its first node holds the one outer call.
    const ViewNode *fib = firstNodeOf(*tree.root, fibId);
    ASSERT_NE(fib, nullptr);
    EXPECT_EQ(fib->count, 1u);
    const ViewNode *main = firstNodeOf(*tree.root, mainId);
    ASSERT_NE(main, nullptr);
    EXPECT_GE(main->value, fib->value) << "values include the callees";

    // Hotspots: every fib call in one row.
    HotspotReply hotspots;
    ASSERT_EQ(client.call(42, CallTreeView::hotspotRequest(1, true), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(CallTreeView::readHotspotReply(reply.body, client.idWidth(), &registry, &hotspots));
    const HotspotRow *fibRow = nullptr;
    long long listed = 0;
    for (const HotspotRow &row : hotspots.rows) {
        listed += row.value;
        if (row.method == fibId)
            fibRow = &row;
    }
    ASSERT_NE(fibRow, nullptr);
    EXPECT_EQ(fibRow->calls, 177u);
    EXPECT_GT(fibRow->value, 0);
    EXPECT_EQ(hotspots.total, listed) << "every hotspot with time is listed";
    // The whole: the thread's outermost frame, which holds main from the
    // hook that read the stack when recording started.
    long long whole = 0;
    for (const auto &top : tree.root->children)
        whole += top->value;
    EXPECT_GE(whole, main->value);
    EXPECT_EQ(hotspots.total, whole) << "self times add up to the whole";

    // The next refresh after the front end opened the fib hotspot keeps it
    // open: its callers come with it, the recursion itself among them (main
    // too when the outer call's own time is above 0); the other hotspots
    // stay closed.
    HotspotReply refreshed;
    ASSERT_EQ(client.call(42, CallTreeView::hotspotRequest(1, true, {fibId}, client.idWidth()), &reply), FrontendClient::OK)
        << client.lastError();
    ASSERT_TRUE(CallTreeView::readHotspotReply(reply.body, client.idWidth(), &registry, &refreshed));
    const HotspotRow *openFib = nullptr;
    for (const HotspotRow &row : refreshed.rows) {
        ASSERT_NE(row.node, nullptr);
        if (row.method == fibId)
            openFib = &row;
        else
            EXPECT_TRUE(row.node->children.empty()) << registry.describe(row.method) << " stays closed";
    }
    ASSERT_NE(openFib, nullptr);
    EXPECT_EQ(openFib->calls, 177u);
    EXPECT_EQ(openFib->value, fibRow->value);
    std::set<uint64_t> callers;
    for (const auto &caller : openFib->node->children)
        callers.insert(caller->method);
    EXPECT_EQ(callers.count(fibId), 1u);
    callers.erase(mainId);
    callers.erase(fibId);
    EXPECT_TRUE(callers.empty()) << "no other caller";

    // Method graph: the recursion's calls on its own edge.
    MethodGraphReply graph;
    ASSERT_EQ(client.call(50, CallTreeView::methodGraphRequest(1), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(CallTreeView::readMethodGraphReply(reply.body, client.idWidth(), &registry, &graph));
    const MethodGraphEdgeRow *recursion = nullptr;
    const MethodGraphEdgeRow *fromMain = nullptr;
    for (const MethodGraphEdgeRow &e : graph.edges) {
        if (e.caller == fibId && e.callee == fibId)
            recursion = &e;
        if (e.caller == mainId && e.callee == fibId)
            fromMain = &e;
    }
    ASSERT_NE(recursion, nullptr);
    EXPECT_EQ(recursion->calls, 176u) << "all fib calls but the outer one";
    // The deeper levels of the recursion are inside the first recursive call.
    const ViewNode *innerFib = nullptr;
    for (const auto &child : fib->children) {
        if (child->method == fibId)
            innerFib = child.get();
    }
    ASSERT_NE(innerFib, nullptr) << CallTreeView::format(*tree.root, registry);
    EXPECT_EQ(recursion->time, innerFib->value) << "the time of the first recursive call only";
    ASSERT_NE(fromMain, nullptr);
    EXPECT_EQ(fromMain->calls, 1u);
    EXPECT_EQ(fromMain->time, fib->value);
    const MethodGraphMethodRow *fibTotals = nullptr;
    for (const MethodGraphMethodRow &m : graph.methods) {
        if (m.method == fibId)
            fibTotals = &m;
    }
    ASSERT_NE(fibTotals, nullptr);
    EXPECT_EQ(fibTotals->calls, 1u) << "the one call from outside the recursion";
    EXPECT_EQ(fibTotals->total, fib->value) << "the recursion counted once";
    EXPECT_LE(recursion->time, fibTotals->total);

    // Thread dump: main sleeps in CpuWorkload.main; the holder thread has ended.
    ThreadDumpReply dump;
    ASSERT_EQ(client.call(74, {1}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(ThreadView::readThreadDumpReply(reply.body, client.idWidth(), &registry, &dump));
    const ThreadInfo *mainThread = nullptr;
    const ThreadInfo *holder = nullptr;
    for (const ThreadInfo &t : dump.threads) {
        if (t.name == "main")
            mainThread = &t;
        if (t.name == "holder")
            holder = &t;
        EXPECT_EQ(t.name.rfind("_orvane", 0), std::string::npos) << "agent threads are not listed";
    }
    ASSERT_NE(mainThread, nullptr) << ThreadView::format(dump, registry);
    ASSERT_NE(holder, nullptr) << ThreadView::format(dump, registry);
    EXPECT_EQ(mainThread->end, -1);
    EXPECT_EQ(mainThread->group, "main");
    EXPECT_EQ(mainThread->javaId, 1) << "Thread.getId of the main thread";
    EXPECT_GT(holder->javaId, 1);
    EXPECT_GE(holder->end, holder->start) << "an ended thread keeps its end";
    ASSERT_EQ(dump.traces.count(mainThread->id), 1u) << ThreadView::format(dump, registry);
    EXPECT_EQ(dump.traces.count(holder->id), 0u);
    const StackTraceInfo &stack = dump.traces[mainThread->id].back();
    ASSERT_FALSE(stack.frames.empty());
    EXPECT_EQ(registry.describe(stack.frames.front().first), "CpuWorkload.main") << ThreadView::format(dump, registry);
    EXPECT_NE(stack.frames.front().second, 0) << "the line main runs";
    EXPECT_EQ(registry.describe(stack.frames.back().first), "java.lang.Thread.sleep") << ThreadView::format(dump, registry);

    // Monitor events: the 50 ms wait and the contention on the held lock,
    // whose owner was the holder thread.
    ASSERT_EQ(client.call(35, {}, &reply), FrontendClient::OK) << client.lastError();
    std::vector<MonitorEvent> events = readFinishedMonitorEvents(reply.body, client.idWidth());
    const MonitorEvent *wait = nullptr;
    const MonitorEvent *block = nullptr;
    for (const MonitorEvent &e : events) {
        if (e.type == 2 && e.duration >= 40000 && wait == nullptr)
            wait = &e;
        if (e.type == 1 && e.duration >= 50000 && block == nullptr)
            block = &e;
    }
    ASSERT_NE(wait, nullptr) << events.size() << " events";
    ASSERT_NE(block, nullptr) << events.size() << " events";
    EXPECT_TRUE(block->hasOwner) << "the holder thread owned the lock";
    EXPECT_GT(block->threadFrames, 0) << "the blocked thread's call stack";
    EXPECT_NE(wait->displayId, block->displayId) << "two monitors";
    ASSERT_EQ(client.call(75, {0, 0, 0, static_cast<uint8_t>(block->displayId)}, &reply), FrontendClient::OK);
    BodyReader monitorId{reply.body};
    EXPECT_NE(monitorId.take(8), 0u) << "the monitor's tag";
    ASSERT_EQ(client.call(35, {}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(readFinishedMonitorEvents(reply.body, client.idWidth()).empty()) << "events are handed out once";

    // Monitor usage summed per class: both locks are java.lang.Object.
    ASSERT_EQ(client.call(37, {0, 0, 0, 3}, &reply), FrontendClient::OK) << client.lastError();
    BodyReader stats{reply.body};
    bool objectSeen = false;
    while (!stats.bad && stats.take(1) == 1) {
        std::string name = stats.str();
        uint32_t blockCount = static_cast<uint32_t>(stats.take(4));
        long long blockTime = static_cast<long long>(stats.take(8));
        uint32_t waitCount = static_cast<uint32_t>(stats.take(4));
        long long waitTime = static_cast<long long>(stats.take(8));
        stats.take(4 + 8 + 8);
        if (name.find("Object") == std::string::npos)
            continue;
        objectSeen = true;
        EXPECT_GE(blockCount, 1u);
        EXPECT_GE(blockTime, 50000);
        EXPECT_GE(waitCount, 1u);
        EXPECT_GE(waitTime, 40000);
    }
    EXPECT_TRUE(objectSeen);

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

TEST_F(CpuRecordingE2ETest, MonitorRecordingSwitchedFromJavaKeepsWaitsAboveItsThreshold)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"MonitorSwitch"}));
    Reply reply;
    ASSERT_EQ(client.call(1, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err() << jvm.out();

    ASSERT_EQ(client.call(35, {}, &reply), FrontendClient::OK) << client.lastError();
    std::vector<MonitorEvent> events = readFinishedMonitorEvents(reply.body, client.idWidth());
    // The 40 ms wait (and main's join of the waiter); nothing below 20 ms.
    ASSERT_FALSE(events.empty());
    bool waitSeen = false;
    for (const MonitorEvent &e : events) {
        EXPECT_EQ(e.type, 2);
        EXPECT_GE(e.duration, 20000u);
        EXPECT_FALSE(e.hasOwner) << "waits have no owner";
        waitSeen = waitSeen || e.duration >= 30000u;
    }
    EXPECT_TRUE(waitSeen);
    // The thresholds of the Java call come back after the events.
    BodyReader r{reply.body};
    // The finished events, then the ones in progress (the VM's own Java threads
    // may be waiting right now), in the same record form.
    auto skipEntries = [&] {
        while (r.take(1) == 1) {
            r.take(1 + 8 + 1 + 4 + client.idWidth() + 4 + 2 * client.idWidth());
            for (int stack = 0; stack < 2; stack++) {
                while (r.take(1) == 1)
                    r.take(client.idWidth());
            }
        }
    };
    skipEntries();
    skipEntries();
    EXPECT_EQ(r.take(4), 0u);
    EXPECT_EQ(r.take(4), 20000u);

    jvm.closeInput();
    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

TEST_F(CpuRecordingE2ETest, ControllerApiSwitchesRecordingFromTheApplication)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"CpuWorkload", "controller"}));
    Reply reply;
    ASSERT_EQ(client.call(1, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("done 55", true, 120)) << jvm.err() << jvm.out();
    EXPECT_EQ(jvm.err().find("has not been initialized"), std::string::npos) << jvm.err();

    // The front end never switched recording on: the application did, for
    // fib(10) and the sleep only. Every node with calls, however short.
    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readWholeCallTree(client, &registry, &tree));
    uint64_t mainId = 0, fibId = 0;
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(*tree.root, &nodes);
    for (const ViewNode *n : nodes) {
        const MethodInfo *m = registry.method(n->method);
        if (m != nullptr && m->name == "CpuWorkload")
            mainId = m->id;
        if (m != nullptr && m->name == "CpuWorkload$Fib")
            fibId = m->id;
        EXPECT_EQ(n->annotations.size(), 0u) << "no probe payloads";
    }
    ASSERT_NE(fibId, 0u) << CallTreeView::format(*tree.root, registry);
    EXPECT_EQ(callsOf(*tree.root, mainId), 1u);
    EXPECT_EQ(callsOf(*tree.root, fibId), 177u) << "fib(10) makes 177 calls; fib(5) ran while recording was off";

    // The thread dump the application triggered: main's stack.
    ASSERT_EQ(client.call(74, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_GE(reply.body.size(), 2u);
    EXPECT_EQ(reply.body[0], 1) << "one thread with a stored stack trace";

    jvm.closeInput();
    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

TEST_F(CpuRecordingE2ETest, SamplerRecordsTheThreadStatusHistory)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"CpuWorkload"}));
    // A configuration from the front end starts the sampler (5 ms passes).
    const std::string xml = "<config><session id=\"3\" instrumentationType=\"1\" timeType=\"1\"/></config>";
    std::vector<uint8_t> config = {1, 0, 0, 0, 3};
    for (int shift = 24; shift >= 0; shift -= 8)
        config.push_back(static_cast<uint8_t>(xml.size() >> shift));
    config.insert(config.end(), xml.begin(), xml.end());
    config.insert(config.end(), {0, 6, 'u', 'n', 'u', 's', 'e', 'd', 0, 0, 0, 0});
    Reply reply;
    ASSERT_EQ(client.call(1, config, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("done 55", true, 120)) << jvm.err() << jvm.out();

    // main now sleeps for good: within a few 200 ms periods its history
    // ends with waiting (65), after having been runnable (63).
    Registry registry;
    std::vector<ThreadInfo> threads;
    const ThreadInfo *main = nullptr;
    for (int attempt = 0; attempt < 50; attempt++) {
        usleep(100000);
        ASSERT_EQ(client.call(11, {}, &reply), FrontendClient::OK) << client.lastError();
        WireReader r(reply.body);
        threads.clear();
        ASSERT_TRUE(ThreadView::readThreadDescriptions(r, client.idWidth(), &registry, &threads));
        main = nullptr;
        for (const ThreadInfo &t : threads) {
            if (t.name == "main")
                main = &t;
        }
        ASSERT_NE(main, nullptr);
        if (!main->statuses.empty() && main->statuses.back().first == 65)
            break;
    }
    ASSERT_FALSE(main->statuses.empty()) << "no status history";
    EXPECT_EQ(main->statuses.back().first, 65) << "main sleeps";
    for (size_t i = 1; i < main->statuses.size(); i++) {
        EXPECT_NE(main->statuses[i].first, main->statuses[i - 1].first) << "only changes are kept";
        EXPECT_GE(main->statuses[i].second, main->statuses[i - 1].second);
        EXPECT_EQ(main->statuses[i].second % 10000, 0) << "kept in units of 10 ms";
    }
    for (const ThreadInfo &t : threads)
        EXPECT_NE(t.name.compare(0, 7, "_orvane"), 0) << "agent threads are not listed: " << t.name;

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

TEST_F(CpuRecordingE2ETest, CurrentMonitorUsageNamesTheBlockedThreadAndTheOwner)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"CpuWorkload", "blocked"}));
    Reply reply;
    ASSERT_EQ(client.call(1, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    ASSERT_EQ(client.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("blocked BLOCKED", true, 120)) << jvm.err() << jvm.out();

    // The VM names the thread blocked on the monitor and the owner. The
    // thread shows as blocked before the agent has heard of it, so the usage
    // is read until its blocking has lasted 40 ms.
    std::vector<MonitorEvent> events;
    auto blockedFor = [&events]() -> const MonitorEvent * {
        for (const MonitorEvent &e : events)
            if (e.hasOwner && e.duration >= 40000u)
                return &e;
        return nullptr;
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         blockedFor() == nullptr && std::chrono::steady_clock::now() < until;) {
        usleep(50000);
        ASSERT_EQ(client.call(36, {}, &reply), FrontendClient::OK) << client.lastError();
        events = readFinishedMonitorEvents(reply.body, client.idWidth());
    }
    // The VM's own threads waiting in Object.wait are listed too, without
    // an owner; the one monitor with an owner is the contended one.
    const MonitorEvent *owned = nullptr;
    for (const MonitorEvent &e : events) {
        EXPECT_EQ(e.type, 2);
        EXPECT_NE(e.displayId, 0u);
        if (e.hasOwner) {
            EXPECT_EQ(owned, nullptr) << "one thread is blocked on a held monitor";
            owned = &e;
        }
    }
    ASSERT_NE(owned, nullptr);
    EXPECT_GE(owned->duration, 40000u) << "the blocking time grows while the thread stays blocked";

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// The session configuration of command 1 for a program the agent rewrites:
// dynamic instrumentation, elapsed times, the JDK filtered.
std::vector<uint8_t> instrumentingConfiguration()
{
    std::string xml = "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\">";
    for (const char *f : {"java.", "javax.", "sun.", "com.sun.", "jdk."})
        xml += std::string("<filter type=\"exclusive\" name=\"") + f + "\"/>";
    xml += "</session></config>";
    std::vector<uint8_t> p = {1, 0, 0, 0, 5};
    uint32_t n = static_cast<uint32_t>(xml.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(n >> shift));
    p.insert(p.end(), xml.begin(), xml.end());
    p.insert(p.end(), {0, 0, 0, 0, 0, 0}); // the trailing string, no scripts
    return p;
}

// Per method ("class.method") of the view: its calls and the methods
// directly above its nodes.
struct MethodUse {
    uint64_t calls = 0;
    std::set<std::string> callers;
};

std::map<std::string, MethodUse> methodUses(const ViewNode &root, const Registry &registry)
{
    std::map<std::string, MethodUse> uses;
    std::vector<std::pair<const ViewNode *, const ViewNode *>> pending = {{&root, nullptr}};
    while (!pending.empty()) {
        auto item = pending.back();
        pending.pop_back();
        const ViewNode *node = item.first;
        if (node->method != 0) {
            MethodUse &use = uses[registry.describe(node->method)];
            use.calls += node->count;
            const ViewNode *parent = item.second;
            use.callers.insert(parent == nullptr || parent->method == 0 ? "<root>" : registry.describe(parent->method));
        }
        for (const auto &child : node->children)
            pending.push_back({child.get(), node});
    }
    return uses;
}

// Rewritten code: a thread's first hook finds main or a Runnable's run on
// the VM's stack and records it once, above its callees; an exception caught
// in a constructor that the JDK called (no hook entered it), also one that a
// filtered call in it threw, leaves its callers' recorded calls in place.
TEST_F(CpuRecordingE2ETest, ThreadStartsAndHandlersOfUnenteredConstructorsKeepTheCallers)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"HandlerProgram"}, {"-Xverify:all"}));
    Reply reply;
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(1, instrumentingConfiguration(), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err() << jvm.out();
    EXPECT_NE(jvm.out().find("caught 6\nafter 3\n"), std::string::npos) << jvm.out();

    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readWholeCallTree(client, &registry, &tree));
    std::string shown = CallTreeView::format(*tree.root, registry);
    std::map<std::string, MethodUse> uses = methodUses(*tree.root, registry);
    const struct {
        const char *method;
        uint64_t calls;
        std::set<std::string> callers;
    } expected[] = {
        {"HandlerProgram.main", 1, {"<root>"}},
        {"HandlerProgram$1.run", 1, {"<root>"}},
        {"HandlerProgram.build", 1, {"HandlerProgram.main"}},
        {"HandlerProgram.tally", 3, {"HandlerProgram.build"}},
        {"HandlerProgram.after", 2, {"HandlerProgram.main", "HandlerProgram$1.run"}},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.method);
        EXPECT_EQ(uses[e.method].calls, e.calls) << shown;
        EXPECT_EQ(uses[e.method].callers, e.callers) << shown;
    }

    jvm.closeInput();
    client.close();
    EXPECT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

// The last child of `node` that is a call of `method`, or null.
const ViewNode *childNamed(const ViewNode &node, const std::string &method, const Registry &registry)
{
    const ViewNode *found = nullptr;
    for (const auto &child : node.children) {
        if (child->method != 0 && registry.describe(child->method) == method)
            found = child.get();
    }
    return found;
}

// The chain of `method` nodes below `from`, one per recursion level: the
// count of each level, outermost first.
std::vector<uint32_t> chainCounts(const ViewNode &from, const std::string &method, const Registry &registry)
{
    std::vector<uint32_t> counts;
    const ViewNode *node = &from;
    for (;;) {
        const ViewNode *next = nullptr;
        for (const auto &child : node->children) {
            if (child->method != 0 && registry.describe(child->method) == method) {
                EXPECT_EQ(next, nullptr) << "one node per level";
                next = child.get();
            }
        }
        if (next == nullptr)
            return counts;
        counts.push_back(next->count);
        node = next;
    }
}

// Rewritten code whose recursion goes deeper than stack=64 (main and 62
// calls): the program runs to its end, the thread says once that deeper
// calls are not recorded, and the tree holds the calls up to the limit with
// the counts the program made: recurse(200) and recurse(30), each level once
// or twice; catcher below the limit catches what thrower threw 200 deep, and
// the leaves called after it are main's callees; an exception that
// catchInside throws 200 deep and catches 150 deep leaves the calls below
// open, and the mark called 40 deep on the way back is recorded there. Under allocation recording
// alone (which counts no calls) the program runs to its end as well.
TEST_F(CpuRecordingE2ETest, CallsDeeperThanTheStackSettingAreLeftOutAndTheProgramRunsOn)
{
    const std::string warning = "Orvane> WARNING: Stack overflow: calls deeper than 63 methods are not recorded on this thread.\n"
                                "Orvane> Increase the stack size by adding ,stack=value to the -agentpath parameter\n"
                                "Orvane> Current stack size is 64.\n";
    const struct {
        const char *name;
        uint8_t command;
        std::vector<uint8_t> request;
        bool countsCalls;
    } recordings[] = {
        {"CPU recording", 38, {1, 0, 0, 0, 0}, true},
        {"allocation recording", 49, HeapView::recordRequest(true), false},
    };
    for (const auto &rec : recordings) {
        SCOPED_TRACE(rec.name);
        JvmProcess jvm(work.path, std::string("jvm-") + (rec.countsCalls ? "cpu" : "alloc"));
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"DeepRecursion"}, {"-Xverify:all"}, ",stack=64"));
        Reply reply;
        ASSERT_EQ(client.call(rec.command, rec.request, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_EQ(client.call(1, instrumentingConfiguration(), &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err() << jvm.out();
        EXPECT_NE(jvm.out().find("deep 200\nshallow 30\ncaught -1\ninside 150\nleaves 90\n"), std::string::npos) << jvm.out();
        size_t said = jvm.err().find(warning);
        EXPECT_NE(said, std::string::npos) << jvm.err();
        EXPECT_EQ(jvm.err().find("Stack overflow", said + warning.size()), std::string::npos) << "once per thread: " << jvm.err();

        if (rec.countsCalls) {
            Registry registry;
            CallTreeReply tree;
            ASSERT_NO_FATAL_FAILURE(readWholeCallTree(client, &registry, &tree));
            std::string shown = CallTreeView::format(*tree.root, registry);
            std::map<std::string, MethodUse> uses = methodUses(*tree.root, registry);
            EXPECT_EQ(uses["DeepRecursion.main"].calls, 1u) << shown;
            EXPECT_EQ(uses["DeepRecursion.main"].callers, std::set<std::string>{"<root>"}) << shown;
            EXPECT_EQ(uses["DeepRecursion.catcher"].calls, 1u) << shown;
            EXPECT_EQ(uses["DeepRecursion.catcher"].callers, std::set<std::string>{"DeepRecursion.main"}) << shown;
            EXPECT_EQ(uses["DeepRecursion.leaf"].calls, 5u) << shown;
            EXPECT_EQ(uses["DeepRecursion.leaf"].callers, std::set<std::string>{"DeepRecursion.main"}) << shown;

            const ViewNode *main = childNamed(*tree.root, "DeepRecursion.main", registry);
            ASSERT_NE(main, nullptr) << shown;
            std::vector<uint32_t> recursed(62, 1);
            std::fill(recursed.begin(), recursed.begin() + 30, 2u);
            EXPECT_EQ(chainCounts(*main, "DeepRecursion.recurse", registry), recursed);
            const ViewNode *catcher = childNamed(*main, "DeepRecursion.catcher", registry);
            ASSERT_NE(catcher, nullptr) << shown;
            EXPECT_EQ(chainCounts(*catcher, "DeepRecursion.thrower", registry), std::vector<uint32_t>(61, 1));
            EXPECT_EQ(chainCounts(*main, "DeepRecursion.catchInside", registry), std::vector<uint32_t>(62, 1));
            EXPECT_EQ(uses["DeepRecursion.mark"].calls, 1u) << shown;
            EXPECT_EQ(uses["DeepRecursion.mark"].callers, std::set<std::string>{"DeepRecursion.catchInside"}) << shown;
            const ViewNode *level = main;
            for (int depth = 1; depth <= 40 && level != nullptr; depth++)
                level = childNamed(*level, "DeepRecursion.catchInside", registry);
            ASSERT_NE(level, nullptr) << shown;
            bool marked = false;
            for (const auto &child : level->children)
                marked = marked || (child->method != 0 && registry.describe(child->method) == "DeepRecursion.mark" && child->count == 1);
            EXPECT_TRUE(marked) << "mark is called by catchInside 40 deep";
        }

        jvm.closeInput();
        client.close();
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    }
}

// CPU recording switched on while the program waits 200 deep under
// stack=64: the thread's next entry reads its stack from the VM, whose calls
// past the limit are counted and not recorded; their returns end none of the
// recorded ones, so that the program's calls after them are main's again.
TEST_F(CpuRecordingE2ETest, AStackReadDeeperThanTheStackSettingKeepsTheCallsBelow)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"DeepRecursion", "hold"}, {}, ",stack=64"));
    Reply reply;
    ASSERT_EQ(client.call(1, instrumentingConfiguration(), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("holding", true, 60)) << jvm.err() << jvm.out();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.writeInput("\n"));
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err() << jvm.out();
    EXPECT_NE(jvm.out().find("held 200\ndeep 200\nshallow 30\ncaught -1\ninside 150\nleaves 90\n"), std::string::npos) << jvm.out();
    EXPECT_NE(jvm.err().find("Orvane> WARNING: Stack overflow: calls deeper than 63 methods are not recorded on this thread."),
              std::string::npos)
        << jvm.err();

    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readWholeCallTree(client, &registry, &tree));
    std::string shown = CallTreeView::format(*tree.root, registry);
    std::map<std::string, MethodUse> uses = methodUses(*tree.root, registry);
    for (const char *m : {"DeepRecursion.recurse", "DeepRecursion.catcher", "DeepRecursion.leaf", "DeepRecursion.holdDeep"}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(uses[m].callers.count("DeepRecursion.main"), 1u) << shown;
    }
    EXPECT_EQ(uses["DeepRecursion.leaf"].calls, 5u) << shown;
    EXPECT_EQ(uses["DeepRecursion.leaf"].callers.size(), 1u) << shown;
    EXPECT_EQ(uses["DeepRecursion.mark"].callers, std::set<std::string>{"DeepRecursion.catchInside"}) << "mark 200 deep is not recorded: " << shown;

    jvm.closeInput();
    client.close();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

// Threads that ended keep their records for the views, but not their method
// stacks (as deep as stack= allows, 80 KB each by default): a program that
// starts and ends 3,000 threads under CPU recording grows by far less than
// those stacks.
TEST_F(CpuRecordingE2ETest, ThreadsThatEndedGiveTheirMethodStacksBack)
{
    const long long warm = 300, more = 3000;
    JvmProcess jvm(work.path, "jvm");
    // The sanitizer's quarantine would keep every freed block resident, the
    // stacks given back included.
    jvm.extraAsanOptions = ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"ThreadChurn", std::to_string(warm), std::to_string(more)},
                                         {"-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch"}));
    Reply reply;
    ASSERT_EQ(client.call(1, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 60)) << jvm.err() << jvm.out();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.writeInput("go\n"));
    ASSERT_TRUE(jvm.waitFor("ended " + std::to_string(warm + more), true, 600)) << jvm.err() << jvm.out();

    std::vector<long long> resident;
    std::istringstream lines(jvm.out());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("rss-kb ", 0) == 0)
            resident.push_back(std::stoll(line.substr(7)));
    }
    ASSERT_EQ(resident.size(), 2u) << jvm.out();
    long long grownKb = resident[1] - resident[0];
    EXPECT_LT(grownKb, more * 40) << "resident memory grew by " << grownKb << " KB over " << more << " threads that ended";

    jvm.closeInput();
    client.close();
    EXPECT_TRUE(jvm.waitExit(60)) << jvm.err();
}


// A reset of the CPU data empties the views: the call tree, hotspot and
// method graph requests without regenerate that follow it show none of the
// calls made before it, whichever way the data were reset. Each case first
// has the program make its 177 calls of fib(10) and reads them with a
// request that regenerates.
TEST_F(CpuRecordingE2ETest, RequestsWithoutRegenerateAfterAResetShowNoCallsFromBefore)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient first(60000), next(60000);
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, first, PROBE_CLASSES, {"CpuRounds"}));
    Reply reply;
    ASSERT_EQ(first.call(1, {0}, &reply), FrontendClient::OK) << first.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    ASSERT_EQ(first.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << first.lastError();

    FrontendClient *client = &first;
    int round = 0;
    const struct {
        const char *name;
        std::function<void()> reset;
    } resets[] = {
        {"recording switched off and on again", [&]() {
             ASSERT_EQ(client->call(38, {0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client->lastError();
             ASSERT_EQ(client->call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client->lastError();
         }},
        {"the application starts recording with a reset", [&]() {
             ASSERT_TRUE(jvm.writeInput("restart\n"));
             ASSERT_TRUE(jvm.waitFor("restarted " + std::to_string(++round), true, 60)) << jvm.err() << jvm.out();
         }},
        {"the next front end", [&]() {
             first.close();
             ASSERT_TRUE(jvm.waitFor("Orvane> Disconnected. Waiting for reconnection.", false, 60)) << jvm.err();
             ASSERT_EQ(next.connect("127.0.0.1", static_cast<uint16_t>(port)), "");
             ASSERT_EQ(next.handshake(), "");
             client = &next;
             ASSERT_EQ(client->call(44, {0}, &reply), FrontendClient::OK) << client->lastError();
         }},
    };
    Registry registry;
    for (const auto &r : resets) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(jvm.writeInput("fib\n"));
        ASSERT_TRUE(jvm.waitFor("round " + std::to_string(++round) + " done", true, 60)) << jvm.err() << jvm.out();
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readWholeCallTree(*client, &registry, &tree));
        uint64_t fibId = 0;
        std::vector<const ViewNode *> nodes;
        CallTreeView::collect(*tree.root, &nodes);
        for (const ViewNode *n : nodes) {
            const MethodInfo *m = registry.method(n->method);
            if (m != nullptr && m->name == "CpuRounds$Fib")
                fibId = m->id;
        }
        ASSERT_NE(fibId, 0u) << CallTreeView::format(*tree.root, registry);
        ASSERT_EQ(callsOf(*tree.root, fibId), 177u) << CallTreeView::format(*tree.root, registry);

        ASSERT_NO_FATAL_FAILURE(r.reset());

        ASSERT_EQ(client->call(41, CallTreeView::invocationTreeRequest(0, 1, 100000, 0, {}, 0, client->idWidth(), false), &reply),
                  FrontendClient::OK)
            << client->lastError();
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client->idWidth(), &registry, &tree));
        if (tree.root != nullptr) {
            EXPECT_EQ(callsOf(*tree.root, fibId), 0u) << "call tree:\n" << CallTreeView::format(*tree.root, registry);
        }

        HotspotReply hotspots;
        ASSERT_EQ(client->call(42, CallTreeView::hotspotRequest(1, false, {}, client->idWidth(), false), &reply), FrontendClient::OK)
            << client->lastError();
        ASSERT_TRUE(CallTreeView::readHotspotReply(reply.body, client->idWidth(), &registry, &hotspots));
        for (const HotspotRow &h : hotspots.rows)
            EXPECT_FALSE(h.method == fibId && h.calls != 0) << "hotspot of " << h.calls << " calls";

        MethodGraphReply graph;
        ASSERT_EQ(client->call(50, CallTreeView::methodGraphRequest(1, false), &reply), FrontendClient::OK) << client->lastError();
        ASSERT_TRUE(CallTreeView::readMethodGraphReply(reply.body, client->idWidth(), &registry, &graph));
        for (const MethodGraphMethodRow &m : graph.methods)
            EXPECT_FALSE(m.method == fibId && m.calls != 0) << "method graph row of " << m.calls << " calls";
    }

    jvm.closeInput();
    next.close();
    EXPECT_TRUE(jvm.waitExit(60)) << jvm.err();
}

// The calls of CpuRounds$Fib in a method statistics reply (command 72); 0
// when the reply has no statistics of it.
uint32_t fibStatisticsCalls(FrontendClient &client, Registry *registry)
{
    Reply reply;
    EXPECT_EQ(client.call(72, {}, &reply), FrontendClient::OK) << client.lastError();
    std::vector<std::pair<uint64_t, MethodStatsRow>> rows;
    EXPECT_TRUE(readMethodStatsReply(reply.body, client.idWidth(), registry, &rows));
    uint32_t calls = 0;
    for (const auto &row : rows) {
        const MethodInfo *m = registry->method(row.first);
        if (m != nullptr && m->name == "CpuRounds$Fib")
            calls += row.second.calls();
    }
    return calls;
}

// The records of the call tracer's reply (command 65); the descriptions
// after them go into `registry`.
uint32_t tracedCalls(FrontendClient &client, Registry *registry)
{
    Reply reply;
    EXPECT_EQ(client.call(65, {}, &reply), FrontendClient::OK) << client.lastError();
    WireReader r(reply.body);
    uint32_t records = r.readU4();
    for (uint32_t i = 0; i < records && !r.error(); i++) {
        r.readID(client.idWidth());
        r.readID(client.idWidth());
        r.readJLong();
    }
    uint32_t starts = r.readU4();
    for (uint32_t i = 0; i < starts && !r.error(); i++)
        r.readU4();
    EXPECT_TRUE(!r.error() && registry->readMethods(r, client.idWidth()) && registry->readClasses(r, client.idWidth()));
    return records;
}

// A front end that goes ends the call tracer and the method statistics it
// switched on, and drops what they recorded: the next front end gets no
// traces and no statistics of the calls made for the one before, the tracer
// does not trace its calls unless it asks, and the statistics it switches on
// count its own calls only.
TEST_F(CpuRecordingE2ETest, TheNextFrontEndGetsNoTracesOrMethodStatisticsOfTheOneBefore)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient first(60000), next(60000);
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, first, PROBE_CLASSES, {"CpuRounds"}));
    Reply reply;
    ASSERT_EQ(first.call(1, sessionRequest("<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\"/></config>", 5), &reply),
              FrontendClient::OK)
        << first.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    int round = 0;
    auto playRound = [&]() {
        ASSERT_TRUE(jvm.writeInput("fib\n"));
        ASSERT_TRUE(jvm.waitFor("round " + std::to_string(++round) + " done", true, 60)) << jvm.err() << jvm.out();
    };

    // The first front end: the tracer (every call, a cap of 100,000) and the
    // method statistics over one round; it reads the statistics and leaves
    // them on for a second round, whose traces it never reads.
    ASSERT_EQ(first.call(64, {1, 0, 0, 1, 0x86, 0xA0}, &reply), FrontendClient::OK) << first.lastError();
    ASSERT_EQ(first.call(71, {1}, &reply), FrontendClient::OK) << first.lastError();
    ASSERT_NO_FATAL_FAILURE(playRound());
    Registry firstRegistry;
    uint32_t roundCalls = fibStatisticsCalls(first, &firstRegistry);
    ASSERT_GT(roundCalls, 0u) << "the statistics of one round";
    ASSERT_EQ(first.call(71, {1}, &reply), FrontendClient::OK) << first.lastError();
    ASSERT_NO_FATAL_FAILURE(playRound());
    first.close();
    ASSERT_TRUE(jvm.waitFor("Orvane> Disconnected. Waiting for reconnection.", false, 60)) << jvm.err();

    ASSERT_EQ(next.connect("127.0.0.1", static_cast<uint16_t>(port)), "");
    ASSERT_EQ(next.handshake(), "");
    ASSERT_EQ(next.call(44, {0}, &reply), FrontendClient::OK) << next.lastError();
    Registry registry;
    EXPECT_EQ(tracedCalls(next, &registry), 0u) << "traces recorded for the front end before";
    EXPECT_EQ(fibStatisticsCalls(next, &registry), 0u) << "statistics recorded for the front end before";

    // CPU recording alone: nothing is traced.
    ASSERT_EQ(next.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << next.lastError();
    ASSERT_NO_FATAL_FAILURE(playRound());
    EXPECT_EQ(tracedCalls(next, &registry), 0u) << "the tracer the front end before switched on traced this one's calls";

    // Its own statistics: one round's calls.
    ASSERT_EQ(next.call(71, {1}, &reply), FrontendClient::OK) << next.lastError();
    ASSERT_NO_FATAL_FAILURE(playRound());
    EXPECT_EQ(fibStatisticsCalls(next, &registry), roundCalls);

    jvm.closeInput();
    next.close();
    EXPECT_TRUE(jvm.waitExit(60)) << jvm.err();
}

// A front end that goes ends the monitor recording it switched on and drops
// what it recorded: the next front end gets neither the monitor events the
// one before left unread nor its blocked and waiting counts, whether or not
// it sends a session of its own.
TEST_F(CpuRecordingE2ETest, TheNextFrontEndGetsNoMonitorEventsOrUsageOfTheOneBefore)
{
    for (bool withSession : {false, true}) {
        SCOPED_TRACE(withSession ? "the next front end sends a session" : "the next front end sends no session");
        JvmProcess jvm(work.path, withSession ? "jvm-session" : "jvm");
        FrontendClient first(60000), next(60000);
        ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, first, PROBE_CLASSES, {"CpuWorkload"}));
        Reply reply;
        ASSERT_EQ(first.call(1, {0}, &reply), FrontendClient::OK) << first.lastError();
        ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
        // Every blocked enter and wait kept; the program blocks, waits and sleeps once.
        ASSERT_EQ(first.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << first.lastError();
        jvm.closeInput();
        ASSERT_TRUE(jvm.waitFor("done 55", true, 120)) << jvm.err() << jvm.out();
        Registry firstRegistry;
        std::vector<MonitorUsageRow> usage;
        ASSERT_EQ(first.call(37, MonitorView::usageRequest(MonitorView::BY_CLASSES), &reply), FrontendClient::OK) << first.lastError();
        ASSERT_TRUE(MonitorView::readUsageReply(reply.body, first.idWidth(), &firstRegistry, &usage));
        uint32_t blocked = 0;
        for (const MonitorUsageRow &row : usage)
            blocked += row.blockedCount;
        ASSERT_GT(blocked, 0u) << "the first front end recorded the blocked enter";
        first.close();
        ASSERT_TRUE(jvm.waitFor("Orvane> Disconnected. Waiting for reconnection.", false, 60)) << jvm.err();

        ASSERT_EQ(next.connect("127.0.0.1", static_cast<uint16_t>(port)), "");
        ASSERT_EQ(next.handshake(), "");
        ASSERT_EQ(next.call(44, {0}, &reply), FrontendClient::OK) << next.lastError();
        if (withSession) {
            ASSERT_EQ(next.call(1, {0}, &reply), FrontendClient::OK) << next.lastError();
        }
        Registry registry;
        MonitorEventsReply events;
        ASSERT_EQ(next.call(35, {}, &reply), FrontendClient::OK) << next.lastError();
        ASSERT_TRUE(MonitorView::readEventsReply(reply.body, next.idWidth(), &registry, &events));
        EXPECT_TRUE(events.finished.empty()) << events.finished.size() << " events the front end before recorded";
        for (uint32_t grouping : {MonitorView::BY_CLASSES, MonitorView::BY_MONITORS, MonitorView::BY_THREADS}) {
            SCOPED_TRACE(grouping);
            usage.clear();
            ASSERT_EQ(next.call(37, MonitorView::usageRequest(grouping), &reply), FrontendClient::OK) << next.lastError();
            ASSERT_TRUE(MonitorView::readUsageReply(reply.body, next.idWidth(), &registry, &usage));
            for (const MonitorUsageRow &row : usage) {
                EXPECT_EQ(row.blockedCount, 0u) << row.name;
                EXPECT_EQ(row.waitingCount, 0u) << row.name;
            }
        }
        next.close();
    }
}

// The program switches CPU recording on and off from its own threads, whose
// ends leave dead threads behind, while the front end reads hot spots over
// and over: every read is answered and the program ends when it is done.
TEST_F(CpuRecordingE2ETest, HotspotsReadWhileTheProgramSwitchesRecordingNeverStallTheProgram)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConfigured(jvm, client, PROBE_CLASSES, {"SwitchRace", "15"}, {0}));
    Reply reply;
    int reads = 0;
    while (jvm.out().find("done\n") == std::string::npos) {
        ASSERT_EQ(client.call(42, CallTreeView::hotspotRequest(1, false, {}, client.idWidth(), false), &reply), FrontendClient::OK)
            << "read " << reads << ": " << client.lastError() << "\n" << jvm.out();
        reads++;
        ASSERT_LT(reads, 1000000);
    }
    EXPECT_GT(reads, 0);
    std::string out = jvm.out();
    size_t at = out.find("switched ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(std::stoll(out.substr(at + 9)), 0) << out;
    client.close();
    EXPECT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

} // namespace
