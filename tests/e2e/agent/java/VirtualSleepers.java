import java.lang.reflect.Method;
import java.util.concurrent.locks.LockSupport;

/**
 * Virtual threads (Java 21 on, started through reflection so that this compiles for Java 8) that block
 * while they run instrumented methods: in a synchronized block, in Thread.sleep and parked. Each
 * leaves its carrier while blocked and goes on, often on another carrier, while other virtual threads
 * run on the one it left. Prints "done" once every thread has ended, then waits for its input's end.
 * Args: the number of virtual threads. work runs once per thread, inSync calls Thread.sleep for every
 * tenth thread, sleeper calls it once per thread.
 */
public class VirtualSleepers {
    static final Object LOCK = new Object();
    static int shared;

    static void inSync(int i) throws InterruptedException {
        synchronized (LOCK) {
            shared++;
            if (i % 10 == 0)
                Thread.sleep(1);
        }
    }

    static void sleeper() throws InterruptedException {
        Thread.sleep(2);
    }

    static void parker() {
        LockSupport.parkNanos(1000000L);
    }

    static void work(int i) {
        try {
            inSync(i);
            sleeper();
            parker();
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    public static void main(String[] args) throws Exception {
        int n = Integer.parseInt(args[0]);
        Object builder = Thread.class.getMethod("ofVirtual").invoke(null);
        Method start = Class.forName("java.lang.Thread$Builder").getMethod("start", Runnable.class);
        Thread[] threads = new Thread[n];
        for (int i = 0; i < n; i++) {
            final int k = i;
            threads[i] = (Thread) start.invoke(builder, new Runnable() {
                public void run() {
                    work(k);
                }
            });
        }
        for (Thread t : threads)
            t.join();
        System.out.println("shared " + shared);
        System.out.println("done");
        while (System.in.read() != -1) {
        }
    }
}
