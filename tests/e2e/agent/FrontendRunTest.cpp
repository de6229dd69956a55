// A profiling run as a front end makes it, in each JDK: the example program
// under the agent, a front end that goes (the agent stops and resets what it
// recorded for it) and a front end that keeps one connection for the whole
// run (build/bin/frontend ... wait ...).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>


#include "CallTreeView.h"
#include "FrontendClient.h"
#include "HeapView.h"
#include "JdkTest.h"
#include "MonitorView.h"
#include "Registry.h"
#include "ThreadView.h"
#include "WireReader.h"
#include "VmStateView.h"
#include "VmEndLog.h"

using namespace jvmtest;

namespace {

// How long each front end waits for a reply. The agent answers once the VM
// lets its thread run: a sanitized agent on a busy machine took more than the
// front end's own 10 s to answer a session (its classes instrumented first).
const char *const REPLY_MS = "120000";

std::string exampleSession()
{
    std::ifstream in(EXAMPLES_DIR "/tiagent-session.xml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The VM's threads named for the agent's threads "_orvane_native_comm" and
// "_orvane_native_sampler" (the system keeps 15 characters of a name).
int agentThreads(pid_t pid)
{
    int count = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string &task : listDir(tasks)) {
        std::string comm = readFile(tasks + "/" + task + "/comm");
        if (comm.rfind("_orvane_native_", 0) == 0)
            count++;
    }
    return count;
}

// Waits up to a minute until the VM runs `count` agent threads.
bool waitForAgentThreads(pid_t pid, int count)
{
    for (int i = 0; i < 3000; i++) {
        if (agentThreads(pid) == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class FrontendRunTest : public JdkTest {
protected:
    // The front end's command line against this test's agent, waiting
    // REPLY_MS for each reply, then the steps.
    std::vector<std::string> frontendLine(const std::vector<std::string> &steps) const
    {
        std::vector<std::string> line = {FRONTEND_PATH, "--port", std::to_string(port), "--timeout", REPLY_MS};
        line.insert(line.end(), steps.begin(), steps.end());
        return line;
    }

    // A JVM with this test's agent (listening on loopback, then `options`,
    // each with its leading comma) and `program`: its class path and main
    // class, with the arguments.
    std::vector<std::string> agentJavaLine(const std::string &options, const std::vector<std::string> &program) const
    {
        std::vector<std::string> line = {jdk + "/bin/java", "-XX:-UsePerfData",
                                         std::string("-agentpath:") + TIAGENT_PATH + "=port=" + std::to_string(port) + ",address=127.0.0.1" + options,
                                         "-cp"};
        line.insert(line.end(), program.begin(), program.end());
        return line;
    }

    void SetUp() override
    {
        JdkTest::SetUp();
        if (!ready())
            return;
        port = reservation.port;
        ASSERT_NE(port, 0);
    }

    // Demo under the agent, which waits for a front end.
    void startDemo(JvmProcess &jvm)
    {
        std::vector<std::string> c = agentJavaLine("", {EXAMPLE_CLASSES, "Demo"});
        ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
    }

    // The probe program `program` (class and arguments) under the agent and
    // one front end with `steps` over the whole run; the program prints
    // "done" and ends at its input's end, the front end's views follow.
    // The front end's output in *out, the program's in *programOut.
    void runWithFrontend(const std::vector<std::string> &program, const std::vector<std::string> &steps, std::string *out,
                         std::string *programOut = nullptr)
    {
        JvmProcess jvm(work.path, "jvm");
        std::vector<std::string> c = agentJavaLine("", {PROBE_CLASSES});
        c.insert(c.end(), program.begin(), program.end());
        ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
        JvmProcess frontend(work.path, "frontend");
        ASSERT_TRUE(frontend.start(frontendLine(steps), tmp, tmp, false));
        ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err() << frontend.out() << frontend.err();
        jvm.closeInput();
        ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
        EXPECT_EQ(frontend.exitCode(), 0) << frontend.out() << frontend.err();
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
        *out = frontend.out();
        if (programOut != nullptr)
            *programOut = jvm.out();
    }

    void connect(FrontendClient &client)
    {
        ASSERT_EQ(client.connect("127.0.0.1", static_cast<uint16_t>(port)), "");
        ASSERT_EQ(client.handshake(), "");
    }

    // The VM state poll, its descriptions kept in `registry`.
    void vmState(FrontendClient &client, Registry *registry, VmStateReply *state)
    {
        Reply reply;
        ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(VmStateView::readVmStateReply(reply.body, client.idWidth(), registry, state));
    }

    // The calls of the whole call tree (command 41).
    void recordedCalls(FrontendClient &client, Registry *registry, uint64_t *calls)
    {
        Reply reply;
        ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 1, 10000, 0), &reply), FrontendClient::OK) << client.lastError();
        CallTreeReply tree;
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), registry, &tree));
        *calls = 0;
        if (tree.root == nullptr)
            return;
        std::vector<const ViewNode *> nodes;
        CallTreeView::collect(*tree.root, &nodes);
        for (const ViewNode *n : nodes)
            *calls += n->count;
    }

    PortReservation reservation; // held for the whole test
    int port = 0;
};

// The first front end records the program and goes without asking the VM to
// end: the agent switches recording off, drops the data and says so; the
// next front end finds a configured session with nothing recorded.
TEST_P(FrontendRunTest, AFrontEndThatGoesStopsAndResetsRecording)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startDemo(jvm));
    FrontendClient first(60000);
    ASSERT_NO_FATAL_FAILURE(connect(first));
    Reply reply;
    ASSERT_EQ(first.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << first.lastError();
    ASSERT_EQ(first.call(1, sessionRequest(exampleSession(), 1), &reply), FrontendClient::OK) << first.lastError();
    ASSERT_EQ(first.call(49, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << first.lastError();
    ASSERT_EQ(first.call(61, {1}, &reply), FrontendClient::OK) << first.lastError();
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err();
    Registry registry;
    VmStateReply state;
    ASSERT_NO_FATAL_FAILURE(vmState(first, &registry, &state));
    EXPECT_EQ(state.switches[0], 1) << "CPU recording";
    EXPECT_EQ(state.switches[1], 1) << "allocation recording";
    uint64_t calls = 0;
    ASSERT_NO_FATAL_FAILURE(recordedCalls(first, &registry, &calls));
    EXPECT_GT(calls, 242785u) << "Demo.fib alone is called 242,785 times";
    EXPECT_EQ(jvm.err().find("Disconnected. Waiting for reconnection."), std::string::npos);

    first.close();
    ASSERT_TRUE(jvm.waitFor("Orvane> Disconnected. Waiting for reconnection.", false, 120)) << jvm.err();

    FrontendClient next(60000);
    ASSERT_NO_FATAL_FAILURE(connect(next));
    ASSERT_EQ(next.call(44, {0}, &reply), FrontendClient::OK) << next.lastError();
    ASSERT_GE(reply.body.size(), 4u);
    EXPECT_EQ(reply.body[3], 2u) << "the session stays configured";
    ASSERT_TRUE(jvm.waitFor("Orvane> Reconnection.", false, 120)) << jvm.err();
    Registry fresh;
    ASSERT_NO_FATAL_FAILURE(vmState(next, &fresh, &state));
    EXPECT_EQ(state.switches[0], 0) << "CPU recording is off";
    EXPECT_EQ(state.switches[1], 0) << "allocation recording is off";
    EXPECT_EQ(state.switches[2], 0) << "monitor profiling is off";
    EXPECT_EQ(state.switches[10], 1) << "the CPU data were reset";
    ASSERT_NO_FATAL_FAILURE(recordedCalls(next, &fresh, &calls));
    EXPECT_EQ(calls, 0u) << "the first front end's calls are gone";

    next.close();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

// build/bin/frontend profiles a run over one connection: recording on, the
// session handed over, the wait until the program ends (its VM waits for the
// front end), then the views of the whole run.
TEST_P(FrontendRunTest, OneFrontEndProfilesTheWholeRun)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startDemo(jvm));
    JvmProcess frontend(work.path, "frontend");
    ASSERT_TRUE(frontend.start(frontendLine({"cpu", "on", "session", EXAMPLES_DIR "/tiagent-session.xml",
                                "1", "wait", "hotspots", "calltree"}),
                               tmp, tmp, false));
    ASSERT_TRUE(frontend.waitFor("waiting until the program ends", true, 60)) << frontend.out() << frontend.err();
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err();
    EXPECT_EQ(frontend.out().find("242,785"), std::string::npos) << "nothing printed while the program runs";

    // Enter for Demo: the program ends and its VM waits for the front end.
    jvm.closeInput();
    ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
    EXPECT_EQ(frontend.exitCode(), 0) << frontend.out() << frontend.err();
    std::string out = frontend.out();
    EXPECT_NE(out.find("the program ended; its VM waits for this front end"), std::string::npos) << out;
    EXPECT_NE(out.find("242,785  Demo.fib(int)"), std::string::npos) << out;
    EXPECT_NE(out.find("100,000  Demo.isPrime(int)"), std::string::npos) << out;
    EXPECT_NE(out.find("Demo.main(java.lang.String[])"), std::string::npos) << out;
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_NE(jvm.err().find("Orvane> Keeping VM alive until frontend disconnects."), std::string::npos) << jvm.err();
}

// The count a view line shows before its method name ("200,000  Name" or
// "200000 calls  Name"), digits only.
std::string countBefore(const std::string &line, size_t name)
{
    size_t end = line.find_last_not_of(' ', name == 0 ? 0 : name - 1);
    if (end != std::string::npos && end >= 5 && line.compare(end - 4, 5, "calls") == 0)
        end = line.find_last_not_of(' ', end - 5);
    if (end == std::string::npos)
        return "";
    std::string digits;
    for (size_t i = line.find_last_of(' ', end) + 1; i <= end; i++) {
        if (line[i] != ',')
            digits += line[i];
    }
    return digits;
}

// Auto-tuning takes the hooks from AutoTuneProgram.tiny, called 200,000
// times, half a minute into the run, while the front end waits: the hot
// spots and the method list printed after the run mark it with the calls
// the program says it made, and so does the call tree where it shows tiny
// (the program's wait for its input leaves tiny less than the share the
// tree's top needs). A method of the program with its hooks is not marked;
// each JDK method called 100,000 times that joins tiny is marked with the
// calls its line shows.
TEST_P(FrontendRunTest, TheViewsMarkTheMethodsAutoTuningTookTheHooksFrom)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = agentJavaLine("", {INSTR_CLASSES, "AutoTuneProgram"});
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
    JvmProcess frontend(work.path, "frontend");
    ASSERT_TRUE(frontend.start(frontendLine({"cpu", "on", "session", EXAMPLES_DIR "/tiagent-session.xml",
                                "1", "wait", "hotspots", "calltree", "graph"}),
                               tmp, tmp, false));
    ASSERT_TRUE(jvm.waitFor("ran true ", true, 120)) << jvm.out() << jvm.err();
    ASSERT_NE(jvm.out().find("ran true 200000\n"), std::string::npos) << jvm.out();
    ASSERT_TRUE(jvm.waitFor("Orvane> Auto-tuning: hooks removed from AutoTuneProgram.tiny(", false, 120)) << jvm.err();
    jvm.closeInput();
    ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
    EXPECT_EQ(frontend.exitCode(), 0) << frontend.out() << frontend.err();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();

    std::string out = frontend.out();
    size_t hotspots = out.find("hot spots: ");
    size_t tree = out.find("call tree (time includes the callees)");
    size_t graph = out.find(" us total ");
    ASSERT_NE(hotspots, std::string::npos) << out;
    ASSERT_NE(tree, std::string::npos) << out;
    ASSERT_NE(graph, std::string::npos) << out;
    ASSERT_LT(hotspots, tree);
    ASSERT_LT(tree, graph);
    const std::string open = "  [hooks removed after ", close = " calls: counts stop here]";
    struct View {
        size_t from, to;
        int tinyLines; // how many lines show tiny at least
    };
    const std::vector<View> views = {{hotspots, tree, 1}, {tree, graph, 0}, {graph, out.size(), 1}};
    for (const View &view : views) {
        std::istringstream in(out.substr(view.from, view.to - view.from));
        int tinyMarked = 0;
        for (std::string l; std::getline(in, l);) {
            SCOPED_TRACE(l);
            size_t program = l.find("AutoTuneProgram.");
            size_t mark = l.find(open);
            if (program != std::string::npos && l.find("AutoTuneProgram.tiny", program) == program) {
                ASSERT_NE(mark, std::string::npos) << out;
                EXPECT_EQ(l.substr(mark), open + "200,000" + close);
                EXPECT_EQ(countBefore(l, program), "200000");
                tinyMarked++;
            } else if (program != std::string::npos) {
                EXPECT_EQ(mark, std::string::npos) << "a method that keeps its hooks";
            } else if (mark != std::string::npos) {
                size_t name = l.find("java.");
                ASSERT_NE(name, std::string::npos) << out;
                EXPECT_EQ(l.substr(mark), open + "100,000" + close);
                EXPECT_EQ(countBefore(l, name), "100000");
            }
        }
        EXPECT_GE(tinyMarked, view.tinyLines) << out.substr(view.from, view.to - view.from);
        EXPECT_LE(tinyMarked, 1) << out.substr(view.from, view.to - view.from);
    }
}

// A session file with a typo never reaches the agent, which would end its
// VM over it: the front end reads the file first with the agent's own
// reader and refuses it with a line naming the file and the fault, without
// connecting. The program, running under a nowait agent, runs on to its
// end, and a good session is taken afterwards.
TEST_P(FrontendRunTest, AFaultySessionFileIsRefusedBeforeItReachesTheAgent)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = agentJavaLine(",nowait", {EXAMPLE_CLASSES, "Demo"});
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err();
    struct Case {
        const char *name;
        const char *document;
        const char *id;
        const char *fault;
    };
    const Case cases[] = {
        {"a session id the file lacks", "<config><sessions><session id=\"1\" instrumentationType=\"1\"/></sessions></config>", "7",
         "no <session id=\"7\"> in it"},
        {"XML cut short", "<config><sessions><session id=\"1\" instrumentationType=\"1\">", "1", "no element found at line 1"},
        {"no XML at all", "instrumentationType=1 vmCannotExit=true\n", "1", "not well-formed (invalid token) at line 1"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &k = cases[i];
        SCOPED_TRACE(k.name);
        std::string file = tmp + "/session" + std::to_string(i) + ".xml";
        std::ofstream(file) << k.document;
        JvmProcess frontend(work.path, "frontend" + std::to_string(i));
        ASSERT_TRUE(frontend.start(frontendLine({"cpu", "on", "session", file, k.id, "wait"}), tmp, tmp,
                                   false));
        ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
        EXPECT_EQ(frontend.exitCode(), 1) << frontend.out() << frontend.err();
        EXPECT_NE(frontend.err().find("frontend: session configuration " + file + ": " + k.fault + "; nothing was sent to the agent\n"),
                  std::string::npos)
            << frontend.err();
        EXPECT_EQ(frontend.out().find("connected to"), std::string::npos) << "no connection: " << frontend.out();
        ASSERT_TRUE(jvm.running()) << "the program was ended: " << jvm.err();
    }
    EXPECT_EQ(jvm.err().find("Could not find session"), std::string::npos) << jvm.err();

    JvmProcess frontend(work.path, "frontend-good");
    ASSERT_TRUE(frontend.start(frontendLine({"session", EXAMPLES_DIR "/tiagent-session.xml", "1"}), tmp,
                               tmp, false));
    ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
    EXPECT_EQ(frontend.exitCode(), 0) << frontend.out() << frontend.err();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

// A VM that ends without its normal end (here: killed) closes the front
// end's wait. The hint then says what is true of the session this front end
// sent: one that lacks vmCannotExit="true" is told to say it; one that has
// it is not told so, and the hint points at the program's end instead.
TEST_P(FrontendRunTest, TheWaitsHintSaysWhatTheSessionSaysOfTheVmsEnd)
{
    if (!ready())
        return;
    struct Case {
        const char *name;
        bool vmCannotExit;
    };
    const Case cases[] = {{"the session keeps the VM", true}, {"the session lets the VM go", false}};
    const std::string giveIt = "give the session vmCannotExit=\"true\"";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string kind = k.vmCannotExit ? "held" : "free";
        std::string session = tmp + "/session-" + kind + ".xml";
        std::ofstream(session) << "<config><sessions><session id=\"1\" instrumentationType=\"1\" vmCannotExit=\""
                               << (k.vmCannotExit ? "true" : "false") << "\"/></sessions></config>";
        JvmProcess jvm(work.path, "jvm-" + kind);
        ASSERT_NO_FATAL_FAILURE(startDemo(jvm));
        JvmProcess frontend(work.path, "frontend-" + kind);
        ASSERT_TRUE(frontend.start(frontendLine({"session", session, "1", "wait"}), tmp, tmp, false));
        ASSERT_TRUE(frontend.waitFor("waiting until the program ends", true, 60)) << frontend.out() << frontend.err();
        kill(jvm.getPid(), SIGKILL);
        ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
        EXPECT_EQ(frontend.exitCode(), 1) << frontend.out() << frontend.err();
        std::string err = frontend.err();
        EXPECT_NE(err.find("frontend: wait: "), std::string::npos) << err;
        EXPECT_NE(err.find("the connection ended with the VM"), std::string::npos) << err;
        EXPECT_EQ(err.find(giveIt) != std::string::npos, !k.vmCannotExit) << err;
        if (k.vmCannotExit) {
            EXPECT_NE(err.find("its session says vmCannotExit=\"true\""), std::string::npos) << err;
        }
    }
}

// The bytes and objects of the first row, after `marker`, of a view that
// names `method` last (a tree's or the hot spots' row); "(none)" when none.
std::pair<std::string, std::string> rowOf(const std::string &out, const std::string &marker, const std::string &method)
{
    size_t at = out.find(marker);
    if (at == std::string::npos)
        return {"(none)", "(none)"};
    std::istringstream lines(out.substr(at));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() <= method.size() || line.compare(line.size() - method.size(), method.size(), method) != 0 ||
            line[line.size() - method.size() - 1] != ' ')
            continue;
        std::istringstream words(line);
        std::string bytes, share, objects;
        words >> bytes >> share >> objects;
        return {bytes, objects};
    }
    return {"(none)", "(none)"};
}

// Allocation recording alone records where the objects are made: the
// allocation tree and hot spots name the methods that allocate Demo's
// 10,000 points (32 bytes each), under the calls that led there, while the
// CPU views stay empty, as no CPU recording was asked for.
TEST_P(FrontendRunTest, AllocationRecordingAloneNamesTheAllocatingMethods)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startDemo(jvm));
    JvmProcess frontend(work.path, "frontend");
    ASSERT_TRUE(frontend.start(frontendLine({"alloc", "on", "session", EXAMPLES_DIR "/tiagent-session.xml",
                                "1", "wait", "alloctree", "allochotspots", "hotspots", "calltree", "heap"}),
                               tmp, tmp, false));
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err();
    ASSERT_TRUE(frontend.waitFor("waiting until the program ends", true, 60)) << frontend.out() << frontend.err();
    ASSERT_TRUE(frontend.writeInput("\n"));
    ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
    EXPECT_EQ(frontend.exitCode(), 0) << frontend.out() << frontend.err();
    std::string out = frontend.out();
    const std::string point = "Demo$Point.<init>(double, double)";
    const std::pair<std::string, std::string> points = {"320,000", "10,000"};
    EXPECT_EQ(rowOf(out, "reply to command 24", point), points) << out;
    // The constructor's row right below its caller's, one level deeper
    // (two columns), and the caller's below main's.
    std::vector<std::string> tree;
    std::istringstream lines(out.substr(out.find("reply to command 24")));
    for (std::string line; std::getline(lines, line) && line.rfind("reply to command 51", 0) != 0;)
        tree.push_back(line);
    auto column = [&tree](size_t row, const std::string &method) {
        return row < tree.size() && tree[row].size() > method.size() && tree[row].compare(tree[row].size() - method.size(), method.size(), method) == 0
                   ? tree[row].size() - method.size()
                   : std::string::npos;
    };
    size_t caller = 0;
    while (caller < tree.size() && column(caller, "Demo.pathLength(int)") == std::string::npos)
        caller++;
    ASSERT_LT(caller, tree.size()) << out;
    EXPECT_EQ(column(caller + 1, point), column(caller, "Demo.pathLength(int)") + 2) << out;
    EXPECT_EQ(column(caller - 1, "Demo.main(java.lang.String[])"), column(caller, "Demo.pathLength(int)") - 2) << out;
    EXPECT_EQ(rowOf(out, "reply to command 51", point), points) << out;
    // The root holds every allocation below it: its objects too, at least main's.
    auto objects = [](const std::string &text) {
        std::string digits;
        for (char c : text) {
            if (isdigit(static_cast<unsigned char>(c)))
                digits += c;
        }
        return digits.empty() ? -1LL : std::stoll(digits);
    };
    long long all = objects(rowOf(out, "reply to command 24", "[all allocations]").second);
    long long main = objects(rowOf(out, "reply to command 24", "Demo.main(java.lang.String[])").second);
    EXPECT_GE(main, 10000) << out;
    EXPECT_GE(all, main) << out;
    EXPECT_EQ(out.find("no allocation stacks recorded"), std::string::npos) << out;
    EXPECT_NE(out.find("10,000          320,000  Demo$Point"), std::string::npos) << "the objects were recorded: " << out;
    // No CPU data: no method in the hot spots, and the call tree waits for CPU recording.
    size_t hotspots = out.find("reply to command 42");
    size_t calltree = out.find("reply to command 41");
    size_t heap = out.find("reply to command 3 ");
    ASSERT_LT(hotspots, calltree) << out;
    ASSERT_LT(calltree, heap) << out;
    EXPECT_EQ(out.substr(hotspots, heap - hotspots).find("Demo."), std::string::npos) << out;
    EXPECT_NE(out.substr(calltree, heap - calltree).find("nothing recorded yet (switch recording on with: cpu on)"), std::string::npos)
        << out;
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

// A view with nothing to show says which switch it is recorded under: the
// allocation trees and hot spots (allocation recording), the status
// histories (thread profiling) and the telemetry (the VM telemetry, which a
// state request switches on). The word thread-profiling switches the
// threads' statuses on (command 61): the next statuses view has them.
TEST_P(FrontendRunTest, EmptyViewsNameTheirSwitchAndThreadProfilingHasAWord)
{
    if (!ready())
        return;
    const std::string stacks = "  no allocation stacks recorded there (the agent records where objects are allocated while allocation "
                               "recording is on: alloc on)\n";
    const std::string statuses =
        "  no statuses recorded (the threads' statuses are sampled while thread profiling is on: thread-profiling on)\n";
    const std::string telemetry = "  no samples (the VM telemetry is sampled once a second while it is on; asking the agent's state "
                                  "switches it on: cmd 44 00)\n";
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startDemo(jvm));
    // Nothing recorded: no allocations and none of their stacks.
    JvmProcess first(work.path, "frontend-alloc");
    ASSERT_TRUE(first.start(frontendLine({"session", EXAMPLES_DIR "/tiagent-session.xml", "1", "wait",
                             "alloctree", "allochotspots"}),
                            tmp, tmp, false));
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err();
    ASSERT_TRUE(first.waitFor("waiting until the program ends", true, 60)) << first.out() << first.err();
    ASSERT_TRUE(first.writeInput("\n"));
    ASSERT_TRUE(first.waitExit(60)) << first.out() << first.err();
    EXPECT_EQ(first.exitCode(), 0) << first.out() << first.err();
    std::string out = first.out();
    size_t note = out.find(stacks);
    ASSERT_NE(note, std::string::npos) << out;
    EXPECT_NE(out.find(stacks, note + 1), std::string::npos) << "the hot spots say it too: " << out;

    // The front end that went switched thread profiling and the telemetry
    // off and dropped what they sampled for it: the next front end's views
    // have none (each view takes what is new, so the second read has none
    // either). The telemetry, sampled once a second while it is on, gets
    // 2.5 s after the front end went to show that it is off: no sample the
    // next front end reads is younger than that.
    ASSERT_TRUE(jvm.waitFor("Orvane> Disconnected. Waiting for reconnection.", false, 120)) << jvm.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    JvmProcess second(work.path, "frontend-empty");
    ASSERT_TRUE(second.start(frontendLine({"statuses", "statuses", "telemetry", "telemetry"}), tmp, tmp,
                             false));
    ASSERT_TRUE(second.waitExit(60)) << second.out() << second.err();
    EXPECT_EQ(second.exitCode(), 0) << second.out() << second.err();
    out = second.out();
    // The replies in order (the front end asks the agent's configuration
    // before each of these views too).
    size_t firstReply = out.find("reply to command 11 (request ");
    ASSERT_NE(firstReply, std::string::npos) << out;
    size_t again = out.find("reply to command 11 (request ", firstReply + 1);
    ASSERT_NE(again, std::string::npos) << out;
    EXPECT_NE(out.find(statuses, again), std::string::npos) << out;
    size_t samples = out.find("reply to command 22 (request ", again);
    ASSERT_NE(samples, std::string::npos) << out;
    size_t noneLeft = out.find("reply to command 22 (request ", samples + 1);
    ASSERT_NE(noneLeft, std::string::npos) << out;
    long long connectedMs = std::stoll(out.substr(out.find("agent time ", firstReply) + 11)) / 1000;
    std::istringstream sampleLines(out.substr(samples, noneLeft - samples));
    for (std::string l; std::getline(sampleLines, l);) {
        if (l.size() > 2 && l.compare(0, 2, "  ") == 0 && isdigit((unsigned char)l[2])) {
            EXPECT_LE(std::stoll(l.substr(2)), connectedMs - 2500) << "a telemetry sample after the front end went: " << out;
        }
    }
    EXPECT_NE(out.find(telemetry, noneLeft), std::string::npos) << out;

    // Switched on, the statuses come with the sampler's next passes.
    bool sampled = false;
    std::string shown;
    for (int run = 0; run < 30 && !sampled; run++) {
        JvmProcess third(work.path, "frontend-threads" + std::to_string(run));
        ASSERT_TRUE(third.start(frontendLine({"thread-profiling", "on", "wait", "statuses"}), tmp, tmp,
                                false));
        ASSERT_TRUE(third.waitFor("waiting until the program ends", true, 60)) << third.out() << third.err();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_TRUE(third.writeInput("\n"));
        ASSERT_TRUE(third.waitExit(60)) << third.out() << third.err();
        EXPECT_EQ(third.exitCode(), 0) << third.out() << third.err();
        shown = third.out();
        sampled = shown.find("\"main\": 63@") != std::string::npos;
    }
    EXPECT_TRUE(sampled) << shown;
    EXPECT_EQ(shown.find(statuses), std::string::npos) << shown;
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
}

// A nowait agent started without a configuration has no session, and its
// threads' statuses and VM telemetry are sampled only once it has one: an
// empty statuses or telemetry view says so, rather than name a switch that
// is already on. Once the session arrives, the statuses come.
TEST_P(FrontendRunTest, EmptyStatusAndTelemetryViewsSayWhenTheAgentHasNoSessionYet)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = agentJavaLine(",nowait", {EXAMPLE_CLASSES, "Demo"});
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err();
    const std::string noSession = "the agent has no session yet";
    JvmProcess first(work.path, "frontend-no-session");
    ASSERT_TRUE(first.start(frontendLine({"thread-profiling", "on", "cmd", "44", "00", "statuses", "telemetry"}), tmp, tmp, false));
    ASSERT_TRUE(first.waitExit(60)) << first.out() << first.err();
    EXPECT_EQ(first.exitCode(), 0) << first.out() << first.err();
    std::string out = first.out();
    size_t statuses = out.find("reply to command 11");
    size_t telemetry = out.find("reply to command 22");
    ASSERT_NE(statuses, std::string::npos) << out;
    ASSERT_NE(telemetry, std::string::npos) << out;
    EXPECT_NE(out.find(noSession, statuses), std::string::npos) << out;
    EXPECT_NE(out.find(noSession, telemetry), std::string::npos) << out;
    EXPECT_EQ(out.find("thread-profiling on)"), std::string::npos) << "thread profiling is on: " << out;

    // With the session the sampler runs, and the empty views no longer say that.
    bool sampled = false;
    for (int run = 0; run < 30 && !sampled; run++) {
        JvmProcess next(work.path, "frontend-session" + std::to_string(run));
        ASSERT_TRUE(next.start(frontendLine({"session", EXAMPLES_DIR "/tiagent-session.xml", "1", "thread-profiling", "on", "wait",
                                             "statuses"}),
                               tmp, tmp, false));
        ASSERT_TRUE(next.waitFor("waiting until the program ends", true, 60)) << next.out() << next.err();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_TRUE(next.writeInput("\n"));
        ASSERT_TRUE(next.waitExit(60)) << next.out() << next.err();
        EXPECT_EQ(next.exitCode(), 0) << next.out() << next.err();
        out = next.out();
        EXPECT_EQ(out.find(noSession), std::string::npos) << out;
        sampled = out.find("\"main\": 63@") != std::string::npos;
    }
    EXPECT_TRUE(sampled) << out;
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
}

// Enter in the front end's terminal ends its wait while the program runs on:
// the views show the run so far and the program is not held.
TEST_P(FrontendRunTest, EnterEndsTheFrontEndsWait)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startDemo(jvm));
    JvmProcess frontend(work.path, "frontend");
    ASSERT_TRUE(frontend.start(frontendLine({"cpu", "on", "session", EXAMPLES_DIR "/tiagent-session.xml",
                                "1", "wait", "hotspots"}),
                               tmp, tmp, false));
    ASSERT_TRUE(frontend.waitFor("waiting until the program ends", true, 60)) << frontend.out() << frontend.err();
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err();
    ASSERT_TRUE(frontend.writeInput("\n"));
    ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
    EXPECT_EQ(frontend.exitCode(), 0) << frontend.out() << frontend.err();
    EXPECT_NE(frontend.out().find("Enter pressed; the program goes on"), std::string::npos) << frontend.out();
    EXPECT_NE(frontend.out().find("242,785  Demo.fib(int)"), std::string::npos) << frontend.out();
    ASSERT_TRUE(jvm.waitFor("Orvane> Disconnected. Waiting for reconnection.", false, 120)) << jvm.err();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

// The front end interrupts the program (command 48): the sampler thread and
// the thread that served the front end end at once, while the program's
// shutdown hook still holds the VM.
TEST_P(FrontendRunTest, TheSamplerStopsWhenTheFrontEndInterruptsTheProgram)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = agentJavaLine("", {PROBE_CLASSES, "ShutdownHold"});
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connect(client));
    Reply reply;
    ASSERT_EQ(client.call(1, sessionRequest(exampleSession(), 1), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("holding", true, 60)) << jvm.err();
    ASSERT_TRUE(waitForAgentThreads(jvm.getPid(), 2)) << "the communication thread and the sampler run: " << agentThreads(jvm.getPid());
    client.call(48, {}, &reply);
    ASSERT_TRUE(jvm.waitFor("hook", true, 60)) << jvm.err();
    EXPECT_TRUE(waitForAgentThreads(jvm.getPid(), 0)) << "agent threads left: " << agentThreads(jvm.getPid());
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 128 + SIGINT) << jvm.err();
}

// The agent's temporary files go with the VM, however it ends: the
// configuration's copy ("ovc") and the agent's archive ("jag").
TEST_P(FrontendRunTest, TemporaryFilesGoWithTheVm)
{
    if (!ready())
        return;
    struct Case {
        const char *name;
        bool exitCommand; // command 46, else the program's own end
    };
    const Case cases[] = {{"the program ends", false}, {"the front end ends the VM", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = tmp + "/" + (c.exitCommand ? "exit" : "end");
        mkdir(dir.c_str(), 0700);
        JvmProcess jvm(work.path, c.exitCommand ? "exit" : "end");
        std::vector<std::string> command = {jdk + "/bin/java", "-XX:-UsePerfData",
                                            std::string("-agentpath:") + TIAGENT_PATH + "=nowait,port=" + std::to_string(port) +
                                                ",address=127.0.0.1,config=" EXAMPLES_DIR "/tiagent-session.xml,id=1",
                                            "-cp", EXAMPLE_CLASSES, "Demo"};
        ASSERT_TRUE(jvm.start(command, dir, dir, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err();
        std::vector<std::string> during = listDir(dir);
        auto has = [](const std::vector<std::string> &names, const char *prefix) {
            return std::any_of(names.begin(), names.end(), [prefix](const std::string &n) { return n.rfind(prefix, 0) == 0; });
        };
        EXPECT_TRUE(has(during, "ovc")) << "the configuration's copy while the VM runs";
        EXPECT_TRUE(has(during, "jag")) << "the agent's archive while the VM runs";
        if (c.exitCommand) {
            ASSERT_TRUE(jvm.waitFor("Orvane> Using address 127.0.0.1.", false, 60)) << jvm.err();
            FrontendClient client(60000);
            ASSERT_NO_FATAL_FAILURE(connect(client));
            Reply reply;
            client.call(46, {}, &reply);
        } else {
            jvm.closeInput();
        }
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
        std::vector<std::string> after = listDir(dir);
        EXPECT_FALSE(has(after, "ovc")) << ::testing::PrintToString(after);
        EXPECT_FALSE(has(after, "jag")) << ::testing::PrintToString(after);
    }
}

// The VM state poll (59): the switches, the change flags (each said once)
// and the probes to record as command 90 set them, as literal bytes.
TEST_P(FrontendRunTest, TheVmStatePollSaysWhatChanged)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = agentJavaLine("", {PROBE_CLASSES, "AgentProbe", "hold"});
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connect(client));
    Reply reply;
    ASSERT_EQ(client.call(1, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("holding", true, 60)) << jvm.err();

    // U4 status, the 13 switch and flag bytes, U4 length and the probe bytes.
    auto poll = [&](size_t probeBytes) {
        Reply r;
        EXPECT_EQ(client.call(59, {}, &r), FrontendClient::OK) << client.lastError();
        size_t n = 4 + 13 + 4 + probeBytes;
        return r.body.size() >= n ? std::vector<uint8_t>(r.body.begin(), r.body.begin() + static_cast<long>(n)) : r.body;
    };
    struct Step {
        const char *name;
        uint32_t command;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> first; // the poll after the command
        std::vector<uint8_t> next;  // the poll after that
    };
    const Step steps[] = {
        {"nothing yet (triggers on)", 0, {}, {0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"CPU recording on: new CPU data", 38, {1, 0, 0, 0, 0}, {0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a thread dump", 74, {1}, {0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"monitor profiling on", 73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
         {0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"allocation recording on", 49, {1, 0, 0, 0, 0}, {0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
         {0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.command != 0) {
            ASSERT_EQ(client.call(step.command, step.payload, &reply), FrontendClient::OK) << client.lastError();
        }
        EXPECT_EQ(poll(0), step.first);
        EXPECT_EQ(poll(0), step.next);
    }
    // The probes to record (command 90) come back in every poll (the Java
    // side's arrays count as new allocation data meanwhile).
    ASSERT_EQ(client.call(90, {0, 0, 0, 3, 0xaa, 0xbb, 0xcc}, &reply), FrontendClient::OK) << client.lastError();
    const std::vector<uint8_t> probes = {0, 0, 0, 3, 0xaa, 0xbb, 0xcc};
    for (int i = 0; i < 2; i++) {
        std::vector<uint8_t> state = poll(3);
        ASSERT_EQ(state.size(), 4u + 13u + 4u + 3u);
        EXPECT_EQ(std::vector<uint8_t>(state.begin() + 17, state.end()), probes);
    }
    // A size the request does not hold is refused with a line, nothing is
    // allocated for it, and the probes set before stay.
    ASSERT_EQ(client.call(90, {0x7f, 0xff, 0xff, 0xf0, 0x11, 0x22}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(jvm.waitFor("Probe recording request with a cut payload ignored.", false, 60)) << jvm.err();
    std::vector<uint8_t> state = poll(3);
    ASSERT_EQ(state.size(), 4u + 13u + 4u + 3u);
    EXPECT_EQ(std::vector<uint8_t>(state.begin() + 17, state.end()), probes);

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
}

// The program's own status override (Agent.setOverrideThreadStatus): the
// thread that computes while it says it waits is recorded as waiting (65) in
// its status history.
TEST_P(FrontendRunTest, AThreadsStatusOverrideShowsInItsHistory)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = agentJavaLine("", {PROBE_CLASSES, "StatusOverride"});
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connect(client));
    Reply reply;
    ASSERT_EQ(client.call(1, sessionRequest(exampleSession(), 1), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("overriding", true, 60)) << jvm.err() << jvm.out();

    Registry registry;
    std::vector<ThreadInfo> threads;
    bool waiting = false;
    for (int i = 0; i < 300 && !waiting; i++) {
        ASSERT_EQ(client.call(11, {}, &reply), FrontendClient::OK) << client.lastError();
        WireReader r(reply.body);
        ASSERT_TRUE(ThreadView::readThreadDescriptions(r, client.idWidth(), &registry, &threads));
        for (const ThreadInfo &t : threads) {
            if (t.name != "overridden")
                continue;
            for (const auto &s : t.statuses)
                waiting = waiting || s.first == 65;
        }
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(waiting) << ThreadView::formatStatusHistories(threads);
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err() << jvm.out();
    client.close();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

// Probes ask where a payload was made (AnnotationHandler.getCallSite): one
// call of a method gives one call site, another method another, each with
// its method.
TEST_P(FrontendRunTest, ProbesGetTheCallSiteOfTheirCall)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = agentJavaLine("", {PROBE_CLASSES, "CallSites"});
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connect(client));
    Reply reply;
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(1, sessionRequest(exampleSession(), 1), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 60)) << jvm.err();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("sites", true, 60)) << jvm.err() << jvm.out();
    std::string out = jvm.out();
    std::istringstream line(out.substr(out.find("sites") + 5));
    long long id[3] = {0, 0, 0};
    long long method[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        char colon = 0;
        ASSERT_TRUE(line >> id[i] >> colon >> method[i]) << out;
    }
    EXPECT_GT(id[0], 0) << out;
    EXPECT_EQ(id[1], id[0]) << "one call site for the calls of first() from main: " << out;
    EXPECT_NE(id[2], id[0]) << "second() is another call site: " << out;
    EXPECT_NE(method[0], 0) << out;
    EXPECT_NE(method[2], 0) << out;
    EXPECT_NE(method[2], method[0]) << out;
    client.close();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

// A program ends at once while build/bin/frontend waits for its end: its VM
// holds at its death event only until the front end's going lets it end
// (vmCannotExit), which it notices at once, or the front end's next state
// poll does, a few milliseconds later. Timed by the VM's own log of its end,
// from the death event to the final safepoint, against the same VM with the
// agent and no front end (`nowait`): only what the front end adds is
// measured, and the start-up and exit around it, which a busy machine
// stretches, count for nothing. The best of the rounds, more than one only
// while a case is above its bound: the switches between the two processes
// wait for a core on a busy machine too (a burst of load passes, a fixed wait
// does not). The sanitizer pass runs the cases and bounds no time.
TEST_P(FrontendRunTest, TheVmEndsSoonAfterMainWhileAFrontEndWaits)
{
    if (!ready())
        return;
    const std::string agent = std::string("-agentpath:") + TIAGENT_PATH + "=port=" + std::to_string(port) + ",address=127.0.0.1";
    // Starts QuickEnd with the agent's options `extra`, runs `alongside`
    // once the VM is up, and gives the VM's end work (-1 on a failure) and
    // keeps the VM's standard error in *err.
    auto endWork = [&](const std::string &name, const std::string &extra, const char *readyLine, const std::function<void()> &alongside,
                       std::string *err) -> long {
        JvmProcess jvm(work.path, name);
        std::vector<std::string> command = {jdk + "/bin/java", vmEndLogOption(name + "-end.log"), "-XX:-UsePerfData", agent + extra, "-cp",
                                            PROBE_CLASSES, "QuickEnd"};
        EXPECT_TRUE(jvm.start(command, tmp, tmp, canIsolateTmp()));
        if (readyLine != nullptr && !jvm.waitFor(readyLine, false, 180)) {
            ADD_FAILURE() << jvm.err();
            return -1;
        }
        if (alongside)
            alongside();
        if (!jvm.waitExit(180)) {
            ADD_FAILURE() << "the VM did not end: " << jvm.err();
            return -1;
        }
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
        *err = jvm.err();
        std::string log = readFile(tmp + "/" + name + "-end.log");
        VmEnd end = readVmEnd(log);
        EXPECT_GE(end.endWork, 0) << "the VM's log of its end\n" << log;
        return end.endWork;
    };

    struct Case {
        const char *name;
        bool vmCannotExit;
    };
    const Case cases[] = {{"held until the front end goes", true}, {"let go by the state poll", false}};
    // A few milliseconds on quiet cores (scripts/bench-instrumentation prints
    // the whole exit's figure). The VM that waited for the front end's next
    // poll, and then for its own next look, held 200 ms and more.
    const long BOUND = 120;
    long alone = 1000000;
    std::vector<long> best(2, 1000000);
    auto aboveBound = [&] { return best[0] - alone >= BOUND || best[1] - alone >= BOUND; };
    // Extra rounds stop after two minutes, inside the test's time limit.
    auto extraUntil = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The sanitizer pass runs each case once, for the end's paths, and bounds
    // no time.
    const bool timed = !jvmsSanitized();
    for (int round = 0; round < 1 || (timed && round < 4 && aboveBound() && std::chrono::steady_clock::now() < extraUntil); round++) {
        std::string vmErr;
        long spent = endWork("alone-" + std::to_string(round), ",nowait", nullptr, nullptr, &vmErr);
        ASSERT_GE(spent, 0);
        alone = std::min(alone, spent);
        for (size_t c = 0; c < 2; c++) {
            SCOPED_TRACE(cases[c].name);
            std::string kind = std::string(cases[c].vmCannotExit ? "held-" : "free-") + std::to_string(round);
            std::string session = tmp + "/session-" + kind + ".xml";
            std::ofstream(session) << "<config><sessions><session id=\"1\" instrumentationType=\"1\" vmCannotExit=\""
                                   << (cases[c].vmCannotExit ? "true" : "false") << "\"/></sessions></config>";
            JvmProcess frontend(work.path, "frontend-" + kind);
            spent = endWork(kind, "", "Waiting for a connection from the Orvane GUI ...", [&] {
                ASSERT_TRUE(frontend.start(frontendLine({"session", session, "1", "wait"}), tmp, tmp,
                                           false));
            }, &vmErr);
            ASSERT_GE(spent, 0);
            best[c] = std::min(best[c], spent);
            ASSERT_TRUE(frontend.waitExit(120)) << frontend.out() << frontend.err();
            EXPECT_NE(frontend.out().find("the program ended; its VM waits for this front end"), std::string::npos) << frontend.out();
            EXPECT_EQ(vmErr.find("Keeping VM alive until frontend disconnects.") != std::string::npos, cases[c].vmCannotExit) << vmErr;
        }
    }
    for (size_t c = 0; timed && c < 2; c++) {
        EXPECT_LT(best[c] - alone, BOUND) << cases[c].name << ": from the death event to the final safepoint " << best[c]
                                        << " ms with the front end, " << alone << " ms alone";
    }
}

// The longest of the times, in ms, that the lines of -Xlog:safepoint in
// `log` give after `key` ("Reaching safepoint: ", the time the VM took to
// stop every thread; "Total: ", all of the safepoint, the pause included);
// -1 when it names none.
long long longestSafepointTime(const std::string &log, const std::string &key)
{
    long long longest = -1;
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
        longest = std::max(longest, std::stoll(log.substr(at + key.size())) / 1000000);
    return longest;
}

// The first number after `key` in `text`; -1 without one.
long long numberAfter(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

// A time of this process's steady clock in ns: the monotonic clock that the
// VM's log decoration `timenanos` reads too.
int64_t monotonicNs(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The pauses (every Java thread stopped) of a -Xlog:safepoint log decorated
// with `timenanos`, as [begin, end) in ns of the monotonic clock. A line is
// logged as its safepoint ends: the pause ("At safepoint") ended "Leaving
// safepoint" before (a JDK that does not log it leaves at once).
std::vector<std::pair<int64_t, int64_t>> safepointPauses(const std::string &log)
{
    std::vector<std::pair<int64_t, int64_t>> pauses;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        size_t ns = line.find("ns]");
        long long at = numberAfter(line, "At safepoint: ");
        if (line.empty() || line[0] != '[' || ns == std::string::npos || at < 0)
            continue;
        int64_t logged = std::stoll(line.substr(1, ns - 1));
        long long leaving = std::max(0LL, numberAfter(line, "Leaving safepoint: "));
        pauses.emplace_back(logged - leaving - at, logged - leaving);
    }
    return pauses;
}

// How long of [begin, end) the pauses took.
int64_t pausedWithin(const std::vector<std::pair<int64_t, int64_t>> &pauses, int64_t begin, int64_t end)
{
    int64_t paused = 0;
    for (const auto &p : pauses)
        paused += std::max<int64_t>(0, std::min(end, p.second) - std::max(begin, p.first));
    return std::min(paused, end - begin);
}

// A program under heavy allocation recording, and what the state poll meets
// while it runs.
struct PollLoad {
    std::vector<std::string> vmOptions;
    std::vector<std::string> program; // main class and arguments
    const char *agentOptions;         // beyond port and address
    const char *filters;              // the session's filters
    const char *countedClass;         // whose recorded objects are counted
};

// What the test saw of one program's run.
struct PollsSeen {
    int polls = 0;
    long long slowestPollMs = 0;     // the whole of the slowest poll
    long long slowestOwnPollMs = 0;  // the slowest poll's time outside the VM's pauses
    long long pausedInSlowestMs = 0; // what the VM's pauses took of that poll
    long long agentSafepointMs = -1; // longest time to a safepoint with the agent
    long long agentPauseMs = -1;     // longest safepoint pause with the agent
    long long aloneSafepointMs = -1; // the same program's VM without agent: its longest whole safepoint
    long long aloneWakeUpLateMs = 0; // meanwhile, the latest wake-up of a thread sleeping 10 ms
    long long pollsWakeUpLateMs = 0; // between the polls, the same
    int64_t liveAndCollected = 0;    // recorded objects of the counted class
    std::string programOut;          // what the program said under the agent
};

// The state poll is what a front end keeps asking while it waits for the
// program; the agent answers it within a second whatever it records. Each
// load below once held off every safepoint of the VM (and with it the poll,
// which calls into the VM) for seconds: after a collection the VM took its
// dead entries out of its table of object tags, one tag per recorded object,
// millions of them, under a lock that lets no safepoint begin, and rehashed
// it. A poll also waits for the pauses themselves, the collections' work,
// which the VM's own log of its safepoints (on the monotonic clock the test
// reads too) takes out of each poll's time; the time to reach a safepoint
// stays in. The bound on the rest, and on the time to reach a safepoint, is a
// second, or five times the longest safepoint (reaching it and the pause) of
// the same program without the agent, measured here first, or ten times the
// latest wake-up of a sleeping thread without the agent or between the polls,
// when this machine is so loaded that the VM alone or any thread is that slow.
class StatePollTest : public FrontendRunTest {
protected:
    void runUnderPolls(const PollLoad &load, PollsSeen *seen)
    {
        // The same program alone, for how slow this machine is now.
        JvmProcess alone(work.path, "alone");
        std::string aloneLog = work.path + "/alone-safepoints.log";
        std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData", "-Xlog:safepoint:file=" + aloneLog};
        c.insert(c.end(), load.vmOptions.begin(), load.vmOptions.end());
        c.insert(c.end(), {"-cp", PROBE_CLASSES});
        c.insert(c.end(), load.program.begin(), load.program.end());
        ASSERT_TRUE(alone.start(c, tmp, tmp, canIsolateTmp()));
        // Meanwhile, how late a thread that sleeps 10 ms wakes up: what this
        // machine's load adds to each of the wake-ups a poll takes.
        Clock::time_point aloneEnd = Clock::now() + std::chrono::seconds(240);
        while (alone.out().find("done") == std::string::npos && alone.running() && Clock::now() < aloneEnd) {
            Clock::time_point asleep = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            long long late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asleep).count() - 10;
            seen->aloneWakeUpLateMs = std::max(seen->aloneWakeUpLateMs, late);
        }
        ASSERT_TRUE(alone.waitFor("done", true, 120)) << alone.out() << alone.err();
        alone.closeInput();
        ASSERT_TRUE(alone.waitExit(60)) << alone.err();
        // A short program may end before any of its threads had to stop (on a
        // fast machine the loading ends before the first stack dump): then
        // the VM alone paused for nothing, and its log holds no line at all.
        std::string aloneSafepoints = readFile(aloneLog);
        seen->aloneSafepointMs = longestSafepointTime(aloneSafepoints, "Total: ");
        if (seen->aloneSafepointMs < 0) {
            ASSERT_EQ(aloneSafepoints.find("safepoint"), std::string::npos) << "a safepoint log the test cannot read:\n" << aloneSafepoints;
            seen->aloneSafepointMs = 0;
        }

        JvmProcess jvm(work.path, "jvm");
        std::string agentLog = work.path + "/agent-safepoints.log";
        c = {jdk + "/bin/java", "-XX:-UsePerfData", "-Xlog:safepoint:file=" + agentLog + ":timenanos",
             std::string("-agentpath:") + TIAGENT_PATH + "=port=" + std::to_string(port) + ",address=127.0.0.1" + load.agentOptions};
        c.insert(c.end(), load.vmOptions.begin(), load.vmOptions.end());
        c.insert(c.end(), {"-cp", PROBE_CLASSES});
        c.insert(c.end(), load.program.begin(), load.program.end());
        ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(connect(client));
        Reply reply;
        const std::string xml = std::string("<config><sessions><session id=\"1\" instrumentationType=\"1\" allocTreeRecordingType=\"3\">") +
                                load.filters + "</session></sessions></config>";
        ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_EQ(client.call(49, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_EQ(client.call(1, sessionRequest(xml, 1), &reply), FrontendClient::OK) << client.lastError();
        Registry registry;
        std::vector<std::pair<int64_t, int64_t>> polls;
        // The sanitized agent records at the sanitizer's speed: on a busy
        // machine its program took up to eight minutes. The deadline only
        // ends a hung program, below the test's own limit.
        const int deadlineSeconds = jvmsSanitized() ? 1200 : 600;
        Clock::time_point started = Clock::now();
        Clock::time_point end = started + std::chrono::seconds(deadlineSeconds);
        while (jvm.out().find("done") == std::string::npos && jvm.running() && Clock::now() < end) {
            Clock::time_point asked = Clock::now();
            VmStateReply state;
            ASSERT_NO_FATAL_FAILURE(vmState(client, &registry, &state));
            Clock::time_point answered = Clock::now();
            polls.emplace_back(monotonicNs(asked), monotonicNs(answered));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            long long late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - answered).count() - 10;
            seen->pollsWakeUpLateMs = std::max(seen->pollsWakeUpLateMs, late);
        }
        ASSERT_NE(jvm.out().find("done"), std::string::npos)
            << "the program did not say \"done\" after "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() << " s of " << polls.size()
            << " state polls (deadline " << deadlineSeconds << " s); the VM " << (jvm.running() ? "still runs" : "has ended")
            << "\n" << jvm.out() << jvm.err();
        seen->polls = static_cast<int>(polls.size());
        std::string log = readFile(agentLog);
        // A poll waits for the VM's pauses (its collections): what is left
        // of it is the agent's, the VM's time to reach each safepoint
        // included.
        std::vector<std::pair<int64_t, int64_t>> pauses = safepointPauses(log);
        for (const auto &poll : polls) {
            long long whole = (poll.second - poll.first) / 1000000;
            long long paused = pausedWithin(pauses, poll.first, poll.second) / 1000000;
            seen->slowestPollMs = std::max(seen->slowestPollMs, whole);
            if (whole - paused > seen->slowestOwnPollMs) {
                seen->slowestOwnPollMs = whole - paused;
                seen->pausedInSlowestMs = paused;
            }
        }
        seen->agentSafepointMs = longestSafepointTime(log, "Reaching safepoint: ");
        seen->agentPauseMs = longestSafepointTime(log, "Total: ");
        seen->programOut = jvm.out();

        // Every object of the counted class was recorded: live or collected.
        HeapUsageReply usage;
        ASSERT_EQ(client.call(3, {0}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(HeapView::readHeapUsageReply(reply.body, client.idWidth(), &registry, &usage));
        for (const std::vector<HeapEntry> *set : {&usage.live, &usage.collected}) {
            for (const HeapEntry &e : *set) {
                const ClassInfo *info = registry.classOf(e.classId);
                if (info != nullptr && info->name == load.countedClass)
                    seen->liveAndCollected += e.count;
            }
        }
        client.call(46, {}, &reply);
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    }

    void expectPollsAnswered(const PollsSeen &seen)
    {
        printf("slowest of %d state polls: %lld ms, %lld ms of it outside the VM's pauses (%lld ms in them); the slowest whole poll %lld "
               "ms; longest time to a safepoint: %lld ms (whole safepoint %lld ms); without agent the longest safepoint %lld ms, and a "
               "sleeping thread woke up to %lld ms late (%lld ms between the polls)\n",
               seen.polls, seen.slowestOwnPollMs + seen.pausedInSlowestMs, seen.slowestOwnPollMs, seen.pausedInSlowestMs,
               seen.slowestPollMs, seen.agentSafepointMs, seen.agentPauseMs, seen.aloneSafepointMs, seen.aloneWakeUpLateMs,
               seen.pollsWakeUpLateMs);
        // The sanitized agent (the sanitizer pass) does its share of a poll
        // at the sanitizer's speed, a few times slower: a stall held off by
        // the agent still takes seconds more than that.
        const long long floorMs = jvmsSanitized() ? 3000 : 1000;
        // A poll wakes a few threads in turn (the agent's, the VM's, the
        // front end's): ten times the latest wake-up seen, without the agent
        // or between the polls.
        long long lateMs = std::max(seen.aloneWakeUpLateMs, seen.pollsWakeUpLateMs);
        long long bound = std::max({floorMs, 5 * seen.aloneSafepointMs, 10 * lateMs});
        EXPECT_LT(seen.slowestOwnPollMs, bound)
            << "the slowest of " << seen.polls << " state polls took " << seen.slowestOwnPollMs << " ms beside "
            << seen.pausedInSlowestMs << " ms of the VM's pauses; the VM took up to " << seen.agentSafepointMs
            << " ms to reach a safepoint (the longest whole safepoint " << seen.agentPauseMs << " ms); without the agent the longest "
            << "safepoint took " << seen.aloneSafepointMs << " ms and a sleeping thread woke up to " << lateMs << " ms late";
        // What once held polls off: the agent keeping the VM from its safepoints.
        EXPECT_LT(seen.agentSafepointMs, bound) << "the VM took " << seen.agentSafepointMs << " ms to reach a safepoint";
    }
};

// 600,000 objects recorded 100 calls deep (with per-class allocation trees)
// die in one collection, and while their frees are applied another thread
// loads and instantiates classes no allocation met before. The sanitizer
// pass, whose agent runs at the sanitizer's speed, takes a tenth of them:
// it is there for the paths, and the whole load took it four minutes on a
// quiet machine.
TEST_P(StatePollTest, EveryStatePollIsAnsweredWithinASecondWhileMillionsOfRecordedObjectsDie)
{
    if (!ready())
        return;
    PollsSeen seen;
    const int count = jvmsSanitized() ? 60000 : 600000;
    const PollLoad load = {{}, {"FreeBurst", std::to_string(count), "1", "100"}, "",
                           "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"javax.\"/>"
                           "<filter type=\"exclusive\" name=\"sun.\"/><filter type=\"exclusive\" name=\"jdk.\"/>",
                           "FreeBurst$Item"};
    ASSERT_NO_FATAL_FAILURE(runUnderPolls(load, &seen));
    expectPollsAnswered(seen);
    EXPECT_EQ(seen.liveAndCollected, count + 1000) << "FreeBurst$Item objects recorded";
}

// Three threads allocate while a fourth loads 2,000 of the JDK's classes,
// every one of them rewritten (instrument-jre, no filters), and a fifth asks
// for every thread's stack every 20 ms, as monitoring code does; a young
// generation of 200 MB holds millions of new objects at each collection. The
// sanitizer pass loads 100 classes, for the same reason as above.
TEST_P(StatePollTest, EveryStatePollIsAnsweredWithinASecondWhileTheJdkLoadsAndThreadsAllocate)
{
    if (!ready())
        return;
    PollsSeen seen;
    const PollLoad load = {{"-Xmn200m"}, {"ClassLoadAlloc", "3", jvmsSanitized() ? "100" : "2000", "dumps"}, ",instrument-jre", "",
                           "ClassLoadAlloc$Item"};
    ASSERT_NO_FATAL_FAILURE(runUnderPolls(load, &seen));
    expectPollsAnswered(seen);
    // Half of the allocations the program counted are items.
    long long allocations = numberAfter(seen.programOut, " classes, ");
    ASSERT_GT(allocations, 0) << seen.programOut;
    EXPECT_EQ(seen.liveAndCollected, allocations / 2) << "ClassLoadAlloc$Item objects recorded";
}

// The words of a table line, and a number of it without its thousands separators.
std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

double number(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    return std::stod(text);
}

// A front end's steps for a monitor run: `recording` switched on, monitor
// recording on, the example session, then once the program ended the
// monitor events, the usage by monitor and the usage by monitor class.
std::vector<std::string> monitorViewSteps(std::vector<std::string> recording)
{
    std::vector<std::string> steps = {"monitors", "on", "session", EXAMPLES_DIR "/tiagent-session.xml", "1", "wait",
                                      "monitor-events", "monitor-usage", "monitors", "monitor-usage"};
    recording.insert(recording.end(), steps.begin(), steps.end());
    return recording;
}

// Blocked and waiting counts.
typedef std::map<std::string, std::pair<int, int>> Counts;

// A finished event of the events view: blocked or waiting, the monitor's
// class, the monitor as "(#id)" and the thread.
struct MonitorEventLine {
    std::string kind;
    std::string monitorClass;
    std::string monitor;
    std::string thread;
};

// The views monitorViewSteps asks for: the finished events, the counts of
// each monitor's row (by "(#id)", as the events name it) with its class,
// and the counts of each class's row.
struct MonitorViews {
    std::vector<MonitorEventLine> events;
    Counts byMonitor;
    std::map<std::string, std::string> classOfMonitor;
    Counts byClass;
};

bool readMonitorViews(const std::string &out, MonitorViews *views)
{
    size_t events = out.find("monitor events: ");
    size_t byMonitor = out.find("monitor usage by monitor (");
    size_t byClass = out.find("monitor usage by monitor class");
    if (events == std::string::npos || byMonitor == std::string::npos || byClass == std::string::npos || events > byMonitor ||
        byMonitor > byClass)
        return false;
    // start ms, event, duration ms, class, (#id), thread, owner, thread at
    for (const std::string &line : lines(out.substr(events, byMonitor - events))) {
        std::vector<std::string> w = words(line);
        if (w.size() >= 6 && (w[1] == "blocked" || w[1] == "waiting") && w[2] != "(now)")
            views->events.push_back({w[1], w[3], w[4], w[5]});
    }
    // blocked, blocked ms, waiting, waiting ms, class, (id:, n)
    for (const std::string &line : lines(out.substr(byMonitor, byClass - byMonitor))) {
        std::vector<std::string> w = words(line);
        if (w.size() != 7 || w[5] != "(id:")
            continue;
        views->byMonitor["(#" + w[6]] = {static_cast<int>(number(w[0])), static_cast<int>(number(w[2]))};
        views->classOfMonitor["(#" + w[6]] = w[4];
    }
    for (const std::string &line : lines(out.substr(byClass))) {
        std::vector<std::string> w = words(line);
        if (w.size() == 5 && w[0] != "blocked")
            views->byClass[w[4]] = {static_cast<int>(number(w[0])), static_cast<int>(number(w[2]))};
    }
    return true;
}

// build/bin/frontend shows monitor contention as tables, as a Java developer
// reads it in JFR: three threads blocked on the program's lock while main
// held it for a second more, then one thread waited on it twice for 50 ms;
// the events name the monitor's class, the threads, the owner, the time and
// where each thread stood, and the usage sums them per class and thread.
// A blocked time starts at the agent's contended-enter event, which the VM
// posts after the thread already shows BLOCKED to main: on a loaded machine
// that took more than 100 ms, so main holds the lock a second and the
// bounds ask for 150 ms of it.
TEST_P(FrontendRunTest, MonitorViewsShowWhoContendedOnWhichMonitorForHowLong)
{
    if (!ready())
        return;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(runWithFrontend({"MonitorContention", "3", "1000", "50"},
                                            {"cpu", "on", "monitors", "on", "session", EXAMPLES_DIR "/tiagent-session.xml", "1", "wait",
                                             "monitor-events", "monitor-usage", "monitor-usage", "threads"},
                                            &out));
    const std::string lock = "MonitorContention$ContendedLock";

    size_t events = out.find("monitor events: ");
    size_t byClass = out.find("monitor usage by monitor class");
    size_t byThread = out.find("monitor usage by thread");
    ASSERT_NE(events, std::string::npos) << out;
    ASSERT_NE(byClass, std::string::npos) << out;
    ASSERT_NE(byThread, std::string::npos) << out;
    std::set<std::string> blockedThreads;
    std::map<std::string, int> blockedEvents; // on any monitor, by thread
    int waits = 0;
    for (const std::string &line : lines(out.substr(events, byClass - events))) {
        std::vector<std::string> w = words(line);
        if (w.size() == 8 && w[1] == "blocked")
            blockedEvents[w[5]]++;
        if (line.find(lock) == std::string::npos || w.size() != 8)
            continue; // the header, the VM's own monitors, an event in progress
        SCOPED_TRACE(line);
        // start ms, event, duration ms, class, (#id), thread, owner, thread at
        EXPECT_EQ(w[3], lock);
        if (w[1] == "blocked") {
            blockedThreads.insert(w[5]);
            EXPECT_EQ(w[6], "main") << "main held the lock";
            EXPECT_GE(number(w[2]), 150.0) << "main held it a second after all three blocked";
            EXPECT_LT(number(w[2]), 5000.0) << "milliseconds, not another unit";
            EXPECT_EQ(w[7], "MonitorContention.enter()");
        } else {
            EXPECT_EQ(w[1], "waiting");
            EXPECT_EQ(w[5], "waiter");
            EXPECT_EQ(w[6], "-") << "a wait has no owner";
            EXPECT_GE(number(w[2]), 45.0);
            EXPECT_EQ(w[7], "java.lang.Object.wait(long)");
            waits++;
        }
    }
    EXPECT_EQ(blockedThreads, (std::set<std::string>{"blocked-1", "blocked-2", "blocked-3"})) << out;
    EXPECT_EQ(waits, 2) << out;

    // blocked, blocked ms, waiting, waiting ms, name
    bool lockRow = false;
    for (const std::string &line : lines(out.substr(byClass, byThread - byClass))) {
        std::vector<std::string> w = words(line);
        if (w.size() != 5 || w[4] != lock)
            continue;
        lockRow = true;
        EXPECT_EQ(w[0], "3") << line;
        EXPECT_GE(number(w[1]), 450.0) << line;
        EXPECT_EQ(w[2], "2") << line;
        EXPECT_GE(number(w[3]), 90.0) << line;
    }
    EXPECT_TRUE(lockRow) << out;
    std::map<std::string, std::vector<std::string>> threadRows;
    for (const std::string &line : lines(out.substr(byThread))) {
        std::vector<std::string> w = words(line);
        if (w.size() == 6 && w[5] == "[main]")
            threadRows[w[4]] = w;
    }
    // A thread's row sums every monitor it blocked on: as a contender ends it
    // may also contend on its own Thread object, which main's join holds.
    for (const char *name : {"blocked-1", "blocked-2", "blocked-3"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(threadRows.count(name), 1u) << out;
        EXPECT_EQ(threadRows[name][0], std::to_string(blockedEvents[name])) << out;
        EXPECT_GE(number(threadRows[name][1]), 150.0);
    }
    ASSERT_EQ(threadRows.count("waiter"), 1u) << out;
    EXPECT_EQ(threadRows["waiter"][0], "0");
    EXPECT_EQ(threadRows["waiter"][2], "2");
    // The agent's own threads (its sampler sleeps) stay out, as in every thread view.
    EXPECT_EQ(out.find("_orvane", byThread), std::string::npos) << out.substr(byThread);
}

// Bytes from the hex digits a program printed.
std::string fromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A monitor of a class with a long name (4,286 bytes of Cyrillic, umlauts and
// emoji, as a generated class may have) keeps its whole name in the usage by
// monitor, with its id after it, as in the usage by class and the events.
TEST_P(FrontendRunTest, MonitorUsageNamesAMonitorOfALongNamedClassInFull)
{
    if (!ready())
        return;
    std::string out;
    std::string programOut;
    ASSERT_NO_FATAL_FAILURE(runWithFrontend({"LongNamedMonitor", "3000", "300"},
                                            {"monitors", "on", "session", EXAMPLES_DIR "/tiagent-session.xml", "1", "wait",
                                             "monitor-usage", "monitors", "monitor-usage"},
                                            &out, &programOut));
    size_t at = programOut.find("name: ");
    ASSERT_NE(at, std::string::npos) << programOut;
    const std::string name = fromHex(programOut.substr(at + 6, programOut.find('\n', at) - at - 6));
    ASSERT_GT(name.size(), 4000u) << programOut;

    size_t byMonitor = out.find("monitor usage by monitor (");
    size_t byClass = out.find("monitor usage by monitor class");
    ASSERT_NE(byMonitor, std::string::npos) << out;
    ASSERT_NE(byClass, std::string::npos) << out;
    // blocked, blocked ms, waiting, waiting ms, then the monitor
    std::string monitorRow;
    for (const std::string &line : lines(out.substr(byMonitor, byClass - byMonitor))) {
        if (line.find("gen.") != std::string::npos)
            monitorRow = line;
    }
    ASSERT_NE(monitorRow, "") << out.substr(byMonitor, byClass - byMonitor);
    size_t nameAt = monitorRow.find("gen.");
    std::vector<std::string> w = words(monitorRow.substr(0, nameAt));
    ASSERT_EQ(w.size(), 4u) << monitorRow;
    EXPECT_EQ(w[0], "1") << "the contender blocked once";
    std::string monitor = monitorRow.substr(nameAt);
    ASSERT_GT(monitor.size(), name.size()) << monitor;
    EXPECT_TRUE(monitor.compare(0, name.size(), name) == 0) << "the name was changed: " << monitor;
    std::string id = monitor.substr(name.size());
    EXPECT_TRUE(id.size() > 7 && id.compare(0, 6, " (id: ") == 0 && id.back() == ')') << "no id after the name: " << id;

    bool classRow = false;
    for (const std::string &line : lines(out.substr(byClass))) {
        size_t classAt = line.find("gen.");
        if (classAt != std::string::npos) {
            classRow = true;
            EXPECT_EQ(line.substr(classAt), name);
        }
    }
    EXPECT_TRUE(classRow) << out.substr(byClass);
}

// A session's filter that names a class with a letter beyond U+FFFF (UTF-8 in
// the file, two UTF-16 halves in the VM's names) excludes that class: its
// inner calls stay out of the call graph while its calls from main are
// counted, and the same code in a class the filter does not name is recorded
// in full.
TEST_P(FrontendRunTest, AFilterNamingAClassWithALetterBeyondTheBmpExcludesIt)
{
    if (!ready())
        return;
    const std::string excluded = "namen.FilteredNames$Klasse\xF0\x9D\x94\x98"; // U+1D518
    const std::string recorded = "namen.FilteredNames$Kontrolle";
    const std::string config = tmp + "/names-session.xml";
    {
        std::ofstream file(config);
        file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><sessions>"
                "<session id=\"1\" instrumentationType=\"1\" timeType=\"1\" vmCannotExit=\"true\">"
                "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"javax.\"/>"
                "<filter type=\"exclusive\" name=\"sun.\"/><filter type=\"exclusive\" name=\"com.sun.\"/>"
                "<filter type=\"exclusive\" name=\"jdk.\"/>"
             << "<filter type=\"exclusive\" name=\"" << excluded << "\"/></session></sessions></config>\n";
    }
    std::string out;
    ASSERT_NO_FATAL_FAILURE(runWithFrontend({"namen.FilteredNames"}, {"cpu", "on", "session", config, "1", "wait", "graph"}, &out));
    ASSERT_NE(out.find("reply to command 50"), std::string::npos) << out;
    // caller -> callee: time, calls
    EXPECT_NE(out.find("  namen.FilteredNames.main -> " + excluded + ".outer: "), std::string::npos)
        << "the calls into the excluded class are counted\n" << out;
    EXPECT_EQ(out.find("  " + excluded + ".outer -> " + excluded + ".inner: "), std::string::npos)
        << "calls inside the excluded class were recorded\n" << out;
    EXPECT_NE(out.find("  " + recorded + ".outer -> " + recorded + ".inner: "), std::string::npos)
        << "the class the filter does not name is recorded in full\n" << out;
}

// Many monitors contended at once, the first contention on each by several
// threads together: every finished event the events view lists is counted
// in the usage of its monitor and of its class, and every monitor and class
// that has usage has its events (monitor recording keeps every event).
TEST_P(FrontendRunTest, EveryMonitorEventIsCountedInTheUsageOfItsMonitorAndClass)
{
    if (!ready())
        return;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(runWithFrontend({"MonitorStress", "24", "4", "8"}, monitorViewSteps({"cpu", "on"}), &out));
    MonitorViews views;
    ASSERT_TRUE(readMonitorViews(out, &views)) << out;
    // blocked and waiting counts, by "(#id)" and by class
    Counts eventsById, eventsByClass;
    for (const MonitorEventLine &e : views.events) {
        bool blocked = e.kind == "blocked";
        (blocked ? eventsById[e.monitor].first : eventsById[e.monitor].second)++;
        (blocked ? eventsByClass[e.monitorClass].first : eventsByClass[e.monitorClass].second)++;
    }
    EXPECT_GE(eventsByClass["MonitorStress$StressLock"].second, 24 * 4) << "every thread waited once: " << out;
    EXPECT_EQ(views.byMonitor, eventsById) << out;
    EXPECT_EQ(views.byClass, eventsByClass) << out;
}

// The calls of each "CALLER -> CALLEE" edge of the method list (graph).
std::map<std::string, uint64_t> graphEdges(const std::string &out)
{
    std::map<std::string, uint64_t> edges;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t arrow = line.find(" -> "), colon = line.rfind(": "), calls = line.rfind(" calls");
        if (line.rfind("  ", 0) != 0 || arrow == std::string::npos || colon == std::string::npos || calls == std::string::npos ||
            colon < arrow)
            continue;
        size_t comma = line.rfind(", ", calls);
        if (comma == std::string::npos || comma < colon)
            continue;
        edges[line.substr(2, colon - 2)] += std::stoull(line.substr(comma + 2, calls - comma - 2));
    }
    return edges;
}

// Thousands of virtual threads that block in synchronized, sleep and park
// while their instrumented methods run leave their carriers and come back,
// often on another: each call is recorded under the method that made it,
// with the counts the program made, and no virtual thread's calls land in
// another's tree.
TEST_P(FrontendRunTest, EachVirtualThreadKeepsItsOwnCallTree)
{
    if (!ready())
        return;
    if (jdk.find("java-17") != std::string::npos)
        GTEST_SKIP() << "no virtual threads in Java 17";
    const int threads = 2000;
    std::string out, program;
    ASSERT_NO_FATAL_FAILURE(runWithFrontend({"VirtualSleepers", std::to_string(threads)},
                                            {"cpu", "on", "session", EXAMPLES_DIR "/tiagent-session.xml", "1", "wait", "graph"}, &out,
                                            &program));
    ASSERT_NE(program.find("shared " + std::to_string(threads)), std::string::npos) << program;
    std::map<std::string, uint64_t> edges = graphEdges(out);
    const uint64_t n = threads;
    EXPECT_EQ(edges["VirtualSleepers$1.run -> VirtualSleepers.work"], n) << out;
    EXPECT_EQ(edges["VirtualSleepers.work -> VirtualSleepers.inSync"], n) << out;
    EXPECT_EQ(edges["VirtualSleepers.work -> VirtualSleepers.sleeper"], n) << out;
    EXPECT_EQ(edges["VirtualSleepers.work -> VirtualSleepers.parker"], n) << out;
    EXPECT_EQ(edges["VirtualSleepers.inSync -> java.lang.Thread.sleep"], n / 10) << out;
    EXPECT_EQ(edges["VirtualSleepers.sleeper -> java.lang.Thread.sleep"], n) << out;
    // The program's methods call each other only so; a virtual thread's tree
    // starts at the VM's frames below VirtualSleepers$1.run.
    const std::set<std::string> programEdges = {"VirtualSleepers.main -> VirtualSleepers$1.<init>",
                                                "VirtualSleepers$1.run -> VirtualSleepers.work",
                                                "VirtualSleepers.work -> VirtualSleepers.inSync",
                                                "VirtualSleepers.work -> VirtualSleepers.sleeper",
                                                "VirtualSleepers.work -> VirtualSleepers.parker"};
    for (const auto &edge : edges) {
        const std::string &name = edge.first;
        size_t arrow = name.find(" -> ");
        std::string caller = name.substr(0, arrow), callee = name.substr(arrow + 4);
        bool programCaller = caller.rfind("VirtualSleepers", 0) == 0, programCallee = callee.rfind("VirtualSleepers", 0) == 0;
        if (programCaller && programCallee) {
            EXPECT_EQ(programEdges.count(name), 1u) << name << "\n" << out;
        } else if (programCallee) {
            EXPECT_EQ(callee, "VirtualSleepers$1.run") << name << "\n" << out;
        }
    }
}

// Locks that go and locks made after them, under allocation recording: the
// id of a recorded object (its tag, which also names its monitor) goes to a
// later object once the first went. Each lock is contended once, the first
// hundred then collected, then a hundred new ones: every event names the
// lock its thread blocked on, and each lock has a row of its own.
TEST_P(FrontendRunTest, ALockMadeAfterOthersWentHasAMonitorRecordOfItsOwn)
{
    if (!ready())
        return;
    const int locks = 100;
    std::string out, program;
    ASSERT_NO_FATAL_FAILURE(runWithFrontend({"MonitorChurn", std::to_string(locks)}, monitorViewSteps({"alloc", "on"}), &out, &program));
    MonitorViews views;
    ASSERT_TRUE(readMonitorViews(out, &views)) << out;
    const std::string first = "MonitorChurn$FirstLock", second = "MonitorChurn$SecondLock";
    std::map<std::string, std::set<std::string>> monitorsOf; // by class, of the events
    std::map<std::string, int> eventsOf;
    int misnamed = 0;
    for (const MonitorEventLine &e : views.events) {
        bool firstThread = e.thread.rfind("first-", 0) == 0;
        if (!firstThread && e.thread.rfind("second-", 0) != 0)
            continue;
        misnamed += e.monitorClass != (firstThread ? first : second) || e.kind != "blocked" ? 1 : 0;
        monitorsOf[e.monitorClass].insert(e.monitor);
        eventsOf[e.monitorClass]++;
    }
    SCOPED_TRACE(program);
    EXPECT_EQ(misnamed, 0) << "events of one lock named as another: " << out;
    for (const std::string &lock : {first, second}) {
        SCOPED_TRACE(lock);
        EXPECT_EQ(eventsOf[lock], locks) << out;
        EXPECT_EQ(monitorsOf[lock].size(), static_cast<size_t>(locks)) << "a monitor of its own for each lock: " << out;
        EXPECT_EQ(views.byClass[lock], std::make_pair(locks, 0)) << out;
        int rows = 0;
        for (const std::string &monitor : monitorsOf[lock]) {
            rows += views.byMonitor[monitor] == std::make_pair(1, 0) && views.classOfMonitor[monitor] == lock ? 1 : 0;
        }
        EXPECT_EQ(rows, locks) << "each lock's row: its one blocked event: " << out;
    }
}

// Waits that end at the same moment: the threads of a program wait on one
// lock together, round after round, and their waits time out together.
// Each thread adds its wait to the lock's record as it ends; none is lost
// to another ending at the same moment. The truth is the program's own
// count: each of its threads waited a known number of times.
TEST_P(FrontendRunTest, WaitsThatEndTogetherAreAllCounted)
{
    if (!ready())
        return;
    const int threads = 64, rounds = 50;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(
        runWithFrontend({"MonitorWaits", std::to_string(threads), std::to_string(rounds)}, monitorViewSteps({}), &out));
    MonitorViews views;
    ASSERT_TRUE(readMonitorViews(out, &views)) << out;
    const std::string lock = "MonitorWaits$SharedLock";
    std::set<std::string> monitors;
    std::pair<int, int> events;
    for (const MonitorEventLine &e : views.events) {
        if (e.monitorClass != lock)
            continue;
        monitors.insert(e.monitor);
        (e.kind == "blocked" ? events.first : events.second)++;
    }
    ASSERT_EQ(monitors.size(), 1u) << out;
    EXPECT_EQ(events.second, threads * rounds) << "every wait is an event";
    EXPECT_EQ(views.byMonitor[*monitors.begin()], events) << "every event counted in the lock's usage";
    EXPECT_EQ(views.byClass[lock], events) << "and in its class's";
}

// CPU recording switched on while threads are blocked on a lock: the call
// trees start again, and the blocked events go on and end when the VM says
// they end, each one in the events view and in the usage of its lock.
TEST_P(FrontendRunTest, ThreadsBlockedWhenCpuRecordingStartsKeepTheirEvents)
{
    if (!ready())
        return;
    const int threads = 8;
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = agentJavaLine("", {PROBE_CLASSES, "MonitorHold", std::to_string(threads)});
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
    // The first wait ends at Enter: CPU recording goes on while they are blocked.
    std::vector<std::string> steps = monitorViewSteps({});
    steps.insert(std::find(steps.begin(), steps.end(), "wait") + 1, {"cpu", "on", "wait"});
    JvmProcess frontend(work.path, "frontend");
    ASSERT_TRUE(frontend.start(frontendLine(steps), tmp, tmp, false));
    ASSERT_TRUE(jvm.waitFor("blocked", true, 60)) << jvm.err() << frontend.out();
    ASSERT_TRUE(frontend.writeInput("\n"));
    ASSERT_TRUE(frontend.waitFor("reply to command 38", true, 60)) << frontend.out() << frontend.err();
    ASSERT_TRUE(jvm.writeInput("\n"));
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err() << frontend.out();
    jvm.closeInput();
    ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
    EXPECT_EQ(frontend.exitCode(), 0) << frontend.out() << frontend.err();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    std::string out = frontend.out();
    MonitorViews views;
    ASSERT_TRUE(readMonitorViews(out, &views)) << out;
    const std::string lock = "MonitorHold$HeldLock";
    std::set<std::string> blockedThreads;
    std::set<std::string> monitors;
    for (const MonitorEventLine &e : views.events) {
        if (e.monitorClass == lock && e.kind == "blocked" && e.thread.rfind("held-", 0) == 0) {
            blockedThreads.insert(e.thread);
            monitors.insert(e.monitor);
        }
    }
    EXPECT_EQ(blockedThreads.size(), static_cast<size_t>(threads)) << "each thread's blocked event: " << out;
    ASSERT_EQ(monitors.size(), 1u) << out;
    EXPECT_EQ(views.byMonitor[*monitors.begin()].first, threads) << out;
    EXPECT_EQ(views.byClass[lock].first, threads) << out;
}

// A monitor view with nothing to show says what is true of the agent's
// switch: recording is on and nothing was recorded yet, or it is off and
// the command that switches it on.
TEST_P(FrontendRunTest, EmptyMonitorViewsSayWhetherMonitorRecordingIsOn)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startDemo(jvm));
    JvmProcess frontend(work.path, "frontend");
    ASSERT_TRUE(frontend.start(frontendLine({"monitors", "on", "session",
                                EXAMPLES_DIR "/tiagent-session.xml", "1", "monitor-usage", "monitors", "monitors", "off",
                                "monitor-usage", "monitors"}),
                               tmp, tmp, false));
    ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
    EXPECT_EQ(frontend.exitCode(), 0) << frontend.out() << frontend.err();
    std::string out = frontend.out();
    size_t on = out.find("monitor usage by monitor ");
    ASSERT_NE(on, std::string::npos) << out;
    size_t off = out.find("monitor usage by monitor ", on + 1);
    ASSERT_NE(off, std::string::npos) << out;
    EXPECT_NE(out.substr(on, off - on).find("  none recorded (monitor recording is on)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  none (monitor recording is off; switch it on with: monitors on)\n", off), std::string::npos) << out;
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
}

// An empty allocation view says what is true of the agent's switch, as the
// monitor views do: with allocation recording on, a selection that nothing
// was recorded for (a class prefix no class has) is empty without sending the
// user to switch on what is on; once it is off, the view names the command.
TEST_P(FrontendRunTest, EmptyAllocationViewsSayWhetherAllocationRecordingIsOn)
{
    if (!ready())
        return;
    const std::string onNote = "  no allocation stacks recorded there (allocation recording is on)\n";
    const std::string offNote = "  no allocation stacks recorded there (the agent records where objects are allocated while allocation "
                                "recording is on: alloc on)\n";
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startDemo(jvm));
    JvmProcess frontend(work.path, "frontend");
    ASSERT_TRUE(frontend.start(frontendLine({"alloc", "on", "session", EXAMPLES_DIR "/tiagent-session.xml", "1", "alloctree",
                                "prefix=no.such.", "allochotspots", "prefix=no.such.", "alloc", "off", "alloctree",
                                "prefix=no.such.", "allochotspots", "prefix=no.such."}),
                               tmp, tmp, false));
    ASSERT_TRUE(frontend.waitExit(60)) << frontend.out() << frontend.err();
    EXPECT_EQ(frontend.exitCode(), 0) << frontend.out() << frontend.err();
    std::string out = frontend.out();
    // The second switch of allocation recording is the one that goes off.
    size_t off = out.find("reply to command 49 (", out.find("reply to command 49 (") + 1);
    ASSERT_NE(off, std::string::npos) << out;
    std::string whileOn = out.substr(0, off);
    std::string afterOff = out.substr(off);
    size_t note = whileOn.find(onNote);
    ASSERT_NE(note, std::string::npos) << out;
    EXPECT_NE(whileOn.find(onNote, note + 1), std::string::npos) << "the hot spots say it too: " << out;
    EXPECT_EQ(whileOn.find("alloc on)"), std::string::npos) << out;
    note = afterOff.find(offNote);
    ASSERT_NE(note, std::string::npos) << out;
    EXPECT_NE(afterOff.find(offNote, note + 1), std::string::npos) << "the hot spots say it too: " << out;
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
}

// MonitorRounds' arguments: how long main holds the lock once a thread is
// blocked on it, and how long each wait lasts; and what the blocked and
// waiting times are at least, on a busy machine too. The blocked time starts
// when the agent hears of the contention, which the VM tells it after it
// shows the thread BLOCKED to main: on a loaded machine more than 100 ms
// later, so the hold leaves a wide margin above the bound.
const char *const ROUND_HOLD_MS = "1000";
const char *const ROUND_WAIT_MS = "50";
const long long ROUND_HELD_US = 150000;
const long long ROUND_WAITED_US = 45000;

// A monitor usage row of `rows` by name; an empty row when there is none.
MonitorUsageRow usageRow(const std::vector<MonitorUsageRow> &rows, const std::string &name)
{
    for (const MonitorUsageRow &r : rows) {
        if (r.name == name)
            return r;
    }
    MonitorUsageRow none;
    none.name = name;
    return none;
}

std::string usageText(const std::vector<MonitorUsageRow> &rows)
{
    std::string text;
    for (const MonitorUsageRow &r : rows)
        text += r.name + ": blocked " + std::to_string(r.blockedCount) + " (" + std::to_string(r.blockedTime) + " us), waiting " +
                std::to_string(r.waitingCount) + " (" + std::to_string(r.waitingTime) + " us)\n";
    return text;
}

class MonitorSwitchTest : public FrontendRunTest {
protected:
    // MonitorRounds under the agent (`options` after its port and address),
    // its main running once `client` sent the example session; each round
    // then runs on its cue.
    void startRounds(JvmProcess &jvm, FrontendClient &client, const std::string &options = "")
    {
        std::vector<std::string> c = agentJavaLine(options, {PROBE_CLASSES, "MonitorRounds", ROUND_HOLD_MS, ROUND_WAIT_MS});
        ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
        ASSERT_NO_FATAL_FAILURE(connect(client));
        Reply reply;
        ASSERT_EQ(client.call(1, sessionRequest(exampleSession(), 1), &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err();
    }

    // Round `round` of MonitorRounds, played to its end.
    void playRound(JvmProcess &jvm, int round)
    {
        ASSERT_TRUE(jvm.writeInput("\n"));
        ASSERT_TRUE(jvm.waitFor("round " + std::to_string(round) + " done", true, 120)) << jvm.out() << jvm.err();
    }

    // Command 37 by `grouping`.
    void monitorUsage(FrontendClient &client, uint32_t grouping, std::vector<MonitorUsageRow> *rows)
    {
        Reply reply;
        ASSERT_EQ(client.call(37, MonitorView::usageRequest(grouping), &reply), FrontendClient::OK) << client.lastError();
        Registry registry;
        rows->clear();
        ASSERT_TRUE(MonitorView::readUsageReply(reply.body, client.idWidth(), &registry, rows));
    }

    // The front end goes after its commands: the agent stops and resets its
    // recording and waits for the next one, which `next` is.
    void reconnect(JvmProcess &jvm, FrontendClient &first, FrontendClient &next)
    {
        first.close();
        ASSERT_TRUE(jvm.waitFor("Orvane> Disconnected. Waiting for reconnection.", false, 60)) << jvm.err();
        ASSERT_NO_FATAL_FAILURE(connect(next));
    }

    void finish(JvmProcess &jvm, FrontendClient &client)
    {
        jvm.closeInput();
        client.close();
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    }

    // Round `round`'s two threads in the usage by thread: the blocked one
    // blocked on entering the lock for the time main held it, the waiter
    // waited twice.
    void expectRoundThreads(const std::vector<MonitorUsageRow> &byThread, int round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string suffix = std::to_string(round) + " [main]";
        MonitorUsageRow blocked = usageRow(byThread, "blocked-" + suffix);
        MonitorUsageRow waiter = usageRow(byThread, "waiter-" + suffix);
        EXPECT_GE(blocked.blockedCount, 1u) << usageText(byThread);
        EXPECT_GE(blocked.blockedTime, ROUND_HELD_US) << usageText(byThread);
        EXPECT_EQ(waiter.waitingCount, 2u) << usageText(byThread);
        EXPECT_GE(waiter.waitingTime, 2 * ROUND_WAITED_US) << usageText(byThread);
    }
};

// In a VM that waits for its front end thread profiling is on from the
// start, and with it the VM's monitor events: without a switch of the front
// end, a thread's blocked enter and its Object.wait calls count in its
// monitor usage. A front end that came after another finds thread profiling
// off until it asks for the agent's state, which switches it on again with
// the events.
TEST_P(MonitorSwitchTest, ThreadProfilingRecordsBlockedEntersAndWaitsWithoutAnotherSwitch)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    FrontendClient first(60000);
    ASSERT_NO_FATAL_FAILURE(startRounds(jvm, first));
    ASSERT_NO_FATAL_FAILURE(playRound(jvm, 1));
    std::vector<MonitorUsageRow> byThread;
    ASSERT_NO_FATAL_FAILURE(monitorUsage(first, MonitorView::BY_THREADS, &byThread));
    expectRoundThreads(byThread, 1);

    FrontendClient next(60000);
    ASSERT_NO_FATAL_FAILURE(reconnect(jvm, first, next));
    Reply reply;
    ASSERT_EQ(next.call(44, {0}, &reply), FrontendClient::OK) << next.lastError();
    ASSERT_NO_FATAL_FAILURE(playRound(jvm, 2));
    ASSERT_NO_FATAL_FAILURE(monitorUsage(next, MonitorView::BY_THREADS, &byThread));
    expectRoundThreads(byThread, 2);
    ASSERT_NO_FATAL_FAILURE(finish(jvm, next));
}

// Each round gives the lock one blocked enter and two waits. Monitor
// recording switched on again, here or by a later front end, starts its
// usage afresh: the lock's row counts the round since, not the ones before.
TEST_P(MonitorSwitchTest, MonitorRecordingOnAgainStartsItsUsageAfresh)
{
    if (!ready())
        return;
    const std::string lock = "MonitorRounds$RoundLock";
    const std::vector<uint8_t> monitorsOn = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    JvmProcess jvm(work.path, "jvm");
    FrontendClient first(60000);
    ASSERT_NO_FATAL_FAILURE(startRounds(jvm, first));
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
        FrontendClient &client = r.reconnect ? next : first;
        Reply reply;
        if (r.reconnect) {
            ASSERT_NO_FATAL_FAILURE(reconnect(jvm, first, next));
            ASSERT_EQ(next.call(44, {0}, &reply), FrontendClient::OK) << next.lastError();
        }
        for (const std::vector<uint8_t> &request : r.before)
            ASSERT_EQ(client.call(73, request, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_NO_FATAL_FAILURE(playRound(jvm, round));
        std::vector<MonitorUsageRow> byClass;
        ASSERT_NO_FATAL_FAILURE(monitorUsage(client, MonitorView::BY_CLASSES, &byClass));
        MonitorUsageRow row = usageRow(byClass, lock);
        EXPECT_EQ(row.blockedCount, 1u) << usageText(byClass);
        EXPECT_EQ(row.waitingCount, 2u) << usageText(byClass);
        EXPECT_GE(row.blockedTime, ROUND_HELD_US) << usageText(byClass);
    }
    ASSERT_NO_FATAL_FAILURE(finish(jvm, next));
}

// With disable-thread-profiling neither the thread profiling switch nor the
// monitor recording switch does anything: no blocked enter or wait is
// recorded, and the agent's state says monitor recording is off.
TEST_P(MonitorSwitchTest, DisabledThreadProfilingKeepsMonitorRecordingOff)
{
    if (!ready())
        return;
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startRounds(jvm, client, ",disable-thread-profiling"));
    ASSERT_TRUE(jvm.waitFor("Disabling thread profiling.", false, 120)) << jvm.err();
    Reply reply;
    ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_NO_FATAL_FAILURE(playRound(jvm, 1));
    std::vector<MonitorUsageRow> byClass, byThread;
    ASSERT_NO_FATAL_FAILURE(monitorUsage(client, MonitorView::BY_CLASSES, &byClass));
    EXPECT_EQ(usageRow(byClass, "MonitorRounds$RoundLock").blockedCount, 0u) << usageText(byClass);
    EXPECT_EQ(usageRow(byClass, "MonitorRounds$RoundLock").waitingCount, 0u) << usageText(byClass);
    ASSERT_NO_FATAL_FAILURE(monitorUsage(client, MonitorView::BY_THREADS, &byThread));
    EXPECT_EQ(usageRow(byThread, "blocked-1 [main]").blockedCount, 0u) << usageText(byThread);
    EXPECT_EQ(usageRow(byThread, "waiter-1 [main]").waitingCount, 0u) << usageText(byThread);
    Registry registry;
    VmStateReply state;
    ASSERT_NO_FATAL_FAILURE(vmState(client, &registry, &state));
    EXPECT_EQ(state.switches[2], 0) << "monitor recording";
    ASSERT_NO_FATAL_FAILURE(finish(jvm, client));
}

INSTANTIATE_TEST_SUITE_P(Jdks, FrontendRunTest, testing::ValuesIn(JDKS), jdkTestName);
INSTANTIATE_TEST_SUITE_P(Jdks, MonitorSwitchTest, testing::ValuesIn(JDKS), jdkTestName);
INSTANTIATE_TEST_SUITE_P(Jdks, StatePollTest, testing::ValuesIn(JDKS), jdkTestName);

} // namespace
