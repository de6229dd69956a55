package instrprog;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;

/**
 * Assembles, byte by byte, a public class with one field {@code public static int calls} and public
 * static methods whose code the caller gives: for classes javac would not write (a pool nearly full,
 * the largest declared stacks). The pool starts with the class, its super class, the field and the
 * "Code" name; the caller's own entries follow from {@link #FIRST_FREE_SLOT}, then the methods.
 */
final class CountingClassFile {
    /** The Fieldref of {@code calls}, for getstatic/putstatic in the methods' code. */
    static final int CALLS_FIELD = 8;
    static final int FIRST_FREE_SLOT = 10;

    private static final int NAME = 1, CLASS = 2, SUPER_CLASS = 4, FIELD_NAME = 5, FIELD_TYPE = 6, CODE = 9;

    private final String name;
    private final ByteArrayOutputStream buffer = new ByteArrayOutputStream();
    private final DataOutputStream out = new DataOutputStream(buffer);

    /** Starts class {@code name} whose pool counts {@code poolCount} (its last slot plus one). */
    CountingClassFile(String name, int poolCount) throws IOException {
        this(name, poolCount, 52);
    }

    /**
     * The same for a class file of major version {@code version}: before 50 the VM infers the types of
     * the code itself, so branching code needs no frames.
     */
    CountingClassFile(String name, int poolCount, int version) throws IOException {
        this.name = name;
        out.writeInt(0xCAFEBABE);
        out.writeShort(0);
        out.writeShort(version);
        out.writeShort(poolCount);
        utf8(name); // 1
        classEntry(NAME); // 2
        utf8("java/lang/Object"); // 3
        classEntry(3); // 4
        utf8("calls"); // 5
        utf8("I"); // 6
        out.writeByte(12); // 7 NameAndType calls:I
        out.writeShort(FIELD_NAME);
        out.writeShort(FIELD_TYPE);
        out.writeByte(9); // 8 Fieldref calls
        out.writeShort(CLASS);
        out.writeShort(7);
        utf8("Code"); // 9
    }

    void utf8(String text) throws IOException {
        out.writeByte(1);
        out.writeUTF(text);
    }

    private void classEntry(int nameIndex) throws IOException {
        out.writeByte(7);
        out.writeShort(nameIndex);
    }

    /** Ends the pool: the class's flags, its field, and the count of the methods that follow. */
    void methods(int count) throws IOException {
        out.writeShort(0x21); // public super
        out.writeShort(CLASS);
        out.writeShort(SUPER_CLASS);
        out.writeShort(0); // no interfaces
        out.writeShort(1);
        out.writeShort(0x9); // public static int calls
        out.writeShort(FIELD_NAME);
        out.writeShort(FIELD_TYPE);
        out.writeShort(0);
        out.writeShort(count);
    }

    /** One public static method. */
    void method(int nameIndex, int descriptorIndex, int maxStack, int maxLocals, byte[] code) throws IOException {
        out.writeShort(0x9);
        out.writeShort(nameIndex);
        out.writeShort(descriptorIndex);
        out.writeShort(1);
        out.writeShort(CODE);
        out.writeInt(12 + code.length);
        out.writeShort(maxStack);
        out.writeShort(maxLocals);
        out.writeInt(code.length);
        out.write(code);
        out.writeShort(0); // no exception table
        out.writeShort(0); // no attributes
    }

    /** Ends the class and defines it in a loader of its own. */
    Class<?> define() throws IOException {
        out.writeShort(0); // no class attributes
        out.flush();
        byte[] bytes = buffer.toByteArray();
        return new ClassLoader(CountingClassFile.class.getClassLoader()) {
            Class<?> define() {
                return defineClass(name, bytes, 0, bytes.length);
            }
        }.define();
    }
}
