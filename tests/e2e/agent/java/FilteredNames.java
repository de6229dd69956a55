package namen;

/**
 * Two classes that do the same: Klasse\ud835\udd18 (a letter beyond U+FFFF in its name, which the
 * VM writes as two UTF-16 halves) and Kontrolle; each outer() calls inner() ten times, and main
 * calls both outer() a hundred times. A session that excludes one of them by name leaves its
 * inner() calls out of the call graph. Prints "done" and waits for its input.
 */
public class FilteredNames {
    static long count;

    static class Klasse\ud835\udd18 {
        static void inner() {
            count++;
        }

        static void outer() {
            for (int i = 0; i < 10; i++)
                inner();
        }
    }

    static class Kontrolle {
        static void inner() {
            count++;
        }

        static void outer() {
            for (int i = 0; i < 10; i++)
                inner();
        }
    }

    public static void main(String[] args) throws Exception {
        for (int i = 0; i < 100; i++) {
            Klasse\ud835\udd18.outer();
            Kontrolle.outer();
        }
        System.out.println("done");
        while (System.in.read() >= 0) {
        }
    }
}
