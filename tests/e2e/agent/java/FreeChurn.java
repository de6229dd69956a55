import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;

/**
 * Many threads allocate objects and arrays, nearly all of them dropped at once, in a small heap: the
 * collector frees recorded objects all the time while the other threads go on allocating. Arguments:
 * the number of threads and of rounds per thread. It prints "ready" and starts on the line "go"; when
 * every thread is done it keeps only the last objects of each thread and prints
 * "done objects=A kept=K arrays=B keptArrays=L ints=I" (A objects of class Churn made, K of them still
 * reachable; B arrays of Churn made, L still reachable; I int arrays made). On the line "end" it
 * starts the same number of daemon threads that churn without end, and half a second later main
 * returns: the VM ends while they allocate and the collector frees.
 */
public class FreeChurn {
    static final class Churn {
        final int value;

        Churn(int value) {
            this.value = value;
        }
    }

    static final int KEPT_PER_THREAD = 16;

    static volatile int sink;
    /** What the threads keep; still reachable while the VM ends. */
    static final List<Churn[][]> kept = new ArrayList<Churn[][]>();

    /** One thread's work: a round makes one Churn, one Churn[] holding it and one int[]. */
    static Churn[][] churn(int rounds) {
        Churn[][] last = new Churn[KEPT_PER_THREAD][];
        int s = 0;
        for (int i = 0; i < rounds; i++) {
            Churn c = new Churn(i);
            Churn[] holder = new Churn[1 + (i & 3)];
            holder[0] = c;
            int[] numbers = new int[1 + (i & 7)];
            numbers[0] = i;
            s += numbers[0] + holder.length;
            last[i % KEPT_PER_THREAD] = holder;
        }
        sink = s;
        return last;
    }

    public static void main(String[] args) throws Exception {
        int threads = Integer.parseInt(args[0]);
        final int rounds = Integer.parseInt(args[1]);
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        if (!"go".equals(in.readLine())) {
            return;
        }
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            workers[t] = new Thread(new Runnable() {
                public void run() {
                    Churn[][] last = churn(rounds);
                    synchronized (kept) {
                        kept.add(last);
                    }
                }
            }, "churn-" + t);
            workers[t].start();
        }
        for (Thread w : workers) {
            w.join();
        }
        for (int i = 0; i < 3; i++) {
            System.gc();
        }
        long made = (long) threads * rounds;
        long keptObjects = (long) threads * Math.min(rounds, KEPT_PER_THREAD);
        // One Churn, one Churn[] and one int[] per round; the ring each thread keeps is a Churn[][].
        System.out.println("done objects=" + made + " kept=" + keptObjects + " arrays=" + made + " keptArrays=" + keptObjects
                + " ints=" + made);
        System.out.flush();
        if (!"end".equals(in.readLine())) {
            return;
        }
        for (int t = 0; t < threads; t++) {
            Thread endless = new Thread(new Runnable() {
                public void run() {
                    while (true) {
                        churn(1000);
                    }
                }
            }, "endless-" + t);
            endless.setDaemon(true);
            endless.start();
        }
        // The VM's end comes while the collector runs and its free events are being posted.
        Thread.sleep(500);
        System.out.println("ending");
    }
}
