import java.util.ArrayList;
import java.util.List;

/**
 * Contends on many monitors at once: LOCKS objects of class StressLock, each taken ROUNDS times
 * by each of THREADS threads ("stress-L-T"), which hold it for a millisecond so that the others block;
 * every thread also waits on its lock once (Object.wait, 1 ms). All threads start together, so
 * that the first contention on each lock happens on many threads at the same time. Prints "done"
 * when every thread ended and waits for its input. Arguments: LOCKS THREADS ROUNDS.
 */
public class MonitorStress {
    static final class StressLock {
    }

    static void hold() {
        try {
            Thread.sleep(1);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    public static void main(String[] args) throws Exception {
        int locks = Integer.parseInt(args[0]);
        int threads = Integer.parseInt(args[1]);
        int rounds = Integer.parseInt(args[2]);
        final Object start = new Object();
        final boolean[] go = {false};
        List<Thread> all = new ArrayList<>();
        for (int l = 0; l < locks; l++) {
            final StressLock lock = new StressLock();
            for (int t = 0; t < threads; t++) {
                Thread thread = new Thread(() -> {
                    synchronized (start) {
                        while (!go[0]) {
                            try {
                                start.wait();
                            } catch (InterruptedException e) {
                                return;
                            }
                        }
                    }
                    for (int r = 0; r < rounds; r++) {
                        synchronized (lock) {
                            hold();
                        }
                    }
                    synchronized (lock) {
                        try {
                            lock.wait(1);
                        } catch (InterruptedException e) {
                            Thread.currentThread().interrupt();
                        }
                    }
                }, "stress-" + l + "-" + t);
                all.add(thread);
                thread.start();
            }
        }
        // Every thread waits at the start before they all go.
        for (Thread t : all) {
            while (t.getState() != Thread.State.WAITING)
                Thread.sleep(1);
        }
        synchronized (start) {
            go[0] = true;
            start.notifyAll();
        }
        for (Thread t : all)
            t.join();
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
