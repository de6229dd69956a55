/*
 * Decodes big-endian integers and U2-length strings from whatever mdRead supplies, and translates
 * stored object IDs when a snapshot is loaded. Every typed read goes through readExactly, so one
 * short read sets eof and that read and all later ones return the caller's default. readOldID
 * records what a stored ID now points to, the ID reads look it up by ID and expected kind, and
 * readUpdatableID queues slots for IDs not seen yet until updateIDs fills them; enableIDUpdate
 * comes first and its width picks the 32- or 64-bit map and queue.
 */
#include "DataReader.h"

#include <cstring>

namespace {

// Starting capacity and load factor of the ID maps enableIDUpdate creates.
const int MAP_CAPACITY = 11;
const float MAP_LOAD_FACTOR = 0.75f;

} // namespace

DataReader::DataReader()
    : pending32(nullptr), oldToNew32(nullptr), pending64(nullptr), oldToNew64(nullptr), idWidth(4), eof(0)
{
}

DataReader::~DataReader()
{
    discardTranslation();
}

int DataReader::read(void *buffer, int length)
{
    // A non-positive length reads nothing and does not end the stream.
    if (eof || length <= 0)
        return 0;
    int n = mdRead(buffer, length);
    // A result of 0 or less ends the stream for good; only a subclass can clear eof.
    if (n <= 0) {
        eof = 1;
        return 0;
    }
    return n;
}

int DataReader::readFully(void *buffer, int length)
{
    char *p = static_cast<char *>(buffer);
    int done = 0;
    // mdRead may return fewer bytes than asked, so it loops: asking 8 and getting 3 then 5 returns
    // 8.
    while (done < length && !eof) {
        int n = mdRead(p + done, length - done);
        if (n <= 0) {
            eof = 1;
            break;
        }
        done += n;
    }
    return done;
}

bool DataReader::readExactly(void *buffer, int length)
{
    // The eof test makes even a zero-length read fail once the stream has ended.
    return readFully(buffer, length) == length && !eof;
}

int DataReader::readByte(int def)
{
    unsigned char b;
    return readExactly(&b, 1) ? b : def;
}

int DataReader::readU2(int def)
{
    unsigned char b[2];
    // Big-endian: bytes 0x01 0x02 give 258.
    return readExactly(b, 2) ? (b[0] << 8) | b[1] : def;
}

uint32_t DataReader::readU4(uint32_t def)
{
    unsigned char b[4];
    if (!readExactly(b, 4))
        return def;
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) | (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

int32_t DataReader::readS4(int32_t def)
{
    // The bits of the unsigned value are reinterpreted, so 0xFFFFFFFF gives -1; the default goes
    // through the same casts and comes back unchanged.
    return static_cast<int32_t>(readU4(static_cast<uint32_t>(def)));
}

long long DataReader::readJLong(long long def)
{
    unsigned char b[8];
    if (!readExactly(b, 8))
        return def;
    uint64_t v = 0;
    // Most significant byte first, shifted in uint64_t so the top byte cannot overflow a signed
    // value.
    for (int i = 0; i < 8; i++)
        v = (v << 8) | b[i];
    return static_cast<long long>(v);
}

void *DataReader::readID(void *def)
{
    void *id;
    // Raw pointer-sized bytes in host order, unlike the big-endian integers, so they match only a
    // stream written with the same pointer size and byte order.
    return readExactly(&id, sizeof id) ? id : def;
}

uint64_t DataReader::readVarID()
{
    // A failed read gives 0, the same value as a null ID.
    if (idWidth == 8) {
        uint64_t id;
        return readExactly(&id, 8) ? id : 0;
    }
    uint32_t id;
    return readExactly(&id, 4) ? id : 0;
}

char *DataReader::readString(char *def)
{
    // -1 marks a failed length read, since any U2 is 0 to 65535.
    int length = readU2(-1);
    if (length < 0)
        return def;
    char *text = new char[length + 1];
    if (!readExactly(text, length)) {
        delete[] text;
        return def;
    }
    text[length] = '\0';
    return text;
}

int DataReader::available()
{
    return eof ? 0 : 1;
}

void DataReader::discardTranslation()
{
    delete pending32;
    delete oldToNew32;
    delete pending64;
    delete oldToNew64;
    pending32 = nullptr;
    oldToNew32 = nullptr;
    pending64 = nullptr;
    oldToNew64 = nullptr;
    kinds.clear();
}

void DataReader::enableIDUpdate(bool on, int width)
{
    discardTranslation();
    // Any width other than 8 is taken as 4; the width is set even without translation, since
    // readVarID uses it.
    idWidth = width == 8 ? 8 : 4;
    if (!on)
        return;
    if (idWidth == 8) {
        oldToNew64 = new PointerHashMap<void, long long>(MAP_CAPACITY, MAP_LOAD_FACTOR);
        pending64 = new std::vector<PendingSlot>();
    } else {
        oldToNew32 = new PointerHashMap<void, int>(MAP_CAPACITY, MAP_LOAD_FACTOR);
        pending32 = new std::vector<PendingSlot>();
    }
}

void *DataReader::lookup(uint64_t oldId, IdKind kind)
{
    // A stored ID recorded as one kind and asked for as another gives null even though the map
    // holds a pointer for it.
    auto known = kinds.find(oldId);
    if (known == kinds.end() || known->second != kind)
        return nullptr;
    if (oldToNew64 != nullptr)
        return oldToNew64->get(static_cast<long long>(oldId));
    return oldToNew32->get(static_cast<int>(oldId));
}

void DataReader::readOldID(void *newPointer, IdKind kind)
{
    uint64_t oldId = readVarID();
    // Without translation the ID is still consumed, but nothing is recorded.
    if (oldToNew64 != nullptr)
        oldToNew64->put(static_cast<long long>(oldId), newPointer);
    else if (oldToNew32 != nullptr)
        oldToNew32->put(static_cast<int>(oldId), newPointer);
    else
        return;
    // The last kind recorded for an ID replaces any earlier one.
    kinds[oldId] = kind;
}

void *DataReader::readAndUpdateID(IdKind kind)
{
    uint64_t oldId = readVarID();
    // ID 0 comes back as null; without translation the stored value is returned as a pointer,
    // which names nothing in this process.
    if (oldId != 0 && (oldToNew32 != nullptr || oldToNew64 != nullptr))
        return lookup(oldId, kind);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(oldId));
}

void *DataReader::readKnownID(IdKind kind)
{
    uint64_t oldId = readVarID();
    if (oldId == 0 || (oldToNew32 == nullptr && oldToNew64 == nullptr))
        return nullptr;
    return lookup(oldId, kind);
}

void DataReader::readUpdatableID(void **slot, IdKind kind)
{
    uint64_t oldId = readVarID();
    *slot = reinterpret_cast<void *>(static_cast<uintptr_t>(oldId));
    if (oldId == 0 || (oldToNew32 == nullptr && oldToNew64 == nullptr))
        return;
    void *known = lookup(oldId, kind);
    if (known != nullptr) {
        *slot = known;
        return;
    }
    std::vector<PendingSlot> *queue = oldToNew64 != nullptr ? pending64 : pending32;
    // An ID not recorded yet, or recorded as another kind, waits here; the slot pointer must still
    // be valid when updateIDs runs.
    queue->push_back(PendingSlot{slot, oldId, kind});
}

void DataReader::updateIDs()
{
    std::vector<PendingSlot> *queue = oldToNew64 != nullptr ? pending64 : pending32;
    if (queue == nullptr)
        return;
    // A slot whose ID was never recorded, or was recorded as another kind, ends null.
    for (const PendingSlot &p : *queue)
        *p.slot = lookup(p.oldId, p.kind);
    queue->clear();
}
