import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * Starts threads one after another, each making a few calls and ending: after the first args[0]
 * threads and after args[1] more it prints its resident memory ("rss-kb N"), then "ended N" with
 * the number of threads that ended. Waits for a line before it starts and for its input to close
 * before it exits.
 */
public class ThreadChurn {
    static long sink;

    public static void main(String[] args) throws Exception {
        int warm = Integer.parseInt(args[0]);
        int more = Integer.parseInt(args[1]);
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        System.out.flush();
        in.readLine();
        run(warm);
        System.out.println("rss-kb " + residentKb());
        run(more);
        System.out.println("rss-kb " + residentKb());
        System.out.println("ended " + (warm + more));
        System.out.flush();
        while (in.readLine() != null) {
        }
    }

    static void run(int threads) throws InterruptedException {
        for (int i = 0; i < threads; i++) {
            Thread t = new Thread(ThreadChurn::work, "churn-" + i);
            t.start();
            t.join();
        }
    }

    static void work() {
        for (int i = 0; i < 10; i++)
            sink += step(i);
    }

    static long step(int i) {
        return i * 31L;
    }

    static long residentKb() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:"))
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        return -1;
    }
}
