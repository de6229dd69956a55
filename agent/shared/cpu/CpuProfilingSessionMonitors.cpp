// CpuProfilingSession: monitor profiling (records of monitors, finished
// and current monitor events, and the monitor views).
#include "CpuProfilingSession.h"

#include <map>
#include <string>

#include "ClassData.h"
#include "ClassProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "InternalMonitor.h"
#include "LiveMonitorManager.h"
#include "LiveThreadManager.h"
#include "MonitorEntry.h"
#include "MonitorTimeValues.h"
#include "SessionLock.h"
#include "VmInterface.h"

namespace {

// At and above this threshold a kind of monitor event is not recorded.
const long long THRESHOLD_OFF = 2000000000LL;

// The thresholds arrive unsigned; anything at or above "off" stays off
// instead of wrapping to a negative number that would record everything.
long long clampThreshold(uint32_t threshold)
{
    // Compares in 64 bits so the unsigned value cannot wrap: 3000000000 becomes 2000000000 (off),
    // while 500 stays 500.
    return threshold >= THRESHOLD_OFF ? THRESHOLD_OFF : static_cast<long long>(threshold);
}

long long monitorKey(void *monitorId)
{
    // The monitor pointer's address becomes a signed integer key for rawMonitors and javaMonitors;
    // a null id gives key 0.
    return static_cast<long long>(reinterpret_cast<intptr_t>(monitorId));
}

// Maps a monitor key to its record. rawMonitors and javaMonitors are both of this type, and a
// record that is set aside stays reachable through goneMonitors.
typedef std::unordered_map<long long, LiveMonitorManager *> MonitorMap;

// Under the thread lock: a Java monitor whose object went is kept among
// `gone`; its id (0 from now on) names no object any more.
void setAside(LiveMonitorManager *record, std::vector<LiveMonitorManager *> &gone)
{
    // Clearing the id keeps a gone record from matching a later object at the same address; read()
    // restores gone Java monitors by their id of 0.
    record->setMonitorId(nullptr);
    gone.push_back(record);
}

// Under the thread lock: the record under `key`, unless it is the record of
// another object that had the id before (its identity differs): that one is
// set aside and null returned.
LiveMonitorManager *recordOf(MonitorMap &monitors, std::vector<LiveMonitorManager *> &gone, long long key, int32_t identity)
{
    auto found = monitors.find(key);
    if (found == monitors.end())
        return nullptr;
    LiveMonitorManager *record = found->second;
    int32_t known = record->getObjectIdentity();
    // An identity of 0 on either side counts as unknown and matches. For example, a record with
    // identity 7 looked up with identity 9 is erased from the map and set aside, so the caller
    // gets null and getMonitorManager creates a fresh record.
    if (identity == 0 || known == 0 || known == identity)
        return record;
    monitors.erase(found);
    setAside(record, gone);
    return nullptr;
}

} // namespace

// Replaces the whole set under the thread lock, so monitors absent from the new vector stop
// counting as the agent's.
void CpuProfilingSession::setAgentMonitors(const std::vector<void *> &monitors)
{
    SessionLock lock(session, IM_THREAD);
    agentMonitors.clear();
    agentMonitors.insert(monitors.begin(), monitors.end());
}

bool CpuProfilingSession::isAgentMonitor(void *monitor) const
{
    // A plain membership test on the set filled by setAgentMonitors.
    return agentMonitors.count(monitor) != 0;
}

LiveMonitorManager *CpuProfilingSession::findMonitorManager(bool raw, void *monitorId, int32_t objectIdentity)
{
    // With both kinds of event off, no monitor is tracked, so null comes back without taking the
    // lock or touching the maps.
    if (blockThreshold >= THRESHOLD_OFF && waitThreshold >= THRESHOLD_OFF)
        return nullptr;
    SessionLock lock(session, IM_THREAD);
    // Only looks up: unlike getMonitorManager, a miss or an identity clash returns null and
    // creates nothing.
    return recordOf(raw ? rawMonitors : javaMonitors, goneMonitors, monitorKey(monitorId), objectIdentity);
}

bool CpuProfilingSession::changeJavaMonitorKey(void *oldId, void *newId)
{
    SessionLock lock(session, IM_THREAD);
    auto found = javaMonitors.find(monitorKey(oldId));
    if (found == javaMonitors.end())
        return false;
    // The record is detached before the target id is checked, so moving a monitor onto its own id
    // simply reinserts it.
    LiveMonitorManager *moved = found->second;
    javaMonitors.erase(found);
    // An object the collector moved onto a dead monitor's id takes the id;
    // the dead monitor keeps its time and events.
    auto stale = javaMonitors.find(monitorKey(newId));
    if (stale != javaMonitors.end())
        setAside(stale->second, goneMonitors);
    // The assignment overwrites the stale record's slot; from then on that record lives only in
    // goneMonitors.
    javaMonitors[monitorKey(newId)] = moved;
    moved->setMonitorId(newId);
    return true;
}

// Returns false when the id has no Java monitor record. Otherwise the record leaves the map and
// joins goneMonitors with id 0, keeping its statistics for the views and snapshots.
bool CpuProfilingSession::javaMonitorObjectGone(void *id)
{
    SessionLock lock(session, IM_THREAD);
    auto found = javaMonitors.find(monitorKey(id));
    if (found == javaMonitors.end())
        return false;
    LiveMonitorManager *gone = found->second;
    javaMonitors.erase(found);
    setAside(gone, goneMonitors);
    return true;
}

void CpuProfilingSession::setCurrentMonitorEntries(std::vector<MonitorEntry> entries)
{
    SessionLock lock(session, IM_THREAD);
    // Swapping with the by-value argument takes the new entries without copying them.
    currentEntries.swap(entries);
}

std::vector<MonitorEntry> CpuProfilingSession::getCurrentMonitorEntries()
{
    SessionLock lock(session, IM_THREAD);
    // Returns a copy, so the caller can use it after the lock is released.
    return currentEntries;
}

LiveMonitorManager *CpuProfilingSession::getMonitorManager(bool raw, void *monitorId, ClassData *classData, int32_t objectIdentity)
{
    if (blockThreshold >= THRESHOLD_OFF && waitThreshold >= THRESHOLD_OFF)
        return nullptr;
    SessionLock lock(session, IM_THREAD);
    MonitorMap &monitors = raw ? rawMonitors : javaMonitors;
    // An existing record for this key and identity is reused; if there was a clash with an older
    // object's identity, recordOf has already moved that record to goneMonitors.
    if (LiveMonitorManager *known = recordOf(monitors, goneMonitors, monitorKey(monitorId), objectIdentity))
        return known;
    // Raw monitors get no class. The map owns the new record, keyed by the monitor address and
    // given the caller's identity for later clash checks.
    LiveMonitorManager *created = new LiveMonitorManager(raw, monitorId, this, raw ? nullptr : classData);
    created->setObjectIdentity(objectIdentity);
    monitors[monitorKey(monitorId)] = created;
    return created;
}

void CpuProfilingSession::setMonitorRecording(bool on, long long block, long long wait)
{
    // A negative block threshold leaves both thresholds as they were, while the recording flag is
    // still set.
    setMonitorThresholds(block, wait);
    monitorRecording.store(on, std::memory_order_relaxed);
}

void CpuProfilingSession::setMonitorThresholds(long long block, long long wait)
{
    // A negative block threshold means keep the current pair: handleCmdSetRecordMonitors passes -1
    // for both when recording is switched off. A negative wait threshold on its own is raised to
    // 0.
    if (block < 0)
        return;
    blockThreshold = block;
    waitThreshold = wait < 0 ? 0 : wait;
}

void CpuProfilingSession::switchMonitorRecording(bool on)
{
    // exchange returns the previous state, which tells an off-to-on switch apart from a repeated
    // on.
    bool wasOn = monitorRecording.exchange(on, std::memory_order_relaxed);
    if (on) {
        markNewMonitorData();
        // Statistics are cleared only when recording was off before, so switching on twice keeps
        // what was gathered since the first switch.
        if (!wasOn)
            resetMonitorStats();
        return;
    }
    // Switching off makes every thread drop its monitor manager, under the thread lock.
    SessionLock lock(session, IM_THREAD);
    for (LiveThreadManager *t : threadManagers)
        t->resetMonitorManager();
}

void CpuProfilingSession::addMonitorEntry(const MonitorEntry *entry)
{
    // Entries are filtered before copying, so nothing below the thresholds reaches
    // finishedEntries.
    if (!isMonitorRecording() || !entry->isAboveThreshold(blockThreshold, waitThreshold))
        return;
    // Kept past the trees it points into: the stacks go with it.
    MonitorEntry *copy = new MonitorEntry(*entry);
    // The copy and the stack capture happen outside the lock; only the append needs it.
    // finishedEntries owns the copy until clearMonitorEntries or handleCmdMonitorUsageHistory
    // deletes it.
    copy->captureStacks();
    SessionLock lock(session, IM_THREAD);
    finishedEntries.push_back(copy);
}

long long CpuProfilingSession::generateCurrentMonitorEntryData()
{
    SessionLock lock(session, IM_THREAD);
    // One timestamp serves all entries, and it is returned so the reply can carry the time the
    // durations were computed against.
    long long now = vm->getUsec();
    currentEntries.clear();
    for (LiveThreadManager *t : threadManagers) {
        // Ignored and dead threads contribute no current entry.
        if (t->getIgnored() || t->getIsDead())
            continue;
        // The thread's own entry is its to change: the copy takes the time.
        if (MonitorEntry *open = t->getCurrentMonitorEntry(now, false)) {
            currentEntries.push_back(*open);
            currentEntries.back().updateCurrentTime(now);
        }
    }
    return now;
}

long long CpuProfilingSession::generateContendedMonitorEntryData()
{
    // The thread handles stay valid while the lock keeps threads from ending.
    SessionLock lock(session, IM_THREAD);
    // alive and handles are filled in step, so index i of one matches index i of the other;
    // managerOf relies on this.
    std::vector<LiveThreadManager *> alive;
    std::vector<void *> handles;
    for (LiveThreadManager *t : threadManagers) {
        if (!t->getIgnored() && !t->getIsDead() && t->threadHandle != nullptr) {
            alive.push_back(t);
            handles.push_back(t->threadHandle);
        }
    }
    std::vector<VmInterface::ContendedMonitor> monitors;
    // When there are no candidate threads, or the VM cannot report contended monitors, the plain
    // per-thread current entries are produced instead.
    if (alive.empty() || !vm->getContendedMonitors(handles, &monitors))
        return generateCurrentMonitorEntryData();
    // A linear search from a VM thread handle to its manager. Handles of threads left out above
    // (ignored, dead or without a handle) give null.
    auto managerOf = [&](void *handle) -> LiveThreadManager * {
        for (size_t i = 0; i < handles.size(); i++) {
            if (handles[i] == handle)
                return alive[i];
        }
        return nullptr;
    };
    long long now = vm->getUsec();
    currentEntries.clear();
    for (const VmInterface::ContendedMonitor &monitor : monitors) {
        // Creates the Java monitor record if needed, so the entry can carry its display id. The
        // record is null when both thresholds are off, and the display id is then 0.
        LiveMonitorManager *record = getMonitorManager(false, monitor.monitorId, monitor.classData);
        LiveThreadManager *owner = managerOf(monitor.owner);
        for (void *handle : monitor.waiters) {
            LiveThreadManager *waiter = managerOf(handle);
            if (waiter == nullptr)
                continue;
            // The contention start is preferred; when it is not positive, the waiting start is
            // used.
            long long start = waiter->getCurrentMonitorContentionStartTime();
            if (start <= 0)
                start = waiter->getCurrentMonitorWaitingStartTime();
            // If neither start is known, or the clock is not yet past it, the duration is 0. For
            // example, start 1000 and now 1500 give 500.
            long long duration = start > 0 && now > start ? now - start : 0;
            // Each waiter becomes one TYPE_WAITING entry that names the owner; the owner's node is
            // null when the owner was not among the selected threads.
            currentEntries.push_back(MonitorEntry(MonitorEntry::TYPE_WAITING, start, false, record != nullptr ? record->getDisplayId() : 0,
                                                  monitor.classData, waiter, waiter->getCurrentNode(), owner,
                                                  owner != nullptr ? owner->getCurrentNode() : nullptr, duration));
        }
    }
    return now;
}

void CpuProfilingSession::resetMonitorStats()
{
    SessionLock lock(session, IM_THREAD);
    // Clears the per-thread usage and the statistics of Java monitors, both live and gone.
    for (LiveThreadManager *t : threadManagers)
        t->clearMonitorUsageStats();
    for (auto &m : javaMonitors)
        m.second->clearStats();
    for (LiveMonitorManager *m : goneMonitors)
        m->clearStats();
}

void CpuProfilingSession::clearMonitorEntries()
{
    SessionLock lock(session, IM_THREAD);
    // finishedEntries owns its entries, so each one is deleted before the pointers are dropped.
    for (MonitorEntry *e : finishedEntries)
        delete e;
    finishedEntries.clear();
}

void CpuProfilingSession::writeMonitorEntries(DataWriter *writer, bool aboveThresholdOnly)
{
    // Reads currentEntries without locking; both callers hold the thread lock around this call.
    for (const MonitorEntry &entry : currentEntries) {
        if (aboveThresholdOnly && !entry.isAboveThreshold(blockThreshold, waitThreshold))
            continue;
        // Each entry is preceded by a 1 byte, and a 0 byte ends the list.
        writer->writeByte(1);
        entry.write(writer, true);
    }
    writer->writeByte(0);
}

void CpuProfilingSession::handleCmdMonitorUsageHistory(DataWriter *writer, ClassProfilingSession *classes)
{
    std::vector<MonitorEntry *> finished;
    {
        SessionLock lock(session, IM_THREAD);
        // Swapping empties finishedEntries under the lock, so entries added after this point wait
        // for the next request, and ownership of the taken ones moves here.
        finished.swap(finishedEntries);
        for (MonitorEntry *e : finished) {
            writer->writeByte(1);
            e->write(writer, true);
        }
    }
    // Deletion happens outside the lock, once the entries are no longer reachable from the
    // session.
    for (MonitorEntry *e : finished)
        delete e;
    writer->writeByte(0);
    // The current entries are regenerated before being written, and only those above the
    // thresholds go into the history reply.
    long long now = collectRecordedMonitorEntries();
    {
        SessionLock lock(session, IM_THREAD);
        writeMonitorEntries(writer, true);
    }
    // The two thresholds follow the entry lists, and then comes the time at which the current
    // entries were taken.
    writer->writeU4(static_cast<uint32_t>(blockThreshold));
    writer->writeU4(static_cast<uint32_t>(waitThreshold));
    writer->writeJLong(now);
    writer->writeU4(0);
    handleCmdThreadDescriptions(writer, classes);
}

void CpuProfilingSession::handleCmdMonitorUsageCurrent(DataWriter *writer, ClassProfilingSession *classes)
{
    // Unlike the history view, this writes every current entry whatever its duration.
    long long now = collectCurrentMonitorEntries();
    {
        SessionLock lock(session, IM_THREAD);
        writeMonitorEntries(writer, false);
    }
    writer->writeJLong(now);
    writer->writeU4(0);
    handleCmdThreadDescriptions(writer, classes);
}

void CpuProfilingSession::handleCmdMonitorUsageStats(DataReader *reader, DataWriter *writer, ClassProfilingSession *classes)
{
    // A request too short for its grouping asks for the default one, by
    // monitor classes.
    uint32_t grouping = reader->readU4(0);
    {
        SessionLock lock(session, IM_THREAD);
        // Grouping 1 writes one record per monitor, in this order: live Java, gone Java, then raw.
        if (grouping == 1) {
            for (auto &m : javaMonitors)
                m.second->writeStats(writer);
            for (LiveMonitorManager *m : goneMonitors)
                m->writeStats(writer);
            for (auto &m : rawMonitors)
                m.second->writeStats(writer);
        } else if (grouping == 2) {
            // The agent's own threads stay out, as in every thread view.
            for (LiveThreadManager *t : threadManagers) {
                if (!t->getIgnored())
                    t->writeMonitorUsageStats(writer);
            }
        } else {
            // Summed per class name, in name order so that replies are stable.
            std::map<std::string, MonitorTimeValues> byClass;
            // Monitors with empty statistics are left out, and those without a class are summed
            // under the empty name.
            auto addToClass = [&byClass](const LiveMonitorManager *m) {
                MonitorTimeValues stats = m->getStats();
                if (stats.isEmpty())
                    return;
                ClassData *c = m->getClassData();
                byClass[c != nullptr ? c->getClassName() : ""].add(&stats);
            };
            for (auto &m : javaMonitors)
                addToClass(m.second);
            for (LiveMonitorManager *m : goneMonitors)
                addToClass(m);
            for (auto &entry : byClass) {
                writer->writeByte(1);
                writer->writeString(entry.first.c_str());
                entry.second.write(writer);
            }
            // Raw monitors have no class, so they are summed into one row, which is written only
            // when it holds something.
            MonitorTimeValues rawTotal;
            for (auto &m : rawMonitors) {
                MonitorTimeValues stats = m.second->getStats();
                rawTotal.add(&stats);
            }
            if (!rawTotal.isEmpty()) {
                writer->writeByte(1);
                writer->writeString("[raw monitor]");
                rawTotal.write(writer);
            }
        }
    }
    // A 0 byte ends the rows of every grouping; the class descriptions the rows refer to follow
    // it.
    writer->writeByte(0);
    classes->writeClassDescriptions(writer, true);
}

int CpuProfilingSession::handleCmdSetRecordMonitors(DataReader *reader)
{
    // A request too short to hold the flag reads as off and sets the read error, which returns -1
    // below.
    bool on = reader->readByte(0) != 0;
    long long block = -1;
    long long wait = -1;
    if (on) {
        // Thresholds are present only when recording is switched on; clampThreshold keeps huge
        // values at off.
        block = clampThreshold(reader->readU4(0));
        wait = clampThreshold(reader->readU4(0));
    }
    if (reader->getError())
        return -1;
    // When switching off, both values stay -1, which setMonitorThresholds ignores, so the previous
    // thresholds remain. The result is -1 on a read error, otherwise 1 for on and 0 for off.
    setMonitorThresholds(block, wait);
    return on ? 1 : 0;
}

void CpuProfilingSession::handleCmdGetMonitorId(DataReader *reader, DataWriter *writer)
{
    uint32_t displayId = reader->readU4(0);
    long long id = 0;
    // Display id 0 and a malformed request both answer 0.
    if (!reader->getError() && displayId != 0) {
        SessionLock lock(session, IM_THREAD);
        // Scans both maps but not goneMonitors. If several records share the display id, the last
        // one found wins.
        for (auto *monitors : {&javaMonitors, &rawMonitors}) {
            for (auto &m : *monitors) {
                if (m.second->getDisplayId() == displayId)
                    id = m.second->getMonitorId();
            }
        }
    }
    writer->writeJLong(id);
}
