package com.orvane.agent;

import java.util.concurrent.atomic.AtomicBoolean;

/** Switches of the native agent that a profiled application may use itself. */
public final class ControllerImpl {
    private static final AtomicBoolean toldWithoutAgent = new AtomicBoolean();

    private ControllerImpl() {
    }

    /**
     * A program may call these controls in a VM that runs without the agent's library: the call is
     * ignored, and the first one says why.
     */
    private static void withoutAgent() {
        if (toldWithoutAgent.compareAndSet(false, true)) {
            System.err.println("Orvane> The native library has not been initialized.");
            System.err.println("Orvane> Profiling commands will be ignored.");
            System.err.println("Orvane> Did you forget the -agentpath parameter?");
            System.err.flush();
        }
    }

    private static native void startMonitorRecording0(int blockThreshold, int waitThreshold);

    private static native void stopMonitorRecording0();

    private static native void startCPURecording0(boolean reset);

    private static native void stopCPURecording0();

    private static native void startCallTracer0(int cap, boolean recordFiltered, boolean reset);

    private static native void stopCallTracer0();

    private static native void startMethodStatsRecording0();

    private static native void stopMethodStatsRecording0();

    private static native void triggerThreadDump0();

    private static native void startVMTelemetryRecording0();

    private static native void stopVMTelemetryRecording0();

    /** Starts recording VM telemetry; what was recorded before is cleared. */
    public static void startVMTelemetryRecording() {
        try {
            startVMTelemetryRecording0();
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Stops recording VM telemetry. */
    public static void stopVMTelemetryRecording() {
        try {
            stopVMTelemetryRecording0();
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    private static native void startAllocRecording0(boolean reset);

    private static native void stopAllocRecording0();

    private static native void saveSnapshot0(byte[] path, Object caller, boolean flag);

    /** Starts recording allocations; with reset the data recorded so far are cleared. */
    public static void startAllocRecording(boolean reset) {
        try {
            startAllocRecording0(reset);
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Stops recording allocations; what was recorded stays. */
    public static void stopAllocRecording() {
        try {
            stopAllocRecording0();
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    private static native void setInclusiveFilter0(String[] filters);

    /** Only the classes of these packages or classes (dotted names, prefixes) are profiled in detail. */
    public static void setInclusiveFilter(String[] filters) {
        try {
            setInclusiveFilter0(filters);
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    private static native void triggerHeapDump0(boolean option4, boolean option6, boolean primitiveValues,
            boolean option5);

    /**
     * Takes a heap dump that the next snapshot carries; with primitiveValues the values of
     * primitive fields and arrays are included.
     */
    public static void triggerHeapDump(boolean option4, boolean option6, boolean primitiveValues, boolean option5) {
        try {
            triggerHeapDump0(option4, option6, primitiveValues, option5);
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Saves a snapshot of everything recorded to the file (gzip-compressed). */
    public static void saveSnapshot(String path) {
        try {
            saveSnapshot0(path.getBytes(java.nio.charset.StandardCharsets.UTF_8), null, false);
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /**
     * Starts recording monitor events: blocked periods of at least blockThreshold and waits of at
     * least waitThreshold microseconds are kept.
     */
    public static void startMonitorRecording(int blockThreshold, int waitThreshold) {
        try {
            startMonitorRecording0(blockThreshold, waitThreshold);
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Stops recording monitor events. */
    public static void stopMonitorRecording() {
        try {
            stopMonitorRecording0();
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Starts recording call trees; with reset the trees recorded so far are cleared. */
    public static void startCPURecording(boolean reset) {
        try {
            startCPURecording0(reset);
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Stops recording call trees; what was recorded stays. */
    public static void stopCPURecording() {
        try {
            stopCPURecording0();
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Starts the call tracer: at most cap calls, filtered ones too when asked; reset starts a new list. */
    public static void startCallTracer(int cap, boolean recordFiltered, boolean reset) {
        try {
            startCallTracer0(cap, recordFiltered, reset);
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Stops the call tracer. */
    public static void stopCallTracer() {
        try {
            stopCallTracer0();
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Starts recording method statistics (invocation-time histograms). */
    public static void startMethodStatsRecording() {
        try {
            startMethodStatsRecording0();
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Stops recording method statistics. */
    public static void stopMethodStatsRecording() {
        try {
            stopMethodStatsRecording0();
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }

    /** Takes a stack trace of every profiled thread now. */
    public static void triggerThreadDump() {
        try {
            triggerThreadDump0();
        } catch (UnsatisfiedLinkError noAgent) {
            withoutAgent();
        }
    }
}
