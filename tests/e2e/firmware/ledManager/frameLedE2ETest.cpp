/*
 * The frame LED driven by the frame controller, on the real kvr-firmware with
 * the card emulator, in private IPC and network namespaces: the controller
 * peer (on the debug server's TCP port) sends the frame LED message (0x103B:
 * LED id, blink count, blink rate, colour); the card acknowledges it, the LED
 * manager takes it, the frame LED's two GPIO lines (148, 81) below the card
 * root follow the frame-LED table and the card reports the new behaviour to
 * the controller (CARD_STATUS 0x0009, bits 3-4). A video card answers the
 * controller's frame LED query (0x0008) with that same byte.
 */

#include <chrono>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "../FrameLedCard.h"
#include "ctrlPeer.h"

using firmwareTest::frameLedLines;
using firmwareTest::readFile;
using ctrlpeer::Packet;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint16_t FRAME_LED_QUERY = 0x0008, CARD_STATUS = 0x0009, FRAME_LED = 0x103B;

class FrameLedE2E : public firmwareTest::FrameLedCard {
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
        ASSERT_TRUE(peer.waitOpcode(ACK, 60000, nullptr, from));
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

/* A video card (slot C): it answers the controller's frame LED query itself. */
class FrameLedQueryE2E : public FrameLedE2E {
protected:
    FrameLedQueryE2E() { cardsimConf = "slot=2\ncardType=2\nframeType=2\n"; }

    /* The card's answer to one frame LED query (its one byte), or -1 when none came. */
    int query()
    {
        size_t from = peer.received().size();
        if (!peer.sendMessage(FRAME_LED_QUERY))
            return -1;
        /* the answer goes to the controller; the card's reports of changes go to the frame's report address */
        auto isAnswer = [](const Packet &p) {
            return p.opcode == CARD_STATUS && p.destination == ctrlpeer::CONTROLLER;
        };
        Packet answer;
        if (!peer.waitFor(isAnswer, 60000, &answer, from) || answer.data.size() != 1)
            return -1;
        return answer.data[0];
    }
};

/*
 * The controller asks for the frame LED (0x0008) and gets one byte whose bits
 * 3-4 say what the LED shows: 1 yellow, 2 red, 3 red in the lit half of a
 * blink, 0 any other colour. It is the byte the card reports on its own when
 * the LED changes (CARD_STATUS to the frame's report address).
 */
TEST_F(FrameLedQueryE2E, TheFrameLedQueryAnswersWhatTheLedShowsAsTheCardReportsIt)
{
    const struct {
        const char *name;
        Bytes message;       /* the frame LED message: virtual id, blink count, blink rate, colour */
        const char *lines;   /* GPIO 148, GPIO 81 while lit */
        uint8_t answer;      /* bits 3-4 as above; in the lit half for a blinking LED */
        const char *darkLines; /* a blinking LED's dark half, or null */
        uint8_t darkAnswer;
    } cases[] = {
        {"red, steady", {0x80, 0, 5, 2}, "10", 0x10, nullptr, 0},
        {"yellow, steady", {0x80, 0, 5, 3}, "00", 0x08, nullptr, 0},
        {"red, blinking", {0x80, 255, 5, 2}, "10", 0x18, "11", 0x10},
        /* black ranks below the card's own green of the same priority: the LED goes back to green */
        {"black asked, green shown", {0x80, 0, 5, 0}, "01", 0x00, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = peer.received().size();
        ASSERT_TRUE(peer.sendMessage(FRAME_LED, c.message));
        ASSERT_TRUE(peer.waitOpcode(ACK, 60000, nullptr, from));
        /* the card's report of the change (what it reported at start may come first) */
        EXPECT_TRUE(peer.waitFor(
            [&](const Packet &p) {
                return p.opcode == CARD_STATUS && p.destination == ctrlpeer::REPORTS && p.data == Bytes{c.answer};
            },
            20000, nullptr, from))
            << readFile(log());
        if (!c.darkLines) {
            EXPECT_EQ(awaitLines(c.lines), c.lines) << readFile(log());
            EXPECT_EQ(query(), c.answer);
            continue;
        }
        /*
         * A blinking LED: ask in both halves. The lines read before and after an
         * answer tell the half it was given in; an answer not of the LED's
         * colour fails at once, whichever half.
         */
        bool litSeen = false, darkSeen = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(litSeen && darkSeen) && std::chrono::steady_clock::now() < until) {
            std::string before = frameLedLines(dir);
            int answer = query();
            std::string after = frameLedLines(dir);
            ASSERT_TRUE(answer == c.answer || answer == c.darkAnswer) << "answer " << answer << " with lines " << after;
            if (before == after && after == c.lines && answer == c.answer)
                litSeen = true;
            if (before == after && after == c.darkLines && answer == c.darkAnswer)
                darkSeen = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        EXPECT_TRUE(litSeen) << "no answer " << (int)c.answer << " in the lit half";
        EXPECT_TRUE(darkSeen) << "no answer " << (int)c.darkAnswer << " in the dark half";
    }
}

/*
 * A card in slot A shows its status indication on its video input LEDs (DPS-FPGA 0x70-0x72): a
 * live update that the QVS application announces (set-device register 1 of device 30 = 1) lights
 * them, and they stay lit while the LED manager goes on driving its LEDs, until the update ends.
 */
TEST_F(FrameLedE2E, ALiveUpdateKeepsTheVideoInputLedsOfACardInSlotALitUntilItEnds)
{
    const std::string on = "platformVideoInputLedFpgaCtrl video input leds change to On";
    const std::string off = "platformVideoInputLedFpgaCtrl video input leds change to Off";
    ASSERT_EQ(firmwareTest::runQvsPeer("setdevice 0xFF 30 1 1", dir / "peer.out", false), 0) << readFile(dir / "peer.out");
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), on, 1, 60000)) << readFile(log());
    /*
     * The LED manager drives its LEDs in table order at each step: once the frame LED has shown
     * two colours asked for after the LEDs were lit, a whole step has gone by since.
     */
    const struct {
        Bytes message;
        const char *lines;
    } steps[] = {{{0x80, 0, 5, 2}, "10"}, {{0x80, 0, 5, 3}, "00"}};
    for (const auto &step : steps) {
        size_t from = peer.received().size();
        ASSERT_TRUE(peer.sendMessage(FRAME_LED, step.message));
        ASSERT_TRUE(peer.waitOpcode(ACK, 60000, nullptr, from));
        ASSERT_EQ(awaitLines(step.lines), step.lines) << readFile(log());
    }
    std::string text = readFile(log());
    EXPECT_EQ(text.find(off, text.find(on)), std::string::npos) << text;
    /* the last write of the first register: lit (bit 0 clear) */
    std::istringstream writes(readFile(dir / "root/var/log/fpga-writes.log"));
    std::string line, last;
    while (std::getline(writes, line))
        if (line.rfind("1 0x0070 ", 0) == 0)
            last = line;
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(std::stoul(last.substr(last.rfind(' ') + 1), nullptr, 16) & 1, 0u) << last;
    /* the update's end puts them out */
    size_t offBefore = firmwareTest::logCount(log(), off);
    ASSERT_EQ(firmwareTest::runQvsPeer("setdevice 0xFF 30 1 0", dir / "peer.out", false), 0) << readFile(dir / "peer.out");
    EXPECT_TRUE(firmwareTest::waitForLogIn(log(), off, offBefore + 1, 60000)) << readFile(log());
}

} // namespace
