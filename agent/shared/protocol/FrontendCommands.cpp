/*
 * Maps each front-end command number to a row naming its framing, the owner it needs and a
 * handler, which is called with a CommandCall bundling reader, writer, communicator and the owners
 * present at that moment. find looks a command's row up, isOwned says whether the present owners
 * can serve it, and begin and end let callers walk every row. Each handler dereferences the owner
 * its row names without a null test, so it must run only when isOwned holds for that row; any
 * other owner it touches it tests itself. Two command numbers may share a handler and differ only
 * in framing, as the load-info pair does.
 */
#include "FrontendCommands.h"

#include "ClassProfilingSession.h"
#include "Communicator.h"
#include "Counter.h"
#include "CpuProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "HeapDumpViews.h"
#include "HeapProfilingSession.h"
#include "ProfilingSession.h"
#include "SamplerSession.h"
#include "VmCommands.h"

ClassProfilingSession *CommandCall::classes() const
{
    // Null when either the profiling session or its class session is missing, so every handler
    // that passes this on must accept null unless its row's owner is CLASSES.
    return owners.session != nullptr ? owners.session->getClassProfilingSession() : nullptr;
}

namespace {

using Frame = FrontendCommands::Frame;
using Owner = FrontendCommands::Owner;
using Row = FrontendCommands::Row;

// The connection's own commands.

void close(const CommandCall &call)
{
    // Runs even with no session at all, since isOwned accepts every COMMUNICATOR row; its row
    // alone is framed CLOSE, while stop's is framed PAYLOAD.
    call.communicator.hangUp();
}

void idWidth(const CommandCall &call)
{
    // The width in bytes, then the ID 1 written in the writer's ID form.
    call.writer->writeU4(DataWriter::ID_SIZE);
    call.writer->writeID(reinterpret_cast<const void *>(static_cast<uintptr_t>(1)));
}

void stop(const CommandCall &call)
{
    // These three only pass the request on to the communicator and touch no session, so they serve
    // before any session exists.
    call.communicator.finish();
}

void exitProcess(const CommandCall &call)
{
    call.communicator.requestExit();
}

void interruptProcess(const CommandCall &call)
{
    call.communicator.requestInterrupt();
}

// The CPU session's commands: the CPU session and its class descriptions.

CpuProfilingSession *cpu(const CommandCall &call)
{
    // Only the owner's pointer: a CPU row's handler may use it unchecked, while handlers of other
    // rows test it first, as heapDump does.
    return call.owners.cpu;
}

// Probe data: the live VM's Java side, or what a loaded snapshot carried.
void probeDescriptions(const CommandCall &call)
{
    // A live VM is chosen over a loaded snapshot; isOwned accepts a PROBES row only when one of
    // the two is set, so under that check the else branch reaches a non-null loaded.
    if (call.owners.vm != nullptr)
        call.owners.vm->handleCmdProbeDescriptions(call.writer);
    else
        call.owners.loaded->handleCmdProbeDescriptions(call.writer);
}

void probeTupleData(const CommandCall &call)
{
    // Same choice as probeDescriptions; this one also hands the reader on, for the request's
    // payload.
    if (call.owners.vm != nullptr)
        call.owners.vm->handleCmdProbeTupleData(call.reader, call.writer);
    else
        call.owners.loaded->handleCmdProbeTupleData(call.reader, call.writer);
}

void probeTelemetry(const CommandCall &call)
{
    if (call.owners.vm != nullptr)
        call.owners.vm->handleCmdProbeTelemetry(call.writer);
    else
        call.owners.loaded->handleCmdProbeTelemetry(call.writer);
}

// The live agent switches monitor recording as its options allow; a loaded
// snapshot only keeps the switch.
void setRecordMonitors(const CommandCall &call)
{
    // The CPU session reads the switch from the payload in both cases; a negative result changes
    // nothing further.
    int on = cpu(call)->handleCmdSetRecordMonitors(call.reader);
    if (on < 0)
        return;
    // Without a live VM the CPU session is told directly, with -1 for both of its other arguments.
    if (call.owners.vm != nullptr)
        call.owners.vm->setMonitorProfiling(on != 0);
    else
        cpu(call)->setMonitorRecording(on != 0, -1, -1);
}

void threadDump(const CommandCall &call)
{
    // The payload's first byte: nonzero asks for a new dump.
    bool newDump = call.reader->readByte(0) != 0;
    // The class session may be null here: the row needs only the CPU session.
    cpu(call)->handleCmdThreadDump(call.writer, newDump, call.classes());
}

// A heap dump: the file, then the descriptions not yet sent, the time and
// the thread list.
void heapDump(const CommandCall &call)
{
    // A failed dump ends the reply there, with no descriptions, time or thread list after it.
    if (!call.owners.vm->handleCmdHeapDump(call.reader, call.writer))
        return;
    ClassProfilingSession *classes = call.classes();
    // Without a class session both description blocks are left out, so the reply's layout depends
    // on whether one exists.
    if (classes != nullptr) {
        classes->writeMethodDescriptions(call.writer, true);
        classes->writeClassDescriptions(call.writer, true);
    }
    // The time in microseconds from Counter, then a zero word, both before the thread list.
    call.writer->writeJLong(Counter::getUsec());
    call.writer->writeU4(0);
    // The row's owner is VM, not CPU, so the CPU session is tested here; without it the thread
    // list is left out.
    if (cpu(call) != nullptr)
        cpu(call)->handleCmdThreadDescriptions(call.writer, classes);
}

// The telemetry; the empty form while the session has none yet.
void telemetryData(const CommandCall &call)
{
    // The SESSION owner guarantees the session under the isOwned check, but its sampler session
    // may still be null.
    if (SamplerSession *sampler = call.owners.session->getSamplerSession()) {
        sampler->handleCmdTelemetryData(call.writer);
        return;
    }
    // A SamplerSession built with nullptr and dropped on return writes the empty form, so the
    // reply keeps the layout a sampler writes.
    SamplerSession none(nullptr);
    none.write(call.writer, true);
}

// The allocation views of a heap dump.
HeapDumpViews::Context dumpViewContext(const CommandCall &call)
{
    // Session, heap session and class session in that order; the class session may be null, the
    // heap session is set under a HEAP row's check.
    return {call.owners.session, call.owners.heap, call.classes()};
}

// One row per command, in command order.
const Row ROWS[] = {
    {FrontendCommands::CMD_CLOSE, Frame::CLOSE, Owner::COMMUNICATOR, close},
    {FrontendCommands::CMD_SET_PARAMETERS, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdSetParameters(c.reader, c.writer, c.communicator); }},
    {FrontendCommands::CMD_ID_WIDTH, Frame::BARE, Owner::COMMUNICATOR, idWidth},
    {FrontendCommands::CMD_HEAP_USAGE, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) { c.owners.heap->handleCmdHeapUsage(c.reader, c.writer); }},
    {FrontendCommands::CMD_TOTAL_HEAP_USAGE, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) { c.owners.heap->handleCmdTotalHeapUsage(c.writer); }},
    {FrontendCommands::CMD_HEAP_DUMP, Frame::PAYLOAD, Owner::VM, heapDump},
    {FrontendCommands::CMD_EXPAND_INVOCATION_NODE, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdExpandInvocationNode(c.reader, c.writer); }},
    {FrontendCommands::CMD_EXPAND_HOTSPOT_NODE, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdExpandHotspotNode(c.reader, c.writer); }},
    {FrontendCommands::CMD_THREAD_DESCRIPTIONS, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdThreadDescriptions(c.writer, c.classes()); }},
    {FrontendCommands::CMD_DUMP_ALLOCATIONS, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) { HeapDumpViews::instance().handleCmdDumpAllocations(dumpViewContext(c), c.reader, c.writer); }},
    {FrontendCommands::CMD_EXPAND_DUMP_ALLOCATION_NODE, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) { HeapDumpViews::instance().handleCmdExpandDumpAllocationNode(c.reader, c.writer); }},
    {FrontendCommands::CMD_CREATE_DATA_SET, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) { HeapDumpViews::instance().handleCmdCreateDataSet(dumpViewContext(c), c.reader, c.writer); }},
    {FrontendCommands::CMD_TELEMETRY_DATA, Frame::PAYLOAD, Owner::SESSION, telemetryData},
    {FrontendCommands::CMD_STOP, Frame::PAYLOAD, Owner::COMMUNICATOR, stop},
    {FrontendCommands::CMD_ALLOCATION_UPDATE, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) { c.owners.heap->handleCmdAllocationUpdate(c.reader, c.writer); }},
    {FrontendCommands::CMD_EXPAND_ALLOCATION_NODE, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) { c.owners.heap->handleCmdExpandAllocationNode(c.reader, c.writer); }},
    {FrontendCommands::CMD_FORCE_GC, Frame::PAYLOAD, Owner::VM, [](const CommandCall &c) { c.owners.vm->handleCmdForceGc(); }},
    {FrontendCommands::CMD_SAVE_SNAPSHOT, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdSaveSnapshot(c.reader, c.writer, c.communicator); }},
    {FrontendCommands::CMD_LOAD_DATA, Frame::PAYLOAD, Owner::LOADED, [](const CommandCall &c) { c.owners.loaded->writeLoadData(c.writer); }},
    {FrontendCommands::CMD_SET_VIEW_FILTER, Frame::PAYLOAD, Owner::CLASSES,
     [](const CommandCall &c) { c.classes()->handleCmdSetViewFilter(c.reader); }},
    {FrontendCommands::CMD_MONITOR_USAGE_HISTORY, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdMonitorUsageHistory(c.writer, c.classes()); }},
    {FrontendCommands::CMD_MONITOR_USAGE_CURRENT, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdMonitorUsageCurrent(c.writer, c.classes()); }},
    {FrontendCommands::CMD_MONITOR_USAGE_STATS, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdMonitorUsageStats(c.reader, c.writer, c.classes()); }},
    {FrontendCommands::CMD_SET_RECORD_CPU, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdSetRecordCpu(c.reader); }},
    {FrontendCommands::CMD_INVOCATION_TREE_UPDATE, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdInvocationTreeUpdate(c.reader, c.writer, c.classes()); }},
    {FrontendCommands::CMD_HOTSPOT_TREE_UPDATE, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdHotspotTreeUpdate(c.reader, c.writer, c.classes()); }},
    {FrontendCommands::CMD_GET_STATE, Frame::PAYLOAD, Owner::SESSION,
     [](const CommandCall &c) { c.owners.session->handleCmdGetState(c.reader, c.writer); }},
    {FrontendCommands::CMD_GET_PARAMETERS, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdGetParameters(c.writer); }},
    {FrontendCommands::CMD_EXIT, Frame::PAYLOAD, Owner::COMMUNICATOR, exitProcess},
    {FrontendCommands::CMD_INTERRUPT, Frame::PAYLOAD, Owner::COMMUNICATOR, interruptProcess},
    {FrontendCommands::CMD_SET_RECORD_ALLOC, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdSetRecordAlloc(c.reader); }},
    {FrontendCommands::CMD_METHOD_GRAPH, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdMethodGraph(c.reader, c.writer, c.classes()); }},
    {FrontendCommands::CMD_ALLOCATION_HOTSPOT_UPDATE, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) { c.owners.heap->handleCmdAllocationHotspotTreeUpdate(c.reader, c.writer); }},
    {FrontendCommands::CMD_EXPAND_ALLOCATION_HOTSPOT_NODE, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) { c.owners.heap->handleCmdExpandAllocationHotspotNode(c.reader, c.writer); }},
    {FrontendCommands::CMD_DUMP_ALLOCATION_HOTSPOTS, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) {
         // Dump views go through the shared HeapDumpViews instance: the dump, create-data-set and
         // dump-hotspot views get the context, while the two expand views read only the payload.
         HeapDumpViews::instance().handleCmdDumpAllocationHotspots(dumpViewContext(c), c.reader, c.writer);
     }},
    {FrontendCommands::CMD_ANNOTATION_HOTSPOT_UPDATE, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdAnnotationHotspotUpdate(c.reader, c.writer, c.classes()); }},
    {FrontendCommands::CMD_GET_VM_STATE, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdGetVmState(c.writer); }},
    {FrontendCommands::CMD_GET_CLASSES, Frame::PAYLOAD, Owner::CLASSES,
     [](const CommandCall &c) { c.classes()->handleCmdGetClasses(c.writer); }},
    {FrontendCommands::CMD_THREAD_PROFILING, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdThreadProfiling(c.reader); }},
    {FrontendCommands::CMD_PROBE_DESCRIPTIONS, Frame::PAYLOAD, Owner::PROBES, probeDescriptions},
    {FrontendCommands::CMD_HPROF_DUMP, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdHprofDump(c.reader, c.writer); }},
    {FrontendCommands::CMD_SET_TRACE_RECORD, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdSetTraceRecord(c.reader); }},
    {FrontendCommands::CMD_GET_TRACES, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdGetTraces(c.writer, c.classes()); }},
    {FrontendCommands::CMD_ENABLE_TRIGGERS, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdEnableTriggers(c.reader); }},
    {FrontendCommands::CMD_ENABLE_TRIGGER_GROUPS, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdEnableTriggerGroups(c.reader); }},
    {FrontendCommands::CMD_PRIMITIVE_DATA, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdPrimitiveData(c.reader, c.writer); }},
    {FrontendCommands::CMD_SET_RECORD_METHOD_STATISTICS, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdSetRecordMethodStatistics(c.reader); }},
    {FrontendCommands::CMD_GET_METHOD_STATISTICS, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdGetMethodStatistics(c.writer, c.classes()); }},
    {FrontendCommands::CMD_SET_RECORD_MONITORS, Frame::PAYLOAD, Owner::CPU, setRecordMonitors},
    {FrontendCommands::CMD_THREAD_DUMP, Frame::PAYLOAD, Owner::CPU, threadDump},
    {FrontendCommands::CMD_GET_MONITOR_ID, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdGetMonitorId(c.reader, c.writer); }},
    {FrontendCommands::CMD_LOAD_INFO, Frame::BARE, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdGetLoadInfo(c.writer, c.communicator.getStatus()); }},
    {FrontendCommands::CMD_LOAD_INFO_WITH_PAYLOAD, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdGetLoadInfo(c.writer, c.communicator.getStatus()); }},
    {FrontendCommands::CMD_EXPAND_DUMP_ALLOCATION_HOTSPOT, Frame::PAYLOAD, Owner::HEAP,
     [](const CommandCall &c) { HeapDumpViews::instance().handleCmdExpandDumpAllocationHotspot(c.reader, c.writer); }},
    {FrontendCommands::CMD_GET_EXECUTION_SITES, Frame::PAYLOAD, Owner::CPU,
     [](const CommandCall &c) { cpu(c)->handleCmdGetExecutionSites(c.reader, c.writer, c.classes()); }},
    {FrontendCommands::CMD_TO_STRING, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdToString(c.reader, c.writer); }},
    {FrontendCommands::CMD_EVAL_BOOLEAN_EXPRESSION, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdEvalBooleanExpression(c.reader, c.writer); }},
    {FrontendCommands::CMD_EVAL_TO_STRING, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdEvalToString(c.reader, c.writer); }},
    {FrontendCommands::CMD_EVAL_PRIMITIVE, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdEvalPrimitive(c.reader, c.writer); }},
    {FrontendCommands::CMD_PROBE_TUPLE_DATA, Frame::PAYLOAD, Owner::PROBES, probeTupleData},
    {FrontendCommands::CMD_PROBE_TELEMETRY, Frame::PAYLOAD, Owner::PROBES, probeTelemetry},
    {FrontendCommands::CMD_PROBE_SETTINGS, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdProbeSettings(c.reader); }},
    {FrontendCommands::CMD_STRING_SCRIPT, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdStringScript(c.reader, c.writer); }},
    {FrontendCommands::CMD_PROBE_RECORDING, Frame::PAYLOAD, Owner::VM,
     [](const CommandCall &c) { c.owners.vm->handleCmdProbeRecording(c.reader); }},
};

} // namespace

// A linear scan, one compare per row; a command listed twice resolves to its first row, and an
// unknown command gives nullptr, which the caller must test before using the row.
const Row *FrontendCommands::find(uint32_t command)
{
    for (const Row &row : ROWS) {
        if (row.command == command)
            return &row;
    }
    return nullptr;
}

bool FrontendCommands::isOwned(const Row &row, const CommandOwners &owners)
{
    // Every Owner value shown has its case; any other value falls through to the false at the end.
    switch (row.owner) {
    case Owner::COMMUNICATOR:
        // Communicator commands need no session: close, stop, exit, interrupt and the ID width are
        // served at any time.
        return true;
    case Owner::SESSION:
        return owners.session != nullptr;
    case Owner::CLASSES:
        // The same test as classes(), so a CLASSES row's handler always gets a non-null class
        // session.
        return owners.session != nullptr && owners.session->getClassProfilingSession() != nullptr;
    case Owner::CPU:
        return owners.cpu != nullptr;
    case Owner::VM:
        // VM rows need the live VM pointer; the heap dump, evaluations, triggers and parameters
        // are all refused without it.
        return owners.vm != nullptr;
    case Owner::HEAP:
        return owners.heap != nullptr;
    case Owner::LOADED:
        // CMD_LOAD_DATA is the only LOADED row among ROWS.
        return owners.loaded != nullptr;
    case Owner::PROBES:
        // Either source suffices, matching the vm-then-loaded choice the probe handlers make.
        return owners.vm != nullptr || owners.loaded != nullptr;
    }
    return false;
}

const Row *FrontendCommands::begin()
{
    // begin and end bound ROWS for range-style walks over every command.
    return ROWS;
}

const Row *FrontendCommands::end()
{
    // One past the last row, with the count taken from the array's size, so a row added to ROWS is
    // covered here and in find with no other change.
    return ROWS + sizeof ROWS / sizeof ROWS[0];
}
