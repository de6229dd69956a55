// Running the front end's steps over one connection.
#include "CliCommands.h"

#include "CliViews.h"
#include "FrontendClient.h"
#include "ReplyFile.h"
#include "TextReport.h"
#include "VmStateView.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// How often `wait` polls the VM and looks at its terminal: the VM's end
// waits for this front end, which notices it within this time.
const int WAIT_POLL_MS = 5;

volatile sig_atomic_t interruptRequested = 0;

void onInterrupt(int)
{
    interruptRequested = 1;
}

// What to try after a command failed with the client's status and error text.
std::string commandHint(FrontendClient::Status status, const std::string &error)
{
    if (error.find("timed out") != std::string::npos)
        return "a longer --timeout; the agent answers once the VM lets its thread run";
    if (status == FrontendClient::REFUSED_SIZE || status == FrontendClient::REFUSED_CRC)
        return "the agent refused the frame; send the command again";
    if (status == FrontendClient::SINK_ERROR)
        return "make room where the data goes (TMPDIR for a heap dump) and ask again; the connection stays open";
    if (status == FrontendClient::PROTOCOL_ERROR)
        return "check that --port names tiagent's port and that the agent and the front end come from one build";
    if (error.find("interrupted") != std::string::npos)
        return "run the command again; Ctrl-C while the agent has not answered ends the front end";
    return "the connection ended, perhaps with the VM; run the command again while the VM runs";
}

// Whether a method id answers to a name of the command line: "Demo.pathLength",
// "Demo.pathLength(int)" or the id as "#1f".
bool methodMatches(const Registry &registry, uint64_t method, const std::string &name)
{
    char id[32];
    snprintf(id, sizeof id, "#%llx", static_cast<unsigned long long>(method));
    if (name == id)
        return true;
    std::string java = TextReport::javaMethod(registry, method);
    return java == name || (java.compare(0, name.size(), name) == 0 && java.size() > name.size() && java[name.size()] == '(');
}

// Commands 24 and 51 for the query; false with the reason when a class is not known yet.
bool allocationPayload(const Step &step, const Registry &registry, unsigned idWidth, std::vector<uint8_t> *out, std::string *reason)
{
    std::vector<std::pair<uint16_t, uint64_t>> types;
    for (uint16_t type : step.query.arrayTypes)
        types.push_back({type, 0});
    for (const std::string &name : step.query.classNames) {
        std::vector<const ClassInfo *> named = registry.classesNamed(name);
        if (named.empty()) {
            *reason = "class " + name + " is not known yet";
            return false;
        }
        // Every record of the name: the agent counts under one of them.
        for (const ClassInfo *c : named)
            types.push_back({2, c->id});
    }
    if (step.command == 24) {
        *out = HeapView::allocationUpdateRequest(step.query.level, step.query.kind, types, step.query.prefix, idWidth);
    } else {
        *out = HeapView::allocationRequest(step.query.level, step.query.kind, types, step.query.prefix, idWidth);
        out->push_back(0);
        out->push_back(0); // no back traces
    }
    return true;
}

// The (method, line) path of an expansion, found by name in the tree or hot
// spots the agent sent last; false with the reason when a name is not there.
bool expansionPath(const Step &step, const ViewState &state, std::vector<std::pair<uint64_t, uint16_t>> *out, std::string *reason)
{
    if (step.command == 52) {
        for (const HotspotRow &row : state.allocationHotspots.rows) {
            if (methodMatches(state.registry, row.method, step.path[0])) {
                out->push_back({row.method, 0});
                return true;
            }
        }
        *reason = "no allocation hot spot " + step.path[0] + " in the last allochotspots";
        return false;
    }
    const ViewNode *at = state.allocationTree.get();
    for (const std::string &name : step.path) {
        const ViewNode *next = nullptr;
        for (size_t c = 0; at != nullptr && c < at->children.size() && next == nullptr; c++) {
            if (methodMatches(state.registry, at->children[c]->method, name))
                next = at->children[c].get();
        }
        if (next == nullptr) {
            *reason = "no node " + name + " on that path of the last alloctree";
            return false;
        }
        out->push_back({next->method, next->line});
        at = next;
    }
    return true;
}

// The request of a step whose payload depends on earlier replies (the
// classes named, the nodes shown last); false after saying why it cannot be made.
bool buildPayload(const Step &step, const ViewState &state, unsigned idWidth, std::vector<uint8_t> *payload)
{
    std::string unresolved;
    if (step.show == SHOW_ALLOCATION_TREE || step.show == SHOW_ALLOCATION_HOTSPOTS) {
        if (allocationPayload(step, state.registry, idWidth, payload, &unresolved))
            return true;
        failure("command " + std::to_string(step.command) + ": " + unresolved,
                "run heap or totalheap first, which name the classes, and give the name as they print it");
        return false;
    }
    if (step.show == SHOW_ALLOCATION_NODE) {
        std::vector<std::pair<uint64_t, uint16_t>> path;
        if (!expansionPath(step, state, &path, &unresolved)) {
            failure("command " + std::to_string(step.command) + ": " + unresolved,
                    "give the methods as the last alloctree or allochotspots printed them, such as Demo.pathLength");
            return false;
        }
        *payload = HeapView::expandRequest(path, idWidth);
    }
    return true;
}

// While it lives, waits for the agent have no time limit and Ctrl-C ends
// them ("interrupted"): for replies that take as long as the program or the
// agent takes, not as long as --timeout.
class UntimedWait {
public:
    explicit UntimedWait(FrontendClient &client) : client(client), timeout(client.timeout())
    {
        struct sigaction interrupt = {};
        interrupt.sa_handler = onInterrupt;
        sigemptyset(&interrupt.sa_mask);
        sigaction(SIGINT, &interrupt, &previous);
        interruptRequested = 0;
        client.setTimeout(-1);
        client.setInterruptFlag(&interruptRequested);
    }
    ~UntimedWait()
    {
        client.setInterruptFlag(nullptr);
        client.setTimeout(timeout);
        sigaction(SIGINT, &previous, nullptr);
    }
    UntimedWait(const UntimedWait &) = delete;
    UntimedWait &operator=(const UntimedWait &) = delete;

private:
    FrontendClient &client;
    int timeout;
    struct sigaction previous = {};
};

// Whether a line arrived on standard input within `ms`; at the end of the
// input (or on a read error) *open becomes false and input is no longer read.
bool enterPressed(int ms, bool *open)
{
    if (!*open) {
        poll(nullptr, 0, ms);
        return false;
    }
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, ms) <= 0 || !(in.revents & (POLLIN | POLLHUP | POLLERR)))
        return false;
    char c = 0;
    ssize_t got;
    while ((got = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') {
    }
    if (got <= 0)
        *open = false;
    return got == 1;
}

// The `wait` step: polls the VM state until the VM's end waits for this
// front end, or Enter or Ctrl-C arrives here. However long the program runs,
// and however long the agent takes over a poll (a heavily recording VM),
// the wait goes on: the reply time-out does not apply here. Returns the
// reason as a line, or empty with *failed set when the connection failed.
std::string waitForProgramEnd(FrontendClient &client, Registry *registry, bool *failed)
{
    UntimedWait untimed(client);
    printf("  recording; waiting until the program ends (or Enter or Ctrl-C here)\n");
    fflush(stdout);
    bool inputOpen = true;
    std::string why;
    long polls = 0;
    std::chrono::steady_clock::duration slowest{};
    while (why.empty()) {
        Reply reply;
        VmStateReply state;
        std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
        if (client.call(59, {}, &reply) != FrontendClient::OK ||
            !VmStateView::readVmStateReply(reply.body, client.idWidth(), registry, &state)) {
            *failed = true;
            break;
        }
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        polls++;
        if (state.status == VmStateView::VM_WAITS_AT_ITS_END)
            why = "the program ended; its VM waits for this front end";
        else if (enterPressed(WAIT_POLL_MS, &inputOpen))
            why = "Enter pressed; the program goes on";
        if (interruptRequested)
            why = "interrupted; the program goes on";
    }
    if (!why.empty()) {
        printf("  %s\n", why.c_str());
        printf("  state polls: %ld, the slowest answered in %lld ms\n", polls,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    }
    return why;
}

// Connects and says hello; 0, or the exit status after saying why not.
int connectAgent(FrontendClient &client, const CommandLine &line)
{
    std::string where = line.host + ":" + std::to_string(line.port);
    std::string error = client.connect(line.host, static_cast<uint16_t>(line.port));
    if (!error.empty())
        return failure("cannot reach the agent at " + where + ": " + error,
                       "start the JVM with -agentpath:.../libtiagent.so=port=" + std::to_string(line.port) +
                           " and connect once it says \"Waiting for a connection\" (or \"Using address\" with nowait and when"
                           " attached); or give the agent's --host and --port");
    error = client.handshake();
    if (!error.empty())
        return failure(where + " did not answer as tiagent does: " + error,
                       "check that --port names the agent's port= option; a front end still connected keeps others out");
    printf("connected to %s, protocol version %s\n", where.c_str(), client.agentVersion().c_str());
    return 0;
}

// What runStep tells the loop.
enum StepOutcome { STEP_DONE, STEP_FAILED, STEP_STOP, STEP_FAILED_STOP };

// Says why `step` failed. A failure that closed the connection (a time-out,
// a lost connection, a reply out of the protocol) ends the run: nothing is
// read from that connection again, since a late or broken reply cannot be
// told from the next one.
StepOutcome stepFailed(const std::string &step, const FrontendClient &client, const std::string &error, const std::string &hint)
{
    if (client.connected()) {
        failure(step + ": " + error, hint);
        return STEP_FAILED;
    }
    failure(step + ": " + error + "; the connection is closed and the front end stops (what the agent sends after this would"
                                  " be read out of step)",
            hint);
    return STEP_FAILED_STOP;
}

// What to try after `wait` lost the connection with the VM, from what the
// session sent by this command line says of the VM's end.
std::string vmEndHint(SessionVmEnd said)
{
    switch (said) {
    case VM_END_WAITS:
        return "read the program's standard error: its session says vmCannotExit=\"true\", so its VM's end waits for the"
               " views, and this VM ended otherwise (killed, halted or crashed, or ended by the agent)";
    case VM_END_DOES_NOT_WAIT:
        return "give the session vmCannotExit=\"true\" so that the VM's end waits for the views";
    default:
        return "unless its session says vmCannotExit=\"true\", send one that does before wait (session FILE ID), so that the"
               " VM's end waits for the views";
    }
}

StepOutcome runWait(FrontendClient &client, ViewState *state, SessionVmEnd said)
{
    bool failed = false;
    waitForProgramEnd(client, &state->registry, &failed);
    if (!failed)
        return STEP_DONE;
    if (client.lastError().empty())
        return stepFailed("wait", client, "malformed VM state reply", SAME_BUILD);
    if (client.lastError().find("interrupted") != std::string::npos)
        return stepFailed("wait", client, client.lastError(), commandHint(FrontendClient::IO_ERROR, client.lastError()));
    return stepFailed("wait", client, client.lastError(), "the connection ended with the VM: " + vmEndHint(said));
}

// The agent's recording switch `which` (0 CPU, 1 allocations, 2 monitors) as
// its VM state tells it, so that an empty view says what is true. Unknown
// where no VM state comes back (a snapshot's loader answers none).
MonitorView::Recording askRecordingSwitch(FrontendClient &client, ViewState *state, int which)
{
    Reply reply;
    VmStateReply vmState;
    if (client.call(59, {}, &reply) != FrontendClient::OK ||
        !VmStateView::readVmStateReply(reply.body, client.idWidth(), &state->registry, &vmState))
        return MonitorView::RECORDING_UNKNOWN;
    return vmState.switches[which] != 0 ? MonitorView::RECORDING_ON : MonitorView::RECORDING_OFF;
}

// Asks the agent for its configuration (command 45), so that an empty
// statuses or telemetry view can say that no session came yet: the id and
// the length of the document, both 0 without one. A snapshot's loader
// answers with no bytes at all; unknown where the reply has another form.
void askSession(FrontendClient &client, ViewState *state)
{
    state->session = ViewState::SESSION_UNKNOWN;
    Reply reply;
    if (client.call(45, {}, &reply) != FrontendClient::OK)
        return;
    if (reply.body.empty()) {
        state->session = ViewState::SESSION_LOADED;
        return;
    }
    if (reply.body.size() < 8)
        return;
    const std::vector<uint8_t> &b = reply.body;
    uint32_t length = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
    if (length != 0)
        state->session = ViewState::SESSION_CONFIGURED;
    else if (b.size() == 8)
        state->session = ViewState::SESSION_NONE;
}

StepOutcome runStep(FrontendClient &client, const Step &step, ViewState *state, SessionVmEnd said)
{
    std::vector<uint8_t> payload = step.payload;
    if (!buildPayload(step, *state, client.idWidth(), &payload))
        return STEP_FAILED;
    if (step.show == SHOW_WAIT)
        return runWait(client, state, said);
    if (step.show == SHOW_MONITOR_EVENTS || step.show == SHOW_MONITOR_USAGE)
        state->monitorRecording = askRecordingSwitch(client, state, 2);
    if (step.show == SHOW_STATUSES || step.show == SHOW_TELEMETRY)
        askSession(client, state);
    Reply reply;
    std::unique_ptr<ReplyFile> file = replyFileFor(step);
    state->replyFile = file.get();
    FrontendClient::Status status;
    if (step.show == SHOW_HEAP_DUMP) {
        // The agent answers once the dump is made, however long the VM takes
        // to deliver it (piagent asks its VM for 10 s) and the heap to write.
        UntimedWait untimed(client);
        status = client.call(step.command, payload, &reply, file.get());
    } else {
        status = client.call(step.command, payload, &reply, file.get());
    }
    if (status != FrontendClient::OK)
        return stepFailed("command " + std::to_string(step.command), client, client.lastError(), commandHint(status, client.lastError()));
    if (step.command == 0) {
        printf("closed\n");
        client.close();
        return STEP_STOP;
    }
    state->allocationViewEmpty = false;
    int shown = showReply(step, reply, client.idWidth(), state);
    state->replyFile = nullptr;
    if (shown == 0 && state->allocationViewEmpty)
        printf("  %s\n", emptyAllocationNote(askRecordingSwitch(client, state, 1)));
    return shown == 0 ? STEP_DONE : STEP_FAILED;
}

} // namespace

int runCommands(const CommandLine &line)
{
    FrontendClient client(static_cast<int>(line.timeoutMs));
    int status = connectAgent(client, line);
    if (status != 0)
        return status;
    int result = 0;
    ViewState state;
    SessionVmEnd said = VM_END_NOT_SAID;
    for (const Step &step : line.steps) {
        StepOutcome outcome = runStep(client, step, &state, said);
        if (step.command == 1 && outcome == STEP_DONE)
            said = step.vmEnd;
        if (outcome == STEP_FAILED || outcome == STEP_FAILED_STOP)
            result = 1;
        if (outcome == STEP_STOP || outcome == STEP_FAILED_STOP)
            break;
    }
    if (client.connected() && !line.keepOpen)
        client.call(0, {}, nullptr);
    return result;
}
