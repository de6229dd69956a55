#ifndef AGENT_CSTMERGEVISITOR_H
#define AGENT_CSTMERGEVISITOR_H

#include <functional>
#include <unordered_map>
#include <vector>

#include "CallStackTree.h"

class ProfilingSession;

// Merges a source tree (a thread's call tree) onto a target tree: the source
// root onto the target root, every other node onto the target node of its
// (method, line hint), so that several threads add up in one tree. Chains of
// hidden (filtered or view-filtered) calls collapse into their first node;
// with an aggregation level methods are replaced by their class (1) or
// package (2) node. The value kind chooses what the target values hold: 1
// CPU time, 2 waiting, 3 blocking, 5 net I/O time (with their event counts),
// 4 all of them (with the call counts).
//
// The kept slow runs of an exceptional method (line hints 0xFFFA down to
// 0xFE07) stay apart across the sources when neither a level nor a view
// filter applies: the target keeps at most the session's exceptional cap of
// them per caller, the slowest by the session's exceptional time type, and
// the others join the method's merged runs (0xFFFB). To merge several
// sources into one target, initialize once and walk each source with the
// same visitor: it remembers the time of the run each target slot holds.
class CSTMergeVisitor : public CSTVisitor {
public:
    static constexpr int KIND_CPU = 1;
    static constexpr int KIND_WAITING = 2;
    static constexpr int KIND_BLOCKING = 3;
    static constexpr int KIND_ALL = 4;
    static constexpr int KIND_NET_IO = 5;

    void initialize(ProfilingSession *session, CallStackTree *targetRoot, InstancePool<CallStackTree> *pool, int aggregationLevel,
                    bool viewFilter, int valueKind);
    // Probe annotations: every target node that receives an annotated
    // source node is marked with annotation id -1 and gathers the source's id
    // (or, with `sourceVectors`, the ids the source node gathered there) in
    // `targetMap`, each id once. Null maps: annotations are not followed.
    void setAnnotations(AnnotationMap *targetMap, const AnnotationMap *sourceVectors);
    // Probe annotations of a merge within one tree: each source node's
    // vector leaves `map` and joins the vector of its target node.
    void moveAnnotations(AnnotationMap *map);
    // A live thread's open times, added to the source values (null: none).
    void setOpenTimes(const OpenTimeMap *times) { openTimes = times; }
    // Where the nodes went: every source node to the target node that took
    // it, and every target node to the source node of the largest value it
    // took, the first of equals (null maps: not kept).
    typedef std::unordered_map<const CallStackTree *, CallStackTree *> NodeMap;
    void setNodeMaps(NodeMap *sourceToTarget, NodeMap *targetToFirstSource)
    {
        images = sourceToTarget;
        origins = targetToFirstSource;
    }
    // Both maps of one merge of a chain of merges.
    struct Step {
        NodeMap images;
        NodeMap origins;
    };
    void setNodeMaps(Step *step) { setNodeMaps(&step->images, &step->origins); }
    // A node of the last merge's target back to the first merge's source,
    // or a node of the first source on to the last target; null where the
    // merges took it nowhere.
    static CallStackTree *origin(const std::vector<Step> &steps, CallStackTree *node);
    static CallStackTree *image(const std::vector<Step> &steps, CallStackTree *node);
    // The same, null too when the pruning of `view` (the last target) freed
    // the image.
    static CallStackTree *image(const std::vector<Step> &steps, CallStackTree *node, const CallStackTree *view);
    // `source` merged at an aggregation level (pruned at level 3) and, with
    // view filters, once more through them (pruned): the tree the front end
    // sees. New trees come from `newTree`. `annotations` (may be null) comes
    // in with the probe ids of `source`'s nodes and goes out with the
    // view's; `steps` (may be null) receives where each merge put the nodes.
    static CallStackTree *mergeView(ProfilingSession *session, CallStackTree *source, const std::function<CallStackTree *()> &newTree,
                                    InstancePool<CallStackTree> *pool, int level, bool viewFilters, AnnotationMap *annotations,
                                    std::vector<Step> *steps);
    // The node of `source` that the end of `path` in its view at `level`
    // (mergeView, with temporary trees) took most from; null when the path
    // leaves that view.
    static CallStackTree *sourceOfPath(ProfilingSession *session, CallStackTree *source, InstancePool<CallStackTree> *pool, int level,
                                       bool viewFilters, const CallStackTree::Path &path);
    int preVisit(CallStackTree *node) override;
    void postVisit(CallStackTree *node) override;

private:
    enum Visibility { PSEUDO, HIDDEN, VISIBLE };
    Visibility classify(const CallStackTree *node) const;
    MethodDesc *levelObject(MethodDesc *method, bool *mergeIntoCurrent) const;
    void gatherAnnotations(const CallStackTree *node);
    void noteImage(CallStackTree *node);
    typedef std::unordered_map<const CallStackTree *, long long> RunTimes;
    RunTimes &runTimes() { return sharedRunTimes != nullptr ? *sharedRunTimes : ownRunTimes; }
    // The time of the run a node holds by the session's exceptional time type.
    long long runTime(CallStackTree *node);
    // The target node under the cursor that takes the slow run `node` of
    // `method`: a free slot; else the slot of the fastest kept run when that
    // one was faster, after its run joined the merged runs; else the merged
    // runs' node.
    CallStackTree *slotOfRun(CallStackTree *node, MethodDesc *method);
    // Adds the run in `slot` to the merged runs `rest`, then empties the slot.
    void moveToRest(CallStackTree *slot, CallStackTree *rest);

    ProfilingSession *session = nullptr;
    CallStackTree *targetRoot = nullptr;
    CallStackTree *cursor = nullptr;
    InstancePool<CallStackTree> *pool = nullptr;
    int aggregationLevel = 0;
    bool viewFilter = false;
    int valueKind = KIND_CPU;
    AnnotationMap *annotations = nullptr;
    const AnnotationMap *sourceAnnotations = nullptr;
    // Set when the source's vectors leave their map as they are taken.
    AnnotationMap *takenAnnotations = nullptr;
    const OpenTimeMap *openTimes = nullptr;
    NodeMap *images = nullptr;
    NodeMap *origins = nullptr;
    // Per visited source node: whether the cursor moved for it.
    std::vector<bool> moved;
    // Per visited source node: whether it was hidden.
    std::vector<bool> hidden;
    // The time of the run each slot of the target holds, as measured on the
    // source node it came from: the target's values are of the value kind,
    // which need not be the time type. A nested merge shares its caller's.
    RunTimes ownRunTimes;
    RunTimes *sharedRunTimes = nullptr;
};

#endif
