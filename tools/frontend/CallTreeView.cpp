/*
 * Decodes the agent's replies for the call-tree, hotspot and method-graph views and encodes their
 * requests. Trees arrive as a stream of open (1), withheld (2) and close (0) marks, which
 * readOpenedNode turns into ViewNode trees using an explicit stack of open nodes. The reply
 * readers then hand the trailing method and class descriptions to Registry and fail unless the
 * body is used up exactly. Every walk over a tree, freeing included, keeps its own stack instead
 * of recursing, since a tree can be as deep as the recursion it records.
 */
#include "CallTreeView.h"

#include "Registry.h"
#include "WireReader.h"
#include "WireWriter.h"

namespace {

// One node after its leading byte 1.
std::unique_ptr<ViewNode> readOpenedNode(WireReader &reader, unsigned idWidth, bool withAnnotations)
{
    // The stack holds the nodes whose close mark has not come yet; the root starts open because
    // the caller already consumed its leading 1. Reading stops when the root's own 0 empties the
    // stack, so any later bytes are left for the caller.
    std::unique_ptr<ViewNode> root(new ViewNode());
    std::vector<ViewNode *> open{root.get()};
    while (!open.empty() && !reader.error()) {
        uint8_t mark = reader.readByte();
        // Example after the root's 1: the bytes 1, 0 + entry, 0 + entry give the root one child;
        // the first 0 fills and closes the child, the second fills and closes the root.
        if (mark == 1) {
            open.back()->children.emplace_back(new ViewNode());
            open.push_back(open.back()->children.back().get());
        } else if (mark == 2) {
            // A 2 marks the current node's subtree as not sent; the node still needs its own 0 and
            // entry.
            open.back()->childrenWithheld = true;
        } else if (mark == 0) {
            // An entry belongs to the innermost open node, so a node's fields are filled only
            // after all its children have been read.
            ViewNode *done = open.back();
            done->method = reader.readID(idWidth);
            done->line = reader.readU2();
            done->value = reader.readJLong();
            done->count = reader.readU4();
            if (withAnnotations) {
                uint32_t n = reader.readU4();
                // Checking error inside the loop stops a corrupt count from pushing ids long after
                // the data has run out.
                for (uint32_t i = 0; i < n && !reader.error(); i++)
                    done->annotations.push_back(reader.readU4());
            }
            open.pop_back();
        } else {
            // Any other mark means the stream is out of step; the partial tree is freed along with
            // root.
            return nullptr;
        }
    }
    // A stream that ran out before the root closed also yields null, never a partial tree.
    return reader.error() ? nullptr : std::move(root);
}

} // namespace

ViewNode::~ViewNode()
{
    // Each node below is freed once its children are taken from it, so no
    // destructor runs for more than one level.
    std::vector<std::unique_ptr<ViewNode>> pending = std::move(children);
    while (!pending.empty()) {
        // Taking the node out of pending destroys it at the end of this iteration, after its
        // children were moved out.
        std::unique_ptr<ViewNode> node = std::move(pending.back());
        pending.pop_back();
        for (std::unique_ptr<ViewNode> &child : node->children)
            pending.push_back(std::move(child));
        // The moved-from slots are null; without the clear, the node's own destructor would pop
        // those null pointers and dereference them.
        node->children.clear();
    }
}

std::unique_ptr<ViewNode> CallTreeView::readNode(WireReader &reader, unsigned idWidth, bool withAnnotations)
{
    // The leading byte must be 1, because readOpenedNode starts with the root already open.
    if (reader.readByte() != 1 || reader.error())
        return nullptr;
    return readOpenedNode(reader, idWidth, withAnnotations);
}

bool CallTreeView::readHotspotRow(WireReader &reader, unsigned idWidth, HotspotRow *out)
{
    // Hotspot rows carry no annotations; the row fields copy the top node, and the node itself is
    // kept for its callers or its withheld flag.
    std::unique_ptr<ViewNode> node = readOpenedNode(reader, idWidth, false);
    if (node == nullptr)
        return false;
    out->method = node->method;
    out->value = node->value;
    out->calls = node->count;
    out->node = std::move(node);
    return true;
}

void CallTreeView::writeOpenedHotspots(WireWriter &w, const std::vector<uint64_t> &opened, unsigned idWidth)
{
    // A single 0 tells the agent there is no selection tree.
    if (opened.empty()) {
        w.writeByte(0);
        return;
    }
    // The tree in snapshot form, method and line per node; its leading byte
    // is the one that announces it.
    w.writeByte(1);
    for (uint64_t method : opened) {
        w.writeByte(1);
        w.writeByte(0);
        w.writeID(method, idWidth);
        w.writeU2(0);
    }
    w.writeByte(0);
    w.writeID(0, idWidth);
    w.writeU2(0);
}

bool CallTreeView::readInvocationTreeReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, CallTreeReply *out)
{
    WireReader reader(body);
    // A first byte of 1 starts a tree; any other first byte is skipped and root stays null, as for
    // a view with nothing recorded.
    if (!body.empty() && body[0] == 1) {
        out->root = readNode(reader, idWidth, true);
        if (out->root == nullptr)
            return false;
    } else {
        reader.readByte();
    }
    // The path is stored as read; the loop ends early once the reader fails, and that error is
    // caught after the fixed fields.
    uint32_t pathLength = reader.readU4();
    for (uint32_t i = 0; i < pathLength && !reader.error(); i++) {
        uint64_t method = reader.readID(idWidth);
        uint16_t line = reader.readU2();
        out->selectedPath.emplace_back(method, line);
    }
    out->foundThread = reader.readID(idWidth);
    out->valueKind = reader.readU4();
    if (reader.error())
        return false;
    // Method descriptions, then class descriptions, go into the registry; leftover bytes mean the
    // reply was not laid out as read, so they fail it too.
    return registry->readMethods(reader, idWidth) && registry->readClasses(reader, idWidth) && reader.remaining() == 0;
}

std::vector<uint8_t> CallTreeView::invocationTreeRequest(uint32_t aggregationLevel, uint32_t valueKind, uint32_t depth, uint32_t perMille)
{
    // Width 8 only sizes old-path ids, and the path here is empty.
    return invocationTreeRequest(aggregationLevel, valueKind, depth, perMille, {}, 0, 8);
}

std::vector<uint8_t> CallTreeView::invocationTreeRequest(uint32_t aggregationLevel, uint32_t valueKind, uint32_t depth, uint32_t perMille,
                                                         const std::vector<std::pair<uint64_t, uint16_t>> &oldPath, uint32_t annotationId,
                                                         unsigned idWidth, bool regenerate)
{
    WireWriter w;
    w.writeByte(regenerate ? 1 : 0);
    w.writeU4(aggregationLevel); // 0 methods, 1 classes, 2 packages
    w.writeU2(0);                // all threads
    w.writeByte(0);              // no selection
    // Each old step is written as id and U2 line, the same pairs selectedPath is read as.
    w.writeU2(static_cast<uint16_t>(oldPath.size()));
    for (const auto &step : oldPath) {
        w.writeID(step.first, idWidth);
        w.writeU2(step.second);
    }
    w.writeU4(annotationId);
    w.writeU4(valueKind);
    w.writeU4(depth);
    w.writeU4(perMille);
    return w.bytes();
}

std::vector<uint8_t> CallTreeView::hotspotRequest(uint32_t valueKind, bool sorted)
{
    // With no opened hotspots the id width is never used.
    return hotspotRequest(valueKind, sorted, {}, 8);
}

std::vector<uint8_t> CallTreeView::hotspotRequest(uint32_t valueKind, bool sorted, const std::vector<uint64_t> &opened, unsigned idWidth,
                                                  bool regenerate, bool backTraces)
{
    WireWriter w;
    w.writeByte(regenerate ? 1 : 0);
    // The fields up to the value kind follow the command 41 layout: level 0, all threads, the
    // opened hotspots in place of the selection byte, an empty old path and annotation 0.
    w.writeU4(0);
    w.writeU2(0);
    writeOpenedHotspots(w, opened, idWidth);
    w.writeU2(0);
    w.writeU4(0);
    w.writeU4(valueKind);
    w.writeByte(0);              // filtered methods shown
    w.writeU4(0);                // every class kind
    w.writeByte(sorted ? 1 : 0);
    w.writeByte(backTraces ? 1 : 0);
    return w.bytes();
}

bool CallTreeView::readHotspotReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, HotspotReply *out)
{
    WireReader reader(body);
    // The reply must start with 1; after that each row is led by 1, and a 0 ends the list.
    if (reader.readByte() != 1)
        return false;
    while (!reader.error()) {
        uint8_t more = reader.readByte();
        if (more == 0)
            break;
        HotspotRow row;
        // A mark other than 0 or 1, or a row that fails to parse, rejects the whole reply.
        if (more != 1 || !readHotspotRow(reader, idWidth, &row))
            return false;
        out->rows.push_back(row);
    }
    // If the loop ended on a reader error, this read fails too and is caught just below.
    out->total = reader.readJLong();
    if (reader.error())
        return false;
    return registry->readMethods(reader, idWidth) && registry->readClasses(reader, idWidth) && reader.remaining() == 0;
}

std::vector<uint8_t> CallTreeView::methodGraphRequest(uint32_t valueKind, bool regenerate)
{
    WireWriter w;
    // Laid out like the command 41 request up to the value kind: level 0, all threads, no
    // selection, an empty path and annotation 0, with no depth or threshold after it.
    w.writeByte(regenerate ? 1 : 0);
    w.writeU4(0);
    w.writeU2(0);
    w.writeByte(0);
    w.writeU2(0);
    w.writeU4(0);
    w.writeU4(valueKind);
    return w.bytes();
}

bool CallTreeView::readMethodGraphReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, MethodGraphReply *out)
{
    WireReader reader(body);
    // Two lists follow one another, edges then methods; each entry is led by 1 and each list ends
    // with 0.
    for (uint8_t more = reader.readByte(); more != 0 && !reader.error(); more = reader.readByte()) {
        if (more != 1)
            return false;
        MethodGraphEdgeRow edge;
        edge.caller = reader.readID(idWidth);
        edge.callee = reader.readID(idWidth);
        edge.time = reader.readJLong();
        edge.calls = reader.readU4();
        out->edges.push_back(edge);
    }
    for (uint8_t more = reader.readByte(); more != 0 && !reader.error(); more = reader.readByte()) {
        if (more != 1)
            return false;
        MethodGraphMethodRow method;
        method.method = reader.readID(idWidth);
        method.total = reader.readJLong();
        method.self = reader.readJLong();
        method.calls = reader.readU4();
        out->methods.push_back(method);
    }
    if (reader.error())
        return false;
    return registry->readMethods(reader, idWidth) && registry->readClasses(reader, idWidth) && reader.remaining() == 0;
}

std::string CallTreeView::format(const ViewNode &root, const Registry &registry)
{
    std::string text;
    // Children are pushed last to first, so the first child pops first and the text keeps the
    // stored order; lines are indented two spaces per level, so a node at depth 3 starts with six
    // spaces.
    std::vector<std::pair<const ViewNode *, int>> pending{{&root, 0}};
    while (!pending.empty()) {
        const ViewNode *n = pending.back().first;
        int depth = pending.back().second;
        pending.pop_back();
        text += std::string(static_cast<size_t>(depth) * 2, ' ');
        // Method 0 is named by position: at the top it is the all-threads root, deeper down it is
        // the node of filtered calls.
        text += n->method == 0 ? (depth == 0 ? "[all threads]" : "[filtered]") : registry.describe(n->method);
        if (n->line != 0)
            text += ":" + std::to_string(n->line);
        text += "  " + std::to_string(n->count) + " calls  " + std::to_string(n->value) + " us";
        if (n->childrenWithheld)
            text += "  ...";
        text += "\n";
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
            pending.push_back({it->get(), depth + 1});
    }
    return text;
}

void CallTreeView::collect(const ViewNode &root, std::vector<const ViewNode *> *out)
{
    // Children are pushed in order and popped last first, so the list is depth first but with
    // siblings in the reverse of their stored order.
    std::vector<const ViewNode *> pending{&root};
    while (!pending.empty()) {
        const ViewNode *n = pending.back();
        pending.pop_back();
        out->push_back(n);
        for (const auto &c : n->children)
            pending.push_back(c.get());
    }
}

// An empty path returns root itself; otherwise root must not be null.
const ViewNode *CallTreeView::nodeAt(const ViewNode *root, const std::vector<std::pair<uint64_t, uint16_t>> &path)
{
    const ViewNode *n = root;
    for (const auto &step : path) {
        const ViewNode *next = nullptr;
        // There is no break here, so when several children share the method and line, the last one
        // is taken.
        for (const auto &c : n->children) {
            if (c->method == step.first && c->line == step.second)
                next = c.get();
        }
        if (next == nullptr)
            return nullptr;
        n = next;
    }
    return n;
}
