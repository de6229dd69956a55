/*
 * Formats the front end's replies as plain-text tables, with numbers in thousands groups, times in
 * milliseconds, and Java descriptors turned into readable parameter lists. hotspots,
 * allocationHotspots and heapList print one row per entry under fixed-width columns. callTreeTop
 * and allocationTreeTop differ only in their TreeLayout and share treeTop, which walks a ViewNode
 * tree depth-first with an explicit stack and folds small or too-deep children into one "more call
 * paths" line. Method and class names come from the Registry, which also tells which methods had
 * their hooks removed, so that their call counts carry a mark.
 */
#include "TextReport.h"

#include "HeapView.h"
#include "Registry.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

// One field type of a descriptor from `at`, as Java writes it; advances `at`.
// Empty when the descriptor is malformed there.
std::string fieldType(const std::string &descriptor, size_t *at)
{
    // Each leading '[' adds one array dimension, so "[[I" gives "int[][]".
    int dimensions = 0;
    while (*at < descriptor.size() && descriptor[*at] == '[') {
        dimensions++;
        (*at)++;
    }
    // A descriptor made only of '[' has no element type and counts as malformed.
    if (*at >= descriptor.size())
        return std::string();
    std::string name;
    char c = descriptor[(*at)++];
    switch (c) {
    case 'B': name = "byte"; break;
    case 'C': name = "char"; break;
    case 'D': name = "double"; break;
    case 'F': name = "float"; break;
    case 'I': name = "int"; break;
    case 'J': name = "long"; break;
    case 'S': name = "short"; break;
    case 'Z': name = "boolean"; break;
    // A class type runs up to the next ';'. For example, "Ljava/lang/String;" gives
    // "java.lang.String" and leaves `at` just past the ';'. An empty name ("L;") or a missing ';'
    // is malformed.
    case 'L': {
        size_t end = descriptor.find(';', *at);
        if (end == std::string::npos || end == *at)
            return std::string();
        name = descriptor.substr(*at, end - *at);
        std::replace(name.begin(), name.end(), '/', '.');
        *at = end + 1;
        break;
    }
    // 'V' lands here too, which is fine because only parameters are read, never the return type.
    default:
        return std::string();
    }
    for (int i = 0; i < dimensions; i++)
        name += "[]";
    return name;
}

// Whole percent, truncated and padded to three digits: 1 of 3 gives " 33%". A zero or negative
// whole gives 0% rather than dividing by zero.
std::string percent(int64_t part, int64_t whole)
{
    char text[16];
    snprintf(text, sizeof text, "%3d%%", whole > 0 ? static_cast<int>(part * 100 / whole) : 0);
    return text;
}

// Right-aligns text in a column and never cuts it, so a value wider than `width` pushes the rest
// of its row to the right.
std::string padLeft(const std::string &text, size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

} // namespace

std::string TextReport::thousands(uint64_t value)
{
    // A comma goes before each digit that has a multiple of three digits after it. For 1234567
    // (seven digits), commas go before index 1 and index 4, giving "1,234,567".
    std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string TextReport::milliseconds(int64_t micros)
{
    // Rounded to a tenth of a millisecond; the sign kept apart so that -0.04 ms shows as 0.0.
    bool negative = micros < 0;
    // Negating micros + 1 and adding 1 back keeps INT64_MIN from overflowing when it is negated.
    uint64_t magnitude = negative ? static_cast<uint64_t>(-(micros + 1)) + 1 : static_cast<uint64_t>(micros);
    // Adding 50 rounds half up to tenths of a millisecond. For example, 1234567 µs gives 12346
    // tenths, printed as "1,234.6 ms".
    uint64_t tenths = (magnitude + 50) / 100;
    if (tenths == 0)
        negative = false;
    return (negative ? "-" : "") + thousands(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
}

std::string TextReport::javaParameters(const std::string &descriptor)
{
    if (descriptor.empty() || descriptor[0] != '(')
        return std::string();
    std::string out = "(";
    size_t at = 1;
    bool first = true;
    // Reads types until ')'. The return type after ')' is ignored, so "(I[JLjava/lang/String;)V"
    // gives "(int, long[], java.lang.String)". Any malformed parameter makes the whole result
    // empty.
    while (at < descriptor.size() && descriptor[at] != ')') {
        std::string type = fieldType(descriptor, &at);
        if (type.empty())
            return std::string();
        out += (first ? "" : ", ") + type;
        first = false;
    }
    // There was no closing ')', so the descriptor is rejected.
    if (at >= descriptor.size())
        return std::string();
    return out + ")";
}

std::string TextReport::javaMethod(const Registry &registry, uint64_t methodId)
{
    std::string shortForm = registry.describe(methodId);
    const MethodInfo *m = registry.method(methodId);
    // Without method details, or when the signature cannot be read, only the registry's short form
    // is shown. "()V" still yields "()", so methods without parameters get empty parentheses.
    if (m == nullptr)
        return shortForm;
    std::string parameters = javaParameters(m->signature);
    return parameters.empty() ? shortForm : shortForm + parameters;
}

std::string TextReport::hooksRemovedMark(const Registry &registry, uint64_t methodId, uint64_t calls)
{
    if (!registry.hooksRemoved(methodId))
        return "";
    // The count passed in is printed as the number of calls after which the hooks came off, since
    // later calls are no longer counted.
    return "  [hooks removed after " + thousands(calls) + " calls: counts stop here]";
}

std::string TextReport::hotspots(const HotspotReply &reply, const Registry &registry, size_t rows)
{
    std::string text = "hot spots: " + milliseconds(reply.total) + " recorded in all threads; each method's own time (callees not counted)\n";
    text += padLeft("own time", 13) + "  share" + padLeft("calls", 13) + "  method\n";
    // `rows` only limits what is printed. The number of methods left out is reported on a line of
    // its own.
    size_t shown = std::min(rows, reply.rows.size());
    for (size_t i = 0; i < shown; i++) {
        const HotspotRow &row = reply.rows[i];
        text += padLeft(milliseconds(row.value), 13) + "  " + percent(row.value, reply.total) + " " +
                padLeft(thousands(row.calls), 13) + "  " + javaMethod(registry, row.method) +
                hooksRemovedMark(registry, row.method, row.calls) + "\n";
    }
    if (reply.rows.size() > shown)
        text += "  ... " + thousands(reply.rows.size() - shown) + " more methods\n";
    return text;
}

namespace {

// The columns and names of one kind of tree.
struct TreeLayout {
    // The titles of the value column, the count column and the tree column, and the names printed
    // for a node without a method (rootName at level 0, noMethodName below it).
    const char *valueTitle;
    const char *countTitle;
    const char *treeTitle;
    const char *rootName;
    const char *noMethodName;
    // Formats the value column: milliseconds for call trees, bytes for allocation trees.
    std::string (*value)(int64_t);
    bool countsCalls; // the counts are calls, which auto-tuning stops
};

std::string bytes(int64_t value)
{
    // Negative byte values print as 0 because thousands takes an unsigned number.
    return TextReport::thousands(value < 0 ? 0 : static_cast<uint64_t>(value));
}

std::string treeTop(const ViewNode &root, const Registry &registry, int depth, int minPerMille, const TreeLayout &layout)
{
    // A stack of nodes to print; an entry without a node closes a parent's
    // children with the count of those not shown.
    struct Entry {
        const ViewNode *node;
        int level;
        size_t hidden;
    };
    // The width of the columns before the tree: value 13, two spaces, percent 4, a space, count
    // 13, two spaces. With this width, the "... more" lines start under the tree names.
    const size_t columns = 13 + 2 + 4 + 1 + 13 + 2;
    std::string text = padLeft(layout.valueTitle, 13) + "  share" + padLeft(layout.countTitle, 13) + "  " + layout.treeTitle + "\n";
    // The root of a cumulated tree may carry no value of its own: then all of
    // it is what its children hold. So with its objects; the calls of a call
    // tree's root stay its own (nobody calls it).
    int64_t whole = root.value;
    // `whole` is also the base for every share and for the minPerMille cut, so a zero root value
    // would otherwise make every child look 0% and too small.
    if (whole == 0) {
        for (const auto &c : root.children)
            whole += c->value;
    }
    uint64_t rootCount = root.count;
    if (rootCount == 0 && !layout.countsCalls) {
        for (const auto &c : root.children)
            rootCount += c->count;
    }
    // The calls of each method auto-tuning took the hooks from, over the whole tree.
    std::map<uint64_t, uint64_t> tunedCalls;
    // Summed over every node of the method, so each of its rows shows the method's total calls
    // rather than the calls on that one path.
    if (layout.countsCalls) {
        std::vector<const ViewNode *> nodes;
        CallTreeView::collect(root, &nodes);
        for (const ViewNode *n : nodes) {
            if (n->method != 0 && registry.hooksRemoved(n->method))
                tunedCalls[n->method] += n->count;
        }
    }
    // A stack, so a node's children are printed right after it (depth-first). Each node is pushed
    // before its own children are read.
    std::vector<Entry> pending{{&root, 0, 0}};
    while (!pending.empty()) {
        Entry e = pending.back();
        pending.pop_back();
        if (e.node == nullptr) {
            // The "more" line is indented one level deeper than its parent, under the children it
            // stands for.
            text += std::string(columns + static_cast<size_t>(e.level) * 2, ' ') + "... " + TextReport::thousands(e.hidden) +
                    (e.hidden == 1 ? " more call path\n" : " more call paths\n");
            continue;
        }
        const ViewNode *n = e.node;
        std::string name = n->method == 0 ? (e.level == 0 ? layout.rootName : layout.noMethodName)
                                          : TextReport::javaMethod(registry, n->method);
        // Only the root uses the totals worked out above, so its share is always 100% when whole
        // is positive.
        int64_t value = n == &root ? whole : n->value;
        uint64_t count = n == &root ? rootCount : n->count;
        text += padLeft(layout.value(value), 13) + "  " + percent(value, whole) + " " + padLeft(TextReport::thousands(count), 13) +
                "  " + std::string(static_cast<size_t>(e.level) * 2, ' ') + name;
        auto tuned = tunedCalls.find(n->method);
        if (tuned != tunedCalls.end())
            text += TextReport::hooksRemovedMark(registry, n->method, tuned->second);
        text += "\n";
        std::vector<const ViewNode *> kept;
        // Children the agent did not send count as one hidden path, on top of the children skipped
        // here.
        size_t hidden = n->childrenWithheld ? 1 : 0;
        for (const auto &c : n->children) {
            // A child is kept when its value is at least minPerMille thousandths of the whole.
            // With whole 2,000,000 and minPerMille 5, a child needs 10,000. Children of nodes at
            // `depth` are all hidden, so levels 0 to depth are printed.
            bool bigEnough = c->value * 1000 >= whole * static_cast<int64_t>(minPerMille);
            if (e.level < depth && bigEnough)
                kept.push_back(c.get());
            else
                hidden++;
        }
        // Largest value first. The stable sort keeps the agent's order among equal values.
        std::stable_sort(kept.begin(), kept.end(), [](const ViewNode *a, const ViewNode *b) { return a->value > b->value; });
        // Pushed before the kept children so that it is popped after all of them and their
        // subtrees, closing the parent's list.
        if (hidden > 0)
            pending.push_back({nullptr, e.level + 1, hidden});
        // Pushed in reverse so that the largest child is popped and printed first.
        for (auto it = kept.rbegin(); it != kept.rend(); ++it)
            pending.push_back({*it, e.level + 1, 0});
    }
    return text;
}

} // namespace

std::string TextReport::callTreeTop(const ViewNode &root, const Registry &registry, int depth, int minPerMille)
{
    // Call trees count calls. Their root keeps its own call count, and their rows can carry the
    // hooks-removed mark.
    static const TreeLayout layout = {"time", "calls", "call tree (time includes the callees)", "[all threads]", "[filtered classes]",
                                      milliseconds, true};
    return treeTop(root, registry, depth, minPerMille, layout);
}

std::string TextReport::allocationTreeTop(const ViewNode &root, const Registry &registry, int depth, int minPerMille)
{
    // Allocation trees count objects. Their root count is summed from its children when the root
    // has none, and no hooks mark is shown.
    static const TreeLayout layout = {"bytes", "objects", "allocation tree (counts include the callees)", "[all allocations]",
                                      "[no allocating method]", bytes, false};
    return treeTop(root, registry, depth, minPerMille, layout);
}

std::string TextReport::arrayTypeName(uint16_t type)
{
    // Types 3 to 11 map to these names in order, so 4 is boolean[] and 11 is double[]. Any other
    // type prints as its number.
    static const char *const NAMES[] = {"object arrays", "boolean[]", "byte[]", "char[]", "short[]", "int[]", "long[]", "float[]", "double[]"};
    if (type >= 3 && type <= 11)
        return NAMES[type - 3];
    return "type " + std::to_string(type);
}

std::string TextReport::heapList(const std::string &title, const std::vector<HeapEntry> &entries, const Registry &registry)
{
    std::vector<const HeapEntry *> rows;
    int64_t count = 0;
    int64_t size = 0;
    for (const HeapEntry &e : entries) {
        rows.push_back(&e);
        count += e.count;
        size += e.size;
    }
    // Largest total size first. Totals above are taken before the list is sorted.
    std::stable_sort(rows.begin(), rows.end(), [](const HeapEntry *a, const HeapEntry *b) { return a->size > b->size; });
    std::string text = title + ": " + thousands(rows.size()) + (rows.size() == 1 ? " entry, " : " entries, ") + bytes(count) + " objects, " +
                       bytes(size) + " bytes\n";
    if (rows.empty())
        return text;
    text += padLeft("objects", 15) + padLeft("bytes", 17) + "  class\n";
    for (const HeapEntry *e : rows) {
        std::string name;
        // Names come from the registry when it knows the class. A class it does not know prints as
        // its ID in hex, and a class ID of 0 means a primitive array, named by its array type.
        const ClassInfo *c = e->classId != 0 ? registry.classOf(e->classId) : nullptr;
        if (c != nullptr) {
            name = c->name;
        } else if (e->classId != 0) {
            char id[32];
            snprintf(id, sizeof id, "#%llx", static_cast<unsigned long long>(e->classId));
            name = id;
        } else {
            name = arrayTypeName(e->type);
        }
        text += padLeft(bytes(e->count), 15) + padLeft(bytes(e->size), 17) + "  " + name + "\n";
    }
    return text;
}

std::string TextReport::allocationHotspots(const AllocationHotspotReply &reply, const Registry &registry)
{
    // The reply carries no tree until one has been selected, so only a notice is printed.
    if (!reply.present)
        return "allocation hot spots: no allocation tree selected yet\n";
    std::string text = "allocation hot spots: " + bytes(reply.total) + " bytes allocated; each method's own allocations (callees not counted)\n";
    text += padLeft("bytes", 13) + "  share" + padLeft("objects", 13) + "  method\n";
    // Unlike hotspots, every row the agent sent is printed and no hooks mark is added, because
    // these counts are objects, not calls.
    for (const HotspotRow &row : reply.rows)
        text += padLeft(bytes(row.value), 13) + "  " + percent(row.value, reply.total) + " " + padLeft(thousands(row.calls), 13) + "  " +
                javaMethod(registry, row.method) + "\n";
    return text;
}
