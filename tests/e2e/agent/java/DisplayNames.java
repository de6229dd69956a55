import com.orvane.agent.Agent;

/**
 * Gives a class of its own a display name and a component type through the agent, as an application
 * server's integration does: Named is shown as Shown (type 7); a second display name for Named changes
 * nothing. Prints "ready" first and "registered" after, then waits for its input.
 */
public class DisplayNames {
    static class Named {
        int work(int n) {
            return n * 2;
        }
    }

    static class Shown {
        int other() {
            return 3;
        }
    }

    public static void main(String[] args) throws Exception {
        System.out.println("ready");
        int sum = new Named().work(4) + new Shown().other();
        Agent.registerDisplayName("DisplayNames$Named", "DisplayNames$Shown", 7);
        Agent.registerDisplayName("DisplayNames$Named", "DisplayNames", 8);
        System.out.println("registered " + sum);
        System.out.flush();
        while (System.in.read() >= 0) {
        }
    }
}
