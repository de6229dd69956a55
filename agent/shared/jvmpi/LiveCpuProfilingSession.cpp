/*
 * Turns JVMPI events into calls on the shared CPU session's thread managers and call trees. Thread
 * start and end events create, name and retire managers, and each manager is kept in the VM's
 * thread-local storage, which getThreadManager reads before it scans the manager list. Method
 * entry and exit events are mapped to method descriptors and passed to recordEntry and recordExit;
 * these first re-read a thread's stack when switching the events back on marked it stale. Monitor
 * events update each thread's contention and wait state, and a requested monitor dump is parsed
 * into the current monitor entries. Thread starts registered from Java are matched to starting
 * threads by name.
 */
#include "LiveCpuProfilingSession.h"

#include <cstring>

#include "ByteArrayDataReader.h"
#include "InternalMonitor.h"
#include "PiClassProfilingSession.h"
#include "LiveHeapProfilingSession.h"
#include "LiveMonitorManager.h"
#include "PiProfiling.h"
#include "LiveThreadManager.h"
#include "MessageUtil.h"
#include "MethodDesc.h"
#include "MonitorEntry.h"
#include "ProfilingSession.h"
#include "PiProfilingSession.h"
#include "SessionLock.h"
#include "ThreadHelper.h"
#include "VmInterface.h"

LiveCpuProfilingSession::LiveCpuProfilingSession(ProfilingSession *session, PiProfiling *edge, VmInterface *vm, const Settings &settings,
                                                 PiClassProfilingSession *classes, LiveHeapProfilingSession *heap)
    : CpuProfilingSession(session, vm, settings), edge(edge), classes(classes), heap(heap)
{
    // The main thread's manager exists before the VM names the thread.
    mainThread = createThreadManager();
    mainThread->setPremadeMain();
    // Frames read from the VM's stack are described by EventMethods, as calls the method events
    // reported.
    setHookMethods(&eventMethods);
}

void LiveCpuProfilingSession::EventMethods::describe(MethodDesc *frameMethod, Frame *out)
{
    // Every frame counts as known and hooked, never as a filter entry and never as network I/O.
    out->method = frameMethod;
    out->known = true;
    out->hooked = true;
    out->filterEntry = false;
    out->netIo = false;
}

bool LiveCpuProfilingSession::reportsEveryCall() const
{
    // Only collection methods 1 and 2 count as reporting every call; any other value yields false.
    return getSettings().collectionMethod == 1 || getSettings().collectionMethod == 2;
}

bool LiveCpuProfilingSession::agentMainThreadStarted(JNIEnv *env)
{
    // orMain is false so that an unannounced caller is never handed the pre-made main manager, and
    // the lookup may store the manager in the caller's thread storage.
    LiveThreadManager *thread = getThreadManager(env, false, false);
    SessionLock lock(getProfilingSession(), IM_THREAD);
    // A thread the VM never announced has no manager of its own: its calls
    // go to the pre-made main manager, which must then keep recording.
    if (thread == nullptr) {
        MessageUtil::debugOut("the agent's main thread has no manager\n");
        return false;
    }
    // When the pre-made main manager belongs to another thread's env, or to none, and is not the
    // caller's own, it is set ignored so that only the caller counts as main.
    if (mainThread->threadHandle != env && mainThread != thread)
        mainThread->setIgnored(true, false);
    thread->setAgentMainThread();
    getProfilingSession()->updateVmStartTime(thread->getStartTime(), true);
    return true;
}

LiveThreadManager *LiveCpuProfilingSession::getThreadManager(JNIEnv *env, bool orMain, bool noStore)
{
    JVMPI_Interface *vm = edge->getInterface();
    // The thread-local fast path runs only once the main manager is bound to a thread and the
    // caller allows storing; noStore lookups (thread end, monitor owners, dump entries) go
    // straight to the list scan.
    if (env != nullptr && vm != nullptr && mainThread->threadHandle != nullptr && !noStore) {
        void *stored = vm->GetThreadLocalStorage(env);
        if (stored != nullptr)
            return static_cast<LiveThreadManager *>(stored);
    }
    if (env != nullptr) {
        for (LiveThreadManager *t : getThreadManagers()) {
            // Dead managers are skipped, so a dead manager never matches an env.
            if (!t->getIsDead() && t->threadHandle == env) {
                // A manager found by the scan is cached in the thread's storage, so the next
                // lookup takes the fast path.
                if (!noStore && vm != nullptr)
                    vm->SetThreadLocalStorage(env, t);
                return t;
            }
        }
    }
    // The pre-made main manager stands in for threads the VM never named
    // only while the main thread lives: an ended thread's record takes no
    // more calls (its method stack went with it).
    return orMain && !mainThread->getIsDead() ? mainThread : nullptr;
}

void LiveCpuProfilingSession::handleThreadStart(JVMPI_Event *event)
{
    JNIEnv *env = event->env_id;
    // An event without an env cannot be keyed to a manager and is dropped.
    if (env == nullptr) {
        MessageUtil::debugOut("thread start without a thread ignored\n");
        return;
    }
    const char *name = event->u.thread_start.thread_name;
    ProfilingSession *owner = getProfilingSession();
    LiveThreadManager *thread;
    {
        SessionLock lock(owner, IM_THREAD);
        // The first thread named exactly "main" takes over the unbound pre-made main manager. The
        // check and the binding happen under the thread monitor, so two starts cannot both claim
        // it. Every other thread gets a new manager.
        if (mainThread->threadHandle == nullptr && name != nullptr && strcmp(name, "main") == 0) {
            thread = mainThread;
            thread->threadHandle = env;
        } else {
            thread = nullptr;
        }
    }
    if (thread == nullptr) {
        thread = createThreadManager();
        thread->threadHandle = env;
    }
    // The thread is counted alive here; handleThreadEnd decrements the count only for threads it
    // finds.
    numThreadsAlive++;
    JVMPI_Interface *vm = edge->getInterface();
    if (vm != nullptr)
        vm->SetThreadLocalStorage(env, thread);
    SessionLock lock(owner, IM_THREAD);
    thread->setThreadName(name != nullptr ? name : "");
    thread->setGroupName(event->u.thread_start.group_name != nullptr ? event->u.thread_start.group_name : "");
    if (event->u.thread_start.parent_name != nullptr)
        thread->setParentName(event->u.thread_start.parent_name);
    // The agent's own threads (unless orvane-threads) and the VM's service threads are not profiled.
    PiProfilingSession *session = edge != nullptr ? edge->getSession() : nullptr;
    bool showAgentThreads = session != nullptr && session->getOptions().showOrvaneThreads;
    if (ThreadHelper::isIgnoredThread(name, event->u.thread_start.group_name, showAgentThreads, false))
        thread->setIgnored(true, false);
    ThreadStartRecords::Record started;
    std::string startedName = name != nullptr ? name : "";
    // A pending registration under the same name supplies the creator and its call path. The
    // record's thread object is the std::string allocated in registerThreadStart, and it is
    // deleted here once matched.
    if (pendingStarts.take([&startedName](void *o) { return *static_cast<std::string *>(o) == startedName; }, &started)) {
        thread->ensureThreadDesc()->setCreationInfo(started.creator, started.path);
        delete static_cast<std::string *>(started.threadObject);
    }
}

void LiveCpuProfilingSession::handleThreadEnd(JVMPI_Event *event)
{
    // noStore keeps this lookup away from the thread storage, which is cleared at the end of this
    // method anyway.
    LiveThreadManager *thread = getThreadManager(event->env_id, false, true);
    if (thread == nullptr) {
        MessageUtil::debugOut("end of an unknown thread ignored\n");
        return;
    }
    numThreadsAlive--;
    long long now = getVm()->getUsec();
    SessionLock lock(getProfilingSession(), IM_THREAD);
    thread->setEndTime(now);
    // The manager stays in the list, marked dead; getThreadManager skips it from now on, and
    // clearing the storage slot below keeps the fast path from returning it.
    thread->setIsDead(now);
    JVMPI_Interface *vm = edge->getInterface();
    if (vm != nullptr)
        vm->SetThreadLocalStorage(event->env_id, nullptr);
}

void LiveCpuProfilingSession::handleMethodEntry(JVMPI_Event *event)
{
    // With orMain true, events of threads without a manager fall to the pre-made main manager
    // while it lives.
    LiveThreadManager *thread = getCurrentThreadManager(event->env_id, true);
    if (thread == nullptr || thread->getIgnored())
        return;
    MethodDesc *method = classes->getMethodDesc(event->u.method.method_id, event->env_id);
    // Methods the class session cannot describe are dropped without touching the thread's stack.
    if (method == nullptr)
        return;
    recordEntry(thread, method);
}

void LiveCpuProfilingSession::handleMethodEntry2(JVMPI_Event *event)
{
    LiveThreadManager *thread = getCurrentThreadManager(event->env_id, true);
    if (thread == nullptr || thread->getIgnored())
        return;
    MethodDesc *method = classes->getMethodDesc(event->u.method_entry2.method_id, event->env_id);
    if (method == nullptr)
        return;
    // The copy is looked up without the heap monitor, which the look-up of
    // the class takes and leaves: the copy may need the class monitor first.
    if (heap != nullptr && event->u.method_entry2.obj_id != nullptr) {
        ClassData *concrete = heap->getClassDataOf(event->u.method_entry2.obj_id);
        if (concrete != nullptr)
            method = method->getMethodDescForSpecificClassData(concrete, getProfilingSession());
    }
    recordEntry(thread, method);
}

void LiveCpuProfilingSession::handleMethodExit(JVMPI_Event *event)
{
    LiveThreadManager *thread = getCurrentThreadManager(event->env_id, true);
    if (thread == nullptr || thread->getIgnored())
        return;
    // With concrete subclasses the entry's record may be a copy: the exit
    // leaves whatever is current.
    MethodDesc *method = nullptr;
    // Without subclass copies, the top frame is compared by method id first; on a mismatch the
    // exit is resolved from the event's method id.
    if (!showSubclassMethods) {
        // The common case: the method on top of the thread's stack ends.
        int top = thread->getMethodStackTop();
        MethodDesc *current = top >= 0 ? thread->getMethodStackEntry(top) : nullptr;
        if (current != nullptr && current->getMethodId() == static_cast<void *>(event->u.method.method_id)) {
            recordExit(thread, current);
            return;
        }
        method = classes->getMethodDesc(event->u.method.method_id, event->env_id);
        if (method == nullptr)
            return;
    } else if (thread->getMethodStackTop() >= 0) {
        method = thread->getMethodStackEntry(thread->getMethodStackTop());
    }
    if (method != nullptr)
        recordExit(thread, method);
}

bool LiveCpuProfilingSession::rereadStaleStack(LiveThreadManager *thread)
{
    {
        SessionLock lock(getProfilingSession(), IM_THREAD);
        // Erasing under the thread monitor means only one event re-reads a given stack.
        // anyStaleStack drops to false with the last entry, so later events skip this path.
        if (staleStacks.erase(thread) == 0)
            return false;
        anyStaleStack = !staleStacks.empty();
    }
    // The clock restarts before the stack is read from the VM, and the elapsed time is charged at
    // the current time right after the read.
    thread->restartClock();
    updateCallStack(thread, false);
    thread->chargeElapsed(getVm()->getUsec(), 0);
    return true;
}

void LiveCpuProfilingSession::recordEntry(LiveThreadManager *thread, MethodDesc *method)
{
    // The VM's stack read now may hold the method being entered already.
    if (__builtin_expect(anyStaleStack.load(std::memory_order_relaxed), 0) && rereadStaleStack(thread) &&
        thread->getCurrentNode()->getMethod() == method) {
        if (thread->getInstrumentationRecord())
            thread->getCurrentNode()->addSecondValue(1, false);
        return;
    }
    long long time = thread->methodEntry(method, 0, getOverhead(), true, true);
    if (time != 0 && isTracing())
        traceEntry(thread, method, time, method->getIsFiltered(false, false));
}

void LiveCpuProfilingSession::recordExit(LiveThreadManager *thread, MethodDesc *method)
{
    // Unlike an entry, an exit is never swallowed by a re-read stack; the method is exited
    // afterwards either way.
    if (__builtin_expect(anyStaleStack.load(std::memory_order_relaxed), 0))
        rereadStaleStack(thread);
    long long time = thread->methodExit(method, getOverhead(), true);
    if (time != 0 && isTracing())
        traceExit(thread, method, time, method->getIsFiltered(false, false));
}

void LiveCpuProfilingSession::enableCpuEvents(bool subclasses)
{
    // This is set before the events are enabled, so handleMethodExit picks the matching lookup
    // from the first exit on.
    showSubclassMethods = subclasses;
    // Until now the VM reported no calls: threads already inside methods
    // (the first time as after the events were off) read their stacks.
    bool first = !eventsSwitchedOn.exchange(true);
    if (eventsOff.exchange(false) || first) {
        // The manager list is copied before the thread monitor is taken.
        std::vector<LiveThreadManager *> all = getThreadManagers();
        SessionLock lock(getProfilingSession(), IM_THREAD);
        staleStacks.insert(all.begin(), all.end());
        anyStaleStack = !staleStacks.empty();
    }
    JVMPI_Interface *vm = edge->getInterface();
    if (vm == nullptr)
        return;
    // Entry2 carries the receiver object that handleMethodEntry2 needs for subclass copies.
    vm->EnableEvent(subclasses ? JVMPI_EVENT_METHOD_ENTRY2 : JVMPI_EVENT_METHOD_ENTRY, nullptr);
    vm->EnableEvent(JVMPI_EVENT_METHOD_EXIT, nullptr);
}

void LiveCpuProfilingSession::disableCpuEvents()
{
    JVMPI_Interface *vm = edge->getInterface();
    if (vm == nullptr)
        return;
    // eventsOff is set only when the interface exists, so the next enable marks the stacks stale;
    // without an interface nothing changes.
    eventsOff = true;
    for (jint type : {JVMPI_EVENT_METHOD_ENTRY, JVMPI_EVENT_METHOD_ENTRY2, JVMPI_EVENT_METHOD_EXIT})
        vm->DisableEvent(type, nullptr);
}

LiveMonitorManager *LiveCpuProfilingSession::getMonitorManager(bool raw, void *monitor)
{
    if (monitor == nullptr)
        return nullptr;
    if (LiveMonitorManager *known = findMonitorManager(raw, monitor))
        return known;
    // Only Java monitors are objects whose class the heap session can report; raw monitors, or a
    // missing heap session, get no class.
    ClassData *classData = !raw && heap != nullptr ? heap->getClassDataOf(static_cast<jobjectID>(monitor)) : nullptr;
    return CpuProfilingSession::getMonitorManager(raw, monitor, classData);
}

LiveThreadManager *LiveCpuProfilingSession::monitorEventThread(JNIEnv *threadEnv)
{
    // Monitor and sleep events are handled when either monitor recording or thread profiling is
    // on.
    if (!isMonitorRecording() && !threadProfiling)
        return nullptr;
    LiveThreadManager *thread = getCurrentThreadManager(threadEnv, true);
    return thread != nullptr && !thread->getIgnored() ? thread : nullptr;
}

void LiveCpuProfilingSession::agentSleep(JNIEnv *env, bool enter)
{
    LiveThreadManager *thread = monitorEventThread(env);
    if (thread == nullptr)
        return;
    if (enter)
        thread->sleepEnter(getVm()->getUsec());
    else
        thread->sleepExit(getVm()->getUsec());
}

void LiveCpuProfilingSession::handleMonitorContendedEnter(bool raw, JNIEnv *, JNIEnv *threadEnv, void *monitor, JNIEnv *owner, bool flag)
{
    LiveThreadManager *thread = monitorEventThread(threadEnv);
    if (thread == nullptr)
        return;
    long long now = getVm()->getUsec();
    LiveMonitorManager *record = nullptr;
    LiveThreadManager *ownerThread = nullptr;
    // With a block threshold of 2000000000 or more, no monitor record or owner is looked up, but
    // the thread's contended-enter state is still set, with null for both.
    if (isMonitorRecording() && getBlockThreshold() < 2000000000LL) {
        // The owner is looked up with noStore, since its env belongs to another thread than the
        // one reporting.
        ownerThread = owner != nullptr ? getThreadManager(owner, false, true) : nullptr;
        record = getMonitorManager(raw, monitor);
    }
    thread->setMonitorContendedEnter(now, record, ownerThread, flag);
}

void LiveCpuProfilingSession::handleMonitorContendedEntered(bool, JNIEnv *, JNIEnv *threadEnv, void *)
{
    LiveThreadManager *thread = monitorEventThread(threadEnv);
    if (thread != nullptr)
        thread->setMonitorContendedEntered(0, getVm()->getUsec());
}

void LiveCpuProfilingSession::handleMonitorWait(JNIEnv *, JNIEnv *threadEnv, void *monitor, bool timed)
{
    LiveThreadManager *thread = monitorEventThread(threadEnv);
    if (thread == nullptr)
        return;
    long long now = getVm()->getUsec();
    LiveMonitorManager *record = nullptr;
    // As for contention, a wait threshold of 2000000000 or more sets the wait state without a
    // monitor record.
    if (isMonitorRecording() && getWaitThreshold() < 2000000000LL)
        record = getMonitorManager(false, monitor);
    thread->setMonitorWait(now, record, timed);
}

void LiveCpuProfilingSession::handleMonitorWaited(JNIEnv *, JNIEnv *threadEnv, void *)
{
    LiveThreadManager *thread = monitorEventThread(threadEnv);
    if (thread != nullptr)
        thread->setMonitorWaited(0, getVm()->getUsec());
}

void LiveCpuProfilingSession::handleObjectMove(JVMPI_Event *event)
{
    changeJavaMonitorKey(event->u.obj_move.obj_id, event->u.obj_move.new_obj_id);
}

void LiveCpuProfilingSession::handleObjectFree(jobjectID object)
{
    javaMonitorObjectGone(object);
}

void LiveCpuProfilingSession::generateCurrentMonitorEntryData(JNIEnv *, bool onlyToBeRecorded)
{
    // The current entries are cleared first, so a shutdown, a missing interface or a rejected dump
    // leaves an empty list rather than the previous dump's.
    setCurrentMonitorEntries(std::vector<MonitorEntry>());
    if (edge->isShuttingDown())
        return;
    // handleMonitorDump reads this flag when the requested dump arrives.
    onlyToBeRecordedMonitors = onlyToBeRecorded;
    JVMPI_Interface *vm = edge->getInterface();
    if (vm != nullptr)
        vm->RequestEvent(JVMPI_EVENT_MONITOR_DUMP, nullptr);
}

long long LiveCpuProfilingSession::collectCurrentMonitorEntries()
{
    dumpTime = getVm()->getUsec();
    // handleMonitorDump sets dumpTime again when the dump arrives during the request, so the value
    // returned is the dump's read time.
    generateCurrentMonitorEntryData(nullptr, false);
    return dumpTime;
}

long long LiveCpuProfilingSession::collectRecordedMonitorEntries()
{
    dumpTime = getVm()->getUsec();
    generateCurrentMonitorEntryData(nullptr, true);
    return dumpTime;
}

void LiveCpuProfilingSession::handleMonitorDump(JVMPI_Event *event)
{
    const char *begin = event->u.monitor_dump.begin;
    const char *end = event->u.monitor_dump.end;
    // A missing or reversed range drops the dump, leaving the entries that
    // generateCurrentMonitorEntryData cleared.
    if (begin == nullptr || end == nullptr || end < begin) {
        MessageUtil::debugOut("monitor dump without data ignored\n");
        return;
    }
    long long now = getVm()->getUsec();
    dumpTime = now;
    ByteArrayDataReader reader(begin, static_cast<int>(end - begin));
    std::vector<MonitorEntry> entries;
    // Unknown envs and ignored threads map to null, so they neither own a monitor nor wait in an
    // entry.
    auto managerOf = [this](void *id) -> LiveThreadManager * {
        LiveThreadManager *t = id != nullptr ? getThreadManager(static_cast<JNIEnv *>(id), false, true) : nullptr;
        return t != nullptr && !t->getIgnored() ? t : nullptr;
    };
    // Each record holds a kind byte, one extra id for raw monitors (skipped), the monitor id, the
    // owner env and a skipped u4. Then come a blocked count with its envs and a waiting count with
    // its envs.
    while (reader.available() > 0 && !reader.getError()) {
        int kind = reader.readByte(0);
        // An unknown kind ends the parse, since the length of its record cannot be known.
        if (kind != JVMPI_MONITOR_JAVA && kind != JVMPI_MONITOR_RAW) {
            MessageUtil::debugOut("monitor dump record of kind %d: the rest is skipped\n", kind);
            break;
        }
        bool raw = kind == JVMPI_MONITOR_RAW;
        if (raw)
            reader.readID(nullptr);
        void *monitorId = reader.readID(nullptr);
        LiveThreadManager *owner = managerOf(reader.readID(nullptr));
        reader.readU4(0);
        if (reader.getError())
            break;
        // The agent's own monitors get no record at all.
        LiveMonitorManager *record = isAgentMonitor(monitorId) ? nullptr : getMonitorManager(raw, monitorId);
        bool recordable = record != nullptr && !record->isMyMonitor();
        for (int pass = 0; pass < 2 && !reader.getError(); pass++) {
            bool blocked = pass == 0;
            uint32_t count = reader.readU4(0);
            for (uint32_t i = 0; i < count && !reader.getError(); i++) {
                LiveThreadManager *waiter = managerOf(reader.readID(nullptr));
                // Skipped waiters are still read so the reader stays aligned with the next record;
                // blocked threads also need a known owner.
                if (reader.getError() || waiter == nullptr || !recordable || (blocked && owner == nullptr))
                    continue;
                long long start = blocked ? waiter->getCurrentMonitorContentionStartTime() : waiter->getCurrentMonitorWaitingStartTime();
                // With onlyToBeRecorded, a waiter whose current monitor event is not recorded is
                // left out.
                if (onlyToBeRecordedMonitors && waiter->getCurrentMonitorEntry(now, false) == nullptr)
                    continue;
                // A negative span is clamped: with start 120 and now 100, the duration is 0.
                long long duration = now - start > 0 ? now - start : 0;
                entries.push_back(MonitorEntry(blocked ? MonitorEntry::TYPE_BLOCKED : MonitorEntry::TYPE_WAITING, start, raw,
                                               record->getDisplayId(), record->getClassData(), waiter, waiter->getCurrentNode(),
                                               blocked ? owner : nullptr, blocked ? owner->getCurrentNode() : nullptr, duration));
            }
        }
    }
    if (reader.getError())
        MessageUtil::debugOut("monitor dump cut short: the records read are kept\n");
    setCurrentMonitorEntries(std::move(entries));
}

void LiveCpuProfilingSession::registerThreadStart(JNIEnv *env, const std::string &name)
{
    LiveThreadManager *creator = getCurrentThreadManager(env, true);
    if (creator == nullptr)
        return;
    SessionLock lock(getProfilingSession(), IM_THREAD);
    // The name is heap-allocated so the record can hold it as its opaque thread object, next to
    // the creator and the creator's current call path; handleThreadStart deletes it when a thread
    // of that name starts.
    pendingStarts.add(ThreadStartRecords::Record{new std::string(name), creator, ThreadDesc::pathOf(creator->getCurrentNode())});
}

