/*
 * Checks the device manager against the emulated card that CardFixture sets up, using that
 * fixture's `log` capture and card `root`. The tests cover the table entry for each id, one
 * synchronous and one asynchronous read per handled device, refusal and logging of ids that have
 * no device or no handler, reduction of an id modulo 256, the terminate and init cycle through
 * both direct calls and the service descriptor, the priorities that handlers record, and start-up
 * with no card present. Each fixture test that deletes the handlers calls deviceManagerInit again
 * before it ends, so later tests find the devices serving.
 */
#include "deviceManager/deviceManager.h"

#include "hal/hal.h"
#include "serviceManager/serviceManager.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "deviceTestSupport.h"

// Declared extern so the tests can read the descriptor's name, category and context, and call its
// init and control callbacks directly.
extern serviceDescriptor deviceManagerService;

namespace {

// Adds nothing to CardFixture; every test below gets its card root and log capture from it.
class DeviceManagerTest : public CardFixture {};

// Expected table entry for one id: `handled` is 1 when the device must have an accessSync handler
// and be initialised, and a null `path` skips the device path check.
struct TableRow {
    uint32_t id;
    const char *name;
    const char *path;
    int handled;
};

// The rows skip ids 2 and 4, which the test checks return no device. The count is checked
// separately against 32, so the rows do not have to cover every entry.
const TableRow tableRows[] = {
    {0, "M52-Mem", nullptr, 0},
    {1, "FSM-FPGA", "/dev/spidev1.2", 1},
    {3, "DPS-FPGA", "/dev/spidev2.0", 1},
    {5, "LayoutManager-Memory", nullptr, 0},
    {6, "Discovery Debug", nullptr, 0},
    {7, "I2C-Gen-Lock", "/dev/i2c-4", 1},
    {8, "I2C-Clock-Cleaner", "/dev/i2c-4", 1},
    {9, "I2C-Temp1", "/sys/class/i2c-adapter/i2c-2/2-0048/temp1_input", 1},
    {10, "I2C-Temp2", "/sys/class/i2c-adapter/i2c-2/2-0049/temp1_input", 1},
    {11, "I2C-Power-Monitor-1", "/dev/i2c-2", 1},
    {12, "I2C-Power-Monitor-2", "/dev/i2c-2", 1},
    {13, "I2C-POWSEQ", "/dev/i2c-2", 1},
    {14, "I2C-IOEXT", "/dev/i2c-3", 1},
    {15, "I2C-SFP-SerialId", "/dev/i2c-3", 1},
    {16, "I2C-SFP-Config-1", nullptr, 0},
    {17, "I2C-SFP-Config-2", nullptr, 0},
    {18, "Pcode", nullptr, 0},
    {19, "Equalizer-Input-1", nullptr, 0},
    {27, "Equalizer-Input-9", nullptr, 0},
    {28, "Thread Control", nullptr, 0},
    {29, "CpuTemp", "/sys/bus/platform/devices/temp_sensor_hwmon.0/temp1_input", 1},
    {30, "Local Discovery", nullptr, 0},
    {31, "M52-Mem-Local", nullptr, 0},
    {32, "Discovery Offsets", nullptr, 0},
    {33, "Factory_Default", nullptr, 0},
};

TEST_F(DeviceManagerTest, TableHoldsEveryDeviceUnderItsId)
{
    // Ids run up to 33 with gaps, so this count is checked on its own rather than derived from the
    // largest id.
    EXPECT_EQ(deviceTableCount, 32u);
    for (const TableRow &row : tableRows) {
        SCOPED_TRACE(row.name);
        deviceObject *device = deviceManagerGetDevice(row.id);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->assignedId, row.id);
        EXPECT_STREQ(device->name, row.name);
        if (row.path) {
            EXPECT_STREQ(device->devicePath, row.path);
        }
        // A handler is present exactly when the row marks the device as handled; unhandled devices
        // must have a null accessSync.
        EXPECT_EQ(device->accessSync != nullptr, row.handled != 0);
        EXPECT_EQ(device->initialised, row.handled ? 1u : 0u);
    }
    EXPECT_EQ(deviceManagerGetDevice(2), nullptr);
    EXPECT_EQ(deviceManagerGetDevice(4), nullptr);
    // Only device 8 is checked for paging: page register 0x01 with page limit 0xFF. The paged read
    // below uses an address that packs the page into its low byte.
    EXPECT_EQ(deviceManagerGetDevice(8)->pageRegister, 0x01);
    EXPECT_EQ(deviceManagerGetDevice(8)->pageLimit, 0xFF);
    EXPECT_EQ(deviceManagerGetDevice(15)->quietErrors, 1u);
    EXPECT_EQ(deviceManagerGetDevice(1)->threadPriority, 95u);
    EXPECT_EQ(deviceManagerGetDevice(7)->threadPriority, 60u);
    EXPECT_EQ(deviceManagerGetDevice(14)->threadPriority, 5u);
    // No lookup above may log; id 34, one past the largest listed id, must then log exactly once.
    EXPECT_EQ(log.count("Invalid assignedId"), 0);
    EXPECT_EQ(deviceManagerGetDevice(34), nullptr);
    EXPECT_EQ(log.count("Invalid assignedId 34"), 1);
}

// One read per handled device, with what the emulated card answers there.
struct DeviceRead {
    // Device id, passed to the access call as is.
    uint32_t id;
    uint32_t command;
    uint32_t address;
    // Passed through unchanged; how many bytes it yields depends on the device. A count of 1 gives
    // two bytes from device 1 but one byte from device 7, and a count of 2 gives two bytes from
    // device 11.
    uint32_t count;
    std::vector<uint8_t> expected;
};

const DeviceRead deviceReads[] = {
    {1, DEVICE_READ, 0x0, 1, {0xBD, 0x90}},
    {3, DEVICE_READ, 0x1, 3, {0x00, 0x0D, 0x00, 0x04, 0x2D, 0x10}},
    {7, DEVICE_READ, 0x6700, 1, {0x00}},
    {8, DEVICE_I2C_PAGED_READ, 0x6800FE, 1, {0x0F}},
    {9, DEVICE_READ, 0, 1, {0xC4, 0x01}},   // 452 in host order
    {10, DEVICE_READ, 0, 1, {0xD6, 0x01}},  // 470
    {11, DEVICE_READ, 0x4002, 2, {0x0C, 0xE4}},
    {12, DEVICE_READ, 0x4102, 2, {0x0C, 0xE4}},
    {13, DEVICE_READ, 0x6000, 1, {0x02}},   // high byte of the 5 V rail reading
    {14, DEVICE_READ, 0x7400, 2, {0x20, 0x01}},
    {15, DEVICE_READ, 0x5000, 3, {0x03, 0x04, 0x07}},
    {29, DEVICE_READ, 0, 1, {0x0D, 0x02}},  // 525
};

TEST_F(DeviceManagerTest, EveryHandledDeviceAnswersSynchronouslyAndAsynchronously)
{
    for (const DeviceRead &read : deviceReads) {
        SCOPED_TRACE("device " + std::to_string(read.id));
        // The buffer is pre-filled with 0xEE so a read that leaves it unwritten fails the
        // comparison.
        std::vector<uint8_t> buffer(read.expected.size(), 0xEE);
        EXPECT_EQ(deviceManagerAccess(read.command, read.id, read.address, 0, read.count, buffer.data()), 0u);
        EXPECT_EQ(buffer, read.expected);

        // A fresh Completions for each device, so `calls` counts only this device's callback.
        Completions done;
        Completions::Entry *entry = done.entry();
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        ASSERT_EQ(deviceManagerAccessAsync(read.command, read.id, read.address, 0, read.count, buffer.data(), entry,
                                           Completions::callback),
                  0u);
        // The callback must arrive within the wait's limit; after that the status, call count and
        // data must match the synchronous read.
        ASSERT_TRUE(done.wait(1));
        EXPECT_EQ(entry->status, 0u);
        EXPECT_EQ(entry->calls, 1);
        EXPECT_EQ(buffer, read.expected);
    }
    EXPECT_EQ(log.count("Invalid assignedId"), 0);
}

TEST_F(DeviceManagerTest, IdsWithoutADeviceOrOperationsAreRefusedAndLogged)
{
    // Ids 2 and 4 are gaps, 34 and 255 lie beyond the table, and 0, 18, 33 and 16 are entries with
    // no handler. Each id goes through both access paths.
    for (uint32_t id : {2u, 4u, 34u, 255u, 0u, 18u, 33u, 16u}) {
        SCOPED_TRACE(id);
        log.clear();
        uint8_t buffer[4] = {0x11, 0x22, 0x33, 0x44};
        EXPECT_NE(deviceManagerAccess(DEVICE_READ, id, 0, 0, 1, buffer), 0u);
        Completions done;
        Completions::Entry *entry = done.entry();
        EXPECT_NE(deviceManagerAccessAsync(DEVICE_READ, id, 0, 0, 1, buffer, entry, Completions::callback), 0u);
        EXPECT_EQ(entry->calls, 0);
        EXPECT_EQ(buffer[0], 0x11);
        // Both calls log the id, hence two lines; the buffer keeps its first byte and the callback
        // never runs.
        EXPECT_EQ(log.count("Invalid assignedId " + std::to_string(id)), 2);
    }
    // Refused ids must not reach the card: no SPI frame on the FSM and no I2C traffic.
    EXPECT_TRUE(cardsimSpiFrames(CARDSIM_FSM).empty());
    EXPECT_TRUE(cardsimI2cLog().empty());
}

// 257 modulo 256 is 1, the FSM-FPGA, so the read returns that device's first byte 0xBD and sends
// one frame to the FSM only.
TEST_F(DeviceManagerTest, IdIsTakenModulo256)
{
    uint8_t buffer[2] = {0, 0};
    EXPECT_EQ(deviceManagerAccess(DEVICE_READ, 257, 0x0, 0, 1, buffer), 0u);
    EXPECT_EQ(buffer[0], 0xBD);
    EXPECT_EQ(cardsimSpiFrames(CARDSIM_FSM).size(), 1u);
    EXPECT_TRUE(cardsimSpiFrames(CARDSIM_DPS).empty());
    // 258 is id 2, which has no device.
    EXPECT_NE(deviceManagerAccess(DEVICE_READ, 258, 0x0, 0, 1, buffer), 0u);
    EXPECT_EQ(log.count("Invalid assignedId 2"), 1);
}

TEST_F(DeviceManagerTest, TerminateDeletesEveryHandlerAndLaterAccessesFail)
{
    // Deletes every handler; each table entry must then be uninitialised with no handler state.
    deviceManagerTerminate(nullptr, 3, 0);
    for (uint32_t i = 0; i < deviceTableCount; i++) {
        SCOPED_TRACE(deviceTable[i]->name);
        EXPECT_EQ(deviceTable[i]->initialised, 0u);
        EXPECT_EQ(deviceTable[i]->handlerState, nullptr);
    }
    for (const DeviceRead &read : deviceReads) {
        SCOPED_TRACE("device " + std::to_string(read.id));
        std::vector<uint8_t> buffer(read.expected.size());
        EXPECT_EQ(deviceManagerAccess(read.command, read.id, read.address, 0, read.count, buffer.data()),
                  (uint32_t)DEVICE_ACCESS_NO_HANDLER);
        // Refused at once; the sensors, which serve an access within the call, also complete it with the refusal.
        Completions done;
        Completions::Entry *entry = done.entry();
        EXPECT_EQ(deviceManagerAccessAsync(read.command, read.id, read.address, 0, read.count, buffer.data(), entry,
                                           Completions::callback),
                  (uint32_t)DEVICE_ACCESS_NO_HANDLER);
        // Ids 9, 10 and 29 are the three temperature sensors; they call back with the refusal,
        // while the other devices never call back.
        bool sensor = read.id == DEVICE_I2C_TEMP1 || read.id == DEVICE_I2C_TEMP2 || read.id == DEVICE_CPU_TEMP;
        EXPECT_EQ(entry->calls, sensor ? 1 : 0);
        if (sensor) {
            EXPECT_EQ(entry->status, (uint32_t)DEVICE_ACCESS_NO_HANDLER);
        }
    }
    // The service's init brings them back.
    deviceManagerInit(nullptr);
    uint8_t buffer[2];
    EXPECT_EQ(deviceManagerAccess(DEVICE_READ, 1, 0, 0, 1, buffer), 0u);
}

TEST_F(DeviceManagerTest, ServiceDescriptorRunsInitAndTerminate)
{
    deviceManagerTerminate(nullptr, 3, 0);
    EXPECT_STREQ(deviceManagerService.name, "deviceManager");
    EXPECT_STREQ(deviceManagerService.categoryName, "ulm.firmware.deviceManager");
    EXPECT_EQ(deviceManagerService.threadEntry, nullptr);
    EXPECT_EQ(deviceManagerService.preStart, nullptr);
    // The descriptor's context is the device table itself.
    EXPECT_EQ(deviceManagerService.context, (void *)deviceTable);
    deviceManagerService.init(&deviceManagerService);
    EXPECT_EQ(deviceManagerGetDevice(3)->initialised, 1u);
    // The control callback called with these arguments deletes the handler state again, as
    // deviceManagerTerminate does; init below restores it.
    deviceManagerService.control(&deviceManagerService, 3, 1);
    EXPECT_EQ(deviceManagerGetDevice(3)->handlerState, nullptr);
    deviceManagerInit(nullptr);
}

TEST_F(DeviceManagerTest, HandlersAskForTheirPriorityWhichACardRootRecords)
{
    // Under a card root the host's scheduler is never asked: the hal records each
    // handler's priority, as the card would grant it, and nothing fails. A handler
    // asks before it serves: once a device has answered, its line is there.
    deviceManagerTerminate(nullptr, 3, 0);
    log.clear();
    // The hal log is removed before init so the priority lines counted below come only from the
    // handlers created by this init.
    unlink((root / "var/log/hal.log").c_str());
    deviceManagerInit(nullptr);
    // For device 3 at least two "realtime 95" lines are needed, because device 1 has already
    // recorded the same priority.
    const struct {
        uint32_t device, address;
        const char *recorded; /* the device's handler priority */
        size_t atLeast;       /* handlers of that priority among those asked so far */
    } devices[] = {
        {1, 0, "realtime 95\n", 1},       /* FSM-FPGA */
        {3, 0, "realtime 95\n", 2},       /* DPS-FPGA */
        {14, 0x7400, "realtime 5\n", 1},  /* I2C-IOEXT */
        {7, 0x6700, "realtime 60\n", 1},  /* I2C-Gen-Lock */
    };
    for (const auto &d : devices) {
        SCOPED_TRACE(d.device);
        uint8_t buffer[2];
        EXPECT_EQ(deviceManagerAccess(DEVICE_READ, d.device, d.address, 0, 1, buffer), 0u);
        std::ifstream halLog(root / "var/log/hal.log");
        std::string hal((std::istreambuf_iterator<char>(halLog)), std::istreambuf_iterator<char>());
        size_t recorded = 0;
        // Counts each occurrence of the expected line in the whole hal log.
        for (size_t at = hal.find(d.recorded); at != std::string::npos; at = hal.find(d.recorded, at + 1))
            recorded++;
        EXPECT_GE(recorded, d.atLeast) << hal;
    }
    EXPECT_EQ(log.count("Fail to set the scheduler"), 0);
    // The log was cleared before the single init, so the FSM-FPGA handler thread is reported
    // exactly once.
    EXPECT_EQ(log.count(" handling device: FSM-FPGA, Thread created pid is "), 1);
}

// Without the card emulator the device nodes below the card root do not exist.
TEST(DeviceManagerWithoutCard, DevicesWhoseCreateFailedRefuseAccessAtOnce)
{
    // A local log capture and an empty temporary root take the place of the fixture, so no device
    // node exists under KVR_ROOT.
    LogCapture log;
    TempDir root;
    setenv("KVR_ROOT", root.path().c_str(), 1);
    deviceManagerInit(nullptr);
    EXPECT_EQ(log.count("ulmSpiOpen error 1 on /dev/spidev1.2 cann't open dev will not create thread!"), 1);
    // Devices 14 and 15 both use /dev/i2c-3, so its open error appears twice.
    EXPECT_EQ(log.count("open error /dev/i2c-3"), 2);
    // These are the SPI and I2C devices. The sensors 9, 10 and 29 keep a handler and are checked
    // separately below.
    for (uint32_t id : {1u, 3u, 7u, 8u, 11u, 12u, 13u, 14u, 15u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(deviceManagerGetDevice(id)->initialised, 0u);
        uint8_t buffer[4] = {0};
        EXPECT_EQ(deviceManagerAccess(DEVICE_READ, id, 0, 0, 1, buffer), (uint32_t)DEVICE_ACCESS_NO_HANDLER);
        Completions done;
        Completions::Entry *entry = done.entry();
        EXPECT_EQ(deviceManagerAccessAsync(DEVICE_READ, id, 0, 0, 1, buffer, entry, Completions::callback),
                  (uint32_t)DEVICE_ACCESS_NO_HANDLER);
        // A refusal at creation means no callback is ever made for an asynchronous access.
        EXPECT_EQ(entry->calls, 0);
    }
    // The sensors have a handler but no input files.
    int16_t value = 0;
    // The sensor's handler exists, but with no input file the read still returns
    // DEVICE_ACCESS_NO_HANDLER.
    EXPECT_EQ(deviceManagerAccess(DEVICE_READ, 9, 0, 0, 1, &value), (uint32_t)DEVICE_ACCESS_NO_HANDLER);
    // Handlers are deleted and KVR_ROOT is unset so later tests start from their own root.
    deviceManagerTerminate(nullptr, 3, 0);
    unsetenv("KVR_ROOT");
}

} // namespace
