#include <gtest/gtest.h>

#include <vector>

#include "HeapFreeQueue.h"

namespace {

std::vector<int32_t> contents(const HeapFreeQueue &queue)
{
    std::vector<int32_t> ids;
    queue.forEach([&ids](int32_t id) { ids.push_back(id); });
    return ids;
}

} // namespace

// Ids come out in the order they went in, across blocks, and a drained
// queue holds no block: its memory follows the frees waiting.
TEST(HeapFreeQueueTest, KeepsTheOrderAcrossBlocksAndHoldsNoMemoryOnceDrained)
{
    struct Case {
        const char *name;
        size_t ids;
        size_t blocks;
    };
    const size_t b = HeapFreeQueue::BLOCK_ITEMS;
    const Case cases[] = {{"none", 0, 0}, {"one", 1, 1}, {"a full block", b, 1}, {"one past a block", b + 1, 2},
                          {"two blocks and some", 2 * b + 5, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeapFreeQueue pending;
        std::vector<int32_t> pushed;
        for (size_t i = 0; i < c.ids; i++) {
            // Both signs, as plain and array item ids come.
            int32_t id = (i % 2 == 0 ? 1 : -1) * static_cast<int32_t>(10 + i);
            ASSERT_TRUE(pending.push(id));
            pushed.push_back(id);
        }
        EXPECT_EQ(pending.size(), c.ids);
        EXPECT_EQ(pending.blockCount(), c.blocks);

        HeapFreeQueue draining;
        pending.moveTo(&draining);
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(pending.blockCount(), 0u);
        EXPECT_EQ(contents(draining), pushed);
        EXPECT_EQ(draining.blockCount(), c.blocks);

        draining.clear();
        EXPECT_TRUE(draining.empty());
        EXPECT_EQ(draining.blockCount(), 0u);
        // The queue that was moved from takes ids again.
        ASSERT_TRUE(pending.push(7));
        EXPECT_EQ(contents(pending), std::vector<int32_t>{7});
    }
}

// The oldest ids are taken first, a share at a time, and each block goes as
// soon as its last id is taken; what is left stays in order.
TEST(HeapFreeQueueTest, TakesTheOldestIdsAShareAtATimeAndFreesEmptiedBlocks)
{
    const size_t b = HeapFreeQueue::BLOCK_ITEMS;
    HeapFreeQueue queue;
    for (size_t i = 0; i < 2 * b + 3; i++)
        ASSERT_TRUE(queue.push(static_cast<int32_t>(i)));
    std::vector<int32_t> taken;
    auto take = [&taken](int32_t id) { taken.push_back(id); };
    queue.takeFront(b - 1, take);
    EXPECT_EQ(queue.blockCount(), 3u);
    queue.takeFront(1, take);
    EXPECT_EQ(queue.blockCount(), 2u);
    queue.takeFront(b + 1, take);
    EXPECT_EQ(queue.blockCount(), 1u);
    EXPECT_EQ(contents(queue), (std::vector<int32_t>{static_cast<int32_t>(2 * b + 1), static_cast<int32_t>(2 * b + 2)}));
    queue.takeFront(100, take);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.blockCount(), 0u);
    ASSERT_EQ(taken.size(), 2 * b + 3);
    for (size_t i = 0; i < taken.size(); i++)
        ASSERT_EQ(taken[i], static_cast<int32_t>(i));
    // An emptied queue takes ids again.
    ASSERT_TRUE(queue.push(5));
    EXPECT_EQ(contents(queue), std::vector<int32_t>{5});
}

// Emptied blocks are kept for the ids to come, and two queues that pass ids
// on (the queued frees and the ones being applied) keep no more blocks
// between them than each held at the most: the memory levels off after the
// first batch that both held at once.
TEST(HeapFreeQueueTest, KeepsEmptiedBlocksForLaterIdsAndPassesThemBack)
{
    const size_t b = HeapFreeQueue::BLOCK_ITEMS;
    HeapFreeQueue pending;
    HeapFreeQueue draining;
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        for (size_t i = 0; i < 2 * b + 3; i++)
            ASSERT_TRUE(pending.push(static_cast<int32_t>(i)));
        EXPECT_EQ(pending.blockCount() + pending.spareCount() + draining.spareCount(), round == 0 ? 3u : 6u);
        pending.moveTo(&draining);
        EXPECT_EQ(pending.spareCount(), round == 0 ? 0u : 3u);
        EXPECT_EQ(draining.blockCount(), 3u);
        EXPECT_EQ(draining.spareCount(), 0u);
        size_t taken = 0;
        draining.takeFront(SIZE_MAX, [&taken](int32_t id) { ASSERT_EQ(id, static_cast<int32_t>(taken++)); });
        EXPECT_EQ(taken, 2 * b + 3);
        EXPECT_EQ(draining.blockCount(), 0u);
        EXPECT_EQ(draining.spareCount(), 3u);
    }
    draining.clear();
    EXPECT_EQ(draining.spareCount(), 0u);
}
