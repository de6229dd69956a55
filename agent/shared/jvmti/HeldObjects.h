#ifndef AGENT_HELDOBJECTS_H
#define AGENT_HELDOBJECTS_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "BlockQueue.h"

class HeapProfilingSession;

// The recorded objects, each held by a JNI weak reference instead of its
// JVMTI tag for as long as it lives. After every collection each one is
// checked once (a little at a time by the recording threads, the rest by the
// next reader of the heap data or tick): a dead one's free is queued, a live
// one waits for the next collection.
// The VM's table of tags costs more than the checks: it takes the dead
// entries out in one stretch under a lock that lets no safepoint begin, and
// in JDK 17 the first thread that touches it after a collection walks the
// whole table to move the entries of the objects that moved. Each such walk
// grows with the recorded heap, and the tag of every surviving object came
// with a lookup in that table: a program that kept millions of recorded
// objects paid for all of them again after each collection. Here each held
// object costs 16 bytes in blocks mapped for this queue alone, and a check
// after each collection, between calls into the VM where a safepoint may begin.
// A heap walk that reads the recorded objects' tags has them tagged first
// (tagAll); their frees then come from the VM.
class HeldObjects {
public:
    explicit HeldObjects(HeapProfilingSession *heap) : heap(heap) {}
    HeldObjects(const HeldObjects &) = delete;
    HeldObjects &operator=(const HeldObjects &) = delete;

    // From now on objects are held here (the VM tells the end of each
    // collection through collectionFinished), tagged in `jvmti`.
    void enable(jvmtiEnv *tagEnv);
    bool isEnabled() const { return jvmti.load() != nullptr; }
    // Holds the recorded object `id` until it is found dead; false when it
    // is not held (not enabled, no reference, no memory).
    bool hold(JNIEnv *env, jobject object, long long id);
    // Holds the recorded object `id` by `ref`, a weak reference made for it,
    // as found live after `checked` collections had finished
    // (collectionCount); false when there is no memory (the reference stays
    // the caller's).
    bool holdRef(jweak ref, long long id, unsigned checked);
    // The collections finished so far.
    unsigned collectionCount() const { return collections.load(); }
    // The VM's end of a collection (at its safepoint: touches atomics only).
    void collectionFinished();
    // Notices a collection the VM did not tell of, as collectionFinished
    // would have (the serial and parallel collectors of JDK 17 make the full
    // collection of a class histogram or of a dump of the live heap without
    // the event). A witness, an object that nothing references and that any
    // collection takes, is held weakly; it is made anew before the first
    // check after each collection, so that one it sees go while the count
    // of collections stayed is one the VM did not tell of. Called by the
    // readers and ticks, and before each sweep.
    void noticeUntoldCollections(JNIEnv *env);
    // Whether objects not checked since the last collection wait.
    bool hasSweepWork() const { return collected.load(std::memory_order_relaxed); }
    // Checks at most `limit` of the objects not checked since the last
    // collection (each at most once): a dead one's free is queued.
    void sweep(JNIEnv *env, size_t limit);
    // Tags every object held with its id and lets it go (the dead ones'
    // frees are queued): a heap walk that reads the recorded objects' tags
    // follows. An object that already carries a tag of its own (a monitor
    // named by the agent) keeps it and stays held.
    void tagAll(JNIEnv *env);

private:
    struct Entry {
        jweak ref;
        int32_t id;           // item ids fit in 32 bits
        unsigned collections; // collections finished when it was last checked
    };

    // Moves at most `limit` entries to `out`: those not checked since the
    // last collection, or any with `all`.
    void take(std::vector<Entry> *out, size_t limit, bool all);
    // Checks `entries` (and tags the live ones with `tag`); those still held
    // go back to the queue.
    void check(JNIEnv *env, std::vector<Entry> *entries, bool tag);
    bool tagObject(JNIEnv *env, const Entry &e, bool *live);
    // Checks (with `tag`: tags) at most `limit` of the objects held when it
    // starts, in slices: with `tag` any of them, else those not checked since
    // the last collection.
    void pass(JNIEnv *env, size_t limit, bool tag);

    HeapProfilingSession *heap;
    std::atomic<jvmtiEnv *> jvmti{nullptr};
    std::atomic<unsigned> collections{0};
    std::atomic<bool> collected{false};
    std::mutex lock; // guards `held`; nothing is called under it
    std::mutex witnessLock; // guards the witness: one looks at a time
    jweak witness = nullptr;
    std::atomic<unsigned> witnessMadeAt{0}; // collections finished when it was made
    BlockQueue<Entry, 16384> held;
};

#endif
