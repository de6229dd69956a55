/*
 * The loudness results of the real kvr-firmware with the card emulator, in
 * private IPC and network namespaces, read through the debug port: with no
 * audio at the probes (neither bank ready), the first block turns every
 * instance valid and publishes the measurements' starting levels, -80 dB
 * (800 tenths below full scale), as momentary and short-term loudness. With
 * levels the test puts into the probe registers, a short-term window that the
 * QVS peer changes while audio runs measures the latest blocks at once.
 */

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "../DaemonTestSupport.h"
#include "../DebugPortClient.h"

using firmwareTest::readFile;

namespace {

enum : uint8_t { FSM = 1 };

class LoudnessE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log(), {"root/etc"});
        firmwareTest::writeConfiguration(
            dir, {"pcodeProcessor", "debuger", "interruptController", "probing", "loudnessManager"});
        const uint8_t ulmHeader[32] = {0};
        std::ofstream(dir / "root/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
            .write((const char *)ulmHeader, sizeof ulmHeader);
        pid = firmwareTest::startEmulatedDaemon(dir);
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    std::string log() { return dir / "firmware.log"; }

    /* Reads `count` registers from `address` until they are `expected` (the limit only ends a hung test). */
    std::vector<uint16_t> await(int fd, uint32_t address, const std::vector<uint16_t> &expected)
    {
        std::vector<uint16_t> words;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            words = firmwareTest::readRegisters(fd, FSM, address, (uint8_t)expected.size());
            if (words == expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return words;
    }

    /* The probing cycles the daemon has run, by its last cycle line; -1 before the first. */
    long vsyncCount()
    {
        return firmwareTest::lastLoggedNumber(readFile(log()), "probing srvcRunning VSYNC count : ");
    }
    /* Waits until the daemon has run `cycles` more probing cycles (the limit only ends a hung test). */
    bool waitCycles(long cycles)
    {
        long target = vsyncCount() + cycles;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (vsyncCount() < target && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return vsyncCount() >= target;
    }
    /* The QVS peer's measurement parameters of one probe of input 0: a window in seconds, a relative gate of 8 LU. */
    void setWindow(uint8_t probe, uint8_t seconds)
    {
        ASSERT_EQ(firmwareTest::runQvsPeer("pcode 10 15 0 0 0 0 0 0 " + std::to_string(probe) + " " +
                                               std::to_string(seconds) + " 8 0",
                                           dir / "peer.out", true),
                  0)
            << readFile(dir / "peer.out");
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(),
                                               "relativeGating 8  probeNum " + std::to_string(probe) +
                                                   "  inputVideoNum 0  shortTermWindows " + std::to_string(seconds),
                                               1, 60000))
            << readFile(log());
    }

    TempDir dir;
    pid_t pid = -1;
};

/* A probe level (RMS amplitude on a 16-bit full scale) as the result registers give it: tenths of a dB below full scale. */
uint16_t tenthsOf(uint16_t value)
{
    return (uint16_t)std::lround(-200.0 * std::log10(value / 65536.0));
}

TEST_F(LoudnessE2E, BeforeAnyAudioTheResultsAreTheStartingLevels)
{
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Starting service loudnessManager", 1, 60000)) << readFile(log());
    int fd = firmwareTest::connectDebugPort();
    ASSERT_GE(fd, 0);
    const std::vector<uint16_t> valid(36, 0x000F), startingLevel(36, 800);
    EXPECT_EQ(await(fd, 0x2480, valid), valid) << readFile(log());
    /* the block that wrote the validity writes the results next */
    EXPECT_EQ(await(fd, 0x2400, startingLevel), startingLevel) << readFile(log());
    EXPECT_EQ(await(fd, 0x2440, startingLevel), startingLevel);
    close(fd);
}

/*
 * The short-term loudness is the mean energy of the latest blocks over the window: when the
 * window changes while audio runs, it measures the latest blocks at once. Shortened after a
 * step, it is the level after the step (the new window holds only blocks after it); lengthened
 * on a steady tone, the tone's level. A window longer than the blocks the old one held takes
 * their mean for the blocks before them: lengthened after a step, the level stays between the
 * levels before and after the step and moves towards the new one.
 */
TEST_F(LoudnessE2E, AShortTermWindowChangedWhileAudioRunsMeasuresTheLatestBlocks)
{
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Starting service loudnessManager", 1, 60000)) << readFile(log());
    const uint16_t before = 6554 /* -20.0 dB */, after = 655 /* -40.0 dB */;
    struct windowCase {
        const char *name;
        uint8_t probe;
        uint8_t fromSeconds, toSeconds;
        uint16_t levelAfterStep; /* the probe's level in the last 2 s before the change */
        bool exact;              /* the new window holds only blocks of that level */
    };
    const windowCase cases[] = {
        {"lengthened on a steady tone", 1, 3, 10, before, true},
        {"shortened after a step", 2, 10, 1, after, true},
        {"lengthened to the longest after a step", 3, 1, 15, after, false},
    };
    int fd = firmwareTest::connectDebugPort();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(firmwareTest::writeRegisters(fd, FSM, 0x4600, std::vector<uint16_t>(36, before)));
    ASSERT_TRUE(firmwareTest::writeRegisters(fd, FSM, 0x4684, {1}));
    close(fd);
    for (const windowCase &c : cases)
        setWindow(c.probe, c.fromSeconds);
    /* One block every 5 Vsyncs: 11 s of the tone fill every window before the step. */
    ASSERT_TRUE(waitCycles(5 * 110)) << "the probing cycle stopped";
    fd = firmwareTest::connectDebugPort();
    ASSERT_GE(fd, 0);
    for (const windowCase &c : cases)
        ASSERT_TRUE(firmwareTest::writeRegisters(fd, FSM, 0x4600 + c.probe, {c.levelAfterStep}));
    close(fd);
    ASSERT_TRUE(waitCycles(5 * 20)) << "the probing cycle stopped";
    for (const windowCase &c : cases)
        setWindow(c.probe, c.toSeconds);
    /*
     * The short-term levels over the next 20 blocks, and at least ten readings: on a busy
     * machine the test can be held off while the daemon runs all of those blocks.
     */
    std::vector<std::vector<uint16_t>> seen(sizeof cases / sizeof cases[0]);
    fd = firmwareTest::connectDebugPort();
    ASSERT_GE(fd, 0);
    for (long until = vsyncCount() + 5 * 20; vsyncCount() < until || seen[0].size() < 10;) {
        std::vector<uint16_t> shortTerm = firmwareTest::readRegisters(fd, FSM, 0x2440, 4);
        ASSERT_EQ(shortTerm.size(), 4u) << readFile(log());
        for (size_t i = 0; i < seen.size(); i++)
            seen[i].push_back(shortTerm[cases[i].probe]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
    for (size_t i = 0; i < seen.size(); i++) {
        const windowCase &c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(seen[i].empty());
        for (size_t k = 0; k < seen[i].size(); k++) {
            if (c.exact) {
                EXPECT_EQ(seen[i][k], tenthsOf(c.levelAfterStep)) << "reading " << k;
                continue;
            }
            EXPECT_GE(seen[i][k], tenthsOf(before)) << "reading " << k;
            EXPECT_LE(seen[i][k], tenthsOf(after)) << "reading " << k;
            if (k > 0) {
                EXPECT_GE(seen[i][k], seen[i][k - 1]) << "reading " << k;
            }
        }
    }
}

} // namespace
