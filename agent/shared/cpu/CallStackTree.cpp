/*
 * Implements the call-tree node: child lookup, linking and unlinking, value and open-time
 * accounting, filtering, clearing, returning nodes to the pool, visitor walks, and the snapshot,
 * view-update and path wire forms. Every walk uses an explicit vector stack instead of recursion.
 * A node's ChildIndex is built lazily by getChild after a long list walk, kept current by both
 * addChild overloads, and deleted by removeChild, removeFilteredFirstLevelNodes, initialize and
 * freeAll, because it has no way to forget one child. write and read are mirror images: a byte 1
 * opens a node, a byte 0 closes it, and the entry follows its children.
 */
#include "CallStackTree.h"

#include <algorithm>

#include <cinttypes>
#include <unordered_map>
#include <vector>

#include "CallTreeHelper.h"
#include "ClassData.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "MethodDesc.h"
#include "MonitorTimeValues.h"

namespace {

// A real method is neither null (root or remainder nodes) nor the unrecorded pseudo method.
bool isRealMethod(const MethodDesc *m)
{
    return m != nullptr && m != CallStackTree::unrecordedMethod();
}

// Visits every node below `root` (not root itself) before its parent, without
// recursion. `visit` may unlink and free the node it is given.
template <class F>
void forEachBelowPostOrder(CallStackTree *root, F visit)
{
    // Every node is collected before the first visit, so `visit` may free a node whose links the
    // walk has already read.
    std::vector<CallStackTree *> order;
    std::vector<CallStackTree *> pending;
    for (CallStackTree *c = root->getFirstChild(); c != nullptr; c = c->getNextInstance())
        pending.push_back(c);
    // In `order` a node always comes before its children, so the reversed loop below visits every
    // child before its parent.
    while (!pending.empty()) {
        CallStackTree *n = pending.back();
        pending.pop_back();
        order.push_back(n);
        for (CallStackTree *c = n->getFirstChild(); c != nullptr; c = c->getNextInstance())
            pending.push_back(c);
    }
    // Reversed pre-order visits every child before its parent.
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        visit(*it);
}

} // namespace

// The children of one node by (method, lineHint). Built from the child list
// once a lookup has walked past INDEX_FROM children, found or not; below
// that the walk costs less than the map.
class CallStackTree::ChildIndex {
public:
    // Counted in children passed over: a lookup that walks past 32 children, whether or not it
    // finds one, builds the index.
    static constexpr size_t INDEX_FROM = 32;

    // emplace never overwrites, so the node nearest the head wins, as in the linear walk of
    // getChild.
    explicit ChildIndex(const CallStackTree *node)
    {
        // Nearest the head first: a later pair of the same key is ignored.
        for (CallStackTree *c = node->firstChild; c != nullptr; c = c->nextInstance)
            children.emplace(Key{c->method, c->lineHint}, c);
    }
    CallStackTree *find(MethodDesc *m, uint16_t line) const
    {
        // Null for an absent pair, the same result as a list walk that reaches the end.
        auto found = children.find(Key{m, line});
        return found != children.end() ? found->second : nullptr;
    }
    // `child` is the new head of the list.
    void added(CallStackTree *child) { children[Key{child->method, child->lineHint}] = child; }

private:
    struct Key {
        MethodDesc *method;
        uint16_t line;
        bool operator==(const Key &o) const { return method == o.method && line == o.line; }
    };
    struct KeyHash {
        // The method pointer's hash times 31 plus the line, so one method at many lines spreads
        // over the buckets.
        size_t operator()(const Key &k) const { return std::hash<const void *>()(k.method) * 31 + k.line; }
    };
    std::unordered_map<Key, CallStackTree *, KeyHash> children;
};

CallStackTree *CallStackTree::getChild(MethodDesc *m, uint16_t line) const
{
    if (childIndex != nullptr)
        return childIndex->find(m, line);
    // Children passed before the match, or every child when none matches. For example, a miss
    // among 40 children gives 40 and builds the index.
    size_t walked = 0;
    CallStackTree *c = firstChild;
    while (c != nullptr && !(c->method == m && c->lineHint == line)) {
        c = c->nextInstance;
        walked++;
    }
    // childIndex is mutable, so this const lookup may create it. Later lookups on this node skip
    // the walk.
    if (walked >= ChildIndex::INDEX_FROM)
        childIndex = new ChildIndex(this);
    return c;
}

void CallStackTree::dropChildIndex()
{
    delete childIndex;
    childIndex = nullptr;
}

CallStackTree::~CallStackTree()
{
    // Children are deleted before their parent. Clearing firstChild first keeps each node's
    // destructor from walking children that are already deleted, so each destructor frees only its
    // own record and index.
    forEachBelowPostOrder(this, [](CallStackTree *n) {
        n->firstChild = nullptr;
        delete n;
    });
    // Each node's own record and index are deleted here, including those of the descendants
    // deleted above.
    delete monitorTimeValues;
    delete childIndex;
}

void CallStackTree::initialize(CallStackTree *newParent, CallStackTree *next, MethodDesc *newMethod, uint16_t line)
{
    parent = newParent;
    nextInstance = next;
    method = newMethod;
    lineHint = line;
    value = 0;
    openTime = 0;
    secondValue = 0;
    firstChild = nullptr;
    monitorTimeValues = nullptr;
    // A node reused from the pool may carry an index; it would index the old children. The monitor
    // record pointer is only cleared here, not deleted; freeAll deletes it before a node goes back
    // to the pool.
    dropChildIndex();
}

CallStackTree *CallStackTree::addChild(MethodDesc *m, uint16_t line, InstancePool<CallStackTree> *pool)
{
    // The new child's next is the current head, so it becomes the first child and the list order
    // is newest first.
    CallStackTree *child = pool->getInstance(false);
    child->initialize(this, firstChild, m, line);
    firstChild = child;
    if (childIndex != nullptr)
        childIndex->added(child);
    return child;
}

void CallStackTree::addChild(CallStackTree *child)
{
    // A null child is ignored. The node is not unlinked from any former parent's list here, so the
    // caller must have done that.
    if (child == nullptr)
        return;
    child->parent = this;
    child->nextInstance = firstChild;
    firstChild = child;
    if (childIndex != nullptr)
        childIndex->added(child);
}

bool CallStackTree::removeChild(CallStackTree *child)
{
    // `link` points at the field that holds the current node, so unlinking the head and unlinking
    // a later child take the same step.
    for (CallStackTree **link = &firstChild; *link != nullptr; link = &(*link)->nextInstance) {
        if (*link == child) {
            // The index cannot drop one entry, so it goes entirely and is rebuilt by a later long
            // lookup. The child's parent pointer is left as it was.
            dropChildIndex();
            *link = child->nextInstance;
            child->nextInstance = nullptr;
            return true;
        }
    }
    return false;
}

void CallStackTree::countAndAdd(long long v, bool toParents)
{
    // The step expression ends the loop after this node unless toParents. For example, v = 16 on a
    // leaf two levels down with toParents adds 16 and one count to three nodes.
    for (CallStackTree *n = this; n != nullptr; n = toParents ? n->parent : nullptr) {
        n->value += v;
        n->secondValue += 1;
    }
}

void CallStackTree::decreaseAndRemove(long long v)
{
    // Clamped at zero. For example, value 10 and v 16 give 0, as does value 16 and v 16. The node
    // stays linked whatever the result.
    value = value > v ? value - v : 0;
    secondValue = secondValue > 0 ? secondValue - 1 : 0;
}

long long CallStackTree::getValueWithOpenTime() const
{
    // `value` already holds the time folded up from finished calls. The walk adds the open time of
    // this node and of every node below it. For example, a value of 100, an own open time of 5 and
    // a child's open time of 3 give 108.
    long long total = value;
    std::vector<const CallStackTree *> pending{this};
    while (!pending.empty()) {
        const CallStackTree *n = pending.back();
        pending.pop_back();
        total += n->openTime;
        for (const CallStackTree *c = n->firstChild; c != nullptr; c = c->nextInstance)
            pending.push_back(c);
    }
    return total;
}

void CallStackTree::copyValues(const CallStackTree *source)
{
    // Only value and count are copied. The open time stays as it was, and so does this node's
    // monitor record when the source has none.
    value = source->value;
    secondValue = source->secondValue;
    if (source->monitorTimeValues != nullptr) {
        delete monitorTimeValues;
        monitorTimeValues = new MonitorTimeValues();
        monitorTimeValues->copyValues(source->monitorTimeValues);
    }
}

long long CallStackTree::getAnnotationId() const
{
    return monitorTimeValues != nullptr ? monitorTimeValues->getAnnotationId() : 0;
}

void CallStackTree::setAnnotationId(long long id)
{
    // The record is created on first use by this setter and by the three add methods below. A node
    // without one reports annotation id 0.
    if (monitorTimeValues == nullptr)
        monitorTimeValues = new MonitorTimeValues();
    monitorTimeValues->setAnnotationId(id);
}

void CallStackTree::addSleepingTime(long long time, int count)
{
    if (monitorTimeValues == nullptr)
        monitorTimeValues = new MonitorTimeValues();
    monitorTimeValues->addWaitingEvent(time, count);
}

void CallStackTree::addBlockingTime(long long time, int count)
{
    if (monitorTimeValues == nullptr)
        monitorTimeValues = new MonitorTimeValues();
    monitorTimeValues->addBlockingEvent(time, count);
}

void CallStackTree::addNetIOTime(long long time, int count)
{
    if (monitorTimeValues == nullptr)
        monitorTimeValues = new MonitorTimeValues();
    monitorTimeValues->addNetIOEvent(time, count);
}

bool CallStackTree::isHiddenMethod() const
{
    // The node's method is null, the unrecorded pseudo method, or filtered.
    return !isRealMethod(method) || method->getIsFiltered(false, false);
}

// Sum of one field over the children; with skipHidden a hidden child counts
// through its own children instead. Iterative: trees can be thousands deep.
template <class Field>
long long CallStackTree::sumChildren(Field CallStackTree::*field, bool skipHidden) const
{
    long long sum = 0;
    std::vector<const CallStackTree *> pending;
    for (const CallStackTree *c = firstChild; c != nullptr; c = c->nextInstance)
        pending.push_back(c);
    while (!pending.empty()) {
        const CallStackTree *c = pending.back();
        pending.pop_back();
        // A hidden child is replaced by its children, and a hidden grandchild by its own in turn.
        // For example, a hidden child with children of 10 and 5 adds 15, not its own value.
        if (skipHidden && c->isHiddenMethod()) {
            for (const CallStackTree *g = c->firstChild; g != nullptr; g = g->nextInstance)
                pending.push_back(g);
        } else {
            sum += static_cast<long long>(c->*field);
        }
    }
    return sum;
}

long long CallStackTree::getChildrenValue(bool skipHidden) const
{
    return sumChildren(&CallStackTree::value, skipHidden);
}

long long CallStackTree::getChildrenSecondValue(bool skipHidden) const
{
    return sumChildren(&CallStackTree::secondValue, skipHidden);
}

bool CallStackTree::hasVisibleChildren(long long threshold) const
{
    // With threshold 0, a child with value 0 still counts. Otherwise the value must be strictly
    // above the threshold, as in getSingleChild.
    if (threshold == 0)
        return firstChild != nullptr;
    for (const CallStackTree *c = firstChild; c != nullptr; c = c->nextInstance) {
        if (c->value > threshold)
            return true;
    }
    return false;
}

CallStackTree *CallStackTree::getSingleChild(long long threshold) const
{
    CallStackTree *single = nullptr;
    for (CallStackTree *c = firstChild; c != nullptr; c = c->nextInstance) {
        if (c->value > threshold) {
            // A second qualifying child ends the search with null, so the result means exactly
            // one.
            if (single != nullptr)
                return nullptr;
            single = c;
        }
    }
    return single;
}

bool CallStackTree::hasUnfilteredChildren(bool viewFilter) const
{
    std::vector<const CallStackTree *> pending;
    for (const CallStackTree *c = firstChild; c != nullptr; c = c->nextInstance)
        pending.push_back(c);
    while (!pending.empty()) {
        const CallStackTree *c = pending.back();
        pending.pop_back();
        // Only nodes below this one are tested; this node's own method does not matter.
        if (isRealMethod(c->method) && !c->method->getIsFiltered(false, false) && !c->method->getIsViewFiltered(viewFilter))
            return true;
        for (const CallStackTree *g = c->firstChild; g != nullptr; g = g->nextInstance)
            pending.push_back(g);
    }
    return false;
}

void CallStackTree::removeFilteredFirstLevelNodes(InstancePool<CallStackTree> *pool, bool viewFilter, bool addRemainder)
{
    long long removedValue = 0;
    uint32_t removedCount = 0;
    CallStackTree **link = &firstChild;
    while (*link != nullptr) {
        CallStackTree *c = *link;
        // A node with a real method is kept when it is unfiltered, or when some descendant is
        // unfiltered, so a filtered caller of visible code survives.
        bool hidden = !isRealMethod(c->method) ||
                      ((c->method->getIsFiltered(false, false) || c->method->getIsViewFiltered(viewFilter)) && !c->hasUnfilteredChildren(viewFilter));
        if (!hidden) {
            link = &c->nextInstance;
            continue;
        }
        dropChildIndex();
        *link = c->nextInstance;
        // Earlier remainder nodes have a null method, so their sums are added here. Calling this
        // again therefore merges them into one new remainder instead of stacking them.
        if (c->method != unrecordedMethod()) {
            removedValue += c->value;
            removedCount += c->secondValue;
        }
        c->nextInstance = nullptr;
        c->freeAll(pool);
    }
    // The remainder is added even when nothing was removed, with value and count 0. It goes to the
    // head of the list.
    if (addRemainder) {
        CallStackTree *rest = addChild(nullptr, 0, pool);
        rest->value = removedValue;
        rest->secondValue = removedCount;
    }
}

void CallStackTree::clearAll()
{
    auto clearOne = [](CallStackTree *n) {
        n->value = 0;
        n->openTime = 0;
        n->secondValue = 0;
        if (n->monitorTimeValues == nullptr)
            return;
        // A record with an annotation id is cleared in place; one without is deleted, so the node
        // returns to having no record.
        if (n->monitorTimeValues->getAnnotationId() != 0) {
            n->monitorTimeValues->clear(false);
        } else {
            delete n->monitorTimeValues;
            n->monitorTimeValues = nullptr;
        }
    };
    // The root's record is handled like any other; forEachBelowPostOrder leaves the root out.
    clearOne(this);
    forEachBelowPostOrder(this, clearOne);
}

void CallStackTree::clearSubtreesExcept(CallStackTree *keep)
{
    // `keep` may be null, and then every child subtree is cleared.
    for (CallStackTree *c = firstChild; c != nullptr; c = c->nextInstance) {
        if (c != keep)
            c->clearAll();
    }
    // Only this node's value and count are reset here. Its open time and monitor record stay.
    value = 0;
    secondValue = 0;
}

void CallStackTree::freeAll(InstancePool<CallStackTree> *pool)
{
    // The record and index are deleted before the node returns to the pool, because initialize
    // only clears the record pointer. The caller must have unlinked this node from its parent
    // first.
    auto freeOne = [pool](CallStackTree *n) {
        delete n->monitorTimeValues;
        n->monitorTimeValues = nullptr;
        n->firstChild = nullptr;
        n->dropChildIndex();
        pool->freeInstance(n);
    };
    // Descendants go first, then the node itself, so no freed node is read afterwards.
    forEachBelowPostOrder(this, freeOne);
    freeOne(this);
}

void CallStackTree::depthFirstTraversal(CSTVisitor *visitor)
{
    // Each frame is a node whose pre-visit ran and the next child to visit.
    struct Frame {
        CallStackTree *node;
        CallStackTree *next;
    };
    std::vector<Frame> stack;
    CallStackTree *start = this;
    // When preVisit returns zero, the frame starts with no next child, so only postVisit follows.
    // Every node that is pre-visited is also post-visited.
    stack.push_back({start, visitor->preVisit(start) != 0 ? start->firstChild : nullptr});
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == nullptr) {
            CallStackTree *done = top.node;
            stack.pop_back();
            visitor->postVisit(done);
            continue;
        }
        CallStackTree *child = top.next;
        // `top` is advanced before push_back, which may reallocate the vector and leave `top`
        // dangling.
        top.next = child->nextInstance;
        stack.push_back({child, visitor->preVisit(child) != 0 ? child->firstChild : nullptr});
    }
}

void CallStackTree::writeEntry(DataWriter *writer, int flags) const
{
    writeEntry(writer, flags, 0);
}

void CallStackTree::writeEntry(DataWriter *writer, int flags, long long openBelow) const
{
    // Field order is fixed: node ID, method ID, U2 line, JLong value, U4 count, then a flag byte
    // and the monitor record. `read` expects exactly this order.
    if (flags & ENTRY_ID)
        writer->writeID(this);
    if (flags & ENTRY_METHOD)
        writer->writeID(method);
    if (flags & ENTRY_LINE)
        writer->writeU2(lineHint);
    if (flags & ENTRY_VALUE)
        writer->writeJLong(value + openBelow);
    if (flags & ENTRY_COUNT)
        writer->writeU4(secondValue);
    if (flags & ENTRY_MONITOR) {
        writer->writeByte(monitorTimeValues != nullptr ? 1 : 0);
        if (monitorTimeValues != nullptr)
            monitorTimeValues->write(writer);
    }
}

void CallStackTree::write(DataWriter *writer, int flags) const
{
    // Each node's entry follows its children: the open time of the calls
    // still running below it is known by then.
    struct Frame {
        const CallStackTree *node;
        const CallStackTree *next;
        long long openBelow;
    };
    std::vector<Frame> stack;
    writer->writeByte(1);
    // The root's opening byte 1 is written here, and `read` expects the caller to have consumed
    // it.
    stack.push_back({this, firstChild, 0});
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == nullptr) {
            // `open` is the open time of this node and of its whole subtree. For example, a leaf
            // with open time 3 writes value+3, and its parent with open time 5 writes value+8.
            long long open = top.openBelow + top.node->openTime;
            writer->writeByte(0);
            top.node->writeEntry(writer, flags, open);
            stack.pop_back();
            // The closed node's subtree open time is passed up to its parent's frame, which
            // `stack.back()` reaches again after the pop.
            if (!stack.empty())
                stack.back().openBelow += open;
            continue;
        }
        const CallStackTree *child = top.next;
        top.next = child->nextInstance;
        writer->writeByte(1);
        stack.push_back({child, child->firstChild, 0});
    }
}

void CallStackTree::read(DataReader *reader, int flags, InstancePool<CallStackTree> *pool, int version)
{
    std::vector<CallStackTree *> stack;
    stack.push_back(this);
    while (!stack.empty()) {
        CallStackTree *node = stack.back();
        // Byte 1 starts a child of the node on top of the stack. Any other value closes that node
        // and its entry follows.
        int more = reader->readByte(0);
        if (reader->getError())
            return;
        if (more == 1) {
            CallStackTree *child = pool->getInstance(false);
            child->initialize(node, nullptr, nullptr, 0);
            // addChild pushes at the head and redoes the links set by initialize. The child order
            // therefore comes back reversed against the writer's.
            node->addChild(child);
            stack.push_back(child);
            continue;
        }
        stack.pop_back();
        if (flags & ENTRY_ID)
            reader->readOldID(node, DataReader::IdKind::NODE);
        if (flags & ENTRY_METHOD) {
            if (flags & ENTRY_UPDATE_AT_ONCE)
                node->method = static_cast<MethodDesc *>(reader->readAndUpdateID(DataReader::IdKind::METHOD));
            else
                reader->readUpdatableID(reinterpret_cast<void **>(&node->method), DataReader::IdKind::METHOD);
        }
        // Streams of version 7 or older have no line field, so lineHint keeps the 0 set by
        // initialize.
        if ((flags & ENTRY_LINE) && version > 7)
            node->lineHint = static_cast<uint16_t>(reader->readU2(0));
        if (flags & ENTRY_VALUE)
            node->value = reader->readJLong(0);
        if (flags & ENTRY_COUNT)
            node->secondValue = reader->readU4(0);
        long long annotation = 0;
        // Only versions 9 to 18 carry a flag byte and a variable-length id for the annotation.
        if ((flags & ENTRY_ANNOTATION) && version >= 9 && version <= 18 && reader->readByte(0) != 0)
            annotation = static_cast<long long>(reader->readVarID());
        if ((flags & ENTRY_MONITOR) && reader->readByte(0) == 1) {
            delete node->monitorTimeValues;
            node->monitorTimeValues = new MonitorTimeValues();
            node->monitorTimeValues->read(reader, version);
        }
        // The id is set only after the monitor record is read, because reading one replaces the
        // node's record and would discard an id set earlier.
        if (annotation != 0)
            node->setAnnotationId(annotation);
        // The reader's error is checked after each entry, so a failure stops with the nodes read
        // so far still linked.
        if (reader->getError())
            return;
    }
}

void CallStackTree::writeUpdate(DataWriter *writer, long long threshold, const CallStackTree *oldTree, int depth, int perMille,
                                int maxDepth, bool headerFirst) const
{
    writeUpdate(writer, threshold, oldTree, depth, perMille, maxDepth, nullptr, nullptr, headerFirst);
}

void CallStackTree::writeUpdate(DataWriter *writer, long long threshold, const CallStackTree *oldTree, int depth, int perMille,
                                int maxDepth, const AnnotationMap *annotations, AnnotationBytes *javaSide, bool headerFirst) const
{
    struct Frame {
        const CallStackTree *node;
        const CallStackTree *old;
        int depth;
        int maxDepth;
        const CallStackTree *next; // next child to consider; null when done
    };
    auto childWanted = [threshold](const CallStackTree *c) {
        if (threshold == THRESHOLD_ALL)
            return true;
        if (c->value <= threshold)
            return false;
        // THRESHOLD_ALL takes every child. Otherwise the value must exceed the threshold, and
        // below a negative threshold a child must also have a count or a positive value. For
        // example, with threshold -1 a child with value 0 and count 0 is skipped.
        return threshold >= 0 || c->secondValue != 0 || c->value > 0;
    };
    // Writes the head of a node and decides whether its children follow.
    auto open = [&](const CallStackTree *node, const CallStackTree *old, int nodeDepth, int nodeMaxDepth) -> Frame {
        writer->writeByte(1);
        if (headerFirst) {
            writer->writeID(node->method);
            writer->writeU2(node->lineHint);
        }
        // -1 means no limit. Such a frame is never withheld, and the decrement below never applies
        // to it, so no limit stays no limit for all descendants.
        if (nodeMaxDepth == UNLIMITED_DEPTH)
            nodeMaxDepth = -1;
        bool withheld = false;
        if (nodeMaxDepth != -1) {
            const CallStackTree *p = node->parent;
            // For example, a parent value of 1000, a node value of 4 and perMille 5 give 4 < 5, so
            // the node is withheld. A parent with value 0 never withholds by share.
            withheld = nodeMaxDepth + 2 < nodeDepth ||
                       (p != nullptr && p->value != 0 && (node->value * 1000) / p->value < perMille);
        }
        if (withheld) {
            // Byte 2 tells the reader that children exist but are not sent. The null next child
            // closes the node at once.
            if (node->hasVisibleChildren(threshold))
                writer->writeByte(2);
            return Frame{node, old, nodeDepth, nodeMaxDepth, nullptr};
        }
        // Only nodes that are not in the old tree narrow the margin between maxDepth+2 and depth.
        // A single child above the threshold takes one from maxDepth (unless it is 0), and any
        // other case adds one to depth.
        if (old == nullptr) {
            CallStackTree *single = node->getSingleChild(threshold);
            if (single != nullptr && nodeMaxDepth > 0)
                nodeMaxDepth--;
            if (single == nullptr)
                nodeDepth++;
        }
        return Frame{node, old, nodeDepth, nodeMaxDepth, node->firstChild};
    };
    auto close = [&](const CallStackTree *node) {
        writer->writeByte(0);
        // In the trailing form, method, line, value and count follow the children. The value has
        // no open time added, unlike `write`.
        if (!headerFirst) {
            writer->writeID(node->method);
            writer->writeU2(node->lineHint);
            writer->writeJLong(node->value);
            writer->writeU4(node->secondValue);
        }
        // Without a map, no annotation field is written at all, not even a zero count.
        if (annotations == nullptr)
            return;
        auto found = annotations->find(node);
        const std::vector<long long> *ids = found != annotations->end() ? &found->second : nullptr;
        if (headerFirst) {
            writer->writeU4(ids != nullptr ? static_cast<uint32_t>(ids->size()) : 0);
            if (ids != nullptr) {
                for (long long id : *ids)
                    writer->writeU4(static_cast<uint32_t>(id));
            }
            return;
        }
        // The four zero bytes stand in for the field when the node has no ids or the Java side
        // writes nothing, so the reader always finds the field.
        if (ids == nullptr || ids->empty() || !CallTreeHelper::writeAnnotations(writer, *ids, javaSide))
            writer->writeU4(0);
    };

    std::vector<Frame> stack;
    stack.push_back(open(this, oldTree, depth, maxDepth));
    while (!stack.empty()) {
        Frame &top = stack.back();
        const CallStackTree *child = top.next;
        // Unwanted children are skipped without being opened, so they add no bytes to the stream.
        while (child != nullptr && !childWanted(child))
            child = child->nextInstance;
        if (child == nullptr) {
            const CallStackTree *done = top.node;
            stack.pop_back();
            close(done);
            continue;
        }
        top.next = child->nextInstance;
        // The old counterpart is matched by method and line. A node absent from the old tree gets
        // null, and depth accounting applies to it and to its whole subtree.
        const CallStackTree *oldChild = top.old != nullptr ? top.old->getChild(child->method, child->lineHint) : nullptr;
        Frame next = open(child, oldChild, top.depth, top.maxDepth);
        stack.push_back(next);
    }
}

void CallStackTree::print(FILE *file, int indent) const
{
    std::vector<std::pair<const CallStackTree *, int>> pending;
    pending.push_back({this, indent});
    while (!pending.empty()) {
        const CallStackTree *n = pending.back().first;
        int at = pending.back().second;
        pending.pop_back();
        // The first argument is the field width, so an empty string pads `at` spaces.
        fprintf(file, "%*s", at, "");
        long long annotation = n->getAnnotationId();
        // A null method is printed as root, so a remainder node also appears as "root".
        if (n->method == nullptr) {
            fprintf(file, "root (%u, %" PRId64 "), an: %" PRId64 "\n", n->secondValue, static_cast<int64_t>(n->value),
                    static_cast<int64_t>(annotation));
        } else if (n->method == unrecordedMethod()) {
            fprintf(file, "1 (%u, %" PRId64 "), an: %" PRId64 "\n", n->secondValue, static_cast<int64_t>(n->value),
                    static_cast<int64_t>(annotation));
        } else {
            const ClassData *c = n->method->getClassData();
            fprintf(file, "%s.%s (%u, %" PRId64 " %p) ln: %u, an: %" PRId64 "\n", c != nullptr ? c->getClassName() : "?",
                    n->method->getMethodName(), n->secondValue, static_cast<int64_t>(n->value), static_cast<const void *>(n->method),
                    static_cast<unsigned>(n->lineHint), static_cast<int64_t>(annotation));
        }
        std::vector<const CallStackTree *> children;
        for (const CallStackTree *c = n->firstChild; c != nullptr; c = c->nextInstance)
            children.push_back(c);
        // The children are pushed in reverse, so they pop and print in list order, each level
        // indented 4 more.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending.push_back({*it, at + 4});
    }
    fflush(file);
}

CallStackTree::Path CallStackTree::readPath(DataReader *reader)
{
    Path path;
    // The count is a U2, so a request names at most 65535 levels.
    int n = reader->readU2(0);
    for (int i = 0; i < n && !reader->getError(); i++) {
        MethodDesc *method = static_cast<MethodDesc *>(reader->readID(nullptr));
        uint16_t line = static_cast<uint16_t>(reader->readU2(0));
        path.push_back(std::make_pair(method, line));
    }
    return path;
}

CallStackTree::Path CallStackTree::pathTo(const CallStackTree *node)
{
    Path path;
    // The root (the node without a parent) is not included. For example, root→A→B gives [A, B],
    // which followPath retraces from the root with `from` 0.
    for (; node != nullptr && node->parent != nullptr; node = node->parent)
        path.emplace_back(node->method, node->lineHint);
    std::reverse(path.begin(), path.end());
    return path;
}

void CallStackTree::writePath(DataWriter *writer, const Path &path)
{
    writer->writeU4(static_cast<uint32_t>(path.size()));
    for (const auto &step : path) {
        writer->writeID(step.first);
        writer->writeU2(step.second);
    }
}

CallStackTree *CallStackTree::followPath(CallStackTree *node, const Path &path, size_t from)
{
    // Each step uses getChild, so a long walk here may build a node's child index.
    for (size_t i = from; i < path.size() && node != nullptr; i++)
        node = node->getChild(path[i].first, path[i].second);
    return node;
}

bool CallStackTree::contains(const CallStackTree *node) const
{
    // The node itself is tested first, so `contains(this)` is true.
    std::vector<const CallStackTree *> pending{this};
    while (!pending.empty()) {
        const CallStackTree *n = pending.back();
        pending.pop_back();
        if (n == node)
            return true;
        for (const CallStackTree *c = n->firstChild; c != nullptr; c = c->nextInstance)
            pending.push_back(c);
    }
    return false;
}
