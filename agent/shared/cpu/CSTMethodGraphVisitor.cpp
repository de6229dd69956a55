/*
 * Folds a call tree into a method graph. For each method it keeps the inclusive total, self value
 * and calls, and for each caller–callee pair the value and calls, both in order of first
 * appearance. preVisit counts how often each method and each pair is open on the current path, so
 * recursion is not counted twice. postVisit undoes those counts, and write sends both lists once
 * the walk is over.
 */
#include "CSTMethodGraphVisitor.h"

#include "DataWriter.h"

void MethodGraphEdge::write(DataWriter *writer) const
{
    writer->writeID(caller);
    writer->writeID(callee);
    writer->writeJLong(time);
    writer->writeU4(calls);
}

int CSTMethodGraphVisitor::preVisit(CallStackTree *node)
{
    MethodDesc *m = node->getMethod();
    if (!isRealMethod(m))
        return 1;
    auto found = methodIndex.find(m);
    if (found == methodIndex.end()) {
        found = methodIndex.emplace(m, methods.size()).first;
        methods.push_back(MethodTotals{m, 0, 0, 0});
    }
    MethodTotals &totals = methods[found->second];
    // The outermost node of a recursion already holds the inner ones.
    int &open = onPath[m];
    // Total and calls come only from the outermost open node, while the self value (value minus
    // the children's value) is added at every level: for A→B→A, both A nodes add their self value.
    if (open == 0) {
        totals.total += node->getValue();
        totals.calls += node->getSecondValue();
    }
    open++;
    totals.self += node->getValue() - node->getChildrenValue(false);

    CallStackTree *parent = node->getParent();
    if (parent != nullptr && isRealMethod(parent->getMethod())) {
        std::pair<MethodDesc *, MethodDesc *> key(parent->getMethod(), m);
        auto edge = edgeIndex.find(key);
        if (edge == edgeIndex.end()) {
            edge = edgeIndex.emplace(key, edges.size()).first;
            edges.push_back(MethodGraphEdge{key.first, key.second, 0, 0});
        }
        // The outermost call of a pair adds its value and calls. Nested calls of the same pair add
        // only calls, or nothing when distinctCalls is set.
        int &pairOpen = pairsOnPath[key];
        if (pairOpen == 0)
            edges[edge->second].addCalls(node->getSecondValue(), node->getValue());
        else if (!distinctCalls)
            edges[edge->second].addCalls(node->getSecondValue(), 0);
        pairOpen++;
    }
    return 1;
}

void CSTMethodGraphVisitor::postVisit(CallStackTree *node)
{
    MethodDesc *m = node->getMethod();
    if (!isRealMethod(m))
        return;
    auto open = onPath.find(m);
    // Erasing at zero keeps the maps down to the methods and pairs on the current path.
    if (open != onPath.end() && --open->second == 0)
        onPath.erase(open);
    CallStackTree *parent = node->getParent();
    if (parent == nullptr || !isRealMethod(parent->getMethod()))
        return;
    auto pairOpen = pairsOnPath.find(std::make_pair(parent->getMethod(), m));
    if (pairOpen != pairsOnPath.end() && --pairOpen->second == 0)
        pairsOnPath.erase(pairOpen);
}

// Each entry is preceded by byte 1 and each list ends with byte 0, edges first and then method
// totals.
void CSTMethodGraphVisitor::write(DataWriter *writer) const
{
    for (const MethodGraphEdge &edge : edges) {
        writer->writeByte(1);
        edge.write(writer);
    }
    writer->writeByte(0);
    for (const MethodTotals &m : methods) {
        writer->writeByte(1);
        writer->writeID(m.method);
        writer->writeJLong(m.total);
        writer->writeJLong(m.self);
        writer->writeU4(m.calls);
    }
    writer->writeByte(0);
}
