/*
 * Tests how AgentOptions parses the agent's comma-separated option text, what it logs to stderr
 * for each token, and how it refuses bad numbers. It also tests how resolveConfiguration picks a
 * config file from config=, id, offline, nowait, HOME and the JVMTI level, and how scriptDirName
 * follows configPath. Each table-driven test builds a fresh AgentOptions per case and parses
 * through parseCapturing, so the whole log can be compared exactly. The configuration tests then
 * start a second capture around resolveConfiguration. HomeGuard puts HOME back after the test that
 * changes it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "../../../support/TempDir.h"
#include "AgentOptions.h"

namespace {

// Returns everything parse wrote to stderr, so a case can demand the exact log, including an empty
// one. Callers start their own capture only after this one has ended.
std::string parseCapturing(AgentOptions &o, const char *options)
{
    testing::internal::CaptureStderr();
    o.parse(options);
    return testing::internal::GetCapturedStderr();
}

// Keeps HOME as it was around a test.
class HomeGuard {
public:
    // Records whether HOME was set at all, because a test case unsets it. Restoring must then
    // unset it again rather than set it to an empty value.
    HomeGuard()
    {
        const char *h = getenv("HOME");
        had = h != nullptr;
        if (had)
            saved = h;
    }
    // Runs after every case of the test that owns it, so whatever HOME the last case left is
    // replaced.
    ~HomeGuard()
    {
        if (had)
            setenv("HOME", saved.c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    // False when HOME was unset; `saved` is only read when this is true.
    bool had;
    std::string saved;
};

} // namespace

// Null and empty option text both leave the defaults: port 8849, stack 10000, samplingstack 1000,
// id -1. nowait turns off both threadProfiling() and vmTelemetry(), while disable-thread-profiling
// turns off only the first. Empty tokens between commas are skipped without counting as unknown.
// "nowaitx" is unknown, so tokens match whole, not by prefix. The retired parameters log three
// lines each and are not counted as unknown.
TEST(AgentOptionsTest, TokensSetFieldsAndLogTheirLines)
{
    // `check` is a predicate so each case tests only the fields its token should touch; `log` is
    // the exact stderr expected.
    struct Case {
        const char *options;
        std::function<bool(const AgentOptions &)> check;
        const char *log;
    };
    // Shortens the lambdas' parameter type to fit the table.
    typedef const AgentOptions &O;
    const Case cases[] = {
        {nullptr, [](O o) { return o.port == 8849 && o.stack == 10000 && o.samplingstack == 1000 && o.id == -1; }, ""},
        {"", [](O o) { return o.port == 8849 && !o.nowait && !o.offline; }, ""},
        {"port=9000", [](O o) { return o.port == 9000; }, ""},
        {"port=65535", [](O o) { return o.port == 65535; }, ""},
        {"port=1", [](O o) { return o.port == 1; }, ""},
        {"samplingstack=50", [](O o) { return o.samplingstack == 50 && o.stack == 10000; }, "Orvane> Setting sampling stack size to 50.\n"},
        {"stack=50", [](O o) { return o.stack == 50 && o.samplingstack == 1000; }, "Orvane> Setting stack size to 50.\n"},
        {"stack=1000000", [](O o) { return o.stack == 1000000; }, "Orvane> Setting stack size to 1000000.\n"},
        {"nowait", [](O o) { return o.nowait && !o.threadProfiling() && !o.vmTelemetry(); }, "Orvane> Don't wait for frontend to connect.\n"},
        {"jniInterception", [](O o) { return o.jniInterception; }, ""},
        {"offline", [](O o) { return o.offline; }, "Orvane> Offline profiling mode.\n"},
        {"verbose-instr", [](O o) { return o.verboseInstrumentation; }, "Orvane> Verbose instrumentation.\n"},
        {"save-all-classes", [](O o) { return o.saveAllClasses; }, "Orvane> Saving all classes.\n"},
        {"save-instr-classes", [](O o) { return o.saveInstrumentedClasses; }, "Orvane> Saving instrumented classes.\n"},
        {"strict-method-stats", [](O o) { return o.strictMethodStats; }, "Orvane> Strict method statistics.\n"},
        {"no-array-allocs", [](O o) { return o.noArrayAllocs; }, "Orvane> Don't instrument array allocations.\n"},
        {"disable-native-instrumentation", [](O o) { return o.disableNativeInstrumentation; }, "Orvane> Disabling instrumentation of native methods.\n"},
        {"disable-thread-profiling", [](O o) { return o.disableThreadProfiling && !o.threadProfiling() && o.vmTelemetry(); }, "Orvane> Disabling thread profiling.\n"},
        {"record-thread-name-changes", [](O o) { return o.recordThreadNameChanges; }, "Orvane> Recording thread name changes.\n"},
        {"disable-monitor-class-info", [](O o) { return o.disableMonitorClassInfo; }, "Orvane> Disable monitor class info.\n"},
        {"disable-monitor-owner-info", [](O o) { return o.disableMonitorOwnerInfo; }, "Orvane> Disable monitor owner info.\n"},
        {"orvane-threads", [](O o) { return o.showOrvaneThreads; }, "Orvane> Showing Orvane threads.\n"},
        {"sample-agent", [](O o) { return o.sampleAgentClasses; }, "Orvane> Sample agent classes.\n"},
        {"instrument-jre", [](O o) { return o.instrumentJre; }, "Orvane> Instrument JRE classes.\n"},
        {"keep-temp-snapshots", [](O o) { return o.keepTempSnapshots; }, "Orvane> Keeping temp snapshots.\n"},
        {"test-dead-tree", [](O o) { return o.testDeadTree; }, "Orvane> Testing dead tree.\n"},
        {"address=127.0.0.1", [](O o) { return o.address == "127.0.0.1"; }, ""},
        {"address=0.0.0.0", [](O o) { return o.address == "0.0.0.0"; }, ""},
        {"address=", [](O o) { return o.address.empty(); }, ""},
        {"nowait", [](O o) { return o.address == "127.0.0.1"; }, "Orvane> Don't wait for frontend to connect.\n"},
        {"loc=/opt/orvane/lib", [](O o) { return o.libraryLocation == "/opt/orvane/lib"; }, ""},
        {"id=7,config=/etc/orvane.xml", [](O o) { return o.id == 7 && o.hasConfigPath && o.configPath == "/etc/orvane.xml"; }, ""},
        {"port=9001,,nowait,", [](O o) { return o.port == 9001 && o.nowait && o.unknownCount == 0; }, "Orvane> Don't wait for frontend to connect.\n"},
        {"monitor,nowait", [](O o) { return o.monitor && !o.nowait; }, ""},
        {"bogus", [](O o) { return o.unknownCount == 1 && o.port == 8849; }, "Orvane> Unknown parameter bogus, ignored.\n"},
        {"nowaitx", [](O o) { return !o.nowait && o.unknownCount == 1; }, "Orvane> Unknown parameter nowaitx, ignored.\n"},
        {"estimatedcputimes", [](O o) { return o.unknownCount == 0; },
         "Orvane> Remote profiling has been changed.\nOrvane> The parameter 'estimatedcputimes' will be ignored.\nOrvane> Please set the parameter in the frontend.\n"},
        {"calltreecollection=2", [](O o) { return o.unknownCount == 0; },
         "Orvane> Remote profiling has been changed.\nOrvane> The parameter 'calltreecollection=2' will be ignored.\nOrvane> Please set the parameter in the frontend.\n"},
        {"fullinstr,subclassmethods,noexit", [](O o) { return o.unknownCount == 0; },
         "Orvane> Remote profiling has been changed.\nOrvane> The parameter 'fullinstr' will be ignored.\nOrvane> Please set the parameter in the frontend.\n"
         "Orvane> Remote profiling has been changed.\nOrvane> The parameter 'subclassmethods' will be ignored.\nOrvane> Please set the parameter in the frontend.\n"
         "Orvane> Remote profiling has been changed.\nOrvane> The parameter 'noexit' will be ignored.\nOrvane> Please set the parameter in the frontend.\n"},
    };
    // A fresh AgentOptions per case keeps one case's settings out of the next; the trace prints
    // "(null)" because a null pointer cannot be streamed as text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options != nullptr ? c.options : "(null)");
        AgentOptions o;
        EXPECT_EQ(parseCapturing(o, c.options), c.log);
        EXPECT_TRUE(c.check(o));
    }
}

// A numeric value that is not a decimal number within the option's range is
// refused with one line naming the option, never replaced without a word: a
// refused port is no port, a refused id no session, a refused depth the
// default.
TEST(AgentOptionsTest, OutOfRangeAndNonNumericValuesAreRefusedByName)
{
    // `field` is a pointer to member, so one loop can check whichever int option the token names
    // against its fallback.
    struct Case {
        const char *token;
        int AgentOptions::*field;
        int expect;
        const char *range;
    };
    // The ranges as the refusal line spells them; the message is compared whole.
    const char *const portRange = "1 to 65535";
    const char *const depthRange = "1 to 1000000";
    const char *const idRange = "1 to 2147483647";
    // Refused forms include a sign, a leading space, an empty value, hex, trailing letters and
    // values past the int range ("99999999999", "2147483648"). A refused port becomes NO_PORT, a
    // refused id NO_CONFIG_ID, and a refused stack or samplingstack its default (10000 or 1000).
    const Case cases[] = {
        {"port=0", &AgentOptions::port, AgentOptions::NO_PORT, portRange},
        {"port=abc", &AgentOptions::port, AgentOptions::NO_PORT, portRange},
        {"port=12ab", &AgentOptions::port, AgentOptions::NO_PORT, portRange},
        {"port=-1", &AgentOptions::port, AgentOptions::NO_PORT, portRange},
        {"port=+80", &AgentOptions::port, AgentOptions::NO_PORT, portRange},
        {"port= 80", &AgentOptions::port, AgentOptions::NO_PORT, portRange},
        {"port=", &AgentOptions::port, AgentOptions::NO_PORT, portRange},
        {"port=65536", &AgentOptions::port, AgentOptions::NO_PORT, portRange},
        {"port=99999", &AgentOptions::port, AgentOptions::NO_PORT, portRange},
        {"port=99999999999", &AgentOptions::port, AgentOptions::NO_PORT, portRange},
        {"stack=0", &AgentOptions::stack, 10000, depthRange},
        {"stack=-5", &AgentOptions::stack, 10000, depthRange},
        {"stack=1000001", &AgentOptions::stack, 10000, depthRange},
        {"stack=2000000000", &AgentOptions::stack, 10000, depthRange},
        {"samplingstack=x", &AgentOptions::samplingstack, 1000, depthRange},
        {"samplingstack=0x10", &AgentOptions::samplingstack, 1000, depthRange},
        {"id=x", &AgentOptions::id, AgentOptions::NO_CONFIG_ID, idRange},
        {"id=0", &AgentOptions::id, AgentOptions::NO_CONFIG_ID, idRange},
        {"id=-3", &AgentOptions::id, AgentOptions::NO_CONFIG_ID, idRange},
        {"id=2147483648", &AgentOptions::id, AgentOptions::NO_CONFIG_ID, idRange},
    };
    // Whatever option was refused, port and id both end unset. For example, "stack=0" also leaves
    // port at NO_PORT, not 8849, and refusedCount counts refusals apart from unknownCount.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        AgentOptions o;
        EXPECT_EQ(parseCapturing(o, c.token), std::string("Orvane> ERROR: Option ") + c.token + " refused: not a number from " + c.range + ".\n");
        EXPECT_EQ(o.*c.field, c.expect);
        EXPECT_EQ(o.port, AgentOptions::NO_PORT);
        EXPECT_EQ(o.id, AgentOptions::NO_CONFIG_ID);
        EXPECT_EQ(o.refusedCount, 1);
        EXPECT_EQ(o.unknownCount, 0);
    }
    // A later valid value does not undo the refusal.
    AgentOptions o;
    // "port=9003" and "id=4" come after refusals and are still not applied; they are valid, so
    // they log nothing. Only the two refused tokens give lines, and refusedCount is 2.
    EXPECT_EQ(parseCapturing(o, "port=99999,port=9003,stack=abc,id=4"),
              "Orvane> ERROR: Option port=99999 refused: not a number from 1 to 65535.\n"
              "Orvane> ERROR: Option stack=abc refused: not a number from 1 to 1000000.\n");
    EXPECT_EQ(o.port, AgentOptions::NO_PORT);
    EXPECT_EQ(o.id, AgentOptions::NO_CONFIG_ID);
    EXPECT_EQ(o.refusedCount, 2);
}

// After a refused number no session is read from the file: where one is
// required (offline) start-up ends, elsewhere the agent starts without one.
TEST(AgentOptionsTest, ARefusedIdReadsNoConfiguration)
{
    struct Case {
        const char *options;
        AgentOptions::ConfigDecision expect;
    };
    // With full JVMTI 1.1, a refused number leaves no id. offline then fails as missing, and
    // nowait or a front-end start goes on without a configuration. "id=5,stack=x" shows that a
    // refused stack also drops an id already parsed.
    const Case cases[] = {
        {"nowait,config=/x/y.xml,id=x", AgentOptions::CONFIG_NONE},
        {"nowait,config=/x/y.xml,id=5,stack=x", AgentOptions::CONFIG_NONE},
        {"offline,config=/x/y.xml,id=0", AgentOptions::CONFIG_MISSING},
        {"config=/x/y.xml,id=x", AgentOptions::CONFIG_NONE}, // the front end sends the configuration
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        AgentOptions o;
        // The parse log is dropped here; only what resolveConfiguration prints is examined.
        parseCapturing(o, c.options);
        testing::internal::CaptureStderr();
        EXPECT_EQ(o.resolveConfiguration(true), c.expect);
        std::string log = testing::internal::GetCapturedStderr();
        if (c.expect == AgentOptions::CONFIG_MISSING) {
            // rfind at position 0 checks only that the log begins with the id request; later lines
            // are not compared.
            EXPECT_EQ(log.rfind("Orvane> Please specify id=[config id]\n", 0), 0u) << log;
        }
    }
}

TEST(AgentOptionsTest, OptionTextIsNotModified)
{
    // A writable array rather than a string literal, so a parser that wrote into the text, for
    // example to split it, would show up in the comparison.
    char text[] = "port=9002,nowait,stack=40";
    AgentOptions o;
    parseCapturing(o, text);
    EXPECT_STREQ(text, "port=9002,nowait,stack=40");
    EXPECT_EQ(o.port, 9002);
    EXPECT_EQ(o.stack, 40);
}

TEST(AgentOptionsTest, ConfigurationDecision)
{
    // Declared first, so HOME is restored after the loop has set it per case. `home` holds
    // .orvane7/config.xml and `emptyHome` has no such file.
    HomeGuard guard;
    TempDir home;
    ASSERT_EQ(mkdir((home / ".orvane7").c_str(), 0700), 0);
    std::ofstream((home / ".orvane7/config.xml").c_str()) << "<config/>";
    TempDir emptyHome;
    // The file the HOME lookup should find and record in configPath.
    const std::string homeFile = home / ".orvane7/config.xml";
    // The hint printed after a missing file or a missing id when a file is required.
    const std::string locate =
        "Orvane> If you are running Orvane's frontend on a different\n"
        "Orvane> machine you have to copy the file config.xml to this\n"
        "Orvane> computer. The file is located in $HOME/.orvane7 or\n"
        "Orvane> in C:\\Documents and Settings\\[username]\\.orvane7.\n";

    struct Case {
        const char *name;
        const char *options;
        // `path` is the expected configPath after resolving, which can name the HOME file even
        // when the decision is CONFIG_NONE.
        const std::string *homeDir; // null: HOME unset
        bool fullJvmti11;
        AgentOptions::ConfigDecision expect;
        std::string log;
        std::string path;
    };
    // Without offline or nowait nothing is read, since the front end sends the configuration.
    // offline needs both a file and an id. nowait on full JVMTI 1.1 may start without a file but
    // uses the HOME file when an id is given. Without full JVMTI 1.1 it needs one as offline does.
    // An empty config= fails only when an id is given and never falls back to the HOME file.
    const Case cases[] = {
        {"waiting for the front end reads nothing", "id=3", &home.path(), true, AgentOptions::CONFIG_NONE, "", ""},
        {"offline without any file", "offline", &emptyHome.path(), true, AgentOptions::CONFIG_MISSING,
         "Orvane> Could not locate the config file.\nOrvane> Please specify config=[config filename].\n" + locate, ""},
        {"nowait and offline without file", "nowait,offline", &emptyHome.path(), true, AgentOptions::CONFIG_MISSING,
         "Orvane> Could not locate the config file.\nOrvane> Please specify config=[config filename].\n" + locate, ""},
        {"offline with HOME unset", "offline,id=2", nullptr, true, AgentOptions::CONFIG_MISSING,
         "Orvane> Could not locate the config file.\nOrvane> Please specify config=[config filename].\n" + locate, ""},
        {"offline with the HOME file but no id", "offline", &home.path(), true, AgentOptions::CONFIG_MISSING,
         "Orvane> Please specify id=[config id]\n" + locate, homeFile},
        {"offline with the HOME file and an id", "offline,id=4", &home.path(), true, AgentOptions::CONFIG_FROM_FILE,
         "Orvane> Using config file " + homeFile + " (id: 4)\n", homeFile},
        {"offline with config=", "offline,config=/x/y.xml,id=9", &emptyHome.path(), true, AgentOptions::CONFIG_FROM_FILE,
         "Orvane> Using config file /x/y.xml (id: 9)\n", "/x/y.xml"},
        {"nowait on full JVMTI 1.1 needs no file", "nowait", &emptyHome.path(), true, AgentOptions::CONFIG_NONE,
         "Orvane> Starting up without initial configuration.\n", ""},
        {"nowait on full JVMTI 1.1 takes the HOME file with an id", "nowait,id=5", &home.path(), true,
         AgentOptions::CONFIG_FROM_FILE, "Orvane> Using config file " + homeFile + " (id: 5)\n", homeFile},
        {"nowait on full JVMTI 1.1 without id", "nowait", &home.path(), true, AgentOptions::CONFIG_NONE,
         "Orvane> Starting up without initial configuration.\n", homeFile},
        {"nowait without full JVMTI 1.1 needs the file", "nowait", &emptyHome.path(), false, AgentOptions::CONFIG_MISSING,
         "Orvane> Could not locate the config file.\nOrvane> Please specify config=[config filename].\n" + locate, ""},
        {"an empty config= with an id, offline", "offline,config=,id=1", &home.path(), true, AgentOptions::CONFIG_MISSING,
         "Orvane> Could not open config file: config= names no file.\n", ""},
        {"an empty config= with an id, nowait", "nowait,config=,id=1", &home.path(), true, AgentOptions::CONFIG_MISSING,
         "Orvane> Could not open config file: config= names no file.\n", ""},
        {"an empty config= without an id, nowait", "nowait,config=", &home.path(), true, AgentOptions::CONFIG_NONE,
         "Orvane> Starting up without initial configuration.\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets or unsets HOME before parsing and resolving, so no case inherits the
        // previous one's HOME.
        if (c.homeDir != nullptr)
            setenv("HOME", c.homeDir->c_str(), 1);
        else
            unsetenv("HOME");
        AgentOptions o;
        parseCapturing(o, c.options);
        testing::internal::CaptureStderr();
        // `fullJvmti11` is what lets nowait start without any configuration.
        EXPECT_EQ(o.resolveConfiguration(c.fullJvmti11), c.expect);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(o.configPath, c.path);
    }
}

TEST(AgentOptionsTest, ScriptDirectoryFollowsTheConfigurationPath)
{
    struct Case {
        const char *path;
        int id;
        const char *expect;
    };
    // The directory part up to the last '/' or '\' is kept as written, then "classes/" and the id
    // follow with a forward slash. A bare file name gives "classes/5"; a file at the root gives
    // "/classes/1".
    const Case cases[] = {
        {"/home/u/.orvane7/config.xml", 12, "/home/u/.orvane7/classes/12"},
        {"C:\\orvane\\config.xml", 3, "C:\\orvane\\classes/3"},
        {"config.xml", 5, "classes/5"},
        {"/config.xml", 1, "/classes/1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        AgentOptions o;
        o.configPath = c.path;
        o.id = c.id;
        EXPECT_EQ(o.scriptDirName(), c.expect);
    }
}
