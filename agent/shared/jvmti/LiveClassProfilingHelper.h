#ifndef AGENT_LIVECLASSPROFILINGHELPER_H
#define AGENT_LIVECLASSPROFILINGHELPER_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "PointerHashMap.h"

class AllocatedClasses;
class ClassData;
class ClassDecisionsAutoTune;
class DataWriter;
class LiveClassProfilingSession;
class LiveProfiling;
class MethodDesc;
class ProfilingSession;

// Fills the class registry from the running VM: a class object's JVMTI tag
// leads to its ClassData, a jmethodID to its MethodDesc. Runs on the VM's
// threads inside JVMTI callbacks and on the command thread. The edge makes
// one with the live session; the JVMTI callbacks and JNI natives reach it
// through the edge.
class LiveClassProfilingHelper {
public:
    // The registry of `session`, whose lists own the records, in the VM that
    // `edge` reaches; both outlive it.
    LiveClassProfilingHelper(LiveProfiling *edge, LiveClassProfilingSession *session);
    ~LiveClassProfilingHelper();
    LiveClassProfilingHelper(const LiveClassProfilingHelper &) = delete;
    LiveClassProfilingHelper &operator=(const LiveClassProfilingHelper &) = delete;

    LiveClassProfilingSession *getSession() const { return liveClassProfilingSession; }

    // The ClassData of a class object. A class without a tag is tagged and
    // registered when `create`, else null. With `withLoadInfo` the field
    // information is read. Null on a JVMTI failure.
    ClassData *getJvmtiClassData(jclass klass, JNIEnv *env, bool withLoadInfo, bool create);
    ClassData *getJvmtiClassData(long long tag);
    // The ClassData of the class of a new object, `classHash` being the
    // identity hash of the class object, which the allocation hooks pass:
    // found without asking the VM when an allocation met the class before,
    // else null. Any thread, with or without data locks.
    ClassData *findAllocatedClassData(jclass klass, jint classHash, JNIEnv *env);
    // The same for a class that findAllocatedClassData did not know: as
    // getJvmtiClassData(klass, env, false, true), and remembered. The caller
    // holds no data lock; takes the class and heap locks.
    ClassData *addAllocatedClassData(jclass klass, jint classHash, JNIEnv *env);
    // A new ClassData named by a JVM signature or a slash or dotted name.
    ClassData *getLoadedClassData(const char *signatureOrName, bool count);
    // The MethodDesc of a method id, made on first request when `env` is
    // given. Null when the VM cannot describe the method. Callers lock.
    MethodDesc *getMethodDesc(jmethodID method, JNIEnv *env, bool reportErrors);
    // The method of `klass` with that name and signature, else null.
    jmethodID findMethod(jclass klass, const char *name, const char *signature);
    // The native method of Thread that sleeps, with its name; null when none.
    jmethodID findNativeSleepMethod(jclass thread, const char **name);
    // The class of that dotted name, null when none was registered.
    ClassData *findClassData(const char *className);
    // The class by dotted name gets the component type (and goes out again).
    void registerComponentType(const char *className, int type);
    // The class gets a display name, unless unknown or named already.
    void registerDisplayName(const char *className, const char *displayName, int type);
    // The classes registered so far, outside and inside the filters. Any thread.
    void getTelemetryData(int *filtered, int *unfiltered);
    // Counts the classes registered so far again by the session's filters
    // (they changed). The caller holds the class lock.
    void recountClasses();
    // Auto-tunes the instrumentation once: the methods picked lose their
    // hooks in every later rewriting of their classes and wait for
    // Transformer.autoTune0 (which retransforms them) and for the front end.
    // False when it could not run (out of memory).
    bool autoTuneInstrumentation();
    // The names of the methods auto-tuning picked since the last call, for
    // Transformer.autoTune0; false (nothing taken) when out of memory.
    bool takeAutoTunedNames(std::vector<std::string> *names);
    // The methods auto-tuning picked that the front end has not heard of
    // (command 59): byte 1 and the method ID each, byte 0; none while another
    // thread holds or waits for the thread lock (they go with a later poll).
    void writeNewAutoTuneMethods(DataWriter *writer);
    // While allocations are recorded, the class's allocation node becomes the
    // call-tree node current on the calling (preparing) thread.
    void setClassAllocation(ClassData *classData, JNIEnv *env);
    // Tags and registers every class object that has no tag yet (classes
    // loaded before the agent could see them: after attaching, or before a
    // heap walk that must know every class). Takes the class lock and, while
    // tagging, the heap lock; runs on the command or attaching thread.
    void tagUntaggedClasses(ProfilingSession *session, JNIEnv *env);
    // Registers the classes tagged above without a record (not linked yet)
    // of which the heap holds objects (a class data sharing archive holds
    // such), so that a heap walk or count that follows describes every
    // object it meets. Each such class is looked for once: one that is not
    // linked gets no new objects. Makes one pass over the heap when there
    // are classes to look for; runs on the command thread.
    void registerUnlinkedClassesWithObjects(ProfilingSession *session, JNIEnv *env);
    // Registers the classes whose class objects carry `tags`, as any class
    // met; false when one of them is no class the VM still has.
    bool registerClassesWithTags(const std::vector<jlong> &tags, JNIEnv *env);

    // Readies the class rewriting once events are about to be enabled: the
    // instrumenter learns the sessions and the method-id table, the decisions
    // their switches, and a configuration read at start-up is applied.
    // `replaceNativeMethods`: the native-method prefix is in place.
    void initInstrumentation(bool attach, bool replaceNativeMethods);
    // The class rewriting (see ClassDecisions::doInstrumentation); the caller
    // holds the class lock.
    int doInstrumentation(JNIEnv *env, const unsigned char *bytes, int length, unsigned char **newBytes, int *newLength,
                          bool redefining, bool fromJava, bool instrumentFlag);
    // After attaching: retransforms the loaded classes that need the agent's
    // class-level changes. Runs on the attaching thread.
    void initAttach(JNIEnv *env);
    // Once the VM is live (agent loaded at start-up): the classes that need
    // class-level changes but loaded before the class-file hook saw them are
    // retransformed.
    void initStart(JNIEnv *env);
    // The JVMTI event callbacks are installed (the Java transformer then leaves
    // some classes to the ClassFileLoadHook).
    void markEventsEnabled();

    // JVMTI callbacks: each hands the event to the edge's registry.
    static void JNICALL ovClassFileLoadHook(jvmtiEnv *jvmti, JNIEnv *env, jclass classBeingRedefined, jobject loader,
                                            const char *name, jobject protectionDomain, jint length,
                                            const unsigned char *bytes, jint *newLength, unsigned char **newBytes);
    static void JNICALL ovClassPrepare(jvmtiEnv *jvmti, JNIEnv *env, jthread thread, jclass klass);
    static void JNICALL ovNativeMethodBind(jvmtiEnv *jvmti, JNIEnv *env, jthread thread, jmethodID method, void *address,
                                           void **newAddress);

    // Wraps Thread.sleep when the VM bound it before methods could be
    // identified. Called once the VM is live.
    void bindSleepWrapper(JNIEnv *env);
    // The VM's Thread.sleep implementation, once bound; null before.
    void *getSleepImplementation() const { return sleepImplementation.load(); }

private:
    // A native binding made while the VM could not describe methods yet.
    struct EarlyBinding {
        jmethodID method;
        void *address;
    };

    // The session that owns the records and the data locks.
    ProfilingSession *owner() const;
    void classFileLoaded(jvmtiEnv *jvmti, JNIEnv *env, jclass classBeingRedefined, jint length, const unsigned char *bytes,
                         jint *newLength, unsigned char **newBytes);
    void classPrepared(JNIEnv *env, jclass klass);
    void nativeMethodBound(jmethodID method, void *address, void **newAddress);
    void addClassLoadInformation(ClassData *classData, jclass klass, JNIEnv *env, long long tag);
    int interfaceFieldCount(jclass klass, JNIEnv *env, void *visited);

    LiveProfiling *edge;
    LiveClassProfilingSession *liveClassProfilingSession;
    // The class records by the low 32 bits of their class object's tag, the
    // method records by jmethodID, the classes by dotted name; guarded by the
    // class lock.
    PointerHashMap<ClassData, int> classIdToClassData;
    PointerHashMap<MethodDesc, void *> methodIdToMethodDesc;
    std::unordered_map<std::string, ClassData *> classNameToClassData;
    // Thread.sleep's native and Unsafe.park, once their classes are
    // registered, and the VM's implementations bound to them. The bind
    // events come on any thread.
    std::atomic<jmethodID> threadSleepMethodID;
    std::atomic<jmethodID> unsafeParkMethodID;
    std::atomic<void *> sleepImplementation;
    std::atomic<void *> parkImplementation;
    std::mutex earlyBindingsLock;
    std::vector<EarlyBinding> earlyBindings;
    // Classes registered outside and inside the filters, counted under the
    // class lock and read by the telemetry without it.
    std::atomic<int> numFilteredClasses;
    std::atomic<int> numUnfilteredClasses;
    // Methods picked by auto-tuning, handed to the Java side by autoTune0.
    std::unique_ptr<ClassDecisionsAutoTune> autoTune;
    // The classes of new objects by the identity hash of their class object.
    std::unique_ptr<AllocatedClasses> allocatedClasses;
    // Class objects tagged without a record and not looked for in the heap
    // yet; guarded by the class lock.
    std::vector<jlong> unlinkedClassTags;
};

#endif
