package com.orvane.agent;

/**
 * Hooks placed in core classes (java.lang.Object's constructor, array allocations, class loaders). They
 * run while the VM loads and initialises classes, so they touch nothing but this class and the boot
 * class loader, allocate nothing on their common paths and never throw.
 */
public final class InstrumentationCalleeSimple {
    private static final String AGENT_PACKAGE = "com.orvane.agent.";

    private InstrumentationCalleeSimple() {
    }

    /** Set by the native agent while allocations are recorded. */
    public static volatile boolean recording;

    /** The body of java.lang.Object's constructor: the new object goes to the native agent while recording. */
    public static void registerAllocation(Object object) {
        if (recording && object != null) {
            Class<?> type = object.getClass();
            registerAllocation0(object, type, System.identityHashCode(type));
        }
    }

    /**
     * After every array allocation of an instrumented method, the new array and, for an array of arrays
     * made in one expression, the arrays below it down to the dimensions that expression gave: each is an
     * array the VM made there.
     */
    public static void registerArrayAllocation(Object array, int dimensions) {
        if (recording && array != null) {
            registerArrayLevels(array, dimensions);
        }
    }

    private static void registerArrayLevels(Object array, int dimensions) {
        Class<?> type = array.getClass();
        registerAllocation0(array, type, System.identityHashCode(type));
        if (dimensions > 1 && array instanceof Object[]) {
            Object[] elements = (Object[]) array;
            for (int i = 0; i < elements.length; i++) {
                Object element = elements[i];
                if (element != null && element.getClass().isArray()) {
                    registerArrayLevels(element, dimensions - 1);
                }
            }
        }
    }

    /**
     * The object and its class; the identity hash of the class lets the agent find a class it has seen
     * without asking the VM.
     */
    private static native void registerAllocation0(Object object, Class<?> type, int typeHash);

    /**
     * At the start of loadClass of class loaders: the agent's own classes, which instrumented code
     * refers to, come from the loader that holds the agent's archive even when the class loader does not
     * delegate. True when the loader is to be bypassed and __orvane_loadClass will find the class.
     */
    public static boolean __orvane_useSystemClassLoader(Object loader, String name) {
        if (name == null || !name.startsWith(AGENT_PACKAGE)) {
            return false;
        }
        try {
            return findAgentClass(loader, name) != null;
        } catch (Throwable ignored) {
            return false;
        }
    }

    /** The agent's class of that name; only called after __orvane_useSystemClassLoader said yes. */
    public static Class<?> __orvane_loadClass(String name) {
        try {
            return findAgentClass(null, name);
        } catch (Throwable ignored) {
            return null;
        }
    }

    /**
     * The agent's class from the boot class path, else from the system class loader. Null when neither
     * has it, or when the system class loader would only ask `loader` again.
     */
    private static Class<?> findAgentClass(Object loader, String name) throws ClassNotFoundException {
        try {
            return Class.forName(name, false, null);
        } catch (ClassNotFoundException notOnBootPath) {
            ClassLoader system = ClassLoader.getSystemClassLoader();
            if (system == null || system == loader) {
                return null;
            }
            return Class.forName(name, false, system);
        }
    }
}
