import java.net.URI;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

/**
 * Loads the JDK's classes while other threads allocate: ALLOCATORS threads make small objects and
 * arrays (a few of them kept a while, so that collections have work) until one more thread has loaded,
 * without initialising them, the classes of the JDK's java.* modules (at most LIMIT of them, 0 for
 * all; about 16,000 on JDK 17). With a third argument "dumps" one more thread asks for every thread's
 * stack every 20 ms meanwhile, as monitoring code does, so that the VM needs safepoints all the while.
 * Says "loaded N of M classes, A allocations" (A/2 of them ClassLoadAlloc$Item objects) and "done",
 * then waits for its input, or ends at once with an argument "exit".
 */
public class ClassLoadAlloc {
    static final class Item {
        final int value;
        final Item next;

        Item(int value, Item next) {
            this.value = value;
            this.next = next;
        }
    }

    static volatile boolean loading = true;
    static volatile long sink;

    static List<String> jdkClasses(int limit) throws Exception {
        List<String> names = new ArrayList<>();
        FileSystem jrt = FileSystems.getFileSystem(URI.create("jrt:/"));
        try (Stream<Path> modules = Files.list(jrt.getPath("/modules"))) {
            for (Path module : (Iterable<Path>) modules.sorted()::iterator) {
                if (!module.getFileName().toString().startsWith("java."))
                    continue;
                try (Stream<Path> files = Files.walk(module)) {
                    for (Path file : (Iterable<Path>) files::iterator) {
                        String name = module.relativize(file).toString();
                        if (name.endsWith(".class") && !name.equals("module-info.class"))
                            names.add(name.substring(0, name.length() - 6).replace('/', '.'));
                    }
                }
            }
        }
        return limit > 0 && names.size() > limit ? names.subList(0, limit) : names;
    }

    /** Small objects and arrays until the loading ends; every 4,096th list kept a while. */
    static long allocate() {
        long made = 0;
        Item[] kept = new Item[64];
        Item list = null;
        while (loading) {
            for (int i = 0; i < 1000; i++) {
                list = new Item(i, i % 32 == 0 ? null : list);
                int[] numbers = new int[1 + (i & 7)];
                numbers[0] = i;
                sink += numbers[0] + list.value;
            }
            made += 2000;
            if ((made & 0xfff) < 2000)
                kept[(int) (made >>> 12) & 63] = list;
        }
        return made;
    }

    public static void main(String[] args) throws Exception {
        int allocators = Integer.parseInt(args[0]);
        List<String> names = jdkClasses(Integer.parseInt(args[1]));
        long[] made = new long[allocators];
        Thread[] threads = new Thread[allocators];
        for (int t = 0; t < allocators; t++) {
            final int index = t;
            threads[t] = new Thread(() -> made[index] = allocate(), "allocator-" + t);
            threads[t].start();
        }
        List<String> options = java.util.Arrays.asList(args).subList(2, args.length);
        Thread dumper = new Thread(() -> {
            while (loading) {
                sink += Thread.getAllStackTraces().size();
                try {
                    Thread.sleep(20);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "stack-dumps");
        if (options.contains("dumps"))
            dumper.start();
        ClassLoader loader = ClassLoader.getSystemClassLoader();
        int loaded = 0;
        for (String name : names) {
            try {
                Class.forName(name, false, loader);
                loaded++;
            } catch (Throwable e) {
                // a class of a module the boot layer did not resolve
            }
        }
        loading = false;
        long allocations = 0;
        for (int t = 0; t < allocators; t++) {
            threads[t].join();
            allocations += made[t];
        }
        System.out.println("loaded " + loaded + " of " + names.size() + " classes, " + allocations + " allocations");
        System.out.println("done");
        System.out.flush();
        dumper.join();
        if (options.contains("exit"))
            return;
        while (System.in.read() >= 0) {
        }
    }
}
