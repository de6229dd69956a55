import com.orvane.api.agent.Controller;

/**
 * Threads that switch CPU recording on and off from the program while short threads come and go,
 * for the seconds given; prints "ready" at the start and "switched N" and "done" at the end.
 */
public class SwitchRace {
    static volatile long sink;

    static void step(int i) {
        sink += i;
    }

    public static void main(String[] args) throws Exception {
        final long end = System.currentTimeMillis() + 1000L * Integer.parseInt(args[0]);
        final long[] switches = new long[4];
        Thread[] switchers = new Thread[switches.length];
        for (int t = 0; t < switchers.length; t++) {
            final int k = t;
            switchers[t] = new Thread(() -> {
                while (System.currentTimeMillis() < end) {
                    Controller.startCPURecording(k % 2 == 0);
                    for (int i = 0; i < 100; i++)
                        step(i);
                    Thread shortLived = new Thread(() -> step(1));
                    shortLived.start();
                    Controller.stopCPURecording();
                    switches[k]++;
                    try {
                        shortLived.join();
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }, "switcher-" + t);
            switchers[t].start();
        }
        System.out.println("ready");
        long total = 0;
        for (int t = 0; t < switchers.length; t++) {
            switchers[t].join();
            total += switches[t];
        }
        System.out.println("switched " + total);
        System.out.println("done");
    }
}
