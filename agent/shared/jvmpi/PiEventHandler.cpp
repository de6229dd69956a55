/*
 * Sets notifyEventC as the VM's event callback, then switches on each event of STARTUP_EVENTS in
 * turn. The callback passes every event it gets to the PiProfiling singleton's notifyEvent.
 */
#include "PiEventHandler.h"

#include "PiProfiling.h"

const jint PiEventHandler::STARTUP_EVENTS[14] = {
    JVMPI_EVENT_CLASS_LOAD_HOOK,
    JVMPI_EVENT_CLASS_LOAD,
    JVMPI_EVENT_CLASS_UNLOAD,
    JVMPI_EVENT_THREAD_END,
    JVMPI_EVENT_THREAD_START,
    JVMPI_EVENT_JVM_INIT_DONE,
    JVMPI_EVENT_JVM_SHUT_DOWN,
    JVMPI_EVENT_OBJECT_MOVE,
    JVMPI_EVENT_RAW_MONITOR_CONTENDED_ENTER,
    JVMPI_EVENT_RAW_MONITOR_CONTENDED_ENTERED,
    JVMPI_EVENT_MONITOR_CONTENDED_ENTER,
    JVMPI_EVENT_MONITOR_CONTENDED_ENTERED,
    JVMPI_EVENT_MONITOR_WAIT,
    JVMPI_EVENT_MONITOR_WAITED,
};

bool PiEventHandler::enableEvents(JNIEnv *, bool)
{
    // The callback is stored before any event is enabled, so an event sent as soon as its type is
    // switched on already has a handler.
    vm->NotifyEvent = notifyEventC;
    for (jint type : STARTUP_EVENTS)
        if (vm->EnableEvent(type, nullptr) != JVMPI_SUCCESS)
            return false;
    return true;
}

extern "C" void notifyEventC(JVMPI_Event *event)
{
    PiProfiling::instance().notifyEvent(event);
}
