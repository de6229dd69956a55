// The ids a heap dump gives the objects it meets, kept in their tags: the
// tag layout, objects met again, objects of an earlier dump numbered anew,
// recorded objects and the agent's own tags kept, and the ids read back for
// inspection until the tags are given up.
#include <gtest/gtest.h>

#include <cstdint>

#include "HeapDumpObjectIds.h"
#include "HeapDumpRecords.h"

namespace {

const uint32_t FIRST = HD_FIRST_UNRECORDED_ID;

TEST(HeapDumpObjectIdsTest, TheTagHoldsTheMarkTheGenerationAndTheId)
{
    EXPECT_EQ(HeapDumpObjectIds::dumpTag(1, FIRST), int64_t(0x0001000155555554LL));
    EXPECT_EQ(HeapDumpObjectIds::dumpTag(0x12345, 0xFFFFFFFFu), int64_t(0x00012345FFFFFFFFLL));
    EXPECT_TRUE(HeapDumpObjectIds::isDumpTag(0x0001000155555554LL));
    // Item ids (both signs), the agent's class and monitor tags and tag 0 are no dump tags.
    for (int64_t other : {int64_t(0), int64_t(10), int64_t(-10), int64_t(1431655763), int64_t(-1431655763),
                          int64_t(1431655764), int64_t(0xFFFFFFFFFFFFLL), int64_t(0x0002000000000000LL), int64_t(-1)})
        EXPECT_FALSE(HeapDumpObjectIds::isDumpTag(other)) << other;
}

TEST(HeapDumpObjectIdsTest, AWalkNumbersEachObjectOnceAndTheNextWalkAnew)
{
    HeapDumpObjectIds ids;
    ids.beginWalk();
    int64_t a = 0, b = 0;
    uint32_t id = 0;
    bool classCandidate = true;
    ASSERT_TRUE(ids.meet(&a, 24, -1, &id, &classCandidate));
    EXPECT_EQ(id, FIRST);
    EXPECT_FALSE(classCandidate);
    EXPECT_EQ(a, HeapDumpObjectIds::dumpTag(1, FIRST));
    ASSERT_TRUE(ids.meet(&b, 80016, 10000, &id, &classCandidate));
    EXPECT_EQ(id, FIRST + 1);
    // Met again: the same id, the tag unchanged, nothing numbered.
    int64_t before = a;
    ASSERT_TRUE(ids.meet(&a, 24, -1, &id, &classCandidate));
    EXPECT_EQ(id, FIRST);
    EXPECT_EQ(a, before);
    EXPECT_EQ(ids.numbered(), 2u);
    // Its size and length, for its record as referrer.
    HeapDumpObjectIds::Shape shape{0, 0};
    ASSERT_TRUE(ids.find(b, &id, &shape));
    EXPECT_EQ(id, FIRST + 1);
    EXPECT_EQ(shape.size, 80016u);
    EXPECT_EQ(shape.length, 10000);
    EXPECT_FALSE(ids.find(HeapDumpObjectIds::dumpTag(1, FIRST + 2), &id, &shape)) << "never met";

    // The next walk: the objects are numbered anew, b first this time.
    ids.endWalk();
    ids.beginWalk();
    EXPECT_FALSE(ids.find(a, &id, &shape)) << "a tag of the walk before";
    ASSERT_TRUE(ids.meet(&b, 80016, 10000, &id, &classCandidate));
    EXPECT_EQ(id, FIRST);
    EXPECT_EQ(b, HeapDumpObjectIds::dumpTag(2, FIRST));
    ASSERT_TRUE(ids.meet(&a, 24, -1, &id, &classCandidate));
    EXPECT_EQ(id, FIRST + 1);
    EXPECT_EQ(a, HeapDumpObjectIds::dumpTag(2, FIRST + 1));
}

TEST(HeapDumpObjectIdsTest, TagsOfTheirOwnAreKept)
{
    HeapDumpObjectIds ids;
    ids.beginWalk();
    uint32_t id = 0;
    bool classCandidate = false;
    // A recorded object: its item id is its dump id.
    int64_t recorded = -12345;
    ASSERT_TRUE(ids.meet(&recorded, 16, -1, &id, &classCandidate));
    EXPECT_EQ(recorded, -12345);
    EXPECT_EQ(id, uint32_t(-12345));
    EXPECT_FALSE(classCandidate);
    // A class object or monitor (an agent tag above the items): a dump id, its tag kept.
    int64_t own = 1431655800;
    ASSERT_TRUE(ids.meet(&own, 320, -1, &id, &classCandidate));
    EXPECT_EQ(own, 1431655800);
    EXPECT_EQ(id, FIRST);
    EXPECT_TRUE(classCandidate);
    ASSERT_TRUE(ids.meet(&own, 320, -1, &id, &classCandidate));
    EXPECT_EQ(id, FIRST);
    EXPECT_FALSE(classCandidate) << "only when first met";
    HeapDumpObjectIds::Shape shape{0, 0};
    ASSERT_TRUE(ids.find(recorded, &id, &shape));
    EXPECT_EQ(shape.size, 16u);
    ASSERT_TRUE(ids.find(own, &id, &shape));
    EXPECT_EQ(id, FIRST);
    EXPECT_EQ(shape.size, 320u);
}

TEST(HeapDumpObjectIdsTest, IdsNameTheirObjectsUntilTheTagsAreGivenUp)
{
    HeapDumpObjectIds ids;
    int64_t tag = 0;
    EXPECT_FALSE(ids.tagOfId(FIRST, &tag)) << "no dump yet";
    ids.beginWalk();
    int64_t plain = 0, own = 1431655800;
    uint32_t id;
    bool classCandidate;
    ASSERT_TRUE(ids.meet(&plain, 24, -1, &id, &classCandidate));
    ASSERT_TRUE(ids.meet(&own, 320, -1, &id, &classCandidate));
    ids.endWalk();
    ASSERT_TRUE(ids.tagOfId(FIRST, &tag));
    EXPECT_EQ(tag, plain);
    ASSERT_TRUE(ids.tagOfId(FIRST + 1, &tag));
    EXPECT_EQ(tag, own);
    EXPECT_FALSE(ids.tagOfId(FIRST + 2, &tag)) << "an id the dump did not give";
    ASSERT_TRUE(ids.tagOfId(uint32_t(-12345), &tag));
    EXPECT_EQ(tag, -12345) << "a recorded object's id is its tag";
    EXPECT_FALSE(ids.tagOfId(5, &tag)) << "below the item ids";

    ids.forgetTags();
    EXPECT_FALSE(ids.holdsTags());
    EXPECT_FALSE(ids.tagOfId(FIRST, &tag)) << "its tag was cleared";
    ASSERT_TRUE(ids.tagOfId(FIRST + 1, &tag)) << "an own tag stays";
    EXPECT_EQ(tag, own);
}

} // namespace
