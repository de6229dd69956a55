import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.HashMap;

/**
 * A known graph for the heap dump benchmark, SCALE times over: linked lists of small objects, a HashMap of
 * String keys, object arrays that hold list nodes and double[1024] arrays. Scale 1 is about 200 MB of live
 * heap in 1.85 million objects, scale 5 about 1 GB in 9.2 million. It prints the objects it made per class
 * and "ready", then holds the graph until its input ends.
 */
public class HeapGraph {
    static final int LISTS = 10;
    static final int NODES_PER_LIST = 100000;
    static final int MAP_ENTRIES = 200000;
    static final int ARRAYS = 10000;
    static final int ARRAY_LENGTH = 64;
    static final int DOUBLE_ARRAYS = 18000;

    static class Node {
        Node next;
        int value;
    }

    static class Value {
        final int number;

        Value(int number) {
            this.number = number;
        }
    }

    static Node[] lists;
    static HashMap<String, Value> map;
    static Object[][] arrays;
    static double[][] doubles;

    public static void main(String[] args) throws Exception {
        int scale = args.length > 0 ? Integer.parseInt(args[0]) : 1;
        lists = new Node[LISTS * scale];
        for (int l = 0; l < lists.length; l++) {
            for (int i = 0; i < NODES_PER_LIST; i++) {
                Node node = new Node();
                node.value = i;
                node.next = lists[l];
                lists[l] = node;
            }
        }
        int entries = MAP_ENTRIES * scale;
        map = new HashMap<String, Value>(entries * 2);
        for (int i = 0; i < entries; i++) {
            map.put("key-" + i, new Value(i));
        }
        arrays = new Object[ARRAYS * scale][];
        for (int a = 0; a < arrays.length; a++) {
            Object[] array = new Object[ARRAY_LENGTH];
            Node node = lists[a % lists.length];
            for (int i = 0; i < ARRAY_LENGTH && node != null; i++, node = node.next) {
                array[i] = node;
            }
            arrays[a] = array;
        }
        doubles = new double[DOUBLE_ARRAYS * scale][];
        for (int d = 0; d < doubles.length; d++) {
            doubles[d] = new double[1024];
            doubles[d][d % 1024] = d;
        }
        System.out.println("made HeapGraph$Node " + (long) LISTS * scale * NODES_PER_LIST);
        System.out.println("made HeapGraph$Value " + entries);
        System.out.println("made java.util.HashMap$Node " + entries);
        System.out.println("made HeapGraph$Node[] 1");
        System.out.println("made [D " + doubles.length);
        System.out.println("ready");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        while (in.readLine() != null) {
        }
        // Keep the graph reachable to the end.
        System.out.println("held " + lists.length + " " + map.size() + " " + arrays.length + " " + doubles.length);
    }
}
