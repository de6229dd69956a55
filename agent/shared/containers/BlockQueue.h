#ifndef AGENT_BLOCKQUEUE_H
#define AGENT_BLOCKQUEUE_H

#include <sys/mman.h>

#include <cstddef>
#include <type_traits>

// A first-in first-out queue of plain records, kept in blocks of BLOCK_ITEMS
// records mapped from the system for this queue alone. A block whose last
// record is taken is kept for the records to come, so the memory follows the
// most records the queue ever held and stays there, whichever threads fill
// and empty it. (Blocks from the C library's heap, filled on one thread and
// emptied on another, stayed behind in its per-thread heaps and the process
// grew with each new peak; blocks unmapped as soon as they were empty cost a
// page fault for each page and a TLB flush on every processor each time
// again.) No locking: the owner serialises.
template <class T, size_t Items>
class BlockQueue {
    static_assert(std::is_trivially_copyable<T>::value, "records are copied as bytes");

public:
    static const size_t BLOCK_ITEMS = Items;

    BlockQueue() = default;
    ~BlockQueue() { clear(); }
    BlockQueue(const BlockQueue &) = delete;
    BlockQueue &operator=(const BlockQueue &) = delete;

    // Appends a record; false (and nothing queued) when no block could be had.
    bool push(const T &item)
    {
        if (tail == nullptr || tail->used == BLOCK_ITEMS) {
            Block *block = takeSpare();
            if (block == nullptr)
                return false;
            block->next = nullptr;
            block->used = 0;
            (tail != nullptr ? tail->next : head) = block;
            tail = block;
            blocks++;
        }
        tail->items[tail->used++] = item;
        count++;
        return true;
    }

    // Hands every record over to `into` (which must be empty), in constant
    // time; this queue is empty afterwards and takes the blocks `into` kept,
    // so that two queues that pass records on this way keep no more blocks
    // between them than they held at the most.
    void moveTo(BlockQueue *into)
    {
        while (Block *block = into->spare) {
            into->spare = block->next;
            into->spares--;
            keepSpare(block);
        }
        into->head = head;
        into->tail = tail;
        into->first = first;
        into->count = count;
        into->blocks = blocks;
        head = tail = nullptr;
        first = count = blocks = 0;
    }

    // Visits the records in the order they were pushed.
    template <class Visit>
    void forEach(Visit visit) const
    {
        for (const Block *b = head; b != nullptr; b = b->next) {
            for (size_t i = b == head ? first : 0; i < b->used; i++)
                visit(b->items[i]);
        }
    }

    // The oldest record; the queue must not be empty.
    const T &front() const { return head->items[first]; }

    // Takes the oldest records, at most `limit`, out of the queue in order
    // and visits each; a block is kept for later records as soon as its last
    // record is taken.
    template <class Visit>
    void takeFront(size_t limit, Visit visit)
    {
        for (; limit > 0 && count > 0; limit--) {
            visit(head->items[first++]);
            count--;
            if (first == head->used)
                dropHead();
        }
    }

    // Gives every block back to the system, the kept ones too.
    void clear()
    {
        while (head != nullptr)
            dropHead();
        count = 0;
        while (Block *block = spare) {
            spare = block->next;
            munmap(block, sizeof(Block));
        }
        spares = 0;
    }

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // Blocks that hold records, and blocks kept for later ones.
    size_t blockCount() const { return blocks; }
    size_t spareCount() const { return spares; }

private:
    struct Block {
        Block *next;
        size_t used;
        T items[BLOCK_ITEMS];
    };

    // A kept block, else a new one; null when none could be mapped.
    Block *takeSpare()
    {
        if (Block *block = spare) {
            spare = block->next;
            spares--;
            return block;
        }
        void *mapped = mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return mapped == MAP_FAILED ? nullptr : static_cast<Block *>(mapped);
    }

    void keepSpare(Block *block)
    {
        block->next = spare;
        spare = block;
        spares++;
    }

    // Keeps the first block, every record of which was taken.
    void dropHead()
    {
        Block *next = head->next;
        keepSpare(head);
        head = next;
        if (head == nullptr)
            tail = nullptr;
        first = 0;
        blocks--;
    }

    Block *head = nullptr;
    Block *tail = nullptr;
    // The first record of `head` still queued.
    size_t first = 0;
    size_t count = 0;
    size_t blocks = 0;
    // Emptied blocks, linked through `next`.
    Block *spare = nullptr;
    size_t spares = 0;
};

#endif
