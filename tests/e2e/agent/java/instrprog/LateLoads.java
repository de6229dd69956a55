package instrprog;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;

/**
 * Loads classes when told to and calls them later. Prints "ready"; then per input line: "load NAME"
 * loads class instrprog.NAME and prints "loaded NAME"; any other line calls the static method work
 * of every class loaded so far once and prints "called N sum S" (N the classes, S the results'
 * sum). Ends at its input's end.
 */
public class LateLoads {
    public static void main(String[] args) throws Exception {
        List<Method> loaded = new ArrayList<>();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        System.out.flush();
        for (String line; (line = in.readLine()) != null;) {
            if (line.startsWith("load ")) {
                String name = line.substring(5);
                loaded.add(Class.forName("instrprog." + name).getDeclaredMethod("work", int.class));
                System.out.println("loaded " + name);
            } else {
                int sum = 0;
                for (Method work : loaded)
                    sum += (Integer) work.invoke(null, 1);
                System.out.println("called " + loaded.size() + " sum " + sum);
            }
            System.out.flush();
        }
    }
}

/** Loaded under the first session. */
class LateFirst {
    static int work(int i) {
        return i + 1;
    }
}

/** Loaded under the session in between. */
class LateBetween {
    static int work(int i) {
        return i + 2;
    }
}
