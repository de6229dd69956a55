/** Ends at once: main says so and returns. */
public class QuickEnd {
    public static void main(String[] args) {
        System.out.println("main ends");
    }
}
