import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;

/**
 * Locks that go, and locks made after them: N objects of class FirstLock are each contended
 * once (main holds one while thread "first-I" blocks on it), then dropped and collected; then N
 * objects of class SecondLock are contended the same way by threads "second-I". Under allocation
 * recording a new object may get the id of one that went. No thread is joined (a join waits on
 * the thread's own monitor). Prints "collected C of N" and "done", then waits for its input.
 * Argument: N.
 */
public class MonitorChurn {
    static final class FirstLock {
    }

    static final class SecondLock {
    }

    // Each lock once: held by main until its contender is blocked on it.
    static void contend(Object[] locks, String prefix) throws InterruptedException {
        for (int i = 0; i < locks.length; i++) {
            final Object lock = locks[i];
            Thread contender = new Thread(() -> {
                synchronized (lock) {
                    lock.hashCode();
                }
            }, prefix + i);
            synchronized (lock) {
                contender.start();
                while (contender.getState() != Thread.State.BLOCKED)
                    Thread.sleep(1);
            }
            while (contender.getState() != Thread.State.TERMINATED)
                Thread.sleep(1);
        }
    }

    public static void main(String[] args) throws Exception {
        int n = Integer.parseInt(args[0]);
        Object[] first = new Object[n];
        for (int i = 0; i < n; i++)
            first[i] = new FirstLock();
        contend(first, "first-");
        List<WeakReference<Object>> gone = new ArrayList<>();
        for (Object lock : first)
            gone.add(new WeakReference<>(lock));
        first = null;
        int collected = 0;
        for (int round = 0; round < 100 && collected < n; round++) {
            System.gc();
            Thread.sleep(10);
            collected = 0;
            for (WeakReference<Object> ref : gone)
                collected += ref.get() == null ? 1 : 0;
        }
        System.out.println("collected " + collected + " of " + n);
        Object[] second = new Object[n];
        for (int i = 0; i < n; i++)
            second[i] = new SecondLock();
        contend(second, "second-");
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
