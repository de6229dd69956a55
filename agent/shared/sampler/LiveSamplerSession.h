#ifndef AGENT_LIVESAMPLERSESSION_H
#define AGENT_LIVESAMPLERSESSION_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "SamplerSession.h"

class CallTreeSampler;
class CpuProfilingSession;
class LiveThreadManager;

// The sampler's thread-status pass: every interval it asks the VM for the
// state of each profiled thread, makes it the thread's current status,
// counts the threads per status (the runnable count gives the CPU shares of
// thread CPU time) and, about every 200 ms, appends the displayed status to
// each thread's status history. A pass holds the thread lock. The Java
// side's telemetry tick adds one sample with the counts of the last pass.
class LiveSamplerSession : public SamplerSession {
public:
    // Thread states of the VM.
    static constexpr int STATE_RUNNABLE = 0x4;
    static constexpr int STATE_BLOCKED_ON_MONITOR_ENTER = 0x400;
    static constexpr int STATE_WAITING = 0x80;
    // The thread status (runnable, blocked, waiting) of the VM's state
    // bits, tested in this order; 0 for none of them.
    static unsigned char statusOf(int state);

    LiveSamplerSession(CpuProfilingSession *cpu, int intervalMs);
    ~LiveSamplerSession() override;

    // One pass at `now`. Nothing after stop(); no statuses recorded while
    // thread profiling is off; stacks sampled (collection method 3) only
    // while CPU or allocation recording is on.
    void doThreadStatusSampling(long long now, bool threadProfiling);
    // With the sampling collection method and CPU recording on: the stack
    // of every live, profiled thread goes into its call tree, `interval`
    // microseconds on its innermost node, counted by the state the VM gave
    // with the stack, which becomes the thread's status (runnable, blocked
    // or waiting; no history entry). The pass is taken at `now`. Call under
    // the thread monitor.
    void sampleCallTrees(long long now, long long interval);
    // The next pass starts the sampled trees afresh.
    void restart() { restarted = true; }
    // Sets the status of every live, profiled thread at `now` and counts it;
    // with `record` the displayed status goes into its history.
    void recordThreadStatus(long long now, bool record);
    // Thread profiling of `cpu`'s threads begins (monitor recording is off):
    // under the thread lock every live, profiled thread takes the state the
    // VM tells as its starting status, and time waiting or blocked counts
    // from now on (LiveThreadManager::setStartingStatus). A thread whose
    // state the VM cannot tell keeps its status.
    static void recordStartingStatuses(CpuProfilingSession *cpu);
    // Ends the sampler after its current pass.
    void stop() { stopped.store(true); }
    bool isStopped() const { return stopped.load(); }
    int getIntervalMs() const { return intervalMs.load(); }
    // A new interval, from the next wait on (a new session's sampling
    // interval). Takes the thread lock.
    void setIntervalMs(int interval);

    // What the VM side counts for one telemetry sample.
    struct VmCounts {
        int32_t unfilteredClasses = 0;
        int32_t filteredClasses = 0;
        int32_t liveObjects = 0;
        int32_t liveArrays = 0;
        int32_t freedObjects = 0;
        int32_t createdObjects = 0;
    };
    // One tick of the Java side at `now`: the VM counts, the two memory
    // values in bytes (kept in KB, rounded toward zero), the thread counts
    // of the last pass and `count` custom values.
    void addJavaSample(long long now, const VmCounts &vm, long long memory1, long long memory2, const int32_t *custom,
                       int count);

    // The counts of the last pass.
    int getNumActiveThreads() const { return runnable; }
    int getBlockedThreads() const { return blocked; }
    int getWaitingThreads() const { return waiting; }
    int getNetIOThreads() const { return netIO; }

private:
    CpuProfilingSession *cpu;
    // Read by the sampler thread between passes without a lock.
    std::atomic<int> intervalMs;
    // The history is recorded on every statusPassPeriod-th pass (200 ms).
    int statusPassPeriod;
    int statusPassCounter;
    std::atomic<bool> stopped;
    // Sampled trees: the previous pass's sampler of each thread.
    std::unordered_map<LiveThreadManager *, std::unique_ptr<CallTreeSampler>> samplers;
    bool restarted = false;
    long long previousPass = 0;
    int runnable;
    int blocked;
    int waiting;
    int netIO;
};

#endif
