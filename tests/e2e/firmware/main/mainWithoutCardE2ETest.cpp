/*
 * The daemon on a machine that is not the card: without a card root (KVR_ROOT)
 * and without the card's FPGA nodes it must refuse to start, with one line that
 * says how to run it on the card emulator, and touch nothing. It is run where a
 * broken refusal can harm nothing: as the unprivileged user 65534 (no file of
 * the machine it may write, no clock it may set) in new user, PID, network and
 * IPC namespaces (a reboot would end only the namespace). A KVR_ROOT that leads
 * to this machine's own root directory is refused the same way. A card root without
 * "configuration.xml" starts, and says in one line that every service stays off.
 */

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../DaemonTestSupport.h"

using firmwareTest::readFile;
using firmwareTest::waitExit;

namespace {

/* The names in a directory, recursively ("a", "a/b", ...). */
void listTree(const std::string &dir, const std::string &prefix, std::set<std::string> *names)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names->insert(prefix + name);
        if (entry->d_type == DT_DIR)
            listTree(dir + "/" + name, prefix + name + "/", names);
    }
    closedir(d);
}

/* The lines of a text, without their ends. */
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

const char REFUSAL[] = "kvr-firmware: not started: this machine is not the card (no /dev/spidev1.2) and KVR_ROOT "
                       "names no card root; to run it on the card emulator: KVR_ROOT=DIR kvr-firmware -e "
                       "(scripts/run firmware prepares a card root and runs it so)";

std::string hostRootRefusal(const std::string &cardRoot)
{
    return "kvr-firmware: not started: KVR_ROOT=" + cardRoot +
           " leads to this machine's own root directory, not to a card root; to run it on the card emulator: "
           "KVR_ROOT=DIR kvr-firmware -e, DIR a directory of its own";
}

TEST(FirmwareWithoutCard, RefusesWithOneLineAndTouchesNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: the daemon is run as user 65534 in new namespaces, which needs root";
    struct stat node;
    if (stat("/dev/spidev1.2", &node) == 0 && stat("/dev/spidev2.0", &node) == 0)
        GTEST_SKIP() << "/dev/spidev1.2 is there: this machine has the card's FPGA nodes";

    /* The daemon's working directory, open to user 65534, so that whatever a broken refusal writes lands here. */
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    mkdir((dir / "log4c").c_str(), 0755);
    firmwareTest::writeLog4crc(dir / "log4c", dir / "kvr-firmware.log");
    TempDir outputs;

    /*
     * A card root that leads to this machine's own root directory is refused as well: the card emulator would
     * make its files over this machine's, and the stand-ins it runs would be this machine's own commands.
     */
    const std::string hostRoot = dir / "host-root";
    ASSERT_EQ(symlink("/", hostRoot.c_str()), 0);
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        std::string cardRoot; /* empty: no KVR_ROOT */
        std::string refusal;
    } cases[] = {
        {"no option", {}, "", REFUSAL},
        {"the card emulator", {"-e"}, "", REFUSAL},
        {"the card emulator as scripts/run starts it", {"-e", "-l", dir / "log4c", "-d", "0"}, "", REFUSAL},
        {"the QVS server mode", {"-r", "SERVER", "-l", dir / "log4c"}, "", REFUSAL},
        {"KVR_ROOT=/", {"-e", "-l", dir / "log4c", "-d", "0"}, "/", hostRootRefusal("/")},
        {"KVR_ROOT=/tmp/..", {"-e", "-l", dir / "log4c", "-d", "0"}, "/tmp/..", hostRootRefusal("/tmp/..")},
        {"KVR_ROOT a link to /", {"-e", "-l", dir / "log4c", "-d", "0"}, hostRoot, hostRootRefusal(hostRoot)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::string> before, after;
        listTree(dir.path(), "", &before);
        std::string out = outputs / "stdout", err = outputs / "stderr";
        pid_t pid = fork();
        if (pid == 0) {
            if (c.cardRoot.empty())
                unsetenv("KVR_ROOT");
            else
                setenv("KVR_ROOT", c.cardRoot.c_str(), 1);
            unsetenv("LOG4C_RCPATH");
            if (chdir(dir.path().c_str()) != 0)
                _exit(126);
            int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(outFd, 1);
            dup2(errFd, 2);
            /* A process group of its own: the test can end all of it. */
            setpgid(0, 0);
            std::vector<std::string> words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                              "unshare", "--user", "--map-user=65534", "--map-group=65534",
                                              "--pid", "--fork", "--kill-child", "--net", "--ipc",
                                              firmwareTest::firmwarePath()};
            words.insert(words.end(), c.arguments.begin(), c.arguments.end());
            std::vector<char *> argv;
            for (std::string &w : words)
                argv.push_back((char *)w.c_str());
            argv.push_back(nullptr);
            execvp("setpriv", argv.data());
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = waitExit(pid, 20000);
        if (status < 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::string errText = readFile(err);
        EXPECT_EQ(status, 1) << "the daemon did not refuse at once; it said:\n" << errText << readFile(out);
        EXPECT_EQ(linesOf(errText), std::vector<std::string>{c.refusal});
        EXPECT_EQ(readFile(out), "");
        listTree(dir.path(), "", &after);
        EXPECT_EQ(after, before) << "the refused daemon left files in its working directory";
    }
}

class FirmwareCardRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, dir / "firmware.log");
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    TempDir dir;
    pid_t pid = -1;
};

/* A card root without "configuration.xml" (a KVR_ROOT that names the wrong folder) is named in one line. */
TEST_F(FirmwareCardRoot, WithoutAConfigurationSaysEveryServiceStaysOff)
{
    pid = firmwareTest::startDaemon(dir, {"-e", "-l", dir / "log4c", "-d", "0"}, true);
    ASSERT_TRUE(firmwareTest::waitForLogIn(dir / "firmware.log", "Not starting service pcodeProcessor", 1, 60000))
        << readFile(dir / "firmware.log") << readFile(dir / "stderr");
    std::string line = "kvr-firmware: " + (dir / "root") + "/usr/local/q7/firmware/configuration.xml is not there: "
                       "every service stays off";
    std::vector<std::string> said = linesOf(readFile(dir / "stderr"));
    size_t found = 0;
    for (const std::string &l : said)
        found += l == line;
    EXPECT_EQ(found, 1u) << readFile(dir / "stderr");
}

/* With the configuration there, nothing is said of it. */
TEST_F(FirmwareCardRoot, WithAConfigurationSaysNothingOfIt)
{
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor"});
    pid = firmwareTest::startDaemon(dir, {"-e", "-l", dir / "log4c", "-d", "0"}, true);
    ASSERT_TRUE(firmwareTest::waitForLogIn(dir / "firmware.log", "Starting service pcodeProcessor", 1, 60000))
        << readFile(dir / "firmware.log") << readFile(dir / "stderr");
    EXPECT_EQ(readFile(dir / "stderr").find("configuration.xml"), std::string::npos) << readFile(dir / "stderr");
}

} // namespace
