/*
 * A whole card on the card emulator, as scripts/run starts one: a card root
 * holding only the configuration (here with every service enabled), the
 * shared-memory header file and the firmware's own log configuration, and
 * kvr-firmware -e on it, in private IPC and network namespaces. The emulator
 * provides every device a card has, so the start prints no FATAL line: the
 * front button's listener and the ethernet-probing reader open their devices,
 * and on an HDR card the 3D-LUT read-back log is written where the firmware
 * writes its logs.
 */

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DaemonTestSupport.h"
#include "DebugPortClient.h"

using firmwareTest::readFile;

namespace {

/* Every service of the configuration, as the hybrid list starts them (configManager has no switch). */
const char *const SERVICES[] = {"deviceManager",       "debuger",          "interruptController",
                                "pcodeProcessor",      "probing",          "ethernetProbing",
                                "fifoServer",          "ledManager",       "strata",
                                "layoutManager",       "systemConfigHandler", "persistentDataStorage",
                                "loudnessManager",     "hdrManager"};

struct CardCase {
    const char *name;
    const char *cardsimConf; /* "/etc/cardsim.conf" of the card root; null: none, as scripts/run */
    bool hdr;                /* an HDR card: its read-back log is switched on and a table uploaded */
    bool deep;               /* the card root lies deeper than a socket's address can name its nodes */
};

const CardCase CARDS[] = {
    {"TheCardScriptsRunStarts", nullptr, false, false},
    {"AnHdrCard", "cardType=4\n", true, false},
    {"ACardRootInADeepDirectory", nullptr, false, true},
};

class WholeCard : public ::testing::TestWithParam<CardCase> {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        /* What scripts/run makes, and nothing more. */
        if (GetParam().deep) {
            /* A clone may live anywhere: here the root's "/dev/netprobing" is longer than 108 characters. */
            std::string deep = dir.path();
            for (const char *d : {"a-checkout-of-the-multiviewer-firmware", "kept-with-the-other-projects-of-2026",
                                  "build", "run", "fw"}) {
                deep += std::string("/") + d;
                ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep;
            }
            rootPath = deep + "/root";
            ASSERT_GE(rootPath.size() + strlen("/dev/netprobing"), 108u);
        } else {
            rootPath = dir / "root";
        }
        for (const char *d : {"", "/usr", "/usr/local", "/usr/local/q7", "/usr/local/q7/firmware", "/var", "/var/run"})
            ASSERT_EQ(mkdir((root() + d).c_str(), 0755), 0) << d;
        ASSERT_EQ(mkdir((dir / "log4c").c_str(), 0755), 0);
        std::ofstream config(root() + "/usr/local/q7/firmware/configuration.xml");
        config << "<configuration>\n  <version>1.0</version>\n  <service>\n";
        for (const char *service : SERVICES)
            config << "    <name>" << service << "</name><enable>1</enable><postponeStartup>0</postponeStartup>\n";
        config << "  </service>\n</configuration>\n";
        config.close();
        /* Head of 16 bytes, then one entry: the input card (type 22) region at byte 0x200. */
        const uint8_t header[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0x01, 0, 0, 0, 0, 0, 0, 0, 0, 22, 0, 0, 0x02, 0x00, 0, 0};
        std::ofstream(root() + "/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
            .write((const char *)header, sizeof header);
        /* The daemon's own log configuration, its appender sent to the run's log file. */
        std::string log4crc = readFile(std::string(KVR_SOURCE_DIR) + "/firmware/main/log4c/log4crc");
        const std::string appender = "kvr-firmware.log";
        for (size_t at = log4crc.find(appender); at != std::string::npos; at = log4crc.find(appender, at + log().size()))
            log4crc.replace(at, appender.size(), log());
        std::ofstream(dir / "log4c/log4crc") << log4crc;
        if (GetParam().cardsimConf) {
            ASSERT_EQ(mkdir((root() + "/etc").c_str(), 0755), 0);
            std::ofstream(root() + "/etc/cardsim.conf") << GetParam().cardsimConf;
        }
    }
    void TearDown() override { firmwareTest::killDaemon(pid); }
    std::string log() { return dir / "kvr-firmware.log"; }
    const std::string &root() const { return rootPath; }
    bool waitForLog(const std::string &needle, int milliseconds = 60000)
    {
        return firmwareTest::waitForLogIn(log(), needle, 1, milliseconds);
    }
    /* Waits until a process reads the card root's button FIFO; never makes the node itself. */
    bool buttonListened(int milliseconds)
    {
        std::string node = root() + "/dev/uio0";
        for (int waited = 0; waited < milliseconds; waited += 20) {
            int fd = open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    /* Switches the read-back log on, calibrates input 0 and shows it on head 0: one video table is uploaded. */
    void uploadWithReadBack()
    {
        int fd = firmwareTest::connectDebugPort();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(firmwareTest::writeRegisters(fd, 28, 0xFFF4, {0}));
        close(fd);
        ASSERT_TRUE(waitForLog("Enabling HDR 3DLut back reader mechanism")) << readFile(log());
        std::string pcodes = "pcode 10 19 4 0 1 2 1 0 0x03 0xe8 1 0 0 0";
        pcodes += " pcode 20 2 4 0 0 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 0x04 0x65 2 0 0 0 0 0 0";
        pcodes += " pcode 20 3 4 0 0 4 0 0x03 0xc0 0x02 0x1c 0 100 0 200";
        for (int i = 0; i < 24; i++)
            pcodes += " 0";
        pcodes += " 0x03 0xc0 0x02 0x1c";
        for (int i = 0; i < 11; i++)
            pcodes += " 0";
        pcodes += " pcode 20 0 4 0 1 0";
        ASSERT_EQ(firmwareTest::runQvsPeer(pcodes, dir / "peer.out", false), 0) << readFile(dir / "peer.out");
        ASSERT_TRUE(waitForLog("read back 3DLut instance Type HDR_VIDEO_INSTANCE, instance no 0")) << readFile(log());
    }
    TempDir dir;
    std::string rootPath;
    pid_t pid = -1;
};

TEST_P(WholeCard, StartsWithEveryServiceAndNoFatalLine)
{
    pid = firmwareTest::startDaemon(dir, {"-e", "-l", dir / "log4c", "-d", "0"}, false, false, root());
    ASSERT_TRUE(waitForLog("Starting service hdrManager")) << readFile(log());
    /* The button listener holds the emulator's FIFO open; the reader found the driver and eth0's address. */
    EXPECT_TRUE(buttonListened(20000)) << readFile(log());
    EXPECT_TRUE(waitForLog("platformStartupEthernetProbing Succeeded to setup eth0 speed")) << readFile(log());
    if (GetParam().hdr) {
        uploadWithReadBack();
        /*
         * Two titles, the size, the creator, then one line per entry. A head apply that comes before
         * the calibration also reads back the passthrough input's table, so the file may be written
         * again just then: read it until it is whole (30 s at most).
         */
        std::string readBack;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            readBack = readFile(root() + "/usr/local/q7/logs/back_read_hdr_video_3dlut_debug.log.0");
            if (std::count(readBack.begin(), readBack.end(), '\n') == 4 + 4913)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        EXPECT_NE(readBack.find("\nHDR_3D_LUT_SIZE 4913\n"), std::string::npos) << readBack.substr(0, 400);
        EXPECT_EQ(std::count(readBack.begin(), readBack.end(), '\n'), 4 + 4913);
    }

    int status = firmwareTest::interruptDaemon(pid, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string logged = readFile(log());
    for (const char *service : SERVICES)
        EXPECT_NE(logged.find(std::string("ServiceManager found that Service ") + service + " must be created now"),
                  std::string::npos)
            << service;
    EXPECT_EQ(logged.find("Not starting service"), std::string::npos);
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("FATAL"), std::string::npos) << line;
        EXPECT_EQ(line.find("could not open file"), std::string::npos) << line;
    }
    std::string out = readFile(dir / "stdout");
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Cards, WholeCard, ::testing::ValuesIn(CARDS),
                         [](const ::testing::TestParamInfo<CardCase> &info) { return std::string(info.param.name); });

} // namespace
