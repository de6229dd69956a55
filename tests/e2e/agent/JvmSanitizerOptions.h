// The sanitizer's options for a process that runs a JVM: the JVM's own
// SIGSEGV handling (implicit null checks, safepoint polls) must stay its own,
// and what a JVM keeps until exit is no leak.
#ifndef KVR_TESTS_E2E_AGENT_JVMSANITIZEROPTIONS_H
#define KVR_TESTS_E2E_AGENT_JVMSANITIZEROPTIONS_H

namespace jvmtest {

constexpr const char *JVM_ASAN_OPTIONS =
    "handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:abort_on_error=1";

} // namespace jvmtest

#endif
