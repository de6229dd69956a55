// Objects freed while others are recorded, in real JVMs: many threads
// allocate objects and arrays that die at once, in a small heap, so that the
// collector frees recorded objects all the time while the front end polls
// the VM state and the heap lists. Every object stays accounted: live and
// collected add up to what the program made, and once the collector has run
// the live count is what the program still holds. Then the VM ends while
// daemon threads still allocate: at its end the VM waits for the thread that
// posts free events, in a state that lets no safepoint begin, so a free
// event that waited for the agent's data locks, held by a recording thread
// that waits for a safepoint (the collection the others need), hung the VM.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "FrontendClient.h"
#include "HeapView.h"
#include "JvmProcess.h"
#include "Registry.h"
#include "SessionRequest.h"
#include "VmStateView.h"
#include "WaitingJvm.h"

using namespace jvmtest;

namespace {

using Clock = std::chrono::steady_clock;

// Allocation trees per class (the most work under the data locks for each
// object), the program's classes instrumented and the JDK's left alone.
const char *const SESSION_XML =
    "<config><session id=\"3\" instrumentationType=\"1\" timeType=\"1\" allocTreeRecordingType=\"3\">"
    "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"javax.\"/>"
    "<filter type=\"exclusive\" name=\"sun.\"/><filter type=\"exclusive\" name=\"jdk.\"/>"
    "<filter type=\"exclusive\" name=\"com.sun.\"/></session></config>";

const int THREADS = 8;
const int ROUNDS = 40000;

// The heap lists as the front end knows them: command 3 sends only what
// changed, so each entry keeps the last values sent.
struct HeapLists {
    std::map<std::string, HeapEntry> live;
    std::map<std::string, HeapEntry> collected;

    // Command 3; false when the agent did not answer.
    bool poll(FrontendClient &client, Registry &registry, std::string *error)
    {
        Reply reply;
        HeapUsageReply usage;
        if (client.call(3, {0}, &reply) != FrontendClient::OK) {
            *error = client.lastError();
            return false;
        }
        if (!HeapView::readHeapUsageReply(reply.body, client.idWidth(), &registry, &usage)) {
            *error = "malformed heap usage reply";
            return false;
        }
        merge(usage.live, registry, &live);
        merge(usage.collected, registry, &collected);
        return true;
    }

    // Entries by name: the class name, "[type]" for a primitive array type.
    static void merge(const std::vector<HeapEntry> &entries, const Registry &registry, std::map<std::string, HeapEntry> *into)
    {
        for (const HeapEntry &e : entries) {
            const ClassInfo *c = e.classId != 0 ? registry.classOf(e.classId) : nullptr;
            (*into)[c != nullptr ? c->name : "[" + std::to_string(e.type) + "]"] = e;
        }
    }

    long long liveCount(const std::string &name) const { return count(live, name); }
    long long collectedCount(const std::string &name) const { return count(collected, name); }
    static long long count(const std::map<std::string, HeapEntry> &set, const std::string &name)
    {
        auto found = set.find(name);
        return found == set.end() ? 0 : found->second.count;
    }
    // The name of the entry of Churn's array class.
    std::string churnArrayName() const
    {
        for (const auto &set : {live, collected}) {
            for (const auto &e : set) {
                if (e.second.type == 3 && e.first.find("FreeChurn$Churn") != std::string::npos)
                    return e.first;
            }
        }
        return "";
    }
};

// The program's own counts from its line "done objects=A kept=K ...".
std::map<std::string, long long> programCounts(const std::string &out)
{
    std::map<std::string, long long> counts;
    size_t at = out.find("done ");
    if (at == std::string::npos)
        return counts;
    std::istringstream line(out.substr(at + 5, out.find('\n', at) - at - 5));
    for (std::string word; line >> word;) {
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            counts[word.substr(0, eq)] = std::stoll(word.substr(eq + 1));
    }
    return counts;
}

class HeapFreeEventsTest : public WaitingJvmTest {};

TEST_P(HeapFreeEventsTest, ObjectsFreedWhileOthersAreRecordedAreCountedExactlyAndTheVmEnds)
{
    // Calls that take longer than this mean the VM hangs.
    FrontendClient client(15000);
    JvmProcess jvm(work.path, "jvm");
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES,
                                         {"FreeChurn", std::to_string(THREADS), std::to_string(ROUNDS)}, {"-Xmx24m", "-Xms24m"}));
    Reply reply;
    ASSERT_EQ(client.call(1, sessionRequest(SESSION_XML, 3), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    ASSERT_EQ(client.call(49, HeapView::recordRequest(true), &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.writeInput("go\n"));

    Registry registry;
    HeapLists lists;
    std::string error;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    // While the program churns: the front end's poll of the VM and the heap lists.
    while (jvm.out().find("done ") == std::string::npos) {
        ASSERT_LT(Clock::now(), deadline) << "the program did not finish\n" << jvm.out() << jvm.err();
        VmStateReply state;
        ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << "the VM stopped answering: " << client.lastError() << jvm.err();
        ASSERT_TRUE(VmStateView::readVmStateReply(reply.body, client.idWidth(), &registry, &state));
        ASSERT_TRUE(lists.poll(client, registry, &error)) << "the VM stopped answering: " << error << jvm.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::map<std::string, long long> made = programCounts(jvm.out());
    ASSERT_EQ(made["objects"], static_cast<long long>(THREADS) * ROUNDS) << jvm.out();

    // The program's end waits for this front end. Once the free events of
    // its last collections are in, live is what it holds.
    std::string arrays;
    bool settled = false;
    while (!settled) {
        ASSERT_LT(Clock::now(), deadline) << "live objects never came down to those kept: " << lists.liveCount("FreeChurn$Churn")
                                          << " and " << lists.liveCount(arrays) << "\n" << jvm.err();
        ASSERT_TRUE(lists.poll(client, registry, &error)) << "the VM stopped answering: " << error << jvm.err();
        arrays = lists.churnArrayName();
        settled = !arrays.empty() && lists.liveCount("FreeChurn$Churn") == made["kept"] && lists.liveCount(arrays) == made["keptArrays"];
        if (!settled)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Every object made while recording, exactly once: live or collected.
    EXPECT_EQ(lists.liveCount("FreeChurn$Churn") + lists.collectedCount("FreeChurn$Churn"), made["objects"]);
    EXPECT_EQ(lists.liveCount(arrays) + lists.collectedCount(arrays), made["arrays"]);
    EXPECT_GT(lists.collectedCount("FreeChurn$Churn"), made["objects"] / 2);
    // int arrays: the program's, and any the JDK's code made meanwhile.
    EXPECT_GE(lists.liveCount("[8]") + lists.collectedCount("[8]"), made["ints"]);

    // The VM ends while daemon threads allocate and the collector frees.
    ASSERT_TRUE(jvm.writeInput("end\n"));
    ASSERT_TRUE(jvm.waitFor("ending", true, 120)) << jvm.out() << jvm.err();
    for (VmStateReply state; state.status != VmStateView::VM_WAITS_AT_ITS_END;) {
        ASSERT_LT(Clock::now(), deadline) << "the VM's end never came\n" << jvm.err();
        ASSERT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << "the VM stopped answering: " << client.lastError() << jvm.err();
        ASSERT_TRUE(VmStateView::readVmStateReply(reply.body, client.idWidth(), &registry, &state));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    client.close();
    ASSERT_TRUE(jvm.waitExit(120)) << "the VM did not end after the front end went\n" << jvm.err();
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
}

INSTANTIATE_TEST_SUITE_P(Jdks, HeapFreeEventsTest, testing::ValuesIn(JDK_HOMES), jdkHomeTestName);

} // namespace
