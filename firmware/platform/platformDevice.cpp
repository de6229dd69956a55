/*
 * Routes reads and writes addressed by device id to whatever serves that id, in this order: a byte
 * memory (the shared memory, this card's status block, or a registered device memory), then the
 * I2C table, then the FPGAs, temperature sensors, discovery-offsets record, pcode sink,
 * thread-control commands, factory-default trigger, and finally the equalizer inputs. Hardware
 * accesses go through deviceManagerAccessAsync and block on one semaphore in platformRecord, and a
 * mutex lets only one caller at a time hold it. Equalizer registers are not addressed directly:
 * each byte is moved through DPS FPGA command, status and data registers, with the ready bit
 * polled between steps. The rest of the file holds reboot, SPI link cutting, the factory-default
 * reset steps and the save-restore-point request.
 */
#include "platform/platformPrivate.h"

#include "deviceManager/deviceManager.h"
#include "hal/hal.h"
#include "qvsInterface/qvsInterface.h"
#include "utils/utils.h"
#include "utilsHost/utilsHost.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

// The EQ_ values are DPS FPGA register addresses and limits for the equalizer path. The timecode
// maxima are inclusive, so threadControl accepts cards 0 to 5 and inputs 0 to 8.
enum {
    EQ_COMMAND_REGISTER = 0x80,
    EQ_STATUS_REGISTER = 0x81,
    EQ_WRITE_DATA_REGISTER = 0x82,
    EQ_READ_DATA_REGISTER = 0x8B,
    EQ_READY = 0x8000,
    EQ_SELECT_ALL = 0x01FF,
    // eqPollReady reads the status at most this many times, with no delay between reads.
    EQ_POLLS = 5,
    EQ_INPUT_MAX = 12,
    EQ_REGISTERS = 8,
    TIMECODE_CARD_MAX = 5,  /* video cards 0 to 5 of the frame */
    TIMECODE_INPUT_MAX = 8, /* video inputs 0 to 8 of a card */
    DISCOVERY_OFFSETS_SIZE = 32,
    // 16 ms, slept by threadControl between pausing pcodes and cutting the SPI links.
    CUT_SPI_PAUSE_US = 16000,
    SAVE_RESTORE_POINT_TYPE = 2,          /* a request */
    SAVE_RESTORE_POINT_DESTINATION = 0x15, /* the frame controller */
    SAVE_RESTORE_POINT_OPCODE = 0x102d,
};

/* Serialises the synchronous accesses: one semaphore and one status word for all callers. */
static pthread_mutex_t platformDeviceMutex = PTHREAD_MUTEX_INITIALIZER;

/* `argument` is the caller's completed flag, set before the semaphore is posted. */
static void platformDeviceAccessDone(deviceObject *device, void *argument, uint32_t status)
{
    (void)device;
    // The status is stored before the post so that the waiter reads it only after its sem_wait
    // returns. It is one word shared by all callers and is meaningful only while the mutex is
    // held.
    platformRecord.deviceDoneStatus = status;
    if (argument)
        ((std::atomic<int> *)argument)->store(1);
    // One post for each completion, and deviceAccessSync waits exactly once for each completion it
    // expects. A stray post would satisfy the next caller's wait with a stale status.
    sem_post(&platformRecord.deviceDoneSemaphore);
}

// Returns 1 only when the manager accepted the request and the completion reported status 0,
// otherwise 0. The mutex is held across the wait, so a second caller blocks until the first one's
// completion arrives.
static int deviceAccessSync(uint32_t command, uint32_t deviceId, uint32_t address, uint32_t count, void *buffer)
{
    pthread_mutex_lock(&platformDeviceMutex);
    // The semaphore is created on first use, under the mutex, so it is initialised once. Its count
    // starts at 0, so the wait below blocks until the callback posts.
    if (!platformRecord.deviceSemaphoreReady) {
        sem_init(&platformRecord.deviceDoneSemaphore, 0, 0);
        platformRecord.deviceSemaphoreReady = 1;
    }
    // The flag lives in this stack frame and the callback writes through a pointer to it. The wait
    // below therefore has to run whenever a completion has happened or is still pending.
    std::atomic<int> completed{0};
    uint32_t rc =
        deviceManagerAccessAsync(command, deviceId, address, 0, count, buffer, &completed, platformDeviceAccessDone);
    /*
     * A queued request completes later; a refused one never does, unless its handler served it
     * within the call (the temperature sensors) and completed it with the refusal. Either
     * completion is taken, so that the next access does not find it.
     */
    if (rc == DEVICE_ACCESS_OK || completed.load())
        while (sem_wait(&platformRecord.deviceDoneSemaphore) != 0 && errno == EINTR)
            ;
    // A refused request counts as failed even when its handler completed it with status 0.
    int done = rc == DEVICE_ACCESS_OK && platformRecord.deviceDoneStatus == 0;
    pthread_mutex_unlock(&platformDeviceMutex);
    return done;
}

// The clock cleaner takes paged commands and expects the address packed by i2cTarget, with the
// slave above a 16-bit register address.
int platformDeviceReadSync(uint32_t deviceId, uint32_t address, uint32_t count, void *buffer)
{
    uint32_t command = deviceId == DEVICE_I2C_CLOCK_CLEANER ? DEVICE_I2C_PAGED_READ : DEVICE_READ;
    return deviceAccessSync(command, deviceId, address, count, buffer);
}

int platformDeviceWriteSync(uint32_t deviceId, uint32_t address, uint32_t count, const void *buffer)
{
    uint32_t command = deviceId == DEVICE_I2C_CLOCK_CLEANER ? DEVICE_I2C_PAGED_WRITE : DEVICE_WRITE;
    return deviceAccessSync(command, deviceId, address, count, (void *)buffer);
}

/* I2C devices served through the device manager: the manager's device and the slave. */
static int i2cTarget(uint32_t deviceId, uint32_t address, uint32_t *device, uint32_t *managerAddress)
{
    // Maps a caller's id to the manager's device and a 7-bit slave address. Ids 15, 16 and 17
    // share manager device 15 and differ only by slave.
    static const struct {
        uint32_t id;
        uint32_t device;
        uint32_t slave;
    } rows[] = {
        {7, 7, 0x67},   {8, 8, 0x68},   {11, 11, 0x40}, {12, 12, 0x41}, {13, 13, 0x60},
        {14, 14, 0x74}, {15, 15, 0x50}, {16, 15, 0x51}, {17, 15, 0x59},
    };
    // A linear scan in which the first matching id wins. Ids missing from the table return 0, so
    // the caller goes on to its other routes. Packing example for a non-clock-cleaner id: slave
    // 0x41 and address 0x1234 give 0x4134, keeping only the low address byte.
    for (const auto &row : rows) {
        if (row.id != deviceId)
            continue;
        *device = row.device;
        *managerAddress = deviceId == DEVICE_I2C_CLOCK_CLEANER ? (row.slave << 16 | (address & 0xFFFF))
                                                               : (row.slave << 8 | (address & 0xFF));
        return 1;
    }
    return 0;
}

/* A byte memory a device id exposes: its base and size; 0 when the id has none. */
static int deviceMemory(uint32_t deviceId, uint8_t **base, uint32_t *size, int writing)
{
    // The shared memory can be absent, in which case both shared-memory ids report no memory.
    uint8_t *shared = (uint8_t *)platformRecord.sharedMemory;
    switch (deviceId) {
    // The whole shared memory, sized by qvsInterface. The writing flag is not checked for either
    // shared-memory id.
    case DEVICE_M52_MEM:
        *base = shared;
        *size = qvsInterfaceGetSharedMemorySize();
        return shared != nullptr;
    // This card's own status block, chosen by rearSlot. With rearSlot 3 the base is shared + 3
    // blocks, and the id is usable only if 4 whole blocks fit in the shared memory.
    case DEVICE_M52_MEM_LOCAL:
        *base = shared ? shared + CARD_STATUS_BLOCK_SIZE * platformRecord.rearSlot : nullptr;
        *size = CARD_STATUS_BLOCK_SIZE;
        return shared != nullptr &&
               CARD_STATUS_BLOCK_SIZE * (platformRecord.rearSlot + 1) <= qvsInterfaceGetSharedMemorySize();
    // A registered memory refuses writes unless it is marked writable. That refusal returns 0,
    // exactly like an unknown id, so a write falls through to the other routes.
    default: {
        const platformDeviceMemory_t *memory = platformFindDeviceMemory(deviceId);
        if (!memory)
            return 0;
        *base = memory->base;
        *size = memory->size;
        return !writing || memory->writable;
    }
    }
}

/* Copies between a memory and the caller's buffer when [address, address + size) lies inside it. */
static int copyMemory(uint32_t deviceId, uint32_t address, uint32_t size, uint8_t *buffer, int writing)
{
    log4c_category_t *category = platformRecord.category;
    uint8_t *base = nullptr;
    uint32_t limit = 0;
    // The result has three states: -1 means the id has no usable memory and the caller should try
    // other routes, 0 means out of range, and 1 means copied.
    if (!deviceMemory(deviceId, &base, &limit, writing) || !base)
        return -1;
    if (deviceId == DEVICE_M52_MEM || deviceId == DEVICE_M52_MEM_LOCAL)
        log4c_category_log(category, LOG4C_PRIORITY_DEBUG,
                           "%s: M52: Device going to read address %x of size %d sharedmem address is 0x%x offset 0x%x",
                           __func__, address, size, (unsigned)(uintptr_t)base, address);
    // The sum is taken in 64 bits so that a large address cannot wrap past the check. Example:
    // address 0xFFFFFFF0 with size 0x20 gives 0x100000010, which exceeds any 32-bit limit. Size 0
    // passes even with a null buffer and copies nothing.
    if ((uint64_t)address + size > limit || (size > 0 && !buffer)) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s: device %u: address %u size %u lies outside its %u bytes", __func__, deviceId, address,
                           size, limit);
        return 0;
    }
    // The copy runs byte by byte in either direction, chosen by writing.
    for (uint32_t i = 0; i < size; i++) {
        if (writing)
            base[address + i] = buffer[i];
        else
            buffer[i] = base[address + i];
    }
    return 1;
}

// Builds a 32-byte record of eight 32-bit big-endian words and returns the slice [address, address
// + size) of it. Example: address 4 with size 4 returns the second word.
static int readDiscoveryOffsets(uint32_t address, uint32_t size, uint8_t *buffer)
{
    if ((uint64_t)address + size > DISCOVERY_OFFSETS_SIZE || (size > 0 && !buffer)) {
        log4c_category_log(platformRecord.category, LOG4C_PRIORITY_ERROR,
                           "Platorm: platform_DEVID_DISCOVERY_OFFSETS invalid arguments address %d size %d. Max size is %d.",
                           address, size, DISCOVERY_OFFSETS_SIZE);
        return 0;
    }
    // Only the first word depends on the card, through rearSlot; the other seven are fixed.
    uint32_t words[8] = {CARD_STATUS_BLOCK_SIZE * platformRecord.rearSlot + 976, 26, 8, 0, 2, 8, 12, 22};
    uint8_t record[DISCOVERY_OFFSETS_SIZE];
    // Each word is stored most significant byte first: 26 becomes the bytes 00 00 00 1A at
    // record[4..7].
    for (int i = 0; i < 8; i++) {
        record[4 * i] = (uint8_t)(words[i] >> 24);
        record[4 * i + 1] = (uint8_t)(words[i] >> 16);
        record[4 * i + 2] = (uint8_t)(words[i] >> 8);
        record[4 * i + 3] = (uint8_t)words[i];
    }
    memcpy(buffer, record + address, size);
    return 1;
}

// Returns 1 on success and 0 on failure. Ids that have a memory are served there before the I2C
// table or the switch is consulted.
int platformReadDevice(uint32_t deviceId, uint32_t address, uint32_t size, uint8_t *buffer)
{
    log4c_category_t *category = platformRecord.category;
    log4c_category_log(category, LOG4C_PRIORITY_INFO, "%s: devid=0x%02x, address=0x%04x, size=0x%04x ", __func__, deviceId,
                       address, size);
    int copied = copyMemory(deviceId, address, size, buffer, 0);
    if (copied >= 0)
        return copied;
    uint32_t device = 0, managerAddress = 0;
    // The size is passed on unchanged as the manager's count, with the packed slave and register
    // as the address.
    if (i2cTarget(deviceId, address, &device, &managerAddress))
        return platformDeviceReadSync(device, managerAddress, size, buffer);
    switch (deviceId) {
    case DEVICE_FSM_FPGA:
    case DEVICE_DPS_FPGA:
    case DEVICE_I2C_TEMP1:
    case DEVICE_I2C_TEMP2:
        // These ids go to the manager with the caller's address unchanged.
        return platformDeviceReadSync(deviceId, address, size, buffer);
    case DEVICE_DISCOVERY_OFFSETS:
        return readDiscoveryOffsets(address, size, buffer);
    default:
        break;
    }
    // Nine consecutive ids map to equalizer inputs 0 to 8. eqAccess accepts inputs up to 12, but
    // only 0 to 8 reach it from here.
    if (deviceId >= DEVICE_EQUALIZER_INPUT_1 && deviceId < DEVICE_EQUALIZER_INPUT_1 + 9)
        return platformEQReadLMH0394Input(deviceId - DEVICE_EQUALIZER_INPUT_1, address, size, buffer);
    log4c_category_log(category, LOG4C_PRIORITY_ERROR, "Platorm: Device unknown %d", deviceId);
    return 0;
}

/*
 * 1, or 0 when the restore point's storage did not take the request (its service does not
 * run): the caller is not told that the card goes back to its defaults when it does not.
 */
static int factoryDefaultTrigger(uint32_t address)
{
    log4c_category_t *category = platformRecord.category;
    // Only address 0xFFFF triggers a reset; any other address is logged and returns 1 without a
    // reset.
    if (address != 0xFFFF) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s received command to set card as Factory_Default but arguments are bad (address = 0x%x, "
                           "expected 0xFFFF)",
                           __func__, address);
        return 1;
    }
    log4c_category_log(category, LOG4C_PRIORITY_WARN, "%s received command to set card as Factory_Default!!!", __func__);
    // The hook is called with 1. A missing hook is handled like a refusal and returns 0.
    if (platformHooks.factoryReset && platformHooks.factoryReset(category, 1) == 0)
        return 1;
    log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                       "%s: the restore point's storage did not take the request: the card keeps its settings",
                       __func__);
    return 0;
}

/* Pauses (1) or resumes (0) the pcode path, when the pcode processor lent it. */
static void pausePcodes(int paused)
{
    // Does nothing when no pcode sink has been registered.
    if (platformHooks.pcode)
        platformHooks.pcode->setPaused(paused);
}

// The address selects a command and the data bytes are optional arguments. Addresses outside
// 0xFFF1 to 0xFFFF, and 0xFFFD, do nothing, and platformWriteDevice reports 1 either way.
static void threadControl(uint32_t address, uint32_t size, const uint8_t *buffer)
{
    log4c_category_t *category = platformRecord.category;
    /* Flags written while no probing service lent its own land here. */
    static platformProbeFlags_t unlent;
    platformProbeFlags_t &flags = platformHooks.probeFlags ? *platformHooks.probeFlags : unlent;
    // Bytes not supplied read as 0, so a 0xFFF8 write without data starts the check on card 0,
    // input 0.
    uint8_t byte0 = size > 0 && buffer ? buffer[0] : 0;
    uint8_t byte1 = size > 1 && buffer ? buffer[1] : 0;
    switch (address) {
    case 0xFFFF:
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Halting Probing service!!!", __func__);
        flags.halted = 1;
        break;
    case 0xFFFE:
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Starting Probing service again!!!", __func__);
        flags.halted = 0;
        break;
    case 0xFFFC:
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Halting Probing of Merger FPGA!!!", __func__);
        flags.mergerHalted = 1;
        break;
    case 0xFFFB:
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Starting Probing of Merger FPGA!!!", __func__);
        flags.mergerHalted = 0;
        break;
    // Pcodes are paused and merger probing halted before the 16 ms sleep and the cut. 0xFFF9
    // undoes these steps in the reverse order.
    case 0xFFFA:
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: fw-device-access sent command to cut SPI access!!!", __func__);
        pausePcodes(1);
        flags.mergerHalted = 1;
        usleep(CUT_SPI_PAUSE_US);
        cutSpiLinks(category, 1);
        break;
    case 0xFFF9:
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: fw-device-access sent command to re-enable SPI access!!!",
                           __func__);
        cutSpiLinks(category, 0);
        flags.mergerHalted = 0;
        pausePcodes(0);
        break;
    case 0xFFF8:
        /* A check of a card or input that does not exist is refused, never turned into card 0, input 0. */
        if (byte0 > TIMECODE_CARD_MAX || byte1 > TIMECODE_INPUT_MAX) {
            log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                               "%s: Embedded TimeCode Check of Video Card %d, Video Input %d refused: cards 0 to %d, "
                               "inputs 0 to %d; the check stays %s",
                               __func__, byte0, byte1, TIMECODE_CARD_MAX, TIMECODE_INPUT_MAX,
                               flags.timecodeCheckOn ? "on" : "off");
            break;
        }
        flags.timecodeCard = byte0;
        flags.timecodeInput = byte1;
        flags.timecodeCheckOn = 1;
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s: Starting Embedded TimeCode Check of Video Card %d, Video Input %d (0 based)!!!", __func__,
                           flags.timecodeCard, flags.timecodeInput);
        break;
    case 0xFFF7:
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Stopping Embedded TimeCode Check of Video %d (0 based)!!!",
                           __func__, flags.timecodeInput);
        flags.timecodeCheckOn = 0;
        break;
    // byte1 chooses the route and byte0 is only logged. Any byte1 other than 0, 1 or 2 leaves the
    // routing as it was.
    case 0xFFF6:
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: Debug value= %d", __func__, byte0);
        if (byte1 == 0) {
            log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                               "%s: Routing Probing Frame accuracy events to the debug gpios.!!!", __func__);
            // Each route sets exactly one of the three flags, and 0xFFF5 clears all three.
            platformRecord.debugRouting = {0, 1, 0};
        } else if (byte1 == 1) {
            log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                               "%s: Routing Probing Loudness thread events to the debug gpios.!!!", __func__);
            platformRecord.debugRouting = {1, 0, 0};
        } else if (byte1 == 2) {
            log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                               "%s: Routing HDR Process Debugging events to the debug gpios.!!!", __func__);
            platformRecord.debugRouting = {0, 0, 1};
        }
        break;
    case 0xFFF5:
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s: Removing routing Probing Frame accuracy events to the debug gpios.!!!", __func__);
        platformRecord.debugRouting = {0, 0, 0};
        break;
    // The addresses 0xFFF4 to 0xFFF1 all call hdrMaintenance with their own address, which is how
    // the hook tells them apart. For 0xFFF4 and 0xFFF3 the read-back flag is set before the hook
    // runs.
    case 0xFFF4:
        log4c_category_log(category, LOG4C_PRIORITY_INFO,
                           "%s: Enabling HDR 3DLut back reader mechanism to validate data integrity in 3DLuts.!!!",
                           __func__);
        platformRecord.hdrReadBack = 1;
        if (platformHooks.hdrMaintenance)
            platformHooks.hdrMaintenance(address);
        break;
    case 0xFFF3:
        log4c_category_log(category, LOG4C_PRIORITY_INFO,
                           "%s: Disabling HDR 3DLut back reader mechanism to validate data integrity in 3DLuts.!!!",
                           __func__);
        platformRecord.hdrReadBack = 0;
        if (platformHooks.hdrMaintenance)
            platformHooks.hdrMaintenance(address);
        break;
    case 0xFFF2:
        log4c_category_log(category, LOG4C_PRIORITY_INFO,
                           "%s: Call validateHdrInputs3DLutDataIntegrity() function to Read back the HDR INPUTs 3DLut in "
                           "order to validate data integrity in DPS.!!!",
                           __func__);
        if (platformHooks.hdrMaintenance)
            platformHooks.hdrMaintenance(address);
        break;
    case 0xFFF1:
        log4c_category_log(category, LOG4C_PRIORITY_INFO,
                           "%s: Call validateHdrHeads3DLutDataIntegrity() function to Read back the HDR HEADs 3DLut in "
                           "order to validate data integrity in FSM.!!!",
                           __func__);
        if (platformHooks.hdrMaintenance)
            platformHooks.hdrMaintenance(address);
        break;
    default:
        break;
    }
}

/* Device 18: `size` 16-bit words of one pcode for the pcode processor. The log lines name the write service. */
static int writePcode(uint32_t size, const uint8_t *buffer)
{
    log4c_category_t *category = platformRecord.category;
    const char *fn = "platformWriteDevice";
    const platformPcodeSink_t *sink = platformHooks.pcode;
    if (!sink || !sink->isRunning()) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                           "%s: The pcode processor was not running, therefore not allowing pcodes to be send from "
                           "this path.",
                           fn);
        return 0;
    }
    // size counts 16-bit words. Example: 10 words are 20 bytes, which must be at least headerSize
    // and at most bufferSize.
    if (!buffer || size * 2 > sink->bufferSize || size * 2 < sink->headerSize) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: pcode of %u words refused", fn, size);
        return 0;
    }
    // The sink receives a byte count, not a word count.
    sink->process(size * 2, buffer, category);
    return 1;
}

// Uses the same route order as platformReadDevice. Temperature sensors and the discovery record
// are read-only here and fall through to the unknown-device error.
int platformWriteDevice(uint32_t deviceId, uint32_t address, uint32_t size, const uint8_t *buffer)
{
    log4c_category_t *category = platformRecord.category;
    log4c_category_log(category, LOG4C_PRIORITY_INFO, "%s: devid=0x%02x, address=0x%04x, size=0x%04x ", __func__, deviceId,
                       address, size);
    int copied = copyMemory(deviceId, address, size, (uint8_t *)buffer, 1);
    if (copied >= 0)
        return copied;
    uint32_t device = 0, managerAddress = 0;
    if (i2cTarget(deviceId, address, &device, &managerAddress))
        return platformDeviceWriteSync(device, managerAddress, size, buffer);
    switch (deviceId) {
    case DEVICE_FSM_FPGA:
    case DEVICE_DPS_FPGA:
        // For these ids size is a count of 16-bit words; platformWriteDeviceBytes converts a byte
        // count to it.
        return platformDeviceWriteSync(deviceId, address, size, buffer);
    case DEVICE_PCODE:
        return writePcode(size, buffer);
    case DEVICE_THREAD_CONTROL:
        threadControl(address, size, buffer);
        return 1;
    case DEVICE_FACTORY_DEFAULT:
        return factoryDefaultTrigger(address);
    default:
        break;
    }
    if (deviceId >= DEVICE_EQUALIZER_INPUT_1 && deviceId < DEVICE_EQUALIZER_INPUT_1 + 9)
        return platformEQWriteLMH0394Input(deviceId - DEVICE_EQUALIZER_INPUT_1, address, size, buffer);
    log4c_category_log(category, LOG4C_PRIORITY_ERROR, "Platorm: Device unknown %d", deviceId);
    return 0;
}

// Turns a byte count into the word count expected by the FPGA and pcode ids. Example: 6 bytes
// become 3 words, and 5 bytes are refused. Other ids receive the byte count unchanged.
int platformWriteDeviceBytes(uint32_t deviceId, uint32_t address, uint32_t byteCount, const uint8_t *buffer)
{
    bool words = deviceId == DEVICE_FSM_FPGA || deviceId == DEVICE_DPS_FPGA || deviceId == DEVICE_PCODE;
    if (!words)
        return platformWriteDevice(deviceId, address, byteCount, buffer);
    if (byteCount % 2 != 0) {
        log4c_category_log(platformRecord.category, LOG4C_PRIORITY_ERROR,
                           "%s: device %u takes 16-bit words: %u bytes refused, nothing written", __func__, deviceId,
                           byteCount);
        return 0;
    }
    return platformWriteDevice(deviceId, address, byteCount / 2, buffer);
}

// Reads the status register as one word, most significant byte first. If the read fails, the bytes
// stay 0, so the ready bit reads as clear.
static uint16_t eqStatus(void)
{
    uint8_t bytes[2] = {0, 0};
    platformDeviceReadSync(DEVICE_DPS_FPGA, EQ_STATUS_REGISTER, 1, bytes);
    return (uint16_t)(bytes[0] << 8 | bytes[1]);
}

// Returns 1 as soon as the ready bit is set, and 0 after EQ_POLLS reads without it. Either way
// *status holds the last value read.
static int eqPollReady(uint16_t *status)
{
    for (int poll = 0; poll < EQ_POLLS; poll++) {
        *status = eqStatus();
        if (*status & EQ_READY)
            return 1;
    }
    return 0;
}

// Writes two words, most significant byte first: the register number in the low 3 bits, then the
// last status's ready bit ORed with the input-select mask.
static void eqCommand(uint32_t reg, uint16_t status, uint16_t mask)
{
    uint16_t words[2] = {(uint16_t)(reg & 0x7), (uint16_t)((status & EQ_READY) | mask)};
    uint8_t bytes[4] = {(uint8_t)(words[0] >> 8), (uint8_t)words[0], (uint8_t)(words[1] >> 8), (uint8_t)words[1]};
    platformDeviceWriteSync(DEVICE_DPS_FPGA, EQ_COMMAND_REGISTER, 2, bytes);
}

static int eqAccess(const char *operation, uint32_t input, uint32_t address, uint32_t size, uint8_t *bytes, int writing)
{
    log4c_category_t *category = platformRecord.category;
    /* A write must stay inside the eight registers; a read wraps round to register 0. */
    bool outside = writing ? address + size > EQ_REGISTERS : size > EQ_REGISTERS;
    if (input > EQ_INPUT_MAX || address >= EQ_REGISTERS || outside || (size > 0 && !bytes)) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s called with invalid Param input:%d address: %d size: %d!",
                           operation, input, address, size);
        // A refused read zeroes the caller's bytes whenever size fits in eight registers.
        if (!writing && bytes && size <= EQ_REGISTERS)
            memset(bytes, 0, size);
        return 0;
    }
    // Inputs 0 to 8 use data registers offset by their own number, and inputs 9 to 12 all share
    // offset 9.
    uint32_t index = input <= 8 ? input : 9;
    // A single status read, not a poll. A busy equalizer fails the whole call before any byte
    // moves.
    uint16_t status = eqStatus();
    if (!(status & EQ_READY)) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s eq_rdy_flag %d implies processing command try later!",
                           operation, 0);
        return 0;
    }
    // Each register is handled in turn: for a write, the data goes to the data register, then the
    // command, then the poll; for a read, the command, then the poll, then the data read.
    for (uint32_t k = 0; k < size; k++) {
        uint32_t reg = (address + k) % EQ_REGISTERS;
        if (writing) {
            uint8_t data[2] = {0, bytes[k]};
            platformDeviceWriteSync(DEVICE_DPS_FPGA, EQ_WRITE_DATA_REGISTER + index, 1, data);
            // All nine select bits are set except the target's. Example: index 2 gives 0x01FF &
            // ~0x004 = 0x01FB. Reads send every bit set.
            uint16_t mask = (uint16_t)(EQ_SELECT_ALL & ~(1u << index));
            log4c_category_log(category, LOG4C_PRIORITY_DEBUG, "%s sending write reg ctrl value of 0x%x inputValue %d value 0x%x!",
                               operation, reg, input, bytes[k]);
            eqCommand(reg, status, mask);
            // The write's poll result is not checked, and the next byte's command uses whatever
            // status that poll last read.
            eqPollReady(&status);
        } else {
            eqCommand(reg, status, EQ_SELECT_ALL);
            // When the poll never sees ready, bytes[k] keeps its previous value and the call still
            // returns 1.
            if (eqPollReady(&status)) {
                uint8_t data[2] = {0, 0};
                platformDeviceReadSync(DEVICE_DPS_FPGA, EQ_READ_DATA_REGISTER + index, 1, data);
                bytes[k] = data[1];
                log4c_category_log(category, LOG4C_PRIORITY_DEBUG, "%s read data address 0x%x for inputValue %d OK value is 0x%x!",
                                   operation, reg, input, bytes[k]);
            }
        }
    }
    return 1;
}

int platformEQReadLMH0394Input(uint32_t input, uint32_t address, uint32_t size, uint8_t *bytes)
{
    return eqAccess(__func__, input, address, size, bytes, 0);
}

int platformEQWriteLMH0394Input(uint32_t input, uint32_t address, uint32_t size, const uint8_t *bytes)
{
    return eqAccess(__func__, input, address, size, (uint8_t *)bytes, 1);
}

// Reboots only when given PLATFORM_REBOOT_CONFIRMATION. A nonzero halReboot result is logged with
// errno, and the function returns normally in every case.
void rebootCard(log4c_category_t *category, uint32_t confirmation)
{
    if (confirmation != PLATFORM_REBOOT_CONFIRMATION) {
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s called. But got a bad confirmation, will not reboot.",
                           __func__);
        return;
    }
    log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s called. WILL REBOOT!!!!! calling /sbin/reboot", __func__);
    if (halReboot() != 0)
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s: reboot request failed errno[%d] = %s", __func__, errno,
                           strerror(errno));
}

// Sets or clears spiLinkCut on the FSM and DPS device objects, skipping any id the manager returns
// no object for.
void cutSpiLinks(log4c_category_t *category, int cut)
{
    log4c_category_log(category, LOG4C_PRIORITY_ERROR,
                       cut ? "%s called. Will cut the spi links!!!" : "%s called. Will re-connect the spi links!!!",
                       __func__);
    for (uint32_t id : {(uint32_t)DEVICE_FSM_FPGA, (uint32_t)DEVICE_DPS_FPGA}) {
        deviceObject *device = deviceManagerGetDevice(id);
        if (device)
            device->spiLinkCut = cut ? 1 : 0;
    }
}

// A null pointer is skipped, so a caller can leave out any of the three results.
static void setFlag(uint32_t *flag, uint32_t value)
{
    if (flag)
        *flag = value;
}

// Factory-default steps share one shape: three optional result flags (handled, saveRestorePoint,
// reboot). This step sets handled even on failure, and sets the other two only when the reset
// command returns 0.
void platformFactoryDefaultResetCardParameters(log4c_category_t *category, uint32_t *handled, uint32_t *saveRestorePoint,
                                               uint32_t *reboot)
{
    setFlag(handled, 1);
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s: reset card parameters", __func__);
    int status = runCommand(category, "/bin/qvoutil --reset params");
    if (status == 0) {
        setFlag(saveRestorePoint, 1);
        setFlag(reboot, 1);
        return;
    }
    log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s failed to execute /bin/qvoutil --reset params, returned value %d!",
                       __func__, status);
}

// Sets handled, and sets reboot only on success. It never asks for a restore point.
void platformFactoryDefaultResetNetworkConfig(log4c_category_t *category, uint32_t *handled, uint32_t *saveRestorePoint,
                                              uint32_t *reboot)
{
    (void)saveRestorePoint;
    setFlag(handled, 1);
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s: reset network configuration", __func__);
    int status = runCommand(category, "/bin/qvoutil --reset network");
    if (status == 0) {
        setFlag(reboot, 1);
        return;
    }
    log4c_category_log(category, LOG4C_PRIORITY_ERROR, "%s failed to execute /bin/qvoutil --reset network, returned value %d!",
                       __func__, status);
}

// Expands to a step that only logs. It sets none of the three flags, so each stays as the caller
// left it.
#define UNSUPPORTED_STEP(name, text)                                                                               \
    void name(log4c_category_t *category, uint32_t *handled, uint32_t *saveRestorePoint, uint32_t *reboot)         \
    {                                                                                                              \
        (void)handled;                                                                                             \
        (void)saveRestorePoint;                                                                                    \
        (void)reboot;                                                                                              \
        log4c_category_log(category, LOG4C_PRIORITY_ERROR, text, __func__);                                       \
    }

UNSUPPORTED_STEP(platformFactoryDefaultResetAlarmContribution, "%s: reset alarms is not supported yet")
UNSUPPORTED_STEP(platformFactoryDefaultResetGlobalPreset, "%s: reset global preset is not supported")
UNSUPPORTED_STEP(platformFactoryDefaultResetLocalPreset, "%s: reset local preset is not supported")
UNSUPPORTED_STEP(platformFactoryDefaultResetReserved1, "%s: reset reserved 1 is not supported")
UNSUPPORTED_STEP(platformFactoryDefaultResetReserved2, "%s: reset reserved 2 is not supported")
UNSUPPORTED_STEP(platformFactoryDefaultResetReserved3, "%s: reset reserved 3 is not supported")

void platformSaveMemblock(void)
{
    // Sends a save-restore-point request with a three-byte zero payload through the strataSend
    // hook. Without the hook nothing is sent and nothing is reported.
    log4c_category_t *category = platformRecord.category;
    log4c_category_log(category, LOG4C_PRIORITY_NOTICE, "%s: sending SAVE_RESTORE_POINT to strata", __func__);
    const uint8_t payload[3] = {0, 0, 0};
    if (platformHooks.strataSend)
        platformHooks.strataSend(category, SAVE_RESTORE_POINT_TYPE, SAVE_RESTORE_POINT_DESTINATION,
                                 SAVE_RESTORE_POINT_OPCODE, payload, sizeof payload);
}
