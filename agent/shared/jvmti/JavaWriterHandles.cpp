/*
 * Lends DataWriters to Java code under numeric handles, so Java can write into a native writer it
 * holds only by number. One mutex guards the handle map and each whole write, so withdraw cannot
 * remove a writer while a write to it runs. A write to an unknown or withdrawn handle is dropped
 * with a message.
 */
#include "JavaWriterHandles.h"

#include <mutex>
#include <unordered_map>

#include "DataWriter.h"
#include "MessageUtil.h"

namespace {

std::mutex handlesLock;
// Never destroyed: a Java thread may still write while the process exits.
std::unordered_map<int64_t, DataWriter *> &lent = *new std::unordered_map<int64_t, DataWriter *>();
// Handles start at 1 and only grow: 0 is never lent and a withdrawn handle is never reused.
int64_t lastHandle = 0;

} // namespace

int64_t JavaWriterHandles::lend(DataWriter *writer)
{
    std::lock_guard<std::mutex> lock(handlesLock);
    lent[++lastHandle] = writer;
    return lastHandle;
}

void JavaWriterHandles::withdraw(int64_t handle)
{
    std::lock_guard<std::mutex> lock(handlesLock);
    lent.erase(handle);
}

// Writes and flushes while holding the lock; false when the handle is not lent.
bool JavaWriterHandles::write(int64_t handle, const void *bytes, int length)
{
    std::lock_guard<std::mutex> lock(handlesLock);
    auto found = lent.find(handle);
    if (found == lent.end())
        return false;
    found->second->writeBuffered(bytes, length);
    found->second->flush();
    return true;
}

void JavaWriterHandles::writeFromJava(JNIEnv *env, jlong handle, jbyteArray bytes, jint offset, jint length)
{
    // The range check is done in 64 bits so offset + length cannot overflow: offset 2000000000 and
    // length 2000000000 add up to 4000000000 and are refused instead of wrapping negative.
    if (bytes == nullptr || offset < 0 || length <= 0 || static_cast<jlong>(offset) + length > env->GetArrayLength(bytes))
        return;
    jbyte *elements = env->GetByteArrayElements(bytes, nullptr);
    if (elements == nullptr)
        return;
    if (!write(handle, elements + offset, length))
        MessageUtil::message("writeData: unknown writer handle %lld", static_cast<long long>(handle));
    // JNI_ABORT, because the elements were only read: nothing is copied back into the Java array.
    env->ReleaseByteArrayElements(bytes, elements, JNI_ABORT);
}
