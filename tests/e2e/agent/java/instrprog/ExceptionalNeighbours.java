package instrprog;

/**
 * Calls next to exceptional methods. "box" makes a Box six times, whose constructor calls nothing,
 * and calls follow after each; "dive DEPTH" calls dive(DEPTH) six times, a recursion deeper than the
 * agent is told to record, and calls follow after each; "wrap" calls wrap six times, which calls
 * follow first, and calls follow after each. Prints "done" with the number of calls of main's loop
 * and the sum of the results, then waits for the end of standard input.
 */
public class ExceptionalNeighbours {
    static final class Box {
        final int value;

        Box(int value) {
            this.value = value;
        }
    }

    static int follow(int x) {
        return x + 1;
    }

    static int dive(int depth) {
        return depth == 0 ? 0 : 1 + dive(depth - 1);
    }

    static int wrap(int x) {
        return 2 * follow(x);
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        int depth = mode.equals("dive") ? Integer.parseInt(args[1]) : 0;
        int calls = 6;
        long sum = 0;
        for (int i = 0; i < calls; i++) {
            if (mode.equals("box")) {
                sum += new Box(i).value;
            } else if (mode.equals("wrap")) {
                sum += wrap(i);
            } else {
                sum += dive(depth);
            }
            sum += follow(i);
        }
        System.out.println("done " + calls + " " + sum);
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
