// The front end's monitor views on literal bytes (4-byte IDs): the monitor
// events of command 35 and the monitor usage of command 37, decoded and
// printed as tables.
#include <gtest/gtest.h>

#include <string>

#include "MonitorView.h"
#include "../../support/ByteParts.h"
#include "Registry.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes str(const std::string &s)
{
    Bytes b = {static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

Bytes id(uint8_t v)
{
    return {v, 0, 0, 0};
}

const Bytes NO_ID = {0, 0, 0, 0};

// A thread description: ID, name, group "main", no parent, Java id, start,
// end (-1), CPU time (-1), no statuses, no creator, no creation path.
Bytes thread(uint8_t threadId, const std::string &name)
{
    Bytes minusOne(8, 0xFF);
    return cat({{1}, id(threadId), str(name), str("main"), str(""), {0, 0, 0, 0, 0, 0, 0, 7}, {0, 0, 0, 0, 0, 0x0F, 0x42, 0x40}, minusOne,
                minusOne, {0, 0, 0, 0}, NO_ID, {0, 0, 0, 0}});
}

Bytes method(uint8_t methodId, uint8_t classId, const std::string &name, const std::string &signature)
{
    return cat({{1}, id(methodId), id(classId), str(name), str(signature)});
}

// A class without display name or field information.
Bytes classRecord(uint8_t classId, const std::string &name)
{
    return cat({{1}, id(classId), str(name), {0}, {0, 0, 0, 0}, NO_ID, NO_ID, NO_ID, {0}});
}

// Command 35: a finished blocked event with both stacks, one wait in
// progress without owner, the thresholds, the time, then command 11's part.
Bytes eventsReply()
{
    return cat({
        // blocked at 5,250,000 us for 101,234 us on monitor #2 (demo.Lock) by
        // thread 0x10 while 0x11 held it; stacks innermost first
        {1, 1}, {0, 0, 0, 0, 0, 0x50, 0x1B, 0xD0}, {0}, {0, 0, 0, 2}, id(0x40), {0, 0x01, 0x8B, 0x72}, id(0x10), id(0x11),
        {1}, id(0x20), {1}, id(0x21), {0}, {1}, id(0x22), {0},
        {0},
        // waiting since 5,400,000 us, 50,000 us so far, by 0x12, no owner, no stacks
        {1, 2}, {0, 0, 0, 0, 0, 0x52, 0x65, 0xC0}, {0}, {0, 0, 0, 2}, id(0x40), {0, 0, 0xC3, 0x50}, id(0x12), NO_ID, {0}, {0},
        {0},
        {0, 0, 0, 0}, {0, 0, 0x4E, 0x20}, {0, 0, 0, 0, 0, 0x5B, 0x8D, 0x80}, {0, 0, 0, 0},
        thread(0x10, "blocked-1"), thread(0x11, "main"), thread(0x12, "waiter"), {0}, {0, 0, 0, 0},
        method(0x20, 0x41, "enter", "()V"), method(0x21, 0x41, "run", "(I)V"), method(0x22, 0x41, "main", "([Ljava/lang/String;)V"), {0},
        classRecord(0x40, "demo.Lock"), classRecord(0x41, "demo.App"), {0},
    });
}

TEST(MonitorViewTest, EventsReplyDecodesEveryField)
{
    Registry registry;
    MonitorEventsReply reply;
    ASSERT_TRUE(MonitorView::readEventsReply(eventsReply(), 4, &registry, &reply));
    ASSERT_EQ(reply.finished.size(), 1u);
    const MonitorEvent &blocked = reply.finished[0];
    EXPECT_EQ(blocked.type, MonitorEvent::BLOCKED);
    EXPECT_EQ(blocked.start, 5250000);
    EXPECT_FALSE(blocked.raw);
    EXPECT_EQ(blocked.displayId, 2u);
    EXPECT_EQ(blocked.classId, 0x40u);
    EXPECT_EQ(blocked.duration, 101234u);
    EXPECT_EQ(blocked.thread, 0x10u);
    EXPECT_EQ(blocked.owner, 0x11u);
    EXPECT_EQ(blocked.threadStack, (std::vector<uint64_t>{0x20, 0x21}));
    EXPECT_EQ(blocked.ownerStack, (std::vector<uint64_t>{0x22}));
    ASSERT_EQ(reply.current.size(), 1u);
    EXPECT_EQ(reply.current[0].type, MonitorEvent::WAITING);
    EXPECT_EQ(reply.current[0].duration, 50000u);
    EXPECT_EQ(reply.current[0].owner, 0u);
    EXPECT_TRUE(reply.current[0].threadStack.empty());
    EXPECT_EQ(reply.blockedThreshold, 0u);
    EXPECT_EQ(reply.waitingThreshold, 20000u);
    EXPECT_EQ(reply.time, 6000000);
    ASSERT_EQ(reply.threads.size(), 3u);
    EXPECT_EQ(reply.threads[2].name, "waiter");
    ASSERT_NE(registry.classOf(0x40), nullptr);
    EXPECT_EQ(registry.classOf(0x40)->name, "demo.Lock");

    // The table, times in milliseconds since the VM's start (1,000,000 us).
    std::string text = MonitorView::formatEvents(reply, registry, 1000000, MonitorView::RECORDING_ON);
    EXPECT_EQ(text, "monitor events: 1 finished, 1 in progress (recorded from 0 us blocked, 20,000 us waiting)\n"
                    "  start ms event         duration ms monitor        thread    owner thread at\n"
                    "   4,250.0 blocked             101.2 demo.Lock (#2) blocked-1 main  demo.App.enter()\n"
                    "   4,400.0 waiting (now)        50.0 demo.Lock (#2) waiter    -     -\n");

    // Every cut of the reply is refused.
    Bytes body = eventsReply();
    for (size_t cut = 0; cut < body.size(); cut++) {
        SCOPED_TRACE(cut);
        Registry r;
        MonitorEventsReply partial;
        EXPECT_FALSE(MonitorView::readEventsReply(Bytes(body.begin(), body.begin() + static_cast<long>(cut)), 4, &r, &partial));
    }
}

// Command 36: the events in progress (a wait on monitor #3 by 0x12 since
// 5,400,000 us, 50,000 us so far, its owner 0x11), byte 0, the time, U4 0,
// then command 11's part.
TEST(MonitorViewTest, CurrentReplyDecodesTheEventsInProgress)
{
    Bytes body = cat({
        {1, 2}, {0, 0, 0, 0, 0, 0x52, 0x65, 0xC0}, {0}, {0, 0, 0, 3}, id(0x40), {0, 0, 0xC3, 0x50}, id(0x12), id(0x11), {0}, {0},
        {0},
        {0, 0, 0, 0, 0, 0x5B, 0x8D, 0x80}, {0, 0, 0, 0},
        thread(0x11, "main"), thread(0x12, "waiter"), {0}, {0, 0, 0, 0}, {0}, classRecord(0x40, "demo.Lock"), {0},
    });
    Registry registry;
    MonitorEventsReply reply;
    ASSERT_TRUE(MonitorView::readCurrentReply(body, 4, &registry, &reply));
    EXPECT_TRUE(reply.finished.empty());
    ASSERT_EQ(reply.current.size(), 1u);
    const MonitorEvent &wait = reply.current[0];
    EXPECT_EQ(wait.type, MonitorEvent::WAITING);
    EXPECT_EQ(wait.start, 5400000);
    EXPECT_EQ(wait.displayId, 3u);
    EXPECT_EQ(wait.classId, 0x40u);
    EXPECT_EQ(wait.duration, 50000u);
    EXPECT_EQ(wait.thread, 0x12u);
    EXPECT_EQ(wait.owner, 0x11u);
    EXPECT_EQ(reply.time, 6000000);
    ASSERT_EQ(reply.threads.size(), 2u);
    EXPECT_EQ(reply.threads[1].name, "waiter");
    ASSERT_NE(registry.classOf(0x40), nullptr);
    for (size_t cut = 0; cut < body.size(); cut++) {
        SCOPED_TRACE(cut);
        Registry r;
        MonitorEventsReply partial;
        EXPECT_FALSE(MonitorView::readCurrentReply(Bytes(body.begin(), body.begin() + static_cast<long>(cut)), 4, &r, &partial));
    }
}

// Command 37: byte 1, the name, U4 blocked count, JLong blocked time, U4
// waiting count, JLong waiting time, U4 net I/O count, JLong net I/O time,
// JLong annotation id; byte 0; the class descriptions.
Bytes usageRow(const std::string &name, uint8_t blocked, uint32_t blockedUs, uint8_t waiting, uint32_t waitingUs)
{
    auto jlong = [](uint32_t v) {
        return Bytes{0, 0, 0, 0, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v)};
    };
    return cat({{1}, str(name), {0, 0, 0, blocked}, jlong(blockedUs), {0, 0, 0, waiting}, jlong(waitingUs), {0, 0, 0, 0}, jlong(0),
                jlong(0)});
}

TEST(MonitorViewTest, UsageReplyIsATableLongestBlockedFirst)
{
    Bytes body = cat({usageRow("demo.Other", 1, 2000, 0, 0), usageRow("demo.Lock", 3, 305400, 2, 100300), usageRow("", 0, 0, 0, 0), {0},
                      classRecord(0x40, "demo.Lock"), {0}});
    Registry registry;
    std::vector<MonitorUsageRow> rows;
    ASSERT_TRUE(MonitorView::readUsageReply(body, 4, &registry, &rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].name, "demo.Lock");
    EXPECT_EQ(rows[1].blockedCount, 3u);
    EXPECT_EQ(rows[1].blockedTime, 305400);
    EXPECT_EQ(rows[1].waitingCount, 2u);
    EXPECT_EQ(rows[1].waitingTime, 100300);
    ASSERT_NE(registry.classOf(0x40), nullptr);
    EXPECT_EQ(MonitorView::formatUsage(rows, MonitorView::BY_CLASSES, MonitorView::RECORDING_ON),
              "monitor usage by monitor class (blocked: waiting to enter; waiting: Object.wait, sleeps, parks)\n"
              "  blocked blocked ms waiting waiting ms monitor class\n"
              "        3      305.4       2      100.3 demo.Lock\n"
              "        1        2.0       0        0.0 demo.Other\n"
              "  and 1 more that never blocked or waited\n");
    for (size_t cut = 0; cut < body.size(); cut++) {
        SCOPED_TRACE(cut);
        Registry r;
        std::vector<MonitorUsageRow> partial;
        EXPECT_FALSE(MonitorView::readUsageReply(Bytes(body.begin(), body.begin() + static_cast<long>(cut)), 4, &r, &partial));
    }
}

// A view with nothing to show says what the agent's switch means: a hint to
// switch recording on only where it is off.
TEST(MonitorViewTest, EmptyViewsSayWhatTheRecordingSwitchMeans)
{
    struct Case {
        MonitorView::Recording recording;
        const char *line;
    } cases[] = {
        {MonitorView::RECORDING_ON, "  none recorded (monitor recording is on)\n"},
        {MonitorView::RECORDING_OFF, "  none (monitor recording is off; switch it on with: monitors on)\n"},
        {MonitorView::RECORDING_UNKNOWN, "  none recorded (if monitor recording is off, switch it on with: monitors on)\n"},
    };
    Registry registry;
    MonitorEventsReply noEvents;
    // Every thread has a row; one that never blocked or waited is no usage.
    std::vector<MonitorUsageRow> idleThreads(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(MonitorView::formatEvents(noEvents, registry, 0, c.recording),
                  std::string("monitor events: 0 finished, 0 in progress (recorded from 0 us blocked, 0 us waiting)\n") + c.line);
        EXPECT_EQ(MonitorView::formatUsage(idleThreads, MonitorView::BY_THREADS, c.recording),
                  std::string("monitor usage by thread (blocked: waiting to enter; waiting: Object.wait, sleeps, parks)\n") + c.line);
    }
}

} // namespace
