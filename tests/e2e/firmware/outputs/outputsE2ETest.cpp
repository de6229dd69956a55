/*
 * The output stage of the running daemon (card emulator in rear slot index 0,
 * private IPC and network namespaces): the QVS peer sends a layout, an audio
 * source, set-device pcodes for the probes and the reboot pcode; the
 * registers are read back through the debug port and the emulator's write
 * log.
 */

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "../DaemonTestSupport.h"
#include "../DebugPortClient.h"

using firmwareTest::connectDebugPort;
using firmwareTest::readFile;
using firmwareTest::readRegisters;
using firmwareTest::setInputFormat;

namespace {

enum { FSM = 1, DPS = 3 };

class OutputsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log());
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "layoutManager", "systemConfigHandler", "debuger"});
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    std::string log() { return dir / "firmware.log"; }
    bool waitForLog(const std::string &needle, int milliseconds = 60000)
    {
        return firmwareTest::waitForLogIn(log(), needle, 1, milliseconds);
    }
    int peer(const std::string &arguments) { return firmwareTest::runQvsPeer(arguments, dir / "peer.out", true); }
    /*
     * Reads registers with `read` until they hold `values` (the daemon writes them without waiting),
     * each time on a fresh debug-port connection, as the daemon closes one left idle for its limit,
     * which a wait on a busy machine may outlast; their last values. The limit only ends a test whose
     * registers never change.
     */
    std::vector<uint16_t> awaitRegisters(const std::function<std::vector<uint16_t>(int fd)> &read, const std::vector<uint16_t> &values)
    {
        std::vector<uint16_t> words;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            int fd = connectDebugPort();
            words = fd < 0 ? std::vector<uint16_t>() : read(fd);
            if (fd >= 0)
                close(fd);
            if (words == values)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return words;
    }
    /* One register until it holds `value`; its last value. */
    uint16_t awaitRegister(uint8_t device, uint32_t address, uint16_t value)
    {
        std::vector<uint16_t> words =
            awaitRegisters([&](int fd) { return readRegisters(fd, device, address, 1); }, {value});
        return words.empty() ? 0xDEAD : words[0];
    }

    TempDir dir;
    pid_t pid = -1;
};

TEST_F(OutputsE2E, LayoutAudioProbeWordsAndRebootReachTheCard)
{
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service systemConfigHandler")) << readFile(log());
    /* The service's thread announces itself first. */
    ASSERT_TRUE(waitForLog("TARGET_SPECIFIC_MSG! event msg is 0x00000001")) << readFile(log());

    /* Head 0 (slot 4, head 0): 1080i59.94, video and graphics on, anti-flicker 2; the audio of input 3, pair 2. */
    std::string resolution = "pcode 20 2 4 0 0 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 0x04 0x65 "
                             "1 0 0 0 0 0 0";
    std::string attributes = "pcode 20 8 4 0 1 0 1";
    for (int i = 3; i < 30; i++)
        attributes += i == 24 ? " 2" : " 0";
    std::string audio = "pcode 10 11 4 0 0 1 3 2 0 0 0 0 0 0";
    ASSERT_EQ(peer(resolution + " " + attributes + " " + audio + " pcode 20 0 4 0 0 0"), 0)
        << readFile(dir / "peer.out");
    ASSERT_TRUE(waitForLog("SDI-OUT: Head 0, Anti flickering value is: 2")) << readFile(log());
    ASSERT_TRUE(waitForLog("This audio is coming from the embedded audio of the video.")) << readFile(log());

    /* Probe words through device 0xEE; register 20 is obsolete, register 57 names an input without a probe. */
    ASSERT_EQ(peer("setdevice 0xFF 0xEE 81 150 setdevice 1 0xEE 50 0x3FF setdevice 1 0xEE 20 1 "
                   "setdevice 1 0xEE 57 1"),
              0);
    /* A black/freeze pcode for channel 9 is refused. */
    std::string blackFreeze = "pcode 10 10 4 9 1";
    for (int i = 0; i < 48; i++)
        blackFreeze += " 0";
    ASSERT_EQ(peer(blackFreeze), 0);
    ASSERT_TRUE(waitForLog("Bad Black freeze pcode videoFormat is: 1 channel is 9 supported videoFormat is: 3 and "
                           "channel is 8."))
        << readFile(log());

    EXPECT_EQ(awaitRegister(DPS, 0x1062, 0x150), 0x150);
    EXPECT_EQ(awaitRegister(DPS, 0x1160, 0x53FF), 0x53FF);
    int fd = connectDebugPort();
    ASSERT_GE(fd, 0);
    /* SDI output of head 0: flywheel, format (1080i 60 Hz on the card's own head: bit 15), colour bars off, merge. */
    std::vector<uint16_t> sdi = readRegisters(fd, FSM, 0x880, 15);
    ASSERT_EQ(sdi.size(), 15u);
    EXPECT_EQ(sdi[0], 0);
    EXPECT_EQ(sdi[1] & 0x81FF, 0x8065);
    EXPECT_EQ(sdi[2], 0);
    EXPECT_EQ(sdi[3], 0x03); /* audio output control: driving */
    EXPECT_EQ(sdi[8], 0x1003);
    EXPECT_EQ(std::vector<uint16_t>(sdi.begin() + 9, sdi.end()),
              std::vector<uint16_t>({160, 68, 0xFFF0, 0xFFFC, 0, 0}));
    EXPECT_EQ(readRegisters(fd, FSM, 0x8D00 + 32, 3), std::vector<uint16_t>({3, 9, 11}));
    /* Graphics mixer of head 0 at 1080. */
    EXPECT_EQ(readRegisters(fd, FSM, 0x1500, 9), std::vector<uint16_t>({0, 1920, 42, 1122, 0, 1920, 41, 1121, 1}));
    close(fd);

    /* The reboot pcode reaches the hal: under the card root it is only recorded. */
    ASSERT_EQ(peer("pcode 30 8 4 1"), 0);
    ASSERT_TRUE(waitForLog("FORCE_CARD_REBOOT received, called for slot 4 action  is 1 WILL REBOOT!!!!!"))
        << readFile(log());
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         readFile(dir / "root/var/log/hal.log").find("reboot\n") == std::string::npos && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(readFile(dir / "root/var/log/hal.log").find("reboot\n"), std::string::npos);

    std::string logged = readFile(log());
    EXPECT_NE(logged.find("Got BLACK THRESHOLD setDeviceReg Pcode. Ignoring this obsolete pcode."), std::string::npos);
    EXPECT_NE(logged.find("register 57 names video input 9, which has no probe"), std::string::npos);

    /*
     * At stop (waited for 30 s) the emulator leaves its write log: the probe words were written once
     * each, nothing for input 9.
     */
    kill(pid, SIGINT);
    bool ended = false;
    for (int i = 0; i < 1500 && !ended; i++) {
        ended = waitpid(pid, nullptr, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended)
        pid = -1;
    ASSERT_TRUE(ended);
    std::string writes = readFile(dir / "root/var/log/fpga-writes.log");
    EXPECT_NE(writes.find("1 0x1062 0x0150\n"), std::string::npos) << writes.substr(0, 2000);
    EXPECT_NE(writes.find("1 0x1160 0x53ff\n"), std::string::npos);
    EXPECT_EQ(writes.find("1 0x14a0 "), std::string::npos); /* 0x1060 + 128 x 9 */
}

} // namespace

namespace {

/*
 * Bridge-in decoder words at the emulator's FSM-FPGA 0x004C-0x004F (heads A-D: bits 3-8 the
 * format code, bit 9 valid) reach the SDI outputs: after each change of a head's validity the
 * bridge-out flywheel of every head (0x0880 + 0x20 x head) follows its input exactly when the
 * head's word is non-zero.
 */
TEST_F(OutputsE2E, BridgeInDecoderWordsSetTheFlywheelOfTheHeadsWhoseWordIsNonZero)
{
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "layoutManager", "interruptController", "probing",
                                           "debuger"});
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service probing")) << readFile(log());
    const struct {
        const char *name;
        std::vector<uint16_t> words;
        std::vector<uint16_t> flywheels;
    } cases[] = {
        {"A and C valid (codes 12 and 24)", {0x0260, 0, 0x02C0, 0}, {1, 0, 1, 0}},
        {"B, C and D valid (codes 15, 24, 63)", {0, 0x0278, 0x02C0, 0x03F8}, {0, 1, 1, 1}},
        {"A's word without its valid bit, D valid", {0x0060, 0, 0, 0x03F8}, {1, 0, 0, 1}},
        {"none", {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    /* How often each head became valid so far: a valid word counts once the probing has read it five times. */
    int becameValid[4] = {0, 0, 0, 0};
    bool valid[4] = {false, false, false, false};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* A connection of its own for each step, as for the reads below. */
        int fd = connectDebugPort();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(firmwareTest::writeRegisters(fd, FSM, 0x004C, c.words));
        close(fd);
        /*
         * The next step changes validity only from what the probing holds: wait until every head
         * whose word is valid now is valid there too (the flywheels below may follow sooner, at the
         * first head that goes invalid).
         */
        for (int head = 0; head < 4; head++) {
            bool now = (c.words[head] >> 9) & 1;
            if (now && !valid[head]) {
                std::string line = "SDI-OUT: BridgeIn head " + std::to_string(head) + " changed. BridgeIn valid = 1";
                ASSERT_TRUE(firmwareTest::waitForLogIn(log(), line, ++becameValid[head], 60000)) << readFile(log());
            }
            valid[head] = now;
        }
        std::vector<uint16_t> flywheels = awaitRegisters(
            [](int reader) {
                std::vector<uint16_t> words;
                for (uint32_t head = 0; head < 4; head++) {
                    std::vector<uint16_t> word = readRegisters(reader, FSM, 0x0880 + 0x20 * head, 1);
                    words.push_back(word.empty() ? 0xDEAD : word[0]);
                }
                return words;
            },
            c.flywheels);
        EXPECT_EQ(flywheels, c.flywheels) << readFile(log());
    }
    EXPECT_NE(readFile(log()).find("BridgeIn: notifyOthersOfBridgeInChange."), std::string::npos);
}

} // namespace

namespace {

/*
 * The audio monitoring of head 0 (FSM-FPGA: path word 0x8D00, output control
 * 0x883, tone 0x884) through a run of selections: a selection with an input
 * or a pair the card does not have still drops the tone, sets the path word
 * and drives the head's output; only its channels are not selected.
 */
TEST_F(OutputsE2E, AudioSelectionsWithABadInputOrPairStillDropTheToneAndDrive)
{
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service systemConfigHandler")) << readFile(log());
    ASSERT_TRUE(waitForLog("TARGET_SPECIFIC_MSG! event msg is 0x00000001")) << readFile(log());
    /* head 0 at 1080i59.94 */
    std::string resolution = "pcode 20 2 4 0 0 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 0x04 0x65 "
                             "1 0 0 0 0 0 0";
    ASSERT_EQ(peer(resolution + " pcode 20 0 4 0 0 0"), 0) << readFile(dir / "peer.out");
    const struct {
        const char *name;
        const char *selection; /* source, QVS slot of the source, input, pair */
        uint16_t path, control, tone;
        const char *line;
    } cases[] = {
        {"tone", "3 4 0 0", 0, 0x03, 255, "This card was selected to drive the audio for head 0."},
        {"embedded pair 8", "0 4 3 8", 0, 0x03, 0,
         "unsupported aes_nb 8 when embedded audio of a video signal is selected. (should be 0-7)"},
        {"another card's audio passed through", "0 7 3 2", 0, 0x83, 0, "This card was NOT selected"},
        {"MADI pair 5", "2 4 0 5", 1, 0x03, 0, "unsupported aes_nb 5 when SDTI is selected. (should be 128-159)"},
        {"tone again", "3 4 0 1", 1, 0x03, 255, "This card was selected to drive the audio for head 0."},
        {"embedded input 9", "0 4 9 2", 0, 0x03, 0, "unsupported input_video_nb 9. (should be 0-8)"},
    };
    const std::string selected = "Audio_Monitoring: This card was";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = firmwareTest::logCount(log(), selected);
        ASSERT_EQ(peer(std::string("pcode 10 11 4 0 ") + c.selection + " 0 0 0 0 0 0 pcode 20 0 4 0 0 0"), 0)
            << readFile(dir / "peer.out");
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), selected, before + 1, 60000)) << readFile(log());
        EXPECT_TRUE(waitForLog(c.line)) << readFile(log());
        std::vector<uint16_t> got = awaitRegisters(
            [](int fd) {
                std::vector<uint16_t> words = readRegisters(fd, FSM, 0x8D00, 1);
                std::vector<uint16_t> output = readRegisters(fd, FSM, 0x883, 2);
                words.insert(words.end(), output.begin(), output.end());
                return words;
            },
            {c.path, c.control, c.tone});
        EXPECT_EQ(got, std::vector<uint16_t>({c.path, c.control, c.tone})) << readFile(log());
    }
}

} // namespace

namespace {

/* The last value the emulator's write log holds for register `address` of FPGA `fpga` (0 FSM, 1 DPS); -1: none. */
long lastLoggedWrite(const std::string &writes, int fpga, uint32_t address)
{
    char prefix[32];
    snprintf(prefix, sizeof prefix, "%d 0x%04x 0x", fpga, (unsigned)address);
    long value = -1;
    for (size_t at = writes.find(prefix); at != std::string::npos; at = writes.find(prefix, at + 1)) {
        if (at > 0 && writes[at - 1] != '\n')
            continue;
        size_t end = writes.find('\n', at);
        if (end == std::string::npos)
            break; /* a line cut short is no write yet */
        value = strtol(writes.substr(at + strlen(prefix), end - at - strlen(prefix)).c_str(), nullptr, 16);
    }
    return value;
}

/*
 * The emulator's write log is written as the writes happen, not only at stop: once the daemon has
 * gone on to the next pcode, the audio selection of the one before stands in the log of the
 * running daemon (FSM-FPGA 0x8D20: the source of head 0's first channel pair).
 */
TEST_F(OutputsE2E, TheWriteLogHoldsEachWriteWhileTheDaemonRuns)
{
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service layoutManager")) << readFile(log());
    const std::string writesLog = dir / "root/var/log/fpga-writes.log";
    for (int input : {3, 4, 5, 6}) {
        SCOPED_TRACE("input " + std::to_string(input));
        /* Embedded audio of `input`, pair 2, on head 0; then a saturation the layout thread serves after it. */
        std::string saturation = std::to_string(100 + input);
        ASSERT_EQ(peer("pcode 10 11 4 0 0 4 " + std::to_string(input) + " 2 0 0 0 0 0 0 pcode 20 12 4 0 " +
                       saturation + " 0"),
                  0)
            << readFile(dir / "peer.out");
        ASSERT_TRUE(waitForLog("colorSaturation " + saturation + "\n", 60000)) << readFile(log());
        EXPECT_EQ(lastLoggedWrite(readFile(writesLog), 0, 0x8D20), input);
    }
}

} // namespace

namespace {

/*
 * Black/freeze zones that QVS sends for an input's format while the input carries a format the
 * probes have no zones for reach the card once the input is back on that format: its register
 * block then holds the new zones and limits, not those of before.
 */
TEST_F(OutputsE2E, ZonesSentWhileTheInputCarriesAnUnknownFormatReachTheCardWhenItReturns)
{
    mkdir((dir / "root/etc").c_str(), 0755);
    std::ofstream(dir / "root/etc/cardsim.conf") << "slot=0\ncardType=4\n";
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "interruptController", "probing", "systemConfigHandler",
                                           "debuger"});
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service systemConfigHandler", 60000)) << readFile(log());
    const std::string written = "Writing to FPGA video 3: nbRegisters 12";
    const std::string popped = "Popped something from the queue. inputVideoNumber 3, inputVideoFormat ";
    auto block = [&](int fd) { return readRegisters(fd, DPS, 0x1040 + 128 * 3, 12); };

    /* Input 3 locks to 1080i 50 Hz (format 22): the zones it has (none yet) and the limits at sensitivity 0. */
    setInputFormat(3, 22);
    ASSERT_TRUE(waitForLog(written, 60000)) << readFile(log());
    const std::vector<uint16_t> before = {0, 0, 0, 0, 900, 1700, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(awaitRegisters(block, before), before);

    /* A format without zones (30): nothing to write. */
    setInputFormat(3, 30);
    ASSERT_TRUE(waitForLog(popped + "0x001e", 60000)) << readFile(log());
    ASSERT_TRUE(waitForLog("currentVideoFormatIndex 5 is out of range", 60000)) << readFile(log());

    /* Zone 0 of 1080i 50 Hz: full sensitivity, black threshold 400, pixels 10 to 700, lines 20 to 500. */
    std::string zones = "pcode 10 10 4 3 0 0 16 0x01 0x90 0 10 0 20 0x02 0xbc 0x01 0xf4";
    for (int i = 0; i < 36; i++)
        zones += " 0";
    ASSERT_EQ(peer(zones), 0) << readFile(dir / "peer.out");
    ASSERT_TRUE(waitForLog("Storing data for video number 3 video format 0 zone : 3", 60000)) << readFile(log());

    /* Back on format 22: the block holds the new zone 0 and the limits at sensitivity 16. */
    setInputFormat(3, 22);
    /* the second time input 3 locks to format 22 */
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), popped + "0x0016", 2, 60000)) << readFile(log());
    const std::vector<uint16_t> after = {100, 0, 0, 0, 1, 1, 0, 0, 18, 1398, 32, 272};
    EXPECT_EQ(awaitRegisters(block, after), after) << readFile(log());
}

} // namespace

namespace {

/*
 * A card whose restore point holds a system frame rate of 50 Hz starts its outputs at that rate:
 * the frame buffer, graphics and SDI sub-modules of heads 0 and 1 each name the rate of the
 * frame-rate event they program for, and head 0's SDI output is 1080i 50 Hz.
 */
TEST_F(OutputsE2E, TheSystemFrameRateOfTheRestorePointReachesTheOutputStage)
{
    std::ofstream(dir / "root/usr/local/q7/firmware/restorepoint.rsp") << "version=1.1\nslot=0\nsystemFrameRate=5000\n";
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "layoutManager", "debuger"});
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("GENLOCK_SYSTEM_FRAME_RATE_EVENT, system frame rate: 5000", 60000)) << readFile(log());
    for (const char *submodule : {"Framebuffer: Head", "GRAPHIC_PROCESSOR: Head", "SDI-OUT: Head"})
        for (int head : {0, 1}) {
            std::string line = std::string(submodule) + " " + std::to_string(head) +
                               " GENLOCK_SYSTEM_FRAME_RATE_EVENT frame rate: ";
            ASSERT_TRUE(waitForLog(line, 60000)) << line << "\n" << readFile(log());
            std::string text = readFile(log());
            size_t at = text.find(line) + line.size();
            EXPECT_EQ(text.substr(at, text.find('\n', at) - at), "5000)") << line;
        }
    EXPECT_EQ(awaitRegister(FSM, 0x881, 0x80C5), 0x80C5);
}

} // namespace
