import com.orvane.agent.InstrumentationCallee;
import com.orvane.agent.java.Transformer;
import com.orvane.api.agent.Controller;
import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * Hooked calls on cue, one round per input line: "restart" starts CPU recording again with a reset
 * through the controller API and prints "restarted R"; any other line calls fib(10) (177 calls of
 * CpuRounds$Fib) inside a call of CpuRounds and prints "round R done". Prints "ready" first; ends at
 * its input's end. Calls the agent's hooks itself, as instrumented code does.
 */
public class CpuRounds {
    static class Fib {
    }

    static int mainId;
    static int fibId;

    static int fib(int n) {
        InstrumentationCallee.enterMethod(fibId, (short) 0, false, 0L, true);
        try {
            return n < 2 ? n : fib(n - 1) + fib(n - 2);
        } finally {
            InstrumentationCallee.exitMethod(fibId, 0L);
        }
    }

    public static void main(String[] args) throws Exception {
        new Fib();
        mainId = Transformer.getMethodId0("CpuRounds");
        fibId = Transformer.getMethodId0("CpuRounds$Fib");
        // The first hook of a thread only learns the thread's stack.
        InstrumentationCallee.enterMethod(mainId, (short) 0, false, 0L, true);
        BufferedReader input = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        System.out.flush();
        int round = 0;
        for (String line; (line = input.readLine()) != null;) {
            round++;
            if (line.equals("restart")) {
                Controller.startCPURecording(true);
                System.out.println("restarted " + round);
            } else {
                InstrumentationCallee.enterMethod(mainId, (short) 0, false, 0L, true);
                int result = fib(10);
                InstrumentationCallee.exitMethod(mainId, 0L);
                System.out.println("round " + round + " done: " + result);
            }
            System.out.flush();
        }
    }
}
