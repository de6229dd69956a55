// Allocation recording switched on by a front end while the program starts,
// in real JVMs: the program runs at once (`nowait`, the example session),
// has the JDK load a library of its own class loader (the network's) and the
// front end sends `alloc on` right then. The first allocation hook that
// calls the agent then made the VM look its native up, and that lookup runs
// the JDK's Java code, which allocates and so called the hook again: the
// lookups nested until main died of a StackOverflowError. Each run must
// record the program's objects exactly and end normally.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "FrontendClient.h"
#include "HeapView.h"
#include "JvmProcess.h"
#include "Registry.h"
#include "WaitingJvm.h"

using namespace jvmtest;

namespace {

// The objects of class EarlyAlloc$Kept the program makes and keeps.
const long long KEPT = 5000;
// Each run starts a new VM: the fault came in most runs, not all.
const int RUNS = 3;

class HeapEarlyStartTest : public WaitingJvmTest {
protected:
    // The live count of `className` in the heap lists (command 3).
    long long liveCount(FrontendClient &client, const std::string &className)
    {
        Reply reply;
        Registry registry;
        HeapUsageReply usage;
        if (client.call(3, {0}, &reply) != FrontendClient::OK ||
            !HeapView::readHeapUsageReply(reply.body, client.idWidth(), &registry, &usage)) {
            ADD_FAILURE() << "heap lists: " << client.lastError();
            return -1;
        }
        for (const HeapEntry &e : usage.live) {
            const ClassInfo *c = e.classId != 0 ? registry.classOf(e.classId) : nullptr;
            if (c != nullptr && c->name == className)
                return e.count;
        }
        return 0;
    }
};

TEST_P(HeapEarlyStartTest, RecordingSwitchedOnAsTheProgramStartsRecordsItAndTheProgramRuns)
{
    for (int run = 1; run <= RUNS; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        JvmProcess jvm(work.path, "run" + std::to_string(run));
        std::vector<std::string> command = {jdk + "/bin/java", "-XX:-UsePerfData",
                                            std::string("-agentpath:") + TIAGENT_PATH + "=nowait,port=" + std::to_string(port) +
                                                ",address=127.0.0.1,config=" EXAMPLES_DIR "/tiagent-session.xml,id=1",
                                            "-cp", PROBE_CLASSES, "EarlyAlloc"};
        ASSERT_TRUE(jvm.start(command, tmp, tmp, canIsolateTmp()));
        ASSERT_TRUE(jvm.waitFor("Orvane> Using address 127.0.0.1.", false, 60)) << jvm.err();
        ASSERT_TRUE(jvm.waitFor("net ready", true, 60)) << jvm.err() << jvm.out();
        {
            FrontendClient client(60000);
            ASSERT_EQ(client.connect("127.0.0.1", static_cast<uint16_t>(port)), "");
            ASSERT_EQ(client.handshake(), "");
            Reply reply;
            ASSERT_EQ(client.call(49, HeapView::recordRequest(true), &reply), FrontendClient::OK) << client.lastError();
            ASSERT_TRUE(jvm.writeInput("go\n"));
            ASSERT_TRUE(jvm.waitFor("done " + std::to_string(KEPT), true, 60)) << jvm.err() << jvm.out();
            EXPECT_EQ(jvm.err().find("StackOverflowError"), std::string::npos) << jvm.err();
            ASSERT_TRUE(jvm.running()) << jvm.err();
            EXPECT_EQ(liveCount(client, "EarlyAlloc$Kept"), KEPT);
        }
        // The session keeps the VM until the front end has gone.
        jvm.closeInput();
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
        EXPECT_EQ(jvm.exitCode(), 0) << jvm.err() << jvm.out();
        EXPECT_EQ(jvm.err().find("StackOverflowError"), std::string::npos) << jvm.err();
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, HeapEarlyStartTest, testing::ValuesIn(JDK_HOMES), jdkHomeTestName);

} // namespace
