// tiagent loaded into a running JVM with jcmd, in each JDK: what it knows of
// the program that ran before it came.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "CallTreeView.h"
#include "FrontendClient.h"
#include "JdkTest.h"
#include "LoadedSnapshot.h"
#include "Registry.h"
#include "ThreadView.h"
#include "WireReader.h"

using namespace jvmtest;

namespace {

class JcmdAttachTest : public JdkTest {
protected:
    void SetUp() override
    {
        JdkTest::SetUp();
        if (!ready())
            return;
        if (!canIsolateTmp())
            GTEST_SKIP() << NOT_ROOT_PRIVATE_TMP << " to attach";
        port = reservation.port;
        ASSERT_NE(port, 0);
    }

    // The probe program, running before any agent, then the agent loaded
    // with jcmd with `options`; connects `client` once the agent listens.
    void attach(JvmProcess &jvm, const std::string &options, FrontendClient &client)
    {
        ASSERT_NO_FATAL_FAILURE(load(jvm, options, {"AgentProbe", "wait-for-attach", "hold"}));
        ASSERT_NO_FATAL_FAILURE(connectOnceListening(jvm, client));
    }

    // Connects `client` once the agent attached to `jvm` listens.
    void connectOnceListening(JvmProcess &jvm, FrontendClient &client)
    {
        ASSERT_TRUE(jvm.waitFor("Orvane> Using address 127.0.0.1.", false, 60)) << jvm.err();
        for (int i = 0; i < 200 && !canConnect(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(client.connect("127.0.0.1", static_cast<uint16_t>(port)), "") << jvm.err();
        ASSERT_EQ(client.handshake(), "") << jvm.err();
    }

    // The front end goes and the program's input ends: the program ends
    // as it does without the agent.
    void endProgram(JvmProcess &jvm, FrontendClient &client)
    {
        client.close();
        jvm.closeInput();
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
        EXPECT_NE(jvm.out().find("main done"), std::string::npos) << jvm.out();
    }

    // `program` (a main class of the probe classes and its arguments) runs
    // until it says "main started"; then jcmd loads the agent with `options`.
    void load(JvmProcess &jvm, const std::string &options, const std::vector<std::string> &program)
    {
        std::vector<std::string> command = {jdk + "/bin/java", "-XX:-UsePerfData", "-cp", PROBE_CLASSES};
        command.insert(command.end(), program.begin(), program.end());
        ASSERT_TRUE(jvm.start(command, tmp, tmp, true));
        ASSERT_TRUE(jvm.waitFor("main started", true, 60)) << jvm.err();
        ASSERT_NO_FATAL_FAILURE(jcmdLoad(jvm, options, "jcmd"));
        ASSERT_TRUE(jvm.waitFor("Orvane> Native library initialized", false, 60)) << jvm.err();
    }

    // jcmd loads the agent with `options` into the running `jvm`; its output
    // goes to *said when given.
    void jcmdLoad(JvmProcess &jvm, const std::string &options, const std::string &name, std::string *said = nullptr)
    {
        JvmProcess jcmd(work.path, name);
        ASSERT_TRUE(jcmd.start(jcmdAgentLoad(jdk, jvm.getPid(), TIAGENT_PATH, options), tmp, tmp, false));
        ASSERT_TRUE(jcmd.waitExit(60)) << jcmd.out() << jcmd.err() << "\nthe program said:\n" << jvm.err();
        ASSERT_EQ(jcmd.exitCode(), 0) << jcmd.out() << jcmd.err() << "\nthe program said:\n" << jvm.err();
        if (said != nullptr)
            *said = jcmd.out() + jcmd.err();
    }

    // AttachedWork computes fib(12) once more and has said so.
    void computeOnce(JvmProcess &jvm)
    {
        size_t before = count(jvm.out(), "fib 144");
        ASSERT_TRUE(jvm.writeInput("work\n"));
        for (auto until = Clock::now() + std::chrono::seconds(60); count(jvm.out(), "fib 144") == before && Clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(count(jvm.out(), "fib 144"), before + 1) << jvm.err();
    }

    // The front end sends the instrumenting session; the work done after it
    // records every call of fib(12).
    void sendSessionAndCountOneWork(JvmProcess &jvm, FrontendClient &client);

    static size_t count(const std::string &text, const std::string &part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            n++;
        return n;
    }

    std::string portOption() const { return "port=" + std::to_string(port) + ",address=127.0.0.1"; }

    // NetIoStates, running before any agent with its acceptor in a net I/O
    // call and its waiter waiting, then the agent loaded with jcmd and a
    // front end connected that sends `session` and, with `record`, starts
    // CPU recording. *acceptPort is the acceptor's port.
    void attachToStates(JvmProcess &jvm, FrontendClient &client, const std::string &session, int *acceptPort, bool record = true);

    PortReservation reservation; // held for the whole test
    int port = 0;
};

std::vector<std::string> namesOf(const std::vector<ThreadInfo> &threads)
{
    std::vector<std::string> names;
    for (const ThreadInfo &t : threads)
        names.push_back(t.name);
    return names;
}

bool contains(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A session of dynamic instrumentation that leaves the JDK's classes out and
// records from the start.
const char *const INSTRUMENTING_SESSION =
    "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\" recordCPUOnStartup=\"true\">"
    "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"javax.\"/>"
    "<filter type=\"exclusive\" name=\"sun.\"/><filter type=\"exclusive\" name=\"com.sun.\"/>"
    "<filter type=\"exclusive\" name=\"jdk.\"/></session></config>";

const char *const FIB = "AttachedWork.fib";

// The calls of `method` in a call tree.
uint64_t callsOf(const ViewNode &root, const Registry &registry, const std::string &method)
{
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(root, &nodes);
    uint64_t calls = 0;
    for (const ViewNode *n : nodes) {
        if (n->method != 0 && registry.describe(n->method) == method)
            calls += n->count;
    }
    return calls;
}

// The calls of `method` in the cumulated call tree of the live agent.
uint64_t liveCallsOf(FrontendClient &client, const std::string &method)
{
    Reply reply;
    EXPECT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 1, 100000, 0), &reply), FrontendClient::OK) << client.lastError();
    Registry registry;
    CallTreeReply tree;
    EXPECT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &tree));
    return tree.root == nullptr ? 0 : callsOf(*tree.root, registry, method);
}

void JcmdAttachTest::sendSessionAndCountOneWork(JvmProcess &jvm, FrontendClient &client)
{
    Reply reply;
    ASSERT_EQ(client.call(1, setParameters(INSTRUMENTING_SESSION), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_NO_FATAL_FAILURE(computeOnce(jvm));
    EXPECT_EQ(liveCallsOf(client, FIB), 465u) << jvm.err();
}

void JcmdAttachTest::attachToStates(JvmProcess &jvm, FrontendClient &client, const std::string &session, int *acceptPort, bool record)
{
    ASSERT_NO_FATAL_FAILURE(load(jvm, portOption(), {"NetIoStates"}));
    std::string out = jvm.out();
    size_t at = out.find("port ");
    ASSERT_NE(at, std::string::npos) << out;
    *acceptPort = atoi(out.c_str() + at + 5);
    ASSERT_GT(*acceptPort, 0) << out;
    ASSERT_NO_FATAL_FAILURE(connectOnceListening(jvm, client));
    Reply reply;
    ASSERT_EQ(client.call(1, setParameters(session), &reply), FrontendClient::OK) << client.lastError();
    if (record) {
        ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    }
}

// Sampling from the front end's session on.
const char *const SAMPLING_SESSION = "<config><session id=\"5\" instrumentationType=\"3\" timeType=\"1\"/></config>";

const int RUNNABLE = 63, WAITING = 65, NET_IO = 66;
// Value kinds of the call-tree views.
const uint32_t RUNNING_TIME = 1, WAITING_TIME = 2, NET_IO_TIME = 5;

const char *const ACCEPT = "sun.nio.ch.ServerSocketChannelImpl.accept";

// The end of a wait for something the agent does on its own: it only ends a
// test whose event never comes.
Clock::time_point deadline()
{
    return Clock::now() + std::chrono::seconds(60);
}

// The thread descriptions; `registry` takes the descriptions that come with them.
std::vector<ThreadInfo> threadList(FrontendClient &client, Registry &registry)
{
    Reply reply;
    std::vector<ThreadInfo> threads;
    EXPECT_EQ(client.call(11, {}, &reply), FrontendClient::OK) << client.lastError();
    WireReader r(reply.body);
    EXPECT_TRUE(ThreadView::readThreadDescriptions(r, client.idWidth(), &registry, &threads));
    return threads;
}

// The status history of the thread `name`; empty when there is none.
std::vector<int> statusesOf(const std::vector<ThreadInfo> &threads, const std::string &name)
{
    std::vector<int> statuses;
    for (const ThreadInfo &t : threads) {
        if (t.name == name) {
            for (const auto &s : t.statuses)
                statuses.push_back(s.first);
        }
    }
    return statuses;
}

// The time of `method` in the call tree of all threads by `kind`; *text
// gets the tree. `registry` holds the descriptions the agent sent before.
int64_t timeOf(FrontendClient &client, Registry &registry, uint32_t kind, const std::string &method, std::string *text)
{
    Reply reply;
    EXPECT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, kind, 100000, 0), &reply), FrontendClient::OK) << client.lastError();
    CallTreeReply tree;
    EXPECT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &tree));
    if (tree.root == nullptr)
        return 0;
    *text = CallTreeView::format(*tree.root, registry);
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(*tree.root, &nodes);
    int64_t time = 0;
    for (const ViewNode *n : nodes) {
        if (n->method != 0 && registry.describe(n->method) == method)
            time += n->value;
    }
    return time;
}

// The time of `method` by `kind` once it reached `atLeast` microseconds (the
// values only grow); what it was at the deadline else.
int64_t timeReached(FrontendClient &client, Registry &registry, uint32_t kind, const std::string &method, int64_t atLeast,
                    std::string *text)
{
    int64_t time = 0;
    for (auto until = deadline(); Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        time = timeOf(client, registry, kind, method, text);
        if (time >= atLeast)
            break;
    }
    return time;
}

// The threads that ran when the agent came are the program's threads too:
// the thread descriptions (11) and the thread dump (74) list them, without
// the VM's service threads; the VM start time is known from then on.
TEST_P(JcmdAttachTest, ThreadsRunningBeforeTheAttachAreListed)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(attach(jvm, portOption(), client));

    Registry registry;
    Reply reply;
    ASSERT_EQ(client.call(11, {}, &reply), FrontendClient::OK) << client.lastError();
    std::vector<ThreadInfo> threads;
    WireReader r(reply.body);
    ASSERT_TRUE(ThreadView::readThreadDescriptions(r, client.idWidth(), &registry, &threads));
    std::vector<std::string> described = namesOf(threads);
    EXPECT_TRUE(contains(described, "main")) << ::testing::PrintToString(described);
    EXPECT_FALSE(contains(described, "Attach Listener")) << "a thread of group system";
    EXPECT_GT(reply.header.vmStartTime, 0) << "the first profiled thread marks the VM's start";

    ASSERT_EQ(client.call(74, {1}, &reply), FrontendClient::OK) << client.lastError();
    ThreadDumpReply dump;
    ASSERT_TRUE(ThreadView::readThreadDumpReply(reply.body, client.idWidth(), &registry, &dump));
    EXPECT_TRUE(contains(namesOf(dump.threads), "main")) << ThreadView::format(dump, registry);

    endProgram(jvm, client);
}

// jcmd hands the agent its options as one string: config= and id= name the
// session configuration, which the agent reads at once, so the first front
// end finds a configured session; its temporary copy goes with the VM.
TEST_P(JcmdAttachTest, AConfigurationFileNamedAtTheAttachIsRead)
{
    if (!ready())
        return;
    std::string config = work / "config.xml";
    {
        std::ofstream out(config);
        out << "<config><session id=\"4\" instrumentationType=\"3\" samplingFrequency=\"5\"/></config>";
    }
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(attach(jvm, portOption() + ",config=" + config + ",id=4", client));
    EXPECT_NE(jvm.err().find("Orvane> Using config file " + config + " (id: 4)"), std::string::npos) << jvm.err();
    // The sampling session wants the thread states from the attach on: the
    // monitor events go on with the other events, without a failure line.
    EXPECT_EQ(jvm.err().find("Could not"), std::string::npos) << jvm.err();

    Reply reply;
    ASSERT_EQ(client.call(44, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_GE(reply.body.size(), 4u);
    EXPECT_EQ(reply.body[3], 2u) << "a configured session";
    ASSERT_TRUE(jvm.waitFor("Orvane> Reconnection.", false, 120)) << jvm.err();
    ASSERT_EQ(client.call(45, {}, &reply), FrontendClient::OK) << client.lastError();
    std::string sent(reply.body.begin(), reply.body.end());
    EXPECT_NE(sent.find("samplingFrequency=\"5\""), std::string::npos) << "command 45 sends the configuration read";

    client.close();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    for (const std::string &name : listDir(tmp))
        EXPECT_NE(name.rfind("ovc", 0), 0u) << "the configuration's temporary copy " << name << " stayed";
}

// The session of a configuration file named at the attach gives the
// program's classes their filters and hooks once a front end sends the
// session, as the agent says at the attach: the work before records no call
// although the session records from the start, the work after records
// every call.
TEST_P(JcmdAttachTest, TheFilesSessionInstrumentsOnceAFrontEndSendsTheSession)
{
    if (!ready())
        return;
    std::string config = work / "config.xml";
    std::ofstream(config) << INSTRUMENTING_SESSION;
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(load(jvm, portOption() + ",config=" + config + ",id=5", {"AttachedWork"}));
    EXPECT_NE(jvm.err().find("\nOrvane> The session's filters and instrumentation apply once a front end sends the session.\n"),
              std::string::npos)
        << jvm.err();
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectOnceListening(jvm, client));

    ASSERT_NO_FATAL_FAILURE(computeOnce(jvm));
    EXPECT_EQ(liveCallsOf(client, FIB), 0u) << "no hooks before the session is sent";
    ASSERT_NO_FATAL_FAILURE(sendSessionAndCountOneWork(jvm, client));
    endProgram(jvm, client);
}

// Offline, no front end comes: the file's session gives the classes their
// filters and hooks right after the attach, as the agent says, and a
// snapshot saved by the program holds every call of its work.
TEST_P(JcmdAttachTest, AnOfflineAttachInstrumentsWithTheFilesSessionAtOnce)
{
    if (!ready())
        return;
    std::string config = work / "config.xml";
    std::ofstream(config) << INSTRUMENTING_SESSION;
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(load(jvm, "offline,config=" + config + ",id=5", {"AttachedWork"}));
    EXPECT_NE(jvm.err().find("\nOrvane> The session's filters and instrumentation apply at once.\n"), std::string::npos) << jvm.err();
    ASSERT_NO_FATAL_FAILURE(computeOnce(jvm));
    std::string saved = work / "offline.ovs";
    ASSERT_TRUE(jvm.writeInput("save " + saved + "\n"));
    ASSERT_TRUE(jvm.waitFor("saved", true, 60)) << jvm.err() << jvm.out();

    LoadedSnapshot snapshot;
    ASSERT_EQ(snapshot.load(saved), 36) << jvm.err();
    Registry registry;
    CallTreeReply tree;
    ASSERT_TRUE(CallTreeView::readInvocationTreeReply(snapshot.invocationTree(CallTreeView::invocationTreeRequest(0, 1, 100000, 0)), 8,
                                                      &registry, &tree));
    ASSERT_NE(tree.root, nullptr);
    EXPECT_EQ(callsOf(*tree.root, registry, FIB), 465u) << CallTreeView::format(*tree.root, registry);

    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

// An attach the agent refuses (an option value that is no number, a
// configuration file that is not there, does not parse or lacks the
// session) says why and that it is refused, and leaves the running program
// as it was: the program runs on, its VM holds nothing of the agent, and the
// attach corrected then starts the agent and serves a front end.
TEST_P(JcmdAttachTest, ARefusedAttachLeavesTheProgramRunningAndTheVmAttachable)
{
    if (!ready())
        return;
    std::string config = work / "config.xml";
    std::ofstream(config) << INSTRUMENTING_SESSION;
    std::string broken = work / "broken.xml";
    std::ofstream(broken) << "<config><session id=\"5\" instrumentationType=\"1\">";
    std::string missing = work / "missing.xml";
    struct Case {
        const char *name;
        std::string options;
        std::string reason; // the agent's line that says why
    };
    const Case cases[] = {
        {"an option value that is no number", "port=abc,address=127.0.0.1",
         "Orvane> ERROR: Option port=abc refused: not a number from 1 to 65535."},
        {"a configuration file that is not there", portOption() + ",config=" + missing + ",id=5",
         "Orvane> Could not open config file: " + missing},
        {"a configuration file that does not parse", portOption() + ",config=" + broken + ",id=5", "Orvane> no element found at line 1"},
        {"a configuration file without the session", portOption() + ",config=" + config + ",id=6",
         "Orvane> Could not find session with id: 6"},
        {"a configuration option without a file name", portOption() + ",offline,config=,id=5",
         "Orvane> Could not open config file: config= names no file."},
    };
    const std::string refused = "Orvane> The attach is refused: the program runs on without the agent. Attach again with the options corrected.";
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> command = {jdk + "/bin/java", "-XX:-UsePerfData", "-cp", PROBE_CLASSES, "AttachedWork"};
    ASSERT_TRUE(jvm.start(command, tmp, tmp, true));
    ASSERT_TRUE(jvm.waitFor("main started", true, 60)) << jvm.err();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &k = cases[i];
        SCOPED_TRACE(k.name);
        std::string said;
        ASSERT_NO_FATAL_FAILURE(jcmdLoad(jvm, k.options, "jcmd" + std::to_string(i), &said));
        ASSERT_TRUE(jvm.waitFor(refused, false, 60)) << jvm.err();
        std::vector<std::string> log = agentLines(jvm.err());
        EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), refused)), i + 1) << jvm.err();
        EXPECT_NE(std::find(log.begin(), log.end(), k.reason), log.end()) << jvm.err();
        EXPECT_EQ(said.find("return code: 0"), std::string::npos) << "jcmd is told of the refusal: " << said;
        ASSERT_NO_FATAL_FAILURE(computeOnce(jvm));
    }
    EXPECT_EQ(jvm.err().find("Native library initialized"), std::string::npos) << jvm.err();
    EXPECT_EQ(jvm.err().find("already running"), std::string::npos) << jvm.err();

    ASSERT_NO_FATAL_FAILURE(jcmdLoad(jvm, portOption() + ",config=" + config + ",id=5", "jcmd-corrected"));
    ASSERT_TRUE(jvm.waitFor("Orvane> Native library initialized", false, 60)) << jvm.err();
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connectOnceListening(jvm, client));
    ASSERT_NO_FATAL_FAILURE(sendSessionAndCountOneWork(jvm, client));
    endProgram(jvm, client);
}

// The JDK classes the agent changes at class level (Object, Thread,
// LockSupport, ...) were loaded before it came: the attach itself
// retransforms them, before any front end sends a configuration, and the
// program runs on.
TEST_P(JcmdAttachTest, TheAttachRetransformsTheBaseClassesLoadedBefore)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(attach(jvm, portOption() + ",verbose-instr", client));
    ASSERT_TRUE(jvm.waitFor("Orvane> Base classes instrumented.", false, 60)) << jvm.err();
    std::string log = jvm.err();
    const std::string counted = "Orvane> Retransforming ";
    size_t at = log.find(counted);
    ASSERT_NE(at, std::string::npos) << log;
    int count = atoi(log.c_str() + at + counted.size());
    EXPECT_GE(count, 3) << "at least Object, Thread and LockSupport: " << log;
    EXPECT_NE(log.find(" base class files.", at), std::string::npos) << log;
    EXPECT_NE(log.find("Orvane> PARK2: java/util/concurrent/locks/LockSupport"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not retransform"), std::string::npos) << log;
    EXPECT_EQ(log.find("Orvane> Updating configuration."), std::string::npos) << "no configuration was sent";

    endProgram(jvm, client);
}

// A thread that was in a network I/O call when the agent came (a blocking
// accept) is in net I/O from the attach on: its status is net I/O and its
// sampled time net I/O time, not running time; a thread that was waiting is
// waiting.
TEST_P(JcmdAttachTest, AThreadInNetIoBeforeTheAttachIsInNetIo)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    int acceptPort = 0;
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(attachToStates(jvm, client, SAMPLING_SESSION, &acceptPort));

    // Each reply holds the history entries since the previous one.
    std::vector<ThreadInfo> threads;
    std::map<std::string, int> last;
    for (auto until = deadline(); Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        threads = threadList(client, registry);
        for (const char *name : {"acceptor", "waiter"}) {
            std::vector<int> statuses = statusesOf(threads, name);
            if (!statuses.empty())
                last[name] = statuses.back();
        }
        if (last["acceptor"] == NET_IO && last["waiter"] == WAITING)
            break;
    }
    EXPECT_EQ(last["acceptor"], NET_IO) << ThreadView::formatStatusHistories(threads);
    EXPECT_EQ(last["waiter"], WAITING) << ThreadView::formatStatusHistories(threads);

    std::string netIoText, runningText;
    int64_t netIo = timeReached(client, registry, NET_IO_TIME, ACCEPT, 1000000, &netIoText);
    EXPECT_GE(netIo, 1000000) << netIoText;
    int64_t running = timeOf(client, registry, RUNNING_TIME, ACCEPT, &runningText);
    EXPECT_LT(running * 10, netIo) << "running time in the accept that waits for a connection\n" << runningText;

    endProgram(jvm, client);
}

// The net I/O call that ran when the agent came ends unseen by the hooks
// (its code has none): in the sampled tree the thread is out of net I/O once
// the call has returned, and its work after it is running time.
TEST_P(JcmdAttachTest, ASampledNetIoCallFromBeforeTheAttachEndsWhenItReturns)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    int acceptPort = 0;
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(attachToStates(jvm, client, SAMPLING_SESSION, &acceptPort));
    std::string text;
    ASSERT_GT(timeReached(client, registry, NET_IO_TIME, ACCEPT, 200000, &text), 0) << "the accept is sampled\n" << text;

    ASSERT_TRUE(canConnect(acceptPort));
    ASSERT_TRUE(jvm.waitFor("spun 1", true, 60)) << jvm.out() << jvm.err();
    // About 1.5 s in spin().
    int64_t running = timeReached(client, registry, RUNNING_TIME, "NetIoStates.spin", 1000000, &text);
    EXPECT_GE(running, 1000000) << text;
    std::string netIoText;
    int64_t netIo = timeOf(client, registry, NET_IO_TIME, "NetIoStates.spin", &netIoText);
    // Only the time until the sampler's next look after the return (longer
    // on a busy machine) may still count as net I/O.
    EXPECT_LT(netIo * 3, running) << "net I/O time in spin()\n" << netIoText;

    endProgram(jvm, client);
}

// With instrumentation the hooks of the accept after the attach tell its
// end; the state that the accept from before the attach left (net I/O, read
// from the stack) goes with the next net I/O call: once that call has
// returned the thread is out of net I/O again.
TEST_P(JcmdAttachTest, TheNextNetIoCallEndsTheNetIoStateFromBeforeTheAttach)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    int acceptPort = 0;
    Registry registry;
    // Nothing is recorded and the program's classes are left out too: no
    // method event of the acceptor reads its stack again (which would set
    // its net I/O state anew) between the accepts.
    ASSERT_NO_FATAL_FAILURE(attachToStates(jvm, client,
                                           "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\">"
                                           "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"javax.\"/>"
                                           "<filter type=\"exclusive\" name=\"sun.\"/><filter type=\"exclusive\" name=\"com.sun.\"/>"
                                           "<filter type=\"exclusive\" name=\"jdk.\"/><filter type=\"exclusive\" name=\"NetIoStates\"/>"
                                           "</session></config>",
                                           &acceptPort, false));
    Reply reply;
    ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
    std::vector<ThreadInfo> threads;
    for (auto until = deadline(); Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        threads = threadList(client, registry);
        std::vector<int> statuses = statusesOf(threads, "acceptor");
        if (!statuses.empty() && statuses.back() == NET_IO)
            break;
    }
    std::vector<int> statuses = statusesOf(threads, "acceptor");
    ASSERT_FALSE(statuses.empty()) << ThreadView::formatStatusHistories(threads);
    ASSERT_EQ(statuses.back(), NET_IO) << ThreadView::formatStatusHistories(threads);

    // The accept from before the attach returns; the next one (with its
    // hooks) returns too, and the thread spins for 1.5 s.
    ASSERT_TRUE(canConnect(acceptPort));
    ASSERT_TRUE(jvm.waitFor("spun 1", true, 60)) << jvm.out() << jvm.err();
    ASSERT_TRUE(canConnect(acceptPort));
    ASSERT_TRUE(jvm.waitFor("spun 2", true, 60)) << jvm.out() << jvm.err();
    bool ran = false;
    for (auto until = deadline(); Clock::now() < until && !ran; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        threads = threadList(client, registry);
        statuses = statusesOf(threads, "acceptor");
        ran = std::find(statuses.begin(), statuses.end(), RUNNABLE) != statuses.end();
    }
    EXPECT_TRUE(ran) << "the acceptor spun in net I/O\n" << ThreadView::formatStatusHistories(threads);

    endProgram(jvm, client);
}

// The sampling pass takes each thread's state with its stack: a thread that
// begins to wait while the statuses are not recorded (thread profiling
// switched off, so no monitor events either) counts its samples as waiting
// time, not as running time.
TEST_P(JcmdAttachTest, ASampledThreadCountsTheStateItWasSampledIn)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    int acceptPort = 0;
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(attachToStates(jvm, client, SAMPLING_SESSION, &acceptPort));
    Reply reply;
    ASSERT_EQ(client.call(61, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.writeInput("wait\n"));
    ASSERT_TRUE(jvm.waitFor("late waiting", true, 60)) << jvm.out() << jvm.err();

    std::string waitingText, runningText;
    int64_t waiting = timeReached(client, registry, WAITING_TIME, "NetIoStates.lateWait", 1000000, &waitingText);
    EXPECT_GE(waiting, 1000000) << waitingText;
    int64_t running = timeOf(client, registry, RUNNING_TIME, "NetIoStates.lateWait", &runningText);
    EXPECT_LT(running * 10, waiting) << "running time of the thread that waits\n" << runningText;

    endProgram(jvm, client);
}

// Per caller of `method` in the call tree below `node` (the method of the
// node above; empty at the top), the calls of `method` there.
void countCallers(const ViewNode &node, const std::string &caller, const Registry &registry, const std::string &method,
                  std::map<std::string, uint64_t> *calls)
{
    std::string name = node.method != 0 ? registry.describe(node.method) : std::string();
    if (node.method != 0 && name == method)
        (*calls)[caller] += node.count;
    for (const auto &child : node.children)
        countCallers(*child, name, registry, method, calls);
}

// The methods that run when the session rewrites their classes go on in
// their old code, without hooks, and their ends reach no hook: a later call
// of the same method is not taken for a call from the one that ran then
// (StaleCalls never recurses), and the calls that old code makes stay below
// it.
TEST_P(JcmdAttachTest, CallsRunningWhenTheSessionCameHoldNoLaterCallsBelowThem)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(load(jvm, portOption(), {"StaleCalls"}));
    ASSERT_NO_FATAL_FAILURE(connectOnceListening(jvm, client));
    Reply reply;
    ASSERT_EQ(client.call(1, setParameters(INSTRUMENTING_SESSION), &reply), FrontendClient::OK) << client.lastError();

    // Each call of outer takes 200 sleeps of a millisecond at least.
    const std::string OUTER = "StaleCalls.outer", INNER = "StaleCalls.inner", MAIN = "StaleCalls.main";
    std::map<std::string, uint64_t> outerCallers, innerCallers;
    std::string text;
    Registry registry;
    for (auto until = deadline(); Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, RUNNING_TIME, 100000, 0), &reply), FrontendClient::OK)
            << client.lastError();
        CallTreeReply tree;
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &tree));
        if (tree.root == nullptr)
            continue;
        text = CallTreeView::format(*tree.root, registry);
        outerCallers.clear();
        innerCallers.clear();
        countCallers(*tree.root, "", registry, OUTER, &outerCallers);
        countCallers(*tree.root, "", registry, INNER, &innerCallers);
        uint64_t outerCalls = 0;
        for (const auto &c : outerCallers)
            outerCalls += c.second;
        if (outerCalls >= 5)
            break;
    }
    // All of outer's calls come from main, all of inner's from outer.
    EXPECT_EQ(outerCallers.count(OUTER), 0u) << "outer below outer\n" << text << jvm.err();
    EXPECT_EQ(outerCallers.size(), 1u) << text;
    EXPECT_GE(outerCallers[MAIN], 5u) << text << jvm.err();
    EXPECT_EQ(innerCallers.size(), 1u) << text;
    // Of the five calls of outer, the first began before the recording and the last may just have begun.
    EXPECT_GE(innerCallers[OUTER], 3u * 200u) << text;

    endProgram(jvm, client);
}

INSTANTIATE_TEST_SUITE_P(Jdks, JcmdAttachTest, testing::ValuesIn(JDKS), jdkTestName);

} // namespace
