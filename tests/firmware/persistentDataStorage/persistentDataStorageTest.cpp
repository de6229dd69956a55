/*
 * Tests the restore-point store: key=value text loaded from a file under the card root when the
 * service thread starts, changed through requests queued to that thread, saved back to the file,
 * and exchanged with a frame controller over the strata link. The RestorePoint fixture runs the
 * global service descriptor on a thread of its own (start/stop). It reads keys through
 * persistentDataStorage_GetKey and the file directly, and checks refusals, drops and link traffic
 * through lines in the shared test log read from a mark. Link tests play the controller with
 * CtrlPeer on a pseudo-terminal; messages from the controller are fed by calling the message
 * handlers directly.
 */
#include "persistentDataStorage/persistentDataStorage.h"

#include "platform/platform.h"
#include "serviceManager/serviceManager.h"
#include "strata/strata.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "../main/FirmwareTestSupport.h"
#include "ctrlPeer.h"

// Descriptors defined by the firmware; the tests drive them directly, not through a service list.
extern serviceDescriptor persistentDataStorageService;
extern serviceDescriptor strataService;

using firmwareTest::TestLog;

namespace {

// Relative to the card root; the log names it with a leading slash, as the card sees it.
const char *const FILE_PATH = "usr/local/q7/firmware/restorepoint.rsp";

// Overlapping matches count too, as each search restarts one byte after the last hit.
size_t countIn(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

/* The restore-point service on its own thread, over a private card root. */
class RestorePoint : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Log first, so this test's lines land in the file it reads.
        TestLog::instance();
        setenv("KVR_ROOT", root.path().c_str(), 1);
        // Fails the test before any service starts if KVR_ROOT does not name a usable card root.
        ASSERT_UNDER_CARD_ROOT();
        for (const char *d : {"usr", "usr/local", "usr/local/q7", "usr/local/q7/firmware"})
            mkdir((root / d).c_str(), 0755);
        /* The frame-controller link lends the platform its sender, as the strata service does at init. */
        platformRegisterStrataLink(strataGetCardId, strataSrvSendMessage);
    }
    void TearDown() override
    {
        stop();
        unsetenv("KVR_ROOT");
    }
    // Binary, so the bytes written are exactly the bytes the service reads.
    void writeFile(const std::string &text) { std::ofstream(root / FILE_PATH, std::ios::binary) << text; }
    std::string file() { return firmwareTest::readFile(root / FILE_PATH); }
    void start()
    {
        // Initialises the descriptor, marks it running and runs its thread entry on `thread`; each
        // start after a stop loads the file again, as the restart tests show.
        initService(&service);
        service.state = SERVICE_STATE_RUN;
        thread = std::thread([this] { service.threadEntry(&service); });
    }
    void stop()
    {
        // Nothing to do when no thread runs, e.g. when a test joined it itself.
        if (!thread.joinable())
            return;
        // State first, then control with the new and old state to wake the thread, then join; the
        // file checks after a stop read what the ending thread saved.
        service.state = SERVICE_STATE_TERMINATE;
        service.control(&service, SERVICE_STATE_TERMINATE, SERVICE_STATE_RUN);
        thread.join();
    }
    bool waitFor(const std::function<bool()> &done, int ms = 60000)
    {
        // Polls every 10 ms until `ms` runs out, then checks once more so a late success still
        // counts.
        for (int i = 0; i < ms / 10; i++) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    std::string get(const char *key)
    {
        char value[PDS_TEXT_MAX + 1] = "";
        return persistentDataStorage_GetKey(nullptr, 1, key, value, sizeof value, nullptr) == 0 ? value : "<none>";
    }
    /* The link lines logged since `mark` for one opcode. */
    std::vector<std::string> sent(size_t mark, const char *what)
    {
        std::vector<std::string> lines;
        std::string text = TestLog::instance().since(mark);
        // Each match yields its whole line, from the newline before it to the one after; a line
        // holding `what` twice is listed twice.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            size_t begin = text.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            size_t end = text.find('\n', at);
            lines.push_back(text.substr(begin, end - begin));
        }
        return lines;
    }
    TempDir root;
    // The one global descriptor, shared by every test, so each start initialises it again.
    serviceDescriptor &service = persistentDataStorageService;
    std::thread thread;
};

TEST_F(RestorePoint, ShortOrVersionlessFileIsReplacedByTheDefault)
{
    // Neither holds a version line: on start each is replaced by the default, in memory and in the
    // file.
    for (const char *text : {"v=1\n", "slot=3\nother=4\n"}) {
        SCOPED_TRACE(text);
        writeFile(text);
        start();
        EXPECT_EQ(get("version"), "1.1");
        EXPECT_EQ(get("slot"), "0");
        EXPECT_EQ(file(), "version=1.1\nslot=0\n");
        stop();
    }
}

/* key=value lines up to `size` bytes: a cut anywhere would still look like a restore point. */
std::string restorePointOf(size_t size, const char *slot)
{
    // Starts like a real restore point; the 40-character values keep every cut within a plain
    // key=value line.
    std::string text = std::string("version=1.1\nslot=") + slot + "\n";
    for (int i = 0; text.size() < size; i++)
        text += "key" + std::to_string(i) + "=" + std::string(40, 'v') + "\n";
    // Exactly `size` bytes, usually cutting the last line short.
    text.resize(size);
    return text;
}

/* A refused file is moved aside unchanged, each to the next free name, and the default takes its place. */
TEST_F(RestorePoint, AFileLargerThanARestorePointIsRefusedWholeAndKeptAsItIs)
{
    // 65535 bytes is the limit, one more is refused. Refused files stay in the one root across
    // cases, so each takes the next free name: .refused, then .refused.1, then .refused.2.
    struct Case {
        size_t size;
        const char *keptAs; /* null: loaded */
    } cases[] = {{65535, nullptr},
                 {65536, "restorepoint.rsp.refused"},
                 {65537, "restorepoint.rsp.refused.1"},
                 {75 * 1024, "restorepoint.rsp.refused.2"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::string text = restorePointOf(c.size, "7");
        writeFile(text);
        size_t mark = TestLog::instance().mark();
        start();
        std::string refused = "loadFile: the file /usr/local/q7/firmware/restorepoint.rsp is " + std::to_string(c.size) +
                              " bytes, more than the 65535 of a Restore Point: not loaded, left as it is";
        std::string logged = TestLog::instance().since(mark);
        // Room for the largest restore point; `size` goes in as the room and comes back as the
        // count copied.
        std::vector<uint8_t> held(PDS_RESTORE_POINT_MAX);
        uint32_t size = (uint32_t)held.size();
        ASSERT_EQ(persistentDataGetRestorePoint(service.category, held.data(), &size), PDS_OK);
        std::string inMemory((const char *)held.data(), size);
        if (!c.keptAs) {
            EXPECT_EQ(logged.find("more than the 65535"), std::string::npos) << logged;
            EXPECT_EQ(inMemory, text);
            EXPECT_EQ(file(), text);
        } else {
            EXPECT_NE(logged.find(refused), std::string::npos) << logged;
            EXPECT_NE(logged.find("Error, no restore point loaded from local file"), std::string::npos) << logged;
            EXPECT_NE(logged.find(std::string("as /usr/local/q7/firmware/") + c.keptAs + ";"), std::string::npos) << logged;
            EXPECT_EQ(inMemory, "version=1.1\nslot=0\n");
            EXPECT_EQ(file(), inMemory);
            // The moved-aside file must equal what was written, byte for byte.
            EXPECT_TRUE(firmwareTest::readFile(root / (std::string("usr/local/q7/firmware/") + c.keptAs)) == text) << c.keptAs;
        }
        stop();
    }
}

TEST_F(RestorePoint, ARestorePointLargerThanItCanBeIsRefusedAndTheCurrentOneStays)
{
    writeFile("version=1.1\nslot=4\n");
    start();
    /* 65,536 bytes: RESTORE_POINT_COMPLETED could only announce it as 0 */
    for (size_t size : {65536, 65537}) {
        SCOPED_TRACE(size);
        std::string tooLarge = restorePointOf(size, "9");
        size_t mark = TestLog::instance().mark();
        // Refused with PDS_BAD_ARGUMENTS; the file and the key keep the previous slot 4.
        EXPECT_EQ(
            persistentDataSetRestorePoint(service.category, (const uint8_t *)tooLarge.data(), (uint32_t)tooLarge.size()),
            PDS_BAD_ARGUMENTS);
        EXPECT_NE(TestLog::instance().since(mark).find("persistentDataSetRestorePoint: a Restore Point of " +
                                                       std::to_string(size) +
                                                       " bytes is more than the 65535 it can be: refused, the current "
                                                       "one stays"),
                  std::string::npos);
        EXPECT_EQ(file(), "version=1.1\nslot=4\n");
        EXPECT_EQ(get("slot"), "4");
    }
}

TEST_F(RestorePoint, SetKeysSurviveARestartAndCallListeners)
{
    writeFile("version=1.1\nslot=0\n");
    start();
    // The listener is a captureless lambda passed as a plain function, so what it touches must be
    // static.
    static std::atomic<int> calls{0};
    static std::string lastValue;
    /* A listener that reads a key itself: it runs with no lock of the module held. */
    auto listener = [](const pdsKeyCallbackInfo *info, log4c_category_t *) {
        char slot[PDS_TEXT_MAX + 1];
        persistentDataStorage_GetKey(nullptr, 1, "slot", slot, sizeof slot, nullptr);
        lastValue = std::string(info->value) + "/" + slot;
        calls++;
    };
    char value[PDS_TEXT_MAX + 1];
    // GetKey with a listener registers it; the key is not set yet, so PDS_NOT_FOUND.
    EXPECT_EQ(persistentDataStorage_GetKey(nullptr, 1, "systemFrameRate", value, sizeof value, listener), PDS_NOT_FOUND);
    // Returns once queued; the listener runs on the service thread, hence the wait.
    EXPECT_EQ(persistentDataStorage_SetKey(nullptr, 1, "systemFrameRate", "5000"), PDS_OK);
    ASSERT_TRUE(waitFor([] { return calls.load() == 1; }));
    // The new value, and slot still 0 as loaded from the file.
    EXPECT_EQ(lastValue, "5000/0");
    EXPECT_EQ(get("systemFrameRate"), "5000");
    stop();
    // Saved by the ending thread, the new key after those loaded.
    EXPECT_EQ(file(), "version=1.1\nslot=0\nsystemFrameRate=5000\n");
    start();
    // The second start loads the saved key back.
    EXPECT_EQ(get("systemFrameRate"), "5000");
}

/*
 * A listener hears the card's own value back after a SetKey, and the controller's after its
 * restore point was installed; it is told which is which.
 */
TEST_F(RestorePoint, ListenersAreToldWhetherTheCardOrTheControllerSetTheValue)
{
    writeFile("version=1.1\nslot=0\n");
    start();
    static std::mutex mutex;
    static std::vector<std::string> heard;
    // Statics keep their value across runs of this test in one process, so emptied first.
    heard.clear();
    auto listener = [](const pdsKeyCallbackInfo *info, log4c_category_t *) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(std::string(info->value) + (info->setByCard ? " set by the card" : " from the controller"));
    };
    auto count = [] {
        std::lock_guard<std::mutex> lock(mutex);
        return heard.size();
    };
    char value[PDS_TEXT_MAX + 1];
    persistentDataStorage_GetKey(nullptr, 1, "systemFrameRate", value, sizeof value, listener);
    ASSERT_EQ(persistentDataStorage_SetKey(nullptr, 1, "systemFrameRate", "5000"), PDS_OK);
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));
    // Installing a restore point from the controller changes systemFrameRate and calls the
    // listener a second time.
    const std::string received = "version=1.1\nslot=0\nsystemFrameRate=5994\n";
    ASSERT_EQ(persistentDataSetRestorePoint(service.category, (const uint8_t *)received.data(), (uint32_t)received.size()),
              PDS_OK);
    ASSERT_TRUE(waitFor([&] { return count() == 2; }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"5000 set by the card", "5994 from the controller"}));
}

/*
 * The daemon's stop pauses the service while its thread is busy with one change and
 * another waits in the queue, taken with PDS_OK: the thread saves both before it ends.
 */
TEST_F(RestorePoint, ChangesTakenBeforeTheStopAreSavedWhenTheThreadEnds)
{
    writeFile("version=1.1\nslot=0\n");
    start();
    static std::atomic<int> entered{0}, release{0};
    // Reset, since the statics keep their values between runs in one process.
    entered = 0;
    release = 0;
    auto slowListener = [](const pdsKeyCallbackInfo *, log4c_category_t *) {
        entered = 1;
        // Holds the service thread inside the listener of "first" until released.
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    char value[PDS_TEXT_MAX + 1];
    persistentDataStorage_GetKey(nullptr, 1, "first", value, sizeof value, slowListener);
    ASSERT_EQ(persistentDataStorage_SetKey(nullptr, 1, "first", "1"), PDS_OK);
    ASSERT_TRUE(waitFor([] { return entered.load() == 1; }));
    // Both taken with PDS_OK while the thread is held: they wait in the queue.
    ASSERT_EQ(persistentDataStorage_SetKey(nullptr, 1, "second", "2"), PDS_OK);
    ASSERT_EQ(persistentDataStorage_SetKey(nullptr, 1, "slot", "7"), PDS_OK);
    // The stop as the daemon makes it: PAUSE while the thread is busy with "first".
    service.state = SERVICE_STATE_PAUSE;
    release = 1;
    // Joined here, so TearDown's stop finds no thread to stop.
    thread.join();
    std::string saved = file();
    for (const char *line : {"version=1.1\n", "slot=7\n", "first=1\n", "second=2\n"})
        EXPECT_EQ(countIn(saved, line), 1u) << line << " in " << saved;
    EXPECT_EQ(saved.size(), strlen("version=1.1\nslot=7\nfirst=1\nsecond=2\n")) << saved;
    EXPECT_EQ(get("second"), "2");
}

TEST_F(RestorePoint, BadArgumentsAreRefused)
{
    start();
    char value[PDS_TEXT_MAX + 1];
    // One longer than PDS_TEXT_MAX, the longest key or value taken.
    std::string longKey(PDS_TEXT_MAX + 1, 'k'), longValue(PDS_TEXT_MAX + 1, 'v');
    // Each call runs as the array is built, in this order; the results are compared afterwards
    // with `expected`, entry by entry. Location 1 is the valid one; 0, 2 and 4 give
    // PDS_BAD_LOCATION.
    const struct {
        const char *name;
        int result;
    } cases[] = {
        {"set bad location", persistentDataStorage_SetKey(nullptr, 2, "a", "b")},
        {"set no value", persistentDataStorage_SetKey(nullptr, 1, "a", nullptr)},
        {"set long key", persistentDataStorage_SetKey(nullptr, 1, longKey.c_str(), "b")},
        {"get no buffer", persistentDataStorage_GetKey(nullptr, 1, "a", nullptr, 4, nullptr)},
        {"get bad location", persistentDataStorage_GetKey(nullptr, 0, "a", value, sizeof value, nullptr)},
        {"delete bad location", persistentDataStorage_Delete(nullptr, 4)},
        {"set no key", persistentDataStorage_SetKey(nullptr, 1, nullptr, "b")},
        {"set empty key", persistentDataStorage_SetKey(nullptr, 1, "", "b")},
        {"set long value", persistentDataStorage_SetKey(nullptr, 1, "a", longValue.c_str())},
        {"get no key", persistentDataStorage_GetKey(nullptr, 1, nullptr, value, sizeof value, nullptr)},
        {"get long key", persistentDataStorage_GetKey(nullptr, 1, longKey.c_str(), value, sizeof value, nullptr)},
        {"get empty buffer", persistentDataStorage_GetKey(nullptr, 1, "a", value, 0, nullptr)},
    };
    const int expected[] = {PDS_BAD_LOCATION,  PDS_BAD_ARGUMENTS, PDS_BAD_ARGUMENTS, PDS_BAD_ARGUMENTS,
                            PDS_BAD_LOCATION,  PDS_BAD_LOCATION,  PDS_BAD_ARGUMENTS, PDS_BAD_ARGUMENTS,
                            PDS_BAD_ARGUMENTS, PDS_BAD_ARGUMENTS, PDS_BAD_ARGUMENTS, PDS_BAD_ARGUMENTS};
    static_assert(sizeof cases / sizeof cases[0] == sizeof expected / sizeof expected[0], "one result per case");
    /* None of them reached the store: the key "a" was never set. */
    EXPECT_EQ(get("a"), "<none>");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].result, expected[i]);
    }
    /* A 30-character key and value are whole, terminated, and nothing beyond is read. */
    std::string key30(PDS_TEXT_MAX, 'K'), value30(PDS_TEXT_MAX, 'V');
    EXPECT_EQ(persistentDataStorage_SetKey(nullptr, 1, key30.c_str(), value30.c_str()), PDS_OK);
    // SetKey returns before the thread applies it, hence the wait.
    ASSERT_TRUE(waitFor([&] { return get(key30.c_str()) == value30; }));
}

/* Reads the restore point whole and by key, and ends the process with 0
 * when both were refused as not ready and nothing was copied. */
void readBeforeStartAndExit()
{
    TestLog::instance();
    // Filled with 'x', so any byte copied would show.
    uint8_t buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    uint32_t size = sizeof buffer;
    char value[PDS_TEXT_MAX + 1] = "untouched";
    int whole = persistentDataGetRestorePoint(nullptr, buffer, &size);
    int key = persistentDataStorage_GetKey(nullptr, PDS_LOCATION_RESTORE_POINT, "slot", value, sizeof value, nullptr);
    // True only if `size` still reads the room given and neither buffer changed.
    bool nothingCopied = size == sizeof buffer && buffer[0] == 'x' && strcmp(value, "untouched") == 0;
    // EXPECT_EXIT matches "copied 0" in this line on stderr.
    fprintf(stderr, "whole %d key %d copied %d\n", whole, key, nothingCopied ? 0 : 1);
    /* exit, not _exit: the log's temporary directory goes with the process. */
    exit(whole == PDS_RESTORE_POINT_MISSING && key == PDS_NOT_READY && nothingCopied ? 0 : 1);
}

/* Before the service has loaded a restore point, readers are told so and
 * get nothing. Run in a fresh process (the death-test child re-runs this test
 * alone), where no earlier test has started the service. */
TEST(RestorePointBeforeStart, ReadersAreToldItIsNotReadyAndGetNothing)
{
    // The threadsafe style starts the test binary again for the child, running only this test, so
    // the service was never started there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readBeforeStartAndExit(), ::testing::ExitedWithCode(0), "copied 0");
}

TEST_F(RestorePoint, TheRestorePointIsCopiedUpToTheBuffer)
{
    writeFile("version=1.1\nslot=4\n");
    start();
    // `room` is the size handed in; the count copied comes back in it. The restore point is 19
    // bytes (12 + 7), so 100 and 19 copy it all, 5 copies "versi", 0 copies nothing.
    const struct {
        uint32_t room;
        std::string copied;
    } cases[] = {
        {100, "version=1.1\nslot=4\n"},
        {19, "version=1.1\nslot=4\n"},
        {5, "versi"},
        {0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.room);
        // The 0xEE fill shows any write past the count.
        std::vector<uint8_t> buffer(128, 0xEE);
        uint32_t size = c.room;
        EXPECT_EQ(persistentDataGetRestorePoint(nullptr, buffer.data(), &size), PDS_OK);
        EXPECT_EQ(size, c.copied.size());
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + size), c.copied);
        EXPECT_EQ(buffer[size], 0xEE) << "nothing written beyond the count";
    }
    uint32_t size = 10;
    uint8_t buffer[10];
    // A null buffer or a null size gives PDS_RESTORE_POINT_MISSING.
    EXPECT_EQ(persistentDataGetRestorePoint(nullptr, nullptr, &size), PDS_RESTORE_POINT_MISSING);
    EXPECT_EQ(persistentDataGetRestorePoint(nullptr, buffer, nullptr), PDS_RESTORE_POINT_MISSING);
}

TEST_F(RestorePoint, ARestorePointSetFromTheControllerIsInstalledAndWritten)
{
    writeFile("version=1.1\nslot=4\n");
    start();
    const std::string received = "version=1.1\nslot=7\nsystemFrameRate=2500\n";
    EXPECT_EQ(persistentDataSetRestorePoint(service.category, (const uint8_t *)received.data(), (uint32_t)received.size()),
              PDS_OK);
    // Installed at once, as the keys read back straight away; the file is written later by the
    // thread, hence the wait below.
    EXPECT_EQ(get("slot"), "7");
    EXPECT_EQ(get("systemFrameRate"), "2500");
    ASSERT_TRUE(waitFor([&] { return file() == received; }));
}

TEST_F(RestorePoint, LinesWithNulBytesFromTheControllerAreDroppedAndTheKeysBehindThemKept)
{
    writeFile("version=1.1\nslot=4\n");
    start();
    const std::string received("version=1.1\nslot=7\nbro\0ken=1\nsystemFrameRate=2500\n\0\0", 52);
    size_t mark = TestLog::instance().mark();
    EXPECT_EQ(persistentDataSetRestorePoint(service.category, (const uint8_t *)received.data(), (uint32_t)received.size()),
              PDS_OK);
    EXPECT_EQ(get("systemFrameRate"), "2500");
    EXPECT_EQ(get("slot"), "7");
    EXPECT_NE(TestLog::instance().since(mark).find("dropNulLines: the Restore Point received holds a NUL byte at offset "
                                                   "22 (line 3): 2 line(s) holding NUL bytes dropped, the 3 other "
                                                   "line(s) kept"),
              std::string::npos)
        << TestLog::instance().since(mark);
    ASSERT_TRUE(waitFor([&] { return file() == "version=1.1\nslot=7\nsystemFrameRate=2500\n"; })) << file();
}

/* The configuration as it enables the service (every other key reads 0). */
static int storageEnabled(const char *key)
{
    return strcmp(key, "service.persistentDataStorage.enable") == 0 ? 1 : 0;
}

/*
 * With the service enabled but its thread not yet taking requests (start-up),
 * the fifth waits its 5 s for a free one and is dropped.
 */
TEST_F(RestorePoint, AFullRequestQueueDropsTheRequestAfterItsWait)
{
    writeFile("version=1.1\nslot=0\n");
    // initService with no thread: nothing takes requests off the queue.
    initService(&service);
    // Reports the service enabled, so requests are queued, not refused at once.
    serviceManagerSetConfigReader(storageEnabled);
    // PDS_REQUESTS requests fill the queue, each taken with PDS_OK.
    for (int i = 1; i <= PDS_REQUESTS; i++)
        EXPECT_EQ(persistentDataStorage_SetKey(nullptr, 1, "slot", std::to_string(i).c_str()), PDS_OK) << i;
    size_t mark = TestLog::instance().mark();
    auto begin = std::chrono::steady_clock::now();
    // One more waits for room and, with no thread to free any, is refused after at least 5 s.
    EXPECT_EQ(persistentDataStorage_SetKey(service.category, 1, "slot", "9"), PDS_NOT_READY);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(5000));
    EXPECT_NE(TestLog::instance().since(mark).find("Big problem! Q full! Dropping request"), std::string::npos);
    /* The queued four are served in order once the thread runs; the dropped one never is. */
    service.state = SERVICE_STATE_RUN;
    // The thread now serves the queued requests in order; the dropped "9" never applies.
    thread = std::thread([this] { service.threadEntry(&service); });
    ASSERT_TRUE(waitFor([&] { return get("slot") == "4"; }));
    EXPECT_EQ(persistentDataStorage_SetKey(nullptr, 1, "slot", "5"), PDS_OK);
    ASSERT_TRUE(waitFor([&] { return get("slot") == "5"; }));
    // Back to the default reader for the tests that follow.
    serviceManagerSetConfigReader(nullptr);
}

/* A service that is not enabled, or was terminated, never takes a request: each is refused at once, with one line. */
TEST_F(RestorePoint, RequestsToAServiceThatDoesNotServeAreRefusedAtOnce)
{
    writeFile("version=1.1\nslot=0\n");
    initService(&service);
    const char *refused = "the persistentDataStorage service is not running! Refusing request";
    // Round 0 uses the default reader, which leaves the service disabled; round 1 enables it but
    // sets the state to TERMINATE.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "not enabled" : "terminated");
        size_t mark = TestLog::instance().mark();
        auto begin = std::chrono::steady_clock::now();
        // Twice the queue's size: had any request been queued, the queue would fill and a caller
        // would wait its 5 s.
        for (int i = 0; i < 2 * PDS_REQUESTS; i++)
            EXPECT_EQ(persistentDataStorage_SetKey(nullptr, 1, "slot", std::to_string(i).c_str()), PDS_NOT_READY) << i;
        EXPECT_EQ(persistentDataStorage_Delete(nullptr, 1), PDS_NOT_READY);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, firmwareTest::PROMPT);
        std::string logged = TestLog::instance().since(mark);
        size_t lines = 0;
        for (size_t at = logged.find(refused); at != std::string::npos; at = logged.find(refused, at + 1))
            lines++;
        // One refusal line per request: 2 × PDS_REQUESTS sets plus the delete.
        EXPECT_EQ(lines, 2u * PDS_REQUESTS + 1);
        // No "Big problem" line: no request waited for room in the queue.
        EXPECT_EQ(logged.find("Big problem"), std::string::npos);
        // Nothing applied: slot keeps the 0 from the file.
        EXPECT_EQ(get("slot"), "0");
        serviceManagerSetConfigReader(storageEnabled);
        service.state = SERVICE_STATE_TERMINATE;
    }
    serviceManagerSetConfigReader(nullptr);
}

TEST_F(RestorePoint, ListenerLimits)
{
    start();
    auto a = [](const pdsKeyCallbackInfo *, log4c_category_t *) {};
    char value[PDS_TEXT_MAX + 1];
    size_t mark = TestLog::instance().mark();
    // The same listener twice for one key logs no "listeners already" line.
    persistentDataStorage_GetKey(nullptr, 1, "k", value, sizeof value, a);
    persistentDataStorage_GetKey(nullptr, 1, "k", value, sizeof value, a);
    EXPECT_EQ(TestLog::instance().since(mark).find("listeners already"), std::string::npos);
    // "k" already holds one listener place, so of PDS_LISTENER_KEYS more keys the last, key19 in
    // the expected line, finds no room.
    for (int i = 0; i < PDS_LISTENER_KEYS; i++) {
        std::string key = "key" + std::to_string(i);
        persistentDataStorage_GetKey(nullptr, 1, key.c_str(), value, sizeof value, a);
    }
    EXPECT_NE(TestLog::instance().since(mark).find("no room for a listener of key key19"), std::string::npos);
}

/*
 * The frame-controller link on a pseudo-terminal standing in for the card's
 * serial line ("/dev/ttyO1" below the card root), played by `controller`,
 * which acknowledges every packet: the link service's init (its transmit
 * thread) once per process, then the link opened and announced.
 */
void openLink(const TempDir &root, ctrlpeer::CtrlPeer &controller)
{
    // The link service's init runs once per process: its transmit thread outlives each test.
    static bool initialised = false;
    if (!initialised) {
        strataService.category = log4c_category_get(strataService.categoryName);
        strataService.init(&strataService);
        initialised = true;
    }
    std::string pty = controller.openPty();
    ASSERT_FALSE(pty.empty());
    mkdir((root / "dev").c_str(), 0755);
    // Removes a link left by an earlier call under this root, since symlink fails on an existing
    // name.
    unlink((root / "dev/ttyO1").c_str());
    ASSERT_EQ(symlink(pty.c_str(), (root / "dev/ttyO1").c_str()), 0);
    // A path on the card: the link reaches the pty through the symlink under the card root.
    strataLinkConfiguration.deviceName = "/dev/ttyO1";
    ASSERT_EQ(strata_open(&strataLinkConfiguration, strataService.category), 0);
    // The link's DEV_ID message shows it is open; waits up to 60 s.
    ASSERT_TRUE(controller.waitOpcode(STRATA_OPCODE_DEV_ID, 60000));
}

/* The category the link hands its restore-point messages over with. */
log4c_category_t *linkCategory()
{
    return log4c_category_get("ulm.firmware.strataSrvc");
}

/* Closes the link when it goes (declared after the controller: the link closes first). */
struct LinkClosing {
    // In the destructor, so the link closes even when an ASSERT ends the test early.
    ~LinkClosing() { strata_close(); }
};

/* What the card sent the controller from index `from` on: opcode and data of each packet. */
std::vector<std::pair<uint16_t, std::string>> fromCard(ctrlpeer::CtrlPeer &controller, size_t from)
{
    std::vector<std::pair<uint16_t, std::string>> out;
    std::vector<ctrlpeer::Packet> all = controller.received();
    for (size_t i = from; i < all.size(); i++)
        out.emplace_back(all[i].opcode, std::string(all[i].data.begin(), all[i].data.end()));
    return out;
}

TEST_F(RestorePoint, SendsTheRestorePointInChunksOfFifty)
{
    // 12 + 107 + 1 = 120 bytes.
    std::string text = "version=1.1\n" + std::string(120 - 12 - 1, 'x') + "\n";
    ASSERT_EQ(text.size(), 120u);
    writeFile(text);
    start();
    ctrlpeer::CtrlPeer controller;
    LinkClosing closing;
    openLink(root, controller);
    // A failed ASSERT inside openLink ends only openLink; this ends the test too.
    ASSERT_FALSE(HasFatalFailure());
    size_t mark = TestLog::instance().mark();
    // Index of this transfer's first packet; those before it came from opening the link.
    size_t from = controller.received().size();
    persistentDataStorage_GetRestorePointMsg(linkCategory(), 0x15, nullptr, 0);
    ASSERT_TRUE(controller.waitOpcode(0x0122, 10000, nullptr, from)) << TestLog::instance().since(mark);
    // Each data packet carries a big-endian offset, then up to 50 bytes: offsets 0, 0x32 (50) and
    // 0x64 (100, with 20 bytes left); 0x0122 closes with the total 0x78 (120), after an empty
    // packet of opcode 0 first.
    std::vector<std::pair<uint16_t, std::string>> expected = {
        {0x0000, ""},
        {0x0121, std::string("\x00\x00", 2) + text.substr(0, 50)},
        {0x0121, std::string("\x00\x32", 2) + text.substr(50, 50)},
        {0x0121, std::string("\x00\x64", 2) + text.substr(100, 20)},
        {0x0122, std::string("\x00\x78", 2)},
    };
    EXPECT_EQ(fromCard(controller, from), expected);
    EXPECT_EQ(countIn(TestLog::instance().since(mark), "Finished sending 120 bytes and RESTORE_POINT_COMPLETED msg"),
              1u);
}

/*
 * With no controller to send to, the link refuses the transfer's first
 * message: the card tries no further one, says where the restore point stopped
 * and never that it finished. Of transfers refused one after another the
 * 1st, 2nd, 4th and 8th are logged, with their count; a transfer that goes
 * whole starts the count again.
 */
TEST_F(RestorePoint, ATransferTheLinkRefusesIsNotReportedAsSent)
{
    // The count of refusals and ")." follow this text in each logged line.
    const std::string notSent = "persistentDataStorage_GetRestorePointMsg: Restore Point not sent: the link refused "
                                "message 0x0121 at offset 0, so 0 of 120 bytes and no RESTORE_POINT_COMPLETED went to "
                                "the Strata Controller (transfers refused since the last one sent whole: ";
    const std::string finished = "Finished sending 120 bytes";
    writeFile("version=1.1\n" + std::string(120 - 12 - 1, 'x') + "\n");
    start();
    {
        /* one transfer that goes whole: what was refused before is not counted on */
        ctrlpeer::CtrlPeer controller;
        LinkClosing closing;
        openLink(root, controller);
        ASSERT_FALSE(HasFatalFailure());
        size_t from = controller.received().size();
        persistentDataStorage_GetRestorePointMsg(linkCategory(), 0x15, nullptr, 0);
        ASSERT_TRUE(controller.waitOpcode(0x0122, 10000, nullptr, from));
    }
    size_t mark = TestLog::instance().mark();
    // Nine transfers after the link was closed: refusals 1 to 9, logged only at 1, 2, 4 and 8.
    for (int transfer = 1; transfer <= 9; transfer++)
        persistentDataStorage_GetRestorePointMsg(linkCategory(), 0x15, nullptr, 0);
    std::string logged = TestLog::instance().since(mark);
    EXPECT_EQ(countIn(logged, finished), 0u) << logged;
    // Each transfer tries its first data message only.
    EXPECT_EQ(sent(mark, "opcode 0x0121").size(), 9u);
    EXPECT_EQ(sent(mark, "opcode 0x0122").size(), 0u);
    EXPECT_EQ(countIn(logged, "Restore Point not sent"), 4u) << logged;
    for (int count : {1, 2, 4, 8})
        EXPECT_EQ(countIn(logged, notSent + std::to_string(count) + ")."), 1u) << count << "\n" << logged;
}

std::vector<uint8_t> dataMessage(uint16_t offset, const std::string &bytes)
{
    // Big-endian offset, then the bytes: the layout of the card's own data packets above.
    std::vector<uint8_t> payload(2 + bytes.size());
    payload[0] = (uint8_t)(offset >> 8);
    payload[1] = (uint8_t)offset;
    memcpy(payload.data() + 2, bytes.data(), bytes.size());
    return payload;
}

// `announced` is the total given in the completed message; `installed` whether the transfer is
// expected to replace the current restore point.
struct TransferCase {
    const char *name;
    std::vector<std::pair<uint16_t, std::string>> chunks;
    uint16_t announced;
    bool installed;
};

TEST_F(RestorePoint, ReceivedTransfers)
{
    // 19 + 31 = 50 bytes, one full chunk; part2 is 20 bytes, so a whole transfer is 70.
    std::string part1 = "version=2.0\nslot=1\n" + std::string(50 - 19, 'a');
    std::string part2 = std::string(19, 'b') + "\n";
    // 71 announced for 70 received is refused; a second chunk at 60 leaves bytes 50 to 59 missing,
    // although 80 = 60 + 20 is announced; a chunk sent twice at offset 0 still installs.
    const TransferCase cases[] = {
        {"complete", {{0, part1}, {50, part2}}, 70, true},
        {"length differs", {{0, part1}, {50, part2}}, 71, false},
        {"gap before the last chunk", {{0, part1}, {60, part2}}, 80, false},
        {"retransmitted chunk", {{0, part1}, {0, part1}, {50, part2}}, 70, true},
    };
    for (const TransferCase &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("version=1.1\nslot=0\n");
        start();
        size_t mark = TestLog::instance().mark();
        for (const auto &chunk : c.chunks) {
            std::vector<uint8_t> payload = dataMessage(chunk.first, chunk.second);
            persistentDataStorage_RestorePointDataMsg(nullptr, 0x15, payload.data(), (uint32_t)payload.size());
        }
        // Total as a big-endian 16-bit count.
        uint8_t total[2] = {(uint8_t)(c.announced >> 8), (uint8_t)c.announced};
        persistentDataStorage_RestorePointCompletedMsg(nullptr, 0x15, total, 2);
        // One ack per data chunk, plus one for the completion when installed; otherwise the
        // completion gets the nack line with data 0a.
        EXPECT_EQ(sent(mark, "strata_send_ack").size(), c.chunks.size() + (c.installed ? 1 : 0));
        EXPECT_EQ(sent(mark, "opcode 0x0001 length 1 data [0a]").size(), c.installed ? 0u : 1u);
        EXPECT_EQ(get("version"), c.installed ? "2.0" : "1.1");
        if (c.installed) {
            EXPECT_EQ(file(), part1 + part2);
        }
        // Each case starts again from the default file.
        stop();
    }
}

TEST_F(RestorePoint, BadTransferMessagesAreNacked)
{
    start();
    size_t mark = TestLog::instance().mark();
    uint8_t total[2] = {0, 0};
    // A completion with nothing received and a total of 0.
    persistentDataStorage_RestorePointCompletedMsg(nullptr, 0x15, total, 2);
    EXPECT_EQ(sent(mark, "opcode 0x0001 length 1 data [0a]").size(), 1u);
    uint8_t oneByte[1] = {0};
    // One byte, shorter than the 2-byte offset.
    persistentDataStorage_RestorePointDataMsg(nullptr, 0x15, oneByte, 1);
    std::vector<uint8_t> tooLong = dataMessage(0, std::string(58, 'x'));
    persistentDataStorage_RestorePointDataMsg(nullptr, 0x15, tooLong.data(), (uint32_t)tooLong.size());
    // 65530 + 10 runs past 65535, the largest restore point.
    std::vector<uint8_t> pastEnd = dataMessage(65530, std::string(10, 'x'));
    persistentDataStorage_RestorePointDataMsg(nullptr, 0x15, pastEnd.data(), (uint32_t)pastEnd.size());
    persistentDataStorage_NewRestorePointStoredMsg(nullptr, 0x15, nullptr, 0);
    // The four after the completion are nacked with data 02; no message here is acked.
    EXPECT_EQ(sent(mark, "opcode 0x0001 length 1 data [02]").size(), 4u);
    EXPECT_EQ(sent(mark, "strata_send_ack").size(), 0u);
}

TEST_F(RestorePoint, FactoryDefaultClearsEverythingAndDeactivates)
{
    writeFile("version=1.1\nslot=3\nATDM_MDX_MODE=1\n");
    start();
    // A delete of location 1 brings back the default and drops every other key.
    EXPECT_EQ(persistentDataStorage_Delete(nullptr, 1), PDS_OK);
    ASSERT_TRUE(waitFor([&] { return file() == "version=1.1\nslot=0\n"; }));
    EXPECT_EQ(get("ATDM_MDX_MODE"), "<none>");
    size_t mark = TestLog::instance().mark();
    // Still PDS_OK, but the service was deactivated by the delete: the key is not stored, and a
    // line says so.
    EXPECT_EQ(persistentDataStorage_SetKey(nullptr, 1, "a", "b"), PDS_OK);
    ASSERT_TRUE(waitFor([&] { return TestLog::instance().since(mark).find("has been deactivated") != std::string::npos; }));
    EXPECT_EQ(get("a"), "<none>");
}

TEST_F(RestorePoint, SaveIsRequestedFourSecondsAfterTheLastChange)
{
    start();
    size_t mark = TestLog::instance().mark();
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; i++) {
        // Three changes 500 ms apart; the last comes at about 1 s, so a save 4 s after it falls at
        // 5 s or later.
        persistentDataStorage_SetKey(nullptr, 1, "k", std::to_string(i).c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(waitFor([&] { return !sent(mark, "opcode 0x102d").empty(); }, 60000));
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(5000));
    std::vector<std::string> saves = sent(mark, "opcode 0x102d");
    // One save for all three changes.
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_NE(saves[0].find("type 2 address 0x15 opcode 0x102d length 3 data [000000]"), std::string::npos);
}

} // namespace
