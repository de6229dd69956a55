// CpuProfilingSession: the call tracer.
#include "CpuProfilingSession.h"
#include "CpuProfilingSessionPrivate.h"

#include <algorithm>
#include <unordered_map>

#include "AnnotationHotspots.h"
#include "CSTBacktraceVisitor.h"
#include "CSTClearVisitor.h"
#include "CSTMethodGraphVisitor.h"
#include "CSTExceptionalMergeVisitor.h"
#include "CSTMergeVisitor.h"
#include "ClassProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "CallStackTree.h"
#include "InternalMonitor.h"
#include "LiveThreadManager.h"
#include "MethodDesc.h"
#include "ClassData.h"
#include "ProfilingSession.h"
#include "SessionLock.h"
#include "ThreadHelper.h"
#include "VmInterface.h"
#include "FileDataReader.h"
#include "FileDataWriter.h"
#include "MessageUtil.h"
#include "MonitorEntry.h"
#include "LiveMonitorManager.h"
#include "TempFiles.h"

#include <cstring>
#include <string>
#include <unistd.h>

// Call tracer.

bool CpuProfilingSession::setTraceRecord(bool all, bool filtered, bool restart, uint32_t cap)
{
    // Switching whole-call tracing on needs every call reported, so it is refused without that;
    // switching it off always passes this check.
    if (all && !reportsEveryCall()) {
        MessageUtil::message("ERROR: Tracing can only be used with dynamic instrumentation");
        return false;
    }
    // The cap is clamped only when tracing is switched on; a larger request is lowered to
    // MAX_TRACE_RECORDS.
    if (all && cap > MAX_TRACE_RECORDS) {
        MessageUtil::message("Call tracer cap %u is above the limit of %u records; using %u.", cap, MAX_TRACE_RECORDS, MAX_TRACE_RECORDS);
        cap = MAX_TRACE_RECORDS;
    }
    bool switchCpuOn = false;
    {
        SessionLock lock(session, IM_THREAD);
        // Clearing traceStarted makes each thread's next traceEntry write a start marker and its
        // current hook stack, so a restarted or switched trace never begins mid-stack without
        // context.
        if (restart || all != traceAll.load(std::memory_order_relaxed)) {
            for (LiveThreadManager *t : threadManagers)
                t->traceStarted = false;
        }
        if (all) {
            // Decided under the lock but acted on below, after the lock is released.
            switchCpuOn = !isRecording();
            // Existing records survive a plain switch-on; a restart discards them.
            if (restart || !traces)
                traces.reset(new std::vector<Trace>());
        } else if (traceAll.load(std::memory_order_relaxed)) {
            // Switching tracing off marks that records collected while it ran are still held.
            newCallTracerData = true;
        }
        traceFiltered = filtered;
        traceCap = cap;
        traceAll.store(all, std::memory_order_relaxed);
    }
    if (switchCpuOn) {
        resetAnnotations();
        setCpuRecord(true, false);
    }
    return true;
}

void CpuProfilingSession::dropTraces()
{
    // Tracing is switched off before the buffer is freed; afterwards traceEntry and traceExit find
    // no buffer and return.
    setTraceRecord(false, false, false, 0);
    SessionLock lock(session, IM_THREAD);
    traces.reset();
    newCallTracerData = false;
}

void CpuProfilingSession::traceEntry(LiveThreadManager *thread, MethodDesc *method, long long time, bool filtered)
{
    if (filtered && !traceFiltered)
        return;
    // The hook stack is read before the lock is taken, and only for a thread's first event; if
    // reading it fails, the thread starts with no context frames.
    std::vector<HookFrame> stack;
    bool fresh = !thread->traceStarted;
    if (fresh && !getHookStack(&stack))
        stack.clear();
    SessionLock lock(session, IM_THREAD);
    // When the buffer is gone or full, the event is dropped; the cap is checked before every push,
    // so the vector never grows past traceCap.
    if (!traces || traces->size() >= traceCap)
        return;
    if (fresh) {
        // The thread's first traced event: where it stands, outermost first.
        thread->traceStarted = true;
        // A null method marks a thread start; writeTraces turns these into positions rather than
        // records.
        traces->push_back(Trace{thread, nullptr, time});
        // The calls the hooks know, constructors only from hooked callers.
        bool innermostTraced = false;
        bool afterHooked = false;
        for (const HookFrame &f : stack) {
            if (traces->size() >= traceCap)
                break;
            MethodDesc *m = f.hook.method;
            // A frame needs a known hook, must pass the filter unless filtered calls are traced,
            // and a constructor counts only when the frame outside it was hooked.
            bool traced = f.hook.known && (traceFiltered || !m->getIsFiltered(false, false)) && (afterHooked || !isConstructor(m));
            afterHooked = f.hook.hooked;
            // Overwritten each iteration, so it ends true only when the last frame was traced and
            // is the entered method.
            innermostTraced = traced && m == method;
            if (!traced)
                continue;
            traces->push_back(Trace{thread, m, time});
        }
        // The stack already ends in the method being entered (the same
        // method further out is another call of it).
        if (innermostTraced && !filtered)
            return;
        if (traces->size() >= traceCap)
            return;
    }
    traces->push_back(Trace{thread, method, time});
}

void CpuProfilingSession::traceExit(LiveThreadManager *thread, MethodDesc *method, long long time, bool filtered)
{
    if ((filtered && !traceFiltered) || !thread->traceStarted)
        return;
    SessionLock lock(session, IM_THREAD);
    if (!traces || traces->size() >= traceCap)
        return;
    // The negated time marks an exit: an exit at 1500 is stored as -1500.
    traces->push_back(Trace{thread, method, -time});
}

void CpuProfilingSession::handleCmdSetTraceRecord(DataReader *reader)
{
    bool all = reader->readByte(0) != 0;
    bool filtered = reader->readByte(0) != 0;
    uint32_t cap = reader->readU4(0);
    // On a read error, tracing is left as it was.
    if (reader->getError())
        return;
    // Always a restart, so a command that switches tracing on discards earlier records.
    setTraceRecord(all, filtered, true, cap);
    if (!all) {
        SessionLock lock(session, IM_THREAD);
        // Undoes the flag setTraceRecord may just have set, since this command switched tracing
        // off itself.
        newCallTracerData = false;
    }
}

namespace {

// U4 the records with a method, then thread, method and time of each; U4 the
// thread starts and the position of each among those records.
void writeTraces(DataWriter *writer, const std::vector<CpuProfilingSession::Trace> &traces)
{
    // A first pass counts the records with a method, so the count can lead the stream.
    uint32_t withMethod = 0;
    for (const CpuProfilingSession::Trace &t : traces)
        withMethod += t.method != nullptr ? 1 : 0;
    writer->writeU4(withMethod);
    std::vector<uint32_t> starts;
    uint32_t position = 0;
    for (const CpuProfilingSession::Trace &t : traces) {
        if (t.method == nullptr) {
            // Positions count only written records: [start, A, B, start, C] gives starts [0, 2].
            starts.push_back(position);
            continue;
        }
        writer->writeID(t.thread);
        writer->writeID(t.method);
        writer->writeJLong(t.time);
        position++;
    }
    writer->writeU4(static_cast<uint32_t>(starts.size()));
    for (uint32_t p : starts)
        writer->writeU4(p);
}

} // namespace

void CpuProfilingSession::handleCmdGetTraces(DataWriter *writer, ClassProfilingSession *classes)
{
    {
        SessionLock lock(session, IM_THREAD);
        if (!traces) {
            // Both counts are zero, the same layout as writeTraces with nothing recorded.
            writer->writeU4(0);
            writer->writeU4(0);
        } else {
            writeTraces(writer, *traces);
            // Fetching empties the buffer but keeps one allocated, so tracing goes on.
            traces.reset(new std::vector<Trace>());
        }
    }
    classes->writeMethodDescriptions(writer, true);
    classes->writeClassDescriptions(writer, true);
}
