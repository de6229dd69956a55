import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;

/**
 * Threads blocked while the profiling changes: main takes the one HeldLock, starts N threads
 * "held-I" that block on it, prints "blocked" once all of them are BLOCKED and keeps the lock
 * until its next input line; then each thread enters the lock once and ends. Prints "done" and
 * waits for its input's end. Argument: N.
 */
public class MonitorHold {
    static final class HeldLock {
    }

    static final HeldLock LOCK = new HeldLock();

    public static void main(String[] args) throws Exception {
        int n = Integer.parseInt(args[0]);
        BufferedReader input = new BufferedReader(new InputStreamReader(System.in));
        List<Thread> held = new ArrayList<>();
        synchronized (LOCK) {
            for (int i = 0; i < n; i++) {
                Thread t = new Thread(() -> {
                    synchronized (LOCK) {
                        LOCK.hashCode();
                    }
                }, "held-" + i);
                held.add(t);
                t.start();
            }
            for (Thread t : held) {
                while (t.getState() != Thread.State.BLOCKED)
                    Thread.sleep(1);
            }
            System.out.println("blocked");
            System.out.flush();
            input.readLine();
        }
        for (Thread t : held)
            t.join();
        System.out.println("done");
        System.out.flush();
        while (input.read() >= 0) {
        }
    }
}
