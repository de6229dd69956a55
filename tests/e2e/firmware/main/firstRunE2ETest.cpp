/*
 * The firmware part of scripts/run, as a newcomer meets it: every ERROR line
 * of the daemon's log is one the README lists among a card's first-boot lines
 * (the list is read from the README itself), and the run prints what the
 * README's description of it quotes.
 */

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../DaemonTestSupport.h"

using firmwareTest::readFile;

namespace {

const char FIRST_RUN_MARK[] = "<!-- first-run errors";

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/* The texts in backquotes of the README's list of first-run ERROR lines (from its mark to the next empty line). */
std::vector<std::string> listedErrors(const std::string &readme)
{
    std::vector<std::string> texts;
    bool inList = false;
    for (const std::string &line : linesOf(readme)) {
        if (!inList) {
            inList = line.find(FIRST_RUN_MARK) != std::string::npos;
            continue;
        }
        if (line.find_first_not_of(' ') == std::string::npos)
            break;
        for (size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open + 1)) {
            size_t close = line.find('`', open + 1);
            if (close == std::string::npos)
                break;
            texts.push_back(line.substr(open + 1, close - open - 1));
            open = close;
        }
    }
    return texts;
}

/* The lines the README's description of the firmware part quotes as the run's output (its first indented ``` block after the part's heading). */
std::vector<std::string> quotedOutput(const std::string &readme)
{
    std::vector<std::string> quoted;
    bool inPart = false, inBlock = false;
    for (const std::string &line : linesOf(readme)) {
        if (!inPart) {
            inPart = line.rfind("- **The firmware part**", 0) == 0;
            continue;
        }
        std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (trimmed.rfind("```", 0) == 0) {
            if (inBlock)
                break;
            inBlock = true;
            continue;
        }
        if (inBlock)
            quoted.push_back(line.substr(std::min<size_t>(2, line.size())));
    }
    return quoted;
}

TEST(FirmwareFirstRun, LogsOnlyTheErrorLinesTheReadmeListsAndPrintsWhatItQuotes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: scripts/run runs the daemon in private IPC and network namespaces as root only";
    std::string readme = readFile(std::string(KVR_SOURCE_DIR) + "/README.md");
    std::vector<std::string> listed = listedErrors(readme);
    ASSERT_FALSE(listed.empty()) << "README.md has no list of first-run ERROR lines after \"" << FIRST_RUN_MARK << "\"";
    std::vector<std::string> quoted = quotedOutput(readme);
    ASSERT_FALSE(quoted.empty()) << "README.md quotes nothing of the firmware part's output";

    TempDir dir;
    std::string work = dir / "run", output = dir / "output";
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KVR_RUN_BUILD", KVR_BINARY_DIR, 1);
        setenv("KVR_RUN_DIR", work.c_str(), 1);
        unsetenv("KVR_ROOT");
        if (chdir(KVR_SOURCE_DIR) != 0)
            _exit(126);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        setpgid(0, 0);
        execlp("bash", "bash", "scripts/run", "firmware", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    for (int waited = 0; waited < 180000; waited += 50) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        status = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (status == -1) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string printed = readFile(output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scripts/run firmware failed:\n" << printed;
    EXPECT_NE(printed.find("daemon exited with status 0"), std::string::npos) << printed;
    for (const std::string &line : quoted) {
        SCOPED_TRACE(line);
        EXPECT_NE(printed.find(line), std::string::npos) << printed;
    }

    std::string log = readFile(work + "/fw/kvr-firmware.log");
    ASSERT_NE(log.find("STARTING FIRMWARE"), std::string::npos) << log;
    const std::regex errorLine("\\] [0-9]{8} [0-9:.]+ ERROR ");
    size_t errors = 0;
    for (const std::string &line : linesOf(log)) {
        if (!std::regex_search(line, errorLine))
            continue;
        errors++;
        bool known = false;
        for (const std::string &text : listed)
            known = known || line.find(text) != std::string::npos;
        EXPECT_TRUE(known) << "an ERROR line the README does not list among the first-run lines:\n" << line;
    }
    /* a card that has never run logs its first-boot lines: the check above read some */
    EXPECT_GT(errors, 0u) << log;
    std::string stdoutText = readFile(work + "/fw/stdout");
    EXPECT_EQ(stdoutText.find("AddressSanitizer"), std::string::npos) << stdoutText;
    EXPECT_EQ(stdoutText.find("runtime error:"), std::string::npos) << stdoutText;
}

} // namespace
