#ifndef AGENT_YOUNGOBJECTS_H
#define AGENT_YOUNGOBJECTS_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "BlockQueue.h"

class HeapProfilingSession;

// The recorded objects that no collection has met yet, each held by a JNI
// weak reference instead of its JVMTI tag. The VM takes the dead entries out
// of its tag table in one stretch, under a lock that lets no safepoint begin
// (and in JDK 17 rehashes the table so after every collection): a table that
// holds every new object holds off each safepoint, a collection included, for
// as long as that takes for millions of entries. Most objects die young.
// Here the first sweep after a collection finds the dead ones one by one,
// between calls into the VM where a safepoint may begin, and queues their
// frees; only the survivors get their tag, whose free event the VM posts.
// A collection may meet millions of them: each takes 16 bytes here, in
// blocks mapped for this queue alone (filled by the allocating threads,
// emptied by the sweeping ones).
class YoungObjects {
public:
    explicit YoungObjects(HeapProfilingSession *heap) : heap(heap) {}
    YoungObjects(const YoungObjects &) = delete;
    YoungObjects &operator=(const YoungObjects &) = delete;

    // From now on objects are held here (the VM tells the end of each
    // collection through collectionFinished), tagged in `jvmti`.
    void enable(jvmtiEnv *tagEnv);
    bool isEnabled() const { return jvmti.load() != nullptr; }
    // Holds the recorded object `id` until the sweep after the next
    // collection; false when it is not held (not enabled, no reference).
    bool hold(JNIEnv *env, jobject object, long long id);
    // The VM's end of a collection (at its safepoint: touches atomics only).
    void collectionFinished();
    // Whether objects held before the last collection wait for a sweep.
    bool hasSweepWork() const { return collected.load(std::memory_order_relaxed); }
    // Settles at most `limit` of the objects held before the last
    // collection: a dead one's free is queued, a live one is tagged.
    void sweep(JNIEnv *env, size_t limit);
    // Settles every object held, the young ones too (tagged): a heap walk
    // that reads the recorded objects' tags follows.
    void tagAll(JNIEnv *env);

private:
    struct Entry {
        jweak ref;
        int32_t id;           // item ids fit in 32 bits
        unsigned collections; // collections finished when it was held
    };

    // Moves at most `limit` entries to `out`: those held before the last
    // collection, or every one with `all`.
    void take(std::vector<Entry> *out, size_t limit, bool all);
    void settle(JNIEnv *env, const std::vector<Entry> &entries);

    HeapProfilingSession *heap;
    std::atomic<jvmtiEnv *> jvmti{nullptr};
    std::atomic<unsigned> collections{0};
    std::atomic<bool> collected{false};
    std::mutex lock; // guards `held`; nothing is called under it
    BlockQueue<Entry, 16384> held;
};

#endif
