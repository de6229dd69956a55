/*
 * Drives the card platform layer against the card emulator: name tables and card counts, FPGA
 * version files and reprogramming, reboot and factory-default steps, bounds on device reads and
 * writes, rear-card detection, and per-slot hardware settings. Most tests use the Platform
 * fixture, which points KVR_ROOT at a fresh temporary root, starts the emulator, initialises the
 * device manager and resets the platform record, then undoes this in reverse order after each
 * test. Commands the code runs are recorded by the emulator and read back through standIns(),
 * which also empties that record, so each check sees only the calls made since its previous use.
 * Log output is checked by taking a TestLog mark before an action and searching only the text
 * written after it.
 */
#include "platform/platformPrivate.h"

#include "cardsim/cardsim.h"
#include "deviceManager/deviceManager.h"
#include "layoutManager/layoutManager.h"
#include "persistentDataStorage/persistentDataStorage.h"
#include "probing/probing.h"
#include "qvsInterface/qvsInterface.h"
#include "serviceManager/serviceManager.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "../main/FirmwareTestSupport.h"

// Service descriptors owned by the firmware; tests call initService on them directly, and the
// factory-default test runs the storage service's thread entry on a thread of its own.
extern serviceDescriptor persistentDataStorageService;
extern serviceDescriptor probingService;

using firmwareTest::TestLog;

namespace {

/* A card root with the card emulator and the device manager; the platform record fresh. */
class Platform : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestLog::instance();
        // Set first so that every path the firmware opens resolves under the temporary root, as
        // the command lines built from root.path() further down expect.
        setenv("KVR_ROOT", root.path().c_str(), 1);
        ASSERT_UNDER_CARD_ROOT();
        cardsimStart();
        cardsimVsyncStop();
        deviceManagerInit(nullptr);
        // The category is assigned after the reset, as in the per-case resets below, so the code
        // under test always has a log category to write to.
        platformResetState();
        platformRecord.category = log4c_category_get("ulm.firmware.main");
        // Both delays are zeroed so the reprogramming and reboot paths complete inside the test
        // without waiting.
        platformReprogramCountdownSeconds = 0;
        platformRebootPauseSeconds = 0;
        // No bit stream is left over from an earlier test; VersionFiles relies on dps_top.bit
        // being absent.
        for (const char *f : {"fsm_top.bit", "dps_top.bit"})
            unlink((firmwareDir() + f).c_str());
    }
    void TearDown() override
    {
        deviceManagerTerminate(nullptr, 3, 0);
        cardsimStop();
        unsetenv("KVR_ROOT");
    }
    // Ends with a slash so file names can be appended directly.
    std::string firmwareDir() { return root / "usr/local/q7/firmware/"; }
    // Binary mode keeps "\r\n" exactly as given; the temporary stream is flushed and closed at the
    // end of the statement, before the next line reads the file.
    void writeText(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
    // Returns the recorded calls and deletes the log, so calling it before an action discards
    // everything earlier and calling it after returns only that action's calls.
    std::vector<std::string> standIns()
    {
        std::vector<std::string> calls = cardsimStandInCalls();
        unlink((root / "var/log/standins.log").c_str());
        return calls;
    }
    TempDir root;
};

// A plain test without the fixture: it only reads tables, so it resets the platform state itself
// and needs no card root.
TEST(PlatformNames, TablesAndCardCounts)
{
    platformResetState();
    const struct {
        uint32_t rear;
        const char *name;
        uint32_t cards;
    } rears[] = {{0, "QMR-RP01-36x4", 4}, {3, "QMR-RP04-9x2", 1}, {12, "QMR-RP13-63x4", 7}, {15, "QMR-RP16-54x4", 6},
                 {16, "QMR-RP17-9x2", 1}, {31, "UNDEFINE", 1}};
    // The card count is read from platformRecord.rearHwType, so the record is set before each
    // count; for example rear 12 gives 7 cards, and the unknown rear 31 gives "UNDEFINE" and a
    // single card.
    for (const auto &r : rears) {
        SCOPED_TRACE(r.rear);
        platformRecord.rearHwType = r.rear;
        EXPECT_STREQ(platformRearHwTypeName(r.rear), r.name);
        EXPECT_EQ(platformGetAmountOfCardsInMyKvrSystem(), r.cards);
    }
    // Index 3 has no card type name and falls back to "UNDEFINE" while 5 has one; slot 2 is "Card
    // C", and 6 lies past the named slots.
    EXPECT_STREQ(platformCardTypeName(3), "UNDEFINE");
    EXPECT_STREQ(platformCardTypeName(5), "QMR-1400");
    EXPECT_STREQ(platformCardSlotName(2), "Card C");
    EXPECT_STREQ(platformCardSlotName(6), "UNDEFINE");
    EXPECT_STREQ(platformFrameTypeName(2), "Strata-X");
    EXPECT_STREQ(platformMainHwRevName(1), "REV 200");
    EXPECT_STREQ(platformRearHwRevName(2), "UNDEFINE");
}

// Accepted text is major_minor_build with an optional "\n" or "\r\n"; a zero-padded minor ("01"),
// a single field, a major of 70000 and dots are all refused.
TEST_F(Platform, VersionFiles)
{
    const struct {
        const char *text;
        int good;
        platformFpgaVersion_t version;
    } cases[] = {
        {"18_1_14404\r\n", 1, {18, 1, 14404}}, {"18_1_14404\n", 1, {18, 1, 14404}}, {"13_4_11536", 1, {13, 4, 11536}},
        {"18_01_14404\n", 0, {0, 0, 0}},       {"1", 0, {0, 0, 0}},                 {"70000_1_1", 0, {0, 0, 0}},
        {"18.1.14404", 0, {0, 0, 0}},
    };
    // Written once for every case, because the version file is only read when the matching bit
    // stream exists.
    writeText(firmwareDir() + "fsm_top.bit", "bits");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        writeText(firmwareDir() + "fsm_top_version.txt", c.text);
        // Reset before each read; fields are compared only on success, since nothing is expected
        // of them after a refusal.
        platformFpgaVersion_t v = {0, 0, 0};
        EXPECT_EQ(platformFpgaVersionReadFromSd(PLATFORM_FPGA_FSM, &v), c.good);
        if (c.good) {
            EXPECT_EQ(v.major, c.version.major);
            EXPECT_EQ(v.minor, c.version.minor);
            EXPECT_EQ(v.build, c.version.build);
        }
    }
    /* Without the bit stream the version file is not looked at. */
    platformFpgaVersion_t v;
    // The DPS version file exists but dps_top.bit does not (SetUp removed it), so the read is
    // refused; index 2 names no FPGA and is refused too.
    writeText(firmwareDir() + "dps_top_version.txt", "13_4_11536");
    EXPECT_EQ(platformFpgaVersionReadFromSd(PLATFORM_FPGA_DPS, &v), 0);
    EXPECT_EQ(platformFpgaVersionReadFromSd(2, &v), 0);
}

TEST_F(Platform, OutdatedBitStreamsAreReprogrammedOnceThenTheCardReboots)
{
    // The running versions are older than those on the card (18_1 against 18_2, 13_4 against
    // 13_5), so both FPGAs need reprogramming.
    platformRecord.fsmVersion = {18, 1, 14404};
    platformRecord.dpsVersion = {13, 4, 11536};
    writeText(firmwareDir() + "fsm_top.bit", "bits");
    writeText(firmwareDir() + "dps_top.bit", "bits");
    writeText(firmwareDir() + "fsm_top_version.txt", "18_2_1\n");
    writeText(firmwareDir() + "dps_top_version.txt", "13_5_1\n");
    // Discards any calls recorded during setup.
    standIns();
    size_t mark = TestLog::instance().mark();
    platformFpgaVersionCheck(platformRecord.category);
    /* The LED indicator thread blinked the frame LED during the reprogramming and ends with the check. */
    for (int i = 0; i < 200 && TestLog::instance().since(mark).find("LED indicator thread finished its job") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(TestLog::instance().since(mark).find("LED indicator thread finished its job"), std::string::npos);
    std::string r = root.path();
    // DPS is programmed before FSM, and the reboot comes last.
    EXPECT_EQ(standIns(), (std::vector<std::string>{
                              "tclsh " + r + "/sbin/update_FPGA.tcl " + r + "/usr/local/q7/firmware/dps_top.bit DPS",
                              "tclsh " + r + "/sbin/update_FPGA.tcl " + r + "/usr/local/q7/firmware/fsm_top.bit FSM",
                              "reboot",
                          }));
    struct stat st;
    // A done marker is left for each FPGA; the next check reads them and does nothing.
    EXPECT_EQ(stat((firmwareDir() + "fsm_update.done").c_str(), &st), 0);
    EXPECT_EQ(stat((firmwareDir() + "dps_update.done").c_str(), &st), 0);
    // The check is marked done, and the reprogramming flag is cleared again once it finishes.
    EXPECT_EQ(platformRecord.versionCheckDone, 1u);
    EXPECT_EQ(platformConfig.reprogramming, 0u);

    /* Reprogrammed once already: never again, and no reboot. */
    platformFpgaVersionCheck(platformRecord.category);
    EXPECT_TRUE(standIns().empty());

    /* Matching versions: nothing runs. */
    unlink((firmwareDir() + "fsm_update.done").c_str());
    writeText(firmwareDir() + "fsm_top_version.txt", "18_1_14404\n");
    platformFpgaVersionCheck(platformRecord.category);
    EXPECT_TRUE(standIns().empty());
}

TEST_F(Platform, RebootNeedsTheConfirmation)
{
    standIns();
    // Any value other than PLATFORM_REBOOT_CONFIRMATION, such as 3357, is ignored without running
    // anything.
    rebootCard(platformRecord.category, 3357);
    EXPECT_TRUE(standIns().empty());
    rebootCard(platformRecord.category, PLATFORM_REBOOT_CONFIRMATION);
    EXPECT_EQ(standIns(), (std::vector<std::string>{"reboot"}));
    // The reboot is also written to the hal log.
    EXPECT_NE(firmwareTest::readFile(root / "var/log/hal.log").find("reboot"), std::string::npos);
}

TEST_F(Platform, FactoryDefaultSteps)
{
    // Per step: whether the emulated qvoutil fails, the expected handled, save and reboot outputs,
    // and the one command expected, or none.
    const struct {
        const char *name;
        platformFactoryDefaultStep_t step;
        int toolFails;
        uint32_t handled, save, reboot;
        const char *call;
    } cases[] = {
        {"card parameters", platformFactoryDefaultResetCardParameters, 0, 1, 1, 1, "qvoutil --reset params"},
        {"card parameters, tool fails", platformFactoryDefaultResetCardParameters, 1, 1, 0, 0, "qvoutil --reset params"},
        {"network", platformFactoryDefaultResetNetworkConfig, 0, 1, 0, 1, "qvoutil --reset network"},
        {"network, tool fails", platformFactoryDefaultResetNetworkConfig, 1, 1, 0, 0, "qvoutil --reset network"},
        {"alarms", platformFactoryDefaultResetAlarmContribution, 0, 0, 0, 0, nullptr},
        {"reserved 3", platformFactoryDefaultResetReserved3, 0, 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reinstalled for every case so that a failing qvoutil written by the previous case is
        // replaced.
        cardsimInstallStandIns();
        if (c.toolFails)
            writeText(root / "bin/qvoutil", "#!/bin/sh\necho \"qvoutil $*\" >> '" + (root / "var/log/standins.log") + "'\nexit 3\n");
        standIns();
        uint32_t handled = 0, save = 0, reboot = 0;
        c.step(platformRecord.category, &handled, &save, &reboot);
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(save, c.save);
        EXPECT_EQ(reboot, c.reboot);
        std::vector<std::string> calls = standIns();
        EXPECT_EQ(calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    }
}

TEST_F(Platform, FactoryDefaultDeviceClearsTheRestorePoint)
{
    // Created in case the directory does not exist yet, so the restore point can be written into
    // it.
    mkdir((root / "usr/local/q7/firmware").c_str(), 0755);
    writeText(firmwareDir() + "restorepoint.rsp", "version=1.1\nslot=2\nsystemFrameRate=5000\n");
    serviceDescriptor &pds = persistentDataStorageService;
    initService(&pds);
    // Set to RUN before the thread starts so that its loop serves requests.
    pds.state = SERVICE_STATE_RUN;
    std::thread thread([&pds] { pds.threadEntry(&pds); });
    const std::string accepted = "received command to set card as Factory_Default!!!";
    size_t mark = TestLog::instance().mark();
    // Both calls return 1, so the refusal can only be seen in the log and in the unchanged file.
    EXPECT_EQ(platformWriteDevice(DEVICE_FACTORY_DEFAULT, 0, 0, nullptr), 1);
    /* Refused on the caller's thread, with its line, before any request reaches the storage thread. */
    std::string refused = TestLog::instance().since(mark);
    EXPECT_NE(refused.find("arguments are bad (address = 0x0, expected 0xFFFF)"), std::string::npos) << refused;
    EXPECT_EQ(refused.find(accepted), std::string::npos) << refused;
    EXPECT_EQ(firmwareTest::readFile(firmwareDir() + "restorepoint.rsp"), "version=1.1\nslot=2\nsystemFrameRate=5000\n");
    EXPECT_EQ(platformWriteDevice(DEVICE_FACTORY_DEFAULT, 0xFFFF, 0, nullptr), 1);
    // Waits up to 1000 × 10 ms for the storage thread to rewrite the file to its version with
    // slot=0, dropping the other keys.
    for (int i = 0; i < 1000 && firmwareTest::readFile(firmwareDir() + "restorepoint.rsp") != "version=1.1\nslot=0\n"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(firmwareTest::readFile(firmwareDir() + "restorepoint.rsp"), "version=1.1\nslot=0\n");
    /* Only the good request was taken. */
    std::string all = TestLog::instance().since(mark);
    // Equal first and last positions mean the accepted line appears no more than once; together
    // with the rewritten file, exactly once.
    EXPECT_EQ(all.find(accepted), all.rfind(accepted)) << all;
    // The state is changed before the control callback is told of the move from RUN to TERMINATE,
    // and only then is the thread joined.
    pds.state = SERVICE_STATE_TERMINATE;
    pds.control(&pds, SERVICE_STATE_TERMINATE, SERVICE_STATE_RUN);
    thread.join();
    /* Only the hal's stand-ins ever ran: nothing was rebooted. */
    EXPECT_TRUE(standIns().empty());
}

TEST_F(Platform, DeviceServicesBoundEveryCopy)
{
    /* The probing service lends the discovery memories at init; the layout manager its data. */
    initService(&probingService);
    // Registered with its full size, which is what the layout bounds checks below compare against.
    platformRegisterDeviceMemory(DEVICE_LAYOUT_MEMORY, layoutGetPrivateData(), sizeof(privateLayoutData), 1);
    uint8_t bytes[40] = {0};
    // Offset 28 with 4 bytes is the last read in range (28 + 5 is refused below), so the discovery
    // offsets span 32 bytes; values come back most significant byte first.
    EXPECT_EQ(platformReadDevice(DEVICE_DISCOVERY_OFFSETS, 28, 4, bytes), 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0, 0, 0, 22}));
    EXPECT_EQ(platformReadDevice(DEVICE_DISCOVERY_OFFSETS, 0, 4, bytes), 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0, 0, 0x03, 0xD0})); /* 976 */
    const struct {
        const char *name;
        uint32_t device, address, size;
        int write;
    } refused[] = {
        {"discovery offsets past the end", DEVICE_DISCOVERY_OFFSETS, 28, 5, 0},
        {"discovery debug past the end", DEVICE_DISCOVERY_DEBUG, PROBING_DISCOVERY_DEBUG_SIZE - 2, 4, 1},
        {"local discovery is read-only", DEVICE_LOCAL_DISCOVERY, 0, 1, 1},
        {"shared memory without a link", DEVICE_M52_MEM, 0, 2, 0},
        {"equaliser write past register 7", DEVICE_EQUALIZER_INPUT_1, 5, 4, 1},
        {"pcode while the processor is not running", DEVICE_PCODE, 0, 2, 1},
        {"temperature sensor write", DEVICE_I2C_TEMP1, 0, 1, 1},
        {"unknown device", 40, 0, 1, 0},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        // Filled with 0xAA before each call; only the return value is checked.
        memset(bytes, 0xAA, sizeof bytes);
        // Each case crosses a bound: 28 + 5 passes 32, the debug write overruns its buffer by 2,
        // and the equaliser write at 5 for 4 bytes reaches register 8.
        EXPECT_EQ(c.write ? platformWriteDevice(c.device, c.address, c.size, bytes)
                          : platformReadDevice(c.device, c.address, c.size, bytes),
                  0);
    }
    /* The layout data: in range both ways, and not a byte past its end. */
    uint8_t layoutBytes[4] = {9, 8, 7, 6};
    const uint32_t layoutEnd = (uint32_t)sizeof(privateLayoutData);
    EXPECT_EQ(platformWriteDevice(DEVICE_LAYOUT_MEMORY, 100, 4, layoutBytes), 1);
    EXPECT_EQ(memcmp((uint8_t *)layoutGetPrivateData() + 100, layoutBytes, 4), 0);
    memset(bytes, 0, sizeof bytes);
    EXPECT_EQ(platformReadDevice(DEVICE_LAYOUT_MEMORY, 100, 4, bytes), 1);
    EXPECT_EQ(memcmp(bytes, layoutBytes, 4), 0);
    // Starts inside the data but runs 2 bytes past its end.
    EXPECT_EQ(platformReadDevice(DEVICE_LAYOUT_MEMORY, layoutEnd - 2, 4, bytes), 0);
    // A single byte at exactly the end is already out of range.
    EXPECT_EQ(platformWriteDevice(DEVICE_LAYOUT_MEMORY, layoutEnd, 1, bytes), 0);
    /* Discovery debug buffer in range. */
    uint8_t pattern[3] = {1, 2, 3};
    EXPECT_EQ(platformWriteDevice(DEVICE_DISCOVERY_DEBUG, 10, 3, pattern), 1);
    EXPECT_EQ(memcmp(discoveryDebugBuffer + 10, pattern, 3), 0);
}

/*
 * The temperature sensors complete an access within the call, a refused one
 * too: each synchronous access takes its own completion and leaves none for
 * the next access, which would otherwise take it for its own.
 */
TEST_F(Platform, SensorReadsLeaveNoCompletionBehind)
{
    // Removes the file read for I2C-Temp2, so the middle case fails while both Temp1 reads
    // succeed.
    ASSERT_EQ(unlink((root / "sys/class/i2c-adapter/i2c-2/2-0049/temp1_input").c_str()), 0);
    const struct {
        const char *name;
        uint32_t device;
        int result;
        int16_t tenths;
    } cases[] = {
        {"I2C-Temp1", DEVICE_I2C_TEMP1, 1, 452},
        {"I2C-Temp2 without its file", DEVICE_I2C_TEMP2, 0, 0},
        {"I2C-Temp1 again", DEVICE_I2C_TEMP1, 1, 452},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int16_t value = 0;
        // The test expects the reading as a 16-bit value in tenths, 452 for each Temp1 read.
        EXPECT_EQ(platformReadDevice(c.device, 0, 1, (uint8_t *)&value), c.result);
        EXPECT_EQ(value, c.tenths);
        int pending = -1;
        // After every access, the refused one included, no completion may be left pending on the
        // semaphore.
        ASSERT_EQ(sem_getvalue(&platformRecord.deviceDoneSemaphore, &pending), 0);
        EXPECT_EQ(pending, 0);
    }
}

TEST_F(Platform, EqualiserReadWrapsAtRegisterSeven)
{
    cardsimFpgaSet(CARDSIM_DPS, 0x8B + 2, 0x0042);
    cardsimClearLogs();
    uint8_t bytes[3] = {0};
    // Three registers from 6 select 6, 7 and then wrap to 0 through the writes to 0x80; each read
    // returns the 0x42 preset at 0x8B + 2.
    EXPECT_EQ(platformEQReadLMH0394Input(2, 6, 3, bytes), 1);
    std::vector<uint16_t> addressed;
    for (const cardsimFpgaWrite_t &w : cardsimFpgaWrites(CARDSIM_DPS))
        if (w.address == 0x80)
            addressed.push_back(w.value);
    EXPECT_EQ(addressed, (std::vector<uint16_t>{6, 7, 0}));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{0x42, 0x42, 0x42}));

    /* A write selects every equaliser but the addressed one; the data goes to 0x82 + index. */
    cardsimClearLogs();
    uint8_t value = 0x20;
    // Equaliser 3, register 1, value 0x20: the data goes to 0x82 + 3 = 0x85, then the register
    // index is written, then the select mask 0x8000 | (0x1FF & ~0x8) = 0x81F7, which sets every
    // select bit but bit 3.
    EXPECT_EQ(platformEQWriteLMH0394Input(3, 1, 1, &value), 1);
    std::vector<cardsimFpgaWrite_t> writes = cardsimFpgaWrites(CARDSIM_DPS);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].address, 0x85u);
    EXPECT_EQ(writes[0].value, 0x20);
    EXPECT_EQ(writes[1].value, 1);
    EXPECT_EQ(writes[2].value, 0x8000 | (0x1FF & ~(1 << 3)));

    /* Busy bridge: refused. */
    cardsimFpgaSet(CARDSIM_DPS, 0x81, 0);
    EXPECT_EQ(platformEQReadLMH0394Input(2, 0, 1, bytes), 0);
}

TEST_F(Platform, ThreadControlSetsTheFlags)
{
    /* The probing service lends its flags at init. */
    initService(&probingService);
    const struct {
        uint32_t address;
        std::vector<uint8_t> data;
        uint32_t halted, mergerHalted, timecodeOn, card, input;
    } cases[] = {
        {0xFFFF, {}, 1, 0, 0, 0, 0}, {0xFFFE, {}, 0, 0, 0, 0, 0}, {0xFFFC, {}, 0, 1, 0, 0, 0},
        {0xFFFB, {}, 0, 0, 0, 0, 0}, {0xFFF8, {3, 7}, 0, 0, 1, 3, 7},
        /* A card or input that does not exist is refused: the check goes on as it was. */
        {0xFFF8, {9, 12}, 0, 0, 1, 3, 7}, {0xFFF8, {255, 255}, 0, 0, 1, 3, 7}, {0xFFF8, {5, 8}, 0, 0, 1, 5, 8},
        {0xFFF7, {}, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        // Every write returns 1, refused card and input pairs included; only the flags show a
        // refusal.
        EXPECT_EQ(platformWriteDevice(DEVICE_THREAD_CONTROL, c.address, (uint32_t)c.data.size(), c.data.data()), 1);
        EXPECT_EQ(probingControlFlags.halted, c.halted);
        EXPECT_EQ(probingControlFlags.mergerHalted, c.mergerHalted);
        EXPECT_EQ(probingControlFlags.timecodeCheckOn, c.timecodeOn);
        // Card and input are compared only while the check is on.
        if (c.timecodeOn) {
            EXPECT_EQ(probingControlFlags.timecodeCard, c.card);
            EXPECT_EQ(probingControlFlags.timecodeInput, c.input);
        }
    }
    /* Cutting the SPI links pauses the pcode path and marks both FPGAs; re-enabling undoes it. */
    platformWriteDevice(DEVICE_THREAD_CONTROL, 0xFFFA, 0, nullptr);
    EXPECT_EQ(deviceManagerGetDevice(DEVICE_FSM_FPGA)->spiLinkCut, 1u);
    EXPECT_EQ(deviceManagerGetDevice(DEVICE_DPS_FPGA)->spiLinkCut, 1u);
    EXPECT_EQ(probingControlFlags.mergerHalted, 1u);
    // Re-enabling clears the cut on the FPGAs and lets the merger run again.
    platformWriteDevice(DEVICE_THREAD_CONTROL, 0xFFF9, 0, nullptr);
    EXPECT_EQ(deviceManagerGetDevice(DEVICE_FSM_FPGA)->spiLinkCut, 0u);
    EXPECT_EQ(probingControlFlags.mergerHalted, 0u);

    uint8_t routing[2] = {5, 1};
    // With the bytes {5, 1} loudness routing turns on while probing stays off; 0xFFF5 turns it off
    // again.
    platformWriteDevice(DEVICE_THREAD_CONTROL, 0xFFF6, 2, routing);
    EXPECT_EQ(platformGetDebugRouting().loudness, 1u);
    EXPECT_EQ(platformGetDebugRouting().probing, 0u);
    platformWriteDevice(DEVICE_THREAD_CONTROL, 0xFFF5, 0, nullptr);
    EXPECT_EQ(platformGetDebugRouting().loudness, 0u);
}

// One detection case: the emulated card, extra flash environment entries, the expected rear type,
// slot and card type, and a substring the log must contain.
struct RearCase {
    const char *name;
    cardsimCard_t card;
    std::vector<std::string> env;
    uint32_t rearType, slot, cardType;
    const char *logged;
};

TEST_F(Platform, DetectsTheRearCard)
{
    auto card = [](int rear, int cardType, int slot, int frame) {
        cardsimCard_t c;
        c.rearType = rear;
        c.cardType = cardType;
        c.slot = slot;
        c.frameType = frame;
        return c;
    };
    // A missing rear (31) or slot 6 falls back to slot 0; a rear override of 32 lies outside 0..31
    // and is ignored, while 31 is taken and so the slot falls back to 0; the card type override
    // replaces the detected type.
    const RearCase cases[] = {
        {"rear 15 swaps the slot lines", card(15, 2, 2, 2), {}, 15, 2, 2, "Rear Hardware Slot  : Card C (0x2)"},
        {"rear 0 slot 4", card(0, 2, 4, 2), {}, 0, 4, 2, "Rear Hardware Slot  : Card E (0x4)"},
        {"no rear in Strata-X with NQASI card", card(31, 0, 3, 2), {}, 31, 0, 0,
         "No Rear detected. Defaulting QV card slot as CARD A!!!"},
        {"no rear on card type 5", card(31, 5, 3, 2), {}, 31, 0, 5, "No Rear detected! Could not determine"},
        {"slot 6 is invalid", card(0, 2, 6, 2), {}, 0, 0, 2, "is invalid. Defaulting to Card A!"},
        {"rear override out of range", card(0, 2, 1, 2), {"rearidOverride=32"}, 0, 1, 2,
         "Override rearidOverride detected but the value is out of range. Valid range is 0..31. Value in env var is 32."},
        {"rear override accepted", card(0, 2, 1, 2), {"rearidOverride=31"}, 31, 0, 2, "DEVELOPMENT ONLY OVERRIDE DETECTED!!! Rear ID."},
        {"card type override", card(0, 2, 1, 2), {"cardHwTypeOverride=5"}, 0, 1, 5,
         "DEVELOPMENT ONLY OVERRIDE DETECTED!!! Main Hardware Type."},
    };
    for (const RearCase &c : cases) {
        SCOPED_TRACE(c.name);
        cardsimSetCard(c.card);
        // Every environment starts with a serial entry, followed by the case's own entries.
        std::vector<std::string> env = {"serial#=1_2"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        ASSERT_EQ(cardsimFlashWrite(env, 0x400, 0), 0);
        // Reset per case because detection writes its results into the platform record.
        platformResetState();
        platformRecord.category = log4c_category_get("ulm.firmware.main");
        size_t mark = TestLog::instance().mark();
        platformDetectRearHardware(platformRecord.category);
        EXPECT_EQ(platformGetRearHwType(), c.rearType);
        EXPECT_EQ(platformGetCardSlotIndex(), c.slot);
        EXPECT_EQ(platformGetCardHwType(), c.cardType);
        EXPECT_NE(TestLog::instance().since(mark).find(c.logged), std::string::npos);
    }
}

TEST_F(Platform, RearCardMustFitCardAndFrame)
{
    const struct {
        uint32_t rear, card, frame;
        int vlan;
        bool fits;
    } cases[] = {
        {0, 2, 2, 0, true},  {0, 5, 2, 0, false}, {0, 2, 0, 0, false}, {4, 5, 0, 0, false}, {4, 5, 0, 1, true},
        {15, 2, 2, 0, true}, {7, 5, 0, 0, true},  {7, 0, 2, 0, false}, {8, 2, 2, 0, false}, {20, 2, 2, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rear) + "/" + std::to_string(c.card) + "/" + std::to_string(c.frame) + " vlan " +
                     std::to_string(c.vlan));
        // VlanIsAskedOnce shows the VLAN answer is kept after the first query, so without this
        // reset a case could see the previous case's answer.
        platformResetState();
        platformRecord.category = log4c_category_get("ulm.firmware.main");
        platformRecord.rearHwType = c.rear;
        platformRecord.cardHwType = c.card;
        platformRecord.frameType = c.frame;
        if (c.vlan)
            writeText(root / "etc/cardsim-vlan", "");
        else
            unlink((root / "etc/cardsim-vlan").c_str());
        EXPECT_EQ(platformValidateRearHardwareType(platformRecord.category), c.fits);
    }
}

TEST_F(Platform, BuildVersionFromTheDeploymentFile)
{
    const struct {
        const char *text;
        uint8_t version[3];
    } cases[] = {{"qvs.short.version=3.4.1\n", {3, 4, 1}},
                 {"qvs.short.version=3.40.1\n", {0, 0, 0}},
                 {"qvs.short.version=3.4\n", {0, 0, 0}},
                 {"other=1\n", {0, 0, 0}}};
    mkdir((root / "usr/local/q7/conf").c_str(), 0755);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Set to 9.9.9 first so that each case must overwrite it, down to 0.0.0 when the file is
        // refused.
        platformSetUpdateVersion(nullptr, 9, 9, 9);
        writeText(root / "usr/local/q7/conf/qvs-deployment-info.properties", c.text);
        platformApplyBuildVersion(platformRecord.category);
        uint8_t version[3];
        platformGetUpdateVersion(version);
        EXPECT_EQ(std::vector<uint8_t>(version, version + 3), std::vector<uint8_t>(c.version, c.version + 3));
    }
}

TEST_F(Platform, VideoInputLeds)
{
    platformRecord.mainHwRev = 0;
    cardsimFpgaSet(CARDSIM_DPS, 0x70, 0x0001); /* off at boot */
    cardsimClearLogs();
    // Two calls with 1 leave three writes: 0x0002 and then two zeros.
    platformVideoInputLedControl(1);
    platformVideoInputLedControl(1);
    std::vector<cardsimFpgaWrite_t> writes = cardsimFpgaWrites(CARDSIM_DPS);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].value, 0x0002);
    EXPECT_EQ(writes[1].value, 0);
    EXPECT_EQ(writes[2].value, 0);
    /* debugVideoLed leaves the LEDs as they are. */
    ASSERT_EQ(cardsimFlashWrite({"debugVideoLed=1"}, 0x100, 0), 0);
    cardsimClearLogs();
    platformVideoInputLedControl(0);
    EXPECT_TRUE(cardsimFpgaWrites(CARDSIM_DPS).empty());
}

TEST_F(Platform, DebugLines)
{
    cardsimGpioSet(82, 0);
    // GPIO 82 is driven only while probing debug is routed; action 0 raises it and action 1 lowers
    // it.
    platformProbingProcessDebuging(platformRecord.category, 0, 0);
    EXPECT_EQ(cardsimGpioGet(82), 0); /* not routed */
    platformRecord.debugRouting.probing = 1;
    platformProbingProcessDebuging(platformRecord.category, 0, 0);
    EXPECT_EQ(cardsimGpioGet(82), 1);
    platformProbingProcessDebuging(platformRecord.category, 0, 1);
    EXPECT_EQ(cardsimGpioGet(82), 0);
    size_t mark = TestLog::instance().mark();
    // Event 9 and action 3 are out of range and only logged.
    platformProbingProcessDebuging(platformRecord.category, 9, 0);
    platformProbingProcessDebuging(platformRecord.category, 0, 3);
    std::string logged = TestLog::instance().since(mark);
    EXPECT_NE(logged.find("Invalid event as argument 9"), std::string::npos);
    EXPECT_NE(logged.find("Invalid action as argument 3"), std::string::npos);
}

TEST_F(Platform, VlanIsAskedOnce)
{
    standIns();
    writeText(root / "etc/cardsim-vlan", "");
    // The answer comes from running qvoutil -V; it is kept, so removing the file changes nothing
    // and the tool runs a single time.
    EXPECT_EQ(platformAreWeUsingVlan(platformRecord.category), 1u);
    unlink((root / "etc/cardsim-vlan").c_str());
    EXPECT_EQ(platformAreWeUsingVlan(platformRecord.category), 1u);
    EXPECT_EQ(standIns(), (std::vector<std::string>{"qvoutil -V"}));
}

TEST_F(Platform, CardCapabilities)
{
    const struct {
        uint32_t card, frame;
        bool hdr, nqAsi;
    } cases[] = {{0, 0, false, true}, {2, 2, false, true}, {2, 0, false, false},
                 {4, 0, true, true},  {5, 2, true, false}, {1, 2, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.card) + "/" + std::to_string(c.frame));
        platformRecord.cardHwType = c.card;
        platformRecord.frameType = c.frame;
        EXPECT_EQ(platformIsHdrCapableCard(), c.hdr);
        EXPECT_EQ(platformIsUsingNqAsiInputs(), c.nqAsi);
    }
}

TEST_F(Platform, TransceiverPowerDowns)
{
    /* Power-down bit of registers 64, 66, 68, 70, 72, 74, 96, 98, 100, 102, 104, 106. */
    const struct {
        uint32_t rear, slot;
        int down[12];
    } cases[] = {
        {0, 2, {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}},  {0, 3, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
        {12, 5, {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}}, {2, 0, {0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
        {3, 0, {1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0}},  {31, 0, {1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0}},
    };
    const uint32_t regs[12] = {64, 66, 68, 70, 72, 74, 96, 98, 100, 102, 104, 106};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rear) + " slot " + std::to_string(c.slot));
        for (uint32_t reg : regs)
            cardsimFpgaSet(CARDSIM_FSM, reg, 0x0005); /* other bits are kept */
        platformRecord.rearHwType = c.rear;
        platformRecord.rearSlot = c.slot;
        platformInitGTHrxtxPowerdownControl(platformRecord.category);
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(cardsimFpgaGet(CARDSIM_FSM, regs[i]), c.down[i] ? 0x0007 : 0x0005) << "register " << regs[i];
    }
    cardsimClearLogs();
    // Writes six registers in a fixed order, 4 into the first four and 0x1A into the last two.
    platformInitGthSettings();
    std::vector<std::pair<uint32_t, uint16_t>> writes;
    for (const cardsimFpgaWrite_t &w : cardsimFpgaWrites(CARDSIM_FSM))
        writes.push_back({w.address, w.value});
    EXPECT_EQ(writes, (std::vector<std::pair<uint32_t, uint16_t>>{
                          {0x61, 4}, {0x63, 4}, {0x65, 4}, {0x67, 4}, {0x69, 0x1A}, {0x6B, 0x1A}}));
}

TEST_F(Platform, PublishingChunksFollowTheSlot)
{
    const struct {
        uint32_t slot;
        uint32_t chunk0Offset;
        uint32_t othersSent;
    } cases[] = {{0, 0, 1}, {1, 6380, 1}, {3, 19140, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot);
        // Clears send on every chunk and the offset of chunk 0, so the values checked come from
        // this call alone.
        for (uint32_t l = 0; l < sharedMemPublishing.listCount; l++)
            for (uint32_t i = 0; i < sharedMemPublishing.lists[l].chunkCount; i++) {
                sharedMemPublishing.lists[l].chunks[i].send = 0;
                if (i == 0)
                    sharedMemPublishing.lists[l].chunks[i].localOffset = 0;
            }
        platformRecord.rearSlot = c.slot;
        platformEnablePublishingChunks();
        for (uint32_t l = 0; l < sharedMemPublishing.listCount; l++) {
            const sharedMemPublishingList &list = sharedMemPublishing.lists[l];
            EXPECT_EQ(list.chunks[0].localOffset, c.chunk0Offset);
            EXPECT_EQ(list.chunks[0].send, 1u);
            for (uint32_t i = 1; i < list.chunkCount; i++)
                EXPECT_EQ(list.chunks[i].send, c.othersSent);
        }
    }
}

} // namespace
