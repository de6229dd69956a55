/*
 * Holds what is known about one class: its name and the flags derived from it, its static and
 * instance fields, its superclass link and its method descriptors. It also writes and reads the
 * class's record. calculateReferenceMappings turns the field lists into per-class reference
 * positions and primitive data sizes. calculateTotals and getJavaLangRefReferenceReferentIndex
 * then build totals across the superclass chain lazily and without recursion, placing each class's
 * own fields before those of its superclass. Setters that change what the front end shows call
 * markUnsent, so the owning session and list resend the class.
 */
#include "ClassData.h"

#include <cstring>

#include "ClassProfilingHelper.h"
#include "ClassProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "MethodDesc.h"

namespace {

bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Each field is written as name, signature, type byte and a U4 index; fieldId is not written.
void writeFields(DataWriter *writer, const std::vector<FieldRecord> &fields)
{
    writer->writeU4(static_cast<uint32_t>(fields.size()));
    for (const FieldRecord &f : fields) {
        writer->writeString(f.name.c_str());
        writer->writeString(f.signature.c_str());
        writer->writeByte(f.type);
        writer->writeU4(static_cast<uint32_t>(f.index));
    }
}

// A string of the stream as a std::string; false at the end of the stream.
bool readText(DataReader *reader, std::string *out)
{
    char *text = reader->readString(nullptr);
    if (text == nullptr)
        return false;
    *out = text;
    delete[] text;
    return true;
}

} // namespace

// An array of NON_INSTANCE_CLASS_COUNT default-constructed records, allocated once during static
// initialisation.
ClassData *const g_nonInstanceClassData = new ClassData[ClassData::NON_INSTANCE_CLASS_COUNT]();

ClassData::ClassData() = default;

ClassData::ClassData(const char *name, ClassProfilingSession *owner) : session(owner)
{
    initialise(name);
    // Without a session, the class is not marked as view filtered.
    isViewFiltered = session != nullptr && session->isViewFilteredClassName(className.c_str());
}

ClassData::ClassData(const char *name, int type) : componentType(type)
{
    initialise(name);
}

void ClassData::initialise(const char *name)
{
    className = name != nullptr ? name : "";
    arrayType = ClassProfilingHelper::getArrayTypeFromName(name);
    checkSpecialClasses();
}

// JVM signatures starting with 'L' (objects) or '[' (arrays) both count as references. Any other
// character, including the '\0' used for an empty signature, gives 0.
int ClassData::fieldTypeFromSignature(char first)
{
    switch (first) {
    case 'L':
    case '[':
        return FIELD_TYPE_REFERENCE;
    case 'Z':
        return FIELD_TYPE_BOOLEAN;
    case 'C':
        return FIELD_TYPE_CHAR;
    case 'F':
        return FIELD_TYPE_FLOAT;
    case 'D':
        return FIELD_TYPE_DOUBLE;
    case 'B':
        return FIELD_TYPE_BYTE;
    case 'S':
        return FIELD_TYPE_SHORT;
    case 'I':
        return FIELD_TYPE_INT;
    case 'J':
        return FIELD_TYPE_LONG;
    default:
        return 0;
    }
}

// References and unknown types count 0 bytes, so they add nothing to the data sizes.
int ClassData::fieldTypeLength(int type)
{
    switch (type) {
    case FIELD_TYPE_BOOLEAN:
    case FIELD_TYPE_BYTE:
        return 1;
    case FIELD_TYPE_CHAR:
    case FIELD_TYPE_SHORT:
        return 2;
    case FIELD_TYPE_FLOAT:
    case FIELD_TYPE_INT:
        return 4;
    case FIELD_TYPE_DOUBLE:
    case FIELD_TYPE_LONG:
        return 8;
    default:
        return 0;
    }
}

int ClassData::getArrayTypeFromClassData(const ClassData *classData)
{
    // Returns 2 for null, the stored arrayType when it lies in 3..11, and otherwise the type
    // parsed from the name.
    if (classData == nullptr)
        return 2;
    if (classData->arrayType >= 3 && classData->arrayType <= 11)
        return classData->arrayType;
    return ClassProfilingHelper::getArrayTypeFromName(classData->className.c_str());
}

void ClassData::checkSpecialClasses()
{
    isAgentClass = startsWith(className, "com.orvane.agent") || startsWith(className, "com.orvane.api");
    isInstrumentationCallee = startsWith(className, "com.orvane.agent.InstrumentationCallee");
    isJavaLangObject = className == "java.lang.Object";
    isJavaLangClass = className == "java.lang.Class";
    // A name starting "[L" or "[[" is an array of objects or of arrays. Any other name of two or
    // more characters starting with '[', such as "[I", is a primitive array.
    isObjectArray = startsWith(className, "[L") || startsWith(className, "[[");
    isPrimitiveArray = !isObjectArray && className.size() >= 2 && className[0] == '[';
    referentIndex = REFERENT_UNKNOWN;
    if (isJavaLangObject) {
        referentIndex = REFERENT_NONE;
    } else if (className == "java.lang.ref.Reference") {
        for (size_t i = 0; i < instanceFields.size(); i++) {
            if (instanceFields[i].name == "referent")
                referentIndex = static_cast<int>(i);
        }
    }
}

void ClassData::markUnsent()
{
    sent.store(false);
    if (session != nullptr)
        session->noteUnsent();
    if (listOwner != nullptr)
        listOwner->noteResend(this);
}

void ClassData::setDisplayName(const char *name)
{
    // A null name clears the display name. Only a non-null name sets the class method descriptor's
    // flag, and this method never clears it.
    hasDisplay = name != nullptr;
    displayName = name != nullptr ? name : "";
    if (hasDisplay && classMethodDesc != nullptr)
        classMethodDesc->setHasDisplayName(true);
    markUnsent();
}

void ClassData::setSuperClassClassData(ClassData *super)
{
    // A class is never its own ancestor: a loop here would keep every walk
    // up the hierarchy (a heap dump's, at a safepoint) going for ever.
    for (ClassData *c = super; c != nullptr; c = c->superClass) {
        if (c == this)
            return;
    }
    // If a loop is found, the link is left unchanged and the class is not marked unsent.
    superClass = super;
    markUnsent();
}

void ClassData::setIsUnloaded(bool value)
{
    unloaded = value;
    markUnsent();
}

void ClassData::setComponentType(int type)
{
    componentType = type;
    markUnsent();
}

void ClassData::addField(bool isStatic, const char *name, const char *signature, int32_t index, void *fieldId)
{
    FieldRecord f;
    f.name = name != nullptr ? name : "";
    f.signature = signature != nullptr ? signature : "";
    f.type = static_cast<unsigned char>(fieldTypeFromSignature(f.signature.empty() ? '\0' : f.signature[0]));
    f.index = index;
    f.fieldId = fieldId;
    (isStatic ? staticFields : instanceFields).push_back(f);
}

void ClassData::calculateReferenceMappings()
{
    hasFieldInfo = true;
    staticReferences.clear();
    instanceReferences.clear();
    // Reference positions index the class's own field list. For example, instance fields (int,
    // String, long) give instanceReferences {1} and an instanceDataSize of 12.
    staticDataSize = instanceDataSize = 0;
    for (size_t i = 0; i < staticFields.size(); i++) {
        if (staticFields[i].type == FIELD_TYPE_REFERENCE)
            staticReferences.push_back(static_cast<int>(i));
        else
            staticDataSize += fieldTypeLength(staticFields[i].type);
    }
    for (size_t i = 0; i < instanceFields.size(); i++) {
        if (instanceFields[i].type == FIELD_TYPE_REFERENCE)
            instanceReferences.push_back(static_cast<int>(i));
        else
            instanceDataSize += fieldTypeLength(instanceFields[i].type);
    }
    // Only this class's totals are marked for recomputation.
    totalsComputed = false;
    // Run again because the referent index depends on the instance fields just computed.
    checkSpecialClasses();
}

bool ClassData::read(DataReader *reader, int version, ClassProfilingSession *owner)
{
    session = owner;
    reader->readOldID(this, DataReader::IdKind::CLASS);
    if (!readText(reader, &className))
        return false;
    arrayType = ClassProfilingHelper::getArrayTypeFromName(className.c_str());
    // Version 9 and later records carry the display name, the component type and three method IDs;
    // older records go straight to the field-info flag.
    if (version > 8) {
        if (reader->readByte(0) == 1)
            hasDisplay = readText(reader, &displayName);
        componentType = static_cast<int>(reader->readU4(0));
        reader->readUpdatableID(reinterpret_cast<void **>(&classMethodDesc), DataReader::IdKind::METHOD);
        reader->readUpdatableID(reinterpret_cast<void **>(&packageMethodDesc), DataReader::IdKind::METHOD);
        reader->readUpdatableID(reinterpret_cast<void **>(&displayClassMethodDesc), DataReader::IdKind::METHOD);
    }
    if (reader->readByte(0) == 1) {
        for (std::vector<FieldRecord> *fields : {&staticFields, &instanceFields}) {
            uint32_t count = reader->readU4(0);
            // A lying count ends with the stream, not with memory.
            for (uint32_t i = 0; i < count && !reader->getError(); i++) {
                FieldRecord f;
                readText(reader, &f.name);
                readText(reader, &f.signature);
                f.type = static_cast<unsigned char>(reader->readByte(0));
                // Before version 9, fields have no index and get 0.
                f.index = version > 8 ? reader->readS4(0) : 0;
                fields->push_back(f);
            }
        }
        reader->readUpdatableID(reinterpret_cast<void **>(&superClass), DataReader::IdKind::CLASS);
        unloaded = reader->readByte(0) == 1;
        calculateReferenceMappings();
    }
    // Runs even when the record has no field info, so the name-based flags are always set.
    checkSpecialClasses();
    return !reader->getError();
}

void ClassData::calculateTotals()
{
    // Superclass chains are walked without recursion: root first, each class
    // builds on the totals of its superclass.
    std::vector<ClassData *> chain;
    // For C extends B extends A with none computed, the chain is C, B, A, and A is computed first.
    // The walk stops at the first class whose totals are already computed.
    for (ClassData *c = this; c != nullptr && !c->totalsComputed; c = c->superClass) {
        chain.push_back(c);
        if (chain.size() > 100000)
            break; // a cycle would be a broken registry: stop instead of looping
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        ClassData *c = *it;
        c->totalReferences = c->instanceReferences;
        c->totalDataSize = c->instanceDataSize;
        ClassData *super = c->superClass;
        // C's own references come first, then B's totals shifted by C's instance field count. For
        // example, if C has 2 instance fields and B's totals are {0, 3}, C gains {2, 5}.
        if (super != nullptr && super != c && super->totalsComputed) {
            int shift = c->getNumInstanceFields();
            for (int index : super->totalReferences)
                c->totalReferences.push_back(index + shift);
            c->totalDataSize += super->totalDataSize;
        }
        c->totalsComputed = true;
    }
}

int ClassData::getIndexTotalInstanceReferenceToField(int i)
{
    if (!totalsComputed)
        calculateTotals();
    // An index outside the totals throws std::out_of_range.
    return totalReferences.at(static_cast<size_t>(i));
}

int ClassData::getTotalInstanceDataSize()
{
    if (!totalsComputed)
        calculateTotals();
    return totalDataSize;
}

int ClassData::getNumTotalInstanceFieldReferences()
{
    if (!totalsComputed)
        calculateTotals();
    return static_cast<int>(totalReferences.size());
}

int ClassData::getTotalInstanceReferenceIndex(int fieldIndex)
{
    if (!totalsComputed)
        calculateTotals();
    // Linear search; returns -1 when fieldIndex is not a reference in the totals.
    for (size_t i = 0; i < totalReferences.size(); i++) {
        if (totalReferences[i] == fieldIndex)
            return static_cast<int>(i);
    }
    return -1;
}

int ClassData::getJavaLangRefReferenceReferentIndex()
{
    if (referentIndex != REFERENT_UNKNOWN)
        return referentIndex;
    std::vector<ClassData *> chain;
    ClassData *c = this;
    // Walks up until a class with a known index, a null superclass or the 100000 cap. Every class
    // passed is then resolved.
    while (c != nullptr && c->referentIndex == REFERENT_UNKNOWN && chain.size() <= 100000) {
        chain.push_back(c);
        c = c->superClass;
    }
    int value = c != nullptr ? c->referentIndex : REFERENT_NONE;
    if (value == REFERENT_UNKNOWN)
        value = REFERENT_NONE;
    // Each class sees the superclass's index after its own instance fields.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // For example, if Reference has its referent at field 0, a subclass with 1 instance field
        // gets 1 and a grandchild with 2 more fields gets 3.
        if (value != REFERENT_NONE)
            value += (*it)->getNumInstanceFields();
        (*it)->referentIndex = value;
    }
    return referentIndex;
}

bool ClassData::isFieldReferent(int totalReference)
{
    int referent = getJavaLangRefReferenceReferentIndex();
    // getIndexTotalInstanceReferenceToField throws std::out_of_range for a position outside the
    // totals.
    return referent >= 0 && getIndexTotalInstanceReferenceToField(totalReference) == referent;
}

void ClassData::write(DataWriter *writer) const
{
    // The leading byte 1 is not consumed by read, which starts at the ID. The record always uses
    // the version 9 and later layout.
    writer->writeByte(1);
    writer->writeID(this);
    writer->writeString(className.c_str());
    writer->writeByte(hasDisplay ? 1 : 0);
    if (hasDisplay)
        writer->writeString(displayName.c_str());
    writer->writeU4(static_cast<uint32_t>(componentType));
    writer->writeID(classMethodDesc);
    writer->writeID(packageMethodDesc);
    writer->writeID(displayClassMethodDesc);
    // Field details follow only when hasFieldInfo is set, which calculateReferenceMappings does.
    writer->writeByte(hasFieldInfo ? 1 : 0);
    if (!hasFieldInfo)
        return;
    writeFields(writer, staticFields);
    writeFields(writer, instanceFields);
    writer->writeID(superClass);
    writer->writeByte(unloaded ? 1 : 0);
}
