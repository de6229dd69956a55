/*
 * Checks the hardware layer's card-root mode, where KVR_ROOT is set. In that mode absolute paths
 * move below the root and servers bind to loopback. A command with no script of its name below the
 * root is only logged to var/log/hal.log and reports exit 0. A command with such a script runs
 * that script, with its absolute arguments moved below the root. Reboot, clock and realtime
 * requests are logged. With KVR_ROOT unset, paths pass through unchanged and file removal is left
 * to the command. The fixture gives each test a fresh temporary root and sets KVR_ROOT before the
 * test and clears it after, so a test that unsets it early changes only itself.
 */
#include "hal/hal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "../../support/TempDir.h"

namespace {

// Reads the whole file into a string; a file that cannot be opened yields an empty string, so a
// missing log compares unequal instead of throwing.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shebang line lets exec run the file directly, and mode 0755 sets the execute bits it needs.
void writeScript(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

class HalTest : public ::testing::Test {
protected:
    // The third argument 1 overwrites any KVR_ROOT inherited from the environment, so every test
    // starts below its own empty temporary directory.
    void SetUp() override { setenv("KVR_ROOT", root.path().c_str(), 1); }
    void TearDown() override { unsetenv("KVR_ROOT"); }
    TempDir root;
};

TEST_F(HalTest, PathsMoveBelowTheCardRoot)
{
    EXPECT_EQ(halPath("/usr/local/q7/firmware/layout.bin"), root.path() + "/usr/local/q7/firmware/layout.bin");
    EXPECT_EQ(halPath("relative/file"), "relative/file");
    // From here the hal runs as on the card: absolute paths pass through unchanged and the root
    // check reports 0.
    unsetenv("KVR_ROOT");
    EXPECT_EQ(halPath("/etc/vsftpd.conf"), "/etc/vsftpd.conf");
    EXPECT_EQ(halUnderCardRoot(), 0);
}

TEST_F(HalTest, ServersBindLoopbackOnlyUnderACardRoot)
{
    // Under a card root the server address is loopback, so the emulated card listens only locally;
    // without a root it is any address.
    EXPECT_EQ(halServerBindAddress(), (uint32_t)INADDR_LOOPBACK);
    unsetenv("KVR_ROOT");
    EXPECT_EQ(halServerBindAddress(), (uint32_t)INADDR_ANY);
}

TEST_F(HalTest, AFileACommandRemovedGoesBelowTheRootOnly)
{
    // mkdir creates one level per call, so var is made before var/lock.
    mkdir((root / "var").c_str(), 0755);
    mkdir((root / "var/lock").c_str(), 0755);
    std::ofstream(root / "var/lock/updateManager.lock") << "owner";
    /* The recorded "rm" removed nothing: the hal removes the file below the root. */
    halRunCommand("rm -f /var/lock/updateManager.lock");
    // A return of 0 with the file gone shows the hal unlinked root/var/lock/updateManager.lock
    // itself.
    EXPECT_EQ(halCommandRemovedFile("/var/lock/updateManager.lock"), 0);
    struct stat st;
    EXPECT_NE(stat((root / "var/lock/updateManager.lock").c_str(), &st), 0);
    /* Gone already, or a relative path: nothing to do. */
    EXPECT_EQ(halCommandRemovedFile("/var/lock/updateManager.lock"), 0);
    EXPECT_EQ(halCommandRemovedFile("relative"), 0);
    /* On the card the command did the work: the hal touches no file (here one in the test's own directory). */
    std::string kept = root / "kept";
    std::ofstream(kept) << "x";
    unsetenv("KVR_ROOT");
    // kept is an absolute path inside the old root, so with KVR_ROOT unset it names a real file;
    // the stat below proves the hal left it in place.
    EXPECT_EQ(halCommandRemovedFile(kept.c_str()), 0);
    EXPECT_EQ(stat(kept.c_str(), &st), 0);
}

TEST_F(HalTest, CommandWithoutStandInIsOnlyRecorded)
{
    // No script of this command's name exists below the root, so nothing runs, yet the status is
    // still a normal exit 0.
    int status = halRunCommand("/bin/qvoutil --enableRJ45Leds on");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The log holds "command " followed by the text exactly as given, with its paths not moved
    // below the root.
    EXPECT_EQ(readFile(root / "var/log/hal.log"), "command /bin/qvoutil --enableRJ45Leds on\n");
}

TEST_F(HalTest, StandInRunsWithPathsBelowTheRoot)
{
    mkdir((root / "sbin").c_str(), 0755);
    mkdir((root / "bin").c_str(), 0755);
    // The stand-in tclsh writes its arguments and fails with status 3.
    writeScript(root / "bin/tclsh", "echo \"$@\" > \"$KVR_ROOT/args\"; exit 3");
    int status = halRunCommand("tclsh /sbin/update_FPGA.tcl /usr/local/q7/fsm.bit FSM");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Traced: /sbin/update_FPGA.tcl and /usr/local/q7/fsm.bit each gain the root prefix, while the
    // bare word FSM stays as it was.
    EXPECT_EQ(readFile(root / "args"),
              root.path() + "/sbin/update_FPGA.tcl " + root.path() + "/usr/local/q7/fsm.bit FSM\n");
}

TEST_F(HalTest, StandInRunsUnderACardRootWhosePathHoldsASpaceOrAQuote)
{
    // A clone may live in such a path; the shell must see each moved word as one.
    for (const char *name : {"card root", "it's a card"}) {
        SCOPED_TRACE(name);
        // Each card root is a subdirectory of the fixture's root, so it is removed along with it.
        std::string card = root / name;
        mkdir(card.c_str(), 0755);
        mkdir((card + "/etc").c_str(), 0755);
        mkdir((card + "/etc/init.d").c_str(), 0755);
        setenv("KVR_ROOT", card.c_str(), 1);
        writeScript(card + "/etc/init.d/probe.sh", "printf '%s|' \"$@\" > \"$KVR_ROOT/args\"; exit 5");
        int status = halRunCommand("/etc/init.d/probe.sh start /var/log/probe.log");
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 5);
        // printf writes each argument followed by '|', so a moved path split at the space or
        // broken at the quote would show as extra or garbled fields.
        EXPECT_EQ(readFile(card + "/args"), "start|" + card + "/var/log/probe.log|");
    }
}

TEST_F(HalTest, RebootClockAndRealtimeAreRecordedNotPerformed)
{
    mkdir((root / "sbin").c_str(), 0755);
    // The touched file shows halReboot ran root/sbin/reboot, while the test process itself keeps
    // running.
    writeScript(root / "sbin/reboot", "touch \"$KVR_ROOT/rebooted\"");
    EXPECT_EQ(halReboot(), 0);
    struct stat st;
    EXPECT_EQ(stat((root / "rebooted").c_str(), &st), 0);

    struct timeval tv = {1700000000, 250000};
    EXPECT_EQ(halSetSystemTime(&tv), 0);
    // A null time is refused with -1 and adds no line, as the exact log below confirms.
    EXPECT_EQ(halSetSystemTime(nullptr), -1);
    EXPECT_EQ(halSetRealtime(95), 0);
    // The time is logged as seconds, a dot, then six digits of microseconds: 250000 prints as
    // .250000.
    EXPECT_EQ(readFile(root / "var/log/hal.log"), "reboot\nsettime 1700000000.250000\nrealtime 95\n");
}

// Counted by the SIGINT handler; atomic because the kernel may deliver the signal on any thread.
std::atomic<int> interrupts{0};

void countInterrupt(int)
{
    interrupts++;
}

/* The handler of a signal as the process has it now. */
void (*dispositionOf(int sig))(int)
{
    // Passing a null new action only reads the current one, without changing it.
    struct sigaction now;
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

TEST_F(HalTest, CommandInAnotherThreadLeavesTheSignalDispositionsAlone)
{
    mkdir((root / "bin").c_str(), 0755);
    // The script marks its start and then sleeps one second, so the checks below fall while the
    // command is still running.
    writeScript(root / "bin/waiter", "touch \"$KVR_ROOT/started\"; sleep 1; exit 4");
    struct sigaction handler = {}, oldInt, oldQuit;
    handler.sa_handler = countInterrupt;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &handler, &oldInt), 0);
    sigaction(SIGQUIT, nullptr, &oldQuit);
    interrupts = 0;

    int status = -1;
    std::thread runner([&] { status = halRunCommand("waiter"); });
    struct stat st;
    // Waits up to 500 × 5 ms, 2.5 s, for the script to start before sampling the dispositions.
    for (int i = 0; i < 500 && stat((root / "started").c_str(), &st) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // While the command runs, the dispositions are the process's own and a signal reaches its handler.
    bool intKept = true, quitKept = true;
    // Twenty samples 10 ms apart, about 0.2 s in all, taken within the script's one-second sleep.
    for (int i = 0; i < 20; i++) {
        intKept = intKept && dispositionOf(SIGINT) == countInterrupt;
        quitKept = quitKept && dispositionOf(SIGQUIT) == oldQuit.sa_handler;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Sent while the command may still run; the process's handler must count it exactly once.
    kill(getpid(), SIGINT);
    runner.join();
    // Allows up to 100 × 5 ms for delivery, since the handler may run on another thread.
    for (int i = 0; i < 100 && interrupts == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(intKept);
    EXPECT_TRUE(quitKept);
    EXPECT_EQ(interrupts, 1);
    EXPECT_EQ(dispositionOf(SIGINT), countInterrupt);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    // Puts back the SIGINT action saved before the test, so later tests see the process's own.
    sigaction(SIGINT, &oldInt, nullptr);
}

TEST_F(HalTest, DetachedThreadRunsWithItsArgument)
{
    std::atomic<int> seen{0};
    pthread_t thread;
    // A lambda with no captures converts to the plain function pointer that halStartDetachedThread
    // takes.
    auto entry = [](void *argument) -> void * {
        *(std::atomic<int> *)argument = 7;
        return nullptr;
    };
    // The thread is never joined; the loop below polls up to 400 × 5 ms for the entry to store 7.
    ASSERT_EQ(halStartDetachedThread(entry, &seen, &thread), 0);
    for (int i = 0; i < 400 && seen == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(seen, 7);
}

} // namespace
