package instrprog;

import java.io.IOException;
import java.lang.reflect.Method;

/**
 * Defines a class whose constant pool is nearly full (65,450 slots, as big generated classes have) and
 * whose methods each take a parameter type that no Class constant names yet (int[], int[][], ...), then
 * calls every method once and prints the calls the class counted itself. A profiler that adds
 * constants for such a class (its hooks, the types of its parameters) must not pass the format's 65,535
 * slots: the class must load and run either way. After "done" it waits for the end of standard input.
 */
public class CrowdedPool {
    static final int SLOTS = 65450;
    static final int METHODS = 40;

    public static void main(String[] args) throws Exception {
        Class<?> crowded = crowded();
        int sum = 0;
        for (int m = 0; m < METHODS; m++) {
            Method method = crowded.getMethod("m" + m, arrayOf(m + 1), int.class);
            method.invoke(null, null, 1);
            sum++;
        }
        System.out.println("called " + sum + ", counted " + crowded.getField("calls").getInt(null));
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }

    static Class<?> arrayOf(int dimensions) {
        return java.lang.reflect.Array.newInstance(int.class, new int[dimensions]).getClass();
    }

    static String descriptor(int m) {
        StringBuilder d = new StringBuilder("(");
        for (int i = 0; i <= m; i++) {
            d.append('[');
        }
        return d.append("II)V").toString();
    }

    // public class Crowded { public static int calls;
    //   public static void mK(int[]...[] a, int n) { calls++; } ... }
    static Class<?> crowded() throws IOException {
        CountingClassFile c = new CountingClassFile("Crowded", SLOTS + 1);
        int slot = CountingClassFile.FIRST_FREE_SLOT;
        for (int m = 0; m < METHODS; m++) { // 10 + 2m name, 11 + 2m descriptor
            c.utf8("m" + m);
            c.utf8(descriptor(m));
            slot += 2;
        }
        for (int filler = 0; slot <= SLOTS; slot++, filler++) {
            c.utf8("filler" + filler);
        }
        c.methods(METHODS);
        byte[] code = {(byte) 0xB2, 0, CountingClassFile.CALLS_FIELD, 0x04, 0x60, (byte) 0xB3, 0,
                CountingClassFile.CALLS_FIELD, (byte) 0xB1}; // calls++; return
        for (int m = 0; m < METHODS; m++) {
            c.method(10 + 2 * m, 11 + 2 * m, 2, 2, code);
        }
        return c.define();
    }
}
