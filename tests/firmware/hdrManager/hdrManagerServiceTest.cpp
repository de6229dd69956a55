/*
 * The HDR manager service with the layout manager, the 3D-LUT generator and
 * the restore point: calibration pcodes, restore-point values at start and
 * on change, the probes' VPID in AUTO mode, what is posted and what is saved.
 */
#include "HdrTestSupport.h"

#include "persistentDataStorage/persistentDataStorage.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

// Declared here so the fixture can drive the storage service's worker on a thread of its own.
extern serviceDescriptor persistentDataStorageService;

namespace {

using namespace hdrTest;

std::vector<uint8_t> inputPcode(std::vector<uint8_t> data)
{
    return pcode(10, 19, data);
}

std::vector<uint8_t> headPcode(std::vector<uint8_t> data)
{
    return pcode(10, 20, data);
}

/* A video probe's change record as the probes build it (38 bytes, host order). */
std::vector<uint8_t> probeRecord(uint32_t input, uint32_t videoValid, uint32_t vpidValid, const uint8_t vpid[4])
{
    // Fixed offsets: the input number goes at 8, video valid at 18, VPID valid at 30, and the four
    // VPID bytes at 34-37. memcpy keeps host byte order.
    std::vector<uint8_t> r(38, 0);
    auto put32 = [&r](size_t at, uint32_t v) { memcpy(&r[at], &v, 4); };
    r[0] = 0x34; /* card id: no log category lives here */
    r[1] = 0x12;
    put32(4, 1);
    put32(8, input);
    r[12] = 1;
    put32(18, videoValid);
    put32(22, 1);
    put32(30, vpidValid);
    r[34] = vpid[0];
    r[35] = vpid[1];
    r[36] = vpid[2];
    r[37] = vpid[3];
    return r;
}

class HdrManager : public HdrFixture {
protected:
    void prepareFiles() override
    {
        // The restore-point file is written before the services start; subclasses append keys
        // through restorePoint().
        std::ofstream(firmwareDir() + "/restorepoint.rsp") << "version=1.1\nslot=4\n" << restorePoint();
    }
    // Empty by default, so start-up finds no calibration keys; HdrManagerAtStart overrides it.
    virtual std::string restorePoint() { return ""; }

    void SetUp() override
    {
        HdrFixture::SetUp();
        initService(&persistentDataStorageService);
        persistentDataStorageService.state = SERVICE_STATE_RUN;
        // The storage worker runs on its own thread, so saves complete asynchronously and tests
        // poll for their keys.
        storage = std::thread([] { persistentDataStorageService.threadEntry(&persistentDataStorageService); });
        initService(&hdrManagerService);
        // Only preStart runs here: the tests serve the manager's queue themselves with
        // hdrManagerServeNext.
        hdrManagerService.preStart(&hdrManagerService);
        /* The manager is on (the tests play its worker): its probe callback takes changes. */
        hdrManagerService.state = SERVICE_STATE_RUN;
    }
    void TearDown() override
    {
        // Storage is stopped and joined first, so its thread is gone before the fixture tears down
        // the card.
        persistentDataStorageService.state = SERVICE_STATE_TERMINATE;
        persistentDataStorageService.control(&persistentDataStorageService, SERVICE_STATE_TERMINATE,
                                             SERVICE_STATE_RUN);
        storage.join();
        hdrManagerService.control(&hdrManagerService, SERVICE_STATE_TERMINATE, SERVICE_STATE_RUN);
        // The manager goes back to INIT after its control call, as it was before SetUp.
        hdrManagerService.state = SERVICE_STATE_INIT;
        HdrFixture::TearDown();
    }
    /* Serves the manager's queue, then the layout manager's; the number of layout messages served. */
    int serve()
    {
        // The manager's queue is emptied first, because its messages post to the layout manager,
        // which drain then serves. serve() == 1 means exactly one layout message.
        while (hdrManagerServeNext()) {
        }
        return drain();
    }
    static std::string key(const char *name)
    {
        char value[PDS_TEXT_MAX + 1] = "";
        return persistentDataStorage_GetKey(nullptr, 1, name, value, sizeof value, nullptr) == 0 ? value : "<none>";
    }
    static bool waitFor(const std::function<bool()> &done)
    {
        // Polls up to 6000 × 10 ms, 60 s, then checks once more, so the result reflects the final
        // state.
        for (int i = 0; i < 6000 && !done(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
    /*
     * The restore point serves its requests in order: once a key queued now is
     * stored, every save asked for before it is done.
     */
    static bool savesDone()
    {
        // The marker grows with every call, so each wait is for a value that is not already
        // stored.
        static int marker = 0;
        std::string value = std::to_string(++marker);
        if (persistentDataStorage_SetKey(nullptr, 1, "TEST_MARKER", value.c_str()) != 0)
            return false;
        return waitFor([&value] { return key("TEST_MARKER") == value; });
    }
    std::thread storage;
};

// Slot 4, input 2; bytes 6-7 carry the nits high byte first: 0x03E8 = 1000.
const std::vector<uint8_t> INPUT_2 = {4, 2, 1, 2, 1, 0, 0x03, 0xE8, 1, 0, 0, 0};

TEST_F(HdrManager, InputPcodeIsPostedAndSavedOnce)
{
    // 6 also comes back for refused pcodes below, so acceptance shows only through serve().
    EXPECT_EQ(hdrManagerInputPcode(inputPcode(INPUT_2).data(), 16), 6);
    EXPECT_EQ(serve(), 1);
    const hdrInputCalibration_t &kept = hdr3DLutGen.inputs[2];
    EXPECT_EQ(kept.nits, 1000);
    EXPECT_EQ(kept.inputMode, AUTO);
    EXPECT_EQ(kept.transferFunction, PQ);
    // The kept record holds slot 0, even though the pcode named slot 4.
    EXPECT_EQ(kept.slotId, 0);
    EXPECT_TRUE(waitFor([] { return key("HDR_CALIBRATION_INPUT_3") != "<none>"; }));
    // Saved under the one-based key INPUT_3 for input 2, with the nits low byte first (e8 03).
    EXPECT_EQ(key("HDR_CALIBRATION_INPUT_3"), "040201020100e80301000000");

    /* The same pcode again: nothing posted, nothing saved; later restore-point values are ignored. */
    EXPECT_EQ(hdrManagerInputPcode(inputPcode(INPUT_2).data(), 16), 6);
    EXPECT_EQ(serve(), 0);
    pdsKeyCallbackInfo change = {nullptr, 1, "HDR_CALIBRATION_INPUT_3", "040200020100640001000000", 0};
    // A restore-point value that differs from what the card already applied is logged and dropped.
    hdrInputPcodeRestorePointCallbackfn(&change, log4c_category_get("ulm.test"));
    EXPECT_EQ(serve(), 0);
    EXPECT_EQ(hdrManagerState.inputs[2].nits, 1000);
    EXPECT_TRUE(log().contains("we will ignore the RestorePoint data."));
}

TEST_F(HdrManager, HeadPcodeOfCardBIsLogicalHeadThree)
{
    // Slot 5 head 1 is saved as HEAD_4 and kept as managed head 3.
    std::vector<uint8_t> data = {5, 1, 2, 1, 0, 1, 0x03, 0xE8, 0x01, 0x90, 0x00, 0xCB};
    EXPECT_EQ(hdrManagerHeadPcode(headPcode(data).data(), 16), 6);
    EXPECT_EQ(serve(), 1);
    EXPECT_TRUE(waitFor([] { return key("HDR_CALIBRATION_HEAD_4") != "<none>"; }));
    // 0x0190 = 400 and 0x00CB = 203 are stored low byte first: 9001 and cb00.
    EXPECT_EQ(key("HDR_CALIBRATION_HEAD_4"), "050102010001e8039001cb00");
    /* On card A, card B's head 1 is managed head 3. */
    EXPECT_EQ(hdr3DLutGen.heads[3].transferFunction, PQ);
    EXPECT_EQ(hdr3DLutGen.heads[3].maxFall, 400);
    EXPECT_EQ(hdr3DLutGen.heads[3].diffuseWhite, 203);
}

TEST_F(HdrManager, RefusedPcodes)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> pcode;
        int head;
        int result;
    } cases[] = {
        {"data length 11", pcode(10, 19, {4, 2, 1, 2, 1, 0, 3, 0xE8, 1, 0, 0}), 0, 6},
        {"input 9", inputPcode({4, 9, 1, 2, 1, 0, 3, 0xE8, 1, 0, 0, 0}), 0, 6},
        {"another slot", inputPcode({7, 2, 1, 2, 1, 0, 3, 0xE8, 1, 0, 0, 0}), 0, 0},
        {"head 2", headPcode({4, 2, 2, 1, 0, 1, 3, 0xE8, 1, 0x90, 0, 0xCB}), 1, 6},
        {"head slot 6", headPcode({6, 0, 2, 1, 0, 1, 3, 0xE8, 1, 0x90, 0, 0xCB}), 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[32] = {};
        // Even the 11-byte case is copied into 32 zeroed bytes, so only the length passed makes it
        // short.
        memcpy(buffer, c.pcode.data(), c.pcode.size());
        uint32_t length = (uint32_t)c.pcode.size();
        // Bad length, input 9 and head 2 return 6; another slot and head slot 6 return 0. None of
        // them posts anything.
        EXPECT_EQ(c.head ? hdrManagerHeadPcode(buffer, length) : hdrManagerInputPcode(buffer, length), c.result);
        EXPECT_EQ(serve(), 0);
    }
    /* Values the generator refuses are posted, dropped there, and its records stay. */
    hdrInputCalibration_t before = hdr3DLutGen.inputs[2];
    // Nits 0 and 10001 pass the pcode check and are posted, then the generator refuses them.
    for (uint16_t nits : {0, 10001}) {
        std::vector<uint8_t> data = INPUT_2;
        data[6] = (uint8_t)(nits >> 8);
        data[7] = (uint8_t)nits;
        hdrManagerInputPcode(inputPcode(data).data(), 16);
        serve();
        EXPECT_EQ(memcmp(&before, &hdr3DLutGen.inputs[2], sizeof before), 0);
    }
    hdrHeadCalibration_t head = hdr3DLutGen.heads[0];
    // Byte 5, the range, is 0 here, which the head refuses as the log line shows.
    hdrManagerHeadPcode(headPcode({4, 0, 2, 1, 0, 0, 3, 0xE8, 1, 0x90, 0, 0xCB}).data(), 16);
    serve();
    EXPECT_EQ(memcmp(&head, &hdr3DLutGen.heads[0], sizeof head), 0);
    EXPECT_TRUE(log().contains("Rx HDR range 0, HDR head range is a fixed value equal to NARROW_RANGE (1)"));
}

TEST_F(HdrManager, RestorePointValuesAreCheckedAgainstTheirKey)
{
    struct Case {
        const char *name;
        const char *key;
        const char *value;
        int head;
        uint32_t setByCard;
    } cases[] = {
        {"byte 1 names another input", "HDR_CALIBRATION_INPUT_3", "040500020100640001000000", 0, 0},
        {"input above 8", "HDR_CALIBRATION_INPUT_3", "040900020100640001000000", 0, 0},
        {"not hexadecimal", "HDR_CALIBRATION_INPUT_3", "04020002010064000100000g", 0, 0},
        {"short", "HDR_CALIBRATION_INPUT_3", "0402000201006400010000", 0, 0},
        {"no such key", "HDR_CALIBRATION_INPUT_10", "040200020100640001000000", 0, 0},
        {"head byte 1 names head 0", "HDR_CALIBRATION_HEAD_2", "040002010001e8039001cb00", 1, 0},
        /* what the card stored itself, heard back: already applied */
        {"the card's own input store", "HDR_CALIBRATION_INPUT_3", "040202020100640001000000", 0, 1},
        {"the card's own head store", "HDR_CALIBRATION_HEAD_2", "040102010001e8039001cb00", 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pdsKeyCallbackInfo change = {nullptr, 1, "", "", c.setByCard};
        // snprintf bounds each copy to its array and ends it with NUL.
        snprintf(change.key, sizeof change.key, "%s", c.key);
        snprintf(change.value, sizeof change.value, "%s", c.value);
        log4c_category_t *category = log4c_category_get("ulm.test");
        if (c.head)
            hdrHeadPcodeRestorePointCallbackfn(&change, category);
        else
            hdrInputPcodeRestorePointCallbackfn(&change, category);
        EXPECT_EQ(serve(), 0);
    }
    /* A good value is posted. */
    pdsKeyCallbackInfo change = {nullptr, 1, "HDR_CALIBRATION_INPUT_3", "040202020100640001000000", 0};
    hdrInputPcodeRestorePointCallbackfn(&change, log4c_category_get("ulm.test"));
    // The good value is posted, with nits 0x0064 = 100 stored low byte first.
    EXPECT_EQ(serve(), 1);
    EXPECT_EQ(hdr3DLutGen.inputs[2].nits, 100);
    EXPECT_EQ(hdr3DLutGen.inputs[2].inputMode, FORCE);
}

TEST(HdrManagerText, RecordAndTextRoundTrip)
{
    // Nits 1000 in record order, low byte first: E8 03.
    const uint8_t record[12] = {4, 2, 1, 2, 1, 0, 0xE8, 0x03, 1, 0, 0, 0};
    // 24 hex digits plus the terminating NUL.
    char text[25];
    hdrManagerRecordToText(record, text);
    EXPECT_STREQ(text, "040201020100e80301000000");
    uint8_t back[12];
    // Upper-case digits are accepted; 23 digits, 25 digits and a leading space are refused.
    ASSERT_EQ(convertHdrStringToHex("040201020100E80301000000", back), 0);
    EXPECT_EQ(memcmp(back, record, 12), 0);
    EXPECT_NE(convertHdrStringToHex("040201020100e8030100000", back), 0);
    EXPECT_NE(convertHdrStringToHex("040201020100e803010000000", back), 0);
    EXPECT_NE(convertHdrStringToHex(" 40201020100e80301000000", back), 0);
}

class HdrManagerAtStart : public HdrManager {
protected:
    std::string restorePoint() override
    {
        // Key INPUT_6 stands for input 5, but its value's byte 1 names input 4.
        return "HDR_CALIBRATION_INPUT_5=040401010100580201000000\n"
               "HDR_CALIBRATION_INPUT_6=040400010100580201000000\n"
               "HDR_CALIBRATION_HEAD_2=040101010001e8039001cb00\n";
    }
};

TEST_F(HdrManagerAtStart, RestorePointReachesTheGeneratorThroughOneNotifyAll)
{
    // Nothing is posted at start: restore-point values wait for the notify-all request.
    EXPECT_EQ(serve(), 0);
    EXPECT_EQ(hdr3DLutGen.inputs[4].transferFunction, PQ); /* the generator's default until notified */
    EXPECT_EQ(hdrManagerQueueNotifyAll(), 0);
    /* Input 4 and head 1 (input 5's value names input 4: flagged, but not taken). */
    EXPECT_EQ(serve(), 3);
    EXPECT_EQ(hdr3DLutGen.inputs[4].transferFunction, HLG);
    EXPECT_EQ(hdr3DLutGen.inputs[4].nits, 600);
    EXPECT_EQ(hdr3DLutGen.heads[1].transferFunction, HLG);
    EXPECT_TRUE(log().contains("Expected Vid 5, but Restore Point Data gave us 4."));
    // The mismatched value is not kept in the manager's state either.
    EXPECT_EQ(hdrManagerState.inputs[5].transferFunction, 0);
}

TEST_F(HdrManager, AutoModeFollowsTheVpid)
{
    hdrManagerInputPcode(inputPcode(INPUT_2).data(), 16);
    serve();
    ASSERT_TRUE(waitFor([] { return key("HDR_CALIBRATION_INPUT_3") != "<none>"; }));
    struct Case {
        const char *name;
        uint8_t vpid[4];
        uint8_t mode, transfer, gamut, range;
    } cases[] = {
        {"750 lines", {0x88, 0xEA, 0xA0, 0x01}, PASSTHROUGH, PQ, Rec_2020, NARROW_RANGE},
        {"HLG 709 full", {0x89, 0xDA, 0x80, 0x00}, AUTO, HLG, Rec_709_601, FULL_RANGE},
        {"PQ UHDTV narrow", {0x89, 0xEA, 0xA0, 0x01}, AUTO, PQ, Rec_2020, NARROW_RANGE},
        {"SDR quantisation 3", {0x89, 0xCA, 0x80, 0x03}, AUTO, SDR_TV, Rec_709_601, FULL_RANGE},
        {"ICtCp read as YCbCr", {0x89, 0xEA, 0xA0, 0x12}, AUTO, PQ, Rec_2020, NARROW_RANGE},
        {"transfer unspecified", {0x89, 0xFA, 0xA0, 0x01}, PASSTHROUGH, PQ, Rec_2020, NARROW_RANGE},
        {"colorimetry reserved", {0x89, 0xEA, 0x90, 0x01}, PASSTHROUGH, PQ, Rec_2020, NARROW_RANGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes only input 2's VPID, with both video and VPID marked valid.
        inputHdrMetadataChangeCallback(probeRecord(2, 1, 1, c.vpid).data());
        EXPECT_EQ(serve(), 1);
        const hdrInputCalibration_t &posted = hdr3DLutGen.inputs[2];
        EXPECT_EQ(posted.inputMode, c.mode);
        EXPECT_EQ(posted.transferFunction, c.transfer);
        EXPECT_EQ(posted.colorGamut, c.gamut);
        EXPECT_EQ(posted.range, c.range);
        EXPECT_EQ(posted.colorModel, Y_Cb_Cr);
        /* The restore point keeps what was asked for. */
        EXPECT_EQ(key("HDR_CALIBRATION_INPUT_3"), "040201020100e80301000000");
    }
    /* The same VPID again changes nothing; no video: nothing queued. */
    const uint8_t last[4] = {0x89, 0xEA, 0x90, 0x01};
    inputHdrMetadataChangeCallback(probeRecord(2, 1, 1, last).data());
    EXPECT_EQ(serve(), 0);
    inputHdrMetadataChangeCallback(probeRecord(2, 0, 1, last).data());
    EXPECT_EQ(serve(), 0);
    // The record with video valid 0 was dropped before it was stored, so the probe state still
    // holds 1.
    EXPECT_EQ(hdrManagerState.probes[2].videoValid, 1u);
}

/* The configuration as it enables the manager (every other key reads 0). */
static int hdrManagerEnabled(const char *key)
{
    // Installed as the configuration reader: it returns 1 only for the manager's enable key.
    return strcmp(key, "service.hdrManager.enable") == 0 ? 1 : 0;
}

/*
 * A card that probes without the manager (not enabled, so its worker never
 * runs): the probes' changes are dropped without a line, however many come,
 * where its pool would run empty and log each one. Enabled, though not started
 * yet, it takes them.
 */
TEST_F(HdrManager, AManagerThatIsOffTakesNoProbeChanges)
{
    // In INIT with no enabled configuration, the probe callback drops changes.
    hdrManagerService.state = SERVICE_STATE_INIT;
    const uint8_t vpid[4] = {0x89, 0xEA, 0xA0, 0x01};
    size_t mark = log().mark();
    // Sixty changes, so any exhaustion of the message pool would appear in the log.
    for (int i = 0; i < 60; i++)
        inputHdrMetadataChangeCallback(probeRecord(2, 1, 1, vpid).data());
    EXPECT_EQ(hdrManagerServeNext(), 0);
    std::string logged = log().since(mark);
    EXPECT_EQ(logged.find("Q full"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("could not get a free message location"), std::string::npos) << logged;
    EXPECT_EQ(hdrManagerState.probes[2].videoValid, 0u);

    // The reader is installed only around this one call and reset to nullptr, so later tests read
    // the default.
    serviceManagerSetConfigReader(hdrManagerEnabled);
    inputHdrMetadataChangeCallback(probeRecord(2, 1, 1, vpid).data());
    serviceManagerSetConfigReader(nullptr);
    EXPECT_EQ(hdrManagerServeNext(), 1);
    EXPECT_EQ(hdrManagerState.probes[2].videoValid, 1u);
}

/* A pcode in AUTO after the VPID: AUTO settles on passthrough at once, and the restore point still keeps AUTO. */
TEST_F(HdrManager, AnAutoPcodeIsSavedAsAskedWhateverAutoSettledOn)
{
    const uint8_t lines750[4] = {0x88, 0xEA, 0xA0, 0x01};
    inputHdrMetadataChangeCallback(probeRecord(2, 1, 1, lines750).data());
    // Not in AUTO yet, so nothing is posted, but the probe's VPID is kept for the pcode below.
    EXPECT_EQ(serve(), 0); /* not in AUTO yet */
    hdrManagerInputPcode(inputPcode(INPUT_2).data(), 16);
    EXPECT_EQ(serve(), 1);
    EXPECT_EQ(hdr3DLutGen.inputs[2].inputMode, PASSTHROUGH);
    ASSERT_TRUE(waitFor([] { return key("HDR_CALIBRATION_INPUT_3") != "<none>"; }));
    EXPECT_EQ(key("HDR_CALIBRATION_INPUT_3"), "040201020100e80301000000");
}

TEST_F(HdrManager, ACardWithoutHdrKeepsButNeitherPostsNorSaves)
{
    // Type 0 makes the card not HDR capable, as the logged line confirms.
    platformRecord.cardHwType = 0;
    hdrManagerInputPcode(inputPcode(INPUT_2).data(), 16);
    EXPECT_EQ(serve(), 0);
    EXPECT_EQ(hdrManagerState.inputs[2].nits, 1000);
    hdrManagerHeadPcode(headPcode({4, 0, 2, 1, 0, 1, 3, 0xE8, 1, 0x90, 0, 0xCB}).data(), 16);
    EXPECT_EQ(serve(), 0);
    EXPECT_EQ(hdrManagerState.heads[0].transferFunction, PQ);
    pdsKeyCallbackInfo change = {nullptr, 1, "HDR_CALIBRATION_INPUT_6", "040502020100640001000000", 0};
    hdrInputPcodeRestorePointCallbackfn(&change, log4c_category_get("ulm.test"));
    EXPECT_EQ(serve(), 0);
    EXPECT_EQ(hdrManagerState.inputs[5].nits, 100);
    EXPECT_TRUE(log().contains("this card is not HDR capable, HDR processing is disabled."));
    // Waits until every earlier save request has been stored, so the missing keys below mean
    // nothing was saved.
    ASSERT_TRUE(savesDone());
    EXPECT_EQ(key("HDR_CALIBRATION_INPUT_3"), "<none>");
    EXPECT_EQ(key("HDR_CALIBRATION_HEAD_1"), "<none>");
}

TEST_F(HdrManager, TheWorkerServesAndLeavesOnTerminate)
{
    hdrManagerService.state = SERVICE_STATE_RUN;
    // The real worker replaces serve(): the key appearing shows it served the pcode and asked for
    // the save.
    std::thread worker([] { hdrManagerService.threadEntry(&hdrManagerService); });
    hdrManagerInputPcode(inputPcode(INPUT_2).data(), 16);
    ASSERT_TRUE(waitFor([] { return key("HDR_CALIBRATION_INPUT_3") != "<none>"; }));
    hdrManagerService.state = SERVICE_STATE_TERMINATE;
    hdrManagerService.control(&hdrManagerService, SERVICE_STATE_TERMINATE, SERVICE_STATE_RUN);
    worker.join();
    /* Nothing is queued once the queue is gone; a new init brings it back. */
    EXPECT_EQ(hdrManagerInputPcode(inputPcode(INPUT_2).data(), 16), 6);
    EXPECT_EQ(hdrManagerServeNext(), 0);
    initService(&hdrManagerService);
    // initService creates the queue again, and notify-all returns 0.
    EXPECT_EQ(hdrManagerQueueNotifyAll(), 0);
}

} // namespace
