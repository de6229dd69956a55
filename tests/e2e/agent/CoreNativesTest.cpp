// The agent's small natives in real JVMs: under -agentpath they answer from
// the live session, and the method hooks ignore ids that name no method (0
// included) with one line; loaded with System.load alone they say once that the
// library was not initialised and answer 0 or null; getSnapshotId writes
// host-order bytes and refuses arrays that are too short.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "FrontendClient.h"
#include "JvmProcess.h"
#include "Registry.h"
#include "SessionRequest.h"
#include "WaitingJvm.h"
#include "../../support/LoopbackSocket.h"

using namespace jvmtest;

namespace {

const char *const JDKS[] = {"/usr/lib/jvm/java-17-openjdk-amd64", "/usr/lib/jvm/temurin-25-jdk-amd64"};

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class CoreNativesE2ETest : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        jdk = GetParam();
        if (!fileExists(jdk + "/bin/java"))
            GTEST_SKIP() << "no JDK at " << jdk;
        ASSERT_FALSE(work.path.empty());
        tmp = work / "tmp";
        mkdir(tmp.c_str(), 0700);
    }

    std::string jdk;
    WorkDir work;
    std::string tmp;
};

TEST_P(CoreNativesE2ETest, UnderTheAgentTheNativesAnswerFromTheSession)
{
    JvmProcess jvm(work.path, "jvm");
    loopbackSocket::PortReservation held;
    int port = held.port;
    ASSERT_NE(port, 0);
    std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData",
                                  std::string("-agentpath:") + TIAGENT_PATH + "=port=" + std::to_string(port) +
                                      ",address=127.0.0.1,nowait",
                                  "-cp", PROBE_CLASSES, "CoreNatives"};
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    std::string out = jvm.out();
    // 0x01020304 in host (little-endian) order, the rest untouched.
    EXPECT_NE(out.find("snapshotId 4 040302010000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("short 0 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("slept true counter true\n"), std::string::npos) << out;
    EXPECT_NE(out.find("port " + std::to_string(port) + " offline false jvmti11 true config false pid 0\n"),
              std::string::npos)
        << out;
    // Without a configuration there is no script directory.
    EXPECT_NE(out.find("scriptDir null\n"), std::string::npos) << out;
    EXPECT_NE(out.find("done\n"), std::string::npos) << out << jvm.err();
    EXPECT_EQ(occurrences(jvm.err() + out, "unknown writer handle 12345"), 1u) << jvm.err();
    EXPECT_EQ(occurrences(jvm.err() + out, "has not been initialized"), 0u);
    EXPECT_EQ(jvm.exitCode(), 0) << jvm.err();
    EXPECT_NE(out.find("hooks passed\n"), std::string::npos) << out << jvm.err();
    EXPECT_EQ(occurrences(jvm.err() + out, "unknown method id"), 1u) << jvm.err();
    EXPECT_EQ(occurrences(jvm.err() + out, "Hook calls with unknown method id 0 (and any other unknown id) are ignored."), 1u)
        << jvm.err();
    EXPECT_EQ(occurrences(jvm.err() + out, "Assertion failed"), 0u) << jvm.err();
}

// A nowait VM without a configuration file saves its snapshots with an empty
// configuration and says nothing about a file it was never given.
TEST_P(CoreNativesE2ETest, ASnapshotWithoutAConfigurationFileNamesNoMissingFile)
{
    JvmProcess jvm(work.path, "jvm");
    loopbackSocket::PortReservation held;
    ASSERT_NE(held.port, 0);
    std::string path = work / "saved.ovs";
    std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData",
                                  std::string("-agentpath:") + TIAGENT_PATH + "=port=" + std::to_string(held.port) +
                                      ",address=127.0.0.1,nowait",
                                  "-cp", PROBE_CLASSES, "CoreNatives", "snapshot", path};
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    std::string all = jvm.err() + jvm.out();
    EXPECT_NE(jvm.out().find("saved\n"), std::string::npos) << all;
    EXPECT_EQ(jvm.exitCode(), 0) << all;
    EXPECT_EQ(occurrences(all, "Saving snapshot " + path + " ..."), 2u) << all;
    EXPECT_EQ(occurrences(all, "Orvane> Done."), 2u) << all;
    EXPECT_EQ(occurrences(all, "Could not"), 0u) << all;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << all;
    EXPECT_GT(st.st_size, 0) << all;
}

TEST_P(CoreNativesE2ETest, WithoutTheAgentPathTheNativesSayItOnceAndAnswerNothing)
{
    JvmProcess jvm(work.path, "jvm");
    std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData", "-cp",
                                  std::string(PROBE_CLASSES) + ":" + AGENT_JAR, "CoreNatives", TIAGENT_PATH};
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    std::string out = jvm.out();
    std::string all = jvm.err() + out;
    EXPECT_NE(out.find("snapshotId 4 040302010000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("port 0 offline false jvmti11 false config false pid "), std::string::npos) << out;
    EXPECT_EQ(out.find("pid 0\n"), std::string::npos) << "outside a JVMTI agent the process id: " << out;
    EXPECT_NE(out.find("scriptDir null\n"), std::string::npos) << out;
    EXPECT_NE(out.find("done\n"), std::string::npos) << all;
    EXPECT_EQ(occurrences(all, "The native library has not been initialized."), 1u) << all;
    EXPECT_EQ(occurrences(all, "Profiling commands will be ignored."), 1u) << all;
    EXPECT_EQ(occurrences(all, "Did you forget the -agentpath parameter?"), 1u) << all;
}

// A program built against the profiler's controls runs without the agent: each
// control is ignored and says once why, and none ends the thread that called it.
TEST_P(CoreNativesE2ETest, WithoutTheAgentTheControlsAreIgnoredAndSayWhyOnce)
{
    JvmProcess jvm(work.path, "jvm");
    std::string snapshot = work / "controls.ovs";
    std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData", "-cp",
                                  std::string(PROBE_CLASSES) + ":" + AGENT_JAR, "CoreNatives", "controls", snapshot};
    ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    std::string all = jvm.err() + jvm.out();
    EXPECT_NE(jvm.out().find("controls done\n"), std::string::npos) << all;
    EXPECT_EQ(jvm.exitCode(), 0) << all;
    EXPECT_EQ(occurrences(all, "UnsatisfiedLinkError"), 0u) << all;
    EXPECT_EQ(occurrences(all, "Orvane> The native library has not been initialized."), 1u) << all;
    EXPECT_EQ(occurrences(all, "Orvane> Profiling commands will be ignored."), 1u) << all;
    EXPECT_EQ(occurrences(all, "Orvane> Did you forget the -agentpath parameter?"), 1u) << all;
    struct stat st;
    EXPECT_NE(stat(snapshot.c_str(), &st), 0) << "a snapshot without an agent: " << snapshot;
}

// A display name the program gives one of its classes reaches every record
// the agent keeps of that class, the instrumenter's included: each is sent
// again with the name, the component type and the class method of the class
// it names; a second display name changes nothing.
class DisplayNameE2ETest : public WaitingJvmTest {
};

TEST_P(DisplayNameE2ETest, ADisplayNameReachesEveryRecordOfTheClass)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    // componentDetection keeps the classes by name, as display names need.
    std::string xml = "<config><session id=\"3\" instrumentationType=\"1\" timeType=\"1\" componentDetection=\"true\">"
                      "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"jdk.\"/>"
                      "<filter type=\"exclusive\" name=\"sun.\"/></session></config>";
    ASSERT_NO_FATAL_FAILURE(startConfigured(jvm, client, PROBE_CLASSES, {"DisplayNames"}, sessionRequest(xml, 3)));
    Registry registry;
    std::vector<MethodInfo> methods;
    std::vector<ClassInfo> classes;
    Reply reply;
    ASSERT_TRUE(jvm.waitFor("registered", true, 60)) << jvm.err() << jvm.out();
    ASSERT_EQ(client.call(60, {}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(registry.readGetClassesReply(reply.body, client.idWidth(), &methods, &classes));
    // The class shown: the class method of its (prepared) record.
    uint64_t shownClassMethod = 0;
    for (const ClassInfo *c : registry.classesNamed("DisplayNames$Shown")) {
        const MethodInfo *m = registry.method(c->classMethod);
        if (m != nullptr && m->name == "DisplayNames$Shown")
            shownClassMethod = c->classMethod;
    }
    ASSERT_NE(shownClassMethod, 0u);
    std::vector<const ClassInfo *> named = registry.classesNamed("DisplayNames$Named");
    // One record from the class's preparation, one the instrumenter keeps.
    EXPECT_GE(named.size(), 2u);
    for (const ClassInfo *c : named) {
        SCOPED_TRACE(c->id);
        EXPECT_EQ(c->displayName, "DisplayNames$Shown");
        EXPECT_EQ(c->componentType, 7u);
        EXPECT_EQ(c->displayClassMethod, shownClassMethod);
    }
    client.close();
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
}

INSTANTIATE_TEST_SUITE_P(Jdks, DisplayNameE2ETest, testing::ValuesIn(JDK_HOMES), jdkHomeTestName);

INSTANTIATE_TEST_SUITE_P(Jdks, CoreNativesE2ETest, testing::ValuesIn(JDKS));

} // namespace
