// piagent under jvmpihost: scripted threads, class loads and method events
// become call trees the front end reads over loopback, and one sampling
// cycle calls the VM in its fixed order.
#include "PiagentHost.h"

#include "CallTreeView.h"
#include "Registry.h"
#include "ThreadView.h"
#include "WireReader.h"

#include <algorithm>
#include <map>

namespace {

class PiagentCpuTest : public PiagentHostTest {
protected:
    // Connects to the agent once it waits, hands over a session of the VM's
    // method events, switches CPU recording on and lets the script play up
    // to its "mark:played" (the script waits at "await:cpu-on").
    void playRecorded(FrontendClient &client, int port)
    {
        ASSERT_TRUE(waitForLine("stderr", "Orvane> Waiting for a connection from the Orvane GUI ...")) << err();
        ASSERT_NO_FATAL_FAILURE(connectAndPlayRecorded(client, port));
    }
    // Connects, hands over a session of the VM's method events, switches CPU
    // recording on and lets the script play to its "played" mark.
    void connectAndPlayRecorded(FrontendClient &client, int port)
    {
        ASSERT_NO_FATAL_FAILURE(connectFrontend(client, port));
        Reply reply;
        ASSERT_EQ(client.call(1, configRequest("<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\"/></config>"),
                              &reply),
                  FrontendClient::OK)
            << client.lastError();
        // The Java communication thread takes over and switches the method events on.
        ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 3")) << out();
        ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        touch("cpu-on");
        ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();
    }
    // The invocation tree of all threads (command 41), its methods named in `registry`.
    static void readCallTree(FrontendClient &client, Registry *registry, CallTreeReply *tree)
    {
        Reply reply;
        ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 1, 10000, 0), &reply), FrontendClient::OK)
            << client.lastError();
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), registry, tree));
        ASSERT_NE(tree->root, nullptr);
    }
};

TEST_F(PiagentCpuTest, MethodEventsOfScriptedThreadsBecomeTheCallTree)
{
    loopbackSocket::PortReservation held;
    int port = held.port;
    ASSERT_NE(port, 0);
    start({"--options", "port=" + std::to_string(port) + ",address=127.0.0.1", "java-comm", "init-done", "await:cpu-on",
           "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,work/()V=0x12",
           // A class the VM has not announced: its method resolves through a requested load.
           "quiet-class:0x200:demo/Other:other/()V=0x21",
           "thread:1:main", "thread:2:main:workers",
           "enter:1:0x11", "enter:1:0x12", "sleep:60", "exit:1:0x12", "enter:1:0x12", "exit:1:0x12",
           "enter:2:0x21", "exit:2:0x21", "enter:2:0x21", "sleep:30", "exit:2:0x21",
           // Never announced anywhere: ignored.
           "enter:2:0x77", "exit:2:0x77",
           "exit:1:0x11", "mark:played", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(playRecorded(client, port));
    EXPECT_EQ(linesStartingWith(out(), "host: EnableEvent 1").size(), 1u);

    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readCallTree(client, &registry, &tree));
    Reply reply;
    std::string text = CallTreeView::format(*tree.root, registry);
    // work ran inside main; the script slept 60 ms in it and 30 ms in other.
    const ViewNode *main = nullptr, *work = nullptr;
    ASSERT_NO_FATAL_FAILURE(expectMainCallsOnlyWork(*tree.root, registry, 1, 2, &main, &work));
    std::vector<const ViewNode *> others = nodesNamed(*tree.root, registry, "other");
    ASSERT_EQ(others.size(), 1u) << text;
    EXPECT_EQ(others[0]->count, 2u) << text;
    EXPECT_GE(work->value, 60000) << text;
    EXPECT_LT(work->value, 5000000) << text;
    EXPECT_GE(main->value, work->value) << text;
    EXPECT_GE(others[0]->value, 30000) << text;
    EXPECT_LT(others[0]->value, main->value) << text;

    // A class load that was not requested registers no methods: the first
    // event of each class asks the VM once for the method's class and a
    // load of it. An id the VM knows no class for is asked about once and
    // its events are ignored.
    std::vector<std::string> asked = linesStartingWith(out(), "host: GetMethodClass ");
    EXPECT_EQ(asked, (std::vector<std::string>{"host: GetMethodClass 0x11", "host: GetMethodClass 0x21", "host: GetMethodClass 0x77"}))
        << out();
    EXPECT_EQ(linesStartingWith(out(), "host: RequestEvent 42").size(), 2u) << out();

    // Thread descriptions: both scripted threads, the second "main" with its own manager.
    ASSERT_EQ(client.call(11, {}, &reply), FrontendClient::OK) << client.lastError();
    std::string body(reply.body.begin(), reply.body.end());
    EXPECT_NE(body.find("workers"), std::string::npos);
    // A front end that connects later is served whole by the Java
    // communication thread, its command 1 included; what the first one
    // recorded ended with it.
    client.close();
    FrontendClient later(60000);
    connectFrontend(later, port);
    ASSERT_EQ(later.call(1, {0}, &reply), FrontendClient::OK) << later.lastError();
    ASSERT_EQ(later.call(42, CallTreeView::hotspotRequest(1, true), &reply), FrontendClient::OK) << later.lastError();
    Registry laterRegistry;
    HotspotReply hotspots;
    ASSERT_TRUE(CallTreeView::readHotspotReply(reply.body, later.idWidth(), &laterRegistry, &hotspots));
    EXPECT_TRUE(hotspots.rows.empty());
    touch("done");
    later.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Once the VM's main thread has ended, the events of a thread the VM never
// announced, and those of an ended thread, have no thread to go to: they are
// dropped, and the host goes on (an exit on the ended main thread's record
// brought it down).
TEST_F(PiagentCpuTest, EventsWithoutALiveThreadAreDroppedOnceMainEnded)
{
    loopbackSocket::PortReservation held;
    ASSERT_NE(held.port, 0);
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", "await:cpu-on",
           "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,work/()V=0x12,late/()V=0x13",
           "thread:1:main", "enter:1:0x11", "enter:1:0x12", "sleep:20", "exit:1:0x12", "exit:1:0x11", "thread-end:1",
           // Thread 5 was never announced.
           "enter:5:0x13", "enter:5:0x12", "exit:5:0x12", "exit:5:0x13", "contend:5:0x9000", "contended:5:0x9000",
           "wait:5:0x9000", "waited:5:0x9000",
           // Thread 1 after its end.
           "enter:1:0x13", "exit:1:0x13", "exit:1:0x11",
           "mark:played", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(playRecorded(client, held.port));

    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readCallTree(client, &registry, &tree));
    ASSERT_NO_FATAL_FAILURE(expectMainCallsOnlyWork(*tree.root, registry, 1, 1));
    EXPECT_TRUE(nodesNamed(*tree.root, registry, "late").empty()) << CallTreeView::format(*tree.root, registry);
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Two loaders hold a class of the same name. When one of them is unloaded,
// the VM may give its method ids to other methods: a call through such an
// id is a call of the method that has it now, not of the unloaded one.
TEST_F(PiagentCpuTest, AnUnloadedClassLeavesItsMethodIdsToTheMethodsThatGetThem)
{
    loopbackSocket::PortReservation held;
    ASSERT_NE(held.port, 0);
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", "await:cpu-on",
           "class:0x100:demo/Plugin:run/()V=0x11", "class:0x200:demo/Plugin:run/()V=0x21",
           "class:0x300:demo/Host:main/([Ljava/lang/String;)V=0x31", "thread:1:main", "enter:1:0x31",
           "enter:1:0x11", "exit:1:0x11", "enter:1:0x21", "exit:1:0x21",
           // The first loader's class goes; its method id comes back for another method.
           "unload:0x100", "class:0x400:demo/Other:go/()V=0x11",
           "enter:1:0x11", "exit:1:0x11", "enter:1:0x21", "exit:1:0x21",
           // The second goes too, its id taken by a method of a new class of the same name.
           "unload:0x200", "class:0x500:demo/Plugin:stop/()V=0x21", "enter:1:0x21", "exit:1:0x21",
           "exit:1:0x31", "mark:played", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(playRecorded(client, held.port));

    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readCallTree(client, &registry, &tree));
    std::string text = CallTreeView::format(*tree.root, registry);
    std::map<std::string, unsigned long long> calls;
    for (const char *name : {"run", "go", "stop"}) {
        std::vector<const ViewNode *> nodes = nodesNamed(*tree.root, registry, name);
        for (const ViewNode *node : nodes)
            calls[name] += node->count;
    }
    EXPECT_EQ(calls, (std::map<std::string, unsigned long long>{{"run", 3}, {"go", 1}, {"stop", 1}})) << text;
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The option stack= sets how deep a thread's calls may nest: a deeper
// recursion than the default 10,000 is recorded whole once it is raised (as
// the agent's stack-overflow warning tells), and with a lowered one the
// calls past its depth are not recorded, the thread says so once, and the
// host plays its events to the end: after the deep recursion has returned,
// a second one, 5 deep, is recorded whole.
TEST_F(PiagentCpuTest, TheStackOptionSetsHowDeepCallsMayNest)
{
    const struct {
        int stack;
        int depth;
        uint32_t recorded; // of the deep recursion
    } cases[] = {{10100, 10050, 10050}, {20, 25, 19}};
    for (const auto &c : cases) {
        SCOPED_TRACE("stack=" + std::to_string(c.stack) + ", depth " + std::to_string(c.depth));
        for (const char *step : {"cpu-on", "done"})
            unlink((work + "/" + step).c_str());
        loopbackSocket::PortReservation held;
        ASSERT_NE(held.port, 0);
        std::vector<std::string> arguments = {"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1,stack=" + std::to_string(c.stack),
                                              "java-comm", "init-done", "await:cpu-on",
                                              "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,deep/()V=0x12", "thread:1:main"};
        for (int depth : {c.depth, 5}) {
            for (int i = 0; i < depth; i++)
                arguments.push_back("enter:1:0x12");
            for (int i = 0; i < depth; i++)
                arguments.push_back("exit:1:0x12");
        }
        for (const char *step : {"mark:played", "await:done", "shut-down"})
            arguments.push_back(step);
        start(arguments);
        FrontendClient client(60000);
        ASSERT_TRUE(waitForLine("stderr", "Orvane> Waiting for a connection from the Orvane GUI ...")) << err();
        connectFrontend(client, held.port);
        Reply reply;
        ASSERT_EQ(client.call(1, configRequest("<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\"/></config>"), &reply),
                  FrontendClient::OK)
            << client.lastError();
        ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 3")) << out();
        ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        touch("cpu-on");
        // Some 20,000 events, one after the other: a busy machine takes its time.
        bool played = false;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(100); !played && std::chrono::steady_clock::now() < until;) {
            played = !linesStartingWith(out(), "host: mark played").empty();
            if (!played)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(played) << err();
        const std::string warning = "Orvane> WARNING: Stack overflow: calls deeper than " + std::to_string(c.stack - 1) +
                                    " methods are not recorded on this thread.\n"
                                    "Orvane> Increase the stack size by adding ,stack=value to the -agentpath parameter\n"
                                    "Orvane> Current stack size is " + std::to_string(c.stack) + ".\n";
        size_t said = err().find(warning);
        EXPECT_EQ(said != std::string::npos, c.recorded < static_cast<uint32_t>(c.depth)) << err();
        EXPECT_EQ(err().find("Stack overflow", said == std::string::npos ? 0 : said + warning.size()), std::string::npos) << err();
        EXPECT_EQ(err().find("Aborting"), std::string::npos) << err();
        ASSERT_EQ(client.call(42, CallTreeView::hotspotRequest(1, true), &reply), FrontendClient::OK) << client.lastError();
        Registry registry;
        HotspotReply hotspots;
        ASSERT_TRUE(CallTreeView::readHotspotReply(reply.body, client.idWidth(), &registry, &hotspots));
        ASSERT_EQ(hotspots.rows.size(), 1u);
        EXPECT_EQ(hotspots.rows[0].calls, c.recorded + 5);
        touch("done");
        client.close();
        ASSERT_EQ(finish(), 0) << err();
    }
}

// The agent's own threads (any case, unless orvane-threads) and the VM's
// service threads, by name or by the group "system", are not profiled: their
// methods are in no call tree.
TEST_F(PiagentCpuTest, TheAgentsOwnAndTheVmsServiceThreadsAreNotProfiled)
{
    const struct {
        const char *options;
        std::vector<std::string> profiled;
    } cases[] = {{"", {"plain"}}, {",orvane-threads", {"own", "plain"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        for (const char *step : {"cpu-on", "done"})
            unlink((work + "/" + step).c_str());
        loopbackSocket::PortReservation held;
        int port = held.port;
        ASSERT_NE(port, 0);
        start({"--options", "port=" + std::to_string(port) + ",address=127.0.0.1" + c.options, "java-comm", "init-done",
               "await:cpu-on", "class:0x100:demo/Work:own/()V=0x11,service/()V=0x12,system/()V=0x13,plain/()V=0x14",
               "thread:1:_ORVANE_x", "thread:2:DestroyJavaVM", "thread:3:worker:system", "thread:4:plain",
               "enter:1:0x11", "exit:1:0x11", "enter:2:0x12", "exit:2:0x12", "enter:3:0x13", "exit:3:0x13",
               "enter:4:0x14", "exit:4:0x14", "mark:played", "await:done", "shut-down"});
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(playRecorded(client, port));

        Registry registry;
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readCallTree(client, &registry, &tree));
        std::string text = CallTreeView::format(*tree.root, registry);
        std::vector<std::string> profiled;
        for (const char *name : {"own", "service", "system", "plain"})
            if (!nodesNamed(*tree.root, registry, name).empty())
                profiled.push_back(name);
        EXPECT_EQ(profiled, c.profiled) << text;
        touch("done");
        client.close();
        ASSERT_EQ(finish(), 0) << err();
    }
}

TEST_F(PiagentCpuTest, OneSamplingCycleCallsTheVmInOrderAndMapsStatuses)
{
    loopbackSocket::PortReservation held;
    int port = held.port;
    ASSERT_NE(port, 0);
    start({"--options", "port=" + std::to_string(port) + ",address=127.0.0.1", "java-comm",
           "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,work/()V=0x12",
           "thread:1:main", "thread:2:blocked", "thread:3:waiting", "thread:4:idle",
           "status:1:0x8001", "status:2:2", "status:3:0x4003", "status:4:1", "hasrun:4:0",
           "stack:1:0x12@7/0x11@3", "stack:4:0x11@3",
           "init-done", "await:done", "shut-down"});
    ASSERT_TRUE(waitForLine("stderr", "Orvane> Waiting for a connection from the Orvane GUI ...")) << err();
    FrontendClient client(60000);
    connectFrontend(client, port);
    Reply reply;
    ASSERT_EQ(client.call(1, configRequest("<config><session id=\"3\" instrumentationType=\"3\" samplingFrequency=\"5\"/></config>"), &reply),
              FrontendClient::OK)
        << client.lastError();
    ASSERT_TRUE(waitForLine("stdout", "host: CreateSystemThread _orvane_native_sampler 10")) << out();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(waitForLine("stdout", "host: EnableGC")) << out();
    // Two cycles after CPU recording is on, then the front end is done.
    for (int i = 0; i < 2000 && linesStartingWith(out(), "host: EnableGC").size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // One cycle, from its DisableGC to its EnableGC. The host's line for the
    // end of an event it delivered (the script's init-done among them) comes
    // from the delivering thread and may fall inside the sampler's cycle.
    std::vector<std::string> all = lines(out());
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::string &line) { return line.rfind("host: event ", 0) == 0; }),
              all.end());
    auto first = std::find(all.begin(), all.end(), "host: DisableGC");
    ASSERT_NE(first, all.end());
    auto last = std::find(first, all.end(), "host: EnableGC");
    ASSERT_NE(last, all.end());
    std::vector<std::string> cycle(first, last + 1);
    const std::vector<std::string> expected = {
        "host: DisableGC",     "host: SuspendThread 1", "host: SuspendThread 2", "host: SuspendThread 3",
        "host: SuspendThread 4", "host: ThreadHasRun 1", "host: GetCallTrace 1", "host: ThreadHasRun 4",
        "host: ResumeThread 1",  "host: ResumeThread 2", "host: ResumeThread 3", "host: ResumeThread 4",
        "host: EnableGC",
    };
    EXPECT_EQ(cycle, expected) << out();

    // The statuses the threads were given: 0x8001 runnable (63), 2 blocked
    // (64), 0x4003 waiting (65); the histories are recorded every 200 ms.
    std::map<std::string, int> latest;
    for (int attempt = 0; attempt < 300 && latest.size() < 4; attempt++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(client.call(11, {}, &reply), FrontendClient::OK) << client.lastError();
        Registry registry;
        std::vector<ThreadInfo> threads;
        WireReader reader(reply.body);
        ASSERT_TRUE(ThreadView::readThreadDescriptions(reader, client.idWidth(), &registry, &threads));
        latest.clear();
        for (const ThreadInfo &t : threads)
            if (!t.statuses.empty())
                latest[t.name] = t.statuses.back().first;
    }
    EXPECT_EQ(latest, (std::map<std::string, int>{{"main", 63}, {"blocked", 64}, {"waiting", 65}, {"idle", 63}}));
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Each sampling cycle that reads a thread's trace counts one call of the
// method the trace ends in. A runnable thread that did not run since the
// previous cycle keeps its trace: with elapsed times the cycle still counts
// (it was there all along), with CPU times it adds neither time nor a call.
// The host's log tells which cycles read which thread.
class PiagentSampledCallsTest : public PiagentCpuTest, public ::testing::WithParamInterface<int> {};

TEST_P(PiagentSampledCallsTest, EachSampleCountsOneCallWhereItLands)
{
    const int timeType = GetParam();
    const bool idleCyclesCount = timeType == 1;
    loopbackSocket::PortReservation held;
    ASSERT_NE(held.port, 0);
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm",
           "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,work/()V=0x12,idle/()V=0x13,run/()V=0x14",
           "thread:1:main", "thread:2:idler", "stack:1:0x12@7/0x11@3", "stack:2:0x13@5/0x14@2", "init-done",
           "await:idle", "hasrun:2:0", "mark:idle", "await:freeze", "status:1:2", "status:2:2", "mark:frozen",
           "await:done", "shut-down"});
    FrontendClient client(60000);
    const std::string config =
        "<config><session id=\"3\" instrumentationType=\"3\" samplingFrequency=\"5\" timeType=\"" + std::to_string(timeType) +
        "\"/></config>";
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, held.port, configRequest(config)));
    Reply reply;
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    // Cycles while both threads run, then while the idler does not.
    ASSERT_TRUE(waitForLogged("host: GetCallTrace 2", 3)) << out();
    touch("idle");
    ASSERT_TRUE(waitForLogged("host: mark idle", 1)) << out();
    ASSERT_TRUE(waitForLogged("host: ThreadHasRun 2", 3, "host: mark idle")) << out();
    // Both threads blocked: no cycle reads them any more. Two cycles
    // later the last one that did has been applied.
    touch("freeze");
    ASSERT_TRUE(waitForLogged("host: mark frozen", 1)) << out();
    ASSERT_TRUE(waitForLogged("host: EnableGC", 2, "host: mark frozen")) << out();

    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readCallTree(client, &registry, &tree));
    std::string text = CallTreeView::format(*tree.root, registry);
    std::vector<const ViewNode *> works = nodesNamed(*tree.root, registry, "work");
    std::vector<const ViewNode *> idles = nodesNamed(*tree.root, registry, "idle");
    std::vector<const ViewNode *> runs = nodesNamed(*tree.root, registry, "run");
    ASSERT_EQ(works.size(), 1u) << text;
    ASSERT_EQ(idles.size(), 1u) << text;
    ASSERT_EQ(runs.size(), 1u) << text;
    size_t mainRead = timesLogged("host: GetCallTrace 1");
    size_t idlerRead = timesLogged("host: GetCallTrace 2");
    size_t idlerRunnable = timesLogged("host: ThreadHasRun 2");
    ASSERT_GT(idlerRunnable, idlerRead) << out();
    EXPECT_EQ(works[0]->count, mainRead) << text;
    EXPECT_GT(works[0]->value, 0) << text;
    EXPECT_EQ(idles[0]->count, idleCyclesCount ? idlerRunnable : idlerRead) << text;
    EXPECT_EQ(runs[0]->count, 0u) << "no sample ended in run: " << text;
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// 1 elapsed time, 2 CPU time.
INSTANTIATE_TEST_SUITE_P(TimeTypes, PiagentSampledCallsTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &info) { return info.param == 1 ? "ElapsedTime" : "CpuTime"; });

// Command 36 asks the VM for a monitor dump: a thread blocked on an owned
// monitor is a blocked entry with its owner, a thread waiting on it a
// waiting entry without one.
TEST_F(PiagentCpuTest, MonitorDumpOverTheFrontend)
{
    loopbackSocket::PortReservation held;
    int port = held.port;
    ASSERT_NE(port, 0);
    start({"--options", "port=" + std::to_string(port) + ",address=127.0.0.1", "java-comm", "init-done", "await:monitors-on",
           "thread:1:owner", "thread:2:blocked", "thread:3:waiter",
           "contend:2:0x9000", "wait:3:0x9000", "monitor:0x9000:1:2:3", "mark:played", "await:done",
           "contended:2:0x9000", "waited:3:0x9000", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, port));
    Reply reply;
    // Monitor recording on, both thresholds 0.
    ASSERT_EQ(client.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    touch("monitors-on");
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();

    ASSERT_EQ(client.call(36, {}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(linesStartingWith(out(), "host: RequestEvent 59").size(), 1u);
    WireReader in(reply.body);
    struct Entry {
        int type;
        uint32_t displayId;
        uint64_t thread;
        uint64_t owner;
    };
    std::vector<Entry> entries;
    unsigned idWidth = client.idWidth();
    while (!in.error() && in.readByte() == 1) {
        Entry e;
        e.type = in.readByte();
        in.readJLong();
        in.readByte();
        e.displayId = in.readU4();
        in.readID(idWidth);
        in.readU4();
        e.thread = in.readID(idWidth);
        e.owner = in.readID(idWidth);
        for (int stack = 0; stack < 2; stack++)
            while (!in.error() && in.readByte() == 1)
                in.readID(idWidth);
        entries.push_back(e);
    }
    ASSERT_FALSE(in.error());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, 1);
    EXPECT_NE(entries[0].owner, 0u);
    EXPECT_NE(entries[0].owner, entries[0].thread);
    EXPECT_EQ(entries[1].type, 2);
    EXPECT_EQ(entries[1].owner, 0u);
    EXPECT_NE(entries[1].thread, entries[0].thread);
    EXPECT_EQ(entries[0].displayId, entries[1].displayId);
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Command 35 asks the VM for a monitor dump too: the recorded thread
// blocked on an owned monitor is a current entry with its owner.
TEST_F(PiagentCpuTest, MonitorHistoryAsksTheVmForTheOwners)
{
    loopbackSocket::PortReservation held;
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", "await:monitors-on",
           "thread:1:owner", "thread:2:blocked", "contend:2:0x9000", "monitor:0x9000:1:2", "mark:played", "await:done",
           "contended:2:0x9000", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, held.port));
    Reply reply;
    ASSERT_EQ(client.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    touch("monitors-on");
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();

    ASSERT_EQ(client.call(35, {}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(linesStartingWith(out(), "host: RequestEvent 59").size(), 1u) << out();
    WireReader in(reply.body);
    unsigned idWidth = client.idWidth();
    // No finished events yet, then the current ones.
    ASSERT_EQ(in.readByte(), 0);
    struct Entry {
        int type;
        uint64_t thread;
        uint64_t owner;
    };
    std::vector<Entry> entries;
    while (!in.error() && in.readByte() == 1) {
        Entry e;
        e.type = in.readByte();
        in.readJLong();
        in.readByte();
        in.readU4();
        in.readID(idWidth);
        in.readU4();
        e.thread = in.readID(idWidth);
        e.owner = in.readID(idWidth);
        for (int stack = 0; stack < 2; stack++)
            while (!in.error() && in.readByte() == 1)
                in.readID(idWidth);
        entries.push_back(e);
    }
    ASSERT_FALSE(in.error());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, 1);
    EXPECT_NE(entries[0].owner, 0u);
    EXPECT_NE(entries[0].owner, entries[0].thread);
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// With the sampling method the sampler reads stacks only while they are
// recorded: statuses are sampled all along, the VM's collector and threads are
// left alone until CPU recording is switched on.
TEST_F(PiagentCpuTest, StacksAreSampledOnlyWhileRecorded)
{
    loopbackSocket::PortReservation held;
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done",
           "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11", "thread:1:main", "stack:1:0x11@3", "mark:ready",
           "await:block", "status:1:2", "mark:blocked", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, held.port, configRequest("<config><session id=\"3\" instrumentationType=\"3\" samplingFrequency=\"5\"/></config>")));
    ASSERT_TRUE(waitForLine("stdout", "host: mark ready")) << out();
    touch("block");
    ASSERT_TRUE(waitForLine("stdout", "host: mark blocked")) << out();
    // A status pass after the thread blocked: its history says so.
    Reply reply;
    int latest = 0;
    for (int attempt = 0; attempt < 300 && latest != 64; attempt++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(client.call(11, {}, &reply), FrontendClient::OK) << client.lastError();
        Registry registry;
        std::vector<ThreadInfo> threads;
        WireReader reader(reply.body);
        ASSERT_TRUE(ThreadView::readThreadDescriptions(reader, client.idWidth(), &registry, &threads));
        for (const ThreadInfo &t : threads)
            if (t.name == "main" && !t.statuses.empty())
                latest = t.statuses.back().first;
    }
    ASSERT_EQ(latest, 64);
    EXPECT_TRUE(linesStartingWith(out(), "host: DisableGC").empty()) << out();
    EXPECT_TRUE(linesStartingWith(out(), "host: SuspendThread").empty()) << out();

    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(waitForLine("stdout", "host: SuspendThread 1")) << out();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The VM's main thread, on the pre-made main manager, is sampled from its
// main inwards: the launcher's frames around main are not the application's.
TEST_F(PiagentCpuTest, SampledMainThreadStartsAtMain)
{
    loopbackSocket::PortReservation held;
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", "await:cpu-on",
           "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,work/()V=0x12,launch/()V=0x13", "thread:1:main",
           "stack:1:0x12@7/0x11@3/0x13@1", "mark:played", "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, held.port, configRequest("<config><session id=\"3\" instrumentationType=\"3\" samplingFrequency=\"5\"/></config>")));
    Reply reply;
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    touch("cpu-on");
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out();
    // Names are kept across the replies: the agent describes each method once.
    Registry registry;
    CallTreeReply tree;
    std::vector<const ViewNode *> works;
    for (int attempt = 0; attempt < 300 && works.empty(); attempt++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 1, 10000, 0), &reply), FrontendClient::OK)
            << client.lastError();
        tree = CallTreeReply();
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &tree));
        if (tree.root != nullptr)
            works = nodesNamed(*tree.root, registry, "work");
    }
    ASSERT_EQ(works.size(), 1u) << (tree.root != nullptr ? CallTreeView::format(*tree.root, registry) : "no tree") << out() << err();
    std::string text = CallTreeView::format(*tree.root, registry);
    EXPECT_TRUE(nodesNamed(*tree.root, registry, "launch").empty()) << text;
    std::vector<const ViewNode *> mains = nodesNamed(*tree.root, registry, "main");
    ASSERT_EQ(mains.size(), 1u) << text;
    ASSERT_EQ(mains[0]->children.size(), 1u) << text;
    EXPECT_EQ(mains[0]->children[0].get(), works[0]) << text;
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// A sampled frame whose method the VM names no class for is left out of
// the call tree, its callees counted under its caller; the VM is asked about
// it (and the debug file notes it) once, not at every cycle, until a class
// load names the method: then it counts as the method of that class.
TEST_F(PiagentCpuTest, ASampledFrameWithoutClassIsAskedAboutOnceUntilAClassNamesIt)
{
    loopbackSocket::PortReservation held;
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done",
           "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,work/()V=0x12", "thread:1:main",
           "stack:1:0x12@7/0x99@5/0x11@3", "await:late", "class:0x200:demo/Late:late/()V=0x99", "mark:loaded",
           "await:done", "shut-down"});
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, held.port, configRequest("<config><session id=\"3\" instrumentationType=\"3\" samplingFrequency=\"5\"/></config>")));
    Reply reply;
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    auto tree = [&client](Registry *registry, CallTreeReply *result) {
        Reply treeReply;
        ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 1, 10000, 0), &treeReply), FrontendClient::OK)
            << client.lastError();
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(treeReply.body, client.idWidth(), registry, result));
        ASSERT_NE(result->root, nullptr);
    };
    ASSERT_TRUE(waitForLogged("host: GetCallTrace 1", 10)) << out();
    // The agent describes each method once: the names are kept across the replies.
    Registry registry;
    {
        CallTreeReply before;
        ASSERT_NO_FATAL_FAILURE(tree(&registry, &before));
        std::string text = CallTreeView::format(*before.root, registry);
        std::vector<const ViewNode *> mains = nodesNamed(*before.root, registry, "main");
        std::vector<const ViewNode *> works = nodesNamed(*before.root, registry, "work");
        ASSERT_EQ(mains.size(), 1u) << text;
        ASSERT_EQ(works.size(), 1u) << text;
        ASSERT_EQ(mains[0]->children.size(), 1u) << text;
        EXPECT_EQ(mains[0]->children[0].get(), works[0]) << text;
        EXPECT_GE(works[0]->count, 1u) << text;
    }
    EXPECT_EQ(timesLogged("host: GetMethodClass 0x99"), 1u) << out();
    std::vector<std::string> debug = lines(readFile(work + "/orvane.debug.out"));
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [](const std::string &line) { return line.find("no class for method id") != std::string::npos; }),
              1)
        << readFile(work + "/orvane.debug.out");

    // The class that has the method now: the next cycles find it.
    touch("late");
    ASSERT_TRUE(waitForLogged("host: mark loaded", 1)) << out();
    ASSERT_TRUE(waitForLogged("host: GetCallTrace 1", 10, "host: mark loaded")) << out();
    CallTreeReply after;
    ASSERT_NO_FATAL_FAILURE(tree(&registry, &after));
    std::string text = CallTreeView::format(*after.root, registry);
    std::vector<const ViewNode *> lates = nodesNamed(*after.root, registry, "late");
    std::vector<const ViewNode *> mains = nodesNamed(*after.root, registry, "main");
    std::vector<const ViewNode *> works = nodesNamed(*after.root, registry, "work");
    ASSERT_EQ(lates.size(), 1u) << text << out();
    ASSERT_EQ(mains.size(), 1u) << text;
    ASSERT_EQ(works.size(), 2u) << text;
    ASSERT_EQ(mains[0]->children.size(), 2u) << text;
    ASSERT_EQ(lates[0]->children.size(), 1u) << text;
    EXPECT_EQ(lates[0]->children[0]->method, works[1]->method) << text;
    EXPECT_GE(lates[0]->children[0]->count, 1u) << text;
    EXPECT_EQ(timesLogged("host: GetMethodClass 0x99"), 2u) << out();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// A thread that is inside methods when the VM's method events are switched
// on reads its stack from the VM at its next event: the calls it makes land
// where its stack stands, and its exits close the methods it was in. So at
// the first switch-on (the front end's session of a VM that waited for it)
// as at a later one (a nowait VM whose first session sampled).
TEST_F(PiagentCpuTest, AThreadInsideMethodsWhenTheMethodEventsComeOnReadsItsStack)
{
    const std::vector<std::string> thread = {"class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,work/()V=0x12,call/()V=0x13",
                                             "thread:1:main", "stack:1:0x12@7/0x11@3", "mark:inside"};
    const struct {
        const char *name;
        bool nowait;
    } cases[] = {{"first switch-on", false}, {"after a sampling session", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The files of the case before go: the waits below read the new host's.
        for (const char *file : {"cpu-on", "done", "stdout", "stderr"})
            unlink((work + "/" + file).c_str());
        loopbackSocket::PortReservation held;
        std::string options = "port=" + std::to_string(held.port) + ",address=127.0.0.1";
        std::vector<std::string> arguments = {"--options", options, "java-comm"};
        if (c.nowait) {
            std::string config = work + "/sampling.xml";
            std::ofstream(config) << "<?xml version=\"1.0\"?><config><sessions><session id=\"1\" instrumentationType=\"3\" "
                                     "samplingFrequency=\"5\"/></sessions></config>";
            arguments[1] = "nowait,config=" + config + ",id=1," + options;
            arguments.push_back("init-done");
        }
        arguments.insert(arguments.end(), thread.begin(), thread.end());
        if (!c.nowait)
            arguments.push_back("init-done");
        for (const char *step : {"await:cpu-on", "enter:1:0x13", "exit:1:0x13", "exit:1:0x12", "enter:1:0x13", "exit:1:0x13", "exit:1:0x11",
                                 "enter:1:0x13", "exit:1:0x13", "mark:played", "await:done", "shut-down"})
            arguments.push_back(step);
        start(arguments);
        ASSERT_TRUE(waitForLine("stdout", "host: mark inside")) << out() << err();
        if (c.nowait)
            ASSERT_TRUE(waitForLine("stdout", "host: CreateSystemThread _orvane_native_sampler 10")) << out() << err();
        else
            ASSERT_TRUE(waitForLine("stderr", "Orvane> Waiting for a connection from the Orvane GUI ...")) << err();
        EXPECT_TRUE(linesStartingWith(out(), "host: EnableEvent 1").empty()) << out();
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(connectAndPlayRecorded(client, held.port));

        Registry registry;
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readCallTree(client, &registry, &tree));
        std::string text = CallTreeView::format(*tree.root, registry);
        // main > work > call, main > call, and call once more after main ended.
        std::vector<const ViewNode *> mains = nodesNamed(*tree.root, registry, "main");
        std::vector<const ViewNode *> works = nodesNamed(*tree.root, registry, "work");
        std::vector<const ViewNode *> calls = nodesNamed(*tree.root, registry, "call");
        ASSERT_EQ(mains.size(), 1u) << text;
        ASSERT_EQ(works.size(), 1u) << text;
        EXPECT_EQ(calls.size(), 3u) << text;
        std::map<std::string, unsigned long long> underMain, underWork;
        for (const auto &child : mains[0]->children)
            underMain[registry.method(child->method) != nullptr ? registry.method(child->method)->name : "?"] += child->count;
        for (const auto &child : works[0]->children)
            underWork[registry.method(child->method) != nullptr ? registry.method(child->method)->name : "?"] += child->count;
        EXPECT_EQ(underMain, (std::map<std::string, unsigned long long>{{"call", 1}, {"work", 0}})) << text;
        EXPECT_EQ(underWork, (std::map<std::string, unsigned long long>{{"call", 1}})) << text;
        touch("done");
        client.close();
        ASSERT_EQ(finish(), 0) << err();
    }
}

} // namespace
