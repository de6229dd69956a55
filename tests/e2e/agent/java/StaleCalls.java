/**
 * Calls that never recurse, running while the agent comes: prints "main started", then calls
 * outer() again and again until its input ends; outer() calls inner(i) 200 times, sleeping 1 ms
 * after each. At the end it prints "outer N" (the calls of outer) and "main done".
 */
public class StaleCalls {
    static volatile boolean stop;
    static long outerCalls;
    static volatile int sink;

    static int inner(int x) {
        return x + 1;
    }

    static int outer() throws InterruptedException {
        outerCalls++;
        int s = 0;
        for (int i = 0; i < 200; i++) {
            s += inner(i);
            Thread.sleep(1);
        }
        return s;
    }

    public static void main(String[] args) throws Exception {
        Thread input = new Thread("input") {
            @Override
            public void run() {
                try {
                    while (System.in.read() >= 0) {
                    }
                } catch (java.io.IOException e) {
                    // the end of the input all the same
                }
                stop = true;
            }
        };
        input.setDaemon(true);
        input.start();
        System.out.println("main started");
        System.out.flush();
        while (!stop)
            sink += outer();
        System.out.println("outer " + outerCalls);
        System.out.println("main done");
    }
}
