/*
 * Tests the config manager by writing a configuration.xml under a temporary KVR_ROOT, loading it
 * with configManagerInit and reading the values back through configGetIntValue and
 * configGetStringValue. Log output is checked by taking a TestLog mark before a step and searching
 * only the text logged since that mark, so lines from earlier steps or tests cannot satisfy an
 * expectation. Some tests call the loader, parser, table builder and saver directly on their own
 * files and tables. The port test reserves the daemon's ports before loading and releases them
 * when its body ends.
 */
#include "configManager/configManager.h"
#include "serviceManager/serviceManager.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "../main/FirmwareTestSupport.h"

using firmwareTest::readFile;
using firmwareTest::TestLog;

namespace {

// Each test gets a fresh temporary directory as KVR_ROOT, with the firmware directory made inside
// it so that writeConfig has somewhere to write.
class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creates the shared log capture before anything in the test is loaded, so marks taken
        // later refer to an existing capture.
        TestLog::instance();
        // init reads configuration.xml below this root: writeConfig writes to
        // root/usr/local/q7/firmware, and the tests below find the values they wrote there.
        setenv("KVR_ROOT", root.path().c_str(), 1);
        // mkdir makes one level at a time, so the levels go from the outside in; the results are
        // not checked, and a missing level only shows later as a file that was never written.
        mkdir((root / "usr").c_str(), 0755);
        mkdir((root / "usr/local").c_str(), 0755);
        mkdir((root / "usr/local/q7").c_str(), 0755);
        mkdir((root / "usr/local/q7/firmware").c_str(), 0755);
    }
    void TearDown() override { unsetenv("KVR_ROOT"); }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before init reads it.
    void writeConfig(const std::string &xml) { std::ofstream(root / "usr/local/q7/firmware/configuration.xml") << xml; }
    // Each call reloads the whole table from the current file, which is why the loops below
    // rewrite the file and then call init again.
    void init() { configManagerInit(&configManagerService); }
    TempDir root;
};

// A name starts a section's keys, so an enable before any name belongs to nothing; only service
// elements count, so the other element's probing enable of 9 leaves the value at 1; keys the file
// never sets keep their defaults, such as portB at 6002 and hdrManager's enable at 0.
TEST_F(ConfigManagerTest, LoadsSectionsNamesAndParameters)
{
    writeConfig("<configuration>\n"
                "  <version>1.5</version>\n"
                "  <service>\n"
                "    <enable>1</enable>\n" /* before any name: ignored */
                "    <name>probing</name><enable>1</enable><postponeStartup>3</postponeStartup>\n"
                "    <!-- a comment -->\n"
                "    <name>fifoServer</name><portA>7001</portA><portF>7006</portF><unknownKey>5</unknownKey>\n"
                "  </service>\n"
                "  <service><name>debuger</name><enable>x</enable><port> 42 </port></service>\n"
                "  <other><name>probing</name><enable>9</enable></other>\n"
                "</configuration>\n");
    // Taken before loading, so the checks below see only what this load logged.
    size_t mark = TestLog::instance().mark();
    init();
    struct Case {
        const char *key;
        int value;
    } cases[] = {
        {"service.probing.enable", 1},        {"service.probing.postponeStartup", 3},
        {"service.fifoServer.portA", 7001},   {"service.fifoServer.portF", 7006},
        {"service.fifoServer.portB", 6002},   {"service.debuger.enable", 0}, /* text without digits */
        {"service.debuger.port", 42},         {"service.hdrManager.enable", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(configGetIntValue(c.key), c.value);
    }
    /* Keys outside the table are ignored silently. */
    EXPECT_EQ(TestLog::instance().since(mark).find("unknownKey"), std::string::npos);
    // Neither the unknown key, the comment nor the ignored sections make the load report a
    // configuration error.
    EXPECT_EQ(TestLog::instance().since(mark).find("Configuration Error"), std::string::npos);
}

// Each row gives the text, the allowed range, whether it must parse and the value it must give.
// Surrounding whitespace is accepted, while a sign other than a leading minus, a fraction, an
// exponent, hex, a trailing character and an empty text are refused; "-1" parses in -5 to 5 but
// not in 0 to INT32_MAX, and both 2147483648 and the twenty-digit text are refused even with the
// full int32 range.
TEST(ConfigParseInt, TakesWholeDecimalNumbersInRangeOnly)
{
    const struct {
        const char *text;
        int32_t low, high;
        int ok;
        int32_t value;
    } cases[] = {
        {"1", 0, 1, 1, 1},          {" 42 ", 0, 65535, 1, 42},  {"\n\t7\n", 0, 9, 1, 7},
        {"+3", 0, 9, 0, 0},         {"-1", -5, 5, 1, -1},       {"2147483647", 0, INT32_MAX, 1, INT32_MAX},
        {" +1", 0, 1, 0, 0},        {"1.0", 0, 9, 0, 0},        {"1e3", 0, 9999, 0, 0},
        {"0x1", 0, 9, 0, 0},        {"- 1", -5, 5, 0, 0},       {" -0 ", -5, 5, 1, 0},
        {"yes", 0, 1, 0, 0},        {"2", 0, 1, 0, 0},          {"1abc", 0, 1, 0, 0},
        {"-1", 0, INT32_MAX, 0, 0}, {"99999999999", 0, INT32_MAX, 0, 0}, {"99999999999999999999", 0, INT32_MAX, 0, 0},
        {"soon", 0, INT32_MAX, 0, 0}, {"", 0, 1, 0, 0},         {"   ", 0, 1, 0, 0},
        {"0x10", 0, 65535, 0, 0},   {"70000", 1, 65535, 0, 0},  {"0", 1, 65535, 0, 0},
        {"+-1", -5, 5, 0, 0},       {"1 2", 0, 99, 0, 0},       {"2147483648", INT32_MIN, INT32_MAX, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // The -99 sentinel shows that a refused text leaves the output untouched.
        int32_t value = -99;
        EXPECT_EQ(configManagerParseInt(c.text, c.low, c.high, &value) == 0, c.ok == 1);
        EXPECT_EQ(value, c.ok ? c.value : -99);
    }
}

/*
 * The fifo server's six ports never clash: a port the daemon's own links use,
 * or one a card before it has, is refused with a line naming the file, the key
 * and the text; a port the file sets wins over another card's default, and a
 * card whose default another has takes the first default no card has.
 */
TEST_F(ConfigManagerTest, FifoPortsNeverClashWithEachOtherOrTheDaemonsOwn)
{
    // used holds the port each of the six cards ends up with, and logged holds the lines expected
    // after the file's path.
    const struct {
        const char *name;
        const char *ports; /* the fifo server's parameters in the file */
        int32_t used[6];   /* portA to portF */
        std::vector<std::string> logged; /* each after "<file>: " */
    } cases[] = {
        {"the daemon's own ports",
         "<portA>5100</portA><portB>5101</portB><portC>5102</portC><portD>5113</portD><portE>5131</portE>"
         "<portF>8989</portF>",
         {6001, 6002, 6003, 6004, 6005, 6006},
         {"service.fifoServer.portA = \"5100\" refused, it is the port of the daemon's frame-controller debug server: "
          "6001 used",
          "service.fifoServer.portB = \"5101\" refused, it is the port of the daemon's QVS application bridge: 6002 used",
          "service.fifoServer.portC = \"5102\" refused, it is the port of the daemon's frame-controller proxy link: "
          "6003 used",
          "service.fifoServer.portD = \"5113\" refused, it is the port of the daemon's QVS link server: 6004 used",
          "service.fifoServer.portE = \"5131\" refused, it is the port of the daemon's SPI emulator: 6005 used",
          "service.fifoServer.portF = \"8989\" refused, it is the port of the daemon's debug port: 6006 used"}},
        {"a port twice", "<portD>6104</portD><portE>6104</portE>",
         {6001, 6002, 6003, 6104, 6005, 6006},
         {"service.fifoServer.portE = \"6104\" refused, it is the port of service.fifoServer.portD: 6005 used"}},
        {"a refused port whose default another card is set to", "<portD>6104</portD><portE>6104</portE><portF>6005</portF>",
         {6001, 6002, 6003, 6104, 6004, 6005},
         {"service.fifoServer.portE = \"6104\" refused, it is the port of service.fifoServer.portD: 6004 used (its "
          "default 6005 is service.fifoServer.portF's)"}},
        {"a missing port whose default another card is set to", "<portA>6002</portA>",
         {6002, 6001, 6003, 6004, 6005, 6006},
         {"service.fifoServer.portB is not set: 6001 used (its default 6002 is service.fifoServer.portA's)"}},
        {"a port set to the default of a card before it", "<portB>6001</portB>",
         {6002, 6001, 6003, 6004, 6005, 6006},
         {"service.fifoServer.portA is not set: 6002 used (its default 6001 is service.fifoServer.portB's)"}},
        {"a port that is no number, whose default another card is set to", "<portA>6002</portA><portB>abc</portB>",
         {6002, 6001, 6003, 6004, 6005, 6006},
         {"service.fifoServer.portB = \"abc\" refused, it is not a whole number from 1 to 65535: 6001 used (its "
          "default 6002 is service.fifoServer.portA's)"}},
        {"one port for every card",
         "<portA>7000</portA><portB>7000</portB><portC>7000</portC><portD>7000</portD><portE>7000</portE>"
         "<portF>7000</portF>",
         {7000, 6002, 6003, 6004, 6005, 6006},
         {"service.fifoServer.portB = \"7000\" refused, it is the port of service.fifoServer.portA: 6002 used",
          "service.fifoServer.portF = \"7000\" refused, it is the port of service.fifoServer.portA: 6006 used"}},
    };
    /* the daemon's own ports, as its start-up reserves them */
    static const configReservedPort_t daemonPorts[] = {
        {5100, "frame-controller debug server"}, {5101, "QVS application bridge"}, {5102, "frame-controller proxy link"},
        {5113, "QVS link server"},               {5131, "SPI emulator"},           {8989, "debug port"},
    };
    // Reserving before any load lets the refusals name the daemon's own services. Release clears
    // the reservation when the test body ends, however it ends, so later tests load with no
    // reserved ports.
    configManagerReservePorts(daemonPorts, sizeof daemonPorts / sizeof daemonPorts[0]);
    struct Release {
        ~Release() { configManagerReservePorts(nullptr, 0); }
    } release;
    std::string path = root / "usr/local/q7/firmware/configuration.xml";
    // Traced for "a refused port whose default another card is set to": portD takes 6104; portE's
    // 6104 is refused as portD's; portE's default 6005 is taken by portF, so portE gets 6004, the
    // first default no card holds, because portD left it free.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(std::string("<configuration><service><name>fifoServer</name><enable>1</enable>") + c.ports +
                    "</service></configuration>");
        size_t mark = TestLog::instance().mark();
        init();
        std::string logged = TestLog::instance().since(mark);
        // Builds portA to portF from 'A' plus the card's index.
        for (int i = 0; i < 6; i++) {
            std::string key = std::string("service.fifoServer.port") + (char)('A' + i);
            EXPECT_EQ(configGetIntValue(key.c_str()), c.used[i]) << key;
        }
        for (const std::string &line : c.logged)
            EXPECT_NE(logged.find(path + ": " + line + "\n"), std::string::npos) << line << "\n" << logged;
    }
}

// For every bad file, the load logs the given line and, where one is listed, a second line with
// the file's path and the parser's reason; the probing enable stays at its default of 0.
TEST_F(ConfigManagerTest, BadFilesKeepTheDefaults)
{
    struct Case {
        const char *name;
        const char *xml; /* null: no file */
        const char *logged;
        const char *reason; /* the second line after the file's path; null: no second line */
    } cases[] = {
        {"no file", nullptr, "Configuration Error: invalid file", ": failed to load external entity"},
        {"not XML", "<configuration><service>", "Configuration Error: invalid file",
         ": line 1: Premature end of data in tag service line 1"},
        {"mismatched tags", "<configuration>\n<service></enable>\n</configuration>\n",
         "Configuration Error: invalid file", ": line 2: Opening and ending tag mismatch: service line 2 and enable"},
        {"empty", "", "Configuration Error: invalid file", ": line 1: Document is empty"},
        {"other root", "<settings><service><name>probing</name><enable>1</enable></service></settings>",
         "Configuration Error: Root Node value is not 'settings'",
         ": its root element is 'settings', not 'configuration'"},
    };
    std::string path = root / "usr/local/q7/firmware/configuration.xml";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first makes the "no file" case really have none and keeps each case
        // from seeing the one before it.
        unlink(path.c_str());
        if (c.xml)
            writeConfig(c.xml);
        size_t mark = TestLog::instance().mark();
        init();
        std::string logged = TestLog::instance().since(mark);
        EXPECT_NE(logged.find("configParse: " + std::string(c.logged) + "\n"), std::string::npos) << logged;
        // The root-element case reports its reason in the same form as the parser errors, after
        // the path.
        if (c.reason) {
            EXPECT_NE(logged.find("configParse: " + path + c.reason), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged.find("configParse: " + path), std::string::npos) << logged;
        }
        EXPECT_EQ(configGetIntValue("service.probing.enable"), 0);
        // A direct load of the same bad file returns 4, the same code the failed save returns
        // below.
        EXPECT_EQ(configLoadFile((root / "usr/local/q7/firmware/configuration.xml").c_str(), configManagerTable()), 4);
    }
}

// An unknown key reads as 0 and its set is ignored, each with a logged line; asking an integer key
// for a string gives null.
TEST_F(ConfigManagerTest, UnknownKeysLogAndGiveZero)
{
    writeConfig("<configuration/>");
    init();
    // The mark is taken after init, so only the calls below can supply the expected lines.
    size_t mark = TestLog::instance().mark();
    EXPECT_EQ(configGetIntValue("service.nothing.enable"), 0);
    configSetIntValue("service.nothing.enable", 5);
    EXPECT_EQ(configGetStringValue("service.probing.enable"), nullptr); /* an integer key */
    std::string logged = TestLog::instance().since(mark);
    EXPECT_NE(logged.find("Config: Int value invalid for service.nothing.enable"), std::string::npos);
    EXPECT_NE(logged.find("Config: string value invalid for service.probing.enable"), std::string::npos);
    configSetIntValue("service.probing.enable", 1);
    EXPECT_EQ(configGetIntValue("service.probing.enable"), 1);
}

// A string set logs and does nothing on an unknown key, on an integer key and on a null key, which
// is logged as "(null)".
TEST_F(ConfigManagerTest, StringSetsOnKeysThatAreNoStringsLogAndChangeNothing)
{
    writeConfig("<configuration><service><name>probing</name><enable>1</enable></service></configuration>");
    init();
    const struct {
        const char *key;
        const char *logged;
    } cases[] = {
        {"service.nothing.label", "configSetStringValue: Config: string value invalid for service.nothing.label"},
        {"service.probing.enable", "configSetStringValue: Config: string value invalid for service.probing.enable"},
        {nullptr, "configSetStringValue: Config: string value invalid for (null)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        size_t mark = TestLog::instance().mark();
        configSetStringValue(c.key, "text");
        EXPECT_NE(TestLog::instance().since(mark).find(c.logged), std::string::npos) << TestLog::instance().since(mark);
        EXPECT_EQ(configGetIntValue("service.probing.enable"), 1); /* an integer key keeps its value */
    }
    /* A null value on a key that is no string changes nothing either. */
    configSetStringValue("service.probing.enable", nullptr);
    EXPECT_EQ(configGetIntValue("service.probing.enable"), 1);
}

// A value longer than the limit is cut to 100 characters with a single logged line, and a value of
// exactly 100 is kept whole and not logged.
TEST_F(ConfigManagerTest, StringValuesKeepAtMostOneHundredCharactersAndTheirTerminator)
{
    configEntry_t entries[] = {
        {"card.main.label", CONFIG_TYPE_STRING, 0, ""},
        {"card.main.short", CONFIG_TYPE_STRING, 0, ""},
    };
    // The table is built over the entries array, and loading writes each value into the entry's
    // own stringValue buffer, so the entries must outlive the table.
    GHashTable *table = configManagerBuildTable(entries, 2);
    std::string path = root / "strings.xml";
    std::string exact(100, 'e');
    std::ofstream(path) << "<configuration><card><name>main</name><label>" << std::string(150, 'L')
                        << "</label><short>" << exact << "</short></card></configuration>";
    /* Poison the byte behind the value: the terminator must be written. */
    memset(entries[0].stringValue, 'Q', sizeof entries[0].stringValue);
    size_t mark = TestLog::instance().mark();
    EXPECT_EQ(configLoadFile(path.c_str(), table), 0);
    EXPECT_EQ(std::string(entries[0].stringValue), std::string(100, 'L'));
    EXPECT_EQ(std::string(entries[1].stringValue), exact);
    /* The cut is said once, for the long value only. */
    std::string logged = TestLog::instance().since(mark);
    EXPECT_NE(logged.find("loadParameter: value of card.main.label is 150 characters, only the first 100 are kept"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("card.main.short"), std::string::npos) << logged;
    g_hash_table_destroy(table);
}

// Saving writes values changed with configSetIntValue into the file's elements, and a reload
// returns them. Saving to a file that does not exist returns 4.
TEST_F(ConfigManagerTest, SaveWritesCurrentValuesBackIntoTheFile)
{
    writeConfig("<configuration><service><name>probing</name><enable>0</enable><postponeStartup>2</postponeStartup>"
                "</service></configuration>");
    init();
    configSetIntValue("service.probing.enable", 1);
    configSetIntValue("service.probing.postponeStartup", 47);
    std::string path = root / "usr/local/q7/firmware/configuration.xml";
    EXPECT_EQ(configSaveFile(path.c_str(), configManagerTable()), 0);
    std::string saved = readFile(path);
    EXPECT_NE(saved.find("<enable>1</enable>"), std::string::npos);
    EXPECT_NE(saved.find("<postponeStartup>47</postponeStartup>"), std::string::npos);
    init();
    EXPECT_EQ(configGetIntValue("service.probing.postponeStartup"), 47);

    EXPECT_EQ(configSaveFile((root / "missing.xml").c_str(), configManagerTable()), 4);
}

TEST_F(ConfigManagerTest, FailedSaveIsReportedAsAnError)
{
    // The mount namespace and the mounts below need root, so other users skip the test instead of
    // failing it.
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: a read-only mount (unshare --mount) needs root";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // Making every mount private keeps the tmpfs mounts inside this process's new namespace.
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    std::string dir = root / "ro";
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
    std::string path = dir + "/configuration.xml";
    std::ofstream(path) << "<configuration><service><name>probing</name><enable>0</enable></service></configuration>";
    // The file is written while the tmpfs is still writable, then the mount is made read-only, so
    // the save fails on writing and not on opening.
    ASSERT_EQ(mount("tmpfs", dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    // Loads an empty configuration first so the table holds the defaults when it is saved.
    writeConfig("<configuration/>");
    init();
    size_t mark = TestLog::instance().mark();
    EXPECT_EQ(configSaveFile(path.c_str(), configManagerTable()), 4);
    EXPECT_NE(TestLog::instance().since(mark).find("Configuration Error: cant save file"), std::string::npos);
    umount(dir.c_str());
}

} // namespace
