/*
 * Tests how the strata service answers the controller's queries and sends its own status reports
 * over a pseudo-terminal link. The StrataAnswers fixture raises the link to state 3 and registers
 * fake readers for the status block words, the MADI flag, the video input record and the head
 * status, all fed from this file's globals. exchange() sends one request through the peer and
 * collects what the card sent up to the markers. StrataReports collects what a callback causes
 * instead of a request, and StrataFactoryDefault adds a /bin/qvoutil script below the card root
 * and counts hal log lines. Some tests call platform functions directly and compare their output
 * buffers.
 */
#include "StrataTestSupport.h"

#include "fwEnv/fwEnv.h"
#include "ledManager/ledManager.h"
#include "platform/platform.h"
#include "platform/platformPrivate.h"
#include "strata/strataAnswers.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

using namespace strataTest;
using ctrlpeer::Packet;

namespace {


// Builds an expected text reply: a prefix byte, the characters, then a zero terminator; text(3,
// "AB") gives {3, 'A', 'B', 0}.
Bytes text(uint8_t prefix, const std::string &s)
{
    // The two extra bytes hold the prefix and the terminator, and zero filling leaves the last
    // byte as the terminator.
    Bytes b(s.size() + 2, 0);
    b[0] = prefix;
    for (size_t i = 0; i < s.size(); i++)
        b[i + 1] = (uint8_t)s[i];
    return b;
}

/* The card's status block as a map of byte offset to 16-bit word. */
std::mutex wordsMutex;
// The mutex keeps setWord on the test thread and readWord, called through the registered reader,
// from using the map at the same time.
std::map<uint32_t, uint16_t> words;
uint16_t readWord(uint32_t offset)
{
    std::lock_guard<std::mutex> lock(wordsMutex);
    auto it = words.find(offset);
    // An offset never set reads 0, so after SetUp clears the map every word of the block is zero.
    return it == words.end() ? 0 : it->second;
}
void setWord(uint32_t offset, uint16_t value)
{
    std::lock_guard<std::mutex> lock(wordsMutex);
    words[offset] = value;
}

// What readMadi returns; tests set 1 when input 8 should carry MADI.
int madi = 0;
int readMadi(void) { return madi; }

strataVideoInputRecord probed{};
int readInput(uint32_t input, strataVideoInputRecord *out)
{
    *out = probed;
    // Every input gets the same probed record, with only its index replaced by the one asked for.
    out->inputIndex = input;
    return 0;
}

// Only two heads exist: readHead gives nullptr for head 2 and above, which the output queries
// answer as a disabled head.
sdiOutputStatusRecord heads[2];
const sdiOutputStatusRecord *readHead(uint32_t head) { return head < 2 ? &heads[head] : nullptr; }

class StrataAnswers : public StrataLink {
protected:
    void SetUp() override
    {
        // The base SetUp opens the link first; the fakes below are then reset so no value from a
        // previous test reaches this one.
        StrataLink::SetUp();
        {
            std::lock_guard<std::mutex> lock(wordsMutex);
            words.clear();
        }
        madi = 0;
        probed = strataVideoInputRecord{};
        memset(heads, 0, sizeof heads);
        strataAnswersSetBlockWordReader(readWord);
        strataRegisterMadiReader(readMadi);
        strataRegisterVideoInputReader(readInput);
        strataRegisterHeadStatusReader(readHead);
        // A pause of 0 keeps the factory-default test from waiting before each reboot.
        strataAnswersSetFactoryRebootPause(0);
        // The slot and hardware type are saved because tests here change them; TearDown puts them
        // back.
        savedSlot = platformRecord.rearSlot;
        savedHw = platformRecord.cardHwType;
        platformRecord.rearSlot = 3; /* slot D */
        platformRecord.cardHwType = 0; /* takes NqAsi inputs */
        // With the link in state 3, untilMarkers also sends the queue marker, so replies the card
        // queues are caught too.
        raiseState(3);
    }
    void TearDown() override
    {
        // The readers are unregistered before the base TearDown closes the link.
        strataAnswersSetBlockWordReader(nullptr);
        strataRegisterVideoInputReader(nullptr);
        strataRegisterHeadStatusReader(nullptr);
        platformRecord.rearSlot = savedSlot;
        platformRecord.cardHwType = savedHw;
        StrataLink::TearDown();
    }
    std::vector<Reply> exchange(uint16_t opcode, const Bytes &data)
    {
        // The count is taken before sending, so only what the card sends from now on is collected.
        size_t from = peer.received().size();
        peer.sendMessage(opcode, data);
        std::vector<Reply> replies;
        for (const Packet &p : untilMarkers(from))
            replies.push_back(Reply{p.opcode, p.data});
        return replies;
    }
    uint32_t savedSlot = 0;
    uint16_t savedHw = 0;
};

/* The block offsets of video input i. */
uint32_t inputStatus(uint32_t i) { return 2176 + 388 * i; }
// Each input's fields are 388 bytes apart, its status word at 2176 and its format word 4 bytes
// later; input 2's status word is at 2176 + 2·388 = 2952.
uint32_t inputFormat(uint32_t i) { return 2180 + 388 * i; }

TEST_F(StrataAnswers, CardStatusQueryIsAcknowledgedThenAnsweredUnderTheNextDecimalOpcode)
{
    // Only bit 0 of word 10 counts here: 0x0001 answers 1, while 0x0102 has bits 1 and 8 set but
    // not bit 0 and answers 0.
    setWord(10, 0x0001);
    // The answer's opcode is the request's read as a decimal number plus one: 0x6009 is answered
    // under 0x6010, 0x6017 under 0x6018.
    EXPECT_EQ(exchange(0x6009, {}), (std::vector<Reply>{ACK, {0x6010, {0x01}}}));
    setWord(10, 0x0102); /* bits 1 and 8 only */
    EXPECT_EQ(exchange(0x6009, {}), (std::vector<Reply>{ACK, {0x6010, {0x00}}}));
    EXPECT_EQ(exchange(0x6005, {}), (std::vector<Reply>{ACK, {0x6006, {0x01}}}));
    EXPECT_EQ(exchange(0x6017, {}), (std::vector<Reply>{ACK, {0x6018, {0x01}}}));
}

TEST_F(StrataAnswers, VideoFormatNamesByIndexWithTheirTerminator)
{
    struct Case {
        uint8_t input;
        uint16_t status, format;
        int madiOn;
        std::string name;
    };
    // The format code sits in the high byte of the format word, so 51 << 8 is 0x3300; status 0
    // means no video whatever the format.
    const Case cases[] = {
        {0, 0x0001, 51 << 8, 0, "1080p59.94"},
        {3, 0x0001, 10 << 8, 0, "1080i59.94/PsF29.97"},
        {4, 0x0001, 50 << 8, 0, "Unsupported DVI format "},
        {5, 0x0001, 1 << 8, 0, "Unknown HD"},
        {6, 0x0001, 43 << 8, 0, "Unknown SD"},
        {1, 0x0001, 55 << 8, 0, "Unsupported format"},
        {2, 0x0001, 63 << 8, 0, "Unsupported format"},
        {7, 0x0000, 51 << 8, 0, "No video format"},
        {8, 0x0000, 0, 1, "MADI"},
        {7, 0x0000, 0, 1, "No video format"}, /* MADI only concerns input 8 */
    };
    for (const Case &c : cases) {
        setWord(inputStatus(c.input), c.status);
        setWord(inputFormat(c.input), c.format);
        madi = c.madiOn;
        // Each answer is the input index, the name and a zero, so names such as the DVI one keep
        // their trailing space.
        EXPECT_EQ(exchange(0x6102, {c.input}), (std::vector<Reply>{ACK, {0x6103, text(c.input, c.name)}})) << c.name;
    }
}

TEST_F(StrataAnswers, VideoIndexQueriesRefuseAMissingOrOutOfRangeIndex)
{
    for (uint16_t opcode : {0x6001, 0x6003, 0x6102}) {
        // A missing index, two bytes, or index 9 each get nack 6 with no acknowledgement first, so
        // only a single byte from 0 to 8 is accepted.
        EXPECT_EQ(exchange(opcode, {}), (std::vector<Reply>{nack(6)}));
        EXPECT_EQ(exchange(opcode, {1, 2}), (std::vector<Reply>{nack(6)}));
        EXPECT_EQ(exchange(opcode, {9}), (std::vector<Reply>{nack(6)}));
    }
}

TEST_F(StrataAnswers, LossAndErrorFollowTheInputStatusWord)
{
    // Input 2's status word is 0x0005, so the loss answer is 0 and the error answer is 1; input
    // 3's word is unset and answers loss 1, error 0xFF.
    setWord(inputStatus(2), 0x0005); /* present, error */
    EXPECT_EQ(exchange(0x6001, {2}), (std::vector<Reply>{ACK, {0x6002, {2, 0}}}));
    EXPECT_EQ(exchange(0x6003, {2}), (std::vector<Reply>{ACK, {0x6004, {2, 1}}}));
    EXPECT_EQ(exchange(0x6001, {3}), (std::vector<Reply>{ACK, {0x6002, {3, 1}}}));
    EXPECT_EQ(exchange(0x6003, {3}), (std::vector<Reply>{ACK, {0x6004, {3, 0xFF}}}));
    madi = 1;
    // With MADI on, input 8 reports no loss and no error even though its status word was never
    // set.
    EXPECT_EQ(exchange(0x6001, {8}), (std::vector<Reply>{ACK, {0x6002, {8, 0}}}));
    EXPECT_EQ(exchange(0x6003, {8}), (std::vector<Reply>{ACK, {0x6004, {8, 0}}}));
}

TEST_F(StrataAnswers, ReferenceAndModelTexts)
{
    /* genlock's reference words: presence or validity in the high byte, the kind or rate in the low byte */
    setWord(190, 0x0102);
    // Word 190 is 0x0102, which the reference query answers as "50 Hz" and 0x6007 answers with 0.
    EXPECT_EQ(exchange(0x6100, {}), (std::vector<Reply>{ACK, {0x6101, {'5', '0', ' ', 'H', 'z', 0}}}));
    EXPECT_EQ(exchange(0x6007, {}), (std::vector<Reply>{ACK, {0x6008, {0}}}));
    setWord(190, 0x0009);
    auto replies = exchange(0x6100, {});
    ASSERT_EQ(replies.size(), 2u);
    // The expected length 14 includes the zero that ends "Not Supported".
    EXPECT_EQ(std::string(replies[1].data.begin(), replies[1].data.end()), std::string("Not Supported", 14));
    EXPECT_EQ(exchange(0x6007, {}), (std::vector<Reply>{ACK, {0x6008, {1}}}));
    setWord(186, 0x0101);
    // The same low byte rule holds for word 186: 0x0101 answers "60 Hz" and 0x0102 answers "50
    // Hz".
    EXPECT_EQ(exchange(0x6110, {}), (std::vector<Reply>{ACK, {0x6111, {'6', '0', ' ', 'H', 'z', 0}}}));
    setWord(186, 0x0102);
    EXPECT_EQ(exchange(0x6110, {}), (std::vector<Reply>{ACK, {0x6111, {'5', '0', ' ', 'H', 'z', 0}}}));
    EXPECT_EQ(exchange(0x6104, {}), (std::vector<Reply>{ACK, {0x6105, {'N', '/', 'A', 0}}}));
    // The answer is twelve zero bytes followed by 0xFF.
    EXPECT_EQ(exchange(0x1007, {}),
              (std::vector<Reply>{ACK, {0x1008, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}}}));
}

struct InputCase {
    const char *name;
    // Filled positionally in the cases below; only the answer is checked, not the record's field
    // meanings.
    strataVideoInputRecord record;
    uint16_t reference;
    Bytes expected;
};

TEST_F(StrataAnswers, InputStatusRecords)
{
    const InputCase cases[] = {
        {"good", {0, 0x10, 1, 0, 5994}, 0x0101, {0, 0, 0, 0, 0, 0}},
        {"rateMismatch", {0, 0x10, 1, 0, 5000}, 0x0101, {0xFE, 0, 0, 0, 8, 0}},
        {"fiftyOnFifty", {0, 0x10, 1, 0, 2500}, 0x0102, {0, 0, 0, 0, 0, 0}},
        {"oddRate", {0, 0x10, 1, 0, 2400}, 0x0101, {0xFE, 0, 0, 0, 8, 0}},
        {"noReference", {0, 0x10, 1, 0, 5994}, 0x0001, {0xFE, 0, 0, 0, 8, 0}},
        {"noVideo", {0, 0x10, 0, 0, 5994}, 0x0101, {0xFD, 0, 0, 0, 2, 0xFD}},
        {"unknownFormat", {0, 0xFFFF, 1, 0, 5000}, 0x0101, {0xFD, 0, 0, 0, 4, 0xFD}},
        {"unknownFormatFF", {0, 0xFF, 1, 0, 5994}, 0x0101, {0xFD, 0, 0, 0, 4, 0xFD}},
    };
    for (const InputCase &c : cases) {
        setWord(186, c.reference);
        uint8_t out[6];
        // Calls the status builder directly, with word 186 as the reference for each case.
        ASSERT_EQ(platformStrataGetInputStatus(strataService.category, &c.record, out), 0) << c.name;
        EXPECT_EQ(Bytes(out, out + 6), c.expected) << c.name;
    }
    uint8_t out[6];
    // A null record is refused with 3 rather than filling the output.
    EXPECT_EQ(platformStrataGetInputStatus(strataService.category, nullptr, out), 3);
    // Input 8 with MADI on gives all zeros even with format 0xFF, which otherwise means an unknown
    // format.
    strataVideoInputRecord madiInput{8, 0xFF, 0, 0, 0};
    madi = 1;
    ASSERT_EQ(platformStrataGetInputStatus(strataService.category, &madiInput, out), 0);
    EXPECT_EQ(Bytes(out, out + 6), Bytes(6, 0));
}

TEST_F(StrataAnswers, InputStatusRequestsAnswerRequestPlusOne)
{
    setWord(186, 0x0101);
    probed = {0, 0x10, 1, 0, 5000};
    // Requests 0x1410 to 0x1490 go up by 0x10 per input, and each is answered under its own opcode
    // plus one.
    EXPECT_EQ(exchange(0x1410, {}), (std::vector<Reply>{ACK, {0x1411, {0xFE, 0, 0, 0, 8, 0}}}));
    probed = {0, 0x10, 0, 0, 0};
    EXPECT_EQ(exchange(0x1490, {}), (std::vector<Reply>{ACK, {0x1491, {0xFD, 0, 0, 0, 2, 0xFD}}}));
    strataRegisterVideoInputReader(nullptr);
    // With no input reader registered the request gets nack 1 with no acknowledgement.
    EXPECT_EQ(exchange(0x1420, {}), (std::vector<Reply>{nack(1)}));
}

TEST_F(StrataAnswers, OutputStatusRequestsByHead)
{
    heads[0] = {0, 1, 5994, 1, 0, 0, 0};
    heads[1] = {1, 1, 5994, 1, 0, 0, 1};
    EXPECT_EQ(exchange(0x1412, {}), (std::vector<Reply>{ACK, {0x1413, {0, 0, 0, 0, 0, 0}}}));
    // Head 1 differs from head 0 only in its last field and is answered 0xFE with 0x20 in byte 4.
    EXPECT_EQ(exchange(0x1422, {}), (std::vector<Reply>{ACK, {0x1423, {0xFE, 0, 0, 0, 0x20, 0}}}));
    heads[1].notHdtv = 1;
    EXPECT_EQ(exchange(0x1422, {}), (std::vector<Reply>{ACK, {0x1423, {0xFD, 0, 0, 0, 4, 0xFD}}}));
    heads[0].enable = 0;
    // A disabled head 0 gets the same 0xFF record that head 2 gets below, for which readHead
    // returns nullptr.
    EXPECT_EQ(exchange(0x1412, {}), (std::vector<Reply>{ACK, {0x1413, {0xFF, 0, 0, 0x80, 0, 0xFF}}}));
    /* no third head */
    EXPECT_EQ(exchange(0x1432, {}), (std::vector<Reply>{ACK, {0x1433, {0xFF, 0, 0, 0x80, 0, 0xFF}}}));
}

TEST_F(StrataAnswers, GlobalStreamTypeSetAndGet)
{
    // Index 255 sets the global stream setting; 0 here is the non-MDX mode the end of the test
    // returns to.
    platformSetKvrVideoStreamSetting(strataService.category, 255, 0);
    auto got = exchange(0x233C, {1});
    std::vector<Reply> expected{ACK, {0x233B, {1}}};
    // A change of the global setting is followed by one 0x1604 report for each input 0 to 8, in
    // order.
    for (uint8_t i = 0; i <= 8; i++)
        expected.push_back({0x1604, {i, 1}});
    EXPECT_EQ(got, expected);
    EXPECT_EQ(exchange(0x233A, {}), (std::vector<Reply>{ACK, {0x233B, {1}}}));
    /* no change: only the global report */
    EXPECT_EQ(exchange(0x233C, {1}), (std::vector<Reply>{ACK, {0x233B, {1}}}));
    EXPECT_EQ(exchange(0x233C, {2}), (std::vector<Reply>{nack(10)}));
    EXPECT_EQ(exchange(0x233C, {}), (std::vector<Reply>{nack(6)}));
    // Index 9 gets nack 6 on a set but nack 10 on a get; a value of 2 gets nack 10.
    EXPECT_EQ(exchange(0x1605, {9, 0}), (std::vector<Reply>{nack(6)}));
    EXPECT_EQ(exchange(0x1605, {3, 2}), (std::vector<Reply>{nack(10)}));
    EXPECT_EQ(exchange(0x1605, {3, 0}), (std::vector<Reply>{ACK, {0x1604, {3, 0}}}));
    EXPECT_EQ(exchange(0x1603, {3}), (std::vector<Reply>{ACK, {0x1604, {3, 0}}}));
    EXPECT_EQ(exchange(0x1603, {9}), (std::vector<Reply>{nack(10)}));
    EXPECT_EQ(exchange(0x1603, {}), (std::vector<Reply>{nack(6)}));
    /* in non-MDX mode an input's setting is ignored */
    platformSetKvrVideoStreamSetting(strataService.category, 255, 0);
    EXPECT_EQ(exchange(0x1605, {4, 1}), (std::vector<Reply>{ACK}));
}

TEST_F(StrataAnswers, RouterEnables)
{
    // Starts the router from the platform's initial stream settings rather than what earlier tests
    // left.
    platformInitKvrVideoStreamSetting(strataService.category);
    EXPECT_EQ(exchange(0x1218, {}), (std::vector<Reply>{nack(6)}));
    EXPECT_EQ(exchange(0x1218, {9}), (std::vector<Reply>{nack(10)}));
    EXPECT_EQ(exchange(0x121A, {1}), (std::vector<Reply>{nack(6)}));
    EXPECT_EQ(exchange(0x121A, {1, 2}), (std::vector<Reply>{nack(10)}));
    EXPECT_EQ(exchange(0x1220, {9, 1}), (std::vector<Reply>{nack(6)}));
    // Its reply is not checked; it only makes input 2 enabled so the next request is a change.
    exchange(0x1220, {2, 1});
    EXPECT_EQ(exchange(0x1220, {2, 0}), (std::vector<Reply>{ACK, {0x121F, {2, 0}}}));
    EXPECT_EQ(exchange(0x121E, {2}), (std::vector<Reply>{ACK, {0x121F, {2, 0}}}));
}

TEST_F(StrataAnswers, RouterOpcodesWithoutNqAsiAreNotSupported)
{
    platformRecord.cardHwType = 1;
    // With hardware type 1 the card does not take NqAsi inputs.
    ASSERT_FALSE(platformIsUsingNqAsiInputs());
    // Well-formed data gets nack 2 for every router and stream opcode, before any check of its
    // bytes.
    for (uint16_t opcode : {0x1218, 0x121A, 0x121E, 0x1220, 0x1603, 0x1605, 0x233A, 0x233C})
        EXPECT_EQ(exchange(opcode, {1, 1}), (std::vector<Reply>{nack(2)})) << std::hex << opcode;
}

TEST_F(StrataAnswers, ShortAndUnsupportedRequests)
{
    EXPECT_EQ(exchange(0x7000, {}), (std::vector<Reply>{nack(6)}));
    // Only index 1 is accepted by 0x7000; 0 bytes or index 2 get nack 6.
    EXPECT_EQ(exchange(0x7000, {2}), (std::vector<Reply>{nack(6)}));
    EXPECT_EQ(exchange(0x7000, {1}), (std::vector<Reply>{ACK, {0x7001, {1, 0xFF}}}));
    EXPECT_EQ(exchange(0x5003, {1}), (std::vector<Reply>{nack(6)}));
    EXPECT_EQ(exchange(0x5001, {7}), (std::vector<Reply>{ACK, {0x5002, {7, 0}}}));
    EXPECT_EQ(exchange(0x5007, {}), (std::vector<Reply>{ACK, {0x5008, {0}}}));
    EXPECT_EQ(exchange(0x6013, {}), (std::vector<Reply>{ACK, {0x6014, {0xFF}}}));
    // The name follows rear slot 3, set in SetUp, so the answer reads "Card D".
    EXPECT_EQ(exchange(0x6500, {}), (std::vector<Reply>{ACK, {0x6501, {'C', 'a', 'r', 'd', ' ', 'D', 0}}}));
}

TEST_F(StrataAnswers, CardsAAndBLeaveTheStatusToTheApplication)
{
    struct Case {
        uint32_t slot;
        uint16_t opcode;
        int served;
    };
    // Slots 0 and 1 leave the status and format queries (0x6009, 0x6102) to the application, but
    // the service still serves stream, router, factory-default and MAC opcodes there; opcodes it
    // has no answer for, such as 0x1410 and 0x6666, are not served in slot 3 either.
    const Case cases[] = {{0, 0x6009, 0}, {1, 0x6102, 0}, {0, 0x233C, 1}, {1, 0x1605, 1}, {2, 0x6009, 1},
                          {5, 0x001C, 1}, {3, 0xF01F, 1}, {3, 0x1410, 0}, {3, 0x6666, 0}, {0, 0x1218, 1}};
    for (const Case &c : cases) {
        // TearDown restores the rear slot these cases change.
        platformRecord.rearSlot = c.slot;
        EXPECT_EQ(platformIsPrivateStrataMessage(c.opcode), c.served) << c.slot << " " << std::hex << c.opcode;
    }
}

TEST_F(StrataAnswers, BuildVersionFromThePropertiesFiles)
{
    // The properties file is created below the card root, where the card looks for it in these
    // tests.
    mkdir((cardRoot().path() + "/usr/local/q7/conf").c_str(), 0755);
    FILE *f = fopen((cardRoot().path() + "/usr/local/q7/conf/qvs-deployment-info.properties").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("qvs.version=4.2.1\n", f);
    fclose(f);
    Bytes expected;
    for (char ch : std::string("See card A"))
        expected.push_back((uint8_t)ch);
    expected.push_back(0);
    for (char ch : std::string("4.2.1"))
        expected.push_back((uint8_t)ch);
    expected.push_back(0);
    // The answer is two texts, each ending in zero: "See card A" and the version from the file.
    EXPECT_EQ(exchange(0x7003, {}), (std::vector<Reply>{ACK, {0x7004, expected}}));
    /* an unreadable file gives an empty text, not a refusal */
    unlink((cardRoot().path() + "/usr/local/q7/conf/qvs-deployment-info.properties").c_str());
    // Eleven bytes keep "See card A" and its zero; the extra zero is the empty version text.
    expected.resize(11);
    expected.push_back(0);
    EXPECT_EQ(exchange(0x7003, {}), (std::vector<Reply>{ACK, {0x7004, expected}}));
}

} // namespace

namespace {

class StrataReports : public StrataAnswers {
protected:
    // Like exchange, but the cause is any call run on the test thread, such as an unsolicited
    // report.
    std::vector<Reply> reportsOf(const std::function<void()> &cause)
    {
        size_t from = peer.received().size();
        cause();
        std::vector<Reply> replies;
        for (const Packet &p : untilMarkers(from))
            replies.push_back(Reply{p.opcode, p.data});
        return replies;
    }
};

TEST_F(StrataReports, GenlockChangeReportsEveryInputInOrder)
{
    // Reference 0x0101 with a 5994 rate is the "good" case of the input status tests, so every
    // report is six zeros.
    setWord(186, 0x0101);
    probed = {0, 0x10, 1, 0, 5994};
    auto got = reportsOf(
        [] { platformStrataMessageVigiloInputStatusUnsolicited(strataService.category, STATUS_KIND_GENLOCK, nullptr); });
    std::vector<Reply> expected;
    // Nine reports, 0x1411 to 0x1491 in steps of 0x10, one per input 0 to 8.
    for (uint16_t opcode = 0x1411; opcode <= 0x1491; opcode += 0x10)
        expected.push_back({opcode, Bytes(6, 0)});
    EXPECT_EQ(got, expected);
}

TEST_F(StrataReports, OneInputAndTheMadiInput)
{
    setWord(186, 0x0101);
    strataVideoInputRecord changed{4, 0x10, 0, 0, 0};
    EXPECT_EQ(reportsOf([&] {
                  // The input kind uses the record passed in, not probed, and reports only input
                  // 4, under 0x1451.
                  platformStrataMessageVigiloInputStatusUnsolicited(strataService.category, STATUS_KIND_INPUT, &changed);
              }),
              (std::vector<Reply>{{0x1451, {0xFD, 0, 0, 0, 2, 0xFD}}}));
    probed = {8, 0xFFFF, 1, 0, 5994};
    EXPECT_EQ(reportsOf([] {
                  // The MADI kind reads input 8 through the reader, whose probed format 0xFFFF is
                  // reported as unknown.
                  platformStrataMessageVigiloInputStatusUnsolicited(strataService.category, STATUS_KIND_MADI, nullptr);
              }),
              (std::vector<Reply>{{0x1491, {0xFD, 0, 0, 0, 4, 0xFD}}}));
    // An unknown kind reports nothing.
    EXPECT_EQ(reportsOf([] { platformStrataMessageVigiloInputStatusUnsolicited(strataService.category, 9, nullptr); }),
              std::vector<Reply>{});
}

TEST_F(StrataReports, OutputChangesAreReportedOnlyInFrameTypeTwoWithNqAsiInputs)
{
    // Clears the stored head copies so the first report below counts as a change.
    strataAnswersResetOutputCopies();
    uint32_t savedFrame = platformRecord.frameType;
    platformRecord.frameType = 2;
    sdiOutputStatusRecord record{1, 1, 5994, 1, 0, 0, 1};
    auto send = [&] {
        platformStrataMessageVigiloOutputStatusUnsolicited(strataService.category, STATUS_KIND_OUTPUT, &record);
    };
    // Only head 1, whose record is passed, is reported.
    EXPECT_EQ(reportsOf(send), (std::vector<Reply>{{0x1423, {0xFE, 0, 0, 0, 0x20, 0}}}));
    /* nothing changed */
    EXPECT_EQ(reportsOf(send), std::vector<Reply>{});
    /* only the not-HDTV flag changed */
    record.notHdtv = 1;
    // A change of the not-HDTV flag alone is not reported.
    EXPECT_EQ(reportsOf(send), std::vector<Reply>{});
    /* a head without a copy is refused, not stored past the copies */
    sdiOutputStatusRecord far{7, 1, 5994, 1, 0, 0, 0};
    EXPECT_EQ(reportsOf([&] {
                  platformStrataMessageVigiloOutputStatusUnsolicited(strataService.category, STATUS_KIND_OUTPUT, &far);
              }),
              std::vector<Reply>{});
    platformRecord.frameType = 1;
    record.testPattern = 0;
    // In frame type 1 even a changed record is not reported.
    EXPECT_EQ(reportsOf(send), std::vector<Reply>{});
    platformRecord.frameType = 2;
    platformRecord.cardHwType = 1;
    record.enable = 0;
    // Without NqAsi inputs a disabled head is not reported either.
    EXPECT_EQ(reportsOf(send), std::vector<Reply>{});
    platformRecord.cardHwType = 0;
    heads[0] = {0, 1, 5994, 1, 0, 0, 0};
    heads[1] = {1, 0, 5994, 1, 0, 0, 0};
    // The genlock kind reads both heads through readHead and reports each, head 0 then head 1.
    EXPECT_EQ(reportsOf([] {
                  platformStrataMessageVigiloOutputStatusUnsolicited(strataService.category, STATUS_KIND_GENLOCK, nullptr);
              }),
              (std::vector<Reply>{{0x1413, Bytes(6, 0)}, {0x1423, {0xFF, 0, 0, 0x80, 0, 0xFF}}}));
    // The frame type is restored here, while the fixture's TearDown restores the hardware type.
    platformRecord.frameType = savedFrame;
}

} // namespace

namespace {

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // The search resumes one character past each match, so overlapping matches are counted too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

/* A stand-in "/bin/qvoutil" below the card root that exits with `status`. */
void qvoutilExits(int status)
{
    // Writes a shell script that does nothing but exit with the given status.
    std::string dir = cardRoot().path() + "/bin";
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/qvoutil";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nexit %d\n", status);
    fclose(f);
    // Mode 0755 makes the script executable.
    chmod(path.c_str(), 0755);
}

class StrataFactoryDefault : public StrataAnswers {
protected:
    void TearDown() override
    {
        // The script is removed so no later test finds a qvoutil below the card root.
        unlink((cardRoot().path() + "/bin/qvoutil").c_str());
        StrataAnswers::TearDown();
    }
};

/*
 * FACTORY_DEFAULT by its reset flags: which reset commands run, the answer, and
 * whether the card reboots (only after every command asked for succeeded).
 */
TEST_F(StrataFactoryDefault, ResetFlagsChooseTheCommandsTheAnswerAndTheReboot)
{
    // ACKED marks a case that is acknowledged; any other value is the nack expected alone.
    const uint8_t ACKED = 0;
    struct Case {
        const char *name;
        int qvoutilStatus;
        Bytes flags;
        uint8_t nackCode; /* ACKED: acknowledged first */
        size_t paramsResets, networkResets, reboots;
    } cases[] = {
        {"card parameters", 0, {0x01}, ACKED, 1, 0, 1},
        {"card parameters, command fails", 3, {0x01}, 10, 1, 0, 0},
        {"network, command fails", 3, {0x80}, 10, 0, 1, 0},
        {"no flag", 0, {0x00}, 6, 0, 0, 0},
        {"only an unsupported flag", 0, {0x02}, 6, 0, 0, 0},
        {"two bytes of flags", 0, {0x01, 0x00}, 6, 0, 0, 0},
        {"legacy form: parameters but not the network", 0, {}, ACKED, 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qvoutilExits(c.qvoutilStatus);
        // The hal log grows over the whole process, so each case counts lines before and after and
        // compares the difference.
        size_t params = countOf(halLog(), "command /bin/qvoutil --reset params");
        size_t network = countOf(halLog(), "command /bin/qvoutil --reset network");
        size_t reboots = countOf(halLog(), "reboot\n");
        // 0x001C is the FACTORY_DEFAULT request, carrying the flags as its data.
        std::vector<Reply> got = exchange(0x001C, c.flags);
        if (c.nackCode == ACKED) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0], ACK);
        } else {
            // A refused or failed request gets only the nack, with no acknowledgement before it.
            EXPECT_EQ(got, (std::vector<Reply>{nack(c.nackCode)}));
        }
        EXPECT_EQ(countOf(halLog(), "command /bin/qvoutil --reset params"), params + c.paramsResets);
        EXPECT_EQ(countOf(halLog(), "command /bin/qvoutil --reset network"), network + c.networkResets);
        EXPECT_EQ(countOf(halLog(), "reboot\n"), reboots + c.reboots);
    }
}

} // namespace

namespace {

Bytes macMessage(uint8_t index, const std::string &textPart, size_t size = 19)
{
    // Index byte, then the text, zero padded to `size`; the default 19 leaves room for 17
    // characters and a terminator, while 18 drops the terminator.
    Bytes b(size, 0);
    b[0] = index;
    // The text is cut at `size` so it never writes past the buffer.
    for (size_t i = 0; i < textPart.size() && i + 1 < size; i++)
        b[i + 1] = (uint8_t)textPart[i];
    return b;
}

std::string envValue(const char *name)
{
    char value[64] = "";
    // A variable that cannot be read shows as "<missing>" so a test can tell it from an empty
    // value.
    return fwEnvGetEnvCopy(name, value, sizeof value) == 0 ? std::string(value) : std::string("<missing>");
}

TEST_F(StrataAnswers, EthernetMacAddressesAreStoredOnlyInTheirExactForm)
{
    firmwareTest::TestLog &log = firmwareTest::TestLog::instance();
    // Every MAC message is acknowledged, even a bad one; what was stored shows only in the
    // environment.
    EXPECT_EQ(exchange(0xF01F, macMessage(1, "00:11:22:33:44:55")), (std::vector<Reply>{ACK}));
    EXPECT_EQ(envValue("eth1addr"), "00:11:22:33:44:55");
    // Mixed-case hex digits are accepted and stored as sent.
    EXPECT_EQ(exchange(0xF01F, macMessage(2, "0a:1B:22:33:44:5f")), (std::vector<Reply>{ACK}));
    EXPECT_EQ(envValue("eth2addr"), "0a:1B:22:33:44:5f");

    struct Case {
        const char *name;
        Bytes message;
        const char *logLine;
    };
    const Case cases[] = {
        {"eighteenBytes", macMessage(1, "00:11:22:33:44:66", 18), "SET_ETH_CONFIG_MAC bad message format."},
        {"noTerminator", macMessage(1, "00:11:22:33:44:66X"), "SET_ETH_CONFIG_MAC bad message format."},
        {"wideField", macMessage(1, "fff:1:22:33:44:55"), "SET_ETH_CONFIG_MAC Unkown MAC Format fff:1:22:33:44:55"},
        {"shortText", macMessage(1, "ff:1:2:3:4:5"), "SET_ETH_CONFIG_MAC Unkown MAC Format ff:1:2:3:4:5"},
        {"notHex", macMessage(1, "00:11:22:33:44:5g"), "SET_ETH_CONFIG_MAC Unkown MAC Format 00:11:22:33:44:5g"},
        {"indexThree", macMessage(3, "00:11:22:33:44:66"), "SET_ETH_CONFIG_MAC bad idx. 3"},
    };
    for (const Case &c : cases) {
        // The mark makes the search see only log lines written during this exchange.
        size_t mark = log.mark();
        EXPECT_EQ(exchange(0xF01F, c.message), (std::vector<Reply>{ACK})) << c.name;
        EXPECT_NE(log.since(mark).find(c.logLine), std::string::npos) << c.name;
        // Each rejected form leaves eth1addr at the value stored first; index 3 is refused before
        // anything is written.
        EXPECT_EQ(envValue("eth1addr"), "00:11:22:33:44:55") << c.name;
    }
}

} // namespace

namespace {

std::vector<std::pair<uint32_t, Bytes>> written;
// Records each block word write with its offset and its two bytes.
int recordWrite(uint32_t offset, const uint8_t *word)
{
    written.push_back({offset, Bytes(word, word + 2)});
    return 0;
}

TEST(StrataControllerStatus, WordAt1184StartsAtEightAndTakesTheLowThreeBitsOfAStatus)
{
    // Needs only the service's category, not the link, so it uses setUpProcess without the
    // fixture.
    setUpProcess();
    written.clear();
    strataAnswersSetBlockWordWriter(recordWrite);
    // A status of 0 gives 0x0008; 9 keeps its low three bits, 1, giving 8 | 1 = 0x0009; 2 gives
    // 0x000A.
    platformReportStrataControllerStatus(strataService.category, 0, 1);
    platformReportStrataControllerStatus(strataService.category, 9, 0);
    platformReportStrataControllerStatus(strataService.category, 2, 0);
    platformReportStrataControllerStatus(strataService.category, 0, 1);
    strataAnswersSetBlockWordWriter(nullptr);
    std::vector<std::pair<uint32_t, Bytes>> expected{
        {1184, {0x00, 0x08}}, {1184, {0x00, 0x09}}, {1184, {0x00, 0x0A}}, {1184, {0x00, 0x08}}};
    EXPECT_EQ(written, expected);
}

} // namespace

namespace {

TEST_F(StrataAnswers, NqAsiAvailabilityByCardSlotAndHeadQueries)
{
    struct Case {
        uint32_t slot;
        Bytes availability;
    };
    // Slots 0 and 1 end in 0x03, while slot 3 ends in 0x00 until the debug switch is set.
    const Case cases[] = {{0, {0x01, 0xFF, 0x00, 0x03}}, {1, {0x01, 0xFF, 0x00, 0x03}}, {3, {0x01, 0xFF, 0x00, 0x00}}};
    for (const Case &c : cases) {
        platformRecord.rearSlot = c.slot;
        uint8_t out[4] = {};
        platformNqAsiAvailability(strataService.category, 0, out);
        EXPECT_EQ(Bytes(out, out + 4), c.availability) << c.slot;
    }
    platformRecord.rearSlot = 3;
    EXPECT_EQ(exchange(0x0200, {}), (std::vector<Reply>{ACK, {0x0201, {0x01, 0xFF, 0x00, 0x00}}}));
    /* a head without a record: head 0's record with its number and format 0xFFFE */
    auto got = exchange(0x0202, {5});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], (Reply{0x0203, {0x05, 0xFF, 0xFE, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}));
    /* the debug switch shows the heads on cards C-F */
    const char *argv[] = {"fw_setenv", "debugEnableHeadsOnNqAsi", "1"};
    // Sets the switch in the boot environment as the fw_setenv command line would.
    ASSERT_EQ(fwEnvSetEnv(3, argv), 0);
    uint8_t out[4] = {};
    platformNqAsiAvailability(strataService.category, 0, out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x01, 0xFF, 0x00, 0x03}));
}

TEST_F(StrataAnswers, AtdmAvailabilityFollowsTheStreamSettings)
{
    // Index 0 answers 38 bytes with only byte 1 set.
    Bytes indexZero(38, 0);
    indexZero[1] = 1;
    EXPECT_EQ(exchange(0x0206, {0}), (std::vector<Reply>{ACK, {0x0207, indexZero}}));
    platformSetKvrVideoStreamSetting(strataService.category, 255, 0);
    Bytes nonMdx(38, 0);
    nonMdx[0] = 1;
    nonMdx[1] = 1;
    // In non-MDX mode bytes 30 to 37 are 0xFF.
    for (int i = 30; i < 38; i++)
        nonMdx[i] = 0xFF;
    EXPECT_EQ(exchange(0x0206, {1}), (std::vector<Reply>{ACK, {0x0207, nonMdx}}));
    platformSetKvrVideoStreamSetting(strataService.category, 255, 1);
    for (uint32_t i = 0; i <= 8; i++)
        platformSetKvrVideoStreamSetting(strataService.category, i, i == 0 || i == 8 ? 1 : 0);
    Bytes mdx(38, 0);
    mdx[0] = 1;
    mdx[1] = 1;
    // In MDX mode each enabled input sets a pair of bytes; the positions fit 36 − 2·i, so input 8
    // is at 36 − 16 = 20.
    mdx[36] = mdx[37] = 0xFF; /* input 0 */
    mdx[20] = mdx[21] = 0xFF; /* input 8 */
    EXPECT_EQ(exchange(0x0206, {1}), (std::vector<Reply>{ACK, {0x0207, mdx}}));
    // The global setting goes back to 0 so later tests start in non-MDX mode.
    platformSetKvrVideoStreamSetting(strataService.category, 255, 0);
}

/*
 * The controller's frame LED query: bits 3-4 of the one-byte answer say what
 * the frame LED shows, as the card's own report of a change says it: 3 red
 * blinking (in the lit half of a blink), 2 red otherwise, 1 yellow, 0 any
 * other colour or the LED released.
 */
TEST_F(StrataAnswers, FrameLedQueryAnswersTheColourTheLedShows)
{
    struct Case {
        const char *name;
        uint32_t colour;
        uint8_t blink;   /* 0 steady, 255 blinking */
        int blinkSteps;  /* halves of a blink gone by */
        uint32_t enable; /* 0: the client releases the LED, as the disable pcode does */
        uint8_t answer;
    };
    const Case cases[] = {
        {"red, steady", LED_COLOUR_RED, 0, 0, 1, 0x10},
        {"yellow, steady", LED_COLOUR_YELLOW, 0, 0, 1, 0x08},
        {"green, steady", LED_COLOUR_GREEN, 0, 0, 1, 0x00},
        {"red, blinking, lit half", LED_COLOUR_RED, 255, 0, 1, 0x18},
        {"red, blinking, dark half", LED_COLOUR_RED, 255, 1, 1, 0x10},
        {"red, blinking, lit again", LED_COLOUR_RED, 255, 2, 1, 0x18},
        {"yellow, blinking, lit half", LED_COLOUR_YELLOW, 255, 0, 1, 0x08},
        {"yellow, blinking, dark half", LED_COLOUR_YELLOW, 255, 1, 1, 0x08},
        {"released", LED_COLOUR_BLACK, 0, 0, 0, 0x00},
        {"released, then a blink step", LED_COLOUR_BLACK, 0, 1, 0, 0x00},
    };
    uint32_t savedStatusByFirmware = strataLinkConfiguration.statusByFirmware;
    // Saved above and restored after the loop.
    strataLinkConfiguration.statusByFirmware = 1; /* a card in slot C-F answers it itself */
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset LED manager, so an earlier request cannot hold the LED.
        ledManagerReset();
        ledControlRequest request = ledControlRequest();
        request.ledId = 3;
        request.enable = c.enable;
        request.colour = c.colour;
        // A released LED is off; otherwise a nonzero blink count means blinking and 0 steady.
        request.state = !c.enable ? LED_STATE_OFF : c.blink ? LED_STATE_ON_BLINK : LED_STATE_ON;
        request.blinkCount = c.blink;
        request.callerId = 7;
        request.priority = 20;
        ledManager_LedControlRequest(strataService.category, &request);
        // Each step ends half a blink: 0 steps is lit, 1 dark, 2 lit again.
        for (int i = 0; i < c.blinkSteps; i++)
            ledManagerBlinkStep();
        // The colour code sits in bits 3 and 4, so red blinking lit is 3 << 3 = 0x18, red 2 << 3 =
        // 0x10 and yellow 1 << 3 = 0x08.
        EXPECT_EQ(exchange(0x0008, {}), (std::vector<Reply>{ACK, {0x0009, {c.answer}}}));
    }
    strataLinkConfiguration.statusByFirmware = savedStatusByFirmware;
    ledManagerReset();
}

} // namespace
