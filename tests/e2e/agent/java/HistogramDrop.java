import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;

/**
 * Makes MADE Item objects and keeps KEPT of them, with no collection asked for. Prints "ready"; on
 * the line "go" makes and drops them and prints "dropped"; the next line, or the end of its input,
 * ends it.
 */
public class HistogramDrop {
    static final int MADE = 20000;
    static final int KEPT = 5000;

    static final class Item {
        final long value;

        Item(long value) {
            this.value = value;
        }
    }

    static List<Item> items = new ArrayList<Item>();

    public static void main(String[] args) throws Exception {
        System.out.println("ready");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        in.readLine();
        for (int i = 0; i < MADE; i++) {
            items.add(new Item(i));
        }
        items.subList(KEPT, MADE).clear();
        System.out.println("dropped " + items.size());
        System.out.flush();
        in.readLine();
    }
}
