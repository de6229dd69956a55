import com.orvane.agent.ControllerImpl;

/**
 * Heap dumps that the program takes itself, through the controller, on two threads one after
 * another, while other threads save snapshots or while the program ends.
 * "save DIR N": two more threads each save N snapshots (DIR/save-T-I.ovs) while the dumps go on;
 * then, once the dumps have ended, one more (DIR/save-last.ovs) and "saved". "exit": once the first dump is done the program ends with status 3, while the
 * next dump runs (the other thread's, which waited for the first).
 */
public class DumpRaces {
    // Enough objects that each dump, and each copy of it into a snapshot, takes a while.
    static final Object[] heap = new Object[300000];
    static volatile boolean stop;
    static volatile int dumpsDone;

    public static void main(String[] args) throws Exception {
        for (int i = 0; i < heap.length; i++) {
            heap[i] = new int[] {i};
        }
        Thread[] dumpers = new Thread[2];
        for (int i = 0; i < dumpers.length; i++) {
            final boolean values = i == 0;
            Thread dumper = new Thread(new Runnable() {
                @Override
                public void run() {
                    while (!stop) {
                        ControllerImpl.triggerHeapDump(false, false, values, false);
                        dumpsDone++;
                        // A while with a dump there for the snapshots to copy.
                        try {
                            Thread.sleep(values ? 150 : 250);
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }
            }, "dumper-" + i);
            dumper.setDaemon(true);
            dumper.start();
            dumpers[i] = dumper;
        }
        while (dumpsDone < 1) {
            Thread.sleep(1);
        }
        if (args[0].equals("exit")) {
            // The dumps asked for go on; no new ones are asked for.
            stop = true;
            System.out.println("ending");
            System.exit(3);
        }
        final String dir = args[1];
        final int count = Integer.parseInt(args[2]);
        Thread[] savers = new Thread[2];
        for (int i = 0; i < savers.length; i++) {
            final int saver = i;
            savers[i] = new Thread(new Runnable() {
                @Override
                public void run() {
                    for (int n = 0; n < count; n++) {
                        ControllerImpl.saveSnapshot(dir + "/save-" + saver + "-" + n + ".ovs");
                    }
                }
            }, "saver-" + i);
            savers[i].start();
        }
        for (Thread saver : savers) {
            saver.join();
        }
        stop = true;
        for (Thread dumper : dumpers) {
            dumper.join();
        }
        ControllerImpl.saveSnapshot(dir + "/save-last.ovs");
        System.out.println("saved, dumps " + dumpsDone);
    }
}
