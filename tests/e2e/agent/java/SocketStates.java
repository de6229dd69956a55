import java.io.InputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;

/**
 * Threads blocked in the classic socket API on loopback: "acceptor" in ServerSocket.accept with
 * nobody connecting, "reader" in a read of a socket's input stream whose peer (held by main)
 * sends nothing. Prints "ready" first, "sockets ready" once both sit in their native calls, and
 * then main sleeps for good (the test ends the VM).
 */
public class SocketStates {
    static Thread daemon(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    // In a native call below a method of java.net named `method`.
    static boolean blockedIn(Thread t, String method) {
        StackTraceElement[] stack = t.getStackTrace();
        if (stack.length == 0 || !stack[0].isNativeMethod()) {
            return false;
        }
        for (StackTraceElement e : stack) {
            if (e.getClassName().startsWith("java.net.") && e.getMethodName().equals(method)) {
                return true;
            }
        }
        return false;
    }

    public static void main(String[] args) throws Exception {
        System.out.println("ready");
        System.out.flush();
        InetAddress loopback = InetAddress.getLoopbackAddress();
        final ServerSocket lonely = new ServerSocket(0, 1, loopback);
        ServerSocket server = new ServerSocket(0, 1, loopback);
        final Socket client = new Socket(loopback, server.getLocalPort());
        Socket peer = server.accept();
        Thread acceptor = daemon("acceptor", () -> {
            try {
                lonely.accept().close();
            } catch (Exception e) {
                System.out.println("acceptor: " + e);
            }
        });
        Thread reader = daemon("reader", () -> {
            try {
                InputStream in = client.getInputStream();
                System.out.println("read " + in.read());
            } catch (Exception e) {
                System.out.println("reader: " + e);
            }
        });
        while (!blockedIn(acceptor, "accept") || !blockedIn(reader, "read")) {
            Thread.sleep(5);
        }
        System.out.println("sockets ready");
        System.out.flush();
        // The peer stays reachable: a collected socket closes its descriptor.
        while (peer.isConnected()) {
            Thread.sleep(600000);
        }
    }
}
