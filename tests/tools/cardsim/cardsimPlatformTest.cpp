#include "cardsim/cardsim.h"

#include "hal/hal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "../../support/TempDir.h"
#include "../../support/ThreadState.h"

namespace {

typedef std::vector<uint8_t> Bytes;

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CardsimPlatform : public ::testing::Test {
protected:
    void SetUp() override { setenv("KVR_ROOT", root.path().c_str(), 1); }
    void TearDown() override
    {
        cardsimStop();
        unsetenv("KVR_ROOT");
    }
    TempDir root;
};

TEST_F(CardsimPlatform, ConfigurationSetsTheCardsIdentity)
{
    const struct {
        const char *conf;
        uint8_t expander0, expander1;
        int gpio[8]; /* lines 67 to 74 */
    } cases[] = {
        {"rearType=13\nrearRev=1\nmainRev=2\nmainPatch=5\ncardType=4\nslot=5\nframeType=2\n", 0x2D, 0x2A,
         {1, 0, 1, 0, 0, 1, 0, 1}},
        /* Rear type 15 carries slot bit 1 on GPIO 69 and bit 2 on GPIO 68. */
        {"rearType=15\nrearRev=0\nmainRev=1\nmainPatch=0\ncardType=2\nslot=2\nframeType=3\n", 0x0F, 0x01,
         {0, 0, 1, 0, 1, 0, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        mkdir((root / "etc").c_str(), 0755);
        std::ofstream(root / "etc/cardsim.conf") << c.conf << "vsyncMs=0\n";
        cardsimStart();
        EXPECT_EQ(cardsimI2cGet("/dev/i2c-3", 0x74, 0), c.expander0);
        EXPECT_EQ(cardsimI2cGet("/dev/i2c-3", 0x74, 1), c.expander1);
        for (int line = 67; line <= 74; line++)
            EXPECT_EQ(cardsimGpioGet(line), c.gpio[line - 67]) << "GPIO " << line;
        cardsimStop();
    }
}

TEST_F(CardsimPlatform, ProjectIdsAreConfigurable)
{
    mkdir((root / "etc").c_str(), 0755);
    std::ofstream(root / "etc/cardsim.conf") << "fsmProjectId=0x7\nvsyncMs=0\n";
    cardsimStart();
    EXPECT_EQ(cardsimFpgaGet(CARDSIM_FSM, 0), 0x0070);
    EXPECT_EQ(cardsimFpgaGet(CARDSIM_DPS, 0), CARDSIM_FPGA_PROJECT_ID << 4);
}

TEST_F(CardsimPlatform, FlashBlockBytes)
{
    ASSERT_EQ(cardsimFlashWrite({"a=1"}, 16, 0), 0);
    std::string flash = readAll(root / "dev/mtd2");
    Bytes expected = {0x15, 0x09, 0xED, 0xAC, 'a', '=', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(flash.begin(), flash.end()), expected);
    EXPECT_EQ(readAll(root / "etc/fw_env.config"), "# device offset size sector\n/dev/mtd2 0x0 0x10 0x10\n");
    ASSERT_EQ(cardsimFlashWrite({"a=1"}, 16, 1), 0);
    flash = readAll(root / "dev/mtd2");
    ASSERT_EQ(flash.size(), 0x2010u);
    EXPECT_EQ(flash.substr(0, 16), flash.substr(0x2000, 16));
    EXPECT_EQ((uint8_t)flash[0x100], 0xFF);
    EXPECT_EQ(cardsimFlashWrite({"a very long entry that does not fit"}, 16, 0), -1);
}

TEST_F(CardsimPlatform, VsyncCountsComeThroughTheUioFifo)
{
    cardsimStart();
    cardsimVsyncStop();
    int fd = open((root / "dev/uio1").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The ticker that start-up ran may have emitted before it stopped.
    uint32_t early[64];
    while (read(fd, early, sizeof early) > 0) {
    }
    ASSERT_EQ(cardsimVsyncEmit(10), 0);
    ASSERT_EQ(cardsimVsyncEmit(11), 0);
    uint32_t counts[2] = {0, 0};
    ASSERT_EQ(read(fd, counts, sizeof counts), (ssize_t)sizeof counts);
    EXPECT_EQ(counts[0], 10u);
    EXPECT_EQ(counts[1], 11u);

    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(cardsimVsyncStart(20), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
    cardsimVsyncStop();
    // A loaded machine may sleep longer than asked: allow what the clock says passed.
    size_t most = (size_t)(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() / 20 + 2);
    uint32_t ticks[32];
    ssize_t got = read(fd, ticks, sizeof ticks);
    ASSERT_GT(got, 0);
    size_t n = (size_t)got / 4;
    EXPECT_GE(n, 3u);
    EXPECT_LE(n, most);
    for (size_t i = 1; i < n; i++)
        EXPECT_EQ(ticks[i], ticks[i - 1] + 1);
    close(fd);
}

TEST_F(CardsimPlatform, StandInsOnlyRecordTheirCalls)
{
    cardsimStart();
    EXPECT_NE(WEXITSTATUS(halRunCommand("/bin/qvoutil -V")), 0);
    std::ofstream(root / "etc/cardsim-vlan").close();
    EXPECT_EQ(WEXITSTATUS(halRunCommand("/bin/qvoutil -V")), 0);
    EXPECT_EQ(WEXITSTATUS(halRunCommand("tclsh /sbin/update_FPGA.tcl /usr/local/q7/firmware/dps_top.bit DPS")), 0);
    EXPECT_EQ(halReboot(), 0);
    std::string r = root.path();
    EXPECT_EQ(cardsimStandInCalls(),
              (std::vector<std::string>{"qvoutil -V", "qvoutil -V",
                                        "tclsh " + r + "/sbin/update_FPGA.tcl " + r + "/usr/local/q7/firmware/dps_top.bit DPS",
                                        "reboot"}));
}

TEST_F(CardsimPlatform, StartPreparesTheRootWithoutOverwriting)
{
    mkdir((root / "etc").c_str(), 0755);
    std::ofstream(root / "etc/fw_env.config") << "/dev/mine 0x0 0x100\n";
    cardsimStart();
    EXPECT_EQ(readAll(root / "etc/fw_env.config"), "/dev/mine 0x0 0x100\n");
    struct stat st;
    EXPECT_EQ(stat((root / "dev/shm").c_str(), &st), 0);
    EXPECT_EQ(cardsimGpioGet(148), 0);
    EXPECT_EQ(stat((root / "sbin/reboot").c_str(), &st), 0);
}

/* A listening sequenced-packet socket bound at `path` (as another process's driver); -1 on failure. */
int listenAt(const std::string &path)
{
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

ino_t inodeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/*
 * What a card has and the root lacks is made at start: the logs folder, the
 * front button's FIFO, eth0's address and the ethernet-probing driver, which
 * a reader opens and which goes when the emulator stops. A FIFO or an address
 * already there is kept, and a driver node nobody listens on any more is
 * replaced.
 */
TEST_F(CardsimPlatform, StartProvidesTheDevicesOfACard)
{
    const struct {
        const char *name;
        bool before; /* the button FIFO, eth0's address and a dead driver node are there before the start */
    } cases[] = {{"an empty root", false}, {"a root a former run left", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cardRoot;
        setenv("KVR_ROOT", cardRoot.path().c_str(), 1);
        std::string address = "00:1b:44:11:3a:b7\n";
        ino_t fifo = 0;
        if (c.before) {
            for (const char *d : {"dev", "sys", "sys/class", "sys/class/net", "sys/class/net/eth0"})
                mkdir((cardRoot / d).c_str(), 0755);
            ASSERT_EQ(mkfifo((cardRoot / "dev/uio0").c_str(), 0600), 0);
            fifo = inodeOf(cardRoot / "dev/uio0");
            address = "02:00:00:00:00:01\n";
            std::ofstream(cardRoot / "sys/class/net/eth0/address") << address;
            int dead = listenAt(cardRoot / "dev/netprobing");
            ASSERT_GE(dead, 0);
            close(dead);
        }
        cardsimStart();
        struct stat st;
        ASSERT_EQ(stat((cardRoot / "usr/local/q7/logs").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_EQ(stat((cardRoot / "dev/uio0").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        if (c.before) {
            EXPECT_EQ(st.st_ino, fifo);
        }
        EXPECT_EQ(readAll(cardRoot / "sys/class/net/eth0/address"), address);
        int reader = halDeviceOpen("/dev/netprobing");
        EXPECT_GE(reader, 0) << strerror(errno);
        if (reader >= 0)
            halDeviceClose(reader);
        cardsimStop();
        EXPECT_NE(stat((cardRoot / "dev/netprobing").c_str(), &st), 0) << "the driver node outlived the emulator";
        EXPECT_EQ(halDeviceOpen("/dev/netprobing"), -1);
        setenv("KVR_ROOT", root.path().c_str(), 1);
    }
}

/* True while process `pid` (single-threaded) sleeps in poll. */
bool sleepsInPoll(pid_t pid)
{
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return call >> number && number == SYS_poll && threadState::processSleeping(pid);
}

/*
 * A test feeds the daemon's reader through its own driver, started before the
 * daemon (here a child process that waits to send one buffer): the daemon's
 * emulator (this process) leaves that node and eth0's address alone, the
 * driver's first connection is the daemon's reader (the emulator looks
 * whether someone listens there without connecting), and its stop removes
 * nothing of the test's.
 */
TEST_F(CardsimPlatform, ADaemonsEmulatorLeavesTheProbingDriverATestListensOn)
{
    const Bytes buffer = cardsimEthernetBuffer({cardsimEthernetPacket(cardsimProbePacket_t())});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (cardsimEthernetStart("02:00:00:00:00:01") != 0)
            _exit(2);
        _exit(cardsimEthernetSend(buffer, 10000) == 0 ? 0 : 1);
    }
    bool waiting = false;
    for (int i = 0; i < 2500 && !(waiting = sleepsInPoll(child)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(waiting) << "the test's driver never waited for a reader";
    std::string node = root / "dev/netprobing";
    ino_t driver = inodeOf(node);
    ASSERT_NE(driver, 0u);

    cardsimStart();
    EXPECT_EQ(inodeOf(node), driver);
    EXPECT_EQ(readAll(root / "sys/class/net/eth0/address"), "02:00:00:00:00:01\n");
    /* The daemon's reader gets the test's buffer. */
    int reader = halDeviceOpen("/dev/netprobing");
    EXPECT_GE(reader, 0) << strerror(errno);
    Bytes got(buffer.size() + 16);
    ssize_t n = -1;
    for (int i = 0; reader >= 0 && i < 50 && n < 0; i++)
        n = halDeviceRead(reader, got.data(), got.size()); /* each read waits at most 200 ms */
    got.resize(n > 0 ? (size_t)n : 0);
    EXPECT_EQ(got, buffer);
    if (reader >= 0)
        halDeviceClose(reader);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    cardsimStop();
    EXPECT_EQ(inodeOf(node), driver);
}

/*
 * The card's factory files, byte for byte: the default layout (layout data of
 * 39,192 bytes, little-endian words: the version, then each head's record of
 * 9,620 bytes starting with its resolution words, 1080i at 59.94 Hz; then the
 * CRC-16/CCITT-FALSE of the data, low byte first) and the QVS deployment's
 * properties. A file already there is kept.
 */
TEST_F(CardsimPlatform, CardFilesAreTheFactoryOnesAndKeepWhatIsThere)
{
    cardsimProvideCardFiles();
    std::string layout = readAll(root / "usr/local/q7/firmware/layout_default.bin");
    ASSERT_EQ(layout.size(), 39194u);
    const Bytes version = {0x02, 0x00, 0x01, 0x00};
    const Bytes resolution = {0x00, 0x00, 0x00, 0x00, 0x6A, 0x17, 0x00, 0x00, 0xA0, 0xAA, 0xD7, 0x08,
                              0x80, 0x07, 0x00, 0x00, 0x38, 0x04, 0x00, 0x00, 0x98, 0x08, 0x00, 0x00,
                              0x65, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes expected(39194, 0);
    std::copy(version.begin(), version.end(), expected.begin());
    for (size_t head = 0; head < 4; head++)
        std::copy(resolution.begin(), resolution.end(), expected.begin() + 8 + 9620 * head);
    expected[39192] = 0x7B;
    expected[39193] = 0x12;
    EXPECT_TRUE(Bytes(layout.begin(), layout.end()) == expected);
    EXPECT_EQ(cardsimDefaultLayout(), expected);
    EXPECT_EQ(readAll(root / "usr/local/q7/conf/qvs-deployment-info.properties"),
              "qvs.version=4.2.0\nqvs.short.version=4.2.0\n");

    std::ofstream(root / "usr/local/q7/conf/qvs-deployment-info.properties") << "qvs.version=5.1.2\n";
    std::ofstream(root / "usr/local/q7/firmware/layout_default.bin") << "mine";
    cardsimProvideCardFiles();
    EXPECT_EQ(readAll(root / "usr/local/q7/conf/qvs-deployment-info.properties"), "qvs.version=5.1.2\n");
    EXPECT_EQ(readAll(root / "usr/local/q7/firmware/layout_default.bin"), "mine");
}

/*
 * The frame's serial line: a terminal that takes what the card writes without
 * a reader of the card's own (the line drains it), reached through a link to
 * this process's end; a link another process left is replaced, a node someone
 * else made is kept.
 */
TEST_F(CardsimPlatform, SerialLineIsATerminalNoControllerAnswers)
{
    std::string node = root / "dev/ttyO1";
    mkdir((root / "dev").c_str(), 0755);
    ASSERT_EQ(symlink("/proc/self/fd/999", node.c_str()), 0); /* what a process before this one left */
    ASSERT_EQ(cardsimSerialLineProvide(), 0);
    char target[64] = {0};
    ASSERT_GT(readlink(node.c_str(), target, sizeof target - 1), 0);
    EXPECT_NE(std::string(target), "/proc/self/fd/999");
    int line = open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0) << strerror(errno);
    EXPECT_TRUE(isatty(line));
    /* far more than a terminal buffers: the line drains it, no write waits for a reader */
    std::vector<char> packet(4096, 0x02);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(write(line, packet.data(), packet.size()), (ssize_t)packet.size());
    close(line);
    /* again in the same process: the same line, the link unchanged */
    ASSERT_EQ(cardsimSerialLineProvide(), 0);
    char again[64] = {0};
    ASSERT_GT(readlink(node.c_str(), again, sizeof again - 1), 0);
    EXPECT_STREQ(again, target);

    ASSERT_EQ(unlink(node.c_str()), 0);
    ASSERT_EQ(symlink("/dev/pts/4242", node.c_str()), 0); /* a test's own controller */
    ASSERT_EQ(cardsimSerialLineProvide(), 0);
    char kept[64] = {0};
    ASSERT_GT(readlink(node.c_str(), kept, sizeof kept - 1), 0);
    EXPECT_STREQ(kept, "/dev/pts/4242");
}

} // namespace
