// Records of dead objects go with them, in real JVMs: a small service (workers
// on a locked queue, short-lived objects, results kept a while in a bounded
// cache, in a small heap so that results live across collections and many
// die old) runs under allocation recording and stops. After a full
// collection, the agent's live records of the program's classes are exactly
// the objects the VM's class histogram finds, and every other object the
// program made is counted as collected.
// The same holds under each collector that makes the histogram's own full
// collection, which some of them make without telling the agent of it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "FrontendClient.h"
#include "HeapView.h"
#include "JvmProcess.h"
#include "Registry.h"
#include "SessionRequest.h"
#include "WaitingJvm.h"

using namespace jvmtest;

namespace {

// ServiceChurn's own numbers.
const long long TASKS = 200000;
const long long WORK_PER_TASK = 4;
const long long CACHE = 2000;

// Allocation trees per class, the program's classes instrumented.
const char *const SESSION_XML =
    "<config><session id=\"3\" instrumentationType=\"1\" timeType=\"1\" allocTreeRecordingType=\"3\">"
    "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"javax.\"/>"
    "<filter type=\"exclusive\" name=\"sun.\"/><filter type=\"exclusive\" name=\"jdk.\"/>"
    "<filter type=\"exclusive\" name=\"com.sun.\"/></session></config>";

// Instances per class name in the output of GC.class_histogram.
std::map<std::string, long long> histogram(const std::string &text)
{
    std::map<std::string, long long> counts;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string number, name;
        long long instances = 0, bytes = 0;
        if (words >> number >> instances >> bytes >> name && number.back() == ':')
            counts[name] = instances;
    }
    return counts;
}

// Live and collected counts by class name, as the front end knows them:
// command 3 sends only what changed, so each entry keeps the last values sent.
struct HeapCounts {
    std::map<std::string, HeapEntry> live;
    std::map<std::string, HeapEntry> collected;

    bool poll(FrontendClient &client, Registry &registry)
    {
        Reply reply;
        HeapUsageReply usage;
        if (client.call(3, {0}, &reply) != FrontendClient::OK ||
            !HeapView::readHeapUsageReply(reply.body, client.idWidth(), &registry, &usage))
            return false;
        for (auto set : {std::make_pair(&usage.live, &live), std::make_pair(&usage.collected, &collected)}) {
            for (const HeapEntry &e : *set.first) {
                const ClassInfo *c = e.classId != 0 ? registry.classOf(e.classId) : nullptr;
                if (c != nullptr)
                    (*set.second)[c->name] = e;
            }
        }
        return true;
    }
    static long long count(const std::map<std::string, HeapEntry> &set, const std::string &name)
    {
        auto found = set.find(name);
        return found == set.end() ? 0 : found->second.count;
    }
};

// Runs jcmd's GC.class_histogram in the VM of `pid` (its private /tmp
// entered), with a full collection first, and gives its output.
void classHistogram(const std::string &jdk, const std::string &workPath, const std::string &tmp, int pid, std::string *out)
{
    std::string target = std::to_string(pid);
    JvmProcess jcmd(workPath, "jcmd");
    ASSERT_TRUE(jcmd.start({"nsenter", "--target", target, "--mount", "--", jdk + "/bin/jcmd", "-J-XX:-UsePerfData", target,
                            "GC.class_histogram"},
                           tmp, tmp, false));
    ASSERT_TRUE(jcmd.waitExit(120));
    ASSERT_EQ(jcmd.exitCode(), 0) << jcmd.out() << jcmd.err();
    *out = jcmd.out();
}

class HeapRecordsFreedTest : public WaitingJvmTest {};

TEST_P(HeapRecordsFreedTest, AfterAFullCollectionTheLiveRecordsAreTheObjectsTheVmFinds)
{
    if (!canIsolateTmp())
        GTEST_SKIP() << NOT_ROOT_PRIVATE_TMP << " for jcmd";
    FrontendClient client(60000);
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"ServiceChurn"}, {"-Xmx48m", "-Xms48m"}));
    Reply reply;
    ASSERT_EQ(client.call(1, sessionRequest(SESSION_XML, 3), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 60)) << jvm.err();
    ASSERT_EQ(client.call(49, HeapView::recordRequest(true), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.writeInput("go\n"));
    ASSERT_TRUE(jvm.waitFor("stopped", true, 300)) << jvm.err() << jvm.out();

    // A full collection, and what it leaves.
    std::string text;
    ASSERT_NO_FATAL_FAILURE(classHistogram(jdk, work.path, tmp, jvm.getPid(), &text));
    std::map<std::string, long long> vm = histogram(text);
    ASSERT_EQ(vm["ServiceChurn$Result"], CACHE) << text;
    ASSERT_EQ(vm.count("ServiceChurn$Work"), 0u) << text;

    // The VM posts the frees after the collection: wait for the records to
    // follow, with what was seen last in the failure.
    Registry registry;
    HeapCounts agent;
    const std::string result = "ServiceChurn$Result";
    const std::string work = "ServiceChurn$Work";
    auto settled = [&]() {
        return HeapCounts::count(agent.live, result) == CACHE && HeapCounts::count(agent.live, work) == 0 &&
               HeapCounts::count(agent.collected, result) == TASKS - CACHE &&
               HeapCounts::count(agent.collected, work) == TASKS * WORK_PER_TASK;
    };
    for (int i = 0; i < 600 && !settled(); i++) {
        ASSERT_TRUE(agent.poll(client, registry)) << client.lastError();
        if (!settled())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(HeapCounts::count(agent.live, result), CACHE);
    EXPECT_EQ(HeapCounts::count(agent.live, work), 0);
    EXPECT_EQ(HeapCounts::count(agent.collected, result), TASKS - CACHE);
    EXPECT_EQ(HeapCounts::count(agent.collected, work), TASKS * WORK_PER_TASK);
    jvm.closeInput();
}

INSTANTIATE_TEST_SUITE_P(Jdks, HeapRecordsFreedTest, testing::ValuesIn(JDK_HOMES), jdkHomeTestName);

// HistogramDrop's own numbers.
const long long MADE = 20000;
const long long KEPT = 5000;

// The JDK home and the collector's option. ZGC and Shenandoah of JDK 17
// make no collection for the histogram (it counts the dead objects too): a
// histogram is not the truth there.
using JdkCollector = std::tuple<const char *, const char *>;

const char *const HISTOGRAM_COLLECTORS[] = {"-XX:+UseSerialGC", "-XX:+UseParallelGC", "-XX:+UseG1GC"};

// "OpenJdk17_SerialGC" and the like.
std::string jdkCollectorName(const testing::TestParamInfo<JdkCollector> &info)
{
    std::string jdk = jdkHomeTestName(testing::TestParamInfo<const char *>(std::get<0>(info.param), info.index));
    return jdk + "_" + std::string(std::get<1>(info.param)).substr(std::string("-XX:+Use").size());
}

class HeapCollectorsTest : public testing::TestWithParam<JdkCollector>, protected WaitingJvm {
protected:
    void SetUp() override { prepare(std::get<0>(GetParam())); }
};

// Objects dropped and no collection since but the histogram's: the histogram
// sees them gone, and so do the agent's records.
TEST_P(HeapCollectorsTest, TheHistogramsCollectionFreesTheRecordsOfDroppedObjects)
{
    if (!canIsolateTmp())
        GTEST_SKIP() << NOT_ROOT_PRIVATE_TMP << " for jcmd";
    FrontendClient client(60000);
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"HistogramDrop"}, {std::get<1>(GetParam())}));
    Reply reply;
    ASSERT_EQ(client.call(1, sessionRequest(SESSION_XML, 3), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 60)) << jvm.err();
    ASSERT_EQ(client.call(49, HeapView::recordRequest(true), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.writeInput("go\n"));
    ASSERT_TRUE(jvm.waitFor("dropped " + std::to_string(KEPT), true, 60)) << jvm.err() << jvm.out();

    std::string text;
    ASSERT_NO_FATAL_FAILURE(classHistogram(jdk, work.path, tmp, jvm.getPid(), &text));
    const std::string item = "HistogramDrop$Item";
    ASSERT_EQ(histogram(text)[item], KEPT) << text;

    Registry registry;
    HeapCounts agent;
    auto settled = [&]() {
        return HeapCounts::count(agent.live, item) == KEPT && HeapCounts::count(agent.collected, item) == MADE - KEPT;
    };
    for (int i = 0; i < 600 && !settled(); i++) {
        ASSERT_TRUE(agent.poll(client, registry)) << client.lastError();
        if (!settled())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(HeapCounts::count(agent.live, item), KEPT);
    EXPECT_EQ(HeapCounts::count(agent.collected, item), MADE - KEPT);
    jvm.closeInput();
}

INSTANTIATE_TEST_SUITE_P(Jdks, HeapCollectorsTest,
                         testing::Combine(testing::ValuesIn(JDK_HOMES), testing::ValuesIn(HISTOGRAM_COLLECTORS)),
                         jdkCollectorName);

} // namespace
