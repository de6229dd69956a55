/*
 * Runs the live sampler's periodic pass. doThreadStatusSampling, under the thread lock, asks the
 * VM for the state of each live, profiled thread and turns that state into a status with statusOf.
 * It stores the status on the thread and tallies the blocked, waiting, network-I/O and runnable
 * counts that addJavaSample later puts into a telemetry sample. On every statusPassPeriod-th pass
 * the statuses also go into each thread's history. While recording is on and collection method 3
 * is set, the same pass takes each eligible thread's stack and feeds it to that thread's
 * CallTreeSampler, which the samplers map keeps from pass to pass.
 */
#include "LiveSamplerSession.h"

#include <cstdint>
#include <vector>

#include "CallTreeSampler.h"
#include "CpuProfilingSession.h"
#include "ProfilingSession.h"
#include "Recorder.h"
#include "InternalMonitor.h"
#include "LiveThreadManager.h"
#include "SessionLock.h"
#include "VmInterface.h"

namespace {

// The history period in passes is this value divided by the interval. A 10 ms interval records on
// every 20th pass, and any interval above 200 ms records on every pass.
const int STATUS_HISTORY_MS = 200;

// The live, profiled threads of `cpu` whose state the VM can be asked, and
// their states (empty when the VM cannot tell).
void profiledThreadStates(CpuProfilingSession *cpu, std::vector<LiveThreadManager *> *threads, std::vector<int> *states)
{
    // threads and handles are filled in step, so entry i of the VM's answer belongs to threads[i].
    // A thread without a handle cannot be asked and is left out.
    std::vector<void *> handles;
    for (LiveThreadManager *t : cpu->getThreadManagers()) {
        if (t->getIsDead() || t->getIgnored() || t->threadHandle == nullptr)
            continue;
        threads->push_back(t);
        handles.push_back(t->threadHandle);
    }
    // A failed query, or an answer of the wrong length, empties states. Callers read an empty
    // states as "the VM could not tell", while threads still lists the candidates.
    if (threads->empty() || !cpu->getVm()->getThreadStates(handles, states) || states->size() != threads->size())
        states->clear();
}

} // namespace

// A state with both the runnable and waiting bits set gives STATUS_RUNNABLE, because the runnable
// bit is checked first. A state with none of the three bits gives 0, which callers treat as "keep
// the current status".
unsigned char LiveSamplerSession::statusOf(int state)
{
    if (state & STATE_RUNNABLE)
        return LiveThreadManager::STATUS_RUNNABLE;
    if (state & STATE_BLOCKED_ON_MONITOR_ENTER)
        return LiveThreadManager::STATUS_BLOCKED;
    if (state & STATE_WAITING)
        return LiveThreadManager::STATUS_WAITING;
    return 0;
}

// Intervals below 1 ms are raised to 1 both for intervalMs and inside the period division, so the
// division never divides by zero.
LiveSamplerSession::LiveSamplerSession(CpuProfilingSession *cpuSession, int interval)
    : SamplerSession(cpuSession->getProfilingSession()), cpu(cpuSession), intervalMs(interval < 1 ? 1 : interval), statusPassPeriod(STATUS_HISTORY_MS / (interval < 1 ? 1 : interval)),
      statusPassCounter(0), stopped(false), runnable(0), blocked(0), waiting(0), netIO(0)
{
    // An interval above 200 ms makes the quotient 0. The period is raised to 1 so that history is
    // then recorded on every pass.
    if (statusPassPeriod < 1)
        statusPassPeriod = 1;
}

LiveSamplerSession::~LiveSamplerSession() = default;

void LiveSamplerSession::setIntervalMs(int interval)
{
    if (interval < 1)
        interval = 1;
    // intervalMs and statusPassPeriod change together under the thread lock, so a pass never sees
    // a new interval with an old period. statusPassCounter is not reset: if it already exceeds a
    // smaller new period, the next pass's >= test wraps it to 0.
    SessionLock lock(cpu->getProfilingSession(), IM_THREAD);
    intervalMs.store(interval);
    statusPassPeriod = STATUS_HISTORY_MS / interval;
    if (statusPassPeriod < 1)
        statusPassPeriod = 1;
}

void LiveSamplerSession::doThreadStatusSampling(long long now, bool threadProfiling)
{
    SessionLock lock(cpu->getProfilingSession(), IM_THREAD);
    if (!stopped.load() && threadProfiling) {
        // Counts up to the period and records on the pass that wraps to 0.
        if (++statusPassCounter >= statusPassPeriod) {
            statusPassCounter = 0;
            // On the recording pass, each live, unignored thread's descriptor gets
            // ensureThreadStatusCapacity before recordThreadStatus is called with record set.
            for (LiveThreadManager *t : cpu->getThreadManagers()) {
                if (!t->getIsDead() && !t->getIgnored() && t->getThreadDesc() != nullptr)
                    t->getThreadDesc()->ensureThreadStatusCapacity();
            }
        }
        // record is true exactly on the passes whose counter just wrapped to 0. With a period of
        // 20, these are passes 20, 40, 60 and so on.
        recordThreadStatus(now, statusPassCounter == 0);
    }
    // Stacks are sampled only while they are recorded: for the CPU times, or
    // for the allocations' call stacks. While the recorder records, its hooks
    // move the threads through their calls: their trees are not sampled then.
    bool recorded = (cpu->isRecording() || cpu->getProfilingSession()->isAllocRecording()) && !Recorder::recordsNow();
    if (!stopped.load() && cpu->getSettings().collectionMethod == 3 && recorded) {
        // The first pass only sets the clock.
        long long interval = previousPass > 0 && cpu->isRecording() ? now - previousPass : 0;
        sampleCallTrees(now, interval);
    }
    // previousPass advances on every call, even when stopped or not sampling. The first sampled
    // pass after a pause is therefore charged only the time since the last call.
    previousPass = now;
}

void LiveSamplerSession::sampleCallTrees(long long now, long long interval)
{
    // After restart(), the thread of every kept sampler is reset and all samplers are dropped, so
    // every thread gets a new CallTreeSampler below.
    if (restarted) {
        restarted = false;
        for (auto &s : samplers)
            s.second->getThread()->reset();
        samplers.clear();
    }
    std::vector<LiveThreadManager *> threads;
    std::vector<void *> handles;
    for (LiveThreadManager *t : cpu->getThreadManagers()) {
        // Threads that receive method events are not stack-sampled. Because they never enter next,
        // any sampler they had is dropped at the swap.
        if (t->getIsDead() || t->getIgnored() || t->threadHandle == nullptr || t->getThreadDesc() == nullptr ||
            t->receivesMethodEvents())
            continue;
        threads.push_back(t);
        handles.push_back(t->threadHandle);
    }
    std::vector<std::vector<VmInterface::StackFrame>> stacks;
    std::vector<bool> ran;
    std::vector<int> states;
    // All three answers must be exactly as long as threads. Otherwise the pass is abandoned and
    // samplers stays as it was for the next pass.
    if (threads.empty() || !cpu->getVm()->getSampledThreadStacks(handles, &stacks, &ran, &states) || stacks.size() != threads.size() ||
        ran.size() != threads.size() || states.size() != threads.size())
        return;
    // The requests in progress, by method handle; an unknown handle names none.
    std::vector<void *> javaManagers;
    for (LiveThreadManager *t : threads)
        javaManagers.push_back(t->javaThreadManager);
    std::vector<std::vector<long long>> requestHandles;
    // If the request query fails, every thread gets an empty request list, so its stack is still
    // saved.
    if (!cpu->getVm()->getThreadRequests(javaManagers, &requestHandles) || requestHandles.size() != threads.size())
        requestHandles.assign(threads.size(), std::vector<long long>());
    // Samplers of threads that are gone go with the old map.
    std::unordered_map<LiveThreadManager *, std::unique_ptr<CallTreeSampler>> next;
    for (size_t i = 0; i < threads.size(); i++) {
        auto found = samplers.find(threads[i]);
        // A thread seen in the previous pass keeps its sampler, moved out of the old map; a thread
        // seen for the first time gets a new one.
        std::unique_ptr<CallTreeSampler> sampler = found != samplers.end()
                                                       ? std::move(found->second)
                                                       : std::unique_ptr<CallTreeSampler>(new CallTreeSampler(threads[i], cpu->getVm()));
        // The sample counts by the state the thread was in when its stack
        // was taken, also while the status pass does not run.
        unsigned char status = statusOf(states[i]);
        if (status != 0)
            threads[i]->setThreadStatus(status, now, false, false);
        // A thread with an empty stack keeps its sampler in next but adds no data.
        if (!stacks[i].empty()) {
            std::vector<MethodDesc *> requests;
            for (long long h : requestHandles[i]) {
                // Only handles in 1..INT32_MAX are looked up, so the cast cannot wrap. For
                // example, a handle of 0 or of 2^31 is skipped, as is any handle the table does
                // not know.
                MethodDesc *m = h > 0 && h <= INT32_MAX ? cpu->getMethodHandles().lookup(static_cast<int32_t>(h)) : nullptr;
                if (m != nullptr)
                    requests.push_back(m);
            }
            sampler->setData(stacks[i]);
            sampler->saveData(now, interval, ran[i], requests);
        }
        next[threads[i]] = std::move(sampler);
    }
    samplers.swap(next);
}

void LiveSamplerSession::recordStartingStatuses(CpuProfilingSession *cpu)
{
    SessionLock lock(cpu->getProfilingSession(), IM_THREAD);
    std::vector<LiveThreadManager *> threads;
    std::vector<int> states;
    profiledThreadStates(cpu, &threads, &states);
    // One timestamp serves every thread, so all their waiting and blocked times count from the
    // same instant.
    long long now = cpu->getVm()->getUsec();
    // states is either empty, in which case no status changes, or exactly as long as threads.
    for (size_t i = 0; i < states.size(); i++) {
        unsigned char status = statusOf(states[i]);
        if (status != 0)
            threads[i]->setStartingStatus(status, now);
    }
}

void LiveSamplerSession::recordThreadStatus(long long now, bool record)
{
    std::vector<LiveThreadManager *> threads;
    std::vector<int> states;
    profiledThreadStates(cpu, &threads, &states);
    bool sampled = !states.empty();
    int counts[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < threads.size(); i++) {
        LiveThreadManager *t = threads[i];
        // If the VM gave no answer, or the state has none of the three bits, the thread's current
        // status is set again. Its history still gets an entry on a recording pass.
        unsigned char status = sampled ? statusOf(states[i]) : 0;
        if (status == 0)
            status = t->getThreadStatus();
        t->setThreadStatus(status, now, record, false);
        // Counting follows the displayed status, which may differ from the status just set.
        // Anything other than blocked, waiting or network I/O counts as runnable.
        switch (t->getDisplayThreadStatus()) {
        case LiveThreadManager::STATUS_BLOCKED:
            counts[0]++;
            break;
        case LiveThreadManager::STATUS_WAITING:
            counts[1]++;
            break;
        case LiveThreadManager::STATUS_NET_IO:
            counts[3]++;
            break;
        default:
            counts[2]++;
            break;
        }
    }
    blocked = counts[0];
    waiting = counts[1];
    runnable = counts[2];
    netIO = counts[3];
    // The runnable count also becomes the CPU session's number of active threads.
    cpu->setNumActiveThreads(runnable);
}

void LiveSamplerSession::addJavaSample(long long now, const VmCounts &vm, long long memory1, long long memory2,
                                       const int32_t *custom, int count)
{
    // Every standard series is filled in Series order. The four thread counts are those left by
    // the most recent recordThreadStatus.
    int32_t values[STANDARD_SERIES];
    values[UNFILTERED_CLASSES] = vm.unfilteredClasses;
    values[FILTERED_CLASSES] = vm.filteredClasses;
    values[LIVE_OBJECTS] = vm.liveObjects;
    values[LIVE_ARRAYS] = vm.liveArrays;
    // toKb truncates toward zero: 1536 bytes gives 1, and -1536 gives -1.
    values[MEMORY_1_KB] = toKb(memory1);
    values[MEMORY_2_KB] = toKb(memory2);
    values[RUNNABLE_THREADS] = runnable;
    values[WAITING_THREADS] = waiting;
    values[BLOCKED_THREADS] = blocked;
    values[NET_IO_THREADS] = netIO;
    values[FREED_OBJECTS] = vm.freedObjects;
    values[CREATED_OBJECTS] = vm.createdObjects;
    addSample(now, values, custom, count);
}
