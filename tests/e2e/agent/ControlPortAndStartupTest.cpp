// tiagent as a careful user finds it, in each JDK: the session
// configuration's start-up switches read from the configuration file, the
// control port's address, port and handshake limit, two front ends at once, a
// second load into the same VM, and a program whose output stays its own.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "CallTreeView.h"
#include "ViewPaths.h"
#include "FrontendClient.h"
#include "JdkTest.h"
#include "JvmProcess.h"
#include "Registry.h"

using namespace jvmtest;

namespace {

const char *const FILTERS = "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"javax.\"/>"
                            "<filter type=\"exclusive\" name=\"sun.\"/><filter type=\"exclusive\" name=\"com.sun.\"/>"
                            "<filter type=\"exclusive\" name=\"jdk.\"/>";

// Session 5: dynamic instrumentation of the program's classes, elapsed time,
// with the given attributes of the session element.
std::string sessionXml(const std::string &attributes)
{
    return "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\" " + attributes + ">" + FILTERS + "</session></config>";
}

using jvmtest::callsByMethod;

// The agent's lines that follow the given one.
std::vector<std::string> agentLinesAfter(const std::string &err, const std::string &line)
{
    std::vector<std::string> all = agentLines(err);
    auto at = std::find(all.begin(), all.end(), line);
    return at == all.end() ? std::vector<std::string>() : std::vector<std::string>(at + 1, all.end());
}

// Lines of standard error that the agent did not write.
std::vector<std::string> foreignLines(const std::string &err)
{
    std::vector<std::string> out;
    for (const std::string &l : lines(err)) {
        if (l.rfind("Orvane> ", 0) != 0)
            out.push_back(l);
    }
    return out;
}

// A raw loopback connection, for clients that misbehave; with a
// `receiveBuffer` above 0, one that holds few unread bytes.
int rawConnect(int port, int receiveBuffer = 0)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && receiveBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

// Up to `n` bytes that arrive within `ms`.
std::vector<uint8_t> readWithin(int s, size_t n, int ms)
{
    std::vector<uint8_t> got;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p = {s, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        uint8_t buffer[64];
        ssize_t r = recv(s, buffer, std::min(sizeof buffer, n - got.size()), 0);
        if (r <= 0)
            break;
        got.insert(got.end(), buffer, buffer + r);
    }
    return got;
}

// The local addresses (hex as /proc/net/tcp and tcp6 write them) on which
// sockets of this network namespace listen on `port`.
std::vector<std::string> listeningAddresses(int port)
{
    char portHex[8];
    snprintf(portHex, sizeof portHex, "%04X", port);
    std::vector<std::string> found;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::vector<std::string> rows = lines(readFile(table));
        for (size_t i = 1; i < rows.size(); i++) {
            std::istringstream row(rows[i]);
            std::string slot, local, remote, state;
            row >> slot >> local >> remote >> state;
            size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex)
                found.push_back(local.substr(0, colon));
        }
    }
    return found;
}

// Whether a connection to `address`:`port` (IPv4) is accepted.
bool canConnectTo(const char *address, int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (s >= 0)
        close(s);
    return ok;
}

const std::vector<uint8_t> CLIENT_HELLO = {0, 0, 0, 31, 0, 0, 0, 0};
const std::vector<uint8_t> AGENT_HELLO = {0xCA, 0xFE, 0xD0, 0x0D, 0, 2, '3', '6'};

class ControlPortAndStartupTest : public JdkTest {
protected:
    void SetUp() override
    {
        JdkTest::SetUp();
        if (!ready())
            return;
        ASSERT_NE(held.port, 0);
        port = held.port;
    }

    std::vector<std::string> java(const std::string &options, const std::vector<std::string> &program)
    {
        std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData", std::string("-agentpath:") + TIAGENT_PATH + "=" + options,
                                      "-cp", INSTR_CLASSES};
        c.insert(c.end(), program.begin(), program.end());
        return c;
    }

    std::string configFile(const std::string &xml)
    {
        std::string path = work / "config.xml";
        std::ofstream(path) << xml;
        return path;
    }

    std::string listenOptions() const { return "port=" + std::to_string(port) + ",address=127.0.0.1"; }

    // Connects a front end to the agent's port. The agent names its address
    // just before it listens: a refused connection is tried again for a while.
    void connect(FrontendClient &client)
    {
        std::string error;
        for (int attempt = 0; attempt < 100; attempt++) {
            error = client.connect("127.0.0.1", static_cast<uint16_t>(port));
            if (error.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(error, "");
        ASSERT_EQ(client.handshake(), "");
    }

    // Command 59: CPU recording, allocation recording and the triggers' switch.
    void readSwitches(FrontendClient &client, bool *cpu, bool *alloc, bool *triggers)
    {
        Reply reply;
        ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_GE(reply.body.size(), 9u);
        *cpu = reply.body[4] != 0;
        *alloc = reply.body[5] != 0;
        *triggers = reply.body[8] != 0;
    }

    // The program's calls as the call tree holds them; empty when nothing was recorded.
    std::map<std::string, uint64_t> recordedCalls(FrontendClient &client)
    {
        Reply reply;
        Registry registry;
        CallTreeReply tree;
        EXPECT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, 1, 100000, 0), &reply), FrontendClient::OK) << client.lastError();
        EXPECT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, &tree));
        if (tree.root == nullptr)
            return {};
        return callsByMethod(*tree.root, registry);
    }

    // A raw client that has said hello and been greeted; -1 when the agent did not greet it.
    int greetedClient(int receiveBuffer = 0)
    {
        int s = rawConnect(port, receiveBuffer);
        if (s < 0)
            return -1;
        if (write(s, CLIENT_HELLO.data(), CLIENT_HELLO.size()) != static_cast<ssize_t>(CLIENT_HELLO.size()) ||
            readWithin(s, AGENT_HELLO.size(), 60000) != AGENT_HELLO) {
            close(s);
            return -1;
        }
        return s;
    }

    // Starts the paused program with the agent listening, and waits until it listens.
    void startPausedWork(JvmProcess &jvm)
    {
        ASSERT_TRUE(jvm.start(java(listenOptions(), {"instrprog.PausedWork"}), tmp, tmp, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
    }

    // How often the agent has printed `line`, once it has printed it `expected`
    // times or after 60 s.
    long agentLineCount(JvmProcess &jvm, const std::string &line, long expected)
    {
        Clock::time_point end = Clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::vector<std::string> all = agentLines(jvm.err());
            long seen = std::count(all.begin(), all.end(), line);
            if (seen >= expected || Clock::now() >= end)
                return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Lets the paused program finish its work and checks that it ends well.
    void endPausedWork(JvmProcess &jvm)
    {
        jvm.writeInput("\n");
        ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err();
        jvm.closeInput();
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    }

    void finish(JvmProcess &jvm, FrontendClient &client)
    {
        jvm.closeInput();
        client.close();
        EXPECT_TRUE(jvm.waitExit(60)) << jvm.err();
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    }

    PortReservation held;
    int port = 0;
};

// With the configuration read from the file at start-up (nowait), each
// start-up switch of the session acts before main runs: the first front end
// reads a tree recorded from the start, with exact counts, or none at all.
TEST_P(ControlPortAndStartupTest, StartupSwitchesOfTheConfigurationFileAct)
{
    struct Case {
        const char *name;
        const char *attributes;
        bool cpu;
        bool alloc;
        bool triggers;
    };
    const Case cases[] = {
        {"everything on", "recordCPUOnStartup=\"true\" recordAllocOnStartup=\"true\" enableTriggersOnStartup=\"true\"", true, true, true},
        {"everything off", "recordCPUOnStartup=\"false\" recordAllocOnStartup=\"false\" enableTriggersOnStartup=\"false\"", false, false,
         false},
        {"attributes absent", "", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string config = configFile(sessionXml(c.attributes));
        JvmProcess jvm(work.path, std::string("jvm-") + std::to_string(&c - cases));
        ASSERT_TRUE(jvm.start(java("nowait,config=" + config + ",id=5," + listenOptions(), {"instrprog.InstrumentedProgram"}), tmp, tmp,
                              canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err() << jvm.out();
        ASSERT_TRUE(jvm.waitFor("Orvane> Using address 127.0.0.1.", false, 120)) << jvm.err();
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(connect(client));
        // The tree first: the state reply hands out the method descriptions.
        std::map<std::string, uint64_t> calls = recordedCalls(client);
        bool cpu = false, alloc = false, triggers = false;
        ASSERT_NO_FATAL_FAILURE(readSwitches(client, &cpu, &alloc, &triggers));
        EXPECT_EQ(cpu, c.cpu);
        EXPECT_EQ(alloc, c.alloc);
        EXPECT_EQ(triggers, c.triggers);
        if (c.cpu) {
            EXPECT_EQ(calls["instrprog.InstrumentedProgram.main"], 1u);
            EXPECT_EQ(calls["instrprog.Recursion.fib"], 1973u) << "every call since start-up";
        } else {
            EXPECT_TRUE(calls.empty()) << "nothing recorded until the front end asks";
            // The front end's configuration applies its switches too.
            Reply reply;
            ASSERT_EQ(client.call(1, setParameters(sessionXml("recordCPUOnStartup=\"true\" enableTriggersOnStartup=\"true\"")), &reply),
                      FrontendClient::OK)
                << client.lastError();
            ASSERT_NO_FATAL_FAILURE(readSwitches(client, &cpu, &alloc, &triggers));
            EXPECT_TRUE(cpu);
            EXPECT_TRUE(triggers) << "the new configuration's triggers are on again";
        }
        finish(jvm, client);
    }
}

// An address that does not convert or names no interface of this machine,
// and any numeric option that is not a number in its range, listen nowhere:
// a waiting VM ends as it does for a taken port, a nowait VM runs on without
// a port. The lines say which option and why.
TEST_P(ControlPortAndStartupTest, BadAddressesAndPortsListenNowhere)
{
    const std::string p = std::to_string(port);
    struct Case {
        std::string options;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"port=" + p + ",address=999.1.1.1",
         {"Orvane> Using address 999.1.1.1.",
          "Orvane> ERROR: Could not convert address 999.1.1.1 of option address=: not an IPv4 or IPv6 address."}},
        {"port=" + p + ",address=192.0.2.1",
         {"Orvane> Using address 192.0.2.1.",
          "Orvane> ERROR: Could not bind socket to address 192.0.2.1 port " + p + ": Cannot assign requested address."}},
        {"port=abc,address=127.0.0.1",
         {"Orvane> ERROR: Option port=abc refused: not a number from 1 to 65535.", "Orvane> ERROR: Could not listen: no valid port."}},
        // Every numeric option follows the same rule as port=.
        {"port=" + p + ",stack=abc,address=127.0.0.1",
         {"Orvane> ERROR: Option stack=abc refused: not a number from 1 to 1000000.", "Orvane> ERROR: Could not listen: no valid port."}},
        {"port=" + p + ",samplingstack=0,address=127.0.0.1",
         {"Orvane> ERROR: Option samplingstack=0 refused: not a number from 1 to 1000000.",
          "Orvane> ERROR: Could not listen: no valid port."}},
        {"port=" + p + ",id=abc,address=127.0.0.1",
         {"Orvane> ERROR: Option id=abc refused: not a number from 1 to 2147483647.", "Orvane> ERROR: Could not listen: no valid port."}},
    };
    for (bool nowait : {false, true}) {
        for (const Case &c : cases) {
            std::string options = (nowait ? "nowait," : "") + c.options;
            SCOPED_TRACE(options);
            JvmProcess jvm(work.path, std::string(nowait ? "nowait-" : "wait-") + std::to_string(&c - cases));
            ASSERT_TRUE(jvm.start(java(options, {"instrprog.PausedWork"}), tmp, tmp, canIsolateTmp()));
            std::vector<std::string> lines = c.lines;
            if (!nowait) {
                ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
                EXPECT_EQ(jvm.exitCode(), 1) << jvm.err();
                EXPECT_EQ(jvm.out().find("ready"), std::string::npos) << "main never ran";
                EXPECT_EQ(jvm.err().find("Waiting for a connection"), std::string::npos) << "nothing to wait for";
            } else {
                ASSERT_TRUE(jvm.waitFor("ready", true, 60)) << jvm.err();
                ASSERT_TRUE(jvm.waitFor(c.lines.back(), false, 120)) << jvm.err();
                EXPECT_FALSE(canConnect(port));
                jvm.writeInput("\n");
                ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err();
                jvm.closeInput();
                ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
                EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
            }
            std::vector<std::string> all = agentLines(jvm.err());
            for (const std::string &l : lines)
                EXPECT_NE(std::find(all.begin(), all.end(), l), all.end()) << l << "\n" << jvm.err();
        }
    }
}

// Without address= the agent listens on loopback only and says so; an empty
// address= is refused like any address that does not convert: a waiting VM
// ends, a nowait VM runs on without a port. Nothing ever listens on every
// interface unless asked for by name.
TEST_P(ControlPortAndStartupTest, WithoutAnAddressOnlyLoopbackListens)
{
    const std::string p = std::to_string(port);
    {
        JvmProcess jvm(work.path, "missing");
        ASSERT_TRUE(jvm.start(java("nowait,port=" + p, {"instrprog.PausedWork"}), tmp, tmp, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("Orvane> Using address 127.0.0.1.", false, 60)) << jvm.err();
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(connect(client));
        EXPECT_EQ(listeningAddresses(port), std::vector<std::string>{"0100007F"}) << "127.0.0.1 and nothing else";
        EXPECT_FALSE(canConnectTo("127.0.0.2", port)) << "not even another loopback address";
        EXPECT_EQ(std::string(jvm.err()).find("WARNING"), std::string::npos) << jvm.err();
        jvm.writeInput("\n");
        ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err();
        finish(jvm, client);
    }
    const std::string refusal = "Orvane> ERROR: Option address= refused: no address given.";
    for (bool nowait : {false, true}) {
        SCOPED_TRACE(nowait ? "nowait" : "waiting");
        JvmProcess jvm(work.path, nowait ? "empty-nowait" : "empty-wait");
        ASSERT_TRUE(jvm.start(java(std::string(nowait ? "nowait," : "") + "port=" + p + ",address=", {"instrprog.PausedWork"}), tmp, tmp,
                              canIsolateTmp()));
        if (!nowait) {
            ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
            EXPECT_EQ(jvm.exitCode(), 1) << jvm.err();
            EXPECT_EQ(jvm.out().find("ready"), std::string::npos) << "main never ran";
        } else {
            ASSERT_TRUE(jvm.waitFor("ready", true, 60)) << jvm.err();
            ASSERT_TRUE(jvm.waitFor(refusal, false, 120)) << jvm.err();
            EXPECT_EQ(listeningAddresses(port), std::vector<std::string>()) << "nothing listens on the port";
            EXPECT_FALSE(canConnect(port));
            jvm.writeInput("\n");
            ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err();
            jvm.closeInput();
            ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
            EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
        }
        std::vector<std::string> all = agentLines(jvm.err());
        EXPECT_NE(std::find(all.begin(), all.end(), refusal), all.end()) << jvm.err();
    }
}

// localhost is a name that resolves to loopback; a taken port's bind failure
// names the address, the port and the reason.
TEST_P(ControlPortAndStartupTest, LocalhostListensOnLoopbackAndATakenPortSaysWhy)
{
    {
        JvmProcess jvm(work.path, "jvm");
        ASSERT_TRUE(jvm.start(java("nowait,port=" + std::to_string(port) + ",address=localhost", {"instrprog.PausedWork"}), tmp, tmp,
                              canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("Orvane> Using address localhost.", false, 60)) << jvm.err();
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(connect(client));
        jvm.writeInput("\n");
        ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err();
        finish(jvm, client);
    }
    ASSERT_EQ(listen(held.fd, 1), 0) << "the test takes its own port";
    JvmProcess jvm(work.path, "taken");
    ASSERT_TRUE(jvm.start(java(listenOptions(), {"instrprog.PausedWork"}), tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 1);
    std::vector<std::string> all = agentLines(jvm.err());
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "Orvane> ERROR: Could not bind socket to address 127.0.0.1 port " + std::to_string(port) + ": Address already in use."),
              all.end())
        << jvm.err();
}

// A connection that says nothing keeps no front end waiting and is closed
// after the handshake's limit once no front end is served; while one front
// end is connected the next one waits in the queue and is greeted once the
// first has gone.
TEST_P(ControlPortAndStartupTest, IdleConnectionsAreClosedAndFrontEndsQueue)
{
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startPausedWork(jvm));

    int idle = rawConnect(port);
    ASSERT_GE(idle, 0);
    FrontendClient first(60000);
    ASSERT_NO_FATAL_FAILURE(connect(first));
    Reply reply;
    ASSERT_EQ(first.call(1, {0}, &reply), FrontendClient::OK) << first.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 60)) << jvm.err();

    // A second front end while the first is connected: queued, not refused, not lost.
    int second = rawConnect(port);
    ASSERT_GE(second, 0);
    ASSERT_EQ(write(second, CLIENT_HELLO.data(), CLIENT_HELLO.size()), static_cast<ssize_t>(CLIENT_HELLO.size()));
    EXPECT_TRUE(readWithin(second, 1, 500).empty()) << "nothing while the first is served";
    first.close();
    EXPECT_EQ(readWithin(second, AGENT_HELLO.size(), 20000), AGENT_HELLO);
    const std::vector<uint8_t> confirm = {0xCA, 0xFE, 0xD0, 0x0D, 0, 0, 0, 2, 0, 0, 0, 9};
    ASSERT_EQ(write(second, confirm.data(), confirm.size()), static_cast<ssize_t>(confirm.size()));
    std::vector<uint8_t> header = readWithin(second, 24, 20000);
    ASSERT_EQ(header.size(), 24u) << "command 2 is answered";
    EXPECT_EQ(std::vector<uint8_t>(header.begin() + 8, header.begin() + 12), (std::vector<uint8_t>{0, 0, 0, 2}));
    EXPECT_EQ(std::vector<uint8_t>(header.begin() + 20, header.begin() + 24), (std::vector<uint8_t>{0, 0, 0, 9}));
    close(second);
    ASSERT_TRUE(jvm.waitFor("Orvane> ERROR: A client did not complete the handshake within 5000 ms; connection closed.", false, 60))
        << jvm.err();
    EXPECT_TRUE(readWithin(idle, 1, 1000).empty()) << "closed without a word";
    close(idle);
    ASSERT_NO_FATAL_FAILURE(endPausedWork(jvm));
}

// Front ends that queue while one is served are served in the order they
// came: of three clients greeted at once, the first confirms and is served;
// the second and the third confirm and send a request while it is, and are
// answered in that order, the third only once the second has gone.
TEST_P(ControlPortAndStartupTest, QueuedFrontEndsAreServedInTheOrderTheyCame)
{
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startPausedWork(jvm));

    std::vector<int> clients;
    for (int i = 0; i < 3; i++) {
        clients.push_back(greetedClient());
        ASSERT_GE(clients.back(), 0);
    }
    // Each confirms and asks for the ID width (command 2) as request 5, 6 or 7,
    // whose reply is its 24-byte header, 4 bytes of width and the ID.
    auto confirmAndAsk = [&](size_t i) {
        const std::vector<uint8_t> request = {0xCA, 0xFE, 0xD0, 0x0D, 0, 0, 0, 2, 0, 0, 0, static_cast<uint8_t>(5 + i)};
        return write(clients[i], request.data(), request.size()) == static_cast<ssize_t>(request.size());
    };
    auto answered = [&](size_t i, int ms) {
        std::vector<uint8_t> header = readWithin(clients[i], 24, ms);
        std::vector<uint8_t> width = readWithin(clients[i], 4, ms);
        if (header.size() != 24 || header[23] != 5 + i || width.size() != 4)
            return false;
        return readWithin(clients[i], width[3], ms).size() == width[3];
    };
    ASSERT_TRUE(confirmAndAsk(0));
    ASSERT_TRUE(answered(0, 60000)) << "the first is served";
    ASSERT_TRUE(confirmAndAsk(1));
    ASSERT_TRUE(confirmAndAsk(2));
    close(clients[0]);

    EXPECT_TRUE(answered(1, 60000)) << "the second is served once the first has gone";
    EXPECT_TRUE(readWithin(clients[2], 1, 1000).empty()) << "the third waits while the second is served";
    close(clients[1]);
    EXPECT_TRUE(answered(2, 60000)) << "then the third";
    close(clients[2]);

    ASSERT_NO_FATAL_FAILURE(endPausedWork(jvm));
}

// A client that closes before its handshake is complete said nothing wrong:
// a front end that gave up while it waited in the queue (greeted or not) is
// noted in a plain line, not taken for another application, and the next
// front end is served.
TEST_P(ControlPortAndStartupTest, AFrontEndThatGivesUpInTheQueueIsNoStranger)
{
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startPausedWork(jvm));

    int served = greetedClient();
    ASSERT_GE(served, 0);
    int greeted = greetedClient();
    ASSERT_GE(greeted, 0);
    int silent = rawConnect(port);
    ASSERT_GE(silent, 0);
    const std::vector<uint8_t> request = {0xCA, 0xFE, 0xD0, 0x0D, 0, 0, 0, 2, 0, 0, 0, 5};
    ASSERT_EQ(write(served, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(readWithin(served, 24, 60000).size(), 24u) << "the first is served";
    // Both give up while it is.
    close(greeted);
    close(silent);
    close(served);

    FrontendClient next(60000);
    ASSERT_NO_FATAL_FAILURE(connect(next));
    Reply reply;
    ASSERT_EQ(next.call(2, {}, &reply), FrontendClient::OK) << next.lastError();
    next.close();
    const std::string gone = "Orvane> A client closed its connection before completing the handshake.";
    EXPECT_EQ(agentLineCount(jvm, gone, 2), 2) << jvm.err();
    EXPECT_EQ(jvm.err().find("another application"), std::string::npos) << jvm.err();
    EXPECT_EQ(jvm.err().find("Orvane> ERROR"), std::string::npos) << jvm.err();

    ASSERT_NO_FATAL_FAILURE(endPausedWork(jvm));
}

// Ten connections that say nothing and a client that stops in the middle of
// its first request keep a front end out no longer than the request's limit:
// the front end, which gives up after 10 s, is served.
TEST_P(ControlPortAndStartupTest, TenIdleClientsAndAHalfSentRequestKeepNoFrontEndOut)
{
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startPausedWork(jvm));

    int halfSent = greetedClient();
    ASSERT_GE(halfSent, 0);
    const std::vector<uint8_t> confirmAndPart = {0xCA, 0xFE, 0xD0, 0x0D, 0, 0, 0, 2, 0};
    ASSERT_EQ(write(halfSent, confirmAndPart.data(), confirmAndPart.size()), static_cast<ssize_t>(confirmAndPart.size()));
    std::vector<int> idle;
    for (int i = 0; i < 10; i++) {
        idle.push_back(rawConnect(port));
        ASSERT_GE(idle.back(), 0);
    }

    FrontendClient client(10000);
    Clock::time_point before = Clock::now();
    ASSERT_NO_FATAL_FAILURE(connect(client));
    Reply reply;
    ASSERT_EQ(client.call(1, {0}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10)) << "within the front end's patience";
    EXPECT_NE(jvm.err().find("Orvane> ERROR: Nothing of an incomplete request arrived for 5000 ms; connection closed."),
              std::string::npos)
        << jvm.err();
    EXPECT_TRUE(readWithin(halfSent, 1, 1000).empty()) << "closed";
    close(halfSent);

    // Once the front end has gone, each idle connection is closed at the handshake's limit.
    client.close();
    const std::string limit = "Orvane> ERROR: A client did not complete the handshake within 5000 ms; connection closed.";
    EXPECT_EQ(agentLineCount(jvm, limit, 10), 10) << jvm.err();
    for (int s : idle) {
        EXPECT_TRUE(readWithin(s, 1, 1000).empty());
        close(s);
    }
    ASSERT_NO_FATAL_FAILURE(endPausedWork(jvm));
}

// A front end that is still sending is not cut off, however long its request
// takes in all (a large one on a busy machine): a request whose pieces come a
// second apart over seven seconds, more than the agent's five-second limit
// for a pause, is answered, and the connection stays in step.
TEST_P(ControlPortAndStartupTest, AFrontEndStillSendingItsRequestIsNotCutOff)
{
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startPausedWork(jvm));
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connect(client));

    // An unknown command: its reply is empty.
    Request request;
    request.command = 99;
    request.requestId = 7;
    request.payload.assign(60000, 0x5A);
    std::vector<uint8_t> bytes = FrontendClient::encodeRequest(request);
    const size_t pieces = 8;
    Clock::time_point first = Clock::now();
    for (size_t i = 0; i < pieces; i++) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        size_t from = bytes.size() * i / pieces, to = bytes.size() * (i + 1) / pieces;
        ASSERT_EQ(client.sendRaw(bytes.data() + from, to - from), "") << "piece " << i << "\n" << jvm.err();
    }
    EXPECT_GT(Clock::now() - first, std::chrono::seconds(7));
    // The acknowledgements of the sizes and of the CRC, the reply header and the end marker.
    std::vector<uint8_t> answer(2 + 24 + 8);
    ASSERT_EQ(client.readRaw(answer.data(), answer.size()), "") << jvm.err();
    EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.begin() + 2), (std::vector<uint8_t>{0, 0})) << "sizes and CRC good";
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 2 + 8, answer.begin() + 2 + 12), (std::vector<uint8_t>{0, 0, 0, 99}));
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 2 + 20, answer.begin() + 2 + 24), (std::vector<uint8_t>{0, 0, 0, 7}));
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 26, answer.end()),
              (std::vector<uint8_t>{0xBC, 0xC0, 0x89, 0x30, 0x77, 0x71, 0x17, 0xFA}));
    Reply reply;
    ASSERT_EQ(client.call(1, {0}, &reply), FrontendClient::OK) << client.lastError() << "\n" << jvm.err();
    EXPECT_EQ(jvm.err().find("incomplete request"), std::string::npos) << jvm.err();
    client.close();
    ASSERT_NO_FATAL_FAILURE(endPausedWork(jvm));
}

// A front end that sends requests and reads none of the replies keeps the
// program waiting no longer than the limit of a silent peer. The load
// information lists every loaded class under the class lock, which the
// program's class loading and, with allocation recording on, its allocations
// need too: a reply that cannot go out there held them for as long as the
// front end stayed connected. 4,000 of the JDK's classes (all of them take
// minutes on a busy machine with allocation recording on).
TEST_P(ControlPortAndStartupTest, AFrontEndThatReadsNoRepliesDoesNotHoldTheProgram)
{
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> command = {jdk + "/bin/java", "-XX:-UsePerfData", std::string("-agentpath:") + TIAGENT_PATH + "=" + listenOptions(),
                                        "-cp", PROBE_CLASSES, "ClassLoadAlloc", "2", "4000"};
    ASSERT_TRUE(jvm.start(command, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();

    int deaf = greetedClient(4096);
    ASSERT_GE(deaf, 0);
    std::vector<uint8_t> requests = {0xCA, 0xFE, 0xD0, 0x0D};
    // Allocation recording on, the session started, then load information
    // again and again.
    std::vector<Request> sent = {{49, 1, {1, 0, 0, 0, 0}}, {1, 2, {0}}};
    for (uint32_t id = 3; id < 2000; id++)
        sent.push_back({77, id, {}});
    for (const Request &r : sent) {
        std::vector<uint8_t> bytes = FrontendClient::encodeRequest(r);
        requests.insert(requests.end(), bytes.begin(), bytes.end());
    }
    // As much as the connection takes: the agent stops reading once it cannot answer.
    size_t done = 0;
    while (done < requests.size()) {
        ssize_t n = send(deaf, requests.data() + done, requests.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ASSERT_GT(done, 200u) << "the session request went out";

    ASSERT_TRUE(jvm.waitFor("done", true, 180)) << "the program ran while the front end read nothing\n" << jvm.err();
    ASSERT_TRUE(jvm.waitFor("Orvane> ERROR: The front end took nothing of a reply for 5000 ms; connection closed.", false, 60))
        << jvm.err();
    ASSERT_TRUE(jvm.waitFor("Orvane> Disconnected. Waiting for reconnection.", false, 60)) << jvm.err();
    close(deaf);

    FrontendClient next(60000);
    ASSERT_NO_FATAL_FAILURE(connect(next));
    Reply reply;
    ASSERT_EQ(next.call(1, {0}, &reply), FrontendClient::OK) << next.lastError() << "\n" << jvm.err();
    next.close();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

// A command 1 without its configuration flag, or with a flag other than 0
// (no configuration) and 1 (a configuration follows), applies nothing and
// says so in a line; the front end is answered and goes on.
TEST_P(ControlPortAndStartupTest, AMalformedCommandOneIsNamedInALine)
{
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startPausedWork(jvm));
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connect(client));
    struct Case {
        std::vector<uint8_t> payload;
        std::string line;
    };
    const Case cases[] = {
        {{}, "Orvane> ERROR: Command 1 without its configuration flag; no configuration is applied."},
        {{7}, "Orvane> ERROR: Command 1 with configuration flag 7 (0 or 1 expected); no configuration is applied."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Reply reply;
        ASSERT_EQ(client.call(1, c.payload, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(jvm.waitFor(c.line, false, 120)) << jvm.err();
    }
    std::vector<std::string> all = agentLines(jvm.err());
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string &l) { return l.find("Command 1") != std::string::npos; }), 2)
        << jvm.err();
    Reply reply;
    ASSERT_EQ(client.call(1, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 60)) << jvm.err();
    jvm.writeInput("\n");
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err();
    finish(jvm, client);
}

// A second load of the agent into a VM where it runs says so in one line and
// changes nothing: no second port, no second set of hooks.
TEST_P(ControlPortAndStartupTest, ASecondLoadChangesNothing)
{
    if (!canIsolateTmp())
        GTEST_SKIP() << "attaching needs a private /tmp (root and unshare)";
    PortReservation secondPort;
    ASSERT_NE(secondPort.port, 0);
    std::string config = configFile(sessionXml("recordCPUOnStartup=\"true\""));
    JvmProcess jvm(work.path, "jvm");
    ASSERT_TRUE(jvm.start(java("nowait,config=" + config + ",id=5," + listenOptions(), {"instrprog.PausedWork"}), tmp, tmp, true));
    ASSERT_TRUE(jvm.waitFor("ready", true, 60)) << jvm.err();
    ASSERT_TRUE(jvm.waitFor("Orvane> Using address 127.0.0.1.", false, 120)) << jvm.err();
    const std::string before = "Orvane> Using address 127.0.0.1.";
    JvmProcess jcmd(work.path, "jcmd");
    ASSERT_TRUE(jcmd.start(jcmdAgentLoad(jdk, jvm.getPid(), TIAGENT_PATH, "nowait,port=" + std::to_string(secondPort.port) + ",address=127.0.0.1"),
                           tmp, tmp, false));
    ASSERT_TRUE(jcmd.waitExit(60));
    EXPECT_EQ(jcmd.exitCode(), 0) << jcmd.out() << jcmd.err();
    EXPECT_EQ(agentLinesAfter(jvm.err(), before),
              (std::vector<std::string>{"Orvane> The agent is already running in this VM; this load changes nothing."}));
    EXPECT_FALSE(canConnect(secondPort.port)) << "no second port";

    jvm.writeInput("\n");
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err();
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(connect(client));
    std::map<std::string, uint64_t> calls = recordedCalls(client);
    EXPECT_EQ(calls["instrprog.PausedWork.main"], 1u) << "main is not nested in itself";
    EXPECT_EQ(calls["instrprog.PausedWork.fib"], 177u) << "each call counted once";
    finish(jvm, client);
}

// With instrument-jre the JDK's classes are rewritten too: the program's
// output is what it is without the agent, and standard error holds only the
// agent's own lines.
TEST_P(ControlPortAndStartupTest, TheProgramsOutputStaysItsOwn)
{
    const std::vector<std::string> program = {"instrprog.InstrumentedProgram"};
    JvmProcess plain(work.path, "plain");
    std::vector<std::string> command = {jdk + "/bin/java", "-XX:-UsePerfData", "-cp", INSTR_CLASSES, program[0]};
    ASSERT_TRUE(plain.start(command, tmp, tmp, canIsolateTmp()));
    plain.closeInput();
    ASSERT_TRUE(plain.waitExit(60)) << plain.err();
    std::string expected = plain.out();
    ASSERT_NE(expected.find("done"), std::string::npos);

    // java.lang stays unfiltered: its natives include intrinsic candidates.
    std::string config = configFile("<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\" recordCPUOnStartup=\"true\">"
                                    "<filter type=\"exclusive\" name=\"sun.\"/><filter type=\"exclusive\" name=\"jdk.\"/>"
                                    "<filter type=\"exclusive\" name=\"com.sun.\"/></session></config>");
    JvmProcess jvm(work.path, "jvm");
    ASSERT_TRUE(jvm.start(java("nowait,instrument-jre,config=" + config + ",id=5," + listenOptions(), program), tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), expected);
    EXPECT_EQ(foreignLines(jvm.err()), std::vector<std::string>()) << jvm.err();
}

INSTANTIATE_TEST_SUITE_P(Jdks, ControlPortAndStartupTest, testing::ValuesIn(JDKS), jdkTestName);

} // namespace
