package instrprog;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Method;

/**
 * Loads two classes whose names begin "instrprog.Switched" and runs none of their code: an
 * interface without methods and a class whose only static method is called through reflection,
 * never from code of this program. Prints "loaded"; then for each line on standard input calls
 * SwitchedWork.work three times and prints "round N sum 6" (N from 1), until the input ends.
 */
public class FilterSwitch {
    public static void main(String[] args) throws Exception {
        Class.forName("instrprog.SwitchedMarker");
        Method work = Class.forName("instrprog.SwitchedWork").getDeclaredMethod("work", int.class);
        System.out.println("loaded");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        for (int round = 1; in.readLine() != null; round++) {
            int sum = 0;
            for (int i = 0; i < 3; i++) {
                sum += (Integer) work.invoke(null, i);
            }
            System.out.println("round " + round + " sum " + sum);
            System.out.flush();
        }
    }
}

/** A marker: no methods at all. */
interface SwitchedMarker {
}

/** Reached through reflection only. */
class SwitchedWork implements SwitchedMarker {
    private SwitchedWork() {
    }

    static int work(int i) {
        return i + 1;
    }
}
