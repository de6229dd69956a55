// piagent under jvmpihost: the live session's commands answered as tiagent
// answers them (configuration, state poll, triggers, HPROF dump, probes),
// the front end's requests to end or interrupt the process, and the
// connections after the first one.
#include "PiagentHost.h"

#include "CallTreeView.h"
#include "HeapView.h"
#include "MonitorView.h"
#include "Registry.h"
#include "ThreadView.h"
#include "WireReader.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

const std::string CONFIG = "<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\"/></config>";
const std::string WORK_CLASS = "class:0x100:demo/Work:main/([Ljava/lang/String;)V=0x11,work/()V=0x12";

uint32_t u4At(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// The state reply as tiagent writes it: U4 status, 13 switch and change
// bytes, U4 0 (no probe recording bytes), byte 0 (no auto-tuned methods),
// the time and the VM start's wall-clock second, then the descriptions.
const size_t STATE_DESCRIPTIONS_AT = 4 + 13 + 4 + 1 + 8 + 8;

struct StateReply {
    uint32_t status = 0;
    std::vector<uint8_t> fixedPart;
    std::vector<ClassInfo> classes;
    std::vector<MethodInfo> methods;
};

void pollState(FrontendClient &client, StateReply *state)
{
    Reply reply;
    ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_GE(reply.body.size(), STATE_DESCRIPTIONS_AT) << "the state poll has its fixed part";
    state->status = u4At(reply.body, 0);
    state->fixedPart.assign(reply.body.begin(), reply.body.begin() + 22);
    Registry registry;
    std::vector<uint8_t> descriptions(reply.body.begin() + STATE_DESCRIPTIONS_AT, reply.body.end());
    ASSERT_TRUE(registry.readGetClassesReply(descriptions, client.idWidth(), &state->methods, &state->classes));
}

bool hasClass(const std::vector<ClassInfo> &classes, const std::string &name)
{
    return std::any_of(classes.begin(), classes.end(), [&](const ClassInfo &c) { return c.name == name; });
}

class PiagentLiveCommandsTest : public PiagentConnectedTest {
protected:
    enum { CPU_RECORDING_AT = 4, ALLOC_RECORDING_AT = 5 };
    // Whether the VM state (command 59) shows the recording switch at byte `at` on.
    bool recordingOn(size_t at)
    {
        Reply state;
        EXPECT_EQ(client.call(59, {}, &state), FrontendClient::OK) << client.lastError();
        return state.body.size() > at && state.body[at] == 1;
    }

    // Polls the state (command 59) until it says the VM's end waits (2).
    void pollUntilTheVmEnds(StateReply *state)
    {
        for (int attempt = 0; attempt < 400 && state->status != 2; attempt++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_NO_FATAL_FAILURE(pollState(client, state));
        }
    }

    // The host's main thread plays the script, so the VM's end waits on it:
    // on the agent's monitor, in timed rounds, looking between two rounds
    // whether it was woken. Its /proc directory.
    std::string mainThread() const { return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid); }

    // How often the main thread gave up the processor to wait; -1 once it is gone.
    long mainThreadWaits() const
    {
        std::ifstream status(mainThread() + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return atol(line.c_str() + line.find(':') + 1);
        }
        return -1;
    }

    // The main thread's state as /proc gives it ('S' sleeping, 'Z' ended...);
    // 0 once it is gone.
    char mainThreadState() const
    {
        std::ifstream stat(mainThread() + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t end = line.rfind(')');
        return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : 0;
    }

    // True while the main thread sleeps in a futex wait (a monitor's wait).
    bool mainThreadSleepsOnAMonitor() const
    {
        std::ifstream call(mainThread() + "/syscall");
        long number = -1;
        return mainThreadState() == 'S' && call >> number && number == SYS_futex;
    }

    // Waits until the main thread has gone to wait `rounds` more times than
    // `waits` and sleeps on a monitor again: it has looked whether it was
    // woken since. False after 60 s, or once the host has ended.
    bool waitForWaitRounds(long waits, long rounds) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            long now = mainThreadWaits();
            char state = mainThreadState();
            if (now < 0 || state == 0 || state == 'Z' || state == 'X')
                return false;
            if (now >= waits + rounds && mainThreadSleepsOnAMonitor())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// Commands 45, 59, 66, 67, 61, 62, 86, 85 and 63 after the hand-over, and the
// state poll while the VM's death waits for the front end: the replies tiagent
// gives for the same calls.
TEST_F(PiagentLiveCommandsTest, LiveSessionCommandsAnswerAsTiagentDoes)
{
    ASSERT_NO_FATAL_FAILURE(
        startConnected({WORK_CLASS, "thread:1:main", "mark:played", "await:die", "shut-down", "mark:down", "await:done"}, CONFIG));
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out();
    Reply reply;

    // 45: the document in force, with its id, as it was sent.
    ASSERT_EQ(client.call(45, {}, &reply), FrontendClient::OK) << client.lastError();
    std::vector<uint8_t> expected = {0, 0, 0, 3, 0, 0, 0, static_cast<uint8_t>(CONFIG.size())};
    expected.insert(expected.end(), CONFIG.begin(), CONFIG.end());
    EXPECT_EQ(reply.body, expected);

    // 59: status 1, only the triggers' global switch on, the class the VM
    // loaded among the descriptions; a second poll does not send it again.
    StateReply state;
    ASSERT_NO_FATAL_FAILURE(pollState(client, &state));
    EXPECT_EQ(state.fixedPart, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(hasClass(state.classes, "demo.Work"));
    ASSERT_NO_FATAL_FAILURE(pollState(client, &state));
    EXPECT_FALSE(hasClass(state.classes, "demo.Work"));

    // 66 off, then 73 on: the poll follows both switches.
    ASSERT_EQ(client.call(66, {0}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(reply.body.empty());
    // Monitor recording on says there are new monitor data, once.
    ASSERT_EQ(client.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_NO_FATAL_FAILURE(pollState(client, &state));
    EXPECT_EQ(state.fixedPart, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
    ASSERT_NO_FATAL_FAILURE(pollState(client, &state));
    EXPECT_EQ(state.fixedPart[16], 0) << "new monitor data, said once";
    ASSERT_EQ(client.call(66, {1}, &reply), FrontendClient::OK) << client.lastError();
    // 67: one group off by name; 61: thread profiling off. Neither replies.
    ASSERT_EQ(client.call(67, {0, 0, 0, 0, 1, 0, 2, 'g', '1'}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(reply.body.empty());
    ASSERT_EQ(client.call(61, {0}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(reply.body.empty());
    ASSERT_NO_FATAL_FAILURE(pollState(client, &state));
    EXPECT_EQ(state.fixedPart[8], 1) << "triggers back on";

    // 62: the Java side's probe descriptions (U4 length, the bytes); 86: its
    // probe telemetry (byte 0: none written).
    ASSERT_EQ(client.call(62, {}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_GE(reply.body.size(), 4u);
    EXPECT_EQ(u4At(reply.body, 0), reply.body.size() - 4);
    ASSERT_EQ(client.call(86, {}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_FALSE(reply.body.empty());
    // 85: the call sites of a probe's payloads come from tiagent's trees
    // only; here the name comes back with byte 0, no tuples.
    ASSERT_EQ(client.call(85, {0, 5, 'p', '.', 'J', 'd', 'b'}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(reply.body, (std::vector<uint8_t>{0, 5, 'p', '.', 'J', 'd', 'b', 0}));

    // 63: the HPROF dump of the host's JVM, written where the front end said.
    std::string hprof = work + "/heap.hprof";
    std::vector<uint8_t> request = {0, static_cast<uint8_t>(hprof.size())};
    request.insert(request.end(), hprof.begin(), hprof.end());
    request.push_back(1);
    ASSERT_EQ(client.call(63, request, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(reply.body, (std::vector<uint8_t>{0, 0, 0})) << "byte 0 and an empty problem";
    struct stat st;
    ASSERT_EQ(stat(hprof.c_str(), &st), 0);
    EXPECT_EQ(readFile(hprof).compare(0, 18, "JAVA PROFILE 1.0.2"), 0);
    // A path the JVM cannot write: byte 1 and the JVM's problem.
    std::string bad = work + "/missing/dir/heap.hprof";
    request = {0, static_cast<uint8_t>(bad.size())};
    request.insert(request.end(), bad.begin(), bad.end());
    request.push_back(0);
    ASSERT_EQ(client.call(63, request, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_GT(reply.body.size(), 3u);
    EXPECT_EQ(reply.body[0], 1);

    // The VM's death waits for the connected front end: the poll says 2,
    // and as the session does not keep the VM alive, that poll lets it end.
    touch("die");
    ASSERT_NO_FATAL_FAILURE(pollUntilTheVmEnds(&state));
    EXPECT_EQ(state.status, 2u);
    ASSERT_TRUE(waitForLine("stdout", "host: mark down")) << out();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// A session that keeps the VM alive: its end waits, whatever the polls,
// until the front end disconnects, and goes on then.
TEST_F(PiagentLiveCommandsTest, VmEndWaitsUntilTheFrontendDisconnects)
{
    ASSERT_NO_FATAL_FAILURE(startConnected({WORK_CLASS, "mark:played", "await:die", "shut-down", "mark:down"},
                                           "<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\" "
                                           "vmCannotExit=\"true\"/></config>"));
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out();
    touch("die");
    StateReply state;
    ASSERT_NO_FATAL_FAILURE(pollUntilTheVmEnds(&state));
    ASSERT_EQ(state.status, 2u);
    // A second poll; neither lets the VM end. A poll that wakes the VM's end
    // does so before its answer goes out, and the waiting thread looks for a
    // wake-up between its rounds: the wait it was going into may follow a
    // look made before the answer, and taking the monitor back after a round
    // may wait once more, so after three more waits it has looked since.
    ASSERT_NO_FATAL_FAILURE(pollState(client, &state));
    EXPECT_EQ(state.status, 2u);
    long waits = mainThreadWaits();
    ASSERT_GE(waits, 0);
    ASSERT_TRUE(waitForWaitRounds(waits, 3)) << "the VM's end no longer waits: " << out();
    EXPECT_TRUE(linesStartingWith(out(), "host: mark down").empty()) << out();
    EXPECT_NE(err().find("Orvane> Keeping VM alive until frontend disconnects.\n"), std::string::npos) << err();
    client.close();
    ASSERT_TRUE(waitForLine("stdout", "host: mark down")) << out();
    ASSERT_EQ(finish(), 0) << err();
}

// A VM that ends at once after command 1, before the Java communication
// thread has taken the handed-over connection up: its end waits for that
// front end too.
TEST_F(PiagentLiveCommandsTest, VmEndRightAfterTheHandOverWaitsForTheFrontend)
{
    touch("die");
    ASSERT_NO_FATAL_FAILURE(startConnected({WORK_CLASS, "await:die", "shut-down", "mark:down"},
                                           "<config><session id=\"3\" instrumentationType=\"2\" timeType=\"1\" "
                                           "vmCannotExit=\"true\"/></config>"));
    StateReply state;
    ASSERT_NO_FATAL_FAILURE(pollUntilTheVmEnds(&state)) << err();
    ASSERT_EQ(state.status, 2u);
    EXPECT_TRUE(linesStartingWith(out(), "host: mark down").empty()) << out();
    client.close();
    ASSERT_TRUE(waitForLine("stdout", "host: mark down")) << out();
    ASSERT_EQ(finish(), 0) << err();
}

// Command 46 before and after the hand-over ends the process with status 0
// after "Killing process"; command 48 interrupts it as SIGINT does.
TEST_F(PiagentLiveCommandsTest, FrontendEndsOrInterruptsTheProcess)
{
    struct Case {
        const char *name;
        bool handOver;
        uint32_t command;
        int status;
    };
    const Case cases[] = {
        {"46 on the Java communication thread", true, 46, 0},
        {"46 on the native communication thread", false, 46, 0},
        {"48 on the Java communication thread", true, 48, 128 + SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        loopbackSocket::PortReservation port;
        start({"--options", "port=" + std::to_string(port.port) + ",address=127.0.0.1", "java-comm", "init-done", "mark:started",
               "await:never"});
        FrontendClient frontend(60000);
        if (c.handOver) {
            ASSERT_NO_FATAL_FAILURE(connectAndHandOver(frontend, port.port));
        } else {
            ASSERT_TRUE(waitForLine("stderr", "Orvane> Waiting for a connection from the Orvane GUI ...")) << err();
            ASSERT_NO_FATAL_FAILURE(connectFrontend(frontend, port.port));
        }
        Reply reply;
        frontend.call(c.command, {}, &reply);
        EXPECT_EQ(finish(), c.status) << out() << err();
        if (c.command == 46) {
            EXPECT_NE(err().find("Orvane> Killing process\n"), std::string::npos) << err();
        }
    }
}

// A front end that leaves before command 1 does not end the serving: the
// next one is served (here by the Java communication thread).
TEST_F(PiagentLiveCommandsTest, FrontendLeavingBeforeCommandOneLeavesTheAgentServing)
{
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1", "java-comm", "init-done", WORK_CLASS,
           "mark:played", "await:done", "shut-down"});
    ASSERT_TRUE(waitForLine("stderr", "Orvane> Waiting for a connection from the Orvane GUI ...")) << err();
    {
        FrontendClient first(60000);
        ASSERT_NO_FATAL_FAILURE(connectFrontend(first, held.port));
        Reply reply;
        ASSERT_EQ(first.call(2, {}, &reply), FrontendClient::OK) << first.lastError();
        first.close();
    }
    ASSERT_NO_FATAL_FAILURE(connectFrontend(client, held.port));
    Reply reply;
    ASSERT_EQ(client.call(1, configRequest(CONFIG), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out();
    StateReply state;
    ASSERT_NO_FATAL_FAILURE(pollState(client, &state));
    EXPECT_EQ(state.status, 1u);
    EXPECT_TRUE(hasClass(state.classes, "demo.Work"));
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// A front end that leaves after its commands ends the recording: the next
// one starts from nothing (what the first recorded is dropped, recording is
// off until it switches it on) and gets the descriptions it lacks, so its
// call tree and heap view name the methods and classes.
TEST_F(PiagentLiveCommandsTest, NextFrontendStartsFromNothingAndGetsTheNamesAgain)
{
    ASSERT_NO_FATAL_FAILURE(startConnected({"await:on", WORK_CLASS, "class:0x200:demo/Thing", "thread:1:main", "enter:1:0x11",
                                            "enter:1:0x12", "alloc:1:0x5000:0x200:16", "exit:1:0x12", "exit:1:0x11", "mark:played",
                                            "await:off", "enter:1:0x11", "alloc:1:0x5050:0x200:16", "exit:1:0x11",
                                            "mark:unrecorded", "await:again", "enter:1:0x11", "enter:1:0x12", "alloc:1:0x5100:0x200:16", "exit:1:0x12",
                                            "exit:1:0x11", "mark:replayed", "await:done", "shut-down"},
                                           CONFIG));
    Reply reply;
    ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 3")) << out();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(49, {1}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 5")) << out();
    touch("on");
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();

    // Each front end reads the call tree and the heap view with its own
    // registry (descriptions come once per connection): the tree as text,
    // the calls of main and work, the live things.
    struct Read {
        std::string tree;
        uint32_t mainCalls = 0;
        uint32_t workCalls = 0;
        int64_t things = 0;
    };
    auto read = [&](FrontendClient &frontend, Registry &registry, Read *out) {
        CallTreeReply calls;
        ASSERT_EQ(frontend.call(41, CallTreeView::invocationTreeRequest(0, 1, 10000, 0), &reply), FrontendClient::OK)
            << frontend.lastError();
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, frontend.idWidth(), &registry, &calls));
        ASSERT_NE(calls.root, nullptr);
        out->tree = CallTreeView::format(*calls.root, registry);
        for (const ViewNode *node : nodesNamed(*calls.root, registry, "work"))
            out->workCalls += node->count;
        for (const ViewNode *node : nodesNamed(*calls.root, registry, "main"))
            out->mainCalls += node->count;
        ASSERT_EQ(frontend.call(3, {0}, &reply), FrontendClient::OK) << frontend.lastError();
        HeapUsageReply usage;
        ASSERT_TRUE(HeapView::readHeapUsageReply(reply.body, frontend.idWidth(), &registry, &usage));
        for (const HeapEntry &e : usage.live)
            if (e.type == 2 && registry.classOf(e.classId) != nullptr && registry.classOf(e.classId)->name == "demo.Thing")
                out->things += e.count;
    };
    Registry firstRegistry, secondRegistry;
    Read first;
    ASSERT_NO_FATAL_FAILURE(read(client, firstRegistry, &first));
    EXPECT_NE(first.tree.find("demo.Work.work"), std::string::npos) << first.tree;
    EXPECT_EQ(first.mainCalls, 1u) << first.tree;
    EXPECT_EQ(first.workCalls, 1u) << first.tree;
    EXPECT_EQ(first.things, 1);
    client.close();
    ASSERT_TRUE(waitForLine("stderr", "Orvane> Disconnected. Waiting for reconnection.")) << err();

    FrontendClient second(60000);
    ASSERT_NO_FATAL_FAILURE(connectFrontend(second, held.port));
    // The state of a configured session: "Reconnection.".
    ASSERT_EQ(second.call(44, {0}, &reply), FrontendClient::OK) << second.lastError();
    ASSERT_GE(reply.body.size(), 4u);
    EXPECT_EQ(u4At(reply.body, 0), 2u);
    EXPECT_TRUE(waitForLine("stderr", "Orvane> Reconnection.")) << err();
    ASSERT_EQ(second.call(1, {0}, &reply), FrontendClient::OK) << second.lastError();
    Read empty;
    ASSERT_NO_FATAL_FAILURE(read(second, secondRegistry, &empty));
    EXPECT_EQ(empty.workCalls, 0u) << empty.tree;
    EXPECT_EQ(empty.things, 0);
    // Recording went off with the first front end: what the VM reports
    // before this one switches it on again is not recorded.
    touch("off");
    ASSERT_TRUE(waitForLine("stdout", "host: mark unrecorded")) << out() << err();
    ASSERT_EQ(second.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << second.lastError();
    ASSERT_EQ(second.call(49, {1}, &reply), FrontendClient::OK) << second.lastError();
    touch("again");
    ASSERT_TRUE(waitForLine("stdout", "host: mark replayed")) << out() << err();
    Read again;
    ASSERT_NO_FATAL_FAILURE(read(second, secondRegistry, &again));
    EXPECT_NE(again.tree.find("demo.Work.work"), std::string::npos) << again.tree;
    EXPECT_EQ(again.mainCalls, 1u) << again.tree;
    EXPECT_EQ(again.workCalls, 1u) << again.tree;
    EXPECT_EQ(again.things, 1);
    touch("done");
    second.close();
    ASSERT_EQ(finish(), 0) << err();
}

// A reset of the CPU data empties the views: the call tree, hotspot and
// method graph requests without regenerate that follow it show none of the
// calls made before it, whether recording was switched off and on again or
// the next front end came. Each case first plays a round of the script (one
// call of work) and reads it with a request that regenerates.
TEST_F(PiagentLiveCommandsTest, RequestsWithoutRegenerateAfterAResetShowNoCallsFromBefore)
{
    std::vector<std::string> steps = {"await:on", WORK_CLASS, "thread:1:main"};
    for (const char *round : {"1", "2"}) {
        steps.insert(steps.end(), {std::string("await:round") + round, "enter:1:0x11", "enter:1:0x12", "exit:1:0x12", "exit:1:0x11",
                                   std::string("mark:round") + round});
    }
    steps.insert(steps.end(), {"await:done", "shut-down"});
    ASSERT_NO_FATAL_FAILURE(startConnected(steps, CONFIG));
    Reply reply;
    ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 3")) << out();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    touch("on");

    FrontendClient next(60000);
    FrontendClient *frontend = &client;
    const struct {
        const char *name;
        std::function<void()> reset;
    } resets[] = {
        {"recording switched off and on again", [&]() {
             ASSERT_EQ(frontend->call(38, {0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << frontend->lastError();
             ASSERT_EQ(frontend->call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << frontend->lastError();
         }},
        {"the next front end", [&]() {
             client.close();
             ASSERT_TRUE(waitForLine("stderr", "Orvane> Disconnected. Waiting for reconnection.")) << err();
             ASSERT_NO_FATAL_FAILURE(connectFrontend(next, held.port));
             frontend = &next;
             ASSERT_EQ(frontend->call(44, {0}, &reply), FrontendClient::OK) << frontend->lastError();
             ASSERT_EQ(frontend->call(1, {0}, &reply), FrontendClient::OK) << frontend->lastError();
         }},
    };
    Registry registry;
    int round = 0;
    for (const auto &r : resets) {
        SCOPED_TRACE(r.name);
        std::string played = "round" + std::to_string(++round);
        touch(played);
        ASSERT_TRUE(waitForLine("stdout", "host: mark " + played)) << out() << err();
        CallTreeReply tree;
        ASSERT_EQ(frontend->call(41, CallTreeView::invocationTreeRequest(0, 1, 100000, 0), &reply), FrontendClient::OK)
            << frontend->lastError();
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, frontend->idWidth(), &registry, &tree));
        ASSERT_NE(tree.root, nullptr);
        std::vector<const ViewNode *> works = nodesNamed(*tree.root, registry, "work");
        ASSERT_EQ(works.size(), 1u) << CallTreeView::format(*tree.root, registry);
        ASSERT_EQ(works[0]->count, 1u) << CallTreeView::format(*tree.root, registry);
        uint64_t workId = works[0]->method;

        ASSERT_NO_FATAL_FAILURE(r.reset());

        ASSERT_EQ(frontend->call(41, CallTreeView::invocationTreeRequest(0, 1, 100000, 0, {}, 0, frontend->idWidth(), false), &reply),
                  FrontendClient::OK)
            << frontend->lastError();
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, frontend->idWidth(), &registry, &tree));
        if (tree.root != nullptr) {
            for (const ViewNode *n : nodesNamed(*tree.root, registry, "work"))
                EXPECT_EQ(n->count, 0u) << CallTreeView::format(*tree.root, registry);
        }
        HotspotReply hotspots;
        ASSERT_EQ(frontend->call(42, CallTreeView::hotspotRequest(1, false, {}, frontend->idWidth(), false), &reply), FrontendClient::OK)
            << frontend->lastError();
        ASSERT_TRUE(CallTreeView::readHotspotReply(reply.body, frontend->idWidth(), &registry, &hotspots));
        for (const HotspotRow &h : hotspots.rows)
            EXPECT_FALSE(h.method == workId && h.calls != 0) << "hotspot of " << h.calls << " calls";
        MethodGraphReply graph;
        ASSERT_EQ(frontend->call(50, CallTreeView::methodGraphRequest(1, false), &reply), FrontendClient::OK) << frontend->lastError();
        ASSERT_TRUE(CallTreeView::readMethodGraphReply(reply.body, frontend->idWidth(), &registry, &graph));
        for (const MethodGraphMethodRow &m : graph.methods)
            EXPECT_FALSE(m.method == workId && m.calls != 0) << "method graph row of " << m.calls << " calls";
    }
    touch("done");
    next.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Command 37 by `grouping`: the blocked and waiting counts summed over the
// rows whose name starts with `prefix` (all rows with an empty one).
std::pair<uint32_t, uint32_t> monitorUsage(FrontendClient &client, uint32_t grouping, const std::string &prefix = "")
{
    Reply reply;
    EXPECT_EQ(client.call(37, MonitorView::usageRequest(grouping), &reply), FrontendClient::OK) << client.lastError();
    Registry registry;
    std::vector<MonitorUsageRow> rows;
    EXPECT_TRUE(MonitorView::readUsageReply(reply.body, client.idWidth(), &registry, &rows));
    std::pair<uint32_t, uint32_t> counts(0, 0);
    for (const MonitorUsageRow &r : rows) {
        if (r.name.compare(0, prefix.size(), prefix) == 0) {
            counts.first += r.blockedCount;
            counts.second += r.waitingCount;
        }
    }
    return counts;
}

// The script's thread waits once on one monitor in each round. Monitor
// recording switched on again, on one connection or by the next front end,
// starts the usage afresh, by monitor and by thread: each round's usage is
// its one wait.
TEST_F(PiagentLiveCommandsTest, MonitorRecordingOnAgainStartsItsUsageAfresh)
{
    std::vector<std::string> steps = {"thread:1:waiter"};
    for (const char *round : {"1", "2", "3"}) {
        std::string r = round;
        steps.insert(steps.end(), {"await:round-" + r, "wait:1:0x9000", "sleep:20", "waited:1:0x9000", "mark:round-" + r});
    }
    steps.insert(steps.end(), {"await:done", "shut-down"});
    ASSERT_NO_FATAL_FAILURE(startConnected(steps, CONFIG));
    const std::vector<uint8_t> monitorsOn = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    FrontendClient next(60000);
    struct Round {
        const char *name;
        bool reconnect;
        std::vector<std::vector<uint8_t>> before; // requests of command 73
    } rounds[] = {
        {"monitor recording on", false, {monitorsOn}},
        {"off and on again", false, {{0}, monitorsOn}},
        {"on again by the next front end", true, {monitorsOn}},
    };
    int round = 0;
    for (const Round &r : rounds) {
        SCOPED_TRACE(r.name);
        round++;
        FrontendClient &frontend = r.reconnect ? next : client;
        Reply reply;
        if (r.reconnect) {
            client.close();
            ASSERT_TRUE(waitForLine("stderr", "Orvane> Disconnected. Waiting for reconnection.")) << err();
            ASSERT_NO_FATAL_FAILURE(connectFrontend(next, held.port));
            ASSERT_EQ(next.call(44, {0}, &reply), FrontendClient::OK) << next.lastError();
            ASSERT_EQ(next.call(1, {0}, &reply), FrontendClient::OK) << next.lastError();
        }
        for (const std::vector<uint8_t> &request : r.before)
            ASSERT_EQ(frontend.call(73, request, &reply), FrontendClient::OK) << frontend.lastError();
        touch("round-" + std::to_string(round));
        ASSERT_TRUE(waitForLine("stdout", "host: mark round-" + std::to_string(round))) << out() << err();
        EXPECT_EQ(monitorUsage(frontend, MonitorView::BY_MONITORS), std::make_pair(0u, 1u));
        EXPECT_EQ(monitorUsage(frontend, MonitorView::BY_THREADS, "waiter "), std::make_pair(0u, 1u));
    }
    touch("done");
    next.close();
    ASSERT_EQ(finish(), 0) << err();
}

// With disable-thread-profiling neither the thread profiling switch nor the
// monitor recording switch does anything: the VM's monitor events are not
// recorded, and the state says monitor recording is off.
TEST_F(PiagentLiveCommandsTest, DisabledThreadProfilingKeepsMonitorRecordingOff)
{
    ASSERT_NE(held.port, 0);
    start({"--options", "port=" + std::to_string(held.port) + ",address=127.0.0.1,disable-thread-profiling", "java-comm", "init-done",
           "thread:1:waiter", "await:go", "wait:1:0x9000", "sleep:20", "waited:1:0x9000", "contend:1:0x9001", "sleep:20",
           "contended:1:0x9001", "mark:played", "await:done", "shut-down"});
    ASSERT_NO_FATAL_FAILURE(connectAndHandOver(client, held.port, configRequest(CONFIG)));
    EXPECT_TRUE(waitForLine("stderr", "Orvane> Disabling thread profiling.")) << err();
    Reply reply;
    ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    touch("go");
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();
    EXPECT_EQ(monitorUsage(client, MonitorView::BY_MONITORS), std::make_pair(0u, 0u));
    EXPECT_EQ(monitorUsage(client, MonitorView::BY_THREADS), std::make_pair(0u, 0u));
    StateReply state;
    ASSERT_NO_FATAL_FAILURE(pollState(client, &state));
    EXPECT_EQ(state.fixedPart[6], 0) << "monitor recording";
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// A lock whose object the collector freed keeps its row; the object that has
// its id next, newly allocated or moved there, is a lock of its own, of its
// own class: a thread blocked on it counts there, not on the freed lock.
TEST_F(PiagentLiveCommandsTest, ALockOnTheIdOfAFreedLockIsALockOfItsOwn)
{
    const struct {
        const char *name;
        std::vector<std::string> takeId; // steps that give 0x7000 to a demo.Other
    } cases[] = {
        {"a new object", {"alloc:1:0x7000:0x300:16"}},
        {"an object moved there", {"alloc:1:0x7100:0x300:16", "move:0x7100:0x7000"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps = {"class:0x200:demo/Lock", "class:0x300:demo/Other", "thread:1:locker", "await:go",
                                          "alloc:1:0x7000:0x200:16", "contend:1:0x7000", "sleep:20", "contended:1:0x7000",
                                          "free:0x7000"};
        steps.insert(steps.end(), c.takeId.begin(), c.takeId.end());
        steps.insert(steps.end(), {"contend:1:0x7000", "sleep:20", "contended:1:0x7000", "mark:played", "await:done", "shut-down"});
        ASSERT_NO_FATAL_FAILURE(startConnected(steps, CONFIG));
        Reply reply;
        ASSERT_EQ(client.call(49, {1}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_EQ(client.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        touch("go");
        ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();

        ASSERT_EQ(client.call(37, MonitorView::usageRequest(MonitorView::BY_CLASSES), &reply), FrontendClient::OK) << client.lastError();
        Registry registry;
        std::vector<MonitorUsageRow> rows;
        ASSERT_TRUE(MonitorView::readUsageReply(reply.body, client.idWidth(), &registry, &rows));
        std::map<std::string, uint32_t> blocked;
        for (const MonitorUsageRow &r : rows)
            blocked[r.name] += r.blockedCount;
        EXPECT_EQ(blocked, (std::map<std::string, uint32_t>{{"demo.Lock", 1}, {"demo.Other", 1}}));
        EXPECT_EQ(monitorUsage(client, MonitorView::BY_MONITORS), std::make_pair(2u, 0u));
        ASSERT_EQ(client.call(37, MonitorView::usageRequest(MonitorView::BY_MONITORS), &reply), FrontendClient::OK)
            << client.lastError();
        rows.clear();
        ASSERT_TRUE(MonitorView::readUsageReply(reply.body, client.idWidth(), &registry, &rows));
        EXPECT_EQ(rows.size(), 2u) << "one row per lock";

        touch("done");
        client.close();
        ASSERT_EQ(finish(), 0) << err();
        unlink((work + "/go").c_str());
        unlink((work + "/done").c_str());
    }
}

// Thread profiling or monitor recording switched on, while both are off and
// one thread waits on a monitor and another is blocked on one, both since
// before (no event told the agent): each thread's time from the switch on
// counts in its monitor usage as its state.
TEST_F(PiagentLiveCommandsTest, ProfilingSwitchedOnCountsTheStateEachThreadIsIn)
{
    const std::vector<uint8_t> threadProfilingOn = {1}, monitorRecordingOn = {1, 0, 0, 0, 0, 0, 0, 0, 0}; // thresholds 0
    const struct {
        const char *name;
        uint8_t command;
        const std::vector<uint8_t> &on;
    } cases[] = {{"thread profiling", 61, threadProfilingOn}, {"monitor recording", 73, monitorRecordingOn}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The host keeps both threads in their states this long after the switch.
        const int64_t held = 300000;
        // Each run's host waits for files of its own.
        const std::string inStates = "in-states-" + std::to_string(c.command), switched = "switched-" + std::to_string(c.command),
                          done = "done-" + std::to_string(c.command);
        ASSERT_NO_FATAL_FAILURE(startConnected({"thread:1:waiter", "thread:2:blocked", "await:" + inStates, "wait:1:0x9000",
                                                "contend:2:0x9001", "mark:in-states", "await:" + switched, "sleep:300", "waited:1:0x9000",
                                                "contended:2:0x9001", "mark:played", "await:" + done, "shut-down"},
                                               CONFIG));
        Reply reply;
        // Monitor recording stays off until a front end asks for it.
        ASSERT_EQ(client.call(61, {0}, &reply), FrontendClient::OK) << client.lastError();
        touch(inStates);
        ASSERT_TRUE(waitForLine("stdout", "host: mark in-states")) << out() << err();
        auto beforeSwitch = std::chrono::steady_clock::now();
        // The reply comes once the switch is done.
        ASSERT_EQ(client.call(c.command, c.on, &reply), FrontendClient::OK) << client.lastError();
        touch(switched);
        ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();
        // No time from before the switch counts as the state.
        int64_t sinceSwitch =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - beforeSwitch).count();

        ASSERT_EQ(client.call(37, MonitorView::usageRequest(MonitorView::BY_THREADS), &reply), FrontendClient::OK)
            << client.lastError();
        Registry registry;
        std::vector<MonitorUsageRow> rows;
        ASSERT_TRUE(MonitorView::readUsageReply(reply.body, client.idWidth(), &registry, &rows));
        std::string usage;
        MonitorUsageRow waiter, blocked;
        for (const MonitorUsageRow &r : rows) {
            usage += r.name + ": blocked " + std::to_string(r.blockedCount) + " (" + std::to_string(r.blockedTime) + " us), waiting " +
                     std::to_string(r.waitingCount) + " (" + std::to_string(r.waitingTime) + " us)\n";
            if (r.name.compare(0, 7, "waiter ") == 0)
                waiter = r;
            else if (r.name.compare(0, 8, "blocked ") == 0)
                blocked = r;
        }
        EXPECT_EQ(waiter.waitingCount, 1u) << usage;
        EXPECT_GE(waiter.waitingTime, held) << usage;
        EXPECT_LE(waiter.waitingTime, sinceSwitch) << usage;
        EXPECT_EQ(waiter.blockedCount, 0u) << usage;
        EXPECT_EQ(blocked.blockedCount, 1u) << usage;
        EXPECT_GE(blocked.blockedTime, held) << usage;
        EXPECT_LE(blocked.blockedTime, sinceSwitch) << usage;
        EXPECT_EQ(blocked.waitingCount, 0u) << usage;
        touch(done);
        client.close();
        ASSERT_EQ(finish(), 0) << err();
    }
}

// A VM that reports its initialisation twice still has one communication
// thread.
TEST_F(PiagentLiveCommandsTest, OneCommunicationThreadWhateverTheVmReports)
{
    ASSERT_NO_FATAL_FAILURE(startConnected({"init-done", "mark:again", "await:done", "shut-down"}, ""));
    ASSERT_TRUE(waitForLine("stdout", "host: mark again")) << out();
    EXPECT_EQ(linesStartingWith(out(), "host: CreateSystemThread _orvane_native_comm").size(), 1u) << out();
    Reply reply;
    ASSERT_EQ(client.call(2, {}, &reply), FrontendClient::OK) << client.lastError();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The sampling passes the VM has seen so far: each holds the collector off.
size_t samplingPasses(const std::string &out)
{
    return linesStartingWith(out, "host: DisableGC").size();
}

// A session sent over the Java communication thread (with nowait, the only
// one there is) takes effect as the first front end's does: its collection
// method samples the threads.
TEST_F(PiagentLiveCommandsTest, ASessionSentOverTheJavaThreadTakesEffect)
{
    ASSERT_NE(held.port, 0);
    start({"--options", nowaitOptions("port=" + std::to_string(held.port) + ",address=127.0.0.1"), "init-done", "java-comm",
           WORK_CLASS, "thread:1:main", "stack:1:0x12@7/0x11@3", "await:done", "shut-down"});
    ASSERT_TRUE(waitForLine("stdout", "host: Java thread _orvane_java_comm enters the agent")) << out() << err();
    ASSERT_NO_FATAL_FAILURE(connectFrontend(client, held.port));
    Reply reply;
    ASSERT_EQ(client.call(44, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(1, configRequest("<config><session id=\"3\" instrumentationType=\"3\" samplingFrequency=\"5\"/></config>"),
                          &reply),
              FrontendClient::OK)
        << client.lastError();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(waitForLine("stdout", "host: DisableGC")) << "the threads are sampled: " << out() << err();
    EXPECT_EQ(linesStartingWith(out(), "host: CreateSystemThread _orvane_native_sampler").size(), 1u) << out();
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// A later front end's session gives the sampler thread there is its
// sampling interval: a pass at most every second.
TEST_F(PiagentLiveCommandsTest, ALaterSessionsSamplingIntervalTakesEffect)
{
    ASSERT_NO_FATAL_FAILURE(startConnected({WORK_CLASS, "thread:1:main", "stack:1:0x12@7/0x11@3", "await:done", "shut-down"},
                                           "<config><session id=\"3\" instrumentationType=\"3\" samplingFrequency=\"5\"/></config>"));
    Reply reply;
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(waitForLine("stdout", "host: DisableGC")) << out() << err();
    client.close();
    ASSERT_TRUE(waitForLine("stderr", "Orvane> Disconnected. Waiting for reconnection.")) << err();

    FrontendClient second(60000);
    ASSERT_NO_FATAL_FAILURE(connectFrontend(second, held.port));
    ASSERT_EQ(second.call(44, {0}, &reply), FrontendClient::OK) << second.lastError();
    ASSERT_EQ(second.call(1, configRequest("<config><session id=\"3\" instrumentationType=\"3\" samplingFrequency=\"1000\"/></config>"),
                          &reply),
              FrontendClient::OK)
        << second.lastError();
    ASSERT_EQ(second.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << second.lastError();
    auto from = std::chrono::steady_clock::now();
    size_t before = samplingPasses(out());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    size_t after = samplingPasses(out());
    long long elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
    // The pass under way may still end its shorter wait.
    EXPECT_LE(after - before, static_cast<size_t>(elapsedMs / 1000 + 2)) << "passes in " << elapsedMs << " ms";
    bool more = false;
    for (int i = 0; i < 2000 && !more; ++i) {
        more = samplingPasses(out()) > after;
        if (!more)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(more) << "the threads are still sampled";
    EXPECT_EQ(linesStartingWith(out(), "host: CreateSystemThread _orvane_native_sampler").size(), 1u) << out();
    touch("done");
    second.close();
    ASSERT_EQ(finish(), 0) << err();
}

// A front end that sends its session after a reconnection sees neither the
// threads that ended before it nor the monitor events the front end before
// it left unread.
TEST_F(PiagentLiveCommandsTest, ANewSessionDropsEndedThreadsAndUnreadMonitorEvents)
{
    ASSERT_NO_FATAL_FAILURE(startConnected({"await:monitors-on", "thread:1:owner", "thread:2:worker", "contend:2:0x9000", "sleep:20",
                                            "contended:2:0x9000", "thread-end:2", "mark:played", "await:done", "shut-down"},
                                           CONFIG));
    Reply reply;
    // Monitor recording on, both thresholds 0.
    ASSERT_EQ(client.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    touch("monitors-on");
    ASSERT_TRUE(waitForLine("stdout", "host: mark played")) << out() << err();
    auto workers = [](FrontendClient &frontend, size_t *ended) {
        Reply threads;
        EXPECT_EQ(frontend.call(11, {}, &threads), FrontendClient::OK) << frontend.lastError();
        WireReader reader(threads.body);
        Registry registry;
        std::vector<ThreadInfo> list;
        EXPECT_TRUE(ThreadView::readThreadDescriptions(reader, frontend.idWidth(), &registry, &list));
        size_t found = 0;
        *ended = 0;
        for (const ThreadInfo &t : list) {
            if (t.name != "worker")
                continue;
            found++;
            *ended += t.end >= 0 ? 1 : 0;
        }
        return found;
    };
    size_t ended = 0;
    ASSERT_EQ(workers(client, &ended), 1u);
    ASSERT_EQ(ended, 1u);
    client.close();
    ASSERT_TRUE(waitForLine("stderr", "Orvane> Disconnected. Waiting for reconnection.")) << err();

    FrontendClient second(60000);
    ASSERT_NO_FATAL_FAILURE(connectFrontend(second, held.port));
    ASSERT_EQ(second.call(44, {0}, &reply), FrontendClient::OK) << second.lastError();
    ASSERT_EQ(second.call(1, configRequest(CONFIG), &reply), FrontendClient::OK) << second.lastError();
    EXPECT_EQ(workers(second, &ended), 0u);
    ASSERT_EQ(second.call(35, {}, &reply), FrontendClient::OK) << second.lastError();
    Registry registry;
    MonitorEventsReply events;
    ASSERT_TRUE(MonitorView::readEventsReply(reply.body, second.idWidth(), &registry, &events));
    EXPECT_TRUE(events.finished.empty()) << events.finished.size() << " events the first front end recorded";
    touch("done");
    second.close();
    ASSERT_EQ(finish(), 0) << err();
}

// The status histories a front end leaves unread stay behind when it goes:
// the next front end's thread list starts with none of the entries sampled
// while the one before was connected. A front end takes from each history
// what is new (command 11): the first one reads the worker blocked, then the
// worker runs again and the sampler adds that, which it never reads.
TEST_F(PiagentLiveCommandsTest, TheNextFrontEndGetsNoStatusesSampledForTheOneBefore)
{
    ASSERT_NO_FATAL_FAILURE(startConnected({"thread:1:worker", "status:1:2", "mark:blocked", "await:unblock", "status:1:1",
                                            "mark:runnable", "await:done", "shut-down"},
                                           CONFIG));
    auto threadList = [](FrontendClient &frontend) {
        Reply reply;
        std::vector<ThreadInfo> list;
        EXPECT_EQ(frontend.call(11, {}, &reply), FrontendClient::OK) << frontend.lastError();
        WireReader reader(reply.body);
        Registry registry;
        EXPECT_TRUE(ThreadView::readThreadDescriptions(reader, frontend.idWidth(), &registry, &list));
        return list;
    };
    // The worker's latest status in `threads`; 0 without one.
    auto workerNow = [](const std::vector<ThreadInfo> &threads) -> int {
        for (const ThreadInfo &t : threads)
            if (t.name == "worker" && !t.statuses.empty())
                return t.statuses.back().first;
        return 0;
    };
    const int RUNNABLE = 63, BLOCKED = 64;
    Reply reply;
    ASSERT_EQ(client.call(44, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(waitForLine("stdout", "host: mark blocked")) << out();
    bool blocked = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); !blocked && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        blocked = workerNow(threadList(client)) == BLOCKED;
    }
    ASSERT_TRUE(blocked) << err();
    touch("unblock");
    ASSERT_TRUE(waitForLine("stdout", "host: mark runnable")) << out();
    // The sampler adds the worker's change while the first front end stays a
    // second longer by the agent's clock, and reads none of it.
    ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError();
    const int64_t unblocked = reply.header.agentTime;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         reply.header.agentTime < unblocked + 1000000 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError();
    }
    client.close();
    ASSERT_TRUE(waitForLine("stderr", "Orvane> Disconnected. Waiting for reconnection.")) << err();

    FrontendClient second(60000);
    ASSERT_NO_FATAL_FAILURE(connectFrontend(second, held.port));
    std::vector<ThreadInfo> threads = threadList(second);
    ASSERT_FALSE(threads.empty());
    for (const ThreadInfo &t : threads)
        EXPECT_TRUE(t.statuses.empty()) << "sampled for the front end before: " << ThreadView::formatStatusHistories(threads);
    // Switched on again, the histories go on from the threads' states now.
    ASSERT_EQ(second.call(44, {0}, &reply), FrontendClient::OK) << second.lastError();
    // Status times are kept in 10 ms steps.
    const int64_t switchedOn = reply.header.agentTime / 10000 * 10000;
    bool runnable = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); !runnable && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        threads = threadList(second);
        runnable = workerNow(threads) == RUNNABLE;
        for (const ThreadInfo &t : threads)
            for (const auto &s : t.statuses)
                EXPECT_GE(s.second, switchedOn) << ThreadView::formatStatusHistories(threads);
    }
    ASSERT_TRUE(runnable) << err();
    touch("done");
    second.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Command 49: the switch, then the tracked probes (a list cut short refuses
// the request whole); switching on again starts the heap views from nothing.
TEST_F(PiagentLiveCommandsTest, AllocationRecordingSwitchedOnAgainStartsFromNothing)
{
    ASSERT_NO_FATAL_FAILURE(startConnected({"class:0x200:demo/Thing", "thread:1:main", "await:first", "alloc:1:0x5000:0x200:16",
                                            "alloc:1:0x5010:0x200:16", "mark:first", "await:second", "alloc:1:0x5020:0x200:16",
                                            "mark:second", "await:done", "shut-down"},
                                           CONFIG));
    Registry registry;
    auto liveThings = [&]() -> int64_t {
        Reply usageReply;
        EXPECT_EQ(client.call(3, {0}, &usageReply), FrontendClient::OK) << client.lastError();
        HeapUsageReply usage;
        EXPECT_TRUE(HeapView::readHeapUsageReply(usageReply.body, client.idWidth(), &registry, &usage));
        int64_t things = 0;
        for (const HeapEntry &e : usage.live)
            if (e.type == 2 && registry.classOf(e.classId) != nullptr && registry.classOf(e.classId)->name == "demo.Thing")
                things = e.count;
        return things;
    };
    Reply reply;
    // On, tracking probe 300.
    ASSERT_EQ(client.call(49, {1, 0, 0, 0, 1, 0, 0, 0x01, 0x2C}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(waitForLine("stdout", "host: EnableEvent 5")) << out();
    touch("first");
    ASSERT_TRUE(waitForLine("stdout", "host: mark first")) << out() << err();
    EXPECT_EQ(liveThings(), 2);
    ASSERT_EQ(client.call(49, {0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_FALSE(recordingOn(ALLOC_RECORDING_AT));
    // Two probes announced, one sent: nothing changes.
    ASSERT_EQ(client.call(49, {1, 0, 0, 0, 2, 0, 0, 0, 7}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(waitForLine("stderr", "Orvane> Allocation recording request with a cut list of tracked probes ignored.")) << err();
    EXPECT_FALSE(recordingOn(ALLOC_RECORDING_AT));
    ASSERT_EQ(client.call(49, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(recordingOn(ALLOC_RECORDING_AT));
    EXPECT_EQ(liveThings(), 0) << "the objects recorded before are dropped";
    touch("second");
    ASSERT_TRUE(waitForLine("stdout", "host: mark second")) << out() << err();
    EXPECT_EQ(liveThings(), 1);
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

// Command 38: the switch, then the tracked probes. A list cut short refuses
// the request whole, with a line that says so: recording stays as it was.
TEST_F(PiagentLiveCommandsTest, ACpuRecordingSwitchWithACutListOfProbesChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(startConnected({"thread:1:main", "await:done", "shut-down"}, CONFIG));
    Reply reply;
    // Two probes announced, one sent.
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 2, 0, 0, 0, 7}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(waitForLine("stderr", "Orvane> CPU recording request with a cut list of tracked probes ignored.")) << err();
    EXPECT_FALSE(recordingOn(CPU_RECORDING_AT));
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(recordingOn(CPU_RECORDING_AT));
    // The switch alone, no count at all: off is refused too.
    ASSERT_EQ(client.call(38, {0}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(recordingOn(CPU_RECORDING_AT));
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}


// How a front end that connects to a nowait VM switches thread profiling on:
// its state request (command 44) or the switch itself (command 61).
struct ThreadProfilingSwitch {
    const char *name;
    uint8_t command;
    std::vector<uint8_t> request;
};

void PrintTo(const ThreadProfilingSwitch &s, std::ostream *os) { *os << s.name; }

class PiagentNowaitThreadsTest : public PiagentConnectedTest, public ::testing::WithParamInterface<ThreadProfilingSwitch> {};

// With nowait the VM runs before any front end: thread profiling is off until
// a front end switches it on, so a thread's status history starts with what
// the thread does from then on and shows nothing of the block it went
// through before (the status passes ran all along).
TEST_P(PiagentNowaitThreadsTest, ThreadStatusesAreRecordedOnlyOnceAFrontendSwitchesThemOn)
{
    ASSERT_NE(held.port, 0);
    start({"--options", nowaitOptions("port=" + std::to_string(held.port) + ",address=127.0.0.1"), "init-done", "java-comm",
           "thread:1:worker", "await:block", "status:1:2", "mark:blocked", "await:unblock", "status:1:1", "mark:runnable",
           "await:reblock", "status:1:2", "mark:reblocked", "await:done", "shut-down"});
    ASSERT_TRUE(waitForLine("stdout", "host: CreateSystemThread _orvane_native_sampler 10")) << out() << err();
    touch("block");
    ASSERT_TRUE(waitForLine("stdout", "host: mark blocked")) << out();
    // Blocked for several status-history periods (200 ms each): a pass that
    // recorded statuses would have recorded the block.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    touch("unblock");
    ASSERT_TRUE(waitForLine("stdout", "host: mark runnable")) << out();

    ASSERT_NO_FATAL_FAILURE(connectFrontend(client, held.port));
    Reply reply;
    ASSERT_EQ(client.call(GetParam().command, GetParam().request, &reply), FrontendClient::OK) << client.lastError();
    // The statuses of the worker's history, a status the thread kept from
    // one reply to the next counted once: each reply brings the entries
    // recorded since the one before.
    std::vector<int> seen;
    auto readHistory = [this, &seen]() {
        Reply threads;
        ASSERT_EQ(client.call(11, {}, &threads), FrontendClient::OK) << client.lastError();
        WireReader reader(threads.body);
        Registry registry;
        std::vector<ThreadInfo> list;
        ASSERT_TRUE(ThreadView::readThreadDescriptions(reader, client.idWidth(), &registry, &list));
        for (const ThreadInfo &t : list)
            if (t.name == "worker")
                for (const auto &s : t.statuses)
                    if (seen.empty() || seen.back() != s.first)
                        seen.push_back(s.first);
    };
    // Runnable (63) from the first pass after the switch, then blocked (64)
    // once the thread blocks again.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         seen.empty() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NO_FATAL_FAILURE(readHistory());
    }
    ASSERT_FALSE(seen.empty()) << "no status recorded after the switch";
    touch("reblock");
    ASSERT_TRUE(waitForLine("stdout", "host: mark reblocked")) << out();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         seen.back() != 64 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NO_FATAL_FAILURE(readHistory());
    }
    EXPECT_EQ(seen, (std::vector<int>{63, 64}));
    touch("done");
    client.close();
    ASSERT_EQ(finish(), 0) << err();
}

INSTANTIATE_TEST_SUITE_P(Switches, PiagentNowaitThreadsTest,
                         ::testing::Values(ThreadProfilingSwitch{"StateRequest", 44, {0}}, ThreadProfilingSwitch{"ThreadProfilingOn", 61, {1}}),
                         [](const ::testing::TestParamInfo<ThreadProfilingSwitch> &info) { return info.param.name; });

} // namespace
