import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.util.function.IntSupplier;

import com.orvane.agent.Agent;

// Defines classes one after another from bytes it makes itself, through a
// class loader of its own, and calls each at once: "Flood<i>" extends
// ClassFlood.Base, and its getAsInt() returns i. After class i, class i / 2
// gets component type 20 + i % 2 through the agent, so that every class of
// the first half changes twice after it was described (last to 21).
//   java ClassFlood N [hold]   defines N classes, prints "flood done <sum>";
//                              with hold it then waits for its input to close
// It runs only with the agent, whose classes it calls.
public class ClassFlood {
    public abstract static class Base implements IntSupplier {
    }

    static final class Loader extends ClassLoader {
        Loader() {
            super(ClassFlood.class.getClassLoader());
        }

        Class<?> define(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    static String name(int i) {
        return String.format("Flood%05d", i);
    }

    // A class file (version 52) of `name`: public, extends ClassFlood$Base, a
    // public constructor and getAsInt() { return value; }.
    static byte[] classBytes(String name, int value) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        out.writeInt(0xCAFEBABE);
        out.writeShort(0);
        out.writeShort(52);
        out.writeShort(13); // constant pool entries 1 to 12
        out.writeByte(1);
        out.writeUTF(name); // 1
        out.writeByte(7);
        out.writeShort(1); // 2 this class
        out.writeByte(1);
        out.writeUTF("ClassFlood$Base"); // 3
        out.writeByte(7);
        out.writeShort(3); // 4 superclass
        out.writeByte(1);
        out.writeUTF("<init>"); // 5
        out.writeByte(1);
        out.writeUTF("()V"); // 6
        out.writeByte(12);
        out.writeShort(5);
        out.writeShort(6); // 7
        out.writeByte(10);
        out.writeShort(4);
        out.writeShort(7); // 8 Base.<init>
        out.writeByte(1);
        out.writeUTF("getAsInt"); // 9
        out.writeByte(1);
        out.writeUTF("()I"); // 10
        out.writeByte(1);
        out.writeUTF("Code"); // 11
        out.writeByte(3);
        out.writeInt(value); // 12
        out.writeShort(0x21); // public super
        out.writeShort(2);
        out.writeShort(4);
        out.writeShort(0); // interfaces
        out.writeShort(0); // fields
        out.writeShort(2); // methods
        // public <init>() { super(); }
        out.writeShort(1);
        out.writeShort(5);
        out.writeShort(6);
        out.writeShort(1);
        out.writeShort(11);
        out.writeInt(12 + 5);
        out.writeShort(1);
        out.writeShort(1);
        out.writeInt(5);
        out.write(new byte[] {0x2a, (byte) 0xb7, 0, 8, (byte) 0xb1});
        out.writeShort(0);
        out.writeShort(0);
        // public int getAsInt() { return value; }
        out.writeShort(1);
        out.writeShort(9);
        out.writeShort(10);
        out.writeShort(1);
        out.writeShort(11);
        out.writeInt(12 + 3);
        out.writeShort(1);
        out.writeShort(1);
        out.writeInt(3);
        out.write(new byte[] {0x12, 12, (byte) 0xac});
        out.writeShort(0);
        out.writeShort(0);
        out.writeShort(0); // class attributes
        out.flush();
        return bytes.toByteArray();
    }

    // The one call site that calls into every new class.
    static int callOnce(IntSupplier instance) {
        return instance.getAsInt();
    }

    public static void main(String[] args) throws Exception {
        int count = Integer.parseInt(args[0]);
        long start = System.nanoTime();
        Loader loader = new Loader();
        long sum = 0;
        for (int i = 0; i < count; i++) {
            Class<?> c = loader.define(name(i), classBytes(name(i), i));
            sum += callOnce((IntSupplier) c.getConstructor().newInstance());
            Agent.registerComponentType(name(i / 2), 20 + i % 2);
        }
        long millis = (System.nanoTime() - start) / 1000000;
        System.out.println("flood done " + sum + " in " + millis + " ms");
        System.out.flush();
        if (args.length > 1 && args[1].equals("hold")) {
            BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
            while (in.readLine() != null) {
            }
        }
    }
}
