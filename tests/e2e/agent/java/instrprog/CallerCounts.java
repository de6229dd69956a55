package instrprog;

/**
 * Methods with known callers and call counts, for the callers that the hot
 * spots list under each method: twice is called 4 times from fromA and 2
 * times from fromB, leaf twice from each call of twice and once from fromB.
 * Each method spends some time of its own, so that every caller shows.
 */
public class CallerCounts {
    static volatile long sink;

    static void leaf() {
        long end = System.nanoTime() + 50000;
        while (System.nanoTime() < end) {
            sink++;
        }
    }

    static void twice() {
        leaf();
        long end = System.nanoTime() + 50000;
        while (System.nanoTime() < end) {
            sink++;
        }
        leaf();
    }

    static void fromA() {
        for (int i = 0; i < 4; i++) {
            twice();
        }
        long end = System.nanoTime() + 50000;
        while (System.nanoTime() < end) {
            sink++;
        }
    }

    static void fromB() {
        for (int i = 0; i < 2; i++) {
            twice();
        }
        leaf();
        long end = System.nanoTime() + 50000;
        while (System.nanoTime() < end) {
            sink++;
        }
    }

    public static void main(String[] args) throws Exception {
        fromA();
        fromB();
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
