// Monitor records, thread status and the dead-thread store: monitor entries
// and monitor managers on literal bytes, contention and waits driven with a
// fake clock, the monitor commands, override and net I/O time, the status
// history and the private store of dead threads' trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../../support/TempDir.h"
#include "ByteArrayDataReader.h"
#include "CallStackTree.h"
#include "CharVectorDataWriter.h"
#include "ClassData.h"
#include "ClassProfilingSession.h"
#include "CpuProfilingSession.h"
#include "FileDataReader.h"
#include "FileDataWriter.h"
#include "LiveSamplerSession.h"
#include "LiveThreadManager.h"
#include "MethodDesc.h"
#include "MonitorEntry.h"
#include "LiveMonitorManager.h"
#include "MonitorTimeValues.h"
#include "ProfilingSession.h"
#include "ProfilingTestSupport.h"
#include "ThreadDesc.h"
#include "ThreadHelper.h"
#include "ThreadRecordingSession.h"
#include "VmInterface.h"

namespace {

// Renders a tree in the monitor text form the expectations below use, where a node's blocked,
// waiting and net I/O time appear as b=, w= and n= buckets beside its running time and call count,
// as in "work 300/1 w=300/1 b=300/1".
std::string render(const CallStackTree *n) { return renderTree(n, TreeText::Monitor); }

// The fixture's class is "p.Lock", so every monitor made on `cls` is named "p.Lock" in the usage
// rows.
class MonitorRecordingTest : public CpuSessionTest {
protected:
    // The display id counter is static and shared by every session, so it is reset here: each
    // test's first monitor gets display id 1, the next 2, which the byte expectations rely on.
    MonitorRecordingTest() : CpuSessionTest("p.Lock") { LiveMonitorManager::s_lastDisplayId = 0; }

    // A described, recording thread inside `outer` since time 0.
    LiveThreadManager *startThread(const char *name, int32_t outer)
    {
        // The thread is named, grouped and set to record, so it counts as described: the threshold
        // test shows that an entry of an undescribed thread is never above threshold.
        LiveThreadManager *t = cpu.createThreadManager();
        t->setThreadName(name);
        t->setGroupName("main");
        t->setInstrumentationRecord(true);
        // Every thread starts its clock at 0, so durations in the tests are plain differences of
        // the times passed to the hooks.
        vm.now = 0;
        // The VM's stack already holds `outer` on the first hook.
        vm.stack = {{desc(outer), 0}};
        // This first hook runs with `outer` on the fake VM stack, so the thread's tree gets
        // `outer` under its root as the first frame.
        cpu.agentMethodEntry(t, outer, 0, false, false, true);
        // The stack is cleared again so that it does not carry into the hooks that follow or into
        // the next thread started here.
        vm.stack.clear();
        return t;
    }
};

TEST_F(MonitorRecordingTest, MonitorEntryOnLiteralBytes)
{
    int32_t main = method("main"), run = method("run");
    LiveThreadManager *t = startThread("t", main);
    enter(t, run, 10);
    LiveThreadManager *owner = startThread("o", main);
    CallStackTree *threadNode = t->getCurrentNode();
    CallStackTree *ownerNode = owner->getCurrentNode();
    // Arguments in order: type, start, raw flag, display id, class, thread, its node, owner,
    // owner's node, duration. The start 0x123456789 needs more than 32 bits, so the 8-byte start
    // field is checked in full.
    MonitorEntry entry(MonitorEntry::TYPE_BLOCKED, 0x123456789LL, false, 7, &cls, t, threadNode, owner, ownerNode, 250);

    CharVectorDataWriter withStacks;
    // With stacks, each node is written as its call path: each frame is a 1 byte and a method ID,
    // and a 0 byte ends the stack.
    entry.write(&withStacks, true);
    Wire expected;
    // The header: a 1 byte for the blocked type, the 8-byte start, a 0 for the raw flag, display
    // id 7, class ID, duration 250, then the thread and owner IDs.
    expected.byte(1).jlong(0x123456789LL).byte(0).u4(7).id(&cls).u4(250).id(t).id(owner);
    expected.byte(1).id(desc(run)).byte(1).id(desc(main)).byte(0); // innermost first, the root left out
    expected.byte(1).id(desc(main)).byte(0);
    EXPECT_EQ(bytesOf(withStacks), expected.b);

    CharVectorDataWriter withNodes;
    // Without stacks the two node IDs are written instead of the call paths, in the same order,
    // thread's node first.
    entry.write(&withNodes, false);
    Wire nodes;
    nodes.byte(1).jlong(0x123456789LL).byte(0).u4(7).id(&cls).u4(250).id(t).id(owner).id(threadNode).id(ownerNode);
    // These bytes, with node IDs, are the input of every read below.
    std::vector<unsigned char> written = bytesOf(withNodes);
    EXPECT_EQ(written, nodes.b);

    // Read back as a snapshot is: the threads, the class and (in old files)
    // the nodes are the objects of this process their stored IDs name; the
    // entry keeps the nodes' stacks, never the nodes. Here each stored ID
    // names the object it was.
    auto storedId = [](const void *p) {
        Wire w;
        w.id(p);
        return w.b;
    };
    // One case registers the node IDs with the reader as an old file would have them, the other
    // registers only the class and threads.
    struct Case {
        const char *name;
        bool nodesKnown;
    } cases[] = {{"nodes of an old file", true}, {"nodes of a file without node IDs", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> stream;
        // The class and both threads are always registered, so those IDs resolve in both cases.
        std::vector<std::pair<const void *, DataReader::IdKind>> known = {
            {&cls, DataReader::IdKind::CLASS}, {t, DataReader::IdKind::THREAD}, {owner, DataReader::IdKind::THREAD}};
        if (c.nodesKnown)
            known.insert(known.end(), {{threadNode, DataReader::IdKind::NODE}, {ownerNode, DataReader::IdKind::NODE}});
        // The registered IDs come first in the stream, in the order the readOldID calls below
        // consume them, and the entry follows.
        for (const auto &k : known) {
            std::vector<unsigned char> b = storedId(k.first);
            stream.insert(stream.end(), b.begin(), b.end());
        }
        stream.insert(stream.end(), written.begin(), written.end());
        ByteArrayDataReader reader(stream.data(), static_cast<int>(stream.size()));
        // Translation is on at pointer width: each ID read is looked up among the ones registered,
        // so it names an object of this process.
        reader.enableIDUpdate(true, sizeof(void *));
        for (const auto &k : known)
            reader.readOldID(const_cast<void *>(k.first), k.second);
        MonitorEntry back;
        back.read(&reader, 36);
        EXPECT_FALSE(reader.getError());
        EXPECT_EQ(back.getType(), MonitorEntry::TYPE_BLOCKED);
        EXPECT_EQ(back.getStart(), 0x123456789LL);
        EXPECT_EQ(back.getDuration(), 250);
        EXPECT_EQ(back.getDisplayId(), 7u);
        EXPECT_EQ(back.getClassData(), &cls);
        EXPECT_EQ(back.getThreadManager(), t);
        EXPECT_EQ(back.getOwner(), owner);
        // After a read the entry holds no node pointers in either case: a node known from the file
        // is turned into its call path and the node itself is dropped.
        EXPECT_EQ(back.getThreadNode(), nullptr);
        EXPECT_EQ(back.getOwnerNode(), nullptr);
        CharVectorDataWriter again;
        back.write(&again, true);
        Wire noStacks;
        noStacks.byte(1).jlong(0x123456789LL).byte(0).u4(7).id(&cls).u4(250).id(t).id(owner).byte(0).byte(0);
        // Writing the read entry again with stacks gives the original paths when the nodes were
        // known; when they were not, each stack is empty and only its closing 0 byte is written.
        EXPECT_EQ(bytesOf(again), c.nodesKnown ? expected.b : noStacks.b);
    }

    // IDs not translated are no objects of this process: the nodes are not followed.
    MonitorEntry raw;
    ByteArrayDataReader plain(written.data(), static_cast<int>(written.size()));
    // Translation is off: the IDs read are taken as they stand, and the node IDs are not followed
    // as objects.
    plain.enableIDUpdate(false, sizeof(void *));
    raw.read(&plain, 36);
    EXPECT_FALSE(plain.getError());
    EXPECT_EQ(raw.getThreadNode(), nullptr);
    CharVectorDataWriter rawStacks;
    raw.write(&rawStacks, true);
    // With no stacks the two pointer-sized node IDs of the input are replaced by two single 0
    // bytes that end the empty stacks, hence this size.
    EXPECT_EQ(bytesOf(rawStacks).size(), written.size() - 2 * sizeof(void *) + 2);
}

TEST_F(MonitorRecordingTest, LongWaitsKeepTheirDurationAndSaturateOnTheWire)
{
    int32_t main = method("main");
    LiveThreadManager *t = startThread("t", main);
    // Three hours in microseconds: more than 32 bits can hold.
    const long long threeHours = 3LL * 3600 * 1000000;
    // A waiting entry starting at 1000 with duration 0; the later current time gives it its
    // duration.
    MonitorEntry entry(MonitorEntry::TYPE_WAITING, 1000, true, 1, nullptr, t, nullptr, nullptr, nullptr, 0);
    // The duration becomes now minus start: 1000 + threeHours − 1000 = threeHours, kept at full
    // width.
    entry.updateCurrentTime(1000 + threeHours);
    EXPECT_EQ(entry.getDuration(), threeHours);
    // The second argument is the wait threshold (see the threshold cases), and the duration lies
    // one microsecond above it.
    EXPECT_TRUE(entry.isAboveThreshold(0, threeHours - 1));

    CharVectorDataWriter w;
    entry.write(&w, false);
    std::vector<unsigned char> bytes = bytesOf(w);
    // type, start, raw, display id, class; then the duration
    size_t at = 1 + 8 + 1 + 4 + sizeof(void *);
    // The 4 bytes hold 0x7FFFFFFF, the largest signed 32-bit value, in the big-endian order the
    // expectation shows: the long wait saturates rather than wrapping.
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4),
              (std::vector<unsigned char>{0x7F, 0xFF, 0xFF, 0xFF}));
}

TEST_F(MonitorRecordingTest, ThresholdsByTypeAndDescription)
{
    int32_t main = method("main");
    LiveThreadManager *described = startThread("t", main);
    // Created without startThread, this thread has no name or group and so is not described.
    LiveThreadManager *anonymous = cpu.createThreadManager();
    struct Case {
        const char *name;
        int type;
        long long duration;
        bool describedThread;
        bool above;
    } cases[] = {
        {"blocked at the block threshold", MonitorEntry::TYPE_BLOCKED, 100, true, true},
        {"blocked below it", MonitorEntry::TYPE_BLOCKED, 99, true, false},
        {"waiting uses the wait threshold", MonitorEntry::TYPE_WAITING, 100, true, false},
        {"waiting at the wait threshold", MonitorEntry::TYPE_WAITING, 500, true, true},
        {"a thread without description", MonitorEntry::TYPE_BLOCKED, 1000, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first argument of isAboveThreshold is the block threshold and the second the wait
        // threshold; a duration equal to its threshold counts as above (100 with 100), one below
        // does not (99).
        MonitorEntry e(c.type, 0, false, 1, nullptr, c.describedThread ? described : anonymous, nullptr, nullptr, nullptr, c.duration);
        EXPECT_EQ(e.isAboveThreshold(100, 500), c.above);
    }
}

TEST_F(MonitorRecordingTest, MonitorManagerFormsOnLiteralBytes)
{
    // A Java monitor (raw flag false) under key 0x42 with class `cls`, and a raw monitor without
    // class; the reset counter gives them display ids 1 and 2.
    LiveMonitorManager java(false, reinterpret_cast<void *>(0x42), &cpu, &cls);
    LiveMonitorManager raw(true, reinterpret_cast<void *>(0x99), &cpu, nullptr);
    EXPECT_EQ(java.getDisplayId(), 1u);
    EXPECT_EQ(raw.getDisplayId(), 2u);

    CharVectorDataWriter empty;
    // With no time recorded, writeStats writes no bytes at all, not even a row marker.
    java.writeStats(&empty);
    EXPECT_TRUE(bytesOf(empty).empty()) << "no time recorded: nothing written";

    // Arguments are time then count: a blocking time of 300 over 2 events, and 50 of waiting over
    // 1.
    java.getMonitorTimeValues()->addBlockingEvent(300, 2);
    raw.getMonitorTimeValues()->addWaitingEvent(50, 1);
    CharVectorDataWriter record;
    java.write(&record);
    Wire expected;
    // The time values lead: blocking count and time, waiting count and time, net I/O count and
    // time, and a seventh value; then display id 1, the class ID, the 8-byte monitor key 0x42 and
    // a 0 byte.
    expected.times(2, 300, 0, 0, 0, 0, 0).u4(1).id(&cls).jlong(0x42).byte(0);
    EXPECT_EQ(bytesOf(record), expected.b);

    CharVectorDataWriter stats;
    java.writeStats(&stats);
    raw.writeStats(&stats);
    Wire expectedStats;
    // A stats row is a 1 byte, the monitor's name with its display id, and the same seven time
    // values; a raw monitor has no class and is named "[raw monitor]".
    expectedStats.byte(1).str("p.Lock (id: 1)").times(2, 300, 0, 0, 0, 0, 0);
    expectedStats.byte(1).str("[raw monitor] (id: 2)").times(0, 0, 1, 50, 0, 0, 0);
    EXPECT_EQ(bytesOf(stats), expectedStats.b);

    // Only an annotation id: still empty.
    LiveMonitorManager annotated(false, reinterpret_cast<void *>(0x43), &cpu, &cls);
    // An annotation id alone does not make the values non-empty, so such a monitor would still
    // write no stats.
    annotated.getMonitorTimeValues()->setAnnotationId(5);
    EXPECT_TRUE(annotated.getMonitorTimeValues()->isEmpty());
}

TEST_F(MonitorRecordingTest, ContentionAndWaitGoToMonitorThreadNodeAndHistory)
{
    int32_t main = method("main"), work = method("work");
    LiveThreadManager *t = startThread("t", main);
    LiveThreadManager *owner = startThread("o", main);
    // Monitor recording on with a block threshold of 100 and a wait threshold of 1000, the two
    // values the history reply ends with.
    cpu.setMonitorRecording(true, 100, 1000);
    LiveMonitorManager *monitor = cpu.getMonitorManager(false, reinterpret_cast<void *>(0x42), &cls);
    ASSERT_NE(monitor, nullptr);
    // A second lookup with the same key and class returns the record made by the first, not a new
    // one.
    EXPECT_EQ(cpu.getMonitorManager(false, reinterpret_cast<void *>(0x42), &cls), monitor) << "one record per monitor";

    enter(t, work, 100);
    // Blocked from 200 on the monitor the owner holds; the status shows it at once.
    t->setMonitorContendedEnter(200, monitor, owner, false);
    EXPECT_EQ(t->getThreadStatus(), LiveThreadManager::STATUS_BLOCKED);
    // The open entry's duration runs to the time asked: 260 − 200 = 60.
    EXPECT_EQ(t->getCurrentMonitorEntry(260, true)->getDuration(), 60);
    EXPECT_EQ(t->getCurrentMonitorContentionDuration(260, 10), 55);
    // Entering at 500 closes the contention: 500 − 200 = 300 of blocking time, and the thread is
    // runnable again with no current entry.
    t->setMonitorContendedEntered(0, 500);
    EXPECT_EQ(t->getThreadStatus(), LiveThreadManager::STATUS_RUNNABLE);
    EXPECT_EQ(t->getCurrentMonitorEntry(500, false), nullptr);

    t->setMonitorWait(600, monitor, false);
    t->setMonitorWaited(0, 900); // below the wait threshold: not kept as an event
    // Leaving work at 1000: of its 900 µs since 100, 300 went to blocking and 300 to waiting,
    // leaving 300 of running time.
    leave(t, work, 1000);

    // The monitor and the thread each count both events in full, including the wait that stayed
    // below the threshold.
    EXPECT_EQ(monitor->getMonitorTimeValues()->getBlockingTime(), 300);
    EXPECT_EQ(monitor->getMonitorTimeValues()->getWaitingTime(), 300);
    EXPECT_EQ(t->getMonitorUsageStats()->getBlockingTime(), 300);
    EXPECT_EQ(t->getMonitorUsageStats()->getWaitingTime(), 300);
    // The buckets sit on work, the node the thread was in during both events; main and root show
    // only the 300 of running time.
    EXPECT_EQ(render(t->getCallStackTree(false)), "root 300/0 {main 300/0 {work 300/1 w=300/1 b=300/1}}");

    // The thread's tree goes (it is no longer profiled): the kept event
    // still names the methods it was blocked in.
    t->setIgnored(true, false);
    // Profiled again: new calls take the freed nodes.
    t->setIgnored(false, false);
    // Four nested calls at 1100 to 1103 take the nodes the dropped tree freed, so an event
    // pointing at those nodes would now show x, y, z or w.
    int32_t other[] = {method("x"), method("y"), method("z"), method("w")};
    for (int i = 0; i < 4; i++) {
        vm.now = 1100 + i;
        t->methodEntry(desc(other[i]), 0, 0, false, true);
    }
    // The new tree starts from its root with no main: the old tree is gone.
    ASSERT_EQ(render(t->getCallStackTree(false)), "root 103/0 {x 3/1 {y 2/1 {z 1/1 {w 0/1}}}}");
    CharVectorDataWriter w;
    cpu.handleCmdMonitorUsageHistory(&w, &classes);
    std::vector<unsigned char> reply = bytesOf(w);
    Wire expected;
    // One finished event: the list's 1 marker, type 1 (blocked), start 200, raw 0, display id 1,
    // class, duration 300, the thread and owner.
    expected.byte(1).byte(1).jlong(200).byte(0).u4(1).id(&cls).u4(300).id(t).id(owner);
    // The thread's stack still reads work then main, the owner's main, though those nodes were
    // reused.
    expected.byte(1).id(desc(work)).byte(1).id(desc(main)).byte(0).byte(1).id(desc(main)).byte(0);
    expected.byte(0); // finished events
    expected.byte(0); // none in progress
    // After the lists the reply holds the block and wait thresholds, the current time 1103 and a
    // 4-byte 0; only this prefix is checked.
    expected.u4(100).u4(1000).jlong(1103).u4(0);
    expectPrefix(reply, expected);

    // The finished events were handed out.
    CharVectorDataWriter again;
    cpu.handleCmdMonitorUsageHistory(&again, &classes);
    // The finished events are handed out once, so the second reply's list is empty at once.
    EXPECT_EQ(bytesOf(again).at(0), 0);
}

// CPU recording starts again (its trees emptied) while a thread is blocked:
// the blocked event goes on and ends with all of its time in the monitor's
// record and the events; the thread's new tree has the time from the start.
TEST_F(MonitorRecordingTest, ABlockedEventGoesOnWhileCpuRecordingStartsAgain)
{
    int32_t main = method("main");
    LiveThreadManager *t = startThread("t", main);
    LiveThreadManager *owner = startThread("o", main);
    // Thresholds of 0 keep every event.
    cpu.setMonitorRecording(true, 0, 0);
    LiveMonitorManager *monitor = cpu.getMonitorManager(false, reinterpret_cast<void *>(0x42), &cls);
    t->setMonitorContendedEnter(200, monitor, owner, false);
    vm.now = 300;
    // CPU recording restarts at 300 while the thread is blocked since 200, emptying the trees.
    cpu.setCpuRecord(true, true);
    t->setMonitorContendedEntered(0, 500);
    // The monitor gets the whole contention, 500 − 200 = 300, as one event.
    EXPECT_EQ(monitor->getStats().getBlockingCount(), 1u);
    EXPECT_EQ(monitor->getStats().getBlockingTime(), 300);
    // The thread's own stats count only from the restart: 500 − 300 = 200.
    EXPECT_EQ(t->getMonitorUsageStats()->getBlockingTime(), 200) << "the thread's time since its tree started again";
    CharVectorDataWriter w;
    cpu.handleCmdMonitorUsageHistory(&w, &classes);
    Wire expected;
    // The history event keeps its start at 200 and its full 300.
    expected.byte(1).byte(1).jlong(200).byte(0).u4(1).id(&cls).u4(300).id(t).id(owner);
    expectPrefix(bytesOf(w), expected);
}

// Monitor recording switched as a whole: on says there are new monitor
// data; on from off starts the usage of threads and monitors afresh, on
// while on keeps it; off keeps the usage but closes the contention or wait a
// thread has open, so that its end adds nothing.
TEST_F(MonitorRecordingTest, SwitchingMonitorRecordingStartsTheUsageAfreshAndClosesOpenEvents)
{
    int32_t main = method("main");
    LiveThreadManager *t = startThread("t", main);
    LiveThreadManager *owner = startThread("o", main);
    // Switching on from off marks new monitor data.
    cpu.switchMonitorRecording(true);
    EXPECT_TRUE(cpu.isMonitorRecording());
    EXPECT_TRUE(cpu.hasNewMonitorData());
    LiveMonitorManager *monitor = cpu.getMonitorManager(false, reinterpret_cast<void *>(0x42), &cls);
    ASSERT_NE(monitor, nullptr);
    // A wait from 100 to 400 gives one waiting event to both the monitor and the thread.
    t->setMonitorWait(100, monitor, false);
    t->setMonitorWaited(0, 400);
    // The monitor's blocked and waiting counts, then the thread's.
    typedef std::array<uint32_t, 4> Usage;
    // Reads the four counts each time, so every check sees the current values.
    auto usage = [&] {
        MonitorTimeValues m = monitor->getStats();
        return Usage{m.getBlockingCount(), m.getWaitingCount(), t->getMonitorUsageStats()->getBlockingCount(),
                     t->getMonitorUsageStats()->getWaitingCount()};
    };
    EXPECT_EQ(usage(), (Usage{0, 1, 0, 1}));

    cpu.switchMonitorRecording(true);
    EXPECT_EQ(usage(), (Usage{0, 1, 0, 1})) << "on while on keeps the usage";
    // The flag was set by the second switch on and reading it clears it: true once, then false.
    EXPECT_TRUE(cpu.hasNewMonitorData());
    EXPECT_FALSE(cpu.hasNewMonitorData()) << "said once";

    // One thread blocked from 500 and the owner waiting from 600, both still open when recording
    // goes off.
    t->setMonitorContendedEnter(500, monitor, owner, false);
    owner->setMonitorWait(600, monitor, false);
    ASSERT_NE(t->getCurrentMonitorEntry(700, false), nullptr);
    // Off keeps the counts but closes each open contention and wait: start times are zeroed and no
    // monitor or entry stays current.
    cpu.switchMonitorRecording(false);
    EXPECT_FALSE(cpu.isMonitorRecording());
    EXPECT_FALSE(cpu.hasNewMonitorData());
    EXPECT_EQ(usage(), (Usage{0, 1, 0, 1})) << "off keeps the usage";
    for (LiveThreadManager *thread : {t, owner}) {
        EXPECT_EQ(thread->getCurrentMonitorContentionStartTime(), 0);
        EXPECT_EQ(thread->getCurrentMonitorWaitingStartTime(), 0);
        EXPECT_EQ(thread->getCurrentMonitor(), nullptr);
        EXPECT_EQ(thread->getCurrentMonitorEntry(900, false), nullptr);
    }
    // The closed events now end at 900, and nothing is added to either thread or the monitor.
    t->setMonitorContendedEntered(0, 900);
    owner->setMonitorWaited(0, 900);
    EXPECT_EQ(usage(), (Usage{0, 1, 0, 1})) << "the closed events end adding nothing";
    EXPECT_EQ(owner->getMonitorUsageStats()->getWaitingCount(), 0u);

    // On again from off clears the counts of monitors and threads.
    cpu.switchMonitorRecording(true);
    EXPECT_EQ(usage(), (Usage{0, 0, 0, 0})) << "on from off starts afresh";
    EXPECT_TRUE(cpu.hasNewMonitorData());
}

// A probe payload carries the thread's runnable, blocked, waiting and net
// I/O time so far: each call adds the interval since the previous one.
TEST_F(MonitorRecordingTest, ProbePayloadTotalsAddEachIntervalOnce)
{
    int32_t main = method("main");
    vm.now = 0;
    LiveThreadManager *t = startThread("t", main);
    LiveThreadManager *owner = startThread("o", main);
    cpu.setMonitorRecording(true, 100, 1000);
    LiveMonitorManager *monitor = cpu.getMonitorManager(false, reinterpret_cast<void *>(0x42), &cls);
    ASSERT_NE(monitor, nullptr);
    auto totals = [&](long long now) {
        // Filled with −1 so a value fillAnnotationTotals left unset would show in the comparison.
        long long values[4] = {-1, -1, -1, -1};
        t->fillAnnotationTotals(now, values);
        return std::vector<long long>(values, values + 4);
    };
    // Before the first call: blocked 200 to 500, waiting 600 to 900, net I/O 1000 to 1400.
    t->setMonitorContendedEnter(200, monitor, owner, false);
    t->setMonitorContendedEntered(0, 500);
    t->setMonitorWait(600, monitor, false);
    t->setMonitorWaited(0, 900);
    t->setNetIO(true, 1000);
    t->setNetIO(false, 1400);
    struct Step {
        const char *what;
        std::function<void()> events;
        long long now;
        // At 2000 since the start at 0: blocked 300, waiting 300, net I/O 400, and runnable 2000 −
        // 1000 = 1000.
        std::vector<long long> expected; // runnable, blocked, waiting, net I/O
    } steps[] = {
        {"since the thread began", [] {}, 2000, {1000, 300, 300, 400}},
        {"runnable only", [] {}, 2500, {1500, 300, 300, 400}},
        {"a wait in the interval",
         [&] {
             // A 100 µs wait inside the interval 2500 to 3000 adds 100 to waiting and 400 to
             // runnable: 1500 + 400 = 1900.
             t->setMonitorWait(2600, monitor, false);
             t->setMonitorWaited(0, 2700);
         },
         3000, {1900, 300, 400, 400}},
        {"a clock that went back adds nothing", [] {}, 2900, {1900, 300, 400, 400}},
        {"the interval restarted at the late call", [] {}, 3100, {2100, 300, 400, 400}},
    };
    // Each step runs its events, then asks for the totals at its time; the totals build on the
    // previous step.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.events();
        // At 2900, before the previous 3000, nothing is added; at 3100 the interval counts from
        // 2900, adding 200 to runnable: 1900 + 200 = 2100.
        EXPECT_EQ(totals(step.now), step.expected);
    }
}

TEST_F(MonitorRecordingTest, OwnMonitorsAndLateEventsChangeNothing)
{
    int32_t main = method("main");
    LiveThreadManager *t = startThread("t", main);
    cpu.setMonitorRecording(true, 0, 0);
    void *agentLock = reinterpret_cast<void *>(0x77);
    // The session is told that 0x77 is one of the agent's own monitors.
    cpu.setAgentMonitors({agentLock});
    // A raw monitor under that key is marked as the agent's own.
    LiveMonitorManager *own = cpu.getMonitorManager(true, agentLock, nullptr);
    ASSERT_TRUE(own->isMyMonitor());
    t->setMonitorContendedEnter(100, own, nullptr, false);
    // Blocking on the agent's own monitor opens no entry, and ending it adds no time to the
    // monitor.
    EXPECT_EQ(t->getCurrentMonitorEntry(150, true), nullptr);
    t->setMonitorContendedEntered(0, 200);
    EXPECT_TRUE(own->getMonitorTimeValues()->isEmpty());

    // Without a monitor a second contention keeps the first start.
    t->setMonitorContendedEnter(300, nullptr, nullptr, false);
    // With no monitor given, the second contention keeps the first start of 300 rather than taking
    // 350.
    t->setMonitorContendedEnter(350, nullptr, nullptr, false);
    EXPECT_EQ(t->getCurrentMonitorContentionStartTime(), 300);
    t->setMonitorContendedEntered(0, 400);

    // A thread that ended stays dead.
    t->setIsDead(500);
    t->setMonitorWait(600, nullptr, false);
    t->setMonitorWaited(0, 700);
    EXPECT_EQ(t->getThreadStatus(), LiveThreadManager::STATUS_DEAD);

    CharVectorDataWriter w;
    cpu.handleCmdMonitorUsageHistory(&w, &classes);
    // The first byte of the history is the list marker: 0, no finished event.
    EXPECT_EQ(bytesOf(w).at(0), 0) << "nothing recorded on the agent's own monitor";
}

TEST_F(MonitorRecordingTest, CurrentEventsAndMonitorIds)
{
    int32_t main = method("main");
    LiveThreadManager *t = startThread("t", main);
    // Thresholds of 0 so the open wait counts as a current event.
    cpu.setMonitorRecording(true, 0, 0);
    LiveMonitorManager *monitor = cpu.getMonitorManager(false, reinterpret_cast<void *>(0x1234), &cls);
    t->setMonitorWait(100, monitor, false);
    vm.now = 400;
    CharVectorDataWriter w;
    cpu.handleCmdMonitorUsageCurrent(&w, &classes);
    Wire expected;
    // The wait in progress: list marker, type 2 (waiting), start 100, raw 0, display id 1, class,
    // duration 400 − 100 = 300, the thread, and no owner.
    expected.byte(1).byte(2).jlong(100).byte(0).u4(1).id(&cls).u4(300).id(t).id(nullptr);
    // The thread's stack is main only; the owner's stack is empty, just its closing 0 byte.
    expected.byte(1).id(desc(main)).byte(0).byte(0);
    // After the list, a 0 byte, the current time 400 and a 4-byte 0.
    expected.byte(0).jlong(400).u4(0);
    expectPrefix(bytesOf(w), expected);

    struct Case {
        uint32_t displayId;
        long long monitorId;
    } cases[] = {{1, 0x1234}, {2, 0}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.displayId);
        Wire request;
        request.u4(c.displayId);
        ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
        CharVectorDataWriter reply;
        cpu.handleCmdGetMonitorId(&reader, &reply);
        Wire id;
        id.jlong(c.monitorId);
        EXPECT_EQ(bytesOf(reply), id.b);
    }
}

TEST_F(MonitorRecordingTest, UsageStatsByMonitorThreadAndClass)
{
    int32_t main = method("main");
    LiveThreadManager *t = startThread("t", main);
    // A second class, so the by-class grouping has more than one row of Java monitors.
    ClassData other{"p.Other", &classes};
    LiveMonitorManager *a = cpu.getMonitorManager(false, reinterpret_cast<void *>(1), &cls);
    LiveMonitorManager *b = cpu.getMonitorManager(false, reinterpret_cast<void *>(2), &cls);
    LiveMonitorManager *c = cpu.getMonitorManager(false, reinterpret_cast<void *>(3), &other);
    // The four monitors get display ids 1 to 4 in this order; r is raw and has no class.
    LiveMonitorManager *r = cpu.getMonitorManager(true, reinterpret_cast<void *>(4), nullptr);
    a->getMonitorTimeValues()->addBlockingEvent(10, 1);
    b->getMonitorTimeValues()->addBlockingEvent(20, 1);
    c->getMonitorTimeValues()->addWaitingEvent(5, 1);
    r->getMonitorTimeValues()->addNetIOEvent(7, 1);
    t->getMonitorUsageStats()->addWaitingEvent(40, 2);

    // An ignored thread (one of the agent's own) has no row.
    LiveThreadManager *agentThread = startThread("_orvane_sampler", main);
    agentThread->getMonitorUsageStats()->addWaitingEvent(30, 1);
    agentThread->setIgnored(true, false);

    // Sends any request bytes, so short and empty requests can be tried.
    auto askRaw = [&](const Wire &request) {
        ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
        CharVectorDataWriter reply;
        cpu.handleCmdMonitorUsageStats(&reader, &reply, &classes);
        return bytesOf(reply);
    };
    auto ask = [&](uint32_t grouping) {
        Wire request;
        request.u4(grouping);
        return askRaw(request);
    };
    // A request too short for its U4 asks for the default grouping, by class.
    EXPECT_EQ(askRaw(Wire().u2(1)), ask(0));
    EXPECT_EQ(askRaw(Wire()), ask(3));
    Wire byClass;
    // By class, a and b add up under p.Lock to 2 events and 30 of blocking; c's wait is p.Other's;
    // the raw monitor's net I/O is its own row. A 0 byte ends the rows.
    byClass.byte(1).str("p.Lock").times(2, 30, 0, 0, 0, 0, 0);
    byClass.byte(1).str("p.Other").times(0, 0, 1, 5, 0, 0, 0);
    byClass.byte(1).str("[raw monitor]").times(0, 0, 0, 0, 1, 7, 0);
    byClass.byte(0);
    expectPrefix(ask(3), byClass);

    Wire byThread;
    // By thread, the row is named by thread and group; only the thread's 2 waits of 40 in all
    // appear, and the ignored thread is absent.
    byThread.byte(1).str("t [main]").times(0, 0, 2, 40, 0, 0, 0).byte(0);
    expectPrefix(ask(2), byThread);

    // By monitor the rows are looked up anywhere in the reply, so their order is not part of the
    // check.
    std::vector<unsigned char> byMonitor = ask(1);
    Wire oneMonitor;
    oneMonitor.byte(1).str("p.Lock (id: 1)").times(1, 10, 0, 0, 0, 0, 0);
    EXPECT_NE(std::search(byMonitor.begin(), byMonitor.end(), oneMonitor.b.begin(), oneMonitor.b.end()), byMonitor.end());
    Wire rawMonitor;
    rawMonitor.byte(1).str("[raw monitor] (id: 4)");
    EXPECT_NE(std::search(byMonitor.begin(), byMonitor.end(), rawMonitor.b.begin(), rawMonitor.b.end()), byMonitor.end());

    // Resetting clears the values of monitors and threads alike.
    cpu.resetMonitorStats();
    EXPECT_TRUE(a->getMonitorTimeValues()->isEmpty());
    EXPECT_TRUE(t->getMonitorUsageStats()->isEmpty());
}

// Each thread that blocks on or waits for a monitor adds its time to the
// monitor's record itself, when its event ends: threads that end events on
// one monitor at the same moment lose none of them.
TEST_F(MonitorRecordingTest, ThreadsEndingEventsOnOneMonitorAtOnceLoseNone)
{
    LiveMonitorManager *monitor = cpu.getMonitorManager(false, reinterpret_cast<void *>(0x42), &cls);
    ASSERT_NE(monitor, nullptr);
    // Thread recording off, so endEvent adds only to the monitor's record.
    cpu.setMonitorRecording(false, 0, 0); // only the monitor's time is kept
    const uint32_t threads = 8, events = 50000;
    std::vector<std::thread> all;
    for (uint32_t i = 0; i < threads; i++) {
        // Eight threads each end 50000 blocked and 50000 waiting events on one monitor at once.
        all.emplace_back([this, monitor] {
            MonitorEntry blocked(MonitorEntry::TYPE_BLOCKED, 0, false, 1, &cls, nullptr, nullptr, nullptr, nullptr, 0);
            MonitorEntry waiting(MonitorEntry::TYPE_WAITING, 0, false, 1, &cls, nullptr, nullptr, nullptr, nullptr, 0);
            for (uint32_t e = 0; e < events; e++) {
                // The second argument is the event's time: 3 per blocked event and 5 per waiting
                // one.
                monitor->endEvent(&blocked, 3, true);
                monitor->endEvent(&waiting, 5, false);
            }
        });
    }
    for (std::thread &t : all)
        t.join();
    // Counts must be 8 × 50000 = 400,000 each, times 1,200,000 and 2,000,000, with no lost update.
    MonitorTimeValues stats = monitor->getStats();
    EXPECT_EQ(stats.getBlockingCount(), threads * events);
    EXPECT_EQ(stats.getBlockingTime(), 3LL * threads * events);
    EXPECT_EQ(stats.getWaitingCount(), threads * events);
    EXPECT_EQ(stats.getWaitingTime(), 5LL * threads * events);
}

// The id of a Java monitor passes to another object: the object of a
// recorded allocation went and its id (its tag) went to a new object, or
// the collector moved another monitor's object onto it (JVMPI). The monitor
// that went keeps its time and its row in every view and in snapshots, with
// no id (its object is gone); the object that has the id now gets a record
// of its own.
TEST_F(MonitorRecordingTest, AMonitorWhoseIdPassesToAnotherObjectKeepsItsRow)
{
    ClassData other{"p.Other", &classes};
    // Keys 42 and 43 stand for two objects' ids; the last argument of getMonitorManager is the
    // object's identity.
    void *id = reinterpret_cast<void *>(42);
    void *elsewhere = reinterpret_cast<void *>(43);
    struct Case {
        const char *name;
        // Makes the record of the object that takes `id` after the first one.
        std::function<LiveMonitorManager *(CpuProfilingSession &)> takeId;
    } cases[] = {
        {"a new object got the id (its identity tells)",
         [&](CpuProfilingSession &s) { return s.getMonitorManager(false, id, &other, 9); }},
        {"another monitor's object was moved onto the id",
         [&](CpuProfilingSession &s) {
             // A monitor made under 43 with identity 9, then moved onto key 42; the move reports
             // success.
             LiveMonitorManager *moved = s.getMonitorManager(false, elsewhere, &other, 9);
             EXPECT_TRUE(s.changeJavaMonitorKey(elsewhere, id));
             return moved;
         }},
    };
    auto usage = [&](CpuProfilingSession &s, uint32_t grouping) {
        Wire request;
        request.u4(grouping);
        ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
        CharVectorDataWriter reply;
        s.handleCmdMonitorUsageStats(&reader, &reply, &classes);
        return bytesOf(reply);
    };
    auto monitorId = [&](CpuProfilingSession &s, uint32_t displayId) {
        Wire request;
        request.u4(displayId);
        ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
        CharVectorDataWriter reply;
        s.handleCmdGetMonitorId(&reader, &reply);
        return bytesOf(reply);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case so both cases number their monitors 1 and 2.
        LiveMonitorManager::s_lastDisplayId = 0;
        // A fresh session per case, so records of one case do not meet the other's.
        CpuProfilingSession session(&profiling, &vm, CpuProfilingSession::Settings());
        LiveMonitorManager *first = session.getMonitorManager(false, id, &cls, 7);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(session.getMonitorManager(false, id, &cls, 7), first) << "the same object";
        // Without an identity the lookup returns whatever record is under the key.
        EXPECT_EQ(session.findMonitorManager(false, id), first) << "no identity known: the record under the id";
        first->getMonitorTimeValues()->addBlockingEvent(10, 1);

        LiveMonitorManager *second = c.takeId(session);
        ASSERT_NE(second, nullptr);
        ASSERT_NE(second, first);
        // With identity 9 the lookup finds the new record; the old one keeps its time but its key
        // is cleared to 0.
        EXPECT_EQ(session.findMonitorManager(false, id, 9), second);
        EXPECT_EQ(second->getMonitorId(), 42);
        EXPECT_EQ(first->getMonitorId(), 0) << "its object is gone";
        second->getMonitorTimeValues()->addWaitingEvent(5, 1);

        Wire byMonitor;
        // By monitor, the new record's row comes first, then the old one with its 10 of blocking.
        byMonitor.byte(1).str("p.Other (id: 2)").times(0, 0, 1, 5, 0, 0, 0);
        byMonitor.byte(1).str("p.Lock (id: 1)").times(1, 10, 0, 0, 0, 0, 0);
        byMonitor.byte(0);
        Wire byClass;
        byClass.byte(1).str("p.Lock").times(1, 10, 0, 0, 0, 0, 0);
        byClass.byte(1).str("p.Other").times(0, 0, 1, 5, 0, 0, 0);
        byClass.byte(0);
        expectPrefix(usage(session, 1), byMonitor);
        expectPrefix(usage(session, 0), byClass);
        // Display id 1 names the old record, whose key is now 0; display id 2 gives 42.
        EXPECT_EQ(monitorId(session, 1), Wire().jlong(0).b);
        EXPECT_EQ(monitorId(session, 2), Wire().jlong(42).b);

        // A snapshot keeps both, as they were.
        Wire stream;
        // The stream opens with the stored IDs of both classes, which the readOldID calls below
        // consume.
        stream.id(&cls).id(&other);
        CharVectorDataWriter written;
        // A snapshot's session section: first what precedes the monitors, then the monitors
        // themselves.
        session.writeWithoutMonitors(&written, {});
        session.write(&written, false);
        std::vector<unsigned char> section = bytesOf(written);
        stream.b.insert(stream.b.end(), section.begin(), section.end());
        ByteArrayDataReader reader(stream.b.data(), static_cast<int>(stream.b.size()));
        // Translation at the width the writer uses for IDs.
        reader.enableIDUpdate(true, DataWriter::ID_SIZE);
        reader.readOldID(&cls, DataReader::IdKind::CLASS);
        reader.readOldID(&other, DataReader::IdKind::CLASS);
        CpuProfilingSession loaded(&profiling, &vm, CpuProfilingSession::Settings());
        ASSERT_TRUE(loaded.read(&reader, 36));
        // Resolves the class IDs read within the section; available 0 shows the reader consumed
        // the section exactly.
        reader.updateIDs();
        EXPECT_EQ(reader.available(), 0);
        // The loaded session shows the same rows and still maps display id 2 to key 42.
        expectPrefix(usage(loaded, 1), byMonitor);
        expectPrefix(usage(loaded, 0), byClass);
        EXPECT_EQ(monitorId(loaded, 2), Wire().jlong(42).b);

        // The record knows its object under whatever id: once a third
        // object has the id, the second is set aside in turn.
        LiveMonitorManager *third = session.getMonitorManager(false, id, &cls, 11);
        EXPECT_NE(third, second);
        EXPECT_EQ(second->getMonitorId(), 0);
    }
}

TEST_F(MonitorRecordingTest, SetRecordMonitorsReadsThresholdsOnlyWhenOn)
{
    struct Case {
        const char *name;
        Wire request;
        int result;
        long long block;
        long long wait;
    };
    std::vector<Case> cases;
    // On with thresholds returns 1 and sets block 2500, wait 90000.
    cases.push_back({"on with thresholds", Wire().byte(1).u4(2500).u4(90000), 1, 2500, 90000});
    // Off returns 0 and reads no thresholds, so 2500 and 90000 stay.
    cases.push_back({"off keeps the thresholds", Wire().byte(0), 0, 2500, 90000});
    // The request ends before the thresholds: −1 and the old values stay.
    cases.push_back({"broken request", Wire().byte(1).u2(0), -1, 2500, 90000});
    // Thresholds of 2^31 and more must not wrap into "record everything".
    cases.push_back({"2^31 is off, not negative", Wire().byte(1).u4(0x80000000u).u4(0xFFFFFFFFu), 1, 2000000000LL, 2000000000LL});
    // 1999999999 stays as sent, and a wait threshold of 0 stays 0.
    cases.push_back({"just below off is kept", Wire().byte(1).u4(1999999999u).u4(0), 1, 1999999999LL, 0});
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ByteArrayDataReader reader(c.request.b.data(), static_cast<int>(c.request.b.size()));
        EXPECT_EQ(cpu.handleCmdSetRecordMonitors(&reader), c.result);
        EXPECT_EQ(cpu.getBlockThreshold(), c.block);
        EXPECT_EQ(cpu.getWaitThreshold(), c.wait);
    }
    // Both kinds switched off: no monitor records at all.
    cpu.setMonitorRecording(true, 2000000000LL, 2000000000LL);
    EXPECT_EQ(cpu.getMonitorManager(false, reinterpret_cast<void *>(9), &cls), nullptr);
}

TEST_F(MonitorRecordingTest, OverrideAndNetIOTimeByStatus)
{
    int32_t main = method("main"), io = method("io");
    struct Case {
        const char *name;
        int kind; // override kind; 0: a net I/O call
        std::string tree;
        unsigned char shown;
    } cases[] = {
        {"net I/O call", 0, "root 0/0 {main 0/0 {io 0/1 n=400/1}}", LiveThreadManager::STATUS_NET_IO},
        {"override waiting", 2, "root 0/0 {main 0/0 {io 0/1 w=400/1}}", LiveThreadManager::STATUS_WAITING},
        {"override blocked", 3, "root 0/0 {main 0/0 {io 0/1 b=400/1}}", LiveThreadManager::STATUS_BLOCKED},
        {"override net I/O", 5, "root 0/0 {main 0/0 {io 0/1 n=400/1}}", LiveThreadManager::STATUS_NET_IO},
        {"override runnable", 1, "root 400/0 {main 400/0 {io 400/1}}", LiveThreadManager::STATUS_RUNNABLE},
    };
    // The thread's clock starts at its first timed hook: entering io at 100.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new thread per case, inside main, then io entered at 100.
        LiveThreadManager *t = startThread("t", main);
        enter(t, io, 100);
        if (c.kind == 0) {
            // Net I/O nests: entering at 100 and 150 and leaving at 300 leaves one level open, so
            // the thread still shows net I/O.
            t->setNetIO(true, 100);
            t->setNetIO(true, 150); // nested: the outer call counts
            t->setNetIO(false, 300);
            EXPECT_TRUE(t->isNetIO());
            EXPECT_EQ(t->getDisplayThreadStatus(), c.shown);
            // The outer exit at 500 ends net I/O: 500 − 100 = 400 in the n bucket.
            t->setNetIO(false, 500);
            t->setNetIO(false, 600); // an exit without entry changes nothing
            EXPECT_FALSE(t->isNetIO());
        } else {
            // The override opens at 100; the nested kind 4 at 200 keeps the status shown, and each
            // reset closes one level, the outer one at 500.
            t->setOverrideThreadStatus(c.kind, 100);
            t->setOverrideThreadStatus(4, 200); // nested, and kind 4 keeps the status
            EXPECT_EQ(t->getDisplayThreadStatus(), c.shown);
            t->resetOverrideThreadStatus(300);
            t->resetOverrideThreadStatus(500);
            if (c.kind == 1) {
                // A runnable override charges at the next method event.
                t->setOverrideThreadStatus(1, 100);
            }
        }
        // io left at 500: its 400 µs since 100 go to the bucket of the status shown, or to running
        // time for the runnable override.
        leave(t, io, 500);
        if (c.kind == 1)
            t->resetOverrideThreadStatus(500);
        EXPECT_EQ(render(t->getCallStackTree(false)), c.tree);
    }
}

TEST_F(MonitorRecordingTest, StatusHistoryKeepsChangesWithTheShownStatus)
{
    int32_t main = method("main");
    LiveThreadManager *t = startThread("t", main);
    // Each call passes a status and time; the third argument says whether the change is kept in
    // the history.
    t->setThreadStatus(LiveThreadManager::STATUS_RUNNABLE, 10000, true, false);
    // The same status again is not a change and adds no entry.
    t->setThreadStatus(LiveThreadManager::STATUS_RUNNABLE, 20000, true, false); // no change: not kept
    t->setThreadStatus(LiveThreadManager::STATUS_WAITING, 35000, true, false);
    t->setNetIO(true, 40000);
    // Runnable while net I/O is on is kept as the net I/O status the thread shows.
    t->setThreadStatus(LiveThreadManager::STATUS_RUNNABLE, 50000, true, false); // shown as net I/O
    t->setNetIO(false, 60000);
    // Not recorded: the status changes but the history does not.
    t->setThreadStatus(LiveThreadManager::STATUS_BLOCKED, 70000, false, false); // not recorded
    const ThreadDesc *d = t->getThreadDesc();
    // Three entries: the runnable at 10000, the wait at 35000 and the change at 50000 with its
    // shown status.
    EXPECT_EQ(d->getThreadStatusList(), (std::vector<unsigned char>{63, 65, 66}));
    // The times are the change times over 10000, rounded down: 10000, 35000 and 50000 give 1, 3
    // and 5.
    EXPECT_EQ(d->getThreadStatusTimeList(), (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(t->getThreadStatus(), LiveThreadManager::STATUS_BLOCKED);

    // A sleeping thread keeps its status unless an override is active.
    t->sleepEnter(80000);
    // While sleeping, the status stays waiting though runnable is set.
    t->setThreadStatus(LiveThreadManager::STATUS_RUNNABLE, 90000, false, false);
    EXPECT_EQ(t->getThreadStatus(), LiveThreadManager::STATUS_WAITING);
    t->sleepExit(95000);
    // Only the sleep counts as waiting time, 95000 − 80000 = 15000; status changes alone add none.
    EXPECT_EQ(t->getMonitorUsageStats()->getWaitingTime(), 15000);
}

// Thread profiling switched on at 1000: each live, profiled thread starts in
// the state the VM tells, though no event said so. Waiting or blocked time
// counts from the switch to the event that ends it, and not as running time;
// what the events had left open before is forgotten (its end went unseen); a
// wait that the hooks of a wait method time keeps their start; a state the
// VM cannot tell leaves the thread as it was.
TEST_F(MonitorRecordingTest, ThreadProfilingStartsEachThreadInTheStateTheVmTells)
{
    int32_t main = method("main"), run = method("run"), sleep = method("sleep");
    // sleep is a wait method, so its entry and exit are timed as a wait.
    cpu.setWaitMethods(desc(sleep), nullptr);
    // The fake VM reports thread states, which recordStartingStatuses reads.
    vm.givesThreadStates = true;
    const int RUNNABLE = LiveSamplerSession::STATE_RUNNABLE, BLOCKED = LiveSamplerSession::STATE_BLOCKED_ON_MONITOR_ENTER,
              WAITING = LiveSamplerSession::STATE_WAITING, SLEEPING = 0x40;
    typedef std::function<void(LiveThreadManager *)> Step;
    const Step nothing = [](LiveThreadManager *) {};
    struct Case {
        const char *name;
        Step before; // while thread profiling is off
        int vmState;
        unsigned char status; // right after the switch
        Step after;           // ends the state at 5000
        long long waiting, blocked;
        const char *tree; // run entered at 100 and left at 6000
    } cases[] = {
        {"waiting on a monitor", nothing, WAITING, LiveThreadManager::STATUS_WAITING,
         [](LiveThreadManager *t) { t->setMonitorWaited(0, 5000); }, 4000, 0, "root 1900/0 {main 1900/0 {run 1900/1 w=4000/1}}"},
        {"sleeping", nothing, WAITING | SLEEPING, LiveThreadManager::STATUS_WAITING, [](LiveThreadManager *t) { t->sleepExit(5000); },
         4000, 0, "root 1900/0 {main 1900/0 {run 1900/1 w=4000/1}}"},
        {"blocked", nothing, BLOCKED, LiveThreadManager::STATUS_BLOCKED,
         [](LiveThreadManager *t) { t->setMonitorContendedEntered(0, 5000); }, 0, 4000,
         "root 1900/0 {main 1900/0 {run 1900/1 b=4000/1}}"},
        {"running, after a wait whose end went unseen", [](LiveThreadManager *t) { t->setMonitorWait(200, nullptr, false); }, RUNNABLE,
         LiveThreadManager::STATUS_RUNNABLE,
         [](LiveThreadManager *t) {
             t->sleepEnter(3000);
             t->sleepExit(5000);
         },
         2000, 0, "root 3900/0 {main 3900/0 {run 3900/1 w=2000/1}}"},
        {"in a wait method the hooks time", [&](LiveThreadManager *t) { enter(t, sleep, 200); }, WAITING,
         LiveThreadManager::STATUS_WAITING, [&](LiveThreadManager *t) { leave(t, sleep, 5000); }, 4800, 0,
         "root 1100/0 {main 1100/0 {run 1100/1 {sleep 0/1 w=4800/1}}}"},
        {"in a state the VM cannot tell", nothing, 0, LiveThreadManager::STATUS_RUNNABLE,
         [](LiveThreadManager *t) { t->setMonitorWaited(0, 5000); }, 0, 0, "root 5900/0 {main 5900/0 {run 5900/1}}"},
    };
    // One distinct int per case, so each thread has a handle address of its own to key its state.
    int handles[sizeof cases / sizeof cases[0]] = {};
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LiveThreadManager *t = startThread(c.name, main);
        t->threadHandle = &handles[i++];
        enter(t, run, 100);
        c.before(t);
        // The VM reports this state for this thread's handle alone.
        vm.threadStates = {{t->threadHandle, c.vmState}};
        vm.now = 1000;
        // Sets each live, profiled thread's status from the state reported at 1000.
        LiveSamplerSession::recordStartingStatuses(&cpu);
        EXPECT_EQ(t->getThreadStatus(), c.status);
        c.after(t);
        leave(t, run, 6000);
        // Waiting runs from 1000 to 5000 = 4000 when the VM says waiting; in the wait-method case
        // it runs from the entry at 200 to 5000 = 4800.
        EXPECT_EQ(t->getMonitorUsageStats()->getWaitingTime(), c.waiting);
        EXPECT_EQ(t->getMonitorUsageStats()->getBlockingTime(), c.blocked);
        // run lasts 6000 − 100 = 5900; its running time is that less the waiting or blocking, e.g.
        // 5900 − 4000 = 1900.
        EXPECT_EQ(render(t->getCallStackTree(false)), c.tree);
    }

    // A thread that ended stays ended.
    LiveThreadManager *ended = startThread("ended", main);
    int handle = 0;
    ended->threadHandle = &handle;
    // Dead at 500, before the states are read.
    ended->setIsDead(500);
    vm.threadStates = {{&handle, WAITING}};
    LiveSamplerSession::recordStartingStatuses(&cpu);
    EXPECT_EQ(ended->getThreadStatus(), LiveThreadManager::STATUS_DEAD);
    // The dead thread keeps its status and no wait is opened for it.
    EXPECT_EQ(ended->getCurrentMonitorWaitingStartTime(), 0);
}

TEST_F(MonitorRecordingTest, ThreadDescriptionOnLiteralBytes)
{
    int32_t main = method("main"), spawn = method("spawn");
    LiveThreadManager *creator = startThread("creator", main);
    enter(creator, spawn, 10);
    LiveThreadManager *t = cpu.createThreadManager();
    ThreadDesc *d = t->ensureThreadDesc();
    d->setThreadName("w");
    d->setGroupName("g");
    // No parent name: it is written as an empty string.
    d->setParentName(nullptr);
    d->setJavaThreadId(12);
    // Starts at 50; written with a lower bound of 80 below, the start shows as 80.
    d->setThreadStartTime(50); // before the VM start
    d->setThreadEndTime(700);
    d->setCreationInfo(creator, creator->getCurrentNode());
    d->addThreadStatus(63, 100000);
    d->addThreadStatus(65, 250000);
    t->setLastCpuTime(33);

    CharVectorDataWriter w;
    // The last argument is the start's lower bound: a start before it is written as it.
    t->writeDescription(&w, true, 80);
    std::vector<unsigned char> bytes = bytesOf(w);
    Wire expected;
    // Thread ID, name, group, parent, Java id 12, start 80, end 700 and the last CPU time 33.
    expected.id(t).str("w").str("g").str("").jlong(12).jlong(80).jlong(700).jlong(33);
    // The status count, then each status byte with its full 8-byte time.
    expected.u4(2).byte(63).jlong(100000).byte(65).jlong(250000);
    // The creator's ID, then 2 frames, innermost first, each a method ID and a U2.
    expected.id(creator).u4(2).id(desc(spawn)).u2(0).id(desc(main)).u2(0);
    EXPECT_EQ(bytes, expected.b);
    // The view sends each entry once; the history stays whole for snapshots.
    CharVectorDataWriter again;
    // The status entries were already sent once: this time their count is 0.
    t->writeDescription(&again, true, 80);
    Wire none;
    none.id(t).str("w").str("g").str("").jlong(12).jlong(80).jlong(700).jlong(33).u4(0);
    none.id(creator).u4(2).id(desc(spawn)).u2(0).id(desc(main)).u2(0);
    EXPECT_EQ(bytesOf(again), none.b);
    // The history itself stays whole for snapshots.
    EXPECT_EQ(d->getThreadStatusList().size(), 2u);

    ThreadDesc back(nullptr);
    // The reader starts after the thread's own ID, where the description begins.
    ByteArrayDataReader reader(bytes.data() + sizeof(void *), static_cast<int>(bytes.size() - sizeof(void *)));
    reader.enableIDUpdate(false, sizeof(void *));
    // read returns the last CPU time, 33.
    EXPECT_EQ(back.read(&reader, 36), 33);
    EXPECT_EQ(back.getThreadName(), "w");
    EXPECT_EQ(back.getJavaThreadId(), 12);
    // The times read back are 100000 and 250000 over 10000.
    EXPECT_EQ(back.getThreadStatusTimeList(), (std::vector<uint32_t>{10, 25}));
    // Translation is off, so the creator ID read is taken as the pointer it was.
    EXPECT_EQ(back.getCreator(), creator);
    EXPECT_EQ(back.getCreationStack().size(), 2u);
}

// A snapshot names threads and methods by the IDs of the process that saved
// it, 4 or 8 bytes wide as its header says: a description read from it names
// the creator thread (described before or after it) and the creation stack's
// methods of this process, and the bytes after it are read in step.
TEST_F(MonitorRecordingTest, ThreadDescriptionFromASnapshotOfEitherIdWidth)
{
    int32_t main = method("main"), spawn = method("spawn");
    LiveThreadManager *creator = startThread("creator", main);
    const struct {
        const char *name;
        int width;
        bool creatorFirst;
    } cases[] = {{"4 bytes, creator described before", 4, true},
                 {"4 bytes, creator described after", 4, false},
                 {"8 bytes, creator described before", 8, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Writes a stored ID in the case's width, low byte first; in an 8-byte ID the upper 4
        // bytes are 0.
        auto id = [&](Wire &w, uint32_t stored) {
            for (int i = 0; i < c.width; i++)
                w.byte(i < 4 ? static_cast<int>((stored >> (8 * i)) & 0xFF) : 0); // host order (little-endian here)
        };
        Wire stream, creatorId;
        // Stored IDs 0x10 for the creator, 0x20 for spawn and 0x30 for main, as the saving process
        // named them.
        id(creatorId, 0x10);
        id(stream, 0x20); // spawn
        id(stream, 0x30); // main
        // The creator's stored ID comes before or after the description, as the case says.
        if (c.creatorFirst)
            stream.b.insert(stream.b.end(), creatorId.b.begin(), creatorId.b.end());
        stream.str("w").str("g").str("").jlong(12).jlong(80).jlong(700).jlong(33).u4(0);
        id(stream, 0x10);
        stream.u4(2);
        id(stream, 0x20);
        // Each frame is the method's stored ID and a U2: 4 for spawn, 9 for main.
        stream.u2(4);
        id(stream, 0x30);
        stream.u2(9);
        // A known value after the description checks that the reader stops exactly at its end.
        stream.u4(0xCAFEBABE); // what follows the description
        if (!c.creatorFirst)
            stream.b.insert(stream.b.end(), creatorId.b.begin(), creatorId.b.end());

        ByteArrayDataReader reader(stream.b.data(), static_cast<int>(stream.b.size()));
        reader.enableIDUpdate(true, c.width);
        // The registrations consume the IDs at the stream's head, in order.
        reader.readOldID(desc(spawn), DataReader::IdKind::METHOD);
        reader.readOldID(desc(main), DataReader::IdKind::METHOD);
        if (c.creatorFirst)
            reader.readOldID(creator, DataReader::IdKind::THREAD);
        ThreadDesc back(nullptr);
        EXPECT_EQ(back.read(&reader, 36), 33);
        // The value read next is the marker, so the description took exactly the bytes of the
        // case's width.
        EXPECT_EQ(reader.readU4(0), 0xCAFEBABEu);
        if (!c.creatorFirst)
            reader.readOldID(creator, DataReader::IdKind::THREAD);
        reader.updateIDs();
        EXPECT_FALSE(reader.getError());
        EXPECT_EQ(back.getThreadName(), "w");
        EXPECT_EQ(back.getCreator(), creator);
        // The creation stack names this process's method descriptions, with the U2 values kept.
        EXPECT_EQ(back.getCreationStack(),
                  (std::vector<ThreadDesc::Frame>{{desc(spawn), 4}, {desc(main), 9}}));
    }
}

TEST(ThreadSelectionTest, AgentAndServiceThreadsAreNotProfiled)
{
    struct Case {
        const char *name;
        const char *group;
        bool showAgentThreads;
        bool keepServiceThreads;
        bool ignored;
    } cases[] = {
        {"_orvane_command", "main", false, false, true},
        {"_ORVANE Sampler", "main", false, false, true},
        {"_orvane_command", "main", true, false, false},
        {"_orvan", "main", false, false, false},
        {"DestroyJavaVM", "main", false, false, true},
        {"AWT-Shutdown", "main", false, false, true},
        {"DestroyJavaVM", "main", false, true, false},
        {"Reference Handler", "system", false, false, true},
        {"Reference Handler", "system", false, true, false},
        {"worker", "main", false, false, false},
        {nullptr, nullptr, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)") + " / " + (c.group != nullptr ? c.group : "(null)"));
        // Agent threads are those named "_orvane" followed by more, in either case; service
        // threads such as DestroyJavaVM or Reference Handler are ignored unless kept; a short
        // "_orvan", a worker or null names are profiled.
        EXPECT_EQ(ThreadHelper::isIgnoredThread(c.name, c.group, c.showAgentThreads, c.keepServiceThreads), c.ignored);
    }
}

// The trees of dead threads go to a private file and come back for views.
class DeadThreadStoreTest : public MonitorRecordingTest {
protected:
    void SetUp() override
    {
        const char *old = getenv("TMPDIR");
        savedTmp = old != nullptr ? old : "";
        hadTmp = old != nullptr;
        // TMPDIR points at the fixture's own directory, so the store file is made there.
        setenv("TMPDIR", dir.path().c_str(), 1);
    }
    void TearDown() override
    {
        // Restores TMPDIR as it was, unset if it was unset.
        if (hadTmp)
            setenv("TMPDIR", savedTmp.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // The open descriptors of this process that name a file in `dir`.
    std::vector<std::string> openStoreFiles()
    {
        std::vector<std::string> found;
        DIR *fds = opendir("/proc/self/fd");
        if (fds == nullptr)
            return found;
        // Every open descriptor of the process is a link under /proc/self/fd.
        while (dirent *e = readdir(fds)) {
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            char target[4096];
            // One byte is kept for the terminator that readlink does not write.
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = 0;
            // A prefix match on "dir/jdc", so text after the path in the link target does not
            // matter.
            if (std::string(target).rfind(dir.path() + "/jdc", 0) == 0)
                found.push_back(link);
        }
        closedir(fds);
        return found;
    }

    // Constructed before SetUp runs, so its path is there to set as TMPDIR.
    TempDir dir;
    std::string savedTmp;
    bool hadTmp = false;
};

TEST_F(DeadThreadStoreTest, DeadThreadsAreSwappedOutPrivatelyAndMergedBack)
{
    int32_t main = method("main"), a = method("a");
    LiveThreadManager *t = startThread("gone", main);
    enter(t, a, 100);
    leave(t, a, 400);
    t->setIsDead(500);
    cpu.setCpuRecord(true, false);

    // Stores the dead thread's trees and marks the thread swapped out.
    cpu.storeDeadThreads();
    EXPECT_TRUE(t->isSwappedOut());
    std::vector<std::string> files = openStoreFiles();
    ASSERT_EQ(files.size(), 1u) << "one open store file below TMPDIR";
    struct stat st;
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    // Only the owner may read and write the open store file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DIR *d = opendir(dir.path().c_str());
    int entries = 0;
    // Counts the names not starting with a dot, which skips "." and "..".
    while (dirent *e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    // The directory is empty though the file is open: it has no name left in the directory.
    EXPECT_EQ(entries, 0) << "the store has no name others could open";

    // The call-tree view reads the stored tree back and swaps it out again.
    Wire request;
    // The call-tree request for all threads, the same bytes as in the other store test.
    request.byte(1).u4(0).u2(0).byte(0).u2(0).u4(0).u4(1).u4(10000).u4(0);
    ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
    CharVectorDataWriter reply;
    cpu.handleCmdInvocationTreeUpdate(&reader, &reply, &classes);
    std::vector<unsigned char> bytes = bytesOf(reply);
    Wire node;
    // A node for a: a 0 byte, method ID, a U2 of 0, 300 µs (100 to 400) and 1 call.
    node.byte(0).id(desc(a)).u2(0).jlong(300).u4(1);
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), node.b.begin(), node.b.end()), bytes.end()) << "a's 300 us and 1 call";
    // After the view the thread is swapped out again.
    EXPECT_TRUE(t->isSwappedOut());
}

TEST_F(DeadThreadStoreTest, StoreAndRetrieveBeyondTwoGibibytes)
{
    int32_t main = method("main"), a = method("a");
    LiveThreadManager *t = startThread("far", main);
    enter(t, a, 100);
    leave(t, a, 400);
    t->setIsDead(500);
    std::string path = dir / "store";
    FILE *file = fopen(path.c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    // A sparse hole puts the trees past the 32-bit offsets.
    const long long far = 3LL << 30;
    ASSERT_EQ(fseeko(file, far, SEEK_SET), 0);
    FileDataWriter writer(file);
    // storeTrees returns the offset the trees were written at: here the seek position.
    EXPECT_EQ(t->storeTrees(&writer), far);
    EXPECT_TRUE(t->isSwappedOut());
    EXPECT_EQ(t->getStoreOffset(), far);

    FileDataReader reader(file);
    // Reads the trees back from the same file at the thread's offset.
    ASSERT_TRUE(t->retrieve(&reader));
    EXPECT_EQ(render(t->getCallStackTree(false)), "root 300/0 {main 300/0 {a 300/1}}");
    // Swapped out again, the stored copy is reused.
    EXPECT_EQ(t->storeTrees(&writer), far);

    // A store position past the end reads nothing: the tree comes back empty.
    LiveThreadManager *lost = startThread("lost", main);
    lost->setIsDead(10);
    // The next write position; the lost thread's trees go there.
    long long end = writer.getPos();
    EXPECT_EQ(lost->storeTrees(&writer), end);
    // Flushed so the buffered bytes reach the file before it is cut.
    ASSERT_EQ(fflush(file), 0);
    // Cutting the file at the lost thread's offset leaves nothing to read there.
    ASSERT_EQ(ftruncate(fileno(file), lost->getStoreOffset()), 0);
    FileDataReader shortReader(file);
    // retrieve fails and leaves the lost thread with an empty root.
    EXPECT_FALSE(lost->retrieve(&shortReader));
    EXPECT_EQ(render(lost->getCallStackTree(false)), "root 0/0");
    fclose(file);
}

// What the thread and monitor managers see of a CPU session: a fake that
// keeps the finished events and names one agent monitor.
class FakeRecordingSession : public ThreadRecordingSession {
public:
    explicit FakeRecordingSession(void *agentMonitor) : agentMonitor(agentMonitor) {}
    const CpuSettings &getSettings() const override { return settings; }
    VmInterface *getVm() const override { return const_cast<FakeVm *>(&vm); }
    // Always one active thread.
    int getNumActiveThreads() const override { return 1; }
    // Method statistics and exceptional runs are dropped.
    void recordMethodStatistics(MethodDesc *, const MethodStats::StackEntry &) override {}
    void endExceptionalRun(LiveThreadManager *, CallStackTree *) override {}
    // Only the one key given at construction counts as the agent's own.
    bool isAgentMonitor(void *monitor) const override { return monitor == agentMonitor; }
    void addMonitorEntry(const MonitorEntry *entry) override
    {
        // Copies type, start and duration out of the finished entry.
        finished.push_back({entry->getType(), entry->getStart(), entry->getDuration()});
    }

    struct Finished {
        int type;
        long long start;
        long long duration;
    };
    CpuSettings settings;
    FakeVm vm;
    void *agentMonitor;
    std::vector<Finished> finished;
};

TEST(ThreadRecordingSessionTest, TwoSessionsKeepTheirOwnThreadsMonitorsAndEvents)
{
    void *agentLock = reinterpret_cast<void *>(0x77);
    FakeRecordingSession first(agentLock), second(nullptr);
    // Each thread belongs to its own session.
    LiveThreadManager a(&first, 16), b(&second, 16);
    a.setDescribed();
    b.setDescribed();
    LiveMonitorManager lockA(false, reinterpret_cast<void *>(0x42), &first, nullptr);
    // Both sessions have a monitor under key 0x42, and under 0x77.
    LiveMonitorManager lockB(false, reinterpret_cast<void *>(0x42), &second, nullptr);
    LiveMonitorManager ownA(true, agentLock, &first, nullptr);
    LiveMonitorManager sameIdB(true, agentLock, &second, nullptr);
    EXPECT_TRUE(ownA.isMyMonitor());
    // 0x77 is the agent's own only in the first session; the second was given no agent monitor.
    EXPECT_FALSE(sameIdB.isMyMonitor()) << "only the first session names 0x77 as its own";

    a.setMonitorContendedEnter(100, &lockA, nullptr, false);
    b.setMonitorWait(200, &lockB, false);
    // The open contention in the first session: 130 − 100 = 30.
    EXPECT_EQ(a.getCurrentMonitorEntry(130, true)->getDuration(), 30);
    a.setMonitorContendedEntered(0, 160);
    b.setMonitorWaited(0, 290);
    a.setMonitorWait(300, &ownA, false);
    // A wait on the first session's own monitor opens no entry.
    EXPECT_EQ(a.getCurrentMonitorEntry(310, true), nullptr) << "the agent's own monitor opens no entry";
    a.setMonitorWaited(0, 400);

    // The first session has only the blocked event, 160 − 100 = 60; the wait on its own monitor is
    // absent.
    ASSERT_EQ(first.finished.size(), 1u);
    EXPECT_EQ(first.finished[0].type, MonitorEntry::TYPE_BLOCKED);
    EXPECT_EQ(first.finished[0].start, 100);
    EXPECT_EQ(first.finished[0].duration, 60);
    ASSERT_EQ(second.finished.size(), 1u);
    EXPECT_EQ(second.finished[0].type, MonitorEntry::TYPE_WAITING);
    // The second session has only its wait, 290 − 200 = 90.
    EXPECT_EQ(second.finished[0].duration, 90);
    EXPECT_EQ(lockA.getMonitorTimeValues()->getBlockingTime(), 60);
    EXPECT_EQ(lockB.getMonitorTimeValues()->getWaitingTime(), 90);
    // The agent's own monitor stays empty.
    EXPECT_TRUE(ownA.getMonitorTimeValues()->isEmpty());
}

} // namespace
