#include "HeldObjects.h"

#include "HeapDumpObjectIds.h"
#include "HeapProfilingSession.h"
#include "MessageUtil.h"

namespace {

// Entries checked per slice: no thread holds many taken entries at once.
const size_t SLICE = 4096;

std::atomic<bool> lossReported{false};

} // namespace

void HeldObjects::enable(jvmtiEnv *tagEnv)
{
    jvmti.store(tagEnv);
}

bool HeldObjects::hold(JNIEnv *env, jobject object, long long id)
{
    if (!isEnabled() || env == nullptr || object == nullptr)
        return false;
    jweak ref = env->NewWeakGlobalRef(object);
    if (ref == nullptr) {
        env->ExceptionClear();
        return false;
    }
    if (!holdRef(ref, id, collections.load())) {
        env->DeleteWeakGlobalRef(ref);
        return false;
    }
    return true;
}

bool HeldObjects::holdRef(jweak ref, long long id, unsigned checked)
{
    std::lock_guard<std::mutex> guard(lock);
    return held.push(Entry{ref, static_cast<int32_t>(id), checked});
}

void HeldObjects::collectionFinished()
{
    collections.fetch_add(1);
    collected.store(true);
}

void HeldObjects::noticeUntoldCollections(JNIEnv *env)
{
    if (env == nullptr || !isEnabled())
        return;
    // Taken while a thread makes the witness (once a collection): a check
    // made meanwhile would come before it.
    std::lock_guard<std::mutex> guard(witnessLock);
    bool gone = witness == nullptr || env->IsSameObject(witness, nullptr);
    if (!gone && witnessMadeAt == collections.load())
        return;
    bool untold = witness != nullptr && gone && witnessMadeAt == collections.load();
    // The new witness first: a collection that ends after the count below
    // takes it and is noticed at a later look.
    if (witness != nullptr)
        env->DeleteWeakGlobalRef(witness);
    witness = nullptr;
    jclass objectClass = env->FindClass("java/lang/Object");
    jobject object = objectClass != nullptr ? env->AllocObject(objectClass) : nullptr;
    if (object != nullptr)
        witness = env->NewWeakGlobalRef(object);
    if (env->ExceptionCheck())
        env->ExceptionClear();
    if (object != nullptr)
        env->DeleteLocalRef(object);
    if (objectClass != nullptr)
        env->DeleteLocalRef(objectClass);
    if (untold)
        collectionFinished();
    witnessMadeAt = collections.load();
}

void HeldObjects::take(std::vector<Entry> *out, size_t limit, bool all)
{
    unsigned now = collections.load();
    std::lock_guard<std::mutex> guard(lock);
    while (out->size() < limit && !held.empty() && (all || held.front().collections != now))
        held.takeFront(1, [out](const Entry &e) { out->push_back(e); });
    if (!all && (held.empty() || held.front().collections == now)) {
        // Nothing is left that the last collection may have freed; a
        // collection that ended meanwhile says so again.
        collected.store(false);
        if (collections.load() != now)
            collected.store(true);
    }
}

bool HeldObjects::tagObject(JNIEnv *env, const Entry &e, bool *live)
{
    // A strong reference first: the object cannot go while it is tagged.
    jobject object = env->NewLocalRef(e.ref);
    *live = object != nullptr;
    if (object == nullptr)
        return false;
    jvmtiEnv *tagEnv = jvmti.load();
    jlong tag = 0;
    bool tagged = false;
    // A monitor the agent named keeps its name; a past dump's number is not one.
    if (tagEnv->GetTag(object, &tag) == JVMTI_ERROR_NONE && (tag == 0 || HeapDumpObjectIds::isDumpTag(tag)))
        tagged = tagEnv->SetTag(object, e.id) == JVMTI_ERROR_NONE;
    env->DeleteLocalRef(object);
    return tagged;
}

void HeldObjects::check(JNIEnv *env, std::vector<Entry> *entries, bool tag)
{
    unsigned now = collections.load();
    size_t kept = 0;
    for (Entry e : *entries) {
        bool live = false;
        if (tag) {
            if (tagObject(env, e, &live)) {
                env->DeleteWeakGlobalRef(e.ref);
                continue;
            }
        } else {
            live = !env->IsSameObject(e.ref, nullptr);
        }
        if (!live) {
            heap->queueObjectFree(e.id);
            env->DeleteWeakGlobalRef(e.ref);
            continue;
        }
        e.collections = now;
        (*entries)[kept++] = e;
    }
    entries->resize(kept);
    size_t pushed = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        while (pushed < kept && held.push((*entries)[pushed]))
            pushed++;
    }
    // No memory for the queue: the VM's tag takes over where it can.
    for (size_t i = pushed; i < kept; i++) {
        bool live = false;
        if (!tagObject(env, (*entries)[i], &live) && live && !lossReported.exchange(true))
            MessageUtil::message("Out of memory: a recorded object stays counted as live.");
        else if (!live)
            heap->queueObjectFree((*entries)[i].id);
        env->DeleteWeakGlobalRef((*entries)[i].ref);
    }
}

void HeldObjects::pass(JNIEnv *env, size_t limit, bool tag)
{
    {
        // Each object at most once: what is checked goes back to the queue.
        std::lock_guard<std::mutex> guard(lock);
        if (limit > held.size())
            limit = held.size();
    }
    std::vector<Entry> slice;
    while (limit > 0 && (tag || hasSweepWork())) {
        slice.clear();
        take(&slice, limit < SLICE ? limit : SLICE, tag);
        if (slice.empty())
            return;
        limit -= slice.size();
        check(env, &slice, tag);
    }
}

void HeldObjects::sweep(JNIEnv *env, size_t limit)
{
    if (env == nullptr || !hasSweepWork())
        return;
    // The first sweep after a collection makes the witness anew before its
    // checks; the others go on without the witness's lock.
    if (witnessMadeAt.load() != collections.load())
        noticeUntoldCollections(env);
    pass(env, limit, false);
}

void HeldObjects::tagAll(JNIEnv *env)
{
    if (env != nullptr && isEnabled())
        pass(env, SIZE_MAX, true);
}
