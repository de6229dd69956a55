#ifndef AGENT_HEAPITERATION_H
#define AGENT_HEAPITERATION_H

#include <jvmti.h>

#include <cstring>

// Calls `callback` with `data` for every object of the heap that `filter`
// (a JVMTI heap filter) lets through; false when the VM made no pass.
inline bool iterateThroughHeap(jvmtiEnv *jvmti, jint filter, jvmtiHeapIterationCallback callback, void *data)
{
    jvmtiHeapCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.heap_iteration_callback = callback;
    return jvmti->IterateThroughHeap(filter, nullptr, &callbacks, data) == JVMTI_ERROR_NONE;
}

#endif
