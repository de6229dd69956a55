/*
 * Simulates the card's devices for the hardware layer. cardsimStart installs a backend that maps
 * two spidev paths to FPGA register models and known bus paths to I2C nodes. SPI frames are served
 * against the registers, and I2C messages go to cardsimI2cTransfer. One process-wide state under a
 * single mutex holds the models, open handles, log limit and write-log files. Test calls seed
 * registers and keyhole words, read logs, hold transfers or make frames fail. cardsimStop removes
 * the backend and closes the files.
 */
#include "cardsim/cardsim.h"

#include "cardsim/cardsimPrivate.h"
#include "hal/hal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* A transfer that is held waits at most this long. */
const auto HOLD_LIMIT = std::chrono::seconds(10);

// One FPGA's model: a 16-bit register file and per-address word queues that keyhole reads use
// before the register. It also has rings of write records and raw frames. Held blocks new frames,
// parked counts frames waiting on the hold, and failures counts the next frames to fail.
struct fpgaModel_t {
    std::vector<uint16_t> registers = std::vector<uint16_t>(CARDSIM_FPGA_REGISTERS, 0);
    std::map<uint32_t, std::deque<uint16_t>> keyholeWords;
    std::deque<cardsimFpgaWrite_t> writes;
    std::deque<std::vector<uint8_t>> frames;
    int held = 0;
    int parked = 0;
    int failures = 0;
};

/* An open node: an FPGA's spidev or a bus with its current slave. */
struct openNode_t {
    // Nonzero while a handle owns the slot; a closed slot is reused by the next open.
    int inUse;
    int fpga; /* -1 for a bus */
    std::string bus;
    // Set by backendI2cSetSlave and used as the target of backendI2cWrite's message; it is 0 after
    // open.
    uint16_t slave;
};

struct cardsimState_t {
    std::mutex mutex;
    // Signalled on hold, release, park and reset; parked transfers and cardsimFpgaWaitParked wait
    // on it.
    std::condition_variable changed;
    fpgaModel_t fpgas[CARDSIM_FPGA_COUNT];
    std::vector<openNode_t> nodes;
    // Atomic, so cardsimLogLimit and cardsimSetLogLimit take no lock.
    std::atomic<size_t> logLimit{1u << 20};
    FILE *fpgaWritesFile = nullptr; /* under mutex */
    FILE *i2cWritesFile = nullptr;
};
/* Never destroyed: the daemon's threads may still reach the card while the process exits. */
cardsimState_t &cardsim = *new cardsimState_t();

// Temperature files seeded at start, in sysfs millidegrees: 45250 is 45.25 degrees.
const struct {
    const char *path;
    const char *milli;
} sensorDefaults[] = {
    {"/sys/class/i2c-adapter/i2c-2/2-0048/temp1_input", "45250"},
    {"/sys/class/i2c-adapter/i2c-2/2-0049/temp1_input", "47000"},
    {"/sys/bus/platform/devices/temp_sensor_hwmon.0/temp1_input", "52500"},
};

/* Identity, version and self-test registers as the FPGAs report them after start-up. */
void resetFpga(int fpga)
{
    fpgaModel_t &model = cardsim.fpgas[fpga];
    // Assigning a fresh model also empties the queues and logs and clears the hold and failure
    // state.
    model = fpgaModel_t();
    static const uint16_t versions[CARDSIM_FPGA_COUNT][3] = {{18, 1, 14404}, {13, 4, 11536}};
    model.registers[CARDSIM_FPGA_ID_REGISTER] = CARDSIM_FPGA_PROJECT_ID << 4;
    for (int i = 0; i < 3; i++)
        model.registers[CARDSIM_FPGA_VERSION_REGISTER + i] = versions[fpga][i];
    // Each FPGA has its own self-test register, which is set to the passed value.
    model.registers[fpga == CARDSIM_FSM ? CARDSIM_FSM_BIST_REGISTER : CARDSIM_DPS_BIST_REGISTER] = CARDSIM_BIST_PASSED;
    if (fpga == CARDSIM_DPS)
        model.registers[0x81] = 0x8000; /* the cable-equaliser bridge is ready */
}

uint16_t registerValue(fpgaModel_t &model, uint32_t address)
{
    // Addresses past the register file read as 0; setRegister below ignores them.
    return address < CARDSIM_FPGA_REGISTERS ? model.registers[address] : 0;
}

void setRegister(fpgaModel_t &model, uint32_t address, uint16_t value)
{
    if (address < CARDSIM_FPGA_REGISTERS)
        model.registers[address] = value;
}

uint16_t keyholeValue(fpgaModel_t &model, uint32_t address)
{
    // Queued words are handed out one per read in order. Once the queue is empty, reads fall back
    // to the register at that address.
    auto queued = model.keyholeWords.find(address);
    if (queued == model.keyholeWords.end() || queued->second.empty())
        return registerValue(model, address);
    uint16_t word = queued->second.front();
    queued->second.pop_front();
    return word;
}

/* Serves one frame against the register file. Under the mutex. */
int serveFrame(fpgaModel_t &model, const uint8_t *tx, uint8_t *rx, size_t length)
{
    // The model's index in the array names the FPGA for the read counts and the header hooks.
    int fpga = (int)(&model - cardsim.fpgas);
    if (length < 4) {
        errno = EINVAL;
        return -1;
    }
    std::vector<uint8_t> out(length, 0);
    // The first four bytes form a big-endian header. The top two bits give the kind and the low 30
    // bits the address, so 80 00 00 10 is a kind-2 read of address 0x10.
    uint32_t header = ((uint32_t)tx[0] << 24) | ((uint32_t)tx[1] << 16) | ((uint32_t)tx[2] << 8) | tx[3];
    unsigned kind = header >> 30;
    uint32_t address = header & 0x3FFFFFFF;
    if (kind & 2) {
        if (length < 6) {
            errno = EINVAL;
            return -1;
        }
        // The word count is the low 12 bits of bytes 4 and 5, and the words go out from byte 6.
        // Output stops at the frame's end, so a count of 3 in an 8-byte frame returns one word.
        size_t count = ((tx[4] << 8) | tx[5]) & 0xFFF;
        cardsimCountRead(fpga, address);
        for (size_t i = 0; i < count && 6 + 2 * i + 1 < length; i++) {
            uint16_t word = 0;
            // Kind 3 reads one address over and over through its keyhole queue. Kind 2 reads
            // consecutive addresses, and cardsimHdrRead answers first.
            if (kind == 3)
                word = keyholeValue(model, address);
            else if (!cardsimHdrRead(fpga, address + (uint32_t)i, &word))
                word = registerValue(model, address + (uint32_t)i);
            out[6 + 2 * i] = (uint8_t)(word >> 8);
            out[6 + 2 * i + 1] = (uint8_t)word;
        }
    } else {
        // Write words start at byte 4 and run to the frame's end. Kind 1 writes every word to the
        // same address and kind 0 to consecutive ones. Each word updates the register, the ring,
        // the optional log file and the header hook.
        for (size_t i = 0; 4 + 2 * i + 1 < length; i++) {
            uint16_t word = (uint16_t)((tx[4 + 2 * i] << 8) | tx[4 + 2 * i + 1]);
            uint32_t target = kind == 1 ? address : address + (uint32_t)i;
            setRegister(model, target, word);
            cardsimRingPush(model.writes, cardsimFpgaWrite_t{target, word, kind == 1});
            if (cardsim.fpgaWritesFile)
                fprintf(cardsim.fpgaWritesFile, "%d 0x%04x 0x%04x\n", (int)(&model - cardsim.fpgas), (unsigned)target,
                        (unsigned)word);
            cardsimHdrWrite(fpga, target, word);
        }
        /* The write log is read while the card runs, and must survive a daemon that is killed. */
        if (cardsim.fpgaWritesFile)
            fflush(cardsim.fpgaWritesFile);
    }
    // rx receives the full frame length: zeros except the read words, so a write returns all
    // zeros.
    if (rx)
        memcpy(rx, out.data(), length);
    return 0;
}

int backendOpen(void *, const char *cardPath)
{
    int fpga = -1;
    std::string bus;
    if (strcmp(cardPath, "/dev/spidev1.2") == 0)
        fpga = CARDSIM_FSM;
    else if (strcmp(cardPath, "/dev/spidev2.0") == 0)
        fpga = CARDSIM_DPS;
    else if (cardsimI2cKnownBus(cardPath))
        bus = cardPath;
    else {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    // Takes the lowest free slot, growing the table by one when all are taken, and returns its
    // index as the handle.
    for (size_t i = 0; i <= cardsim.nodes.size(); i++) {
        if (i == cardsim.nodes.size())
            cardsim.nodes.push_back(openNode_t());
        if (!cardsim.nodes[i].inUse) {
            cardsim.nodes[i] = {1, fpga, bus, 0};
            return (int)i;
        }
    }
    return -1;
}

/* Copies the node of a handle; 0, or -1 with EBADF. Under the mutex. */
int nodeOf(int handle, openNode_t *node)
{
    // Negative, past-the-end and closed handles are all rejected alike.
    if (handle < 0 || (size_t)handle >= cardsim.nodes.size() || !cardsim.nodes[handle].inUse) {
        errno = EBADF;
        return -1;
    }
    *node = cardsim.nodes[handle];
    return 0;
}

int backendClose(void *, int handle)
{
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    openNode_t node;
    if (nodeOf(handle, &node) != 0)
        return -1;
    cardsim.nodes[handle].inUse = 0;
    return 0;
}

int backendSpiTransfer(void *, int handle, const uint8_t *tx, uint8_t *rx, size_t length)
{
    std::unique_lock<std::mutex> lock(cardsim.mutex);
    openNode_t node;
    if (nodeOf(handle, &node) != 0)
        return -1;
    if (node.fpga < 0) {
        errno = ENOTTY;
        return -1;
    }
    fpgaModel_t &model = cardsim.fpgas[node.fpga];
    // A transfer on a held model counts itself as parked and wakes waiters so
    // cardsimFpgaWaitParked sees it. It then waits until released or until HOLD_LIMIT passes, and
    // after the limit it goes on even if still held.
    if (model.held) {
        model.parked++;
        cardsim.changed.notify_all();
        cardsim.changed.wait_for(lock, HOLD_LIMIT, [&model] { return !model.held; });
        model.parked--;
    }
    // The frame is recorded before the failure check, so failed frames still appear in
    // cardsimSpiFrames.
    cardsimRingPush(model.frames, std::vector<uint8_t>(tx, tx + length));
    // Each failing frame uses up one of the failures set by cardsimSpiFail.
    if (model.failures > 0) {
        model.failures--;
        errno = EIO;
        return -1;
    }
    return serveFrame(model, tx, rx, length);
}

int backendI2cSetSlave(void *, int handle, uint16_t slave)
{
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    openNode_t node;
    if (nodeOf(handle, &node) != 0)
        return -1;
    // Only bus handles take a slave address, and only 7-bit ones up to 0x7F.
    if (node.fpga >= 0 || slave > 0x7F) {
        errno = node.fpga >= 0 ? ENOTTY : EINVAL;
        return -1;
    }
    cardsim.nodes[handle].slave = slave;
    return 0;
}

int backendI2cTransfer(void *, int handle, halI2cMessage_t *messages, int count)
{
    openNode_t node;
    {
        // The node is copied under the lock, and the lock is released before the bus transfer
        // runs.
        std::lock_guard<std::mutex> lock(cardsim.mutex);
        if (nodeOf(handle, &node) != 0)
            return -1;
    }
    if (node.fpga >= 0) {
        errno = ENOTTY;
        return -1;
    }
    return cardsimI2cTransfer(node.bus, messages, count);
}

int backendI2cWrite(void *, int handle, const uint8_t *data, size_t length)
{
    openNode_t node;
    {
        std::lock_guard<std::mutex> lock(cardsim.mutex);
        if (nodeOf(handle, &node) != 0)
            return -1;
    }
    // The length must fit the message's 16-bit length. Success returns the byte count.
    if (node.fpga >= 0 || length > 0xFFFF) {
        errno = node.fpga >= 0 ? ENOTTY : EINVAL;
        return -1;
    }
    halI2cMessage_t message = {node.slave, 0, (uint16_t)length, (uint8_t *)data};
    return cardsimI2cTransfer(node.bus, &message, 1) == 0 ? (int)length : -1;
}

const halDeviceBackend_t cardsimBackend = {
    backendOpen, backendClose, backendSpiTransfer, backendI2cSetSlave, backendI2cTransfer, backendI2cWrite, nullptr,
    nullptr, nullptr,
};

fpgaModel_t *fpgaModel(int fpga)
{
    return fpga >= 0 && fpga < CARDSIM_FPGA_COUNT ? &cardsim.fpgas[fpga] : nullptr;
}

} // namespace

int cardsimStart(void)
{
    cardsimReset();
    // Sensor files, root preparation and config are applied only when halUnderCardRoot reports
    // true.
    if (halUnderCardRoot()) {
        for (const auto &sensor : sensorDefaults)
            cardsimSetSensorText(sensor.path, sensor.milli);
        cardsimPrepareRoot();
        cardsimApplyConfig();
    }
    // The backend is installed after the models and files are ready.
    halSetDeviceBackend(&cardsimBackend);
    return 0;
}

void cardsimStop(void)
{
    cardsimVsyncStop();
    cardsimEthernetStop();
    halSetDeviceBackend(nullptr);
    // The I2C log is detached before its file is closed below.
    cardsimI2cLogTo(nullptr);
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    for (FILE **file : {&cardsim.fpgaWritesFile, &cardsim.i2cWritesFile}) {
        if (*file)
            fclose(*file);
        *file = nullptr;
    }
}

void cardsimSetLogLimit(size_t entries)
{
    // A limit of 0 is stored as 1.
    cardsim.logLimit = entries ? entries : 1;
}

size_t cardsimLogLimit(void)
{
    return cardsim.logLimit;
}

int cardsimLogToFiles(const std::string &fpgaWritesPath, const std::string &i2cWritesPath)
{
    FILE *fpgaFile = fopen(fpgaWritesPath.c_str(), "w");
    // The I2C file is opened only if the FPGA file opened. On either failure, errno from the
    // failed open is kept across the fclose.
    FILE *i2cFile = fpgaFile ? fopen(i2cWritesPath.c_str(), "w") : nullptr;
    if (!i2cFile) {
        int saved = errno;
        if (fpgaFile)
            fclose(fpgaFile);
        errno = saved;
        return -1;
    }
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    // Earlier log files are closed only once both new ones are open, so a failed call leaves the
    // old logs in place.
    for (FILE *old : {cardsim.fpgaWritesFile, cardsim.i2cWritesFile})
        if (old)
            fclose(old);
    cardsim.fpgaWritesFile = fpgaFile;
    cardsim.i2cWritesFile = i2cFile;
    cardsimI2cLogTo(i2cFile);
    return 0;
}

void cardsimReset(void)
{
    {
        std::lock_guard<std::mutex> lock(cardsim.mutex);
        for (int fpga = 0; fpga < CARDSIM_FPGA_COUNT; fpga++)
            resetFpga(fpga);
        // Wakes transfers parked on a held model so they re-check; the fresh model is no longer
        // held.
        cardsim.changed.notify_all();
    }
    cardsimI2cReset();
    cardsimScalerReset();
    cardsimHdrReset();
    cardsimHealthReset();
    cardsimClearReadCounts();
}

uint16_t cardsimFpgaGet(int fpga, uint32_t address)
{
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    fpgaModel_t *model = fpgaModel(fpga);
    return model ? registerValue(*model, address) : 0;
}

void cardsimFpgaSet(int fpga, uint32_t address, uint16_t value)
{
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    if (fpgaModel_t *model = fpgaModel(fpga))
        setRegister(*model, address, value);
}

void cardsimFpgaQueueKeyhole(int fpga, uint32_t address, const std::vector<uint16_t> &words)
{
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    if (fpgaModel_t *model = fpgaModel(fpga))
        model->keyholeWords[address].insert(model->keyholeWords[address].end(), words.begin(), words.end());
}

std::vector<cardsimFpgaWrite_t> cardsimFpgaWrites(int fpga)
{
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    fpgaModel_t *model = fpgaModel(fpga);
    // Returns a copy taken under the lock; an unknown FPGA gives an empty list.
    return model ? std::vector<cardsimFpgaWrite_t>(model->writes.begin(), model->writes.end())
                 : std::vector<cardsimFpgaWrite_t>();
}

std::vector<std::vector<uint8_t>> cardsimSpiFrames(int fpga)
{
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    fpgaModel_t *model = fpgaModel(fpga);
    return model ? std::vector<std::vector<uint8_t>>(model->frames.begin(), model->frames.end())
                 : std::vector<std::vector<uint8_t>>();
}

void cardsimFpgaHold(int fpga, int hold)
{
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    if (fpgaModel_t *model = fpgaModel(fpga))
        model->held = hold;
    // Waiters are woken even for an unknown FPGA; releasing with 0 lets parked transfers go on.
    cardsim.changed.notify_all();
}

int cardsimFpgaWaitParked(int fpga, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(cardsim.mutex);
    fpgaModel_t *model = fpgaModel(fpga);
    if (!model)
        return 0;
    // Returns 1 once a transfer is parked on this FPGA within timeoutMs, otherwise 0. An unknown
    // FPGA returns 0 at once.
    return cardsim.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [model] { return model->parked > 0; })
               ? 1
               : 0;
}

void cardsimSpiFail(int fpga, int failures)
{
    std::lock_guard<std::mutex> lock(cardsim.mutex);
    if (fpgaModel_t *model = fpgaModel(fpga))
        model->failures = failures;
}

void cardsimClearLogs(void)
{
    {
        std::lock_guard<std::mutex> lock(cardsim.mutex);
        for (fpgaModel_t &model : cardsim.fpgas) {
            model.writes.clear();
            model.frames.clear();
        }
    }
    cardsimI2cClearLog();
    cardsimClearReadCounts();
}

int cardsimSetSensorText(const char *cardPath, const char *text)
{
    // The path must be absolute, and it is written only under a card root. halPath maps it there
    // and missing parent directories are created.
    if (!halUnderCardRoot() || !cardPath || cardPath[0] != '/' || !text)
        return -1;
    std::string path = halPath(cardPath);
    cardsimMakeParents(path);
    FILE *file = fopen(path.c_str(), "w");
    if (!file)
        return -1;
    int ok = fprintf(file, "%s\n", text) >= 0;
    // The text is written with a newline, and success needs both the print and the close to
    // succeed.
    return fclose(file) == 0 && ok ? 0 : -1;
}
