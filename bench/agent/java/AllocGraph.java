import java.io.BufferedReader;
import java.io.FileReader;
import java.util.HashMap;

/**
 * Builds a known graph of about the live heap its argument names, in MB: linked lists of small nodes,
 * a HashMap of String keys, object arrays and double[1024] arrays, all kept until the end (about 108
 * bytes an object on average: 200 MB is about 1.85 million objects). Prints how long the building took
 * by its own clock, how many objects it made and the process's resident memory, then ends (or, with a
 * second argument "hold", waits for a line on standard input first).
 */
public class AllocGraph {
    static final class Node {
        Node next;
        int value;
    }

    /** Everything the program keeps, reachable from here. */
    static final Object[] roots = new Object[4];

    public static void main(String[] args) throws Exception {
        long megabytes = Long.parseLong(args[0]);
        boolean hold = args.length > 1 && args[1].equals("hold");
        // One block: 100 list nodes (24 bytes each), 20 map entries (String, its bytes, the map's
        // node: about 88 bytes), 2 object arrays of 16 references, and 3 double[1024] every other
        // block: about 17.3 KB and 162 objects.
        long blocks = megabytes * 1024 * 1024 / 17300;
        long objects = 0;
        long start = System.nanoTime();
        HashMap<String, Node> map = new HashMap<>();
        java.util.ArrayList<Object> arrays = new java.util.ArrayList<>();
        Node[] lists = new Node[64];
        for (long b = 0; b < blocks; b++) {
            int list = (int) (b % lists.length);
            for (int i = 0; i < 100; i++) {
                Node n = new Node();
                n.value = i;
                n.next = lists[list];
                lists[list] = n;
            }
            for (int i = 0; i < 20; i++)
                map.put("k" + b + "." + i, lists[list]);
            Object[] refs = new Object[16];
            refs[0] = lists[list];
            arrays.add(refs);
            arrays.add(new Object[16]);
            objects += 100 + 20 * 3 + 2;
            if (b % 2 == 0) {
                for (int i = 0; i < 3; i++)
                    arrays.add(new double[1024]);
                objects += 3;
            }
        }
        long millis = (System.nanoTime() - start) / 1000000;
        roots[0] = map;
        roots[1] = arrays;
        roots[2] = lists;
        System.out.println("built-ms " + millis);
        System.out.println("objects " + objects);
        System.out.println("rss-kb " + residentKb());
        System.out.flush();
        if (hold) {
            BufferedReader in = new BufferedReader(new java.io.InputStreamReader(System.in));
            in.readLine();
        }
    }

    static long residentKb() throws Exception {
        try (BufferedReader status = new BufferedReader(new FileReader("/proc/self/status"))) {
            for (String line; (line = status.readLine()) != null;) {
                if (line.startsWith("VmRSS:"))
                    return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        return -1;
    }
}
