/*
 * The real kvr-firmware with the card emulator, in private IPC and network
 * namespaces, right after its wall clock was stepped back a year (the frame
 * controller sent a wrong time, then the right one): a preloaded library puts
 * the daemon's readings of the wall clock a year ahead of the kernel's, and
 * the machine's own clock is left alone. The daemon's waits measure intervals
 * and keep their length: the frame-controller link retries a packet its
 * controller did not acknowledge and goes on, a query the controller leaves
 * unanswered takes its default, a blinking frame LED keeps blinking, and an
 * idle fifo client gets its heart beat, also once the wall clock has stepped
 * back, and a remote card connects to its QVS peer soon after the peer
 * starts listening.
 */

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../DaemonTestSupport.h"
#include "../FrameLedCard.h"
#include "cardsim/cardsim.h"
#include "ctrlPeer.h"

using firmwareTest::readFile;
using ctrlpeer::Packet;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint16_t DEBUG_SERVER_PORT = 5100;
constexpr uint16_t ACK = 0x0000, COMM_STATE = 0x000C, DEV_ID = 0x0013, LINK_TEST = 0x0010,
                   LINK_TEST_ANSWER = 0x0011, FRAME_TYPE_QUERY = 0x101D, FRAME_LED = 0x103B;

/* Sets `name` for the daemon started by `start`; the test's environment is left as it was. */
template <typename Start>
pid_t withVariable(const char *name, const std::string &value, Start start)
{
    const char *inherited = getenv(name);
    std::string before = inherited ? inherited : "";
    setenv(name, value.c_str(), 1);
    pid_t pid = start();
    if (inherited)
        setenv(name, before.c_str(), 1);
    else
        unsetenv(name);
    return pid;
}

/*
 * Runs `start` with the library that puts the wall clock a year ahead preloaded into the daemon it
 * starts, from a copy in the test's own directory: the dynamic linker would split a path with a
 * space in it (a clone's, say) and preload nothing. The library says it was loaded, which the test
 * checks, so a test that would pass without it cannot. The sanitizer's runtime then no longer comes
 * first among the daemon's libraries, which it checks unless told not to.
 */
template <typename Start>
pid_t withWallClockAYearAhead(const TempDir &dir, Start start)
{
    std::string library = dir / "libwallclockahead.so", loaded = dir / "wallclock.loaded";
    std::error_code error;
    std::filesystem::copy_file(WALL_CLOCK_AHEAD, library, std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << error.message();
    pid_t pid = withVariable("WALL_CLOCK_LOADED_FILE", loaded, [&] {
        return withVariable("LD_PRELOAD", library, [&] {
#if defined(__SANITIZE_ADDRESS__)
            const char *inherited = getenv("ASAN_OPTIONS");
            std::string options = inherited && *inherited ? std::string(inherited) + ":" : std::string();
            return withVariable("ASAN_OPTIONS", options + "verify_asan_link_order=0", start);
#else
            return start();
#endif
        });
    });
    struct stat info;
    bool found = false;
    for (int i = 0; i < 1000 && !found; i++) {
        found = stat(loaded.c_str(), &info) == 0;
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(found) << "the daemon was started without the wall clock a year ahead";
    return pid;
}

/* A card in slot C on the serial line (a pseudo-terminal), its controller connected and the link at state 3. */
class WallClockAheadSerial : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_PRIVATE_NAMESPACES(); }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }

    void startCard(const std::vector<uint16_t> &held)
    {
        firmwareTest::makeCardRoot(dir, log(), {"root/etc", "root/dev", "root/sbin", "root/tmp", "root/data"});
        mkdir((dir / "root/var/lock").c_str(), 0755);
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "strata"});
        std::ofstream(dir / "root/etc/cardsim.conf") << "slot=2\ncardType=2\nframeType=2\n";
        setenv("KVR_ROOT", (dir / "root").c_str(), 1);
        ASSERT_EQ(cardsimFlashWrite({"ipaddr=10.0.0.21", "netmask=255.255.255.0", "gatewayip=10.0.0.1",
                                     "frameipaddr=10.0.0.2", "sfp1disable=0", "sfp2disable=0", "cpuEth3HasVlan=0"},
                                    0x1000, 0),
                  0);
        ASSERT_EQ(cardsimButtonCreate(), 0);
        unsetenv("KVR_ROOT");
        ctrlpeer::CtrlPeer::Options options;
        options.capabilities = 0;
        options.held = held;
        peer.reset(new ctrlpeer::CtrlPeer(options));
        std::string pty = peer->openPty();
        ASSERT_FALSE(pty.empty());
        ASSERT_EQ(symlink(pty.c_str(), (dir / "root/dev/ttyO1").c_str()), 0);
        pid = withVariable("DISABLE_TIME_UPDATE", "TRUE",
                           [&] { return withWallClockAYearAhead(dir, [&] { return firmwareTest::startEmulatedDaemon(dir); }); });
        ASSERT_TRUE(peer->waitOpcode(DEV_ID, 60000)) << readFile(log());
        size_t from = peer->received().size();
        peer->sendMessage(COMM_STATE, {3});
        ASSERT_TRUE(peer->waitOpcode(ACK, 60000, nullptr, from)) << readFile(log());
    }
    std::string log() { return dir / "firmware.log"; }

    TempDir dir;
    pid_t pid = -1;
    std::unique_ptr<ctrlpeer::CtrlPeer> peer;
};

/*
 * The controller misses the card's answer to a link test (it does not
 * acknowledge it): the card sends it again after its acknowledgement wait of
 * a few seconds, and then answers the next link test.
 */
TEST_F(WallClockAheadSerial, AnUnacknowledgedPacketIsSentAgainAndTheLinkGoesOn)
{
    startCard({});
    peer->setAcknowledge(false);
    size_t from = peer->received().size();
    ASSERT_TRUE(peer->sendMessage(LINK_TEST)) << peer->sendError();
    ASSERT_TRUE(peer->waitOpcode(LINK_TEST_ANSWER, 60000, nullptr, from)) << readFile(log());
    peer->setAcknowledge(true);
    /* the same answer again, once the wait for its acknowledgement is over */
    auto answers = [&] {
        auto all = peer->received();
        size_t n = 0;
        for (size_t i = from; i < all.size(); i++)
            n += all[i].opcode == LINK_TEST_ANSWER;
        return n;
    };
    for (int i = 0; i < 1500 && answers() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(answers(), 2u) << readFile(log());
    from = peer->received().size();
    ASSERT_TRUE(peer->sendMessage(LINK_TEST)) << peer->sendError();
    EXPECT_TRUE(peer->waitOpcode(LINK_TEST_ANSWER, 60000, nullptr, from)) << readFile(log());
}

/* The controller never answers the card's frame type query: after its 30 s the card takes frame type 2. */
TEST_F(WallClockAheadSerial, AnUnansweredQueryTakesItsDefault)
{
    startCard({FRAME_TYPE_QUERY});
    ASSERT_TRUE(peer->waitOpcode(FRAME_TYPE_QUERY, 60000)) << readFile(log());
    EXPECT_TRUE(firmwareTest::waitForLogIn(log(), "TimedOut of  strataGetFrameType will default value!", 1, 60000))
        << readFile(log());
}

/* The LED manager on a card whose link is on the debug server. */
class WallClockAheadLed : public firmwareTest::FrameLedCard {
protected:
    pid_t startCard() override
    {
        return withWallClockAYearAhead(dir, [&] { return firmwareTest::startEmulatedDaemonOnNetwork(dir); });
    }
};

/* Red, blinking: the lines go from lit (10) to dark (11) and back, again and again. */
TEST_F(WallClockAheadLed, ABlinkingFrameLedKeepsBlinking)
{
    size_t from = peer.received().size();
    ASSERT_TRUE(peer.sendMessage(FRAME_LED, {0x80, 255, 5, 2}));
    ASSERT_TRUE(peer.waitOpcode(ACK, 60000, nullptr, from)) << readFile(log());
    for (int blink = 0; blink < 3; blink++) {
        SCOPED_TRACE("blink " + std::to_string(blink));
        ASSERT_EQ(awaitLines("10"), "10") << readFile(log());
        ASSERT_EQ(awaitLines("11"), "11") << readFile(log());
    }
}

/* Connects to 127.0.0.1:`port`, trying for up to 20 s; the socket, or -1. */
int connectWithin(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 1000; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, (sockaddr *)&address, sizeof address) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

/* What `fd` delivers within `milliseconds`, up to `length` bytes. */
Bytes receiveWithin(int fd, size_t length, int milliseconds)
{
    Bytes got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (got.size() < length) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                       .count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        uint8_t buffer[64];
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, length - got.size()), 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

/*
 * A client of card A's fifo port that the card has nothing to send gets the heart beat every few
 * seconds, before the wall clock steps back its year and after.
 */
TEST(WallClockAheadFifo, AnIdleClientGetsTheHeartBeatBeforeAndAfterTheWallClockStepsBack)
{
    SKIP_WITHOUT_PRIVATE_NAMESPACES();
    TempDir dir;
    std::string log = dir / "firmware.log";
    firmwareTest::makeCardRoot(dir, log, {"root/etc"});
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "fifoServer"});
    std::string stepBack = dir / "step-back";
    pid_t pid = withVariable("WALL_CLOCK_BACK_FILE", stepBack, [&] {
        return withWallClockAYearAhead(dir, [&] { return firmwareTest::startEmulatedDaemon(dir); });
    });
    ASSERT_TRUE(firmwareTest::waitForLogIn(log, "Starting service fifoServer", 1, 60000)) << readFile(log);
    int fd = connectWithin(6001);
    ASSERT_GE(fd, 0) << readFile(log);
    const Bytes beat = {0x00, 0xFF, 0x00, 0x01, 0x01};
    /* the server checks its clients at least every five seconds and beats after more than four idle ones */
    EXPECT_EQ(receiveWithin(fd, 5, 30000), beat) << readFile(log);
    std::ofstream(stepBack).close();
    /* one more beat may have left before the step: the one after it counts the idle time across the step */
    Bytes twoBeats = beat;
    twoBeats.insert(twoBeats.end(), beat.begin(), beat.end());
    EXPECT_EQ(receiveWithin(fd, 10, 60000), twoBeats) << readFile(log);
    close(fd);
    firmwareTest::stopDaemon(dir, pid);
}

/*
 * A card in remote mode whose QVS peer does not listen yet tries again every few seconds: it
 * connects soon after the peer starts listening.
 */
TEST(WallClockAheadQvs, ARemoteCardConnectsOnceItsPeerListens)
{
    SKIP_WITHOUT_PRIVATE_NAMESPACES();
    TempDir dir;
    std::string log = dir / "firmware.log";
    firmwareTest::makeCardRoot(dir, log, {"root/etc"});
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor"});
    std::ofstream(dir / "addresses") << "127.0.0.1\n";
    pid_t pid = withWallClockAYearAhead(
        dir, [&] { return firmwareTest::startDaemon(dir, {"-e", "-l", dir / "log4c", "-d", "0", "-r", dir / "addresses"}); });
    ASSERT_TRUE(firmwareTest::waitForLogIn(log, "establishSession failed for remote 127.0.0.1", 1, 60000))
        << readFile(log);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5113);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr *)&address, sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);
    /* it tries again every 5 s */
    pollfd p = {listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 30000), 1) << readFile(log);
    close(listener);
    firmwareTest::stopDaemon(dir, pid);
}

} // namespace
