#ifndef AGENT_NOSESSIONREPORT_H
#define AGENT_NOSESSIONREPORT_H

#include <atomic>

// Natives of the agent's Java classes called in a VM where the agent was
// loaded without a live session (System.load without -agentpath) say so and
// do nothing: each group of natives once per process.
class NoSessionReport {
public:
    // The groups of natives that say it, each on its own: the agent's
    // services, the telemetry, the controller's CPU and its allocation
    // recording.
    enum Group { AGENT, TELEMETRY, CPU_CONTROLLER, ALLOC_CONTROLLER, GROUPS };

    NoSessionReport();
    // Says so unless `group` did before. Any thread.
    void report(Group group);

private:
    std::atomic<bool> told[GROUPS];
};

#endif
