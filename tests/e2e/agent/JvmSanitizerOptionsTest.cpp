// The sanitizer's runtime takes the options the tests give a JVM from a
// working directory whose path holds a space (as a clone's may), a colon, a
// comma or a quote: a sanitized program started as the tests start a JVM
// reports into the file the tests read, and the daemon and a JVM with the
// sanitized agent start and end as usual. Built in the sanitizer build only,
// where the programs are sanitized.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "JvmProcess.h"

using namespace jvmtest;

namespace {

const char JDK[] = "/usr/lib/jvm/java-17-openjdk-amd64";

// The message the runtime stops with when it cannot read its options.
const char UNREADABLE_OPTIONS[] = "ERROR: expected '='";

class JvmSanitizerOptionsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(work.path.empty());
        ASSERT_NE(getenv("KVR_JVM_ASAN_RUNTIME"), nullptr) << "the sanitizer pass names the runtime its JVMs preload";
    }

    // A directory NAME below the test's own, with its TMPDIR and HOME.
    std::string directory(const std::string &name)
    {
        std::string dir = work / name;
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        mkdir((dir + "/tmp").c_str(), 0700);
        return dir;
    }

    // Starts COMMAND as the tests start a JVM, with its working directory in
    // DIR, and waits for its end.
    static void run(JvmProcess &process, const std::string &dir, const std::vector<std::string> &command, bool isolate)
    {
        ASSERT_TRUE(process.start(command, dir + "/tmp", dir + "/tmp", isolate));
        ASSERT_TRUE(process.waitExit(120)) << process.err();
    }

    WorkDir work;
};

// A report of the runtime lands in the file the tests read, in a directory
// whose name holds each character the runtime splits its options at or
// quotes them with; without a fault the program runs and reports nothing.
TEST_F(JvmSanitizerOptionsTest, ReportsLandWhereTheTestsLookWhateverThePath)
{
    for (const char *name : {"with space", "colon:and,comma", "it's", "say \"so\"", "tab\there"}) {
        SCOPED_TRACE(name);
        std::string dir = directory(name);
        JvmProcess quiet(dir, "quiet");
        ASSERT_NO_FATAL_FAILURE(run(quiet, dir, {REPORT_PROBE_PATH}, false));
        EXPECT_EQ(quiet.exitCode(), 0) << quiet.err();
        EXPECT_EQ(quiet.err().find(UNREADABLE_OPTIONS), std::string::npos) << quiet.err();
        EXPECT_TRUE(quiet.sanitizerReports().empty());

        JvmProcess faulty(dir, "faulty");
        ASSERT_NO_FATAL_FAILURE(run(faulty, dir, {REPORT_PROBE_PATH, "overflow"}, false));
        EXPECT_EQ(faulty.termSignal(), SIGABRT) << "abort_on_error=1 is in force: " << faulty.err();
        std::vector<std::string> reports = faulty.sanitizerReports();
        ASSERT_EQ(reports.size(), 1u) << faulty.err();
        EXPECT_NE(readFile(reports[0]).find("heap-buffer-overflow"), std::string::npos) << readFile(reports[0]);
        EXPECT_EQ(faulty.err().find("heap-buffer-overflow"), std::string::npos) << "the report goes to its file only";
        EXPECT_EQ(unlink(reports[0].c_str()), 0);
    }
}

// The directory of the refused start below (EXPECT_NONFATAL_FAILURE takes no
// locals), and that start.
std::string bothQuotes;

void startWithBothQuotes()
{
    JvmProcess refused(bothQuotes, "refused");
    if (refused.start({REPORT_PROBE_PATH}, bothQuotes + "/tmp", bothQuotes + "/tmp", false))
        refused.waitExit(120);
}

// A path that no quote can hold is refused before anything runs, saying why.
TEST_F(JvmSanitizerOptionsTest, APathWithBothQuotesIsRefusedWithAReason)
{
    bothQuotes = directory("it's \"so\"");
    EXPECT_NONFATAL_FAILURE(startWithBothQuotes(),
                            "cannot name a report path that holds both kinds of quote: " + bothQuotes + "/refused.sanitizer");
    EXPECT_FALSE(fileExists(bothQuotes + "/refused.out")) << "nothing was started";
}

// The daemon, sanitized, with the same options from a directory whose path
// holds a space: its usage, status 0, no report.
TEST_F(JvmSanitizerOptionsTest, TheDaemonStartsWithTheOptionsFromASpacedPath)
{
    std::string dir = directory("kvr firmware");
    JvmProcess daemon(dir, "daemon");
    ASSERT_NO_FATAL_FAILURE(run(daemon, dir, {FIRMWARE_PATH, "-h"}, false));
    EXPECT_EQ(daemon.exitCode(), 0) << daemon.err();
    EXPECT_NE(daemon.out().find("usage: cmd"), std::string::npos) << daemon.out() << daemon.err();
    EXPECT_EQ(daemon.err().find(UNREADABLE_OPTIONS), std::string::npos) << daemon.err();
}

// A JVM with the sanitized agent, started as the JVM tests start theirs, from
// a directory whose path holds a space: the agent starts, main runs, the VM
// ends with status 0; a report would fail the test at the process's end.
TEST_F(JvmSanitizerOptionsTest, AJvmWithTheAgentRunsFromASpacedPath)
{
    if (!fileExists(std::string(JDK) + "/bin/java"))
        GTEST_SKIP() << "no JDK at " << JDK;
    std::string dir = directory("tiagent in a path with spaces");
    PortReservation held;
    JvmProcess jvm(dir, "jvm");
    ASSERT_NO_FATAL_FAILURE(run(jvm, dir,
                                {std::string(JDK) + "/bin/java", "-XX:-UsePerfData",
                                 std::string("-agentpath:") + TIAGENT_PATH + "=nowait,port=" + std::to_string(held.port) +
                                     ",address=127.0.0.1",
                                 "-cp", PROBE_CLASSES, "AgentProbe"},
                                canIsolateTmp()));
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_EQ(jvm.err().find(UNREADABLE_OPTIONS), std::string::npos) << jvm.err();
    EXPECT_NE(jvm.err().find("Orvane> Don't wait for frontend to connect."), std::string::npos) << jvm.err();
    EXPECT_NE(jvm.out().find("main done"), std::string::npos) << jvm.out();
}

} // namespace
