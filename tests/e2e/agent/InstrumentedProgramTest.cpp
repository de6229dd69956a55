// Real programs profiled by rewritten bytecode: tiagent instruments the
// classes a JVM loads (with -Xverify:all), the front end switches CPU
// recording on through the session configuration and reads the call tree.
// Each program must print exactly what it prints without the agent, and the
// tree must hold the exact number of calls of the program's methods.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "CallTreeView.h"
#include "ViewPaths.h"
#include "FrontendClient.h"
#include "JdkTest.h"
#include "JvmProcess.h"
#include "LoadedSnapshot.h"
#include "ProbeView.h"
#include "Registry.h"
#include "ThreadView.h"
#include "WireReader.h"
#include "WireWriter.h"

using namespace jvmtest;

namespace {

const char *const FILTERS[] = {"java.", "javax.", "sun.", "com.sun.", "jdk."};

// The session configuration of the front end: dynamic instrumentation with
// the given exclusive filters, elapsed times, the handling of
// java.util.concurrent's parking and component detection.
std::string sessionXml(const std::vector<std::string> &filters)
{
    std::string xml = "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\" utilConcurrentHandling=\"true\" "
                      "componentDetection=\"true\">";
    for (const std::string &f : filters)
        xml += "<filter type=\"exclusive\" name=\"" + f + "\"/>";
    return xml + "</session></config>";
}

std::vector<std::string> defaultFilters()
{
    return std::vector<std::string>(std::begin(FILTERS), std::end(FILTERS));
}

// What a JVM must never say about rewritten classes.
const char *const JVM_COMPLAINTS[] = {"VerifyError", "ClassFormatError", "NoClassDefFoundError", "IncompatibleClassChangeError",
                                      "LinkageError", "StackOverflowError", "# A fatal error", "hs_err_pid"};

std::string complaints(const std::string &text)
{
    std::string found;
    for (const char *c : JVM_COMPLAINTS) {
        if (text.find(c) != std::string::npos)
            found += std::string(c) + " ";
    }
    return found;
}

// Every node of a view with the node above it.
void collectWithParents(const ViewNode &node, const ViewNode *parent, std::vector<std::pair<const ViewNode *, const ViewNode *>> *out)
{
    std::vector<std::pair<const ViewNode *, const ViewNode *>> pending = {{&node, parent}};
    while (!pending.empty()) {
        auto item = pending.back();
        pending.pop_back();
        out->push_back(item);
        for (const auto &child : item.first->children)
            pending.push_back({child.get(), item.first});
    }
}

using jvmtest::callsByMethod;

class InstrumentedProgramTest : public JdkTest {
protected:
    void SetUp() override
    {
        JdkTest::SetUp();
        if (!ready())
            return;
        port = reservation.port;
        ASSERT_NE(port, 0);
    }

    std::vector<std::string> java(bool withAgent, const std::string &agentOptions, const std::vector<std::string> &args)
    {
        // The VM's own logging keeps its defaults: whatever the agent makes the
        // VM print on standard output changes the program's output.
        std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData"};
        if (verifyAll)
            c.push_back("-Xverify:all");
        if (withAgent) {
            std::string options = "port=" + std::to_string(port) + ",address=127.0.0.1";
            if (!agentOptions.empty())
                options += "," + agentOptions;
            c.push_back(std::string("-agentpath:") + TIAGENT_PATH + "=" + options);
        }
        c.insert(c.end(), args.begin(), args.end());
        return c;
    }

    // The program's output without the agent.
    std::string runPlain(const std::vector<std::string> &args, int seconds)
    {
        JvmProcess jvm(work.path, "plain");
        EXPECT_TRUE(jvm.start(java(false, "", args), tmp, tmp, canIsolateTmp()));
        jvm.closeInput();
        EXPECT_TRUE(jvm.waitExit(seconds)) << jvm.err();
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
        return jvm.out();
    }

    // Starts the program under the agent, connects, switches CPU recording
    // on and lets main run with the given configuration (command 1).
    void startProfiled(JvmProcess &jvm, FrontendClient &client, const std::string &agentOptions, const std::vector<std::string> &args,
                       const std::string &xml)
    {
        ASSERT_TRUE(jvm.start(java(true, agentOptions, args), tmp, tmp, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
        ASSERT_EQ(client.connect("127.0.0.1", static_cast<uint16_t>(port)), "");
        ASSERT_EQ(client.handshake(), "");
        Reply reply;
        ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_EQ(client.call(1, setParameters(xml), &reply), FrontendClient::OK) << client.lastError();
    }

    // Profiles the program (the usual filters unless xml says otherwise) until
    // it prints the line.
    void profileUntil(JvmProcess &jvm, FrontendClient &client, const std::string &agentOptions,
                      const std::vector<std::string> &args, const std::string &line, int seconds,
                      const std::string &xml = sessionXml(defaultFilters()))
    {
        ASSERT_NO_FATAL_FAILURE(startProfiled(jvm, client, agentOptions, args, xml));
        ASSERT_TRUE(jvm.waitFor(line, true, seconds)) << jvm.err() << jvm.out();
    }

    // The cumulated call tree of all threads: run times (kind 1) or
    // waiting times (kind 2).
    void readTree(FrontendClient &client, Registry *registry, CallTreeReply *tree, uint32_t valueKind = 1)
    {
        Reply reply;
        ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, valueKind, 100000, 0), &reply), FrontendClient::OK)
            << client.lastError();
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), registry, tree));
        ASSERT_NE(tree->root, nullptr);
    }

    // Runs instrprog program `mainClass` without the agent (it must print
    // `plainLine`), then under it with the usual filters until "done": the
    // calls per method of the tree then (and the tree as shown). The VM must
    // end as it did without the agent, with the same output and nothing the
    // VM complains of; its standard error goes to `err`.
    void runAsWithoutTheAgent(const std::string &mainClass, const std::string &plainLine,
                              std::map<std::string, uint64_t> *calls, std::string *shown, std::string *err)
    {
        std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog." + mainClass};
        std::string expected = runPlain(args, 60);
        ASSERT_NE(expected.find(plainLine), std::string::npos) << expected;
        JvmProcess jvm(work.path, mainClass);
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "done", 60));
        Registry registry;
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
        *calls = callsByMethod(*tree.root, registry);
        *shown = CallTreeView::format(*tree.root, registry);
        finish(jvm, client);
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
        EXPECT_EQ(jvm.out(), expected) << jvm.err();
        EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
        *err = jvm.err();
    }

    // Lets main return and the VM end; a connected front end would keep the
    // VM waiting at its end, so the connection closes too.
    void finish(JvmProcess &jvm, FrontendClient &client)
    {
        jvm.closeInput();
        client.close();
        EXPECT_TRUE(jvm.waitExit(60)) << jvm.err();
    }

    PortReservation reservation; // held for the whole test
    int port = 0;
    // Every class verified (which also turns the VM's class data sharing off).
    bool verifyAll = true;
};

// The calls of `method` that the program made through the JDK class or
// classes that `via` begins: the calls of its nodes below a node of one of
// the program's methods `firsts` with only methods named "via..." between.
uint64_t callsVia(const ViewNode &node, const Registry &registry, const std::vector<std::string> &firsts,
                  const std::string &via, const std::string &method, bool below = false)
{
    std::string name = node.method != 0 ? registry.describe(node.method) : std::string();
    uint64_t calls = 0;
    if (below) {
        if (name == method)
            return node.count;
        if (name.compare(0, via.size(), via) != 0)
            return 0;
    } else {
        below = std::find(firsts.begin(), firsts.end(), name) != firsts.end();
    }
    for (const auto &child : node.children)
        calls += callsVia(*child, registry, firsts, via, method, below);
    return calls;
}

// The summed values (microseconds) of the nodes of a method.
int64_t valueOf(const ViewNode &root, const Registry &registry, const std::string &method)
{
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(root, &nodes);
    int64_t value = 0;
    for (const ViewNode *n : nodes) {
        if (n->method != 0 && registry.describe(n->method) == method)
            value += n->value;
    }
    return value;
}

// The names of the methods directly above the nodes of `method`.
std::set<std::string> callersOf(const ViewNode &root, const Registry &registry, const std::string &method)
{
    std::vector<std::pair<const ViewNode *, const ViewNode *>> nodes;
    collectWithParents(root, nullptr, &nodes);
    std::set<std::string> callers;
    for (const auto &n : nodes) {
        if (n.first->method != 0 && registry.describe(n.first->method) == method)
            callers.insert(n.second == nullptr || n.second->method == 0 ? "<root>" : registry.describe(n.second->method));
    }
    return callers;
}

// A call still running that makes no call with hooks counts in the live
// views up to the moment of the request, as it does in a snapshot taken
// then: a live reading, a snapshot and another live reading come in that
// order, and each holds at most the time since the program entered the call.
TEST_P(InstrumentedProgramTest, ACallStillRunningCountsInLiveViewsAsInASnapshot)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", {"-cp", INSTR_CLASSES, "instrprog.RunningCall"}, " ns\n", 60));
    Clock::time_point seen = Clock::now();
    // The instant just before the program entered spin, by System.nanoTime,
    // which on Linux reads the monotonic clock, as steady_clock does: it
    // lies before the moment the test saw the line.
    std::string out = jvm.out();
    size_t at = out.find("spinning since ");
    ASSERT_NE(at, std::string::npos) << out;
    Clock::time_point entered{std::chrono::nanoseconds(std::stoll(out.substr(at + 15)))};
    ASSERT_LE(entered, seen) << out;
    ASSERT_LT(seen - entered, std::chrono::seconds(60)) << "System.nanoTime is not the monotonic clock: " << out;
    const std::string spin = "instrprog.RunningCall.spin";
    auto since = [&entered](Clock::time_point t) {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - entered).count());
    };
    // The agent reads the same clock through the time-stamp counter, which it
    // anchors to the clock every 50 ms, and keeps whole microseconds: what
    // that differs stays far below 50 ms, also when a busy machine holds an
    // anchoring off.
    const int64_t clockSlack = 50000;

    Registry registry;
    int64_t first = 0;
    Clock::time_point firstAnswered;
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until && first < 1000000;) {
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
        firstAnswered = Clock::now();
        first = valueOf(*tree.root, registry, spin);
        if (first < 1000000)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(first, 1000000) << "the running call is in the live tree";
    EXPECT_LE(first, since(firstAnswered) + clockSlack);

    Reply reply;
    ASSERT_EQ(client.call(32, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_GT(reply.body.size(), 12u);
    std::string path = work / "running.ovs";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(reply.body.data()) + 12, static_cast<std::streamsize>(reply.body.size() - 12));
    }
    CallTreeReply last;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &last));
    Clock::time_point lastAnswered = Clock::now();
    int64_t latest = valueOf(*last.root, registry, spin);

    LoadedSnapshot snapshot;
    ASSERT_EQ(snapshot.load(path), 36);
    Registry loadedRegistry;
    CallTreeReply loaded;
    ASSERT_TRUE(CallTreeView::readInvocationTreeReply(snapshot.invocationTree(CallTreeView::invocationTreeRequest(0, 1, 100000, 0)), 8,
                                                      &loadedRegistry, &loaded));
    ASSERT_NE(loaded.root, nullptr);
    int64_t saved = valueOf(*loaded.root, loadedRegistry, spin);
    EXPECT_LE(first, saved);
    EXPECT_LE(saved, latest);
    EXPECT_LE(latest, since(lastAnswered) + clockSlack);

    // Asked without regenerating, the call tree and the hotspots hold the
    // calls as the last reading found them, however long spin ran since.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CallTreeReply kept;
    ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 1, 100000, 0, {}, 0, client.idWidth(), false), &reply),
              FrontendClient::OK)
        << client.lastError();
    ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &kept));
    ASSERT_NE(kept.root, nullptr);
    EXPECT_EQ(valueOf(*kept.root, registry, spin), latest);
    ASSERT_EQ(client.call(42, CallTreeView::hotspotRequest(1, true, {}, client.idWidth(), false), &reply), FrontendClient::OK)
        << client.lastError();
    HotspotReply hotspots;
    ASSERT_TRUE(CallTreeView::readHotspotReply(reply.body, client.idWidth(), &registry, &hotspots));
    int64_t spinHotspot = -1;
    for (const HotspotRow &row : hotspots.rows) {
        if (registry.describe(row.method) == spin)
            spinHotspot = row.value;
    }
    EXPECT_EQ(spinHotspot, latest) << "spin calls nothing: its self time is its time";
    jvm.writeInput("\n");
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err();
    finish(jvm, client);
}

// Interface methods with bodies (a default method, one called through
// Interface.super from an override, a static one) get hooks like any other
// method: the tree holds exactly the calls the program made, and the
// program prints what it prints without the agent.
TEST_P(InstrumentedProgramTest, InterfaceDefaultMethodsAreCounted)
{
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.DefaultMethods"};
    std::string plain = runPlain(args, 60);
    ASSERT_NE(plain.find("done"), std::string::npos);
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "done", 60));
    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    std::map<std::string, uint64_t> calls = callsByMethod(*tree.root, registry);
    std::string text = CallTreeView::format(*tree.root, registry);
    EXPECT_EQ(calls["instrprog.DefaultMethods$Shape.scaled"], 500u) << text;
    EXPECT_EQ(calls["instrprog.DefaultMethods$Shape.unit"], 1u) << text;
    EXPECT_EQ(calls["instrprog.DefaultMethods$Circle.scaled"], 200u) << text;
    EXPECT_EQ(calls["instrprog.DefaultMethods$Square.area"], 300u) << text;
    EXPECT_EQ(calls["instrprog.DefaultMethods$Circle.area"], 200u) << text;
    EXPECT_EQ(callersOf(*tree.root, registry, "instrprog.DefaultMethods$Shape.scaled"),
              (std::set<std::string>{"instrprog.DefaultMethods.main", "instrprog.DefaultMethods$Circle.scaled"}))
        << text;
    finish(jvm, client);
    EXPECT_EQ(jvm.out(), plain);
    EXPECT_EQ(complaints(jvm.err()), "") << jvm.err();
}

// With instrument-jre the JDK classes the VM loaded before the agent's hook
// (ArrayList, Integer) get hooks too, through a retransformation, whether
// the configuration comes from the front end or from the file at start-up:
// main's 1000 calls of each are in the tree, exactly.
TEST_P(InstrumentedProgramTest, InstrumentJreCountsCallsIntoClassesLoadedBeforeTheAgent)
{
    const std::string xml = sessionXml({"sun.", "jdk.", "com.sun."});
    std::string config = work / "config.xml";
    std::ofstream(config) << xml;
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.JreCalls"};
    for (bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "configuration from the file" : "configuration from the front end");
        JvmProcess jvm(work.path, fromFile ? "file" : "frontend");
        FrontendClient client(60000);
        if (fromFile) {
            std::string options = "nowait,instrument-jre,config=" + config + ",id=5";
            std::vector<std::string> c = java(true, options, args);
            // Recording from start-up, as the front end switches it on below.
            std::ofstream(config) << xml.substr(0, xml.find(" utilConcurrentHandling")) + " recordCPUOnStartup=\"true\"" +
                                         xml.substr(xml.find(" utilConcurrentHandling"));
            ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
            ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err() << jvm.out();
            ASSERT_TRUE(jvm.waitFor("Orvane> Using address 127.0.0.1.", false, 120)) << jvm.err();
            std::string error = "not tried";
            for (int attempt = 0; attempt < 100 && !error.empty(); attempt++) {
                error = client.connect("127.0.0.1", static_cast<uint16_t>(port));
                if (!error.empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_EQ(error, "");
            ASSERT_EQ(client.handshake(), "");
        } else {
            ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "instrument-jre", args, "done", 120, xml));
        }
        Registry registry;
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
        std::string text = CallTreeView::format(*tree.root, registry);
        std::vector<std::pair<const ViewNode *, const ViewNode *>> nodes;
        collectWithParents(*tree.root, nullptr, &nodes);
        std::map<std::string, uint64_t> fromMain;
        for (const auto &n : nodes) {
            if (n.second != nullptr && n.second->method != 0 && registry.describe(n.second->method) == "instrprog.JreCalls.main")
                fromMain[registry.describe(n.first->method)] += n.first->count;
        }
        EXPECT_EQ(fromMain["java.util.ArrayList.add"], 1000u) << text;
        EXPECT_EQ(fromMain["java.lang.Integer.valueOf"], 1000u) << text;
        finish(jvm, client);
        EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
    }
}

TEST_P(InstrumentedProgramTest, ProgramRunsUnchangedAndTheTreeHoldsEveryCall)
{
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.InstrumentedProgram"};
    std::string expected = runPlain(args, 60);
    ASSERT_NE(expected.find("done"), std::string::npos) << expected;

    JvmProcess jvm(work.path, "profiled");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "done", 120));

    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    std::string shown = CallTreeView::format(*tree.root, registry);
    std::map<std::string, uint64_t> calls = callsByMethod(*tree.root, registry);
    // A thread's first method (main, a Runnable's run) is already running
    // when its first hook learns the thread's stack; it still counts once.
    const struct {
        const char *method;
        uint64_t calls;
    } table[] = {
        {"instrprog.InstrumentedProgram.main", 1},
        {"instrprog.Contention$1.run", 1},
        {"instrprog.Net$1.run", 1},
        {"instrprog.Recursion.fib", 1973}, // fib(15)
        {"instrprog.Exceptions.run", 1},
        {"instrprog.Exceptions.outer", 7},
        {"instrprog.Exceptions.middle", 7},
        {"instrprog.Exceptions.inner", 7},
        {"instrprog.Exceptions.parse", 3},
        {"instrprog.Shapes.build", 1},
        {"instrprog.Point.<init>", 12},
        {"instrprog.Arrays2.fill", 4},
        {"instrprog.Sleeper.nap", 2},
        {"instrprog.Waiter.waitBriefly", 1},
        {"instrprog.Contention.acquire", 1},
        {"instrprog.Parker.parkBriefly", 3},
        {"instrprog.Net.echo", 1},
        {"instrprog.Net.roundTrip", 3},
        {"instrprog.Net.serve", 1},
        {"instrprog.Plugins.run", 1},
        {"instrprog.ChildFirstLoader.define", 2},
        {"instrprog.plugin.Plugin.compute", 4},
        {"instrprog.plugin.Plugin$Helper.<init>", 4},
        {"instrprog.plugin.Plugin$Helper.square", 4},
        {"instrprog.Components.run", 1},
        {"instrprog.Cart.remove", 1},
        {"instrprog.Cart.size", 1},
        {"instrprog.Serial.describe", 1},
        {"instrprog.Marker.after", 1},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.method);
        EXPECT_EQ(calls[row.method], row.calls) << shown;
    }
    // Entries and exits balance: exceptions unwound through middle and inner
    // leave later calls at the level of their real caller.
    EXPECT_EQ(callersOf(*tree.root, registry, "instrprog.Exceptions.inner"), std::set<std::string>{"instrprog.Exceptions.middle"}) << shown;
    EXPECT_EQ(callersOf(*tree.root, registry, "instrprog.Exceptions.middle"), std::set<std::string>{"instrprog.Exceptions.outer"}) << shown;
    EXPECT_EQ(callersOf(*tree.root, registry, "instrprog.Net.roundTrip"), std::set<std::string>{"instrprog.Net.echo"}) << shown;
    std::set<std::string> mainLevel = callersOf(*tree.root, registry, "instrprog.Exceptions.run");
    EXPECT_EQ(mainLevel, std::set<std::string>{"instrprog.InstrumentedProgram.main"}) << shown;
    EXPECT_EQ(callersOf(*tree.root, registry, "instrprog.Net.serve"), std::set<std::string>{"instrprog.Net$1.run"}) << shown;
    for (const char *method : {"instrprog.Exceptions.parse", "instrprog.Recursion.fib", "instrprog.Parker.parkBriefly", "instrprog.Net.echo",
                               "instrprog.Plugins.run", "instrprog.Marker.after"}) {
        SCOPED_TRACE(method);
        std::set<std::string> callers = callersOf(*tree.root, registry, method);
        EXPECT_TRUE(std::includes(callers.begin(), callers.end(), mainLevel.begin(), mainLevel.end())) << shown;
    }
    EXPECT_EQ(callersOf(*tree.root, registry, "instrprog.Marker.after"), mainLevel) << "the last call of main: " << shown;

    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), expected) << jvm.err();
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
}

// Each hot spot comes with its callers, and each caller with the calls of
// the method that came through it, whatever the method calls itself: the
// callers' counts add up to the method's own.
TEST_P(InstrumentedProgramTest, HotspotCallersCountTheCallsThatCameThroughThem)
{
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.CallerCounts"};
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "done", 60));
    Reply reply;
    // Unsorted: methods whose own time rounds to 0 are listed too.
    ASSERT_EQ(client.call(42, CallTreeView::hotspotRequest(1, false, {}, client.idWidth(), true, true), &reply), FrontendClient::OK)
        << client.lastError();
    Registry registry;
    HotspotReply hotspots;
    ASSERT_TRUE(CallTreeView::readHotspotReply(reply.body, client.idWidth(), &registry, &hotspots));
    // "method": its calls; "method <- caller <- ...": the calls through that path.
    std::map<std::string, uint32_t> calls;
    std::string shown;
    for (const HotspotRow &row : hotspots.rows) {
        ASSERT_NE(row.node, nullptr);
        shown += CallTreeView::format(*row.node, registry);
        std::vector<std::pair<const ViewNode *, std::string>> pending{{row.node.get(), registry.describe(row.method)}};
        while (!pending.empty()) {
            const ViewNode *n = pending.back().first;
            std::string path = pending.back().second;
            pending.pop_back();
            calls[path] = n->count;
            for (const auto &caller : n->children)
                pending.push_back({caller.get(), path + " <- " + registry.describe(caller->method)});
        }
    }
    const std::string p = "instrprog.CallerCounts.";
    const struct {
        std::string path;
        uint32_t calls;
    } table[] = {
        {p + "twice", 6},
        {p + "twice <- " + p + "fromA", 4},
        {p + "twice <- " + p + "fromA <- " + p + "main", 4},
        {p + "twice <- " + p + "fromB", 2},
        {p + "leaf", 13},
        {p + "leaf <- " + p + "twice", 12},
        {p + "leaf <- " + p + "twice <- " + p + "fromA", 8},
        {p + "leaf <- " + p + "twice <- " + p + "fromB", 4},
        {p + "leaf <- " + p + "fromB", 1},
        {p + "fromA", 1},
        {p + "fromA <- " + p + "main", 1},
        {p + "fromB <- " + p + "main", 1},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.path);
        ASSERT_EQ(calls.count(row.path), 1u) << shown;
        EXPECT_EQ(calls[row.path], row.calls) << shown;
    }
    finish(jvm, client);
}

// With instrument-jre the JDK's own classes outside the filters get hooks
// too; without it they never do.
TEST_P(InstrumentedProgramTest, InstrumentJreHooksTheJdksClassesOutsideTheFilters)
{
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.InstrumentedProgram"};
    std::string expected = runPlain(args, 60);
    // java.lang stays unfiltered: its natives include intrinsic candidates.
    const std::string xml = sessionXml({"sun.", "jdk.", "javax.", "com.sun."});
    for (bool jre : {false, true}) {
        SCOPED_TRACE(jre ? "instrument-jre" : "default");
        JvmProcess jvm(work.path, jre ? "jre" : "nojre");
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, jre ? "instrument-jre" : "", args, "done", 120, xml));
        Registry registry;
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
        std::map<std::string, uint64_t> calls = callsByMethod(*tree.root, registry);
        EXPECT_EQ(calls["instrprog.Recursion.fib"], 1973u);
        // A JDK method called from a JDK method: only hooks inside the JDK record that.
        bool jdkCallsJdk = false;
        for (const auto &entry : calls) {
            if (entry.first.rfind("java.", 0) != 0)
                continue;
            for (const std::string &caller : callersOf(*tree.root, registry, entry.first))
                jdkCallsJdk = jdkCallsJdk || caller.rfind("java.", 0) == 0;
        }
        EXPECT_EQ(jdkCallsJdk, jre) << CallTreeView::format(*tree.root, registry);
        finish(jvm, client);
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
        EXPECT_EQ(jvm.out(), expected) << jvm.err();
    }
}

// A session that instruments the JDK's own java. and jdk. classes wraps the
// natives bound while main runs (the zip library loads then, a process
// starts, a worker thread opens a file), all but the library lookup that
// the VM runs to bind them: the program runs to its end, main included, and
// prints what it prints without the agent; the tree holds the wrapped
// natives' calls.
TEST_P(InstrumentedProgramTest, NativesBoundWhileMainRunsAreWrappedAndTheProgramRunsToItsEnd)
{
    // The VM as it runs by default, with class data sharing: without it the
    // VM loads its library lookup classes at start-up, before any session.
    verifyAll = false;
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.NativeBinds"};
    std::string plain = runPlain(args, 60);
    ASSERT_NE(plain.find("main done"), std::string::npos) << plain;
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startProfiled(jvm, client, "instrument-jre", args, sessionXml({"sun.", "com.sun."})));
    // main either ends its work or dies; its worker and the VM live on.
    for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until && jvm.running();) {
        if (jvm.out().find("main done") != std::string::npos || jvm.err().find("Exception in thread \"main\"") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(jvm.out().find("main done"), std::string::npos) << jvm.err() << jvm.out();

    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    std::string text = CallTreeView::format(*tree.root, registry);
    // The program's own calls, from its two threads (the JDK may bind and
    // call the same natives for itself).
    const std::vector<std::string> program = {"instrprog.NativeBinds.main", "instrprog.NativeBinds$1.run"};
    const struct {
        const char *method;
        const char *via;
        uint64_t calls;
    } wrapped[] = {
        {"java.util.zip.Deflater.init", "java.util.zip.Deflater.", 5},
        {"java.util.zip.Deflater.deflateBytesBytes", "java.util.zip.Deflater.", 5},
        {"java.util.zip.Inflater.init", "java.util.zip.Inflater.", 5},
        {"java.lang.ProcessImpl.forkAndExec", "java.lang.Process", 1},
        {"java.io.RandomAccessFile.open0", "java.io.RandomAccessFile.", 1},
    };
    std::map<std::string, uint64_t> expected, got;
    for (const auto &w : wrapped) {
        expected[w.method] = w.calls;
        got[w.method] = callsVia(*tree.root, registry, program, w.via, w.method);
    }
    EXPECT_EQ(got, expected) << text;
    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), plain) << jvm.err();
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
}

// Sleeping, waiting on a monitor and parking are waiting time of the
// methods that do it, not run time.
TEST_P(InstrumentedProgramTest, SleepsWaitsAndParksAreWaitingTime)
{
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.InstrumentedProgram"};
    JvmProcess jvm(work.path, "waiting");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "done", 120));
    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    std::string shown = CallTreeView::format(*tree.root, registry);
    // Sleeping, waiting and parking take 20 + 10, 30 and 20 + 10 ms. Every
    // park that began also ended, also the one that returns at once, so the
    // calls after it wait nothing.
    CallTreeReply waiting;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &waiting, 2));
    std::string shownWaiting = CallTreeView::format(*waiting.root, registry);
    EXPECT_GE(valueOf(*waiting.root, registry, "instrprog.Sleeper.nap"), 25000) << shownWaiting;
    EXPECT_GE(valueOf(*waiting.root, registry, "instrprog.Waiter.waitBriefly"), 25000) << shownWaiting;
    EXPECT_GE(valueOf(*waiting.root, registry, "instrprog.Parker.parkBriefly"), 25000) << shownWaiting;
    EXPECT_LT(valueOf(*tree.root, registry, "instrprog.Sleeper.nap"), 25000) << "slept time is not run time: " << shown;
    EXPECT_LT(valueOf(*tree.root, registry, "instrprog.Parker.parkBriefly"), 25000) << "parked time is not run time: " << shown;
    for (const char *method : {"instrprog.Plugins.run", "instrprog.Serial.describe", "instrprog.Marker.after"}) {
        SCOPED_TRACE(method);
        EXPECT_LT(valueOf(*waiting.root, registry, method), 5000) << shownWaiting;
    }
    finish(jvm, client);
}

// A class whose constant pool is nearly full and would pass the format's
// 65,535 slots with the hooks' constants (the types of its 40 methods'
// parameters among them) loads as it was: the agent says it cannot
// instrument it, the program runs as without the agent and its other
// classes keep their hooks.
TEST_P(InstrumentedProgramTest, AClassWhosePoolTheHooksWouldOverfillLoadsUnchanged)
{
    std::map<std::string, uint64_t> calls;
    std::string shown, err;
    ASSERT_NO_FATAL_FAILURE(runAsWithoutTheAgent("CrowdedPool", "called 40, counted 40", &calls, &shown, &err));
    EXPECT_EQ(calls["instrprog.CrowdedPool.crowded"], 1u) << shown;
    EXPECT_NE(err.find("Warning: class Crowded could not be instrumented."), std::string::npos) << err;
}

// Methods that declare the largest operand stack the format allows (65,535
// and 65,534) keep their hooks and pass the verifier: the program runs as
// without the agent and the tree holds each method's five calls.
TEST_P(InstrumentedProgramTest, MethodsDeclaringTheLargestStackKeepTheirHooks)
{
    std::map<std::string, uint64_t> calls;
    std::string shown, err;
    ASSERT_NO_FATAL_FAILURE(runAsWithoutTheAgent("FullStack", "sum 30, counted 10", &calls, &shown, &err));
    EXPECT_EQ(calls["FullStack.work0"], 5u) << shown;
    EXPECT_EQ(calls["FullStack.work1"], 5u) << shown;
}

// A method whose parameters are of a class with a name of 1,500 characters
// (the class itself and an array of it) keeps its hooks: the frame of the
// handler the hooks append names those types whole, so the class links and
// runs as without the agent and the tree holds the method's five calls.
TEST_P(InstrumentedProgramTest, ParametersOfAClassWithALongNameKeepTheirWholeName)
{
    std::map<std::string, uint64_t> calls;
    std::string shown, err;
    ASSERT_NO_FATAL_FAILURE(
        runAsWithoutTheAgent("LongNames", "called 5, counted 5, name 1500 characters", &calls, &shown, &err));
    EXPECT_EQ(calls["Long" + std::string(1496, 'N') + ".count"], 5u) << shown.substr(0, 2000);
}

// A method that its exit hooks would make larger than a method may be runs
// without hooks, as it ran without the agent, and the agent says that its
// calls are not recorded: it is missing from the tree, and a warning that
// only its filtered calls go unrecorded would say the contrary.
TEST_P(InstrumentedProgramTest, AMethodTooLargeForItsHooksRunsWithoutThemAndIsNamed)
{
    std::map<std::string, uint64_t> calls;
    std::string shown, err;
    ASSERT_NO_FATAL_FAILURE(runAsWithoutTheAgent("HugeMethod", "returned 4, counted 5", &calls, &shown, &err));
    EXPECT_EQ(calls.count("Huge.huge"), 0u) << shown;
    EXPECT_EQ(calls["instrprog.HugeMethod.main"], 1u) << shown;
    EXPECT_NE(err.find("The method Huge.huge \ncannot be instrumented due to excessive method size; its calls are not recorded.\n"
                       "If needed, please switch to sampling.\n"),
              std::string::npos)
        << err;
}

// A method whose array allocations, each reported after it is made, would
// push its branches past their reach keeps its entry and exit hooks and runs
// as without the agent; the agent says that those allocations are not
// recorded, not that filtered calls could not be instrumented (the method
// has none, and leaving filters out would not help).
TEST_P(InstrumentedProgramTest, ArrayAllocationsTooManyForTheirHooksAreNamedAsUnrecorded)
{
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.ManyArrays"};
    std::string expected = runPlain(args, 60);
    ASSERT_NE(expected.find("returned 5, counted 5"), std::string::npos) << expected;
    std::string xml = sessionXml(defaultFilters());
    xml.replace(xml.find("<session "), 9, "<session recordArrayAlloc=\"true\" ");
    JvmProcess jvm(work.path, "ManyArrays");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "done", 60, xml));
    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    std::map<std::string, uint64_t> calls = callsByMethod(*tree.root, registry);
    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), expected) << jvm.err();
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
    EXPECT_EQ(calls["Arrays4000.fill"], 5u) << CallTreeView::format(*tree.root, registry);
    EXPECT_NE(jvm.err().find("The array allocations in Arrays4000.fill \ncannot be instrumented due to excessive method size; "
                             "they are not recorded.\n"),
              std::string::npos)
        << jvm.err();
    EXPECT_EQ(jvm.err().find("Filtered calls in Arrays4000.fill"), std::string::npos) << jvm.err();
}

// The default serialVersionUID that the agent computes in place of the
// JDK's equals the JDK's for every kind of class member.
TEST_P(InstrumentedProgramTest, DefaultSerialVersionOfTheHookEqualsTheJdks)
{
    std::string expected = runPlain({"-cp", INSTR_CLASSES, "SerialVersionCheck", "jdk"}, 60);
    ASSERT_NE(expected.find("SerialVersionCheck$Members"), std::string::npos) << expected;
    JvmProcess jvm(work.path, "hook");
    ASSERT_TRUE(jvm.start(java(true, "nowait", {"-cp", INSTR_CLASSES, "SerialVersionCheck", "hook"}), tmp, tmp, canIsolateTmp()));
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), expected) << jvm.err();
}

// With "save-instr-classes" the class files the agent changed are kept in
// an "ov_cls" directory of TMPDIR, each with the bytes it came with; classes
// left as they were are not written.
TEST_P(InstrumentedProgramTest, SavedClassesHoldTheOriginalAndTheRewrittenBytes)
{
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.InstrumentedProgram"};
    JvmProcess jvm(work.path, "saving");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "save-instr-classes", args, "done", 120));
    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();

    std::string dir;
    for (const std::string &n : listDir(tmp)) {
        if (n.rfind("ov_cls", 0) == 0)
            dir = tmp + "/" + n;
    }
    ASSERT_FALSE(dir.empty()) << "no ov_cls directory in TMPDIR";
    std::vector<std::string> saved = listDir(dir);
    std::string compiled = readFile(std::string(INSTR_CLASSES) + "/instrprog/Recursion.class");
    ASSERT_FALSE(compiled.empty());
    std::string original, rewritten;
    for (const std::string &n : saved) {
        if (n.rfind("instrprog.Recursion.", 0) != 0)
            continue;
        std::string bytes = readFile(dir + "/" + n);
        if (n.find("orig") != std::string::npos)
            original = bytes;
        else
            rewritten = bytes;
    }
    EXPECT_EQ(original, compiled) << "the incoming bytes, unchanged";
    ASSERT_FALSE(rewritten.empty()) << dir;
    EXPECT_NE(rewritten, compiled);
    EXPECT_EQ(rewritten.compare(0, 4, "\xCA\xFE\xBA\xBE"), 0);
    EXPECT_NE(rewritten.find("__orvane_enterMethod"), std::string::npos) << "the entry hook's name in the constant pool";
    for (const std::string &n : saved) {
        SCOPED_TRACE(n);
        EXPECT_NE(n.rfind("instrprog.Sized.", 0), 0u) << "an interface is left as it is and not saved";
        EXPECT_EQ(n.size() > 6 ? n.substr(n.size() - 6) : n, ".class");
    }
}

// The methods auto-tuning took the hooks from, as command 59 reports them
// (after the switches and the probe recording bytes: byte 1 and an ID each,
// byte 0); the method and class descriptions of the reply go into the registry.
std::vector<uint64_t> pollAutoTuned(FrontendClient &client, Registry *registry)
{
    Reply reply;
    EXPECT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError();
    WireReader reader(reply.body);
    reader.skip(4 + 13);
    reader.skip(reader.readU4());
    std::vector<uint64_t> ids;
    while (!reader.error() && reader.readByte() == 1)
        ids.push_back(reader.readID(client.idWidth()));
    reader.skip(16);
    EXPECT_FALSE(reader.error());
    std::vector<uint8_t> descriptions(reply.body.begin() + static_cast<long>(reader.position()), reply.body.end());
    std::vector<MethodInfo> methods;
    std::vector<ClassInfo> classes;
    EXPECT_TRUE(registry->readGetClassesReply(descriptions, client.idWidth(), &methods, &classes));
    return ids;
}

// Auto-tuning, on the agent's half-minute tick, picks the method with very
// many calls of very short time and none of the program's others (the JDK's
// methods it calls 100,000 times may join); its class is retransformed and
// the method runs on without hooks (its calls stop growing in the tree while
// its caller's go on, the class passing the verifier) and the front end hears
// of it once.
TEST_P(InstrumentedProgramTest, AutoTunedMethodsLoseTheirHooks)
{
    JvmProcess jvm(work.path, "autotune");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "verbose-instr", {"-cp", INSTR_CLASSES, "AutoTuneProgram"}, "ran", 120));
    EXPECT_NE(jvm.out().find("ran true 200000\n"), std::string::npos) << jvm.out();
    // The first auto-tuning comes with the 30th tick of the agent's Java
    // side; the class is rewritten at load, and once more after the agent
    // has said which of its methods lose their hooks.
    const std::string rewritten = "Orvane> INSTR: AutoTuneProgram ";
    auto rewritesBeforeAndAfterTuning = [&]() {
        std::vector<std::string> agent = agentLines(jvm.err());
        auto tunedLine = std::find_if(agent.begin(), agent.end(), [](const std::string &l) {
            return l.rfind("Orvane> Auto-tuning: hooks removed from AutoTuneProgram.", 0) == 0;
        });
        return std::make_pair(std::count(agent.begin(), tunedLine, rewritten), std::count(tunedLine, agent.end(), rewritten));
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (rewritesBeforeAndAfterTuning().second < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(rewritesBeforeAndAfterTuning(), std::make_pair(std::ptrdiff_t{1}, std::ptrdiff_t{1})) << jvm.err();
    // A poll names each auto-tuned method once; while the agent's threads
    // are busy (a sampling pass, the retransformation, on a busy machine) it
    // leaves the methods, or their descriptions, to a later poll: poll on
    // until the program's method has come and each is described.
    Registry registry;
    std::vector<uint64_t> ids = pollAutoTuned(client, &registry);
    auto described = [&] {
        return !ids.empty() &&
               std::all_of(ids.begin(), ids.end(), [&](uint64_t id) { return registry.method(id) != nullptr; });
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120); !described() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<uint64_t> more = pollAutoTuned(client, &registry);
        ids.insert(ids.end(), more.begin(), more.end());
    }
    std::multiset<std::string> tuned;
    for (uint64_t id : ids)
        tuned.insert(registry.describe(id));
    std::string names;
    for (const std::string &n : tuned)
        names += n + " ";
    EXPECT_EQ(tuned.count("AutoTuneProgram.tiny"), 1u) << names;
    for (const char *kept : {"AutoTuneProgram.batch", "AutoTuneProgram.batches", "AutoTuneProgram.slow", "AutoTuneProgram.main"})
        EXPECT_EQ(tuned.count(kept), 0u) << names;
    // The agent says so in one line per method, with the calls the program
    // had made until then: the 200,000 of its first run.
    std::vector<std::string> programTuned;
    for (const std::string &l : agentLines(jvm.err())) {
        if (l.rfind("Orvane> Auto-tuning: hooks removed from AutoTuneProgram.", 0) == 0)
            programTuned.push_back(l);
    }
    ASSERT_EQ(programTuned.size(), 1u) << jvm.err();
    EXPECT_EQ(programTuned[0].rfind("Orvane> Auto-tuning: hooks removed from AutoTuneProgram.tiny(", 0), 0u) << programTuned[0];
    EXPECT_NE(programTuned[0].find(" after 200000 calls; its calls are not counted from here on."), std::string::npos) << programTuned[0];

    CallTreeReply before;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &before));
    std::map<std::string, uint64_t> callsBefore = callsByMethod(*before.root, registry);
    EXPECT_EQ(callsBefore["AutoTuneProgram.tiny"], 200000u) << CallTreeView::format(*before.root, registry);
    EXPECT_EQ(callsBefore["AutoTuneProgram.batch"], 200u);

    // The VM redefines the class when the retransformation completes, which
    // can come after the rewrite was logged: a thousand direct calls of tiny
    // at a time until they are no longer counted.
    uint64_t settled = callsBefore["AutoTuneProgram.tiny"];
    int probes = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);;) {
        probes++;
        ASSERT_TRUE(jvm.writeInput("probe\n"));
        ASSERT_TRUE(jvm.waitFor("probed " + std::to_string(200000 + 1000 * probes), true, 60)) << jvm.out() << jvm.err();
        CallTreeReply probed;
        ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &probed));
        uint64_t now = callsByMethod(*probed.root, registry)["AutoTuneProgram.tiny"];
        if (now == settled)
            break;
        settled = now;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "tiny is still counted";
    }

    ASSERT_TRUE(jvm.writeInput("again\n"));
    ASSERT_TRUE(jvm.waitFor("again " + std::to_string(400000 + 1000 * probes), true, 120)) << jvm.out() << jvm.err();
    CallTreeReply after;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &after));
    std::map<std::string, uint64_t> callsAfter = callsByMethod(*after.root, registry);
    std::string shown = CallTreeView::format(*after.root, registry);
    EXPECT_EQ(callsAfter["AutoTuneProgram.tiny"], settled) << "no hooks any more: " << shown;
    EXPECT_EQ(callsAfter["AutoTuneProgram.batch"], 400u) << "its caller keeps its hooks: " << shown;
    EXPECT_EQ(callsAfter["AutoTuneProgram.batches"], 2u) << shown;
    // The JDK's methods the program calls may be picked at a later tick;
    // the program's own is named no more.
    for (uint64_t id : pollAutoTuned(client, &registry))
        EXPECT_NE(registry.describe(id), "AutoTuneProgram.tiny") << "reported once";

    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_NE(jvm.out().find("done true\n"), std::string::npos) << jvm.out();
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
}

// Agent.retransform sends a loaded class through the class-file hook again,
// java.lang.Object too (its constructors then run without the switch that
// String, loaded before the agent saw classes, does not have); a class the
// VM cannot change is reported with the VM's error code and the program goes
// on.
TEST_P(InstrumentedProgramTest, RetransformRewritesALoadedClassAgain)
{
    JvmProcess jvm(work.path, "retransform");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "verbose-instr", {"-cp", INSTR_CLASSES, "RetransformCheck"}, "after", 60));
    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    std::map<std::string, uint64_t> calls = callsByMethod(*tree.root, registry);
    EXPECT_EQ(calls["RetransformCheck.work"], 2u) << "hooked before and after: " << CallTreeView::format(*tree.root, registry);
    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), "before 3\nafter 6 1000\n");
    std::vector<std::string> agent = agentLines(jvm.err());
    EXPECT_EQ(std::count(agent.begin(), agent.end(), "Orvane> INSTR: RetransformCheck "), 2) << jvm.err();
    EXPECT_EQ(std::count(agent.begin(), agent.end(), "Orvane> ERROR: could not retransform class [I (79)."), 1) << jvm.err();
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
}

// The replacement of Thread.sleep in classes rewritten after an attach
// sleeps as Thread.sleep does (also when interrupted), and the time counts
// as waiting time of its caller.
TEST_P(InstrumentedProgramTest, SleepReplacementSleepsAndWaits)
{
    JvmProcess jvm(work.path, "sleep");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", {"-cp", INSTR_CLASSES, "SleepHookCheck"}, "done", 60));
    Registry registry;
    CallTreeReply run, waiting;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &run, 1));
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &waiting, 2));
    EXPECT_EQ(callsByMethod(*run.root, registry)["SleepHookCheck.napViaAgent"], 1u);
    EXPECT_GE(valueOf(*waiting.root, registry, "SleepHookCheck.napViaAgent"), 25000) << CallTreeView::format(*waiting.root, registry);
    EXPECT_LT(valueOf(*run.root, registry, "SleepHookCheck.napViaAgent"), 25000)
        << CallTreeView::format(*run.root, registry) << "waiting:\n" << CallTreeView::format(*waiting.root, registry);
    finish(jvm, client);
    EXPECT_EQ(jvm.out(), "interrupted true\ndone\n");
}

// Real library code (commons-lang3 and guava, instrumented: their packages
// are not filtered) computes the same results.
TEST_P(InstrumentedProgramTest, LibraryWorkloadComputesTheSameResults)
{
    if (!fileExists("/usr/share/java/commons-lang3.jar") || !fileExists("/usr/share/java/guava.jar"))
        GTEST_SKIP() << "Debian's commons-lang3 and guava jars are not installed";
    std::vector<std::string> args = {"-cp", std::string(INSTR_CLASSES) + ":" + LIBRARY_JARS, "LibraryWorkload", "60"};
    std::string expected = runPlain(args, 120);
    ASSERT_NE(expected.find("checksum"), std::string::npos) << expected;

    JvmProcess jvm(work.path, "library");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "checksum", 300));
    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    std::map<std::string, uint64_t> calls = callsByMethod(*tree.root, registry);
    EXPECT_EQ(calls["LibraryWorkload.main"], 1u);
    EXPECT_EQ(calls["org.apache.commons.lang3.StringUtils.reverse"], 60u * 500u) << "one per word and round";
    EXPECT_EQ(calls["com.google.common.collect.Lists.partition"], 60u);
    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), expected) << jvm.err();
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
}

// javac, whose own classes are instrumented, compiles a few hundred
// generated sources into exactly the class files it writes without the agent.
TEST_P(InstrumentedProgramTest, JavacCompilesTheSameClassFiles)
{
    const int files = 200;
    std::string src = work / "src";
    mkdir(src.c_str(), 0700);
    mkdir((src + "/gen").c_str(), 0700);
    std::ofstream list(work / "files.txt");
    std::ofstream(src + "/gen/Base.java") << "package gen;\npublic abstract class Base<T> {\n    public abstract T describe();\n}\n";
    list << '"' << src << "/gen/Base.java\"\n";
    for (int i = 0; i < files; i++) {
        std::string c = "C" + std::to_string(i);
        std::string previous = i == 0 ? "" : "C" + std::to_string(i - 1);
        std::ofstream f(src + "/gen/" + c + ".java");
        f << "package gen;\nimport java.util.*;\n"
          << "public class " << c << " extends Base<String> implements Comparable<" << c << "> {\n"
          << "    private final List<Integer> values = new ArrayList<>();\n"
          << "    enum Kind { A, B, C }\n"
          << "    static class Inner<N extends Number> { N n; double twice() { return n.doubleValue() * 2; } }\n"
          << "    public " << c << "(int n) { for (int i = 0; i < n; i++) values.add(i * " << i << "); }\n"
          << "    public int compareTo(" << c << " o) { return Integer.compare(values.size(), o.values.size()); }\n"
          << "    @Override public String describe() {\n"
          << "        return \"" << c << "\" + values.stream().map(String::valueOf).reduce(\"\", String::concat);\n    }\n"
          << "    public static int chain(int x) { return x <= 0 ? 0 : " << (i == 0 ? "x" : previous + ".chain(x - 1) + 1") << "; }\n"
          << "    public String pick(Kind k) { switch (k) { case A: return \"a\"; case B: return \"b\"; default: return \"c\"; } }\n"
          << "    public int parse(String s) {\n"
          << "        try { return Integer.parseInt(s); } catch (NumberFormatException e) { return -1; } finally { values.clear(); }\n    }\n"
          << "    public Map<String, List<" << c << ">> group(Collection<" << c << "> all) {\n"
          << "        Map<String, List<" << c << ">> m = new TreeMap<>();\n"
          << "        for (" << c << " x : all) m.computeIfAbsent(x.describe(), k -> new ArrayList<>()).add(x);\n"
          << "        return m;\n    }\n}\n";
        // Quoted: the path may hold a space.
        list << '"' << src << "/gen/" << c << ".java\"\n";
    }
    list.close();
    auto javac = [&](const std::string &out) {
        mkdir(out.c_str(), 0700);
        return std::vector<std::string>{"-cp", INSTR_CLASSES, "JavacRunner", "--release", "17", "-d", out, "@" + (work / "files.txt")};
    };
    std::string plainOut = work / "plain-classes";
    std::string plain = runPlain(javac(plainOut), 300);
    ASSERT_EQ(plain, "javac exit 0\n");
    std::vector<std::string> expectedFiles = listDir(plainOut + "/gen");
    ASSERT_GT(expectedFiles.size(), static_cast<size_t>(files));

    // javac's own packages (com.sun.tools.javac) are not filtered here.
    JvmProcess jvm(work.path, "javac");
    FrontendClient client(60000);
    std::string profiledOut = work / "profiled-classes";
    ASSERT_NO_FATAL_FAILURE(
        profileUntil(jvm, client, "", javac(profiledOut), "javac exit", 400, sessionXml({"java.", "javax.", "sun.", "jdk."})));
    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    std::map<std::string, uint64_t> calls = callsByMethod(*tree.root, registry);
    EXPECT_EQ(calls["JavacRunner.main"], 1u);
    EXPECT_EQ(calls["com.sun.tools.javac.api.JavacTool.run"], 1u);
    EXPECT_EQ(calls["com.sun.tools.javac.main.JavaCompiler.compile"], 1u);
    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), plain);
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
    std::vector<std::string> produced = listDir(profiledOut + "/gen");
    std::sort(produced.begin(), produced.end());
    std::sort(expectedFiles.begin(), expectedFiles.end());
    ASSERT_EQ(produced, expectedFiles);
    for (const std::string &n : expectedFiles) {
        SCOPED_TRACE(n);
        EXPECT_EQ(readFile(profiledOut + "/gen/" + n), readFile(plainOut + "/gen/" + n));
    }
}

// Instrumented methods called from code without hooks cost what nested
// calls cost: each thread reads its stack once per recording start, not at
// every call, and every call made while recording counts. Recording
// switched off and on by the program counts only the calls made while on.
TEST_P(InstrumentedProgramTest, CallsFromCodeWithoutHooksAndRecordingSwitchedByTheProgram)
{
    const int loopCalls = 500000, streamCalls = 1000000;
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "callers.HookedCallers", std::to_string(loopCalls), std::to_string(streamCalls)};
    std::vector<std::string> filters = defaultFilters();
    filters.push_back("callers.Outside");
    JvmProcess jvm(work.path, "callers");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "done", 120, sessionXml(filters)));
    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    std::string shown = CallTreeView::format(*tree.root, registry);
    std::map<std::string, uint64_t> calls = callsByMethod(*tree.root, registry);
    EXPECT_EQ(calls["callers.Hooked.inLoop"], static_cast<uint64_t>(loopCalls));
    EXPECT_EQ(calls["callers.Hooked.inStream"], static_cast<uint64_t>(streamCalls));
    EXPECT_EQ(callersOf(*tree.root, registry, "callers.Hooked.inLoop"), std::set<std::string>{"callers.Outside.run"}) << shown;
    // g: 3 calls through calls(3) and 2 after the start inside switchInside;
    // the 5, 4 and 7 calls while nothing recorded do not count.
    EXPECT_EQ(calls["callers.Hooked.g"], 5u) << shown;
    EXPECT_EQ(calls["callers.Hooked.calls"], 1u) << shown;
    EXPECT_EQ(calls["callers.Hooked.switchInside"], 1u) << shown;
    EXPECT_EQ(callersOf(*tree.root, registry, "callers.Hooked.g"),
              (std::set<std::string>{"callers.Hooked.calls", "callers.Hooked.switchInside"}))
        << shown;
    EXPECT_EQ(callersOf(*tree.root, registry, "callers.Hooked.switchInside"), std::set<std::string>{"callers.HookedCallers.main"}) << shown;
    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), "loop 1750000\nstream 1500000\nhooks false\nhooks true\nswitched 6\ndone\n");
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
    // Reading the stack at every call took 8 to 16 us of CPU a call (4 to 8 s
    // for the loop, more for the stream); a nested call costs well under
    // 1 us. The process's CPU time, which other tests on the same cores do
    // not stretch as they stretch the wall time. The unit tests count the
    // stack reads exactly.
    for (const char *part : {"loop cpu ms ", "stream cpu ms "}) {
        size_t at = jvm.err().find(part);
        ASSERT_NE(at, std::string::npos) << jvm.err();
        long ms = std::stol(jvm.err().substr(at + strlen(part)));
        EXPECT_LT(ms, 2000) << part << jvm.err();
    }
}

// An exceptional method keeps its slowest runs apart, one node each, from
// the rest of its runs: with a cap below 3 the agent keeps 3. SlowRuns.run
// writes the file "run-<ms>" and sleeps 1000, 20, 600, 60 and 800 ms: the
// 1000, 800 and 600 ms runs get a node of their own and the 20 and 60 ms runs
// share one, and each node's file probe payloads are the files of its own
// runs. The methods come from a configuration file read at start-up and from
// the front end.
TEST_P(InstrumentedProgramTest, ExceptionalMethodKeepsItsSlowestRunsApart)
{
    std::string xml = sessionXml(defaultFilters());
    const std::string exceptional = "<probe name=\"builtin.FileProbe\" enabled=\"true\"/>"
                                    "<exceptionalMethods><method className=\"instrprog.SlowRuns\" methodName=\"run\" "
                                    "signature=\"(Ljava/lang/String;I)I\"/></exceptionalMethods>";
    xml.insert(xml.find("</session>"), exceptional);
    xml.insert(xml.find(" utilConcurrentHandling"), " exceptionalCap=\"2\"");
    for (bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "configuration from the file" : "configuration from the front end");
        const std::string files = work / (fromFile ? "files-file" : "files-frontend");
        ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
        std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.SlowRuns", files};
        JvmProcess jvm(work.path, fromFile ? "file" : "frontend");
        FrontendClient client(60000);
        if (fromFile) {
            std::string config = work / "exceptional.xml";
            std::string withStartup = xml;
            withStartup.insert(withStartup.find(" utilConcurrentHandling"), " recordCPUOnStartup=\"true\"");
            std::ofstream(config) << withStartup;
            ASSERT_TRUE(jvm.start(java(true, "nowait,config=" + config + ",id=5", args), tmp, tmp, canIsolateTmp()));
            ASSERT_TRUE(jvm.waitFor("done 5", true, 120)) << jvm.err() << jvm.out();
            ASSERT_TRUE(jvm.waitFor("Orvane> Using address 127.0.0.1.", false, 120)) << jvm.err();
            std::string error = "not tried";
            for (int attempt = 0; attempt < 100 && !error.empty(); attempt++) {
                error = client.connect("127.0.0.1", static_cast<uint16_t>(port));
                if (!error.empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_EQ(error, "");
            ASSERT_EQ(client.handshake(), "");
        } else {
            ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "done 5", 120, xml));
        }
        // The nodes of run under main, by line hint; waiting times (kind 2)
        // hold the sleeps.
        Registry registry;
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree, 2));
        std::string text = CallTreeView::format(*tree.root, registry);
        std::vector<std::pair<const ViewNode *, const ViewNode *>> nodes;
        collectWithParents(*tree.root, nullptr, &nodes);
        std::map<uint16_t, const ViewNode *> runs;
        for (const auto &n : nodes) {
            if (n.second != nullptr && n.second->method != 0 && registry.describe(n.second->method) == "instrprog.SlowRuns.main" &&
                registry.describe(n.first->method) == "instrprog.SlowRuns.run" && n.first->count > 0)
                runs[n.first->line] = n.first;
        }
        ASSERT_EQ(runs.size(), 4u) << text;
        const uint16_t slots[] = {0xFFFA, 0xFFF9, 0xFFF8};
        int64_t slowest = 0;
        int64_t fastest = INT64_MAX;
        for (uint16_t line : slots) {
            ASSERT_EQ(runs.count(line), 1u) << line << "\n" << text;
            EXPECT_EQ(runs[line]->count, 1u) << line << "\n" << text;
            EXPECT_GE(runs[line]->value, 600000) << line << "\n" << text;
            slowest = std::max(slowest, runs[line]->value);
            fastest = std::min(fastest, runs[line]->value);
        }
        EXPECT_GE(slowest, 1000000) << text;
        ASSERT_EQ(runs.count(0xFFFB), 1u) << text;
        EXPECT_EQ(runs[0xFFFB]->count, 2u) << text;
        EXPECT_GE(runs[0xFFFB]->value, 80000) << text;
        // Each of the two merged runs took no longer than the fastest run kept
        // apart (their sum alone says little on a loaded machine).
        EXPECT_LE(runs[0xFFFB]->value, 2 * fastest) << text;

        // The payloads (command 85) behind each node's annotation ids: the
        // files its runs wrote, each opened, written once and closed.
        WireWriter w;
        w.writeString("builtin.FileProbe");
        Reply reply;
        ASSERT_EQ(client.call(85, w.bytes(), &reply), FrontendClient::OK) << client.lastError();
        ProbeTupleReply tuples;
        ASSERT_TRUE(ProbeView::readTupleReply(reply.body, client.idWidth(), &registry, &tuples));
        ASSERT_TRUE(tuples.present) << jvm.err();
        std::map<uint16_t, std::map<std::string, uint32_t>> payloads;
        for (const auto &r : runs) {
            for (uint32_t id : r.second->annotations) {
                for (const ProbeTuple &t : tuples.tuples) {
                    if (t.id == id && t.payload.rfind(files + "/", 0) == 0)
                        payloads[r.first][t.payload.substr(files.size() + 1)] += t.count;
                }
            }
        }
        // Which slot holds which run depends on the order of the runs; each
        // slot holds the file of the run whose time it shows.
        std::set<std::string> slotFiles;
        for (uint16_t line : slots) {
            ASSERT_EQ(payloads[line].size(), 1u) << line << "\n" << text;
            slotFiles.insert(payloads[line].begin()->first);
            EXPECT_EQ(payloads[line].begin()->second, 3u) << line;
        }
        EXPECT_EQ(slotFiles, (std::set<std::string>{"run-600", "run-800", "run-1000"}));
        EXPECT_EQ(payloads[0xFFFB], (std::map<std::string, uint32_t>{{"run-20", 3}, {"run-60", 3}}));

        // Asked for a payload's id, the call tree selects the run that wrote
        // the file and names main's thread; a change of level keeps that
        // selection.
        ASSERT_EQ(client.call(11, {}, &reply), FrontendClient::OK) << client.lastError();
        WireReader threadsReply(reply.body);
        std::vector<ThreadInfo> threads;
        ASSERT_TRUE(ThreadView::readThreadDescriptions(threadsReply, client.idWidth(), &registry, &threads));
        uint64_t mainThread = 0;
        for (const ThreadInfo &t : threads) {
            if (t.name == "main")
                mainThread = t.id;
        }
        ASSERT_NE(mainThread, 0u);
        typedef std::vector<std::pair<uint64_t, uint16_t>> Path;
        auto selectBy = [&](uint32_t level, const Path &oldPath, uint32_t annotation, CallTreeReply *out) {
            Reply selected;
            ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(level, 1, 100000, 0, oldPath, annotation, client.idWidth()),
                                  &selected),
                      FrontendClient::OK)
                << client.lastError();
            ASSERT_TRUE(CallTreeView::readInvocationTreeReply(selected.body, client.idWidth(), &registry, out));
            ASSERT_NE(out->root, nullptr);
        };
        auto holds = [](const ViewNode *n, uint32_t id) {
            return n != nullptr && std::find(n->annotations.begin(), n->annotations.end(), id) != n->annotations.end();
        };
        for (uint16_t line : slots) {
            const std::string file = files + "/" + payloads[line].begin()->first;
            SCOPED_TRACE(file);
            uint32_t id = 0;
            for (const ProbeTuple &t : tuples.tuples) {
                if (t.payload == file)
                    id = t.id;
            }
            ASSERT_NE(id, 0u);
            CallTreeReply byId;
            ASSERT_NO_FATAL_FAILURE(selectBy(0, {}, id, &byId));
            EXPECT_EQ(byId.foundThread, mainThread);
            ASSERT_GE(byId.selectedPath.size(), 2u);
            EXPECT_EQ(registry.describe(byId.selectedPath.back().first), "instrprog.SlowRuns.run");
            EXPECT_EQ(byId.selectedPath.back().second, line);
            EXPECT_EQ(registry.describe(byId.selectedPath[byId.selectedPath.size() - 2].first), "instrprog.SlowRuns.main");
            EXPECT_TRUE(holds(CallTreeView::nodeAt(byId.root.get(), byId.selectedPath), id)) << CallTreeView::format(*byId.root, registry);

            CallTreeReply byClass;
            ASSERT_NO_FATAL_FAILURE(selectBy(1, byId.selectedPath, 0, &byClass));
            EXPECT_EQ(byClass.foundThread, 0u);
            ASSERT_FALSE(byClass.selectedPath.empty());
            EXPECT_EQ(registry.describe(byClass.selectedPath.back().first), "instrprog.SlowRuns");
            EXPECT_TRUE(holds(CallTreeView::nodeAt(byClass.root.get(), byClass.selectedPath), id)) << CallTreeView::format(*byClass.root, registry);

            CallTreeReply byMethod;
            ASSERT_NO_FATAL_FAILURE(selectBy(0, byClass.selectedPath, 0, &byMethod));
            ASSERT_FALSE(byMethod.selectedPath.empty());
            EXPECT_EQ(registry.describe(byMethod.selectedPath.back().first), "instrprog.SlowRuns.main");
            EXPECT_NE(CallTreeView::nodeAt(byMethod.root.get(), byMethod.selectedPath), nullptr);
        }
        finish(jvm, client);
        EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
    }
}

// A recursive exceptional method: RecursiveRuns.descend(8) from main, 12
// times. Each call from main is one run, kept apart or merged under main as
// any other run, and the recursive calls stay inside the run of their
// outermost call: the tree holds each of the 108 calls once and one chain of
// descend below each run's node, whatever the depth (were each level a run of
// its own, its end would copy the levels below into its caller's slots, and
// the tree would grow exponentially with the depth).
TEST_P(InstrumentedProgramTest, RecursiveExceptionalMethodKeepsOneRunPerOutermostCall)
{
    const int depth = 8;
    const int reps = 12;
    std::string xml = sessionXml(defaultFilters());
    xml.insert(xml.find("</session>"), "<exceptionalMethods><method className=\"instrprog.RecursiveRuns\" methodName=\"descend\" "
                                       "signature=\"(I)I\"/></exceptionalMethods>");
    std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.RecursiveRuns", std::to_string(depth), std::to_string(reps)};
    JvmProcess jvm(work.path, "recursive");
    FrontendClient client(120000);
    const std::string done = "done " + std::to_string(reps * (depth + 1));
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, done, 120, xml));
    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    std::vector<std::pair<const ViewNode *, const ViewNode *>> nodes;
    collectWithParents(*tree.root, nullptr, &nodes);
    size_t descendNodes = 0;
    uint64_t descendCalls = 0;
    std::map<uint16_t, uint32_t> runsUnderMain;
    for (const auto &n : nodes) {
        if (n.first->method == 0 || registry.describe(n.first->method) != "instrprog.RecursiveRuns.descend")
            continue;
        descendNodes++;
        descendCalls += n.first->count;
        if (n.second != nullptr && n.second->method != 0 && registry.describe(n.second->method) == "instrprog.RecursiveRuns.main")
            runsUnderMain[n.first->line] += n.first->count;
    }
    ASSERT_LT(descendNodes, 1000u) << "the tree grew with the depth";
    std::string text = CallTreeView::format(*tree.root, registry);
    EXPECT_EQ(descendCalls, static_cast<uint64_t>(reps * (depth + 1))) << text;
    // The five slowest runs apart, the other seven merged.
    const uint16_t slots[] = {0xFFFA, 0xFFF9, 0xFFF8, 0xFFF7, 0xFFF6};
    for (uint16_t line : slots)
        EXPECT_EQ(runsUnderMain[line], 1u) << line << "\n" << text;
    EXPECT_EQ(runsUnderMain[0xFFFB], static_cast<uint32_t>(reps - 5)) << text;
    // Below each run node, one descend per level: a chain of depth nodes.
    EXPECT_LE(descendNodes, (5u + 2u) * static_cast<size_t>(depth + 1)) << text;
    finish(jvm, client);
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
}

// Calls next to an exceptional method are no runs of it: the session names
// one method of ExceptionalNeighbours exceptional, and follow, which main
// calls right after each of its six calls, is named by nobody. Whatever the
// exceptional method is, follow's calls are one node of line 0 below main,
// never runs kept apart by their time. An exceptional method the session
// also ignores is not recorded at all: no node names it, and the calls it
// makes count with its caller's.
TEST_P(InstrumentedProgramTest, CallsNextToAnExceptionalMethodAreNoRunsOfIt)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *agentOptions;
        const char *className;
        const char *method;
        const char *signature;
        bool ignored;        // the session's ignoredMethods name it too
        uint64_t followCalls; // the calls of follow the program makes
    };
    const Case cases[] = {
        // Its entry is recorded at the call site, before its body runs.
        {"a constructor that calls nothing", {"box"}, "", "instrprog.ExceptionalNeighbours$Box", "&lt;init&gt;", "(I)V", false, 6},
        // Its deepest calls go beyond the depth the agent records.
        {"a recursion deeper than recorded", {"dive", "40"}, "stack=20", "instrprog.ExceptionalNeighbours", "dive", "(I)I", false, 6},
        // Ignored: it gets no hooks, neither its calls nor the next one of main are runs.
        {"an ignored method that calls nothing recorded", {"dive", "3"}, "", "instrprog.ExceptionalNeighbours", "dive", "(I)I", true, 6},
        {"an ignored method that calls follow", {"wrap"}, "", "instrprog.ExceptionalNeighbours", "wrap", "(I)I", true, 12},
    };
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml = sessionXml(defaultFilters());
        std::string method = std::string("<method className=\"") + c.className + "\" methodName=\"" + c.method + "\" signature=\"" +
                             c.signature + "\"/>";
        std::string elements = "<exceptionalMethods>" + method + "</exceptionalMethods>";
        if (c.ignored)
            elements += "<ignoredMethods>" + method + "</ignoredMethods>";
        xml.insert(xml.find("</session>"), elements);
        std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.ExceptionalNeighbours"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        JvmProcess jvm(work.path, "neighbours" + std::to_string(++run));
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, c.agentOptions, args, "done 6", 120, xml));
        Registry registry;
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
        std::string text = CallTreeView::format(*tree.root, registry);
        std::vector<std::pair<const ViewNode *, const ViewNode *>> nodes;
        collectWithParents(*tree.root, nullptr, &nodes);
        uint64_t followCalls = 0;
        std::string ignoredName = std::string(c.className) + "." + c.method;
        for (const auto &n : nodes) {
            if (c.ignored && n.first->method != 0) {
                EXPECT_NE(registry.describe(n.first->method), ignoredName) << text;
            }
            if (n.first->method == 0 || registry.describe(n.first->method) != "instrprog.ExceptionalNeighbours.follow")
                continue;
            followCalls += n.first->count;
            EXPECT_EQ(n.first->line, 0) << text;
            ASSERT_NE(n.second, nullptr);
            EXPECT_EQ(n.second->method != 0 ? registry.describe(n.second->method) : "", "instrprog.ExceptionalNeighbours.main") << text;
        }
        EXPECT_EQ(followCalls, c.followCalls) << text;
        finish(jvm, client);
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
        EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
    }
}

// Two threads run an exceptional method three times each: the tree of all
// threads keeps the three slowest of the six runs apart, one run per slot,
// and merges the other three, whichever thread ran them.
TEST_P(InstrumentedProgramTest, SlowestRunsOfAllThreadsStayApart)
{
    std::string xml = sessionXml(defaultFilters());
    xml.insert(xml.find("</session>"), "<exceptionalMethods><method className=\"instrprog.SlowRunsInThreads\" methodName=\"run\" "
                                       "signature=\"(I)I\"/></exceptionalMethods>");
    xml.insert(xml.find(" utilConcurrentHandling"), " exceptionalCap=\"3\"");
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(
        profileUntil(jvm, client, "", {"-cp", INSTR_CLASSES, "instrprog.SlowRunsInThreads"}, "done 6", 120, xml));
    // The runs are told apart by their time with the sleeps, which the
    // waiting times (kind 2) show; the CPU times (kind 1) show the same runs.
    // Descriptions come once: one registry for both.
    Registry registry;
    for (uint32_t kind : {2u, 1u}) {
        SCOPED_TRACE(kind == 2 ? "waiting times" : "CPU times");
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree, kind));
        std::string text = CallTreeView::format(*tree.root, registry);
        std::vector<std::pair<const ViewNode *, const ViewNode *>> nodes;
        collectWithParents(*tree.root, nullptr, &nodes);
        std::map<uint16_t, const ViewNode *> runs;
        std::set<const ViewNode *> callers;
        for (const auto &n : nodes) {
            if (n.first->method != 0 && registry.describe(n.first->method) == "instrprog.SlowRunsInThreads.run" && n.first->count > 0) {
                ASSERT_EQ(runs.count(n.first->line), 0u) << n.first->line << "\n" << text;
                runs[n.first->line] = n.first;
                callers.insert(n.second);
            }
        }
        ASSERT_EQ(callers.size(), 1u) << "both threads call from the same method\n" << text;
        ASSERT_EQ(registry.describe((*callers.begin())->method), "instrprog.SlowRunsInThreads$Worker.run") << text;
        ASSERT_EQ(runs.size(), 4u) << text;
        const uint16_t slots[] = {0xFFFA, 0xFFF9, 0xFFF8};
        for (uint16_t line : slots) {
            ASSERT_EQ(runs.count(line), 1u) << line << "\n" << text;
            EXPECT_EQ(runs[line]->count, 1u) << line << "\n" << text;
        }
        ASSERT_EQ(runs.count(0xFFFB), 1u) << text;
        EXPECT_EQ(runs[0xFFFB]->count, 3u) << text;
        if (kind != 2)
            continue;
        // Kept apart: the runs of 1000, 800 and 600 ms; merged: 20, 60 and 40 ms.
        int64_t slowest = 0;
        int64_t fastest = INT64_MAX;
        for (uint16_t line : slots) {
            EXPECT_GE(runs[line]->value, 600000) << line << "\n" << text;
            slowest = std::max(slowest, runs[line]->value);
            fastest = std::min(fastest, runs[line]->value);
        }
        EXPECT_GE(slowest, 1000000) << text;
        EXPECT_GE(runs[0xFFFB]->value, 120000) << text;
        // Each of the merged runs took no longer than the fastest run kept apart.
        EXPECT_LE(runs[0xFFFB]->value, 3 * fastest) << text;
    }
    finish(jvm, client);
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
}

// The reply to command 1 with a configuration: the classes the update
// retransforms as the agent counted them, its progress, whether it ran to
// its end, and the reply's last byte.
struct UpdateReply {
    uint32_t chosen = 0;
    uint32_t done = 0;
    bool completed = false;
};

bool readUpdateReply(const std::vector<uint8_t> &body, UpdateReply *update)
{
    WireReader in(body);
    update->chosen = in.readU4();
    uint8_t more = in.readByte();
    while (!in.error() && more == 1) {
        update->done = in.readU4();
        more = in.readByte();
    }
    update->completed = in.readByte() == 1;
    bool last = in.readByte() == 1;
    return !in.error() && more == 0 && last && in.remaining() == 0;
}

// The classes the VM's log (-Xlog:redefine+class+load) says it redefined,
// in order.
std::vector<std::string> redefinedClasses(const std::string &log)
{
    const std::string tag = "redefined name=";
    std::vector<std::string> names;
    for (const std::string &line : lines(log)) {
        size_t at = line.find(tag);
        if (at != std::string::npos)
            names.push_back(line.substr(at + tag.size(), line.find(',', at) - at - tag.size()));
    }
    return names;
}

// The session's ignored and exceptional methods named with U+1D518 in the
// class name, the method name or the signature (UTF-8 in the document, two
// UTF-16 halves in the VM's names) act on those methods exactly as on their
// ASCII twins: an ignored method gets no hooks (its ten calls are not in the
// tree, while the tock methods of the same classes are), and an exceptional
// method keeps its three slowest runs apart, one node each, and its other two
// in one node.
TEST_P(InstrumentedProgramTest, MethodsNamedWithALetterBeyondTheBmpAreIgnoredOrExceptional)
{
    const std::string letter = "\xF0\x9D\x94\x98"; // U+1D518
    const std::string outer = "instrprog.MethodNames$";
    const std::string signatureOuter = "Linstrprog/MethodNames$";
    enum Kind { IGNORED, EXCEPTIONAL };
    const struct {
        const char *name;
        Kind kind;
        std::string className;
        std::string methodName;
        std::string signature;
    } cases[] = {
        {"ignored, letter in the class", IGNORED, "Klasse" + letter, "tick", "()V"},
        {"ignored, ASCII class", IGNORED, "Klasse", "tick", "()V"},
        {"ignored, letter in the method", IGNORED, "Methoden", "tick" + letter, "()V"},
        {"ignored, ASCII method", IGNORED, "Methoden", "tickA", "()V"},
        {"ignored, letter in the signature", IGNORED, "Methoden", "tickK", "(" + signatureOuter + "Klasse" + letter + ";)V"},
        {"ignored, ASCII signature", IGNORED, "Methoden", "tickC", "(" + signatureOuter + "Klasse;)V"},
        {"exceptional, letter in the class", EXCEPTIONAL, "Klasse" + letter, "slow", "(I)I"},
        {"exceptional, ASCII class", EXCEPTIONAL, "Klasse", "slow", "(I)I"},
        {"exceptional, letter in the method", EXCEPTIONAL, "Methoden", "slow" + letter, "(I)I"},
        {"exceptional, ASCII method", EXCEPTIONAL, "Methoden", "slowA", "(I)I"},
        {"exceptional, letter in the signature", EXCEPTIONAL, "Methoden", "slowK", "(I" + signatureOuter + "Klasse" + letter + ";)I"},
        {"exceptional, ASCII signature", EXCEPTIONAL, "Methoden", "slowC", "(I" + signatureOuter + "Klasse;)I"},
    };
    std::string ignored;
    std::string exceptional;
    for (const auto &c : cases) {
        (c.kind == IGNORED ? ignored : exceptional) += "<method className=\"" + outer + c.className + "\" methodName=\"" +
                                                       c.methodName + "\" signature=\"" + c.signature + "\"/>";
    }
    std::string xml = sessionXml(defaultFilters());
    xml.insert(xml.find("</session>"), "<ignoredMethods>" + ignored + "</ignoredMethods><exceptionalMethods>" + exceptional +
                                           "</exceptionalMethods>");
    xml.insert(xml.find(" utilConcurrentHandling"), " exceptionalCap=\"3\"");

    const std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.MethodNames"};
    JvmProcess jvm(work.path, "names");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "done 150", 120, xml));
    Registry registry;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
    const std::string shown = CallTreeView::format(*tree.root, registry);
    std::map<std::string, uint64_t> calls = callsByMethod(*tree.root, registry);
    // The classes are instrumented: what the session does not name is recorded.
    EXPECT_EQ(calls[outer + "Klasse" + letter + ".tock"], 10u) << shown;
    EXPECT_EQ(calls[outer + "Methoden.tock"], 10u) << shown;
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(*tree.root, &nodes);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string method = outer + c.className + "." + c.methodName;
        if (c.kind == IGNORED) {
            EXPECT_EQ(calls.count(method), 0u) << shown;
            continue;
        }
        // Its nodes by line hint: the runs kept apart, then the rest.
        std::map<uint16_t, uint64_t> runs;
        for (const ViewNode *n : nodes) {
            if (n->method != 0 && n->count > 0 && registry.describe(n->method) == method)
                runs[n->line] += n->count;
        }
        EXPECT_EQ(runs, (std::map<uint16_t, uint64_t>{{0xFFF8, 1}, {0xFFF9, 1}, {0xFFFA, 1}, {0xFFFB, 2}})) << shown;
    }
    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
}

// A class without methods (a marker interface) and a class whose methods
// never ran, both loaded under a session that filters them, go through a
// new session that profiles them: the VM redefines both, the update's reply
// counts exactly the classes the VM redefined, and the method, reached
// through reflection only, gets its hooks (its calls after the update are in
// the tree, exactly; a new session starts the tree afresh). Back to the
// first session, the same again, and the calls are no longer recorded.
TEST_P(InstrumentedProgramTest, ANewSessionRetransformsEveryClassWhoseFilterChanges)
{
    std::vector<std::string> filtered = defaultFilters();
    filtered.push_back("instrprog.Switched");
    const std::string log = work / "redefined.log";
    JvmProcess jvm(work.path, "profiled");
    FrontendClient client(60000);
    const std::vector<std::string> args = {"-Xlog:redefine+class+load=info:file=" + log, "-cp", INSTR_CLASSES, "instrprog.FilterSwitch"};
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "loaded", 60, sessionXml(filtered)));
    int rounds = 0;
    // Lets the program call SwitchedWork.work three times more; the calls of
    // it the tree holds then.
    auto round = [&](uint64_t *calls) {
        ASSERT_TRUE(jvm.writeInput("go\n"));
        ASSERT_TRUE(jvm.waitFor("round " + std::to_string(++rounds) + " sum 6", true, 60)) << jvm.err() << jvm.out();
        Registry registry;
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
        *calls = callsByMethod(*tree.root, registry)["instrprog.SwitchedWork.work"];
    };
    uint64_t calls = 0;
    ASSERT_NO_FATAL_FAILURE(round(&calls));
    EXPECT_EQ(calls, 0u) << "filtered";

    struct Update {
        const char *name;
        std::vector<std::string> filters;
        uint64_t callsAfter;
    };
    for (const Update &update : {Update{"profiled now", defaultFilters(), 3}, Update{"filtered again", filtered, 0}}) {
        SCOPED_TRACE(update.name);
        size_t before = redefinedClasses(readFile(log)).size();
        Reply reply;
        ASSERT_EQ(client.call(1, setParameters(sessionXml(update.filters)), &reply), FrontendClient::OK) << client.lastError();
        UpdateReply counted;
        ASSERT_TRUE(readUpdateReply(reply.body, &counted));
        EXPECT_TRUE(counted.completed);
        EXPECT_EQ(counted.done, counted.chosen);
        // What the VM redefined for this update (its log may come a little later).
        std::vector<std::string> redefined;
        for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
            std::vector<std::string> all = redefinedClasses(readFile(log));
            redefined.assign(all.begin() + static_cast<long>(before), all.end());
            if (redefined.size() >= counted.chosen && std::count(redefined.begin(), redefined.end(), "instrprog.SwitchedMarker") != 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string names;
        for (const std::string &name : redefined)
            names += name + " ";
        EXPECT_EQ(std::count(redefined.begin(), redefined.end(), "instrprog.SwitchedMarker"), 1) << names;
        EXPECT_EQ(std::count(redefined.begin(), redefined.end(), "instrprog.SwitchedWork"), 1) << names;
        EXPECT_EQ(counted.chosen, redefined.size()) << names;
        ASSERT_NO_FATAL_FAILURE(round(&calls));
        EXPECT_EQ(calls, update.callsAfter);
    }
    finish(jvm, client);
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
}

// A session that places no method hooks (sampling, or CPU profiling off)
// comes between two that do: the classes loaded while it was in force were
// loaded without hooks, and the session after it gives them theirs, as it
// does to the classes loaded before; their calls are then all in the tree,
// exactly.
TEST_P(InstrumentedProgramTest, ClassesLoadedWhileNoHooksArePlacedGetThemFromTheNextSession)
{
    struct Between {
        const char *name;
        const char *attributes;
    };
    int run = 0;
    for (const Between &between : {Between{"sampling", "instrumentationType=\"3\""},
                                   Between{"CPU profiling off", "instrumentationType=\"1\" disableCPUProfiling=\"true\""}}) {
        SCOPED_TRACE(between.name);
        std::string betweenXml = sessionXml(defaultFilters());
        betweenXml.replace(betweenXml.find("instrumentationType=\"1\""), strlen("instrumentationType=\"1\""), between.attributes);
        JvmProcess jvm(work.path, "late" + std::to_string(++run));
        FrontendClient client(60000);
        const std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.LateLoads"};
        ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "", args, "ready", 60));
        ASSERT_TRUE(jvm.writeInput("load LateFirst\n"));
        ASSERT_TRUE(jvm.waitFor("loaded LateFirst", true, 60)) << jvm.err() << jvm.out();
        for (const std::string &xml : {betweenXml, sessionXml(defaultFilters())}) {
            Reply reply;
            ASSERT_EQ(client.call(1, setParameters(xml), &reply), FrontendClient::OK) << client.lastError();
            UpdateReply counted;
            ASSERT_TRUE(readUpdateReply(reply.body, &counted));
            EXPECT_TRUE(counted.completed);
            if (xml == betweenXml) {
                ASSERT_TRUE(jvm.writeInput("load LateBetween\n"));
                ASSERT_TRUE(jvm.waitFor("loaded LateBetween", true, 60)) << jvm.err() << jvm.out();
            }
        }
        ASSERT_TRUE(jvm.writeInput("call\n"));
        ASSERT_TRUE(jvm.waitFor("called 2 sum 5", true, 60)) << jvm.err() << jvm.out();
        Registry registry;
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readTree(client, &registry, &tree));
        std::map<std::string, uint64_t> calls = callsByMethod(*tree.root, registry);
        EXPECT_EQ(calls["instrprog.LateFirst.work"], 1u) << CallTreeView::format(*tree.root, registry);
        EXPECT_EQ(calls["instrprog.LateBetween.work"], 1u) << CallTreeView::format(*tree.root, registry);
        finish(jvm, client);
        EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err();
    }
}

// Triggers on the JDK methods that the probe calls themselves use: the
// boxing of a probed method's int and long arguments, and the thread-local
// that keeps the probe calls in progress. A later session places them on
// those classes (loaded long before); the program's threads then box, read
// a thread-local and load classes through all of them and the program runs
// as it does without the agent.
TEST_P(InstrumentedProgramTest, TriggersOnMethodsTheProbeCallsUseLeaveTheProgramRunning)
{
    const std::vector<std::string> args = {"-cp", INSTR_CLASSES, "instrprog.BoxingThreads"};
    std::string expected = runPlain(args, 60);
    ASSERT_NE(expected.find("done"), std::string::npos) << expected;
    JvmProcess jvm(work.path, "triggered");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(profileUntil(jvm, client, "save-instr-classes", args, "ready", 60));
    std::string xml = sessionXml(defaultFilters());
    const struct {
        const char *className;
        const char *method;
        const char *signature;
    } triggers[] = {
        {"java.lang.Integer", "valueOf", "(I)Ljava/lang/Integer;"},
        {"java.lang.Long", "valueOf", "(J)Ljava/lang/Long;"},
        {"java.lang.ThreadLocal", "get", "()Ljava/lang/Object;"},
    };
    std::string methods;
    for (const auto &t : triggers)
        methods += std::string("<method className=\"") + t.className + "\" methodName=\"" + t.method + "\" signature=\"" +
                   t.signature + "\"/>";
    xml.insert(xml.find("</session>"), "<methodInvocation>" + methods + "</methodInvocation>");
    Reply reply;
    ASSERT_EQ(client.call(1, setParameters(xml), &reply), FrontendClient::OK) << client.lastError();
    UpdateReply counted;
    ASSERT_TRUE(readUpdateReply(reply.body, &counted));
    EXPECT_TRUE(counted.completed);
    // The triggers are in place: each rewritten class calls the probe hooks.
    std::string saved;
    for (const std::string &n : listDir(tmp)) {
        if (n.rfind("ov_cls", 0) == 0)
            saved = tmp + "/" + n;
    }
    ASSERT_FALSE(saved.empty()) << "no ov_cls directory in TMPDIR";
    for (const auto &t : triggers)
        EXPECT_NE(readFile(saved + "/" + t.className + ".class").find("__orvane_annotationEnterMethod"), std::string::npos)
            << t.className;

    ASSERT_TRUE(jvm.writeInput("go\n"));
    EXPECT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err() << jvm.out();
    finish(jvm, client);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), expected) << jvm.err();
    EXPECT_EQ(complaints(jvm.err() + jvm.out()), "") << jvm.err().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Jdks, InstrumentedProgramTest, testing::ValuesIn(JDKS), jdkTestName);

} // namespace
