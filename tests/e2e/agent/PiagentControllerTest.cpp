// piagent under jvmpihost: a program on a scripted thread calls the agent's
// controller API and the agent's own natives. Every call must reach the
// agent (an UnsatisfiedLinkError fails the host's step and the run), and its
// effect shows to the front end: CPU recording switched with the VM's method
// events, allocation recording, bookmarks, telemetry ticks, thread names and
// creators, a heap dump taken from Java.
#include "PiagentHost.h"

#include "HeapDumpFile.h"
#include "HeapView.h"
#include "Registry.h"
#include "TelemetryView.h"
#include "ThreadView.h"
#include "WireReader.h"

#include <algorithm>
#include <functional>
#include <map>

namespace {

const std::string CONFIG = "<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\"/></config>";
const std::string CALLS_CLASS = "class:0x100:demo/Calls:main/([Ljava/lang/String;)V=0x11,a/()V=0x12,b/()V=0x13,c/()V=0x14";

class PiagentControllerTest : public PiagentConnectedTest {
protected:
    void SetUp() override
    {
        PiagentConnectedTest::SetUp();
        classPath = std::string(AGENT_JAR) + ":" + CONTROLLER_CLASSES;
    }

    // Connected, with `steps` held until the Java communication thread
    // applied the configuration (the VM's method events on).
    void startApplied(const std::vector<std::string> &steps)
    {
        std::vector<std::string> all = {"await:applied"};
        all.insert(all.end(), steps.begin(), steps.end());
        ASSERT_NO_FATAL_FAILURE(startConnected(all, CONFIG));
        ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 3")) << out();
        touch("applied");
    }

    static std::string call(const std::string &method) { return "java:1:PiControllerProgram:" + method; }

    // `client` connects and hands over a session that leaves the lib classes
    // out, then asks for the state, which switches the VM telemetry on, as a
    // front end's first request does.
    void connectWithLibFiltered()
    {
        ASSERT_NO_FATAL_FAILURE(connectAndHandOver(
            client, held.port,
            configRequest("<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\">"
                          "<filter type=\"exclusive\" name=\"lib.\"/></session></config>")));
        Reply reply;
        ASSERT_EQ(client.call(44, {0}, &reply), FrontendClient::OK) << client.lastError();
    }

    // The front end `client` goes; `next` connects, asks for the state and
    // hands over a session that profiles the app classes alone.
    void reconnectWithAppSession(FrontendClient &next)
    {
        client.close();
        ASSERT_TRUE(waitForLine("stderr", "Orvane> Disconnected. Waiting for reconnection.")) << err();
        ASSERT_NO_FATAL_FAILURE(connectFrontend(next, held.port));
        Reply reply;
        ASSERT_EQ(next.call(44, {0}, &reply), FrontendClient::OK) << next.lastError();
        ASSERT_EQ(next.call(1,
                            configRequest("<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\">"
                                          "<filter type=\"inclusive\" name=\"app.\"/></session></config>"),
                            &reply),
                  FrontendClient::OK)
            << next.lastError();
    }

    std::vector<ThreadInfo> threads(Registry *registry)
    {
        Reply reply;
        std::vector<ThreadInfo> list;
        EXPECT_EQ(client.call(11, {}, &reply), FrontendClient::OK) << client.lastError();
        WireReader reader(reply.body);
        EXPECT_TRUE(ThreadView::readThreadDescriptions(reader, client.idWidth(), registry, &list));
        return list;
    }
};

// Recording starts and stops between known calls: the VM stops reporting
// calls while it is off (a's end and b are never seen), and once it is on
// again the thread's stack is read from the VM, so c lands under main (not
// under a, where the stack stood when the events stopped), counted once.
// Inside c the program calls the method hooks with ids that name no method
// (0 among them): one line says so, and the tree is as it was.
TEST_F(PiagentControllerTest, CpuRecordingHoldsExactlyTheCallsMadeWhileOn)
{
    ASSERT_NO_FATAL_FAILURE(startApplied({CALLS_CLASS, "thread:1:main", call("startCpu"), "enter:1:0x11", "enter:1:0x12",
                                          "mark:stopping", call("stopCpu"), "exit:1:0x12", "enter:1:0x13", "exit:1:0x13",
                                          "stack:1:0x14@0/0x11@0", "mark:resuming", call("resumeCpu"), "enter:1:0x14",
                                          call("unknownHookIds"), "exit:1:0x14", "exit:1:0x11", "mark:played", "await:done", "shut-down"}));
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();

    EXPECT_EQ(callsAfter("host: mark stopping", {"host: DisableEvent", "host: EnableEvent", "host: event 1 ", "host: event 3 ",
                                                 "host: GetCallTrace"}),
              (std::vector<std::string>{"host: DisableEvent 1", "host: DisableEvent 2", "host: DisableEvent 3",
                                        "host: event 3 disabled", "host: event 1 disabled", "host: event 3 disabled",
                                        "host: EnableEvent 1",
                                        "host: EnableEvent 3", "host: GetCallTrace 1", "host: event 1 done", "host: event 3 done",
                                        "host: event 3 done"}))
        << out();

    Reply reply;
    Registry registry;
    CallTreeReply tree;
    // Every node with calls, also a, whose time until the stop is not known.
    ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 1, 10001, 0), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &tree));
    ASSERT_NE(tree.root, nullptr);
    std::string text = CallTreeView::format(*tree.root, registry);
    EXPECT_TRUE(nodesNamed(*tree.root, registry, "b").empty()) << text;
    std::vector<const ViewNode *> mains = nodesNamed(*tree.root, registry, "main");
    ASSERT_EQ(mains.size(), 1u) << text;
    EXPECT_EQ(mains[0]->count, 1u) << text;
    std::map<std::string, uint32_t> calledFromMain;
    for (const auto &child : mains[0]->children) {
        const MethodInfo *method = registry.method(child->method);
        calledFromMain[method != nullptr ? method->name : "?"] = child->count;
    }
    EXPECT_EQ(calledFromMain, (std::map<std::string, uint32_t>{{"a", 1}, {"c", 1}})) << text;
    EXPECT_EQ(err().find("unknown method id"), err().rfind("unknown method id")) << err();
    EXPECT_NE(err().find("Hook calls with unknown method id 0 (and any other unknown id) are ignored."), std::string::npos) << err();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Allocation recording follows the calls for the stacks of its objects
// while CPU recording is off: the program switched CPU recording (and with
// it the VM's method events) off before it switched allocations on, and off
// again while they were recorded. Each object lands under the method that
// made it (a, b, main), and the CPU call tree holds none of those calls;
// once allocation recording stops the method events stop too.
TEST_F(PiagentControllerTest, AllocationRecordingKeepsTheAllocatingCallsWhileCpuRecordingIsOff)
{
    ASSERT_NO_FATAL_FAILURE(startApplied({CALLS_CLASS, "class:0x200:demo/Thing", "thread:1:main", call("stopCpu"), "enter:1:0x11",
                                          "stack:1:0x12@0/0x11@0", call("startAllocations"), "enter:1:0x12", "alloc:1:0x5000:0x200:16",
                                          "exit:1:0x12", call("startCpu"), call("stopCpu"), "enter:1:0x13", "alloc:1:0x5100:0x200:16",
                                          "exit:1:0x13", "alloc:1:0x5200:0x200:16", "mark:stopping", call("stopAllocations"),
                                          "enter:1:0x14", "exit:1:0x14", "mark:played", "await:done", "shut-down"}));
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();
    EXPECT_EQ(callsAfter("host: mark stopping", {"host: DisableEvent", "host: event 1 ", "host: event 3 "}),
              (std::vector<std::string>{"host: DisableEvent 1", "host: DisableEvent 2", "host: DisableEvent 3",
                                        "host: event 1 disabled", "host: event 3 disabled"}))
        << out();

    Reply reply;
    Registry registry;
    AllocationTreeReply allocations;
    ASSERT_EQ(client.call(24, HeapView::allocationUpdateRequest(0, 1, {}, "", client.idWidth()), &reply), FrontendClient::OK)
        << client.lastError();
    ASSERT_TRUE(HeapView::readAllocationTreeReply(reply.body, client.idWidth(), &registry, &allocations));
    ASSERT_NE(allocations.root, nullptr);
    std::string text = CallTreeView::format(*allocations.root, registry);
    std::map<std::string, std::pair<long long, long long>> made;
    for (const char *name : {"main", "a", "b"}) {
        std::vector<const ViewNode *> nodes = nodesNamed(*allocations.root, registry, name);
        ASSERT_EQ(nodes.size(), 1u) << name << "\n" << text;
        made[name] = {nodes[0]->count, nodes[0]->value};
    }
    EXPECT_EQ(made, (std::map<std::string, std::pair<long long, long long>>{{"main", {3, 48}}, {"a", {1, 16}}, {"b", {1, 16}}})) << text;

    CallTreeReply calls;
    ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 1, 10001, 0), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &calls));
    ASSERT_NE(calls.root, nullptr);
    text = CallTreeView::format(*calls.root, registry);
    for (const char *name : {"a", "b", "c"})
        EXPECT_TRUE(nodesNamed(*calls.root, registry, name).empty()) << name << "\n" << text;
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Allocations count while the program records them; the bookmark, the
// telemetry tick and the creator of the thread it registered reach the
// front end; the other switches answer. A thread keeps the name the VM gave
// at its start: Agent.setThreadName changes nothing under this interface.
TEST_F(PiagentControllerTest, ProgramsSwitchesNamesAndBookmarksReachTheFrontend)
{
    ASSERT_NO_FATAL_FAILURE(startApplied({CALLS_CLASS, "class:0x200:demo/Thing", "thread:1:main", call("startAllocations"),
                                          "alloc:1:0x5000:0x200:16", "alloc:1:0x5100:0x200:16", call("stopAllocations"),
                                          "alloc:1:0x5200:0x200:16", call("switches"), call("telemetryTick"),
                                          call("bookmark:halfway"), call("nameThread:renamed-main"), "enter:1:0x11",
                                          call("registerStart:worker"), "thread:2:worker", "mark:played", "await:done",
                                          "shut-down"}));
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();
    EXPECT_NE(out().find("config 3 with text\n"), std::string::npos) << out();
    EXPECT_NE(out().find("telemetry recorded true\n"), std::string::npos) << out();
    EXPECT_NE(err().find("writeData: unknown writer handle 12345"), std::string::npos) << err();

    // Command 3: the two objects allocated while recording.
    Reply reply;
    Registry registry;
    ASSERT_EQ(client.call(3, {0}, &reply), FrontendClient::OK) << client.lastError();
    HeapUsageReply usage;
    ASSERT_TRUE(HeapView::readHeapUsageReply(reply.body, client.idWidth(), &registry, &usage));
    std::map<std::string, std::pair<int64_t, int64_t>> live;
    for (const HeapEntry &e : usage.live) {
        const ClassInfo *c = registry.classOf(e.classId);
        live[c != nullptr ? c->name : ""] = {e.count, e.size};
    }
    EXPECT_EQ(live["demo.Thing"], (std::pair<int64_t, int64_t>{2, 32}));

    // Command 22: the custom series, the tick's memory values in KB and
    // custom values, and the bookmark.
    ASSERT_EQ(client.call(22, {}, &reply), FrontendClient::OK) << client.lastError();
    TelemetryReply telemetry;
    ASSERT_TRUE(TelemetryView::readTelemetryReply(reply.body, &telemetry));
    ASSERT_EQ(telemetry.samples.size(), 1u) << TelemetryView::format(telemetry);
    EXPECT_EQ(telemetry.samples[0].standard[4], 2048) << TelemetryView::format(telemetry);
    EXPECT_EQ(telemetry.samples[0].standard[5], 4096) << TelemetryView::format(telemetry);
    EXPECT_EQ(telemetry.samples[0].custom, (std::vector<int32_t>{7, 9})) << TelemetryView::format(telemetry);
    std::vector<std::string> series;
    for (const TelemetryReply::Description &d : telemetry.descriptions)
        series.push_back(d.name + "/" + std::to_string(d.type) + "/" + std::to_string(d.value));
    EXPECT_EQ(series, (std::vector<std::string>{"queue/1/10", "[unknown]/2/20"}));
    ASSERT_EQ(telemetry.bookmarks.size(), 1u) << TelemetryView::format(telemetry);
    EXPECT_EQ(telemetry.bookmarks[0].second, "halfway");

    // Command 11: thread 1 under the name of its THREAD_START; the worker
    // made by it in main.
    std::map<std::string, ThreadInfo> byName;
    for (const ThreadInfo &t : threads(&registry))
        byName[t.name] = t;
    EXPECT_EQ(byName.count("renamed-main"), 0u);
    ASSERT_EQ(byName.count("main"), 1u);
    ASSERT_EQ(byName.count("worker"), 1u);
    const ThreadInfo &worker = byName["worker"];
    EXPECT_EQ(worker.creator, byName["main"].id);
    ASSERT_EQ(worker.creationPath.size(), 1u);
    const MethodInfo *where = registry.method(worker.creationPath[0].first);
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(where->name, "main");
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The telemetry's two class counts (unfiltered, filtered) of the last tick
// the program gave, read as a front end reads them.
std::pair<int32_t, int32_t> classCounts(FrontendClient &frontend)
{
    Reply reply;
    EXPECT_EQ(frontend.call(22, {}, &reply), FrontendClient::OK) << frontend.lastError();
    TelemetryReply telemetry;
    EXPECT_TRUE(TelemetryView::readTelemetryReply(reply.body, &telemetry));
    EXPECT_FALSE(telemetry.samples.empty()) << TelemetryView::format(telemetry);
    if (telemetry.samples.empty())
        return {-1, -1};
    return {telemetry.samples.back().standard[0], telemetry.samples.back().standard[1]};
}

// The classes the VM loaded before a session count by that session's
// filters, and a class that unloads leaves the count it is in now. The lib
// and app classes load before any filters; the first front end filters lib
// out (lib.B and lib.E are then exactly the filtered ones), the next one
// profiles only app (app.C and app.D are then exactly the unfiltered ones;
// lib.E is then the one filtered).
TEST_F(PiagentControllerTest, TheTelemetrysClassCountsFollowTheSessionsFilters)
{
    ASSERT_NE(held.port, 0);
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "class:0x100:lib/A",
           "class:0x101:lib/B", "class:0x102:app/C", "class:0x103:app/D", "init-done", "thread:1:main", "await:first", "unload:0x100",
           "class:0x104:lib/E", call("telemetryTick"), "mark:first", "await:second", "unload:0x101", call("telemetryTick"),
           "mark:second", "await:done", "shut-down"});
    ASSERT_NO_FATAL_FAILURE(connectWithLibFiltered());
    touch("first");
    ASSERT_TRUE(waitForLine("stdout", "host: mark first")) << out() << err();
    // Unfiltered app.C and app.D; filtered lib.B and lib.E.
    EXPECT_EQ(classCounts(client), std::make_pair(2, 2));
    FrontendClient second(60000);
    ASSERT_NO_FATAL_FAILURE(reconnectWithAppSession(second));
    touch("second");
    ASSERT_TRUE(waitForLine("stdout", "host: mark second")) << out() << err();
    // Unfiltered app.C and app.D; filtered lib.E.
    EXPECT_EQ(classCounts(second), std::make_pair(2, 1));
    touch("done");
    second.close();
    ASSERT_EQ(finish(), 0) << err();
}

// A front end that goes drops the telemetry sampled for it: the tick the
// program gave while the first front end was connected, which it never read,
// does not reach the next one, whose samples start when its state request
// switches the telemetry on again.
TEST_F(PiagentControllerTest, TheNextFrontEndGetsNoTelemetrySampledForTheOneBefore)
{
    ASSERT_NO_FATAL_FAILURE(startConnected({"thread:1:ticker", "await:first", call("telemetryTick"), "mark:first", "await:second",
                                            call("telemetryTick"), "mark:second", "await:done", "shut-down"},
                                           CONFIG));
    auto samples = [](FrontendClient &frontend) {
        Reply reply;
        TelemetryReply telemetry;
        EXPECT_EQ(frontend.call(22, {}, &reply), FrontendClient::OK) << frontend.lastError();
        EXPECT_TRUE(TelemetryView::readTelemetryReply(reply.body, &telemetry));
        return telemetry;
    };
    Reply reply;
    ASSERT_EQ(client.call(44, {0}, &reply), FrontendClient::OK) << client.lastError();
    touch("first");
    ASSERT_TRUE(waitForLine("stdout", "host: mark first")) << out() << err();
    ASSERT_EQ(linesStartingWith(out(), "telemetry recorded true").size(), 1u) << "a sample for the first front end: " << out();
    client.close();
    ASSERT_TRUE(waitForLine("stderr", "Orvane> Disconnected. Waiting for reconnection.")) << err();

    FrontendClient second(60000);
    ASSERT_NO_FATAL_FAILURE(connectFrontend(second, held.port));
    TelemetryReply left = samples(second);
    EXPECT_TRUE(left.samples.empty()) << "sampled for the front end before: " << TelemetryView::format(left);
    ASSERT_EQ(second.call(44, {0}, &reply), FrontendClient::OK) << second.lastError();
    // Sample times are kept in 10 ms steps.
    const int64_t switchedOn = reply.header.agentTime / 10000 * 10000;
    touch("second");
    ASSERT_TRUE(waitForLine("stdout", "host: mark second")) << out() << err();
    TelemetryReply own = samples(second);
    ASSERT_EQ(own.samples.size(), 1u) << "the second tick alone: " << TelemetryView::format(own);
    EXPECT_GE(own.samples[0].timeUsec, switchedOn) << TelemetryView::format(own);
    touch("done");
    second.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The classes a script has the VM load and unload, by class id: what the
// VM holds at each point of the script, which the counts must follow.
class LoadedClasses {
public:
    void load(const std::string &id, const std::string &slashName)
    {
        steps.push_back("class:" + id + ":" + slashName);
        std::string dotted = slashName;
        std::replace(dotted.begin(), dotted.end(), '/', '.');
        live[id] = dotted;
    }
    void unload(const std::string &id)
    {
        steps.push_back("unload:" + id);
        live.erase(id);
    }
    bool isLoaded(const std::string &dottedName) const
    {
        for (const auto &c : live)
            if (c.second == dottedName)
                return true;
        return false;
    }
    // (unfiltered, filtered) of the classes loaded now.
    std::pair<int32_t, int32_t> counts(const std::function<bool(const std::string &)> &filtered) const
    {
        std::pair<int32_t, int32_t> result{0, 0};
        for (const auto &c : live)
            (filtered(c.second) ? result.second : result.first)++;
        return result;
    }
    // Takes the steps added since the last call.
    std::vector<std::string> take()
    {
        std::vector<std::string> taken;
        taken.swap(steps);
        return taken;
    }

private:
    std::map<std::string, std::string> live;
    std::vector<std::string> steps;
};

// Whether the front end's latest description of the class `dottedName` says
// that it was unloaded (command 60 sends a description again when that changes).
bool describedAsUnloaded(FrontendClient &frontend, Registry &registry, const std::string &dottedName)
{
    Reply reply;
    std::vector<MethodInfo> methods;
    std::vector<ClassInfo> classes;
    EXPECT_EQ(frontend.call(60, {}, &reply), FrontendClient::OK) << frontend.lastError();
    EXPECT_TRUE(registry.readGetClassesReply(reply.body, frontend.idWidth(), &methods, &classes));
    std::vector<const ClassInfo *> named = registry.classesNamed(dottedName);
    EXPECT_EQ(named.size(), 1u) << "one record per class name";
    return !named.empty() && named.back()->unloaded;
}

// A class that unloads and loads again under the same name, and a second
// class of a name that is loaded already (another loader's), count as the
// classes the VM holds at each tick: a reload counts again, an unload of one
// of two classes of a name leaves the other counted, and new filters count
// the reloaded class too. The class's description follows whether it is
// loaded.
TEST_F(PiagentControllerTest, ClassCountsFollowUnloadsAndReloadsOfTheSameName)
{
    ASSERT_NE(held.port, 0);
    LoadedClasses vm;
    vm.load("0x100", "lib/A");
    vm.load("0x101", "lib/B");
    vm.load("0x102", "app/C");
    std::vector<std::string> script = {"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm"};
    auto add = [&](const std::vector<std::string> &steps) { script.insert(script.end(), steps.begin(), steps.end()); };
    add(vm.take());
    add({"init-done", "thread:1:main", "await:first"});
    vm.unload("0x100");
    vm.load("0x110", "lib/A");
    vm.load("0x112", "app/C");
    add(vm.take());
    add({call("telemetryTick"), "mark:first", "await:second"});
    std::pair<int32_t, int32_t> first = vm.counts([](const std::string &name) { return name.rfind("lib.", 0) == 0; });
    vm.unload("0x110");
    vm.unload("0x102");
    add(vm.take());
    add({call("telemetryTick"), "mark:second", "await:third"});
    std::pair<int32_t, int32_t> second = vm.counts([](const std::string &name) { return name.rfind("lib.", 0) == 0; });
    bool secondLoaded = vm.isLoaded("lib.A");
    vm.load("0x120", "lib/A");
    add(vm.take());
    add({"mark:third", "await:fourth", call("telemetryTick"), "mark:fourth", "await:done", "shut-down"});
    // The second session profiles only app.
    std::pair<int32_t, int32_t> fourth = vm.counts([](const std::string &name) { return name.rfind("app.", 0) != 0; });
    ASSERT_EQ(first, std::make_pair(2, 2)) << "the test's own model: app.C twice; lib.A again and lib.B";

    start(script);
    ASSERT_NO_FATAL_FAILURE(connectWithLibFiltered());
    Registry registry;
    touch("first");
    ASSERT_TRUE(waitForLine("stdout", "host: mark first")) << out() << err();
    EXPECT_EQ(classCounts(client), first);
    EXPECT_FALSE(describedAsUnloaded(client, registry, "lib.A"));
    touch("second");
    ASSERT_TRUE(waitForLine("stdout", "host: mark second")) << out() << err();
    EXPECT_EQ(classCounts(client), second);
    EXPECT_EQ(describedAsUnloaded(client, registry, "lib.A"), !secondLoaded);
    touch("third");
    ASSERT_TRUE(waitForLine("stdout", "host: mark third")) << out() << err();
    FrontendClient next(60000);
    ASSERT_NO_FATAL_FAILURE(reconnectWithAppSession(next));
    touch("fourth");
    ASSERT_TRUE(waitForLine("stdout", "host: mark fourth")) << out() << err();
    EXPECT_EQ(classCounts(next), fourth);
    Registry nextRegistry;
    EXPECT_FALSE(describedAsUnloaded(next, nextRegistry, "lib.A"));
    touch("done");
    next.close();
    ASSERT_EQ(finish(), 0) << err();
}

// A heap dump the program takes is the one command 7 sends without taking
// a new one.
TEST_F(PiagentControllerTest, HeapDumpFromTheProgramIsSentByCommand7)
{
    ASSERT_NO_FATAL_FAILURE(startApplied({"class:0x200:demo/Thing", "thread:1:main", "mark:dumping", call("heapDump"), "mark:played",
                                          "await:done", "shut-down"}));
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();
    EXPECT_EQ(callsAfter("host: mark dumping", {"host: RequestEvent 37"}), (std::vector<std::string>{"host: RequestEvent 37"}))
        << out();
    Reply reply;
    ASSERT_EQ(client.call(7, {0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    WireReader in(reply.body);
    EXPECT_EQ(in.readU4(), 1u);
    EXPECT_GT(in.readJLong(), 0);
    EXPECT_EQ(linesStartingWith(out(), "host: RequestEvent 37").size(), 1u) << out();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// While the program takes dumps one after another, each dump command 7 asks
// for waits for the program's dump to end and is answered with a dump of its
// own that holds the VM's objects.
TEST_F(PiagentControllerTest, DumpsCommand7AsksForWhileTheProgramTakesDumpsWaitTheirTurn)
{
    ASSERT_NO_FATAL_FAILURE(startApplied({"class:0x200:demo/Thing", "thread:1:main", "alloc:1:0x5000:0x200:16",
                                          "alloc:1:0x5100:0x200:16", "alloc:1:0x5200:0x200:16",
                                          call("heapDumpsUntil:stop-dumps"), "mark:played", "await:done", "shut-down"}));
    ASSERT_TRUE(waitForLine("stdout", "host: RequestEvent 37")) << out() << err();
    Registry registry;
    for (int request = 0; request < 5; request++) {
        SCOPED_TRACE("request " + std::to_string(request));
        Reply reply;
        ASSERT_EQ(client.call(7, {0, 0, 0, 0, 0, 0, 0, 1}, &reply), FrontendClient::OK) << client.lastError();
        WireReader in(reply.body);
        ASSERT_EQ(in.readU4(), 1u) << err();
        int64_t size = in.readJLong();
        ASSERT_GT(size, 0);
        ASSERT_LE(static_cast<size_t>(size), in.remaining());
        std::vector<uint8_t> bytes = in.readBytes(static_cast<size_t>(size));
        in.readU4();  // the dump's CRC-32
        EXPECT_TRUE(registry.readMethods(in, client.idWidth()));
        EXPECT_TRUE(registry.readClasses(in, client.idWidth()));
        JhdDump dump;
        std::string error;
        ASSERT_TRUE(parseHeapDump(bytes, client.idWidth(), &dump, &error)) << error;
        int things = 0;
        for (const JhdObject &o : dump.objects) {
            const ClassInfo *c = registry.classOf(o.classId);
            things += c != nullptr && c->name == "demo.Thing" ? 1 : 0;
        }
        EXPECT_EQ(things, 3) << describeHeapDump(dump);
    }
    touch("stop-dumps");
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << err();
    EXPECT_EQ(err().find("a heap dump is already running"), std::string::npos) << err();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The program takes heap dumps on a thread of its own while the VM ends:
// the VM's end waits for the dump that runs and removes its file, and the
// dumps the program asks for after it are refused, so that no dump file
// outlives the VM.
TEST_F(PiagentControllerTest, DumpsTheProgramTakesAcrossTheVmsEndLeaveNoFile)
{
    ASSERT_NO_FATAL_FAILURE(startApplied({"class:0x200:demo/Thing", "thread:1:main", "alloc:1:0x5000:0x200:16",
                                          call("heapDumpsInBackground:stop-dumps"), "mark:dumping", "await:end", "shut-down",
                                          "mark:ended", "await:done"}));
    ASSERT_TRUE(waitForLine("stdout", "host: mark dumping")) << out() << err();
    ASSERT_TRUE(waitForLogged("host: RequestEvent 37", 1)) << out() << err();
    // Without a front end the VM's end goes on.
    client.close();
    touch("end");
    ASSERT_TRUE(waitForLine("stdout", "host: mark ended")) << out() << err();
    // The program asks for another dump after the VM's end.
    auto askedAfterTheEnd = [this] {
        return err().find("Orvane> Could not take a heap dump. VM already terminated.\n") != std::string::npos ||
               !callsAfter("host: mark ended", {"host: RequestEvent 37"}).empty();
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         hostRunning() && !askedAfterTheEnd() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    touch("stop-dumps");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         hostRunning() && linesStartingWith(out(), "dumps taken ").empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(linesStartingWith(out(), "dumps taken ").size(), 1u) << out() << err();
    EXPECT_EQ(callsAfter("host: mark ended", {"host: RequestEvent 37"}), std::vector<std::string>()) << out();
    touch("done");
    ASSERT_EQ(finish(), 0) << err();
    EXPECT_EQ(tempFiles("jhd"), std::vector<std::string>()) << "no dump file outlives the VM";
}

// A VM that never delivers the dump the program asks for: the program's dump
// waits between its requests while the front end's state poll lets the VM's
// end go on. The poll is answered, the VM's end waits for that dump (which
// gives up once the VM is dying) and removes its file.
TEST_F(PiagentControllerTest, TheVmsEndAtAStatePollWaitsForADumpTheVmDoesNotDeliver)
{
    std::vector<std::string> steps = {"--no-heap-dump", "--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1",
                                      "java-comm", "init-done", "await:applied", "class:0x200:demo/Thing", "thread:1:main",
                                      call("heapDumpsInBackground:stop-dumps"), "mark:dumping", "await:end", "shut-down",
                                      "mark:ended", "await:done"};
    start(steps);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, held.port, configRequest(CONFIG)));
    ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 3")) << out();
    touch("applied");
    ASSERT_TRUE(waitForLine("stdout", "host: mark dumping")) << out() << err();
    ASSERT_TRUE(waitForLogged("host: RequestEvent 37", 1)) << out() << err();
    touch("end");
    // The VM's end waits for the front end; its state poll lets it go on.
    ASSERT_NO_FATAL_FAILURE(pollStateUntilLogged(client, "host: mark ended"));
    ASSERT_EQ(timesLogged("host: mark ended"), 1u) << out() << err();
    touch("stop-dumps");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         hostRunning() && linesStartingWith(out(), "dumps taken ").empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(linesStartingWith(out(), "dumps taken ").size(), 1u) << out() << err();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
    EXPECT_EQ(tempFiles("jhd"), std::vector<std::string>()) << "no dump file outlives the VM";
}

} // namespace
