import java.util.ArrayList;
import java.util.List;

/**
 * Contends on a monitor the test knows: main takes the one ContendedLock and keeps it for
 * HOLD_MS more once threads "blocked-1" to "blocked-N" all wait to enter it (each enters it once
 * after); then "waiter" waits on it twice (Object.wait, WAIT_MS each). With a fourth argument
 * "linger", a daemon thread "holder" then takes it for good and a daemon thread "lingerer" blocks
 * on it. Prints "done" and waits for its input. Arguments: N HOLD_MS WAIT_MS [linger].
 */
public class MonitorContention {
    static final class ContendedLock {
    }

    static final ContendedLock LOCK = new ContendedLock();

    static void enter() {
        synchronized (LOCK) {
            LOCK.hashCode();
        }
    }

    public static void main(String[] args) throws Exception {
        int blocked = Integer.parseInt(args[0]);
        long holdMs = Long.parseLong(args[1]);
        long waitMs = Long.parseLong(args[2]);
        List<Thread> contenders = new ArrayList<>();
        synchronized (LOCK) {
            for (int i = 1; i <= blocked; i++) {
                Thread t = new Thread(MonitorContention::enter, "blocked-" + i);
                contenders.add(t);
                t.start();
            }
            // Keeps the lock until every contender waits for it.
            for (Thread t : contenders) {
                while (t.getState() != Thread.State.BLOCKED)
                    Thread.sleep(1);
            }
            Thread.sleep(holdMs);
        }
        for (Thread t : contenders)
            t.join();
        Thread waiter = new Thread(() -> {
            synchronized (LOCK) {
                try {
                    LOCK.wait(waitMs);
                    LOCK.wait(waitMs);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }, "waiter");
        waiter.start();
        waiter.join();
        if (args.length > 3 && args[3].equals("linger")) {
            Thread holder = new Thread(() -> {
                synchronized (LOCK) {
                    try {
                        Thread.sleep(Long.MAX_VALUE);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            }, "holder");
            holder.setDaemon(true);
            holder.start();
            while (holder.getState() != Thread.State.TIMED_WAITING)
                Thread.sleep(1);
            Thread lingerer = new Thread(MonitorContention::enter, "lingerer");
            lingerer.setDaemon(true);
            lingerer.start();
            while (lingerer.getState() != Thread.State.BLOCKED)
                Thread.sleep(1);
        }
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
