/*
 * One card, one daemon. A second kvr-firmware started on a card where one
 * runs must leave the running one alone: it zeroed the shared memory under it
 * and took pcodes off its queue, so QVS lost them. A daemon started while the
 * one before it goes down (a restart) takes over once it is gone, and a
 * daemon that was killed leaves the card free at once.
 */

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../DaemonTestSupport.h"

using firmwareTest::readFile;
using firmwareTest::waitExit;

namespace {

/* A daemon of the card root "root" of `card`, with its own directory for its log and output. */
class Daemon {
public:
    explicit Daemon(const TempDir &card) : card_(card)
    {
        mkdir((dir_ / "log4c").c_str(), 0755);
        firmwareTest::writeLog4crc(dir_ / "log4c", log());
    }
    ~Daemon() { firmwareTest::killDaemon(pid_); }
    void start() { pid_ = firmwareTest::startDaemon(dir_, {"-e", "-l", dir_ / "log4c", "-d", "0"}, true, false, card_ / "root"); }
    /* Its exit status, or -1 when it did not end in time. */
    int wait(int milliseconds) { return waitExit(pid_, milliseconds); }
    void signal(int sig) { kill(pid_, sig); }
    void kill9() { firmwareTest::killDaemon(pid_); }
    bool waitForLog(const std::string &needle, int milliseconds = 60000)
    {
        return firmwareTest::waitForLogIn(log(), needle, 1, milliseconds);
    }
    std::string log() const { return dir_ / "firmware.log"; }
    std::string err() const { return readFile(dir_ / "stderr"); }
    std::string out() const { return readFile(dir_ / "stdout"); }

private:
    const TempDir &card_;
    TempDir dir_;
    pid_t pid_ = -1;
};

class SecondStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(card, card / "unused.log");
        firmwareTest::writeConfiguration(card, {"pcodeProcessor"});
        /* One input-card region at 0x200. */
        const uint8_t header[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0x01, 0, 0, 0, 0, 0, 0, 0, 0, 22, 0, 0, 0x02, 0x00, 0, 0};
        std::ofstream(card / "root/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
            .write((const char *)header, sizeof header);
    }
    /* The QVS peer on the local link; its output. */
    std::string peer(const std::string &arguments)
    {
        EXPECT_EQ(firmwareTest::runQvsPeer(arguments, card / "peer.out", false), 0) << readFile(card / "peer.out");
        return readFile(card / "peer.out");
    }
    std::string runner() const { return card / "root/var/run/ulmfirmware"; }
    TempDir card;
};

const char REGION[] = "00 00 00 01 00 00 ca fe 00 00 00 16\n";

TEST_F(SecondStart, IsRefusedAndTheRunningDaemonKeepsItsSharedMemoryAndEveryPcode)
{
    Daemon first(card);
    first.start();
    ASSERT_TRUE(first.waitForLog("Starting service pcodeProcessor")) << first.err();
    ASSERT_EQ(peer("read 0x200 12"), REGION);

    Daemon second(card);
    second.start();
    EXPECT_EQ(second.wait(30000), 1) << "the second daemon runs beside the first";
    EXPECT_EQ(second.err(), "kvr-firmware: another kvr-firmware runs on this card (it holds " + runner() +
                                "): waiting up to 10 s for it to end\n"
                                "kvr-firmware: not started: another kvr-firmware runs on this card (it holds " +
                                runner() + ")\n");
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(readFile(second.log()), "");

    std::string pcodes;
    for (int id = 1; id <= 12; id++)
        pcodes += " pcode 50 " + std::to_string(id);
    peer(pcodes);
    for (int id = 1; id <= 12; id++)
        EXPECT_TRUE(first.waitForLog("Invalid Pcode received: class=5, id=" + std::to_string(id) + "\n", 60000))
            << "pcode " << id << " did not reach the running daemon";
    EXPECT_EQ(peer("read 0x200 12"), REGION);

    first.signal(SIGINT);
    EXPECT_EQ(first.wait(15000), 0);
}

TEST_F(SecondStart, StartedWhileTheDaemonStopsItRunsOnceThatOneIsGone)
{
    Daemon first(card);
    first.start();
    ASSERT_TRUE(first.waitForLog("Starting service pcodeProcessor")) << first.err();

    /* The stop takes more than the second it pauses the services for: the next start finds the card taken. */
    first.signal(SIGINT);
    Daemon next(card);
    next.start();
    EXPECT_EQ(first.wait(15000), 0);
    ASSERT_TRUE(next.waitForLog("Starting service pcodeProcessor")) << next.err();
    EXPECT_EQ(next.err(), "kvr-firmware: another kvr-firmware runs on this card (it holds " + runner() +
                              "): waiting up to 10 s for it to end\n");
    EXPECT_EQ(peer("read 0x200 12"), REGION);
    peer("pcode 50 7");
    EXPECT_TRUE(next.waitForLog("Invalid Pcode received: class=5, id=7\n"));

    /* A daemon that was killed holds nothing: the next start runs at once. */
    next.kill9();
    Daemon after(card);
    after.start();
    ASSERT_TRUE(after.waitForLog("Starting service pcodeProcessor")) << after.err();
    EXPECT_EQ(after.err(), "");
    after.signal(SIGINT);
    EXPECT_EQ(after.wait(15000), 0);
}

} // namespace
