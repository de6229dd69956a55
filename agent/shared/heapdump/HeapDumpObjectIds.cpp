#include "HeapDumpObjectIds.h"

#include "HeapDumpRecords.h"
#include "HeapItemIds.h"

namespace {

bool isItemTag(int64_t tag)
{
    return tag != 0 && HeapItemIds::isItemRange(tag);
}

} // namespace

HeapDumpObjectIds::HeapDumpObjectIds() : generation(0), nextId(HD_FIRST_UNRECORDED_ID), tagsHeld(false) {}

uint32_t HeapDumpObjectIds::firstId()
{
    return HD_FIRST_UNRECORDED_ID;
}

void HeapDumpObjectIds::beginWalk()
{
    generation = (generation + 1) & 0xFFFF;
    nextId = firstId();
    tagsHeld = true;
    shapes.clear();
    recorded.clear();
    ownTagIds.clear();
    ownTags.clear();
}

HeapDumpObjectIds::Shape &HeapDumpObjectIds::shapeOf(uint32_t id) const
{
    uint32_t index = id - firstId();
    return shapes[index / BLOCK][index % BLOCK];
}

void HeapDumpObjectIds::addShape(long long size, int length)
{
    uint32_t index = nextId - firstId();
    if (index % BLOCK == 0)
        shapes.emplace_back(new Shape[BLOCK]);
    shapes.back()[index % BLOCK] = Shape{static_cast<uint32_t>(size), length};
    nextId++;
}

bool HeapDumpObjectIds::meet(int64_t *tag, long long size, int length, uint32_t *id, bool *classCandidate)
{
    *classCandidate = false;
    int64_t current = *tag;
    if (isDumpTag(current) && ((current >> 32) & 0xFFFF) == generation) {
        *id = static_cast<uint32_t>(current);
        return true;
    }
    if (isItemTag(current)) {
        recorded.emplace(current, Shape{static_cast<uint32_t>(size), length});
        *id = static_cast<uint32_t>(current);
        return true;
    }
    bool ownTag = current != 0 && !isDumpTag(current);
    if (ownTag) {
        auto found = ownTagIds.find(current);
        if (found != ownTagIds.end()) {
            *id = found->second;
            return true;
        }
    }
    // After the last id comes 0: no id is left.
    if (nextId == 0)
        return false;
    *id = nextId;
    if (ownTag) {
        ownTagIds.emplace(current, nextId);
        ownTags.emplace(nextId, current);
        *classCandidate = true;
    } else {
        *tag = dumpTag(generation, nextId);
    }
    addShape(size, length);
    return true;
}

bool HeapDumpObjectIds::find(int64_t tag, uint32_t *id, Shape *shape) const
{
    if (isDumpTag(tag)) {
        if (((tag >> 32) & 0xFFFF) != generation)
            return false;
        uint32_t found = static_cast<uint32_t>(tag);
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
    auto found = ownTagIds.find(tag);
    if (found == ownTagIds.end() || shapes.empty())
        return false;
    *id = found->second;
    *shape = shapeOf(found->second);
    return true;
}

void HeapDumpObjectIds::endWalk()
{
    std::vector<std::unique_ptr<Shape[]>>().swap(shapes);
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
        if (!tagsHeld || (nextId != 0 && id >= nextId))
            return false;
        *tag = dumpTag(generation, id);
        return true;
    }
    int64_t asItem = static_cast<int32_t>(id);
    if (!isItemTag(asItem))
        return false;
    *tag = asItem;
    return true;
}
