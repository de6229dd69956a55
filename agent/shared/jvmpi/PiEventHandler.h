#ifndef AGENT_JVMPI_PIEVENTHANDLER_H
#define AGENT_JVMPI_PIEVENTHANDLER_H

#include "jvmpi.h"

// Installs the event callback and switches the VM's events on.
class PiEventHandler {
public:
    // The events enabled at start-up, in the order they are switched on.
    static const jint STARTUP_EVENTS[14];

    // `vm`: the profiler interface the callback goes into.
    explicit PiEventHandler(JVMPI_Interface *vm) : vm(vm) {}
    virtual ~PiEventHandler() = default;
    // Stores the callback and enables the start-up events, stopping at the
    // first the VM refuses; true when all were enabled.
    virtual bool enableEvents(JNIEnv *env, bool attach);

private:
    JVMPI_Interface *vm;
};

// The callback stored in the interface: hands every event to the edge's
// live session.
extern "C" void notifyEventC(JVMPI_Event *event);

#endif
