// CPU views of a real JVM against a program that counts its own calls
// (CallGraph), live and from a snapshot the loader serves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FrontendClient.h"
#include "JvmProcess.h"
#include "LoadDataView.h"
#include "MethodStatsReply.h"
#include "Registry.h"
#include "SessionRequest.h"
#include "WaitingJvm.h"

using namespace jvmtest;

namespace {

const char SESSION[] = "<config><session id=\"3\" instrumentationType=\"1\" timeType=\"1\" autoTuneInstrumentation=\"false\">"
                       "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"jdk.\"/>"
                       "<filter type=\"exclusive\" name=\"sun.\"/></session></config>";

// The reply of command 72 by "Class.method" of the CallGraph program; the
// descriptions after it go into `registry`.
bool readMethodStats(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, std::map<std::string, MethodStatsRow> *out)
{
    std::vector<std::pair<uint64_t, MethodStatsRow>> read;
    if (!readMethodStatsReply(body, idWidth, registry, &read))
        return false;
    for (const auto &m : read) {
        std::string name = registry->describe(m.first);
        if (name.rfind("CallGraph.", 0) == 0)
            (*out)[name] = m.second;
    }
    return true;
}

class CpuViewsTest : public WaitingJvmTest {};

// Method statistics recorded live are saved with each method in the
// snapshot's class section; the loaded snapshot answers command 72 with the
// same buckets and totals, for methods with one bucket and for one whose
// buckets were widened.
TEST_P(CpuViewsTest, ALoadedSnapshotGivesTheMethodStatisticsItWasSavedWith)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConfigured(jvm, client, PROBE_CLASSES, {"CallGraph"}, sessionRequest(SESSION, 3)));
    Reply reply;
    ASSERT_EQ(client.call(71, {1}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.writeInput("round\n"));
    ASSERT_TRUE(jvm.waitFor("done 1", true, 60)) << jvm.err() << jvm.out();
    ASSERT_TRUE(jvm.writeInput("spin\n"));
    ASSERT_TRUE(jvm.waitFor("done 2", true, 60)) << jvm.err() << jvm.out();

    // The snapshot first: command 72 ends the recording of statistics.
    ASSERT_EQ(client.call(32, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_GT(reply.body.size(), 12u);
    std::string snapshot = work / "stats.ovs";
    {
        std::ofstream out(snapshot, std::ios::binary);
        out.write(reinterpret_cast<const char *>(reply.body.data() + 12), static_cast<std::streamsize>(reply.body.size() - 12));
    }
    Registry liveRegistry;
    std::map<std::string, MethodStatsRow> live;
    ASSERT_EQ(client.call(72, {}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(readMethodStats(reply.body, client.idWidth(), &liveRegistry, &live));
    // The program's own counts.
    const std::map<std::string, uint32_t> calls = {{"CallGraph.leaf", 97}, {"CallGraph.a", 30},  {"CallGraph.b", 20},
                                                   {"CallGraph.rec", 18},  {"CallGraph.mid", 7}, {"CallGraph.thrower", 7},
                                                   {"CallGraph.work", 27}, {"CallGraph.spin", 60}};
    for (const auto &c : calls) {
        ASSERT_EQ(live.count(c.first), 1u) << c.first;
        EXPECT_EQ(live[c.first].calls(), c.second) << c.first;
    }
    // spin's 60 calls of 0 to 5.9 ms do not fit 23 buckets 50 us wide.
    EXPECT_GT(live["CallGraph.spin"].width, 50u);
    EXPECT_GT(live["CallGraph.spin"].keys(), 1u);
    client.call(0, {}, nullptr);
    client.close();
    jvm.closeInput();

    PortReservation loaderPort;
    ASSERT_NE(loaderPort.port, 0);
    JvmProcess loader(work.path, "loader");
    std::string loaderTmp = work / "loadertmp";
    mkdir(loaderTmp.c_str(), 0700);
    ASSERT_TRUE(loader.start({jdk + "/bin/java", "-XX:-UsePerfData", "-cp", LOADER_CLASSES, "com.orvane.core.comm.internal.LoadPerformer",
                              TIAGENT_PATH},
                             loaderTmp, loaderTmp, canIsolateTmp()));
    ASSERT_TRUE(loader.waitFor("ready", true, 60)) << loader.err() << loader.out();
    // Classes and CPU.
    ASSERT_TRUE(loader.writeInput("load\t" + snapshot + "\t" + std::to_string(loaderPort.port) + "\t2\n"));
    ASSERT_TRUE(loader.waitFor(WAITING_FOR_FRONTEND, false, 60)) << loader.err();
    FrontendClient loaded(60000);
    ASSERT_EQ(loaded.connect("127.0.0.1", static_cast<uint16_t>(loaderPort.port)), "");
    ASSERT_EQ(loaded.handshake(), "");
    Registry registry;
    ASSERT_EQ(loaded.call(33, {}, &reply), FrontendClient::OK) << loaded.lastError();
    LoadDataReply data;
    ASSERT_TRUE(LoadDataView::readLoadDataReply(reply.body, loaded.idWidth(), &registry, &data));
    ASSERT_TRUE(data.loaded);
    std::map<std::string, MethodStatsRow> fromFile;
    ASSERT_EQ(loaded.call(72, {}, &reply), FrontendClient::OK) << loaded.lastError();
    ASSERT_TRUE(readMethodStats(reply.body, loaded.idWidth(), &registry, &fromFile));
    EXPECT_EQ(fromFile.size(), live.size());
    for (const auto &m : live)
        EXPECT_TRUE(fromFile.count(m.first) == 1 && fromFile[m.first] == m.second) << m.first;
    // Asked again: still there.
    std::map<std::string, MethodStatsRow> again;
    ASSERT_EQ(loaded.call(72, {}, &reply), FrontendClient::OK) << loaded.lastError();
    ASSERT_TRUE(readMethodStats(reply.body, loaded.idWidth(), &registry, &again));
    EXPECT_EQ(again.size(), live.size());

    loaded.call(0, {}, nullptr);
    loaded.close();
    ASSERT_TRUE(loader.waitFor("loadSnapshot returned 1", true, 60)) << loader.err() << loader.out();
    ASSERT_TRUE(loader.writeInput("exit\n"));
    ASSERT_TRUE(loader.waitExit(60));
    EXPECT_EQ(loader.exitCode(), 0) << loader.err();
    ASSERT_TRUE(jvm.waitExit(60));
}

INSTANTIATE_TEST_SUITE_P(Jdks, CpuViewsTest, testing::ValuesIn(JDK_HOMES), jdkHomeTestName);

} // namespace
