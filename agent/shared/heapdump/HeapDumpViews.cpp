/*
 * Serves allocation views of a heap dump from node values the front end sends. readNodeData()
 * copies the heap session's backtrace tree into `valued`, remembers each copy's original node, and
 * adds the sent sizes and counts. buildLevelTree() merges that tree at an aggregation level and
 * lists, for each merged node, the originals behind it. `transmitted` holds the tree sent last;
 * the expand and hotspot commands read it, so they follow a dump-allocations or hotspots command.
 * Every tree comes from `pool` and is listed in `roots`, and clear() frees them all, at the start
 * of each readNodeData().
 */
#include "HeapDumpViews.h"

#include <algorithm>

#include "CSTBacktraceVisitor.h"
#include "CSTMergeVisitor.h"
#include "ClassProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "HeapProfilingSession.h"
#include "InternalMonitor.h"
#include "MessageUtil.h"
#include "MethodDesc.h"
#include "ProfilingSession.h"
#include "SessionLock.h"

namespace {

const size_t MAX_HOTSPOTS = 100;
const uint32_t KIND_ALLOCATION_SELECTION = 4;
const uint32_t KIND_HOTSPOT_SELECTION = 6;

int depthOf(uint32_t requested)
{
    // A requested depth of 10000 or more means no limit.
    return requested >= 10000 ? CallStackTree::UNLIMITED_DEPTH : static_cast<int>(requested);
}

// The threshold of a tree request: children whose value (bytes) is not above
// it are left out.
long long thresholdOf(uint32_t requested)
{
    // The U4 is read as signed: 0xFFFFFFFF becomes -1, so even children of value 0 are kept.
    return static_cast<int32_t>(requested);
}

// Every node below `root` (not the root), parents before children.
std::vector<CallStackTree *> nodesBelow(CallStackTree *root)
{
    std::vector<CallStackTree *> out;
    std::vector<CallStackTree *> pending;
    for (CallStackTree *c = root->getFirstChild(); c != nullptr; c = c->getNextInstance())
        pending.push_back(c);
    // An explicit stack avoids deep recursion. A node is output before its children are pushed, so
    // parents precede children, while siblings come out in reverse order.
    while (!pending.empty()) {
        CallStackTree *n = pending.back();
        pending.pop_back();
        out.push_back(n);
        for (CallStackTree *c = n->getFirstChild(); c != nullptr; c = c->getNextInstance())
            pending.push_back(c);
    }
    return out;
}

} // namespace

HeapDumpViews::HeapDumpViews() = default;

HeapDumpViews::~HeapDumpViews()
{
    clear();
}

HeapDumpViews &HeapDumpViews::instance()
{
    // Never destroyed: the command thread may still serve a view while the
    // process exits.
    static HeapDumpViews &views = *new HeapDumpViews();
    return views;
}

CallStackTree *HeapDumpViews::newRoot()
{
    // The root has no method or parent and is listed in `roots`, so clear() frees it.
    CallStackTree *t = pool.getInstance(false);
    t->initialize(nullptr, nullptr, nullptr, 0);
    roots.push_back(t);
    return t;
}

void HeapDumpViews::clear()
{
    // The maps below point into these trees, so they are emptied together with them.
    for (CallStackTree *t : roots)
        t->freeAll(&pool);
    roots.clear();
    valued = nullptr;
    copyToOriginal.clear();
    transmitted = LevelTree();
    hotspots.clear();
    backtraces.clear();
}

bool HeapDumpViews::readNodeData(const Context &context, DataReader *reader)
{
    clear();
    // `valued` exists even when there is no backtrace tree, so later lookups find an empty root.
    valued = newRoot();
    std::unordered_map<const CallStackTree *, CallStackTree *> originalToCopy;
    CallStackTree *backtraceRoot = context.heap != nullptr ? context.heap->getBacktraceRoot() : nullptr;
    if (backtraceRoot != nullptr && context.session != nullptr) {
        // The backtrace tree grows while allocations are recorded.
        SessionLock lock(context.session, IM_HEAP);
        // Each child's copy is added under its parent's copy with the same method and line hint;
        // the session lock is held only while copying.
        std::vector<std::pair<CallStackTree *, CallStackTree *>> pending = {{backtraceRoot, valued}};
        while (!pending.empty()) {
            CallStackTree *original = pending.back().first;
            CallStackTree *copy = pending.back().second;
            pending.pop_back();
            originalToCopy[original] = copy;
            copyToOriginal[copy] = original;
            for (CallStackTree *c = original->getFirstChild(); c != nullptr; c = c->getNextInstance())
                pending.push_back({c, copy->addChild(c->getMethod(), c->getLineHint(), &pool)});
        }
    }
    uint32_t n = reader->readU4(0);
    uint32_t unknown = 0;
    for (uint32_t i = 0; i < n && !reader->getError(); i++) {
        // The id is the original node's address. It is only used as a map key and never followed,
        // and ids missing from the copy are counted as unknown.
        const CallStackTree *node = static_cast<const CallStackTree *>(reader->readID(nullptr));
        // Sizes keep all 64 bits: totals of 2 GiB and more stay right.
        long long size = reader->readJLong(0);
        uint32_t count = reader->readU4(0);
        auto found = originalToCopy.find(node);
        // The error is checked after all three fields are read, so an entry cut short is never
        // applied.
        if (found == originalToCopy.end() || reader->getError()) {
            unknown++;
            continue;
        }
        found->second->addValue(size, true);
        found->second->addSecondValue(count, true);
    }
    if (unknown > 0 && !reader->getError())
        MessageUtil::message("%u unknown allocation nodes in a heap dump view request", unknown);
    // False on a read error; the handlers then send an empty reply.
    return !reader->getError();
}

CallStackTree *HeapDumpViews::mergeAtLevel(const Context &context, int level, NodeMap *images, NodeMap *origins)
{
    CallStackTree *root = newRoot();
    CSTMergeVisitor merge;
    // Merges `valued` into a new root. `images` and `origins`, when given, are filled by the
    // visitor and map nodes between the two trees. At level 3, filtered first-level nodes are
    // removed afterwards.
    merge.initialize(context.session, root, &pool, level, false, CSTMergeVisitor::KIND_CPU);
    merge.setNodeMaps(images, origins);
    valued->depthFirstTraversal(&merge);
    if (level == 3)
        root->removeFilteredFirstLevelNodes(&pool, false, false);
    return root;
}

HeapDumpViews::LevelTree HeapDumpViews::buildLevelTree(const Context &context, int level, NodeMap *images)
{
    LevelTree tree;
    if (valued == nullptr)
        valued = newRoot();
    // Level 0, or no session, means no merge: the tree is `valued` itself, and each copy maps to
    // its one original.
    if (level == 0 || context.session == nullptr) {
        tree.root = valued;
        for (const auto &entry : copyToOriginal)
            tree.originals[entry.first].push_back(entry.second);
        return tree;
    }
    tree.root = mergeAtLevel(context, level, images, nullptr);
    // The same merge once more, gathering for each merged node the copies
    // that went into it; its nodes are found in the tree by their paths.
    std::vector<CallStackTree *> copies;
    AnnotationMap sources;
    for (const auto &entry : copyToOriginal) {
        // Each copy is annotated with its index in `copies`, and the tracking merge gathers those
        // indices per merged node. For example, copies at index 0 and 1 merged into one node give
        // [0, 1], so both originals are listed for that node.
        sources[entry.first] = {static_cast<long long>(copies.size())};
        copies.push_back(const_cast<CallStackTree *>(entry.first));
    }
    // The scratch tree stays in `roots` until the next clear(); only its paths are used.
    CallStackTree *scratch = newRoot();
    AnnotationMap gathered;
    CSTMergeVisitor tracking;
    tracking.initialize(context.session, scratch, &pool, level, false, CSTMergeVisitor::KIND_CPU);
    tracking.setAnnotations(&gathered, &sources);
    valued->depthFirstTraversal(&tracking);
    for (const auto &entry : gathered) {
        CallStackTree *node =
            entry.first->getParent() == nullptr ? tree.root : CallStackTree::followPath(tree.root, CallStackTree::pathTo(entry.first), 0);
        // A merged node whose path is not found in tree.root is skipped.
        if (node == nullptr)
            continue;
        for (long long index : entry.second)
            tree.originals[node].push_back(copyToOriginal[copies[static_cast<size_t>(index)]]);
    }
    return tree;
}

CallStackTree *HeapDumpViews::oldSelection(const Context &context, int level, const Path &path)
{
    // At level 0 the old path names a node of `valued` directly.
    if (level == 0 || context.session == nullptr)
        return CallStackTree::followPath(valued, path, 0);
    NodeMap origins;
    CallStackTree *oldView = mergeAtLevel(context, level, nullptr, &origins);
    CallStackTree *node = CallStackTree::followPath(oldView, path, 0);
    auto found = node != nullptr ? origins.find(node) : origins.end();
    CallStackTree *source = found != origins.end() ? found->second : nullptr;
    oldView->freeAll(&pool);
    // The old view was the last root pushed, by mergeAtLevel(), so popping the back removes
    // exactly it after its nodes are freed.
    roots.pop_back();
    return source;
}

void HeapDumpViews::handleCmdDumpAllocations(const Context &context, DataReader *reader, DataWriter *writer)
{
    // readNodeData() clears every earlier view, but not `treeLevel`, which still names the level
    // sent last.
    bool read = readNodeData(context, reader);
    int level = static_cast<int>(reader->readU4(0));
    int maxDepth = depthOf(reader->readU4(0));
    long long threshold = thresholdOf(reader->readU4(0));
    CallStackTree *selection = nullptr;
    if (reader->readByte(0) == 1) {
        // Method IDs of the selection are only compared, never followed.
        selection = newRoot();
        reader->enableIDUpdate(false, DataWriter::ID_SIZE);
        selection->read(reader, CallStackTree::ENTRY_METHOD | CallStackTree::ENTRY_LINE, &pool, 36);
    }
    Path selectedPath = CallStackTree::readPath(reader);
    // The error reply is byte 0, U4 0 and the unsent class descriptions.
    if (!read || reader->getError()) {
        MessageUtil::message("bad heap dump allocation request");
        writer->writeByte(0);
        writer->writeU4(0);
        ClassProfilingSession::writeUnsentDescriptions(context.classes, writer);
        return;
    }
    // After a change of level the path names a node of the tree at the old
    // level: the same allocations are selected at the new one.
    bool levelChanged = treeLevel >= 0 && treeLevel != level && !selectedPath.empty();
    CallStackTree *source = levelChanged ? oldSelection(context, treeLevel, selectedPath) : nullptr;
    NodeMap images;
    transmitted = buildLevelTree(context, level, &images);
    CallStackTree *selected = nullptr;
    if (!levelChanged) {
        selected = CallStackTree::followPath(transmitted.root, selectedPath, 0);
    } else if (source != nullptr && transmitted.root == valued) {
        selected = source;
    } else if (source != nullptr) {
        auto found = images.find(source);
        // Pruning may have freed the image.
        if (found != images.end() && transmitted.root->contains(found->second))
            selected = found->second;
    }
    treeLevel = level;
    // The tree is written before the selected node's path and the class descriptions.
    transmitted.root->writeUpdate(writer, threshold, selection, 0, 0, maxDepth, false);
    CallStackTree::writePath(writer, CallStackTree::pathTo(selected));
    ClassProfilingSession::writeUnsentDescriptions(context.classes, writer);
}

void HeapDumpViews::handleCmdExpandDumpAllocationNode(DataReader *reader, DataWriter *writer)
{
    int maxDepth = depthOf(reader->readU4(0));
    long long threshold = thresholdOf(reader->readU4(0));
    Path path = CallStackTree::readPath(reader);
    CallStackTree *node = nullptr;
    // Expansion reads the tree sent last; with none, or with a path that leads nowhere, the reply
    // is byte 0.
    if (!reader->getError() && transmitted.root != nullptr)
        node = CallStackTree::followPath(transmitted.root, path, 0);
    if (node != nullptr)
        node->writeUpdate(writer, threshold, nullptr, 0, 0, maxDepth, false);
    else
        writer->writeByte(0);
}

void HeapDumpViews::writeHotspots(DataWriter *writer, int level)
{
    // One hotspot per method: the bytes and objects allocated in it directly.
    std::vector<std::pair<MethodDesc *, std::pair<long long, uint32_t>>> all;
    std::unordered_map<MethodDesc *, size_t> byMethod;
    for (CallStackTree *n : nodesBelow(transmitted.root)) {
        // A node's own value is its value less its children's. For example, 100 bytes with
        // children totalling 70 gives 30 bytes allocated in the method itself. A negative count is
        // taken as 0.
        long long self = n->getValue() - n->getChildrenValue(false);
        long long selfCount = static_cast<long long>(n->getSecondValue()) - n->getChildrenSecondValue(false);
        // The first node of a method fixes its entry, and later nodes of the same method add to
        // it.
        auto found = byMethod.emplace(n->getMethod(), all.size());
        if (found.second)
            all.push_back({n->getMethod(), {0, 0}});
        all[found.first->second].second.first += self;
        all[found.first->second].second.second += static_cast<uint32_t>(selfCount > 0 ? selfCount : 0);
    }
    // Sorted by bytes, largest first; stable, so equal entries keep their tree order.
    std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.second.first > b.second.first; });
    writer->writeByte(1);
    long long sum = 0;
    for (const auto &h : all) {
        MethodDesc *m = h.first;
        if (h.second.first <= 0)
            continue;
        // The sum covers every entry with bytes, including those left out of the list below.
        sum += h.second.first;
        bool withoutMethod = m == nullptr || m == CallStackTree::unrecordedMethod();
        if ((withoutMethod && level == 3) || m == nullptr || hotspots.size() >= MAX_HOTSPOTS)
            continue;
        // Only hotspots that are sent are remembered, at most MAX_HOTSPOTS, and backtracesOf()
        // answers only for these.
        hotspots[m] = h.second;
        writer->writeByte(1);
        writer->writeByte(2);
        writer->writeByte(0);
        writer->writeID(m);
        writer->writeU2(0);
        writer->writeJLong(h.second.first);
        writer->writeU4(h.second.second);
    }
    // The list ends with a record that opens with byte 0 and carries a null id and zeros; the
    // total follows it.
    writer->writeByte(0);
    writer->writeID(nullptr);
    writer->writeU2(0);
    writer->writeJLong(0);
    writer->writeU4(0);
    writer->writeJLong(sum);
}

void HeapDumpViews::handleCmdDumpAllocationHotspots(const Context &context, DataReader *reader, DataWriter *writer)
{
    bool read = readNodeData(context, reader);
    int level = static_cast<int>(reader->readU4(0));
    // This byte is read and not used.
    reader->readByte(0);
    if (!read || reader->getError()) {
        MessageUtil::message("bad heap dump hotspot request");
        // On error an empty tree is sent, so the reply is still well formed: no hotspots and a
        // total of 0.
        transmitted = LevelTree();
        transmitted.root = newRoot();
    } else {
        transmitted = buildLevelTree(context, level);
    }
    writeHotspots(writer, level);
    ClassProfilingSession::writeUnsentDescriptions(context.classes, writer);
}

CallStackTree *HeapDumpViews::backtracesOf(MethodDesc *method)
{
    auto hotspot = hotspots.find(method);
    if (hotspot == hotspots.end() || transmitted.root == nullptr)
        return nullptr;
    auto built = backtraces.find(method);
    // Backtraces are built once per method and kept until the next clear().
    if (built != backtraces.end())
        return built->second;
    // The method's node carries the hotspot's totals, and the visitor adds its callers found in
    // `transmitted`.
    CallStackTree *top = newRoot()->addChild(method, 0, &pool);
    top->addValue(hotspot->second.first, false);
    top->addSecondValue(hotspot->second.second, false);
    CSTBacktraceVisitor visitor;
    visitor.initialize(top, &pool, method, true, false, true);
    transmitted.root->depthFirstTraversal(&visitor);
    backtraces[method] = top;
    return top;
}

void HeapDumpViews::handleCmdExpandDumpAllocationHotspot(DataReader *reader, DataWriter *writer)
{
    // The method is only compared with the hotspots' methods.
    MethodDesc *method = static_cast<MethodDesc *>(reader->readID(nullptr));
    // An unknown method, or a read error, gives byte 0.
    CallStackTree *top = reader->getError() ? nullptr : backtracesOf(method);
    if (top != nullptr)
        top->writeUpdate(writer, 0, nullptr, 0, 0, CallStackTree::UNLIMITED_DEPTH, false);
    else
        writer->writeByte(0);
}

void HeapDumpViews::handleCmdCreateDataSet(const Context &context, DataReader *reader, DataWriter *writer)
{
    uint32_t kind = static_cast<uint32_t>(reader->readByte(0));
    // Each backtrace node is written once.
    std::unordered_map<const CallStackTree *, bool> written;
    auto writeNode = [&](const LevelTree &tree, const CallStackTree *node) {
        auto found = tree.originals.find(node);
        if (found == tree.originals.end())
            return;
        for (CallStackTree *original : found->second) {
            // emplace() inserts only the first time, so an original reached through several nodes
            // is written once.
            if (written.emplace(original, true).second) {
                writer->writeByte(1);
                writer->writeID(original);
            }
        }
    };
    // Kind 4 selects nodes by path and kind 6 selects hotspot methods; any other kind is logged
    // and answered with an empty list.
    if (kind == KIND_ALLOCATION_SELECTION) {
        int level = static_cast<int>(reader->readU4(0));
        int c = reader->readU2(0);
        std::vector<std::pair<bool, Path>> selections;
        for (int i = 0; i < c && !reader->getError(); i++) {
            bool withDescendants = reader->readByte(0) != 0;
            selections.push_back({withDescendants, CallStackTree::readPath(reader)});
        }
        if (!reader->getError()) {
            // The tree is built anew at the requested level, apart from `transmitted`; its nodes
            // stay in `roots` until the next clear().
            LevelTree tree = buildLevelTree(context, level);
            for (const auto &selection : selections) {
                CallStackTree *node = CallStackTree::followPath(tree.root, selection.second, 0);
                if (node == nullptr)
                    continue;
                writeNode(tree, node);
                // With descendants, every node below the selected one is written too.
                if (selection.first)
                    for (CallStackTree *below : nodesBelow(node))
                        writeNode(tree, below);
            }
        }
    } else if (kind == KIND_HOTSPOT_SELECTION) {
        int level = static_cast<int>(reader->readU4(0));
        reader->readByte(0);
        int c = reader->readU2(0);
        std::vector<MethodDesc *> methods;
        for (int i = 0; i < c && !reader->getError(); i++) {
            Path path = CallStackTree::readPath(reader);
            // The first element of a hotspot's path gives its method.
            if (!path.empty())
                methods.push_back(path[0].first);
        }
        if (!reader->getError()) {
            // Every node whose method at the level is a selected hotspot.
            LevelTree tree = buildLevelTree(context, level);
            // Every node at any depth whose method is selected is written, not only first-level
            // nodes.
            for (CallStackTree *node : nodesBelow(tree.root))
                if (std::find(methods.begin(), methods.end(), node->getMethod()) != methods.end())
                    writeNode(tree, node);
        }
    } else {
        MessageUtil::message("unknown data set kind %u", kind);
    }
    if (reader->getError())
        MessageUtil::message("bad data set request");
    // Byte 0 ends the list of nodes; then come the class descriptions, or byte 0 when there are no
    // classes.
    writer->writeByte(0);
    if (context.classes != nullptr)
        context.classes->writeClassDescriptions(writer, true);
    else
        writer->writeByte(0);
}
