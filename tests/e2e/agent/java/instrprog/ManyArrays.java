package instrprog;

import java.lang.reflect.Method;

/**
 * Defines a class with a loop of 4,000 array allocations in one method (16,000 bytes of code: its
 * branches still reach across it), calls the method five times and prints the calls the class counted
 * itself. A profiler that reports each array after its allocation pushes the loop's branches past
 * their reach, so the allocations must stay unreported, and the profiler must say so. After "done" it
 * waits for the end of standard input.
 */
public class ManyArrays {
    static final int ARRAYS = 4000;

    public static void main(String[] args) throws Exception {
        // A class of version 49, whose branches need no frames:
        // public class Arrays4000 { public static int calls;
        //   public static int fill(int n) { calls++; while (n > 0) { new int[1]; ... (4,000 times) n--; } return 1; } }
        CountingClassFile c = new CountingClassFile("Arrays4000", CountingClassFile.FIRST_FREE_SLOT + 2, 49);
        c.utf8("fill");
        c.utf8("(I)I");
        c.methods(1);
        int end = 12 + 4 * ARRAYS + 6; // after the loop
        byte[] code = new byte[end + 2];
        byte[] head = {(byte) 0xB2, 0, CountingClassFile.CALLS_FIELD, 0x04, 0x60, (byte) 0xB3, 0,
                CountingClassFile.CALLS_FIELD, // calls++
                0x1A, (byte) 0x9E, (byte) ((end - 9) >> 8), (byte) (end - 9)}; // 8: iload_0, 9: ifle end
        System.arraycopy(head, 0, code, 0, head.length);
        int at = head.length;
        for (int a = 0; a < ARRAYS; a++) { // iconst_1, newarray int, pop
            byte[] array = {0x04, (byte) 0xBC, 10, 0x57};
            System.arraycopy(array, 0, code, at, array.length);
            at += array.length;
        }
        int back = 8 - (at + 3); // from the goto to the loop's iload_0
        byte[] tail = {(byte) 0x84, 0, (byte) 0xFF, (byte) 0xA7, (byte) (back >> 8), (byte) back, 0x04, (byte) 0xAC};
        System.arraycopy(tail, 0, code, at, tail.length); // iinc 0 -1, goto loop; end: iconst_1, ireturn
        c.method(CountingClassFile.FIRST_FREE_SLOT, CountingClassFile.FIRST_FREE_SLOT + 1, 2, 1, code);
        Class<?> arrays = c.define();
        Method fill = arrays.getMethod("fill", int.class);
        int sum = 0;
        for (int i = 0; i < 5; i++) {
            sum += (Integer) fill.invoke(null, 2);
        }
        System.out.println("returned " + sum + ", counted " + arrays.getField("calls").getInt(null));
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
