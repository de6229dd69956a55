import java.net.URL;
import java.net.URLClassLoader;

/**
 * Keeps the agent's data locks busy for a while: COUNT recorded objects,
 * allocated DEPTH calls deep, die in one collection, and while their frees
 * are applied another thread loads and instantiates classes that no
 * allocation met before (each by a class loader of its own), and makes
 * arrays of them by reflection, and one more asks for every thread's stack
 * every 20 ms, as monitoring code does, so that the VM needs safepoints all
 * the while. Says "round N" after each of ROUNDS rounds and "done" at the
 * end, then waits for its input.
 */
public class FreeBurst {
    static final class Item {
        final int value;

        Item(int value) {
            this.value = value;
        }
    }

    /** Loaded anew, by a loader of its own, again and again. */
    public static final class Fresh {
        public Fresh() {
        }
    }

    static volatile boolean freeing;

    /** Allocates the items `depth` calls deep: every item's path is that long. */
    static void fill(Item[] kept, int depth) {
        if (depth > 0) {
            fill(kept, depth - 1);
            return;
        }
        for (int i = 0; i < kept.length; i++)
            kept[i] = new Item(i);
    }

    static void dumpStacks() {
        while (freeing) {
            Thread.getAllStackTraces();
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    static int loadFresh(URL where) {
        int loaded = 0;
        while (freeing) {
            try (URLClassLoader loader = new URLClassLoader(new URL[] {where}, null)) {
                Class<?> fresh = loader.loadClass("FreeBurst$Fresh");
                fresh.getConstructor().newInstance();
                // An array the VM makes itself: its class is met under the class lock.
                java.lang.reflect.Array.newInstance(fresh, 1);
                loaded++;
            } catch (Exception e) {
                throw new RuntimeException(e);
            }
        }
        return loaded;
    }

    public static void main(String[] args) throws Exception {
        int count = Integer.parseInt(args[0]);
        int rounds = Integer.parseInt(args[1]);
        int depth = Integer.parseInt(args[2]);
        URL where = FreeBurst.class.getProtectionDomain().getCodeSource().getLocation();
        long sum = 0;
        for (int round = 0; round < rounds; round++) {
            Item[] kept = new Item[count];
            fill(kept, depth);
            sum += kept[count - 1].value;
            kept = null;
            int[] loaded = new int[1];
            freeing = true;
            Thread fresh = new Thread(() -> loaded[0] = loadFresh(where), "fresh");
            fresh.start();
            Thread dumps = new Thread(FreeBurst::dumpStacks, "stack-dumps");
            dumps.start();
            System.gc();
            // The collection's frees reach the agent meanwhile; the next
            // recorded allocation applies them.
            Thread.sleep(300);
            for (int i = 0; i < 1000; i++)
                sum += new Item(i).value;
            freeing = false;
            fresh.join();
            dumps.join();
            System.out.println("round " + round + " loaded " + loaded[0]);
        }
        System.out.println("done " + sum);
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
