// Threads and telemetry in a real JVM, in each JDK of the machine with every
// class verified: threads that sleep, wait, block on a held monitor and park
// get their statuses, and so do threads blocked in a socket's accept or read;
// a thread whose start was registered from Java names
// its creator; the agent's own threads stay out of the list; the Java side's
// telemetry tick reaches the front end (command 22) with thread counts,
// memory in KB and bookmarks, and each reply empties what was sent.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CallTreeView.h"
#include "FrontendClient.h"
#include "HeapView.h"
#include "JdkTest.h"
#include "MethodStatsReply.h"
#include "MonitorView.h"
#include "ProbeView.h"
#include "Registry.h"
#include "SnapshotFile.h"
#include "TelemetryView.h"
#include "ThreadView.h"
#include "WireReader.h"
#include "WireWriter.h"

using namespace jvmtest;

namespace {

const int RUNNABLE = 63, BLOCKED = 64, WAITING = 65, NET_IO = 66;

// The end of a wait for an event of the VM: it only ends a test whose event never comes.
std::chrono::steady_clock::time_point deadline()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

const char *const JDK_PACKAGES[] = {"java.", "javax.", "sun.", "com.sun.", "jdk."};

// The session's filters that leave the JDK's packages out.
std::string jdkFilters()
{
    std::string filters;
    for (const char *p : JDK_PACKAGES)
        filters += std::string("<filter type=\"exclusive\" name=\"") + p + "\"/>";
    return filters;
}

class ThreadsTelemetryTest : public JdkTest {
protected:
    void SetUp() override
    {
        JdkTest::SetUp();
        if (!ready())
            return;
        port = reservation.port;
        ASSERT_NE(port, 0);
    }

    void startConnected(JvmProcess &jvm, FrontendClient &client, const char *mainClass = "ThreadStates",
                        const std::vector<std::string> &args = {}, const std::string &agentOptions = "")
    {
        std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData", "-Xverify:all",
                                      std::string("-agentpath:") + TIAGENT_PATH + "=port=" + std::to_string(port) +
                                          ",address=127.0.0.1" + agentOptions,
                                      "-cp", PROBE_CLASSES, mainClass};
        c.insert(c.end(), args.begin(), args.end());
        ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("Waiting for a connection from the Orvane GUI ...", false, 60)) << jvm.err();
        ASSERT_EQ(client.connect("127.0.0.1", static_cast<uint16_t>(port)), "");
        ASSERT_EQ(client.handshake(), "");
    }

    // Command 1 with the session configuration, then the program's "ready".
    void configure(JvmProcess &jvm, FrontendClient &client, const std::string &config)
    {
        Reply reply;
        ASSERT_EQ(client.call(1, setParameters(config), &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    }

    std::vector<ThreadInfo> threadList(FrontendClient &client, std::vector<std::pair<int64_t, std::string>> *bookmarks = nullptr)
    {
        Reply reply;
        std::vector<ThreadInfo> threads;
        EXPECT_EQ(client.call(11, {}, &reply), FrontendClient::OK) << client.lastError();
        WireReader r(reply.body);
        EXPECT_TRUE(ThreadView::readThreadDescriptions(r, client.idWidth(), &registry, &threads, bookmarks));
        return threads;
    }

    TelemetryReply telemetry(FrontendClient &client)
    {
        Reply reply;
        TelemetryReply t;
        EXPECT_EQ(client.call(22, {}, &reply), FrontendClient::OK) << client.lastError();
        EXPECT_TRUE(TelemetryView::readTelemetryReply(reply.body, &t));
        return t;
    }

    // FileProbes with `args`, the built-in file and thread probes on, CPU
    // recording on; returns once the program made its calls. The JDK's
    // packages are filtered out, and so are `alsoFiltered`.
    void runFileProbes(JvmProcess &jvm, FrontendClient &client, const std::vector<std::string> &args,
                       const std::string &agentOptions = "", const std::vector<std::string> &alsoFiltered = {})
    {
        ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "FileProbes", args, agentOptions));
        Reply reply;
        std::string filters = jdkFilters();
        for (const std::string &p : alsoFiltered)
            filters += "<filter type=\"exclusive\" name=\"" + p + "\"/>";
        ASSERT_EQ(client.call(1,
                              setParameters("<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\">" + filters +
                                            "<probe name=\"builtin.FileProbe\" enabled=\"true\"/>"
                                            "<probe name=\"builtin.ThreadInterceptor\" enabled=\"true\"/></session></config>"),
                              &reply),
                  FrontendClient::OK)
            << client.lastError();
        ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
        ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        jvm.closeInput();
        ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err() << jvm.out();
    }

    // The call tree (command 41) of all threads at method level, of value
    // kind `valueKind` (1: running times), `depth` deep (above 10000: every
    // node with calls, also one of no time).
    void readCallTree(FrontendClient &client, CallTreeReply *tree, uint32_t valueKind = 1, uint32_t depth = 10000)
    {
        *tree = CallTreeReply();
        Reply reply;
        ASSERT_EQ(client.call(41, CallTreeView::invocationTreeRequest(0, valueKind, depth, 0), &reply), FrontendClient::OK)
            << client.lastError();
        ASSERT_TRUE(CallTreeView::readInvocationTreeReply(reply.body, client.idWidth(), &registry, tree));
    }

    // Command 85 for `probe`: its payloads and the tree of their call sites.
    void tuples(JvmProcess &jvm, FrontendClient &client, const std::string &probe, ProbeTupleReply *out)
    {
        Reply reply;
        WireWriter w;
        w.writeString(probe);
        ASSERT_EQ(client.call(85, w.bytes(), &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(ProbeView::readTupleReply(reply.body, client.idWidth(), &registry, out));
        ASSERT_TRUE(out->present) << jvm.err();
        ASSERT_NE(out->callSites, nullptr);
    }

    // Calls of `payload` per calling method, through the call-site tree.
    std::map<std::string, uint32_t> callsByCaller(const ProbeTupleReply &r, const std::string &payload)
    {
        std::map<uint32_t, std::string> callerOfId;
        std::vector<const ViewNode *> nodes;
        CallTreeView::collect(*r.callSites, &nodes);
        for (const ViewNode *n : nodes) {
            for (uint32_t id : n->annotations) {
                const MethodInfo *m = registry.method(n->method);
                callerOfId[id] = n == r.callSites.get() ? "(thread)" : m != nullptr ? m->name : "?";
            }
        }
        std::map<std::string, uint32_t> calls;
        for (const ProbeTuple &t : r.tuples) {
            if (t.payload == payload)
                calls[t.id != 0 && callerOfId.count(t.id) != 0 ? callerOfId[t.id] : "(unrecorded)"] += t.count;
        }
        return calls;
    }

    PortReservation reservation; // held for the whole test
    int port = 0;
    Registry registry;
};

TEST_P(ThreadsTelemetryTest, StatusesCreatorsAndTelemetry)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client));
    Reply reply;
    // A configuration starts the sampler; thread profiling records the histories.
    ASSERT_NO_FATAL_FAILURE(configure(jvm, client, "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\"/></config>"));
    ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("states ready", true, 120)) << jvm.err() << jvm.out();
    EXPECT_NE(jvm.out().find("rows registered"), std::string::npos) << jvm.out();
    EXPECT_NE(jvm.err().find("probe 78: fewer values or flags than methods, nothing registered"), std::string::npos) << jvm.err();

    const std::map<std::string, int> expected = {
        {"sleeper", WAITING}, {"waiter", WAITING}, {"parker", WAITING}, {"blocked", BLOCKED}, {"main", WAITING}};
    std::vector<ThreadInfo> threads;
    std::map<std::string, const ThreadInfo *> byName;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until;) {
        usleep(100000);
        threads = threadList(client);
        byName.clear();
        for (const ThreadInfo &t : threads)
            byName[t.name] = &t;
        bool all = true;
        for (const auto &e : expected) {
            auto found = byName.find(e.first);
            all = all && found != byName.end() && !found->second->statuses.empty() &&
                  found->second->statuses.back().first == e.second;
        }
        if (all)
            break;
    }
    // The thread view carries the program's bookmark and leaves it to the telemetry view.
    std::vector<std::pair<int64_t, std::string>> listed;
    ASSERT_FALSE(threadList(client, &listed).empty());
    ASSERT_EQ(listed.size(), 1u) << jvm.err();
    EXPECT_EQ(listed[0].second, "threads started");
    EXPECT_GT(listed[0].first, 0);
    std::string histories = ThreadView::formatStatusHistories(threads);
    for (const auto &e : expected) {
        SCOPED_TRACE(e.first);
        auto found = byName.find(e.first);
        ASSERT_NE(found, byName.end()) << histories;
        const ThreadInfo &t = *found->second;
        ASSERT_FALSE(t.statuses.empty()) << histories;
        EXPECT_EQ(t.statuses.back().first, e.second) << histories;
        for (size_t i = 1; i < t.statuses.size(); i++)
            EXPECT_NE(t.statuses[i].first, t.statuses[i - 1].first) << "one entry per change: " << histories;
        for (const auto &s : t.statuses)
            EXPECT_TRUE(s.first == RUNNABLE || s.first == BLOCKED || s.first == WAITING) << histories;
    }
    for (const ThreadInfo &t : threads)
        EXPECT_NE(t.name.compare(0, 7, "_orvane"), 0) << "agent threads are not listed: " << t.name;

    // The registered start names main as its creator; the other has none.
    ASSERT_EQ(byName.count("registered-child"), 1u) << histories;
    ASSERT_EQ(byName.count("unregistered-child"), 1u) << histories;
    EXPECT_EQ(byName["registered-child"]->creator, byName["main"]->id);
    EXPECT_EQ(byName["unregistered-child"]->creator, 0u);
    EXPECT_GE(byName["registered-child"]->end, 0) << "it ended";
    EXPECT_LT(byName["sleeper"]->end, 0) << "it lives";
    EXPECT_EQ(byName.count("parker-to-be"), 0u) << "renamed: " << histories;

    // Telemetry: the Java side ticks once a second. A sample taken before the
    // threads reached the states above can still be queued: read on until a
    // sample counts them (the threads stay in them).
    TelemetryReply first;
    auto settled = [&first] {
        if (first.samples.size() < 2)
            return false;
        const TelemetryReply::Sample &s = first.samples.back();
        return s.standard[7] >= 4 && s.standard[8] >= 1;
    };
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && !settled();) {
        usleep(200000);
        TelemetryReply more = telemetry(client);
        first.samples.insert(first.samples.end(), more.samples.begin(), more.samples.end());
        first.bookmarks.insert(first.bookmarks.end(), more.bookmarks.begin(), more.bookmarks.end());
    }
    ASSERT_GE(first.samples.size(), 2u) << jvm.err();
    const TelemetryReply::Sample &last = first.samples.back();
    EXPECT_GT(last.standard[4], 0) << "heap in use, KB" << TelemetryView::format(first);
    EXPECT_GE(last.standard[5], last.standard[4]) << "committed heap holds the used heap";
    EXPECT_GE(last.standard[7], 4) << "sleeper, waiter, parker and main wait";
    EXPECT_GE(last.standard[8], 1) << "one thread is blocked";
    EXPECT_GT(last.standard[0] + last.standard[1], 100) << "the VM's classes, unfiltered and filtered";
    for (size_t i = 1; i < first.samples.size(); i++) {
        EXPECT_GT(first.samples[i].timeUsec, first.samples[i - 1].timeUsec);
        EXPECT_EQ(first.samples[i].timeUsec % 10000, 0);
    }
    bool bookmarked = false;
    for (const auto &b : first.bookmarks)
        bookmarked = bookmarked || b == listed[0];
    EXPECT_TRUE(bookmarked) << "the telemetry view gives the bookmark the thread view listed";
    // Each reply took what it sent: the next starts after the last sample.
    TelemetryReply next = telemetry(client);
    for (const TelemetryReply::Sample &s : next.samples)
        EXPECT_GT(s.timeUsec, last.timeUsec);
    EXPECT_TRUE(next.bookmarks.empty());

    // The probe commands the Java side answers: nothing to describe, no
    // probe telemetry; settings and recordings are taken, an empty one is
    // skipped, and the VM goes on.
    ASSERT_EQ(client.call(62, {}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(reply.body, (std::vector<uint8_t>{0, 0, 0, 0}));
    ASSERT_EQ(client.call(86, {}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(reply.body, (std::vector<uint8_t>{0}));
    ASSERT_EQ(client.call(87, {0, 0, 0, 3, 1, 2, 3}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(reply.body.empty());
    ASSERT_EQ(client.call(90, {0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(90, {0x80, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    // Thresholds of 2^31 and more keep monitor recording off for that kind.
    ASSERT_EQ(client.call(73, {1, 0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_FALSE(threadList(client).empty());

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
    EXPECT_EQ(jvm.err().find("VerifyError"), std::string::npos) << jvm.err();
}

// java.net.ServerSocket and Socket block in the JDK's socket implementation
// (NioSocketImpl), not in the classic socket streams: a thread in accept and
// one in a read from a silent loopback peer show net I/O in their statuses,
// and the telemetry counts them in net I/O, not as runnable.
TEST_P(ThreadsTelemetryTest, ThreadsBlockedInSocketsAreInNetIo)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "SocketStates"));
    Reply reply;
    ASSERT_NO_FATAL_FAILURE(configure(jvm, client, "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\"/></config>"));
    ASSERT_EQ(client.call(61, {1}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("sockets ready", true, 120)) << jvm.err() << jvm.out();

    // Each thread list carries the history since the one before: keep the
    // last status each thread showed.
    const char *const blocked[] = {"acceptor", "reader"};
    std::map<std::string, int> lastStatus;
    std::string histories;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until;) {
        std::vector<ThreadInfo> threads = threadList(client);
        for (const ThreadInfo &t : threads) {
            if (!t.statuses.empty())
                lastStatus[t.name] = t.statuses.back().first;
        }
        histories = ThreadView::formatStatusHistories(threads);
        if (lastStatus[blocked[0]] == NET_IO && lastStatus[blocked[1]] == NET_IO)
            break;
        usleep(100000);
    }
    for (const char *name : blocked)
        EXPECT_EQ(lastStatus[name], NET_IO) << name << ", the last list:\n" << histories;

    // Every other profiled thread waits (main sleeps): a settled sample has
    // both socket threads in net I/O and no thread runnable.
    TelemetryReply samples;
    auto settled = [&samples] {
        if (samples.samples.empty())
            return false;
        const TelemetryReply::Sample &s = samples.samples.back();
        return s.standard[9] >= 2 && s.standard[6] == 0;
    };
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && !settled();) {
        usleep(200000);
        TelemetryReply more = telemetry(client);
        samples.samples.insert(samples.samples.end(), more.samples.begin(), more.samples.end());
    }
    ASSERT_FALSE(samples.samples.empty()) << jvm.err();
    TelemetryReply lastOnly;
    lastOnly.samples.push_back(samples.samples.back());
    const TelemetryReply::Sample &last = lastOnly.samples.back();
    EXPECT_EQ(last.standard[9], 2) << "acceptor and reader in net I/O" << TelemetryView::format(lastOnly);
    EXPECT_EQ(last.standard[6], 0) << "none runnable" << TelemetryView::format(lastOnly);

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
    EXPECT_EQ(jvm.err().find("VerifyError"), std::string::npos) << jvm.err();
    EXPECT_EQ(jvm.out().find("acceptor:"), std::string::npos) << jvm.out();
    EXPECT_EQ(jvm.out().find("reader:"), std::string::npos) << jvm.out();
}

// With record-thread-name-changes, Thread.setName renames the thread in the
// thread views, whether another thread renames it or it renames itself, in a
// VM that loaded java.lang.Thread before the agent could rewrite it.
TEST_P(ThreadsTelemetryTest, ThreadSetNameRenamesTheThreadWithTheOption)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "ThreadRenames", {}, ",record-thread-name-changes"));
    ASSERT_NO_FATAL_FAILURE(
        configure(jvm, client, "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\">" + jdkFilters() + "</session></config>"));
    ASSERT_TRUE(jvm.waitFor("renamed", true, 120)) << jvm.err() << jvm.out();

    const std::vector<std::string> renamed = {"after-rename", "main-renamed"};
    std::set<std::string> names;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until;) {
        names.clear();
        for (const ThreadInfo &t : threadList(client))
            names.insert(t.name);
        if (std::all_of(renamed.begin(), renamed.end(), [&names](const std::string &n) { return names.count(n) != 0; }))
            break;
        usleep(100000);
    }
    std::string listed;
    for (const std::string &n : names)
        listed += "\"" + n + "\" ";
    for (const std::string &n : renamed)
        EXPECT_EQ(names.count(n), 1u) << n << " in: " << listed << jvm.err();
    for (const char *old : {"before-rename", "main"})
        EXPECT_EQ(names.count(old), 0u) << old << " in: " << listed;

    jvm.closeInput();
    Reply reply;
    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
    EXPECT_EQ(jvm.err().find("VerifyError"), std::string::npos) << jvm.err();
}

// The telemetry's two class counts split the classes the VM registered by
// the session's filters, also the classes that loaded before the session
// came (with nowait, main runs before any front end): with the JDK's
// packages filtered out, the classes outside them (those the VM's class-load
// log names) bound the unfiltered count.
TEST_P(ThreadsTelemetryTest, TheClassCountsFollowTheSessionsFilters)
{
    const std::string classLog = tmp + "/classes.log";
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData", "-Xlog:class+load=info:file=" + classLog,
                                  std::string("-agentpath:") + TIAGENT_PATH + "=port=" + std::to_string(port) +
                                      ",address=127.0.0.1,nowait",
                                  "-cp", PROBE_CLASSES, "ThreadStates"};
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("ready", true, 60)) << jvm.err();
    FrontendClient client(60000);
    std::string refused = "not tried";
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && !refused.empty();) {
        refused = client.connect("127.0.0.1", static_cast<uint16_t>(port));
        if (!refused.empty())
            usleep(100000);
    }
    ASSERT_EQ(refused, "");
    ASSERT_EQ(client.handshake(), "");
    const std::string filters = jdkFilters();
    Reply reply;
    // The state request switches the VM telemetry on, as a front end's first does.
    ASSERT_EQ(client.call(44, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(1, setParameters("<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\">" + filters +
                                           "</session></config>"),
                          &reply),
              FrontendClient::OK)
        << client.lastError();
    std::vector<TelemetryReply::Sample> samples;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && samples.empty();) {
        usleep(200000);
        TelemetryReply more = telemetry(client);
        samples.insert(samples.end(), more.samples.begin(), more.samples.end());
    }
    ASSERT_FALSE(samples.empty()) << jvm.err();
    const TelemetryReply::Sample &last = samples.back();
    // Every class the VM loaded so far (the log only grows).
    std::ifstream log(classLog);
    std::string line;
    int inJdk = 0, outside = 0;
    const std::string tag = "[class,load] ";
    while (std::getline(log, line)) {
        size_t at = line.find(tag);
        if (at == std::string::npos)
            continue;
        std::string name = line.substr(at + tag.size(), line.find(' ', at + tag.size()) - at - tag.size());
        bool jdkClass = false;
        for (const char *p : JDK_PACKAGES)
            jdkClass = jdkClass || name.rfind(p, 0) == 0;
        (jdkClass ? inJdk : outside)++;
    }
    ASSERT_GT(inJdk, 300) << "the JDK's classes loaded before the session came";
    const std::string loaded = std::to_string(inJdk) + " classes of the JDK and " + std::to_string(outside) + " others loaded";
    EXPECT_LE(last.standard[0], outside) << "unfiltered classes; " << loaded;
    EXPECT_GT(last.standard[1], last.standard[0]) << "the JDK's classes are filtered; " << loaded;
    EXPECT_LE(last.standard[1], inJdk) << loaded;
    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// The configuration of dynamic instrumentation with the JDK filtered.
// With `allUrls` the views show probe calls that call nothing themselves.
std::vector<uint8_t> instrumentedSession(bool allUrls = false)
{
    return setParameters(std::string("<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\"") +
                         (allUrls ? " allUrls=\"true\"" : "") + ">" + jdkFilters() + "</session></config>");
}

// Method statistics (command 72): per method, the calls counted in the
// sum column of its 23 buckets.
bool readMethodStatistics(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry,
                          std::map<uint64_t, uint64_t> *calls)
{
    std::vector<std::pair<uint64_t, MethodStatsRow>> read;
    if (!readMethodStatsReply(body, idWidth, registry, &read))
        return false;
    for (const auto &m : read)
        (*calls)[m.first] = m.second.calls();
    return true;
}

TEST_P(ThreadsTelemetryTest, MethodStatisticsCountEveryCall)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "CpuWorkload", {"controller"}));
    Reply reply;
    // Method statistics need the dynamic instrumentation collection method.
    ASSERT_EQ(client.call(1, instrumentedSession(), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("done 55", true, 120)) << jvm.err() << jvm.out();

    // The application recorded method statistics around fib(10) and a sleep.
    ASSERT_EQ(client.call(72, {}, &reply), FrontendClient::OK) << client.lastError();
    std::map<uint64_t, uint64_t> calls;
    ASSERT_TRUE(readMethodStatistics(reply.body, client.idWidth(), &registry, &calls));
    std::map<std::string, uint64_t> byName;
    for (const auto &c : calls) {
        const MethodInfo *m = registry.method(c.first);
        ASSERT_NE(m, nullptr) << "every method of the reply is described";
        byName[m->name] = c.second;
    }
    EXPECT_EQ(jvm.err().find("can only be recorded"), std::string::npos) << jvm.err();
    EXPECT_EQ(byName["CpuWorkload$Fib"], 177u) << "fib(10) makes 177 calls; fib(5) ran after statistics stopped";
    EXPECT_EQ(byName["CpuWorkload$Sleeper"], 1u);
    EXPECT_EQ(byName["CpuWorkload"], 2u) << "learnStack's call, which recording found running, and the workload's own";

    jvm.closeInput();
    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// The node of the first method called `name` (depth first), null when none.
const ViewNode *findMethod(const ViewNode &root, const Registry &registry, const std::string &name)
{
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(root, &nodes);
    for (const ViewNode *n : nodes) {
        const MethodInfo *m = registry.method(n->method);
        if (m != nullptr && m->name == name)
            return n;
    }
    return nullptr;
}

// Microseconds from `from` to `to`.
long long usecBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// Thread profiling or monitor recording switched on while both are off and
// threads already sleep, wait on a monitor and are blocked on one (they got
// there while both were off, so no event told the agent): each thread's
// time in its state from the switch on counts as that state in its monitor
// usage, and, while CPU recording runs, in the call tree of its method
// instead of as running time.
TEST_P(ThreadsTelemetryTest, ProfilingSwitchedOnCountsTheStateEachThreadIsIn)
{
    const struct {
        const char *thread;
        bool blocked; // else waiting
    } threads[] = {{"sleeper", false}, {"waiter", false}, {"blocked", true}};
    const std::vector<uint8_t> threadProfilingOn = {1}, monitorRecordingOn = {1, 0, 0, 0, 0, 0, 0, 0, 0}; // thresholds 0
    const struct {
        const char *name;
        uint8_t command;
        const std::vector<uint8_t> &on;
        bool cpuRecording;
    } cases[] = {{"thread profiling", 61, threadProfilingOn, false},
                 {"thread profiling, CPU recording on", 61, threadProfilingOn, true},
                 {"monitor recording", 73, monitorRecordingOn, false},
                 {"monitor recording, CPU recording on", 73, monitorRecordingOn, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool cpuRecording = c.cpuRecording;
        JvmProcess jvm(work.path, std::string("jvm-") + std::to_string(c.command) + (cpuRecording ? "-cpu" : ""));
        FrontendClient client(60000);
        ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "SwitchedStates"));
        Reply reply;
        ASSERT_EQ(client.call(1, instrumentedSession(), &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
        if (cpuRecording) {
            ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        }
        // Monitor recording stays off until a front end asks for it.
        ASSERT_EQ(client.call(61, {0}, &reply), FrontendClient::OK) << client.lastError();
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(jvm.writeInput("\n"));
        ASSERT_TRUE(jvm.waitFor("states ready", true, 120)) << jvm.err() << jvm.out();
        auto beforeSwitch = std::chrono::steady_clock::now();
        // The reply comes once the switch is done.
        ASSERT_EQ(client.call(c.command, c.on, &reply), FrontendClient::OK) << client.lastError();
        auto switched = std::chrono::steady_clock::now();
        // The threads stay in their states at least this long after the switch.
        const long long held = 500000;
        usleep(static_cast<useconds_t>(held));
        auto released = std::chrono::steady_clock::now();
        ASSERT_TRUE(jvm.writeInput("\n"));
        ASSERT_TRUE(jvm.waitFor("released", true, 120)) << jvm.err() << jvm.out();
        auto ended = std::chrono::steady_clock::now();
        // No time from before the switch counts as the state.
        const long long sinceSwitch = usecBetween(beforeSwitch, ended);
        // Each method ran from after `started` to before `ended`, and in its
        // state at least from `switched` to `released`: at most this is left
        // for running time.
        const long long running = usecBetween(started, switched) + usecBetween(released, ended);

        ASSERT_EQ(client.call(37, MonitorView::usageRequest(MonitorView::BY_THREADS), &reply), FrontendClient::OK)
            << client.lastError();
        std::vector<MonitorUsageRow> rows;
        ASSERT_TRUE(MonitorView::readUsageReply(reply.body, client.idWidth(), &registry, &rows));
        std::map<std::string, MonitorUsageRow> byThread;
        std::string usage;
        for (const MonitorUsageRow &r : rows) {
            byThread[r.name] = r;
            usage += r.name + ": blocked " + std::to_string(r.blockedCount) + " (" + std::to_string(r.blockedTime) + " us), waiting " +
                     std::to_string(r.waitingCount) + " (" + std::to_string(r.waitingTime) + " us)\n";
        }
        for (const auto &t : threads) {
            SCOPED_TRACE(t.thread);
            const MonitorUsageRow &row = byThread[std::string(t.thread) + " [main]"];
            EXPECT_GE(t.blocked ? row.blockedCount : row.waitingCount, 1u) << usage;
            int64_t time = t.blocked ? row.blockedTime : row.waitingTime;
            EXPECT_GE(time, held) << usage;
            // While CPU recording runs, the hook of Thread.sleep itself
            // times the whole sleep.
            if (!(cpuRecording && std::string(t.thread) == "sleeper")) {
                EXPECT_LE(time, sinceSwitch) << usage;
            }
        }

        if (cpuRecording) {
            CallTreeReply runnable, waiting, blocking;
            for (auto view : {std::make_pair(1u, &runnable), std::make_pair(2u, &waiting), std::make_pair(3u, &blocking)}) {
                ASSERT_NO_FATAL_FAILURE(readCallTree(client, view.second, view.first));
                ASSERT_NE(view.second->root, nullptr) << "view " << view.first;
            }
            const std::string tree = CallTreeView::format(*runnable.root, registry);
            for (const auto &t : threads) {
                SCOPED_TRACE(t.thread);
                const ViewNode &inState = *(t.blocked ? blocking : waiting).root;
                const ViewNode *stateNode = findMethod(inState, registry, t.thread);
                EXPECT_TRUE(stateNode != nullptr && stateNode->value >= held) << CallTreeView::format(inState, registry);
                const ViewNode *runNode = findMethod(*runnable.root, registry, t.thread);
                ASSERT_NE(runNode, nullptr) << tree;
                EXPECT_LE(runNode->value, running) << tree;
            }
        }

        jvm.closeInput();
        client.call(46, {}, &reply);
        ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
    }
}

// A later session's sampling interval holds for the sampler already
// running: hot() is met by at most one sample per 250 ms of its time (it
// would be met every 5 ms at the first session's interval).
TEST_P(ThreadsTelemetryTest, ALaterSessionsSamplingIntervalHoldsForTheRunningSampler)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "SamplingHot"));
    Reply reply;
    ASSERT_NO_FATAL_FAILURE(configure(jvm, client, "<config><session id=\"5\" instrumentationType=\"3\" timeType=\"1\"/></config>"));
    ASSERT_TRUE(jvm.waitFor("Orvane> Using sampling (5 ms)", false, 120)) << jvm.err();
    ASSERT_EQ(client.call(1, setParameters("<config><session id=\"5\" instrumentationType=\"3\" timeType=\"1\" samplingFrequency=\"250\"/></config>"),
                          &reply),
              FrontendClient::OK)
        << client.lastError();
    ASSERT_TRUE(jvm.waitFor("Orvane> Using sampling (250 ms)", false, 120)) << jvm.err();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err() << jvm.out();

    // The samples of hot()'s two seconds may still be on their way after
    // "done": the tree is read until it holds a second in hot().
    CallTreeReply tree;
    const ViewNode *hot = nullptr;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until;) {
        ASSERT_NO_FATAL_FAILURE(readCallTree(client, &tree));
        hot = tree.root != nullptr ? findMethod(*tree.root, registry, "hot") : nullptr;
        if (hot != nullptr && hot->value >= 1000000)
            break;
        usleep(100000);
    }
    ASSERT_NE(hot, nullptr);
    std::string text = CallTreeView::format(*tree.root, registry);
    ASSERT_GE(hot->value, 1000000) << text;
    // Each sample adds the time since the previous one, at least the interval.
    EXPECT_GE(hot->count, 1u) << text;
    EXPECT_LE(hot->count, static_cast<uint64_t>(hot->value / 250000 + 1)) << text;
}

TEST_P(ThreadsTelemetryTest, SampledCallTreeShowsTheHotMethodAndTheSleep)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "SamplingHot"));
    Reply reply;
    ASSERT_NO_FATAL_FAILURE(configure(jvm, client, "<config><session id=\"5\" instrumentationType=\"3\" timeType=\"1\"/></config>"));
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err() << jvm.out();

    // The trees of CPU time (1) and waiting time (2). The samples of the two
    // seconds may still be on their way after "done": the trees are read
    // until they hold a second in hot() and the sleeper's one and a half (the
    // values only grow).
    CallTreeReply cpuTree, waiting;
    const ViewNode *main = nullptr, *hot = nullptr, *sleep = nullptr;
    int64_t slept = 0;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until;) {
        ASSERT_NO_FATAL_FAILURE(readCallTree(client, &cpuTree));
        ASSERT_NO_FATAL_FAILURE(readCallTree(client, &waiting, 2));
        main = cpuTree.root != nullptr ? findMethod(*cpuTree.root, registry, "main") : nullptr;
        hot = cpuTree.root != nullptr ? findMethod(*cpuTree.root, registry, "hot") : nullptr;
        // The sleeper's Thread.sleep (sleepNanos on newer JDKs): the longest
        // of the sleeps (main sleeps too, since "done").
        slept = 0;
        sleep = nullptr;
        std::vector<const ViewNode *> nodes;
        if (waiting.root != nullptr)
            CallTreeView::collect(*waiting.root, &nodes);
        for (const ViewNode *n : nodes) {
            const MethodInfo *m = registry.method(n->method);
            if (m != nullptr && m->name == "sleep" && n->value > slept) {
                slept = n->value;
                sleep = n;
            }
        }
        if (main != nullptr && hot != nullptr && hot->value >= 1000000 && slept >= 1500000)
            break;
        usleep(100000);
    }
    ASSERT_NE(cpuTree.root, nullptr);
    ASSERT_NE(waiting.root, nullptr);
    std::string text = CallTreeView::format(*cpuTree.root, registry);
    std::string waitingText = CallTreeView::format(*waiting.root, registry);
    ASSERT_NE(main, nullptr) << text;
    ASSERT_NE(hot, nullptr) << text;
    // About two seconds in hot(), on top of everything else main did (on a
    // loaded machine class loading and lambda linking take a fair share).
    EXPECT_GE(hot->value, 1000000) << text;
    EXPECT_GE(hot->value * 2, main->value) << text;
    for (const auto &child : main->children) {
        if (child.get() != hot) {
            EXPECT_GT(hot->value, child->value) << text;
        }
    }
    EXPECT_EQ(findMethod(*cpuTree.root, registry, "cold") == nullptr || findMethod(*cpuTree.root, registry, "cold")->value < hot->value, true);
    // The sleeping thread's time is waiting time in Thread.sleep.
    EXPECT_GE(slept, 1500000) << waitingText;

    // Each sample counts one call (one waiting event) of the node it lands
    // in: hot() and the sleep were met by samples, at most one per
    // millisecond of their time (the sampler takes one every 5 ms).
    EXPECT_GE(hot->count, 1u) << text;
    EXPECT_LE(hot->count, static_cast<uint64_t>(hot->value / 1000 + 1)) << text;
    ASSERT_NE(sleep, nullptr) << waitingText;
    EXPECT_GE(sleep->count, 1u) << waitingText;
    EXPECT_LE(sleep->count, static_cast<uint64_t>(slept / 1000 + 1)) << waitingText;
    // The hot spots count the samples that ended in hot() itself.
    HotspotReply hotspots;
    ASSERT_EQ(client.call(42, CallTreeView::hotspotRequest(1, true), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(CallTreeView::readHotspotReply(reply.body, client.idWidth(), &registry, &hotspots));
    const HotspotRow *hotRow = nullptr;
    for (const HotspotRow &row : hotspots.rows) {
        if (row.method == hot->method)
            hotRow = &row;
    }
    ASSERT_NE(hotRow, nullptr) << text;
    EXPECT_GE(hotRow->calls, 1u) << text;
    EXPECT_LE(hotRow->calls, static_cast<uint64_t>(hotRow->value / 1000 + 1)) << text;

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// Sampling recorded from start-up (nowait, the configuration read from the
// file): the states the program forces are tracked from the start, so the
// threads that wait, are parked or blocked add no running time, the thread
// that computes adds its three seconds, and every thread has its status
// history, before any front end has connected.
TEST_P(ThreadsTelemetryTest, SamplingFromStartupTracksTheForcedThreadStates)
{
    std::string config = work / "config.xml";
    std::ofstream(config) << "<config><session id=\"5\" instrumentationType=\"3\" timeType=\"1\" recordCPUOnStartup=\"true\"/></config>";
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData", "-Xverify:all",
                                  std::string("-agentpath:") + TIAGENT_PATH + "=nowait,config=" + config + ",id=5,port=" + std::to_string(port) +
                                      ",address=127.0.0.1",
                                  "-cp", PROBE_CLASSES, "SampledStates"};
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitFor("states WAITING WAITING BLOCKED", true, 60)) << jvm.err() << jvm.out();
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err() << jvm.out();
    FrontendClient client(60000);
    std::string error = "not tried";
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && !error.empty();) {
        error = client.connect("127.0.0.1", static_cast<uint16_t>(port));
        if (!error.empty())
            usleep(100000);
    }
    ASSERT_EQ(error, "");
    ASSERT_EQ(client.handshake(), "");

    CallTreeReply cpuTree;
    const ViewNode *hot = nullptr;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until;) {
        ASSERT_NO_FATAL_FAILURE(readCallTree(client, &cpuTree));
        hot = cpuTree.root != nullptr ? findMethod(*cpuTree.root, registry, "hot") : nullptr;
        if (hot != nullptr && hot->value >= 1500000)
            break;
        usleep(100000);
    }
    ASSERT_NE(cpuTree.root, nullptr);
    std::string text = CallTreeView::format(*cpuTree.root, registry);
    ASSERT_NE(hot, nullptr) << text;
    EXPECT_GE(hot->value, 1500000) << text;
    // Four threads waited, were parked or blocked for the whole three seconds:
    // counted as running they would add four times the hot method. Three of
    // them run under Thread.run, as the worker does (and so do the VM's own
    // threads, which wait too); main waits in join(). What main ran before
    // (class loading and lambda linking, verified: seconds on a busy
    // machine) is running time, and not counted here.
    int64_t underThreadRun = 0;
    const ViewNode *join = nullptr;
    for (const auto &child : cpuTree.root->children) {
        std::string method = registry.describe(child->method);
        if (method == "java.lang.Thread.run")
            underThreadRun += child->value;
        if (method == "SampledStates.main")
            join = findMethod(*child, registry, "join");
    }
    int64_t waited = underThreadRun - hot->value + (join != nullptr ? join->value : 0);
    EXPECT_LT(waited, hot->value) << "running time of the threads that waited, were parked or blocked: " << waited << " us\n"
                                  << text;

    const std::map<std::string, int> expected = {{"waiter", WAITING}, {"parker", WAITING}, {"blocked", BLOCKED}};
    std::vector<ThreadInfo> threads;
    bool all = false;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && !all;) {
        threads = threadList(client);
        all = true;
        for (const auto &e : expected) {
            bool found = false;
            for (const ThreadInfo &t : threads)
                found = found || (t.name == e.first && !t.statuses.empty() && t.statuses.back().first == e.second);
            all = all && found;
        }
        if (!all)
            usleep(100000);
    }
    EXPECT_TRUE(all) << ThreadView::formatStatusHistories(threads);
    jvm.closeInput();
    client.close();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

TEST_P(ThreadsTelemetryTest, ProbeCallsShowUnderTheirCallerWithExactCounts)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "ProbeCalls"));
    Reply reply;
    ASSERT_EQ(client.call(1, instrumentedSession(true), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("done true", true, 120)) << jvm.err() << jvm.out();

    // A depth above 10000 lists every node with calls: the probe calls are
    // back to back and may take less than a microsecond.
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readCallTree(client, &tree, 1, 100000));
    ASSERT_NE(tree.root, nullptr);
    std::string text = CallTreeView::format(*tree.root, registry);
    const ViewNode *reader = findMethod(*tree.root, registry, "ProbeCalls$Reader");
    ASSERT_NE(reader, nullptr) << text;
    ASSERT_EQ(reader->children.size(), 1u) << "the probe, once: " << text;
    const ViewNode &probe = *reader->children[0];
    const MethodInfo *m = registry.method(probe.method);
    ASSERT_NE(m, nullptr) << text;
    EXPECT_EQ(m->name, "file read") << text;
    EXPECT_EQ(probe.count, 3u) << "the unmatched exit and the unknown handle changed nothing: " << text;
    EXPECT_EQ(reader->count, 1u) << text;

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// A snapshot the program saves itself (ControllerImpl.saveSnapshot on its own
// thread) is the agent's work: the files the agent writes for it are not the
// program's file calls, so the file probe shows only the program's own.
TEST_P(ThreadsTelemetryTest, ASnapshotSavedByTheProgramAddsNoFileCallsOfItsOwn)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    const std::string data = tmp + "/probed.bin";
    ASSERT_NO_FATAL_FAILURE(runFileProbes(jvm, client, {data, "snapshot"}));
    ASSERT_TRUE(jvm.waitFor("Done.", false, 120)) << jvm.err();
    struct stat st;
    ASSERT_EQ(stat((data + ".ovs").c_str(), &st), 0) << jvm.err();

    ProbeTupleReply files;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.FileProbe", &files));
    std::string text = ProbeView::format(files, registry);
    EXPECT_EQ(callsByCaller(files, data), (std::map<std::string, uint32_t>{{"writeData", 7}, {"readData", 9}})) << text;
    for (const ProbeTuple &t : files.tuples) {
        if (t.payload.compare(0, tmp.size() + 1, tmp + "/") == 0) {
            EXPECT_EQ(t.payload, data) << "a file the program never named\n" << text;
        }
    }
}

// The built-in file and thread probes, switched on in the configuration:
// each call of a file stream's open, read, write and close and each thread
// start shows as the probe under its calling method, with the file's path or
// the thread's name as payload, exactly as often as the program made it.
TEST_P(ThreadsTelemetryTest, FileAndThreadProbesRecordTheirCallsUnderTheCallers)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    const std::string data = tmp + "/probed.bin";
    ASSERT_NO_FATAL_FAILURE(runFileProbes(jvm, client, {data}));
    Reply reply;

    // The descriptions name both probes.
    ASSERT_EQ(client.call(62, {}, &reply), FrontendClient::OK) << client.lastError();
    {
        WireReader r(reply.body);
        uint32_t length = r.readU4();
        ASSERT_EQ(length + 4, reply.body.size());
        EXPECT_EQ(r.readU4(), 2u);
        EXPECT_EQ(r.readString(), "builtin.FileProbe");
        EXPECT_EQ(r.readU4(), 10u);
        EXPECT_EQ(r.readString(), "builtin.ThreadInterceptor");
        EXPECT_EQ(r.readU4(), 6u);
    }

    // Command 85: the payloads per call site and the tree of the call sites.
    ProbeTupleReply files;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.FileProbe", &files));
    std::string text = ProbeView::format(files, registry);
    EXPECT_EQ(files.probe, "builtin.FileProbe");
    EXPECT_EQ(callsByCaller(files, data), (std::map<std::string, uint32_t>{{"writeData", 7}, {"readData", 9}})) << text;

    ProbeTupleReply threads;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.ThreadInterceptor", &threads));
    text = ProbeView::format(threads, registry);
    for (const char *worker : {"probe-worker-0", "probe-worker-1", "probe-worker-2"})
        EXPECT_EQ(callsByCaller(threads, worker), (std::map<std::string, uint32_t>{{"startWorkers", 1}})) << worker << "\n" << text;

    // The call tree carries the same ids on the callers' nodes.
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readCallTree(client, &tree));
    ASSERT_NE(tree.root, nullptr);
    for (const char *caller : {"writeData", "readData"}) {
        const ViewNode *node = findMethod(*tree.root, registry, caller);
        ASSERT_NE(node, nullptr) << CallTreeView::format(*tree.root, registry);
        ASSERT_EQ(node->annotations.size(), 1u) << caller;
        uint32_t calls = 0;
        for (const ProbeTuple &t : files.tuples) {
            if (t.id == node->annotations[0] && t.payload == data)
                calls += t.count;
        }
        EXPECT_EQ(calls, std::string(caller) == "writeData" ? 7u : 9u) << caller;
    }

    // A probe nobody called: its name and byte 0.
    {
        WireWriter w;
        w.writeString("no.such.Probe");
        ASSERT_EQ(client.call(85, w.bytes(), &reply), FrontendClient::OK) << client.lastError();
        WireReader r(reply.body);
        EXPECT_EQ(r.readString(), "no.such.Probe");
        EXPECT_EQ(r.readByte(), 0);
        EXPECT_EQ(r.remaining(), 0u);
    }

    // Command 57: the file is a hotspot with all 16 calls; its back traces
    // end in the two callers with their own counts.
    ASSERT_EQ(client.call(57, ProbeView::hotspotRequest("builtin.FileProbe", {}), &reply), FrontendClient::OK) << client.lastError();
    ProbeHotspotReply hotspots;
    ASSERT_TRUE(ProbeView::readHotspotReply(reply.body, client.idWidth(), &registry, &hotspots));
    uint32_t index = 0;
    for (; index < hotspots.hotspots.size() && hotspots.hotspots[index].payload != data; index++) {
    }
    ASSERT_LT(index, hotspots.hotspots.size()) << ProbeView::format(hotspots, registry);
    EXPECT_EQ(hotspots.hotspots[index].count, 16u);
    ASSERT_EQ(client.call(57, ProbeView::hotspotRequest("builtin.FileProbe", {index}), &reply), FrontendClient::OK)
        << client.lastError();
    hotspots = ProbeHotspotReply();
    ASSERT_TRUE(ProbeView::readHotspotReply(reply.body, client.idWidth(), &registry, &hotspots));
    ASSERT_LT(index, hotspots.hotspots.size());
    const ProbeHotspot &file = hotspots.hotspots[index];
    ASSERT_NE(file.backTraces, nullptr) << ProbeView::format(hotspots, registry);
    text = ProbeView::format(hotspots, registry);
    std::map<std::string, uint32_t> firstLevel;
    for (const auto &c : file.backTraces->children) {
        const MethodInfo *m = registry.method(c->method);
        firstLevel[m != nullptr ? m->name : "?"] = c->count;
    }
    EXPECT_EQ(firstLevel, (std::map<std::string, uint32_t>{{"writeData", 7}, {"readData", 9}})) << text;
    EXPECT_TRUE(file.negativeBackTraces->children.empty());

    // CPU recording switched off and on again starts anew: the payloads are gone.
    ASSERT_EQ(client.call(38, {0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    {
        WireWriter w;
        w.writeString("builtin.FileProbe");
        ASSERT_EQ(client.call(85, w.bytes(), &reply), FrontendClient::OK) << client.lastError();
        WireReader r(reply.body);
        EXPECT_EQ(r.readString(), "builtin.FileProbe");
        EXPECT_EQ(r.readByte(), 0) << "no payloads after the reset";
        EXPECT_EQ(r.remaining(), 0u);
    }

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
    EXPECT_EQ(jvm.err().find("VerifyError"), std::string::npos) << jvm.err();
}

// The thread probe lists the threads the program starts and none of the
// agent's own. CPU recording is switched on before the session (with the
// probe on) arrives, as a front end that records from main's first call
// does: the agent's Java threads then start from the recorded main thread
// once the session is there, and live in the JVM's thread dump, yet are no
// payload. A payload beyond the program's three workers is a thread of the
// JVM's own that its dump shows.
TEST_P(ThreadsTelemetryTest, TheThreadProbeListsTheProgramsThreadsAndNoneOfTheAgents)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "FileProbes", {tmp + "/probed.bin"}));
    Reply reply;
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_NO_FATAL_FAILURE(configure(jvm, client,
                                      "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\">" + jdkFilters() +
                                          "<probe name=\"builtin.ThreadInterceptor\" enabled=\"true\"/></session></config>"));
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.err() << jvm.out();

    std::vector<std::string> jcmd = {jdk + "/bin/jcmd", "-J-XX:-UsePerfData", std::to_string(jvm.getPid()), "Thread.print"};
    if (canIsolateTmp())
        jcmd.insert(jcmd.begin(), {"nsenter", "--target", std::to_string(jvm.getPid()), "--mount", "--"});
    JvmProcess dumpRun(work.path, "threaddump");
    ASSERT_TRUE(dumpRun.start(jcmd, tmp, tmp, false));
    ASSERT_TRUE(dumpRun.waitExit(120));
    std::set<std::string> live;
    std::istringstream lines(dumpRun.out());
    for (std::string line; std::getline(lines, line);) {
        size_t end = line.find("\" #");
        if (line.size() > 1 && line[0] == '"' && end != std::string::npos)
            live.insert(line.substr(1, end - 1));
    }
    auto isAgents = [](const std::string &name) { return strncasecmp(name.c_str(), "_orvane", 7) == 0; };
    ASSERT_EQ(live.count("_orvane_sampler"), 1u) << "the agent's Java sampler runs\n" << dumpRun.out() << dumpRun.err();

    ProbeTupleReply threads;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.ThreadInterceptor", &threads));
    std::string text = ProbeView::format(threads, registry);
    const std::set<std::string> workers = {"probe-worker-0", "probe-worker-1", "probe-worker-2"};
    for (const ProbeTuple &t : threads.tuples) {
        EXPECT_FALSE(isAgents(t.payload)) << "a thread of the agent's own: " << t.payload << "\n" << text;
        if (workers.count(t.payload) == 0) {
            EXPECT_EQ(live.count(t.payload), 1u) << t.payload << " is no thread of the program's nor of the JVM\n" << text;
        }
    }
    for (const std::string &worker : workers)
        EXPECT_EQ(callsByCaller(threads, worker), (std::map<std::string, uint32_t>{{"startWorkers", 1}})) << worker << "\n" << text;

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// A payload longer than the 65,535 bytes a string of the probe's rows can
// hold (a thread named by 70,000 letters) is cut to that length; the other
// payloads of its probe stay, each with its calls.
TEST_P(ThreadsTelemetryTest, AnOverlongPayloadIsCutAndTheOtherPayloadsOfItsProbeStay)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(runFileProbes(jvm, client, {tmp + "/probed.bin", "longname"}));
    ProbeTupleReply threads;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.ThreadInterceptor", &threads));
    std::string text = ProbeView::format(threads, registry);
    for (const char *worker : {"probe-worker-0", "probe-worker-1", "probe-worker-2"})
        EXPECT_EQ(callsByCaller(threads, worker), (std::map<std::string, uint32_t>{{"startWorkers", 1}}))
            << worker << "\n" << text.substr(0, 2000);
    EXPECT_EQ(callsByCaller(threads, std::string(65535, 'L')), (std::map<std::string, uint32_t>{{"startWorkers", 1}}));
    Reply reply;
    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// A thread name longer than a string holds is cut before the character the
// limit falls in: 40,000 letters 'é' (two bytes each) come as 32,767 of them,
// in the thread list and as the thread probe's payload alike.
TEST_P(ThreadsTelemetryTest, AnOverlongThreadNameIsCutBeforeAPartCharacter)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(runFileProbes(jvm, client, {tmp + "/probed.bin", "widename"}));
    std::string wide;
    for (int i = 0; i < 32767; i++)
        wide += "\xC3\xA9";
    int named = 0;
    for (const ThreadInfo &t : threadList(client)) {
        if (t.name.rfind("\xC3\xA9", 0) != 0)
            continue;
        named++;
        EXPECT_EQ(t.name.size(), wide.size()) << "ends in " << static_cast<int>(static_cast<unsigned char>(t.name.back()));
        EXPECT_TRUE(t.name == wide);
    }
    EXPECT_EQ(named, 1);
    ProbeTupleReply threads;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.ThreadInterceptor", &threads));
    EXPECT_EQ(callsByCaller(threads, wide), (std::map<std::string, uint32_t>{{"startWorkers", 1}}));
    Reply reply;
    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// With filters that leave nothing of the program visible, no recorded call
// is above the file calls: each payload belongs to its thread as a whole.
// Command 85 places every call at the root of the call sites, and the call
// tree (41) carries the same ids on its root, in both threads that made the
// calls: main, and a thread of its own.
TEST_P(ThreadsTelemetryTest, FileProbeCallsWithoutARecordedCallerBelongToTheirThread)
{
    for (const char *where : {"main", "thread"}) {
        SCOPED_TRACE(where);
        JvmProcess jvm(work.path, std::string("jvm-") + where);
        FrontendClient client(60000);
        const std::string data = tmp + "/hidden-" + where + ".bin";
        std::vector<std::string> args = {data};
        if (std::string(where) == "thread")
            args.push_back("thread");
        ASSERT_NO_FATAL_FAILURE(runFileProbes(jvm, client, args, "", {"FileProbes"}));
        ProbeTupleReply files;
        ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.FileProbe", &files));
        std::string text = ProbeView::format(files, registry);
        EXPECT_EQ(callsByCaller(files, data), (std::map<std::string, uint32_t>{{"(thread)", 16}})) << text;

        Reply reply;
        CallTreeReply tree;
        ASSERT_NO_FATAL_FAILURE(readCallTree(client, &tree));
        ASSERT_NE(tree.root, nullptr);
        uint32_t calls = 0;
        for (const ProbeTuple &t : files.tuples) {
            if (t.payload == data &&
                std::find(tree.root->annotations.begin(), tree.root->annotations.end(), t.id) != tree.root->annotations.end())
                calls += t.count;
        }
        EXPECT_EQ(calls, 16u) << CallTreeView::format(*tree.root, registry) << text;

        client.call(46, {}, &reply);
        ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
    }
}

// While the recorder records, each run of a probe with a policy is added to
// the node its time picks (ordinary, slow, very slow), and the payloads of
// the file calls inside the run go along: the call tree's nodes of the run's
// caller below each of those nodes name exactly the files of the runs they
// hold (command 85).
TEST_P(ThreadsTelemetryTest, RecorderRunsTakeTheirProbePayloadsAlong)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    const std::string dir = tmp + "/runs";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "RecorderPayloads", {dir}));
    ASSERT_NO_FATAL_FAILURE(configure(jvm, client,
                                      "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\">" + jdkFilters() +
                                          "<probe name=\"builtin.FileProbe\" enabled=\"true\"/></session></config>"));
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err() << jvm.out();

    Reply reply;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readCallTree(client, &tree));
    ASSERT_NE(tree.root, nullptr);
    std::string text = CallTreeView::format(*tree.root, registry);
    ProbeTupleReply files;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.FileProbe", &files));
    text += ProbeView::format(files, registry);

    // The file calls by the line hint of the probe's node that holds them.
    std::map<uint16_t, std::map<std::string, uint32_t>> payloads;
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(*tree.root, &nodes);
    for (const ViewNode *n : nodes) {
        const MethodInfo *m = registry.method(n->method);
        if (m == nullptr || m->name != "TimedProbe" || n->count == 0)
            continue;
        for (const auto &c : n->children) {
            const MethodInfo *callee = registry.method(c->method);
            if (callee == nullptr || callee->name != "writeFile")
                continue;
            for (uint32_t id : c->annotations) {
                for (const ProbeTuple &t : files.tuples) {
                    if (t.id == id && t.payload.rfind(dir + "/", 0) == 0)
                        payloads[n->line][t.payload.substr(dir.size() + 1)] += t.count;
                }
            }
        }
    }
    EXPECT_EQ(payloads, (std::map<uint16_t, std::map<std::string, uint32_t>>{
                            {0, {{"run-a", 3}, {"run-d", 3}}}, {0xFFFA, {{"run-b", 3}}}, {0xFFF9, {{"run-c", 3}}}}))
        << text;

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// In a session that samples, the recorder's hooks move each thread through
// its calls all the same: a file written while the recorder records has its
// payloads on the recorded method that wrote it, in the thread that wrote
// it, both in the call sites of command 85 and on that method's node of the
// call tree (41).
TEST_P(ThreadsTelemetryTest, RecorderPayloadsInASamplingSessionHaveTheirCallSites)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    const std::string dir = tmp + "/sampled";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "RecorderSampledPayloads", {dir}));
    ASSERT_NO_FATAL_FAILURE(configure(jvm, client,
                                      "<config><session id=\"5\" instrumentationType=\"3\" timeType=\"1\">" + jdkFilters() +
                                          "<probe name=\"builtin.FileProbe\" enabled=\"true\"/></session></config>"));
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("done", true, 60)) << jvm.err() << jvm.out();
    ASSERT_NE(jvm.out().find("rewritten true"), std::string::npos) << jvm.out();

    // What the program wrote, and where: the file, the method, the thread.
    struct Written {
        std::string file;
        std::string method;
        std::string thread;
        char byte;
    };
    const Written written[] = {{"main.bin", "writeFile", "main", 1}, {"writer.bin", "store", "writer", 2}};
    for (const Written &w : written) {
        std::ifstream in(dir + "/" + w.file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(content, std::string(1, w.byte)) << w.file;
    }
    std::map<std::string, uint64_t> threadIds;
    for (const ThreadInfo &t : threadList(client))
        threadIds[t.name] = t.id;

    ProbeTupleReply files;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.FileProbe", &files));
    std::string text = ProbeView::format(files, registry);
    Reply reply;
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readCallTree(client, &tree));
    ASSERT_NE(tree.root, nullptr);
    text += CallTreeView::format(*tree.root, registry);
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(*tree.root, &nodes);

    for (const Written &w : written) {
        SCOPED_TRACE(w.file);
        const std::string path = dir + "/" + w.file;
        // Open, write and close, each a call of the method that wrote the file.
        EXPECT_EQ(callsByCaller(files, path), (std::map<std::string, uint32_t>{{w.method, 3}})) << text;
        ASSERT_EQ(threadIds.count(w.thread), 1u) << w.thread;
        uint32_t inTree = 0;
        for (const ProbeTuple &t : files.tuples) {
            if (t.payload != path)
                continue;
            EXPECT_EQ(t.thread, threadIds[w.thread]) << "the payload's thread: " << text;
            for (const ViewNode *n : nodes) {
                const MethodInfo *m = registry.method(n->method);
                if (m != nullptr && m->name == w.method &&
                    std::find(n->annotations.begin(), n->annotations.end(), t.id) != n->annotations.end())
                    inTree += t.count;
            }
        }
        EXPECT_EQ(inTree, 3u) << "the call tree's " << w.method << " holds the payloads: " << text;
    }

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// Bulk reads and writes of file streams and every read and write of a
// RandomAccessFile are file probe calls too, with the file's path, exactly
// as often as the program made them.
TEST_P(ThreadsTelemetryTest, FileProbeRecordsBulkCallsAndRandomAccessFiles)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    const std::string data = tmp + "/bulk.bin";
    ASSERT_NO_FATAL_FAILURE(runFileProbes(jvm, client, {data, "bulk"}));
    // 4 + 2 bytes read through the stream, 3 + 2 + 1 through the RandomAccessFile.
    EXPECT_NE(jvm.out().find("done 12"), std::string::npos) << jvm.out();
    ProbeTupleReply files;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.FileProbe", &files));
    std::string text = ProbeView::format(files, registry);
    EXPECT_EQ(callsByCaller(files, data), (std::map<std::string, uint32_t>{{"writeBulk", 4}, {"readBulk", 4}})) << text;
    EXPECT_EQ(callsByCaller(files, data + ".raf"), (std::map<std::string, uint32_t>{{"randomAccess", 8}})) << text;
    // Only main's reads of standard input have no path.
    std::map<std::string, uint32_t> unknown = callsByCaller(files, "[unknown file]");
    for (const char *caller : {"writeBulk", "readBulk", "randomAccess"})
        EXPECT_EQ(unknown.count(caller), 0u) << caller << "\n" << text;
    Reply reply;
    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
    EXPECT_EQ(jvm.err().find("VerifyError"), std::string::npos) << jvm.err();
}

// The heap columns of the telemetry come from allocation recording: all 0
// before it starts; then the program's own 11 objects and 9 arrays are
// created and live, and after it drops 8 of them they are counted as freed.
TEST_P(ThreadsTelemetryTest, TelemetryCountsTheRecordedHeap)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "AllocWorkload"));
    Reply reply;
    ASSERT_EQ(client.call(1, instrumentedSession(), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    const int LIVE_OBJECTS = 2, LIVE_ARRAYS = 3, FREED = 10, CREATED = 11;
    // Samples until `enough` holds for the samples taken so far.
    auto collect = [&](const std::function<bool(const std::vector<TelemetryReply::Sample> &)> &enough) {
        std::vector<TelemetryReply::Sample> samples;
        for (auto until = deadline(); std::chrono::steady_clock::now() < until && !enough(samples);) {
            usleep(200000);
            TelemetryReply more = telemetry(client);
            samples.insert(samples.end(), more.samples.begin(), more.samples.end());
        }
        return samples;
    };
    auto sum = [](const std::vector<TelemetryReply::Sample> &samples, int column) {
        long long total = 0;
        for (const auto &s : samples)
            total += s.standard[column];
        return total;
    };
    std::vector<TelemetryReply::Sample> before = collect([](const std::vector<TelemetryReply::Sample> &s) { return s.size() >= 2; });
    ASSERT_GE(before.size(), 2u);
    for (const auto &s : before) {
        EXPECT_EQ(s.standard[LIVE_OBJECTS], 0);
        EXPECT_EQ(s.standard[LIVE_ARRAYS], 0);
        EXPECT_EQ(s.standard[FREED], 0);
        EXPECT_EQ(s.standard[CREATED], 0);
    }

    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_EQ(client.call(49, HeapView::recordRequest(true), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.writeInput("alloc\n"));
    ASSERT_TRUE(jvm.waitFor("allocated", true, 120)) << jvm.err() << jvm.out();
    std::vector<TelemetryReply::Sample> after = collect([&](const std::vector<TelemetryReply::Sample> &s) {
        return !s.empty() && s.back().standard[LIVE_OBJECTS] >= 11 && s.back().standard[LIVE_ARRAYS] >= 9 && sum(s, CREATED) >= 20;
    });
    ASSERT_FALSE(after.empty());
    EXPECT_GE(after.back().standard[LIVE_OBJECTS], 11);
    EXPECT_GE(after.back().standard[LIVE_ARRAYS], 9);
    EXPECT_GE(sum(after, CREATED), 20) << "created since the previous sample, each counted once";

    ASSERT_TRUE(jvm.writeInput("drop\n"));
    ASSERT_TRUE(jvm.waitFor("dropped", true, 120)) << jvm.err() << jvm.out();
    std::vector<TelemetryReply::Sample> freed = collect([&](const std::vector<TelemetryReply::Sample> &s) { return sum(s, FREED) >= 8; });
    EXPECT_GE(sum(freed, FREED), 8);

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// A front end that goes drops what was recorded for it, the telemetry too:
// the samples the Java side took while it was connected, and that it never
// read, do not reach the next front end, whose own samples start when its
// state request switches the telemetry on again.
TEST_P(ThreadsTelemetryTest, TheNextFrontEndGetsNoTelemetrySampledForTheOneBefore)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient first(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, first));
    ASSERT_NO_FATAL_FAILURE(configure(jvm, first, "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\"/></config>"));
    Reply reply;
    // The snapshot's telemetry section grows with each sample and, unlike
    // command 22, leaves the samples in place.
    const std::string saved = work / "telemetry.ovs";
    auto telemetrySection = [&](uint64_t *length) {
        ASSERT_EQ(first.call(32, {0}, &reply), FrontendClient::OK) << first.lastError();
        ASSERT_GT(reply.body.size(), 12u);
        {
            std::ofstream out(saved, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(reply.body.data()) + 12, static_cast<std::streamsize>(reply.body.size() - 12));
        }
        SnapshotFile file;
        ASSERT_EQ(file.open(saved), "");
        ASSERT_EQ(file.sections().size(), 7u);
        *length = file.sections()[5].length;
    };
    uint64_t before = 0, now = 0;
    ASSERT_NO_FATAL_FAILURE(telemetrySection(&before));
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && now <= before;) {
        usleep(200000);
        ASSERT_NO_FATAL_FAILURE(telemetrySection(&now));
    }
    ASSERT_GT(now, before) << "a telemetry sample while the first front end is connected";
    first.close();
    ASSERT_TRUE(jvm.waitFor("Orvane> Disconnected. Waiting for reconnection.", false, 120)) << jvm.err();

    FrontendClient second(60000);
    ASSERT_EQ(second.connect("127.0.0.1", static_cast<uint16_t>(port)), "");
    ASSERT_EQ(second.handshake(), "");
    TelemetryReply left = telemetry(second);
    EXPECT_TRUE(left.samples.empty()) << "sampled for the front end before: " << TelemetryView::format(left);
    ASSERT_EQ(second.call(44, {0}, &reply), FrontendClient::OK) << second.lastError();
    const int64_t switchedOn = reply.header.agentTime / 10000 * 10000;
    TelemetryReply own;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && own.samples.empty();) {
        usleep(200000);
        own = telemetry(second);
    }
    ASSERT_FALSE(own.samples.empty()) << jvm.err();
    for (const TelemetryReply::Sample &s : own.samples)
        EXPECT_GE(s.timeUsec, switchedOn) << TelemetryView::format(own);

    second.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// The status histories follow the same rule: the entries sampled while the
// first front end was connected, and that it never read, are not the next
// front end's. A front end takes from each history what is new (command 11);
// the thread profiling of the first one goes on adding entries after its
// last read, while the program's threads keep their states.
TEST_P(ThreadsTelemetryTest, TheNextFrontEndGetsNoStatusesSampledForTheOneBefore)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient first(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, first));
    ASSERT_NO_FATAL_FAILURE(configure(jvm, first, "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\"/></config>"));
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("states ready", true, 120)) << jvm.err() << jvm.out();
    auto blockedThreadIsBlocked = [](const std::vector<ThreadInfo> &threads) {
        for (const ThreadInfo &t : threads) {
            if (t.name == "blocked")
                return !t.statuses.empty() && t.statuses.back().first == BLOCKED;
        }
        return false;
    };
    bool sampled = false;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && !sampled;) {
        usleep(100000);
        sampled = blockedThreadIsBlocked(threadList(first));
    }
    ASSERT_TRUE(sampled) << jvm.err();
    // The sampler adds the next entries of each history while the first front
    // end stays a second longer by the agent's clock, and reads none of them.
    Reply reply;
    ASSERT_EQ(first.call(59, {}, &reply), FrontendClient::OK) << first.lastError();
    const int64_t lastRead = reply.header.agentTime;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && reply.header.agentTime < lastRead + 1000000;) {
        usleep(100000);
        ASSERT_EQ(first.call(59, {}, &reply), FrontendClient::OK) << first.lastError();
    }
    first.close();
    ASSERT_TRUE(jvm.waitFor("Orvane> Disconnected. Waiting for reconnection.", false, 120)) << jvm.err();

    FrontendClient second(60000);
    ASSERT_EQ(second.connect("127.0.0.1", static_cast<uint16_t>(port)), "");
    ASSERT_EQ(second.handshake(), "");
    std::vector<ThreadInfo> threads = threadList(second);
    ASSERT_FALSE(threads.empty());
    for (const ThreadInfo &t : threads)
        EXPECT_TRUE(t.statuses.empty()) << "sampled for the front end before: " << ThreadView::formatStatusHistories(threads);
    // Switched on again, the histories go on from the threads' states now.
    ASSERT_EQ(second.call(44, {0}, &reply), FrontendClient::OK) << second.lastError();
    const int64_t switchedOn = reply.header.agentTime / 10000 * 10000;
    sampled = false;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && !sampled;) {
        usleep(100000);
        threads = threadList(second);
        sampled = blockedThreadIsBlocked(threads);
    }
    ASSERT_TRUE(sampled) << jvm.err();
    for (const ThreadInfo &t : threads) {
        for (const auto &s : t.statuses)
            EXPECT_GE(s.second, switchedOn) << ThreadView::formatStatusHistories(threads);
    }

    second.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// The open "jdc" files of a process: the dead-thread store, unlinked at once,
// shows only as a descriptor. Their modes and sizes.
struct DeadThreadStore {
    unsigned mode;
    off_t size;
};

std::vector<DeadThreadStore> deadThreadStores(pid_t pid)
{
    std::vector<DeadThreadStore> found;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr)
        return found;
    while (struct dirent *e = readdir(dir)) {
        std::string link = fds + "/" + e->d_name;
        char target[4096];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        std::string name = target;
        size_t slash = name.rfind('/');
        struct stat st;
        if (slash != std::string::npos && name.compare(slash + 1, 3, "jdc") == 0 && stat(link.c_str(), &st) == 0)
            found.push_back({static_cast<unsigned>(st.st_mode & 07777), st.st_size});
    }
    closedir(dir);
    return found;
}

// With test-dead-tree every tick of the Java side moves the trees of dead
// threads to the private store; the views read them back. The agent's own
// Java thread that ends at start-up (the native one serves the front end) may
// be in the store already, when a tick came before the program's threads end
// on a busy machine: the store grows when they have.
TEST_P(ThreadsTelemetryTest, DeadThreadsGoToThePrivateStoreOnTheTick)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "ThreadStates", {}, ",test-dead-tree"));
    Reply reply;
    ASSERT_EQ(client.call(1, instrumentedSession(), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    std::vector<DeadThreadStore> before = deadThreadStores(jvm.getPid());
    ASSERT_LE(before.size(), 1u);
    off_t stored = before.empty() ? 0 : before[0].size;
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("states ready", true, 120)) << jvm.err() << jvm.out();

    std::vector<DeadThreadStore> stores;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until; usleep(100000)) {
        stores = deadThreadStores(jvm.getPid());
        if (!stores.empty() && stores[0].size > stored)
            break;
    }
    ASSERT_EQ(stores.size(), 1u) << jvm.err();
    EXPECT_GT(stores[0].size, stored) << "the store held " << stored << " bytes before the program's threads ended";
    EXPECT_EQ(stores[0].mode, 0600u);
    // The view reads the stored trees back.
    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readCallTree(client, &tree));
    EXPECT_NE(tree.root, nullptr);
    EXPECT_EQ(jvm.err().find("Could not"), std::string::npos) << jvm.err();
    EXPECT_EQ(jvm.err().find("could not seek"), std::string::npos) << jvm.err();

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// The call sites of probe payloads made by a thread that ended are found
// after its tree went to the dead-thread store.
TEST_P(ThreadsTelemetryTest, ProbeCallSitesOfAStoredDeadThread)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client;
    const std::string data = tmp + "/probed.bin";
    ASSERT_NO_FATAL_FAILURE(runFileProbes(jvm, client, {data, "thread"}, ",test-dead-tree"));
    // Every tick of the Java side (once a second, later on a busy machine)
    // stores the dead threads. The caller ended (and was joined) before any
    // other thread of the program, so it is in the store as soon as the
    // store exists.
    std::vector<DeadThreadStore> stores;
    for (auto until = deadline(); std::chrono::steady_clock::now() < until && stores.empty();) {
        usleep(100000);
        stores = deadThreadStores(jvm.getPid());
    }
    ASSERT_EQ(stores.size(), 1u) << jvm.err();
    const std::map<std::string, uint32_t> expected = {{"writeData", 7}, {"readData", 9}};
    ProbeTupleReply files;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.FileProbe", &files));
    EXPECT_EQ(callsByCaller(files, data), expected) << ProbeView::format(files, registry);
    // Looking did not leave the trees in memory: the view reads them back again.
    ProbeTupleReply again;
    ASSERT_NO_FATAL_FAILURE(tuples(jvm, client, "builtin.FileProbe", &again));
    EXPECT_EQ(callsByCaller(again, data), expected) << ProbeView::format(again, registry);
    EXPECT_EQ(jvm.err().find("could not seek"), std::string::npos) << jvm.err();

    Reply reply;
    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// With sampling a probe call in progress is a request of its thread: the
// sampler puts it above the thread's stack, so the time the program waits
// in a file read shows under the file probe.
TEST_P(ThreadsTelemetryTest, SampledProbeCallsAreRequestsAboveTheStack)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    const std::string pipe = work.path + "/probe.fifo";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Held open for reading and writing, the pipe never blocks the program's open.
    int fd = open(pipe.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "FifoProbe", {pipe}));
    Reply reply;
    ASSERT_EQ(client.call(1,
                          setParameters("<config><session id=\"5\" instrumentationType=\"3\" timeType=\"1\">"
                                        "<probe name=\"builtin.FileProbe\" enabled=\"true\"/></session></config>"),
                          &reply),
              FrontendClient::OK)
        << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    ASSERT_EQ(client.call(38, {1, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("reading", true, 120)) << jvm.err() << jvm.out();
    // While the read lasts the sampler counts it under the file probe: the
    // read ends once half a second of it shows there.
    long long sampledRead = -1;
    std::string sampled;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sampledRead < 500000 && std::chrono::steady_clock::now() < end) {
        CallTreeReply now;
        ASSERT_NO_FATAL_FAILURE(readCallTree(client, &now));
        const ViewNode *probe = now.root != nullptr ? findMethod(*now.root, registry, "builtin.FileProbe") : nullptr;
        const ViewNode *reading = probe != nullptr ? findMethod(*probe, registry, "readPipe") : nullptr;
        sampledRead = reading != nullptr ? reading->value : -1;
        sampled = now.root != nullptr ? CallTreeView::format(*now.root, registry) : "no tree";
        if (sampledRead < 500000)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(sampledRead, 500000) << "the read in progress under the file probe: " << sampled;
    ASSERT_EQ(write(fd, "x", 1), 1);
    ASSERT_TRUE(jvm.waitFor("done 120", true, 120)) << jvm.err() << jvm.out();
    close(fd);

    CallTreeReply tree;
    ASSERT_NO_FATAL_FAILURE(readCallTree(client, &tree));
    ASSERT_NE(tree.root, nullptr);
    std::string text = CallTreeView::format(*tree.root, registry);
    const ViewNode *probe = findMethod(*tree.root, registry, "builtin.FileProbe");
    ASSERT_NE(probe, nullptr) << text;
    const ViewNode *reader = findMethod(*probe, registry, "readPipe");
    ASSERT_NE(reader, nullptr) << "the stack below the request: " << text;
    EXPECT_GE(reader->value, sampledRead) << "the whole read: " << text;

    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// The probe ids that follow the switch of commands 38 (CPU) and 49
// (allocations) reach the Java side, each list replacing the one before; a
// switch without a list (older front ends) keeps the tracking.
TEST_P(ThreadsTelemetryTest, RecordingSwitchesHandTheTrackedProbesToTheJavaSide)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client, "TrackedProbes"));
    Reply reply;
    ASSERT_NO_FATAL_FAILURE(configure(jvm, client, "<config><session id=\"5\" instrumentationType=\"1\" timeType=\"1\"/></config>"));
    struct Step {
        uint32_t command;
        std::vector<uint8_t> body;
        const char *tracked;
    };
    const std::vector<Step> steps = {
        {38, {1, 0, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 6}, "[10, 6]"},
        {49, {1, 0, 0, 0, 1, 0, 0, 0x01, 0x2C}, "[300]"},
        {49, {0}, "[300]"},
        {49, {1, 0, 0, 0, 2, 0, 0, 0, 7}, "[300]"}, // cut short: refused whole
        {38, {0, 0, 0, 0, 0}, "[]"},
    };
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(client.call(steps[i].command, steps[i].body, &reply), FrontendClient::OK) << client.lastError();
        std::string step = "step" + std::to_string(i);
        ASSERT_TRUE(jvm.writeInput(step + "\n"));
        ASSERT_TRUE(jvm.waitFor(step + " ", true, 120)) << jvm.out();
        EXPECT_NE(jvm.out().find(step + " " + steps[i].tracked + "\n"), std::string::npos) << jvm.out();
    }
    EXPECT_NE(jvm.err().find("Allocation recording request with a cut list of tracked probes ignored."), std::string::npos)
        << jvm.err();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitFor("done", true, 120)) << jvm.out();
    client.call(46, {}, &reply);
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

INSTANTIATE_TEST_SUITE_P(Jdks, ThreadsTelemetryTest, testing::ValuesIn(JDKS), jdkTestName);

} // namespace
