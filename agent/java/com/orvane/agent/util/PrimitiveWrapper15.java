package com.orvane.agent.util;

/**
 * Boxes the primitive arguments and results that probed methods hand to their probes. The boxing
 * methods of the JDK may be probed themselves (a trigger on Integer.valueOf): a boxing that such a
 * probe asks for while its thread is boxing already gives null, else the two would call each other
 * until the thread's stack ran out.
 */
public final class PrimitiveWrapper15 {
    private PrimitiveWrapper15() {
    }

    /** Marks the calling thread as boxing; false when it is boxing already. */
    private static native boolean enterBoxing0();

    /** The calling thread's boxing that enterBoxing0 marked ends. */
    private static native void exitBoxing0();

    /** Set when the natives are not there (rewritten classes run without the agent): no guard then. */
    private static volatile boolean unguarded;

    private static boolean enterBoxing() {
        if (unguarded) {
            return true;
        }
        try {
            return enterBoxing0();
        } catch (UnsatisfiedLinkError unbound) {
            unguarded = true;
            return true;
        }
    }

    private static void exitBoxing() {
        if (!unguarded) {
            exitBoxing0();
        }
    }

    public static Byte __orvane_wrap(byte v) {
        if (!enterBoxing()) {
            return null;
        }
        try {
            return Byte.valueOf(v);
        } finally {
            exitBoxing();
        }
    }

    public static Character __orvane_wrap(char v) {
        if (!enterBoxing()) {
            return null;
        }
        try {
            return Character.valueOf(v);
        } finally {
            exitBoxing();
        }
    }

    public static Double __orvane_wrap(double v) {
        if (!enterBoxing()) {
            return null;
        }
        try {
            return Double.valueOf(v);
        } finally {
            exitBoxing();
        }
    }

    public static Float __orvane_wrap(float v) {
        if (!enterBoxing()) {
            return null;
        }
        try {
            return Float.valueOf(v);
        } finally {
            exitBoxing();
        }
    }

    public static Integer __orvane_wrap(int v) {
        if (!enterBoxing()) {
            return null;
        }
        try {
            return Integer.valueOf(v);
        } finally {
            exitBoxing();
        }
    }

    public static Long __orvane_wrap(long v) {
        if (!enterBoxing()) {
            return null;
        }
        try {
            return Long.valueOf(v);
        } finally {
            exitBoxing();
        }
    }

    public static Short __orvane_wrap(short v) {
        if (!enterBoxing()) {
            return null;
        }
        try {
            return Short.valueOf(v);
        } finally {
            exitBoxing();
        }
    }

    public static Boolean __orvane_wrap(boolean v) {
        if (!enterBoxing()) {
            return null;
        }
        try {
            return Boolean.valueOf(v);
        } finally {
            exitBoxing();
        }
    }
}
