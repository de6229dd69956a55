/*
 * A service that "configuration.xml" enables but whose postponeStartup is
 * negative is never started. Whoever hands it work must learn so at once, as
 * when the file does not enable it: the storage of the restore point took the
 * HDR manager's calibrations as saved and never saved them, and once its four
 * requests were taken each further one held the HDR manager's worker for 5 s.
 */

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "../DaemonTestSupport.h"

using firmwareTest::readFile;

namespace {

class NeverStartedService : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log(), {"root/etc"});
        mkdir((dir / "root/usr/local/q7/logs").c_str(), 0755);
        /* An HDR card. */
        std::ofstream(dir / "root/etc/cardsim.conf") << "cardType=4\n";
        const uint8_t ulmHeader[32] = {0};
        std::ofstream(dir / "root/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
            .write((const char *)ulmHeader, sizeof ulmHeader);
        std::ofstream(restorePoint()) << "version=1.1\nslot=4\n";
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    void configure(const std::string &storage)
    {
        std::ofstream(dir / "root/usr/local/q7/firmware/configuration.xml")
            << "<configuration><service>"
               "<name>pcodeProcessor</name><enable>1</enable>"
               "<name>layoutManager</name><enable>1</enable>"
               "<name>hdrManager</name><enable>1</enable>"
               "<name>persistentDataStorage</name>"
            << storage << "</service></configuration>\n";
    }
    std::string log() { return dir / "firmware.log"; }
    std::string restorePoint() { return dir / "root/usr/local/q7/firmware/restorepoint.rsp"; }

    TempDir dir;
    pid_t pid = -1;
};

TEST_F(NeverStartedService, IsNotHandedWorkThatItWouldNeverDo)
{
    configure("<enable>1</enable><postponeStartup>-1</postponeStartup>");
    std::string before = readFile(restorePoint());
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Starting service hdrManager", 1, 60000)) << readFile(log());
    /* Six calibrations of inputs 0 to 5 in one run of the peer: more than the four requests the storage has. */
    std::string pcodes;
    for (int input = 0; input < 6; input++)
        pcodes += " pcode 10 19 4 " + std::to_string(input) + " 1 2 1 0 0x03 0xe8 1 0 0 0";
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(firmwareTest::runQvsPeer(pcodes, dir / "peer.out", false), 0) << readFile(dir / "peer.out");
    const char *refused = "the persistentDataStorage service is not running! Refusing request HDR_CALIBRATION_INPUT_";
    EXPECT_TRUE(firmwareTest::waitForLogIn(log(), refused, 6, 60000)) << readFile(log());
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(4));
    for (int input = 1; input <= 6; input++)
        EXPECT_EQ(firmwareTest::logCount(log(), refused + std::to_string(input) + "\n"), 1u) << input;
    EXPECT_EQ(readFile(log()).find("Big problem! Q full!"), std::string::npos);
    EXPECT_EQ(readFile(restorePoint()), before);
}

/* A storage started late (its tick comes after the HDR manager's) takes the calibrations and saves them. */
TEST_F(NeverStartedService, StartedLateItStillTakesItsWork)
{
    configure("<enable>1</enable><postponeStartup>30</postponeStartup>");
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Starting service hdrManager", 1, 60000)) << readFile(log());
    ASSERT_EQ(firmwareTest::runQvsPeer("pcode 10 19 4 0 1 2 1 0 0x03 0xe8 1 0 0 0", dir / "peer.out", false), 0)
        << readFile(dir / "peer.out");
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Starting service persistentDataStorage", 1, 60000));
    bool saved = false;
    for (int i = 0; i < 300 && !saved; i++) {
        saved = readFile(restorePoint()).find("HDR_CALIBRATION_INPUT_1=040001020100e80301000000\n") != std::string::npos;
        if (!saved)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(saved) << readFile(restorePoint());
    EXPECT_EQ(readFile(log()).find("Refusing request HDR_CALIBRATION_INPUT_"), std::string::npos);
}

} // namespace
