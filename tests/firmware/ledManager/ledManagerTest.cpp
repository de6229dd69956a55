/*
 * Tests the LED manager through its request entry, its enable and disable pcode handlers, its
 * blink step and its service thread, reading results back from the LED table, the GPIO lines and
 * the log. Each test starts from the fixture: KVR_ROOT points at a fresh temporary directory, four
 * GPIO lines are cleared, the service is initialised and the strata link that frame-LED reports go
 * through is registered. Table-driven tests call ledManagerReset before each case, so that client
 * lists from one case do not reach the next.
 */
#include "ledManager/ledManager.h"

#include "cardsim/cardsim.h"
#include "platform/platform.h"
#include "serviceManager/serviceManager.h"
#include "strata/strata.h"

#include <chrono>
#include <cstdlib>
#include <semaphore.h>
#include <thread>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../main/FirmwareTestSupport.h"

// Declared here so the tests can initialise the service and run its thread entry themselves.
extern serviceDescriptor ledManagerService;

using firmwareTest::TestLog;

namespace {

class LedManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestLog::instance();
        // The overwrite flag is 1, so each test gets its own directory even if KVR_ROOT is already
        // set; TearDown unsets it so it does not reach later tests.
        setenv("KVR_ROOT", root.path().c_str(), 1);
        for (int line : {81, 148, 174, 175})
            cardsimGpioSet(line, 0);
        initService(&ledManagerService);
        /* The frame-controller link lends the platform its sender, as the strata service does at init. */
        platformRegisterStrataLink(strataGetCardId, strataSrvSendMessage);
    }
    void TearDown() override { unsetenv("KVR_ROOT"); }
    // Value-initialised first, so any field not set here is zero; blinkCount defaults to 0, which
    // means no blinking.
    static ledControlRequest request(uint32_t led, uint32_t caller, uint32_t enable, uint32_t colour, uint32_t state,
                                     uint32_t priority, uint8_t blink = 0)
    {
        ledControlRequest r = ledControlRequest();
        r.ledId = led;
        r.callerId = caller;
        r.enable = enable;
        r.colour = colour;
        r.state = state;
        r.priority = priority;
        r.blinkCount = blink;
        return r;
    }
    // A failed lookup is recorded as a test failure, but a zeroed LED is still returned so the
    // caller's checks go on.
    static ledManagerLed_t led(uint32_t id)
    {
        ledManagerLed_t out = ledManagerLed_t();
        EXPECT_EQ(ledManagerGetLed(id, &out), 0);
        return out;
    }
    // Constructed before SetUp runs and kept for the whole test, so the path given to KVR_ROOT
    // stays valid.
    TempDir root;
};

// The requests are sent in order, then the enabled flag, colour and state of ledId are compared.
struct ArbitrationCase {
    const char *name;
    std::vector<ledControlRequest> requests;
    uint32_t ledId;
    uint8_t enabled;
    uint8_t colour;
    uint32_t state;
};

TEST_F(LedManager, ChoosesTheControllingClient)
{
    auto r = [](uint32_t l, uint32_t c, uint32_t e, uint32_t col, uint32_t s, uint32_t p, uint8_t b = 0) {
        return request(l, c, e, col, s, p, b);
    };
    // Worked case "release hands back to the next": client 1 asks for colour 1 at priority 5,
    // client 2 takes the LED with colour 2 at priority 9, client 2 releases it with enable 0, and
    // the LED shows client 1's colour 1 again.
    const ArbitrationCase cases[] = {
        {"higher priority wins", {r(2, 1, 1, 1, 0, 5), r(2, 2, 1, 2, 0, 9)}, 2, 1, 2, 0},
        {"lower priority does not take over", {r(2, 2, 1, 2, 0, 9), r(2, 1, 1, 1, 0, 5)}, 2, 1, 2, 0},
        {"release hands back to the next", {r(2, 1, 1, 1, 0, 5), r(2, 2, 1, 2, 0, 9), r(2, 2, 0, 0, 1, 0)}, 2, 1, 1, 0},
        {"frame LED: colour and state decide equal priorities",
         {r(3, 1, 1, 2, 0, 20), r(3, 2, 1, 3, 2, 20, 255)}, 3, 1, 3, 2},
        {"frame LED: in either order", {r(3, 2, 1, 3, 2, 20, 255), r(3, 1, 1, 2, 0, 20)}, 3, 1, 3, 2},
        {"all released", {r(2, 1, 1, 1, 0, 5), r(2, 1, 0, 0, 1, 0)}, 2, 0, 0, 1},
        /* A released first client must not keep an enabled client of equal priority from the LED. */
        {"released client of equal priority",
         {r(2, 1, 1, 1, 0, 0), r(2, 1, 0, 0, 1, 0), r(2, 2, 1, 2, 0, 0), r(2, 3, 0, 0, 1, 0)}, 2, 1, 2, 0},
        /* An LED id the table does not hold is a client of the table's first LED, the frame LED. */
        {"unknown LED drives LED 0", {r(3, 1, 1, 1, 0, 20), r(7, 2, 1, 2, 2, 99, 255)}, 3, 1, 2, 2},
        {"unknown LED released hands LED 0 back", {r(3, 1, 1, 1, 0, 20), r(7, 2, 1, 2, 2, 99, 255), r(0, 2, 0, 0, 1, 0)},
         3, 1, 1, 0},
        {"unknown LED leaves LED 2 alone", {r(2, 1, 1, 1, 0, 5), r(9, 2, 1, 2, 0, 99)}, 2, 1, 1, 0},
    };
    for (const ArbitrationCase &c : cases) {
        SCOPED_TRACE(c.name);
        ledManagerReset();
        for (const ledControlRequest &one : c.requests)
            ledManager_LedControlRequest(nullptr, &one);
        ledManagerLed_t got = led(c.ledId);
        EXPECT_EQ(got.enabled, c.enabled);
        EXPECT_EQ(got.colour, c.colour);
        EXPECT_EQ(got.state, c.state);
    }
}

TEST_F(LedManager, AnUnknownLedIdIsLoggedAndDrivesTheFrameLed)
{
    ledManagerReset();
    size_t mark = TestLog::instance().mark();
    // LED id 6 is not in the table; caller 4 asks for colour 2, steady, at priority 20.
    ledControlRequest r = request(6, 4, 1, 2, 0, 20);
    ledManager_LedControlRequest(log4c_category_get("ulm.test"), &r);
    std::string log = TestLog::instance().since(mark);
    EXPECT_NE(log.find("ledManager_LedControlRequest: LED Ctrl Req: Did not find the Led id in the list. Defaulting to 0."),
              std::string::npos)
        << log;
    // The log names the requested id 6 together with the index it fell back to.
    EXPECT_NE(log.find("Led Id 6 (index 0) amountOfClients 1"), std::string::npos) << log;
    /* the frame LED's change reaches the controller as for any request of LED 3: red, steady */
    EXPECT_NE(log.find("type 0 address 0x00 opcode 0x0009 length 1 data [10]"), std::string::npos) << log;
    EXPECT_EQ(led(3).colour, 2);
    EXPECT_EQ(led(3).state, (uint32_t)LED_STATE_ON);
}

TEST_F(LedManager, AnEleventhClientIsRefused)
{
    size_t mark = TestLog::instance().mark();
    // Each caller's priority equals its id. All eleven ask for colour 1, so the colour check only
    // shows that the LED keeps what the first ten clients set.
    for (uint32_t caller = 1; caller <= 11; caller++) {
        ledControlRequest r = request(2, caller, 1, 1, 0, caller);
        ledManager_LedControlRequest(log4c_category_get("ulm.test"), &r);
    }
    EXPECT_NE(TestLog::instance().since(mark).find("LED Ctrl Req: Error too many Clients trying to control the led index 1 (LED id 2)."),
              std::string::npos);
    EXPECT_EQ(led(2).colour, 1);
}

// Byte 1 carries the pcode id. The enable form is 12 bytes long with LED id, blink, rate and
// colour; every other id gets the 8-byte form, which carries only the LED id.
std::vector<uint8_t> ledPcode(uint8_t id, uint8_t ledId, uint8_t blink, uint8_t rate, uint8_t colour)
{
    if (id == LED_MANAGER_PCODE_ENABLE)
        return {10, id, 0, 8, 4, ledId, blink, rate, colour, 0, 0, 0};
    return {10, id, 0, 4, 4, ledId, 0, 0};
}

TEST_F(LedManager, PcodesEnableAndDisable)
{
    const struct {
        const char *name;
        std::vector<uint8_t> pcode;
        uint32_t ledId;
        uint8_t enabled, colour;
        uint32_t state;
    } cases[] = {
        {"legacy enable", ledPcode(4, 2, 0, 0, 2), 2, 1, 2, 0},
        {"legacy enable blinking", ledPcode(4, 2, 255, 5, 1), 2, 1, 1, 2},
        {"legacy id not in the table", ledPcode(4, 9, 0, 0, 2), 2, 1, 3, 0},
        {"virtual id drives the frame LED", ledPcode(4, 0x85, 255, 3, 2), 3, 1, 2, 2},
        {"disable", ledPcode(5, 0x85, 0, 0, 0), 3, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ledManagerReset();
        // The disable case first enables the same virtual id, so the disable has a client to
        // release on LED 3.
        if (c.pcode[1] == LED_MANAGER_PCODE_DISABLE) {
            std::vector<uint8_t> enable = ledPcode(4, 0x85, 255, 3, 2);
            enableLedHandler(enable.data(), (uint32_t)enable.size());
            disableLedHandler(c.pcode.data(), (uint32_t)c.pcode.size());
        } else {
            enableLedHandler(c.pcode.data(), (uint32_t)c.pcode.size());
        }
        ledManagerLed_t got = led(c.ledId);
        EXPECT_EQ(got.enabled, c.enabled);
        EXPECT_EQ(got.colour, c.colour);
        EXPECT_EQ(got.state, c.state);
    }
    /* Other lengths are ignored. */
    ledManagerReset();
    std::vector<uint8_t> shortPcode = ledPcode(4, 2, 0, 0, 2);
    // The 12-byte enable pcode is passed with length 9; it is ignored, so LED 2 keeps the colour 3
    // it has after a reset.
    enableLedHandler(shortPcode.data(), 9);
    EXPECT_EQ(led(2).colour, 3);
}

TEST_F(LedManager, BlinkingTogglesTheFrameLedLines)
{
    // Turns on red blinking; the checks that follow expect a blink count of 255 and a rate of 5.
    platformSetStrataLedBlinkRed(nullptr, 1);
    ledManagerLed_t frame = led(3);
    EXPECT_EQ(frame.blinkCount, 255);
    EXPECT_EQ(frame.blinkRate, 5);
    EXPECT_EQ(frame.state, (uint32_t)LED_STATE_ON_BLINK);
    /* state, GPIO 148, GPIO 81 after each step */
    const int expected[][3] = {{3, 1, 1}, {2, 1, 0}, {3, 1, 1}};
    for (const auto &step : expected) {
        ledManagerBlinkStep();
        EXPECT_EQ(led(3).state, (uint32_t)step[0]);
        EXPECT_EQ(cardsimGpioGet(148), step[1]);
        EXPECT_EQ(cardsimGpioGet(81), step[2]);
    }
}

TEST_F(LedManager, FrameLedChangesAreReportedToTheController)
{
    const struct {
        uint32_t colour;
        uint8_t blink;
        const char *byte;
    } cases[] = {{2, 255, "[18]"}, {2, 0, "[10]"}, {3, 0, "[08]"}, {1, 0, "[00]"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.byte);
        ledManagerReset();
        size_t mark = TestLog::instance().mark();
        platformLedControlRequest(log4c_category_get("ulm.test"), 1, 3, c.colour, 0, c.blink, 5);
        EXPECT_NE(TestLog::instance().since(mark).find(std::string("type 0 address 0x00 opcode 0x0009 length 1 data ") + c.byte),
                  std::string::npos);
    }
}

} // namespace

namespace {

TEST_F(LedManager, TheServiceBlinksEvery500ms)
{
    serviceDescriptor &service = ledManagerService;
    // The semaphore starts at 0, so the thread can be woken on purpose when the test ends it.
    sem_init(&service.semaphore, 0, 0);
    service.state = SERVICE_STATE_RUN;
    platformSetStrataLedBlinkRed(nullptr, 1);
    auto begin = std::chrono::steady_clock::now();
    std::thread thread([&service] { service.threadEntry(&service); });
    /* Every change as it is seen, until the second step (or a generous limit under load). */
    std::vector<uint32_t> states;
    std::vector<std::chrono::steady_clock::duration> seenAt;
    // The test polls every 5 ms and records only state changes, stopping after three distinct
    // states or after 20 seconds.
    while (states.size() < 3 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(20)) {
        uint32_t state = led(3).state;
        if (states.empty() || states.back() != state) {
            states.push_back(state);
            seenAt.push_back(std::chrono::steady_clock::now() - begin);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // TERMINATE is set before the post so the woken thread sees it; join comes before sem_destroy
    // because the thread still uses the semaphore until it returns.
    service.state = SERVICE_STATE_TERMINATE;
    sem_post(&service.semaphore);
    thread.join();
    sem_destroy(&service.semaphore);
    /* OnBlink at first, then two 500 ms steps: a change is seen no earlier than it happens. */
    ASSERT_EQ(states, (std::vector<uint32_t>{2, 3, 2}));
    // The recorded times are only lower bounds, because polling sees each change at or after the
    // moment it happens.
    EXPECT_GE(seenAt[1], std::chrono::milliseconds(500));
    EXPECT_GE(seenAt[2], std::chrono::milliseconds(1000));
}

} // namespace
