#ifndef AGENT_PENDINGALLOCATIONS_H
#define AGENT_PENDINGALLOCATIONS_H

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "HeapProfilingSession.h"

class CallStackTree;
class ClassData;

// Objects the allocation hooks recorded that are not counted yet. A hook
// adds its object here, under a lock of this queue's own held for the copy
// alone, instead of entering the heap lock for every object: with several
// threads making objects, that lock changed hands for every one of them, and
// handing it on cost more than the counting. The waiting objects are counted
// in a batch under the heap lock, by a hook when many wait and by every
// reader of the heap data before it reads.
class PendingAllocations {
public:
    struct Record {
        jweak ref;            // the object, held until it is counted
        ClassData *classData; // null for a primitive array
        long long size;
        int type;
        int32_t timeMs;
        unsigned collections; // collections finished when it was made
        uint32_t depth;       // the steps of its path
    };
    typedef HeapProfilingSession::PathStep PathStep;

    PendingAllocations() = default;
    PendingAllocations(const PendingAllocations &) = delete;
    PendingAllocations &operator=(const PendingAllocations &) = delete;

    // Adds an object made at `node` of its thread's call tree (null, or a
    // node without method: no path); `record.depth` is filled in here. False
    // when there is no memory for it. `waitingRecords` gets the number of records
    // that wait and `stepCount` the steps of their paths.
    bool add(Record record, const CallStackTree *node, size_t *waitingRecords, size_t *stepCount);
    // Moves every waiting record, in the order they came, into `records`,
    // and their paths (each record's steps, the deepest first, one record
    // after the other) into `steps`; both are emptied first, and their
    // memory is kept for the next records.
    void takeAll(std::vector<Record> *records, std::vector<PathStep> *steps);
    // The records waiting.
    size_t size();

private:
    std::mutex lock; // guards the two vectors; nothing is called under it
    std::vector<Record> records;
    std::vector<PathStep> steps;
};

#endif
