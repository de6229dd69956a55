// The small services the agent's Java classes ask of the native library:
// time, port, paths, switches, the configuration, the snapshot id bytes, the
// debug file, the inclusive filters and the writers lent to the Java side.
#include <jni.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ClassProfilingSession.h"
#include "Counter.h"
#include "CpuProfilingSession.h"
#include "JavaWriterHandles.h"
#include "LiveClassProfilingSession.h"
#include "LiveProfiling.h"
#include "LiveProfilingSession.h"
#include "JavaNatives.h"
#include "MessageUtil.h"
#include "ProfilingSession.h"
#include "SessionLock.h"
#include "InternalMonitor.h"

namespace {

// The live session; null (reported once) without one.
LiveProfilingSession *liveSession()
{
    LiveProfilingSession *session = LiveProfiling::instance().getSession();
    if (session == nullptr)
        LiveProfiling::instance().reportNoSession(NoSessionReport::AGENT);
    return session;
}

} // namespace

extern "C" JNIEXPORT jlong JNICALL Java_com_orvane_agent_Agent_getCounter(JNIEnv *, jclass)
{
    // The counter's microseconds, passed to Java unchanged as a jlong.
    return static_cast<jlong>(Counter::getUsec());
}

extern "C" JNIEXPORT jint JNICALL Java_com_orvane_agent_Agent_getPort(JNIEnv *, jclass)
{
    LiveProfilingSession *session = liveSession();
    // Without a live session the port reads as 0.
    return session != nullptr ? static_cast<jint>(session->getOptions().port) : 0;
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_runnableSleep(JNIEnv *, jclass, jlong millis)
{
    JavaNatives::runnableSleep(millis);
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvane_agent_Agent_isJvmti11(JNIEnv *, jclass)
{
    // The session is checked first, so with no session the answer is false even when the flag is
    // set, and the missing session is reported.
    return liveSession() != nullptr && LiveProfiling::instance().isJvmti11() ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvane_agent_Agent_isOffline(JNIEnv *, jclass)
{
    return liveSession() != nullptr && LiveProfiling::instance().isOffline() ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvane_agent_Agent_hasConfig(JNIEnv *, jclass)
{
    return liveSession() != nullptr && LiveProfiling::instance().hasConfigAtStartup() ? JNI_TRUE : JNI_FALSE;
}

// Null without a script directory; else one byte (1: a temporary directory
// of the agent's own, 0: the session's directory) and the name's bytes.
extern "C" JNIEXPORT jbyteArray JNICALL Java_com_orvane_agent_Agent_getScriptDirName(JNIEnv *env, jclass)
{
    LiveProfilingSession *session = liveSession();
    if (session == nullptr)
        return nullptr;
    // An empty name means there is no script directory, and the caller gets null.
    const std::string dir = LiveProfiling::instance().getScriptDirName();
    if (dir.empty())
        return nullptr;
    // The directory counts as temporary when it differs from the one named in the session's
    // options; it is marked with a leading 1.
    bool temporary = dir != session->getOptions().scriptDirName();
    std::vector<jbyte> bytes;
    bytes.push_back(temporary ? 1 : 0);
    bytes.insert(bytes.end(), dir.begin(), dir.end());
    // If NewByteArray fails it returns null, so no bytes are copied and the caller gets null.
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    if (array != nullptr)
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), bytes.data());
    return array;
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_updateVmStartTime0(JNIEnv *, jclass)
{
    // Without a session the call does nothing apart from the report.
    if (LiveProfilingSession *session = liveSession())
        session->updateVmStartTime(Counter::getUsec(), true);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_writeData(JNIEnv *env, jclass, jlong handle,
                                                                        jbyteArray bytes, jint offset, jint length)
{
    // Bytes from Java are written only while a session exists; otherwise they are dropped.
    if (liveSession() != nullptr)
        JavaWriterHandles::writeFromJava(env, handle, bytes, offset, length);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_util_MessageUtil_debugOut0(JNIEnv *env, jclass, jstring text)
{
    JavaNatives::debugOut(env, text);
}

extern "C" JNIEXPORT jint JNICALL Java_com_orvane_agent_java_JavaAgentManager_getPid(JNIEnv *, jclass)
{
    // Returns 0 when a JVMTI environment is present and the process id otherwise.
    return LiveProfiling::instance().getJvmti() != nullptr ? 0 : static_cast<jint>(getpid());
}

// Stores the value in the array's first four bytes in host byte order; 4,
// or 0 when the array has fewer than four bytes.
extern "C" JNIEXPORT jint JNICALL Java_com_orvane_agent_probe_AnnotationHandler_getSnapshotId(JNIEnv *env, jclass,
                                                                                            jbyteArray bytes,
                                                                                            jint value)
{
    return JavaNatives::storeSnapshotId(env, bytes, value);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_ControllerImpl_setInclusiveFilter0(JNIEnv *env, jclass,
                                                                                          jobjectArray filters)
{
    // Nothing is set unless there is a session, a class session and a filter array.
    LiveClassProfilingSession *classes = LiveProfiling::instance().getClassSession();
    if (liveSession() == nullptr || classes == nullptr || filters == nullptr)
        return;
    // The Java strings are converted before the lock is taken, so the JNI reads happen outside it.
    std::vector<std::string> list = JavaNatives::strings(env, filters);
    // The filters are replaced under the session's class lock, and `true` marks them inclusive.
    SessionLock lock(classes->getProfilingSession(), IM_CLASS);
    classes->setFilters(list, true);
}

extern "C" JNIEXPORT jint JNICALL Java_com_orvane_agent_Agent_getConfig(JNIEnv *env, jclass, jobjectArray result)
{
    LiveProfilingSession *session = liveSession();
    // Without a session the result is 0 and the array is left untouched.
    return session != nullptr ? JavaNatives::storeConfig(env, session->getConfig(), result) : 0;
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_agentMainThreadStarted(JNIEnv *, jclass)
{
    // Only the first start of the agent's main thread, with a session present, goes on; later
    // calls do nothing.
    if (liveSession() == nullptr || !LiveProfiling::instance().firstAgentMainThreadStart())
        return;
    // The CPU session is told only when it exists.
    if (CpuProfilingSession *cpu = LiveProfiling::instance().getCpuSession())
        cpu->agentMainThreadStarted();
}
