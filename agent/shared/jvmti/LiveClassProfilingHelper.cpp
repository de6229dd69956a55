/*
 * Keeps the agent's registry of classes and methods. It maps the low 32 bits of a class object's
 * JVMTI tag to its ClassData, class names to ClassData, and jmethodIDs to MethodDesc. Records are
 * made lazily when a class is prepared, first allocated, or met in a heap walk; an untagged class
 * object first gets a new allocation id as its tag. Class bytes reach the class decisions for
 * rewriting from the class file load hook and from the Java transformer, and the native sleep of
 * Thread is rebound to a wrapper that counts sleeping as waiting. Where both are taken, the class
 * lock is entered before the heap lock and left after it.
 */
#include "LiveClassProfilingHelper.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "AnnotationInstrumentation.h"
#include "ClassData.h"
#include "DataWriter.h"
#include "HeapIteration.h"
#include "HeapDumpObjectIds.h"
#include "ClassDecisionsAutoTune.h"
#include "ClassDecisionsJvmti.h"
#include "CpuProfilingSession.h"
#include "Instrumenter.h"
#include "InternalMonitor.h"
#include "JavaNatives.h"
#include "JvmtiBuffer.h"
#include "LiveClassProfilingSession.h"
#include "LiveCpuProfilingHelper.h"
#include "LiveHeapProfilingHelper.h"
#include "LiveProfiling.h"
#include "LiveProfilingSession.h"
#include "LiveThreadManager.h"
#include "MessageUtil.h"
#include "MethodDesc.h"
#include "PointerHashSet.h"
#include "ProfilingSession.h"
#include "SessionConfig.h"
#include "SessionLock.h"

namespace {

// For this error addClassLoadInformation returns quietly, leaving the fields to a later call once
// the class is prepared.
const jvmtiError CLASS_NOT_PREPARED = JVMTI_ERROR_CLASS_NOT_PREPARED;
// The static bit of the JVM's access flags, tested in field modifiers.
const jint MODIFIER_STATIC = 8;

// A JNI local frame popped when the scope ends.
class LocalFrame {
public:
    // pushed records whether the push succeeded, so the destructor pops only a frame that exists;
    // after a failed push, local references made in the scope stay in the caller's frame.
    LocalFrame(JNIEnv *env, jint capacity) : env(env), pushed(env->PushLocalFrame(capacity) == 0) {}
    ~LocalFrame()
    {
        if (pushed)
            env->PopLocalFrame(nullptr);
    }
    LocalFrame(const LocalFrame &) = delete;
    LocalFrame &operator=(const LocalFrame &) = delete;

private:
    JNIEnv *env;
    bool pushed;
};

// The VM's native sleep of Thread (Thread.sleep or the private native under
// it), called by the agent's wrapper with the argument unchanged.
typedef void(JNICALL *SleepFunction)(JNIEnv *, jclass, jlong);

// A sleep counts as waiting time of the sleeping thread.
void JNICALL sleepWrapper(JNIEnv *env, jclass klass, jlong ms)
{
    // The VM's own implementation, taken by nativeMethodBound or bindSleepWrapper, is read on
    // every call and run between sleepEnter and sleepExit with the same arguments.
    LiveCpuProfilingHelper::sleepEnter(env);
    reinterpret_cast<SleepFunction>(LiveProfiling::instance().getClassHelper()->getSleepImplementation())(env, klass, ms);
    LiveCpuProfilingHelper::sleepExit(env);
}

} // namespace

// The classes of new objects by the identity hash of their class object. A
// hash only says where to look: the class object, held by a weak reference,
// says whether an entry is that class (classes can share a hash; the
// reference of an unloaded class is cleared, and a new class may get its
// hash). Open addressing, never more than half full. A lock of its own lets
// the allocation hooks look up at once, with no data lock; additions hold
// the class and heap locks too.
class AllocatedClasses {
public:
    // Linear probing from the hash's slot until an empty slot, which ends the search with null.
    // The loop ends because the table is never more than half full. Before the first add the table
    // is empty and nothing is found. A slot whose class was unloaded keeps its non-null weak
    // reference, so probing passes over it.
    ClassData *find(JNIEnv *env, jclass klass, jint hash) const
    {
        std::shared_lock<std::shared_mutex> reading(lock);
        if (slots.empty())
            return nullptr;
        for (size_t i = indexOf(hash);; i = (i + 1) & (slots.size() - 1)) {
            const Slot &slot = slots[i];
            if (slot.ref == nullptr)
                return nullptr;
            // The hash is compared first, so most probes make no JNI call.
            if (slot.hash == hash && env->IsSameObject(slot.ref, klass))
                return slot.classData;
        }
    }

    // Remembers the class; nothing when the VM or the memory refuses.
    void add(JNIEnv *env, jclass klass, jint hash, ClassData *classData)
    {
        // Exclusive, since grow moves slots and deletes weak references.
        std::unique_lock<std::shared_mutex> writing(lock);
        try {
            // Keeps the table at most half full. The first add finds 0 slots and grows to 1024.
            // With 1024 slots, 512 entries fit, and the 513th add ((512 + 1) * 2 = 1026 > 1024)
            // grows the table first.
            if ((used + 1) * 2 > slots.size())
                grow(env);
        } catch (const std::bad_alloc &) {
            // The new table is allocated before the swap, so a failed allocation leaves the old
            // slots intact; the class is only not remembered, and a later allocation of it misses
            // and tries again.
            return;
        }
        // Weak, so that the table does not keep a class from unloading.
        jweak ref = env->NewWeakGlobalRef(klass);
        if (ref == nullptr)
            return;
        insert(Slot{hash, ref, classData});
        used++;
    }

private:
    struct Slot {
        jint hash;
        jweak ref;
        ClassData *classData;
    };
    // The size must stay a power of two for indexOf's mask; grow keeps it so by doubling from this
    // value.
    static const size_t MIN_SLOTS = 1024;

    // Identity hashes are spread already: their low bits are the index.
    size_t indexOf(jint hash) const { return static_cast<uint32_t>(hash) & (slots.size() - 1); }

    // Callers make sure an empty slot exists; with none, this loop would not end.
    void insert(const Slot &slot)
    {
        for (size_t i = indexOf(slot.hash);; i = (i + 1) & (slots.size() - 1)) {
            if (slots[i].ref == nullptr) {
                slots[i] = slot;
                return;
            }
        }
    }

    // Twice the room for the classes still loaded; unloaded ones go.
    void grow(JNIEnv *env)
    {
        // A reference whose class was unloaded is the same object as null and does not count as
        // live.
        size_t live = 0;
        for (const Slot &slot : slots)
            live += slot.ref != nullptr && !env->IsSameObject(slot.ref, nullptr) ? 1 : 0;
        size_t size = MIN_SLOTS;
        // At least four times the live count plus one. With 600 live classes the target is 2404,
        // and 1024 doubles to 4096, so the new table starts under a quarter full.
        while (size < (live + 1) * 4)
            size *= 2;
        // After the swap, slots is the new empty table and old holds the entries to move.
        std::vector<Slot> old(size, Slot{0, nullptr, nullptr});
        old.swap(slots);
        used = 0;
        for (const Slot &slot : old) {
            if (slot.ref == nullptr)
                continue;
            if (env->IsSameObject(slot.ref, nullptr)) {
                // An entry of an unloaded class is dropped here and its weak reference released.
                env->DeleteWeakGlobalRef(slot.ref);
                continue;
            }
            // The hash is kept, but the slot may change since the mask is now wider.
            insert(slot);
            used++;
        }
    }

    mutable std::shared_mutex lock; // guards the slots
    std::vector<Slot> slots;
    // Counts every occupied slot, including ones whose class was unloaded since the last growth;
    // only grow removes those.
    size_t used = 0;
};
LiveClassProfilingHelper::LiveClassProfilingHelper(LiveProfiling *edge, LiveClassProfilingSession *session)
    : edge(edge), liveClassProfilingSession(session), classIdToClassData(50000, 0.75f), methodIdToMethodDesc(200000, 0.75f),
      threadSleepMethodID(nullptr), unsafeParkMethodID(nullptr), sleepImplementation(nullptr), parkImplementation(nullptr),
      numFilteredClasses(0), numUnfilteredClasses(0), autoTune(new ClassDecisionsAutoTune()),
      allocatedClasses(new AllocatedClasses())
{
}

LiveClassProfilingHelper::~LiveClassProfilingHelper() = default;

ProfilingSession *LiveClassProfilingHelper::owner() const
{
    return liveClassProfilingSession->getProfilingSession();
}

// Only the low 32 bits of the tag are the id: a tag of 0x100000007 looks up id 7.
ClassData *LiveClassProfilingHelper::getJvmtiClassData(long long tag)
{
    // A heap dump's tag numbers a class object the registry has not met:
    // its low bits are no class's id.
    if (HeapDumpObjectIds::isDumpTag(tag))
        return nullptr;
    return classIdToClassData.get(static_cast<int>(tag & 0xFFFFFFFFLL));
}

ClassData *LiveClassProfilingHelper::findAllocatedClassData(jclass klass, jint classHash, JNIEnv *env)
{
    // Lookup only, under the table's own shared lock; null for a null class or one never added.
    return klass != nullptr ? allocatedClasses->find(env, klass, classHash) : nullptr;
}

// Class lock, then heap lock, as elsewhere. Under the heap lock the table is searched again before
// adding, because add itself does not check for duplicates and two threads can both miss the first
// lookup.
ClassData *LiveClassProfilingHelper::addAllocatedClassData(jclass klass, jint classHash, JNIEnv *env)
{
    if (klass == nullptr || liveClassProfilingSession == nullptr)
        return nullptr;
    SessionLock lock(owner(), IM_CLASS);
    ClassData *classData = getJvmtiClassData(klass, env, false, true);
    // A class the VM could not name stands in as java.lang.Class: not kept.
    if (classData == nullptr || classData == liveClassProfilingSession->getJavaLangClassData())
        return classData;
    SessionLock heap(owner(), IM_HEAP);
    if (allocatedClasses->find(env, klass, classHash) == nullptr)
        allocatedClasses->add(env, klass, classHash, classData);
    return classData;
}

// Turns a JVM signature ("Ljava/util/List;") or an internal name into a dotted name
// ("java.util.List"). It makes a new ClassData on every call, without looking for an existing one,
// and registers it with the session and the name map. An array signature keeps its leading
// bracket: "[Ljava/lang/String;" becomes "[Ljava.lang.String".
ClassData *LiveClassProfilingHelper::getLoadedClassData(const char *signatureOrName, bool count)
{
    const char *start = signatureOrName[0] == 'L' ? signatureOrName + 1 : signatureOrName;
    std::string name;
    // Copying one character per source character up to ';' is what lets the index computed below
    // from start also index name.
    for (const char *p = start; *p != '\0' && *p != ';'; p++)
        name.push_back(*p == '/' ? '.' : *p);
    // A hidden class (a lambda's, for one) comes as "pkg/Outer$$Lambda.0x1f":
    // the dot before its suffix is no package separator. It keeps the name
    // the program sees, "pkg.Outer$$Lambda/0x1f", and so its package.
    if (signatureOrName[0] == 'L' || signatureOrName[0] == '[') {
        const char *end = start + strcspn(start, ";");
        const char *lastSlash = nullptr;
        for (const char *p = start; p < end; p++) {
            if (*p == '/')
                lastSlash = p;
        }
        const char *simple = lastSlash != nullptr ? lastSlash + 1 : start;
        // The dot is looked for only in the simple name after the last slash, so a dot in a
        // package part is left as it is.
        const char *suffixDot = static_cast<const char *>(memchr(simple, '.', static_cast<size_t>(end - simple)));
        if (suffixDot != nullptr)
            name[static_cast<size_t>(suffixDot - start)] = '/';
    }
    ClassData *classData = new ClassData(name.c_str(), liveClassProfilingSession);
    liveClassProfilingSession->addClassData(classData);
    // emplace leaves an existing entry of the same name in place, so findClassData keeps returning
    // the first record of a name.
    classNameToClassData.emplace(name, classData);
    // A component type the rewriting found before the class had a record.
    int componentType = 0;
    // Only when component detection is on in the current configuration.
    if (liveClassProfilingSession->getDecisions().getConfig()->componentDetection &&
        liveClassProfilingSession->getDecisions().takeAnnotatedComponentClass(name, &componentType)) {
        classData->setComponentType(componentType);
        Instrumenter::registerComponentType(name.c_str(), componentType);
    }
    // These running counts are what getTelemetryData reports; recountClasses replaces them.
    if (count) {
        if (liveClassProfilingSession->isFilteredClassName(name.c_str(), true))
            numFilteredClasses.fetch_add(1);
        else
            numUnfilteredClasses.fetch_add(1);
    }
    return classData;
}

// Finds the class's record through its tag. With create, an untagged class object (or one holding
// a heap dump's tag) is given a new tag and a record; with withLoadInfo, the record's fields are
// filled in. It returns the java.lang.Class record when the class has no signature to name it by,
// and null when the tag cannot be read or create is false and nothing is found.
ClassData *LiveClassProfilingHelper::getJvmtiClassData(jclass klass, JNIEnv *env, bool withLoadInfo, bool create)
{
    if (klass == nullptr)
        return nullptr;
    jvmtiEnv *jvmti = edge->getJvmti();
    ProfilingSession *session = owner();
    // Class lock, then heap lock, entered separately: the heap lock is left
    // before the class lock and every exit must match its own enter.
    session->enterMonitor(IM_CLASS);
    session->enterMonitor(IM_HEAP);
    jlong tag = 0;
    // A tag that cannot be read ends the call; the locks are left in reverse order.
    if (jvmti->GetTag(klass, &tag) != JVMTI_ERROR_NONE) {
        session->exitMonitor(IM_HEAP, false);
        session->exitMonitor(IM_CLASS, false);
        return nullptr;
    }
    // A heap dump's tag names the class object for that dump only (the
    // class loaded after the dump met it): the class gets a tag of its own.
    if (tag == 0 || HeapDumpObjectIds::isDumpTag(tag)) {
        if (!create) {
            session->exitMonitor(IM_HEAP, false);
            session->exitMonitor(IM_CLASS, false);
            return nullptr;
        }
        // A new allocation id, counted under java.lang.Class, becomes the tag. An id of 0 sets no
        // tag, and the lookup below then asks for id 0.
        tag = LiveHeapProfilingHelper::getNewAllocItemId(liveClassProfilingSession->getJavaLangClassData());
        if (tag != 0 && jvmti->SetTag(klass, tag) != JVMTI_ERROR_NONE)
            MessageUtil::message("could not set class tag");
    }
    // The heap lock covers only reading and setting the tag; the class lock stays held for the
    // registry.
    session->exitMonitor(IM_HEAP, false);

    ClassData *classData = getJvmtiClassData(tag);
    if (classData != nullptr) {
        if (withLoadInfo) {
            // The frame bounds the local references that the superclass and interface walks
            // create.
            LocalFrame frame(env, 32);
            addClassLoadInformation(classData, klass, env, tag);
        }
        session->exitMonitor(IM_CLASS, false);
        return classData;
    }
    if (!create) {
        session->exitMonitor(IM_CLASS, false);
        return nullptr;
    }
    JvmtiBuffer<char> signature;
    if (jvmti->GetClassSignature(klass, signature.out(), nullptr) != JVMTI_ERROR_NONE || signature.get() == nullptr) {
        session->exitMonitor(IM_CLASS, false);
        // Nothing is registered for such a class; the next call for it asks for its signature
        // again.
        return liveClassProfilingSession->getJavaLangClassData();
    }
    classData = getLoadedClassData(signature.get(), true);
    // The id is registered before the field walk, so lookups made during that walk find this class
    // as known.
    classIdToClassData.put(static_cast<int>(tag & 0xFFFFFFFFLL), classData);
    classData->setClassTag(tag);
    {
        LocalFrame frame(env, 32);
        if (withLoadInfo)
            addClassLoadInformation(classData, klass, env, tag);
    }
    const char *name = classData->getClassName();
    // The method IDs of the native sleep of Thread and of Unsafe.park are taken when those classes
    // get their records, so nativeMethodBound can recognise their bindings.
    if (strcmp(name, "java.lang.Thread") == 0)
        threadSleepMethodID = findNativeSleepMethod(klass, nullptr);
    else if (strcmp(name, "sun.misc.Unsafe") == 0)
        unsafeParkMethodID = findMethod(klass, "park", "(ZJ)V");
    session->exitMonitor(IM_CLASS, false);
    return classData;
}

// Counts the fields declared by every interface that the class or any superclass implements,
// including superinterfaces through recursion. visited makes an interface reached twice count
// once. An interface has no superclass here, so a recursive call walks only that interface's own
// interfaces. The local references from GetSuperclass are left to the caller's frame.
int LiveClassProfilingHelper::interfaceFieldCount(jclass klass, JNIEnv *env, void *visitedSet)
{
    PointerHashSet<ClassData> *visited = static_cast<PointerHashSet<ClassData> *>(visitedSet);
    jvmtiEnv *jvmti = edge->getJvmti();
    int total = 0;
    // Interfaces of the class and of each superclass; each interface counts once.
    jclass current = klass;
    while (current != nullptr) {
        jint count = 0;
        JvmtiBuffer<jclass> interfaces;
        if (jvmti->GetImplementedInterfaces(current, &count, interfaces.out()) == JVMTI_ERROR_NONE) {
            for (jint i = 0; i < count; i++) {
                ClassData *data = getJvmtiClassData(interfaces.get()[i], env, false, true);
                // Skipped when the interface has no record or was already counted.
                if (data == nullptr || !visited->add(data))
                    continue;
                jint fields = 0;
                JvmtiBuffer<jfieldID> ids;
                if (jvmti->GetClassFields(interfaces.get()[i], &fields, ids.out()) == JVMTI_ERROR_NONE)
                    total += fields;
                total += interfaceFieldCount(interfaces.get()[i], env, visitedSet);
            }
        }
        current = env->GetSuperclass(current);
    }
    return total;
}

// Numbers the fields of a class once. Interface fields come first, then the superclass chain's
// (its fieldIndexBase), then the class's own. For example, with 2 interface fields, a superclass
// fieldIndexBase of 5 and 3 own fields, the base is 7, the fields get 7, 8 and 9, and
// fieldIndexBase becomes 10.
void LiveClassProfilingHelper::addClassLoadInformation(ClassData *classData, jclass klass, JNIEnv *env, long long tag)
{
    // The tag is set on every call, even when the fields were done before.
    classData->setClassTag(tag);
    if (classData->hasFieldInformation())
        return;
    jvmtiEnv *jvmti = edge->getJvmti();
    jint count = 0;
    JvmtiBuffer<jfieldID> fields;
    jvmtiError error = jvmti->GetClassFields(klass, &count, fields.out());
    // Nothing is recorded, so a later call, for instance at class prepare, can still fill the
    // fields in.
    if (error == CLASS_NOT_PREPARED || error == JVMTI_ERROR_WRONG_PHASE)
        return;
    if (error != JVMTI_ERROR_NONE) {
        MessageUtil::message("could not get fields for %s %d", classData->getClassName(), static_cast<int>(error));
        return;
    }
    PointerHashSet<ClassData> visited(11, 0.75f);
    int base = interfaceFieldCount(klass, env, &visited);
    classData->interfaceFieldCount = base;
    jclass super = env->GetSuperclass(klass);
    if (super != nullptr) {
        ClassData *superData = getJvmtiClassData(super, env, false, true);
        // The class itself as superclass is not linked, so its base is not added twice.
        if (superData != nullptr && superData != classData) {
            classData->setSuperClassClassData(superData);
            base += superData->fieldIndexBase;
        }
    }
    for (jint i = 0; i < count; i++) {
        JvmtiBuffer<char> name;
        JvmtiBuffer<char> signature;
        jint modifiers = 0;
        // A VM that is ending answers nothing more: that is no fault of the class.
        error = jvmti->GetFieldName(klass, fields.get()[i], name.out(), signature.out(), nullptr);
        if (error != JVMTI_ERROR_NONE) {
            if (error != JVMTI_ERROR_WRONG_PHASE)
                MessageUtil::message("could not get field name for %s %d", classData->getClassName(), static_cast<int>(error));
            // The loop stops with the fields added so far, and fieldIndexBase below still counts
            // every field.
            break;
        }
        error = jvmti->GetFieldModifiers(klass, fields.get()[i], &modifiers);
        if (error != JVMTI_ERROR_NONE) {
            if (error != JVMTI_ERROR_WRONG_PHASE)
                MessageUtil::message("could not get field modifiers for %s %d", classData->getClassName(), static_cast<int>(error));
            break;
        }
        classData->addField((modifiers & MODIFIER_STATIC) != 0, name.get(), signature.get(), i + base,
                            reinterpret_cast<void *>(fields.get()[i]));
    }
    classData->fieldIndexBase = base + count;
    classData->calculateReferenceMappings();
}

// Cached by jmethodID. Without an env only the cache is asked. A new MethodDesc is made only when
// the declaring class, its record, and the method's name and signature can all be had.
MethodDesc *LiveClassProfilingHelper::getMethodDesc(jmethodID method, JNIEnv *env, bool reportErrors)
{
    if (method == nullptr)
        return nullptr;
    MethodDesc *found = methodIdToMethodDesc.get(reinterpret_cast<void *>(method));
    if (found != nullptr || env == nullptr)
        return found;
    jvmtiEnv *jvmti = edge->getJvmti();
    jclass declaring = nullptr;
    jvmtiError error = jvmti->GetMethodDeclaringClass(method, &declaring);
    if (error != JVMTI_ERROR_NONE) {
        if (reportErrors)
            MessageUtil::message("error: could not get declaring class (code %d)", static_cast<int>(error));
        return nullptr;
    }
    ClassData *classData = getJvmtiClassData(declaring, env, false, true);
    // The declaring class's local reference is freed at once, since this may run many times
    // outside any local frame.
    env->DeleteLocalRef(declaring);
    if (classData == nullptr)
        return nullptr;
    JvmtiBuffer<char> name;
    JvmtiBuffer<char> signature;
    error = jvmti->GetMethodName(method, name.out(), signature.out(), nullptr);
    if (error != JVMTI_ERROR_NONE) {
        if (reportErrors)
            MessageUtil::message("error: could not get method name (code %d)", static_cast<int>(error));
        return nullptr;
    }
    MethodDesc *methodDesc = new MethodDesc(classData, name.get(), -1, signature.get(), -1, liveClassProfilingSession,
                                            classData->getClassName());
    methodDesc->setMethodId(reinterpret_cast<void *>(method));
    liveClassProfilingSession->addMethodDesc(methodDesc);
    methodIdToMethodDesc.put(reinterpret_cast<void *>(method), methodDesc);
    return methodDesc;
}

// A linear scan over the class's methods that returns the first one with both this name and this
// signature, or null.
jmethodID LiveClassProfilingHelper::findMethod(jclass klass, const char *name, const char *signature)
{
    jvmtiEnv *jvmti = edge->getJvmti();
    jint count = 0;
    JvmtiBuffer<jmethodID> methods;
    if (jvmti->GetClassMethods(klass, &count, methods.out()) != JVMTI_ERROR_NONE)
        return nullptr;
    for (jint i = 0; i < count; i++) {
        JvmtiBuffer<char> methodName;
        JvmtiBuffer<char> methodSignature;
        if (jvmti->GetMethodName(methods.get()[i], methodName.out(), methodSignature.out(), nullptr) != JVMTI_ERROR_NONE)
            continue;
        if (strcmp(methodName.get(), name) == 0 && strcmp(methodSignature.get(), signature) == 0)
            return methods.get()[i];
    }
    return nullptr;
}

// The names are tried in order, and the first one that is found with signature (J)V and is native
// wins; its name is given back when name is not null.
jmethodID LiveClassProfilingHelper::findNativeSleepMethod(jclass thread, const char **name)
{
    // Older VMs make Thread.sleep(long) itself native; newer ones write it in
    // Java over a private native that takes the same long.
    static const char *const NAMES[] = {"sleep", "sleepNanos0", "sleep0"};
    for (const char *candidate : NAMES) {
        jmethodID method = findMethod(thread, candidate, "(J)V");
        jboolean isNative = JNI_FALSE;
        if (method != nullptr && edge->getJvmti()->IsMethodNative(method, &isNative) == JVMTI_ERROR_NONE && isNative) {
            if (name != nullptr)
                *name = candidate;
            return method;
        }
    }
    return nullptr;
}

// The key is the dotted name, as getLoadedClassData stores it; the lookup is under the class lock.
ClassData *LiveClassProfilingHelper::findClassData(const char *className)
{
    ProfilingSession *session = owner();
    session->enterMonitor(IM_CLASS);
    auto it = classNameToClassData.find(className);
    ClassData *found = it != classNameToClassData.end() ? it->second : nullptr;
    session->exitMonitor(IM_CLASS, false);
    return found;
}

// The instrumenter is told even when the class has no record yet.
void LiveClassProfilingHelper::registerComponentType(const char *className, int type)
{
    ProfilingSession *session = owner();
    session->enterMonitor(IM_CLASS);
    auto it = classNameToClassData.find(className);
    if (it != classNameToClassData.end())
        it->second->setComponentType(type);
    // The instrumenter's record of the class is described to the front end
    // too: it changes with the class.
    Instrumenter::registerComponentType(className, type);
    session->exitMonitor(IM_CLASS, false);
}

// Only a record's first display name takes: a record that already has one changes nothing, not
// even the instrumenter's copy. The displayed class's classMethodDesc, when that class has a
// record with one, is taken over as well.
void LiveClassProfilingHelper::registerDisplayName(const char *className, const char *displayName, int type)
{
    ProfilingSession *session = owner();
    session->enterMonitor(IM_CLASS);
    auto it = classNameToClassData.find(className);
    if (it != classNameToClassData.end() && it->second->getDisplayName() == nullptr) {
        ClassData *classData = it->second;
        classData->setDisplayName(displayName);
        classData->setComponentType(type);
        Instrumenter::registerComponentType(className, type);
        auto shown = classNameToClassData.find(displayName);
        MethodDesc *shownClassMethod = shown != classNameToClassData.end() ? shown->second->classMethodDesc : nullptr;
        if (shownClassMethod != nullptr)
            classData->displayClassMethodDesc = shownClassMethod;
        Instrumenter::registerDisplayName(className, displayName, shownClassMethod);
    }
    session->exitMonitor(IM_CLASS, false);
}

// Read from atomics with no lock, so they can trail a class being registered.
void LiveClassProfilingHelper::getTelemetryData(int *filtered, int *unfiltered)
{
    *filtered = numFilteredClasses.load();
    *unfiltered = numUnfilteredClasses.load();
}

// Recomputes both counts from every registered record under the session's current filters and
// replaces the running counts.
void LiveClassProfilingHelper::recountClasses()
{
    int filtered = 0;
    int unfiltered = 0;
    std::unique_ptr<PHMIterator<ClassData, int>> registered(classIdToClassData.getPHMIterator());
    while (registered->hasNext()) {
        ClassData *classData = registered->next();
        if (classData == nullptr)
            continue;
        if (liveClassProfilingSession->isFilteredClassName(classData->getClassName(), true))
            filtered++;
        else
            unfiltered++;
    }
    numFilteredClasses.store(filtered);
    numUnfilteredClasses.store(unfiltered);
}

// JVMTI callback: forwards to the helper, or ignores the event when there is none.
void JNICALL LiveClassProfilingHelper::ovClassPrepare(jvmtiEnv *, JNIEnv *env, jthread, jclass klass)
{
    if (LiveClassProfilingHelper *classes = LiveProfiling::instance().getClassHelper())
        classes->classPrepared(env, klass);
}

// A prepared class gets its record with field information, and its allocation node when
// allocations are recorded.
void LiveClassProfilingHelper::classPrepared(JNIEnv *env, jclass klass)
{
    ProfilingSession *session = owner();
    session->enterMonitor(IM_CLASS);
    setClassAllocation(getJvmtiClassData(klass, env, true, true), env);
    session->exitMonitor(IM_CLASS, false);
}

void JNICALL LiveClassProfilingHelper::ovNativeMethodBind(jvmtiEnv *, JNIEnv *, jthread, jmethodID method, void *address,
                                                           void **newAddress)
{
    if (LiveClassProfilingHelper *classes = LiveProfiling::instance().getClassHelper())
        classes->nativeMethodBound(method, address, newAddress);
}

// The wrapper's own binding, which RegisterNatives in bindSleepWrapper causes, is ignored, so the
// wrapper never becomes its own target.
void LiveClassProfilingHelper::nativeMethodBound(jmethodID method, void *address, void **newAddress)
{
    if (method == nullptr || address == reinterpret_cast<void *>(&sleepWrapper))
        return;
    jvmtiPhase phase = JVMTI_PHASE_LIVE;
    edge->getJvmti()->GetPhase(&phase);
    if (phase == JVMTI_PHASE_PRIMORDIAL) {
        // Nothing can be asked about the method yet: remember the binding
        // for bindSleepWrapper.
        std::lock_guard<std::mutex> guard(earlyBindingsLock);
        earlyBindings.push_back({method, address});
        return;
    }
    // Redirected only once getJvmtiClassData has set threadSleepMethodID; the VM then binds the
    // wrapper and the wrapper calls the saved address.
    if (method == threadSleepMethodID.load()) {
        sleepImplementation = address;
        *newAddress = reinterpret_cast<void *>(&sleepWrapper);
    } else if (method == unsafeParkMethodID.load()) {
        // No park wrapper yet: the VM's implementation stays bound.
        parkImplementation = address;
    }
}

// Java side: com.orvane.agent.Agent.registerComponentType(String, int) and
// registerDisplayName(String, String, int).
extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_registerComponentType(JNIEnv *env, jclass, jstring name, jint type)
{
    // Nothing happens without a helper or when the name cannot be turned into a string.
    std::string className;
    LiveClassProfilingHelper *classes = LiveProfiling::instance().getClassHelper();
    if (classes != nullptr && JavaNatives::utf(env, name, &className))
        classes->registerComponentType(className.c_str(), type);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_registerDisplayName(JNIEnv *env, jclass, jstring name, jstring display,
                                                                                 jint type)
{
    std::string className, displayName;
    LiveClassProfilingHelper *classes = LiveProfiling::instance().getClassHelper();
    if (classes != nullptr && JavaNatives::utf(env, name, &className) && JavaNatives::utf(env, display, &displayName))
        classes->registerDisplayName(className.c_str(), displayName.c_str(), type);
}

// Java side: com.orvane.agent.Agent.bindNatives0(), called by Agent.init on the
// thread that initialises the VM. Rebinding a platform native from a boot class
// keeps the VM from warning about it on the program's standard output.
extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_bindNatives0(JNIEnv *env, jclass)
{
    if (LiveClassProfilingHelper *classes = LiveProfiling::instance().getClassHelper())
        classes->bindSleepWrapper(env);
}

// Does nothing once a sleep implementation is known. It takes the address the VM bound during the
// primordial phase, the last one recorded for this method, and registers the wrapper in its place.
// With no recorded binding nothing changes.
void LiveClassProfilingHelper::bindSleepWrapper(JNIEnv *env)
{
    if (sleepImplementation.load() != nullptr)
        return;
    jclass thread = env->FindClass("java/lang/Thread");
    if (thread == nullptr) {
        env->ExceptionClear();
        return;
    }
    const char *sleepName = nullptr;
    jmethodID sleep = findNativeSleepMethod(thread, &sleepName);
    if (sleep == nullptr) {
        env->DeleteLocalRef(thread);
        return;
    }
    void *original = nullptr;
    {
        std::lock_guard<std::mutex> guard(earlyBindingsLock);
        for (const EarlyBinding &b : earlyBindings) {
            if (b.method == sleep)
                original = b.address;
        }
    }
    // The implementation is stored before RegisterNatives, so the wrapper has a target from its
    // first call.
    if (original != nullptr) {
        // Rebinding sends a bind event for the wrapper itself, which is left alone.
        sleepImplementation = original;
        threadSleepMethodID = sleep;
        JNINativeMethod wrapper = {const_cast<char *>(sleepName), const_cast<char *>("(J)V"), reinterpret_cast<void *>(&sleepWrapper)};
        if (env->RegisterNatives(thread, &wrapper, 1) != 0) {
            env->ExceptionClear();
            MessageUtil::message("could not wrap Thread.sleep");
        }
    }
    env->DeleteLocalRef(thread);
}

// Sets up the instrumenter and the decision switches under the class lock. A configuration read at
// start-up is then applied after the lock is left. It does nothing without a live session.
void LiveClassProfilingHelper::initInstrumentation(bool attach, bool replaceNativeMethods)
{
    LiveProfilingSession *session = edge->getSession();
    if (session == nullptr)
        return;
    session->enterMonitor(IM_CLASS);
    CpuProfilingSession *cpu = edge->getCpuSession();
    Instrumenter::initialize(liveClassProfilingSession, session, cpu != nullptr ? &cpu->getMethodHandles() : nullptr);
    Instrumenter::setReplaceNativeMethods(replaceNativeMethods);
    const AgentOptions &options = session->getOptions();
    AnnotationInstrumentation::Environment probeEnvironment;
    probeEnvironment.attached = attach;
    probeEnvironment.ibmVm = edge->isIbmVm();
    probeEnvironment.recordThreadNameChanges = options.recordThreadNameChanges;
    AnnotationInstrumentation::setEnvironment(probeEnvironment);
    ClassDecisions &decisions = liveClassProfilingSession->getDecisions();
    ClassDecisions::Switches &switches = decisions.getSwitches();
    switches.attach = attach;
    // Class sharing counts only on attach, and only when the VM's info property mentions it.
    switches.sharing = attach && edge->getProperty("java.vm.info").find("sharing") != std::string::npos;
    switches.instrumentJre = options.instrumentJre;
    switches.recordThreadNameChanges = options.recordThreadNameChanges;
    switches.jvmti11 = edge->isJvmti11();
    switches.replaceNativeMethods = replaceNativeMethods;
    switches.noArrayAllocs = options.noArrayAllocs;
    switches.arrayAllocations = session->isRecordingArrayAllocs();
    switches.hasJvmti = edge->getJvmti() != nullptr;
    switches.firstConfigUpdate = attach;
    switches.verboseInstrumentation = options.verboseInstrumentation;
    switches.saveInstrumentedClasses = options.saveInstrumentedClasses;
    switches.saveAllClasses = options.saveAllClasses;
    switches.offline = edge->isOffline();
    session->exitMonitor(IM_CLASS, false);
    // A configuration read from a file at start-up applies to the classes
    // that load from now on: its filters, and its trigger and exceptional
    // methods as probes.
    const SessionConfig *config = session->getConfig();
    // Only at start-up, not on attach, and only when a session configuration was read.
    if (!attach && config != nullptr && config->sessionRead)
        decisions.updateConfig(nullptr, config, nullptr, nullptr);
}

void LiveClassProfilingHelper::markEventsEnabled()
{
    liveClassProfilingSession->getDecisions().getSwitches().jvmtiEventsEnabled = true;
}

// The outputs are cleared first, so a class the decisions leave unchanged comes back with null and
// 0.
int LiveClassProfilingHelper::doInstrumentation(JNIEnv *env, const unsigned char *bytes, int length,
                                                unsigned char **newBytes, int *newLength, bool redefining,
                                                bool fromJava, bool instrumentFlag)
{
    *newBytes = nullptr;
    *newLength = 0;
    return liveClassProfilingSession->getDecisions().doInstrumentation(env, bytes, length, newBytes, newLength,
                                                                       redefining, fromJava, instrumentFlag);
}

void JNICALL LiveClassProfilingHelper::ovClassFileLoadHook(jvmtiEnv *jvmti, JNIEnv *env, jclass classBeingRedefined,
                                                           jobject, const char *, jobject, jint length,
                                                           const unsigned char *bytes, jint *newLength,
                                                           unsigned char **newBytes)
{
    LiveProfiling &edge = LiveProfiling::instance();
    LiveClassProfilingHelper *classes = edge.getClassHelper();
    // During shutdown, or with no helper, the class loads unchanged.
    if (classes == nullptr || edge.isShuttingDown())
        return;
    classes->classFileLoaded(jvmti, env, classBeingRedefined, length, bytes, newLength, newBytes);
}

// Rewrites under the class lock, then copies the result into JVMTI-allocated memory, since the VM
// takes new class bytes only from its own allocator. The result is released with delete[] either
// way.
void LiveClassProfilingHelper::classFileLoaded(jvmtiEnv *jvmti, JNIEnv *env, jclass classBeingRedefined, jint length,
                                               const unsigned char *bytes, jint *newLength, unsigned char **newBytes)
{
    ProfilingSession *session = owner();
    unsigned char *result = nullptr;
    int resultLength = 0;
    session->enterMonitor(IM_CLASS);
    doInstrumentation(env, bytes, length, &result, &resultLength, classBeingRedefined != nullptr, false, false);
    session->exitMonitor(IM_CLASS, false);
    if (result == nullptr)
        return;
    unsigned char *vmBytes = nullptr;
    jvmtiError error = jvmti->Allocate(resultLength, &vmBytes);
    // When the copy cannot be allocated, the class loads unchanged.
    if (error != JVMTI_ERROR_NONE || vmBytes == nullptr) {
        MessageUtil::message("ERROR: could not allocate %d bytes for a rewritten class (%d); it stays unchanged.",
                             resultLength, static_cast<int>(error));
    } else {
        memcpy(vmBytes, result, static_cast<size_t>(resultLength));
        *newBytes = vmBytes;
        *newLength = resultLength;
    }
    delete[] result;
}

void LiveClassProfilingHelper::initAttach(JNIEnv *env)
{
    if (edge->getJvmti() == nullptr || env == nullptr)
        return;
    // The adapter wraps the edge and this env for the length of the call.
    ClassDecisionsJvmti vm(edge, env);
    liveClassProfilingSession->getDecisions().initAttach(&vm);
}

void LiveClassProfilingHelper::initStart(JNIEnv *env)
{
    if (edge->getJvmti() == nullptr || env == nullptr)
        return;
    ClassDecisionsJvmti vm(edge, env);
    liveClassProfilingSession->getDecisions().initStart(&vm);
}

// Java side: com.orvane.agent.java.Transformer, the rewriting as a Java
// transformer sees it.
extern "C" JNIEXPORT jbyteArray JNICALL Java_com_orvane_agent_java_Transformer_transform0(
    JNIEnv *env, jclass, jstring, jobject classBeingRedefined, jbyteArray bytes, jboolean instrument, jintArray out)
{
    LiveClassProfilingHelper *classes = LiveProfiling::instance().getClassHelper();
    if (classes == nullptr)
        return nullptr;
    bool redefining = classBeingRedefined != nullptr;
    // The class lock is held only around the rewriting itself, inside the callback.
    return JavaNatives::transformClass(env, bytes, out,
                                       [&](const unsigned char *elements, int length, unsigned char **result, int *resultLength) {
                                           SessionLock lock(classes->getSession()->getProfilingSession(), IM_CLASS);
                                           return classes->doInstrumentation(env, elements, length, result, resultLength, redefining,
                                                                             true, instrument == JNI_TRUE);
                                       });
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvane_agent_java_Transformer_isAutoTune(JNIEnv *, jclass)
{
    LiveClassProfilingHelper *classes = LiveProfiling::instance().getClassHelper();
    if (classes == nullptr)
        return JNI_FALSE;
    LiveClassProfilingSession *classSession = classes->getSession();
    ProfilingSession *session = classSession->getProfilingSession();
    session->enterMonitor(IM_CLASS);
    // Read under the class lock, since configuration updates replace it.
    bool autoTuneOn = classSession->getDecisions().getConfig()->autoTuneInstrumentation;
    session->exitMonitor(IM_CLASS, false);
    return autoTuneOn ? JNI_TRUE : JNI_FALSE;
}

// Runs with the class lock held; the record gets the current thread's node only when allocations
// are recorded and the thread already has a manager.
void LiveClassProfilingHelper::setClassAllocation(ClassData *classData, JNIEnv *env)
{
    if (classData == nullptr || !owner()->isAllocRecording())
        return;
    // The caller holds the class lock: an existing thread manager only, none is made here.
    LiveThreadManager *thread = LiveCpuProfilingHelper::getCurrentThreadManager(env, false);
    if (thread != nullptr)
        classData->allocationNode = thread->getCurrentNode();
}

namespace {

// A class with any of these statuses gets a record now; others are kept as tags for
// registerUnlinkedClassesWithObjects.
const jint CLASS_STATUS_TO_REGISTER = JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE;

// The tags given in one walk over the class objects, with the class of
// java.lang.Class they are counted under.
struct ClassTagging {
    ClassData *javaLangClass;
    std::vector<jlong> tags;
};

// Gives each untagged class object a new allocation id as its tag and collects the tags.
jvmtiIterationControl JNICALL tagClassObject(jlong, jlong, jlong *tag, void *userData)
{
    ClassTagging *tagging = static_cast<ClassTagging *>(userData);
    *tag = LiveHeapProfilingHelper::getNewAllocItemId(tagging->javaLangClass);
    tagging->tags.push_back(*tag);
    return JVMTI_ITERATION_CONTINUE;
}

} // namespace

// Gives every untagged class object a tag and a record where possible. A VM flagged as IBM asks
// for the loaded classes and registers the untagged ones. Otherwise the untagged instances of
// java.lang.Class are tagged in one heap walk and then fetched by those tags. Verified, array and
// primitive classes are registered, and the tags of the rest go into unlinkedClassTags.
void LiveClassProfilingHelper::tagUntaggedClasses(ProfilingSession *session, JNIEnv *env)
{
    if (session == nullptr || env == nullptr)
        return;
    jvmtiEnv *jvmti = edge->getJvmti();
    // The recorder started from Java has no JVMTI: it tags no objects.
    if (jvmti == nullptr)
        return;
    if (edge->isIbmVm()) {
        // No heap iteration over class objects there: ask for the loaded classes.
        LocalFrame frame(env, 10000);
        jint count = 0;
        JvmtiBuffer<jclass> classes;
        if (jvmti->GetLoadedClasses(&count, classes.out()) != JVMTI_ERROR_NONE)
            return;
        for (jint i = 0; i < count; i++) {
            jlong tag = 0;
            if (jvmti->GetTag(classes.get()[i], &tag) == JVMTI_ERROR_NONE && tag == 0)
                getJvmtiClassData(classes.get()[i], env, false, true);
        }
        return;
    }
    LocalFrame frame(env, 512);
    session->enterMonitor(IM_CLASS);
    // The heap lock covers only the walk; making records afterwards takes it again inside
    // getJvmtiClassData.
    session->enterMonitor(IM_HEAP);
    ClassTagging tagging{liveClassProfilingSession->getJavaLangClassData(), {}};
    std::vector<jlong> &tags = tagging.tags;
    jclass classClass = env->FindClass("java/lang/Class");
    if (classClass == nullptr) {
        env->ExceptionClear();
        MessageUtil::message("cannot find java/lang/Class");
    } else if (jvmti->IterateOverInstancesOfClass(classClass, JVMTI_HEAP_OBJECT_UNTAGGED, tagClassObject, &tagging) !=
               JVMTI_ERROR_NONE) {
        MessageUtil::message("error iterating over heap");
    }
    session->exitMonitor(IM_HEAP, false);
    if (!tags.empty()) {
        jint found = 0;
        JvmtiBuffer<jobject> objects;
        JvmtiBuffer<jlong> objectTags;
        if (jvmti->GetObjectsWithTags(static_cast<jint>(tags.size()), tags.data(), &found, objects.out(),
                                      objectTags.out()) != JVMTI_ERROR_NONE) {
            MessageUtil::message("error getting classes");
            // When the objects cannot be fetched, the new tags stay set but none of them is
            // registered or remembered.
            found = 0;
        }
        for (jint i = 0; i < found; i++) {
            jclass klass = static_cast<jclass>(objects.get()[i]);
            jint status = 0;
            if (jvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE)
                MessageUtil::message("could not get class status");
            else if ((status & CLASS_STATUS_TO_REGISTER) != 0)
                getJvmtiClassData(klass, env, false, true);
            else
                unlinkedClassTags.push_back(objectTags.get()[i]);
            // Each class's local reference is freed as it is handled.
            env->DeleteLocalRef(klass);
        }
    }
    session->exitMonitor(IM_CLASS, false);
}

namespace {

// The classes looked for in one pass over the heap, and those met.
struct UnlinkedSearch {
    std::unordered_set<jlong> sought;
    std::vector<jlong> found;
    jlong lastClassTag = 0;
};

// Heap-walk callback. Only objects whose class is tagged are reported, and classTag is that
// class's tag. A sought tag that turns up moves from sought to found, and the walk aborts once
// nothing is left to seek.
jint JNICALL findUnlinkedClassObject(jlong classTag, jlong, jlong *, jint, void *userData)
{
    UnlinkedSearch *search = static_cast<UnlinkedSearch *>(userData);
    // Objects of one class often lie together: each class is looked up once a run.
    if (classTag != search->lastClassTag) {
        search->lastClassTag = classTag;
        if (search->sought.erase(classTag) != 0)
            search->found.push_back(classTag);
    }
    return search->sought.empty() ? JVMTI_VISIT_ABORT : 0;
}

} // namespace

// Of the remembered unlinked tags, those whose class has meanwhile got a record are dropped. The
// rest are looked for among the classes of live objects, and those found are registered. The list
// is cleared either way, so a class with no instances is not sought again.
void LiveClassProfilingHelper::registerUnlinkedClassesWithObjects(ProfilingSession *session, JNIEnv *env)
{
    jvmtiEnv *jvmti = edge->getJvmti();
    if (session == nullptr || env == nullptr || jvmti == nullptr)
        return;
    UnlinkedSearch search;
    session->enterMonitor(IM_CLASS);
    for (jlong tag : unlinkedClassTags)
        if (getJvmtiClassData(tag) == nullptr)
            search.sought.insert(tag);
    unlinkedClassTags.clear();
    session->exitMonitor(IM_CLASS, false);
    if (search.sought.empty())
        return;
    if (!iterateThroughHeap(jvmti, JVMTI_HEAP_FILTER_CLASS_UNTAGGED, findUnlinkedClassObject, &search)) {
        MessageUtil::message("error iterating over heap");
        return;
    }
    registerClassesWithTags(search.found, env);
}

// True only when every tag gives a registered record; an empty list is true at once. A tag whose
// object is gone makes found smaller, and the result false.
bool LiveClassProfilingHelper::registerClassesWithTags(const std::vector<jlong> &tags, JNIEnv *env)
{
    jvmtiEnv *jvmti = edge->getJvmti();
    if (tags.empty())
        return true;
    if (jvmti == nullptr || env == nullptr)
        return false;
    // Room for one local reference per fetched object plus a little more; all of them are popped
    // with the frame.
    LocalFrame frame(env, static_cast<jint>(tags.size()) + 16);
    jint found = 0;
    JvmtiBuffer<jobject> objects;
    if (jvmti->GetObjectsWithTags(static_cast<jint>(tags.size()), tags.data(), &found, objects.out(), nullptr) !=
        JVMTI_ERROR_NONE) {
        MessageUtil::message("error getting classes");
        return false;
    }
    jint registered = 0;
    for (jint i = 0; i < found; i++)
        if (getJvmtiClassData(static_cast<jclass>(objects.get()[i]), env, false, true) != nullptr)
            registered++;
    return registered == static_cast<jint>(tags.size());
}

namespace {

// Data locks of the session held for a scope.
class MonitorGuard {
public:
    // The locks are left on every way out of the scope, exceptions included.
    MonitorGuard(ProfilingSession *session, int bits) : session(session), bits(bits) { session->enterMonitor(bits); }
    ~MonitorGuard() { session->exitMonitor(bits, false); }
    MonitorGuard(const MonitorGuard &) = delete;
    MonitorGuard &operator=(const MonitorGuard &) = delete;

private:
    ProfilingSession *session;
    int bits;
};

} // namespace

// Copies the configuration under the class lock, then tunes on the copy without that lock. It
// returns true with nothing done when there is no configuration, and false when memory runs out.
bool LiveClassProfilingHelper::autoTuneInstrumentation()
{
    LiveClassProfilingSession *classSession = liveClassProfilingSession;
    ProfilingSession *session = classSession->getProfilingSession();
    try {
        std::unique_ptr<SessionConfig> config;
        {
            MonitorGuard lock(session, IM_CLASS);
            const SessionConfig *current = classSession->getDecisions().getConfig();
            if (current == nullptr)
                return true;
            config.reset(new SessionConfig(*current));
        }
        autoTune->autoTuneInstrumentation(edge->getCpuSession(), classSession, session, *config, false);
    } catch (const std::bad_alloc &) {
        MessageUtil::message("ERROR: out of memory while auto-tuning the instrumentation.");
        return false;
    }
    return true;
}

void LiveClassProfilingHelper::writeNewAutoTuneMethods(DataWriter *writer)
{
    // The state poll asks: it does not wait behind the thread lock (a
    // sampling pass, a thread's end); the methods go with a later poll.
    if (!owner()->tryEnterMonitor(IM_THREAD)) {
        // A 0 byte tells the poll that no methods come this time.
        writer->writeByte(0);
        return;
    }
    autoTune->writeNewAutoTuneMethods(writer);
    owner()->exitMonitor(IM_THREAD, false);
}

bool LiveClassProfilingHelper::takeAutoTunedNames(std::vector<std::string> *names)
{
    try {
        // All three locks are held while the picked names are taken.
        MonitorGuard lock(owner(), IM_CLASS | IM_THREAD | IM_DEAD_THREADS);
        *names = autoTune->takePicked();
    } catch (const std::bad_alloc &) {
        MessageUtil::message("ERROR: out of memory while auto-tuning the instrumentation.");
        return false;
    }
    return true;
}

// Null without a helper or when tuning or taking the names fails; otherwise the picked names as a
// Java string array.
extern "C" JNIEXPORT jobjectArray JNICALL Java_com_orvane_agent_java_Transformer_autoTune0(JNIEnv *env, jclass)
{
    LiveClassProfilingHelper *classes = LiveProfiling::instance().getClassHelper();
    std::vector<std::string> names;
    if (classes == nullptr || !classes->autoTuneInstrumentation() || !classes->takeAutoTunedNames(&names))
        return nullptr;
    return JavaNatives::stringArray(env, names);
}
