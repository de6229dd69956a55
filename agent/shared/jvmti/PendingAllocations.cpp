/*
 * Queues allocation records and their call paths under one mutex: add appends, takeAll swaps
 * everything out in one step, and size counts the records.
 */
#include "PendingAllocations.h"

#include <new>

bool PendingAllocations::add(Record record, const CallStackTree *node, size_t *waitingRecords, size_t *stepCount)
{
    std::lock_guard<std::mutex> guard(lock);
    size_t stepsBefore = steps.size();
    try {
        // The steps appended for this record are cut back on bad_alloc, so the steps still match
        // the depths of the records kept.
        record.depth = HeapProfilingSession::appendPath(node, &steps);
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
    // Swapping gives the queue the emptied vectors, so their memory is kept for the next records.
    records.swap(*outRecords);
    steps.swap(*outSteps);
}

size_t PendingAllocations::size()
{
    std::lock_guard<std::mutex> guard(lock);
    return records.size();
}
