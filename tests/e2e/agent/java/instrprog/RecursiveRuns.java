package instrprog;

/**
 * A recursive method: main calls descend(depth) as many times as the second argument says (depth is
 * the first), prints "done" with the number of descend calls it made and waits for the end of
 * standard input.
 */
public class RecursiveRuns {
    static int descend(int depth) {
        return depth == 0 ? 1 : 1 + descend(depth - 1);
    }

    public static void main(String[] args) throws Exception {
        int depth = Integer.parseInt(args[0]);
        int reps = Integer.parseInt(args[1]);
        long calls = 0;
        for (int i = 0; i < reps; i++) {
            calls += descend(depth);
        }
        System.out.println("done " + calls);
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
