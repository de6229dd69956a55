import java.io.FileOutputStream;
import java.lang.reflect.Method;

import com.orvane.agent.InstrumentationCallee;

/**
 * Probe payloads while the recorder records in a session that samples, in a VM profiled with
 * -agentpath: prints "ready"; once stdin closes, loads Work as the agent rewrites it for the
 * recorder (with method hooks, whatever the session's collection method; "rewritten true" says it
 * was), switches the recorder on and writes one byte to each of two files under the directory
 * args[0] (open, write, close: three file probe calls each): "main.bin" from main through
 * Work.writeFile, "writer.bin" from the thread "writer" through Work.store. Prints "done" and sleeps
 * with the recorder on (the test ends the VM).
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

    public static void main(String[] args) throws Exception {
        final String dir = args[0];
        System.out.println("ready");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
        Class<?> work = RecorderProgram.loadRewritten("RecorderSampledPayloads$Work");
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
