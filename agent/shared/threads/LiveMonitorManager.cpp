/*
 * Builds a MonitorManager from the monitor's pointer, taking a fresh display id unless one is
 * given. The wait and contended-enter handlers fill the thread's entry, unless the monitor is the
 * agent's own. endEvent adds the entry's duration to the monitor's shared time values and passes
 * the entry to the session.
 */
#include "LiveMonitorManager.h"

#include "MonitorEntry.h"
#include "ThreadRecordingSession.h"

uint32_t LiveMonitorManager::s_lastDisplayId = 0;

LiveMonitorManager::LiveMonitorManager(bool isRaw, void *id, ThreadRecordingSession *owner, ClassData *monitorClass)
    : LiveMonitorManager(isRaw, id, owner, monitorClass, ++s_lastDisplayId)
{
}

LiveMonitorManager::LiveMonitorManager(bool isRaw, void *id, ThreadRecordingSession *owner, ClassData *monitorClass, uint32_t display)
    : MonitorManager(isRaw, static_cast<long long>(reinterpret_cast<intptr_t>(id)), display, monitorClass), session(owner),
      myMonitor(isRaw && owner != nullptr && owner->isAgentMonitor(id))
{
}

bool LiveMonitorManager::handleMonitorContendedEnter(MonitorEntry *entry, ThreadManager *thread, CallStackTree *node, long long time,
                                                     ThreadManager *owner, CallStackTree *ownerNode)
{
    if (myMonitor)
        return false;
    // A blocked entry names the owning thread and its node; a wait passes null for both.
    entry->update(MonitorEntry::TYPE_BLOCKED, time, raw, displayId, classData, thread, node, owner, ownerNode, 0);
    return true;
}

bool LiveMonitorManager::handleMonitorWait(MonitorEntry *entry, ThreadManager *thread, CallStackTree *node, long long time)
{
    if (myMonitor)
        return false;
    entry->update(MonitorEntry::TYPE_WAITING, time, raw, displayId, classData, thread, node, nullptr, nullptr, 0);
    return true;
}

void LiveMonitorManager::endEvent(MonitorEntry *entry, long long now, bool blocked)
{
    entry->updateCurrentTime(now);
    // A negative duration counts as 0, so it never lowers the monitor's totals.
    long long duration = entry->getDuration() < 0 ? 0 : entry->getDuration();
    // Other threads end their events on this monitor at the same time.
    if (blocked)
        timeValues.addBlockingEventShared(duration, 1);
    else
        timeValues.addWaitingEventShared(duration, 1);
    if (session != nullptr)
        session->addMonitorEntry(entry);
}
