/*
 * Checks the LM77 temperature handler, both through deviceManagerAccess and by direct calls.
 * cardsimSetSensorText writes text into a sensor file below the card root. The handler turns that
 * text into a signed 16-bit value in tenths of a degree, or returns 3 and logs the path. An
 * unknown command returns 4. Further tests cover asynchronous access with and without a callback,
 * deleting and recreating the handler state, and concurrent readers.
 */
#include "deviceManager/i2c/temperature/lm77/lm77.h"

#include "hal/hal.h"

#include <atomic>
#include <fstream>
#include <unistd.h>
#include <thread>

#include "../../../deviceTestSupport.h"

namespace {

class Lm77Test : public CardFixture {};

// The sensor file of DEVICE_I2C_TEMP1, as listed in the device table.
const char *const TEMP1 = "/sys/class/i2c-adapter/i2c-2/2-0048/temp1_input";

// `tenths` is compared only when `result` is 0; for a failure, the test checks the log line
// instead.
struct TemperatureCase {
    const char *text;
    uint32_t result;
    int16_t tenths;
};

// The text holds thousandths of a degree, divided by 100 with truncation toward zero: "45250"
// gives 452, "99" gives 0 and "-40999" gives -409. Any result outside int16_t must fail: "3276799"
// gives 32767, but "3276800" fails.
const TemperatureCase temperatureCases[] = {
    {"45250", 0, 452},
    {"-5000", 0, -50},
    {"0", 0, 0},
    {"99", 0, 0},
    {"125000", 0, 1250},
    {"-40999", 0, -409},
    {"3276799", 0, 32767},
    {"-3276800", 0, -32768},
    {"3276800", 3, 0},     // beyond 16 bits: a failed read, not -3276.8 degrees
    {"-3276900", 3, 0},
    {"9999999999", 3, 0},
    {"abc", 3, 0},  // no number: a failed read, not 0 degrees
    {"", 3, 0},
};

TEST_F(Lm77Test, ReadsTenthsOfADegreeFromTheSensorFile)
{
    for (const TemperatureCase &c : temperatureCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        log.clear();
        ASSERT_EQ(cardsimSetSensorText(TEMP1, c.text), 0);
        // Sentinel value; only a successful read is expected to overwrite it.
        int16_t value = 0x5555;
        EXPECT_EQ(deviceManagerAccess(LM77_READ, DEVICE_I2C_TEMP1, 0, 0, 1, &value), c.result);
        if (c.result == 0) {
            EXPECT_EQ(value, c.tenths);
        } else {
            EXPECT_EQ(log.count(std::string("LM77: Fail to read the device ") + TEMP1), 1);
        }
    }
}

TEST_F(Lm77Test, MissingFileAndOtherCommandsFail)
{
    // halPath maps the device path into the card root; removing the file makes the read fail.
    unlink(halPath(TEMP1).c_str());
    int16_t value = 0x5555;
    EXPECT_EQ(deviceManagerAccess(LM77_READ, DEVICE_I2C_TEMP1, 0, 0, 1, &value), 3u);
    // A failed read leaves the caller's value untouched.
    EXPECT_EQ(value, 0x5555);
    EXPECT_EQ(log.count(std::string("LM77: Fail to read the device ") + TEMP1 + "\n"), 1);

    // Command 1 is not LM77_READ, so the handler refuses it with 4 and logs the command number.
    EXPECT_EQ(deviceManagerAccess(1, DEVICE_I2C_TEMP2, 0, 0, 1, &value), 4u);
    EXPECT_EQ(log.count("LM77: Invalid command 1\n"), 1);
    // The other sensors are unaffected.
    EXPECT_EQ(deviceManagerAccess(LM77_READ, DEVICE_CPU_TEMP, 0, 0, 1, &value), 0u);
    EXPECT_EQ(value, 525);
}

/* An access with a callback calls it with the read's result and returns that same result. */
TEST_F(Lm77Test, AsynchronousAccessCallsBackAndReturnsTheResult)
{
    // The sensor file of DEVICE_I2C_TEMP2, the device that each case reads.
    const char *const TEMP2 = "/sys/class/i2c-adapter/i2c-2/2-0049/temp1_input";
    const struct {
        const char *name;
        uint32_t command;
        bool fileThere;
        uint32_t result;
        int16_t value;
    } cases[] = {
        {"read", LM77_READ, true, 0, 470},
        {"write", 1, true, 4, 0},
        {"read of a missing file", LM77_READ, false, 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fileThere)
            ASSERT_EQ(cardsimSetSensorText(TEMP2, "47000"), 0);
        else
            unlink(halPath(TEMP2).c_str());
        Completions done;
        Completions::Entry *entry = done.entry();
        int16_t value = 0;
        // The value returned equals the status passed to the callback. The write and missing-file
        // cases leave the value at 0.
        EXPECT_EQ(deviceManagerAccessAsync(c.command, DEVICE_I2C_TEMP2, 0, 0, 1, &value, entry, Completions::callback),
                  c.result);
        ASSERT_TRUE(done.wait(1));
        EXPECT_EQ(entry->calls, 1);
        EXPECT_EQ(entry->status, c.result);
        EXPECT_EQ(value, c.value);
        // Without a callback the result comes back the same way.
        EXPECT_EQ(deviceManagerAccessAsync(c.command, DEVICE_I2C_TEMP2, 0, 0, 1, &value, nullptr, nullptr), c.result);
    }
}

TEST_F(Lm77Test, CreateAndDeleteManageTheState)
{
    deviceObject *sensor = deviceManagerGetDevice(DEVICE_I2C_TEMP1);
    ASSERT_NE(sensor->handlerState, nullptr);
    // The first delete frees the state; a second delete finds none, returns 3 and logs the invalid
    // state once.
    EXPECT_EQ(deleteLm77Handler(sensor), 0u);
    EXPECT_EQ(sensor->handlerState, nullptr);
    EXPECT_EQ(deleteLm77Handler(sensor), 3u);
    EXPECT_EQ(log.count(" invalid state exception."), 1);
    int16_t value;
    // With no state, a direct read fails with 3 instead of touching the file.
    EXPECT_EQ(lm77Read(sensor, LM77_READ, 0, 0, 1, &value), 3u);
    // Recreating the handler restores the state and the initialised flag, and the same file then
    // reads as 452 again.
    EXPECT_EQ(createLm77Handler(sensor, DEVICE_I2C_TEMP1), 0u);
    EXPECT_EQ(sensor->initialised, 1u);
    EXPECT_EQ(lm77Read(sensor, LM77_READ, 0, 0, 1, &value), 0u);
    EXPECT_EQ(value, 452);
}

TEST_F(Lm77Test, ConcurrentReadersAllSeeTheValue)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Four threads make 50 reads each; any non-zero result, or any value other than 452, counts as
    // wrong.
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&wrong] {
            for (int n = 0; n < 50; n++) {
                int16_t value = 0;
                if (deviceManagerAccess(LM77_READ, DEVICE_I2C_TEMP1, 0, 0, 1, &value) != 0 || value != 452)
                    wrong++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
