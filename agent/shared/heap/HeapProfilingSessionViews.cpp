// Allocation trees as the front end asks for them: commands 24, 25, 51, 52.
#include <algorithm>
#include <cstring>

#include "CSTBacktraceVisitor.h"
#include "CSTMergeVisitor.h"
#include "ClassData.h"
#include "ClassProfilingSession.h"
#include "CopyTreeVisitor.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "HeapProfilingSessionViews.h"
#include "InternalMonitor.h"
#include "MethodDesc.h"
#include "ProfilingSession.h"
#include "SessionLock.h"

namespace {

// Caps how many hotspots command 51 writes; hotspots past the cap are still added into the total
// sent after the list.
const int MAX_HOTSPOTS = 100;

// A requested depth of 10000 or more means no limit; for example, 5 stays 5 and 12000 becomes
// UNLIMITED_DEPTH.
int depthOf(uint32_t requested)
{
    return requested >= 10000 ? CallStackTree::UNLIMITED_DEPTH : static_cast<int>(requested);
}

// The threshold of a tree request: children whose value (bytes) is not above
// it are left out.
long long thresholdOf(uint32_t requested)
{
    // Reads the U4 as a signed 32-bit value, so 0xFFFFFFFF becomes -1 and even children of 0 bytes
    // are above it and kept.
    return static_cast<int32_t>(requested);
}

bool isPrimitiveArray(int type)
{
    // Only types 4 to 11; type 3, the object array, is not counted here because it may come with a
    // class.
    return type >= 4 && type <= 11;
}

} // namespace

// Gives every tree of this view back to the view's own pool, including the trees newTree made and
// the copies selectTree pushed.
HeapProfilingSession::ViewState::~ViewState()
{
    for (CallStackTree *t : trees)
        t->freeAll(&pool);
}

CallStackTree *HeapProfilingSession::ViewState::newTree()
{
    // Each new tree is a root without method, recorded in `trees` so that the destructor frees it.
    CallStackTree *t = pool.getInstance(false);
    t->initialize(nullptr, nullptr, nullptr, 0);
    trees.push_back(t);
    return t;
}

namespace {

// Reads the parameters common to commands 24 and 51.
void readParameters(DataReader *reader, HeapProfilingSession::ViewState &view)
{
    // The fields come in a fixed order: recompute byte, level, kind, selection flag and tree,
    // selected path, clear-collected byte, a count of type and class pairs, then the prefix.
    view.recompute = reader->readByte(0) != 0;
    view.aggregationLevel = static_cast<int>(reader->readU4(0));
    view.kind = static_cast<int>(reader->readU4(0));
    if (reader->readByte(0) == 1) {
        // Method IDs of the selection are only compared, never followed.
        view.selection = view.newTree();
        reader->enableIDUpdate(false, DataWriter::ID_SIZE);
        view.selection->read(reader, CallStackTree::ENTRY_METHOD | CallStackTree::ENTRY_LINE | CallStackTree::ENTRY_UPDATE_AT_ONCE,
                             &view.pool, 36);
    }
    view.selectedPath = CallStackTree::readPath(reader);
    view.clearCollected = reader->readByte(0) != 0;
    uint32_t k = reader->readU4(0);
    // Stops at the first read error, so a bad count cannot grow the vectors; `types` and
    // `selectedClasses` always stay the same length, pair by pair.
    for (uint32_t i = 0; i < k && !reader->getError(); i++) {
        int type = reader->readU2(0);
        ClassData *classData = static_cast<ClassData *>(reader->readID(nullptr));
        view.types.push_back(type);
        view.selectedClasses.push_back(classData);
    }
    char *prefix = reader->readString(nullptr);
    // A missing string becomes an empty prefix, which means no narrowing by prefix.
    view.prefix = prefix != nullptr ? prefix : "";
    delete[] prefix;
}

// Adds a copy of `source` (a tree of the heap session) into `target`.
void mergeInto(ProfilingSession *session, CallStackTree *target, CallStackTree *source, InstancePool<CallStackTree> *pool)
{
    // Adds every node of `source` into `target`; the new nodes come from `pool`, so they belong to
    // whoever owns that pool.
    CSTMergeVisitor merge;
    merge.initialize(session, target, pool, 0, false, CSTMergeVisitor::KIND_CPU);
    source->depthFirstTraversal(&merge);
}

} // namespace

CallStackTree *HeapProfilingSession::selectTree(ViewState &state)
{
    // The copy is made only without recompute and with a previous selection; it is taken before
    // the caller replaces `view`, which then frees the old tree.
    if (!state.recompute && view != nullptr && view->selected != nullptr) {
        // The previous selection stays; the new request has its own pool.
        CopyTreeVisitor copy;
        copy.initialize(&state.pool, nullptr);
        view->selected->depthFirstTraversal(&copy);
        state.trees.push_back(copy.getCopy());
        return copy.getCopy();
    }
    // Drains the queued frees before anything reads the trees or counts, so freed objects no
    // longer show up as live.
    applyPendingFrees();
    if (state.clearCollected)
        resetAllocationsGC();
    int recordingType = session->getAllocTreeRecordingType();
    CallStackTree *selected = state.newTree();
    bool narrowed = !state.types.empty() || !state.prefix.empty();
    // Type 1 keeps no live tree while recording: the live copy starts empty and is filled only for
    // kind 1, so other kinds select an empty tree.
    if (recordingType == 1) {
        liveCopy->freeAll(&pool);
        liveCopy = newRoot();
        if (state.kind == 1)
            generateLiveOnlyAllocationTree(state.types, state.selectedClasses, state.prefix);
        SessionLock lock(session, IM_HEAP);
        mergeInto(session, selected, liveCopy, &state.pool);
    } else if (recordingType == 2 || !narrowed) {
        createRequestedAllocationTrees();
        SessionLock lock(session, IM_HEAP);
        // Kind 1 merges only the live tree, kind 2 only the collected one, and any other kind
        // merges both.
        if (state.kind != 2)
            mergeInto(session, selected, liveCopy, &state.pool);
        if (state.kind != 1)
            mergeInto(session, selected, collectedCopy, &state.pool);
    } else {
        // Type 3 narrowed to classes, array types or a package prefix.
        SessionLock lock(session, IM_CLASS | IM_HEAP);
        // A class may have an entry in only one set; a null entry adds nothing.
        auto add = [&](HeapItemClass *live, HeapItemClass *collected) {
            if (state.kind != 2 && live != nullptr)
                mergeInto(session, selected, live->getTree(), &state.pool);
            if (state.kind != 1 && collected != nullptr)
                mergeInto(session, selected, collected->getTree(), &state.pool);
        };
        // Uses find rather than getHeapItemClass, so that reading a view never creates entries.
        auto entryOf = [&](ClassData *c, int set) -> HeapItemClass * {
            auto found = classEntries[set].find(c);
            return found != classEntries[set].end() ? found->second : nullptr;
        };
        // With types given, the prefix is ignored. A primitive array type, or type 3 without a
        // class, uses the array entries; type 2 or 3 with a class uses the class entries; any
        // other type adds nothing.
        if (!state.types.empty()) {
            for (size_t i = 0; i < state.types.size(); i++) {
                int type = state.types[i];
                ClassData *c = state.selectedClasses[i];
                if (isPrimitiveArray(type) || ((type == 3) && c == nullptr))
                    add(getArrayItemClass(type, SET_LIVE), getArrayItemClass(type, SET_COLLECTED));
                else if ((type == 2 || type == 3) && c != nullptr)
                    add(entryOf(c, SET_LIVE), entryOf(c, SET_COLLECTED));
            }
        } else {
            // Only a non-empty prefix reaches here; for example, "java." matches
            // "java.lang.String". Array entries are never matched by prefix.
            for (ClassData *c : classOrder) {
                if (strncmp(c->getClassName(), state.prefix.c_str(), state.prefix.size()) == 0)
                    add(entryOf(c, SET_LIVE), entryOf(c, SET_COLLECTED));
            }
        }
    }
    // Runs for all three branches on the finished selection before it is returned.
    selected->removeFilteredFirstLevelNodes(&state.pool, true, false);
    return selected;
}

namespace {

// The view tree at `level`: the selected tree merged at that level and once
// more when the front end has view filters. `steps` (may be null) receives
// where each merge put the nodes.
CallStackTree *levelView(ProfilingSession *session, ClassProfilingSession *classes, HeapProfilingSession::ViewState &state, int level,
                         std::vector<CSTMergeVisitor::Step> *steps)
{
    // The factory makes the merged trees part of the view, so they are freed with it.
    return CSTMergeVisitor::mergeView(session, state.selected, [&state]() { return state.newTree(); }, &state.pool, level,
                                      classes != nullptr && classes->hasViewFilters(), nullptr, steps);
}

} // namespace

void HeapProfilingSession::handleCmdAllocationUpdate(DataReader *reader, DataWriter *writer)
{
    // The new request is built beside the old view, which selectTree may still copy from; the old
    // view is replaced only at the end.
    std::unique_ptr<ViewState> state(new ViewState());
    readParameters(reader, *state);
    int maxDepth = depthOf(reader->readU4(0));
    long long threshold = thresholdOf(reader->readU4(0));
    // After a read error an empty reply is sent, and the previous view and treeLevel stay
    // unchanged.
    if (reader->getError()) {
        writer->writeByte(0);
        writer->writeU4(0);
        ClassProfilingSession::writeUnsentDescriptions(classes, writer);
        return;
    }
    state->selected = selectTree(*state);
    int level = state->aggregationLevel;
    // After a change of level the path names a node of the view at the old
    // level: the same allocations are selected at the new one.
    bool levelChanged = treeLevel >= 0 && treeLevel != level && !state->selectedPath.empty();
    // A node gathered from several goes back to the largest of them.
    CallStackTree *source = levelChanged ? CSTMergeVisitor::sourceOfPath(session, state->selected, &state->pool, treeLevel,
                                                                         classes != nullptr && classes->hasViewFilters(), state->selectedPath)
                                         : nullptr;
    // Merge steps are collected only when an old-level source node was found to trace.
    std::vector<CSTMergeVisitor::Step> steps;
    state->transmitted = levelView(session, classes, *state, level, source != nullptr ? &steps : nullptr);
    // With a changed level, the node is the image of the source in the new view, found through the
    // steps; otherwise the path is followed in the new view as it is.
    CallStackTree *selectedNode = levelChanged ? CSTMergeVisitor::image(steps, source, state->transmitted)
                                               : CallStackTree::followPath(state->transmitted, state->selectedPath, 0);
    state->transmitted->writeUpdate(writer, threshold, state->selection, 0, 0, maxDepth, false);
    // The path of the node found is written; when no node was found, selectedNode is null here.
    CallStackTree::writePath(writer, CallStackTree::pathTo(selectedNode));
    // Remembers the level so that the next request can tell whether its path was given at a
    // different level.
    treeLevel = level;
    // The previous view, and every tree in its pool, is freed here.
    view = std::move(state);
    ClassProfilingSession::writeUnsentDescriptions(classes, writer);
}

void HeapProfilingSession::handleCmdExpandAllocationNode(DataReader *reader, DataWriter *writer)
{
    // Expansions work on the tree last sent by command 24 or 51; with no such tree, byte 0 is the
    // whole reply.
    int maxDepth = depthOf(reader->readU4(0));
    long long threshold = thresholdOf(reader->readU4(0));
    CallStackTree::Path path = CallStackTree::readPath(reader);
    CallStackTree *node = nullptr;
    if (!reader->getError() && view != nullptr && view->transmitted != nullptr)
        node = CallStackTree::followPath(view->transmitted, path, 0);
    if (node != nullptr)
        node->writeUpdate(writer, threshold, nullptr, 0, 0, maxDepth, false);
    else
        writer->writeByte(0);
}

namespace {

// The back-trace tree of the hotspot of `m` in the transmitted tree, built
// once per view: the hotspot's node with its callers below it.
CallStackTree *hotspotBacktraces(HeapProfilingSession::ViewState &view, MethodDesc *m, const std::pair<long long, uint32_t> &totals)
{
    // Built at most once per method for each view; writeHotspotTree clears the cache when it
    // rebuilds the hotspots.
    auto built = view.backtraces.find(m);
    if (built != view.backtraces.end())
        return built->second;
    CallStackTree *root = view.newTree();
    // The top node takes the hotspot's totals; the visitor then adds the callers of `m` below it
    // from the transmitted tree.
    CallStackTree *top = root->addChild(m, 0, &view.pool);
    top->addValue(totals.first, false);
    top->addSecondValue(totals.second, false);
    CSTBacktraceVisitor backtraces;
    backtraces.initialize(top, &view.pool, m, true, false, true);
    view.transmitted->depthFirstTraversal(&backtraces);
    view.backtraces[m] = top;
    return top;
}

} // namespace

void HeapProfilingSession::writeHotspotTree(DataWriter *writer, bool withBackTraces, const CallStackTree *selection)
{
    // With no view, the reply is an empty list followed by a total of 0.
    if (view == nullptr || view->transmitted == nullptr) {
        writer->writeByte(0);
        writer->writeJLong(0);
        return;
    }
    // One hotspot per method: the bytes and objects allocated in it directly.
    std::vector<std::pair<MethodDesc *, std::pair<long long, uint32_t>>> hotspots;
    std::unordered_map<MethodDesc *, size_t> byMethod;
    std::vector<CallStackTree *> pending;
    // Walks the tree depth-first with an explicit stack; every node below the root is visited
    // once, and the root itself is not.
    for (CallStackTree *c = view->transmitted->getFirstChild(); c != nullptr; c = c->getNextInstance())
        pending.push_back(c);
    while (!pending.empty()) {
        CallStackTree *n = pending.back();
        pending.pop_back();
        for (CallStackTree *c = n->getFirstChild(); c != nullptr; c = c->getNextInstance())
            pending.push_back(c);
        // The value a node holds itself: for example, 1000 bytes with children of 600 and 300
        // leaves 100. A negative count is clamped to 0 below; bytes are not clamped.
        long long self = n->getValue() - n->getChildrenValue(false);
        long long selfCount = static_cast<long long>(n->getSecondValue()) - n->getChildrenSecondValue(false);
        // The first occurrence of a method fixes its index, and the self values of all its nodes
        // add up there.
        auto found = byMethod.emplace(n->getMethod(), hotspots.size());
        if (found.second)
            hotspots.push_back({n->getMethod(), {0, 0}});
        hotspots[found.first->second].second.first += self;
        hotspots[found.first->second].second.second += static_cast<uint32_t>(selfCount > 0 ? selfCount : 0);
    }
    // Largest byte totals first; a stable sort keeps equal totals in the order they were found.
    std::stable_sort(hotspots.begin(), hotspots.end(),
                     [](const auto &a, const auto &b) { return a.second.first > b.second.first; });
    writer->writeByte(1);
    long long sum = 0;
    int written = 0;
    view->hotspots.clear();
    view->backtraces.clear();
    for (const auto &h : hotspots) {
        // Hotspots without positive bytes are neither written nor counted into the sum.
        if (h.second.first <= 0)
            continue;
        // The sum also counts hotspots skipped just below (no method, unrecorded, view-filtered,
        // or past the cap).
        sum += h.second.first;
        MethodDesc *m = h.first;
        if (m == nullptr || m == CallStackTree::unrecordedMethod() || m->getIsViewFiltered(true) || written >= MAX_HOTSPOTS)
            continue;
        written++;
        // Only written hotspots are kept, so command 52 can expand only those.
        view->hotspots[m] = h.second;
        if (withBackTraces) {
            hotspotBacktraces(*view, m, h.second)->writeUpdate(writer, 0, nullptr, 0, 0, CallStackTree::UNLIMITED_DEPTH, false);
            continue;
        }
        const CallStackTree *open = selection != nullptr ? selection->getChild(m, 0) : nullptr;
        if (open != nullptr) {
            hotspotBacktraces(*view, m, h.second)->writeUpdate(writer, 0, open, 0, 0, 0, false);
            continue;
        }
        // A closed hotspot is written as one record with its byte and object totals and no
        // children.
        writer->writeByte(1);
        writer->writeByte(2);
        writer->writeByte(0);
        writer->writeID(m);
        writer->writeU2(0);
        writer->writeJLong(h.second.first);
        writer->writeU4(h.second.second);
    }
    // A record with a null ID and zero values ends the list, and the sum follows it.
    writer->writeByte(0);
    writer->writeID(nullptr);
    writer->writeU2(0);
    writer->writeJLong(0);
    writer->writeU4(0);
    writer->writeJLong(sum);
}

void HeapProfilingSession::handleCmdAllocationHotspotTreeUpdate(DataReader *reader, DataWriter *writer)
{
    std::unique_ptr<ViewState> state(new ViewState());
    readParameters(reader, *state);
    // This byte is read and not used.
    reader->readByte(0);
    bool withBackTraces = reader->readByte(0) != 0;
    // The hotspots open in the front end are those of this request's
    // selection, which the new view holds.
    const CallStackTree *selection = nullptr;
    // After a read error the previous view stays and its hotspots are written, with none open.
    if (!reader->getError()) {
        state->selected = selectTree(*state);
        state->transmitted = levelView(session, classes, *state, state->aggregationLevel, nullptr);
        selection = state->selection;
        view = std::move(state);
    }
    writeHotspotTree(writer, withBackTraces, selection);
    ClassProfilingSession::writeUnsentDescriptions(classes, writer);
}

void HeapProfilingSession::handleCmdExpandAllocationHotspotNode(DataReader *reader, DataWriter *writer)
{
    int maxDepth = depthOf(reader->readU4(0));
    long long threshold = thresholdOf(reader->readU4(0));
    CallStackTree::Path path = CallStackTree::readPath(reader);
    // An empty path gets no reply at all, not even byte 0.
    if (path.empty())
        return;
    CallStackTree *node = nullptr;
    if (!reader->getError() && view != nullptr && view->transmitted != nullptr) {
        // The first path step names the hotspot; the rest of the path is followed, from index 1,
        // inside its back-trace tree.
        MethodDesc *m = path[0].first;
        auto hotspot = view->hotspots.find(m);
        if (hotspot != view->hotspots.end())
            node = CallStackTree::followPath(hotspotBacktraces(*view, m, hotspot->second), path, 1);
    }
    if (node != nullptr)
        node->writeUpdate(writer, threshold, nullptr, 0, 0, maxDepth, false);
    else
        writer->writeByte(0);
}
