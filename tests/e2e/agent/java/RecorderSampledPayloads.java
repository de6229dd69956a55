import java.io.ByteArrayOutputStream;
import java.io.FileOutputStream;
import java.io.InputStream;
import java.lang.reflect.Method;

import com.orvane.agent.InstrumentationCallee;
import com.orvane.agent.java.Transformer;

/**
 * Probe payloads while the recorder records in a session that samples, in a VM profiled with
 * -agentpath: prints "ready"; once stdin closes, loads Work as the agent rewrites it for the
 * recorder (with method hooks, whatever the session's collection method), switches the recorder on
 * and writes one byte to each of two files under the directory args[0] (open, write, close: three
 * file probe calls each): "main.bin" from main through Work.writeFile, "writer.bin" from the thread
 * "writer" through Work.store. Prints "done" and sleeps with the recorder on (the test ends the VM).
 */
public class RecorderSampledPayloads {
    /** The recorded code. */
    public static class Work {
        public static void writeFile(String path) throws Exception {
            FileOutputStream out = new FileOutputStream(path);
            out.write(1);
            out.close();
        }

        public static void store(String path) throws Exception {
            FileOutputStream out = new FileOutputStream(path);
            out.write(2);
            out.close();
        }
    }

    static final class RewrittenLoader extends ClassLoader {
        RewrittenLoader(ClassLoader parent) {
            super(parent);
        }

        Class<?> define(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    static Class<?> loadRewritten(String name) throws Exception {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (InputStream in = RecorderSampledPayloads.class.getResourceAsStream("/" + name + ".class")) {
            byte[] block = new byte[4096];
            for (int n; (n = in.read(block)) > 0; ) {
                bytes.write(block, 0, n);
            }
        }
        byte[] rewritten = Transformer.transform0(name, null, bytes.toByteArray(), true, new int[1]);
        if (rewritten == null) {
            throw new IllegalStateException("not rewritten: " + name);
        }
        return new RewrittenLoader(RecorderSampledPayloads.class.getClassLoader()).define(name, rewritten);
    }

    public static void main(String[] args) throws Exception {
        final String dir = args[0];
        System.out.println("ready");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
        Class<?> work = loadRewritten("RecorderSampledPayloads$Work");
        Method writeFile = work.getMethod("writeFile", String.class);
        final Method store = work.getMethod("store", String.class);
        InstrumentationCallee.setNativeCobaltRecording0(true, new long[0]);
        writeFile.invoke(null, dir + "/main.bin");
        final Throwable[] failed = new Throwable[1];
        Thread writer = new Thread(new Runnable() {
            public void run() {
                try {
                    store.invoke(null, dir + "/writer.bin");
                } catch (Throwable t) {
                    failed[0] = t;
                }
            }
        }, "writer");
        writer.start();
        writer.join();
        if (failed[0] != null) {
            throw new IllegalStateException(failed[0]);
        }
        System.out.println("done");
        System.out.flush();
        Thread.sleep(60000);
    }
}
