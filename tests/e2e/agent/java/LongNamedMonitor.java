import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.nio.charset.StandardCharsets;

/**
 * Contends on a monitor whose class has a long name of non-ASCII letters and characters outside
 * the BMP: "gen.\u043f\u0430\u043a\u0435\u0442.L\u00e4nge\ud83d\ude00L\u00e4nge\ud83d\ude00..."
 * cut to LENGTH UTF-16 units, defined by a class loader of its own. Thread "holder" keeps an
 * instance locked for HOLD_MS once thread "contender" waits to enter it. Prints the class name
 * the VM gives ("name: " and its UTF-8 bytes in hex, whatever the console's encoding), then
 * "done", and waits for its input. Arguments: LENGTH HOLD_MS.
 */
public class LongNamedMonitor extends ClassLoader {
    static String longName(int length) {
        StringBuilder name = new StringBuilder("gen.\u043f\u0430\u043a\u0435\u0442.");
        while (name.length() < length)
            name.append("L\u00e4nge\ud83d\ude00");
        String cut = name.substring(0, length);
        // Never end on half a surrogate pair.
        if (Character.isHighSurrogate(cut.charAt(cut.length() - 1)))
            cut = cut.substring(0, cut.length() - 1) + "z";
        return cut;
    }

    // public class NAME { public NAME() { super(); } }
    Class<?> define(String name) throws Exception {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        out.writeInt(0xCAFEBABE);
        out.writeShort(0);
        out.writeShort(52);
        out.writeShort(10);
        out.writeByte(1);
        out.writeUTF(name.replace('.', '/')); // 1
        out.writeByte(7);
        out.writeShort(1); // 2 this class
        out.writeByte(1);
        out.writeUTF("java/lang/Object"); // 3
        out.writeByte(7);
        out.writeShort(3); // 4 super class
        out.writeByte(1);
        out.writeUTF("<init>"); // 5
        out.writeByte(1);
        out.writeUTF("()V"); // 6
        out.writeByte(12);
        out.writeShort(5);
        out.writeShort(6); // 7
        out.writeByte(10);
        out.writeShort(4);
        out.writeShort(7); // 8 Object.<init>
        out.writeByte(1);
        out.writeUTF("Code"); // 9
        out.writeShort(0x21);
        out.writeShort(2);
        out.writeShort(4);
        out.writeShort(0); // interfaces
        out.writeShort(0); // fields
        out.writeShort(1); // methods
        out.writeShort(1);
        out.writeShort(5);
        out.writeShort(6);
        out.writeShort(1);
        out.writeShort(9);
        out.writeInt(17);
        out.writeShort(1); // max stack
        out.writeShort(1); // max locals
        out.writeInt(5);
        out.writeByte(0x2a); // aload_0
        out.writeByte(0xb7); // invokespecial #8
        out.writeShort(8);
        out.writeByte(0xb1); // return
        out.writeShort(0); // exception table
        out.writeShort(0); // code attributes
        out.writeShort(0); // class attributes
        byte[] b = bytes.toByteArray();
        return defineClass(name, b, 0, b.length);
    }

    public static void main(String[] args) throws Exception {
        int length = Integer.parseInt(args[0]);
        long holdMs = Long.parseLong(args[1]);
        Class<?> c = new LongNamedMonitor().define(longName(length));
        final Object lock = c.getDeclaredConstructor().newInstance();
        StringBuilder hex = new StringBuilder();
        for (byte b : c.getName().getBytes(StandardCharsets.UTF_8))
            hex.append(String.format("%02x", b & 0xff));
        System.out.println("name: " + hex);
        Thread contender = new Thread(() -> {
            synchronized (lock) {
                lock.hashCode();
            }
        }, "contender");
        Thread holder = new Thread(() -> {
            synchronized (lock) {
                contender.start();
                try {
                    while (contender.getState() != Thread.State.BLOCKED)
                        Thread.sleep(1);
                    Thread.sleep(holdMs);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }, "holder");
        holder.start();
        holder.join();
        contender.join();
        System.out.println("done");
        while (System.in.read() >= 0) {
        }
    }
}
