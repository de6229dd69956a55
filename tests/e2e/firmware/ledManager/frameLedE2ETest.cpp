/*
 * The frame LED driven by the frame controller, on the real kvr-firmware with
 * the card emulator, in private IPC and network namespaces: the controller
 * peer (on the debug server's TCP port) sends the frame LED message (0x103B:
 * LED id, blink count, blink rate, colour); the card acknowledges it, the LED
 * manager takes it, the frame LED's two GPIO lines (148, 81) below the card
 * root follow the frame-LED table and the card reports the new behaviour to
 * the controller (CARD_STATUS 0x0009, bits 3-4).
 */

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "../DaemonTestSupport.h"
#include "ctrlPeer.h"

using firmwareTest::readFile;
using ctrlpeer::Packet;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint16_t DEBUG_SERVER_PORT = 5100;
constexpr uint16_t ACK = 0x0000, CARD_STATUS = 0x0009, COMM_STATE = 0x000C, DEV_ID = 0x0013, FRAME_LED = 0x103B;

/* The level of a GPIO line below the card root: '0', '1', or '?' when its file cannot be read. */
char gpioLevel(const TempDir &dir, int line)
{
    std::string text = readFile(dir / ("root/sys/class/gpio/gpio" + std::to_string(line) + "/value"));
    return text.empty() ? '?' : text[0];
}

/* GPIO 148 then GPIO 81, as two characters. */
std::string frameLedLines(const TempDir &dir)
{
    return std::string(1, gpioLevel(dir, 148)) + gpioLevel(dir, 81);
}

class FrameLedE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log(), {"root/etc"});
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "ledManager", "strata"});
        pid = firmwareTest::startEmulatedDaemonOnNetwork(dir);
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "using socket in debug mode", 1, 20000)) << readFile(log());
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Starting service ledManager", 1, 20000)) << readFile(log());
        ASSERT_TRUE(peer.connectTcp(DEBUG_SERVER_PORT, 20000));
        ASSERT_TRUE(peer.waitOpcode(DEV_ID, 20000)) << readFile(log());
        size_t from = peer.received().size();
        peer.sendMessage(COMM_STATE, {3});
        ASSERT_TRUE(peer.waitOpcode(ACK, 20000, nullptr, from));
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    std::string log() { return dir / "firmware.log"; }

    /* Waits until the frame LED's lines show `lines`; what they showed last. */
    std::string awaitLines(const std::string &lines)
    {
        std::string now = frameLedLines(dir);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (now != lines && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = frameLedLines(dir);
        }
        return now;
    }

    TempDir dir;
    pid_t pid = -1;
    ctrlpeer::CtrlPeer peer;
};

TEST_F(FrameLedE2E, TheControllersFrameLedMessageDrivesTheFrameLed)
{
    const struct {
        const char *name;
        Bytes message;       /* LED id (bit 7: virtual id of the frame LED), blink count, blink rate, colour */
        uint8_t cardStatus;  /* bits 3-4: 1 yellow, 2 red, 3 red blinking */
        const char *lines;   /* GPIO 148, GPIO 81 */
        const char *blinkOff; /* the lines in the dark half of a blink, or null for a steady colour */
    } cases[] = {
        /* the frame LED's own id, without the virtual bit */
        {"green, steady, legacy id 3", {3, 0, 5, 1}, 0x00, "01", nullptr},
        /* a second client of equal priority: the colour and state of higher rank wins */
        {"red, steady", {0x80, 0, 5, 2}, 0x10, "10", nullptr},
        {"yellow, steady", {0x80, 0, 5, 3}, 0x08, "00", nullptr},
        {"red, blinking", {0x80, 255, 5, 2}, 0x18, "10", "11"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = peer.received().size();
        ASSERT_TRUE(peer.sendMessage(FRAME_LED, c.message));
        ASSERT_TRUE(peer.waitOpcode(ACK, 20000, nullptr, from));
        Packet status;
        EXPECT_TRUE(peer.waitFor([&](const Packet &p) { return p.opcode == CARD_STATUS && p.data == Bytes{c.cardStatus}; },
                                 5000, &status, from))
            << readFile(log());
        EXPECT_EQ(awaitLines(c.lines), c.lines) << readFile(log());
        if (c.blinkOff) {
            EXPECT_EQ(awaitLines(c.blinkOff), c.blinkOff);
        }
    }
    std::string text = readFile(log());
    EXPECT_EQ(text.find("enable pcode of length"), std::string::npos) << text;
    EXPECT_NE(text.find("LED Ctrl: Received an Enable LED pcode with Virtual id 128 (0x80)."), std::string::npos);
    EXPECT_NE(text.find("LED Ctrl: Received an Enable LED pcode with Legacy id 3."), std::string::npos);
}

} // namespace
