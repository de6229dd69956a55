import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CyclicBarrier;

/**
 * Waits that end together: THREADS threads ("waiter-T") each wait ROUNDS times on the one
 * SharedLock (Object.wait with a time-out of 20 ms); every round they start waiting together,
 * so their waits time out at the same moment. Each thread waits exactly ROUNDS times. Prints
 * "done" and waits for its input. Arguments: THREADS ROUNDS.
 */
public class MonitorWaits {
    static final class SharedLock {
    }

    static final SharedLock LOCK = new SharedLock();

    public static void main(String[] args) throws Exception {
        int threads = Integer.parseInt(args[0]);
        final int rounds = Integer.parseInt(args[1]);
        final CyclicBarrier together = new CyclicBarrier(threads);
        List<Thread> all = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            Thread waiter = new Thread(() -> {
                try {
                    for (int r = 0; r < rounds; r++) {
                        together.await();
                        synchronized (LOCK) {
                            LOCK.wait(20);
                        }
                    }
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            }, "waiter-" + t);
            all.add(waiter);
            waiter.start();
        }
        for (Thread t : all)
            t.join();
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
