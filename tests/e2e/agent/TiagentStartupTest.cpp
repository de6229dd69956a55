#include <algorithm>
// tiagent loaded into real JVMs: start-up lines, the archive on the boot class
// path, options, ORVANE_JVMTI, offline and nowait, attach through jcmd.
#include <gtest/gtest.h>

#include "JdkTest.h"
#include "JvmProcess.h"
#include "VmEndLog.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using namespace jvmtest;

std::string jarCrc()
{
    std::string bytes = readFile(AGENT_JAR);
    std::stringstream s;
    s << std::hex << crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size()));
    return "size " + std::to_string(bytes.size()) + " crc " + s.str();
}

const std::vector<std::string> startLines = {
    "Orvane> Protocol version 36",
    "Orvane> Using JVMTI",
    "Orvane> JVMTI version 1.1 detected.",
    "Orvane> 64-bit library",
};
const std::vector<std::string> eventLines = {
    "Orvane> Instrumenting native methods.",
    "Orvane> Can retransform classes.",
    "Orvane> Can retransform any class.",
    "Orvane> Native library initialized",
    "Orvane> VM initialized",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TiagentStartupTest : public JdkTest {
protected:
    void SetUp() override
    {
        JdkTest::SetUp();
        if (!ready())
            return;
        home = work / "home";
        mkdir(home.c_str(), 0700);
    }

    std::vector<std::string> java(const std::string &options, const std::string &arg = "")
    {
        std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData", "-Xshare:auto",
                                      std::string("-agentpath:") + TIAGENT_PATH + (options.empty() ? "" : "=" + options), "-cp",
                                      PROBE_CLASSES, "AgentProbe"};
        if (!arg.empty())
            c.push_back(arg);
        return c;
    }

    void startJvm(JvmProcess &p, const std::string &options, const std::string &arg = "")
    {
        ASSERT_TRUE(p.start(java(options, arg), tmp, home, canIsolateTmp()));
    }

    std::vector<std::string> jagFiles()
    {
        std::vector<std::string> found;
        for (const std::string &n : listDir(tmp)) {
            if (n.rfind("jag", 0) == 0)
                found.push_back(n);
        }
        return found;
    }

    std::string home;
};

// With nowait the agent's Java thread listens for a front end while the
// program runs: it names the address when (and if) it gets there.
std::vector<std::string> withoutListeningLine(std::vector<std::string> lines)
{
    lines.erase(std::remove(lines.begin(), lines.end(), "Orvane> Using address 127.0.0.1."), lines.end());
    return lines;
}

TEST_P(TiagentStartupTest, NowaitRunsMainAtOnceWithArchiveOnBootClassPath)
{
    PortReservation held;
    JvmProcess jvm(work.path, "jvm");
    startJvm(jvm, "nowait,port=" + std::to_string(held.port) + ",address=127.0.0.1");
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(withoutListeningLine(agentLines(jvm.err())),
              concat(concat(startLines, {"Orvane> Don't wait for frontend to connect.", "Orvane> Starting up without initial configuration."}),
                     eventLines));
    std::string out = jvm.out();
    EXPECT_NE(out.find("main started"), std::string::npos);
    EXPECT_NE(out.find("agent loader: null"), std::string::npos) << "loaded by the bootstrap loader\n" << out;
    EXPECT_NE(out.find("archive: jag"), std::string::npos) << out;
    EXPECT_NE(out.find(jarCrc() + " mode rw-------"), std::string::npos) << "the archive, byte for byte, private\n" << out;
    EXPECT_NE(out.find("child ORVANE_JVMTI=true"), std::string::npos) << out;
    EXPECT_TRUE(jagFiles().empty()) << "the archive is removed when the VM ends";
}

// The archive's private file goes into whatever directory TMPDIR names, and
// the VM loads the agent's classes from it: a name with a space, with the
// class path's separator (a colon), with commas and semicolons, or beyond
// ASCII. The file goes with the VM.
TEST_P(TiagentStartupTest, TheArchiveLoadsFromAnyTemporaryDirectory)
{
    for (const char *name : {"with space", "run 2026-12-15T09:30:00", "a,b;c", "\xc3\xbcn\xc3\xaf"}) {
        SCOPED_TRACE(name);
        std::string dir = work / name;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        PortReservation held;
        JvmProcess jvm(work.path, "jvm");
        ASSERT_TRUE(jvm.start(java("nowait,port=" + std::to_string(held.port) + ",address=127.0.0.1"), dir, home, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
        std::string out = jvm.out();
        EXPECT_NE(out.find("agent loader: null"), std::string::npos) << out << jvm.err();
        EXPECT_NE(out.find(jarCrc() + " mode rw-------"), std::string::npos) << "the archive, byte for byte, private\n" << out;
        EXPECT_NE(out.find("main done"), std::string::npos) << out;
        for (const std::string &n : listDir(dir))
            EXPECT_NE(n.rfind("jag", 0), 0u) << n << " is left in " << dir;
    }
}

// A thread running native code (one blocked in accept, say) holds the VM's
// end for up to 300 ms in steps of 10 ms; the agent's own end must add no such
// wait, nor a sleep of its own, when no front end is connected: while it
// listens for one, with classes instrumented and nothing recording, and while
// it records from start-up. Both are read from the VM's own log of its end,
// by its clock, against a VM without the agent: the time from the end's
// start to exit on the wall clock depends on how busy the machine is, and a
// woken thread of the agent may need a while to leave native code there (the
// best of at least two runs of each, more while a case is above its bound).
// The sanitizer pass runs the cases and bounds no time.
TEST_P(TiagentStartupTest, NowaitVmEndsAtOnceWhenNoFrontEndIsConnected)
{
    const std::string filters = "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"jdk.\"/>"
                                "<filter type=\"exclusive\" name=\"sun.\"/>";
    for (const char *record : {"false", "true"}) {
        std::ofstream(work / (std::string("session-") + record + ".xml"))
            << "<?xml version=\"1.0\"?><config><sessions><session id=\"1\" instrumentationType=\"1\" timeType=\"1\" "
            << "recordCPUOnStartup=\"" << record << "\">" << filters << "</session></sessions></config>";
    }
    struct Case {
        const char *name;
        std::string options; // empty: no agent
    };
    const std::vector<Case> cases = {
        {"no agent", ""},
        {"listening", "nowait,port=%PORT%,address=127.0.0.1"},
        {"instrumented, not recording", "nowait,port=%PORT%,address=127.0.0.1,config=" + (work / "session-false.xml") + ",id=1"},
        {"recording from start-up", "nowait,port=%PORT%,address=127.0.0.1,config=" + (work / "session-true.xml") + ",id=1"},
    };
    // Far below the VM's 300 ms for a thread left in native code, far above a
    // VM's end without one (a few milliseconds); the end's work of a VM
    // without the agent takes a few milliseconds too.
    const long NATIVE_WAIT_BOUND = 150, END_WORK_MARGIN = 100;
    std::vector<VmEnd> best(cases.size(), VmEnd{1000000, 1000000});
    auto aboveBound = [&] {
        for (size_t c = 1; c < best.size(); c++)
            if (best[c].nativeWait >= best[0].nativeWait + NATIVE_WAIT_BOUND || best[c].endWork >= best[0].endWork + END_WORK_MARGIN)
                return true;
        return false;
    };
    // Extra rounds stop after two minutes, inside the test's time limit.
    auto extraUntil = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The sanitizer pass runs each case once, for the end's paths, and bounds
    // no time.
    const bool timed = !jvmsSanitized();
    for (int round = 0; round < (timed ? 2 : 1) || (timed && round < 6 && aboveBound() && std::chrono::steady_clock::now() < extraUntil);
         round++) {
        for (size_t c = 0; c < cases.size(); c++) {
            PortReservation held;
            std::string name = "jvm" + std::to_string(round) + "-" + std::to_string(c);
            JvmProcess jvm(work.path, name);
            std::string options = cases[c].options;
            size_t at = options.find("%PORT%");
            if (at != std::string::npos)
                options.replace(at, 6, std::to_string(held.port));
            std::vector<std::string> command = {jdk + "/bin/java", vmEndLogOption(name + "-end.log"), "-XX:-UsePerfData", "-Xshare:auto"};
            if (!options.empty())
                command.push_back(std::string("-agentpath:") + TIAGENT_PATH + "=" + options);
            command.insert(command.end(), {"-cp", PROBE_CLASSES, "AgentProbe", options.empty() ? "plain-hold" : "hold"});
            ASSERT_TRUE(jvm.start(command, tmp, home, canIsolateTmp()));
            // The limits end only a VM that never gets there: a sanitized VM
            // with the agent on a busy machine took more than a minute.
            ASSERT_TRUE(jvm.waitFor("holding", true, 180)) << cases[c].name << "\n" << jvm.err();
            // The agent's Java thread gets to its accept meanwhile.
            if (!options.empty()) {
                ASSERT_TRUE(jvm.waitFor("Orvane> Using address 127.0.0.1.", false, 180)) << cases[c].name << "\n" << jvm.err();
            }
            jvm.closeInput();
            ASSERT_TRUE(jvm.waitExit(180)) << jvm.err();
            EXPECT_EQ(jvm.exitCode(), 0) << cases[c].name << "\n" << jvm.err();
            EXPECT_NE(jvm.out().find("main done"), std::string::npos) << cases[c].name << "\n" << jvm.out();
            EXPECT_EQ(jvm.err().find("ERROR"), std::string::npos) << cases[c].name << "\n" << jvm.err();
            std::string log = readFile(tmp + "/" + name + "-end.log");
            VmEnd end = readVmEnd(log);
            ASSERT_GE(end.nativeWait, 0) << cases[c].name << ": the VM's log of its end\n" << log;
            ASSERT_GE(end.endWork, 0) << cases[c].name << ": the VM's log of its end\n" << log;
            best[c].nativeWait = std::min(best[c].nativeWait, end.nativeWait);
            best[c].endWork = std::min(best[c].endWork, end.endWork);
        }
    }
    for (size_t c = 1; timed && c < cases.size(); c++) {
        EXPECT_LT(best[c].nativeWait, best[0].nativeWait + NATIVE_WAIT_BOUND)
            << cases[c].name << ": the VM waited for a thread in native code at its end " << best[c].nativeWait << " ms, without the agent "
            << best[0].nativeWait << " ms";
        EXPECT_LT(best[c].endWork, best[0].endWork + END_WORK_MARGIN)
            << cases[c].name << ": from the VM's death event to its final safepoint " << best[c].endWork << " ms, without the agent "
            << best[0].endWork << " ms";
    }
}

TEST_P(TiagentStartupTest, WaitsForTheFrontEndBeforeMain)
{
    PortReservation held;
    int port = held.port;
    JvmProcess jvm(work.path, "jvm");
    startJvm(jvm, "port=" + std::to_string(port) + ",address=127.0.0.1");
    // The agent listens before it says that it waits, so that a front end can connect at once.
    ASSERT_TRUE(jvm.waitFor("Orvane> Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
    std::vector<std::string> expected = concat(startLines, eventLines);
    expected.push_back("Orvane> Using address 127.0.0.1.");
    expected.push_back("Orvane> Waiting for a connection from the Orvane GUI ...");
    EXPECT_EQ(agentLines(jvm.err()), expected) << jvm.err();
    EXPECT_EQ(jagFiles().size(), 1u);
    EXPECT_TRUE(canConnect(port)) << "the agent listens on the port";
    EXPECT_TRUE(jvm.getPid() > 0);

    if (canIsolateTmp()) {
        JvmProcess jcmd(work.path, "jcmd");
        ASSERT_TRUE(jcmd.start({"nsenter", "--target", std::to_string(jvm.getPid()), "--mount", "--", jdk + "/bin/jcmd",
                                "-J-XX:-UsePerfData", std::to_string(jvm.getPid()), "Thread.print"},
                               tmp, home, false));
        ASSERT_TRUE(jcmd.waitExit(60));
        std::string dump = jcmd.out();
        size_t at = dump.find("\"_orvane_native_comm\"");
        ASSERT_NE(at, std::string::npos) << dump << jcmd.err();
        std::string line = dump.substr(at, dump.find('\n', at) - at);
        EXPECT_NE(line.find(" prio=5 "), std::string::npos) << line;
        EXPECT_NE(line.find("daemon"), std::string::npos) << line;
        // The dump, taken while the VM answers, finds the main thread without a frame of the program.
        size_t main = dump.find("\"main\" ");
        ASSERT_NE(main, std::string::npos) << dump;
        std::string mainEntry = dump.substr(main, dump.find("\n\n", main) - main);
        EXPECT_EQ(mainEntry.find("AgentProbe"), std::string::npos) << mainEntry;
    }
    EXPECT_EQ(jvm.out().find("main started"), std::string::npos) << "main is held until a front end has configured the session";
}

TEST_P(TiagentStartupTest, OfflineWithConfigurationFromHome)
{
    mkdir((home + "/.orvane7").c_str(), 0700);
    std::ofstream(home + "/.orvane7/config.xml") << "<config><session id=\"3\" instrumentationType=\"3\" samplingFrequency=\"5\" timeType=\"1\"/></config>\n";
    PortReservation held;
    int port = held.port;
    JvmProcess jvm(work.path, "jvm");
    startJvm(jvm, "offline,id=3,port=" + std::to_string(port), "hold");
    ASSERT_TRUE(jvm.waitFor("holding", true, 60)) << jvm.err();
    EXPECT_FALSE(canConnect(port)) << "offline mode opens no socket";
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60));
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(agentLines(jvm.err()),
              concat(concat(startLines, {"Orvane> Offline profiling mode.", "Orvane> Using config file " + home + "/.orvane7/config.xml (id: 3)"}),
                     concat(eventLines, {"Orvane> Using sampling (5 ms)", "Orvane> Time measurement: elapsed time", "Orvane> CPU profiling enabled"})));
    EXPECT_NE(jvm.out().find("main done"), std::string::npos);
}

TEST_P(TiagentStartupTest, MissingRequiredConfigurationEndsTheProcess)
{
    struct Case {
        const char *options;
        std::vector<std::string> expect;
    };
    const std::vector<std::string> hint = {
        "Orvane> If you are running Orvane's frontend on a different",
        "Orvane> machine you have to copy the file config.xml to this",
        "Orvane> computer. The file is located in $HOME/.orvane7 or",
        "Orvane> in C:\\Documents and Settings\\[username]\\.orvane7.",
    };
    const Case cases[] = {
        {"nowait,offline", concat({"Orvane> Don't wait for frontend to connect.", "Orvane> Offline profiling mode.",
                                   "Orvane> Could not locate the config file.", "Orvane> Please specify config=[config filename]."},
                                  hint)},
        {"offline,config=/nonexistent/config.xml",
         concat({"Orvane> Offline profiling mode.", "Orvane> Please specify id=[config id]"}, hint)},
        // A config= without a file name names no file that can be read:
        // the session asked for by id is not silently left out.
        {"offline,config=,id=1", {"Orvane> Offline profiling mode.", "Orvane> Could not open config file: config= names no file."}},
        {"nowait,config=,id=1", {"Orvane> Don't wait for frontend to connect.", "Orvane> Could not open config file: config= names no file."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        JvmProcess jvm(work.path, "jvm");
        startJvm(jvm, c.options);
        ASSERT_TRUE(jvm.waitExit(60));
        EXPECT_EQ(jvm.exitCode(), 255);
        EXPECT_EQ(agentLines(jvm.err()), concat(startLines, c.expect));
        EXPECT_EQ(jvm.out().find("main started"), std::string::npos);
    }
}

TEST_P(TiagentStartupTest, OptionsLogTheirLinesAndBadOnesOneMessage)
{
    PortReservation held;
    JvmProcess jvm(work.path, "jvm");
    // A port out of range is refused by name, and then no port is listened
    // on, not even a later valid one.
    startJvm(jvm, "nowait,frobnicate,stack=64,samplingstack=32,fullinstr,port=99999,strict-method-stats,port=" +
                      std::to_string(held.port) + ",address=127.0.0.1");
    ASSERT_TRUE(jvm.waitExit(60));
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    std::vector<std::string> said = agentLines(jvm.err());
    const std::string noPort = "Orvane> ERROR: Could not listen: no valid port.";
    said.erase(std::remove(said.begin(), said.end(), noPort), said.end());
    EXPECT_EQ(said,
              concat(concat(startLines, {"Orvane> Don't wait for frontend to connect.", "Orvane> Unknown parameter frobnicate, ignored.",
                                         "Orvane> Setting stack size to 64.", "Orvane> Setting sampling stack size to 32.",
                                         "Orvane> Remote profiling has been changed.", "Orvane> The parameter 'fullinstr' will be ignored.",
                                         "Orvane> Please set the parameter in the frontend.",
                                         "Orvane> ERROR: Option port=99999 refused: not a number from 1 to 65535.",
                                         "Orvane> Strict method statistics.",
                                         "Orvane> Starting up without initial configuration."}),
                     eventLines));
}

TEST_P(TiagentStartupTest, MonitorEditionAborts)
{
    JvmProcess jvm(work.path, "jvm");
    startJvm(jvm, "monitor");
    ASSERT_TRUE(jvm.waitExit(60));
    EXPECT_EQ(jvm.termSignal(), SIGABRT) << jvm.err();
    EXPECT_EQ(agentLines(jvm.err()), concat(startLines, {"Orvane> Monitoring Edition no longer supported. Aborting"}));
}

// The agent ends the VM with an abort (no exit handlers run) when the
// archive cannot be written for a full disk: its files go first, the
// archive's part on the full disk too.
TEST_P(TiagentStartupTest, AnAbortLeavesNoFilesBehind)
{
    struct Case {
        const char *name;
        std::string options;
        bool fullDisk;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"full disk", "nowait", true, "Orvane> Could not write agent temp file "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fullDisk && !canIsolateTmp()) {
            std::cout << "full disk case skipped: " << NOT_ROOT_PRIVATE_TMP << "\n";
            continue;
        }
        std::string dir = work / (std::string("tmp-") + (c.fullDisk ? "full" : "deep"));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        PortReservation held;
        std::vector<std::string> command = java(c.options + ",port=" + std::to_string(held.port) + ",address=127.0.0.1", "deep");
        if (c.fullDisk) {
            // A file system of 16 KiB, smaller than the archive, private to
            // the VM: what is left on it is listed beside it before it goes.
            command.insert(command.begin(), {"sh", "-c",
                                             "mount -t tmpfs -o size=16k tmpfs \"$0\" && cd \"$0\" && \"$@\"; s=$?; "
                                             "ls -A \"$0\" > \"$0.left\"; exit $s",
                                             dir});
        }
        JvmProcess jvm(work.path, "jvm");
        ASSERT_TRUE(jvm.start(command, dir, home, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
        // The shell around the VM gives its status as 128 + the signal.
        EXPECT_TRUE(jvm.termSignal() == SIGABRT || jvm.exitCode() == 128 + SIGABRT) << jvm.exitCode() << jvm.err();
        EXPECT_NE(jvm.err().find(c.line), std::string::npos) << jvm.err();
        std::vector<std::string> left = c.fullDisk ? lines(readFile(dir + ".left")) : listDir(dir);
        if (c.fullDisk) {
            EXPECT_TRUE(fileExists(dir + ".left"));
        }
        for (const std::string &n : left) {
            EXPECT_TRUE(n.rfind("jag", 0) != 0 && n.rfind("ovc", 0) != 0) << n << " is left in " << dir;
        }
    }
}

TEST_P(TiagentStartupTest, AttachLoadsIntoRunningVmWithNowaitForced)
{
    if (!canIsolateTmp())
        GTEST_SKIP() << NOT_ROOT_PRIVATE_TMP << " to attach";
    PortReservation held;
    JvmProcess jvm(work.path, "jvm");
    // The program goes on as soon as the agent's classes are there, while the
    // attach still runs: it holds until the attach has ended, or a loaded
    // machine could see it end the VM under the attach.
    ASSERT_TRUE(
        jvm.start({jdk + "/bin/java", "-XX:-UsePerfData", "-cp", PROBE_CLASSES, "AgentProbe", "wait-for-attach", "location", "hold"}, tmp, home,
                  true));
    ASSERT_TRUE(jvm.waitFor("main started", true, 60));
    JvmProcess jcmd(work.path, "jcmd");
    ASSERT_TRUE(jcmd.start(jcmdAgentLoad(jdk, jvm.getPid(), TIAGENT_PATH, "loc=/opt/orvane/lib,port=" + std::to_string(held.port) + ",address=127.0.0.1"),
                           tmp, home, false));
    ASSERT_TRUE(jcmd.waitExit(60)) << jvm.errAndCrashReports();
    EXPECT_EQ(jcmd.exitCode(), 0) << jcmd.out() << jcmd.err() << jvm.errAndCrashReports();
    ASSERT_TRUE(jvm.waitFor("holding", true, 60)) << jvm.out() << jvm.errAndCrashReports();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.errAndCrashReports();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.errAndCrashReports();
    std::string err = jvm.err();
    // An attached agent decides about its configuration as with nowait: here
    // none. It retransforms the base classes the VM loaded before it at once
    // (Object, Thread and LockSupport at least).
    std::string retransformed;
    for (const std::string &line : agentLines(err))
        retransformed = line.rfind("Orvane> Retransforming ", 0) == 0 ? line : retransformed;
    EXPECT_GE(atoi(retransformed.c_str() + strlen("Orvane> Retransforming ")), 3) << err;
    EXPECT_EQ(withoutListeningLine(agentLines(err)),
              concat(startLines, {"Orvane> Starting up without initial configuration.", "Orvane> Instrumenting native methods.",
                                  "Orvane> Can retransform classes.", "Orvane> Can retransform any class.", retransformed,
                                  "Orvane> Base classes instrumented.", "Orvane> Native library initialized"}))
        << err;
    EXPECT_EQ(err.find("Waiting for a connection"), std::string::npos);
    std::string out = jvm.out();
    EXPECT_EQ(out.find("agent classes never appeared"), std::string::npos) << out;
    EXPECT_NE(out.find("agent loader: null"), std::string::npos) << out;
    EXPECT_NE(out.find(jarCrc() + " mode rw-------"), std::string::npos) << out;
    EXPECT_NE(out.find("attach location: /opt/orvane/lib"), std::string::npos) << out;
    EXPECT_NE(out.find("main done"), std::string::npos) << "the application keeps running";
    EXPECT_TRUE(jagFiles().empty());
}

// The program reads its environment for the first time while the agent is
// attached: from the moment the agent's archive appears, through the agent's
// own variable going into the process. Many variables make the reading long
// enough to be under way then. The program sees every variable it started
// with, the attach ends the program in no way, and the programs it starts
// afterwards get the agent's variable.
TEST_P(TiagentStartupTest, AttachLeavesTheEnvironmentReadableToTheRunningProgram)
{
    if (!canIsolateTmp())
        GTEST_SKIP() << NOT_ROOT_PRIVATE_TMP << " to attach";
    const int bulk = 40000;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        PortReservation held;
        // Output files of their own: the last round's must not be read as this one's.
        JvmProcess jvm(work.path, "jvm" + std::to_string(round));
        for (int i = 0; i < bulk; i++)
            jvm.extraEnvironment.push_back("BULK_" + std::to_string(i) + "=" + std::to_string(i));
        ASSERT_TRUE(jvm.start({jdk + "/bin/java", "-XX:-UsePerfData", "-cp", PROBE_CLASSES, "AgentProbe", "environment-during-attach"}, tmp,
                              home, true));
        ASSERT_TRUE(jvm.waitFor("main started", true, 60)) << jvm.errAndCrashReports();
        JvmProcess jcmd(work.path, "jcmd" + std::to_string(round));
        ASSERT_TRUE(jcmd.start(jcmdAgentLoad(jdk, jvm.getPid(), TIAGENT_PATH, "port=" + std::to_string(held.port) + ",address=127.0.0.1"), tmp,
                               home, false));
        ASSERT_TRUE(jcmd.waitExit(60)) << jvm.errAndCrashReports();
        EXPECT_EQ(jcmd.exitCode(), 0) << jcmd.out() << jcmd.err() << jvm.errAndCrashReports();
        ASSERT_TRUE(jvm.waitFor("holding", true, 60)) << jvm.out() << jvm.errAndCrashReports();
        EXPECT_NE(jvm.out().find("bulk variables: " + std::to_string(bulk) + "\n"), std::string::npos) << jvm.out();
        // The agent's variable is in the process for the programs it starts.
        ASSERT_TRUE(jvm.writeInput("child\n"));
        ASSERT_TRUE(jvm.waitFor("child ORVANE_JVMTI=", true, 60)) << jvm.out() << jvm.errAndCrashReports();
        EXPECT_NE(jvm.out().find("child ORVANE_JVMTI=true\n"), std::string::npos) << jvm.out();
        jvm.closeInput();
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.errAndCrashReports();
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.errAndCrashReports();
        EXPECT_NE(jvm.err().find("Orvane> Native library initialized"), std::string::npos) << jvm.err();
        EXPECT_NE(jvm.out().find("main done"), std::string::npos) << jvm.out();
        EXPECT_TRUE(jagFiles().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, TiagentStartupTest, testing::ValuesIn(JDKS), jdkTestName);

} // namespace
