package instrprog;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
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
        byte[] bytes = crowded();
        Class<?> crowded = new Loader().define(bytes);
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
    static byte[] crowded() throws IOException {
        ByteArrayOutputStream buffer = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(buffer);
        out.writeInt(0xCAFEBABE);
        out.writeShort(0);
        out.writeShort(52);
        out.writeShort(SLOTS + 1);
        utf8(out, "Crowded"); // 1
        classEntry(out, 1); // 2
        utf8(out, "java/lang/Object"); // 3
        classEntry(out, 3); // 4
        utf8(out, "calls"); // 5
        utf8(out, "I"); // 6
        out.writeByte(12); // 7 NameAndType
        out.writeShort(5);
        out.writeShort(6);
        out.writeByte(9); // 8 Fieldref Crowded.calls
        out.writeShort(2);
        out.writeShort(7);
        utf8(out, "Code"); // 9
        int slot = 10;
        for (int m = 0; m < METHODS; m++) { // 10 + 2m name, 11 + 2m descriptor
            utf8(out, "m" + m);
            utf8(out, descriptor(m));
            slot += 2;
        }
        for (int filler = 0; slot <= SLOTS; slot++, filler++) {
            utf8(out, "filler" + filler);
        }
        out.writeShort(0x21); // public super
        out.writeShort(2);
        out.writeShort(4);
        out.writeShort(0); // no interfaces
        out.writeShort(1);
        out.writeShort(0x9); // public static int calls
        out.writeShort(5);
        out.writeShort(6);
        out.writeShort(0);
        out.writeShort(METHODS);
        byte[] code = {(byte) 0xB2, 0, 8, 0x04, 0x60, (byte) 0xB3, 0, 8, (byte) 0xB1}; // calls++; return
        for (int m = 0; m < METHODS; m++) {
            out.writeShort(0x9); // public static
            out.writeShort(10 + 2 * m);
            out.writeShort(11 + 2 * m);
            out.writeShort(1);
            out.writeShort(9);
            out.writeInt(12 + code.length);
            out.writeShort(2); // max stack
            out.writeShort(2); // max locals
            out.writeInt(code.length);
            out.write(code);
            out.writeShort(0); // no exception table
            out.writeShort(0); // no attributes
        }
        out.writeShort(0); // no class attributes
        out.flush();
        return buffer.toByteArray();
    }

    static void utf8(DataOutputStream out, String text) throws IOException {
        out.writeByte(1);
        out.writeUTF(text);
    }

    static void classEntry(DataOutputStream out, int name) throws IOException {
        out.writeByte(7);
        out.writeShort(name);
    }

    static class Loader extends ClassLoader {
        Loader() {
            super(CrowdedPool.class.getClassLoader());
        }

        Class<?> define(byte[] bytes) {
            return defineClass("Crowded", bytes, 0, bytes.length);
        }
    }
}
