import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.zip.CRC32;

/** A small application for the agent start-up tests: reports what the agent changed in this VM. */
public class AgentProbe {
    public static void main(String[] args) throws Exception {
        System.out.println("main started");
        if (java.util.Arrays.asList(args).contains("plain-hold")) {
            // Without the agent: only holds until the input ends, as "hold" does.
            hold();
            System.out.println("main done");
            return;
        }
        if (java.util.Arrays.asList(args).contains("environment-during-attach")) {
            readEnvironmentDuringAttach();
            // Then starts a child for each line "child" until the input ends.
            System.out.println("holding");
            BufferedReader lines = new BufferedReader(new InputStreamReader(System.in));
            for (String line; (line = lines.readLine()) != null;) {
                if (line.equals("child")) {
                    startChild();
                }
            }
            System.out.println("main done");
            return;
        }
        if (java.util.Arrays.asList(args).contains("deep")) {
            // Calls 20 deep.
            System.out.println("depth " + deep(20));
        }
        boolean waitForAttach = args.length > 0 && args[0].equals("wait-for-attach");
        boolean hold = java.util.Arrays.asList(args).contains("hold");
        boolean location = java.util.Arrays.asList(args).contains("location");
        if (waitForAttach) {
            waitForAgentClasses();
        }
        Class<?> agentClass = Class.forName("com.orvane.agent.Agent", false, null);
        System.out.println("agent loader: " + agentClass.getClassLoader());
        File[] temporary = new File(System.getenv("TMPDIR")).listFiles();
        for (File archive : temporary != null ? temporary : new File[0]) {
            if (archive.getName().startsWith("jag")) {
                System.out.println("archive: " + archive.getName() + " size " + archive.length() + " crc " + crc(archive)
                        + " mode " + PosixFilePermissions.toString(Files.getPosixFilePermissions(archive.toPath())));
            }
        }
        startChild();
        if (location) {
            // The agent's classes are there before the attach has given them
            // the agent's location: wait for it (at most 30 s).
            Class<?> manager = Class.forName("com.orvane.agent.AttachManager", true, null);
            java.lang.reflect.Method read = manager.getMethod("getLibraryLocation");
            Object given = read.invoke(null);
            for (int i = 0; i < 300 && given == null; i++) {
                Thread.sleep(100);
                given = read.invoke(null);
            }
            System.out.println("attach location: " + given);
        }
        if (hold) {
            hold();
        }
        System.out.println("main done");
    }

    /** Starts a shell that says what it has of ORVANE_JVMTI. */
    private static void startChild() throws Exception {
        Process child = new ProcessBuilder("sh", "-c", "echo child ORVANE_JVMTI=$ORVANE_JVMTI").redirectErrorStream(true).start();
        System.out.println(new BufferedReader(new InputStreamReader(child.getInputStream())).readLine());
        child.waitFor();
    }

    private static int deep(int n) {
        return n == 0 ? 0 : 1 + deep(n - 1);
    }

    private static void hold() throws Exception {
        long before = System.nanoTime();
        Thread.sleep(50);
        System.out.println("slept " + (System.nanoTime() - before) / 1000000 + " ms");
        System.out.println("holding");
        InputStream in = System.in;
        while (in.read() >= 0) {
        }
    }

    /**
     * Reads the environment for the first time while an agent is being attached: from the moment its archive
     * appears in the working directory (the test's TMPDIR), as long as the reading takes. Counts the variables
     * BULK_n whose value is n.
     */
    private static void readEnvironmentDuringAttach() {
        File here = new File(System.getProperty("user.dir"));
        long until = System.nanoTime() + 60_000_000_000L;
        while (!holdsArchive(here) && System.nanoTime() < until) {
            Thread.yield();
        }
        int bulk = 0;
        for (java.util.Map.Entry<String, String> variable : System.getenv().entrySet()) {
            String name = variable.getKey();
            if (name.startsWith("BULK_") && name.substring(5).equals(variable.getValue())) {
                bulk++;
            }
        }
        System.out.println("bulk variables: " + bulk);
    }

    private static boolean holdsArchive(File dir) {
        String[] names = dir.list();
        for (String name : names != null ? names : new String[0]) {
            if (name.startsWith("jag")) {
                return true;
            }
        }
        return false;
    }

    private static void waitForAgentClasses() throws InterruptedException {
        for (int i = 0; i < 300; i++) {
            try {
                Class.forName("com.orvane.agent.Agent", false, null);
                return;
            } catch (ClassNotFoundException notYet) {
                Thread.sleep(100);
            }
        }
        System.out.println("agent classes never appeared");
    }

    private static String crc(File file) throws Exception {
        CRC32 crc = new CRC32();
        try (InputStream in = new FileInputStream(file)) {
            byte[] buffer = new byte[8192];
            for (int n; (n = in.read(buffer)) > 0;) {
                crc.update(buffer, 0, n);
            }
        }
        return Long.toHexString(crc.getValue());
    }
}
