/*
 * Tests the Strata platform layer of the card firmware against a simulated card. It covers
 * identity words and model names by hardware and frame type, the MEM_BLOCK list sent to and
 * received from the controller, VLAN address and capability sync, the update lock and status file,
 * helper programs, listeners and the live-update LEDs. The StrataPlatform fixture saves the
 * platform record and resets identity and lock state before each test, and restores the record
 * fields and link configuration afterwards, so cases start alike. Most tests write a flash
 * environment, pick a card with useCard, call one platform function, then read variables back,
 * count reboot lines in the HAL log, or search the TestLog text written since a mark. Shell
 * scripts written below the card root play ping, dumpDb and the update script, and record their
 * arguments in log files.
 */
#include "StrataTestSupport.h"

#include "fwEnv/fwEnv.h"
#include "platform/platform.h"
#include "platform/platformPrivate.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace strataTest;
using firmwareTest::TestLog;

namespace {

// Reads one firmware environment variable into a 128-byte buffer; a nonzero result from
// fwEnvGetEnvCopy gives "<missing>", so tests can tell an absent variable from one set to an empty
// value.
std::string envValue(const char *name)
{
    char value[128] = "";
    return fwEnvGetEnvCopy(name, value, sizeof value) == 0 ? std::string(value) : std::string("<missing>");
}

// Counts matches that may overlap, because each search resumes one character after the last hit:
// "aaa" holds "aa" twice.
size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// The HAL log grows across tests, so callers take a count before the call and compare against it
// afterwards.
size_t rebootCount()
{
    return count(halLog(), "reboot\n");
}

// Writes a shell script below the card root and makes it executable; the temporary stream is
// flushed and closed at the end of its statement, before chmod runs.
void writeScript(const std::string &cardPath, const std::string &body)
{
    std::string path = cardRoot().path() + cardPath;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// Card paths start with '/', which is dropped so the path is joined below the card root.
std::string readFile(const std::string &cardPath)
{
    return firmwareTest::readFile(cardRoot() / cardPath.substr(1));
}

/* A card in a slot, of a hardware and frame type, on a VLAN or not: the platform record the Parts read. */
struct Card {
    // Slot index; the label cases show 0 to 5 read as slots A to F, e.g. slot 3 gives the suffix
    // "-D".
    uint32_t slot;
    uint32_t hwType;
    uint32_t frameType;
    // Nonzero means the card is on a VLAN; useCard copies it into vlanInUse.
    uint32_t vlan;
};

// Fixture that gives each test a known platform record, link configuration and timing, and puts
// the shared firmware state back when the test ends.
class StrataPlatform : public ::testing::Test {
protected:
    void SetUp() override
    {
        STRATA_NEEDS_NAMESPACES();
        setUpProcess();
        // A fatal assertion inside setUpProcess only leaves that helper, so SetUp checks for it
        // here and stops before touching shared state.
        ASSERT_FALSE(HasFatalFailure());
        writeBootEnvironment();
        // The record is copied before rearDetected is changed, so TearDown restores the value the
        // process had before the test.
        saved = platformRecord;
        platformRecord.rearDetected = 1;
        // A 10 ms pause keeps the VLAN reboot paths fast; the test that measures the pause raises
        // it to 500 ms.
        strataTiming.vlanRebootPauseMs = 10;
        // Identity and update-lock state are cached between calls (VersionTextIsReadOnce and the
        // lock test depend on this), so both are cleared for every test.
        strataIdentityReset();
        strataUpdateLockReset();
    }
    // Restores only the six record fields that SetUp and useCard change, clears the MEM_BLOCK list
    // selection, and puts back the menu, relay and identity values of hardware type 0.
    void TearDown() override
    {
        platformRecord.rearSlot = saved.rearSlot;
        platformRecord.cardHwType = saved.cardHwType;
        platformRecord.frameType = saved.frameType;
        platformRecord.vlanKnown = saved.vlanKnown;
        platformRecord.vlanInUse = saved.vlanInUse;
        platformRecord.rearDetected = saved.rearDetected;
        strataMemBlockSelectList(strataCategory(), 0, 0);
        strataLinkConfiguration.isStrataMenuHandledByFirmware = 0;
        strataLinkConfiguration.qvsRelay = 1;
        strataLinkConfiguration.identityA = 0xA9;
        strataLinkConfiguration.identityB = 0x81;
        // Nine bytes copy the eight-character name together with its terminating NUL.
        memcpy(strataLinkConfiguration.modelName, "QMR-1100", 9);
    }
    // vlanKnown is set to 1 in every case, so vlanInUse is read as decided rather than still
    // unknown.
    void useCard(const Card &card)
    {
        platformRecord.rearSlot = card.slot;
        platformRecord.cardHwType = card.hwType;
        platformRecord.frameType = card.frameType;
        platformRecord.vlanKnown = 1;
        platformRecord.vlanInUse = card.vlan;
    }
    // Reads the MEM_BLOCK text the card would send; the length comes from the return value rather
    // than a NUL, and a zero or negative result gives an empty string.
    std::string memBlock()
    {
        char buffer[4096];
        int n = getStrataConfigProperties(buffer, sizeof buffer, strataCategory());
        return std::string(buffer, n > 0 ? (size_t)n : 0);
    }
    // Full copy of the platform record taken in SetUp; TearDown reads back only some of its
    // fields.
    platformRecord_t saved;
};

/* ---- identity ---- */

TEST_F(StrataPlatform, IdentityWordsAndModelNameByHardwareAndFrameType)
{
    struct Case {
        uint32_t hwType;
        uint32_t frameType;
        uint8_t a, b;
        const char *name;
    };
    // Hardware type 2 gives 0xA9/0x81 only in frame type 2 and 0xB7/0x89 in every other frame
    // type; hardware type 3 is unknown and gets the default words and the blank-padded name
    // "QMR-UNK ".
    const Case cases[] = {
        {0, 0, 0xA9, 0x81, "QMR-1100"}, {0, 3, 0xA9, 0x81, "QMR-1100"}, {1, 2, 0xB7, 0x89, "QMR-1200"},
        {2, 2, 0xA9, 0x81, "QMR-1100"}, {2, 0, 0xB7, 0x89, "QMR-1100"}, {2, 1, 0xB7, 0x89, "QMR-1100"},
        {2, 3, 0xB7, 0x89, "QMR-1100"}, {3, 2, 0xB7, 0x89, "QMR-UNK "}, {4, 1, 0xA9, 0x81, "QMR-1300"},
        {5, 0, 0xB7, 0x89, "QMR-1400"}, {5, 2, 0xB7, 0x89, "QMR-1400"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "hw " << c.hwType << " frame " << c.frameType);
        useCard({0, c.hwType, c.frameType, 0});
        // Pre-service init recomputes the identity from the record, so it has to run before the
        // device id is built.
        platformStrataPreServiceInit(strataCategory());
        uint8_t devId[STRATA_DEV_ID_SIZE];
        strataBuildDevId(&strataLinkConfiguration, devId);
        // The device id holds the two identity words at bytes 1 and 3 and the model name at bytes
        // 6 to 13; the name has no NUL, so exactly 8 bytes are compared.
        EXPECT_EQ(devId[1], c.a);
        EXPECT_EQ(devId[3], c.b);
        EXPECT_EQ(std::string((const char *)devId + 6, 8), c.name);
    }
}

TEST_F(StrataPlatform, UnknownHardwareTypesAreLogged)
{
    // Hardware type 3 in frame type 2 is the table's unknown case; init logs one line for the
    // identity words and one for the name.
    useCard({0, 3, 2, 0});
    size_t mark = TestLog::instance().mark();
    platformStrataPreServiceInit(strataCategory());
    std::string log = TestLog::instance().since(mark);
    EXPECT_NE(log.find("Main hardware type 3 detected in frame type 2 is unknown!!! Defaulting Strata card an Memory "
                       "Block IDs to Default IDS (0xb7, 0x89)."),
              std::string::npos);
    EXPECT_NE(log.find("Main hardware type 3 unknown!!! Defaulting Strata card_name to QMR-UNK ."), std::string::npos);
}

TEST_F(StrataPlatform, MenuOwnerAndCardLabelBySlotAndVlan)
{
    struct Case {
        const char *name;
        Card card;
        const char *ipaddrvlan2; /* null: missing */
        uint32_t firmwareMenu;
        const char *label;
    };
    const Case cases[] = {
        {"slot A", {0, 4, 2, 0}, nullptr, 0, "QMR-1300"},
        {"slot B on a VLAN", {1, 0, 2, 1}, "169.254.2.12", 0, "QMR-1100"},
        {"slot C", {2, 4, 2, 0}, nullptr, 1, "QMR-1300-C"},
        {"slot D on a VLAN", {3, 4, 2, 1}, "169.254.2.14", 1, "QMR-1300-D SLOT 14"},
        {"slot F on a VLAN", {5, 5, 2, 1}, "169.254.2.7", 1, "QMR-1400-F SLOT 7"},
        {"VLAN address missing", {4, 4, 2, 1}, nullptr, 1, "QMR-1300-E"},
        {"VLAN address without the prefix", {3, 4, 2, 1}, "10.1.2.14", 1, "QMR-1300-D"},
        {"VLAN prefix only", {3, 4, 2, 1}, "169.254.2.", 1, "QMR-1300-D"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"ipaddr=10.0.0.21"};
        if (c.ipaddrvlan2)
            env.push_back(std::string("ipaddrvlan2=") + c.ipaddrvlan2);
        cardsimFlashWrite(env, 0x1000, 0);
        useCard(c.card);
        // Cleared for each case so that one case's identity and menu choice cannot carry into the
        // next.
        strataIdentityReset();
        strataLinkConfiguration.isStrataMenuHandledByFirmware = 0;
        strataLinkConfiguration.qvsRelay = 1;
        /* as the service runs them: the menu decision at init, the identity at pre-start */
        platformStrataDoWeHandleMenu(strataCategory());
        platformStrataPreServiceInit(strataCategory());
        char label[STRATA_CARD_LABEL_SIZE];
        strataGetCardLabelText(label);
        EXPECT_STREQ(label, c.label);
        EXPECT_EQ(strataLinkConfiguration.isStrataMenuHandledByFirmware, c.firmwareMenu);
        // The relay flag is expected to be the inverse of the firmware-menu flag in every case.
        EXPECT_EQ(strataLinkConfiguration.qvsRelay, c.firmwareMenu ? 0u : 1u);
        EXPECT_EQ(strataLinkConfiguration.statusByFirmware, 1u);
    }
}

TEST_F(StrataPlatform, VersionTextIsReadOnce)
{
    // The deployment properties file sits in this directory; it is created so the file can be
    // written below.
    mkdir((cardRoot().path() + "/usr/local/q7/conf").c_str(), 0755);
    std::string path = cardRoot().path() + "/usr/local/q7/conf/qvs-deployment-info.properties";
    unlink(path.c_str());
    // With no properties file the version reads "Unknown". The first read is then kept: a file
    // written later goes unseen until strataIdentityReset, and a changed version after that read
    // is ignored too.
    strataSetMenuConstantStrings();
    EXPECT_STREQ(strataGetFwVersionText(), "Unknown");
    std::ofstream(path) << "qvs.version=4.2.17\n";
    strataSetMenuConstantStrings();
    EXPECT_STREQ(strataGetFwVersionText(), "Unknown");
    strataIdentityReset();
    strataSetMenuConstantStrings();
    EXPECT_STREQ(strataGetFwVersionText(), "4.2.17");
    std::ofstream(path) << "qvs.version=5.0.0\n";
    strataSetMenuConstantStrings();
    EXPECT_STREQ(strataGetFwVersionText(), "4.2.17");
    unlink(path.c_str());
}

/* ---- MEM_BLOCK ---- */

TEST_F(StrataPlatform, FirstListGivesSixLinesInOrderWithEmptyValuesForMissingVariables)
{
    // frameipaddr is left out of the environment to show that a missing variable still yields its
    // line, with an empty value.
    cardsimFlashWrite({"ipaddr=10.0.0.21", "netmask=255.255.255.0", "gatewayip=10.0.0.1", "sfp1disable=1",
                       "sfp2disable=0"},
                      0x1000, 0);
    EXPECT_EQ(memBlock(), "ipaddr=10.0.0.21\nnetmask=255.255.255.0\ngatewayip=10.0.0.1\nframeipaddr=\n"
                          "sfp1disable=1\nsfp2disable=0\n");
}

TEST_F(StrataPlatform, ListIsChosenBySlotAndVlan)
{
    cardsimFlashWrite({"ipaddr=1.2.3.4", "netmask=255.0.0.0", "gatewayip=1.1.1.1", "frameipaddr=1.2.3.1",
                       "sfp1disable=0", "sfp2disable=1"},
                      0x1000, 0);
    struct Case {
        uint32_t slot;
        uint32_t vlan;
        const char *text;
    };
    // Slot 0 off a VLAN sends all six lines, and on a VLAN it drops ipaddr. Slots 1 and 3 off a
    // VLAN drop frameipaddr. Slots 1 and 5 on a VLAN send only the two SFP lines.
    const Case cases[] = {
        {0, 0, "ipaddr=1.2.3.4\nnetmask=255.0.0.0\ngatewayip=1.1.1.1\nframeipaddr=1.2.3.1\nsfp1disable=0\nsfp2disable=1\n"},
        {0, 1, "netmask=255.0.0.0\ngatewayip=1.1.1.1\nframeipaddr=1.2.3.1\nsfp1disable=0\nsfp2disable=1\n"},
        {1, 0, "ipaddr=1.2.3.4\nnetmask=255.0.0.0\ngatewayip=1.1.1.1\nsfp1disable=0\nsfp2disable=1\n"},
        {3, 0, "ipaddr=1.2.3.4\nnetmask=255.0.0.0\ngatewayip=1.1.1.1\nsfp1disable=0\nsfp2disable=1\n"},
        {1, 1, "sfp1disable=0\nsfp2disable=1\n"},
        {5, 1, "sfp1disable=0\nsfp2disable=1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " vlan " << c.vlan);
        useCard({c.slot, 0, 2, c.vlan});
        // Pre-service init selects the list for the current record; memBlock then formats it from
        // the flash environment.
        platformStrataPreServiceInit(strataCategory());
        EXPECT_EQ(memBlock(), c.text);
    }
}

TEST_F(StrataPlatform, TooSmallABufferKeepsTheWholeLinesThatFit)
{
    char buffer[40];
    size_t mark = TestLog::instance().mark();
    int n = getStrataConfigProperties(buffer, sizeof buffer, strataCategory());
    EXPECT_EQ(std::string(buffer, (size_t)n), "ipaddr=10.0.0.21\nnetmask=255.255.255.0\n");
    EXPECT_NE(TestLog::instance().since(mark).find("env variables too big for MEM_BLOCK"), std::string::npos);
}

TEST_F(StrataPlatform, ReceivedMemBlockWritesOnlyKnownChangedValidValues)
{
    // The block the card would report from its boot environment; sending it back unchanged should
    // be seen as no change.
    const std::string own = "ipaddr=10.0.0.21\nnetmask=255.255.255.0\ngatewayip=10.0.0.1\nframeipaddr=10.0.0.2\n"
                            "sfp1disable=\nsfp2disable=\n";
    struct Case {
        const char *name;
        std::string text;
        int result;
        const char *key;      /* variable to look at */
        const char *expected; /* its value afterwards */
        const char *logLine;
    };
    // A prefix of the card's own block counts as unchanged. Addresses must be four dotted groups 7
    // to 15 characters long, unknown names are skipped, and one duplicated name rejects the whole
    // block, netmask included. SFP values are written as they come. Parsing stops at a line with
    // no newline or no '=', so later lines are never applied even though "Mem-Block changed." is
    // logged. A result of 1 marks a written change.
    const Case cases[] = {
        {"identical", own, 0, "netmask", "255.255.255.0", "Mem-Block No config change detected!"},
        {"identical over the shorter length", own.substr(0, 30), 0, "ipaddr", "10.0.0.21",
         "Mem-Block No config change detected!"},
        {"new netmask", "ipaddr=10.0.0.21\nnetmask=255.255.0.0\n", 1, "netmask", "255.255.0.0",
         "GOING TO REBOOT, BUT Bypassing it!!! Because 255.255.255.0 != to 255.255.0.0"},
        {"three groups", "ipaddr=10.0.0.21\nnetmask=255.255.255\n", 0, "netmask", "255.255.255.0",
         "Error when parsing mem-block. The Key netmask passed from the Strata controller had a value of 255.255.255 "
         "which is invalid. Ignoring it!"},
        {"too short", "ipaddr=1.2.3\n", 0, "ipaddr", "10.0.0.21",
         "It should be between 7..15 chars long."},
        {"unknown name", "hostname=card\n", 0, "hostname", "<missing>",
         "Ignoring property 'hostname' since it is not known by the actual firmware."},
        {"duplicated ipaddr", "ipaddr=10.0.0.99\nnetmask=255.0.0.0\nipaddr=10.0.0.98\n", 0, "netmask",
         "255.255.255.0",
         "Mem-Block received from Strata Controller has duplicate keys! Ignoring it since it's corrupted."},
        {"SFP value taken as it comes", "ipaddr=10.0.0.21\nsfp1disable=yes\n", 1, "sfp1disable", "yes",
         "writing in flash sfp1disable=yes"},
        {"walk ends at a line without its newline", "ipaddr=10.0.0.21\nsfp2disable=1", 0, "sfp2disable",
         "<missing>", "Mem-Block changed."},
        {"walk ends at a line without '='", "ipaddr=10.0.0.21\nbroken\nsfp2disable=1\n", 0, "sfp2disable",
         "<missing>", "Mem-Block changed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The environment is rewritten for each case so that a value written by one case is not
        // read as the starting state of the next.
        writeBootEnvironment();
        size_t mark = TestLog::instance().mark();
        // The length is passed explicitly, so the parser sees only those bytes, as with a
        // truncated block in the second case.
        EXPECT_EQ(compareMemBlock(c.text.data(), (uint32_t)c.text.size(), strataCategory()), c.result);
        EXPECT_EQ(envValue(c.key), c.expected);
        EXPECT_NE(TestLog::instance().since(mark).find(c.logLine), std::string::npos)
            << TestLog::instance().since(mark);
    }
}

TEST_F(StrataPlatform, DuplicateTestMatchesWholeNamesOnly)
{
    // "ipaddr" is a prefix of "ipaddrvlan2", yet the two names count as different; only exactly
    // equal names are duplicates.
    const std::string similar = "ipaddr=1.1.1.1\nipaddrvlan2=1.1.1.2\nnetmask=255.0.0.0\n";
    EXPECT_EQ(checkForDuplicateKeys(strataCategory(), similar.data(), (uint32_t)similar.size()), 0);
    const std::string twice = "sfp2disable=1\nsfp2disable=0\n";
    EXPECT_EQ(checkForDuplicateKeys(strataCategory(), twice.data(), (uint32_t)twice.size()), 1);
    // A null pointer and an empty block both report no duplicates.
    EXPECT_EQ(checkForDuplicateKeys(strataCategory(), nullptr, 10), 0);
    EXPECT_EQ(checkForDuplicateKeys(strataCategory(), "", 0), 0);
}

TEST_F(StrataPlatform, ChangedMemBlockRebootsOnlyOffAVlan)
{
    struct Case {
        Card card;
        uint32_t changed;
        size_t reboots;
        const char *logLine;
    };
    // A change reboots slot D off a VLAN at once. Slot A on a VLAN waits for the VLAN address
    // instead, and slot E on a VLAN only logs. The arguments 0 and 2 do nothing, so only exactly 1
    // counts as a change.
    const Case cases[] = {
        {{3, 0, 2, 0}, 1, 1, "environment variables are different from strata MEM_BLOCK, card will reboot!"},
        {{0, 0, 2, 1}, 1, 0, "but first we will wait to see if vlan ipaddr changed too!"},
        {{4, 0, 2, 1}, 1, 0, "Cards C or D do not need to reboot when this happens."},
        {{3, 0, 2, 0}, 0, 0, nullptr},
        {{3, 0, 2, 0}, 2, 0, nullptr},
    };
    // After this, reboot requests show up in cardsimStandInCalls, which lets the test count them.
    cardsimInstallStandIns();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.card.slot << " vlan " << c.card.vlan << " arg " << c.changed);
        useCard(c.card);
        size_t before = cardsimStandInCalls().size();
        size_t mark = TestLog::instance().mark();
        platformSetMemBlockEvent(c.changed);
        auto calls = cardsimStandInCalls();
        EXPECT_EQ(calls.size() - before, c.reboots);
        if (c.reboots) {
            // rfind at position 0 tests whether the last call starts with "reboot".
            EXPECT_EQ(calls.back().rfind("reboot", 0), 0u) << calls.back();
        }
        if (c.logLine) {
            EXPECT_NE(TestLog::instance().since(mark).find(c.logLine), std::string::npos);
        }
    }
}

TEST_F(StrataPlatform, MacParameterKeepsTheSeparatorStyle)
{
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    struct Case {
        const char *current; /* null: missing */
        int result;
        const char *stored;
    };
    // The new address copies the separator of the old value: dots stay dots, and colons stay
    // colons. A missing variable gets colons. A value with no separator is refused with -1 and
    // left as it was.
    const Case cases[] = {
        {"00.11.22.33.44.55", 0, "00.1a.2b.3c.4d.5e"},
        {"00:11:22:33:44:55", 0, "00:1a:2b:3c:4d:5e"},
        {nullptr, 0, "00:1a:2b:3c:4d:5e"},
        {"001122334455", -1, "001122334455"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.current ? c.current : "missing");
        std::vector<std::string> env = {"ipaddr=10.0.0.21"};
        if (c.current)
            env.push_back(std::string("eth1addr=") + c.current);
        cardsimFlashWrite(env, 0x1000, 0);
        EXPECT_EQ(setMacParameter("eth1addr", mac, strataCategory()), c.result);
        EXPECT_EQ(envValue("eth1addr"), c.stored);
    }
}

/* ---- VLAN address and capabilities ---- */

TEST_F(StrataPlatform, VlanAddressMismatchRewritesTheVariablesAndRebootsAfterTheirPause)
{
    // The pause is raised to 500 ms so the measured time can show the reboot waits out the whole
    // pause.
    strataTiming.vlanRebootPauseMs = 500;
    useCard({3, 4, 2, 1});
    cardsimFlashWrite({"ipaddr=10.0.0.21", "ipaddrvlan2=169.254.2.9", "vlan2netmask=255.255.0.0"}, 0x1000, 0);
    size_t before = rebootCount();
    auto start = std::chrono::steady_clock::now();
    platformSyncVlan2Address(strataCategory(), 0, 14, nullptr);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(envValue("ipaddrvlan2"), "169.254.2.14");
    EXPECT_EQ(envValue("vlan2netmask"), "255.255.255.0");
    EXPECT_EQ(rebootCount(), before + 1);
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
}

TEST_F(StrataPlatform, VlanAddressChecks)
{
    struct Case {
        const char *name;
        uint32_t vlan;
        uint32_t fromController;
        std::vector<uint8_t> given;
        std::vector<std::string> env;
        size_t reboots;
        const char *address;
    };
    // Off a VLAN nothing is touched. Correct address and mask mean no reboot. With fromController
    // 1, the four given bytes become the address. A missing mask alone is enough to rewrite the
    // variables and reboot.
    const Case cases[] = {
        {"not on a VLAN", 0, 0, {}, {"ipaddr=1.1.1.1"}, 0, "<missing>"},
        {"addresses right", 1, 0, {}, {"ipaddrvlan2=169.254.2.14", "vlan2netmask=255.255.255.0"}, 0,
         "169.254.2.14"},
        {"controller's address", 1, 1, {169, 254, 2, 33}, {"ipaddrvlan2=169.254.2.14", "vlan2netmask=255.255.255.0"},
         1, "169.254.2.33"},
        {"mask missing", 1, 0, {}, {"ipaddrvlan2=169.254.2.14"}, 1, "169.254.2.14"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        useCard({3, 4, 2, c.vlan});
        cardsimFlashWrite(c.env, 0x1000, 0);
        size_t before = rebootCount();
        // An empty byte list is passed as a null pointer, which is what the cases that do not take
        // the controller's address use.
        platformSyncVlan2Address(strataCategory(), c.fromController, 14, c.given.empty() ? nullptr : c.given.data());
        EXPECT_EQ(rebootCount(), before + c.reboots);
        EXPECT_EQ(envValue("ipaddrvlan2"), c.address);
    }
}

TEST_F(StrataPlatform, CapabilitiesAgainstCpuEth3HasVlan)
{
    struct Case {
        uint8_t capabilities;
        const char *variable; /* null: missing */
        const char *after;
        size_t reboots;
        const char *logLine;
    };
    // Capabilities 3 count as VLAN support, while 0 and 1 do not. A matching cpuEth3HasVlan is
    // left alone. A mismatch rewrites it and reboots. A missing variable is written either way,
    // but only the support case reboots.
    const Case cases[] = {
        {3, "1", "1", 0, "The Strata Controller supports vlan and we are set up correctly."},
        {0, "0", "0", 0, "The Strata Controller does not support vlan and we are set up correctly."},
        {0, nullptr, "0", 0, "Environment variable cpuEth3HasVlan was not found."},
        {1, "1", "0", 1, "The Strata controller does not support vlan and we are set up incorrectly."},
        {3, "0", "1", 1, "The Strata controller supports vlan and we are set up incorrectly."},
        {3, nullptr, "1", 1, "cpuEth3HasVlan changed, therefore going to reboot."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "capabilities " << (int)c.capabilities << " variable "
                                        << (c.variable ? c.variable : "missing"));
        std::vector<std::string> env = {"ipaddr=10.0.0.21"};
        if (c.variable)
            env.push_back(std::string("cpuEth3HasVlan=") + c.variable);
        cardsimFlashWrite(env, 0x1000, 0);
        size_t before = rebootCount();
        size_t mark = TestLog::instance().mark();
        platformSyncCapabilities(strataCategory(), c.capabilities);
        EXPECT_EQ(envValue("cpuEth3HasVlan"), c.after);
        EXPECT_EQ(rebootCount(), before + c.reboots);
        EXPECT_NE(TestLog::instance().since(mark).find(c.logLine), std::string::npos);
    }
}

TEST_F(StrataPlatform, PingDecidesTheCapabilitiesByItsExitStatus)
{
    mkdir((cardRoot().path() + "/bin").c_str(), 0755);
    struct Case {
        const char *variable;
        int exitStatus;
        int result;
        uint8_t before, after;
        size_t pings;
    };
    const Case cases[] = {
        {"1", 0, 0, 0x00, 0x03, 1}, {"1", 1, 0, 0x03, 0x00, 1}, {"1", 2, -1, 0x01, 0x01, 1},
        {"0", 0, -1, 0x00, 0x00, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "variable " << c.variable << " exit " << c.exitStatus);
        cardsimFlashWrite({std::string("cpuEth3HasVlan=") + c.variable}, 0x1000, 0);
        writeScript("/bin/ping", "echo \"$@\" >> " + cardRoot().path() + "/var/log/ping.log\nexit " +
                                     std::to_string(c.exitStatus) + "\n");
        // The ping log grows across cases, so only the part appended by this case is counted.
        std::string before = readFile("/var/log/ping.log");
        uint8_t capabilities = c.before;
        EXPECT_EQ(getControllerCapabilitiesAnotherWay(strataCategory(), &capabilities), c.result);
        EXPECT_EQ(capabilities, c.after);
        std::string after = readFile("/var/log/ping.log").substr(before.size());
        EXPECT_EQ(count(after, "-c 1 -W 2 169.254.2.1\n"), c.pings);
    }
    unlink((cardRoot().path() + "/bin/ping").c_str());
}

TEST_F(StrataPlatform, PolledValuesReachTheirTargets)
{
    useCard({3, 4, 2, 0});
    // These two calls have no checks here; they only have to return before the checked steps
    // below.
    platformStrataChanged(strataCategory(), STRATA_OPCODE_RESTORE_POINT_CONFIG, 0);
    platformReportStrataControllerStatus(strataCategory(), 1, 0);
    /* VLAN2_CARD_IP off a VLAN does nothing */
    cardsimFlashWrite({"ipaddr=10.0.0.21"}, 0x1000, 0);
    size_t before = rebootCount();
    // Slot D off a VLAN: the VLAN card address opcode must neither write ipaddrvlan2 nor reboot.
    platformStrataChanged(strataCategory(), STRATA_OPCODE_VLAN2_CARD_IP, 14);
    EXPECT_EQ(envValue("ipaddrvlan2"), "<missing>");
    EXPECT_EQ(rebootCount(), before);
    /* CONTROLLER_CAPABILITIES with only bit 0 and cpuEth3HasVlan 1: rewritten to 0 and rebooted */
    cardsimFlashWrite({"cpuEth3HasVlan=1"}, 0x1000, 0);
    platformStrataChanged(strataCategory(), STRATA_OPCODE_CAPABILITIES, 1);
    EXPECT_EQ(envValue("cpuEth3HasVlan"), "0");
    EXPECT_EQ(rebootCount(), before + 1);
}

// Records each discovery hook call as text, in call order, for one comparison at the end.
std::vector<std::string> hookCalls;
void frameStatusHook(uint16_t status) { hookCalls.push_back("status " + std::to_string(status)); }
void ipHook(uint32_t address) { hookCalls.push_back("ip " + std::to_string(address)); }
void frameTypeHook(uint8_t type) { hookCalls.push_back("type " + std::to_string(type)); }
void vlanReadyHook(log4c_category_t *) { hookCalls.push_back("vanc"); }

TEST_F(StrataPlatform, PolledValuesReachTheDiscoveryRecord)
{
    strataRegisterDiscoveryHooks(frameStatusHook, ipHook, frameTypeHook);
    strataRegisterVlanReadyHook(vlanReadyHook);
    hookCalls.clear();
    useCard({3, 4, 2, 0});
    // Frame status 0x0201 is reported as "status 513".
    platformStrataChanged(strataCategory(), STRATA_OPCODE_FRAME_STATUS, 0x0201);
    platformStrataChanged(strataCategory(), STRATA_OPCODE_FRAME_TYPE, 3);
    /* only interface 0 and only off a VLAN */
    platformStrataChanged(strataCategory(), STRATA_OPCODE_IP_CONFIG_V2, 1);
    strataReplyStore([](strataReplySlots_t *slots, const uint8_t *, uint32_t) { slots->frameIp[0] = 0x0A000002; },
                     nullptr, 0);
    platformStrataChanged(strataCategory(), STRATA_OPCODE_IP_CONFIG_V2, 0);
    // On a VLAN, the same interface 0 opcode is expected to report nothing.
    platformRecord.vlanInUse = 1;
    platformStrataChanged(strataCategory(), STRATA_OPCODE_IP_CONFIG_V2, 0);
    /* right VLAN addresses: the frame address becomes the controller's, then the VANC record starts */
    cardsimFlashWrite({"ipaddrvlan2=169.254.2.14", "vlan2netmask=255.255.255.0"}, 0x1000, 0);
    platformSyncVlan2Address(strataCategory(), 0, 14, nullptr);
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"status 513", "type 3", "ip 167772162", "ip 2851996161",
                                                   "vanc"}));
    // The hooks are removed so later tests do not append to hookCalls through them.
    strataRegisterDiscoveryHooks(nullptr, nullptr, nullptr);
    strataRegisterVlanReadyHook(nullptr);
}

/* ---- updates ---- */

TEST_F(StrataPlatform, UpdateLockIsTenBytesAndAcceptedAgainOnlyByItsOwner)
{
    // The lock file is exactly 10 bytes: the decimal thread id, then NUL padding to the end.
    std::string lock = cardRoot().path() + "/var/lock/updateManager.lock";
    unlink(lock.c_str());
    EXPECT_EQ(platformGetUpdateManagerLock(strataCategory()), 0);
    std::string content = firmwareTest::readFile(lock);
    ASSERT_EQ(content.size(), 10u);
    size_t digits = content.find('\0');
    ASSERT_NE(digits, std::string::npos);
    EXPECT_GT(digits, 0u);
    EXPECT_EQ(content.substr(digits), std::string(10 - digits, '\0'));
    // The digits must be the id of this thread, so a later get from the same thread is accepted as
    // its own lock.
    EXPECT_EQ(content.substr(0, digits), std::to_string(gettid()));
    /* the same process again */
    EXPECT_EQ(platformGetUpdateManagerLock(strataCategory()), 0);
    /* released: the file goes, and a second release says nothing more */
    EXPECT_EQ(platformReleaseUpdateManagerLock(strataCategory()), 0);
    struct stat info;
    // Release removes the file; a second release finds nothing and must not log that someone else
    // set the lock.
    EXPECT_NE(stat(lock.c_str(), &info), 0);
    size_t mark = TestLog::instance().mark();
    EXPECT_EQ(platformReleaseUpdateManagerLock(strataCategory()), 0);
    EXPECT_EQ(TestLog::instance().since(mark).find("therefore were not removing it"), std::string::npos);
    /* another process holds it */
    std::ofstream(lock) << "12345";
    strataUpdateLockReset();
    EXPECT_EQ(platformGetUpdateManagerLock(strataCategory()), 1);
    mark = TestLog::instance().mark();
    EXPECT_EQ(platformReleaseUpdateManagerLock(strataCategory()), 0);
    EXPECT_NE(TestLog::instance().since(mark).find("We did not set the upgrade lock (/var/lock/updateManager.lock) "
                                                   "therefore were not removing it."),
              std::string::npos);
    EXPECT_EQ(stat(lock.c_str(), &info), 0);
    unlink(lock.c_str());
}

TEST_F(StrataPlatform, LockOwnerTextIsBounded)
{
    char id[10];
    // The owner text must end within the 10-byte buffer, so a NUL appears before its end.
    strataFormatLockOwner(id);
    EXPECT_LT(strnlen(id, sizeof id), sizeof id);
}

TEST_F(StrataPlatform, FtpServerPortWritesItsThreeKeysOnlyWhenGiven)
{
    std::string conf = cardRoot().path() + "/etc/vsftpd.conf";
    const std::string original = "listen=YES\npasv_enable=NO\n";
    std::ofstream(conf) << original;
    size_t starts = count(halLog(), "command /etc/init.d/vsftpd start");
    // Port 0 leaves the configuration untouched but still starts the server once.
    EXPECT_EQ(platformStartFtpServer(strataCategory(), 0), 0);
    EXPECT_EQ(firmwareTest::readFile(conf), original);
    EXPECT_EQ(count(halLog(), "command /etc/init.d/vsftpd start"), starts + 1);
    // A nonzero port sets passive mode on and both passive bounds to that port, replacing
    // pasv_enable=NO and appending the two port keys.
    EXPECT_EQ(platformStartFtpServer(strataCategory(), 2121), 0);
    EXPECT_EQ(firmwareTest::readFile(conf),
              "listen=YES\npasv_enable=Yes\npasv_max_port=2121\npasv_min_port=2121\n");
    std::string log = halLog();
    size_t stop = log.rfind("command /etc/init.d/vsftpd stop");
    size_t start = log.rfind("command /etc/init.d/vsftpd start");
    // The last stop must come before the last start, so the new settings are read by a fresh
    // server.
    EXPECT_LT(stop, start);
}

TEST_F(StrataPlatform, StatusFileGivesStateTextAndProgress)
{
    std::string path = cardRoot().path() + "/tmp/fum-update-status";
    struct Case {
        const char *content; /* null: no file */
        int result;
        uint32_t state, progress;
        const char *text;
    };
    // The file holds state, text and progress on three lines, and state may be hex, as in "0x10"
    // for 16. Without a progress line the result is -1, though state and text are still filled.
    // With no file, -1 comes back and nothing is written.
    const Case cases[] = {
        {"3\nCopying\n45\n", 0, 3, 45, "Copying"},
        {"0x10\nDone\n100", 0, 16, 100, "Done"},
        {"3\nCopying\n", -1, 3, 7, "Copying"},
        {nullptr, -1, 7, 7, "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "no file");
        unlink(path.c_str());
        if (c.content)
            std::ofstream(path) << c.content;
        // The values 7 and "-" are set beforehand so the test can see which outputs the call left
        // untouched.
        uint32_t state = 7, progress = 7;
        char text[64] = "-";
        EXPECT_EQ(platformReadFumUpdateStatus(strataCategory(), &state, &progress, text, sizeof text), c.result);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(progress, c.progress);
        EXPECT_STREQ(text, c.text);
    }
    /* a long text line is cut to its first 54 characters */
    std::ofstream(path) << "1\n" << std::string(80, 'x') << "\n5\n";
    uint32_t state = 0, progress = 0;
    char text[100] = "";
    // The 100-byte buffer would hold the whole 80-character line; the expected text stops at 54
    // characters regardless.
    platformReadFumUpdateStatus(strataCategory(), &state, &progress, text, sizeof text);
    EXPECT_EQ(std::string(text), std::string(54, 'x'));
    unlink(path.c_str());
}

TEST_F(StrataPlatform, UpdateScriptStartsOnceInTheBackgroundAfterTheOldStatusGoes)
{
    std::string status = cardRoot().path() + "/tmp/fum-update-status";
    // An old status file that must be gone by the time the start call returns.
    std::ofstream(status) << "1\nold\n0\n";
    mkdir((cardRoot().path() + "/upgrade").c_str(), 0755);
    writeScript("/sbin/fum-update.sh", "echo \"run $1\" >> " + cardRoot().path() + "/var/log/fum-runs.log\n"
                                       "echo to-the-log\necho to-the-log-too >&2\n");
    unlink((cardRoot().path() + "/var/log/fum-runs.log").c_str());
    EXPECT_EQ(platformStartFumUpdate(strataCategory()), 0);
    struct stat info;
    EXPECT_NE(stat(status.c_str(), &info), 0);
    std::string runs;
    // Polls every 10 ms for up to 20 seconds, since the script runs in the background and its
    // files appear after the call returns.
    for (int i = 0; i < 2000 && (runs = readFile("/var/log/fum-runs.log")).empty(); i++)
        usleep(10000);
    std::string log;
    for (int i = 0; i < 2000 && (log = readFile("/var/log/fum-update.log")).find("too") == std::string::npos; i++)
        usleep(10000);
    // The script gets one argument, the fum-ftp/in directory below the upgrade directory, and both
    // its stdout and its stderr go to fum-update.log.
    EXPECT_EQ(runs, "run " + cardRoot().path() + "/upgrade/fum-ftp/in\n");
    EXPECT_EQ(log, "to-the-log\nto-the-log-too\n");
    unlink((cardRoot().path() + "/sbin/fum-update.sh").c_str());
}

TEST_F(StrataPlatform, DumpDbGetsTheNameAsOneArgument)
{
    mkdir((cardRoot().path() + "/usr/bin").c_str(), 0755);
    writeScript("/usr/bin/dumpDb", "echo \"$#:$1\" > " + cardRoot().path() + "/var/log/dumpDb.args\n"
                                   "echo '  /data/backup-1.db and more'\n");
    char out[100] = "x";
    // The name holds a ';' and a shell command; dumpDb must see it as a single argument, and the
    // backup path is the first word of its output after the leading spaces.
    EXPECT_EQ(platformCreateDbBackup("nightly; touch /tmp/owned", out, sizeof out), 0);
    EXPECT_STREQ(out, "/data/backup-1.db");
    EXPECT_EQ(readFile("/var/log/dumpDb.args"), "1:nightly; touch /tmp/owned\n");
    EXPECT_NE(halLog().find("program dumpDb nightly; touch /tmp/owned"), std::string::npos);
    struct stat info;
    // /tmp/owned must not exist, which shows no shell ran the text after the ';'.
    EXPECT_NE(stat("/tmp/owned", &info), 0);
    /* no output: nothing */
    writeScript("/usr/bin/dumpDb", "exit 0\n");
    // Output with no path returns -1 and leaves out as an empty string.
    EXPECT_EQ(platformCreateDbBackup("x", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    unlink((cardRoot().path() + "/usr/bin/dumpDb").c_str());
}

/* ---- listeners ---- */

TEST_F(StrataPlatform, TimeRefreshPeriod)
{
    struct Case {
        const char *value; /* null: unset */
        uint32_t seconds;
    };
    /* beyond 32 bits: the longest period, never one that wraps to a short one */
    const Case cases[] = {{"60", 300},
                          {"600", 600},
                          {nullptr, 100000},
                          {"soon", 300},
                          {"300", 300},
                          {"4294967295", 4294967295u},
                          {"4294967296", 4294967295u},
                          {"4294967300", 4294967295u},
                          {"99999999999999999999", 4294967295u},
                          {"-4294967000", 300}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("TIME_REFRESH_IN_SECONDS", c.value, 1);
        else
            unsetenv("TIME_REFRESH_IN_SECONDS");
        // The variable is set anew for each case, so this value is read at the call. Values below
        // 300, non-numbers and negatives give 300, unset gives 100000, and anything above 32 bits
        // gives the 32-bit maximum.
        EXPECT_EQ(strataTimeRefreshSeconds(), c.seconds);
    }
    unsetenv("TIME_REFRESH_IN_SECONDS");
}

// Polls the test log every 10 ms up to the limit; the last check after the loop counts a line that
// arrived at the very end.
bool waitForLog(const std::string &needle, int milliseconds)
{
    for (int waited = 0; waited < milliseconds && !TestLog::instance().contains(needle); waited += 10)
        usleep(10000);
    return TestLog::instance().contains(needle);
}

std::atomic<int> timeCalls{0};
/* The thread that made the last call, and how often it had given up the processor then. */
std::atomic<pid_t> timeCaller{0};
// Stays -1 until the first call.
std::atomic<long> timeCallerSwitches{-1};
// Stores the switch count and the caller before raising timeCalls, so once the test sees a new
// count, the other two values already belong to that call.
void countTimeCall(uint32_t)
{
    pid_t self = threadState::currentTid();
    timeCallerSwitches = threadState::voluntarySwitches(self);
    timeCaller = self;
    timeCalls++;
}
void ignoreTimeCall(uint32_t) {}
void ignorePress(uint32_t) {}

TEST_F(StrataPlatform, ListenersRegisterOnceAndTheTimeListenerCallsAtEachPeriodEnd)
{
    size_t mark = TestLog::instance().mark();
    // Only the first registration counts; the second is expected to be ignored with one log line,
    // and the period starts at 100000 seconds because no variable is set.
    registerTimeSyncListener(countTimeCall, strataCategory());
    registerTimeSyncListener(ignoreTimeCall, strataCategory());
    EXPECT_TRUE(waitForLog("timeSync is set with timedelay 100000 Sec", 60000));
    for (int period = 1; period <= 2; period++) {
        // Ends the current period; the listener should call countTimeCall exactly once, within 20
        // seconds.
        strataTimeSyncPeriodOver();
        for (int i = 0; i < 2000 && timeCalls < period; i++)
            usleep(10000);
        ASSERT_EQ(timeCalls.load(), period);
        /*
         * The listener back asleep in its wait for the next period end after
         * the call: a second call for this period would have come before it.
         */
        ASSERT_TRUE(threadState::waitForFutexWaitAfter(timeCaller, timeCallerSwitches))
            << "the time listener did not wait again after its call";
        EXPECT_EQ(timeCalls.load(), period);
    }
    /* no button node below the card root: the button listener ends, the rest goes on */
    unlink((cardRoot().path() + "/dev/uio0").c_str());
    registerStrataButtonListener(ignorePress, strataCategory());
    registerStrataButtonListener(ignorePress, strataCategory());
    EXPECT_TRUE(waitForLog("detectStrataButton FATAL failed to open /dev/uio0", 60000));
    std::string log = TestLog::instance().since(mark);
    EXPECT_EQ(count(log, "registerTimeSyncListener was called already. Ignored"), 1u);
    // The second button registration is reported under the name registerStrataCardStatus, exactly
    // once.
    EXPECT_EQ(count(log, "registerStrataCardStatus was called already. Ignored"), 1u);
}

} // namespace

/* ---- live update indication ---- */

namespace {

// One LED request as seen by the registered manager, compared field by field so whole request
// lists can be checked with EXPECT_EQ.
struct Led {
    uint32_t ledId, enable, colour, state, blinkCount, callerId;
    bool operator==(const Led &o) const
    {
        return ledId == o.ledId && enable == o.enable && colour == o.colour && state == o.state &&
               blinkCount == o.blinkCount && callerId == o.callerId;
    }
};

// Lets gtest print a request when a comparison fails.
std::ostream &operator<<(std::ostream &out, const Led &l)
{
    return out << "{led " << l.ledId << " enable " << l.enable << " colour " << l.colour << " state " << l.state
               << " blink " << l.blinkCount << " caller " << l.callerId << "}";
}

// Requests seen by noteLed, cleared for each case.
std::vector<Led> ledRequests;

// Copies the request's fields, so nothing is kept that points into the caller's request.
void noteLed(log4c_category_t *, const ledControlRequest *r)
{
    ledRequests.push_back({r->ledId, r->enable, r->colour, r->state, r->blinkCount, r->callerId});
}

} // namespace

/*
 * A live update turns the card's status indication on (the status LED lit,
 * the frame LED blinking without end) and its end turns it off again; other
 * values leave the LEDs and the log alone.
 */
TEST_F(StrataPlatform, LiveUpdateDrivesTheStatusIndication)
{
    // Slot C, so the LED requests below carry this card's values.
    useCard({2, 4, 2, 0});
    platformRegisterLedManager(noteLed, nullptr);
    const struct {
        const char *name;
        uint32_t value;
        const char *logged;
        std::vector<Led> leds;
    } cases[] = {
        {"started", 1, "liveUpdateMsgProcessing: Liveupdate Started,...", {{4, 1, 1, 0, 0, 3}, {3, 1, 3, 2, 255, 3}}},
        {"finished", 0, "liveUpdateMsgProcessing: Liveupdate Finished.", {{4, 0, 1, 0, 0, 3}, {3, 1, 1, 0, 0, 3}}},
        {"value 2", 2, nullptr, {}},
        {"all bits set", 0xFFFFFFFF, nullptr, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ledRequests.clear();
        size_t mark = TestLog::instance().mark();
        liveUpdateMsgProcessing(0xFF, STRATA_LIVE_UPDATE_DEVICE, STRATA_LIVE_UPDATE_REGISTER, c.value);
        std::string log = TestLog::instance().since(mark);
        EXPECT_EQ(ledRequests, c.leds);
        if (c.logged) {
            EXPECT_EQ(count(log, c.logged), 1u) << log;
        }
        // For start and end, the word "Liveupdate" appears in exactly one log line; for any other
        // value it does not appear at all.
        EXPECT_EQ(count(log, "Liveupdate"), c.logged ? 1u : 0u) << log;
    }
    // The manager is removed so later tests do not add to ledRequests.
    platformRegisterLedManager(nullptr, nullptr);
}
