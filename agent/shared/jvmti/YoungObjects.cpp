/*
 * Holds recorded objects by weak reference until a collection has passed, then settles them
 * outside the lock. hold appends entries stamped with the collection count, and collectionFinished
 * raises that count and the sweep flag. sweep and tagAll pull entries through take and resolve
 * each in settle: a reachable object gets its JVMTI tag, and a dead one has its free queued in the
 * heap session.
 */
#include "YoungObjects.h"

#include "HeapProfilingSession.h"

void YoungObjects::enable(jvmtiEnv *tagEnv)
{
    jvmti.store(tagEnv);
}

bool YoungObjects::hold(JNIEnv *env, jobject object, long long id)
{
    if (!isEnabled() || env == nullptr || object == nullptr)
        return false;
    jweak ref = env->NewWeakGlobalRef(object);
    if (ref == nullptr) {
        env->ExceptionClear();
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    // The stamp is read under the lock and the count only rises, so the queue holds entries oldest
    // first and take may stop at the first young one; when the push fails the weak reference is
    // deleted again and the object is not held.
    if (!held.push(Entry{ref, static_cast<int32_t>(id), collections.load()})) {
        env->DeleteWeakGlobalRef(ref);
        return false;
    }
    return true;
}

void YoungObjects::collectionFinished()
{
    // The count rises first; from then on every entry held before it counts as old for take.
    collections.fetch_add(1);
    collected.store(true);
}

void YoungObjects::take(std::vector<Entry> *out, size_t limit, bool all)
{
    unsigned now = collections.load();
    std::lock_guard<std::mutex> guard(lock);
    while (out->size() < limit && !held.empty() && (all || held.front().collections != now))
        held.takeFront(1, [out](const Entry &e) { out->push_back(e); });
    if (held.empty() || held.front().collections == now) {
        // Nothing older than the last collection is left; a collection that
        // ended meanwhile says so again.
        collected.store(false);
        // Rechecked after clearing, so a collection that finished during take still leaves sweep
        // work flagged.
        if (collections.load() != now)
            collected.store(true);
    }
}

void YoungObjects::settle(JNIEnv *env, const std::vector<Entry> &entries)
{
    jvmtiEnv *tagEnv = jvmti.load();
    for (const Entry &e : entries) {
        // A strong reference first: the object cannot go while it is tagged.
        jobject live = env->NewLocalRef(e.ref);
        // A dead object (no local reference) and a failed SetTag both end as a queued free under
        // the item id.
        if (live == nullptr || tagEnv->SetTag(live, e.id) != JVMTI_ERROR_NONE)
            heap->queueObjectFree(e.id);
        if (live != nullptr)
            env->DeleteLocalRef(live);
        env->DeleteWeakGlobalRef(e.ref);
    }
}

void YoungObjects::sweep(JNIEnv *env, size_t limit)
{
    if (env == nullptr || !hasSweepWork())
        return;
    // In slices, so that no thread holds many settled entries at once.
    std::vector<Entry> slice;
    while (limit > 0 && hasSweepWork()) {
        slice.clear();
        // Slices of at most 4096: a limit of 10000 settles 4096, 4096, then 1808 entries.
        take(&slice, limit < 4096 ? limit : 4096, false);
        if (slice.empty())
            return;
        limit -= slice.size();
        settle(env, slice);
    }
}

void YoungObjects::tagAll(JNIEnv *env)
{
    if (env == nullptr || !isEnabled())
        return;
    std::vector<Entry> slice;
    do {
        slice.clear();
        take(&slice, 4096, true);
        settle(env, slice);
    } while (!slice.empty());
}
