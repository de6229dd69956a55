/**
 * A program profiled by rewritten bytecode whose calls go deeper than a small method stack: a recursion
 * 200 deep, then 30 deep, then one 200 deep whose deepest call throws, caught below the recursion, then
 * one 200 deep whose deepest call throws, caught 150 deep, its level 40 calling mark once on the way
 * back, then five calls of a leaf. With "hold" it first waits 200 deep for a line of input (holdDeep). Each step prints what it computed. After "done" it waits for the end of standard
 * input.
 */
public class DeepRecursion {
    static int recurse(int depth) {
        return depth <= 1 ? 1 : 1 + recurse(depth - 1);
    }

    static int thrower(int depth) {
        if (depth <= 1) {
            throw new IllegalStateException("deepest");
        }
        return 1 + thrower(depth - 1);
    }

    static int catcher(int depth) {
        try {
            return thrower(depth);
        } catch (IllegalStateException e) {
            return -1;
        }
    }

    static int catchInside(int depth) {
        if (depth == 200) {
            throw new IllegalStateException("deepest");
        }
        if (depth == 150) {
            try {
                return catchInside(depth + 1);
            } catch (IllegalStateException e) {
                return depth;
            }
        }
        int caught = catchInside(depth + 1);
        if (depth == 40) {
            mark();
        }
        return caught;
    }

    static void mark() {
    }

    /** 200 deep, says "holding" and waits for a line of standard input, then calls mark. */
    static int holdDeep(int depth) throws java.io.IOException {
        if (depth == 200) {
            System.out.println("holding");
            System.out.flush();
            while (System.in.read() != '\n') {
            }
            mark();
            return 1;
        }
        return 1 + holdDeep(depth + 1);
    }

    static int[] leaf(int i) {
        return new int[16 + i];
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].equals("hold")) {
            System.out.println("held " + holdDeep(1));
        }
        System.out.println("deep " + recurse(200));
        System.out.println("shallow " + recurse(30));
        System.out.println("caught " + catcher(200));
        System.out.println("inside " + catchInside(1));
        int sizes = 0;
        for (int i = 0; i < 5; i++) {
            sizes += leaf(i).length;
        }
        System.out.println("leaves " + sizes);
        System.out.println("done");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
