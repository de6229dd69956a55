// The Java controller API in piagent (com.orvane.api.agent.Controller
// through com.orvane.agent.ControllerImpl): the application switches the
// recordings itself. CPU recording switches the VM's method events with it,
// allocation recording its allocation and free events; the heap dump is
// the VM's own, converted as for command 7.
#include <jni.h>

#include "HeapViews.h"
#include "JavaNatives.h"
#include "LiveCpuProfilingSession.h"
#include "PiHeapdump.h"
#include "PiProfilingSession.h"
#include "PiNatives.h"

using PiNatives::cpuSession;
using PiNatives::liveSession;

// A jboolean is compared with JNI_FALSE, so any nonzero value from Java counts as true and asks
// the session to reset its data as recording starts. Without a live session the call does nothing.
PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_startCPURecording0(JNIEnv *, jclass, jboolean reset)
{
    if (PiProfilingSession *session = liveSession())
        session->setCpuRecording(true, reset != JNI_FALSE);
}

// Stopping never asks for a reset; without a live session nothing happens.
PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_stopCPURecording0(JNIEnv *, jclass)
{
    if (PiProfilingSession *session = liveSession())
        session->setCpuRecording(false, false);
}

PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_startAllocRecording0(JNIEnv *, jclass, jboolean reset)
{
    // Same pattern as the CPU switch: no live session means the request is dropped.
    PiProfilingSession *session = liveSession();
    if (session == nullptr)
        return;
    session->setAllocRecord(true, reset != JNI_FALSE);
}

PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_stopAllocRecording0(JNIEnv *, jclass)
{
    // Stops allocation recording with no reset; no live session means no effect.
    if (PiProfilingSession *session = liveSession())
        session->setAllocRecord(false, false);
}

// Thresholds below 0 keep the current ones. The VM reports contention and
// waits all along; the switch decides what is kept.
PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_startMonitorRecording0(JNIEnv *, jclass, jint blockThreshold,
                                                                                     jint waitThreshold)
{
    // The thresholds are handed on before the live-session check, so they are applied even when no
    // live session exists to switch monitor recording on.
    JavaNatives::setMonitorThresholds(cpuSession(), blockThreshold, waitThreshold);
    if (PiProfilingSession *session = liveSession())
        session->setMonitorProfiling(true);
}

PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_stopMonitorRecording0(JNIEnv *, jclass)
{
    // Turns off only the live session's monitor switch; the thresholds stay as they were.
    if (PiProfilingSession *session = liveSession())
        session->setMonitorProfiling(false);
}

PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_startMethodStatsRecording0(JNIEnv *, jclass)
{
    // Method statistics go to the CPU session directly, not through the live session, so they
    // switch even without one.
    if (LiveCpuProfilingSession *cpu = cpuSession())
        cpu->setRecordMethodStatistics(true);
}

PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_stopMethodStatsRecording0(JNIEnv *, jclass)
{
    if (LiveCpuProfilingSession *cpu = cpuSession())
        cpu->setRecordMethodStatistics(false);
}

PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_startVMTelemetryRecording0(JNIEnv *, jclass)
{
    // No live session means no effect.
    if (PiProfilingSession *session = liveSession())
        session->setVmTelemetryRecording(true);
}

PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_stopVMTelemetryRecording0(JNIEnv *, jclass)
{
    if (PiProfilingSession *session = liveSession())
        session->setVmTelemetryRecording(false);
}

PI_NATIVE void JNICALL Java_com_orvane_agent_ControllerImpl_triggerHeapDump0(JNIEnv *, jclass, jboolean option4, jboolean option6,
                                                                                jboolean primitiveValues, jboolean option5)
{
    PiProfilingSession *session = liveSession();
    // No dump is triggered when there is no live session or the session has no heap dump object.
    if (session == nullptr || session->getHeapdump() == nullptr)
        return;
    // The four flags are passed on in the order Java gives them, each converted with the same
    // nonzero-is-true rule.
    session->getHeapdump()->triggerDump(option4 != JNI_FALSE, option6 != JNI_FALSE, primitiveValues != JNI_FALSE, option5 != JNI_FALSE);
}
