import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * A program whose calls are known: each line on its input runs one round, then it prints "done N" (N lines so far).
 * A round: main calls a 30 times and b 20 times (a calls leaf once, b twice), rec(5) three times
 * (18 calls of rec), mid 7 times (each calls thrower, which throws; main catches), and starts the
 * threads "worker-A" (6 calls of work, renames itself "renamed-A", 5 more), "worker-B" (11) and,
 * after both ended, a second "worker-B" (5); work calls leaf once. leaf: 30 + 40 + 27 = 97 calls.
 * A line "spin" instead makes 60 calls of spin, which runs 0, 0.1, ..., 5.9 ms.
 * Prints "ready" first; exits when its input closes.
 */
public class CallGraph {
    static volatile long sink;

    static void leaf(int i) { sink += i; }
    static void a(int i) { leaf(i); }
    static void b(int i) { leaf(i); leaf(i + 1); }
    static int rec(int n) { return n == 0 ? 0 : 1 + rec(n - 1); }
    static void thrower() { throw new IllegalStateException("thrown"); }
    static void mid() { thrower(); }
    static void work(int i) { leaf(i); }
    static void runWorker(int n) { for (int i = 0; i < n; i++) work(i); }

    static void round() throws InterruptedException {
        for (int i = 0; i < 30; i++) a(i);
        for (int i = 0; i < 20; i++) b(i);
        for (int i = 0; i < 3; i++) rec(5);
        for (int i = 0; i < 7; i++) {
            try {
                mid();
            } catch (IllegalStateException e) {
                // counted
            }
        }
        Thread ta = new Thread(new Runnable() {
            public void run() {
                runWorker(6);
                Thread.currentThread().setName("renamed-A");
                runWorker(5);
            }
        }, "worker-A");
        Thread tb = new Thread(new Runnable() {
            public void run() { runWorker(11); }
        }, "worker-B");
        ta.start();
        tb.start();
        ta.join();
        tb.join();
        Thread tb2 = new Thread(new Runnable() {
            public void run() { runWorker(5); }
        }, "worker-B");
        tb2.start();
        tb2.join();
    }

    // Spins for `micros` microseconds.
    static void spin(long micros) {
        long end = System.nanoTime() + micros * 1000;
        while (System.nanoTime() < end) {
            sink++;
        }
    }

    public static void main(String[] args) throws Exception {
        System.out.println("ready");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        int rounds = 0;
        for (String line; (line = in.readLine()) != null;) {
            if (line.startsWith("spin")) {
                // 60 calls of 0 to 5.9 ms, 0.1 ms apart
                for (int i = 0; i < 60; i++)
                    spin(i * 100);
            } else {
                round();
            }
            System.out.println("done " + ++rounds);
            System.out.flush();
        }
    }
}
