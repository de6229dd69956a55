import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * Monitor contention and waits on cue, one round per input line: main takes the one RoundLock,
 * starts thread "blocked-R" and keeps the lock for HOLD_MS more once that thread waits to enter
 * it; then thread "waiter-R" waits on the lock twice (Object.wait, WAIT_MS each). Each round thus
 * gives the lock exactly one blocked enter and two waits. Prints "ready" first and "round R done"
 * after each round; ends at its input's end. Arguments: HOLD_MS WAIT_MS.
 */
public class MonitorRounds {
    static final class RoundLock {
    }

    static final RoundLock LOCK = new RoundLock();

    public static void main(String[] args) throws Exception {
        long holdMs = Long.parseLong(args[0]);
        long waitMs = Long.parseLong(args[1]);
        BufferedReader input = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        System.out.flush();
        for (int round = 1; input.readLine() != null; round++) {
            Thread blocked = new Thread(() -> {
                synchronized (LOCK) {
                    LOCK.hashCode();
                }
            }, "blocked-" + round);
            synchronized (LOCK) {
                blocked.start();
                while (blocked.getState() != Thread.State.BLOCKED)
                    Thread.sleep(1);
                Thread.sleep(holdMs);
            }
            blocked.join();
            Thread waiter = new Thread(() -> {
                synchronized (LOCK) {
                    try {
                        LOCK.wait(waitMs);
                        LOCK.wait(waitMs);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            }, "waiter-" + round);
            waiter.start();
            waiter.join();
            System.out.println("round " + round + " done");
            System.out.flush();
        }
    }
}
