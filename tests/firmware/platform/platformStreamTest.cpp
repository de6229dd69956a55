/*
 * Tests the platform stream settings: the global MDX or hybrid mode, each input's mode and enable
 * flag, the output enables, and the text mirrors of these. Plain-function fakes are registered as
 * stream hooks and as the link send. Each fake records what it is given in the fixture's Seen
 * through the global pointer, and first checks that the stream mutex is free. Tests run the init,
 * the setters and getters, the change handlers and the key listeners. They then compare the
 * flags() and texts() strings and the recorded calls, and TearDown fails any test in which a
 * call-out ran with the lock held.
 */
#include "platform/platformPrivate.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "../main/FirmwareTestSupport.h"

using firmwareTest::TestLog;

namespace {

/* What the fake services saw. */
struct Seen {
    // Values fakeGetKey hands back; a key missing here makes it return 8 and leave the buffer
    // untouched.
    std::map<std::string, std::string> restorePoint;          /* keys getKey finds */
    // Every key requested, in call order, so tests can check both which keys init reads and their
    // sequence.
    std::vector<std::string> getKeys;
    // Listener passed with each key; a later request for the same key replaces the earlier one.
    std::map<std::string, platformKeyListener_t> listeners;
    // Each (key, value) pair given to fakeSetKey, in order; an empty vector proves nothing was
    // written back.
    std::vector<std::pair<std::string, std::string>> stored;  /* setKey calls */
    // Each posted record, copied as exactly ten words.
    std::vector<std::vector<uint32_t>> posted;                /* ATDM_MODE_CHANGED_EVENT records */
    // Inputs passed to the audio selection hook, in call order.
    std::vector<uint32_t> audioInputs;
    // Each value passed to the insertion hook.
    std::vector<uint32_t> insertion;
    // Number of times the availability hook ran.
    int availability = 0;
    // One link send: type, destination, opcode and a copy of the payload bytes.
    struct Message {
        uint32_t type, destination;
        uint16_t opcode;
        std::vector<uint8_t> payload;
    };
    std::vector<Message> sent;
    // Counts call-outs that found the stream mutex taken; TearDown requires zero.
    int lockHeldDuringCallOut = 0;
};
// Global because the hooks are plain function pointers with no user data; SetUp aims it at the
// fixture's Seen and TearDown clears it.
Seen *seen;

/* Every call-out checks that the stream lock is free: it may call back in. */
void checkUnlocked()
{
    // A successful trylock means the mutex was free, so it is released at once and nothing
    // changes; a failure means some caller still holds it.
    if (pthread_mutex_trylock(&platformRecord.streamMutex) == 0)
        pthread_mutex_unlock(&platformRecord.streamMutex);
    else
        seen->lockHeldDuringCallOut++;
}

// Records the key and its listener before the lookup, so absent keys are still counted and still
// get a listener.
int fakeGetKey(log4c_category_t *, const char *key, char *value, uint32_t size, platformKeyListener_t listener)
{
    checkUnlocked();
    seen->getKeys.push_back(key);
    seen->listeners[key] = listener;
    auto it = seen->restorePoint.find(key);
    if (it == seen->restorePoint.end())
        return 8;
    // snprintf cuts the value to size - 1 characters and always terminates it.
    snprintf(value, size, "%s", it->second.c_str());
    return 0;
}

int fakeSetKey(log4c_category_t *, const char *key, const char *value)
{
    checkUnlocked();
    seen->stored.emplace_back(key, value);
    return 0;
}

// The record is taken as ten words, so the code under test must post at least that many.
int fakePost(const uint32_t record[10])
{
    checkUnlocked();
    seen->posted.emplace_back(record, record + 10);
    return 0;
}

// Stands in for audio selection, which reads the input's setting back through the public getter
// while the stream code is mid-change.
void fakeAudio(log4c_category_t *category, uint32_t input)
{
    checkUnlocked();
    /* The real selection reads the setting back. */
    uint32_t mode = 7;
    // The getter takes the stream lock itself, so this read only works if the caller released the
    // lock before calling out.
    EXPECT_EQ(platformGetKvrVideoStreamSetting(category, input, &mode), 0);
    // mode starts at 7, so this fails if the getter wrote nothing or the setting was left outside
    // 0 and 1.
    EXPECT_LT(mode, 2u);
    seen->audioInputs.push_back(input);
}

void fakeInsertion(log4c_category_t *, uint32_t on)
{
    checkUnlocked();
    seen->insertion.push_back(on);
}

void fakeAvailability(log4c_category_t *)
{
    checkUnlocked();
    seen->availability++;
}

// Records one link send, copying size bytes from payload.
int fakeSend(log4c_category_t *, uint32_t type, uint32_t destination, uint16_t opcode, const uint8_t *payload,
             uint32_t size)
{
    checkUnlocked();
    seen->sent.push_back({type, destination, opcode, std::vector<uint8_t>(payload, payload + size)});
    return 0;
}

// Each test starts from a reset platform record with card type 0 in slot 0, the fakes registered,
// and a fresh Seen.
class StreamSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestLog::instance();
        seen = &s;
        // Reset comes before attach and before the card fields are set, so the values below are
        // not wiped afterwards.
        platformResetState();
        platformAttach(category, nullptr);
        platformRecord.cardHwType = 0; /* takes NqAsi inputs */
        platformRecord.rearSlot = 0;
        // Static so the table outlives SetUp while the platform holds its address; the fakes must
        // stay in this order to match the hook table's fields.
        static const platformStreamHooks_t hooks = {fakeGetKey,    fakeSetKey,    fakePost,
                                                    fakeAudio,     fakeInsertion, fakeAvailability};
        platformRegisterStreamHooks(&hooks);
        // Only the send function is given to the link; the first argument is null.
        platformRegisterStrataLink(nullptr, fakeSend);
    }
    void TearDown() override
    {
        EXPECT_EQ(s.lockHeldDuringCallOut, 0) << "a call-out ran with the stream lock held";
        // Unregistering keeps later code from reaching fakes whose seen pointer is about to become
        // null.
        platformRegisterStreamHooks(nullptr);
        platformRegisterStrataLink(nullptr, nullptr);
        seen = nullptr;
    }
    // Joins the three mirror texts as mode/output/input; each buffer holds nine digits and a
    // terminator.
    std::string texts()
    {
        char mode[10], out[10], in[10];
        platformGetStreamSettingTexts(mode, out, in);
        return std::string(mode) + "/" + out + "/" + in;
    }
    // Builds "G:modes/enables/outputs" from the getters, one digit per index; for example
    // "1:111111111/111111111/110000000" means MDX globally, every input in MDX, every input
    // enabled, and outputs 0 and 1 on.
    std::string flags()
    {
        std::string all;
        uint32_t v = 0;
        platformGetKvrVideoStreamSetting(category, PLATFORM_STREAM_GLOBAL, &v);
        all += char('0' + v);
        all += ':';
        for (uint32_t i = 0; i < 9; i++)
            all += (platformGetKvrVideoStreamSetting(category, i, &v), char('0' + v));
        all += '/';
        for (uint32_t i = 0; i < 9; i++)
            all += (platformGetKvrVideoStreamEnable(category, i, &v), char('0' + v));
        all += '/';
        for (uint32_t i = 0; i < 9; i++)
            all += (platformGetKvrMosaicOutputEnable(category, i, &v), char('0' + v));
        return all;
    }
    /* Puts the card in MDX mode with every input MDX, then forgets what the fakes saw. */
    void startInMdx()
    {
        // Resets without attaching again, then reads an MDX mode key and all-ones input modes; the
        // two enable keys are absent and take their defaults.
        platformResetState();
        platformRecord.cardHwType = 0;
        s.restorePoint = {{"ATDM_MDX_MODE", "MDX_MODE"}, {"ATDM_ROUT_OUT_MODE", "111111111"}};
        platformInitKvrVideoStreamSetting(category);
        // ASSERT in a void helper only returns from the helper, so the calling test still runs
        // after a failed start.
        ASSERT_EQ(flags(), "1:111111111/111111111/110000000");
        // A fresh Seen drops the counts from init but keeps the restore point and the registered
        // listeners, which later reads and listener lookups need.
        Seen fresh;
        fresh.restorePoint = s.restorePoint;
        fresh.listeners = s.listeners;
        s = fresh;
    }
    log4c_category_t *category = log4c_category_get("ulm.firmware.main");
    Seen s;
};

// With no stored keys, only rear slots 0 and 1 turn on outputs 0 and 1; every input stays hybrid
// and enabled.
TEST_F(StreamSettings, DefaultsByCardSlotWhenTheRestorePointHasNoKeys)
{
    const struct {
        uint32_t slot;
        const char *expected;
    } cases[] = {
        {0, "0:000000000/111111111/110000000"},
        {1, "0:000000000/111111111/110000000"},
        {2, "0:000000000/111111111/000000000"},
        {5, "0:000000000/111111111/000000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot);
        platformResetState();
        platformAttach(category, nullptr);
        platformRecord.cardHwType = 0;
        platformRecord.rearSlot = c.slot;
        // getKeys is cleared per case so each init's four reads are compared on their own.
        s.getKeys.clear();
        platformInitKvrVideoStreamSetting(category);
        EXPECT_EQ(flags(), c.expected);
        EXPECT_EQ(s.getKeys,
                  (std::vector<std::string>{"ATDM_MDX_MODE", "ATDM_ROUT_OUT_MODE", "ATDM_ROUT_OUT_EN", "ATDM_ROUT_IN_EN"}));
        EXPECT_TRUE(s.listeners["ATDM_MDX_MODE"] == platformTheMDXModeCallbackfn);
        EXPECT_TRUE(s.listeners["ATDM_ROUT_IN_EN"] == platformTheRouterInputEnableCallbackfn);
    }
    // One availability call per init, four cases in all; defaults are never written back to the
    // store.
    EXPECT_EQ(s.availability, 4);
    EXPECT_TRUE(s.stored.empty());
}

// A card type other than 0 reads no keys at all and turns on all nine outputs, whatever the
// restore point holds.
TEST_F(StreamSettings, ACardWithoutNqAsiInputsIgnoresTheRestorePoint)
{
    platformRecord.cardHwType = 1;
    s.restorePoint = {{"ATDM_MDX_MODE", "MDX_MODE"}, {"ATDM_ROUT_OUT_EN", "000000000"}};
    platformInitKvrVideoStreamSetting(category);
    EXPECT_TRUE(s.getKeys.empty());
    EXPECT_EQ(flags(), "0:000000000/111111111/111111111");
    EXPECT_EQ(texts(), "000000000/111111111/111111111");
}

// Each character is checked on its own. For "10z000001", the z at index 2 takes the hybrid default
// 0, giving 100000001. For "0?1", the ? at index 1 takes the slot default 1, and indexes 3 to 8,
// past the end of the string, also take their defaults, giving 011000000.
TEST_F(StreamSettings, StoredValuesAreReadPerCharacterAndBadCharactersTakeTheDefault)
{
    size_t mark = TestLog::instance().mark();
    s.restorePoint = {{"ATDM_MDX_MODE", "MDX_MODE"},
                      {"ATDM_ROUT_OUT_MODE", "10z000001"},
                      {"ATDM_ROUT_OUT_EN", "1111x1111"},
                      {"ATDM_ROUT_IN_EN", "0?1"}};
    platformInitKvrVideoStreamSetting(category);
    // The global digit is 1 because the mode key reads MDX_MODE.
    EXPECT_EQ(flags(), "1:100000001/111111111/011000000");
    EXPECT_EQ(texts(), "100000001/111111111/011000000");
    std::string log = TestLog::instance().since(mark);
    EXPECT_NE(log.find("Restore Point indicates that ATDM Mode is MDX_MODE."), std::string::npos);
    EXPECT_NE(log.find("Router Output Mode index 2 is z. We only accept 0 or 1."), std::string::npos);
    EXPECT_NE(log.find("Router Output Enable index 4 is x. We only accept 0 or 1."), std::string::npos);
    EXPECT_NE(log.find("Router Input Enable index 1 is ?. We only accept 0 or 1."), std::string::npos);
    // A valid character raises no notice, so index 3 of the output enable value must not appear in
    // the log.
    EXPECT_EQ(log.find("Router Output Enable index 3"), std::string::npos);
}

// A bad value is reported before a bad index: index 12 with value 2 logs the value, not the index.
// Every refusal returns 4 and leaves the mirrors as they were.
TEST_F(StreamSettings, GettersAndSettersRefuseBadValuesBeforeBadIndexes)
{
    using Set = int (*)(log4c_category_t *, uint32_t, uint32_t);
    using Get = int (*)(log4c_category_t *, uint32_t, uint32_t *);
    const struct {
        Set set;
        uint32_t index, value;
        const char *line;
    } sets[] = {
        {platformSetKvrVideoStreamSetting, 3, 2, "Invalid argument. kvrVideoInputMode = 2"},
        {platformSetKvrVideoStreamSetting, 12, 2, "Invalid argument. kvrVideoInputMode = 2"},
        {platformSetKvrVideoStreamSetting, 9, 1, "Invalid arguments. kvrVideoInput = 9"},
        {platformSetKvrVideoStreamSetting, PLATFORM_STREAM_GLOBAL, 3, "Invalid argument. kvrVideoInputMode = 3"},
        {platformSetKvrVideoStreamEnable, 0, 5, "Invalid argument. kvrVideoInputEnable = 5"},
        {platformSetKvrVideoStreamEnable, 9, 1, "Invalid arguments. kvrVideoInput = 9"},
        {platformSetKvrMosaicOutputEnable, 99, 2, "Invalid argument. kvrVideoOutputEnable = 2"},
        {platformSetKvrMosaicOutputEnable, 255, 0, "Invalid arguments. kvrVideoOutput = 255"},
    };
    std::string before = texts();
    for (const auto &c : sets) {
        SCOPED_TRACE(c.line);
        size_t mark = TestLog::instance().mark();
        EXPECT_EQ(c.set(category, c.index, c.value), 4);
        EXPECT_NE(TestLog::instance().since(mark).find(c.line), std::string::npos);
    }
    // The mirrors must be unchanged after all eight refused sets.
    EXPECT_EQ(texts(), before);
    const struct {
        Get get;
        uint32_t index;
        const char *line;
    } gets[] = {
        {platformGetKvrVideoStreamSetting, 9, "Invalid argument. kvrVideoInput = 9"},
        {platformGetKvrVideoStreamEnable, 10, "Invalid argument. kvrVideoInput = 10"},
        {platformGetKvrMosaicOutputEnable, 254, "Invalid argument. kvrVideoOutput = 254"},
    };
    // A refused get returns 4 and leaves the caller's value untouched, here the marker 77.
    for (const auto &c : gets) {
        SCOPED_TRACE(c.line);
        size_t mark = TestLog::instance().mark();
        uint32_t value = 77;
        EXPECT_EQ(c.get(category, c.index, &value), 4);
        EXPECT_EQ(value, 77u);
        EXPECT_NE(TestLog::instance().since(mark).find(c.line), std::string::npos);
    }
    /* The good paths move flag and mirror together. */
    EXPECT_EQ(platformSetKvrVideoStreamSetting(category, 8, 1), 0);
    EXPECT_EQ(platformSetKvrVideoStreamEnable(category, 0, 0), 0);
    EXPECT_EQ(platformSetKvrMosaicOutputEnable(category, 4, 1), 0);
    EXPECT_EQ(platformSetKvrVideoStreamSetting(category, PLATFORM_STREAM_GLOBAL, 1), 0);
    // The mirrors show input 8 in MDX, input 0 disabled and output 4 on; setting the global mode
    // does not show up in the per-input texts.
    EXPECT_EQ(texts(), "000000001/011111111/110010000");
    uint32_t global = 0;
    EXPECT_EQ(platformGetKvrVideoStreamSetting(category, PLATFORM_STREAM_GLOBAL, &global), 0);
    EXPECT_EQ(global, 1u);
}

// After the default init the card is hybrid, so a per-input mode change is ignored: changed goes
// from 9 to 0, and nothing is stored, posted or reselected.
TEST_F(StreamSettings, AnInputModeChangeInHybridModeDoesNothing)
{
    platformInitKvrVideoStreamSetting(category);
    s = Seen();
    uint32_t changed = 9;
    EXPECT_EQ(platformTheRouterOutputModeChanged(category, 3, 1, &changed, 0), 0);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(texts(), "000000000/111111111/110000000");
    EXPECT_TRUE(s.stored.empty());
    EXPECT_TRUE(s.posted.empty());
    EXPECT_TRUE(s.audioInputs.empty());
}

// In MDX mode, setting input 2 to 0 updates the mirror and reselects audio for that input only. It
// also stores the mode key and posts one record: word 0 is the global mode, and words 1 to 9 are
// inputs 0 to 8, so input 2 lands in word 3.
TEST_F(StreamSettings, AnInputModeChangeInMdxModeStoresReselectsAndPosts)
{
    startInMdx();
    uint32_t changed = 0;
    EXPECT_EQ(platformTheRouterOutputModeChanged(category, 2, 0, &changed, 0), 0);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(texts(), "110111111/111111111/110000000");
    EXPECT_EQ(s.audioInputs, std::vector<uint32_t>{2});
    EXPECT_EQ(s.availability, 1);
    ASSERT_EQ(s.stored.size(), 1u);
    EXPECT_EQ(s.stored[0], std::make_pair(std::string("ATDM_ROUT_OUT_MODE"), std::string("110111111")));
    ASSERT_EQ(s.posted.size(), 1u);
    EXPECT_EQ(s.posted[0], (std::vector<uint32_t>{1, 1, 1, 0, 1, 1, 1, 1, 1, 1}));
}

// Input 9 is refused with 4; changed is cleared from 5 to 0, and no flag, store or post changes.
TEST_F(StreamSettings, AnInputOutOfRangeIsRefusedBeforeAnythingIsWritten)
{
    startInMdx();
    size_t mark = TestLog::instance().mark();
    uint32_t changed = 5;
    EXPECT_EQ(platformTheRouterOutputModeChanged(category, 9, 0, &changed, 0), 4);
    EXPECT_EQ(changed, 0u);
    EXPECT_NE(TestLog::instance().since(mark).find("RouterOutputMode changed but input 9 out of range."),
              std::string::npos);
    EXPECT_EQ(flags(), "1:111111111/111111111/110000000");
    EXPECT_TRUE(s.stored.empty());
    EXPECT_TRUE(s.posted.empty());
}

// Switching MDX to hybrid forces all nine inputs to 0, calls insertion once with 1 and selects
// audio for each input in order. It stores the mode key before the input modes and posts one
// all-zero record. Asking for hybrid again changes nothing.
TEST_F(StreamSettings, MdxToHybridSetsEveryInputStoresBothKeysAndPostsOnce)
{
    startInMdx();
    size_t mark = TestLog::instance().mark();
    uint32_t changed = 0;
    EXPECT_EQ(platformTheGlobalMDXModeChanged(category, 0, &changed, 0), 0);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(flags(), "0:000000000/111111111/110000000");
    EXPECT_EQ(s.insertion, std::vector<uint32_t>{1});
    EXPECT_EQ(s.audioInputs, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(s.availability, 1);
    EXPECT_EQ(s.stored, (std::vector<std::pair<std::string, std::string>>{{"ATDM_MDX_MODE", "HYBRID_MODE"},
                                                                           {"ATDM_ROUT_OUT_MODE", "000000000"}}));
    ASSERT_EQ(s.posted.size(), 1u);
    EXPECT_EQ(s.posted[0], std::vector<uint32_t>(10, 0));
    std::string log = TestLog::instance().since(mark);
    EXPECT_NE(log.find("ATDM Mode Requested 0, current mode is 1 (0=Hybrid_Mode, 1=MDX_Mode). Applying changes."),
              std::string::npos);
    EXPECT_NE(log.find("overriding input 8 mode to 0 (0=NonMDX, 1=MDX)."), std::string::npos);

    // The Seen is cleared so the second request's calls are counted alone.
    s = Seen();
    mark = TestLog::instance().mark();
    EXPECT_EQ(platformTheGlobalMDXModeChanged(category, 0, &changed, 0), 0);
    EXPECT_EQ(changed, 0u);
    EXPECT_NE(TestLog::instance().since(mark).find("current mode is 0 (0=Hybrid_Mode, 1=MDX_Mode). No change necessary."),
              std::string::npos);
    EXPECT_TRUE(s.stored.empty());
    EXPECT_TRUE(s.posted.empty());
    EXPECT_TRUE(s.insertion.empty());
}

// An output enable change with the callback flag 0 stores the new mirror 111111110. An input
// enable change with the flag 1 updates the mirror to 111000000 without storing it. Enable changes
// never post.
TEST_F(StreamSettings, EnableChangesStoreTheMirrorUnlessFromACallback)
{
    platformInitKvrVideoStreamSetting(category);
    s = Seen();
    uint32_t changed = 0;
    EXPECT_EQ(platformTheRouterOutputEnableChanged(category, 8, 0, &changed, 0), 0);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(platformTheRouterInputEnableChanged(category, 2, 1, &changed, 1), 0);
    EXPECT_EQ(platformTheRouterInputEnableChanged(category, 9, 1, &changed, 0), 4);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(s.stored, (std::vector<std::pair<std::string, std::string>>{{"ATDM_ROUT_OUT_EN", "111111110"}}));
    EXPECT_EQ(texts(), "000000000/111111110/111000000");
    EXPECT_TRUE(s.posted.empty());
}

// An out-of-range index logs one notice naming the handler. When the value is also bad, the
// setter's value check fires first and no range notice follows. In every case changed is cleared
// and nothing is written.
TEST_F(StreamSettings, AnEnableIndexOutOfRangeIsRefusedWithItsNoticeBeforeAnythingIsWritten)
{
    platformInitKvrVideoStreamSetting(category);
    const std::string before = texts();
    const struct {
        const char *name;
        int (*changedFn)(log4c_category_t *, uint32_t, uint32_t, uint32_t *, uint32_t);
        uint32_t index, enable, fromCallback;
        const char *logged;
        const char *notLogged;
    } cases[] = {
        {"output enable at 9", platformTheRouterOutputEnableChanged, 9, 0, 0,
         "platformTheRouterOutputEnableChanged: RouterOutputEnable changed but input 9 out of range.", "Invalid"},
        {"input enable at 12 from a callback", platformTheRouterInputEnableChanged, 12, 1, 1,
         "platformTheRouterInputEnableChanged: RouterInputEnable changed but input 12 out of range.", "Invalid"},
        /* a value of 2 or more is refused first, by the setter */
        {"output enable 2 at 9", platformTheRouterOutputEnableChanged, 9, 2, 0,
         "Invalid argument. kvrVideoInputEnable = 2", "out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        s = Seen();
        size_t mark = TestLog::instance().mark();
        uint32_t changed = 5;
        EXPECT_EQ(c.changedFn(category, c.index, c.enable, &changed, c.fromCallback), 4);
        EXPECT_EQ(changed, 0u);
        std::string log = TestLog::instance().since(mark);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find(c.notLogged), std::string::npos) << log;
        EXPECT_EQ(texts(), before);
        EXPECT_TRUE(s.stored.empty());
    }
}

// Each listener compares the new value with the mirror and sends one message of type 0 to
// destination 0 whose payload is the differing index and its value. For example, 111101111 against
// all ones gives index 4, value 0. A controller's change is never stored.
TEST_F(StreamSettings, AKeyChangedByTheControllerIsBroadcastAndNotStored)
{
    const struct {
        const char *key;
        const char *value;
        platformKeyListener_t listener;
        uint16_t opcode;
        std::vector<uint8_t> payload;  /* index, value */
        const char *line;
    } cases[] = {
        {"ATDM_ROUT_OUT_MODE", "111101111", platformTheRouterOutputModeCallbackfn, 0x1604, {4, 0},
         "We must broadcast Video Input 4, mode 0 (0=Hybrid, 1 = MDX)."},
        {"ATDM_ROUT_OUT_EN", "111111101", platformTheRouterOutputEnableCallbackfn, 0x121f, {7, 0},
         "We must broadcast Video Input 7, Enable 0 (0=Hybrid, 1 = MDX)."},
        {"ATDM_ROUT_IN_EN", "110000001", platformTheRouterInputEnableCallbackfn, 0x1219, {8, 1},
         "We must broadcast Video Output 8, Enable 1 (0=Hybrid, 1 = MDX)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        startInMdx();
        // This lookup works only because startInMdx kept the listeners registered during init.
        ASSERT_TRUE(s.listeners[c.key] == c.listener);
        size_t mark = TestLog::instance().mark();
        platformKeyChange_t change = {category, 1, c.key, c.value, 0};
        c.listener(&change);
        ASSERT_EQ(s.sent.size(), 1u);
        EXPECT_EQ(s.sent[0].type, 0u);
        EXPECT_EQ(s.sent[0].destination, 0u);
        EXPECT_EQ(s.sent[0].opcode, c.opcode);
        EXPECT_EQ(s.sent[0].payload, c.payload);
        EXPECT_TRUE(s.stored.empty());
        EXPECT_NE(TestLog::instance().since(mark).find(c.line), std::string::npos);
        /* The same value again equals the mirror: nothing is sent. */
        s.sent.clear();
        c.listener(&change);
        EXPECT_TRUE(s.sent.empty());
        /*
         * A store of the card's own heard back late, with the value before the change, is what
         * the card did already: nothing changes, nothing is sent.
         */
        std::string before = flags();
        size_t posted = s.posted.size();
        // Input enables started from the slot default 110000000; the other two keys started from
        // all ones in MDX mode.
        const char *previous = strcmp(c.key, "ATDM_ROUT_IN_EN") == 0 ? "110000000" : "111111111";
        platformKeyChange_t own = {category, 1, c.key, previous, 1};
        c.listener(&own);
        EXPECT_TRUE(s.sent.empty());
        EXPECT_EQ(s.posted.size(), posted);
        EXPECT_EQ(flags(), before);
    }
}

// A controller change of the mode key to HYBRID_MODE sends one message per input, each carrying
// mode 0. It posts once and stores nothing.
TEST_F(StreamSettings, TheModeKeyChangedByTheControllerBroadcastsEveryInput)
{
    startInMdx();
    platformKeyChange_t change = {category, 1, "ATDM_MDX_MODE", "HYBRID_MODE", 0};
    platformTheMDXModeCallbackfn(&change);
    ASSERT_EQ(s.sent.size(), 9u);
    for (uint8_t i = 0; i < 9; i++) {
        EXPECT_EQ(s.sent[i].opcode, 0x1604);
        EXPECT_EQ(s.sent[i].payload, (std::vector<uint8_t>{i, 0}));
    }
    EXPECT_TRUE(s.stored.empty());
    EXPECT_EQ(s.posted.size(), 1u);

    const struct {
        platformKeyChange_t change;
        const char *line;
    } refused[] = {
        {{category, 1, "ATDM_MDX_MODE", "TURBO_MODE", 0}, "Error, unknown value TURBO_MODE for key ATDM_MDX_MODE."},
        {{category, 1, "ATDM_ROUT_IN_EN", "MDX_MODE", 0}, "Error, the key ATDM_ROUT_IN_EN is not known."},
        {{category, 1, nullptr, "MDX_MODE", 0}, "Error, Bad arguments."},
    };
    // An unknown value, a different key or a null key is refused with its own error line, and
    // nothing is sent.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.line);
        s.sent.clear();
        size_t mark = TestLog::instance().mark();
        platformTheMDXModeCallbackfn(&c.change);
        EXPECT_TRUE(s.sent.empty());
        EXPECT_NE(TestLog::instance().since(mark).find(c.line), std::string::npos);
    }
    /* A key reported absent changes nothing. */
    platformKeyChange_t absent = {category, 0, "ATDM_MDX_MODE", "MDX_MODE", 0};
    // A change whose second field is 0, reported absent, and a null change pointer both leave the
    // settings alone.
    platformTheMDXModeCallbackfn(&absent);
    platformTheMDXModeCallbackfn(nullptr);
    EXPECT_TRUE(s.sent.empty());
    // The flags still show the accepted hybrid change; none of the refused or absent calls altered
    // them.
    EXPECT_EQ(flags(), "0:000000000/111111111/110000000");
}

} // namespace
