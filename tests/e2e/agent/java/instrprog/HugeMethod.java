package instrprog;

import java.lang.reflect.Method;

/**
 * Defines a class with a method of 30,000 bytes of code and 5,001 returns (generated code has such
 * methods; javac stops at 65,535 bytes), calls it five times and prints the calls the class counted
 * itself. A profiler that puts a call before every return makes it larger than a method may be, so the
 * method must run without hooks, and the profiler must say that its calls are not recorded. After
 * "done" it waits for the end of standard input.
 */
public class HugeMethod {
    static final int BLOCKS = 5000;

    public static void main(String[] args) throws Exception {
        // A class of version 49, whose branches need no frames:
        // public class Huge { public static int calls;
        //   public static int huge(int x) { calls++; if (x == 0) return 0; ... (5,000 times) return 1; } }
        CountingClassFile c = new CountingClassFile("Huge", CountingClassFile.FIRST_FREE_SLOT + 2, 49);
        c.utf8("huge");
        c.utf8("(I)I");
        c.methods(1);
        byte[] code = new byte[8 + 6 * BLOCKS + 2];
        byte[] count = {(byte) 0xB2, 0, CountingClassFile.CALLS_FIELD, 0x04, 0x60, (byte) 0xB3, 0,
                CountingClassFile.CALLS_FIELD}; // calls++
        System.arraycopy(count, 0, code, 0, count.length);
        int at = count.length;
        for (int b = 0; b < BLOCKS; b++) { // iload_0, ifne +5, iconst_0, ireturn
            byte[] block = {0x1A, (byte) 0x9A, 0, 5, 0x03, (byte) 0xAC};
            System.arraycopy(block, 0, code, at, block.length);
            at += block.length;
        }
        code[at++] = 0x04; // iconst_1
        code[at] = (byte) 0xAC; // ireturn
        c.method(CountingClassFile.FIRST_FREE_SLOT, CountingClassFile.FIRST_FREE_SLOT + 1, 2, 1, code);
        Class<?> huge = c.define();
        Method method = huge.getMethod("huge", int.class);
        int sum = 0;
        for (int i = 0; i < 5; i++) {
            sum += (Integer) method.invoke(null, i);
        }
        System.out.println("returned " + sum + ", counted " + huge.getField("calls").getInt(null));
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
