#include "LiveHeapdump.h"

#include <jvmti.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "ClassData.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "FileDataWriter.h"
#include "HeapDumpClassTable.h"
#include "HeapDumpFile.h"
#include "HeapDumpObjectIds.h"
#include "HeapDumpRequest.h"
#include "HeapDumpRecords.h"
#include "HeapDumpSwap.h"
#include "HeapIteration.h"
#include "HeapItemIds.h"
#include "HeapProfilingSession.h"
#include "LiveClassProfilingHelper.h"
#include "LiveClassProfilingSession.h"
#include "LiveHeapProfilingHelper.h"
#include "LiveProfiling.h"
#include "LiveProfilingSession.h"
#include "MessageUtil.h"
#include "TempFiles.h"

namespace {

// The state of one walk; the callbacks run on the walking VM thread.
struct DumpRun {
    HeapDumpRecords *records;
    HeapProfilingSession *heap;
    // The class records by their class object's tag.
    LiveClassProfilingHelper *registry;
    HeapDumpObjectIds *ids;
    bool primitiveValues;
    bool chrono;
    // The last referrer looked up: its tag, whether it was met, and what was met.
    jlong referrerTag = 0;
    bool referrerFound = false;
    uint32_t referrerId = 0;
    HeapDumpObjectIds::Shape referrerShape{0, -1};
    bool referrerIsClass = false;
    // Methods of stack roots, for the method table.
    std::vector<jmethodID> stackMethods;
    jlong current = 0;
    bool currentWritten = false;
    ClassData *currentClass = nullptr;
    // Class objects: their dumps, and the tags of all met (those without a
    // dump are written as instances of java.lang.Class); those of classes the
    // registry has no record of may already be written as such instances.
    HeapDumpClassTable *classes = nullptr;
    std::vector<std::pair<jlong, uint32_t>> classObjects;
    std::unordered_set<jlong> classObjectsWritten;
    // Set when the walk had to stop (the swap file failed, no id or no memory
    // for an object): the dump is dropped.
    bool swapFailed = false;
    bool notNumbered = false;
    // The tags of the classes whose objects could not be written for want of
    // a class record (0: an object whose class had no tag at all).
    std::unordered_set<jlong> missingClasses;
    // The tag of java.lang.Class; 0 when unknown (then every object is asked).
    jlong javaLangClassTag = 0;
};

// A class object's tag names its class record.
bool isClassObjectTag(DumpRun *run, jlong tag)
{
    ClassData *classData = run->registry->getJvmtiClassData(tag);
    return classData != nullptr && classData->getClassTag() == tag;
}

bool isItemTag(jlong tag)
{
    return tag != 0 && tag >= -HeapItemIds::LIMIT && tag <= HeapItemIds::LIMIT;
}

// The id of an object met as referee (numbered, and tagged, when first met);
// false when the walk must stop.
bool meet(DumpRun *run, jlong *tagPtr, jlong classTag, jlong size, jint length, uint32_t *id)
{
    // A referrer looked up before it was met is found from now on.
    if (*tagPtr == run->referrerTag)
        run->referrerTag = 0;
    bool classCandidate = false;
    jlong before = *tagPtr;
    if (!run->ids->meet(tagPtr, size, length, id, &classCandidate)) {
        run->notNumbered = true;
        return false;
    }
    // Only instances of java.lang.Class can be class objects. The VM does not
    // follow one of a class that is not loaded yet (the class data sharing
    // archive holds such): nothing makes it a referrer, and it is written as
    // an instance of java.lang.Class after the walk.
    bool firstMet = classCandidate || *tagPtr != before;
    if (run->javaLangClassTag == 0 ? classCandidate && isClassObjectTag(run, *tagPtr)
                                   : firstMet && classTag == run->javaLangClassTag)
        run->classObjects.emplace_back(*tagPtr, *id);
    return true;
}

// Looks the referrer up once for its run of references; false when it was never met.
bool lookUpReferrer(DumpRun *run, jlong tag)
{
    if (tag != run->referrerTag) {
        run->referrerTag = tag;
        run->referrerFound = run->ids->find(tag, &run->referrerId, &run->referrerShape);
        run->referrerIsClass = run->referrerFound && !HeapDumpObjectIds::isDumpTag(tag) && !isItemTag(tag) &&
                               isClassObjectTag(run, tag);
    }
    return run->referrerFound;
}

// The allocation node and time of a recorded object; node 1 and time 0 for others.
void allocationOf(const DumpRun *run, jlong tag, uint64_t *node, uint32_t *time)
{
    *node = HD_UNKNOWN_NODE;
    *time = 0;
    if (!isItemTag(tag) || run->heap == nullptr)
        return;
    HeapAllocItem *item = run->heap->getIds().getAllocItem(tag);
    if (item == nullptr)
        return;
    if (item->node != nullptr)
        *node = reinterpret_cast<uintptr_t>(item->node);
    if (run->chrono)
        *time = static_cast<uint32_t>(HeapItemIds::getTime(tag, item));
}

// Byte size of a static or instance field in the dump's static data.
int fieldSize(const FieldRecord &field)
{
    return heapDumpFieldSize(field.signature.empty() ? '\0' : field.signature[0]);
}

// The offset of the static field with JVMTI index `jvmtiIndex` in the
// class's static data and its size; false when the class has no such field.
bool staticFieldOffset(ClassData *classData, jint jvmtiIndex, uint32_t *offset, int *size)
{
    uint32_t at = 0;
    for (const FieldRecord &field : classData->getStaticFields()) {
        if (field.index == jvmtiIndex) {
            *offset = at;
            *size = fieldSize(field);
            return *size > 0;
        }
        at += static_cast<uint32_t>(fieldSize(field));
    }
    return false;
}

// The class dump of the class object `tag` (dump id `id`) met as referrer,
// made on first use; null when the class has no record.
HeapDumpClass *classDumpOf(DumpRun *run, jlong tag, uint32_t id)
{
    if (HeapDumpClass *existing = run->classes->find(id))
        return existing;
    ClassData *classData = run->registry->getJvmtiClassData(tag);
    if (classData == nullptr)
        return nullptr;
    HeapDumpClass dump;
    dump.classId = reinterpret_cast<uintptr_t>(classData);
    dump.tag = id;
    allocationOf(run, tag, &dump.node, &dump.time);
    uint32_t staticSize = 0;
    for (const FieldRecord &field : classData->getStaticFields())
        staticSize += static_cast<uint32_t>(fieldSize(field));
    return run->classes->add(dump, staticSize);
}

// A reference from a class object: its loader, interfaces, constant pool
// entries and static fields go to its class dump.
jint classReference(DumpRun *run, jlong referrerTag, uint32_t referrerId, jvmtiHeapReferenceKind kind,
                    const jvmtiHeapReferenceInfo *info, uint32_t refereeId)
{
    HeapDumpClass *dump = classDumpOf(run, referrerTag, referrerId);
    if (dump == nullptr)
        return JVMTI_VISIT_OBJECTS;
    switch (kind) {
    case JVMTI_HEAP_REFERENCE_CLASS_LOADER:
        dump->loaderId = refereeId;
        break;
    case JVMTI_HEAP_REFERENCE_INTERFACE:
        dump->interfaceIds.push_back(refereeId);
        break;
    case JVMTI_HEAP_REFERENCE_CONSTANT_POOL:
        dump->constantPoolIds.push_back(refereeId);
        break;
    case JVMTI_HEAP_REFERENCE_STATIC_FIELD: {
        uint32_t offset = 0;
        int size = 0;
        ClassData *classData = run->registry->getJvmtiClassData(referrerTag);
        if (info != nullptr && classData != nullptr && staticFieldOffset(classData, info->field.index, &offset, &size) &&
            !run->classes->setStatic(referrerId, offset, size, refereeId)) {
            run->swapFailed = true;
            return JVMTI_VISIT_ABORT;
        }
        break;
    }
    default:
        break;
    }
    return JVMTI_VISIT_OBJECTS;
}

// The own-class-first index of an instance field from its JVMTI index:
// the class's own fields count first, then its superclass's, and so on.
int ownFirstFieldIndex(ClassData *classData, jint jvmtiIndex)
{
    int offset = 0;
    for (ClassData *c = classData; c != nullptr; c = c->getSuperClassClassData()) {
        if (!c->hasFieldInformation())
            break;
        const std::vector<FieldRecord> &fields = c->getInstanceFields();
        for (size_t i = 0; i < fields.size(); i++) {
            if (fields[i].index == jvmtiIndex)
                return offset + static_cast<int>(i);
        }
        offset += static_cast<int>(fields.size());
    }
    return jvmtiIndex;
}

// Writes the record of `tag` (of the class tagged `classTag`) when it
// becomes the referrer; false when the object cannot be written (never met,
// no class).
bool checkCurrentItem(DumpRun *run, jlong tag, jlong classTag)
{
    if (tag == run->current)
        return run->currentWritten;
    run->current = tag;
    run->currentWritten = false;
    run->currentClass = nullptr;
    if (!lookUpReferrer(run, tag))
        return false;
    ClassData *classData = classTag != 0 ? run->registry->getJvmtiClassData(classTag) : nullptr;
    if (classData == nullptr) {
        // The walk cannot ask the VM about the class: it is registered after
        // the walk, which is then made again.
        run->missingClasses.insert(classTag);
        return false;
    }
    uint64_t node;
    uint32_t time;
    allocationOf(run, tag, &node, &time);
    int type = ClassData::getArrayTypeFromClassData(classData);
    uint64_t classId = reinterpret_cast<uintptr_t>(classData);
    uint32_t id = run->referrerId;
    uint32_t size = run->referrerShape.size;
    if (type == HD_OBJECT_ARRAY) {
        run->records->beginObjectArray(classId, id, node, size, time, static_cast<uint32_t>(run->referrerShape.length));
    } else if (type >= HD_BOOLEAN_ARRAY && type <= HD_DOUBLE_ARRAY) {
        // With values the array callback writes the record.
        if (!run->primitiveValues)
            run->records->primitiveArray(type, classId, id, node, size, time,
                                         static_cast<uint32_t>(run->referrerShape.length), nullptr);
        return false;
    } else {
        run->records->beginInstance(classId, id, node, size, time);
        if (classTag == run->javaLangClassTag)
            run->classObjectsWritten.insert(tag);
    }
    run->currentWritten = true;
    run->currentClass = classData;
    return true;
}

jint JNICALL referenceCallback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo *info, jlong classTag,
                               jlong referrerClassTag, jlong size, jlong *tagPtr, jlong *referrerTagPtr, jint length,
                               void *userData)
{
    DumpRun *run = static_cast<DumpRun *>(userData);
    if (classTag == 0) {
        // A class loaded after the classes were tagged: its objects are not
        // written by this walk.
        run->missingClasses.insert(0);
        return 0;
    }
    uint32_t refereeId;
    if (!meet(run, tagPtr, classTag, size, length, &refereeId))
        return JVMTI_VISIT_ABORT;
    if (referrerTagPtr == nullptr) {
        int root = heapDumpRootOfReferenceKind(kind);
        if (root == HD_ROOT_STACK_LOCAL) {
            if (info != nullptr && info->stack_local.method != nullptr)
                run->stackMethods.push_back(info->stack_local.method);
            run->records->stackRoot(root, refereeId,
                                    reinterpret_cast<uintptr_t>(info != nullptr ? info->stack_local.method : nullptr),
                                    info != nullptr ? static_cast<long long>(info->stack_local.location) : 0);
        } else if (root == HD_ROOT_JNI_LOCAL) {
            run->records->stackRoot(root, refereeId, 0, 0);
        } else if (root != 0) {
            run->records->root(root, refereeId);
        }
        run->current = 0;
        run->currentWritten = false;
        return JVMTI_VISIT_OBJECTS;
    }
    if (*referrerTagPtr == 0)
        return JVMTI_VISIT_OBJECTS;
    // The references of one object come one after another: it is looked up once.
    if (lookUpReferrer(run, *referrerTagPtr) && run->referrerIsClass)
        return classReference(run, *referrerTagPtr, run->referrerId, kind, info, refereeId);
    if (!checkCurrentItem(run, *referrerTagPtr, referrerClassTag))
        return JVMTI_VISIT_OBJECTS;
    if (kind == JVMTI_HEAP_REFERENCE_FIELD && info != nullptr)
        run->records->fieldReference(ownFirstFieldIndex(run->currentClass, info->field.index), refereeId);
    else if (kind == JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT && info != nullptr)
        run->records->elementReference(static_cast<uint32_t>(info->array.index), refereeId);
    return JVMTI_VISIT_OBJECTS;
}

int primitiveSize(jvmtiPrimitiveType type)
{
    return heapDumpFieldSize(static_cast<char>(type));
}

// The bits of a primitive value in the low bytes (floats and doubles as their raw bits).
uint64_t primitiveBits(jvmtiPrimitiveType valueType, jvalue value)
{
    switch (primitiveSize(valueType)) {
    case 1:
        return static_cast<uint8_t>(valueType == JVMTI_PRIMITIVE_TYPE_BOOLEAN ? value.z : value.b);
    case 2:
        return valueType == JVMTI_PRIMITIVE_TYPE_CHAR ? value.c : static_cast<uint16_t>(value.s);
    case 4: {
        uint32_t v;
        memcpy(&v, valueType == JVMTI_PRIMITIVE_TYPE_FLOAT ? static_cast<const void *>(&value.f)
                                                           : static_cast<const void *>(&value.i),
               4);
        return v;
    }
    default: {
        uint64_t bits;
        memcpy(&bits, &value.j, sizeof bits);
        return bits;
    }
    }
}

// A static primitive value goes into the static data of its class's dump.
jint staticValue(DumpRun *run, jlong classTag, jint fieldIndex, jvmtiPrimitiveType valueType, jvalue value)
{
    if (!lookUpReferrer(run, classTag) || !run->referrerIsClass)
        return 0;
    HeapDumpClass *dump = classDumpOf(run, classTag, run->referrerId);
    ClassData *classData = run->registry->getJvmtiClassData(classTag);
    uint32_t offset = 0;
    int size = 0;
    if (dump == nullptr || classData == nullptr || !staticFieldOffset(classData, fieldIndex, &offset, &size))
        return 0;
    if (size != primitiveSize(valueType) ||
        run->classes->setStatic(run->referrerId, offset, size, primitiveBits(valueType, value)))
        return 0;
    run->swapFailed = true;
    return JVMTI_VISIT_ABORT;
}

jint JNICALL primitiveFieldCallback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo *info, jlong objectClassTag,
                                    jlong *objectTagPtr, jvalue value, jvmtiPrimitiveType valueType, void *userData)
{
    DumpRun *run = static_cast<DumpRun *>(userData);
    if (info == nullptr || *objectTagPtr == 0)
        return 0;
    if (kind == JVMTI_HEAP_REFERENCE_STATIC_FIELD)
        return staticValue(run, *objectTagPtr, info->field.index, valueType, value);
    if (kind != JVMTI_HEAP_REFERENCE_FIELD)
        return 0;
    if (!checkCurrentItem(run, *objectTagPtr, objectClassTag) || run->currentClass == nullptr)
        return 0;
    if (strncmp(run->currentClass->getClassName(), "sun.reflect.", 12) == 0)
        return 0;
    int size = primitiveSize(valueType);
    run->records->fieldValue(ownFirstFieldIndex(run->currentClass, info->field.index), size,
                             primitiveBits(valueType, value));
    return 0;
}

jint JNICALL arrayValuesCallback(jlong classTag, jlong size, jlong *tagPtr, jint count, jvmtiPrimitiveType type,
                                 const void *elements, void *userData)
{
    DumpRun *run = static_cast<DumpRun *>(userData);
    if (*tagPtr == 0)
        return 0;
    uint32_t id;
    if (!meet(run, tagPtr, classTag, size, count, &id))
        return JVMTI_VISIT_ABORT;
    int arrayType = heapDumpArrayTypeOfSignature(static_cast<char>(type));
    ClassData *classData = run->registry->getJvmtiClassData(classTag);
    run->current = 0;
    run->currentWritten = false;
    uint64_t node;
    uint32_t time;
    allocationOf(run, *tagPtr, &node, &time);
    run->records->primitiveArray(arrayType, reinterpret_cast<uintptr_t>(classData), id, node,
                                 static_cast<uint32_t>(size), time, static_cast<uint32_t>(count), elements);
    return 0;
}

// Class objects that got no class dump are written as instances of java.lang.Class.
void writeClassObjectsWithoutDump(DumpRun *run)
{
    ClassData *javaLangClass = run->javaLangClassTag != 0 ? run->registry->getJvmtiClassData(run->javaLangClassTag) : nullptr;
    if (javaLangClass == nullptr)
        javaLangClass = run->registry->getSession()->getJavaLangClassData();
    // By their ids: the walk's sizes are gone by now.
    for (const auto &object : run->classObjects) {
        jlong tag = object.first;
        uint32_t id = object.second;
        if (run->classes->find(id) != nullptr || run->classObjectsWritten.count(tag) != 0)
            continue;
        uint64_t node;
        uint32_t time;
        allocationOf(run, tag, &node, &time);
        run->records->beginInstance(reinterpret_cast<uintptr_t>(javaLangClass), id, node, HD_CLASS_OBJECT_SIZE, time);
    }
}

// The tag of java.lang.Class as the VM holds it. Once a session applies, the
// registry's first record of that name may be one made from the name alone,
// before the class was tagged, and carry no tag: the class objects are told
// by the tag the VM gives their class.
jlong javaLangClassTagOf(jvmtiEnv *jvmti, JNIEnv *env, LiveClassProfilingHelper *registry)
{
    jlong tag = 0;
    jclass klass = env->FindClass("java/lang/Class");
    if (klass == nullptr) {
        env->ExceptionClear();
    } else {
        if (jvmti->GetTag(klass, &tag) != JVMTI_ERROR_NONE)
            tag = 0;
        env->DeleteLocalRef(klass);
    }
    if (tag != 0 && !HeapDumpObjectIds::isDumpTag(tag) && registry->getJvmtiClassData(tag) != nullptr)
        return tag;
    ClassData *recorded = registry->getSession()->getJavaLangClassData();
    return recorded != nullptr ? recorded->getClassTag() : 0;
}

} // namespace

LiveHeapdump::LiveHeapdump() : dumpFile(nullptr), swapFile(nullptr), ids(new HeapDumpObjectIds()) {}

LiveHeapdump::~LiveHeapdump()
{
    delete dumpFile.load();
    delete swapFile.load();
}

void LiveHeapdump::removeFiles()
{
    if (HeapDumpFile *dump = dumpFile.load())
        dump->deleteTempFile();
    if (HeapDumpSwap *swap = swapFile.load())
        swap->deleteTempFile();
}

HeapDumpFile *LiveHeapdump::dumpFileOf(LiveProfilingSession *session)
{
    if (dumpFile.load() == nullptr) {
        dumpFile.store(new HeapDumpFile(session->getOptions().keepTempSnapshots));
        // The dump file holds the whole heap: it goes with the process.
        atexit([] { LiveProfiling::instance().getHeapdump()->removeFiles(); });
    }
    return dumpFile.load();
}

bool LiveHeapdump::tagOfDumpId(uint32_t id, jlong *tag)
{
    std::lock_guard<std::mutex> lock(dumpRunning);
    int64_t found;
    if (!ids->tagOfId(id, &found))
        return false;
    *tag = found;
    return true;
}

namespace {

jint JNICALL clearDumpTag(jlong, jlong, jlong *tagPtr, jint, void *)
{
    if (HeapDumpObjectIds::isDumpTag(*tagPtr))
        *tagPtr = 0;
    return 0;
}

jint JNICALL stopAtOnce(jlong, jlong, jlong *, jint, void *)
{
    return JVMTI_VISIT_ABORT;
}

// The VM holds each tagged object through a weak handle, 64 of them a block.
// Clearing a tag frees its handle, but the blocks themselves go only when
// the VM's service thread is asked to delete the empty ones, and the blocks
// a clearing pass empties do not ask: each was full, and the pass empties it
// before the VM has looked at it since its first handle went. Left there,
// they hold about one block of every few pages of the C heap where the tags
// were, and none of those pages can go back to the system.
//
// The request is shared by all the VM's handle storages, and any block that
// empties while the VM expects it asks: global references that fill blocks
// of their own and go again leave one such block, in one of two rounds of
// different lengths. The VM starts the deletion at its next pause.
void askForEmptyHandleBlocksToGo(JNIEnv *env)
{
    jclass object = env->FindClass("java/lang/Object");
    if (object == nullptr) {
        env->ExceptionClear();
        return;
    }
    std::vector<jobject> references;
    for (size_t count : {4096, 4096 + 32}) {
        references.clear();
        for (size_t i = 0; i < count; i++) {
            jobject reference = env->NewGlobalRef(object);
            if (reference == nullptr)
                break;
            references.push_back(reference);
        }
        for (jobject reference : references)
            env->DeleteGlobalRef(reference);
    }
    env->DeleteLocalRef(object);
}

size_t cHeapInUse()
{
    return mallinfo2().uordblks;
}

// Gives back to the system the C heap that `tags` cleared tags and their
// handle blocks held. The VM's service thread deletes the blocks on its own
// after a pause: with tags enough to matter this waits until the C heap in
// use has fallen by a few bytes a tag and then stays, making another pause
// (a heap iteration that stops at its first object) each second without
// that fall, for at most ten seconds.
void returnFreedHeap(jvmtiEnv *jvmti, size_t tags)
{
    using Clock = std::chrono::steady_clock;
    const size_t fewTags = 65536;
    const auto start = Clock::now();
    auto lastFall = start;
    auto lastPause = start;
    const size_t first = cHeapInUse();
    size_t lowest = first;
    bool fell = false;
    while (tags >= fewTags && Clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto now = Clock::now();
        size_t inUse = cHeapInUse();
        if (inUse < lowest) {
            lowest = inUse;
            lastFall = now;
            fell = fell || first - lowest >= tags * 4;
        } else if (fell && now - lastFall >= std::chrono::milliseconds(500)) {
            break;
        }
        if (!fell && now - lastPause >= std::chrono::seconds(1)) {
            // A VM that is ending has no pause left to make: nothing to wait for.
            if (!iterateThroughHeap(jvmti, JVMTI_HEAP_FILTER_UNTAGGED, stopAtOnce, nullptr))
                break;
            lastPause = now;
        }
    }
    malloc_trim(0);
}

} // namespace

void LiveHeapdump::releaseObjectTags(LiveProfilingSession *session, JNIEnv *env)
{
    std::lock_guard<std::mutex> lock(dumpRunning);
    jvmtiEnv *jvmti = session->getEdge().getJvmti();
    if (!ids->holdsTags() || jvmti == nullptr)
        return;
    size_t tags = ids->numbered();
    ids->forgetTags();
    // Asked first: the clearing pass is the pause that starts the deletion.
    askForEmptyHandleBlocksToGo(env);
    if (!iterateThroughHeap(jvmti, JVMTI_HEAP_FILTER_UNTAGGED, clearDumpTag, nullptr)) {
        MessageUtil::message("error iterating over heap");
        malloc_trim(0);
        return;
    }
    // The VM frees the tags' memory to the C heap, which keeps it unless asked.
    returnFreedHeap(jvmti, tags);
}

int LiveHeapdump::doDump(LiveProfilingSession *session, bool option4, bool option6, bool primitiveValues,
                         bool option5, JNIEnv *env)
{
    // The classes with objects are registered before a walk; one that loads
    // meanwhile may still leave objects without a class record: it is
    // registered and the walk is made again.
    std::vector<jlong> missing;
    int result = walkHeap(session, option4, option6, primitiveValues, option5, env, &missing);
    if (result != 0 || missing.empty())
        return result;
    // A class without any tag (0: loaded after the classes were tagged) gets
    // one when the walk tags the classes again.
    std::vector<jlong> tagged;
    for (jlong tag : missing)
        if (tag != 0)
            tagged.push_back(tag);
    if (session->getEdge().getClassHelper()->registerClassesWithTags(tagged, env))
        result = walkHeap(session, option4, option6, primitiveValues, option5, env, &missing);
    if (result != 0 || missing.empty())
        return result;
    // A dump without some objects is not the heap: no dump, and the front
    // end says it could not make a whole one.
    MessageUtil::message("heap dump incomplete (objects of %zu classes without a class record): the dump fails",
                         missing.size());
    if (HeapDumpFile *out = dumpFile.load())
        out->abandon();
    return 1;
}

int LiveHeapdump::walkHeap(LiveProfilingSession *session, bool option4, bool option6, bool primitiveValues,
                           bool option5, JNIEnv *env, std::vector<jlong> *missing)
{
    missing->clear();
    HeapDumpFile *out = dumpFileOf(session);
    FileDataWriter *writer = out->begin();
    if (writer == nullptr)
        return 1;
    if (swapFile.load() == nullptr)
        swapFile.store(new HeapDumpSwap());
    HeapDumpSwap *swap = swapFile.load();
    if (!swap->create()) {
        out->abandon();
        return 1;
    }
    HeapDumpClassTable classes(swap);
    HeapProfilingSession *heap = LiveHeapProfilingHelper::getSession();
    // The dump names the recorded objects by their items: every one tagged
    // and the frees applied first.
    LiveHeapProfilingHelper::tagHeldObjects(env);
    if (heap != nullptr)
        heap->applyPendingFrees();
    HeapDumpRecords records(writer);
    HeapDumpFlags flags;
    flags.allocationTime = heap != nullptr && heap->isChrono();
    flags.primitiveValues = primitiveValues;
    flags.option4 = option4;
    flags.option5 = option5;
    flags.option6 = option6;
    records.writeHeader(flags, HD_UNKNOWN_NODE);
    LiveClassProfilingHelper *registry = session->getEdge().getClassHelper();
    registry->tagUntaggedClasses(session, env);
    registry->registerUnlinkedClassesWithObjects(session, env);

    DumpRun run;
    run.records = &records;
    run.heap = heap;
    run.registry = registry;
    run.ids = ids.get();
    run.primitiveValues = primitiveValues;
    run.chrono = flags.allocationTime;
    run.classes = &classes;
    jvmtiEnv *jvmti = session->getEdge().getJvmti();
    run.javaLangClassTag = javaLangClassTagOf(jvmti, env, registry);
    jvmtiHeapCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.heap_reference_callback = referenceCallback;
    if (primitiveValues) {
        callbacks.primitive_field_callback = primitiveFieldCallback;
        callbacks.array_primitive_value_callback = arrayValuesCallback;
    }
    ids->beginWalk();
    session->enterMonitor(IM_THREAD);
    session->enterMonitor(IM_HEAP);
    bool walked = jvmti->FollowReferences(0, nullptr, nullptr, &callbacks, &run) == JVMTI_ERROR_NONE;
    session->exitMonitor(IM_HEAP, false);
    session->exitMonitor(IM_THREAD, false);
    ids->endWalk();
    if (!walked)
        MessageUtil::message("error following references");
    if (run.notNumbered)
        MessageUtil::message("The heap dump ran out of ids or memory for the objects it met: no dump.");
    if (!walked || run.swapFailed || run.notNumbered) {
        swap->deleteTempFile();
        out->abandon();
        return 1;
    }
    writeClassObjectsWithoutDump(&run);
    records.endObjects();
    bool classesWritten = classes.writeAll(&records);
    swap->deleteTempFile();
    if (!classesWritten) {
        out->abandon();
        return 1;
    }
    std::sort(run.stackMethods.begin(), run.stackMethods.end());
    run.stackMethods.erase(std::unique(run.stackMethods.begin(), run.stackMethods.end()), run.stackMethods.end());
    session->enterMonitor(IM_CLASS);
    for (jmethodID method : run.stackMethods) {
        MethodDesc *desc = registry->getMethodDesc(method, env, false);
        if (desc != nullptr)
            records.method(reinterpret_cast<uintptr_t>(method), reinterpret_cast<uintptr_t>(desc));
    }
    session->exitMonitor(IM_CLASS, false);
    records.endMethods();
    missing->assign(run.missingClasses.begin(), run.missingClasses.end());
    if (!missing->empty()) {
        out->abandon();
        malloc_trim(0);
        return 0;
    }
    bool finished = out->finish();
    // The walk's memory, the VM's and ours, goes back to the system.
    malloc_trim(0);
    return finished ? 0 : 1;
}

int LiveHeapdump::doHprofDump(LiveProfilingSession *session, bool liveOnly, bool flag, JNIEnv *env)
{
    HeapDumpFile *out = dumpFileOf(session);
    out->abandon();
    // The VM writes a new file only: a name in a private directory of its own.
    std::string dir = TempFiles::createDirectory("jhd");
    if (dir.empty()) {
        MessageUtil::message("Could not get temp file name. Please check your TMP and TMPDIR environment variables.");
        return 1;
    }
    std::string file = dir + "/heap.hprof";
    jstring problem = session->getEdge().doHprofDump(file.c_str(), liveOnly, env, flag);
    bool taken = false;
    if (problem != nullptr) {
        const char *text = env->GetStringUTFChars(problem, nullptr);
        MessageUtil::message("Could not write the HPROF heap dump: %s", text != nullptr ? text : "");
        if (text != nullptr)
            env->ReleaseStringUTFChars(problem, text);
        env->DeleteLocalRef(problem);
        unlink(file.c_str());
    } else {
        taken = out->takeFile(file);
    }
    rmdir(dir.c_str());
    return taken ? 0 : 1;
}

bool LiveHeapdump::handleCmdHeapDump(LiveProfilingSession *session, DataReader *reader, DataWriter *writer,
                                     JNIEnv *env)
{
    HeapDumpRequest request;
    if (!request.read(reader, writer))
        return false;
    // A dump the program asked for may be running: this one waits for it to
    // end (that dump waits for nothing this thread holds).
    std::lock_guard<std::mutex> lock(dumpRunning);
    if (request.hprof && request.dump && doHprofDump(session, request.option4, request.hprofFlag, env) != 0) {
        writer->writeU4(0);
        return false;
    }
    if (!request.hprof && request.dump &&
        doDump(session, request.option4, request.option6, request.primitiveValues, request.option5, env) != 0) {
        writer->writeU4(0);
        return false;
    }
    return request.sendDump(getDumpFile(), writer);
}

void LiveHeapdump::triggerDump(LiveProfilingSession *session, bool option4, bool option6, bool primitiveValues, bool option5,
                               JNIEnv *env)
{
    std::lock_guard<std::mutex> lock(dumpRunning);
    doDump(session, option4, option6, primitiveValues, option5, env);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_ControllerImpl_triggerHeapDump0(JNIEnv *env, jclass,
                                                                                      jboolean option4, jboolean option6,
                                                                                      jboolean primitiveValues,
                                                                                      jboolean option5)
{
    LiveProfilingSession *session = LiveProfiling::instance().getSession();
    if (session == nullptr) {
        LiveProfiling::instance().reportNoSession(NoSessionReport::AGENT);
        return;
    }
    // One dump at a time: a dump asked for while another runs waits for it.
    session->getEdge().getHeapdump()->triggerDump(session, option4 != JNI_FALSE, option6 != JNI_FALSE, primitiveValues != JNI_FALSE,
                                                  option5 != JNI_FALSE, env);
}
