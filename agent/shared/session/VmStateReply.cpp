/*
 * Writes the reply to the front end's state poll in one fixed order (mode word, switch bytes, the
 * two caller-written blocks, clocks, unsent class descriptions) and decides whether a waiting
 * dying VM may exit. The wall-clock second is kept through the caller's pointer, and a
 * process-wide flag logs the kept-alive notice once.
 */
#include "VmStateReply.h"

#include <atomic>
#include <ctime>

#include "ClassProfilingSession.h"
#include "Counter.h"
#include "DataWriter.h"
#include "MessageUtil.h"
#include "SessionConfig.h"

bool VmStateReply::write(DataWriter *writer, bool dyingVmWaits, const Switches &on, ClassProfilingSession &classes,
                         const SessionConfig *config, long long *wallClock, const std::function<void(DataWriter *)> &writeProbes,
                         const std::function<void(DataWriter *)> &writeAutoTuned)
{
    writer->writeU4(dyingVmWaits ? 2 : 1);
    // The switches, then the change flags (each cleared by the one that read it).
    const bool state[] = {
        on.cpuRecording,
        on.allocRecording,
        on.monitorProfiling,
        on.methodStatistics,
        on.triggers,
        on.newCallTracerData,
        on.newMethodStatistics,
        on.newThreadDumps,
        on.newHeapDump,
        on.newCpuData,
        on.cpuDataReset,
        on.newAllocData,
        on.newMonitorData,
    };
    // The byte order is the array order, so inserting a switch shifts every later byte.
    for (bool set : state)
        writer->writeByte(set ? 1 : 0);

    writeProbes(writer);
    writeAutoTuned(writer);

    writer->writeJLong(Counter::getUsec());
    // Zero means not set yet: the first reply fixes the second from time() and every later reply
    // repeats it.
    if (*wallClock == 0)
        *wallClock = static_cast<long long>(time(nullptr));
    writer->writeJLong(*wallClock);
    classes.writeUnsentDescriptionsUnlessBusy(writer);

    if (!dyingVmWaits)
        return false;
    // With no configuration, or one that does not keep the VM, the waiting VM is released.
    if (config == nullptr || !config->vmCannotExit)
        return true;
    // exchange returns the old value, so only the first call on any thread logs.
    static std::atomic<bool> keptAlive(false);
    if (!keptAlive.exchange(true))
        MessageUtil::message("Keeping VM alive until frontend disconnects.");
    return false;
}
