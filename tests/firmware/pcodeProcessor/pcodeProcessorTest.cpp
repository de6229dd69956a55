/*
 * Drives the pcode decoder service end to end. Each test builds a pcode as a 4-byte header (class
 * code, id, big-endian data length) followed by the data, and hands it to pcodeProcessor as a
 * producer would. What the registered handlers and set-device listeners received is read back, in
 * order, from the shared Recorder. The fixture brings up the real service through serviceManager
 * under a private card root. Producers that must block run on their own threads and are detected
 * by probing the firmware mutex they hold while waiting. Refusals and drops are checked through
 * lines in the shared test log, read from a mark taken before the sends.
 */
#include "pcodeProcessor/pcodeProcessor.h"

#include "configManager/configManager.h"
#include "serviceManager/serviceManager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "../main/FirmwareTestSupport.h"

using firmwareTest::TestLog;

namespace {

/* Every handler and listener call, in the order the decoder made them. */
struct Recorder {
    // Guards `calls`: handlers run on the decoder's thread while the test thread waits and takes.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;

    void add(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
        changed.notify_all();
    }
    // Waits up to 3 s until at least `count` calls are held in total, counting any not yet taken;
    // false on timeout.
    bool waitForCount(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(3), [&] { return calls.size() >= count; });
    }
    // Hands over the calls so far and leaves the list empty, so the next waitForCount counts from
    // zero.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};
// One recorder for the whole process: prepare() empties it before each test, so calls from an
// earlier test are never compared.
Recorder recorder;

void firstHandler(const uint8_t *pcode, uint32_t length)
{
    // `length` is the whole pcode with its 4 header bytes: three data bytes give "len 7".
    recorder.add("first " + std::to_string(pcode[0]) + "/" + std::to_string(pcode[1]) + " len " + std::to_string(length));
}
void secondHandler(const uint8_t *pcode, uint32_t length)
{
    recorder.add("second " + std::to_string(pcode[0]) + "/" + std::to_string(pcode[1]) + " len " + std::to_string(length));
}

void listenerCall(const char *name, uint8_t slot, uint16_t device, uint16_t reg, uint32_t value)
{
    char text[96];
    // Hex fields, as the expected strings are written: value 0xFFFFFFFF appears as ffffffff,
    // device 0x1234 as 1234.
    snprintf(text, sizeof text, "%s %x %x %x %x", name, slot, device, reg, value);
    recorder.add(text);
}
void anyRegister4(uint8_t s, uint16_t d, uint16_t r, uint32_t v) { listenerCall("reg4", s, d, r, v); }
void slot2Only(uint8_t s, uint16_t d, uint16_t r, uint32_t v) { listenerCall("slot2", s, d, r, v); }
void device7Register5(uint8_t s, uint16_t d, uint16_t r, uint32_t v) { listenerCall("dev7reg5", s, d, r, v); }

std::vector<uint8_t> pcodeBytes(uint8_t classCode, uint8_t id, std::vector<uint8_t> data)
{
    // Data length as a big-endian 16-bit count: 4092 data bytes give 0x0F, 0xFC.
    std::vector<uint8_t> pcode = {classCode, id, (uint8_t)(data.size() >> 8), (uint8_t)data.size()};
    for (uint8_t byte : data)
        pcode.push_back(byte);
    return pcode;
}

void send(const std::vector<uint8_t> &pcode)
{
    pcodeProcessor((uint32_t)pcode.size(), pcode.data(), nullptr);
}

/*
 * Waits until a producer is held inside pcodeProcessor: it keeps the firmware
 * mutex while it waits for the decoder, so the mutex stays taken for a run of
 * checks. False when `finished` says the producers went through instead.
 */
bool waitUntilAProducerIsHeld(const std::function<bool()> &finished)
{
    // Counts failed trylocks in a row; a successful lock resets it, since a free mutex means no
    // producer is waiting inside the call yet.
    int heldChecks = 0;
    // At most 4000 rounds of 5 ms (20 s), and done once 40 in a row (200 ms) found the mutex
    // taken.
    for (int i = 0; i < 4000 && heldChecks < 40; i++) {
        if (finished())
            return false;
        if (pthread_mutex_trylock(&firmwareMutex) == 0) {
            // Released at once, so the probe holds the mutex no longer than one check.
            pthread_mutex_unlock(&firmwareMutex);
            heldChecks = 0;
        } else {
            heldChecks++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // finished() is asked again: a producer that returned during the last sleep was not held.
    return heldChecks >= 40 && !finished();
}

/* Runs the real service: init, thread, enable; terminated after each test. */
class PcodeProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        prepare();
        // Split from prepare() so that a fixture which must send before init can override SetUp
        // alone.
        serviceManagerInit(list, 1);
    }
    /* The card root and the configuration; the service is not initialised yet. */
    void prepare()
    {
        // Starts the log before any firmware code logs, so every line goes to the file the tests
        // read.
        TestLog::instance();
        setenv("KVR_ROOT", root.path().c_str(), 1);
        // Parents first: mkdir makes one level at a time, so the order of this list matters.
        for (const char *dir : {"var", "var/run", "usr", "usr/local", "usr/local/q7", "usr/local/q7/firmware"})
            mkdir((root / dir).c_str(), 0755);
        // Enables the pcodeProcessor service in the configuration that configManagerInit reads
        // next.
        std::ofstream(root / "usr/local/q7/firmware/configuration.xml")
            << "<configuration><service><name>pcodeProcessor</name><enable>1</enable></service></configuration>";
        configManagerInit(&configManagerService);
        recorder.take();
    }
    void start()
    {
        // Called after each test has registered its handlers; the set-device test relies on its
        // handler coming before the decoder's own registration at start.
        serviceManagerStart(list, 1);
        serviceManagerEnable(list, 1);
    }
    void TearDown() override
    {
        // Also runs after a failed assertion, so no decoder thread is left for the next test;
        // threadRunning must read 0 once terminated.
        serviceManagerTerminate(list, 1);
        EXPECT_EQ(pcodeProcessorService.threadRunning, 0);
        unsetenv("KVR_ROOT");
    }
    // A one-service list, passed with the count 1 to every serviceManager call.
    serviceDescriptor *const list[1] = {&pcodeProcessorService};
    TempDir root;
};

/*
 * The QVS link delivers pcodes as soon as the shared memory is there, before
 * the services are initialised. Defined first, so that it also runs first
 * when every test runs in one process (ctest runs each in its own).
 */
class PcodeProcessorBeforeInitTest : public PcodeProcessorTest {
protected:
    // Skips serviceManagerInit: the test itself initialises once a producer is already waiting.
    void SetUp() override { prepare(); }
};

TEST_F(PcodeProcessorBeforeInitTest, APcodeThatArrivesBeforeTheServiceIsInitialisedWaitsForTheDecoder)
{
    // Static, so the structure stays valid after the test body returns.
    static pcodeHandlerInfo first = {firstHandler, 30, 2, nullptr};
    std::atomic<bool> returned{false};
    std::thread producer([&] {
        send(pcodeBytes(30, 2, {9}));
        returned = true;
    });
    // The producer must be seen blocked inside pcodeProcessor before init, not returned with its
    // pcode dropped.
    EXPECT_TRUE(waitUntilAProducerIsHeld([&] { return returned.load(); }));
    serviceManagerInit(list, 1);
    registerPcodeHandler(&first);
    start();
    EXPECT_TRUE(recorder.waitForCount(1));
    producer.join();
    // One data byte: 4 + 1 gives len 5.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"first 30/2 len 5"}));
}

TEST_F(PcodeProcessorTest, HandlersOfAPairRunInRegistrationOrder)
{
    static pcodeHandlerInfo first = {firstHandler, 20, 5, nullptr};
    static pcodeHandlerInfo second = {secondHandler, 20, 5, nullptr};
    static pcodeHandlerInfo other = {secondHandler, 40, 29, nullptr};
    registerPcodeHandler(&first);
    registerPcodeHandler(&second);
    registerPcodeHandler(&other);
    start();
    send(pcodeBytes(20, 5, {1, 2, 3}));
    send(pcodeBytes(40, 29, {}));
    ASSERT_TRUE(recorder.waitForCount(3));
    // Both handlers of 20/5 in the order registered, then 40/29 with no data, so its len is the
    // bare header, 4.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"first 20/5 len 7", "second 20/5 len 7", "second 40/29 len 4"}));
}

TEST_F(PcodeProcessorTest, PairsWithoutHandlersAndOutOfRangeAreLoggedNotDispatched)
{
    static pcodeHandlerInfo first = {firstHandler, 20, 5, nullptr};
    registerPcodeHandler(&first);
    start();
    size_t mark = TestLog::instance().mark();
    // A null `logged` means the pcode is expected at a handler, not in the log; the logged class
    // is the class code divided by ten, as the cases show: 20 gives 2, 50 gives 5, 10 gives 1.
    struct Case {
        uint8_t classCode, id;
        const char *logged;
    } cases[] = {
        {20, 6, "Unsupported pcode: class=2, id=6"},
        {21, 5, nullptr}, /* class code 21 is class index 2: handled */
        {50, 0, "Invalid Pcode received: class=5, id=0"},
        {10, 30, "Invalid Pcode received: class=1, id=30"},
    };
    // One data byte each, so a dispatched one shows len 5.
    for (const Case &c : cases)
        send(pcodeBytes(c.classCode, c.id, {9}));
    send(pcodeBytes(20, 5, {})); /* a last one that is handled: all before it were decoded */
    // Two calls: 21/5 (len 5) and the final 20/5 (len 4); the final one arriving shows every
    // earlier pcode was already decoded, so the log can be read.
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"first 21/5 len 5", "first 20/5 len 4"}));
    std::string logged = TestLog::instance().since(mark);
    for (const Case &c : cases)
        if (c.logged) {
            EXPECT_NE(logged.find(c.logged), std::string::npos) << c.logged;
        }
}

TEST_F(PcodeProcessorTest, SetDeviceListenersMatchWithWildcards)
{
    // 0xFF as slot and 0xFFFF as device or register match anything: reg4 hears register 4 on any
    // slot and device, slot2 every write to slot 2, dev7reg5 device 7 register 5 on any slot.
    static setDevicePcodeHandlerInfo reg4 = {anyRegister4, 0xFF, 0xFFFF, 4, nullptr};
    static setDevicePcodeHandlerInfo slot2 = {slot2Only, 2, 0xFFFF, 0xFFFF, nullptr};
    static setDevicePcodeHandlerInfo dev7reg5 = {device7Register5, 0xFF, 7, 5, nullptr};
    registerSetDevicePcodeHandler(&reg4);
    registerSetDevicePcodeHandler(&slot2);
    registerSetDevicePcodeHandler(&dev7reg5);
    // A handler of 10/1, the pair these set-device pcodes are sent as, gets the raw pcode before
    // the listeners.
    static pcodeHandlerInfo chained = {firstHandler, 10, 1, nullptr};
    registerPcodeHandler(&chained);
    start();
    // Nine data bytes per case (slot, big-endian device, register, value) give len 13. Case 2
    // (slot 2, device 7, register 5) matches slot2 and dev7reg5 but not reg4; case 4 matches no
    // listener.
    struct Case {
        uint8_t slot;
        uint16_t device, reg;
        uint32_t value;
        std::vector<std::string> calls;
    } cases[] = {
        /* The chained handler was registered before the decoder registered its own fan-out. */
        {1, 3, 4, 0x11223344, {"first 10/1 len 13", "reg4 1 3 4 11223344"}},
        {2, 7, 5, 0x01, {"first 10/1 len 13", "slot2 2 7 5 1", "dev7reg5 2 7 5 1"}},
        {2, 0x1234, 4, 0xFFFFFFFF, {"first 10/1 len 13", "reg4 2 1234 4 ffffffff", "slot2 2 1234 4 ffffffff"}},
        {3, 7, 6, 5, {"first 10/1 len 13"}},
    };
    for (const Case &c : cases) {
        // Tags failures by slot and register, e.g. 2005 for slot 2, register 5.
        SCOPED_TRACE(c.slot * 1000 + c.reg);
        send(pcodeBytes(10, 1,
                        {c.slot, (uint8_t)(c.device >> 8), (uint8_t)c.device, (uint8_t)(c.reg >> 8), (uint8_t)c.reg,
                         (uint8_t)(c.value >> 24), (uint8_t)(c.value >> 16), (uint8_t)(c.value >> 8), (uint8_t)c.value}));
        // Waits and takes per case, so each case's calls are compared alone.
        ASSERT_TRUE(recorder.waitForCount(c.calls.size()));
        EXPECT_EQ(recorder.take(), c.calls);
    }
}

TEST_F(PcodeProcessorTest, BadLengthsAreRefusedBeforeAnyHandler)
{
    // Matches every set-device write, so a short set-device pcode that got through would show up
    // as a call.
    static setDevicePcodeHandlerInfo all = {anyRegister4, 0xFF, 0xFFFF, 0xFFFF, nullptr};
    registerSetDevicePcodeHandler(&all);
    static pcodeHandlerInfo first = {firstHandler, 20, 5, nullptr};
    registerPcodeHandler(&first);
    start();
    size_t mark = TestLog::instance().mark();

    std::vector<uint8_t> claimsMore = pcodeBytes(20, 5, {1, 2});
    // The high byte stays 0: the header claims 3 data bytes but only 2 follow, 6 bytes in all.
    claimsMore[3] = 3; /* byteCount 3, two bytes received */
    send(claimsMore);
    std::vector<uint8_t> header = {20, 5, 0};
    // Three bytes, shorter than the 4-byte header.
    pcodeProcessor(3, header.data(), nullptr);
    // 4093 data bytes plus the header make 4097, one over the largest accepted.
    std::vector<uint8_t> tooLong = pcodeBytes(20, 5, std::vector<uint8_t>(4093, 0xAB));
    send(tooLong);
    // A null pcode with length 4; here only the absence of a handler call is checked.
    pcodeProcessor(4, nullptr, nullptr);
    // One byte short of the 9 a set-device write carries.
    send(pcodeBytes(10, 1, {1, 0, 3, 0, 4, 0, 0, 0})); /* set-device with 8 data bytes */

    /* The largest pcode, 4,096 bytes, is taken whole. */
    send(pcodeBytes(20, 5, std::vector<uint8_t>(4092, 0xCD)));
    // Only this last pcode reaches a handler; its arrival means the refusals before it were
    // already logged.
    ASSERT_TRUE(recorder.waitForCount(1));
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"first 20/5 len 4096"}));
    std::string logged = TestLog::instance().since(mark);
    EXPECT_NE(logged.find("refused: byteCount 3 exceeds the 6 bytes received"), std::string::npos);
    EXPECT_NE(logged.find("pcode of 3 bytes refused"), std::string::npos);
    EXPECT_NE(logged.find("pcode of 4097 bytes refused"), std::string::npos);
    EXPECT_NE(logged.find("SET_DEVICE_REGISTER refused: 8 data bytes, 9 needed"), std::string::npos);
}

TEST_F(PcodeProcessorTest, PcodeSentBeforeTheDecoderStartsIsHeldThenProcessed)
{
    static pcodeHandlerInfo first = {firstHandler, 30, 2, nullptr};
    registerPcodeHandler(&first);
    std::atomic<bool> returned{false};
    std::thread producer([&] {
        send(pcodeBytes(30, 2, {7}));
        returned = true;
    });
    /* The producer waits for the decoder inside the call: neither dropped nor handled yet. */
    EXPECT_TRUE(waitUntilAProducerIsHeld([&] { return returned.load(); }));
    // Nothing is handled while the decoder is not running.
    EXPECT_TRUE(recorder.take().empty());
    start();
    ASSERT_TRUE(recorder.waitForCount(1));
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"first 30/2 len 5"}));
    // Joined after the check: the producer returns once its pcode was taken.
    producer.join();
}

TEST_F(PcodeProcessorTest, PauseHoldsPcodesAndResumeDeliversThem)
{
    static pcodeHandlerInfo first = {firstHandler, 20, 1, nullptr};
    registerPcodeHandler(&first);
    start();
    // 1 while running, 0 while paused.
    EXPECT_EQ(pcodeProcessorIsRunning(), 1);
    send(pcodeBytes(20, 1, {}));
    ASSERT_TRUE(recorder.waitForCount(1));
    recorder.take();
    // Paused after one pcode went through, so the decoder is known to be up and waiting.
    pcodeProcessorSetPaused(1);
    EXPECT_EQ(pcodeProcessorIsRunning(), 0);
    /* A decoder already waiting for a pcode holds the one it takes until resumed, and the producer the next ones. */
    std::atomic<int> sent{0};
    std::thread producer([&] {
        for (uint8_t n = 1; n <= 3; n++) {
            send(pcodeBytes(20, 1, std::vector<uint8_t>(n, n)));
            sent++;
        }
    });
    /* A decoder that went on while paused would let all three through. */
    EXPECT_TRUE(waitUntilAProducerIsHeld([&] { return sent.load() == 3; })) << "the producer was not held";
    std::vector<std::string> during = recorder.take();
    EXPECT_EQ(during, std::vector<std::string>{}) << "decoded while paused";
    pcodeProcessorSetPaused(0);
    EXPECT_EQ(pcodeProcessorIsRunning(), 1);
    producer.join();
    // Waits only for what was not already taken during the pause.
    ASSERT_TRUE(recorder.waitForCount(3 - during.size()));
    std::vector<std::string> all = during;
    for (const std::string &call : recorder.take())
        all.push_back(call);
    /* All three arrive, once each and in order. */
    EXPECT_EQ(all, (std::vector<std::string>{"first 20/1 len 5", "first 20/1 len 6", "first 20/1 len 7"}));
}

TEST_F(PcodeProcessorTest, ProducersAfterTerminateDropTheirPcodesInsteadOfBlocking)
{
    static pcodeHandlerInfo first = {firstHandler, 20, 1, nullptr};
    registerPcodeHandler(&first);
    start();
    // One pcode through first, so the decoder is running when paused.
    send(pcodeBytes(20, 1, {}));
    ASSERT_TRUE(recorder.waitForCount(1));
    pcodeProcessorSetPaused(1);
    /* At most one is decoded, one waits in the buffer, the third producer waits for the buffer. */
    std::atomic<int> sent{0};
    std::thread producer([&] {
        for (uint8_t n = 1; n <= 3; n++) {
            send(pcodeBytes(20, 1, std::vector<uint8_t>(n, n)));
            sent++;
        }
    });
    EXPECT_TRUE(waitUntilAProducerIsHeld([&] { return sent.load() == 3; })) << "the producer was not held";
    // Under 3: the third send is still blocked when terminate comes.
    EXPECT_LT(sent.load(), 3);
    // Terminate must wake the blocked producer, or the join below would wait for ever.
    terminateService(&pcodeProcessorService);
    producer.join();
    EXPECT_EQ(sent.load(), 3);
    auto begin = std::chrono::steady_clock::now();
    send(pcodeBytes(20, 1, {1, 2, 3}));
    // After terminate a send returns within a second instead of waiting for a decoder that is
    // gone.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
    // The drop line gives the class as code divided by ten: 20 gives class=2.
    EXPECT_TRUE(TestLog::instance().contains("pcode class=2, id=1 dropped"));
}

} // namespace
