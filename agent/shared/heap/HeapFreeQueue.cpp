/*
 * Keeps queued ids in a singly linked chain of fixed-size blocks. push appends to the tail block
 * and opens a new block when that one is full. dropHead frees the front block, moveTo hands the
 * whole chain to another queue and leaves this one empty, and clear frees every block.
 */
#include "HeapFreeQueue.h"

#include <new>

HeapFreeQueue::~HeapFreeQueue()
{
    clear();
}

bool HeapFreeQueue::push(int32_t id)
{
    // A new block is needed on an empty queue or when the tail block holds BLOCK_IDS ids. If that
    // allocation fails, the queue is left unchanged and the call returns false.
    if (tail == nullptr || tail->used == BLOCK_IDS) {
        Block *block = new (std::nothrow) Block;
        if (block == nullptr)
            return false;
        block->next = nullptr;
        block->used = 0;
        (tail != nullptr ? tail->next : head) = block;
        tail = block;
        blocks++;
    }
    tail->ids[tail->used++] = id;
    count++;
    return true;
}

void HeapFreeQueue::moveTo(HeapFreeQueue *into)
{
    // The target's own fields are overwritten, so the target should be empty; applyQueuedFrees
    // moves only into an empty queue.
    into->head = head;
    into->tail = tail;
    into->first = first;
    into->count = count;
    into->blocks = blocks;
    head = tail = nullptr;
    first = count = blocks = 0;
}

void HeapFreeQueue::dropHead()
{
    Block *next = head->next;
    delete head;
    head = next;
    if (head == nullptr)
        tail = nullptr;
    // A new head is read from its start.
    first = 0;
    blocks--;
}

void HeapFreeQueue::clear()
{
    while (head != nullptr) {
        Block *next = head->next;
        delete head;
        head = next;
    }
    tail = nullptr;
    first = count = blocks = 0;
}
