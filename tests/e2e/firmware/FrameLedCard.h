#pragma once

/*
 * A card whose frame LED a frame controller drives: the real kvr-firmware on
 * the card emulator with the LED manager and the link on the debug server's
 * TCP port, the controller peer connected and the link at state 3. The frame
 * LED's two GPIO lines (148, 81) are read below the card root.
 */

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "DaemonTestSupport.h"
#include "ctrlPeer.h"

namespace firmwareTest {

/* GPIO 148 then GPIO 81, as two characters: '0', '1', or '?' for a line whose file cannot be read. */
inline std::string frameLedLines(const TempDir &dir)
{
    std::string lines;
    for (int line : {148, 81}) {
        std::string text = readFile(dir / ("root/sys/class/gpio/gpio" + std::to_string(line) + "/value"));
        lines += text.empty() ? '?' : text[0];
    }
    return lines;
}

class FrameLedCard : public ::testing::Test {
protected:
    static constexpr uint16_t DEBUG_SERVER_PORT = 5100, ACK = 0x0000, COMM_STATE = 0x000C, DEV_ID = 0x0013;

    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        makeCardRoot(dir, log(), {"root/etc"});
        writeConfiguration(dir, {"pcodeProcessor", "ledManager", "strata"});
        if (cardsimConf)
            std::ofstream(dir / "root/etc/cardsim.conf") << cardsimConf;
        pid = startCard();
        ASSERT_TRUE(waitForLogIn(log(), "using socket in debug mode", 1, 60000)) << readFile(log());
        ASSERT_TRUE(waitForLogIn(log(), "Starting service ledManager", 1, 60000)) << readFile(log());
        ASSERT_TRUE(peer.connectTcp(DEBUG_SERVER_PORT, 60000));
        ASSERT_TRUE(peer.waitOpcode(DEV_ID, 60000)) << readFile(log());
        size_t from = peer.received().size();
        peer.sendMessage(COMM_STATE, {3});
        ASSERT_TRUE(peer.waitOpcode(ACK, 60000, nullptr, from));
    }
    void TearDown() override { stopDaemon(dir, pid); }
    std::string log() { return dir / "firmware.log"; }

    /* How the daemon is started (on its private network). */
    virtual pid_t startCard() { return startEmulatedDaemonOnNetwork(dir); }

    /* Waits up to 30 s until the frame LED's lines show `lines`; what they showed last. */
    std::string awaitLines(const std::string &lines)
    {
        std::string now = frameLedLines(dir);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (now != lines && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = frameLedLines(dir);
        }
        return now;
    }

    TempDir dir;
    pid_t pid = -1;
    ctrlpeer::CtrlPeer peer;
    const char *cardsimConf = nullptr; /* the card emulator's settings; null: a card in slot A */
};

} // namespace firmwareTest
