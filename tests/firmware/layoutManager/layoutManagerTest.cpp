/*
 * The layout manager's queue and thread: posting, the pool, the road from a
 * message to the sub-modules of a head in list order, target events, timers
 * and terminate.
 */

#include "LayoutTestSupport.h"
#include "genlock/genlock.h"
#include "../../support/ThreadState.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace layoutTest;

namespace {

// Fixture for the layout manager tests. Besides what LayoutFixture gives, it adds a helper that
// checks the drop path when the pool has no message to spare.
class LayoutManager : public LayoutFixture {
protected:
    /* A post the pool has no message for, and the drop line it must log. */
    struct DropCase {
        // Label that SCOPED_TRACE shows when an expectation of this case fails.
        const char *name;
        // Makes one post attempt, which must reach a handler that finds no message for it.
        std::function<void()> post;
        // Text expected right after "Q full " in the logged drop line.
        const char *dropped;
    };
    /*
     * Posts each case on a pool that has no message for it: each attempt is counted and
     * dropped with its line. The count after the last.
     */
    static uint32_t expectEachDropped(const std::vector<DropCase> &cases)
    {
        // The received counter counts attempts, dropped ones included. The expected count
        // therefore starts from the current value and grows by one per case.
        uint32_t count = layoutManagerEventReceivedCount();
        // Taken once, because a dropped post must neither take a message from the pool nor hand
        // one back. The free count stays at this value through every case.
        const uint32_t free = layoutManagerFreeCount();
        for (const DropCase &c : cases) {
            SCOPED_TRACE(c.name);
            // Only log text written after this mark is searched, so a drop line left by an earlier
            // case cannot satisfy this one.
            size_t mark = log().mark();
            c.post();
            count++;
            EXPECT_EQ(layoutManagerEventReceivedCount(), count);
            // With count 7 and dropped "Dropping Layout Class Pcode!", the line searched for is
            // "Big problem layoutManager Q full Dropping Layout Class Pcode! eventReceivedCount
            // 7".
            EXPECT_NE(log().since(mark).find(std::string("Big problem layoutManager Q full ") + c.dropped +
                                             " eventReceivedCount " + std::to_string(count)),
                      std::string::npos);
            EXPECT_EQ(layoutManagerFreeCount(), free);
        }
        // Returned so a caller can predict the counter of its next attempt on the same empty pool,
        // such as a timer request.
        return count;
    }
};

// Builds the calls a test expects, one per name in the given order, all with the same head, head
// event and target. An empty name list yields an empty vector, so head and event then only label
// the case.
std::vector<Call> expectedCalls(int head, const std::vector<std::string> &names, unsigned headEvent, unsigned target = 0)
{
    std::vector<Call> calls;
    for (const std::string &name : names)
        calls.push_back({head, name, headEvent, target});
    return calls;
}

/* The calls of head events only: resource management's notices that follow an apply are target events. */
std::vector<Call> headEventCalls(std::vector<Call> calls)
{
    // Erase-remove keeps the remaining calls in their order, so list order can still be compared.
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const Call &c) { return c.headEvent == TARGET_SPECIFIC_EVENT; }),
                calls.end());
    return calls;
}

// The first payload byte picks the slot. Slot 5 with head byte 0 reaches head 2, slot 4 with head
// byte 0 reaches head 0, and each head's list holds its own sub-modules.
TEST_F(LayoutManager, ApplyLayoutCallsTheMatchingSubModulesOfItsHeadInListOrder)
{
    // Head 2's list has five apply listeners. Genlock, frame buffer and graphic processor appear
    // only in head 0's list.
    EXPECT_EQ(headEventCalls(postAndServe(pcode(20, 0, {5, 0, 3, 0}))),
              expectedCalls(2, {"Kvr-sys4kMode", "sysResMngt", "hdr3DLutGen", "audioMonitoringInCtrl", "Ulm-2-sdiOut"},
                            HEAD_APPLY_EVENT));
    EXPECT_EQ(headEventCalls(postAndServe(pcode(20, 0, {4, 0, 3, 0}))),
              expectedCalls(0,
                            {"kvr-genlockSi5344", "Kvr-sys4kMode", "sysResMngt", "hdr3DLutGen", "frameBuffer",
                             "graphicProcessor", "audioMonitoringInCtrl", "Ulm-2-sdiOut"},
                            HEAD_APPLY_EVENT));
}

TEST_F(LayoutManager, HeadEventsReachOnlyTheSubModulesWhoseMaskHasTheBit)
{
    // The cases share the fixture state and run in array order. "UnchangedNobody" repeats the
    // colour saturation pcode that an earlier case has already served.
    struct Case {
        const char *name;
        // In the payload, byte 0 is the slot and byte 1 the head within it, so {4, 1} reaches head
        // 1 and {5, 1} reaches head 3.
        std::vector<uint8_t> pcodeBytes;
        // The calls the served message must produce, in order. It is empty where no sub-module is
        // to hear of the message.
        std::vector<Call> calls;
    } cases[] = {
        {"AudioMonitoringOnHead1", pcode(10, 11, {4, 1, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0}),
         expectedCalls(1, {"audioMonitoringInCtrl"}, HEAD_AUDIO_MONITOR_EVENT)},
        {"HeadAttributesOnHead3", pcode(20, 8, std::vector<uint8_t>{5, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                                    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}),
         expectedCalls(3, {"Ulm-2-sdiOut"}, HEAD_ATTRIBUTES_EVENT)},
        {"WindowLayoutOnHead1", pcode(20, 3, std::vector<uint8_t>(52, 1)), /* slot 1 is not ours */ {}},
        {"ColorSaturationNobody", pcode(20, 12, {4, 0, 77, 0}), {}},
        {"ShortPcodeNobody", pcode(20, 0, {4, 0, 1}), {}},
        {"UnchangedNobody", pcode(20, 12, {4, 0, 77, 0}), {}},
        {"SystemFrameRateHead0", pcode(10, 7, {4, 60, 0, 0}),
         expectedCalls(0, {}, SYSTEM_FRAME_RATE_EVENT)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every call the served pcode produced is compared, so an extra, missing or reordered call
        // fails the case.
        EXPECT_EQ(postAndServe(c.pcodeBytes), c.calls);
    }
}

TEST_F(LayoutManager, SetDevicePcodeRaisesDelayEventOnTheMappedHead)
{
    size_t mark = log().mark();
    // Slot 4, device id 150, register DELAY_REG_ID (logged as 5), value 120. The handler wraps
    // these in a 12-byte pcode on the queue.
    layoutSetDevicePcodeHandler(4, 150, DELAY_REG_ID, 120);
    // The handler only queues, so drain serves what is queued before the log and the data are
    // checked.
    drain();
    std::string text = log().since(mark);
    EXPECT_NE(text.find("Got Set Device Pcode reg id is: 5 dev id is 150 value is: 120 for slot 4."), std::string::npos);
    EXPECT_NE(text.find("PCODE PROC: Layout Set Device Pcode, put message into Q pcode with length 12"),
              std::string::npos);
    EXPECT_EQ(callsIn(text), expectedCalls(0, {}, DELAY_REG_EVENT)); /* no sub-module listens to the delay */
    // Slot 4 maps to head 0, so the value lands in head 0's stored audio delay.
    EXPECT_EQ(layoutGetPrivateData()->heads[0].audioDelay, 120u);
}

TEST_F(LayoutManager, VideoInputChangesReachEveryHeadAndOutOfRangeIndexesAreRejected)
{
    // The second field is the input index (3) and the third is the video type, so the record is
    // stored at inputs[3].
    videoInputRecord record = {1, 3, 7, 2, 1, 0, 5994, 1, 1920, 1080, 1125};
    size_t mark = log().mark();
    layoutVideoInputChangeHandler(&record);
    drain();
    std::vector<Call> calls = callsIn(log().since(mark));
    // An input change reaches its one listener, resource management, on each of the four heads in
    // head order, with target 0.
    EXPECT_EQ(calls, std::vector<Call>({{0, "sysResMngt", INPUT_CHANGE_EVENT, 0},
                                        {1, "sysResMngt", INPUT_CHANGE_EVENT, 0},
                                        {2, "sysResMngt", INPUT_CHANGE_EVENT, 0},
                                        {3, "sysResMngt", INPUT_CHANGE_EVENT, 0}}));
    // The stored entry equals the posted record byte for byte.
    EXPECT_EQ(memcmp(&layoutGetPrivateData()->inputs[3], &record, sizeof record), 0);

    /* The same record again raises nothing. */
    mark = log().mark();
    layoutVideoInputChangeHandler(&record);
    drain();
    // The new record is compared with the stored one, so an identical change raises no event.
    EXPECT_TRUE(callsIn(log().since(mark)).empty());

    /* An index beyond the 16 stored records is rejected before anything is compared or stored. */
    std::vector<uint8_t> before((const uint8_t *)layoutGetPrivateData(),
                                (const uint8_t *)layoutGetPrivateData() + LAYOUT_DATA_SIZE);
    // 16 is the first index past the last stored record, index 15. 0xFFFFFFFF is the largest value
    // the field can hold.
    for (uint32_t index : {16u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        record.inputIndex = index;
        mark = log().mark();
        layoutVideoInputChangeHandler(&record);
        drain();
        EXPECT_TRUE(callsIn(log().since(mark)).empty());
        // A rejected record still logs its message together with the index it carried.
        EXPECT_NE(log().since(mark).find("VIDEO_INPUT_CHANGE_MSG for input " + std::to_string(index)), std::string::npos);
    }
    // The whole private data is compared with the snapshot taken before both rejected records, and
    // no byte may differ.
    EXPECT_EQ(memcmp(before.data(), layoutGetPrivateData(), LAYOUT_DATA_SIZE), 0);
}

TEST_F(LayoutManager, AllInputDataIsCutToNineRecords)
{
    std::vector<videoInputRecord> records(12);
    // Record i carries index i and video type 100 + i, so the stored types show which records were
    // copied.
    for (uint32_t i = 0; i < records.size(); i++)
        records[i] = {0, i, 100 + i, 0, 1, 0, 5000, 0, 0, 0, 0};
    size_t mark = log().mark();
    // Twelve records are offered against a limit of nine, so the handler logs the overflow and
    // keeps the first nine.
    layoutAllInputVideoDataHandler(records.data(), (uint32_t)records.size());
    drain();
    std::string text = log().since(mark);
    EXPECT_NE(text.find("layoutAllInputVideoDataHandler Not coping Video Data, because numberOfVideoInputs 12  exceed "
                        "layout manger max video count 9 will copy MAX only!!"),
              std::string::npos);
    EXPECT_NE(text.find("ALL_VIDEO_INPUT_DATA_MSG! number of inputs in data 9"), std::string::npos);
    EXPECT_TRUE(callsIn(text).empty()); /* no sub-module listens to ALL_INPUTS_EVENT */
    // Record 8 (type 108) is the ninth and last one copied. Entry 9 stays 0, so record 9 with type
    // 109 was not stored.
    EXPECT_EQ(layoutGetPrivateData()->inputs[8].videoTypeInfo, 108u);
    EXPECT_EQ(layoutGetPrivateData()->inputs[9].videoTypeInfo, 0u);
}

TEST_F(LayoutManager, TargetEventsReachEverySubscriberOnEveryHeadWithThatHead)
{
    const uint8_t resources[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    size_t mark = log().mark();
    // Bit 0x2 with eight bytes of data.
    layoutTargetSpecificEvent(0x2, resources, sizeof resources);
    drain();
    std::vector<Call> calls = callsIn(log().since(mark));
    std::vector<Call> expected;
    // Heads form the outer loop, so every subscriber on head 0 is called before any on head 1.
    // Each is called in list order and with target 0x2.
    for (int head = 0; head < 4; head++)
        for (const char *name : {"hdr3DLutGen", "SCALER", "postSysResMngt"})
            expected.push_back({head, name, TARGET_SPECIFIC_EVENT, 0x2});
    EXPECT_EQ(calls, expected);
    // The target bit is logged as eight hex digits.
    EXPECT_NE(log().since(mark).find("TARGET_SPECIFIC_MSG! event msg is 0x00000002"), std::string::npos);

    /* A bit nobody subscribes to calls nobody. */
    mark = log().mark();
    // Posts a bit that no sub-module subscribes to, so serving it calls nobody.
    targetEventSystemConfigReady();
    drain();
    EXPECT_TRUE(callsIn(log().since(mark)).empty());
}

TEST_F(LayoutManager, TargetEventPostersQueueTheirBitWithWholeData)
{
    struct Case {
        const char *name;
        std::function<void()> post;
        uint32_t bit;       /* 0: nothing queued */
        // Bytes a subscriber must see at the start of the event data. Only this many bytes are
        // compared.
        std::vector<uint8_t> data;
        // An optional line the poster must log, or null where nothing is checked.
        const char *logged;
    };
    const uint8_t resource[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Forty bytes are offered, but the probe case expects only the first 24 to be delivered.
    uint8_t probe[40];
    for (int i = 0; i < 40; i++)
        probe[i] = (uint8_t)(0xA0 + i);
    // Ten 32-bit words, and all 40 bytes are expected to be delivered.
    uint32_t atdm[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The second word is the head. Heads run from 0 to 3, so head 4 is refused with a log and
    // nothing is queued.
    const uint32_t head2[2] = {0, 2}, head4[2] = {0, 4};
    std::vector<Case> cases = {
        {"ResMngtHead2", [&] { targetEventSystemResMngt(resource, 8, head2); }, 0x8,
         std::vector<uint8_t>(resource, resource + 8), "targetEventSystemResMngt notifying registered submodules"},
        {"ResMngtHead4", [&] { targetEventSystemResMngt(resource, 8, head4); }, 0, {},
         "Big Issue, sysResMngt tries to post a specific message with an invalid head no 4"},
        {"Probe", [&] { targetProbeFormatChanged(probe); }, 0x400, std::vector<uint8_t>(probe, probe + 24), nullptr},
        {"Atdm", [&] { targetEventAtdmModeChanged(atdm); }, 0x1000,
         std::vector<uint8_t>((uint8_t *)atdm, (uint8_t *)atdm + 40), nullptr},
        {"ScalerResources", [&] { targetEventScalerResourcesAvailable(resource, 8); }, 0x80,
         std::vector<uint8_t>(resource, resource + 8), nullptr},
        {"ScalerFrameRate", [&] { targetEventScalerFrameRateChange(resource, 8); }, 0x800,
         std::vector<uint8_t>(resource, resource + 8), nullptr},
        {"ForceLayout", [] { targetEventForceLayout(); }, 0x20, {}, nullptr},
        {"FourK", [] { targetEvent4kModeChanged(1); }, 0x2000, {1, 0, 0, 0}, nullptr},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = log().mark();
        c.post();
        // Each poster queues exactly one message when its case has a bit, and none when it is
        // refused.
        EXPECT_EQ(layoutManagerQueuedCount(), c.bit ? 1u : 0u);
        if (c.logged) {
            EXPECT_NE(log().since(mark).find(c.logged), std::string::npos);
        }
        if (!c.bit)
            continue;
        /* What a subscriber of the bit receives: a test sub-module on head 0 would see the same bytes. */
        layoutEventInfo *event = &layoutManagerGetInstance()->event;
        // Serves one queued message without waiting; the result 1 means one message was served.
        EXPECT_EQ(layoutManagerServeNext(0), 1);
        EXPECT_EQ(event->target, c.bit);
        EXPECT_EQ(event->headEvent, TARGET_SPECIFIC_EVENT);
        EXPECT_EQ(event->head, 3u); /* the last list visited */
        // Empty data means the case checks only the bit, and the event data is not compared.
        if (!c.data.empty()) {
            // Only the expected prefix is compared, so any later bytes of the event are ignored.
            EXPECT_EQ(memcmp(event->eventData, c.data.data(), c.data.size()), 0);
        }
        /* A forced layout makes resource management post its results: serve them before the next case. */
        drain();
    }
}

TEST_F(LayoutManager, FourKModeIsRecordedBeforeTheEventIsServed)
{
    // The mode is read straight after posting, before anything is served, so the poster itself
    // must record it.
    targetEvent4kModeChanged(3);
    uint32_t mode = 0;
    targetGet4kMode(&mode);
    EXPECT_EQ(mode, 3u);
    // Setting 0 and reading it back shows that the setter writes the same value the getter reads.
    targetSet4kMode(0);
    targetGet4kMode(&mode);
    EXPECT_EQ(mode, 0u);
}

TEST_F(LayoutManager, TargetDataAboveSevenHundredFourBytesIsRefusedBeforeThePool)
{
    // 705 bytes, one more than the largest data size that is accepted.
    std::vector<uint8_t> data(705, 0x5A);
    uint32_t free = layoutManagerFreeCount();
    size_t mark = log().mark();
    layoutTargetSpecificEvent(0x4000, data.data(), 705);
    // The refusal comes before a message is taken, so the free count and the queue are unchanged.
    EXPECT_EQ(layoutManagerFreeCount(), free);
    EXPECT_EQ(layoutManagerQueuedCount(), 0u);
    EXPECT_NE(log().since(mark).find("Dropping TargetSpecific Event Msg doesn't fit in Q sizeOfEventData(705) > "
                                     "LAYOUT_MANAGER_MAX_MESSAGE_SIZE(712)!"),
              std::string::npos);

    // 704 bytes is the largest size accepted, even though the log names a limit of 712.
    layoutTargetSpecificEvent(0x4000, data.data(), 704);
    EXPECT_EQ(layoutManagerQueuedCount(), 1u);
    EXPECT_EQ(layoutManagerServeNext(0), 1);
    const uint8_t *delivered = (const uint8_t *)layoutManagerGetInstance()->event.eventData;
    // All 704 bytes reach the event data unchanged.
    EXPECT_EQ(memcmp(delivered, data.data(), 704), 0);
}

TEST_F(LayoutManager, PcodesLongerThanTheMessagePayloadAreRefused)
{
    std::vector<uint8_t> data(705, 0); /* 709 bytes with the header */
    // Byte 0 of the payload is the slot, here slot 4.
    data[0] = 4;
    std::vector<uint8_t> p = pcode(20, 3, data);
    size_t mark = log().mark();
    // Both handlers are given the same oversize pcode, and neither may queue it.
    layoutClassPcodeHandler(p.data(), (uint32_t)p.size());
    layoutSaveCardConfigHandler(p.data(), (uint32_t)p.size());
    EXPECT_EQ(layoutManagerQueuedCount(), 0u);
    std::string text = log().since(mark);
    const std::string refused = "of 709 bytes does not fit a layout message of 708 bytes, dropped";
    size_t first = text.find(refused);
    ASSERT_NE(first, std::string::npos);
    // Searching from just past the first hit finds a second line, which shows that each handler
    // logged its own refusal.
    EXPECT_NE(text.find(refused, first + 1), std::string::npos); /* both handlers */

    // 704 payload bytes plus the 4-byte header make 708, exactly the limit, so this pcode is
    // queued.
    p = pcode(20, 3, std::vector<uint8_t>(704, 0)); /* 708: fits */
    layoutClassPcodeHandler(p.data(), (uint32_t)p.size());
    EXPECT_EQ(layoutManagerQueuedCount(), 1u);
}

TEST_F(LayoutManager, AFullPoolDropsEveryKindWithItsMessageAndCounts)
{
    // One-byte payload for the filler target events and the dropped target event.
    const uint8_t byte = 0;
    /* The genlock sub-module's boot timer holds one message from pre-start on. */
    const uint32_t free = layoutManagerFreeCount();
    // Target events may use every free message, the reserve included, so this loop empties the
    // pool.
    for (uint32_t i = 0; i < free; i++)
        layoutTargetSpecificEvent(0x1, &byte, 1);
    EXPECT_EQ(layoutManagerFreeCount(), 0u);
    EXPECT_EQ(layoutManagerQueuedCount(), free);

    videoInputRecord record = {};
    std::vector<uint8_t> apply = pcode(20, 0, {4, 0, 1, 0});
    std::vector<uint8_t> save = pcode(10, 3, {4, 0});
    // Each kind of producer is tried once on the empty pool. Both video handlers log the same drop
    // text.
    uint32_t count = expectEachDropped({
        {"Target", [&] { layoutTargetSpecificEvent(0x1, &byte, 1); }, "Dropping TargetSpecific Event Msg!"},
        {"Pcode", [&] { post(apply); }, "Dropping Layout Class Pcode!"},
        {"Save", [&] { layoutSaveCardConfigHandler(save.data(), (uint32_t)save.size()); }, "Dropping SaveLayout Pcode!"},
        {"SetDevice", [] { layoutSetDevicePcodeHandler(4, 150, 5, 1); }, "Dropping Set Device Pcode!"},
        {"Video", [&] { layoutVideoInputChangeHandler(&record); }, "Dropping Video Event Msg!"},
        {"AllVideo", [&] { layoutAllInputVideoDataHandler(&record, 1); }, "Dropping Video Event Msg!"},
    });
    // The drops added nothing to the queue.
    EXPECT_EQ(layoutManagerQueuedCount(), free);

    /* A timer on an empty pool: result 3, nothing returned to the pool. */
    deviceSubmoduleInstance *templateInstance = findInstance(&templateSubmodule, 0);
    ASSERT_NE(templateInstance, nullptr);
    size_t mark = log().mark();
    // A timer needs a pool message too. With none free, arming fails and no timer message is
    // created.
    EXPECT_EQ(startSubModuleTimeoutEvent(&templateSubmodule, 10, templateInstance, 1), LAYOUT_RESULT_FAILED);
    // The timer attempt is counted like the posts before it, so its counter is one past the last
    // drop.
    EXPECT_NE(log().since(mark).find("Big problem layoutManager Q full Not going to create Timer Event Msg! "
                                     "eventReceivedCount " + std::to_string(count + 1)),
              std::string::npos);
    // The failed timer request neither took a message nor gave one back.
    EXPECT_EQ(layoutManagerFreeCount(), 0u);

    // Serving returns every filler message: drain reports how many it served, and the pool is back
    // to its full size.
    EXPECT_EQ(drain(), (int)free);
    EXPECT_EQ(layoutManagerFreeCount(), free);
}

/*
 * Pcodes of every kind stop short of the last messages of the pool; the card's
 * own events (target events, video inputs) still get those, and a pcode gets
 * one again once the thread has served a message.
 */
TEST_F(LayoutManager, PcodesLeaveTheLastMessagesOfThePoolToTheCardsOwnEvents)
{
    /* A colour saturation that no sub-module hears of: serving it posts nothing. */
    std::vector<uint8_t> apply = pcode(20, 12, {4, 0, 5});
    // A save-layout pcode for slot 4, one of the pcode kinds that are kept out of the reserve.
    std::vector<uint8_t> save = pcode(10, 3, {4, 0});
    const uint32_t free = layoutManagerFreeCount();
    // The pool must be larger than the reserve plus one, so the loop below posts at least two
    // pcodes before it reaches the reserve.
    ASSERT_GT(free, (uint32_t)LAYOUT_MESSAGE_RESERVE + 1);
    // Pcodes are admitted only while more than LAYOUT_MESSAGE_RESERVE messages are free, so this
    // loop stops with exactly the reserve left.
    for (uint32_t i = 0; i < free - LAYOUT_MESSAGE_RESERVE; i++)
        post(apply);
    EXPECT_EQ(layoutManagerFreeCount(), (uint32_t)LAYOUT_MESSAGE_RESERVE);

    // With only the reserve free, each pcode kind is dropped and counted.
    expectEachDropped({
        {"Pcode", [&] { post(apply); }, "Dropping Layout Class Pcode!"},
        {"Save", [&] { layoutSaveCardConfigHandler(save.data(), (uint32_t)save.size()); }, "Dropping SaveLayout Pcode!"},
        {"SetDevice", [] { layoutSetDevicePcodeHandler(4, 150, 5, 1); }, "Dropping Set Device Pcode!"},
    });

    const uint8_t byte = 0;
    videoInputRecord record = {};
    size_t mark = log().mark();
    // These three card-event posts take three reserve messages without any "Q full" line.
    layoutTargetSpecificEvent(0x1, &byte, 1);
    layoutVideoInputChangeHandler(&record);
    layoutAllInputVideoDataHandler(&record, 1);
    EXPECT_EQ(log().since(mark).find("Q full"), std::string::npos);
    EXPECT_EQ(layoutManagerFreeCount(), (uint32_t)LAYOUT_MESSAGE_RESERVE - 3);
    // The queue now holds the pcodes posted above plus these three card events.
    EXPECT_EQ(layoutManagerQueuedCount(), free - LAYOUT_MESSAGE_RESERVE + 3);

    /* Served messages refill the reserve first: a pcode is still dropped, then one more served lets it in. */
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(layoutManagerServeNext(0), 1);
    EXPECT_EQ(layoutManagerFreeCount(), (uint32_t)LAYOUT_MESSAGE_RESERVE);
    mark = log().mark();
    post(apply);
    EXPECT_NE(log().since(mark).find("Dropping Layout Class Pcode!"), std::string::npos);
    // One more served message leaves the reserve plus one free, which is enough for one pcode.
    // Once that pcode is posted, the pool is back at the reserve.
    EXPECT_EQ(layoutManagerServeNext(0), 1);
    mark = log().mark();
    post(apply);
    EXPECT_EQ(log().since(mark).find("Q full"), std::string::npos);
    EXPECT_EQ(layoutManagerFreeCount(), (uint32_t)LAYOUT_MESSAGE_RESERVE);
    // The queue holds free − reserve messages: free − reserve + 3, minus the 4 served, plus the
    // pcode just posted.
    EXPECT_EQ(drain(), (int)(free - LAYOUT_MESSAGE_RESERVE));
    EXPECT_EQ(layoutManagerFreeCount(), free);
}

TEST_F(LayoutManager, TimerDelaysSplitIntoSecondsAndNanoseconds)
{
    struct Case {
        uint32_t delayMs;
        time_t seconds;
        long nanoseconds;
    } cases[] = {{1500, 1, 500000000}, {999, 0, 999000000}, {1000, 1, 0}, {30000, 30, 0}, {1, 0, 1000000}, {0, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delayMs);
        struct itimerspec arm = layoutManagerTimerDelay(c.delayMs);
        EXPECT_EQ(arm.it_value.tv_sec, c.seconds);
        EXPECT_EQ(arm.it_value.tv_nsec, c.nanoseconds);
        // A zero interval makes each timer fire only once.
        EXPECT_EQ(arm.it_interval.tv_sec, 0);
        EXPECT_EQ(arm.it_interval.tv_nsec, 0);
    }
}

/* POSIX timers the process holds, as the kernel lists them. */
size_t processTimers()
{
    // The leading newline lets the first "ID:" entry, at the very start of the file, match the
    // same "\nID:" search as the rest.
    std::string text = "\n" + firmwareTest::readFile("/proc/self/timers");
    size_t count = 0;
    // Each entry starts with an "ID:" line, so counting those lines counts the timers.
    for (size_t at = text.find("\nID:"); at != std::string::npos; at = text.find("\nID:", at + 1))
        count++;
    return count;
}

TEST_F(LayoutManager, TimersFireOnceOnTheInstanceThatArmedThemEvenOnAHeadNotDone)
{
    /* The kernel lists a process's timers where checkpoint support is built in. */
    bool timersListed = access("/proc/self/timers", R_OK) == 0;
    size_t timersBefore = processTimers();
    // Every head is marked not done. Timers must still reach their instances, because they do not
    // go through the head lists.
    for (layoutPcodeRemap &entry : layoutPcodeRemapTable)
        entry.layoutDone = 0;
    deviceSubmoduleInstance *templateInstance = findInstance(&templateSubmodule, 0);
    // Head 2's instance of sys4kMode, used to check which head the expiry reaches.
    deviceSubmoduleInstance *fourKHead2 = findInstance(&sys4kModeSubmodule, 2);
    ASSERT_NE(templateInstance, nullptr);
    ASSERT_NE(fourKHead2, nullptr);
    // Cleared so that the expected timeout state can only come from this test's timer.
    templateSubmoduleState = 0;
    size_t mark = log().mark();
    const uint32_t free = layoutManagerFreeCount(); /* the genlock's boot timer holds one */
    // Arms 5 ms on head 0's template instance with argument 41. The next line arms 20 ms on head 2
    // with argument 42.
    EXPECT_EQ(startSubModuleTimeoutEvent(&templateSubmodule, 5, templateInstance, 41), LAYOUT_RESULT_OK);
    EXPECT_EQ(startSubModuleTimeoutEvent(&sys4kModeSubmodule, 20, fourKHead2, 42), LAYOUT_RESULT_OK);
    // Each armed timer holds one pool message until its expiry is served.
    EXPECT_EQ(layoutManagerFreeCount(), free - 2);
    if (timersListed) {
        EXPECT_EQ(processTimers(), timersBefore + 2);
    }

    int served = 0;
    // Waits up to 50 times for 100 ms each, and stops once both expiries have been served.
    for (int i = 0; i < 50 && served < 2; i++)
        served += layoutManagerServeNext(100);
    ASSERT_EQ(served, 2);
    /* Neither fires again. */
    EXPECT_EQ(layoutManagerServeNext(100), 0);
    EXPECT_EQ(layoutManagerFreeCount(), free);
    /* Each timer is deleted once its expiry was served. */
    if (timersListed) {
        EXPECT_EQ(processTimers(), timersBefore);
    }

    std::string text = log().since(mark);
    EXPECT_EQ(templateSubmoduleState, TIMER_TIMEOUT_EVENT);
    EXPECT_EQ(log().count("TIMER_EXPIRED_MSG! event msg for submodule Ulm-2-template"), 1u);
    EXPECT_NE(text.find("TEMPLATE SUB-MODULE:head 0 Process"), std::string::npos);
    // The sys4kMode sub-module has no handler for the timeout event, so it logs the event with
    // head 2, the head of the instance that armed it.
    EXPECT_NE(text.find("sys4kMode: Error. Non registered event occurred for sub-module Kvr-sys4kMode! eventId "
                        "0x200000, head id 2"),
              std::string::npos);
    // No head 0 line appears for that event, because the expiry went only to head 2's instance.
    EXPECT_EQ(text.find("eventId 0x200000, head id 0"), std::string::npos);
    EXPECT_TRUE(callsIn(text).empty()); /* nothing went through the head lists */
}

TEST_F(LayoutManager, TimersRefuseInstancesThatAreNotTheLayoutManagers)
{
    // Built locally, so it is not among the layout manager's instances even though its descriptor
    // is the template's.
    deviceSubmoduleInstance stranger = {0, 0, 0, nullptr, &templateSubmodule};
    deviceSubmoduleInstance *fourK = findInstance(&sys4kModeSubmodule, 1);
    const uint32_t free = layoutManagerFreeCount();
    EXPECT_EQ(startSubModuleTimeoutEvent(&templateSubmodule, 5, &stranger, 0), LAYOUT_RESULT_TIMER_FAILED);
    // A real sys4kMode instance on head 1, passed with the template descriptor, is refused as
    // well.
    EXPECT_EQ(startSubModuleTimeoutEvent(&templateSubmodule, 5, fourK, 0), LAYOUT_RESULT_TIMER_FAILED);
    // Refused timers take no message from the pool.
    EXPECT_EQ(layoutManagerFreeCount(), free);
}

TEST_F(LayoutManager, HeadsNotDoneCallNobody)
{
    // Entry 2 of the remap table holds head 2's done flag, and slot 5 with head byte 0 reaches
    // head 2.
    layoutPcodeRemapTable[2].layoutDone = 0;
    size_t mark = log().mark();
    // The apply is still served, but because head 2 is not done it calls nobody and logs that
    // instead.
    EXPECT_TRUE(postAndServe(pcode(20, 0, {5, 0, 1, 0})).empty());
    EXPECT_NE(log().since(mark).find("Layout Manager notifySubModulesOfChange not done for head 2!!!!!"),
              std::string::npos);
}

TEST_F(LayoutManager, RowsOfOtherModulesHoldTheirPlacesForTheirOwners)
{
    // Both registrations return 0. The checks that follow show that the genlock row still holds
    // the genlock descriptor.
    EXPECT_EQ(layoutManagerRegisterSubmodule(LAYOUT_OWNED_ROWS, &kvrGenlockSi5344Submodule), 0);
    EXPECT_EQ(layoutManagerRegisterSubmodule(LAYOUT_ROW_GENLOCK, nullptr), 0);
    /* Registered by genlock at start-up: the first instance of the table, first on head 0, and nowhere else. */
    EXPECT_EQ(layoutManagerSubmoduleInstanceAt(0)->descriptor, &kvrGenlockSi5344Submodule);
    EXPECT_EQ(findInstance(&kvrGenlockSi5344Submodule, 0), layoutManagerSubmoduleInstanceAt(0));
    EXPECT_EQ(findInstance(&kvrGenlockSi5344Submodule, 0, 1), nullptr);
    // Heads 1 to LAYOUT_HEAD_COUNT − 1 have no genlock instance.
    for (uint32_t head = 1; head < LAYOUT_HEAD_COUNT; head++)
        EXPECT_EQ(findInstance(&kvrGenlockSi5344Submodule, head), nullptr);
}

TEST_F(LayoutManager, PreStartInitialisesEveryInstanceAndForcesTheLayout)
{
    size_t mark = log().mark();
    // Called directly, with the service itself as its argument.
    layoutManagerService.preStart(&layoutManagerService);
    std::vector<Call> calls = callsIn(log().since(mark));
    // Head 0's forced layout comes first, in list order. SCALER appears here although a head 0
    // apply does not reach it.
    std::vector<Call> expected = {
        {0, "kvr-genlockSi5344", FORCE_LAYOUT_EVENT, 0}, {0, "Kvr-sys4kMode", FORCE_LAYOUT_EVENT, 0},
        {0, "sysResMngt", FORCE_LAYOUT_EVENT, 0},        {0, "hdr3DLutGen", FORCE_LAYOUT_EVENT, 0},
        {0, "SCALER", FORCE_LAYOUT_EVENT, 0},            {0, "frameBuffer", FORCE_LAYOUT_EVENT, 0},
        {0, "graphicProcessor", FORCE_LAYOUT_EVENT, 0},  {0, "audioMonitoringInCtrl", FORCE_LAYOUT_EVENT, 0},
        {0, "Ulm-2-sdiOut", FORCE_LAYOUT_EVENT, 0},
    };
    ASSERT_GE(calls.size(), expected.size());
    // Only the leading calls are compared; the calls of the later heads are counted per head
    // instead.
    EXPECT_EQ(std::vector<Call>(calls.begin(), calls.begin() + (long)expected.size()), expected);
    size_t perHead[4] = {};
    for (const Call &c : calls)
        perHead[c.head]++;
    EXPECT_EQ(perHead[1], 8u); /* all but postSysResMngt */
    // Heads 2 and 3 have six listeners each.
    EXPECT_EQ(perHead[2], 6u);
    EXPECT_EQ(perHead[3], 6u);
    // Head 3's sys4kMode instance records a seen count of 1.
    EXPECT_EQ(sys4kModeState.heads[3].seen, 1u);
}

/*
 * Waits until thread `tid` sleeps with every message of the pool back in it
 * (nothing queued, nothing being served); false after ten seconds. A message a
 * handler queues while it serves another is taken before that one goes back,
 * so the pool is never full in between.
 */
bool waitUntilAsleepOnEmptyQueue(pid_t tid, uint32_t pool)
{
    // A ten-second deadline, polled every 2 ms.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A full free count alone is not enough, because the thread must also be asleep waiting for
    // its next message.
    while (!(layoutManagerFreeCount() == pool && threadState::sleeping(tid))) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(LayoutManager, TheThreadServesUntilTerminateAndTheQueueStaysUsable)
{
    // The service is set running before its thread entry is called.
    layoutManagerService.state = SERVICE_STATE_RUN;
    const uint32_t pool = layoutManagerFreeCount();
    std::atomic<pid_t> layoutTid{0};
    std::atomic<bool> left{false};
    // Plays the layout manager's own thread. Its tid is kept so that its sleeping state can be
    // read.
    std::thread thread([&] {
        layoutTid = threadState::currentTid();
        layoutManagerService.threadEntry(&layoutManagerService);
        // Set only once threadEntry has returned.
        left = true;
    });
    size_t mark = log().mark();
    // Slot 5 with head byte 1 reaches head 3.
    post(pcode(20, 0, {5, 1, 2, 0}));
    // Polls up to 5000 times at 2 ms for the five head-event calls of head 3's apply.
    for (int i = 0; i < 5000 && headEventCalls(callsIn(log().since(mark))).size() < 5; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(headEventCalls(callsIn(log().since(mark))).size(), 5u);
    /* The apply also queued resource management's notice: the layout thread serves it before the waiter comes. */
    while (layoutTid.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(waitUntilAsleepOnEmptyQueue(layoutTid.load(), pool));

    /*
     * Terminate wakes whoever waits on the empty queue: a second waiter with a
     * minute to wait, met inside its wait, comes back at once, and so does the thread.
     */
    std::atomic<pid_t> waiterTid{0};
    std::atomic<bool> waiterBack{false};
    // A second reader waits up to a minute on the empty queue. Terminate must end that wait with
    // nothing served.
    std::thread waiter([&] {
        waiterTid = threadState::currentTid();
        EXPECT_EQ(layoutManagerServeNext(60000), 0);
        waiterBack = true;
    });
    while (waiterTid.load() == 0)
        std::this_thread::yield();
    // Terminate must meet the waiter inside its wait, not before the wait has started.
    EXPECT_TRUE(threadState::waitUntilSleeping(waiterTid.load()));
    auto asked = std::chrono::steady_clock::now();
    // The state is set to terminate before control is called.
    layoutManagerService.state = SERVICE_STATE_TERMINATE;
    // Control with terminate wakes both the waiter and the layout thread.
    layoutManagerService.control(&layoutManagerService, SERVICE_STATE_TERMINATE, SERVICE_STATE_RUN);
    waiter.join();
    EXPECT_TRUE(waiterBack);
    // The waiter came back within firmwareTest::PROMPT, long before its minute was up.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, firmwareTest::PROMPT);
    // The layout thread also leaves threadEntry after terminate.
    thread.join();
    EXPECT_TRUE(left);

    /* Producers that come late still find a working queue. */
    post(pcode(20, 0, {5, 1, 2, 0}));
    EXPECT_EQ(layoutManagerQueuedCount(), 1u);
    layoutManagerService.state = SERVICE_STATE_INIT;
}

} // namespace
