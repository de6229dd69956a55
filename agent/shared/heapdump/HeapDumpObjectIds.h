#ifndef AGENT_HEAPDUMPOBJECTIDS_H
#define AGENT_HEAPDUMPOBJECTIDS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

// The ids a heap dump gives the objects it meets, kept in the objects' own tags. An object the
// dump numbers itself gets a tag that holds a mark, the dump's generation and the id:
//   bit 48          1 (above every other tag: item ids, the agent's class and monitor tags)
//   bits 32-47      the dump's generation (a tag of an earlier dump is numbered anew)
//   bits 0-31       the id, from HD_FIRST_UNRECORDED_ID up
// so the id is read back from the tag at each reference and the tag made again from the id
// (the inspection of live objects) without a table per object. Objects that carry a tag of
// their own keep it: a recorded object its item id, which is also its dump id; a class object
// or a monitor (the agent's tags outside the item ranges) gets an id through a small table.
// Beside the tags the walk keeps what a referrer's record needs and its references do not
// bring: the object's size and array length, 8 bytes an object, in blocks mapped from the
// system (in huge pages where it allows) and given back to it by endWalk().
// Used by the walking thread only; the dump lock keeps the last ids while they are read.
class HeapDumpObjectIds {
public:
    struct Shape {
        uint32_t size;
        int32_t length; // -1 for an object that is no array
    };

    HeapDumpObjectIds();
    ~HeapDumpObjectIds();
    HeapDumpObjectIds(const HeapDumpObjectIds &) = delete;
    HeapDumpObjectIds &operator=(const HeapDumpObjectIds &) = delete;

    static bool isDumpTag(int64_t tag) { return (tag >> 48) == 1; }
    static int64_t dumpTag(uint32_t generation, uint32_t id)
    {
        return (int64_t(1) << 48) | (int64_t(generation & 0xFFFF) << 32) | id;
    }

    // Starts the ids of a new dump: the objects of earlier dumps are numbered anew.
    void beginWalk();
    // The id of the object whose tag is `*tag`, met with `size` and array `length` (-1 for
    // none); an object this dump has not met yet is numbered, and its tag set when it had none
    // or one of an earlier dump. `*classCandidate` is set when the object is met first and
    // carries an agent tag of its own (a class object is among those). False when the ids ran
    // out (4,294,967,295 in one dump) or the memory for the object's size did: the walk must stop.
    bool meet(int64_t *tag, long long size, int length, uint32_t *id, bool *classCandidate);
    // The id and shape of an object this dump met; false for any other.
    bool find(int64_t tag, uint32_t *id, Shape *shape) const;
    // The walk is over: the sizes and lengths go; the ids stay readable.
    void endWalk();

    // The tag of the object the last dump gave `id` (a recorded object's id is its tag);
    // false for an id it did not give or once its tags were given up.
    bool tagOfId(uint32_t id, int64_t *tag) const;
    // The objects' tags of the dumps so far are being cleared: their ids name nothing now.
    void forgetTags() { tagsHeld = false; }
    bool holdsTags() const { return tagsHeld; }
    // How many objects the last walk numbered itself.
    size_t numbered() const { return nextId - firstId(); }

private:
    static uint32_t firstId();
    Shape &shapeOf(uint32_t id) const;
    bool addShape(long long size, int length);

    class ShapeBlock;
    static const size_t BLOCK = 1 << 22;
    uint32_t generation;
    uint32_t nextId;
    bool tagsHeld;
    // By id less the first id, in blocks that never move.
    std::vector<std::unique_ptr<ShapeBlock>> shapes;
    std::unordered_map<int64_t, Shape> recorded;
    // Objects with an agent tag of their own: their ids, and the tags by id.
    std::unordered_map<int64_t, uint32_t> ownTagIds;
    std::unordered_map<uint32_t, int64_t> ownTags;
};

#endif
