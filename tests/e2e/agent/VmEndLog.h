// What a JVM's own log says of its end, by the VM's clock, for the tests that
// time what tiagent adds to it: the VM logs its end into a file with the
// option vmEndLogOption gives, and readVmEnd reads the file. Timed inside the
// VM, these spans hold none of what the machine's load adds around them (the
// process's start, its exit after the VM's last word).
#ifndef KVR_TESTS_E2E_AGENT_VMENDLOG_H
#define KVR_TESTS_E2E_AGENT_VMENDLOG_H

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "JvmProcess.h"

namespace jvmtest {

// What the VM's own log says of its end, in milliseconds by the VM's clock;
// -1 where a line it needs is missing.
struct VmEnd {
    // From the final safepoint to the audit that follows the VM's wait for
    // the threads that run native code: a thread still there holds the end
    // for up to 300 ms (in steps of 10 ms), one that has left it not at all.
    long nativeWait = -1;
    // From the heap's summary, printed just before the death event, to the
    // final safepoint: the death event's callbacks (the agent's end), the
    // agents' shutdown and the last thread's exit.
    long endWork = -1;
};

// The options that make the VM log what VmEnd reads, into `file` (relative to
// its working directory, so that no character of a path can upset the option).
inline std::string vmEndLogOption(const std::string &file)
{
    return "-Xlog:gc+exit*=info,safepoint=debug,monitorinflation=info:file=" + file + ":uptime,tags";
}

inline VmEnd readVmEnd(const std::string &log)
{
    std::vector<std::string> all = lines(log);
    auto at = [](const std::string &line) { return static_cast<long>(std::lround(std::strtod(line.c_str() + 1, nullptr) * 1000)); };
    VmEnd end;
    size_t audit = all.size();
    for (size_t i = 0; i < all.size() && audit == all.size(); i++) {
        if (all[i].find("[monitorinflation") != std::string::npos && all[i].find("Starting the final audit.") != std::string::npos)
            audit = i;
    }
    size_t safepoint = audit;
    while (safepoint-- > 0 && all[safepoint].find("Safepoint synchronization initiated") == std::string::npos) {
    }
    if (audit == all.size() || safepoint >= audit)
        return end;
    end.nativeWait = at(all[audit]) - at(all[safepoint]);
    size_t heap = safepoint;
    // gc+heap+exit up to JDK 17, gc+exit later
    while (heap-- > 0 && all[heap].find("[gc,heap,exit") == std::string::npos && all[heap].find("[gc,exit") == std::string::npos) {
    }
    if (heap < safepoint)
        end.endWork = at(all[safepoint]) - at(all[heap]);
    return end;
}

} // namespace jvmtest

#endif
