/*
 * Builds the monitor-usage request, decodes the replies of the monitor event and usage commands,
 * and renders them as aligned text tables. Every list on the wire has the same framing, read by
 * readList: a byte 1 before each record and a byte 0 at the end. The event readers fill
 * MonitorEventsReply and pass thread descriptions to ThreadView, while the usage reader passes
 * class descriptions to the Registry. The formatters then look up class, thread and method names
 * in those same places. Each reader requires the body to be used up exactly.
 */
#include "MonitorView.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "Registry.h"
#include "TextReport.h"
#include "WireReader.h"
#include "WireWriter.h"

namespace {

// Records up to byte 0, each after a byte 1, read by `one` (false: malformed).
template <class ReadOne>
bool readList(WireReader &r, ReadOne one)
{
    // Only a byte 0 ends the list cleanly; a reader error, any other marker or a record whose
    // reader fails makes it malformed.
    for (;;) {
        uint8_t more = r.readByte();
        if (r.error() || more == 0)
            return !r.error();
        if (more != 1 || !one())
            return false;
    }
}

// Method IDs, innermost first.
bool readStack(WireReader &r, unsigned idWidth, std::vector<uint64_t> *out)
{
    return readList(r, [&] {
        out->push_back(r.readID(idWidth));
        return !r.error();
    });
}

bool readEvents(WireReader &r, unsigned idWidth, std::vector<MonitorEvent> *out)
{
    return readList(r, [&] {
        MonitorEvent e;
        // Fields are read in wire order; the thread's stack and then the owner's follow the fixed
        // part, each as its own list.
        e.type = r.readByte();
        e.start = r.readJLong();
        e.raw = r.readByte() != 0;
        e.displayId = r.readU4();
        e.classId = r.readID(idWidth);
        e.duration = r.readU4();
        e.thread = r.readID(idWidth);
        e.owner = r.readID(idWidth);
        // The event is kept only when both stacks read.
        if (!readStack(r, idWidth, &e.threadStack) || !readStack(r, idWidth, &e.ownerStack))
            return false;
        out->push_back(e);
        return true;
    });
}

// Columns padded to their widest cell: text to the left, numbers (`right`)
// to the right, two spaces apart, each line indented by two.
std::string table(const std::vector<std::vector<std::string>> &rows, const std::vector<bool> &right)
{
    // Widths are sized by `right`, so no row may have more cells than `right` has entries.
    std::vector<size_t> width(right.size(), 0);
    for (const auto &row : rows) {
        for (size_t c = 0; c < row.size(); c++)
            width[c] = std::max(width[c], row[c].size());
    }
    std::string text;
    for (const auto &row : rows) {
        // The line starts with one space and each cell is preceded by another, so the first cell
        // is indented by two.
        std::string line = " ";
        for (size_t c = 0; c < row.size(); c++) {
            std::string pad(width[c] - row[c].size(), ' ');
            bool last = c + 1 == row.size();
            // Right-aligned cells pad before, left-aligned after, and the last cell gets no
            // trailing padding; e.g. widths 3 and 5 with "7" right and "ab" left give "    7 ab".
            line += " " + (right[c] ? pad + row[c] : row[c] + (last ? "" : pad));
        }
        text += line + "\n";
    }
    return text;
}

// Microseconds as milliseconds with one decimal and thousands separators.
std::string millis(int64_t micros)
{
    // The " ms" unit is cut off because the column headers already carry it.
    std::string text = TextReport::milliseconds(micros);
    return text.size() > 3 && text.compare(text.size() - 3, 3, " ms") == 0 ? text.substr(0, text.size() - 3) : text;
}

std::string monitorName(const MonitorEvent &e, const Registry &registry)
{
    // Display ID 0 means no monitor, whatever the class or raw flag says.
    if (e.displayId == 0)
        return "(no monitor)";
    // The raw flag takes precedence over the class lookup, and a class the registry does not know
    // leaves the placeholder.
    std::string name = "[unknown class]";
    if (e.raw)
        name = "[raw monitor]";
    else if (const ClassInfo *c = registry.classOf(e.classId))
        name = c->name;
    return name + " (#" + std::to_string(e.displayId) + ")";
}

// The line of a view without events: what the recording switch means for it.
std::string nothingRecorded(MonitorView::Recording recording)
{
    switch (recording) {
    case MonitorView::RECORDING_ON:
        return "  none recorded (monitor recording is on)\n";
    case MonitorView::RECORDING_OFF:
        return "  none (monitor recording is off; switch it on with: monitors on)\n";
    default:
        return "  none recorded (if monitor recording is off, switch it on with: monitors on)\n";
    }
}

} // namespace

std::vector<uint8_t> MonitorView::usageRequest(uint32_t grouping)
{
    WireWriter w;
    w.writeU4(grouping);
    return w.bytes();
}

bool MonitorView::readEventsReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, MonitorEventsReply *out)
{
    WireReader r(body);
    // Finished events come before those in progress; the thresholds, the time and an unchecked U4
    // follow.
    if (!readEvents(r, idWidth, &out->finished) || !readEvents(r, idWidth, &out->current))
        return false;
    out->blockedThreshold = r.readU4();
    out->waitingThreshold = r.readU4();
    out->time = r.readJLong();
    // This U4 is skipped without being checked.
    r.readU4();
    if (r.error())
        return false;
    return ThreadView::readThreadDescriptions(r, idWidth, registry, &out->threads) && r.remaining() == 0;
}

bool MonitorView::readCurrentReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, MonitorEventsReply *out)
{
    WireReader r(body);
    // Only `current`, `time` and `threads` are written, because this body carries no finished list
    // and no thresholds.
    if (!readEvents(r, idWidth, &out->current))
        return false;
    out->time = r.readJLong();
    r.readU4();
    if (r.error())
        return false;
    return ThreadView::readThreadDescriptions(r, idWidth, registry, &out->threads) && r.remaining() == 0;
}

bool MonitorView::readUsageReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, std::vector<MonitorUsageRow> *out)
{
    WireReader r(body);
    // Rows are appended to `out`, which is not cleared first.
    bool rowsRead = readList(r, [&] {
        MonitorUsageRow row;
        row.name = r.readString();
        row.blockedCount = r.readU4();
        row.blockedTime = r.readJLong();
        row.waitingCount = r.readU4();
        row.waitingTime = r.readJLong();
        row.netIoCount = r.readU4();
        row.netIoTime = r.readJLong();
        r.readJLong(); // the annotation id, which only call-tree nodes carry
        out->push_back(row);
        return !r.error();
    });
    if (!rowsRead)
        return false;
    // The class descriptions follow the row list and end the body.
    return registry->readClasses(r, idWidth) && !r.error() && r.remaining() == 0;
}

std::string MonitorView::formatEvents(const MonitorEventsReply &reply, const Registry &registry, int64_t vmStart, Recording recording)
{
    // Thread IDs map to names taken from the reply's own thread descriptions.
    std::map<uint64_t, std::string> names;
    for (const ThreadInfo &t : reply.threads)
        names[t.id] = t.name;
    auto threadName = [&](uint64_t id) {
        auto found = names.find(id);
        // ID 0 prints as "-", and a thread without a description prints as "#" with its ID, e.g.
        // "#42".
        return id == 0 ? std::string("-") : found != names.end() ? found->second : "#" + std::to_string(id);
    };
    std::string text = "monitor events: " + std::to_string(reply.finished.size()) + " finished, " + std::to_string(reply.current.size()) +
                       " in progress (recorded from " + TextReport::thousands(reply.blockedThreshold) + " us blocked, " +
                       TextReport::thousands(reply.waitingThreshold) + " us waiting)\n";
    if (reply.finished.empty() && reply.current.empty())
        return text + nothingRecorded(recording);
    std::vector<std::vector<std::string>> rows = {
        {"start ms", "event", "duration ms", "monitor", "thread", "owner", "thread at"}};
    auto add = [&](const MonitorEvent &e, bool inProgress) {
        std::string kind = e.type == MonitorEvent::BLOCKED ? "blocked" : e.type == MonitorEvent::WAITING ? "waiting" : "kind " + std::to_string(e.type);
        // With vmStart 1000000, a start of 5500000 shows 4500000 microseconds through millis; a
        // negative vmStart shows the agent's clock as it is.
        rows.push_back({millis(vmStart >= 0 ? e.start - vmStart : e.start), kind + (inProgress ? " (now)" : ""), millis(e.duration),
                        monitorName(e, registry), threadName(e.thread), threadName(e.owner),
                        e.threadStack.empty() ? "-" : TextReport::javaMethod(registry, e.threadStack.front())});
    };
    for (const MonitorEvent &e : reply.finished)
        add(e, false);
    for (const MonitorEvent &e : reply.current)
        add(e, true);
    // Only start and duration are right-aligned; the header row sets the seven columns.
    return text + table(rows, {true, false, true, false, false, false, false});
}

std::string MonitorView::formatUsage(const std::vector<MonitorUsageRow> &rows, uint32_t grouping, Recording recording)
{
    // Any grouping other than BY_MONITORS or BY_THREADS is labelled as by monitor class.
    const char *by = grouping == BY_MONITORS ? "monitor" : grouping == BY_THREADS ? "thread" : "monitor class";
    std::string text = std::string("monitor usage by ") + by + " (blocked: waiting to enter; waiting: Object.wait, sleeps, parks)\n";
    std::vector<MonitorUsageRow> sorted = rows;
    // Stable sort: longest blocked time first, ties broken by longest waiting time, and equal rows
    // keep their reply order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const MonitorUsageRow &a, const MonitorUsageRow &b) {
        return a.blockedTime != b.blockedTime ? a.blockedTime > b.blockedTime : a.waitingTime > b.waitingTime;
    });
    // Those that never blocked or waited say nothing (every thread has a row).
    size_t idle = 0;
    sorted.erase(std::remove_if(sorted.begin(), sorted.end(),
                                [&](const MonitorUsageRow &r) {
                                    // Net I/O counts as activity, so a row whose only waits are
                                    // network waits stays.
                                    bool none = r.blockedCount == 0 && r.waitingCount == 0 && r.netIoCount == 0;
                                    idle += none ? 1 : 0;
                                    return none;
                                }),
                 sorted.end());
    if (sorted.empty())
        return text + nothingRecorded(recording);
    // The two net I/O columns appear only when some remaining row has net I/O; otherwise the table
    // has five columns.
    bool netIo = std::any_of(sorted.begin(), sorted.end(), [](const MonitorUsageRow &r) { return r.netIoCount != 0; });
    std::vector<std::vector<std::string>> cells;
    std::vector<std::string> head = {"blocked", "blocked ms", "waiting", "waiting ms"};
    if (netIo)
        head.insert(head.end(), {"net I/O", "net I/O ms"});
    head.push_back(by);
    cells.push_back(head);
    for (const MonitorUsageRow &r : sorted) {
        std::vector<std::string> row = {TextReport::thousands(r.blockedCount), millis(r.blockedTime), TextReport::thousands(r.waitingCount),
                                        millis(r.waitingTime)};
        if (netIo)
            row.insert(row.end(), {TextReport::thousands(r.netIoCount), millis(r.netIoTime)});
        // An empty name shows as "[no class]".
        row.push_back(r.name.empty() ? "[no class]" : r.name);
        cells.push_back(row);
    }
    // Every column but the last, the name, is right-aligned; sizing from the header keeps this
    // true with or without the net I/O columns.
    std::vector<bool> right(cells[0].size(), true);
    right.back() = false;
    text += table(cells, right);
    if (idle > 0)
        text += "  and " + std::to_string(idle) + " more that never blocked or waited\n";
    return text;
}
