/*
 * The loudness results of the real kvr-firmware with the card emulator, in
 * private IPC and network namespaces, read through the debug port: with no
 * audio at the probes (neither bank ready), the first block turns every
 * instance valid and publishes the measurements' starting levels, -80 dB
 * (800 tenths below full scale), as momentary and short-term loudness.
 */

#include <chrono>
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
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            words = firmwareTest::readRegisters(fd, FSM, address, (uint8_t)expected.size());
            if (words == expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return words;
    }

    TempDir dir;
    pid_t pid = -1;
};

TEST_F(LoudnessE2E, BeforeAnyAudioTheResultsAreTheStartingLevels)
{
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Starting service loudnessManager", 1, 20000)) << readFile(log());
    int fd = firmwareTest::connectDebugPort();
    ASSERT_GE(fd, 0);
    const std::vector<uint16_t> valid(36, 0x000F), startingLevel(36, 800);
    EXPECT_EQ(await(fd, 0x2480, valid), valid) << readFile(log());
    /* the block that wrote the validity writes the results next */
    EXPECT_EQ(await(fd, 0x2400, startingLevel), startingLevel) << readFile(log());
    EXPECT_EQ(await(fd, 0x2440, startingLevel), startingLevel);
    close(fd);
}

} // namespace
