import java.io.FileOutputStream;

import com.orvane.agent.InstrumentationCallee;
import com.orvane.agent.java.CobaltRecorder;
import com.orvane.agent.probe.AnnotationHandler;

/**
 * Probe payloads inside recorder runs, in a VM profiled with -agentpath: prints "ready"; once stdin
 * closes, writes a file "warm-up" under the directory args[0] outside any run, gives the probe
 * "TimedProbe" a policy (slow above 500 ms, very slow above 2000 ms), starts the recorder and makes
 * four runs of the probe. Each run writes one byte to its own file under args[0] (open, write,
 * close: three file probe calls in writeFile), then sleeps: "run-a" 0 ms, "run-b" 700 ms, "run-c"
 * 2100 ms, "run-d" 0 ms. Prints "done" and sleeps with the recorder on (the test ends the VM).
 *
 * The sleeps put the slow and very slow runs above their limits whatever the machine's speed; the
 * warm-up makes the first use of a file stream through the file probe (loading and verifying its
 * classes) before the runs, so that the quick runs stay far below the lower limit on a busy
 * machine, and the slow run far below the upper one.
 */
public class RecorderPayloads {
    /** The policy class: absolute limits for TimedProbe, no policy for the others. */
    public static class Policy {
        public int limit1;
        public boolean on1;
        public int limit2;
        public boolean on2;
        public int limit3;
        public boolean on3;
        public int last;

        public static Object policy(boolean annotationMethod, String name) {
            if (!annotationMethod || !name.equals("TimedProbe")) {
                return null;
            }
            Policy p = new Policy();
            p.limit1 = 500;
            p.limit2 = 2000;
            p.on2 = true;
            return p;
        }
    }

    static void writeFile(String path) throws Exception {
        FileOutputStream out = new FileOutputStream(path);
        out.write(1);
        out.close();
    }

    static void timed(String path, long millis) throws Exception {
        long probe = AnnotationHandler.enterAnnotationMethod("TimedProbe", 0L, false);
        if (path != null) {
            writeFile(path);
        }
        if (millis > 0) {
            Thread.sleep(millis);
        }
        AnnotationHandler.exitAnnotationMethod(probe, 0L);
    }

    public static void main(String[] args) throws Exception {
        String dir = args[0];
        System.out.println("ready");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
        writeFile(dir + "/warm-up");
        // The probe is known before its policy is asked for.
        timed(null, 0);
        CobaltRecorder.updatePolicies0(Policy.class, Policy.class.getMethod("policy", boolean.class, String.class),
                Policy.class.getField("limit1"), Policy.class.getField("on1"), Policy.class.getField("limit2"),
                Policy.class.getField("on2"), Policy.class.getField("limit3"), Policy.class.getField("on3"),
                Policy.class.getField("last"));
        InstrumentationCallee.setNativeCobaltRecording0(true, new long[0]);
        timed(dir + "/run-a", 0);
        timed(dir + "/run-b", 700);
        timed(dir + "/run-c", 2100);
        timed(dir + "/run-d", 0);
        System.out.println("done");
        System.out.flush();
        Thread.sleep(60000);
    }
}
