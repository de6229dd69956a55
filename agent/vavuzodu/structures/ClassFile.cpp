/*
 * Reads a Java class file into a ClassFile and writes it back out. read runs readHead (magic,
 * version, constant pool, class header) and then readTail (fields, methods, class attributes).
 * When readMethodNamesAndAnnotations has run first over the bytes after the head, it has created
 * the methods and collected the class's RuntimeVisibleAnnotations types, and readTail then reads
 * into those methods instead of creating new ones. Each failure sets the shared error flag, which
 * later steps check before going on. Pool entries are found by index directly and by value through
 * indexMap, built on first use and kept current by the register and unregister calls.
 */
#include "structures/ClassFile.h"

#include <cassert>

#include "io/DataInput.h"
#include "io/DataOutput.h"
#include "io/Log.h"
#include "structures/AbstractStructureHelper.h"
#include "structures/AttributeInfo.h"
#include "structures/ConstantEntries.h"
#include "structures/ConstantPoolUtil.h"
#include "structures/FieldInfo.h"
#include "structures/MethodInfo.h"
#include "structures/TypedAttributes.h"

namespace Tessera {

const char *const ClassFile::CLASS_NAME = "ClassFile";

namespace {

const unsigned int MAGIC = 0xCAFEBABEu;

// Skips one annotation element value; false on an unknown tag or past the end.
bool skipElementValue(DataInput *input);

bool skipAnnotation(DataInput *input)
{
    input->skipBytes(2); // type index
    int pairs = input->readUnsignedShort();
    for (int i = 0; i < pairs; i++) {
        input->skipBytes(2); // element name index
        if (input->hasOverrun() || !skipElementValue(input))
            return false;
    }
    return !input->hasOverrun();
}

bool skipElementValue(DataInput *input)
{
    int tag = input->readUnsignedByte();
    if (input->hasOverrun())
        return false;
    switch (tag) {
    // Constant tags, class 'c' and string 's' each carry one u2 constant pool index.
    case 'B': case 'C': case 'D': case 'F': case 'I': case 'J': case 'S': case 'Z': case 'c': case 's':
        return input->skipBytes(2);
    case 'e':
        // An enum value carries two u2 indices, its type name and its constant name.
        return input->skipBytes(4);
    case '[': {
        // An array carries a u2 count and that many element values, each skipped by recursion, as
        // are nested '@' annotations, so the depth follows the nesting in the bytes.
        int count = input->readUnsignedShort();
        for (int i = 0; i < count; i++)
            if (input->hasOverrun() || !skipElementValue(input))
                return false;
        return !input->hasOverrun();
    }
    case '@':
        return skipAnnotation(input);
    default:
        Log::error("unknown annotation element value tag %d", tag);
        return false;
    }
}

} // namespace

// indexMap is created once here, only cleared when the instance is reused, and deleted by the
// destructor.
ClassFile::ClassFile() : indexMap(new ts_helper::HashMap<CPInfo, int>(11, 0.75f)) {}

ClassFile::~ClassFile()
{
    release();
    delete indexMap;
}

void ClassFile::initInstance()
{
    // The class file a structure belongs to is, for this one, itself.
    classFile = this;
    minorVersion = majorVersion = originalMajorVersion = 0;
    accessFlags = thisClass = superClass = 0;
    indexMap->clear();
    indexMapBuilt = false;
    interfaces.clear();
    // -1 marks both cached indices as not looked up yet for this class.
    stackMapTableNameIndex = -1;
    throwableClassIndex = -1;
    error = false;
}

void ClassFile::release()
{
    deleteAll();
    deleteAttributes();
    indexMap->clear();
    interfaces.clear();
}

void ClassFile::deleteAll()
{
    // Slot 0 and the slot after each Long or Double are null and skipped.
    for (CPInfo *e : constantPool)
        if (e != nullptr)
            e->freeInstance();
    constantPool.clear();
    indexMap->clear();
    indexMapBuilt = false;
    for (FieldInfo *f : fields)
        f->freeInstance();
    fields.clear();
    for (MethodInfo *m : methods)
        m->freeInstance();
    methods.clear();
    // annotationTypes only points at Utf8 entries of the pool just freed, so it is cleared, not
    // freed.
    annotationTypes.clear();
}

void ClassFile::read(DataInput *input)
{
    readHead(input);
    // The tail is read only if the head succeeded, since its reads start where the head ended and
    // resolve against the pool.
    if (!error)
        readTail(input);
}

void ClassFile::write(DataOutput *output)
{
    // No checks here: write failures show up as the output's error state, which ClassFileWriter
    // tests.
    writeHead(output);
    writeTail(output);
}

void ClassFile::readHead(DataInput *input)
{
    unsigned int magic = static_cast<unsigned int>(input->readInt());
    if (magic != MAGIC) {
        Log::error("Invalid magic number %x instead of %x", magic, MAGIC);
        error = true;
        return;
    }
    minorVersion = input->readUnsignedShort();
    majorVersion = input->readUnsignedShort();
    // originalMajorVersion keeps the version as read, whatever majorVersion becomes later.
    originalMajorVersion = majorVersion;
    checkMajorVersion(majorVersion);
    readConstantPool(input);
    if (error)
        return;
    accessFlags = input->readUnsignedShort();
    thisClass = input->readUnsignedShort();
    int poolSize = static_cast<int>(constantPool.size());
    // this_class must name a pool slot and is never 0; super_class may be 0, as for
    // java/lang/Object.
    if (thisClass <= 0 || thisClass >= poolSize) {
        Log::error("invalid this class index %d", thisClass);
        error = true;
        return;
    }
    superClass = input->readUnsignedShort();
    if (superClass >= poolSize) {
        Log::error("invalid super class index %d", superClass);
        error = true;
        return;
    }
    int count = input->readUnsignedShort();
    interfaces.reserve(count);
    // Stops at the first overrun; the check below then rejects the class.
    for (int i = 0; i < count && !input->hasOverrun(); i++)
        interfaces.push_back(input->readUnsignedShort());
    if (input->hasOverrun()) {
        Log::error("class head runs past the end of the class");
        error = true;
    }
}

void ClassFile::readConstantPool(DataInput *input)
{
    indexMap->clear();
    indexMapBuilt = false;
    int count = input->readUnsignedShort();
    if (input->hasOverrun()) {
        Log::error("class head runs past the end of the class");
        error = true;
        return;
    }
    // The vector has count slots with slot 0 always null; valid indices are 1 to count - 1.
    constantPool.assign(count, nullptr);
    for (int i = 1; i < count;) {
        CPInfo *entry = CPInfo::create(input, this);
        if (entry == nullptr) {
            error = true;
            return;
        }
        // Stored before the overrun check so release frees it even when the class is rejected.
        constantPool[i] = entry;
        if (input->hasOverrun()) {
            Log::error("constant pool runs past the end of the class");
            error = true;
            return;
        }
        // Long and Double take two slots, leaving the next one null; e.g. with count 5, a Utf8 at
        // 1, a Long at 2 and a Class at 4 fill the pool, slot 3 staying empty.
        i += entry->getSlots();
    }
}

void ClassFile::readMethodNamesAndAnnotations(DataInput *input)
{
    // Expects the input right after the head. Each field is skipped: 6 bytes of access flags, name
    // and descriptor indices, then its attributes.
    int fieldCount = input->readUnsignedShort();
    for (int i = 0; i < fieldCount && !input->hasOverrun(); i++) {
        input->skipBytes(6);
        AttributeHelper::skipAttributes(input);
    }
    int methodCount = input->hasOverrun() ? 0 : input->readUnsignedShort();
    methods.reserve(methodCount);
    for (int i = 0; i < methodCount && !error && !input->hasOverrun(); i++)
        methods.push_back(MethodInfo::create(input, this, true));
    int attributeCount = input->hasOverrun() ? 0 : input->readUnsignedShort();
    for (int i = 0; i < attributeCount && !error && !input->hasOverrun(); i++) {
        int nameIndex = input->readUnsignedShort();
        int length = input->readInt();
        // A length negative as an int or running past the data ends the attribute scan without
        // setting error.
        if (input->hasOverrun() || length < 0 || length > input->getRemaining())
            break;
        int end = input->getBytesRead() + length;
        ConstantUtf8Info *name = getConstantPoolUtf8Entry(nameIndex);
        // getConstantPoolUtf8Entry has already logged and set error for a name that is no Utf8
        // entry.
        if (name == nullptr)
            return;
        if (eq_nt_str("RuntimeVisibleAnnotations", name->getString(), name->getStringLength()) &&
            !readAnnotations(input, end)) {
            error = true;
            return;
        }
        // Jumps to the declared end whatever the annotation reading consumed, so other attributes
        // are skipped whole.
        input->seek(end);
    }
    if (input->hasOverrun()) {
        Log::error("class runs past the end of its bytes");
        error = true;
    }
}

bool ClassFile::readAnnotations(DataInput *input, int end)
{
    int count = input->readUnsignedShort();
    for (int i = 0; i < count; i++) {
        int typeIndex = input->readUnsignedShort();
        int pairs = input->readUnsignedShort();
        for (int p = 0; p < pairs; p++) {
            input->skipBytes(2);
            if (input->hasOverrun() || !skipElementValue(input))
                return false;
        }
        if (input->hasOverrun() || input->getBytesRead() > end)
            return false;
        // A type index outside the pool or naming an empty slot is skipped, not an error.
        CPInfo *type = typeIndex > 0 && typeIndex < static_cast<int>(constantPool.size()) ? constantPool[typeIndex]
                                                                                        : nullptr;
        if (type == nullptr)
            continue;
        // A Utf8 type is kept as it is and a Class type as the Utf8 entry of its name; either way
        // the pool's own entry is stored.
        if (type->getTag() == CONSTANT_Utf8) {
            annotationTypes.push_back(static_cast<ConstantUtf8Info *>(type));
        } else if (type->getTag() == CONSTANT_Class) {
            ConstantUtf8Info *name = findUtf8(static_cast<ConstantClassInfo *>(type)->getNameIndex());
            if (name != nullptr)
                annotationTypes.push_back(name);
        }
    }
    // False when the annotations ran past the attribute's declared length.
    return input->getBytesRead() <= end;
}

void ClassFile::buildIndexMap()
{
    // Slot 0 and empty slots are left out, so a lookup never yields 0 for a real entry.
    indexMapBuilt = true;
    indexMap->clear();
    for (size_t i = 1; i < constantPool.size(); i++)
        if (constantPool[i] != nullptr)
            indexMap->put(constantPool[i], static_cast<int>(i));
}

void ClassFile::readTail(DataInput *input)
{
    int fieldCount = input->readUnsignedShort();
    fields.reserve(fieldCount);
    for (int i = 0; i < fieldCount && !error && !input->hasOverrun(); i++)
        fields.push_back(FieldInfo::create(input, this));

    int methodCount = input->readUnsignedShort();
    // A non-empty list means the methods were created ahead: they are read again in place, and a
    // different count here rejects the class.
    if (!methods.empty()) {
        if (methodCount != static_cast<int>(methods.size())) {
            Log::error("method count %d differs from the %d methods read before", methodCount,
                       static_cast<int>(methods.size()));
            error = true;
            return;
        }
        for (size_t i = 0; i < methods.size() && !error && !input->hasOverrun(); i++)
            methods[i]->read(input, false);
    } else {
        methods.reserve(methodCount);
        for (int i = 0; i < methodCount && !error && !input->hasOverrun(); i++)
            methods.push_back(MethodInfo::create(input, this, false));
    }
    if (!error && !input->hasOverrun())
        readAttributes(input);
    if (input->hasOverrun()) {
        Log::error("class runs past the end of its bytes");
        error = true;
    }
}

void ClassFile::writeHead(DataOutput *output)
{
    output->writeInt(static_cast<int>(MAGIC));
    checkMajorVersion(majorVersion);
    output->writeShort(minorVersion);
    output->writeShort(majorVersion);
    writeConstantPool(output);
    output->writeShort(accessFlags);
    output->writeShort(thisClass);
    output->writeShort(superClass);
    // The interface count and each index go out as u2.
    output->writeShort(static_cast<int>(interfaces.size()));
    for (int i : interfaces)
        output->writeShort(i);
}

int ClassFile::getConstantPoolCount() const
{
    // Trailing null slots are not counted. The count is the last used index plus its slots, e.g.
    // 10 slots whose last entry is a Long at 7 give 9; a pool with no entries gives 1.
    int last = static_cast<int>(constantPool.size()) - 1;
    while (last > 0 && constantPool[last] == nullptr)
        last--;
    return last <= 0 ? 1 : last + constantPool[last]->getSlots();
}

void ClassFile::writeConstantPool(DataOutput *output)
{
    int count = getConstantPoolCount();
    output->writeShort(count);
    int last = static_cast<int>(constantPool.size()) - 1;
    while (last > 0 && constantPool[last] == nullptr)
        last--;
    // Steps by each entry's slots, so the null slot after a Long or Double is never visited.
    for (int i = 1; i <= last;) {
        CPInfo *entry = constantPool[i];
        if (entry == nullptr) {
            Log::error("constant pool entry %d is null", i);
            assert(false);
            i++;
            continue;
        }
        entry->write(output);
        i += entry->getSlots();
    }
}

void ClassFile::writeTail(DataOutput *output)
{
    writeList(output, fields, "field");
    writeList(output, methods, "method");
    writeAttributes(output);
}

const char *ClassFile::getFormattedAccessFlags() const { return AbstractStructureHelper::printAccessFlags(accessFlags); }

bool ClassFile::checkValidConstantPoolIndex(int i)
{
    if (i > 0 && i < static_cast<int>(constantPool.size()))
        return true;
    Log::error("invalid constant pool index %d", i);
    // A bad index logs and sets error, which stops further reading.
    error = true;
    return false;
}

CPInfo *ClassFile::getConstantPoolEntry(int i, const char *)
{
    return checkValidConstantPoolIndex(i) ? constantPool[i] : nullptr;
}

ConstantUtf8Info *ClassFile::getConstantPoolUtf8Entry(int i)
{
    CPInfo *e = getConstantPoolEntry(i, ConstantUtf8Info::CLASS_NAME);
    if (e != nullptr && e->getTag() == CONSTANT_Utf8)
        return static_cast<ConstantUtf8Info *>(e);
    // Logs only while error is not yet set, so an index that getConstantPoolEntry already reported
    // is not logged twice.
    if (!error) {
        Log::error("constant pool entry %d is no Utf8 entry", i);
        error = true;
    }
    return nullptr;
}

// Unlike getConstantPoolUtf8Entry, neither logs nor sets error; null for any bad index or tag.
ConstantUtf8Info *ClassFile::findUtf8(int i) const
{
    if (i <= 0 || i >= static_cast<int>(constantPool.size()))
        return nullptr;
    CPInfo *e = constantPool[i];
    return e != nullptr && e->getTag() == CONSTANT_Utf8 ? static_cast<ConstantUtf8Info *>(e) : nullptr;
}

const char *ClassFile::getConstantPoolEntryName(int i)
{
    CPInfo *e = getConstantPoolEntry(i);
    return e == nullptr ? "" : e->getVerbose();
}

int ClassFile::getConstantPoolIndex(CPInfo *probe)
{
    if (!indexMapBuilt)
        buildIndexMap();
    int index = indexMap->get(probe);
    // Slot 0 never holds an entry, so 0 from the map means not found and becomes -1.
    return index == 0 ? -1 : index;
}

void ClassFile::registerConstantPoolEntry(int i)
{
    // Before the map is built there is nothing to update; buildIndexMap picks the entry up later.
    if (indexMapBuilt && (i > 0 && i < static_cast<int>(constantPool.size()) && constantPool[i] != nullptr))
        indexMap->put(constantPool[i], i);
}

void ClassFile::unregisterConstantPoolEntry(int i)
{
    // Removes by the entry itself, so it has to run while the slot still holds the entry being
    // replaced or freed.
    if (indexMapBuilt && i > 0 && i < static_cast<int>(constantPool.size()) && constantPool[i] != nullptr)
        indexMap->remove(constantPool[i]);
}

int ClassFile::getStackMapTableNameIndex()
{
    // Searched for once per class and then cached; a pool without a StackMapTable name gets one
    // added.
    if (stackMapTableNameIndex >= 0)
        return stackMapTableNameIndex;
    for (size_t i = 0; i < constantPool.size(); i++) {
        CPInfo *e = constantPool[i];
        if (e != nullptr && e->getTag() == CONSTANT_Utf8) {
            ConstantUtf8Info *u = static_cast<ConstantUtf8Info *>(e);
            if (eq_nt_str("StackMapTable", u->getString(), u->getStringLength()))
                return stackMapTableNameIndex = static_cast<int>(i);
        }
    }
    return stackMapTableNameIndex = ConstantPoolUtil::addConstantUTF8Info(this, "StackMapTable");
}

int ClassFile::getThrowableClassIndex()
{
    // Looked up through ConstantPoolUtil by name on first use, then cached.
    if (throwableClassIndex < 0)
        throwableClassIndex = ConstantPoolUtil::getConstantClassInfo(this, "java/lang/Throwable");
    return throwableClassIndex;
}

const char *ClassFile::getClassName(int *length) const
{
    // The name comes with its size in *length; null and 0 when this_class is not a Class entry
    // with a Utf8 name.
    CPInfo *e = thisClass > 0 && thisClass < static_cast<int>(constantPool.size()) ? constantPool[thisClass] : nullptr;
    ConstantUtf8Info *name =
        e != nullptr && e->getTag() == CONSTANT_Class ? findUtf8(static_cast<ConstantClassInfo *>(e)->getNameIndex())
                                                      : nullptr;
    *length = name == nullptr ? 0 : name->getStringLength();
    return name == nullptr ? nullptr : name->getString();
}

} // namespace Tessera
