package instrprog;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;

/**
 * Boxes ints and longs and reads thread-locals in eight threads, each of which also loads a class
 * of its own on the way. Prints "ready"; at the first input line runs the threads and prints
 * "sum S" (S the same on every run) and "done"; then ends at its input's end.
 */
public class BoxingThreads {
    static final ThreadLocal<Integer> OWN = ThreadLocal.withInitial(() -> Integer.valueOf(3));

    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        System.out.flush();
        in.readLine();
        final long[] sums = new long[8];
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < sums.length; t++) {
            final int index = t;
            Thread thread = new Thread(() -> {
                long sum = 0;
                try {
                    sum += ((Integer) Class.forName("instrprog.BoxingLoaded" + index % 2).getDeclaredMethod("value")
                            .invoke(null)).intValue();
                } catch (ReflectiveOperationException e) {
                    throw new IllegalStateException(e);
                }
                List<Object> boxes = new ArrayList<>();
                for (int i = 0; i < 2000; i++) {
                    boxes.add(Integer.valueOf(i * 1000));
                    boxes.add(Long.valueOf(i * 100000L));
                    sum += OWN.get().intValue();
                }
                for (Object box : boxes)
                    sum += ((Number) box).longValue();
                sums[index] = sum;
            }, "boxer" + t);
            threads.add(thread);
            thread.start();
        }
        long total = 0;
        for (int t = 0; t < sums.length; t++) {
            threads.get(t).join();
            total += sums[t];
        }
        System.out.println("sum " + total);
        System.out.println("done");
        System.out.flush();
        while (in.readLine() != null) {
        }
    }
}

/** Loaded by the first thread that asks for it. */
class BoxingLoaded0 {
    static Integer value() {
        return Integer.valueOf(100000);
    }
}

/** Loaded by the first thread that asks for it. */
class BoxingLoaded1 {
    static Integer value() {
        return Integer.valueOf(200000);
    }
}
