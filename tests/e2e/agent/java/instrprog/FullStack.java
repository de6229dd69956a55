package instrprog;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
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
        byte[] bytes = assemble();
        Class<?> full = new Loader().define(bytes);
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
    static byte[] assemble() throws IOException {
        ByteArrayOutputStream buffer = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(buffer);
        out.writeInt(0xCAFEBABE);
        out.writeShort(0);
        out.writeShort(52);
        out.writeShort(12 + 2 * MAX_STACKS.length);
        utf8(out, "FullStack"); // 1
        classEntry(out, 1); // 2
        utf8(out, "java/lang/Object"); // 3
        classEntry(out, 3); // 4
        utf8(out, "calls"); // 5
        utf8(out, "I"); // 6
        out.writeByte(12); // 7 NameAndType calls:I
        out.writeShort(5);
        out.writeShort(6);
        out.writeByte(9); // 8 Fieldref FullStack.calls
        out.writeShort(2);
        out.writeShort(7);
        utf8(out, "Code"); // 9
        utf8(out, "(I)I"); // 10
        utf8(out, "unused"); // 11
        for (int i = 0; i < MAX_STACKS.length; i++) {
            utf8(out, "work" + i); // 12 + 2i
            utf8(out, "spare" + i); // 13 + 2i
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
        out.writeShort(MAX_STACKS.length);
        // calls++; return n + 1
        byte[] code = {(byte) 0xB2, 0, 8, 0x04, 0x60, (byte) 0xB3, 0, 8, 0x1A, 0x04, 0x60, (byte) 0xAC};
        for (int i = 0; i < MAX_STACKS.length; i++) {
            out.writeShort(0x9); // public static
            out.writeShort(12 + 2 * i);
            out.writeShort(10);
            out.writeShort(1);
            out.writeShort(9);
            out.writeInt(12 + code.length);
            out.writeShort(MAX_STACKS[i]);
            out.writeShort(1); // max locals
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
            super(FullStack.class.getClassLoader());
        }

        Class<?> define(byte[] bytes) {
            return defineClass("FullStack", bytes, 0, bytes.length);
        }
    }
}
