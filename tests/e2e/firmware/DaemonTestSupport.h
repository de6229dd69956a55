#ifndef KVR_TESTS_DAEMONTESTSUPPORT_H
#define KVR_TESTS_DAEMONTESTSUPPORT_H

/*
 * What the end-to-end daemon tests share: a card root with a log4crc in a
 * temporary directory, the real kvr-firmware started on it, waits for its log
 * lines, its stop and its exit, the probe words of an input in the card's shared
 * memory, and the QVS peer command line.
 */

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../../firmware/main/FirmwareTestSupport.h"

namespace firmwareTest {

/*
 * Whether thread `tid` of the daemon is blocked in a sleep (nanosleep or
 * clock_nanosleep), per the system call the kernel shows it in: there it is
 * in no log line and keeps no lock.
 */
inline bool threadSleeps(pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
    long call = -1;
    return (in >> call) && (call == SYS_nanosleep || call == SYS_clock_nanosleep);
}

inline const std::string &firmwarePath()
{
    static const std::string path = std::string(KVR_BINARY_DIR) + "/bin/kvr-firmware";
    return path;
}

inline const std::string &qvsPeerPath()
{
    static const std::string path = std::string(KVR_BINARY_DIR) + "/bin/qvspeer";
    return path;
}

/*
 * The card root under `dir` ("root/..." down to "root/usr/local/q7/firmware",
 * plus `extra` directories) and "log4c/log4crc" sending every category to `logFile`
 * through the reentrant "basic_r" layout (the daemon logs from several threads).
 */
inline void makeCardRoot(const TempDir &dir, const std::string &logFile,
                         std::initializer_list<const char *> extra = {})
{
    std::vector<const char *> dirs = {"root"};
    dirs.insert(dirs.end(), extra.begin(), extra.end());
    for (const char *d : {"root/var", "root/var/run", "root/usr", "root/usr/local", "root/usr/local/q7",
                          "root/usr/local/q7/firmware", "log4c"})
        dirs.push_back(d);
    for (const char *d : dirs)
        mkdir((dir / d).c_str(), 0755);
    writeLog4crc(dir / "log4c", logFile);
}

/* "configuration.xml" of the card root enabling `services`, in this order. */
inline void writeConfiguration(const TempDir &dir, std::initializer_list<const char *> services)
{
    std::ofstream out(dir / "root/usr/local/q7/firmware/configuration.xml");
    out << "<configuration><version>1.0</version><service>";
    for (const char *service : services)
        out << "<name>" << service << "</name><enable>1</enable>";
    out << "</service></configuration>\n";
}

/*
 * Starts kvr-firmware with `arguments` on the card root of `dir` ("root", or
 * `root` when given), in `dir`; its output goes to "stdout" (and its errors to
 * "stderr" when `splitStderr`, else to "stdout" too). With `sigintIgnored` it
 * inherits SIGINT ignored, as from a background shell or an init script. The
 * child's pid.
 */
inline pid_t startDaemon(const TempDir &dir, const std::vector<std::string> &arguments, bool splitStderr = false,
                         bool sigintIgnored = false, const std::string &root = std::string())
{
    pid_t pid = fork();
    if (pid == 0) {
        if (sigintIgnored)
            signal(SIGINT, SIG_IGN);
        setenv("KVR_ROOT", (root.empty() ? dir / "root" : root).c_str(), 1);
        unsetenv("SHM_HEADER_FULLPATHNAME");
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = splitStderr ? open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : out;
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        argv.push_back((char *)firmwarePath().c_str());
        for (const std::string &a : arguments)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(firmwarePath().c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

/* The usual start: card emulator, log configuration of `dir`, no start-up delay. */
inline pid_t startEmulatedDaemon(const TempDir &dir)
{
    return startDaemon(dir, {"-e", "-l", dir / "log4c", "-d", "0"});
}

/*
 * The same, with the frame-controller link on the network (its debug server) and no time
 * requests of its own; the test's environment is left as it was.
 */
inline pid_t startEmulatedDaemonOnNetwork(const TempDir &dir)
{
    setenv("USE_NETWORK", "1", 1);
    setenv("DISABLE_TIME_UPDATE", "true", 1);
    pid_t pid = startEmulatedDaemon(dir);
    unsetenv("USE_NETWORK");
    unsetenv("DISABLE_TIME_UPDATE");
    return pid;
}

/*
 * Runs `start` (one of the starts above) with AddressSanitizer's quarantine of
 * freed memory cut to `megabytes` (and each thread's share of it to 64 kB, none
 * with 0) for the daemon it starts; the test's environment is left as it was,
 * and a build without the sanitizer just calls `start`. The quarantine keeps
 * freed blocks from reuse for a while to catch uses after free, up to 256 MB
 * by default: a daemon that frees all it allocates grows by that much in the
 * sanitizer build alone, so a test that watches the daemon's resident memory
 * starts it so.
 */
template <typename Start>
pid_t withAsanQuarantine(int megabytes, Start start)
{
#if defined(__SANITIZE_ADDRESS__)
    const char *inherited = getenv("ASAN_OPTIONS");
    std::string before = inherited ? inherited : "";
    std::string small = "quarantine_size_mb=" + std::to_string(megabytes) +
                        ":thread_local_quarantine_size_kb=" + std::to_string(megabytes == 0 ? 0 : 64);
    setenv("ASAN_OPTIONS", (before.empty() ? small : before + ":" + small).c_str(), 1);
    pid_t pid = start();
    if (inherited)
        setenv("ASAN_OPTIONS", before.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    return pid;
#else
    (void)megabytes;
    return start();
#endif
}

/* Kills the daemon at once and reaps it. */
inline void killDaemon(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

/*
 * Stops the daemon with SIGINT, as its user does, and reaps it: its wait status, or -1 when it did
 * not end within `milliseconds` (it is killed then).
 */
inline int interruptDaemon(pid_t &pid, int milliseconds)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGINT);
    for (int waited = 0; waited < milliseconds; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    killDaemon(pid);
    return -1;
}

/*
 * Waits for the child's exit and reaps it (`pid` becomes -1 then): its exit status, 128 + the
 * signal that ended it, or -1 when it did not end within `milliseconds` (it runs on then).
 */
inline int waitExit(pid_t &pid, int milliseconds)
{
    if (pid <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/*
 * Asks the daemon to stop (SIGTERM), kills it after 4 s, and checks that a
 * sanitizer build reported nothing into its output.
 */
inline void stopDaemon(const TempDir &dir, pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 400 && waitpid(pid, nullptr, WNOHANG) != pid; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    killDaemon(pid);
    std::string out = readFile(dir / "stdout");
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
}

/*
 * The number logged after `prefix` on the last complete line of `text` that holds it;
 * -1 when there is none. A line the daemon is still writing is left out: a read can
 * catch it half written, its number cut short.
 */
inline long lastLoggedNumber(const std::string &text, const std::string &prefix)
{
    size_t end = text.rfind('\n');
    size_t at = end == std::string::npos ? std::string::npos : text.rfind(prefix, end);
    return at == std::string::npos ? -1 : strtol(text.c_str() + at + prefix.size(), nullptr, 10);
}

/* How many times `needle` stands in the file `log`. */
inline size_t logCount(const std::string &log, const std::string &needle)
{
    std::string text = readFile(log);
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        found++;
    return found;
}

/*
 * Waits until `needle` stands `count` times in the file `log`; false once `milliseconds` have
 * passed on the clock (reading a long log takes a while, so passes are not counted).
 */
inline bool waitForLogIn(const std::string &log, const std::string &needle, size_t count, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        std::string text = readFile(log);
        size_t found = 0;
        for (size_t at = text.find(needle); at != std::string::npos && found < count; at = text.find(needle, at + 1))
            found++;
        if (found >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/* `text` as one word of a shell command, whatever it holds (a path with a space). */
inline std::string shellWord(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

/* Runs the qvspeer command line with `arguments`, its output into `outFile` (appended or not); system()'s result. */
inline int runQvsPeer(const std::string &arguments, const std::string &outFile, bool append)
{
    return system((shellWord(qvsPeerPath()) + " " + arguments + (append ? " >> " : " > ") + shellWord(outFile) + " 2>&1")
                      .c_str());
}

/*
 * Sets input `input`'s probe words in the card's block of the shared memory (slot 0) as the
 * ethernet prober writes them: the input is present, with the format `format`.
 */
inline void setInputFormat(int input, uint8_t format)
{
    enum { SHARED_MEMORY_KEY = 5680, INPUT_BASE = 2176, INPUT_STRIDE = 388 };
    int id = shmget(SHARED_MEMORY_KEY, 0, 0);
    ASSERT_GE(id, 0) << strerror(errno);
    uint8_t *block = (uint8_t *)shmat(id, nullptr, 0);
    ASSERT_NE(block, (uint8_t *)-1) << strerror(errno);
    uint8_t *words = block + INPUT_BASE + INPUT_STRIDE * input;
    words[1] |= 1;
    words[4] = format;
    words[5] = (uint8_t)input;
    shmdt(block);
}

} // namespace firmwareTest

#endif
