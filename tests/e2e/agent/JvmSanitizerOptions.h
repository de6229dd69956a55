// The sanitizer's options for a process that runs a JVM: the JVM's own
// SIGSEGV handling (implicit null checks, safepoint polls) must stay its own,
// and what a JVM keeps until exit is no leak.
#ifndef KVR_TESTS_E2E_AGENT_JVMSANITIZEROPTIONS_H
#define KVR_TESTS_E2E_AGENT_JVMSANITIZEROPTIONS_H

#include <string>

namespace jvmtest {

constexpr const char *JVM_ASAN_OPTIONS =
    "handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:abort_on_error=1";

// "NAME=VALUE" for the sanitizer's options. The runtime splits its options at
// spaces, tabs, line ends, colons and commas, so a value that holds one of
// them (a path in a clone whose path has a space) is put in quotes, which the
// runtime takes off again. Empty when the value holds both kinds of quote and
// so cannot be given at all.
inline std::string sanitizerOption(const std::string &name, const std::string &value)
{
    if (value.find_first_of(" \t\r\n:,'\"") == std::string::npos)
        return name + "=" + value;
    char quote = value.find('"') == std::string::npos ? '"' : '\'';
    if (value.find(quote) != std::string::npos)
        return std::string();
    return name + "=" + quote + value + quote;
}

// The environment of a process that runs a JVM under the sanitizer's runtime
// (the tests' JVMs, a program started as they are): ASAN_OPTIONS and
// UBSAN_OPTIONS with every report going to files named REPORT.<pid>, frames
// as library+offset (a process that exits meanwhile ends any symbolizer).
// False, with `problem` set, when REPORT cannot be named to the runtime.
struct JvmSanitizerEnvironment {
    std::string asanOptions;
    std::string ubsanOptions;

    bool make(const std::string &report, std::string *problem)
    {
        std::string path = sanitizerOption("log_path", report);
        if (path.empty()) {
            *problem = "the sanitizer's options cannot name a report path that holds both kinds of quote: " + report;
            return false;
        }
        asanOptions = std::string(JVM_ASAN_OPTIONS) + ":symbolize=0:" + path;
        ubsanOptions = "print_stacktrace=1:halt_on_error=1:symbolize=0:" + path;
        return true;
    }
};

} // namespace jvmtest

#endif
