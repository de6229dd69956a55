/*
 * Connects probe commands and probe views to the agent's Java side through JNI.
 * handleCmdProbeTupleData asks a Java handler to fill the probe file, then sends that file
 * followed by the call sites of the returned threads' trees and the method and class descriptions.
 * JavaPayloadHotspots and JavaAnnotationBytes implement the PayloadHotspots and AnnotationBytes
 * interfaces by calling Java methods. Each of their methods looks up its class and method anew and
 * clears any pending exception, so the calling thread carries on. Both objects live for the whole
 * process and are handed out by payloadHotspots() and annotationBytes(), while
 * configurationApplied tells the Java handler to update its switches.
 */
#include "LiveProbeCommands.h"

#include <cstdio>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "AnnotationBytes.h"
#include "CpuProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "JavaProbeCommands.h"
#include "LiveClassProfilingSession.h"
#include "LiveCpuProfilingHelper.h"
#include "LiveProfiling.h"
#include "MessageUtil.h"
#include "PayloadHotspots.h"
#include "ProbeData.h"

namespace {

// Internal slash-separated name, as FindClass wants it; it also appears in the missing-method
// message.
const char *const HOTSPOTS_CLASS = "com/orvane/agent/probe/PayloadHotspots";

} // namespace

// Reply layout: the probe name always comes first, then either a single 0 byte (nothing to send)
// or the copied probe file followed by the call sites and the descriptions.
void LiveProbeCommands::handleCmdProbeTupleData(JNIEnv *env, DataReader *reader, DataWriter *writer)
{
    // readString returns a new[] buffer or null; a null name becomes the empty string, and the
    // buffer is freed before any path can return.
    char *name = reader->readString(nullptr);
    std::string probe = name != nullptr ? name : "";
    delete[] name;
    writer->writeString(probe.c_str());
    CpuProfilingSession *cpu = LiveCpuProfilingHelper::getSession();
    ClassProfilingSession *classes = LiveProfiling::instance().getClassSession();
    // Any of these failures answers 0 right after the name. PushLocalFrame is tested last, so a
    // frame exists only when every other check passed, and only then is a PopLocalFrame owed.
    if (env == nullptr || reader->getError() || cpu == nullptr || classes == nullptr || env->PushLocalFrame(16) != 0) {
        writer->writeByte(0);
        return;
    }
    // An empty path means no probe file could be prepared; no Java method is looked up then,
    // result stays null, and the reply is 0.
    std::string path = JavaProbeCommands::prepareProbeFile();
    jclass handler = nullptr;
    jmethodID get = path.empty() ? nullptr
                                 : JavaProbeCommands::handlerMethod(env, &handler, "getTupleData",
                                                 "(Lcom/orvane/agent/probe/JavaCollector;Ljava/lang/String;[B)[Ljava/lang/Object;");
    jobjectArray result = nullptr;
    if (get != nullptr) {
        jstring jname = env->NewStringUTF(probe.c_str());
        jbyteArray file = JavaProbeCommands::byteArray(env, path.c_str(), path.size());
        if (jname != nullptr && file != nullptr)
            result = static_cast<jobjectArray>(env->CallStaticObjectMethod(handler, get, nullptr, jname, file));
        // Any exception from the lookups or the call is dropped here; what follows depends only on
        // result and on the file.
        env->ExceptionClear();
    }
    // Element 0 is an int[] of ids, kept as a set that filters the call sites; element 1 is a
    // long[] of thread handles. A null element, or an array with fewer than two elements, leaves
    // that collection empty.
    std::set<uint32_t> ids;
    std::vector<jlong> handles;
    if (result != nullptr && env->GetArrayLength(result) >= 2) {
        jintArray idArray = static_cast<jintArray>(env->GetObjectArrayElement(result, 0));
        jlongArray threadArray = static_cast<jlongArray>(env->GetObjectArrayElement(result, 1));
        if (idArray != nullptr) {
            // Negative ints become large unsigned ids through the cast to uint32_t.
            std::vector<jint> values(static_cast<size_t>(env->GetArrayLength(idArray)));
            env->GetIntArrayRegion(idArray, 0, static_cast<jsize>(values.size()), values.data());
            for (jint v : values)
                ids.insert(static_cast<uint32_t>(v));
        }
        if (threadArray != nullptr) {
            handles.resize(static_cast<size_t>(env->GetArrayLength(threadArray)));
            env->GetLongArrayRegion(threadArray, 0, static_cast<jsize>(handles.size()), handles.data());
        }
    }
    // Releases every local ref made above, including result. After this, result is only tested
    // against null and never used as a reference.
    env->PopLocalFrame(nullptr);
    struct stat st;
    // Answers 0 when the Java call gave nothing, or when the file cannot be stat'ed or has zero
    // size; an empty path also fails stat.
    if (result == nullptr || stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        writer->writeByte(0);
        return;
    }
    // On a failed copy, nothing more is written here.
    if (!JavaProbeCommands::copyProbeFile(path, writer))
        return;
    // The handles name live managers; trees of dead threads come back from their store.
    std::vector<const void *> threads;
    // Each jlong carries a pointer value; going through intptr_t keeps the conversion well-formed
    // whatever the pointer width.
    for (jlong h : handles)
        threads.push_back(reinterpret_cast<const void *>(static_cast<intptr_t>(h)));
    // writeCallSites gets the root trees and the id set while withThreadTrees holds the trees.
    cpu->withThreadTrees(threads, [&](const std::vector<const CallStackTree *> &roots) { ProbeData::writeCallSites(writer, roots, ids); });
    // The order of the method block and the class block is part of the reply layout.
    classes->writeMethodDescriptions(writer, true);
    classes->writeClassDescriptions(writer, true);
}

namespace {

// The Java side's probe hotspots (the singleton of
// com.orvane.agent.probe.PayloadHotspots), called on the command thread.
// View nodes cross as the ids of ProbeNodeIds.
class JavaPayloadHotspots : public PayloadHotspots {
public:
    // `all` goes as a jboolean; the collector argument is null, as in every collector-taking call
    // of this class.
    void reset(bool all) override
    {
        call("reset", "(Lcom/orvane/agent/probe/JavaCollector;Z)V", [all](JNIEnv *env, jobject self, jmethodID m) {
            env->CallVoidMethod(self, m, nullptr, all ? JNI_TRUE : JNI_FALSE);
        });
    }

    // The Java call is skipped when either the name string or the id array could not be made; the
    // node id is passed as a jlong.
    void addPayload(const std::string &probe, long long nodeId, const std::vector<long long> &ids) override
    {
        call("addPayload", "(Lcom/orvane/agent/probe/JavaCollector;Ljava/lang/String;J[J)V",
             [&](JNIEnv *env, jobject self, jmethodID m) {
                 jstring name = env->NewStringUTF(probe.c_str());
                 jlongArray array = longArray(env, ids);
                 if (name != nullptr && array != nullptr)
                     env->CallVoidMethod(self, m, nullptr, name, static_cast<jlong>(nodeId), array);
             });
    }

    // With `all` set, no thread array is built and null is passed in its place; otherwise the
    // listed threads are sent. Only a failed name string skips the call.
    void addUnrecorded(const std::string &probe, const std::vector<long long> &threads, bool all) override
    {
        call("addUnrecorded", "(Lcom/orvane/agent/probe/JavaCollector;Ljava/lang/String;[J)V",
             [&](JNIEnv *env, jobject self, jmethodID m) {
                 jstring name = env->NewStringUTF(probe.c_str());
                 jlongArray array = all ? nullptr : longArray(env, threads);
                 if (name != nullptr)
                     env->CallVoidMethod(self, m, nullptr, name, array);
             });
    }

    // bytes is resized and filled only on success; on a null result or a thrown call it is left
    // untouched and false is returned.
    bool getHotspotRootsBytes(int valueKind, std::vector<unsigned char> *bytes) override
    {
        bool got = false;
        call("getHotspotRootsBytes", "(I)[B", [&](JNIEnv *env, jobject self, jmethodID m) {
            jbyteArray array = static_cast<jbyteArray>(env->CallObjectMethod(self, m, static_cast<jint>(valueKind)));
            if (array == nullptr || env->ExceptionCheck())
                return;
            bytes->resize(static_cast<size_t>(env->GetArrayLength(array)));
            env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes->size()), reinterpret_cast<jbyte *>(bytes->data()));
            got = true;
        });
        return got;
    }

    // Fills nodes, times and counts in that order. A null element returns false early, and any
    // vectors filled before it keep their new contents.
    bool getHotspotOrigins(int hotspot, int valueKind, Origins *origins) override
    {
        bool got = false;
        call("getHotspotOrigins", "(II)[[J", [&](JNIEnv *env, jobject self, jmethodID m) {
            jobjectArray arrays =
                static_cast<jobjectArray>(env->CallObjectMethod(self, m, static_cast<jint>(hotspot), static_cast<jint>(valueKind)));
            // Three arrays: nodes, times, counts; anything else names no origins.
            if (arrays == nullptr || env->ExceptionCheck() || env->GetArrayLength(arrays) != 3)
                return;
            // Pointers let one indexed loop fill all three vectors.
            std::vector<long long> *targets[3] = {&origins->nodes, &origins->times, &origins->counts};
            for (jsize i = 0; i < 3; i++) {
                jlongArray a = static_cast<jlongArray>(env->GetObjectArrayElement(arrays, i));
                if (a == nullptr)
                    return;
                std::vector<jlong> values(static_cast<size_t>(env->GetArrayLength(a)));
                env->GetLongArrayRegion(a, 0, static_cast<jsize>(values.size()), values.data());
                // assign converts each jlong to long long and replaces any previous contents.
                targets[i]->assign(values.begin(), values.end());
            }
            got = true;
        });
        return got;
    }

private:
    // Returns a Java long[] copy of values, or null when the allocation fails; the exception
    // pending then is cleared by call after the body returns.
    static jlongArray longArray(JNIEnv *env, const std::vector<long long> &values)
    {
        jlongArray array = env->NewLongArray(static_cast<jsize>(values.size()));
        if (array == nullptr)
            return nullptr;
        // jlong and long long need not be the same type, so the values go through a jlong vector
        // before SetLongArrayRegion.
        std::vector<jlong> copy(values.begin(), values.end());
        env->SetLongArrayRegion(array, 0, static_cast<jsize>(copy.size()), copy.data());
        return array;
    }

    // Runs `body` with the singleton and the method inside a local frame; a
    // missing class or method says so once per call and does nothing.
    template <class Body>
    void call(const char *name, const char *signature, Body body)
    {
        // GetEnv succeeds only on a thread already attached to the VM; any other thread returns
        // here and nothing is called.
        JNIEnv *env = nullptr;
        JavaVM *vm = LiveProfiling::instance().getVm();
        if (vm == nullptr || vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK || env == nullptr)
            return;
        // The 16 slots hold the class, the singleton, the method's arguments and its result made
        // here and in body; PopLocalFrame below frees them all.
        if (env->PushLocalFrame(16) != 0) {
            env->ExceptionClear();
            return;
        }
        // The class, the accessor and the instance are looked up on every call; a failure at any
        // step leaves method null.
        jclass type = env->FindClass(HOTSPOTS_CLASS);
        jmethodID singleton =
            type != nullptr ? env->GetStaticMethodID(type, "getPayloadHotspots", "()Lcom/orvane/agent/probe/PayloadHotspots;") : nullptr;
        jobject self = singleton != nullptr ? env->CallStaticObjectMethod(type, singleton) : nullptr;
        jmethodID method = self != nullptr ? env->GetMethodID(type, name, signature) : nullptr;
        // Any failed step, a null singleton included, leads to this one message naming the method
        // and its signature.
        if (method == nullptr) {
            env->ExceptionClear();
            MessageUtil::message("%s.%s%s is missing", HOTSPOTS_CLASS, name, signature);
        } else {
            body(env, self, method);
            // Exceptions thrown inside body are cleared here, so a body needs no clearing of its
            // own.
            env->ExceptionClear();
        }
        env->PopLocalFrame(nullptr);
    }
};

// Never destroyed, as the bytes below: the command thread may still serve
// a view while the process exits.
JavaPayloadHotspots &javaPayloadHotspots = *new JavaPayloadHotspots();

// The Java side's bytes for the probe payloads behind a tree node's
// annotation ids (AnnotationHandler.getBytes), on the command thread.
class JavaAnnotationBytes : public AnnotationBytes {
public:
    // Sends the ids as a long[] to the handler's getBytes with a null collector. bytes is filled
    // and true returned only when a non-null array comes back without an exception; a failed
    // lookup or allocation returns false with bytes untouched.
    bool getBytes(const std::vector<long long> &ids, std::vector<unsigned char> *bytes) override
    {
        JNIEnv *env = nullptr;
        JavaVM *vm = LiveProfiling::instance().getVm();
        if (vm == nullptr || vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK || env == nullptr)
            return false;
        // The 8 slots cover the handler class, the id array and the result array, all freed by
        // PopLocalFrame.
        if (env->PushLocalFrame(8) != 0) {
            env->ExceptionClear();
            return false;
        }
        bool got = false;
        jclass handler = nullptr;
        jmethodID get = JavaProbeCommands::handlerMethod(env, &handler, "getBytes", "(Lcom/orvane/agent/probe/JavaCollector;[J)[B");
        jlongArray array = get != nullptr ? env->NewLongArray(static_cast<jsize>(ids.size())) : nullptr;
        if (array != nullptr) {
            std::vector<jlong> copy(ids.begin(), ids.end());
            env->SetLongArrayRegion(array, 0, static_cast<jsize>(copy.size()), copy.data());
            jbyteArray result = static_cast<jbyteArray>(env->CallStaticObjectMethod(handler, get, nullptr, array));
            if (result != nullptr && !env->ExceptionCheck()) {
                bytes->resize(static_cast<size_t>(env->GetArrayLength(result)));
                env->GetByteArrayRegion(result, 0, static_cast<jsize>(bytes->size()), reinterpret_cast<jbyte *>(bytes->data()));
                got = true;
            }
        }
        env->ExceptionClear();
        env->PopLocalFrame(nullptr);
        return got;
    }

    // There is no local frame here, so the handler class ref is released by DeleteLocalRef after
    // the call.
    void reset() override
    {
        JNIEnv *env = nullptr;
        JavaVM *vm = LiveProfiling::instance().getVm();
        if (vm == nullptr || vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK || env == nullptr)
            return;
        jclass handler = nullptr;
        jmethodID reset = JavaProbeCommands::handlerMethod(env, &handler, "reset", "()V");
        if (reset == nullptr)
            return;
        env->CallStaticVoidMethod(handler, reset);
        env->ExceptionClear();
        env->DeleteLocalRef(handler);
    }

    // AnnotationHandler.moveAnnotations(from, to, add), on the thread whose
    // run was merged.
    void moveAnnotations(const std::vector<std::pair<long long, long long>> &pairs, bool add) override
    {
        JNIEnv *env = nullptr;
        JavaVM *vm = LiveProfiling::instance().getVm();
        if (vm == nullptr || vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK || env == nullptr)
            return;
        if (env->PushLocalFrame(8) != 0) {
            env->ExceptionClear();
            return;
        }
        jclass handler = nullptr;
        jmethodID move = JavaProbeCommands::handlerMethod(env, &handler, "moveAnnotations", "([J[JZ)V");
        // Both arrays have one slot per pair, and index i of from and to holds pair i; an empty
        // list sends two empty arrays.
        jsize n = static_cast<jsize>(pairs.size());
        jlongArray from = move != nullptr ? env->NewLongArray(n) : nullptr;
        jlongArray to = from != nullptr ? env->NewLongArray(n) : nullptr;
        // to is non-null only when the method, from and to were all obtained.
        if (to != nullptr) {
            std::vector<jlong> first;
            std::vector<jlong> second;
            for (const std::pair<long long, long long> &p : pairs) {
                first.push_back(p.first);
                second.push_back(p.second);
            }
            env->SetLongArrayRegion(from, 0, n, first.data());
            env->SetLongArrayRegion(to, 0, n, second.data());
            env->CallStaticVoidMethod(handler, move, from, to, add ? JNI_TRUE : JNI_FALSE);
        }
        env->ExceptionClear();
        env->PopLocalFrame(nullptr);
    }

    // Agent.setTracking(id) for each id, then once with -1: the list is whole.
    void setTracking(const std::vector<int> &ids) override
    {
        JNIEnv *env = nullptr;
        LiveProfiling &edge = LiveProfiling::instance();
        if (edge.getVm() == nullptr || edge.getVm()->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK || env == nullptr)
            return;
        // The class is found by FindClass on each call, not taken from the cached agent class;
        // when the class or the method is missing, this is reported and nothing is sent.
        jclass agent = env->FindClass("com/orvane/agent/Agent");
        jmethodID set = agent != nullptr ? env->GetStaticMethodID(agent, "setTracking", "(I)V") : nullptr;
        if (set == nullptr) {
            env->ExceptionClear();
            MessageUtil::message("com/orvane/agent/Agent.setTracking(I)V is missing");
            if (agent != nullptr)
                env->DeleteLocalRef(agent);
            return;
        }
        // Each call's exception is cleared, so a failing id stops neither the remaining ids nor
        // the final -1.
        for (int id : ids) {
            env->CallStaticVoidMethod(agent, set, static_cast<jint>(id));
            env->ExceptionClear();
        }
        // The -1 terminator is sent even for an empty list.
        env->CallStaticVoidMethod(agent, set, static_cast<jint>(-1));
        env->ExceptionClear();
        env->DeleteLocalRef(agent);
    }
};

// Lives for the whole process, like javaPayloadHotspots.
JavaAnnotationBytes &javaAnnotationBytes = *new JavaAnnotationBytes();

} // namespace

// Does nothing without an environment or when the handler's updateSwitches cannot be found; an
// exception thrown by the call is cleared.
void LiveProbeCommands::configurationApplied(JNIEnv *env)
{
    if (env == nullptr)
        return;
    jclass handler = nullptr;
    jmethodID update = JavaProbeCommands::handlerMethod(env, &handler, "updateSwitches", "()V");
    if (update == nullptr)
        return;
    env->CallStaticVoidMethod(handler, update);
    env->ExceptionClear();
    env->DeleteLocalRef(handler);
}

// Both accessors return the same process-lifetime object on every call; callers must not delete
// it.
PayloadHotspots *LiveProbeCommands::payloadHotspots()
{
    return &javaPayloadHotspots;
}

AnnotationBytes *LiveProbeCommands::annotationBytes()
{
    return &javaAnnotationBytes;
}
