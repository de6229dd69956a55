#include "PendingAllocations.h"

#include <new>

#include "CallStackTree.h"

bool PendingAllocations::add(Record record, const CallStackTree *node, size_t *waitingRecords, size_t *stepCount)
{
    bool path = reinterpret_cast<uintptr_t>(node) >= 2 && node->getMethod() != nullptr;
    std::lock_guard<std::mutex> guard(lock);
    size_t stepsBefore = steps.size();
    try {
        // The nodes up to, not including, the root: the deepest first.
        record.depth = 0;
        for (const CallStackTree *n = path ? node : nullptr; n != nullptr && n->getParent() != nullptr; n = n->getParent()) {
            steps.push_back(PathStep{n->getMethod(), n->getLineHint()});
            record.depth++;
        }
        records.push_back(record);
    } catch (const std::bad_alloc &) {
        steps.resize(stepsBefore);
        return false;
    }
    *waitingRecords = records.size();
    *stepCount = steps.size();
    return true;
}

void PendingAllocations::takeAll(std::vector<Record> *outRecords, std::vector<PathStep> *outSteps)
{
    outRecords->clear();
    outSteps->clear();
    std::lock_guard<std::mutex> guard(lock);
    records.swap(*outRecords);
    steps.swap(*outSteps);
}

size_t PendingAllocations::size()
{
    std::lock_guard<std::mutex> guard(lock);
    return records.size();
}
