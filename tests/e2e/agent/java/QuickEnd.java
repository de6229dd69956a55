/** Ends at once: the last thing main does is print "main-end-ms" and the wall-clock milliseconds. */
public class QuickEnd {
    public static void main(String[] args) {
        System.out.println("main-end-ms " + System.currentTimeMillis());
    }
}
