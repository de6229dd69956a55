import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * A small service that runs for the seconds its argument names: 8 workers take tasks from a queue
 * (a shared lock with condition waits), make short-lived objects, keep results in a bounded cache of
 * 20,000 entries (a Java monitor), write to a file and talk to a loopback echo server; one worker is
 * replaced every 5 to 30 seconds. Prints "tick S tasks N" every 10 seconds (tasks done in those 10
 * seconds) and "done tasks N" at the end.
 */
public class AllocService {
    static final int WORKERS = 8;
    static final int CACHE_ENTRIES = 20000;

    /** The task queue: one lock, a condition each for "not empty" and "not full". */
    static final ReentrantLock queueLock = new ReentrantLock();
    static final Condition notEmpty = queueLock.newCondition();
    static final Condition notFull = queueLock.newCondition();
    static final ArrayDeque<long[]> queue = new ArrayDeque<>();
    static final int QUEUE_LIMIT = 512;

    static final Map<Long, Object[]> cache = new LinkedHashMap<Long, Object[]>(CACHE_ENTRIES * 2, 0.75f, true) {
        @Override
        protected boolean removeEldestEntry(Map.Entry<Long, Object[]> eldest) {
            return size() > CACHE_ENTRIES;
        }
    };
    static final AtomicLong tasksDone = new AtomicLong();
    static volatile boolean running = true;
    static File dir;
    static int echoPort;

    public static void main(String[] args) throws Exception {
        int seconds = Integer.parseInt(args[0]);
        dir = java.nio.file.Files.createTempDirectory("allocservice").toFile();
        ServerSocket server = new ServerSocket(0, 50, InetAddress.getLoopbackAddress());
        echoPort = server.getLocalPort();
        daemon("echo-acceptor", () -> acceptLoop(server));
        daemon("producer", AllocService::produce);
        List<Thread> workers = new ArrayList<>();
        int serial = 0;
        for (; serial < WORKERS; serial++)
            workers.add(startWorker(serial));
        System.out.println("ready");
        System.out.flush();
        Random random = new Random(42);
        long start = System.nanoTime();
        long nextReplace = start + (5 + random.nextInt(26)) * 1000000000L;
        long nextTick = start + 10000000000L;
        long lastCount = 0;
        long end = start + seconds * 1000000000L;
        while (System.nanoTime() < end) {
            Thread.sleep(100);
            long now = System.nanoTime();
            if (now >= nextReplace) {
                int which = random.nextInt(WORKERS);
                workers.get(which).interrupt();
                workers.set(which, startWorker(serial++));
                nextReplace = now + (5 + random.nextInt(26)) * 1000000000L;
            }
            if (now >= nextTick) {
                long count = tasksDone.get();
                System.out.println("tick " + (now - start) / 1000000000L + " tasks " + (count - lastCount));
                System.out.flush();
                lastCount = count;
                nextTick += 10000000000L;
            }
        }
        running = false;
        for (Thread w : workers)
            w.interrupt();
        for (Thread w : workers)
            w.join(10000);
        System.out.println("done tasks " + tasksDone.get());
        System.out.flush();
        for (File f : dir.listFiles())
            f.delete();
        dir.delete();
        System.exit(0);
    }

    static void daemon(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
    }

    static Thread startWorker(int serial) {
        Thread t = new Thread(() -> work(serial), "worker-" + serial);
        t.setDaemon(true);
        t.start();
        return t;
    }

    static void produce() {
        long seed = 0;
        while (running) {
            queueLock.lock();
            try {
                while (queue.size() >= QUEUE_LIMIT)
                    notFull.await();
                queue.add(new long[] {seed++, System.nanoTime()});
                notEmpty.signal();
            } catch (InterruptedException e) {
                return;
            } finally {
                queueLock.unlock();
            }
        }
    }

    static long[] take() throws InterruptedException {
        queueLock.lock();
        try {
            while (queue.isEmpty())
                notEmpty.await();
            long[] task = queue.poll();
            notFull.signal();
            return task;
        } finally {
            queueLock.unlock();
        }
    }

    static void work(int serial) {
        File file = new File(dir, "worker-" + serial + ".log");
        try (Socket socket = new Socket(InetAddress.getLoopbackAddress(), echoPort);
             FileOutputStream log = new FileOutputStream(file)) {
            OutputStream out = socket.getOutputStream();
            InputStream in = socket.getInputStream();
            byte[] echo = new byte[64];
            long written = 0;
            while (running && !Thread.currentThread().isInterrupted()) {
                long[] task = take();
                Object[] result = compute(task[0]);
                synchronized (cache) {
                    cache.put(task[0] % 50000, result);
                }
                if (task[0] % 16 == 0) {
                    byte[] line = ("task " + task[0] + " " + result[0] + "\n").getBytes("UTF-8");
                    log.write(line);
                    written += line.length;
                    if (written > 1 << 20) {
                        log.getChannel().truncate(0);
                        written = 0;
                    }
                }
                if (task[0] % 8 == 0) {
                    out.write(echo);
                    out.flush();
                    for (int got = 0; got < echo.length;) {
                        int n = in.read(echo, got, echo.length - got);
                        if (n < 0)
                            throw new IOException("echo closed");
                        got += n;
                    }
                }
                tasksDone.incrementAndGet();
            }
        } catch (InterruptedException e) {
            // replaced
        } catch (IOException e) {
            if (running)
                e.printStackTrace();
        }
        file.delete();
    }

    /** Short-lived objects: strings, a list of boxed values, a buffer; the result keeps a few. */
    static Object[] compute(long seed) {
        StringBuilder text = new StringBuilder();
        List<Long> values = new ArrayList<>();
        long x = seed;
        for (int i = 0; i < 40; i++) {
            x = x * 6364136223846793005L + 1442695040888963407L;
            values.add(x >>> 20);
            if (i % 8 == 0)
                text.append(Long.toHexString(x)).append(',');
        }
        byte[] buffer = new byte[256 + (int) (seed % 512)];
        long sum = 0;
        for (Long v : values)
            sum += v;
        buffer[0] = (byte) sum;
        return new Object[] {text.toString(), sum, new int[] {(int) seed, buffer.length}};
    }

    static void acceptLoop(ServerSocket server) {
        while (true) {
            try {
                Socket client = server.accept();
                daemon("echo", () -> echo(client));
            } catch (IOException e) {
                return;
            }
        }
    }

    static void echo(Socket client) {
        try (Socket s = client) {
            InputStream in = s.getInputStream();
            OutputStream out = s.getOutputStream();
            byte[] buffer = new byte[4096];
            for (int n; (n = in.read(buffer)) > 0;) {
                out.write(buffer, 0, n);
                out.flush();
            }
        } catch (IOException e) {
            // the worker went
        }
    }
}
