#ifndef AGENT_LIVEHEAPDUMP_H
#define AGENT_LIVEHEAPDUMP_H

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class DataReader;
class DataWriter;
class HeapDumpFile;
class HeapDumpObjectIds;
class HeapDumpSwap;
class LiveProfilingSession;

// Heap dumps of the live VM: a JVMTI reference walk from the roots written
// as "jhd" records into the dump file, and command 7 that takes and sends
// them. One dump at a time: one asked for during a dump (by the front end or
// the Java side) waits for it to end, then makes its own. The edge
// owns the one of the process; the dump file and the ids of the last dump
// live as long as it does.
class LiveHeapdump {
public:
    LiveHeapdump();
    ~LiveHeapdump();
    LiveHeapdump(const LiveHeapdump &) = delete;
    LiveHeapdump &operator=(const LiveHeapdump &) = delete;

    // Writes a new dump file; 0 on success, 1 on failure. The caller holds
    // the dump lock (handleCmdHeapDump, triggerDump).
    int doDump(LiveProfilingSession *session, bool option4, bool option6, bool primitiveValues, bool option5,
               JNIEnv *env);
    // The VM's own HPROF dump (only live objects with `liveOnly`) becomes
    // the dump file; 0 on success, 1 on failure (logged).
    int doHprofDump(LiveProfilingSession *session, bool liveOnly, bool flag, JNIEnv *env);
    // Command 7; a dump that runs (one the Java side asked for) is waited
    // for. Returns true when the reply reached the dump's bytes or path (the
    // caller then appends the descriptions and thread list); false when it
    // answered U4 0.
    bool handleCmdHeapDump(LiveProfilingSession *session, DataReader *reader, DataWriter *writer, JNIEnv *env);
    // A dump the Java side asks for: it waits for one that is running.
    void triggerDump(LiveProfilingSession *session, bool option4, bool option6, bool primitiveValues, bool option5,
                     JNIEnv *env);
    // The dump the snapshots copy (section 4); null before the first dump.
    // Any thread.
    HeapDumpFile *getDumpFile() const { return dumpFile.load(); }
    // The JVMTI tag of the object that the last dump wrote with `id`
    // (recorded objects keep their tag); false for an id no dump gave, or
    // once the dump's tags were released.
    bool tagOfDumpId(uint32_t id, jlong *tag);
    // Clears the tags the dumps gave the objects they numbered (kept so that
    // a front end can inspect the objects by their ids) and gives their
    // memory back; the ids of the last dump then name no object. Called when
    // the front end goes; any thread but a heap walk's. Waits (seconds at
    // most) for the VM to free the memory of the tags.
    void releaseObjectTags(LiveProfilingSession *session, JNIEnv *env);

private:
    // One walk into a new dump file: 0 when it was made or when objects were
    // left out for want of their class's record (`missing` then holds the
    // classes' tags and the file is dropped), 1 on failure.
    int walkHeap(LiveProfilingSession *session, bool option4, bool option6, bool primitiveValues, bool option5,
                 JNIEnv *env, std::vector<jlong> *missing);
    // The dump file, made on first use; it goes with the process.
    HeapDumpFile *dumpFileOf(LiveProfilingSession *session);
    void removeFiles();

    std::mutex dumpRunning;
    std::atomic<HeapDumpFile *> dumpFile;
    std::atomic<HeapDumpSwap *> swapFile;
    // The ids of the last dump, kept in the objects' tags (guarded by dumpRunning).
    std::unique_ptr<HeapDumpObjectIds> ids;
};

#endif
