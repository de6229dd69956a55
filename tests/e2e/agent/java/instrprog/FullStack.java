package instrprog;

import java.io.IOException;
import java.lang.reflect.Method;

/**
 * Defines a class whose methods declare the largest operand stack the format allows (max_stack 65,535,
 * and 65,534), as some class-file generators write it, then calls them and prints the calls the class
 * counted itself. The code needs two slots; a profiler's hooks need three more, which the declared
 * stack already holds. After "done" it waits for the end of standard input.
 */
public class FullStack {
    static final int[] MAX_STACKS = {65535, 65534};

    public static void main(String[] args) throws Exception {
        Class<?> full = assemble();
        long sum = 0;
        for (int i = 0; i < MAX_STACKS.length; i++) {
            Method method = full.getMethod("work" + i, int.class);
            for (int n = 0; n < 5; n++) {
                sum += (Integer) method.invoke(null, n);
            }
        }
        System.out.println("sum " + sum + ", counted " + full.getField("calls").getInt(null));
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }

    // public class FullStack { public static int calls;
    //   public static int workK(int n) { calls++; return n + 1; } }
    static Class<?> assemble() throws IOException {
        CountingClassFile c = new CountingClassFile("FullStack", 12 + 2 * MAX_STACKS.length);
        c.utf8("(I)I"); // 10
        c.utf8("unused"); // 11
        for (int i = 0; i < MAX_STACKS.length; i++) {
            c.utf8("work" + i); // 12 + 2i
            c.utf8("spare" + i); // 13 + 2i
        }
        c.methods(MAX_STACKS.length);
        // calls++; return n + 1
        byte[] code = {(byte) 0xB2, 0, CountingClassFile.CALLS_FIELD, 0x04, 0x60, (byte) 0xB3, 0,
                CountingClassFile.CALLS_FIELD, 0x1A, 0x04, 0x60, (byte) 0xAC};
        for (int i = 0; i < MAX_STACKS.length; i++) {
            c.method(12 + 2 * i, 10, MAX_STACKS[i], 1, code);
        }
        return c.define();
    }
}
