/*
 * The real kvr-firmware with the card emulator (-e, its Vsyncs emulated) on a
 * temporary card root, in private IPC and network namespaces, with the QVS
 * peer and the frame-controller peer, on cards in slots A to F: the probing
 * service starts its target, the health monitor fills the card's block from
 * the emulator's sensors, and on slots C-F a change of an input's status
 * word reaches the connected controller as its answers.
 */

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/shm.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "../DaemonTestSupport.h"
#include "../DebugPortClient.h"
#include "../FrameLedCard.h"
#include "cardsim/cardsim.h"
#include "ctrlPeer.h"
#include "qvsPeer.h"

using firmwareTest::readFile;

namespace {

constexpr uint16_t DEBUG_SERVER_PORT = 5100;
constexpr uint16_t COMM_STATE = 0x000C, DEV_ID = 0x0013, ACK = 0;
constexpr const char *CYCLE_END = "All Spi Access Done CALLBACK FUNCTION!!!";
/* What the card's message queue logs of a 0x6002 answer put in it. */
constexpr const char *QUEUED_6002 = "opcode:0x6002, size:";
constexpr uint32_t BLOCK_SIZE = 6380, INPUT_BASE = 2176, INPUT_STRIDE = 388;

class ProbingRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log(), {"root/etc"});
        const uint8_t header[32] = {0};
        std::ofstream(dir / "root/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
            .write((const char *)header, sizeof header);
    }
    void TearDown() override
    {
        firmwareTest::killDaemon(pid);
        if (peer.transport)
            peer.transport->close(&peer);
        peer = qvsPeer();
    }
    std::string log() { return dir / "firmware.log"; }
    bool waitForLog(const std::string &needle, int milliseconds = 60000, size_t count = 1)
    {
        return firmwareTest::waitForLogIn(log(), needle, count, milliseconds);
    }
    void start(uint32_t slot)
    {
        std::ofstream(dir / "root/etc/cardsim.conf") << "slot=" << slot << "\ncardType=2\n";
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "probing", "strata"});
        pid = firmwareTest::startEmulatedDaemonOnNetwork(dir);
        ASSERT_TRUE(waitForLog("Starting service pcodeProcessor")) << readFile(log());
        ASSERT_EQ(qvsPeerOpenLocal(&peer), 0);
    }
    void connectController(ctrlpeer::CtrlPeer &controller)
    {
        ASSERT_TRUE(waitForLog("using socket in debug mode")) << readFile(log());
        ASSERT_TRUE(controller.connectTcp(DEBUG_SERVER_PORT, 60000));
        ASSERT_TRUE(controller.waitOpcode(DEV_ID, 60000));
        size_t from = controller.received().size();
        /* the card takes the new link state before it acknowledges it: from its ACK on, it reports changes */
        controller.sendMessage(COMM_STATE, {3});
        ASSERT_TRUE(controller.waitOpcode(ACK, 60000, nullptr, from));
    }
    /* A big-endian word of the card's block, as QVS sees it. */
    uint16_t blockWord(uint32_t slot, uint32_t offset)
    {
        uint8_t b[2] = {0xEE, 0xEE};
        peer.transport->readSharedMem(&peer, BLOCK_SIZE * slot + offset, b, 2);
        return (uint16_t)(b[0] << 8 | b[1]);
    }
    TempDir dir;
    pid_t pid = -1;
    qvsPeer peer;
};

TEST_F(ProbingRun, EverySlotProbesItsHealthAndSlotsCToFAnswerInputChangesToTheController)
{
    for (uint32_t slot = 0; slot < 6; slot++) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        TearDown();
        SetUp();
        start(slot);
        ASSERT_TRUE(waitForLog("kvrHealthMonProbingTargetPreThreadStart This card index: " + std::to_string(slot) +
                               "!"))
            << readFile(log());
        /* The first Vsyncs read the 5 V rail and both FPGAs' system monitors of the emulator. */
        ASSERT_TRUE(waitForLog("VoltagePowerCurrent index 0 readValue 619 (0x026b)")) << readFile(log());
        ASSERT_TRUE(waitForLog("FPGA FSM Temperature ")) << readFile(log());
        /* The block may be written after the log line: wait for its words (the limit only ends a hung test). */
        auto filled = [&] {
            return blockWord(slot, 56) == 499 && blockWord(slot, 112) == 447 && blockWord(slot, 82) == 111 &&
                   blockWord(slot, 86) == 105 && (blockWord(slot, 1186) & 1) == 1;
        };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!filled() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(blockWord(slot, 56), 499);
        EXPECT_EQ(blockWord(slot, 112), 447);
        EXPECT_EQ(blockWord(slot, 82), 111);   /* 0.95 V limit after its value at 80 */
        EXPECT_EQ(blockWord(slot, 86), 105);   /* 1.0 V limit after its value at 84 */
        EXPECT_EQ(blockWord(slot, 1186) & 1, 1);

        ctrlpeer::CtrlPeer controller;
        connectController(controller);
        size_t from = controller.received().size();
        /* Input 3 turns valid, written as the ethernet prober writes the probing packets' words. */
        uint8_t *writable = (uint8_t *)shmat(peer.sharedMemoryId, nullptr, 0);
        ASSERT_NE(writable, (uint8_t *)-1) << strerror(errno);
        writable[BLOCK_SIZE * slot + INPUT_BASE + INPUT_STRIDE * 3 + 1] |= 1;
        shmdt(writable);
        if (slot >= 2) {
            ctrlpeer::Packet answer;
            ASSERT_TRUE(controller.waitOpcode(0x6002, 60000, &answer, from)) << readFile(log());
            EXPECT_EQ(answer.data, (std::vector<uint8_t>{3, 0}));
            EXPECT_TRUE(controller.waitOpcode(0x6103, 60000, nullptr, from));
            EXPECT_TRUE(controller.waitOpcode(0x6004, 60000, nullptr, from));
            EXPECT_NE(readFile(log()).find(QUEUED_6002), std::string::npos) << "the queue logs what it takes";
        } else {
            /*
             * The probing thread compares the block at the end of each cycle and queues the
             * answers for the controller there, logging each. The second cycle end logged after
             * the change follows a whole comparison that saw it.
             */
            size_t cycles = firmwareTest::logCount(log(), CYCLE_END);
            ASSERT_TRUE(waitForLog(CYCLE_END, 60000, cycles + 2)) << "the probing cycle stopped";
            std::string text = readFile(log());
            EXPECT_EQ(text.find(QUEUED_6002), std::string::npos) << "slots A and B send no block-change answers";
            for (const ctrlpeer::Packet &p : controller.received())
                EXPECT_NE(p.opcode, 0x6002) << "slots A and B send no block-change answers";
        }
        firmwareTest::stopDaemon(dir, pid);
    }
}

/* The first line of `text` that holds `needle`, or "". */
std::string lineWith(const std::string &text, const std::string &needle)
{
    size_t at = text.find(needle);
    if (at == std::string::npos)
        return "";
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

/*
 * The system-configuration service and the HDR manager take the probes' format
 * changes of every input. A card that runs probing without one of them (not
 * enabled in its configuration) has its inputs change formats again and again:
 * the service that is off never logs its queue full, while the other one,
 * enabled, still takes every change.
 */
TEST_F(ProbingRun, AServiceThatIsOffTakesNoFormatChanges)
{
    const struct {
        const char *off;
        const char *on;
        const char *offCategory; /* where the service that is off logs */
    } cases[] = {
        {"systemConfigHandler", "hdrManager", "ulm.firmware.systemConfigSrvc"},
        {"hdrManager", "systemConfigHandler", "ulm.firmware.hdrManagerSrvc"},
    };
    const char *done = "debouncing is done! VIDEO_INPUT_CHANGE_MSG";
    const int inputs = 9, rounds = 7; /* 63 changes, more than a queue of either service holds */
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.off) + " off");
        TearDown();
        SetUp();
        std::ofstream(dir / "root/etc/cardsim.conf") << "slot=0\ncardType=4\n";
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "interruptController", "probing", c.on});
        pid = firmwareTest::startEmulatedDaemon(dir);
        ASSERT_TRUE(waitForLog(std::string("Starting service ") + c.on)) << readFile(log());
        ASSERT_TRUE(waitForLog(std::string("Not starting service ") + c.off)) << readFile(log());
        ASSERT_EQ(qvsPeerOpenLocal(&peer), 0);
        uint8_t *block = (uint8_t *)shmat(peer.sharedMemoryId, nullptr, 0);
        ASSERT_NE(block, (uint8_t *)-1) << strerror(errno);
        /*
         * Every input of the card (slot 0: the first block) valid, then its format switching between
         * 625i and 525i, written as the ethernet prober writes the probing packets' words.
         */
        for (int round = 0; round < rounds; round++) {
            for (int input = 0; input < inputs; input++) {
                uint8_t *words = block + INPUT_BASE + INPUT_STRIDE * input;
                words[1] |= 1;
                words[4] = round % 2 ? 22 : 24;
                words[5] = (uint8_t)input;
            }
            ASSERT_TRUE(waitForLog(done, 60000, (size_t)inputs * (round + 1))) << "round " << round;
        }
        shmdt(block);
        /* The system-configuration service, when on, serves every change (its thread logs each). */
        if (std::string(c.on) == "systemConfigHandler") {
            EXPECT_TRUE(waitForLog("Popped something from the queue", 60000, (size_t)inputs * rounds));
        }
        firmwareTest::stopDaemon(dir, pid);
        std::string text = readFile(log());
        const std::string full = "Q full!", offError = std::string("ERROR    ") + c.offCategory;
        EXPECT_EQ(text.find(full), std::string::npos) << lineWith(text, full);
        EXPECT_EQ(text.find(offError), std::string::npos) << lineWith(text, offError);
    }
}

/*
 * An upstream card whose discovery record names an SDI index the system does not have
 * (above 7) is named when that index shows up, not again at every probing cycle end while
 * it stays; another bad index is named again, and so is the first one once a good index
 * came between. The records reach the card as the FPGA's extraction registers, set
 * through the debug port.
 */
TEST_F(ProbingRun, AnUpstreamSdiIndexOutOfRangeIsNamedWhenItShowsUpNotEveryCycle)
{
    std::ofstream(dir / "root/etc/cardsim.conf") << "slot=0\ncardType=2\n";
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "debuger", "interruptController", "probing"});
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service debuger")) << readFile(log());
    ASSERT_TRUE(waitForLog(CYCLE_END)) << readFile(log());
    const uint8_t FSM_FPGA = 1;
    /* Upstream card 0 present with 26 bytes: its entry's first word non-zero, its second the SDI index. */
    auto upstream = [&](uint16_t sdiIndex) {
        int fd = firmwareTest::connectDebugPort();
        ASSERT_GE(fd, 0);
        std::vector<uint16_t> info(13, 0x5A5A);
        info[0] = 0x0001;
        info[1] = sdiIndex;
        EXPECT_TRUE(firmwareTest::writeRegisters(fd, FSM_FPGA, 0x9000, info));
        EXPECT_TRUE(firmwareTest::writeRegisters(fd, FSM_FPGA, 0x8E00, {0x8000 | 26}));
        close(fd);
    };
    /* Waits for fifty more cycle ends: the same record was processed again and again. */
    auto fiftyCycles = [&] {
        size_t cycles = firmwareTest::logCount(log(), CYCLE_END);
        return waitForLog(CYCLE_END, 60000, cycles + 50);
    };
    const std::string outOfRange = "Error: shardeMem Discovery index 0 has Presence valid but sdiIndex is out of range (";
    upstream(9);
    ASSERT_TRUE(waitForLog(outOfRange + "9).")) << readFile(log());
    ASSERT_TRUE(fiftyCycles()) << "the probing cycle stopped";
    EXPECT_EQ(firmwareTest::logCount(log(), outOfRange), 1u);

    upstream(10);
    ASSERT_TRUE(waitForLog(outOfRange + "10).")) << readFile(log());
    ASSERT_TRUE(fiftyCycles()) << "the probing cycle stopped";
    EXPECT_EQ(firmwareTest::logCount(log(), outOfRange), 2u);

    upstream(3);
    ASSERT_TRUE(waitForLog("Discovery: Kvr Card 3 discovered.")) << readFile(log());
    upstream(9);
    ASSERT_TRUE(waitForLog(outOfRange + "9).", 60000, 2)) << readFile(log());
    EXPECT_TRUE(waitForLog("Discovery: Kvr Card 3 lost.")) << readFile(log());
    ASSERT_TRUE(fiftyCycles()) << "the probing cycle stopped";
    EXPECT_EQ(firmwareTest::logCount(log(), outOfRange), 3u);
    firmwareTest::stopDaemon(dir, pid);
}

/*
 * The frame LED blinks red while a critical health alarm stands and goes back to normal when the
 * alarm clears, but not on a card whose rear card is missing or does not fit the card and frame:
 * there it blinks red from start-up on and keeps blinking after a passing alarm. The alarm is an
 * FSM-FPGA temperature of 90 degrees set in the emulator's system monitor through the debug port.
 */
TEST_F(ProbingRun, APassingHealthAlarmLeavesTheFrameLedRedOnlyOnACardWhoseRearIsWrong)
{
    const struct {
        const char *name;
        const char *cardsim;
        bool staysRed;
    } cases[] = {
        {"rear fits", "slot=0\ncardType=2\nrearType=1\nframeType=2\n", false},
        {"rear missing", "slot=0\ncardType=2\nrearType=31\nframeType=1\n", true},
        {"rear does not fit", "slot=0\ncardType=2\nrearType=1\nframeType=1\n", true},
    };
    const uint8_t FSM_FPGA = 1;
    const uint32_t SYSTEM_MONITOR_TEMPERATURE = 0x0400;
    const uint16_t HOT = 738 << 6, NORMAL = 646 << 6; /* 90.0 and 44.7 degrees */
    const std::string normal = "01";                  /* GPIO 148 off, GPIO 81 on: the frame LED's normal state */
    auto setTemperature = [&](uint16_t word) {
        int fd = firmwareTest::connectDebugPort();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(firmwareTest::writeRegisters(fd, FSM_FPGA, SYSTEM_MONITOR_TEMPERATURE, {word}));
        close(fd);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::ofstream(dir / "root/etc/cardsim.conf") << c.cardsim;
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "debuger", "interruptController", "probing",
                                               "ledManager"});
        pid = firmwareTest::startEmulatedDaemon(dir);
        ASSERT_TRUE(waitForLog("Starting service debuger")) << readFile(log());
        ASSERT_TRUE(waitForLog(CYCLE_END)) << readFile(log());
        setTemperature(HOT);
        ASSERT_TRUE(waitForLog("ALARMS: Change Detected: Critical! A Temperature is above or at it's upper limit!",
                               60000))
            << readFile(log());
        setTemperature(NORMAL);
        ASSERT_TRUE(waitForLog("ALARMS: All alarms cleared.", 60000)) << readFile(log());
        /*
         * The LED manager took the health monitor's request before the line was logged; its blink
         * steps drive the lines from then on. Blinking red toggles them; normal holds "01".
         */
        std::string lines = firmwareTest::frameLedLines(dir), seen = lines;
        int toggles = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lines != normal && toggles < 4 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lines = firmwareTest::frameLedLines(dir);
            if (lines != seen)
                toggles++;
            seen = lines;
        }
        if (c.staysRed)
            EXPECT_EQ(toggles, 4) << "the frame LED stopped blinking red, it shows " << lines;
        else
            EXPECT_EQ(lines, normal) << "the frame LED did not return to normal";
        firmwareTest::stopDaemon(dir, pid);
    }
}

/*
 * A MADI link that reported FIFO errors for twenty probing cycles stops being checked for them. Its
 * status word (byte 1188 of the card's block) then tells QVS the link is up without errors: it does
 * not keep the error bit of a burst long gone. The MADI status words are the emulator's DPS-FPGA
 * registers, set through the debug port.
 */
TEST_F(ProbingRun, AMadiLinkStopsShowingFifoErrorsOnceTheirCheckingStopped)
{
    std::ofstream(dir / "root/etc/cardsim.conf") << "slot=0\ncardType=2\nrearType=7\nframeType=1\n";
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "debuger", "interruptController", "probing"});
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service debuger")) << readFile(log());
    ASSERT_TRUE(waitForLog(CYCLE_END)) << readFile(log());
    ASSERT_EQ(qvsPeerOpenLocal(&peer), 0);
    const uint8_t DPS_FPGA = 3;
    const uint32_t MADI_STATUS = 0x24C0, MADI_FIFO = 0x24C3, LINK_STATUS = 1188;
    const uint16_t LINK_UP = 0x0001, OVERFLOW = 0x0004;
    auto setMadi = [&](uint32_t address, const std::vector<uint16_t> &words) {
        int fd = firmwareTest::connectDebugPort();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(firmwareTest::writeRegisters(fd, DPS_FPGA, address, words));
        close(fd);
    };
    setMadi(MADI_STATUS, {LINK_UP, 0, 0, OVERFLOW});
    ASSERT_TRUE(waitForLog("MADI status changed. Link Established!", 60000)) << readFile(log());
    ASSERT_TRUE(waitForLog("Too many MADI fifo errors detected! Stopping MADI error checking!", 60000))
        << readFile(log());
    setMadi(MADI_FIFO, {0});
    /* The word is written at every cycle end; the limit only ends a test whose word never changes. */
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (blockWord(0, LINK_STATUS) != LINK_UP && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(blockWord(0, LINK_STATUS), LINK_UP) << "the link still shows FIFO errors";
    EXPECT_EQ(firmwareTest::logCount(log(), "MADI fifo overflow error detected."), 20u);
    firmwareTest::stopDaemon(dir, pid);
}

/* The first cycle's line of the probing thread. */
constexpr const char *FIRST_CYCLE = "probing srvcRunning VSYNC count : 0 ";

TEST_F(ProbingRun, TheFirstProbingCycleWaitsTheStartDelayInSeconds)
{
    std::ofstream(dir / "root/etc/cardsim.conf") << "slot=0\ncardType=2\n";
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "probing"});
    pid = firmwareTest::startDaemon(dir, {"-e", "-l", dir / "log4c", "-d", "3"});
    ASSERT_TRUE(waitForLog("Starting service probing")) << readFile(log());
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForLog(FIRST_CYCLE, 60000)) << readFile(log());
    auto waited = std::chrono::steady_clock::now() - started;
    /* The service's line is seen at most one poll late: well under half a second. */
    EXPECT_GE(waited, std::chrono::milliseconds(2500)) << "the first cycle came before the delay";
    EXPECT_LT(waited, std::chrono::seconds(15));
    firmwareTest::stopDaemon(dir, pid);
}

TEST_F(ProbingRun, AStopDuringTheStartDelayEndsTheProbingThreadAtOnce)
{
    std::ofstream(dir / "root/etc/cardsim.conf") << "slot=0\ncardType=2\n";
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "probing"});
    pid = firmwareTest::startDaemon(dir, {"-e", "-l", dir / "log4c", "-d", "600"});
    ASSERT_TRUE(waitForLog("waiting 600 seconds before the first probing cycle")) << readFile(log());
    kill(pid, SIGINT);
    int status = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) != pid && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(WIFEXITED(status)) << readFile(log());
    pid = -1;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = readFile(log());
    EXPECT_NE(text.find("terminateService probing: terminated"), std::string::npos) << text;
    EXPECT_EQ(text.find("probing: thread did not leave"), std::string::npos) << text;
    EXPECT_EQ(text.find(FIRST_CYCLE), std::string::npos) << "no cycle ran during the delay";
}

/*
 * In server mode the probing cycles notify the QVS link every other Vsync,
 * many times a second. The card's own client is sent every update by the notify itself; a
 * client from another address gets at most one update a second.
 */
TEST_F(ProbingRun, ServerModeNotifiesTheCardsOwnClientAtOnceAndPacesTheOthers)
{
    std::ofstream(dir / "root/etc/cardsim.conf") << "slot=0\ncardType=2\n";
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "interruptController", "probing"});
    /* The boot environment gives the card the loopback address. */
    setenv("KVR_ROOT", (dir / "root").c_str(), 1);
    ASSERT_EQ(cardsimInstallStandIns(), 0);
    ASSERT_EQ(cardsimFlashWrite({"ipaddr=127.0.0.1"}, 0x1000, 0), 0);
    unsetenv("KVR_ROOT");
    pid = firmwareTest::startDaemon(dir, {"-e", "-l", dir / "log4c", "-d", "0", "-r", "SERVER"});
    ASSERT_TRUE(waitForLog("Waiting for incoming connections...")) << readFile(log());
    ASSERT_TRUE(waitForLog("Starting service probing")) << readFile(log());

    qvsPeer local, remote;
    auto connected = std::chrono::steady_clock::now();
    ASSERT_EQ(qvsPeerConnectTcp(&remote, "127.0.0.1", 5113, "127.0.0.2", 5000), 0);
    ASSERT_EQ(qvsPeerConnectTcp(&local, "127.0.0.1", 5113, "127.0.0.1", 5000), 0);
    /* Ten updates for the card's own client: paced, they would take nine seconds at least. */
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(local.transport->waitNotify(&local, 5000), 0) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - connected, std::chrono::seconds(8));
    /* Every update of the other client left after it connected, each at least a second after the one before. */
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(remote.transport->waitNotify(&remote, 5000), 0) << i;
    EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(2000));
    local.transport->close(&local);
    remote.transport->close(&remote);
}

} // namespace
