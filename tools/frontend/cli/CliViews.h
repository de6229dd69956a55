// The front end's views: each reply printed as text, and the files it reads
// without an agent (snapshots, heap dumps).
#ifndef KVR_TOOLS_FRONTEND_CLI_CLIVIEWS_H
#define KVR_TOOLS_FRONTEND_CLI_CLIVIEWS_H

#include <memory>

#include "CallTreeView.h"
#include "CliArguments.h"
#include "FrontendClient.h"
#include "HeapView.h"
#include "MonitorView.h"
#include "Registry.h"

class ReplyFile;

// What the replies of one connection taught the front end: the names of
// methods, classes and threads, and the allocation tree and hot spots shown
// last (expansions name their nodes); and the file that took the sized part
// of the reply being shown (a heap dump or a snapshot by value), if any.
struct ViewState {
    Registry registry;
    std::unique_ptr<ViewNode> allocationTree;
    AllocationHotspotReply allocationHotspots;
    ReplyFile *replyFile = nullptr;
    // The agent's monitor recording switch, as its VM state said before the
    // monitor view (a snapshot's loader has no VM state: unknown).
    MonitorView::Recording monitorRecording = MonitorView::RECORDING_UNKNOWN;
    // Whether the agent has a session, as its configuration said before the
    // statuses or telemetry view: it samples them only once it has one. A
    // snapshot's loader has no configuration to send: a loaded snapshot.
    enum Session { SESSION_UNKNOWN, SESSION_NONE, SESSION_CONFIGURED, SESSION_LOADED };
    Session session = SESSION_UNKNOWN;
    // Whether the last allocation tree or hot spots had nothing to show: the
    // note that says so follows, once the VM state has told the switch.
    bool allocationViewEmpty = false;
};

// The note below an empty allocation tree or hot spots: the command that
// switches allocation recording on, unless `recording` says it is on.
const char *emptyAllocationNote(MonitorView::Recording recording);

// The file that takes the sized part of the reply to `step` as it arrives:
// a private temporary file for a heap dump, the step's file for a snapshot;
// null for the other replies, which are read whole.
std::unique_ptr<ReplyFile> replyFileFor(const Step &step);

// What to try when a reply does not fit what the front end reads.
extern const char *const SAME_BUILD;

// Prints the reply to `step` as its view asks (IDs `idWidth` bytes wide).
// Returns 0, or 1 after saying on standard error why the reply could not be shown.
int showReply(const Step &step, const Reply &reply, unsigned idWidth, ViewState *state);

// `frontend snapshot FILE`: whether the agent's reader loads the file, then
// its header, sections and trailer. Returns the exit status.
int showSnapshotFile(const char *path);
// `frontend heapdump FILE`: the objects, roots and class dumps. Returns the exit status.
int showHeapDumpFile(const char *path);

#endif
