/*
 * The probing target on the card emulator: the MADI link with its debounce,
 * the unsolicited status and the SDTI/MADI insertion on each edge, the FIFO
 * errors that stop at twenty, the ATDM link of cards without MADI, input 9's
 * equaliser selection, the frame controller's answers to block changes, and
 * the pre-start writes.
 */

#include "ProbingTargetSupport.h"

#include "deviceManager/deviceManager.h"
#include "main/startup.h"

using firmwareTest::TestLog;
using namespace probingTest;

namespace {

// The link-status word and the first and third words of input 8's block, inputs being 388 apart
// from 2176: 2176 + 388 * 8 = 5280, and 5284.
enum { LINK_STATUS = 1188, INPUT8_REG0 = 2176 + 388 * 8, INPUT8_REG2 = INPUT8_REG0 + 4 };

void registerRecordDelivery()
{
    // The static flag keeps the callback from being registered twice across tests; it stays false
    // while registration does not return 1, so a later call tries again.
    static bool registered = false;
    if (!registered)
        registered = videoProbeChangedCallbackRegister(videoProbeSendInputRecord) == 1;
}

class ProbingTarget : public TargetFixture {};

// probingDebounce returns the debounced state, which changes only once the input has differed from
// it for the limit's number of further samples in a row.
TEST(ProbingDebounce, StateFollowsTheInputOnceItHeldForTheLimit)
{
    const struct {
        const char *name;
        uint32_t upLimit, downLimit;
        std::vector<uint32_t> inputs, states;
    } cases[] = {
        {"up after two more samples", 2, 2, {1, 1, 1, 1}, {0, 0, 1, 1}},
        {"a gap restarts the count", 2, 2, {1, 1, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 1}},
        {"down after two more samples", 0, 2, {1, 0, 0, 0}, {1, 1, 1, 0}},
        {"limit 0 follows at once", 0, 0, {1, 0, 1}, {1, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fields start at 7 to show that the reset call clears them.
        probingDebounce_t record{7, 7, 7};
        // A call with first argument 1 resets: it returns 0 and zeroes up and down, whatever they
        // held.
        EXPECT_EQ(probingDebounce(&record, 1, 0, c.upLimit, c.downLimit), 0u);
        EXPECT_EQ(record.up, 0u);
        EXPECT_EQ(record.down, 0u);
        std::vector<uint32_t> states;
        // Traced for up limit 2: inputs 1,1,1,1 give 0,0,1,1, the state rising on the third 1; a 0
        // in between starts the count over.
        for (uint32_t input : c.inputs)
            states.push_back(probingDebounce(&record, 0, input, c.upLimit, c.downLimit));
        EXPECT_EQ(states, c.states);
    }
}

TEST_F(ProbingTarget, PreStartAimsRowOneAtTheMadiStatusOnAMadiCardAndSetsInput9OnSdi)
{
    const struct {
        uint32_t slot, hwType;
        const char *rowName;
        uint32_t address, count;
        uint16_t madiEnable;
    } cases[] = {
        {0, SDI_CARD, "Read MADI Status", 0x24C0, 4, 1},
        {3, SDI_CARD, "Read MADI Status", 0x24C0, 4, 1},
        {4, SDI_CARD, "Read Nq Node ATDM Statuses ", 0x0010, 3, 0},   /* E and F have no MADI */
        {2, NQASI_CARD, "Read Nq Node ATDM Statuses ", 0x0010, 3, 0},
    };
    // The pre-start rewrites row 1 in place, so a copy is taken and put back before each case and
    // after the loop.
    const probingAction atdmRow = *probingActionTable[1];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot);
        *probingActionTable[1] = atdmRow;
        // Slots 0 and 3 of an SDI card get the MADI row at 0x24C0 with 4 words and enable 1
        // written to 0x24C1; slot 4 and an NQASI card keep the ATDM row at 0x0010 with 3 words and
        // write 0.
        startCard(c.slot, c.hwType);
        size_t mark = TestLog::instance().mark();
        probingTargetPreStart();
        EXPECT_EQ(probingTargetIsMadiCapable(), c.madiEnable);
        EXPECT_STREQ(probingActionTable[1]->name, c.rowName);
        EXPECT_EQ(probingActionTable[1]->address, c.address);
        EXPECT_EQ(probingActionTable[1]->count, c.count);
        EXPECT_EQ(writesOf(CARDSIM_DPS, 0x24C1), std::vector<uint16_t>{c.madiEnable});
        std::string log = TestLog::instance().since(mark);
        // In every case the pre-start sets input 9's equaliser to the SDI value 0x68.
        EXPECT_NE(log.find("platformEQWriteLMH0394Input sending write reg ctrl value of 0x2 inputValue 8 value 0x68!"),
                  std::string::npos);
        EXPECT_NE(log.find("kvrHealthMonProbingTargetPreThreadStart This card index: " + std::to_string(c.slot) + "!"),
                  std::string::npos);
        /* Every card's meters start at 126. */
        EXPECT_EQ(shm[CARD_STATUS_BLOCK_SIZE * 5 + 2 * 2966 + 1], 0x7E);
        // The card is torn down inside the loop so the next case starts a new one.
        TearDown();
    }
    *probingActionTable[1] = atdmRow;
}

/* A target of a higher module, as genlock and the SFP cage are: it logs its start and counts its calls. */
struct TestTarget {
    // Logs whether the target got the shared memory, so the test can place its start among the
    // others in the log.
    static void init(log4c_category_t *category, void *sharedMemory)
    {
        log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "test target: start %s shared memory",
                           sharedMemory ? "with" : "without");
    }
    static void cycle(uint32_t ok) { cycles.push_back(ok); }
    static uint32_t clockBusy(void) { return busy; }
    static void resetTxPll(log4c_category_t *, uint32_t noWait) { resets.push_back(noWait); }
    static std::vector<uint32_t> cycles, resets;
    static uint32_t busy;
};
std::vector<uint32_t> TestTarget::cycles, TestTarget::resets;
uint32_t TestTarget::busy;

TEST_F(ProbingTarget, ARegisteredTargetStartsInItsStageAndServesEveryCycle)
{
    static const probingTarget_t target = {"test", TestTarget::init, TestTarget::cycle, TestTarget::clockBusy,
                                           TestTarget::resetTxPll};
    static const probingTarget_t withoutInit = {"broken", nullptr, TestTarget::cycle, nullptr, nullptr};
    /* genlock and the SFP cage first, as the daemon registers them before any service starts. */
    mainRegisterModules();
    // Registering the same target again still returns 1; an out-of-range stage, a target without
    // init and a null target each return 0.
    EXPECT_EQ(probingRegisterTarget(PROBING_TARGET_LATE, &target), 1);
    EXPECT_EQ(probingRegisterTarget(PROBING_TARGET_LATE, &target), 1) << "a second registration changes nothing";
    EXPECT_EQ(probingRegisterTarget(PROBING_TARGET_STAGES, &target), 0);
    EXPECT_EQ(probingRegisterTarget(PROBING_TARGET_EARLY, &withoutInit), 0);
    EXPECT_EQ(probingRegisterTarget(PROBING_TARGET_EARLY, nullptr), 0);

    size_t mark = TestLog::instance().mark();
    startCard(2, SDI_CARD);
    /* The late stage starts after the probing target's own records, behind the SFP cage registered first. */
    std::string started = TestLog::instance().since(mark);
    size_t own = started.find("Initializing Probing Target.");
    size_t sfp = started.find("SFP: Initialisation");
    size_t test = started.find("test target: start with shared memory");
    ASSERT_NE(own, std::string::npos);
    ASSERT_NE(sfp, std::string::npos);
    ASSERT_NE(test, std::string::npos);
    EXPECT_LT(own, sfp);
    EXPECT_LT(sfp, test);

    TestTarget::cycles.clear();
    // cycle is called once per cycle end, so two cycles with both FPGAs answering give {1, 1}.
    cycles(2);
    EXPECT_EQ(TestTarget::cycles, (std::vector<uint32_t>{1, 1})) << "one call per cycle end, with both FPGAs answering";

    TestTarget::busy = 1;
    // probingTargetClockBusy and probingTargetResetTxPll reach this target's functions, passing
    // the busy value and the noWait flag through.
    EXPECT_EQ(probingTargetClockBusy(), 1u);
    TestTarget::busy = 0;
    TestTarget::resets.clear();
    probingTargetResetTxPll(category(), 1);
    EXPECT_EQ(TestTarget::resets, (std::vector<uint32_t>{1}));
}

TEST_F(ProbingTarget, MadiLinkIsUpOnTheThirdSampleAndEachEdgeReportsAndSwitchesInsertion)
{
    startCard(2, SDI_CARD);
    // Record delivery to the frame controller is registered so the link change produces input 8's
    // answers.
    registerRecordDelivery();
    probingTargetPreStart();
    /* Input 8 carries SDI 1080p29.97, so the frame controller has its record. */
    setWord(INPUT8_REG0, 0x0001);
    setWord(INPUT8_REG2, (11 << 8) | 8);
    cycles(3);
    cardsimClearLogs();
    // Comm state 3 is set before the link change; in the block-change test a card in state 2 sends
    // no answers.
    strataSetCommState(3);
    cardsimFpgaSet(CARDSIM_DPS, 0x24C0, 0x0001);
    size_t mark = TestLog::instance().mark();
    std::vector<uint16_t> linkAfter;
    // The link word reads 0, 0, 1, 1: the third cycle with bit 0 set at 0x24C0 brings the link up.
    for (int i = 0; i < 4; i++) {
        cycles(1);
        linkAfter.push_back(word(LINK_STATUS));
    }
    EXPECT_EQ(linkAfter, (std::vector<uint16_t>{0, 0, 1, 1}));
    EXPECT_EQ(probingTargetGetState(), 1u);
    std::string log = TestLog::instance().since(mark);
    EXPECT_EQ(countIn(log, "MADI status changed. Link Established!"), 1u);
    std::vector<uint16_t> opcodes = queuedOpcodes(log);
    /* The unsolicited MADI status, then input 8's answers for the link change. */
    EXPECT_EQ(opcodes, (std::vector<uint16_t>{0x1491, 0x6002, 0x6103, 0x6004}));
    // Insertion follows the link: SDTI probing of slot 2 is on, and 1 is written once each to
    // 0x0C10 and 0x0C50.
    EXPECT_EQ(sdtiProbeEnabled[2], 1u);
    EXPECT_EQ(writesOf(CARDSIM_FSM, 0x0C10), std::vector<uint16_t>{1});
    EXPECT_EQ(writesOf(CARDSIM_FSM, 0x0C50), std::vector<uint16_t>{1});

    cardsimClearLogs();
    cardsimFpgaSet(CARDSIM_DPS, 0x24C0, 0x0000);
    mark = TestLog::instance().mark();
    // Going down also takes three cycles: the word still reads 1 after two and 0 after the third,
    // and the same status and answers are sent again.
    cycles(2);
    EXPECT_EQ(word(LINK_STATUS), 1);
    cycles(1);
    EXPECT_EQ(word(LINK_STATUS), 0);
    log = TestLog::instance().since(mark);
    EXPECT_EQ(countIn(log, "MADI status changed. Link lost!"), 1u);
    EXPECT_EQ(queuedOpcodes(log), (std::vector<uint16_t>{0x1491, 0x6002, 0x6103, 0x6004}));
    EXPECT_EQ(sdtiProbeEnabled[2], 0u);
    EXPECT_EQ(writesOf(CARDSIM_FSM, 0x0C10), std::vector<uint16_t>{0});
    EXPECT_EQ(writesOf(CARDSIM_FSM, 0x0C50), std::vector<uint16_t>{0});
}

TEST_F(ProbingTarget, MadiFifoErrorsSetTheErrorBitAndStopForGoodAtTwenty)
{
    startCard(0, SDI_CARD);
    probingTargetPreStart();
    cardsimFpgaSet(CARDSIM_DPS, 0x24C0, 0x0001);
    cycles(3);
    ASSERT_EQ(word(LINK_STATUS), 1);
    cardsimFpgaSet(CARDSIM_DPS, 0x24C3, 0x0004);   /* overflow */
    size_t mark = TestLog::instance().mark();
    cycles(1);
    // A FIFO error sets bit 1 beside the link bit, so the word reads 3; the next clean cycle
    // clears it back to 1.
    EXPECT_EQ(word(LINK_STATUS), 3);
    cardsimFpgaSet(CARDSIM_DPS, 0x24C3, 0x0000);
    cycles(1);
    EXPECT_EQ(word(LINK_STATUS), 1);   /* no error clears the bit */
    cardsimFpgaSet(CARDSIM_DPS, 0x24C3, 0x0009);   /* underflow and full: one error */
    // One overflow plus 19 cycles of underflow and full reach the limit of 20, each cycle counting
    // once though it logs both lines; the remaining 5 of the 24 cycles log no error and no count
    // above 20 appears.
    cycles(24);
    std::string log = TestLog::instance().since(mark);
    EXPECT_EQ(countIn(log, "MADI fifo overflow error detected."), 1u);
    EXPECT_EQ(countIn(log, "MADI fifo underflow error detected."), 19u);
    EXPECT_EQ(countIn(log, "MADI fifo full error detected."), 19u);
    EXPECT_NE(log.find("MADI fifo full error detected. Madi error log count 20 of 20."), std::string::npos);
    EXPECT_EQ(countIn(log, "Too many MADI fifo errors detected! Stopping MADI error checking! Madi error log count "
                           "20 of 20."),
              1u);
    EXPECT_EQ(log.find("Madi error log count 21"), std::string::npos);
    /* Unread status words are skipped with their line, at most twenty. */
    cardsimSpiFail(CARDSIM_DPS, 1000000);
    // DPS reads fail for these 25 cycles: 20 lines appear, counted from 0 so the last says 19, and
    // the state stays 1.
    mark = TestLog::instance().mark();
    cycles(25);
    cardsimSpiFail(CARDSIM_DPS, 0);
    log = TestLog::instance().since(mark);
    EXPECT_EQ(countIn(log, "MADI Status values were not read properly!!! Ignoring read."), 20u);
    EXPECT_NE(log.find("Ignoring read. (log count 19)"), std::string::npos);
    EXPECT_EQ(probingTargetGetState(), 1u);
}

TEST_F(ProbingTarget, AtdmLinkFollowsTheStatusWordsOfACardWithoutMadi)
{
    // Slot 4 has no MADI, so the link word follows the ATDM status words at DPS 0x0010 and 0x0012.
    startCard(4, SDI_CARD);
    probingTargetPreStart();
    const struct {
        uint16_t word0, word2, status;
        const char *line;
    } steps[] = {
        {0x0007, 0x0001, 3, "ATDM: ATDM Link status changed. Link Established!"},
        {0x0007, 0x0001, 3, nullptr},
        {0x0007, 0x0000, 1, "ATDM: ATDM status changed. Link errors were cleared."},
        {0x0007, 0x0001, 3, "ATDM: ATDM status changed. Link errors were detected."},
        {0x0003, 0x0001, 0, "ATDM: ATDM Link status changed. Link lost!"},
    };
    // Word 0 = 0x0007 with bit 0 of word 2 set gives 3, with it clear gives 1; word 0 = 0x0003
    // gives 0. Each change logs its line once, and a repeated step logs no ATDM line.
    for (const auto &step : steps) {
        cardsimFpgaSet(CARDSIM_DPS, 0x0010, step.word0);
        cardsimFpgaSet(CARDSIM_DPS, 0x0012, step.word2);
        size_t mark = TestLog::instance().mark();
        cycles(1);
        std::string log = TestLog::instance().since(mark);
        EXPECT_EQ(word(LINK_STATUS), step.status);
        if (step.line)
            EXPECT_EQ(countIn(log, step.line), 1u) << step.line;
        else
            EXPECT_EQ(log.find("ATDM: ATDM"), std::string::npos);
    }
}

TEST_F(ProbingTarget, Input9TogglesItsEqualiserEvery63CycleEndsWithoutSignalAndLocksOnSdi)
{
    startCard(1, SDI_CARD);
    probingTargetPreStart();
    const std::string toMadi = "Setting the EQ Launch Amplitude to EQLAmp set for MADI SIGNAL and starting a new "
                               "debouncing cycle.";
    const std::string toSdi = "Setting the EQ Launch Amplitude to EQLAmp set for SDI Video signal and starting a new "
                              "debouncing cycle.";
    size_t mark = TestLog::instance().mark();
    // Without a signal the first cycle switches input 9 (index 8) to MADI, writing 0xe8; 62 more
    // cycles change nothing and the 63rd goes back to SDI with 0x68.
    cycles(1);
    std::string log = TestLog::instance().since(mark);
    EXPECT_EQ(countIn(log, toMadi), 1u);
    EXPECT_NE(log.find("inputValue 8 value 0xe8!"), std::string::npos);
    mark = TestLog::instance().mark();
    cycles(62);
    log = TestLog::instance().since(mark);
    EXPECT_EQ(log.find("Setting the EQ Launch Amplitude"), std::string::npos);
    mark = TestLog::instance().mark();
    cycles(1);
    log = TestLog::instance().since(mark);
    EXPECT_EQ(countIn(log, toSdi), 1u);
    EXPECT_NE(log.find("inputValue 8 value 0x68!"), std::string::npos);
    mark = TestLog::instance().mark();
    // The next 63 cycles hold exactly one switch, back to MADI, so the period is 63 cycle ends in
    // either direction.
    cycles(63);
    log = TestLog::instance().since(mark);
    EXPECT_EQ(countIn(log, toMadi), 1u);
    EXPECT_EQ(countIn(log, "Setting the EQ Launch Amplitude"), 1u);

    /* SDI appears while the equaliser waits for MADI: back to SDI at once, then locked. */
    setWord(INPUT8_REG0, 0x0001);
    // A valid SDI word on input 8 while set for MADI switches to SDI at once and locks within two
    // cycles, logging the three lines below.
    mark = TestLog::instance().mark();
    cycles(2);
    log = TestLog::instance().since(mark);
    EXPECT_NE(log.find("A video valid signal has been detected on input #9 while debouncing timer was set: Video "
                       "Validity Status 1, MADI Signal Presence Status 0, EQLAmp Selection EQLAmp set for MADI SIGNAL"),
              std::string::npos);
    EXPECT_NE(log.find("FPGA VIDEO FORMAT DECODER IP is reporting SDI Video Signal validity set while the EQ Launch "
                       "Amplitude is set for MADI Signal detection: EQLAmp Selection EQLAmp set for MADI SIGNAL"),
              std::string::npos);
    EXPECT_EQ(countIn(log, toSdi), 1u);
    EXPECT_NE(log.find("Input #9 is locked on SDI video signal: Video Validity Status 1, EQLAmp Selection EQLAmp set "
                       "for SDI Video signal"),
              std::string::npos);
}

TEST_F(ProbingTarget, DeprogrammedFsmLeavesOnlyTheHealthSteps)
{
    startCard(0, SDI_CARD);
    probingTargetPreStart();
    // A zero at FSM address 0 marks the FSM deprogrammed, reported once over six cycles.
    cardsimFpgaSet(CARDSIM_FSM, 0, 0x0000);
    cardsimFpgaSet(CARDSIM_DPS, 0x24C0, 0x0001);
    cardsimFpgaSet(CARDSIM_FSM, 0x0040 + 12, 0x0260);
    // The sensor value is divided by 100: 45000 is stored as 450 in word 136, and 96500 as 965 in
    // the health test.
    ASSERT_EQ(cardsimSetSensorText("/sys/bus/platform/devices/temp_sensor_hwmon.0/temp1_input", "45000\n"), 0);
    size_t mark = TestLog::instance().mark();
    cycles(6);
    std::string log = TestLog::instance().since(mark);
    EXPECT_EQ(countIn(log, "Error: FPGA FSM seems deprogrammed! fpga id read 0x0000"), 1u);
    // The FSM-dependent steps stop: the link word stays 0 though 0x24C0 reports a link, word 964
    // stays 0 with 0x0260 at FSM 0x004C, and input 9's equaliser is left alone.
    EXPECT_EQ(word(LINK_STATUS), 0);
    EXPECT_EQ(word(964), 0);
    EXPECT_EQ(log.find("Setting the EQ Launch Amplitude"), std::string::npos);
    /* The health steps still run: the CPU temperature reaches the block. */
    EXPECT_EQ(word(136), 450);
}

TEST_F(ProbingTarget, ProbingPacketsOfUpstreamCardsAreLoggedOnChangeAndTheirPresenceFollowsSdti)
{
    startCard(2, SDI_CARD);
    // controlSdtiProbingActions(0, 1) switches the rows reading the upstream statuses at 0x9400 +
    // card on, and (0, 0) switches them off again.
    controlSdtiProbingActions(0, 1);
    // 0x8005 is the presence bit 0x8000 with a packet count of 5; 0x4005 lacks the presence bit.
    cardsimFpgaSet(CARDSIM_FSM, 0x9400 + 0, 0x8005);
    cardsimFpgaSet(CARDSIM_FSM, 0x9400 + 2, 0x8005);   /* this card's own word is not looked at */
    cardsimFpgaSet(CARDSIM_FSM, 0x9400 + 3, 0x4005);   /* no presence bit */
    size_t mark = TestLog::instance().mark();
    cycles(3);
    std::string log = TestLog::instance().since(mark);
    // Only upstream card 0 is logged; its presence shows as 0x02 at offset 2048 of block 0, while
    // block 3 stays 0.
    EXPECT_EQ(countIn(log, "videoProbingPacketStatusesReady BridgeIn: Detected probing packets for upstream card 0."),
              1u);
    EXPECT_EQ(countIn(log, "BridgeIn: Detected probing packets"), 1u);
    EXPECT_EQ(shm[CARD_STATUS_BLOCK_SIZE * 0 + 2048], 0x02);
    EXPECT_EQ(shm[CARD_STATUS_BLOCK_SIZE * 3 + 2048], 0x00);
    EXPECT_EQ(cardsimFpgaReadCount(CARDSIM_FSM, 0x9400), 3u);   /* period 2 */
    cardsimFpgaSet(CARDSIM_FSM, 0x9400 + 0, 0x8000);   /* no packets counted */
    controlSdtiProbingActions(0, 0);
    mark = TestLog::instance().mark();
    cycles(2);
    log = TestLog::instance().since(mark);
    // Presence with no packets counted reports card 0 lost and clears its presence byte.
    EXPECT_EQ(countIn(log, "videoProbingPacketStatusesReady BridgeIn: Lost probing packets for upstream card 0."), 1u);
    EXPECT_EQ(shm[CARD_STATUS_BLOCK_SIZE * 0 + 2048], 0x00);
}

class BlockChanges : public TargetFixture {};

/* The block-change answers (0x6xxx) among the queued messages; the video probes' own reports are left out. */
std::vector<uint16_t> answers(const std::string &log)
{
    // Keeps only the opcodes whose top nibble is 6, in the order they were queued.
    std::vector<uint16_t> found;
    for (uint16_t opcode : queuedOpcodes(log))
        if ((opcode & 0xF000) == 0x6000)
            found.push_back(opcode);
    return found;
}

TEST_F(BlockChanges, ConnectedCardsOfSlotsCToFAnswerEachChangeInOrder)
{
    const struct {
        uint32_t slot;
        uint8_t commState;
        bool answers;
    } cases[] = {{2, 3, true}, {5, 3, true}, {1, 3, false}, {3, 2, false}};
    // Slots 2 and 5 in comm state 3 answer; slot 1 in that state and slot 3 in state 2 send
    // nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot);
        startCard(c.slot, NQASI_CARD);
        strataSetCommState(c.commState);
        cycles(20);   /* the genlock target has published its reference word */
        // All the changes land in one cycle, so their answers must come in one fixed order, with
        // 0x6103 and 0x6004 twice.
        setWord(2176 + 388 * 3, 0x0001);          /* input 3 valid */
        setWord(2180 + 388 * 5, 0x0A00);          /* input 5 format */
        setWord(2176 + 388 * 6, 0x0004);          /* input 6 status bit 2 */
        setWord(190, 0x0102);                     /* reference present (high byte) and its kind (low byte) */
        setWord(36, 0x0002);
        setWord(186, 0x0102);                     /* selected reference valid, 50 Hz */
        size_t mark = TestLog::instance().mark();
        cycles(1);
        std::vector<uint16_t> expected;
        if (c.answers)
            expected = {0x6002, 0x6103, 0x6004, 0x6103, 0x6004, 0x6008, 0x6101, 0x6107, 0x6111};
        EXPECT_EQ(answers(TestLog::instance().since(mark)), expected);
        /* Nothing changed since: nothing more. */
        mark = TestLog::instance().mark();
        cycles(1);
        EXPECT_EQ(answers(TestLog::instance().since(mark)), std::vector<uint16_t>{});
        // The card is torn down inside the loop so the next slot starts a new one.
        TearDown();
    }
}

TEST_F(BlockChanges, HealthStatusBitsAnswerWithTheirOwnOpcodes)
{
    startCard(2, NQASI_CARD);
    strataSetCommState(3);
    ASSERT_EQ(cardsimSetSensorText("/sys/bus/platform/devices/temp_sensor_hwmon.0/temp1_input", "96500\n"), 0);
    size_t mark = TestLog::instance().mark();
    cycles(1);   /* the CPU temperature is read on the first Vsync */
    // Word 136 reads 965; that temperature sets bit 0 of word 10, which is answered once with
    // 0x6010.
    EXPECT_EQ(word(136), 965);
    EXPECT_EQ(word(10) & 1, 1);
    EXPECT_EQ(answers(TestLog::instance().since(mark)), std::vector<uint16_t>{0x6010});
    /* A fan that stopped, after its debounce (four samples, one every 32 Vsyncs): the fan alarm bit. */
    cardsimFpgaSet(CARDSIM_DPS, 0x0300, 40 << 2);
    mark = TestLog::instance().mark();
    cycles(63);   /* samples on Vsyncs 33, 65 and 97 */
    EXPECT_EQ(word(10) & 0x100, 0);
    cycles(1);
    // The fan alarm bit 0x100 is still clear after 63 cycles and set after the 64th, and is
    // answered once with 0x6006.
    EXPECT_EQ(word(10) & 0x100, 0x100);
    EXPECT_EQ(answers(TestLog::instance().since(mark)), std::vector<uint16_t>{0x6006});
}

} // namespace
