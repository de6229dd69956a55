#ifndef KVR_TOOLS_FRONTEND_MONITORVIEW_H
#define KVR_TOOLS_FRONTEND_MONITORVIEW_H

#include <cstdint>
#include <string>
#include <vector>

#include "ThreadView.h"

class Registry;

// One monitor event: a thread blocked on entering a monitor, or waiting on
// one (Object.wait, a sleep, a park).
struct MonitorEvent {
    static constexpr uint8_t BLOCKED = 1;
    static constexpr uint8_t WAITING = 2;
    uint8_t type = 0;
    int64_t start = 0; // the agent's clock, microseconds
    bool raw = false;  // one of the VM's raw monitors, not a Java object
    uint32_t displayId = 0;
    uint64_t classId = 0; // the monitor's class, 0 when unknown
    uint32_t duration = 0; // microseconds (so far, for one in progress)
    uint64_t thread = 0;
    uint64_t owner = 0;                  // the thread that held the monitor, 0 when unknown
    std::vector<uint64_t> threadStack;   // the thread's methods, innermost first
    std::vector<uint64_t> ownerStack;    // the owner's methods, innermost first
};

// The reply of command 35: the events finished since the last time, those in
// progress, the thresholds, then the threads (command 11).
struct MonitorEventsReply {
    std::vector<MonitorEvent> finished;
    std::vector<MonitorEvent> current;
    uint32_t blockedThreshold = 0; // microseconds
    uint32_t waitingThreshold = 0;
    int64_t time = 0;
    std::vector<ThreadInfo> threads;
};

// One row of command 37: a monitor class, a monitor or a thread, with its
// blocked, waiting and network I/O counts and times.
struct MonitorUsageRow {
    std::string name;
    uint32_t blockedCount = 0;
    int64_t blockedTime = 0; // microseconds
    uint32_t waitingCount = 0;
    int64_t waitingTime = 0;
    uint32_t netIoCount = 0;
    int64_t netIoTime = 0;
};

// Requests, replies and tables of the monitor views: 35 (the monitor events)
// and 37 (the monitor usage, summed per class, monitor or thread).
class MonitorView {
public:
    static constexpr uint32_t BY_MONITORS = 1;
    static constexpr uint32_t BY_THREADS = 2;
    static constexpr uint32_t BY_CLASSES = 3;

    // What the agent said of its monitor recording switch (its VM state);
    // a view with nothing to show says what that means.
    enum Recording { RECORDING_UNKNOWN, RECORDING_OFF, RECORDING_ON };

    // Command 37: U4 grouping.
    static std::vector<uint8_t> usageRequest(uint32_t grouping);
    // The reply of command 35; the descriptions it carries go to `registry`.
    // False on a malformed body.
    static bool readEventsReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, MonitorEventsReply *out);
    // The reply of command 36: the events in progress, the time and the
    // threads (`out` has no finished events and no thresholds).
    static bool readCurrentReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, MonitorEventsReply *out);
    // The reply of command 37; the class descriptions go to `registry`. False on a malformed body.
    static bool readUsageReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, std::vector<MonitorUsageRow> *out);
    // One row per event, the finished first, each with its start (milliseconds
    // since `vmStart`, microseconds of the agent's clock), kind, duration,
    // monitor, thread, owner and the thread's innermost method; without
    // events, a line by `recording`.
    static std::string formatEvents(const MonitorEventsReply &reply, const Registry &registry, int64_t vmStart, Recording recording);
    // One row per entry that blocked or waited, the longest blocked first,
    // with counts and times; then how many never did; without any, a line
    // by `recording`.
    static std::string formatUsage(const std::vector<MonitorUsageRow> &rows, uint32_t grouping, Recording recording);
};

#endif
