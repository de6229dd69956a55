// The front end's views: one function per kind of reply, found by the step's
// Show in one table.
#include "CliViews.h"

#include "HeapDumpFile.h"
#include "LoadDataView.h"
#include "MonitorView.h"
#include "ProbeView.h"
#include "ReplyFile.h"
#include "SnapshotFile.h"
#include "SnapshotProfilingSession.h"
#include "TelemetryView.h"
#include "TextReport.h"
#include "ThreadView.h"
#include "WireReader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

// The hint showReply gives when a view fails without naming one, so a reply that does not parse
// points at the agent and the front end being from different builds.
const char *const SAME_BUILD = "check that the agent and the front end come from one build";

namespace {

// The top of a call tree: levels below the root, and the least share (per mille) of a node shown.
const int CALL_TREE_DEPTH = 10;
// Ten per mille is one percent: a call or allocation tree node below that share of its root is
// left out. viewAllocationNode passes 0 instead, so an expanded node shows every child down to the
// depth.
const int CALL_TREE_MIN_PER_MILLE = 10;

// What an empty view waits for: the switch the agent records it under. Said
// whatever the switch is now, which the front end cannot ask of the agent.
const char EMPTY_STATUSES[] = "no statuses recorded (the threads' statuses are sampled while thread profiling is on: thread-profiling on)";
// The note for every session state but SESSION_NONE, including SESSION_UNKNOWN and SESSION_LOADED,
// since viewTelemetry picks only between this and NO_SESSION_TELEMETRY.
const char EMPTY_TELEMETRY[] = "no samples (the VM telemetry is sampled once a second while it is on; asking the agent's state switches it"
                               " on: cmd 44 00)";
// Without a session the agent samples neither: no switch helps until one comes.
const char NO_SESSION_STATUSES[] = "no statuses recorded (the agent has no session yet, and the threads' statuses are sampled"
                                   " once it has one: session FILE ID)";
// A loaded snapshot samples nothing: it hands its threads' histories over
// once, with the first command 33 (loaddata) or 11 (statuses) it is asked.
const char LOADED_STATUSES[] = "no statuses left (a loaded snapshot hands its threads' status histories over once, to the first"
                               " loaddata or statuses; none when it was saved without them)";
// Chosen only when the configuration said the agent has no session.
const char NO_SESSION_TELEMETRY[] = "no samples (the agent has no session yet, and the VM telemetry is sampled once it has one:"
                                    " session FILE ID)";
// emptyAllocationNote returns this unless the recording switch is known to be on; an unknown
// switch also gets the command that turns it on.
const char EMPTY_ALLOCATION_STACKS[] = "no allocation stacks recorded there (the agent records where objects are allocated while"
                                       " allocation recording is on: alloc on)";
// The note when the switch is known to be on, so naming the command that turns it on would not
// help.
const char NO_ALLOCATION_STACKS_WHILE_ON[] = "no allocation stacks recorded there (allocation recording is on)";

// Why a reply was not shown; a view that returns false and leaves `reason`
// empty found the reply malformed.
struct ViewFailure {
    // Left empty, showReply fills in "command N: malformed reply" with the step's command number.
    std::string reason;
    // Left empty, showReply uses SAME_BUILD.
    std::string hint;
};

// One view: prints the reply; false when it could not.
typedef bool (*ViewFunction)(const Step &step, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *why);

// A hex dump, 16 bytes to a row, each row led by its offset in eight hex digits. A 20-byte body
// gives rows at 00000000 and 00000010, the second with 4 bytes. An empty body prints nothing and
// still counts as shown. viewOf also falls back to this for a Show the table lacks.
bool viewBytes(const Step &, const Reply &reply, unsigned, ViewState *, ViewFailure *)
{
    const std::vector<uint8_t> &bytes = reply.body;
    for (size_t row = 0; row < bytes.size(); row += 16) {
        printf("  %08zx ", row);
        for (size_t i = row; i < row + 16 && i < bytes.size(); i++)
            printf(" %02x", bytes[i]);
        printf("\n");
    }
    return true;
}

bool viewHeapDump(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *why)
{
    std::string path;
    std::string reason;
    // The dump is read from its file record by record: it need not fit in memory.
    if (!readHeapDumpReply(reply.body, state->replyFile, idWidth, &state->registry, &path, &reason) ||
        !printHeapDumpFile(path, idWidth, &state->registry, stdout, &reason)) {
        *why = {"command 7: " + reason, "check the agent's log and its TMPDIR"};
        return false;
    }
    return true;
}

bool viewClasses(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    std::vector<MethodInfo> methods;
    std::vector<ClassInfo> classes;
    // The registry reads the reply itself, so the names learned here serve every later view on
    // this connection.
    if (!state->registry.readGetClassesReply(reply.body, idWidth, &methods, &classes))
        return false;
    printf("  %zu new methods, %zu new classes\n", methods.size(), classes.size());
    for (const ClassInfo &c : classes)
        printf("  class %s%s\n", c.name.c_str(), c.hasFieldInfo ? " (fields)" : "");
    return true;
}

bool viewCallTree(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    CallTreeReply tree;
    if (!CallTreeView::readInvocationTreeReply(reply.body, idWidth, &state->registry, &tree))
        return false;
    // A null root is not a failure: the agent has recorded nothing, and the view says how to start
    // recording.
    if (tree.root == nullptr)
        printf("  nothing recorded yet (switch recording on with: cpu on)\n");
    else
        fputs(TextReport::callTreeTop(*tree.root, state->registry, CALL_TREE_DEPTH, CALL_TREE_MIN_PER_MILLE).c_str(), stdout);
    return true;
}

bool viewThreads(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    ThreadDumpReply dump;
    if (!ThreadView::readThreadDumpReply(reply.body, idWidth, &state->registry, &dump))
        return false;
    fputs(ThreadView::format(dump, state->registry).c_str(), stdout);
    return true;
}

bool viewMonitorEvents(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    MonitorEventsReply events;
    if (!MonitorView::readEventsReply(reply.body, idWidth, &state->registry, &events))
        return false;
    // The events are printed against the VM start time from the reply's own header. The last known
    // monitor recording switch is passed along too.
    fputs(MonitorView::formatEvents(events, state->registry, reply.header.vmStartTime, state->monitorRecording).c_str(), stdout);
    return true;
}

bool viewMonitorUsage(const Step &step, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    std::vector<MonitorUsageRow> rows;
    if (!MonitorView::readUsageReply(reply.body, idWidth, &state->registry, &rows))
        return false;
    fputs(MonitorView::formatUsage(rows, step.grouping, state->monitorRecording).c_str(), stdout);
    return true;
}

bool viewStatuses(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    std::vector<ThreadInfo> threads;
    // Unlike most views, this one parses the body directly with a WireReader rather than through a
    // whole-reply reader.
    WireReader r(reply.body);
    if (!ThreadView::readThreadDescriptions(r, idWidth, &state->registry, &threads))
        return false;
    fputs(ThreadView::formatStatusHistories(threads).c_str(), stdout);
    bool any = false;
    // With no threads at all, `any` stays false, so the empty note is printed as well.
    for (const ThreadInfo &t : threads)
        any = any || !t.statuses.empty();
    if (!any) {
        // SESSION_UNKNOWN and SESSION_CONFIGURED both keep this default; only a known absent
        // session or a loaded snapshot changes the note.
        const char *hint = EMPTY_STATUSES;
        if (state->session == ViewState::SESSION_NONE)
            hint = NO_SESSION_STATUSES;
        else if (state->session == ViewState::SESSION_LOADED)
            hint = LOADED_STATUSES;
        printf("  %s\n", hint);
    }
    return true;
}

bool viewTelemetry(const Step &, const Reply &reply, unsigned, ViewState *state, ViewFailure *)
{
    TelemetryReply telemetry;
    if (!TelemetryView::readTelemetryReply(reply.body, &telemetry))
        return false;
    fputs(TelemetryView::format(telemetry).c_str(), stdout);
    // The note follows whatever format printed for an empty reply.
    if (telemetry.samples.empty())
        printf("  %s\n", state->session == ViewState::SESSION_NONE ? NO_SESSION_TELEMETRY : EMPTY_TELEMETRY);
    return true;
}

bool viewHotspots(const Step &step, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    HotspotReply hotspots;
    if (!CallTreeView::readHotspotReply(reply.body, idWidth, &state->registry, &hotspots))
        return false;
    fputs(TextReport::hotspots(hotspots, state->registry, step.rows).c_str(), stdout);
    return true;
}

bool viewProbeTuples(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    ProbeTupleReply tuples;
    if (!ProbeView::readTupleReply(reply.body, idWidth, &state->registry, &tuples))
        return false;
    fputs(ProbeView::format(tuples, state->registry).c_str(), stdout);
    return true;
}

bool viewProbeHotspots(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    ProbeHotspotReply hotspots;
    if (!ProbeView::readHotspotReply(reply.body, idWidth, &state->registry, &hotspots))
        return false;
    fputs(ProbeView::format(hotspots, state->registry).c_str(), stdout);
    return true;
}

bool viewMethodGraph(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    MethodGraphReply graph;
    // A const alias of the registry the reader fills below; the printing uses it once the reply's
    // methods are known.
    const Registry &registry = state->registry;
    if (!CallTreeView::readMethodGraphReply(reply.body, idWidth, &state->registry, &graph))
        return false;
    for (const MethodGraphMethodRow &m : graph.methods)
        printf("  %10lld us total %10lld us self %8u calls  %s%s\n", static_cast<long long>(m.total), static_cast<long long>(m.self),
               m.calls, registry.describe(m.method).c_str(), TextReport::hooksRemovedMark(registry, m.method, m.calls).c_str());
    for (const MethodGraphEdgeRow &e : graph.edges)
        printf("  %s -> %s: %lld us, %u calls\n", registry.describe(e.caller).c_str(), registry.describe(e.callee).c_str(),
               static_cast<long long>(e.time), e.calls);
    return true;
}

bool viewHeap(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    HeapUsageReply usage;
    if (!HeapView::readHeapUsageReply(reply.body, idWidth, &state->registry, &usage))
        return false;
    // Live and collected objects are printed as two lists, in that order.
    fputs(TextReport::heapList("live recorded objects, changed since the last time", usage.live, state->registry).c_str(), stdout);
    fputs(TextReport::heapList("collected recorded objects, changed since the last time", usage.collected, state->registry).c_str(),
          stdout);
    return true;
}

bool viewTotalHeap(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    std::vector<HeapEntry> total;
    if (!HeapView::readTotalHeapUsageReply(reply.body, idWidth, &state->registry, &total))
        return false;
    fputs(TextReport::heapList("the whole heap, changed since the last time", total, state->registry).c_str(), stdout);
    return true;
}

bool viewAllocationTree(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    AllocationTreeReply tree;
    if (!HeapView::readAllocationTreeReply(reply.body, idWidth, &state->registry, &tree))
        return false;
    // The tree replaces the one shown last even when the new root is null, so later expansions
    // work from this reply.
    state->allocationTree = std::move(tree.root);
    if (state->allocationTree != nullptr)
        fputs(TextReport::allocationTreeTop(*state->allocationTree, state->registry, CALL_TREE_DEPTH, CALL_TREE_MIN_PER_MILLE).c_str(),
              stdout);
    // Empty means no root or a root with no children. The note is printed later, once the VM state
    // has told the recording switch.
    state->allocationViewEmpty = state->allocationTree == nullptr || state->allocationTree->children.empty();
    return true;
}

bool viewAllocationHotspots(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    // Cleared first so the reader fills a fresh reply instead of adding to the hot spots kept from
    // the last one.
    state->allocationHotspots = AllocationHotspotReply();
    if (!HeapView::readAllocationHotspotReply(reply.body, idWidth, &state->registry, &state->allocationHotspots))
        return false;
    fputs(TextReport::allocationHotspots(state->allocationHotspots, state->registry).c_str(), stdout);
    state->allocationViewEmpty = state->allocationHotspots.rows.empty();
    return true;
}

bool viewAllocationNode(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *)
{
    std::unique_ptr<ViewNode> node;
    // This reader takes no registry: the node's names come from what earlier replies taught it.
    if (!HeapView::readExpandReply(reply.body, idWidth, &node))
        return false;
    if (node == nullptr)
        printf("  the agent has no such node (its tree changed since)\n");
    else
        fputs(TextReport::allocationTreeTop(*node, state->registry, CALL_TREE_DEPTH, 0).c_str(), stdout);
    return true;
}

// A snapshot reply: U4 1, JLong size and the stream (which went to the
// step's file as it arrived), or U4 2, the agent's path and whether it keeps
// it; U4 0 when it failed.
bool viewSnapshot(const Step &step, const Reply &reply, unsigned, ViewState *state, ViewFailure *why)
{
    WireReader r(reply.body);
    // The first word picks the form; a body too short for it is malformed.
    uint32_t form = r.readU4();
    if (r.error())
        return false;
    // The agent's own failure gets a reason and hint of its own, not the malformed-reply message.
    if (form == 0) {
        *why = {"command 32: the agent could not write the snapshot (see its output)", "check the agent's output and TMPDIR"};
        return false;
    }
    if (form == 2) {
        std::string path = r.readString();
        uint8_t kept = r.readByte();
        // The path and the kept flag must be the whole rest of the body.
        if (r.error() || r.remaining() != 0)
            return false;
        printf("  snapshot file %s%s\n", path.c_str(), kept ? " (kept by the agent)" : "");
        return true;
    }
    // Any form other than 0, 1 or 2 reaches here and is rejected by the `form != 1` test.
    int64_t size = r.readJLong();
    ReplyFile *file = state->replyFile;
    // The sized stream went to the ReplyFile as it arrived. It must exist, be complete and hold
    // exactly the announced bytes, e.g. a size of 4096 with 4095 bytes received fails here.
    if (form != 1 || r.error() || size < 0 || r.remaining() != 0 || file == nullptr || !file->complete() ||
        file->size() != static_cast<uint64_t>(size))
        return false;
    // keep runs only after every check passed, and an empty string means it succeeded.
    std::string error = file->keep();
    if (!error.empty()) {
        *why = {"command 32: " + error, "check that the directory of " + step.file + " is there and writable"};
        return false;
    }
    printf("  snapshot of %lld bytes written to %s\n", static_cast<long long>(size), step.file.c_str());
    return true;
}

bool viewLoadData(const Step &, const Reply &reply, unsigned idWidth, ViewState *state, ViewFailure *why)
{
    LoadDataReply loaded;
    if (!LoadDataView::readLoadDataReply(reply.body, idWidth, &state->registry, &loaded)) {
        *why = {"", "ask a snapshot the agent's loader serves, with the front end of the same build"};
        return false;
    }
    fputs(LoadDataView::format(loaded, state->registry).c_str(), stdout);
    return true;
}

struct ViewRow {
    Show show;
    ViewFunction view;
};

// Searched in order by viewOf; a Show listed twice would get its first view only.
const ViewRow VIEWS[] = {
    {SHOW_BYTES, viewBytes},
    {SHOW_HEAP_DUMP, viewHeapDump},
    {SHOW_CLASSES, viewClasses},
    {SHOW_CALL_TREE, viewCallTree},
    {SHOW_HOTSPOTS, viewHotspots},
    {SHOW_THREADS, viewThreads},
    {SHOW_METHOD_GRAPH, viewMethodGraph},
    {SHOW_STATUSES, viewStatuses},
    {SHOW_TELEMETRY, viewTelemetry},
    {SHOW_HEAP, viewHeap},
    {SHOW_TOTAL_HEAP, viewTotalHeap},
    {SHOW_ALLOCATION_TREE, viewAllocationTree},
    {SHOW_ALLOCATION_HOTSPOTS, viewAllocationHotspots},
    {SHOW_ALLOCATION_NODE, viewAllocationNode},
    {SHOW_SNAPSHOT, viewSnapshot},
    {SHOW_LOAD_DATA, viewLoadData},
    {SHOW_PROBE_TUPLES, viewProbeTuples},
    {SHOW_PROBE_HOTSPOTS, viewProbeHotspots},
    {SHOW_MONITOR_EVENTS, viewMonitorEvents},
    {SHOW_MONITOR_USAGE, viewMonitorUsage},
};

// A linear scan of VIEWS; an unlisted Show gets the hex dump instead of a failure.
ViewFunction viewOf(Show show)
{
    for (const ViewRow &row : VIEWS) {
        if (row.show == show)
            return row.view;
    }
    return viewBytes;
}

// What the snapshot reader's result below 1 means.
std::string readResultText(int result)
{
    // Only 0 and -1002 have their own text; every other result below 1 is taken as a damaged or
    // truncated file.
    if (result == 0)
        return "the snapshot's version is too old to load";
    if (result == -1002)
        return "the snapshot's version is newer than this agent";
    return "the snapshot is damaged or cut short (the agent's reader said why above)";
}

} // namespace

int showReply(const Step &step, const Reply &reply, unsigned idWidth, ViewState *state)
{
    // The header line is printed for every reply, before its view and whether or not the view
    // succeeds.
    printf("reply to command %u (request %u): VM start %lld us, agent time %lld us, %zu bytes\n", reply.header.command,
           reply.header.requestId, static_cast<long long>(reply.header.vmStartTime), static_cast<long long>(reply.header.agentTime),
           reply.body.size());
    // Only command 2's reply also prints the ID width the front end uses.
    if (step.command == 2)
        printf("  ID width %u\n", idWidth);
    ViewFailure why;
    if (viewOf(step.show)(step, reply, idWidth, state, &why))
        return 0;
    if (why.reason.empty())
        why.reason = "command " + std::to_string(step.command) + ": malformed reply";
    // A view's own hint wins; without one, SAME_BUILD.
    return failure(why.reason, why.hint.empty() ? SAME_BUILD : why.hint);
}

int showSnapshotFile(const char *path)
{
    // A directory opens for reading too, and fails only when read.
    struct stat st;
    // Tested before fopen, because a directory would open and fail only later, inside the loader.
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return failure(std::string("cannot open ") + path + ": " + strerror(EISDIR), "give the path of a snapshot file the agent wrote");
    // Opened only to report why the path cannot be read, and closed at once.
    FILE *probe = fopen(path, "rb");
    if (probe == nullptr)
        return failure(std::string("cannot open ") + path + ": " + strerror(errno), "give the path of a snapshot file the agent wrote");
    fclose(probe);
    // The agent's loader reads the file first: whether a snapshot loads, and
    // the lines that say why not, come from that one reader.
    int result;
    {
        // Scoped so the loader is gone before the file is opened a second time below.
        SnapshotProfilingSession loader;
        result = loader.load(path, READ_CPU | READ_HEAP | READ_TELEMETRY, nullptr);
    }
    // Both 0 and every negative result mean the file does not load; the header is then never
    // printed.
    if (result < 1)
        return failure(readResultText(result), "give the path of a snapshot file the agent wrote, whole and unchanged");
    SnapshotFile file;
    std::string error = file.open(path);
    if (!error.empty())
        return failure(error, "give the path of a snapshot file the agent wrote");
    const SnapshotHeader &h = file.header();
    // A nonzero interfaceKind is printed as a JVMPI agent, zero as JVMTI.
    printf("snapshot version %u, %s agent, VM \"%s\" \"%s\"\n", h.version, h.interfaceKind ? "JVMPI" : "JVMTI",
           h.vmName.c_str(), h.vmVersion.c_str());
    printf("ID size %u, call-tree method %u, snapshot time %lld us, VM start %lld us\n", h.idSize,
           h.callTreeCollectionMethod, static_cast<long long>(h.snapshotTime), static_cast<long long>(h.vmStartTime));
    // Run before the listing, which prints " ok" only for sections whose verified flag this set.
    file.verifySections();
    for (size_t i = 0; i < file.sections().size(); i++) {
        const SnapshotSection &s = file.sections()[i];
        printf("section %zu: length %llu position %lld crc 0x%08x%s\n", i, static_cast<unsigned long long>(s.length),
               static_cast<long long>(s.position), s.crc, s.verified ? " ok" : "");
    }
    // The trailer must be read before `present` says whether it was there.
    file.readTrailer();
    if (file.trailer().present)
        printf("configuration %u (%zu bytes), %u s running\n", file.trailer().configId,
               file.trailer().configXml.size(), file.trailer().secondsRunning);
    // Reached only when the agent's loader accepted the file and SnapshotFile opened it.
    printf("loads: yes\n");
    return 0;
}

int showHeapDumpFile(const char *path)
{
    std::string error;
    // The dump is read with the host's pointer size as ID width and no registry. Errors go to
    // standard error directly rather than through failure().
    if (!printHeapDumpFile(path, sizeof(void *), nullptr, stdout, &error)) {
        fprintf(stderr, "frontend: %s: %s\n", path, error.c_str());
        return 1;
    }
    return 0;
}

const char *emptyAllocationNote(MonitorView::Recording recording)
{
    // Only RECORDING_ON avoids naming the switch; RECORDING_UNKNOWN gets the same note as off.
    return recording == MonitorView::RECORDING_ON ? NO_ALLOCATION_STACKS_WHILE_ON : EMPTY_ALLOCATION_STACKS;
}

std::unique_ptr<ReplyFile> replyFileFor(const Step &step)
{
    // A heap dump goes to a ReplyFile made without a path, a snapshot to the step's own file.
    if (step.show == SHOW_HEAP_DUMP)
        return std::unique_ptr<ReplyFile>(new ReplyFile());
    if (step.show == SHOW_SNAPSHOT)
        return std::unique_ptr<ReplyFile>(new ReplyFile(step.file));
    // Null here leaves the reply to be read whole into its body.
    return nullptr;
}
