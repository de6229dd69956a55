package instrprog;

/**
 * Two threads run one method three times each, each run sleeping a different time: the first
 * thread 1000, 20 and 600 ms, the second 60, 800 and 40 ms, in this order. main starts both,
 * waits for them, prints "done" with the number of runs and waits for the end of standard input.
 */
public class SlowRunsInThreads {
    static final int[][] MILLIS = {{1000, 20, 600}, {60, 800, 40}};

    static int run(int millis) throws InterruptedException {
        Thread.sleep(millis);
        return 1;
    }

    static class Worker extends Thread {
        final int[] millis;
        int runs;

        Worker(String name, int[] millis) {
            super(name);
            this.millis = millis;
        }

        @Override
        public void run() {
            try {
                for (int m : millis) {
                    runs += SlowRunsInThreads.run(m);
                }
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        Worker[] workers = {new Worker("worker-1", MILLIS[0]), new Worker("worker-2", MILLIS[1])};
        for (Worker w : workers) {
            w.start();
        }
        int runs = 0;
        for (Worker w : workers) {
            w.join();
            runs += w.runs;
        }
        System.out.println("done " + runs);
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
