package instrprog;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.util.zip.Deflater;
import java.util.zip.Inflater;

/**
 * Binds natives of the JDK while main runs, each the first time it is called: a worker thread
 * writes and reads back a file in the working directory (the file natives), main compresses and
 * inflates with DEFLATERS Deflaters and Inflaters (the zip natives, whose library the JDK loads
 * then) and runs the command "true" (the process natives). Prints what each got and "main done",
 * then waits for the end of standard input.
 */
public class NativeBinds {
    static final int DEFLATERS = 5;

    public static void main(String[] args) throws Exception {
        final long[] fileBytes = new long[1];
        Thread worker = new Thread(new Runnable() {
            public void run() {
                File file = new File("native-binds.bin");
                try {
                    RandomAccessFile raf = new RandomAccessFile(file, "rw");
                    try {
                        raf.write(new byte[100]);
                        raf.seek(0);
                        fileBytes[0] = raf.length() + raf.read(new byte[100]);
                    } finally {
                        raf.close();
                    }
                } catch (IOException e) {
                    throw new RuntimeException(e);
                } finally {
                    file.delete();
                }
            }
        }, "worker");
        worker.start();

        byte[] data = new byte[1000];
        for (int i = 0; i < data.length; i++) {
            data[i] = (byte) (i % 7);
        }
        int packed = 0;
        int unpacked = 0;
        for (int i = 0; i < DEFLATERS; i++) {
            Deflater deflater = new Deflater();
            deflater.setInput(data);
            deflater.finish();
            byte[] out = new byte[2000];
            int length = deflater.deflate(out);
            deflater.end();
            packed += length;
            Inflater inflater = new Inflater();
            inflater.setInput(out, 0, length);
            unpacked += inflater.inflate(new byte[2000]);
            inflater.end();
        }
        System.out.println("zip " + packed + " " + unpacked);

        Process process = new ProcessBuilder("true").start();
        System.out.println("process " + process.waitFor());

        worker.join();
        System.out.println("file " + fileBytes[0]);
        System.out.println("main done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
