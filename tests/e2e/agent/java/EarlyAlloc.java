import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.net.InetAddress;
import java.util.ArrayList;
import java.util.List;

/**
 * Loads a library of the JDK's own class loader first (the network's): from then on the VM looks up a
 * native method of a boot class by running the JDK's Java code over that loader's libraries, code that
 * allocates. Prints "net ready"; on the line "go" it makes and keeps COUNT objects of class Kept and
 * prints "done COUNT"; the next line, or the end of its input, ends it.
 */
public class EarlyAlloc {
    static final class Kept {
        final int value;

        Kept(int value) {
            this.value = value;
        }
    }

    static final int COUNT = 5000;
    static final List<Kept> kept = new ArrayList<Kept>();

    public static void main(String[] args) throws Exception {
        System.out.println(InetAddress.getLoopbackAddress() != null ? "net ready" : "no loopback");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        in.readLine();
        for (int i = 0; i < COUNT; i++) {
            kept.add(new Kept(i));
        }
        System.out.println("done " + COUNT);
        System.out.flush();
        in.readLine();
    }
}
