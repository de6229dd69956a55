import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * A small service: WORKERS threads take tasks from a queue (one lock, a condition each way), make
 * WORK_PER_TASK short-lived Work objects for each and keep one Result per task in a bounded cache of
 * CACHE entries, so that results live across several collections and most die old. Prints "ready";
 * on the line "go" runs TASKS tasks, stops the workers and prints "stopped"; the next line, or the
 * end of its input, ends it.
 */
public class ServiceChurn {
    static final int WORKERS = 4;
    static final int TASKS = 200000;
    static final int WORK_PER_TASK = 4;
    static final int CACHE = 2000;

    static final class Work {
        final long[] values = new long[8];
    }

    static final class Result {
        final long key;
        final long sum;

        Result(long key, long sum) {
            this.key = key;
            this.sum = sum;
        }
    }

    static final ReentrantLock lock = new ReentrantLock();
    static final Condition notEmpty = lock.newCondition();
    static final Condition notFull = lock.newCondition();
    static final ArrayDeque<Long> queue = new ArrayDeque<Long>();
    static final Map<Long, Result> cache = new LinkedHashMap<Long, Result>(CACHE * 2, 0.75f, true) {
        @Override
        protected boolean removeEldestEntry(Map.Entry<Long, Result> eldest) {
            return size() > CACHE;
        }
    };
    static volatile long sink;

    public static void main(String[] args) throws Exception {
        System.out.println("ready");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        in.readLine();
        List<Thread> workers = new ArrayList<Thread>();
        for (int i = 0; i < WORKERS; i++) {
            Thread t = new Thread(new Runnable() {
                public void run() {
                    work();
                }
            }, "worker-" + i);
            t.start();
            workers.add(t);
        }
        for (long task = 0; task < TASKS; task++) {
            put(task);
        }
        for (int i = 0; i < WORKERS; i++) {
            put(-1);
        }
        for (Thread t : workers) {
            t.join();
        }
        System.out.println("stopped");
        System.out.flush();
        in.readLine();
    }

    static void put(long task) throws InterruptedException {
        lock.lock();
        try {
            while (queue.size() >= 256) {
                notFull.await();
            }
            queue.add(task);
            notEmpty.signal();
        } finally {
            lock.unlock();
        }
    }

    static long take() throws InterruptedException {
        lock.lock();
        try {
            while (queue.isEmpty()) {
                notEmpty.await();
            }
            long task = queue.poll();
            notFull.signal();
            return task;
        } finally {
            lock.unlock();
        }
    }

    static void work() {
        try {
            for (long task; (task = take()) >= 0;) {
                long sum = 0;
                for (int i = 0; i < WORK_PER_TASK; i++) {
                    Work w = new Work();
                    w.values[i] = task * i;
                    sum += w.values[i];
                }
                Result result = new Result(task, sum);
                synchronized (cache) {
                    cache.put(task % (CACHE * 4), result);
                }
                sink += sum;
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
