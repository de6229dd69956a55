// CpuProfilingSession: method statistics (switching, recording at exits
// and the statistics reply).
#include "CpuProfilingSession.h"

#include "ClassProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "InternalMonitor.h"
#include "LiveThreadManager.h"
#include "MessageUtil.h"
#include "MethodDesc.h"
#include "SessionLock.h"

bool CpuProfilingSession::setRecordMethodStatistics(bool record)
{
    // Only collection method 1 may switch recording on; a failed request returns false before any
    // lock is taken or state changes, while switching off is always accepted.
    if (record && settings.collectionMethod != 1) {
        MessageUtil::message("ERROR: Method statistics can only be recorded with dynamic instrumentation");
        return false;
    }
    bool switchCpuOn = false;
    {
        SessionLock lock(session, IM_THREAD | IM_CLASS);
        // The first switch-on after start-up or after dropMethodStatistics frees every leftover
        // record, including any added by an exit that was still running during the drop.
        if (record && !methodStatisticsInitialized) {
            for (auto &stats : methodStatistics)
                delete stats.second;
            methodStatistics.clear();
            methodStatisticsInitialized = true;
        }
        // The flag is raised only on an on-to-off transition, not when recording was already off.
        if (!record && isRecordMethodStatistics())
            newMethodStatistics = true;
        for (LiveThreadManager *t : threadManagers)
            t->setStatisticsRecord(record);
        statisticsRecording.store(record, std::memory_order_relaxed);
        // Statistics need CPU recording, so it is started when it is off; the call is made only
        // after the session lock is released.
        switchCpuOn = record && !isRecording();
    }
    if (switchCpuOn)
        setCpuRecord(true, false);
    return true;
}

void CpuProfilingSession::dropMethodStatistics()
{
    // Recording stops first, so that exits reaching recordMethodStatistics see it off before the
    // records are freed.
    setRecordMethodStatistics(false);
    SessionLock lock(session, IM_THREAD | IM_CLASS);
    for (auto &stats : methodStatistics)
        delete stats.second;
    methodStatistics.clear();
    // An exit still in flight may add a record after this; the next
    // switch-on clears again.
    methodStatisticsInitialized = false;
    newMethodStatistics = false;
}

void CpuProfilingSession::recordMethodStatistics(MethodDesc *method, const MethodStats::StackEntry &invocation)
{
    if (method == nullptr || method->getIsFiltered(false, false))
        return;
    // Threads of one method share its record: updates are serialised.
    SessionLock lock(session, IM_THREAD);
    // The map owns its records: operator[] inserts an empty entry, and the record is allocated on
    // the method's first recorded exit.
    MethodStats *&stats = methodStatistics[method];
    if (stats == nullptr)
        stats = new MethodStats();
    stats->recordMethodExit(invocation);
}

const MethodStats *CpuProfilingSession::getMethodStatistics(const MethodDesc *method)
{
    SessionLock lock(session, IM_THREAD);
    auto found = methodStatistics.find(method);
    // Methods with no recorded exit give nullptr.
    return found != methodStatistics.end() ? found->second : nullptr;
}

void CpuProfilingSession::setMethodStatistics(const MethodDesc *method, MethodStats *stats)
{
    SessionLock lock(session, IM_THREAD);
    MethodStats *&kept = methodStatistics[method];
    // The map takes ownership of stats; passing the record already stored leaves it alive rather
    // than deleting it.
    if (kept != stats)
        delete kept;
    kept = stats;
}

void CpuProfilingSession::handleCmdSetRecordMethodStatistics(DataReader *reader)
{
    // A failed read skips the switch entirely instead of acting on the default 0.
    bool on = reader->readByte(0) != 0;
    if (!reader->getError())
        setRecordMethodStatistics(on);
}

void CpuProfilingSession::handleCmdGetMethodStatistics(DataWriter *writer, ClassProfilingSession *classes)
{
    // Recording is switched off first, so records are not updated while the reply is written.
    setRecordMethodStatistics(false);
    std::vector<MethodDesc *> methods = classes->getMethods();
    {
        SessionLock lock(session, IM_THREAD | IM_CLASS);
        for (MethodDesc *m : methods) {
            auto found = methodStatistics.find(m);
            if (found == methodStatistics.end())
                continue;
            writer->writeByte(1);
            writer->writeID(m);
            found->second->write(writer);
        }
    }
    writer->writeByte(0);
    classes->writeMethodDescriptions(writer, true);
    classes->writeClassDescriptions(writer, true);
}
