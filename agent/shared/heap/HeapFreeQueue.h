#ifndef AGENT_HEAPFREEQUEUE_H
#define AGENT_HEAPFREEQUEUE_H

#include <cstddef>
#include <cstdint>

// The ids of freed objects waiting to be applied, in the order they came.
// They are kept in blocks of BLOCK_IDS 32-bit ids (every item id fits in 32
// bits), allocated as ids come and freed once applied: the memory follows the
// frees waiting, not the largest batch a collection ever freed. No locking:
// the owner serialises.
class HeapFreeQueue {
public:
    static const size_t BLOCK_IDS = 16384;

    HeapFreeQueue() = default;
    ~HeapFreeQueue();
    HeapFreeQueue(const HeapFreeQueue &) = delete;
    HeapFreeQueue &operator=(const HeapFreeQueue &) = delete;

    // Appends an id; false (and nothing queued) when no block could be had.
    bool push(int32_t id);
    // Hands every queued id over to `into` (which must be empty), in constant
    // time; this queue is empty afterwards.
    void moveTo(HeapFreeQueue *into);
    // Visits the ids in the order they were pushed.
    template <class Visit>
    void forEach(Visit visit) const
    {
        for (const Block *b = head; b != nullptr; b = b->next) {
            for (size_t i = b == head ? first : 0; i < b->used; i++)
                visit(b->ids[i]);
        }
    }
    // Takes the oldest ids, at most `limit`, out of the queue in order and
    // visits each; a block is freed as soon as its last id is taken.
    template <class Visit>
    void takeFront(size_t limit, Visit visit)
    {
        for (; limit > 0 && count > 0; limit--) {
            visit(head->ids[first++]);
            count--;
            if (first == head->used)
                dropHead();
        }
    }
    // Frees every block.
    void clear();
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    size_t blockCount() const { return blocks; }

private:
    struct Block {
        Block *next;
        size_t used;
        int32_t ids[BLOCK_IDS];
    };
    // Frees the first block, every id of which was taken.
    void dropHead();

    Block *head = nullptr;
    Block *tail = nullptr;
    // The first id of `head` still queued.
    size_t first = 0;
    size_t count = 0;
    size_t blocks = 0;
};

#endif
