import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.channels.ServerSocketChannel;

/**
 * Threads in known states, for the tests that load the agent while they are in them or sample
 * them: "acceptor" waits in a blocking ServerSocketChannel.accept on a loopback port; after each
 * connection it prints "accepted N", spends about 1.5 s in spin(), prints "spun N" and accepts
 * again. "waiter" waits on a monitor for good. Once both are in place it prints "port P" and
 * "main started". Then it reads commands from standard input: "wait" starts the thread "late",
 * which waits on a monitor for good in lateWait(), and prints "late waiting" once it does. At the
 * end of its input it prints "main done".
 */
public class NetIoStates {
    static final Object waitLock = new Object();
    static final Object lateLock = new Object();
    static volatile long sink;

    static void acceptLoop(ServerSocketChannel server) {
        try {
            for (int n = 1;; n++) {
                server.accept().close();
                say("accepted " + n);
                spin(System.nanoTime() + 1500000000L);
                say("spun " + n);
            }
        } catch (Exception e) {
            say("acceptor: " + e);
        }
    }

    static void spin(long until) {
        long x = 0;
        while (System.nanoTime() < until) {
            for (int i = 0; i < 10000; i++) {
                x += i * 31L ^ (x >>> 3);
            }
        }
        sink += x;
    }

    static void waitForever(Object lock) {
        synchronized (lock) {
            while (true) {
                try {
                    lock.wait();
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }

    static void lateWait() {
        waitForever(lateLock);
    }

    static synchronized void say(String text) {
        System.out.println(text);
        System.out.flush();
    }

    static Thread daemon(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    // In the channel's accept, in its native call.
    static boolean inAccept(Thread t) {
        StackTraceElement[] stack = t.getStackTrace();
        if (stack.length == 0 || !stack[0].isNativeMethod()) {
            return false;
        }
        for (StackTraceElement e : stack) {
            if (e.getClassName().equals("sun.nio.ch.ServerSocketChannelImpl") && e.getMethodName().equals("accept")) {
                return true;
            }
        }
        return false;
    }

    public static void main(String[] args) throws Exception {
        final ServerSocketChannel server = ServerSocketChannel.open();
        server.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
        Thread acceptor = daemon("acceptor", () -> acceptLoop(server));
        Thread waiter = daemon("waiter", () -> waitForever(waitLock));
        while (!inAccept(acceptor) || waiter.getState() != Thread.State.WAITING) {
            Thread.sleep(5);
        }
        say("port " + ((InetSocketAddress) server.getLocalAddress()).getPort());
        say("main started");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        for (String line; (line = in.readLine()) != null;) {
            if (line.equals("wait")) {
                Thread late = daemon("late", NetIoStates::lateWait);
                while (late.getState() != Thread.State.WAITING) {
                    Thread.sleep(5);
                }
                say("late waiting");
            }
        }
        say("main done");
    }
}
