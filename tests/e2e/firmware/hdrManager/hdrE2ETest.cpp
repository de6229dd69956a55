/*
 * HDR on the running daemon: an HDR-capable card (hardware type 4) with the
 * card emulator, the restore point on disk, the QVS peer sending calibration
 * pcodes and a layout, the debug port on loopback, in private IPC and network
 * namespaces. The restore point's calibration reaches the 3D-LUT generator
 * once the services run, a calibration pcode is saved, the layout's video
 * instance is uploaded and enabled, and the maintenance write of the debug
 * port runs the read-back validation.
 */

#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../DaemonTestSupport.h"
#include "../DebugPortClient.h"
#include "utils/utils.h"

using firmwareTest::readFile;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes header(uint8_t command, uint8_t device, uint32_t address, uint8_t size)
{
    Bytes h = {0x7F, command, device, (uint8_t)(address >> 24), (uint8_t)(address >> 16), (uint8_t)(address >> 8),
               (uint8_t)address, size};
    uint16_t crc = crc16Ccitt(h.data(), h.size());
    h.push_back((uint8_t)(crc >> 8));
    h.push_back((uint8_t)crc);
    return h;
}

bool sendAll(int fd, const Bytes &bytes)
{
    return write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
}

/* One register of an FPGA through the debug port, or -1. */
int readRegister(int fd, uint8_t device, uint32_t address)
{
    std::vector<uint16_t> word = firmwareTest::readRegisters(fd, device, address, 1);
    return word.empty() ? -1 : word[0];
}

using firmwareTest::connectDebugPort;

class HdrE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log(), {"root/etc"});
        mkdir((dir / "root/usr/local/q7/logs").c_str(), 0755);
        firmwareTest::writeConfiguration(
            dir, {"pcodeProcessor", "layoutManager", "debuger", "persistentDataStorage", "hdrManager"});
        std::ofstream(dir / "root/etc/cardsim.conf") << "cardType=4\n";
        const uint8_t ulmHeader[32] = {0};
        std::ofstream(dir / "root/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
            .write((const char *)ulmHeader, sizeof ulmHeader);
        /* Input 0: FORCE, PQ, BT.2020, nits 1000, narrow. */
        std::ofstream(restorePoint()) << "version=1.1\nslot=4\nHDR_CALIBRATION_INPUT_1=040002020100e80301000000\n";
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    std::string log() { return dir / "firmware.log"; }
    std::string restorePoint() { return dir / "root/usr/local/q7/firmware/restorepoint.rsp"; }
    /* The restore point once it holds `text` (the daemon saves it a while later); as it is at the limit. */
    std::string awaitRestorePoint(const std::string &text)
    {
        std::string saved;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((saved = readFile(restorePoint())).find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return saved;
    }
    bool waitForLog(const std::string &needle, int milliseconds = 60000)
    {
        return firmwareTest::waitForLogIn(log(), needle, 1, milliseconds);
    }
    int peer(const std::string &arguments) { return firmwareTest::runQvsPeer(arguments, dir / "peer.out", true); }

    TempDir dir;
    pid_t pid = -1;
};

TEST_F(HdrE2E, CalibrationLayoutUploadAndValidation)
{
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service hdrManager")) << readFile(log());
    ASSERT_TRUE(waitForLog("HDRManager: notifyAll: VideoInput 0 retrieved from Restore Point")) << readFile(log());
    EXPECT_TRUE(waitForLog("HDR Video Input Calibration : HDR_CALIBRATION_INPUT_1 is present in RestorePoint!"));

    /* Input 2 in AUTO from the QVS application: saved, nits low byte first. */
    ASSERT_EQ(peer("pcode 10 19 4 2 1 2 1 0 0x03 0xe8 1 0 0 0"), 0) << readFile(dir / "peer.out");
    ASSERT_TRUE(waitForLog("HDRManager: The key : HDR_CALIBRATION_INPUT_3, the value : 040201020100e80301000000"))
        << readFile(log());
    EXPECT_NE(awaitRestorePoint("HDR_CALIBRATION_INPUT_3=040201020100e80301000000").find(
                  "HDR_CALIBRATION_INPUT_3=040201020100e80301000000"),
              std::string::npos)
        << readFile(restorePoint());

    /* Head 0 at 1080p59.94 shows input 0 in one window. */
    const std::string resolution = "pcode 20 2 4 0 0 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 "
                                   "0x04 0x65 2 0 0 0 0 0 0";
    std::string window = "pcode 20 3 4 0 0 4 0 0x03 0xc0 0x02 0x1c 0 100 0 200";
    for (int i = 0; i < 24; i++)
        window += " 0";
    window += " 0x03 0xc0 0x02 0x1c";
    for (int i = 0; i < 11; i++)
        window += " 0";
    ASSERT_EQ(peer(resolution + " " + window + " pcode 20 0 4 0 1 0"), 0) << readFile(dir / "peer.out");
    ASSERT_TRUE(waitForLog("Going to program the HDR 3DLut instance type HDR_VIDEO_INSTANCE")) << readFile(log());
    ASSERT_TRUE(waitForLog("video path processing Succeeded")) << readFile(log());

    int fd = connectDebugPort();
    ASSERT_GE(fd, 0);
    int bypass = -1, enable = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((enable <= 0 || bypass != 0) && std::chrono::steady_clock::now() < until) {
        bypass = readRegister(fd, 3, 0x2400);
        enable = readRegister(fd, 3, 0x2401);
        if (enable <= 0 || bypass != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(enable, 0);
    EXPECT_EQ(bypass & enable, 0); /* in use: enabled, not bypassed */
    int instance = __builtin_ctz((unsigned)enable);

    /* The maintenance write of the Thread Control device runs the validation of the video instances. */
    Bytes request = header(2, 28, 0xFFF2, 1);
    request.push_back(0);
    request.push_back(0);
    ASSERT_TRUE(sendAll(fd, request));
    ASSERT_TRUE(waitForLog("HDR Inputs 3DLut instance data integrity validation succeeded: HDR Inputs instance number [" +
                           std::to_string(instance) + "]"))
        << readFile(log());
    std::string validation = readFile(dir / ("root/usr/local/q7/logs/hdr_video_3dlut_data_integity_validation.log." +
                                             std::to_string(instance)));
    std::istringstream lines(validation);
    std::string line;
    size_t count = 0, mismatches = 0;
    while (std::getline(lines, line)) {
        count++;
        mismatches += line.find("MISMATCH") != std::string::npos;
    }
    EXPECT_EQ(count, 4914u);
    EXPECT_EQ(mismatches, 0u);
    close(fd);
}

/*
 * With the storage service not enabled, each calibration that the HDR manager
 * saves is refused at once with one line: its worker never waits for a free
 * request, and the restore point file stays as it was.
 */
TEST_F(HdrE2E, CalibrationsAreRefusedAtOnceWithoutTheStorageService)
{
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "layoutManager", "hdrManager"});
    std::string before = readFile(restorePoint());
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service hdrManager")) << readFile(log());
    ASSERT_TRUE(waitForLog("Not starting service persistentDataStorage")) << readFile(log());
    /* Six calibrations of inputs 0 to 5 in one run of the peer: more than the four requests the storage has. */
    std::string pcodes;
    for (int input = 0; input < 6; input++)
        pcodes += " pcode 10 19 4 " + std::to_string(input) + " 1 2 1 0 0x03 0xe8 1 0 0 0";
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(peer(pcodes), 0) << readFile(dir / "peer.out");
    const char *refused = "the persistentDataStorage service is not running! Refusing request HDR_CALIBRATION_INPUT_";
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), refused, 6, 60000)) << readFile(log());
    /* Without the refusal the fifth waited 5 s for a free request, and the sixth 5 s more. */
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(4));
    for (int input = 1; input <= 6; input++)
        EXPECT_EQ(firmwareTest::logCount(log(), refused + std::to_string(input) + "\n"), 1u) << input;
    EXPECT_EQ(readFile(log()).find("Big problem! Q full!"), std::string::npos);
    EXPECT_EQ(readFile(restorePoint()), before);
}

} // namespace

namespace {

/*
 * Calibrations the 3D-LUT generator would discard, from the restore point and
 * from pcodes, are refused by the manager: not kept, not saved (so never
 * mirrored to the controller), and the calibration before them stays.
 */
TEST_F(HdrE2E, OutOfRangeCalibrationsAreNeitherKeptNorSaved)
{
    std::ofstream(restorePoint(), std::ios::app) << "HDR_CALIBRATION_INPUT_2=040101ffffffffffffffffff\n";
    const std::string before = readFile(restorePoint());
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service hdrManager")) << readFile(log());
    EXPECT_TRUE(waitForLog("HDRManager: readStartKey: HDR input calibration for input 1 from the Restore Point is out "
                           "of range (mode 1, xfer fn 255, gamut 255, colorModel 255, nits 65535, range 255): refused, "
                           "the stored calibration stays"))
        << readFile(log());

    const struct {
        const char *name;
        const char *pcode;
        const char *refused;
    } cases[] = {
        {"input transfer function 255", "pcode 10 19 4 0 1 0xff 0xff 0xff 0xff 0xff 0xff 0 0 0",
         "HDRManager: processInputCalibration: HDR input calibration for input 0 from the pcode is out of range (mode 1, "
         "xfer fn 255, gamut 255, colorModel 255, nits 65535, range 255): refused, the stored calibration stays"},
        {"input nits 0", "pcode 10 19 4 0 2 2 1 0 0 0 1 0 0 0",
         "HDRManager: processInputCalibration: HDR input calibration for input 0 from the pcode is out of range (mode 2, "
         "xfer fn 2, gamut 1, colorModel 0, nits 0, range 1): refused, the stored calibration stays"},
        {"head diffuse white 0", "pcode 10 20 4 0 2 0 0 1 0x03 0xe8 0x01 0x90 0 0",
         "HDRManager: processHeadCalibration: HDR head calibration for head 0 from the pcode is out of range "
         "(outputTransferFunction 2, colorGamut 0, colorModel 0, range 1, maxCll 1000, maxFall 400, diffuseWhite 0): "
         "refused, the stored calibration stays"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(peer(c.pcode), 0) << readFile(dir / "peer.out");
        EXPECT_TRUE(waitForLog(c.refused)) << readFile(log());
    }
    /* A good calibration after them is kept and saved: the queue has handled the bad ones by then. */
    ASSERT_EQ(peer("pcode 10 19 4 2 1 2 1 0 0x03 0xe8 1 0 0 0"), 0) << readFile(dir / "peer.out");
    ASSERT_TRUE(waitForLog("HDRManager: The key : HDR_CALIBRATION_INPUT_3, the value : 040201020100e80301000000"))
        << readFile(log());
    EXPECT_EQ(awaitRestorePoint("HDR_CALIBRATION_INPUT_3="), before + "HDR_CALIBRATION_INPUT_3=040201020100e80301000000\n");
    std::string logged = readFile(log());
    EXPECT_EQ(logged.find("The key : HDR_CALIBRATION_INPUT_1,"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("The key : HDR_CALIBRATION_HEAD_1,"), std::string::npos) << logged;
}

} // namespace

namespace {

/*
 * The VPID of head 0 (FSM-FPGA 0x18108-0x18109) on a card whose genlock has
 * sent no frame-rate event yet (it runs at its factory 59.94 Hz): the picture
 * rate is that of a system frame rate of 0 (0x9), for the head's resolution
 * and for a head calibration alike.
 */
TEST_F(HdrE2E, TheVpidBeforeAnyFrameRateEventCarriesThePictureRateOfRateZero)
{
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service hdrManager")) << readFile(log());
    ASSERT_TRUE(waitForLog("HDRManager: notifyAll: VideoInput 0 retrieved from Restore Point")) << readFile(log());
    int fd = connectDebugPort();
    ASSERT_GE(fd, 0);
    const struct {
        const char *name;
        std::string pcodes;
        int word0, word1; /* payload id 0x89 | (0xC0 | transfer << 4 | picture rate) << 8; 0x80 | gamut bit | 0x01 << 8 */
    } cases[] = {
        {"head 0 at 1080p59.94, SDR",
         "pcode 20 2 4 0 0 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 0x04 0x65 2 0 0 0 0 0 0 "
         "pcode 20 0 4 0 1 0",
         0xC989, 0x0180},
        {"head 0 calibrated PQ, BT.2020", "pcode 10 20 4 0 2 1 0 1 0x03 0xe8 0x01 0x90 0 0xcb", 0xE989, 0x01A0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(peer(c.pcodes), 0) << readFile(dir / "peer.out");
        /* the pcodes are taken in order: the registers change once, the limit only ends a test that fails */
        int word0 = -1, word1 = -1;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((word0 != c.word0 || word1 != c.word1) && std::chrono::steady_clock::now() < until) {
            word0 = readRegister(fd, 1, 0x18108);
            word1 = readRegister(fd, 1, 0x18109);
            if (word0 != c.word0 || word1 != c.word1)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(word0, c.word0) << readFile(log());
        EXPECT_EQ(word1, c.word1);
    }
    close(fd);
    EXPECT_EQ(readFile(log()).find("GENLOCK_SYSTEM_FRAME_RATE_EVENT frame rate"), std::string::npos);
}

} // namespace

namespace {

/* The 16-bit big-endian words of the shared memory the QVS peer reads from byte `offset`; empty when it fails. */
std::vector<uint16_t> sharedWords(const TempDir &dir, uint32_t offset, uint32_t words)
{
    std::string out = dir / "shared.out";
    if (firmwareTest::runQvsPeer("read " + std::to_string(offset) + " " + std::to_string(2 * words), out, false) != 0)
        return {};
    std::istringstream hex(readFile(out));
    std::vector<uint16_t> result;
    std::string high, low;
    while (hex >> high >> low)
        result.push_back((uint16_t)(std::stoul(high, nullptr, 16) << 8 | std::stoul(low, nullptr, 16)));
    return result.size() == words ? result : std::vector<uint16_t>();
}

/*
 * An input left in PASSTHROUGH (the default: PQ, BT.2020, narrow, 1000 nits)
 * shown on head 0 (the default SDR, BT.709 head: MaxCLL 10000, MaxFALL 400,
 * diffuse white 203): the head apply computes and uploads the input's table
 * for its video instance, then bypasses the instance, and the scaler's record
 * in the shared memory reports the conversion with the bypass bit.
 */
TEST_F(HdrE2E, AHeadApplyUploadsAPassthroughInputsTableAndReportsItBypassed)
{
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("HDRManager: notifyAll: VideoInput 0 retrieved from Restore Point")) << readFile(log());
    std::string window = "pcode 20 3 4 0 0 4 1 0x03 0xc0 0x02 0x1c 0 100 0 200";
    for (int i = 0; i < 24; i++)
        window += " 0";
    window += " 0x03 0xc0 0x02 0x1c";
    for (int i = 0; i < 11; i++)
        window += " 0";
    ASSERT_EQ(peer("pcode 20 2 4 0 0 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 0x04 0x65 2 0 0 0 0 "
                   "0 0 " +
                   window + " pcode 20 0 4 0 1 0"),
              0)
        << readFile(dir / "peer.out");
    ASSERT_TRUE(waitForLog("video path processing Succeeded")) << readFile(log());

    /* The scaler records (byte 1222 on, 8 words each): the one enabled for input 1 on head 0, window 0. */
    int scaler = -1;
    std::vector<uint16_t> record;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        std::vector<uint16_t> words = sharedWords(dir, 1222, 9 * 8);
        for (int s = 0; s < 9 && !words.empty(); s++)
            if (words[8 * s] == 0x0003 && words[8 * s + 3] != 0) {
                scaler = s;
                record.assign(words.begin() + 8 * s, words.begin() + 8 * s + 8);
            }
        if (scaler >= 0 && (record[3] & 1))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(scaler, 0) << readFile(log());
    /* bypass | PQ << 2 | BT.2020 << 5 | narrow << 8 | SDR << 9 | BT.709 << 12 | narrow << 15 */
    EXPECT_EQ(record[3], 0x8129);
    EXPECT_EQ(std::vector<uint16_t>(record.begin() + 4, record.end()), (std::vector<uint16_t>{1000, 10000, 400, 203}));

    int fd = connectDebugPort();
    ASSERT_GE(fd, 0);
    int bit = 1 << scaler;
    EXPECT_EQ(readRegister(fd, 3, 0x2400) & bit, bit); /* bypassed */
    EXPECT_EQ(readRegister(fd, 3, 0x2401) & bit, 0);   /* not enabled */

    /* The emulator holds the uploaded table: grey codes 256 and 512 (grid points 4 and 8) give 221 and 676. */
    Bytes request = header(2, 28, 0xFFF2, 1);
    request.push_back(0);
    request.push_back(0);
    ASSERT_TRUE(sendAll(fd, request));
    close(fd);
    ASSERT_TRUE(waitForLog("HDR Inputs 3DLut instance data integrity validation succeeded: HDR Inputs instance number [" +
                           std::to_string(scaler) + "]"))
        << readFile(log());
    std::istringstream lines(readFile(dir / ("root/usr/local/q7/logs/hdr_video_3dlut_data_integity_validation.log." +
                                             std::to_string(scaler))));
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);)
        rows.push_back(line);
    ASSERT_EQ(rows.size(), 4914u);
    for (const auto &grey : {std::make_pair(4, 221), std::make_pair(8, 676)}) {
        int k = grey.first, entry = (k * 17 + k) * 17 + k;
        std::istringstream row(rows[1 + entry]);
        int red = -1, green = -1, blue = -1;
        row >> red >> green >> blue;
        EXPECT_EQ(std::vector<int>({red, green, blue}), std::vector<int>(3, grey.second << 5)) << "grid point " << k;
    }
}

} // namespace

namespace {

/* SET_WINDOW_LAYOUT of window 0 on head 0 of card A: a 960 x 540 window of `input`. */
std::string windowOf(int input)
{
    std::string window = "pcode 20 3 4 0 0 4 " + std::to_string(input) + " 0x03 0xc0 0x02 0x1c 0 100 0 200";
    for (int i = 0; i < 24; i++)
        window += " 0";
    window += " 0x03 0xc0 0x02 0x1c";
    for (int i = 0; i < 11; i++)
        window += " 0";
    return window;
}

/*
 * An SDR input in BT.2020 on the default SDR BT.709 head has no conversion
 * the 3D-LUT can compute. The video instance that converted an HLG input
 * before must not go on with that table: it is bypassed, and the scaler's
 * record says so (bypass bit with the parameters asked for), whether the
 * input's calibration changed under the scaler or a head apply handed the
 * scaler to the SDR input.
 */
TEST_F(HdrE2E, AConversionThatCannotBeComputedBypassesTheInstanceInsteadOfKeepingTheOldTable)
{
    const std::string resolution = "pcode 20 2 4 0 0 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 "
                                   "0x04 0x65 2 0 0 0 0 0 0";
    const std::string hlg709 = " 2 1 0 0 0x03 0xe8 1 0 0 0";  /* FORCE, HLG, BT.709, nits 1000, narrow */
    const std::string sdr2020 = " 2 0 1 0 0x03 0xe8 1 0 0 0"; /* FORCE, SDR, BT.2020, nits 1000, narrow */
    const struct {
        const char *name;
        std::string first, second;
        int firstInput, secondInput;
    } cases[] = {
        {"the input's calibration changes", "pcode 10 19 4 1" + hlg709 + " " + resolution + " " + windowOf(1) +
                                                " pcode 20 0 4 0 1 0",
         "pcode 10 19 4 1" + sdr2020, 1, 1},
        {"a head apply hands the scaler to another input",
         "pcode 10 19 4 1" + hlg709 + " pcode 10 19 4 2" + sdr2020 + " " + resolution + " " + windowOf(1) +
             " pcode 20 0 4 0 1 0",
         windowOf(2) + " pcode 20 0 4 0 1 0", 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        firmwareTest::stopDaemon(dir, pid);
        pid = firmwareTest::startEmulatedDaemon(dir);
        ASSERT_TRUE(waitForLog("Starting service hdrManager")) << readFile(log());
        int fd = connectDebugPort();
        ASSERT_GE(fd, 0);
        /* The scaler (byte 1222 on, 8 words each) enabled for `input`, once its state satisfies `done`. */
        auto scalerOf = [&](int input, const std::function<bool(int, const std::vector<uint16_t> &)> &done) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < until) {
                std::vector<uint16_t> words = sharedWords(dir, 1222, 9 * 8);
                for (int s = 0; s < 9 && !words.empty(); s++) {
                    std::vector<uint16_t> record(words.begin() + 8 * s, words.begin() + 8 * s + 8);
                    if ((record[0] & 1) && ((record[0] >> 1) & 0xF) == input && done(s, record))
                        return s;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return -1;
        };
        ASSERT_EQ(peer(c.first), 0) << readFile(dir / "peer.out");
        /* In use for the HLG input: enabled, not bypassed, HLG BT.709 narrow to SDR BT.709 narrow. */
        int first = scalerOf(c.firstInput, [&](int s, const std::vector<uint16_t> &record) {
            return record[3] == 0x8104 && (readRegister(fd, 3, 0x2401) >> s & 1) == 1 &&
                   (readRegister(fd, 3, 0x2400) >> s & 1) == 0;
        });
        ASSERT_GE(first, 0) << readFile(log());
        size_t failed = firmwareTest::logCount(log(), "creation failed");
        ASSERT_EQ(peer(c.second), 0) << readFile(dir / "peer.out");
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "creation failed", failed + 1, 60000)) << readFile(log());
        /* bypass | SDR << 2 | BT.2020 << 5 | narrow << 8 | SDR << 9 | BT.709 << 12 | narrow << 15 */
        int second = scalerOf(c.secondInput, [](int, const std::vector<uint16_t> &record) {
            return (record[3] & 0xFFFE) == 0x8120;
        });
        ASSERT_GE(second, 0) << readFile(log());
        EXPECT_EQ(second, first); /* the same scaler, hence the same instance */
        std::vector<uint16_t> record = sharedWords(dir, 1222 + 16 * second, 8);
        ASSERT_EQ(record.size(), 8u);
        EXPECT_EQ(record[3], 0x8121);
        EXPECT_EQ(readRegister(fd, 3, 0x2400) >> second & 1, 1) << "bypassed";
        EXPECT_EQ(readRegister(fd, 3, 0x2401) >> second & 1, 0) << "not enabled";
        close(fd);
    }
}

} // namespace

namespace {

/*
 * The head words of the shared memory (byte 1190 + 8 x head of the card's
 * block) are numbered by logical head, as the head calibrations and their
 * restore-point keys are: card A's heads are 0-1, card B's 2-3. Card B
 * (rear slot index 1, whose block follows card A's) reports a calibration of
 * its own physical head at logical head 2 or 3, and not at the words of card
 * A's heads. Each case has a diffuse white of its own, so that words another
 * run left in the shared memory do not count.
 */
TEST_F(HdrE2E, HeadWordsOfTheSharedMemoryAreNumberedByLogicalHead)
{
    const struct {
        const char *name;
        int rearSlot, qvsSlot, physicalHead, logicalHead, diffuseWhite;
    } cases[] = {
        {"card A, head 1", 0, 4, 1, 1, 201},
        {"card B, head 0", 1, 5, 0, 2, 202},
        {"card B, head 1", 1, 5, 1, 3, 203},
    };
    const uint32_t blockSize = 6380;
    const std::string restorePointAtStart = readFile(restorePoint());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        firmwareTest::stopDaemon(dir, pid);
        /* Each card starts without the head calibration the one before saved. */
        std::ofstream(restorePoint()) << restorePointAtStart;
        std::ofstream(dir / "root/etc/cardsim.conf") << "cardType=4\nslot=" << c.rearSlot << "\n";
        pid = firmwareTest::startEmulatedDaemon(dir);
        ASSERT_TRUE(waitForLog("Starting service hdrManager")) << readFile(log());
        /* PQ, BT.2020, YCbCr, narrow, MaxCLL 1000 (a PQ head keeps 10000), MaxFALL 400, the case's diffuse white */
        ASSERT_EQ(peer("pcode 10 20 " + std::to_string(c.qvsSlot) + " " + std::to_string(c.physicalHead) +
                       " 2 1 0 1 0x03 0xe8 0x01 0x90 0 " + std::to_string(c.diffuseWhite)),
                  0)
            << readFile(dir / "peer.out");
        const std::vector<uint16_t> reported = {0x4121, 10000, 400, (uint16_t)c.diffuseWhite};
        const uint32_t base = blockSize * (uint32_t)c.rearSlot + 1190;
        std::vector<uint16_t> heads;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            heads = sharedWords(dir, base, 4 * 4);
            if (!heads.empty() && heads[4 * c.logicalHead + 3] == c.diffuseWhite)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(heads.size(), 16u) << readFile(log());
        for (int h = 0; h < 4; h++) {
            std::vector<uint16_t> words(heads.begin() + 4 * h, heads.begin() + 4 * h + 4);
            if (h == c.logicalHead)
                EXPECT_EQ(words, reported) << "head " << h;
            else
                EXPECT_NE(words[3], c.diffuseWhite) << "head " << h;
        }
    }
}

} // namespace

namespace {

/*
 * Head 0's 3D-LUT instance (FSM-FPGA bit 0 of 0x18100 bypass, 0x18101
 * enable) converts only while the head runs at 1080p, whichever came first:
 * an HLG calibration that arrives while the head is at 1080i uploads the
 * head's table but leaves the instance bypassed, as a change to 1080i under a
 * calibrated head does; back at 1080p the instance converts with that table.
 */
TEST_F(HdrE2E, AHeadInstanceConvertsOnlyAt1080pWhicheverCameFirst)
{
    auto resolution = [](int sdiRes) {
        return "pcode 20 2 4 0 0 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 0x04 0x65 " +
               std::to_string(sdiRes) + " 0 0 0 0 0 0 pcode 20 0 4 0 0 0";
    };
    const std::string hlg = "pcode 10 20 4 0 1 0 0 1 0x03 0xe8 0x01 0x90 0 0xcb"; /* HLG, BT.709, narrow */
    const struct {
        const char *name;
        std::vector<std::string> steps;
    } cases[] = {
        {"calibrated at 1080p, then 1080i", {resolution(2), hlg, resolution(1)}},
        {"1080i, then calibrated", {resolution(2), resolution(1), hlg}},
    };
    const std::string restorePointAtStart = readFile(restorePoint());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        firmwareTest::stopDaemon(dir, pid);
        /* Each run starts without the head calibration the one before saved. */
        std::ofstream(restorePoint()) << restorePointAtStart;
        pid = firmwareTest::startEmulatedDaemon(dir);
        ASSERT_TRUE(waitForLog("Starting service hdrManager")) << readFile(log());
        for (const std::string &step : c.steps)
            ASSERT_EQ(peer(step), 0) << readFile(dir / "peer.out");
        /* The calibration's VPID (HLG, BT.709) shows it was taken; the pcodes are taken in order. */
        int fd = connectDebugPort();
        ASSERT_GE(fd, 0);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (readRegister(fd, 1, 0x18108) != 0xD989 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(readRegister(fd, 1, 0x18108), 0xD989) << readFile(log());
        /*
         * A head record at 1080i goes through the layout thread after the calibration: wait for the
         * bypass and the enable bit, which the card writes one after the other.
         */
        until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (((readRegister(fd, 1, 0x18100) & 1) == 0 || (readRegister(fd, 1, 0x18101) & 1) != 0) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(readRegister(fd, 1, 0x18100) & 1, 1) << "bypassed at 1080i";
        EXPECT_EQ(readRegister(fd, 1, 0x18101) & 1, 0) << "not enabled at 1080i";
        /* Back at 1080p the instance converts with the table the calibration uploaded. */
        ASSERT_EQ(peer(resolution(2)), 0) << readFile(dir / "peer.out");
        until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (((readRegister(fd, 1, 0x18100) & 1) != 0 || (readRegister(fd, 1, 0x18101) & 1) == 0) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(readRegister(fd, 1, 0x18100) & 1, 0) << "not bypassed at 1080p";
        EXPECT_EQ(readRegister(fd, 1, 0x18101) & 1, 1) << "enabled at 1080p";
        Bytes request = header(2, 28, 0xFFF1, 1);
        request.push_back(0);
        request.push_back(0);
        ASSERT_TRUE(sendAll(fd, request));
        close(fd);
        EXPECT_TRUE(waitForLog("HDR Head 3DLut instance data integrity validation succeeded: HDR head instance number [0]"))
            << readFile(log());
        std::istringstream lines(readFile(dir / "root/usr/local/q7/logs/hdr_head_3dlut_data_integity_validation.log.0"));
        std::vector<std::string> rows;
        for (std::string line; std::getline(lines, line);)
            rows.push_back(line);
        ASSERT_EQ(rows.size(), 4914u);
        int red = -1;
        std::istringstream(rows.back()) >> red; /* SDR white in HLG at diffuse white 203: about 75 % of 1023 */
        EXPECT_GT(red >> 5, 700);
    }
}

} // namespace

namespace {

/*
 * The card stores each calibration pcode in the restore point, and the
 * restore point calls the calibration listeners back with what it stored.
 * That is the card's own value: the listener logs its callback line and hands
 * nothing to the HDR manager, so each calibration is applied once, and of two
 * in a row the newer one stays. A pcode for another input sent afterwards is
 * served after anything the echoes could have queued.
 */
TEST_F(HdrE2E, TheCardsOwnStoredCalibrationIsNotHandedBackToTheManager)
{
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service hdrManager")) << readFile(log());
    ASSERT_TRUE(waitForLog("HDRManager: notifyAll: VideoInput 0 retrieved from Restore Point")) << readFile(log());
    const std::string before = readFile(log());

    /* Input 2 FORCE PQ BT.2020 narrow at 1000 then 500 nits; card A's head 1 with diffuse white 211 then 212. */
    ASSERT_EQ(peer("pcode 10 19 4 2 2 2 1 0 0x03 0xe8 1 0 0 0 pcode 10 19 4 2 2 2 1 0 0x01 0xf4 1 0 0 0 "
                   "pcode 10 20 4 1 2 1 0 1 0x03 0xe8 0x01 0x90 0 211 "
                   "pcode 10 20 4 1 2 1 0 1 0x03 0xe8 0x01 0x90 0 212"),
              0)
        << readFile(dir / "peer.out");
    const struct {
        const char *key, *older, *newer;
    } keys[] = {
        {"HDR_CALIBRATION_INPUT_3", "040202020100e80301000000", "040202020100f40101000000"},
        {"HDR_CALIBRATION_HEAD_2", "040102010001e8039001d300", "040102010001e8039001d400"},
    };
    for (const auto &k : keys) {
        SCOPED_TRACE(k.key);
        ASSERT_TRUE(waitForLog(std::string("CALIBRATION CALLBACK FUNCTION called!!! key ") + k.key + ", value " +
                               k.newer))
            << readFile(log()).substr(before.size());
        EXPECT_NE(awaitRestorePoint(std::string(k.key) + "=" + k.newer).find(std::string(k.key) + "=" + k.newer),
                  std::string::npos)
            << readFile(restorePoint());
    }
    ASSERT_EQ(peer("pcode 10 19 4 5 2 2 1 0 0x03 0xe8 1 0 0 0"), 0) << readFile(dir / "peer.out");
    ASSERT_TRUE(waitForLog("HDRManager: The key : HDR_CALIBRATION_INPUT_6, the value : 040502020100e80301000000"))
        << readFile(log()).substr(before.size());

    std::string added = readFile(log()).substr(before.size());
    auto count = [&added](const std::string &needle) {
        size_t found = 0;
        for (size_t at = added.find(needle); at != std::string::npos; at = added.find(needle, at + 1))
            found++;
        return found;
    };
    for (const auto &k : keys) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(count(std::string("The key : ") + k.key + ", the value : " + k.older), 1u) << added;
        EXPECT_EQ(count(std::string("The key : ") + k.key + ", the value : " + k.newer), 1u) << added;
        EXPECT_EQ(count(std::string("CALIBRATION CALLBACK FUNCTION called!!! key ") + k.key + ", value " + k.older),
                  1u)
            << added;
        EXPECT_EQ(count(std::string("RestorePoint sent the key ") + k.key), 0u) << added;
    }
    EXPECT_EQ(count("we will ignore the RestorePoint data"), 0u) << added;
    /* each pcode posted once: the three input calibrations and the two of the head */
    EXPECT_EQ(count("applyOutcome: Notifying All registered sub-modules to this event 0x4000"), 3u) << added;
    EXPECT_EQ(count("applyOutcome: Notifying All registered sub-modules to this event 0x8000"), 2u) << added;

    /* card A's logical head 1 reports the newer calibration: PQ BT.2020 narrow, MaxCLL 10000, MaxFALL 400 */
    std::vector<uint16_t> heads = sharedWords(dir, 1190, 4 * 4);
    ASSERT_EQ(heads.size(), 16u) << added;
    EXPECT_EQ(std::vector<uint16_t>(heads.begin() + 4, heads.begin() + 8),
              (std::vector<uint16_t>{0x4121, 10000, 400, 212}));
}

} // namespace
