/*
 * Uses four Java objects as the monitors behind the agent's internal lock kinds (heap, class,
 * thread, dead threads), entering and leaving them through JNI on whichever thread calls. `take`
 * must succeed before `enter` and `exit` do anything; `objectOf` maps a lock kind to its slot.
 * Both calls do nothing when the slot is empty or the calling thread has no JNIEnv. A failed enter
 * is only logged, and a failed exit only has its pending exception cleared.
 */
#include "JavaObjectMonitors.h"

#include "InternalMonitor.h"
#include "MessageUtil.h"

namespace {

// Slot indexes into objects, in the order of the array given to take: element 0 is the heap
// monitor, 3 the dead-threads monitor.
const int HEAP_OBJECT = 0;
const int CLASS_OBJECT = 1;
const int THREAD_OBJECT = 2;
const int DEAD_THREADS_OBJECT = 3;

// Any lock kind other than the three named ones gets the heap monitor's text.
const char *enterErrorOf(int which)
{
    switch (which) {
    case IM_DEAD_THREADS:
        return "_deadThreadsMonitorObject enter error";
    case IM_THREAD:
        return "_threadMonitorObject enter error";
    case IM_CLASS:
        return "_classMonitorObject enter error";
    default:
        return "_heapMonitorObject enter error";
    }
}

} // namespace

// All or nothing. The array must hold exactly 4 elements, and each must be non-null and get a
// global reference. On any failure the references made so far are deleted, false is returned, and
// the monitors held before stay as they were.
bool JavaObjectMonitors::take(JNIEnv *env, jobjectArray monitors)
{
    if (monitors == nullptr || env->GetArrayLength(monitors) != 4)
        return false;
    jobject taken[4] = {};
    for (int i = 0; i < 4; i++) {
        jobject element = env->GetObjectArrayElement(monitors, i);
        if (element != nullptr) {
            taken[i] = env->NewGlobalRef(element);
            env->DeleteLocalRef(element);
        }
        // This covers both a null element and a NewGlobalRef that failed.
        if (taken[i] == nullptr) {
            for (int j = 0; j < i; j++)
                env->DeleteGlobalRef(taken[j]);
            return false;
        }
    }
    // Stored only once all four references exist, so objects never mixes old and new monitors.
    for (int i = 0; i < 4; i++)
        objects[i] = taken[i];
    return true;
}

jobject JavaObjectMonitors::objectOf(int which) const
{
    switch (which) {
    case IM_HEAP:
        return objects[HEAP_OBJECT];
    case IM_CLASS:
        return objects[CLASS_OBJECT];
    case IM_THREAD:
        return objects[THREAD_OBJECT];
    case IM_DEAD_THREADS:
        return objects[DEAD_THREADS_OBJECT];
    default:
        return nullptr;
    }
}

// GetEnv answers only for threads attached to the VM; a detached thread gets null here, and enter
// and exit then skip the monitor.
JNIEnv *JavaObjectMonitors::currentEnv() const
{
    void *env = nullptr;
    if (vm == nullptr || vm->GetEnv(&env, JNI_VERSION_1_4) != JNI_OK)
        return nullptr;
    return static_cast<JNIEnv *>(env);
}

void JavaObjectMonitors::enter(int which)
{
    jobject object = objectOf(which);
    JNIEnv *env = currentEnv();
    if (object == nullptr || env == nullptr)
        return;
    // A failed enter is reported but not retried; the caller goes on as if it held the lock.
    if (env->MonitorEnter(object) != JNI_OK)
        MessageUtil::message("%s", enterErrorOf(which));
}

void JavaObjectMonitors::exit(int which)
{
    jobject object = objectOf(which);
    JNIEnv *env = currentEnv();
    if (object == nullptr || env == nullptr)
        return;
    // No message on a failed exit; any pending exception is cleared so the caller's thread can
    // keep making JNI calls.
    if (env->MonitorExit(object) != JNI_OK && env->ExceptionCheck())
        env->ExceptionClear();
}
