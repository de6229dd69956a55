#include "LiveHeapProfilingHelper.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ClassData.h"
#include "ClassDecisionsObjectHook.h"
#include "ClassModifications.h"
#include "io/ClassFileReader.h"
#include "io/ClassFileWriter.h"
#include "structures/ClassFile.h"
#include "Counter.h"
#include "CpuProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "HeapIteration.h"
#include "HeapProfilingSession.h"
#include "HeldObjects.h"
#include "InternalMonitor.h"
#include "LiveClassProfilingHelper.h"
#include "LiveCpuProfilingHelper.h"
#include "LiveProfiling.h"
#include "LiveProfilingSession.h"
#include "LiveThreadManager.h"
#include "MessageUtil.h"
#include "PendingAllocations.h"
#include "SessionLock.h"

// The allocation hooks' native (below), bound by the agent itself.
extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_InstrumentationCalleeSimple_registerAllocation0(JNIEnv *env, jclass,
                                                                                                      jobject object,
                                                                                                      jclass klass,
                                                                                                      jint classHash);

namespace {

// Tags of objects the agent tags without recording them (classes, monitors)
// lie above the item ranges, so that no item ever takes them for its own.
// Lock-free: classes are tagged inside heap walks, where the walking VM
// thread must not wait for a lock the walk's caller holds.
std::atomic<long long> unrecordedTagId(HeapItemIds::LIMIT + 1LL);

// Natives of the allocation hooks run agent code that may allocate Java
// objects itself; those are not recorded.
thread_local bool inAllocationHook = false;

bool isPrimitiveArrayType(int type)
{
    return type >= 4 && type <= 11;
}

// The size of a new object: `size` when known, else that of every object of
// its class (not an array) as the VM gave it for the first one recorded,
// else the VM's.
long long newObjectSize(jobject object, long long size, int type, const ClassData *classData)
{
    if (size == 0 && type < 3 && classData != nullptr)
        size = classData->getInstanceSize();
    if (size == 0) {
        jlong vmSize = 0;
        if (LiveProfiling::instance().getJvmti()->GetObjectSize(object, &vmSize) == JVMTI_ERROR_NONE)
            size = vmSize;
    }
    return size;
}

// Whether the new objects of the current thread are recorded: the agent's
// own threads (saving a snapshot, serving the front end) and the threads it
// does not profile allocate nothing of the program's. `thread` gets the
// thread's manager (null: none).
bool recordsObjectsOf(JNIEnv *env, LiveThreadManager **thread)
{
    *thread = LiveCpuProfilingHelper::getCurrentThreadManager(env, false);
    return *thread == nullptr || !(*thread)->getIgnored();
}

// The time of an allocation in milliseconds, when the session keeps it.
int32_t allocationTime(const HeapProfilingSession *heap)
{
    return heap->isChrono() ? static_cast<int32_t>(Counter::getUsec() / 1000) : 0;
}

// The heap session with what needs the VM: the whole-heap walks.
class LiveHeapSession : public HeapProfilingSession {
public:
    LiveHeapSession(ProfilingSession *session, ClassProfilingSession *classes) : HeapProfilingSession(session, classes) {}

    void updateTotalHeapData() override;
    void generateLiveOnlyAllocationTree(const std::vector<int> &types, const std::vector<ClassData *> &classes,
                                        const std::string &prefix) override;

    // The selection of a live-only tree while the heap is walked.
    struct Selection {
        LiveHeapSession *heap;
        const std::vector<int> *types;
        const std::vector<ClassData *> *classes;
        const std::string *prefix;
    };
    bool matches(const Selection &selection, long long id, const HeapAllocItem *item) const;
    void addLiveOnly(long long id, HeapAllocItem *item);
    void writeATLOData(DataWriter *writer) override;

    // The session whose class lock guards the bytecode library's pools.
    ProfilingSession *getProfilingSession() const { return session; }

    // The rewriting of java.lang.Object's constructor to report every
    // allocation, once recording is first switched on. The VM loads Object
    // before an agent sees classes, so the constructor is changed by
    // retransformation, to call the hook without any switch in String: the
    // environment that retransforms it (null when the VM refused one),
    // whether the hook is in, and whether the last retransformation of
    // installObjectHook rewrote Object.
    jvmtiEnv *objectHookEnv = nullptr;
    ClassDecisionsObjectHook objectHook;
    std::atomic<bool> objectRewritten{false};

    // The hooks' objects, held by weak references while they live.
    HeldObjects held{this};
    // The hooks' objects not counted yet.
    PendingAllocations pending;
    // Hooks count the waiting objects in once this many wait, when the heap
    // lock is free; once the larger number waits, or their paths hold the
    // given number of steps (16 MB; a deep stack makes long paths), they
    // wait for the lock.
    static const size_t COUNT_AT = 512;
    static const size_t WAIT_AT = 65536;
    static const size_t WAIT_AT_STEPS = 1 << 20;

    // Counts the waiting objects in, under the heap lock, and holds them
    // (`env` the current thread's). With `wait` false nothing is done when
    // another thread holds or waits for the heap lock.
    void countPending(JNIEnv *env, bool wait);

protected:
    void collectVmFrees() override;

private:
    // The batch being counted in (heap lock held), kept for its memory.
    std::vector<PendingAllocations::Record> counting;
    std::vector<PendingAllocations::PathStep> countingSteps;
};

// The heap session the edge owns; null before init.
HeapProfilingSession *liveHeap()
{
    return LiveProfiling::instance().getHeapSession();
}

// The edge's heap session, as init made it.
LiveHeapSession *liveHeapSession()
{
    return static_cast<LiveHeapSession *>(liveHeap());
}

// The objects of the whole heap, counted per class; the objects of one
// class often come one after another, so the last class is kept.
struct TotalHeapCount {
    HeapProfilingSession *heap;
    LiveClassProfilingHelper *registry;
    jlong lastClassTag = 0;
    ClassData *lastClass = nullptr;
    int lastType = 0;
};

jint JNICALL countHeapObject(jlong classTag, jlong size, jlong *, jint, void *userData)
{
    TotalHeapCount *count = static_cast<TotalHeapCount *>(userData);
    if (classTag == 0)
        return 0;
    if (classTag != count->lastClassTag) {
        count->lastClassTag = classTag;
        count->lastClass = count->registry->getJvmtiClassData(classTag);
        count->lastType = ClassData::getArrayTypeFromClassData(count->lastClass);
    }
    if (count->lastClass != nullptr)
        count->heap->addTotalHeapObject(count->lastClass, count->lastType, size);
    return 0;
}

// Walks the heap's objects (`filter` as JVMTI's); nothing without JVMTI
// (the recorder started from Java tags no objects and cannot walk the heap).
void iterateHeap(jint filter, jvmtiHeapIterationCallback callback, void *data)
{
    jvmtiEnv *jvmti = LiveProfiling::instance().getJvmti();
    if (jvmti == nullptr)
        return;
    if (!iterateThroughHeap(jvmti, filter, callback, data))
        MessageUtil::message("error iterating over heap");
}

void LiveHeapSession::collectVmFrees()
{
    // The hooks sweep a little at a time outside the data locks; readers
    // and ticks count in the waiting objects and check every held object
    // the last collection may have freed.
    if (inAllocationHook)
        return;
    JNIEnv *env = LiveProfiling::instance().getJNIEnv();
    held.noticeUntoldCollections(env);
    countPending(env, true);
    if (held.hasSweepWork())
        held.sweep(env, SIZE_MAX);
}

void LiveHeapSession::countPending(JNIEnv *env, bool wait)
{
    if (env == nullptr || pending.size() == 0)
        return;
    if (!wait && !session->tryEnterMonitor(IM_HEAP))
        return;
    if (wait)
        session->enterMonitor(IM_HEAP);
    pending.takeAll(&counting, &countingSteps);
    size_t step = 0;
    for (const PendingAllocations::Record &r : counting) {
        long long id = recordAllocationOnPath(countingSteps.data() + step, r.depth, r.size, r.type, r.classData, r.timeMs);
        step += r.depth;
        // The count of collections first: one that ends after the look
        // below has the object checked again after it.
        unsigned now = held.collectionCount();
        // A collection since the object was made may have freed it.
        bool live = r.collections == now || !env->IsSameObject(r.ref, nullptr);
        if (id != 0 && live && held.holdRef(r.ref, id, now))
            continue;
        if (id != 0 && live) {
            // No memory for the queue: the VM's tag takes over where it can.
            jobject object = env->NewLocalRef(r.ref);
            if (object != nullptr) {
                LiveHeapProfilingHelper::tagRecordedObject(object, id);
                env->DeleteLocalRef(object);
            } else {
                queueObjectFree(id);
            }
        } else if (id != 0) {
            queueObjectFree(id);
        }
        env->DeleteWeakGlobalRef(r.ref);
    }
    session->exitMonitor(IM_HEAP, false);
}

void LiveHeapSession::updateTotalHeapData()
{
    LiveProfiling &edge = LiveProfiling::instance();
    JNIEnv *env = edge.getJNIEnv();
    if (env != nullptr) {
        edge.getClassHelper()->tagUntaggedClasses(session, env);
        edge.getClassHelper()->registerUnlinkedClassesWithObjects(session, env);
    }
    SessionLock lock(session, IM_CLASS | IM_HEAP);
    resetHeapItemClasses(SET_TOTAL);
    TotalHeapCount count{this, edge.getClassHelper()};
    iterateHeap(0, countHeapObject, &count);
}

bool LiveHeapSession::matches(const Selection &selection, long long id, const HeapAllocItem *item) const
{
    int type = HeapItemIds::isArrayId(id) ? ClassData::getArrayTypeFromClassData(item->classData) : 2;
    return matchesLiveOnly(*selection.types, *selection.classes, *selection.prefix, type, item->classData);
}

void LiveHeapSession::addLiveOnly(long long id, HeapAllocItem *item)
{
    long long size = HeapItemIds::isArrayId(id) ? HeapItemIds::getArraySize(id, item)
                                                : (item->classData != nullptr ? item->classData->getInstanceSize() : 0);
    updateAllocationTree(item->node, size, liveCopy, false, &pool);
}

jint JNICALL addLiveOnlyObject(jlong, jlong, jlong *tag, jint, void *userData)
{
    LiveHeapSession::Selection *selection = static_cast<LiveHeapSession::Selection *>(userData);
    HeapAllocItem *item = selection->heap->getIds().getAllocItem(*tag);
    if (item != nullptr && item->classData != nullptr && item->node != nullptr &&
        selection->heap->matches(*selection, *tag, item))
        selection->heap->addLiveOnly(*tag, item);
    return 0;
}

void LiveHeapSession::generateLiveOnlyAllocationTree(const std::vector<int> &types, const std::vector<ClassData *> &classes,
                                                     const std::string &prefix)
{
    Selection selection{this, &types, &classes, &prefix};
    held.tagAll(LiveProfiling::instance().getJNIEnv());
    SessionLock lock(session, IM_CLASS | IM_HEAP);
    iterateHeap(JVMTI_HEAP_FILTER_UNTAGGED, addLiveOnlyObject, &selection);
}

// One live recorded object of a snapshot's live-only data.
struct LiveOnlyRecord {
    const void *node;
    const void *classData;
    int type;
    long long size;
};

jint JNICALL collectLiveOnlyObject(jlong, jlong, jlong *tag, jint, void *userData)
{
    auto *out = static_cast<std::pair<HeapProfilingSession *, std::vector<LiveOnlyRecord> *> *>(userData);
    HeapAllocItem *item = out->first->getIds().getAllocItem(*tag);
    if (item == nullptr || item->classData == nullptr || item->node == nullptr)
        return 0;
    bool array = HeapItemIds::isArrayId(*tag);
    long long size = array ? HeapItemIds::getArraySize(*tag, item) : item->classData->getInstanceSize();
    out->second->push_back({item->node, item->classData, array ? ClassData::getArrayTypeFromClassData(item->classData) : 2, size});
    return 0;
}

void LiveHeapSession::writeATLOData(DataWriter *writer)
{
    // Only sessions that build live-object trees from the heap keep them:
    // per tagged live object its allocation node, class, type and size.
    if (session->getAllocTreeRecordingType() != 1) {
        writer->writeByte(0);
        return;
    }
    writer->writeByte(1);
    std::vector<LiveOnlyRecord> records;
    held.tagAll(LiveProfiling::instance().getJNIEnv());
    {
        SessionLock lock(session, IM_HEAP);
        std::pair<HeapProfilingSession *, std::vector<LiveOnlyRecord> *> into(this, &records);
        iterateHeap(JVMTI_HEAP_FILTER_UNTAGGED, collectLiveOnlyObject, &into);
    }
    for (const LiveOnlyRecord &r : records) {
        writer->writeByte(1);
        writer->writeID(r.node);
        writer->writeID(r.classData);
        writer->writeU2(r.type);
        // The wire keeps 32 bits: larger arrays say the most it can.
        writer->writeU4(r.size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(r.size));
    }
    writer->writeByte(0);
}

// The Java side's switch of the allocation hooks: String.orvaneCallAgent
// (when the rewriting could add it) and InstrumentationCalleeSimple.recording.
void setJavaSwitch(JNIEnv *env, bool on)
{
    if (env == nullptr)
        return;
    struct Switch {
        const char *className;
        const char *field;
    } switches[] = {{"java/lang/String", "orvaneCallAgent"}, {"com/orvane/agent/InstrumentationCalleeSimple", "recording"}};
    for (const Switch &s : switches) {
        jclass klass = env->FindClass(s.className);
        if (klass == nullptr) {
            env->ExceptionClear();
            continue;
        }
        jfieldID field = env->GetStaticFieldID(klass, s.field, "Z");
        if (field == nullptr)
            env->ExceptionClear();
        else
            env->SetStaticBooleanField(klass, field, on ? JNI_TRUE : JNI_FALSE);
        env->DeleteLocalRef(klass);
    }
}

// Binds the allocation hooks' native before the hooks can call it. Left to
// the VM, the first call looks the native up, and for a class of the boot
// class path the lookup runs the JDK's Java code over the libraries its own
// loader loaded (once it loaded one, the network's for instance). That code
// allocates; every allocation calls the hook again, whose native is still
// unbound, and the lookups nest until the thread's stack overflows. Once
// bound, the binding holds for the life of the VM.
void bindAllocationHook(JNIEnv *env)
{
    static std::atomic<bool> bound(false);
    if (env == nullptr || bound.load())
        return;
    jclass hooks = env->FindClass("com/orvane/agent/InstrumentationCalleeSimple");
    if (hooks == nullptr) {
        env->ExceptionClear();
        return;
    }
    JNINativeMethod native = {const_cast<char *>("registerAllocation0"), const_cast<char *>("(Ljava/lang/Object;Ljava/lang/Class;I)V"),
                              reinterpret_cast<void *>(&Java_com_orvane_agent_InstrumentationCalleeSimple_registerAllocation0)};
    if (env->RegisterNatives(hooks, &native, 1) == 0) {
        bound.store(true);
    } else {
        env->ExceptionClear();
        MessageUtil::message("Could not bind the allocation hook's native: its first call looks it up.");
    }
    env->DeleteLocalRef(hooks);
}

void reportNotInitialized()
{
    LiveProfiling::instance().reportNoSession(NoSessionReport::ALLOC_CONTROLLER);
}


void JNICALL rewriteObjectClass(jvmtiEnv *jvmti, JNIEnv *, jclass redefined, jobject, const char *name, jobject, jint length,
                                const unsigned char *bytes, jint *newLength, unsigned char **newBytes)
{
    LiveHeapSession *heap = liveHeapSession();
    if (redefined == nullptr || name == nullptr || strcmp(name, "java/lang/Object") != 0 || heap == nullptr)
        return;
    // The bytecode library's pools are guarded by the class lock.
    SessionLock lock(heap->getProfilingSession(), IM_CLASS);
    std::vector<unsigned char> copy(bytes, bytes + length);
    Tessera::ClassFile *cf = Tessera::ClassFileReader::readFromByteArray(copy.data(), length, nullptr, true, true, nullptr);
    if (cf == nullptr || cf->hasError() || !ClassModifications::addObjectConstructor(cf, true)) {
        if (cf != nullptr)
            cf->freeInstance();
        MessageUtil::message("Allocations of plain objects cannot be recorded: java.lang.Object could not be rewritten.");
        return;
    }
    char *out = nullptr;
    int written = Tessera::ClassFileWriter::writeToByteArray(&out, cf);
    cf->freeInstance();
    unsigned char *vmBytes = nullptr;
    if (written > 0 && out != nullptr && jvmti->Allocate(written, &vmBytes) == JVMTI_ERROR_NONE) {
        memcpy(vmBytes, out, static_cast<size_t>(written));
        *newBytes = vmBytes;
        *newLength = written;
        heap->objectRewritten.store(true);
    }
    delete[] out;
}

// Rewrites java.lang.Object once, so that its constructor reports every object.
// Counts as done only when the VM took the rewritten class: a failure is
// reported and the next start of recording tries again.
void installObjectHook(JNIEnv *env)
{
    LiveHeapSession *heap = liveHeapSession();
    jvmtiEnv *objectHookEnv = heap->objectHookEnv;
    if (objectHookEnv == nullptr || env == nullptr)
        return;
    heap->objectHook.install([env, heap, objectHookEnv]() {
        jclass object = env->FindClass("java/lang/Object");
        if (object == nullptr) {
            env->ExceptionClear();
            return static_cast<int>(JVMTI_ERROR_INVALID_CLASS);
        }
        heap->objectRewritten.store(false);
        objectHookEnv->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
        jvmtiError error = objectHookEnv->RetransformClasses(1, &object);
        objectHookEnv->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
        env->DeleteLocalRef(object);
        if (error != JVMTI_ERROR_NONE)
            return static_cast<int>(error);
        return heap->objectRewritten.load() ? 0 : -1;
    });
}

} // namespace

void LiveHeapProfilingHelper::init(LiveProfilingSession *session)
{
    if (liveHeap() != nullptr)
        return;
    session->getEdge().setHeapSession(std::unique_ptr<HeapProfilingSession>(new LiveHeapSession(session, &session->getClassSession())));
    JavaVM *vm = session->getEdge().getVm();
    jvmtiEnv *env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void **>(&env), JVMTI_VERSION_1_1) != JNI_OK || env == nullptr)
        return;
    jvmtiCapabilities caps;
    memset(&caps, 0, sizeof caps);
    caps.can_retransform_classes = 1;
    jvmtiEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.ClassFileLoadHook = rewriteObjectClass;
    if (env->AddCapabilities(&caps) != JVMTI_ERROR_NONE || env->SetEventCallbacks(&callbacks, sizeof callbacks) != JVMTI_ERROR_NONE) {
        MessageUtil::message("Allocations of plain objects cannot be recorded: the VM refuses to rewrite java.lang.Object.");
        env->DisposeEnvironment();
        return;
    }
    liveHeapSession()->objectHookEnv = env;
}

HeapProfilingSession *LiveHeapProfilingHelper::getSession()
{
    return liveHeap();
}

long long LiveHeapProfilingHelper::getNewAllocItemId(ClassData *)
{
    long long id = unrecordedTagId.fetch_add(1);
    // The class registry is keyed by the low 32 bits: never hand out 0 there.
    if ((id & 0xFFFFFFFFLL) == 0)
        id = unrecordedTagId.fetch_add(1);
    return id;
}

long long LiveHeapProfilingHelper::recordObjectAlloc(JNIEnv *env, jobject object, long long size, int type, ClassData *classData)
{
    HeapProfilingSession *heap = liveHeap();
    if (heap == nullptr || !heap->isRecording() || object == nullptr || inAllocationHook)
        return 0;
    LiveThreadManager *thread = nullptr;
    if (!recordsObjectsOf(env, &thread))
        return 0;
    inAllocationHook = true;
    CallStackTree *node = nullptr;
    if (thread != nullptr)
        node = thread->getCurrentNode();
    size = newObjectSize(object, size, type, classData);
    int32_t time = allocationTime(heap);
    // Each object comes here once: a plain object from Object's constructor;
    // an array from the hook after an array instruction (which the VM never
    // reports itself) or from the VM's event, whose callers skip an array
    // that has a tag already (made by JNI, reported by the VM and then by
    // the interception, on this thread one after the other).
    long long id = heap->recordAllocation(node, size, type, classData, time);
    inAllocationHook = false;
    return id;
}

void LiveHeapProfilingHelper::tagRecordedObject(jobject object, long long id)
{
    // Tagged outside the data locks: the object cannot go while this thread
    // holds it, so no free event can ask for the id before it is set, and the
    // VM's free events need not wait for the tag.
    HeapProfilingSession *heap = liveHeap();
    if (id != 0 && heap != nullptr && LiveProfiling::instance().getJvmti()->SetTag(object, id) != JVMTI_ERROR_NONE)
        heap->handleObjectFree(id);
}

void LiveHeapProfilingHelper::handleObjectAlloc(JNIEnv *env, jobject object, long long size, int type, ClassData *classData)
{
    tagRecordedObject(object, recordObjectAlloc(env, object, size, type, classData));
}

void LiveHeapProfilingHelper::setAllocRecord(bool on, bool reset, JNIEnv *env)
{
    HeapProfilingSession *heap = liveHeap();
    if (heap == nullptr)
        return;
    LiveProfiling &edge = LiveProfiling::instance();
    if (on)
        heap->setAllocRecord(true, reset);
    // Recorded objects that go while recording is off still leave the live
    // set and give their ids back: the free events stay on once enabled.
    if (on)
        edge.getJvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr);
    // The hooks' objects are held untagged and checked after each collection
    // once the VM tells the end of each (staying on, as the free events).
    if (on && !liveHeapSession()->held.isEnabled() &&
        edge.getJvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, nullptr) == JVMTI_ERROR_NONE)
        liveHeapSession()->held.enable(edge.getJvmti());
    if (on)
        liveHeapSession()->held.noticeUntoldCollections(env);
    edge.getJvmti()->SetEventNotificationMode(on ? JVMTI_ENABLE : JVMTI_DISABLE, JVMTI_EVENT_VM_OBJECT_ALLOC, nullptr);
    if (on)
        bindAllocationHook(env);
    // The objects are recorded under the calls that made them: the hooks
    // follow the calls before the first object comes, and until the last.
    CpuProfilingSession *cpu = LiveCpuProfilingHelper::getSession();
    if (on && cpu != nullptr)
        cpu->setAllocCallTreeRecord(true);
    setJavaSwitch(env, on);
    if (on)
        installObjectHook(env);
    if (!on)
        heap->setAllocRecord(false, false);
    if (!on && cpu != nullptr)
        cpu->setAllocCallTreeRecord(false);
}

void LiveHeapProfilingHelper::handleCmdSetRecordAlloc(DataReader *reader, JNIEnv *env)
{
    bool on = reader->readByte(0) != 0;
    if (reader->getError())
        return;
    if (!CpuProfilingSession::readAllocTracking(LiveCpuProfilingHelper::getSession(), reader))
        return;
    setAllocRecord(on, true, env);
}

void JNICALL LiveHeapProfilingHelper::ovObjectFree(jvmtiEnv *, jlong tag)
{
    // Never wait for the data locks here. The VM posts these in batches
    // while other VM threads may wait for the batch to end in a state that
    // lets no safepoint begin (the VM's end does), or under its own lock of
    // the object tags, which a thread reading a tag under the data locks
    // waits for; a holder of the data locks may itself wait for a safepoint.
    // The free is only queued, under a lock of the queue's own.
    HeapProfilingSession *heap = liveHeap();
    if (heap != nullptr)
        heap->queueObjectFree(tag);
}

void JNICALL LiveHeapProfilingHelper::ovGarbageCollectionFinish(jvmtiEnv *)
{
    if (liveHeap() != nullptr)
        liveHeapSession()->held.collectionFinished();
}

void LiveHeapProfilingHelper::tagHeldObjects(JNIEnv *env)
{
    if (liveHeap() == nullptr)
        return;
    liveHeapSession()->countPending(env, true);
    liveHeapSession()->held.tagAll(env);
}

void JNICALL LiveHeapProfilingHelper::ovVMObjectAlloc(jvmtiEnv *jvmti, JNIEnv *env, jthread, jobject object, jclass klass,
                                                      jlong size)
{
    LiveProfilingSession *session = LiveProfiling::instance().getSession();
    if (liveHeap() == nullptr || !liveHeap()->isRecording() || session == nullptr || !session->isRecordingArrayAllocs())
        return;
    jlong tag = 0;
    if (jvmti->GetTag(object, &tag) != JVMTI_ERROR_NONE || tag != 0)
        return;
    ClassData *classData = LiveProfiling::instance().getClassHelper()->getJvmtiClassData(klass, env, false, true);
    int type = ClassData::getArrayTypeFromClassData(classData);
    if (type < 3 || type > 11)
        return;
    LiveHeapProfilingHelper::handleObjectAlloc(env, object, size, type, isPrimitiveArrayType(type) ? nullptr : classData);
}

namespace {

// The VM's JNI functions as they were before the interception.
jniNativeInterface *originalFunctions = nullptr;

// An array native code made through JNI: recorded as the VM's allocations are.
void recordJniArray(JNIEnv *env, jobject array)
{
    // Arrays the recording itself makes through JNI are not recorded.
    static thread_local bool recording = false;
    if (array == nullptr || liveHeap() == nullptr || !liveHeap()->isRecording() || inAllocationHook || recording)
        return;
    jclass klass = originalFunctions->GetObjectClass(env, array);
    if (klass == nullptr)
        return;
    recording = true;
    LiveHeapProfilingHelper::ovVMObjectAlloc(LiveProfiling::instance().getJvmti(), env, nullptr, array, klass, 0);
    recording = false;
    originalFunctions->DeleteLocalRef(env, klass);
}

template <typename Array, Array(JNICALL *JNINativeInterface_::*make)(JNIEnv *, jsize)>
Array JNICALL ovNewPrimitiveArray(JNIEnv *env, jsize length)
{
    Array array = (originalFunctions->*make)(env, length);
    recordJniArray(env, array);
    return array;
}

jobjectArray JNICALL ovNewObjectArray(JNIEnv *env, jsize length, jclass elementClass, jobject initial)
{
    jobjectArray array = originalFunctions->NewObjectArray(env, length, elementClass, initial);
    recordJniArray(env, array);
    return array;
}

} // namespace

void LiveHeapProfilingHelper::initJniInterception(jvmtiEnv *jvmti)
{
    if (originalFunctions != nullptr)
        return;
    jniNativeInterface *table = nullptr;
    if (jvmti->GetJNIFunctionTable(&originalFunctions) != JVMTI_ERROR_NONE || jvmti->GetJNIFunctionTable(&table) != JVMTI_ERROR_NONE) {
        MessageUtil::message("Could not intercept JNI allocations.");
        originalFunctions = nullptr;
        return;
    }
    using T = JNINativeInterface_;
    table->NewObjectArray = ovNewObjectArray;
    table->NewBooleanArray = ovNewPrimitiveArray<jbooleanArray, &T::NewBooleanArray>;
    table->NewByteArray = ovNewPrimitiveArray<jbyteArray, &T::NewByteArray>;
    table->NewCharArray = ovNewPrimitiveArray<jcharArray, &T::NewCharArray>;
    table->NewShortArray = ovNewPrimitiveArray<jshortArray, &T::NewShortArray>;
    table->NewIntArray = ovNewPrimitiveArray<jintArray, &T::NewIntArray>;
    table->NewLongArray = ovNewPrimitiveArray<jlongArray, &T::NewLongArray>;
    table->NewFloatArray = ovNewPrimitiveArray<jfloatArray, &T::NewFloatArray>;
    table->NewDoubleArray = ovNewPrimitiveArray<jdoubleArray, &T::NewDoubleArray>;
    if (jvmti->SetJNIFunctionTable(table) != JVMTI_ERROR_NONE)
        MessageUtil::message("Could not intercept JNI allocations.");
    jvmti->Deallocate(reinterpret_cast<unsigned char *>(table));
}

namespace {

// Adds a new object of the hooks (of type `type`, `classData` null for a
// primitive array) to the objects waiting to be counted; false when it must
// be recorded at once instead (no held objects, no memory). True also when
// it is not recorded at all.
bool queueHookedObject(JNIEnv *env, LiveHeapSession *heap, jobject object, int type, ClassData *classData)
{
    if (!heap->held.isEnabled())
        return false;
    if (!heap->isRecording() || object == nullptr)
        return true;
    LiveThreadManager *thread = nullptr;
    if (!recordsObjectsOf(env, &thread))
        return true;
    PendingAllocations::Record record{};
    record.classData = classData;
    record.type = type;
    record.size = newObjectSize(object, 0, type, classData);
    record.timeMs = allocationTime(heap);
    record.collections = heap->held.collectionCount();
    record.ref = env->NewWeakGlobalRef(object);
    if (record.ref == nullptr) {
        env->ExceptionClear();
        return false;
    }
    size_t waiting = 0;
    size_t steps = 0;
    if (!heap->pending.add(record, thread != nullptr ? thread->getCurrentNode() : nullptr, &waiting, &steps)) {
        env->DeleteWeakGlobalRef(record.ref);
        return false;
    }
    heap->noteNewAllocData();
    if (waiting >= LiveHeapSession::COUNT_AT)
        heap->countPending(env, waiting >= LiveHeapSession::WAIT_AT || steps >= LiveHeapSession::WAIT_AT_STEPS);
    return true;
}

} // namespace

// Hooks of instrumented allocations (java.lang.Object's constructor and the
// array allocations of instrumented methods).
extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_InstrumentationCalleeSimple_registerAllocation0(JNIEnv *env, jclass,
                                                                                                      jobject object,
                                                                                                      jclass klass,
                                                                                                      jint classHash)
{
    if (liveHeap() == nullptr || !liveHeap()->isRecording() || inAllocationHook || klass == nullptr)
        return;
    LiveProfilingSession *session = LiveProfiling::instance().getSession();
    if (session == nullptr)
        return;
    LiveClassProfilingHelper *registry = LiveProfiling::instance().getClassHelper();
    ClassData *classData = registry->findAllocatedClassData(klass, classHash, env);
    if (classData == nullptr) {
        // A class no allocation met before: the class lock comes first.
        inAllocationHook = true;
        classData = registry->addAllocatedClassData(klass, classHash, env);
        inAllocationHook = false;
    }
    LiveHeapSession *heap = liveHeapSession();
    int type = ClassData::getArrayTypeFromClassData(classData);
    if (isPrimitiveArrayType(type))
        classData = nullptr;
    bool skipped = type >= 3 && type <= 11 && !session->isRecordingArrayAllocs();
    if (!skipped && !queueHookedObject(env, heap, object, type, classData)) {
        long long id = LiveHeapProfilingHelper::recordObjectAlloc(env, object, 0, type, classData);
        // Held by a weak reference instead of the VM's tag, which keeps the
        // VM's table of tags out of each collection's cost.
        if (id != 0 && !heap->held.hold(env, object, id))
            LiveHeapProfilingHelper::tagRecordedObject(object, id);
    }
    heap->held.sweep(env, 256);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_ControllerImpl_startAllocRecording0(JNIEnv *env, jclass, jboolean reset)
{
    if (liveHeap() == nullptr) {
        reportNotInitialized();
        return;
    }
    LiveHeapProfilingHelper::setAllocRecord(true, reset != JNI_FALSE, env);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_ControllerImpl_stopAllocRecording0(JNIEnv *env, jclass)
{
    if (liveHeap() == nullptr) {
        reportNotInitialized();
        return;
    }
    LiveHeapProfilingHelper::setAllocRecord(false, false, env);
}
