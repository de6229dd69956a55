import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * Works when told to, for the tests that load the agent into it while it runs: prints "main
 * started", then reads commands from standard input: "work" computes fib(12) (465 calls of fib)
 * and prints "fib 144"; "save PATH" saves a snapshot through the agent's controller and prints
 * "saved". At the end of its input it prints "main done".
 */
public class AttachedWork {
    static int fib(int n) {
        return n < 2 ? n : fib(n - 1) + fib(n - 2);
    }

    public static void main(String[] args) throws Exception {
        System.out.println("main started");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        for (String line; (line = in.readLine()) != null;) {
            if (line.equals("work")) {
                System.out.println("fib " + fib(12));
            } else if (line.startsWith("save ")) {
                // The agent's classes are on the boot class path once it came.
                Class.forName("com.orvane.agent.ControllerImpl", true, null)
                        .getMethod("saveSnapshot", String.class)
                        .invoke(null, line.substring(5));
                System.out.println("saved");
            }
            System.out.flush();
        }
        System.out.println("main done");
    }
}
