package instrprog;

/**
 * Methods a session names by class, method name or signature with U+1D518 in it (a letter beyond
 * U+FFFF, which the VM's names write as two UTF-16 halves), each beside an ASCII twin that does the
 * same: main calls every tick method and both tock methods ten times and every slow method five
 * times, prints "done" and waits for the end of standard input.
 */
public class MethodNames {
    static long count;

    static class Klasse\ud835\udd18 {
        static void tick() {
            count++;
        }

        static void tock() {
            count++;
        }

        static int slow(int n) {
            count += n;
            return n;
        }
    }

    static class Klasse {
        static void tick() {
            count++;
        }

        static void tock() {
            count++;
        }

        static int slow(int n) {
            count += n;
            return n;
        }
    }

    static class Methoden {
        static void tick\ud835\udd18() {
            count++;
        }

        static void tickA() {
            count++;
        }

        static void tickK(Klasse\ud835\udd18 k) {
            count++;
        }

        static void tickC(Klasse k) {
            count++;
        }

        static void tock() {
            count++;
        }

        static int slow\ud835\udd18(int n) {
            count += n;
            return n;
        }

        static int slowA(int n) {
            count += n;
            return n;
        }

        static int slowK(int n, Klasse\ud835\udd18 k) {
            count += n;
            return n;
        }

        static int slowC(int n, Klasse k) {
            count += n;
            return n;
        }
    }

    public static void main(String[] args) throws Exception {
        for (int i = 0; i < 10; i++) {
            Klasse\ud835\udd18.tick();
            Klasse\ud835\udd18.tock();
            Klasse.tick();
            Klasse.tock();
            Methoden.tick\ud835\udd18();
            Methoden.tickA();
            Methoden.tickK(null);
            Methoden.tickC(null);
            Methoden.tock();
        }
        for (int i = 0; i < 5; i++) {
            Klasse\ud835\udd18.slow(i);
            Klasse.slow(i);
            Methoden.slow\ud835\udd18(i);
            Methoden.slowA(i);
            Methoden.slowK(i, null);
            Methoden.slowC(i, null);
        }
        System.out.println("done " + count);
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
