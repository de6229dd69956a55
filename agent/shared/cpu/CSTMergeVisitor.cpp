/*
 * Walks a source call tree depth first and merges it into a target tree. preVisit moves a cursor
 * down the target to the node that takes each source node, or leaves the cursor in place so the
 * node folds into its caller. postVisit adds the node's values there and moves the cursor back up.
 * The stacks `moved` and `hidden` record, for each source level, what preVisit chose. Slow runs of
 * exceptional methods go into capped slots, and an evicted run merges into the rest node through a
 * nested visitor that shares the run times. The static helpers chain merges into the view the
 * front end sees, and map nodes across that chain through the recorded image and origin maps.
 */
#include "CSTMergeVisitor.h"

#include <algorithm>

#include "CSTClearVisitor.h"
#include "ClassData.h"
#include "MethodDesc.h"
#include "MonitorTimeValues.h"
#include "ProfilingSession.h"
#include "ThreadHelper.h"

// Resets every per-merge state, the kept run times included. If it ran between the sources of one
// target, slots would then be measured from the target nodes' values instead of their kept times.
void CSTMergeVisitor::initialize(ProfilingSession *owner, CallStackTree *root, InstancePool<CallStackTree> *nodePool, int level,
                                 bool filter, int kind)
{
    session = owner;
    targetRoot = root;
    cursor = nullptr;
    pool = nodePool;
    aggregationLevel = level;
    viewFilter = filter;
    valueKind = kind;
    moved.clear();
    hidden.clear();
    annotations = nullptr;
    sourceAnnotations = nullptr;
    takenAnnotations = nullptr;
    openTimes = nullptr;
    images = nullptr;
    origins = nullptr;
    ownRunTimes.clear();
    sharedRunTimes = nullptr;
}

// A source node that did not move maps to the cursor, which is the target node that absorbed it.
// For origins, a target node keeps the source node with the largest value, and emplace keeps the
// first on ties: values 5, 8, 8 leave the node of the first 8.
void CSTMergeVisitor::noteImage(CallStackTree *node)
{
    if (images != nullptr)
        (*images)[node] = cursor;
    if (origins == nullptr)
        return;
    auto taken = origins->emplace(cursor, node);
    if (!taken.second && node->getValue() > taken.first->second->getValue())
        taken.first->second = node;
}

void CSTMergeVisitor::setAnnotations(AnnotationMap *targetMap, const AnnotationMap *sourceVectors)
{
    annotations = targetMap;
    sourceAnnotations = sourceVectors;
    takenAnnotations = nullptr;
}

// The one map is both source and target here, so gatherAnnotations takes each vector out of it as
// that vector is merged.
void CSTMergeVisitor::moveAnnotations(AnnotationMap *map)
{
    annotations = map;
    sourceAnnotations = map;
    takenAnnotations = map;
}

// The ids come from one of three places, in this order: vectors leaving the shared map, vectors
// read from a separate source map, or the node's own single annotation id. The cursor, which is
// the node's target or the node that absorbed it, is marked -1, and its vector gains each id not
// already there: gathered {7} with ids {7, 9} gives {7, 9}.
void CSTMergeVisitor::gatherAnnotations(const CallStackTree *node)
{
    if (annotations == nullptr || cursor == nullptr)
        return;
    std::vector<long long> own;
    const std::vector<long long> *ids = nullptr;
    if (takenAnnotations != nullptr) {
        // Out of the map first: the target's entry may go into the same map.
        auto found = takenAnnotations->find(node);
        if (found != takenAnnotations->end()) {
            own = std::move(found->second);
            takenAnnotations->erase(found);
            ids = &own;
        }
    } else if (sourceAnnotations != nullptr) {
        auto found = sourceAnnotations->find(node);
        if (found != sourceAnnotations->end())
            ids = &found->second;
    } else if (node->getAnnotationId() != 0) {
        own.push_back(node->getAnnotationId());
        ids = &own;
    }
    if (ids == nullptr || ids->empty())
        return;
    cursor->setAnnotationId(-1);
    std::vector<long long> &gathered = (*annotations)[cursor];
    for (long long id : *ids) {
        if (std::find(gathered.begin(), gathered.end(), id) == gathered.end())
            gathered.push_back(id);
    }
}

// PSEUDO covers nodes without a real class: a null or unrecorded method, or one with no class
// data. Later code calls getClassData() only when the result is not PSEUDO.
CSTMergeVisitor::Visibility CSTMergeVisitor::classify(const CallStackTree *node) const
{
    MethodDesc *m = node->getMethod();
    if (m == nullptr || m == CallStackTree::unrecordedMethod() || m->getClassData() == nullptr)
        return PSEUDO;
    if (m->getIsFiltered(false, true) || m->getIsViewFiltered(viewFilter))
        return HIDDEN;
    return VISIBLE;
}

// At level 1 every method maps to its class node and at level 2 to its package node. At level 3
// only methods of classes with a component type map to their class node. A null level node (no
// component type at level 3, a missing descriptor, or any other level) sets mergeIntoCurrent, so
// the call folds into its caller. Level 0 and pseudo methods pass through unchanged.
MethodDesc *CSTMergeVisitor::levelObject(MethodDesc *method, bool *mergeIntoCurrent) const
{
    *mergeIntoCurrent = false;
    if (aggregationLevel == 0 || method == nullptr || method == CallStackTree::unrecordedMethod())
        return method;
    ClassData *c = method->getClassData();
    if (c == nullptr || c->isPseudoClass())
        return method;
    MethodDesc *level = nullptr;
    if (aggregationLevel == 1 || (aggregationLevel == 3 && c->getComponentType() != 0))
        level = c->classMethodDesc;
    else if (aggregationLevel == 2)
        level = c->packageMethodDesc;
    if (level == nullptr)
        *mergeIntoCurrent = true;
    return level;
}

int CSTMergeVisitor::preVisit(CallStackTree *node)
{
    // Without a target nothing is merged and 0 is returned.
    if (targetRoot == nullptr)
        return 0;
    // The first node visited is the source root. It lands on the target root and pushes false, so
    // postVisit neither adds its values nor moves the cursor up for it.
    if (cursor == nullptr) {
        cursor = targetRoot;
        moved.push_back(false);
        hidden.push_back(false);
        gatherAnnotations(node);
        noteImage(node);
        return 1;
    }
    // Line hints keep nodes apart only when no aggregation applies; at a level, all calls of one
    // class or package merge together.
    uint16_t line = aggregationLevel != 0 ? 0 : node->getLineHint();
    Visibility visibility = classify(node);
    // The size check leaves out the source root's entry, so only a hidden non-root parent
    // continues a collapsed chain.
    bool parentHidden = hidden.size() > 1 && hidden.back();
    bool move = true;
    MethodDesc *method = node->getMethod();
    if (visibility == HIDDEN && parentHidden) {
        move = false; // collapses into the first hidden call of the chain
    } else if (visibility == HIDDEN && cursor == targetRoot && targetRoot->getParent() == nullptr &&
               !node->hasUnfilteredChildren(viewFilter)) {
        // Only below a root: a run moved onto another node keeps its calls.
        method = nullptr;
        line = 0;
    } else if (visibility != PSEUDO && method->getClassData()->getComponentType() == ClassData::COMPONENT_ANNOTATION &&
               !node->hasUnfilteredChildren(viewFilter) && !session->isAllUrls()) {
        // An annotation-component node without unfiltered children folds into its caller unless
        // the session shows all URLs.
        move = false;
    } else {
        bool mergeIntoCurrent = false;
        method = levelObject(method, &mergeIntoCurrent);
        // At a level, a call into the same class or package as the cursor's node folds into it:
        // A.f calling A.g at level 1 stays on A's class node. The root is excluded, so its first
        // child is always created.
        if (mergeIntoCurrent || (aggregationLevel != 0 && method == cursor->getMethod() && cursor != targetRoot))
            move = false;
    }
    // The slowest runs of an exceptional method are kept apart over every
    // thread. The recorder's slow and very slow nodes of a probe or class
    // (pseudo methods) are kinds of runs, not ranks: they merge by line.
    bool slowRun = line >= CallStackTree::LINE_LAST_SLOW_RUN && line <= CallStackTree::LINE_FIRST_SLOW_RUN &&
                   visibility != PSEUDO && !method->getClassData()->isPseudoClass();
    // Slow runs get slots only when there is no level, no view filter and a session is present;
    // otherwise they merge by line like any child. With a level, line is 0 here, so slowRun is
    // already false.
    if (move && slowRun && aggregationLevel == 0 && !viewFilter && session != nullptr) {
        cursor = slotOfRun(node, method);
    } else if (move) {
        CallStackTree *child = cursor->getChild(method, line);
        // The child is looked up by method and line, so calls with the same pair from any source
        // share one target child.
        cursor = child != nullptr ? child : cursor->addChild(method, line, pool);
    }
    // Annotations and images are noted even when the cursor did not move, so they attach to the
    // absorbing node.
    gatherAnnotations(node);
    noteImage(node);
    moved.push_back(move);
    hidden.push_back(visibility == HIDDEN);
    return 1;
}

void CSTMergeVisitor::postVisit(CallStackTree *node)
{
    if (targetRoot == nullptr || moved.empty())
        return;
    bool didMove = moved.back();
    moved.pop_back();
    hidden.pop_back();
    // Monitor times are the node's own: they count for every caller too.
    if (const MonitorTimeValues *t = node->getMonitorTimeValues()) {
        long long time = 0;
        uint32_t count = 0;
        // Monitor times go to the cursor whether or not the node moved. In KIND_ALL the counts are
        // left out because the second value then holds call counts, and KIND_CPU adds nothing
        // here.
        if (valueKind == KIND_WAITING || valueKind == KIND_ALL) {
            time += t->getWaitingTime();
            count += t->getWaitingCount();
        }
        if (valueKind == KIND_BLOCKING || valueKind == KIND_ALL) {
            time += t->getBlockingTime();
            count += t->getBlockingCount();
        }
        if (valueKind == KIND_NET_IO || valueKind == KIND_ALL) {
            time += t->getNetIOTime();
            count += t->getNetIOCount();
        }
        if (time != 0)
            cursor->addValue(time, true);
        if (count != 0 && valueKind != KIND_ALL)
            cursor->addSecondValue(count, true);
    }
    if (moved.empty()) {
        cursor = nullptr; // the source root: the walk is over
        return;
    }
    // A node that folded into its caller adds nothing, because the caller's inclusive value
    // already holds it, and the cursor stays on the caller.
    if (!didMove)
        return;
    if (valueKind == KIND_CPU || valueKind == KIND_ALL) {
        // Source values are inclusive already: the node alone receives them.
        long long value = node->getValue();
        // A live thread's open time lengthens the node's value: a value of 40 with an open time of
        // 5 adds 45.
        if (openTimes != nullptr && !openTimes->empty()) {
            auto open = openTimes->find(node);
            if (open != openTimes->end())
                value += open->second;
        }
        cursor->addValue(value, false);
        cursor->addSecondValue(node->getSecondValue(), false);
    }
    // Every moved node's target is a child of the cursor it was found or made under, so this
    // returns the cursor to the right place for the next sibling.
    cursor = cursor->getParent();
}

// A slot is measured by the time kept when its run arrived, since target values are of the value
// kind. Any other node is measured directly by the session's exceptional time type.
long long CSTMergeVisitor::runTime(CallStackTree *node)
{
    auto kept = runTimes().find(node);
    if (kept != runTimes().end())
        return kept->second;
    return ThreadHelper::getExceptionalTime(node, session->getExceptionalTimeType());
}

CallStackTree *CSTMergeVisitor::slotOfRun(CallStackTree *node, MethodDesc *method)
{
    // Slots are tried at lines FIRST_SLOW_RUN, FIRST_SLOW_RUN - 1 and so on, as many as the cap
    // clamped to 0..MAX_SLOW_RUNS, so a cap of 0 sends every run to the rest node.
    int cap = std::min(std::max(session->getExceptionalCap(), 0), CallStackTree::MAX_SLOW_RUNS);
    long long time = runTime(node);
    CallStackTree *fastest = nullptr;
    long long fastestTime = 0;
    // Among full slots, the fastest run that is strictly faster than this one is chosen, the first
    // of equals. With cap 2, slots holding 30 and 10 and a new run of 20, the slot of 10 is
    // emptied into the rest and takes 20. A new run of 5 goes to the rest.
    for (int i = 0; i < cap; i++) {
        uint16_t line = static_cast<uint16_t>(CallStackTree::LINE_FIRST_SLOW_RUN - i);
        CallStackTree *slot = cursor->getChild(method, line);
        if (slot == nullptr) {
            slot = cursor->addChild(method, line, pool);
            runTimes()[slot] = time;
            return slot;
        }
        long long slotTime = runTime(slot);
        if (slotTime < time && (fastest == nullptr || slotTime < fastestTime)) {
            fastest = slot;
            fastestTime = slotTime;
        }
    }
    // The rest node is needed on both remaining paths: it takes either this run or the evicted
    // one.
    CallStackTree *rest = cursor->getChild(method, CallStackTree::LINE_EXCEPTIONAL_REST);
    if (rest == nullptr)
        rest = cursor->addChild(method, CallStackTree::LINE_EXCEPTIONAL_REST, pool);
    if (fastest == nullptr)
        return rest;
    moveToRest(fastest, rest);
    // moveToRest erased the kept times of the slot's subtree. The slot now holds the new run,
    // whose values this walk adds to the cleared node.
    runTimes()[fastest] = time;
    return fastest;
}

void CSTMergeVisitor::moveToRest(CallStackTree *slot, CallStackTree *rest)
{
    // The target's values are final (inclusive, of the value kind): node by
    // node they add up as they are.
    CSTMergeVisitor nested;
    // The nested visitor treats the slot as its root and rest as its target, at level 0 with no
    // view filter, so the slot's children merge by method and line. Slow runs below them get
    // rest's own slots, using the shared times. KIND_CPU copies values and second values as they
    // are.
    nested.initialize(session, rest, pool, 0, false, KIND_CPU);
    nested.sharedRunTimes = &runTimes();
    if (annotations != nullptr)
        nested.moveAnnotations(annotations);
    slot->depthFirstTraversal(&nested);
    // The nested walk never adds its root's values, so the slot's own totals are added to rest
    // here.
    rest->addValue(slot->getValue(), false);
    rest->addSecondValue(slot->getSecondValue(), false);
    // The slot's annotation ids went with its vectors.
    CSTClearVisitor clear;
    clear.initialize(false);
    slot->depthFirstTraversal(&clear);
    // Drops the kept times of the slot and every node below it, walking them with an explicit
    // stack.
    std::vector<const CallStackTree *> pending{slot};
    while (!pending.empty()) {
        const CallStackTree *n = pending.back();
        pending.pop_back();
        runTimes().erase(n);
        for (const CallStackTree *c = n->getFirstChild(); c != nullptr; c = c->getNextInstance())
            pending.push_back(c);
    }
}

// Walks the steps from last to first through their origins maps; a node missing from any step
// gives null.
CallStackTree *CSTMergeVisitor::origin(const std::vector<Step> &steps, CallStackTree *node)
{
    for (auto step = steps.rbegin(); step != steps.rend() && node != nullptr; ++step) {
        auto found = step->origins.find(node);
        node = found != step->origins.end() ? found->second : nullptr;
    }
    return node;
}

// Walks the steps from first to last through their images maps; a node missing from any step gives
// null.
CallStackTree *CSTMergeVisitor::image(const std::vector<Step> &steps, CallStackTree *node)
{
    for (auto step = steps.begin(); step != steps.end() && node != nullptr; ++step) {
        auto found = step->images.find(node);
        node = found != step->images.end() ? found->second : nullptr;
    }
    return node;
}

// Runs at most two merges: one at the aggregation level, pruned at level 3, then one through the
// view filters at level 0. With level 0 and no view filters it returns `source` itself and records
// no step. Earlier targets are not freed here; they belong to whoever supplied newTree.
CallStackTree *CSTMergeVisitor::mergeView(ProfilingSession *session, CallStackTree *source,
                                          const std::function<CallStackTree *()> &newTree, InstancePool<CallStackTree> *pool,
                                          int level, bool viewFilters, AnnotationMap *annotations, std::vector<Step> *steps)
{
    CallStackTree *view = source;
    auto mergeOnce = [&](int mergeLevel, bool viewFilter) {
        CallStackTree *target = newTree();
        AnnotationMap targetAnnotations;
        CSTMergeVisitor merge;
        merge.initialize(session, target, pool, mergeLevel, viewFilter, KIND_CPU);
        if (annotations != nullptr)
            merge.setAnnotations(&targetAnnotations, annotations);
        if (steps != nullptr) {
            steps->emplace_back();
            // The pointer into steps stays valid because nothing else is added to the vector until
            // this merge ends.
            merge.setNodeMaps(&steps->back());
        }
        view->depthFirstTraversal(&merge);
        // After the swap, `annotations` holds the ids keyed by the new target's nodes, ready to be
        // the source map of the next merge.
        if (annotations != nullptr)
            annotations->swap(targetAnnotations);
        view = target;
    };
    if (level != 0) {
        mergeOnce(level, false);
        if (level == 3)
            view->removeFilteredFirstLevelNodes(pool, false, false);
    }
    if (viewFilters) {
        mergeOnce(0, true);
        view->removeFilteredFirstLevelNodes(pool, true, true);
    }
    return view;
}

CallStackTree *CSTMergeVisitor::image(const std::vector<Step> &steps, CallStackTree *node, const CallStackTree *view)
{
    // Pruning after a merge may free nodes that the image maps still name, so the result is
    // checked against the view.
    CallStackTree *found = image(steps, node);
    return found != nullptr && view->contains(found) ? found : nullptr;
}

CallStackTree *CSTMergeVisitor::sourceOfPath(ProfilingSession *session, CallStackTree *source, InstancePool<CallStackTree> *pool,
                                             int level, bool viewFilters, const CallStackTree::Path &path)
{
    // Every tree that newTree makes is recorded and freed before returning. The result is a node
    // of `source`, so it outlives them. A path that leaves the view gives null, and with no merges
    // the followed node of source comes back as it is.
    std::vector<CallStackTree *> made;
    auto newTree = [&made, pool]() {
        CallStackTree *t = pool->getInstance(false);
        t->initialize(nullptr, nullptr, nullptr, 0);
        made.push_back(t);
        return t;
    };
    std::vector<Step> steps;
    CallStackTree *view = mergeView(session, source, newTree, pool, level, viewFilters, nullptr, &steps);
    CallStackTree *node = origin(steps, CallStackTree::followPath(view, path, 0));
    for (CallStackTree *t : made)
        t->freeAll(pool);
    return node;
}
