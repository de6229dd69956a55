/*
 * Converts the VM's heap dump into HeapDumpRecords written to a HeapDumpFile. doDump resets the
 * per-dump state (object ids, the recorded and referenced sets, held class dumps), points records
 * at a local converter and asks for HEAP_DUMP up to MAX_REQUESTS times. handleHeapDump takes the
 * VM's buffer and parses it record by record under the class and heap monitors. Each parse method
 * reads one kind of record and maps VM object pointers to 32-bit ids, noting which ids own a
 * record and which are only referred to. Class dumps are held and written after all object
 * records. The mutex running lets only one dump, command 7 or file deletion run at a time.
 */
#include "PiHeapdump.h"

#include <cstring>

#include "ByteArrayDataReader.h"
#include "ClassData.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "FileDataWriter.h"
#include "PiHeapAllocItem.h"
#include "HeapDumpFile.h"
#include "HeapDumpRequest.h"
#include "InternalMonitor.h"
#include "PiClassProfilingSession.h"
#include "LiveHeapProfilingSession.h"
#include "PiProfiling.h"
#include "PiProfilingSession.h"
#include "MessageUtil.h"
#include "TypeUtil.h"

namespace {

// Rounds up to a multiple of alignment: align(13, 8) is (13 + 7) / 8 × 8 = 16, and an aligned 16
// stays 16; alignment must be non-zero.
uint64_t align(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// An array's size in the dump's U4 field: `elementBytes` × `count` plus
// `header`, rounded up to `alignment`, plus `trailer`; computed wide so that
// arrays of gigabytes come out right. A size past the field's range is
// written as its largest value.
uint32_t arraySize(uint64_t elementBytes, uint32_t count, uint64_t header, uint64_t alignment, uint64_t trailer)
{
    // Example: 3 elements of 4 bytes, header 0, alignment 8, trailer 4 give 12, aligned to 16,
    // plus 4, so 20.
    uint64_t size = align(elementBytes * count + header, alignment) + trailer;
    if (size <= UINT32_MAX)
        return static_cast<uint32_t>(size);
    MessageUtil::debugOut("array of %llu bytes written as %u\n", static_cast<unsigned long long>(size), UINT32_MAX);
    return UINT32_MAX;
}

// A pointer-wide value in host order from a record's bytes.
void *pointerAt(const unsigned char *bytes)
{
    // The value is copied with memcpy rather than read through a cast because record bytes carry
    // no alignment guarantee.
    void *value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

// A 1-, 2-, 4- or 8-byte value in host order, widened to 64 bits without sign extension; any other
// length reads 8 bytes.
uint64_t valueAt(const unsigned char *bytes, int length)
{
    switch (length) {
    case 1:
        return bytes[0];
    case 2: {
        uint16_t v;
        memcpy(&v, bytes, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, bytes, 4);
        return v;
    }
    default: {
        uint64_t v;
        memcpy(&v, bytes, 8);
        return v;
    }
    }
}

} // namespace

// No file is made here: doDump creates the HeapDumpFile on first use. Ids start at 1 because 0
// stands for null.
PiHeapdump::PiHeapdump(PiProfilingSession *session, PiProfiling *edge)
    : session(session), edge(edge), dumpSucceeded(false), error(false), primitiveValues(false), chrono(false), retryWaitMs(100),
      records(nullptr), nextId(1)
{
}

PiHeapdump::~PiHeapdump() = default;

int PiHeapdump::doDump(bool option4, bool option6, bool withValues, bool option5, JNIEnv *)
{
    // The VM's end removed the dump file: a dump made after it would outlive the VM.
    if (edge->isDying()) {
        MessageUtil::message("Could not take a heap dump. VM already terminated.");
        return 1;
    }
    // error is reset for each dump; handleHeapDump and the parse methods set it.
    error = false;
    // The file object is kept across dumps, so handleCmdHeapDump can send the last dump and
    // deleteTempFile can remove it.
    if (dumpFile == nullptr)
        dumpFile.reset(new HeapDumpFile(session->getOptions().keepTempSnapshots));
    // A null writer means there is no file to write to, so the dump fails before the VM is asked
    // for anything.
    FileDataWriter *writer = dumpFile->begin();
    if (writer == nullptr)
        return 1;
    HeapDumpRecords converted(writer);
    LiveHeapProfilingSession *heap = session->getHeapSession();
    HeapDumpFlags flags;
    flags.allocationTime = heap != nullptr && heap->isChrono();
    flags.primitiveValues = withValues;
    flags.option4 = option4;
    flags.option5 = option5;
    flags.option6 = option6;
    // The header is written before any record, and its flags say whether allocation times and
    // primitive values follow.
    converted.writeHeader(flags, HD_UNKNOWN_NODE);
    chrono = flags.allocationTime;
    primitiveValues = withValues;
    // records points at this stack object only while requests run. handleHeapDump refuses data
    // when it is null, so a buffer arriving after the loop is dropped.
    records = &converted;
    // All id state is per dump: each file numbers its objects from 1.
    ids.clear();
    recorded.clear();
    referenced.clear();
    nextId = 1;
    classDumps.clear();

    JVMPI_Interface *vm = edge->getInterface();
    // In mode 2 a collection runs first and collection stays disabled across every request. It is
    // switched back on after the loop, whether or not data came.
    bool gcHeld = session->getMode() == 2;
    if (gcHeld) {
        vm->RunGC();
        vm->DisableGC();
    }
    JVMPI_HeapDumpArg level;
    // Level 2 carries primitive values and level 1 only references. The parsers read primitive
    // bytes only when primitiveValues is set, which matches the level chosen here.
    level.heap_dump_level = withValues ? JVMPI_DUMP_LEVEL_2 : JVMPI_DUMP_LEVEL_1;
    bool delivered = false;
    // The VM's end waits for this dump, whose file it then removes: no more requests then.
    for (int request = 0; request < MAX_REQUESTS && !delivered && !edge->isDying(); request++) {
        // Cleared before each request: only this request's data counts.
        dumpSucceeded = false;
        vm->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &level);
        delivered = dumpSucceeded;
        // If the data is not there when RequestEvent returns, there is one pause of retryWaitMs
        // before checking again. At worst this waits MAX_REQUESTS × retryWaitMs, 100 × 100 ms = 10
        // s.
        if (!delivered && retryWaitMs > 0) {
            session->sleep(retryWaitMs);
            delivered = dumpSucceeded;
        }
    }
    if (gcHeld)
        vm->EnableGC();
    records = nullptr;
    // Dying is checked before the general no-data case so the message gives the reason. Dangling
    // references are checked only when parsing set no error.
    if (!delivered && edge->isDying()) {
        MessageUtil::message("Could not take a heap dump. VM already terminated.");
        error = true;
    } else if (!delivered) {
        MessageUtil::message("The VM delivered no heap dump after %d requests.", MAX_REQUESTS);
        error = true;
    } else if (!error && hasDanglingReferences()) {
        error = true;
    }
    // The sets are not needed once the check has run; ids is cleared at the next dump.
    recorded.clear();
    referenced.clear();
    if (error) {
        // No usable dump: the file goes, the result says so.
        dumpFile->abandon();
        return 1;
    }
    // After the object records come the held class dumps, in the order they were parsed, then the
    // end markers. The result is 0 only if finish succeeds.
    converted.endObjects();
    for (const HeapDumpClass &dump : classDumps)
        converted.classDump(dump);
    converted.endClassDumps();
    converted.endMethods();
    classDumps.clear();
    return dumpFile->finish() ? 0 : 1;
}

void PiHeapdump::handleHeapDump(JVMPI_Event *event)
{
    // Missing bounds or no dump in progress: this request counts as undelivered, and doDump may
    // ask again.
    if (event->u.heap_dump.begin == nullptr || event->u.heap_dump.end == nullptr || records == nullptr) {
        dumpSucceeded = false;
        return;
    }
    // The request is marked delivered before parsing, so a buffer that fails to parse is not asked
    // for again; error fails the dump instead.
    dumpSucceeded = true;
    const char *begin = event->u.heap_dump.begin;
    long long length = event->u.heap_dump.end - begin;
    // The reader takes an int length, so a buffer of 2^31 bytes or more, or one whose end lies
    // before its begin, is refused.
    if (length < 0 || length > 0x7fffffffLL) {
        MessageUtil::message("heap dump of %lld bytes refused", length);
        error = true;
        return;
    }
    ByteArrayDataReader reader(begin, static_cast<int>(length));
    // The class and heap monitors are held while class data and allocation items are looked up
    // during parsing.
    session->enterMonitor(IM_CLASS | IM_HEAP);
    bool whole = parseHeapDump(&reader, records);
    session->exitMonitor(IM_CLASS | IM_HEAP, false);
    if (whole)
        return;
    // The records before the damage are no heap: a front end given them
    // would take a part of the heap for all of it. The dump fails.
    if (!error)
        MessageUtil::message("heap dump damaged (records cut short or unknown): the dump fails");
    error = true;
}

bool PiHeapdump::readBytes(ByteArrayDataReader *reader, std::vector<unsigned char> *out, size_t length)
{
    // The length is checked against what is left before the vector is resized, so a length read
    // from the dump that is too large never allocates. A zero length succeeds without reading.
    if (static_cast<long long>(length) > reader->available())
        return false;
    out->resize(length);
    return length == 0 || reader->readFully(out->data(), static_cast<int>(length)) == static_cast<int>(length);
}

bool PiHeapdump::skipBytes(ByteArrayDataReader *reader, uint64_t length)
{
    // Skips in steps through a fixed 8 KiB buffer, so a large skip needs no buffer of its size:
    // 20000 bytes go as 8192, 8192 and 3616.
    unsigned char passed[8192];
    while (length > 0) {
        int step = length < sizeof passed ? static_cast<int>(length) : static_cast<int>(sizeof passed);
        if (reader->readFully(passed, step) != step)
            return false;
        length -= static_cast<uint64_t>(step);
    }
    return true;
}

uint32_t PiHeapdump::idOf(void *object)
{
    if (object == nullptr)
        return 0;
    // The same pointer gets the same id for the whole dump. Ids are handed out 1, 2, 3… in the
    // order objects are first met, whether as a record or as a reference.
    auto found = ids.find(object);
    if (found != ids.end())
        return found->second;
    uint32_t id = nextId++;
    ids.emplace(object, id);
    return id;
}

uint32_t PiHeapdump::recordId(void *object)
{
    uint32_t id = idOf(object);
    // Marks the id as owning a record; hasDanglingReferences checks references against this set.
    recorded.insert(id);
    return id;
}

uint32_t PiHeapdump::referenceId(void *object)
{
    uint32_t id = idOf(object);
    // A null reference is never added, so null fields and elements never count as dangling.
    if (id != 0)
        referenced.insert(id);
    return id;
}

bool PiHeapdump::hasDanglingReferences() const
{
    size_t dangling = 0;
    // Counts each referenced id that has no record. With references {1, 2, 3} and records {1, 3},
    // dangling is 1 and the dump fails.
    for (uint32_t id : referenced)
        dangling += recorded.count(id) == 0 ? 1 : 0;
    if (dangling == 0)
        return false;
    // A front end would show references to nothing: the objects are in the
    // heap but not in the records the VM gave.
    MessageUtil::message("heap dump damaged (objects referred to without a record: %zu): the dump fails", dangling);
    return true;
}

void PiHeapdump::itemData(void *object, uint64_t *node, uint32_t *time)
{
    *node = HD_UNKNOWN_NODE;
    *time = 0;
    // The defaults stand when there is no heap session or no allocation item. The node is the
    // item's allocation-node pointer as an integer, and the time is filled in only when the header
    // announced allocation times.
    LiveHeapProfilingSession *heap = session->getHeapSession();
    PiHeapAllocItem *item = heap != nullptr ? heap->getHeapAllocItem(static_cast<jobjectID>(object)) : nullptr;
    if (item == nullptr)
        return;
    if (item->allocNode != nullptr)
        *node = reinterpret_cast<uintptr_t>(item->allocNode);
    if (chrono)
        *time = static_cast<uint32_t>(item->getTime());
}

ClassData *PiHeapdump::getClassData(void *classId)
{
    PiClassProfilingSession *classes = session->getClassSession();
    // Null when there is no class session or it does not know the class.
    return classes != nullptr ? classes->getClassData(static_cast<jobjectID>(classId)) : nullptr;
}

bool PiHeapdump::parseHeapDump(ByteArrayDataReader *reader, HeapDumpRecords *out)
{
    // records is swapped for out while parsing and restored afterwards, so the helpers write to
    // the caller's records even when this is called outside doDump.
    HeapDumpRecords *saved = records;
    records = out;
    bool complete = true;
    // Stops at the first record that fails; records written before it stay in out.
    while (complete && reader->available() > 0) {
        int tag = reader->readByte(-1);
        switch (tag) {
        case JVMPI_GC_CLASS_DUMP:
            complete = parseClassDump(reader);
            break;
        case JVMPI_GC_INSTANCE_DUMP:
            complete = parseInstanceDump(reader);
            break;
        case JVMPI_GC_OBJ_ARRAY_DUMP:
            complete = parseObjArrayDump(reader);
            break;
        case JVMPI_GC_PRIM_ARRAY_DUMP:
            complete = parsePrimArrayDump(reader);
            break;
        // Any other tag is tried as a GC root; an unknown one ends parsing there.
        default:
            complete = parseGcRootDump(tag, reader);
            break;
        }
    }
    records = saved;
    return complete;
}

bool PiHeapdump::parseClassDump(ByteArrayDataReader *reader)
{
    void *classId = reader->readID(nullptr);
    void *superId = reader->readID(nullptr);
    void *loader = reader->readID(nullptr);
    // Four more ids in the record are read and dropped.
    for (int i = 0; i < 4; i++)
        reader->readID(nullptr);
    uint32_t instanceSize = reader->readU4(0);
    if (reader->getError())
        return false;
    ClassData *classData = getClassData(classId);
    // The VM is asked for a CLASS_LOAD of the unknown class. The second lookup finds it only if
    // that event has reached the class session by then.
    if (classData == nullptr && classId != nullptr) {
        // A class the agent never saw load: the VM describes it on request
        // (its interfaces and static fields give the record's length).
        edge->getInterface()->RequestEvent(JVMPI_EVENT_CLASS_LOAD, classId);
        classData = getClassData(classId);
    }
    if (classData == nullptr) {
        // Without its layout the record's length is unknown: nothing after it
        // can be read, and a dump without them would show a heap that is not there.
        MessageUtil::message("ERROR: class of a class dump not known.");
        error = true;
        return false;
    }
    // A missing super class is reported but the record is kept; instance field walks then stop at
    // this class.
    if (superId != nullptr) {
        ClassData *super = getClassData(superId);
        if (super == nullptr)
            MessageUtil::message("ERROR: super class not found in dump.");
        else
            classData->setSuperClassClassData(super);
    }
    // The record's instance size is used only when the class data has none yet.
    if (classData->getInstanceSize() == 0)
        classData->setInstanceSize(static_cast<int>(instanceSize));
    HeapDumpClass dump;
    // The class is named in the records by its ClassData address, as in instance and array
    // records.
    dump.classId = reinterpret_cast<uintptr_t>(classData);
    dump.tag = recordId(classId);
    itemData(classId, &dump.node, &dump.time);
    dump.loaderId = referenceId(loader);
    // The number of interface ids to read comes from the class data, not from the record.
    for (int i = 0; i < classData->numInterfaces; i++)
        dump.interfaceIds.push_back(referenceId(reader->readID(nullptr)));
    // Each entry is an index (dropped), a type byte and a value of that type's length; only class
    // entries are kept, as references.
    int entries = reader->readU2(0);
    for (int i = 0; i < entries && !reader->getError(); i++) {
        reader->readU2(0);
        int type = reader->readByte(0);
        int length = TypeUtil::getTypeLength(type);
        if (length == 0) {
            MessageUtil::message("constant pool entry of type %d in a class dump", type);
            return false;
        }
        std::vector<unsigned char> value;
        if (!readBytes(reader, &value, static_cast<size_t>(length)))
            return false;
        if (type == JVMPI_CLASS)
            dump.constantPoolIds.push_back(referenceId(pointerAt(value.data())));
    }
    // Static values follow in the class data's field order. Primitive ones are read only at level
    // 2; reference ones are always read.
    for (const FieldRecord &field : classData->getStaticFields()) {
        bool reference = field.type == ClassData::FIELD_TYPE_REFERENCE;
        if (!reference && !primitiveValues)
            continue;
        int length = TypeUtil::getTypeLength(field.type);
        std::vector<unsigned char> value;
        if (length == 0 || !readBytes(reader, &value, static_cast<size_t>(length)))
            return false;
        if (reference) {
            uint32_t id = referenceId(pointerAt(value.data()));
            // A reference static is written as the 4-byte dump id, most significant byte first: id
            // 0x01020304 gives bytes 01 02 03 04.
            for (int shift = 24; shift >= 0; shift -= 8)
                dump.staticData.push_back(static_cast<uint8_t>(id >> shift));
        } else {
            dump.staticData.insert(dump.staticData.end(), value.begin(), value.end());
        }
    }
    if (reader->getError())
        return false;
    // Held until every object record has been written; doDump writes it after endObjects.
    classDumps.push_back(dump);
    return true;
}

bool PiHeapdump::parseInstanceDump(ByteArrayDataReader *reader)
{
    void *object = reader->readID(nullptr);
    void *classId = reader->readID(nullptr);
    uint32_t length = reader->readU4(0);
    std::vector<unsigned char> values;
    // The whole field block, whose length comes from the record, is read first. The reader stays
    // in step with the input even when the known fields cover fewer bytes.
    if (reader->getError() || !readBytes(reader, &values, length))
        return false;
    ClassData *classData = getClassData(classId);
    if (classData == nullptr && classId != nullptr) {
        // A class the agent never saw load: the VM describes it on request.
        edge->getInterface()->RequestEvent(JVMPI_EVENT_CLASS_LOAD, classId);
        classData = getClassData(classId);
    }
    if (classData == nullptr) {
        // Without its class the object cannot be shown, and a dump without it
        // is not the heap.
        MessageUtil::message("heap dump damaged (an instance of a class the VM does not describe): the dump fails");
        error = true;
        return false;
    }
    uint64_t node;
    uint32_t time;
    itemData(object, &node, &time);
    records->beginInstance(reinterpret_cast<uintptr_t>(classData), recordId(object), node,
                           static_cast<uint32_t>(classData->getInstanceSize()), time);
    // The class's own fields first, then its super class's; a class whose
    // super class is not known ends the walk there.
    size_t at = 0;
    int index = 0;
    ClassData *last = classData;
    // Walks from the class up through known super classes, consuming the block in that order.
    for (ClassData *c = classData; c != nullptr; c = c->getSuperClassClassData()) {
        last = c;
        for (const FieldRecord &field : c->getInstanceFields()) {
            bool reference = field.type == ClassData::FIELD_TYPE_REFERENCE;
            // fieldIndex counts every field in walk order, including skipped primitive ones, so an
            // index names the same field at either level.
            int fieldIndex = index++;
            if (!reference && !primitiveValues)
                continue;
            size_t size = static_cast<size_t>(TypeUtil::getTypeLength(field.type));
            // A field running past the block ends the walk, but the record still counts as read
            // because its bytes were consumed.
            if (size == 0 || at + size > values.size())
                return true;
            if (reference) {
                uint32_t referee = referenceId(pointerAt(&values[at]));
                if (referee != 0)
                    records->fieldReference(fieldIndex, referee);
            } else {
                records->fieldValue(fieldIndex, static_cast<int>(size), valueAt(&values[at], static_cast<int>(size)));
            }
            at += size;
        }
    }
    // Values left for fields of a super class nobody named: the object keeps
    // the fields known, and the dump goes on.
    if (at < values.size() && missingSuperClasses.insert(last).second)
        MessageUtil::message("could not find super class for %s", last->getClassName());
    return true;
}

bool PiHeapdump::parseObjArrayDump(ByteArrayDataReader *reader)
{
    void *array = reader->readID(nullptr);
    uint32_t count = reader->readU4(0);
    void *elementClass = reader->readID(nullptr);
    std::vector<unsigned char> elements;
    // Count × pointer size is checked against what is left before the vector is sized. With 8-byte
    // pointers, a count of 2^32 − 1 would otherwise ask for about 32 GiB.
    if (reader->getError() || static_cast<uint64_t>(count) * sizeof(void *) > static_cast<uint64_t>(reader->available()) ||
        !readBytes(reader, &elements, static_cast<size_t>(count) * sizeof(void *)))
        return false;
    uint64_t node;
    uint32_t time;
    itemData(array, &node, &time);
    PiClassProfilingSession *classes = session->getClassSession();
    ClassData *arrayClass = classes != nullptr ? classes->getArrayClassData(getClassData(elementClass)) : nullptr;
    // Mode 1 uses 4 bytes per element, aligned to 8, plus 4; other modes add a 12-byte header,
    // then align to 8. For 5 elements: 20 → 24 + 4 = 28 versus 32.
    uint32_t size = session->getMode() == 1 ? arraySize(4, count, 0, 8, 4) : arraySize(4, count, 12, 8, 0);
    records->beginObjectArray(reinterpret_cast<uintptr_t>(arrayClass), recordId(array), node, size, time, count);
    for (uint32_t i = 0; i < count; i++) {
        // Element i is read at i × pointer size; null elements get no reference record.
        uint32_t referee = referenceId(pointerAt(&elements[i * sizeof(void *)]));
        if (referee != 0)
            records->elementReference(i, referee);
    }
    return true;
}

bool PiHeapdump::parsePrimArrayDump(ByteArrayDataReader *reader)
{
    void *array = reader->readID(nullptr);
    uint32_t count = reader->readU4(0);
    int elementType = reader->readByte(0);
    if (reader->getError())
        return false;
    int type = TypeUtil::jvmpiToOrvaneArray(elementType);
    int length = TypeUtil::getTypeLength(elementType);
    // Refused: element types that isSpecialArray rejects, types without a length, and class ids.
    if (!PiHeapAllocItem::isSpecialArray(type) || length == 0 || elementType == JVMPI_CLASS) {
        MessageUtil::message("primitive array of element type %d in a heap dump", elementType);
        return false;
    }
    // Level 1 carries no element bytes: the input moves on only when the
    // level has values. Only the elements the dump keeps are copied; the
    // reader passes over the others where the VM holds them.
    std::vector<unsigned char> values;
    if (primitiveValues) {
        uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(length);
        // Only up to HD_MAX_ARRAY_VALUES elements are copied. The rest of the count × length bytes
        // are skipped, so the reader ends after the array.
        uint64_t kept = static_cast<uint64_t>(count < HD_MAX_ARRAY_VALUES ? count : HD_MAX_ARRAY_VALUES) * static_cast<uint64_t>(length);
        // The full byte count is checked against what is left before anything is read, so a count
        // past the data fails without a long skip.
        if (bytes > static_cast<uint64_t>(reader->available()) || !readBytes(reader, &values, static_cast<size_t>(kept)) ||
            !skipBytes(reader, bytes - kept))
            return false;
    }
    uint64_t node;
    uint32_t time;
    itemData(array, &node, &time);
    // Mode 1 uses a 2-byte header aligned to 4; other modes a 12-byte header aligned to 8. A
    // 3-element char array: 6 + 2 = 8 versus 6 + 12 = 18 → 24.
    uint32_t size = session->getMode() == 1 ? arraySize(static_cast<uint64_t>(length), count, 2, 4, 0)
                                            : arraySize(static_cast<uint64_t>(length), count, 12, 8, 0);
    // The class is the array type's entry in g_nonInstanceClassData; values are passed only at
    // level 2.
    records->primitiveArray(type, reinterpret_cast<uintptr_t>(&g_nonInstanceClassData[type]), recordId(array), node, size, time, count,
                            primitiveValues ? values.data() : nullptr);
    return true;
}

bool PiHeapdump::parseGcRootDump(int tag, ByteArrayDataReader *reader)
{
    // Every root record starts with the object id, and the tag decides what follows it.
    void *object = reader->readID(nullptr);
    int kind;
    switch (tag) {
    case JVMPI_GC_ROOT_JNI_GLOBAL:
        reader->readID(nullptr);
        kind = HD_ROOT_JNI_GLOBAL;
        break;
    case JVMPI_GC_ROOT_JNI_LOCAL:
    // Local and frame roots carry an id that is dropped and a frame depth; they are written as
    // stack roots with that depth.
    case JVMPI_GC_ROOT_JAVA_FRAME: {
        reader->readID(nullptr);
        uint32_t depth = reader->readU4(0);
        if (reader->getError())
            return false;
        records->stackRoot(tag == JVMPI_GC_ROOT_JNI_LOCAL ? HD_ROOT_JNI_LOCAL : HD_ROOT_STACK_LOCAL, referenceId(object), 0, depth);
        return true;
    }
    case JVMPI_GC_ROOT_NATIVE_STACK:
        reader->readID(nullptr);
        kind = HD_ROOT_OTHER;
        break;
    case JVMPI_GC_ROOT_THREAD_BLOCK:
        reader->readID(nullptr);
        kind = HD_ROOT_THREAD;
        break;
    case JVMPI_GC_ROOT_STICKY_CLASS:
        kind = HD_ROOT_SYSTEM_CLASS;
        break;
    case JVMPI_GC_ROOT_MONITOR_USED:
        kind = HD_ROOT_MONITOR;
        break;
    case JVMPI_GC_ROOT_UNKNOWN:
        kind = HD_ROOT_OTHER;
        break;
    // An unknown tag has no known length, so nothing after it can be read and parsing stops.
    default:
        MessageUtil::message("heap dump record with unknown tag 0x%x", static_cast<unsigned>(tag));
        return false;
    }
    if (reader->getError())
        return false;
    records->root(kind, referenceId(object));
    return true;
}

void PiHeapdump::deleteTempFile()
{
    // A dump that runs ends first: its file must not go while it is written.
    std::lock_guard<std::mutex> lock(running);
    if (dumpFile != nullptr)
        dumpFile->deleteTempFile();
}

int PiHeapdump::triggerDump(bool option4, bool option6, bool primitiveValues, bool option5)
{
    // Uses the same lock as command 7 and deleteTempFile, so this dump waits for any of them that
    // is running.
    std::lock_guard<std::mutex> lock(running);
    return doDump(option4, option6, primitiveValues, option5, nullptr);
}

bool PiHeapdump::handleCmdHeapDump(DataReader *reader, DataWriter *writer)
{
    HeapDumpRequest request;
    if (!request.read(reader, writer))
        return false;
    // HPROF requests get a 0 reply and fail.
    if (request.hprof) {
        MessageUtil::message("HPROF heap dumps are not taken here");
        writer->writeU4(0);
        return false;
    }
    // A dump the program asked for may be running: this one waits for it.
    std::lock_guard<std::mutex> lock(running);
    // Without the dump flag, the last dump's file is sent as it stands; a dump that fails replies
    // 0.
    if (request.dump && doDump(request.option4, request.option6, request.primitiveValues, request.option5, nullptr) != 0) {
        writer->writeU4(0);
        return false;
    }
    // The file pointer is null when no dump was ever taken.
    return request.sendDump(dumpFile.get(), writer);
}
