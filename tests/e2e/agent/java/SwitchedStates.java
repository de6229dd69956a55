import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * Three threads, each in a method of its own: sleeper() sleeps, waiter() waits on a monitor and
 * blocked() waits to enter a monitor that main holds. Says "ready", starts them on the first line of
 * stdin and says "states ready" once all three are in their states; on the second line it releases
 * them (interrupts the sleep, notifies the waiter, leaves the monitor) and says "released" once all
 * three have ended. Then it runs until stdin closes.
 */
public class SwitchedStates {
    static final Object waitLock = new Object();
    static final Object contended = new Object();
    static boolean notified; // guarded by waitLock

    static void sleeper() {
        try {
            Thread.sleep(600000);
        } catch (InterruptedException e) {
            // released
        }
    }

    static void waiter() {
        synchronized (waitLock) {
            while (!notified) {
                try {
                    waitLock.wait();
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }

    static void blocked() {
        synchronized (contended) {
            // entered at last
        }
    }

    static void awaitState(Thread t, Thread.State state) throws InterruptedException {
        while (t.getState() != state) {
            Thread.sleep(5);
        }
    }

    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        System.out.flush();
        in.readLine();
        Thread sleeper = new Thread(new Runnable() {
            public void run() {
                sleeper();
            }
        }, "sleeper");
        Thread waiter = new Thread(new Runnable() {
            public void run() {
                waiter();
            }
        }, "waiter");
        Thread blocked = new Thread(new Runnable() {
            public void run() {
                blocked();
            }
        }, "blocked");
        synchronized (contended) {
            sleeper.start();
            waiter.start();
            blocked.start();
            awaitState(sleeper, Thread.State.TIMED_WAITING);
            awaitState(waiter, Thread.State.WAITING);
            awaitState(blocked, Thread.State.BLOCKED);
            System.out.println("states ready");
            System.out.flush();
            in.readLine();
            sleeper.interrupt();
            synchronized (waitLock) {
                notified = true;
                waitLock.notifyAll();
            }
        }
        sleeper.join();
        waiter.join();
        blocked.join();
        System.out.println("released");
        System.out.flush();
        while (in.readLine() != null) {
        }
    }
}
