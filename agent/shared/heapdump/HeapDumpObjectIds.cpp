/*
 * Gives each object a heap dump walk meets a 32-bit id and keeps its size and array length. meet()
 * goes by the object's tag. A dump tag of the current generation already holds the id. A tag in an
 * item range is the id itself, and its shape goes into `recorded`. Any other nonzero tag is looked
 * up in, or added to, the two own-tag maps. Every remaining object takes the next free id, with
 * its shape in the mapped blocks. find() reads the same sources back, and tagOfId() maps an id
 * back to a tag. beginWalk() must come before meet(); endWalk() frees the shapes but keeps
 * `ownTags`, so tagOfId() still answers afterwards.
 */
#include "HeapDumpObjectIds.h"

#include <sys/mman.h>

#include <new>

#include "HeapDumpRecords.h"
#include "HeapItemIds.h"

// BLOCK shapes mapped from the system: touched a page at a time as the walk
// fills them, in huge pages where the system allows (fewer faults for a
// large heap), and unmapped at once when the walk ends, so that nothing of
// them stays in the C heap.
class HeapDumpObjectIds::ShapeBlock {
public:
    // A block, or null when the system has no memory for it.
    static ShapeBlock *map()
    {
        // Anonymous memory starts zeroed and is only backed as its pages are touched. A block is
        // BLOCK (1 << 22) shapes of 8 bytes each, so it reserves 32 MiB.
        void *mapped = mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return nullptr;
        // The result is ignored: huge pages are only a hint, and without them the block uses
        // ordinary pages.
        madvise(mapped, BYTES, MADV_HUGEPAGE);
        return new (std::nothrow) ShapeBlock(static_cast<Shape *>(mapped));
    }
    // Unmaps the whole block when its unique_ptr in `shapes` is released.
    ~ShapeBlock() { munmap(shapes, BYTES); }
    ShapeBlock(const ShapeBlock &) = delete;
    ShapeBlock &operator=(const ShapeBlock &) = delete;

    Shape &operator[](size_t index) { return shapes[index]; }

private:
    static const size_t BYTES = BLOCK * sizeof(Shape);
    explicit ShapeBlock(Shape *shapes) : shapes(shapes) {}
    Shape *shapes;
};

namespace {

bool isItemTag(int64_t tag)
{
    // Tag 0 marks an untagged object, which is never an item, even when 0 falls in an item range.
    return tag != 0 && HeapItemIds::isItemRange(tag);
}

} // namespace

HeapDumpObjectIds::HeapDumpObjectIds() : generation(0), nextId(HD_FIRST_UNRECORDED_ID), tagsHeld(false) {}

HeapDumpObjectIds::~HeapDumpObjectIds() = default;

uint32_t HeapDumpObjectIds::firstId()
{
    return HD_FIRST_UNRECORDED_ID;
}

void HeapDumpObjectIds::beginWalk()
{
    // The generation wraps within the 16 bits a tag holds for it; for example, 0xFFFF is followed
    // by 0.
    generation = (generation + 1) & 0xFFFF;
    nextId = firstId();
    tagsHeld = true;
    shapes.clear();
    recorded.clear();
    ownTagIds.clear();
    // ownTags is cleared here but not in endWalk(), so the own-tag ids of the last dump stay
    // readable until the next walk.
    ownTags.clear();
}

HeapDumpObjectIds::Shape &HeapDumpObjectIds::shapeOf(uint32_t id) const
{
    // For example, the id firstId() + 4194305 is in block 1, slot 1.
    uint32_t index = id - firstId();
    return (*shapes[index / BLOCK])[index % BLOCK];
}

bool HeapDumpObjectIds::addShape(long long size, int length)
{
    uint32_t index = nextId - firstId();
    // A block is mapped exactly when the index enters a new block, so shapes.back() always holds
    // slot index % BLOCK.
    if (index % BLOCK == 0) {
        ShapeBlock *block = ShapeBlock::map();
        if (block == nullptr)
            return false;
        shapes.emplace_back(block);
    }
    (*shapes.back())[index % BLOCK] = Shape{static_cast<uint32_t>(size), length};
    // After 0xFFFFFFFF, nextId wraps to 0, and meet() reads that as no id left.
    nextId++;
    return true;
}

bool HeapDumpObjectIds::meet(int64_t *tag, long long size, int length, uint32_t *id, bool *classCandidate)
{
    *classCandidate = false;
    int64_t current = *tag;
    // The tag was stamped by this dump, so the object was already numbered and its shape is
    // stored.
    if (isDumpTag(current) && ((current >> 32) & 0xFFFF) == generation) {
        *id = static_cast<uint32_t>(current);
        return true;
    }
    if (isItemTag(current)) {
        // An item tag is not rewritten, and its shape is kept by tag, outside the blocks'
        // numbering.
        recorded.emplace(current, Shape{static_cast<uint32_t>(size), length});
        *id = static_cast<uint32_t>(current);
        return true;
    }
    // An own tag is nonzero, is no dump tag and is in no item range.
    bool ownTag = current != 0 && !isDumpTag(current);
    if (ownTag) {
        auto found = ownTagIds.find(current);
        if (found != ownTagIds.end()) {
            *id = found->second;
            return true;
        }
    }
    // After the last id comes 0: no id is left.
    uint32_t given = nextId;
    if (given == 0 || !addShape(size, length))
        return false;
    *id = given;
    // An own tag is kept, and the id is mapped both ways. Tag 0, or a dump tag of an earlier
    // generation, is overwritten with this dump's tag.
    if (ownTag) {
        ownTagIds.emplace(current, given);
        ownTags.emplace(given, current);
        *classCandidate = true;
    } else {
        *tag = dumpTag(generation, given);
    }
    return true;
}

bool HeapDumpObjectIds::find(int64_t tag, uint32_t *id, Shape *shape) const
{
    if (isDumpTag(tag)) {
        if (((tag >> 32) & 0xFFFF) != generation)
            return false;
        uint32_t found = static_cast<uint32_t>(tag);
        // When nextId has wrapped to 0, every id from firstId() up has been given. After endWalk()
        // the shapes are gone, so the lookup fails.
        if (found < firstId() || (nextId != 0 && found >= nextId) || shapes.empty())
            return false;
        *id = found;
        *shape = shapeOf(found);
        return true;
    }
    if (isItemTag(tag)) {
        auto found = recorded.find(tag);
        if (found == recorded.end())
            return false;
        *id = static_cast<uint32_t>(tag);
        *shape = found->second;
        return true;
    }
    // ownTagIds is emptied by endWalk(), so own-tag objects are found only during a walk.
    auto found = ownTagIds.find(tag);
    if (found == ownTagIds.end() || shapes.empty())
        return false;
    *id = found->second;
    *shape = shapeOf(found->second);
    return true;
}

void HeapDumpObjectIds::endWalk()
{
    std::vector<std::unique_ptr<ShapeBlock>>().swap(shapes);
    std::unordered_map<int64_t, Shape>().swap(recorded);
    std::unordered_map<int64_t, uint32_t>().swap(ownTagIds);
}

bool HeapDumpObjectIds::tagOfId(uint32_t id, int64_t *tag) const
{
    // Negative item ids arrive as U4 values above the range the dump numbers itself.
    if (static_cast<int32_t>(id) >= 0 && id >= firstId()) {
        auto found = ownTags.find(id);
        if (found != ownTags.end()) {
            *tag = found->second;
            return true;
        }
        // Own-tag ids are answered above even after forgetTags(); a stamped id needs tags still
        // held. For example, id firstId() + 3 with nextId firstId() + 10 gives dumpTag(generation,
        // id).
        if (!tagsHeld || (nextId != 0 && id >= nextId))
            return false;
        *tag = dumpTag(generation, id);
        return true;
    }
    // For example, id 0xFFFFFFFE becomes the tag -2, and it is accepted only when -2 lies in an
    // item range.
    int64_t asItem = static_cast<int32_t>(id);
    if (!isItemTag(asItem))
        return false;
    *tag = asItem;
    return true;
}
