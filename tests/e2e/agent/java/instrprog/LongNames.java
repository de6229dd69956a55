package instrprog;

import java.lang.reflect.Array;
import java.lang.reflect.Method;

/**
 * Defines a class whose name runs to 1,500 characters (generated code names its classes so; the format
 * allows 65,535 bytes) with a method that takes the class itself and an array of it, calls the method
 * five times and prints the calls the class counted itself. A profiler whose hooks name the method's
 * parameter types (as the frame of a handler it appends does) must name them whole, or the VM looks
 * for a class that does not exist when it links the class. After "done" it waits for the end of
 * standard input.
 */
public class LongNames {
    static final String NAME = "Long" + new String(new char[1496]).replace('\0', 'N');

    public static void main(String[] args) throws Exception {
        // public class NAME { public static int calls;
        //   public static void count(NAME self, NAME[] more, int n) { calls++; } }
        CountingClassFile c = new CountingClassFile(NAME, CountingClassFile.FIRST_FREE_SLOT + 2);
        c.utf8("count");
        c.utf8("(L" + NAME + ";[L" + NAME + ";I)V");
        c.methods(1);
        byte[] code = {(byte) 0xB2, 0, CountingClassFile.CALLS_FIELD, 0x04, 0x60, (byte) 0xB3, 0,
                CountingClassFile.CALLS_FIELD, (byte) 0xB1}; // calls++; return
        c.method(CountingClassFile.FIRST_FREE_SLOT, CountingClassFile.FIRST_FREE_SLOT + 1, 2, 3, code);
        Class<?> named = c.define();
        Method count = named.getMethod("count", named, Array.newInstance(named, 0).getClass(), int.class);
        int sum = 0;
        for (int i = 0; i < 5; i++) {
            count.invoke(null, null, null, i);
            sum++;
        }
        System.out.println("called " + sum + ", counted " + named.getField("calls").getInt(null) + ", name "
                + named.getName().length() + " characters");
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
