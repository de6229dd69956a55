import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * Renames threads with Thread.setName: a sleeping thread that main renames, and main itself.
 * Prints "ready", then, once both names changed, "renamed"; exits when its input closes.
 */
public class ThreadRenames {
    public static void main(String[] args) throws Exception {
        System.out.println("ready");
        System.out.flush();
        Thread sleeper = new Thread(new Runnable() {
            public void run() {
                try {
                    Thread.sleep(600000);
                } catch (InterruptedException e) {
                    // ends
                }
            }
        }, "before-rename");
        sleeper.setDaemon(true);
        sleeper.start();
        // Asleep: the agent has seen it start under its first name.
        while (sleeper.getState() != Thread.State.TIMED_WAITING) {
            Thread.sleep(5);
        }
        sleeper.setName("after-rename");
        Thread.currentThread().setName("main-renamed");
        System.out.println("renamed");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        while (in.readLine() != null) {
        }
    }
}
