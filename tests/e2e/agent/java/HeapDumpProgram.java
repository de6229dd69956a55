import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * A program with a known object graph for the heap dump tests: a linked list of 25 nodes of its own
 * class, an Object[] {null, x}, an int[20000] holding 0..19999, an object with instance and static
 * fields of every primitive type, a subclass with a field of its own and one inherited, an object held only from the main thread's stack, and one dropped on \"drop\"; on "wait" a thread
 * waits 30 ms on a lock of its own; "widgets N" makes N more widgets and keeps them all, "dropwidgets"
 * lets them go and collects them; seven objects of one lambda class are kept; on "dumploop" a thread of
 * its own asks the agent for heap dumps back to back (it prints "looping" once the first has ended)
 * until "stoploop" (then "loop stopped after N dumps"). Prints "ready", then waits for "quit" on
 * standard input.
 */
public class HeapDumpProgram {
    static class DumpNode {
        static int toStringCalls;
        DumpNode next;
        int index;

        @Override
        public String toString() {
            toStringCalls++;
            return "node " + index + " call " + toStringCalls;
        }
    }

    static class Marker {
    }

    static class Base {
        int baseField = 11;
    }

    static class Derived extends Base {
        int own = 22;
    }

    static class StackOnly {
    }

    static class Droppable {
    }

    static class Lock {
    }

    static class Widget {
        int value;
    }

    static class Prims {
        static boolean sz = true;
        static byte sb = -3;
        static char sc = 'B';
        static short ss = 0x1234;
        static int si = 5;
        static long sj = 0x1112131415161718L;
        static float sf = 2.0f;
        static double sd = -1.0d;
        static Object sref;
        boolean z = true;
        byte b = 7;
        char c = 'A';
        short s = -2;
        int i = 0x01020304;
        long j = 0x0102030405060708L;
        float f = 1.0f;
        double d = 1.0d;
    }

    static DumpNode head;
    static Object[] pair;
    static int[] numbers;
    static Prims prims;
    static Derived derived = new Derived();
    static Droppable droppable = new Droppable();
    static final Lock lock = new Lock();
    static java.util.List<Widget> widgets = new java.util.ArrayList<>();
    // Seven objects of one lambda class (each holds its own number).
    static Runnable[] lambdas = new Runnable[7];

    static volatile boolean looping;
    static Thread dumpLoop;

    /** The agent's controller, on the boot class path when the agent runs. */
    static java.lang.reflect.Method triggerHeapDump() throws Exception {
        return Class.forName("com.orvane.agent.ControllerImpl")
                .getMethod("triggerHeapDump", boolean.class, boolean.class, boolean.class, boolean.class);
    }

    /** Starts a thread that takes heap dumps one after another while `looping`. */
    static void startDumpLoop() throws Exception {
        final java.lang.reflect.Method trigger = triggerHeapDump();
        final java.util.concurrent.CountDownLatch first = new java.util.concurrent.CountDownLatch(1);
        final int[] dumps = new int[1];
        looping = true;
        dumpLoop = new Thread(new Runnable() {
            public void run() {
                try {
                    while (looping) {
                        trigger.invoke(null, false, false, true, false);
                        dumps[0]++;
                        first.countDown();
                    }
                } catch (Exception e) {
                    e.printStackTrace();
                    first.countDown();
                }
                System.out.println("loop stopped after " + dumps[0] + " dumps");
                System.out.flush();
            }
        }, "dumper");
        dumpLoop.start();
        first.await();
        System.out.println("looping");
        System.out.flush();
    }

    /** A thread of its own waits 30 ms on `monitor`; returns once it has ended. */
    static void waitOn(final Object monitor) throws InterruptedException {
        Thread waiter = new Thread(new Runnable() {
            public void run() {
                synchronized (monitor) {
                    try {
                        monitor.wait(30);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            }
        }, "waiter");
        waiter.start();
        waiter.join();
    }

    public static void main(String[] args) throws Exception {
        for (int i = 0; i < lambdas.length; i++) {
            int number = i;
            lambdas[i] = () -> System.out.print(number);
        }
        for (int i = 24; i >= 0; i--) {
            DumpNode n = new DumpNode();
            n.index = i;
            n.next = head;
            head = n;
        }
        pair = new Object[] {null, new Marker()};
        Prims.sref = pair[1];
        numbers = new int[20000];
        for (int i = 0; i < numbers.length; i++) {
            numbers[i] = i;
        }
        prims = new Prims();
        StackOnly local = new StackOnly();
        System.out.println("ready");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null && !line.equals("quit")) {
            if (line.equals("trigger")) {
                triggerHeapDump().invoke(null, false, false, true, false);
                System.out.println("triggered");
                System.out.flush();
            }
            if (line.equals("dumploop")) {
                startDumpLoop();
            }
            if (line.equals("stoploop")) {
                looping = false;
                dumpLoop.join();
            }
            if (line.equals("wait")) {
                waitOn(lock);
                System.out.println("waited");
                System.out.flush();
            }
            if (line.equals("waitwidget")) {
                // The first widget, a recorded object, as a monitor.
                waitOn(widgets.get(0));
                System.out.println("waited on a widget");
                System.out.flush();
            }
            if (line.startsWith("widgets ")) {
                int n = Integer.parseInt(line.substring(8));
                for (int i = 0; i < n; i++) {
                    widgets.add(new Widget());
                }
                System.out.println("widgets " + widgets.size());
                System.out.flush();
            }
            if (line.equals("dropwidgets")) {
                widgets.clear();
                for (int i = 0; i < 5; i++) {
                    System.gc();
                    Thread.sleep(20);
                }
                System.out.println("widgets dropped");
                System.out.flush();
            }
            if (line.equals("drop")) {
                droppable = null;
                System.gc();
                System.out.println("dropped");
                System.out.flush();
            }
        }
        System.out.println("done " + (local.hashCode() != 0));
    }
}
