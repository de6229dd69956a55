#ifndef KVR_TOOLS_FRONTEND_CALLTREEVIEW_H
#define KVR_TOOLS_FRONTEND_CALLTREEVIEW_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class Registry;
class WireReader;
class WireWriter;

// One node of a call-tree view as the agent writes it.
struct ViewNode {
    uint64_t method = 0; // 0 for the root and for the node of filtered calls
    uint16_t line = 0;
    int64_t value = 0;   // microseconds, inclusive of the children
    uint32_t count = 0;
    bool childrenWithheld = false;
    std::vector<uint32_t> annotations; // probe annotation ids (command 41)
    std::vector<std::unique_ptr<ViewNode>> children;

    ViewNode() = default;
    ViewNode(const ViewNode &) = delete;
    ViewNode &operator=(const ViewNode &) = delete;
    // Frees the subtree without recursion, as it is read: a recursion of a
    // million calls makes a tree a million levels deep.
    ~ViewNode();
};

// The reply of command 41: the tree, the selected path, the thread found by
// a probe search and the value kind, then new descriptions.
struct CallTreeReply {
    std::unique_ptr<ViewNode> root; // null when nothing was recorded yet
    // The node the agent selected (by a probe annotation, or the old
    // selection after a change of level), as (method, line) from the root
    // down; empty when none.
    std::vector<std::pair<uint64_t, uint16_t>> selectedPath;
    uint64_t foundThread = 0; // the thread whose tree holds the annotation
    uint32_t valueKind = 0;
};

// One hotspot of command 42: a method's self time and calls.
struct HotspotRow {
    uint64_t method = 0;
    int64_t value = 0;
    uint32_t calls = 0;
    // The row as the agent wrote it: the hotspot's node with its callers as
    // children, or with its children withheld when it came closed.
    std::shared_ptr<const ViewNode> node = nullptr;
};

struct HotspotReply {
    std::vector<HotspotRow> rows;
    int64_t total = 0;
};

// The reply of command 50: caller-callee edges and per-method totals.
struct MethodGraphEdgeRow {
    uint64_t caller = 0;
    uint64_t callee = 0;
    int64_t time = 0;
    uint32_t calls = 0;
};
struct MethodGraphMethodRow {
    uint64_t method = 0;
    int64_t total = 0; // a recursive method counts its outermost calls only
    int64_t self = 0;
    uint32_t calls = 0; // likewise
};
struct MethodGraphReply {
    std::vector<MethodGraphEdgeRow> edges;
    std::vector<MethodGraphMethodRow> methods;
};

class CallTreeView {
public:
    // Reads one node in the view-update form (trailing entries). Without
    // recursion: views can be many thousands of levels deep. With
    // annotations every entry is followed by the node's probe annotations,
    // read as U4 n and n x U4 ids (U4 0: none; the agent writes four zero
    // bytes for a node without probe payloads).
    static std::unique_ptr<ViewNode> readNode(WireReader &reader, unsigned idWidth, bool withAnnotations = false);
    // A hotspot row after its leading byte 1 (commands 42 and 51).
    static bool readHotspotRow(WireReader &reader, unsigned idWidth, HotspotRow *out);
    // The selection part of a request: byte 0 when `opened` is empty, else
    // the selection tree with one first-level node (line 0) per method: the
    // hotspots the front end holds open.
    static void writeOpenedHotspots(WireWriter &w, const std::vector<uint64_t> &opened, unsigned idWidth);
    // The whole reply of command 41; the descriptions go into `registry`.
    static bool readInvocationTreeReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, CallTreeReply *out);
    // The request of command 41 for all threads, no selection.
    static std::vector<uint8_t> invocationTreeRequest(uint32_t aggregationLevel, uint32_t valueKind, uint32_t depth, uint32_t perMille);
    // The same with the path selected in the view at the previous level
    // and a probe annotation to select (0: none). Without `regenerate` the
    // agent answers from the threads' data as it merged them for the last
    // request that asked for it.
    static std::vector<uint8_t> invocationTreeRequest(uint32_t aggregationLevel, uint32_t valueKind, uint32_t depth, uint32_t perMille,
                                                      const std::vector<std::pair<uint64_t, uint16_t>> &oldPath, uint32_t annotationId,
                                                      unsigned idWidth, bool regenerate = true);
    // The request of command 42 for all threads, no selection.
    static std::vector<uint8_t> hotspotRequest(uint32_t valueKind, bool sorted);
    // The same with the hotspots of `opened` held open; with `backTraces`
    // every hotspot comes with all its callers.
    static std::vector<uint8_t> hotspotRequest(uint32_t valueKind, bool sorted, const std::vector<uint64_t> &opened, unsigned idWidth,
                                               bool regenerate = true, bool backTraces = false);
    // The reply of command 42.
    static bool readHotspotReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, HotspotReply *out);
    // The request of command 50 for all threads.
    static std::vector<uint8_t> methodGraphRequest(uint32_t valueKind, bool regenerate = true);
    static bool readMethodGraphReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, MethodGraphReply *out);
    // The node at the end of `path` ((method, line) from below `root` down);
    // null when the path leaves the tree.
    static const ViewNode *nodeAt(const ViewNode *root, const std::vector<std::pair<uint64_t, uint16_t>> &path);
    // Indented text, one node a line: "name line count value".
    static std::string format(const ViewNode &root, const Registry &registry);
    // Every node of the tree, depth first.
    static void collect(const ViewNode &root, std::vector<const ViewNode *> *out);
};

#endif
