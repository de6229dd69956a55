package instrprog;

/**
 * Calls next to exceptional methods. "box" makes a Box six times, whose constructor calls nothing,
 * and calls follow after each; "dive DEPTH" calls dive(DEPTH) six times, a recursion deeper than the
 * agent is told to record, and calls follow after each. Prints "done" with the number of follow
 * calls and the sum of the results, then waits for the end of standard input.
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

    public static void main(String[] args) throws Exception {
        boolean box = args[0].equals("box");
        int depth = box ? 0 : Integer.parseInt(args[1]);
        int calls = 6;
        long sum = 0;
        for (int i = 0; i < calls; i++) {
            sum += box ? new Box(i).value : dive(depth);
            sum += follow(i);
        }
        System.out.println("done " + calls + " " + sum);
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
