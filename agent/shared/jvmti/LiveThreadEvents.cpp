/*
 * Records which thread started each thread, and from where. registerThreadStart runs on the
 * creating thread and queues a global reference to the new Thread object, along with the creator's
 * thread manager and the path of its current call-tree node. onThreadStart runs for the new
 * thread, finds that record by object identity, copies creator and path into the thread's
 * description, and deletes the global reference. Both reach the pending list only under the
 * session lock with IM_THREAD. The other natives rename threads, set or reset an override thread
 * status, and register annotation methods.
 */
#include "LiveThreadEvents.h"

#include <string>
#include <vector>

#include "AnnotationInstrumentation.h"
#include "CpuProfilingSession.h"
#include "InternalMonitor.h"
#include "JavaNatives.h"
#include "LiveCpuProfilingHelper.h"
#include "LiveProfiling.h"
#include "LiveProfilingSession.h"
#include "LiveThreadManager.h"
#include "MessageUtil.h"
#include "ProfilingSession.h"
#include "SessionLock.h"
#include "ThreadStartRecords.h"

namespace {

// Null when there is no CPU session, and every caller here then does nothing.
ProfilingSession *profilingSession()
{
    CpuProfilingSession *cpu = LiveCpuProfilingHelper::getSession();
    return cpu != nullptr ? cpu->getProfilingSession() : nullptr;
}

} // namespace

// Returns without effect on any null argument; a thread whose start was never registered gets no
// creation info.
void LiveThreadEvents::onThreadStart(JNIEnv *env, jthread thread, LiveThreadManager *manager)
{
    ProfilingSession *session = profilingSession();
    if (session == nullptr || env == nullptr || thread == nullptr || manager == nullptr)
        return;
    ThreadStartRecords::Record record;
    bool found = false;
    {
        SessionLock lock(session, IM_THREAD);
        ThreadStartRecords *pending = LiveProfiling::instance().getPendingThreadStarts();
        // The stored global reference and the local `thread` are different references, so the
        // match has to be by IsSameObject, not by pointer.
        found = pending->take([env, thread](void *o) { return env->IsSameObject(thread, static_cast<jobject>(o)) == JNI_TRUE; },
                              &record);
        if (found)
            manager->ensureThreadDesc()->setCreationInfo(record.creator, record.path);
    }
    // The global reference is deleted only for a record that was taken, and after the lock is
    // released; record is the copy that take filled in.
    if (found)
        env->DeleteGlobalRef(static_cast<jobject>(record.threadObject));
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_registerThreadStart(JNIEnv *env, jclass, jobject thread)
{
    ProfilingSession *session = profilingSession();
    if (session == nullptr || thread == nullptr)
        return;
    // true lets a manager be made for the creating thread if it has none yet.
    LiveThreadManager *creator = LiveCpuProfilingHelper::getCurrentThreadManager(env, true);
    jobject global = env->NewGlobalRef(thread);
    if (creator == nullptr || global == nullptr)
        return;
    SessionLock lock(session, IM_THREAD);
    ThreadStartRecords *pending = LiveProfiling::instance().getPendingThreadStarts();
    // The path is taken from the creator's node at the moment of registration, so the new thread
    // shows where it was started, not where the creator is later.
    pending->add(ThreadStartRecords::Record{global, creator, ThreadDesc::pathOf(creator->getCurrentNode())});
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_setThreadName(JNIEnv *env, jclass, jobject thread, jstring name)
{
    CpuProfilingSession *cpu = LiveCpuProfilingHelper::getSession();
    if (cpu == nullptr || thread == nullptr || name == nullptr)
        return;
    // The name is converted before the lock is taken, so the lock is held only for the scan.
    std::string text;
    JavaNatives::utf(env, name, &text);
    SessionLock lock(cpu->getProfilingSession(), IM_THREAD);
    // Every manager whose thread handle is the same object gets the name; managers without a
    // handle are skipped.
    for (LiveThreadManager *t : cpu->getThreadManagers()) {
        if (t->threadHandle != nullptr && env->IsSameObject(thread, static_cast<jobject>(t->threadHandle)) == JNI_TRUE)
            t->setThreadName(text);
    }
}

// Passes the helper's lookup function, so JavaNatives can find the calling thread's manager
// itself.
extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_setOverrideThreadStatus(JNIEnv *env, jclass, jint status)
{
    JavaNatives::setOverrideThreadStatus(env, LiveCpuProfilingHelper::getSession(), LiveCpuProfilingHelper::getCurrentThreadManager, status);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_resetOverrideThreadStatus(JNIEnv *env, jclass)
{
    JavaNatives::resetOverrideThreadStatus(env, LiveCpuProfilingHelper::getSession(), LiveCpuProfilingHelper::getCurrentThreadManager);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_registerAnnotationMethods(JNIEnv *env, jclass, jobjectArray methods,
                                                                                      jintArray values, jintArray flags, jint id)
{
    ProfilingSession *session = LiveProfiling::instance().getSession();
    // Without a session this is treated as a wrong native library, and the VM is ended.
    if (session == nullptr) {
        JavaNatives::reportWrongLibrary();
        LiveProfiling::instance().endVm(VmEnd::WRONG_LIBRARY);
        return;
    }
    JavaNatives::ProbeMethods list;
    // When the arrays cannot be read, nothing is registered.
    if (!JavaNatives::readProbeMethods(env, methods, values, flags, id, &list))
        return;
    // Registration changes class instrumentation data and so takes the class lock (IM_CLASS), not
    // the thread lock.
    SessionLock lock(session, IM_CLASS);
    AnnotationInstrumentation::registerMethods(list.rows<AnnotationInstrumentation::Row>(), id);
}
