// The class-level changes loaded into the real JDKs of this machine with every
// class verified (-Xverify:all): each JDK's own classes (read from its image)
// patched into its java.base, application classes on the class path, and
// stand-in hook classes that count the calls.
#include <gtest/gtest.h>

#include "ClassModifications.h"
#include "ClassModificationsTestSupport.h"
#include "../../support/TempDir.h"
#include "structures/ConstantPoolUtil.h"

using namespace cmtest;
using namespace Tessera;

namespace {

// Runs the class rewrites of ClassModifications inside each real JDK found here and checks what
// the VM prints. SetUpTestSuite builds one shared fixture directory. It compiles the stub hook
// classes, the samples, the drivers and a small extraction tool, then runs that tool under each
// JDK to copy the classes named here out of that JDK's image into jdk-<name>. Each test reads
// classes through rewrite, changes them, writes them to a temporary directory and starts java()
// with full verification. The changed classes go either on the class path or patched into
// java.base, and expectLines looks for the drivers' "key value" lines.
const std::vector<std::string> JDK_CLASSES = {
    "java/lang/Object",
    "java/lang/String",
    "java/lang/ClassLoader",
    "java/util/concurrent/locks/LockSupport",
    "java/util/concurrent/locks/AbstractQueuedSynchronizer",
    "java/util/concurrent/locks/AbstractQueuedSynchronizer$ConditionObject",
    "java/io/ObjectStreamClass",
    "jdk/internal/loader/ClassLoaders$AppClassLoader",
    "jdk/internal/loader/BuiltinClassLoader",
};

// Stand-ins for the agent's hook classes, on the boot class path so that
// java.base reaches them. The park hooks count only threads named "probe..."
// (the VM's own threads park too); registerAllocation must not allocate.
std::map<std::string, std::string> stubSources()
{
    // The stubs fix the answers that the expected output depends on. The SUID stub returns one
    // constant, which CoreDriver prints in hex on its suid line. The loader stub answers true only
    // for names beginning with "diverted.", and its loadClass returns Runnable.class, which
    // matches both "diverted java.lang.Runnable" lines.
    return {
        {"InstrumentationCallee.java", R"(
package com.orvane.agent;
public final class InstrumentationCallee {
    public static final java.util.List<Class<?>> registered =
        java.util.Collections.synchronizedList(new java.util.ArrayList<>());
    public static void __orvane_registerClass(Class<?> c) { registered.add(c); }
    public static long __orvane_computeDefaultSUID(Class<?> c) { return 0x0BADCAFEL; }
})"},
        {"InstrumentationCalleeSimple.java", R"(
package com.orvane.agent;
public final class InstrumentationCalleeSimple {
    public static long allocations;
    public static volatile long loadClassCalls;
    public static void registerAllocation(Object o) { allocations++; }
    public static boolean __orvane_useSystemClassLoader(Object loader, String name) {
        loadClassCalls++;
        return name.startsWith("diverted.");
    }
    public static Class<?> __orvane_loadClass(String name) { return Runnable.class; }
})"},
        {"LockManager.java", R"(
package com.orvane.agent;
public final class LockManager {
    public static long enters, exits;
    public static Object lastEnter, lastExit;
    private static boolean watched() { return Thread.currentThread().getName().startsWith("probe"); }
    public static void __orvane_parkEnter(Object blocker) {
        if (watched())
            synchronized (LockManager.class) { enters++; lastEnter = blocker; }
    }
    public static void __orvane_parkExit(Object blocker) {
        if (watched())
            synchronized (LockManager.class) { exits++; lastExit = blocker; }
    }
})"},
        {"Agent.java", R"(
package com.orvane.agent;
public final class Agent {
    public static void initFromMainClass(String name) { System.out.println("initFromMainClass " + name); }
})"},
    };
}

// Copies classes out of the running JDK's image: outDir, then internal names.
std::map<std::string, std::string> toolSources()
{
    // JrtExtract takes the output directory first and internal names after it. It reads each name
    // from modules/java.base in the jrt file system of the JDK that runs it, so running it under
    // each JDK in turn yields that JDK's own class bytes. It creates the package directories
    // before writing, e.g. java/util/concurrent/locks/LockSupport.class below the output
    // directory.
    return {
        {"JrtExtract.java", R"(
import java.net.URI;
import java.nio.file.*;
public class JrtExtract {
    public static void main(String[] args) throws Exception {
        FileSystem jrt = FileSystems.getFileSystem(URI.create("jrt:/"));
        for (int i = 1; i < args.length; i++) {
            Path out = Paths.get(args[0], args[i] + ".class");
            Files.createDirectories(out.getParent());
            Files.write(out, Files.readAllBytes(jrt.getPath("modules/java.base/" + args[i] + ".class")));
        }
    }
})"},
    };
}

using jvmtools::Jvm;

// The JDKs the tests try. jvmsHere keeps those installed here, and both the fixture key and the
// test instances follow that list, so a JDK that appears later changes the key.
const Jvm JVMS[] = {
    {"openjdk17", jvmtools::JDK17_HOME},
    {"temurin25", jvmtools::TEMURIN25_HOME},
};

std::vector<Jvm> jvmsHere() { return jvmtools::installedOf(JVMS); }

// Drivers: print "key value" lines that the tests compare.
std::map<std::string, std::string> driverSources()
{
    // Exec.executeMain stands in for the hook a changed main calls first: it prints the class and
    // argument count, and returns false only when the first argument is "stop", which the test
    // uses to show that a false answer skips the original main body. AppDriver's registered()
    // empties the list after reading it, so each printed line shows only the registrations since
    // the previous one. CoreDriver takes one mode: "direct" runs all three of its park, lock and
    // suid sections, "aqs" only the lock section, "alloc-switch" only the allocation counting.
    return {
        {"Exec.java", R"(
public class Exec {
    public static boolean executeMain(Class<?> c, String[] args) {
        System.out.println("executeMain " + c.getName() + " " + args.length);
        return args.length == 0 || !args[0].equals("stop");
    }
})"},
        {"AppDriver.java", R"(
import com.orvane.agent.InstrumentationCallee;
import com.orvane.agent.InstrumentationCalleeSimple;
import java.util.ArrayList;
import java.util.List;
public class AppDriver {
    static String registered() {
        List<String> names = new ArrayList<>();
        for (Class<?> c : InstrumentationCallee.registered)
            names.add(c.getName());
        InstrumentationCallee.registered.clear();
        return String.join(",", names);
    }
    public static void main(String[] args) throws Exception {
        new Comp();
        System.out.println("registered Comp() " + registered());
        new Comp(5);
        new Comp("ab");
        new Comp(true);
        new Comp(false);
        System.out.println("registered others " + registered());
        Class<?> p7 = Class.forName("$Proxy7");
        System.out.println("registered $Proxy7 " + (InstrumentationCallee.registered.get(0) == p7) + " " + registered());
        System.out.println("$Proxy8 " + $Proxy8.LOG + " " + registered());
        LoopLoader loader = new LoopLoader(AppDriver.class.getClassLoader());
        System.out.println("loop " + (loader.loadClass("  java.lang.String") == String.class));
        System.out.println("diverted " + loader.loadClass("diverted.Thing").getName());
        MainApp.main(new String[0]);
        MainPlain.main(new String[] {"stop"});
        MainPlain.main(new String[] {"go"});
    }
})"},
        {"CoreDriver.java", R"(
import com.orvane.agent.InstrumentationCalleeSimple;
import com.orvane.agent.LockManager;
import java.io.ObjectStreamClass;
import java.io.Serializable;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;
public class CoreDriver {
    static class NoSuid implements Serializable {}
    static Object keep;

    static void probe(String name, Runnable r) throws InterruptedException {
        Thread t = new Thread(r, name);
        t.start();
        t.join();
    }
    static String parks() {
        synchronized (LockManager.class) {
            String s = LockManager.enters + " " + LockManager.exits;
            LockManager.enters = LockManager.exits = 0;
            return s;
        }
    }
    static String blockerName(Object o) { return o == null ? "null" : o instanceof String ? (String) o : o.getClass().getSimpleName(); }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        if (mode.equals("direct")) {
            probe("probe-direct", () -> {
                LockSupport.parkNanos(0L);
                LockSupport.parkNanos(-5L);
                LockSupport.parkNanos("B1", 0L);
                LockSupport.parkNanos("B2", -1L);
                LockSupport.parkUntil(0L);
                LockSupport.parkUntil("B3", 0L);
                LockSupport.unpark(Thread.currentThread());
                LockSupport.park();
                LockSupport.unpark(Thread.currentThread());
                LockSupport.park("B4");
                LockSupport.parkNanos("B5", 1_000_000L);
            });
            System.out.println("last " + blockerName(LockManager.lastEnter) + " " + blockerName(LockManager.lastExit));
            String[] d = parks().split(" ");
            System.out.println("direct balanced " + d[0].equals(d[1]) + " at least nine " + (Long.parseLong(d[0]) >= 9));
        }
        if (mode.equals("direct") || mode.equals("aqs")) {
            ReentrantLock lock = new ReentrantLock();
            Condition condition = lock.newCondition();
            lock.lock();
            Thread waiter = new Thread(() -> { lock.lock(); lock.unlock(); }, "probe-contended");
            waiter.start();
            long deadline = System.nanoTime() + 10_000_000_000L;
            // Queued is not yet parked: the waiter spins a little first, and
            // a lock left in that moment is taken without a park.
            while (!(lock.hasQueuedThread(waiter) && waiter.getState() == Thread.State.WAITING) && waiter.isAlive()
                   && System.nanoTime() < deadline)
                Thread.sleep(1);
            lock.unlock();
            waiter.join();
            probe("probe-await", () -> {
                lock.lock();
                try {
                    condition.awaitNanos(1_000_000L);
                } catch (InterruptedException e) {
                    throw new RuntimeException(e);
                } finally {
                    lock.unlock();
                }
            });
            String counts = parks();
            String[] c = counts.split(" ");
            System.out.println("locks balanced " + c[0].equals(c[1]) + " at least two " + (Long.parseLong(c[0]) >= 2));
            System.out.println("lock last " + blockerName(LockManager.lastEnter) + " " + blockerName(LockManager.lastExit));
        }
        if (mode.equals("direct")) {
            System.out.println("suid " + Long.toHexString(ObjectStreamClass.lookup(NoSuid.class).getSerialVersionUID()));
            ClassLoader system = ClassLoader.getSystemClassLoader();
            System.out.println("diverted " + system.loadClass("diverted.Anything").getName());
            System.out.println("loadClass hooked " + (InstrumentationCalleeSimple.loadClassCalls > 0));
        }
        if (mode.equals("alloc-switch")) {
            long before = InstrumentationCalleeSimple.allocations;
            for (int i = 0; i < 1000; i++)
                keep = new Object();
            System.out.println("switched off " + (InstrumentationCalleeSimple.allocations - before));
            java.lang.reflect.Field on = String.class.getDeclaredField("orvaneCallAgent");
            System.out.println("field modifiers " + java.lang.reflect.Modifier.toString(on.getModifiers()));
            on.setAccessible(true);
            on.setBoolean(null, true);
            before = InstrumentationCalleeSimple.allocations;
            for (int i = 0; i < 1000; i++)
                keep = new Object();
            on.setBoolean(null, false);
            System.out.println("switched on " + (InstrumentationCalleeSimple.allocations - before >= 1000));
        }
    }
})"},
    };
}

// Instantiated once per installed JDK. The fixture directory and its failure text are static, so
// the costly compiling and extracting happen once for the whole suite, while jvm is set per test
// from the parameter.
class ClassModificationsJvmTest : public testing::TestWithParam<Jvm> {
protected:
    // Empty when the fixture could not be built; SetUp then ends every test.
    static std::string dir;
    // The error text of a failed build, reported by SetUp.
    static std::string why;

    static void SetUpTestSuite()
    {
        // The key joins every input the builder uses (JDK homes, extracted class names and all
        // source texts), so it differs whenever any of them does.
        std::string key;
        for (const Jvm &j : jvmsHere())
            key += std::string(j.home) + "\n";
        for (const std::string &c : JDK_CLASSES)
            key += c + "\n";
        // Each map is taken by value; names and texts are joined without separators, which still
        // changes the key when any source changes.
        for (auto sources : {sampleSources(), stubSources(), driverSources(), toolSources()})
            for (const auto &s : sources)
                key += s.first + s.second;
        // The builder gets the fixture directory and returns an empty string on success or the
        // first error text; each later step runs only while error is still empty.
        dir = sharedFixtureDir("jvm", key,
                               [](const std::string &d) {
                                   // Order matters: the drivers import both stub and sample
                                   // classes, so they compile after both with those two
                                   // directories on their class path; the extraction tool needs
                                   // neither.
                                   std::string error = compileJava(d + "/stubsrc", stubSources(), d + "/stubs");
                                   if (error.empty())
                                       error = compileJava(d + "/samplesrc", sampleSources(), d + "/samples");
                                   if (error.empty())
                                       error = compileJava(d + "/driversrc", driverSources(), d + "/drivers",
                                                           "-cp " + quote(d + "/stubs") + ":" + quote(d + "/samples"));
                                   if (error.empty())
                                       error = compileJava(d + "/toolsrc", toolSources(), d + "/tools");
                                   // Each JDK runs the tool itself, so jdk-<name> holds the
                                   // classes of that JDK's image; the check at the top of the loop
                                   // also stops it after an earlier compile error.
                                   for (const Jvm &j : jvmsHere()) {
                                       if (!error.empty())
                                           break;
                                       std::string command = javaCommand(j.home) + " -cp " +
                                                             quote(d + "/tools") + " JrtExtract " +
                                                             quote(d + "/jdk-" + j.name);
                                       for (const std::string &c : JDK_CLASSES)
                                           command += " " + quote(c);
                                       std::string output;
                                       // A non-zero exit fails the build and keeps the tool's
                                       // output in the message.
                                       if (run(command, output) != 0)
                                           error = std::string("extracting the classes of ") + j.name + ": " + output;
                                   }
                                   return error;
                               },
                               &why);
    }

    // With no fixture, SKIP_WITHOUT_JDK17 gets the first chance to end the test; any test still
    // running fails with the saved reason instead of running against missing classes.
    void SetUp() override
    {
        if (dir.empty()) {
            SKIP_WITHOUT_JDK17();
            FAIL() << "the fixture classes could not be made: " << why;
        }
        jvm = GetParam();
    }

    // Reads a class (JDK internal name, from the JDK under test, or sample
    // simple name), applies change and writes it below outDir.
    void rewrite(const std::string &name, const std::string &outDir, const std::function<void(ClassFile *)> &change)
    {
        // A '/' marks a JDK internal name: "java/lang/String" is read from
        // jdk-<jvm.name>/java/lang/String.class, while "Comp" comes from samples/Comp.class.
        // Either way the output keeps the same relative name below outDir.
        std::string from = name.find('/') != std::string::npos ? dir + "/jdk-" + jvm.name + "/" + name + ".class"
                                                               : dir + "/samples/" + name + ".class";
        LoadedClass c;
        // ASSERT_* return only from this void helper, so a failed read skips both the change and
        // the write.
        ASSERT_TRUE(c.loadFile(from)) << from;
        change(c.cf);
        // An empty result means the changed class could not be serialized.
        std::vector<unsigned char> bytes = c.write();
        ASSERT_FALSE(bytes.empty()) << name;
        ASSERT_TRUE(writeFile(outDir + "/" + name + ".class", bytes.data(), bytes.size())) << name;
    }

    // Runs the JDK under test in workDir (where a crash report would go) with
    // every class verified; its output.
    std::string java(const std::string &workDir, const std::string &options, const std::string &classPath,
                     const std::string &mainAndArgs, int *status)
    {
        // Stubs are appended to the boot class path so that changed java.base code can resolve the
        // hook classes. -Xshare:off turns class data sharing off, so classes come from their files
        // and meet the verifier that -Xverify:all enables for all classes. Options precede -cp,
        // the main class and its arguments come last, and status receives the exit code that run
        // reports.
        std::string output;
        *status = run("cd " + quote(workDir) + " && " + javaCommand(jvm.home) +
                          " -Xshare:off -Xverify:all -Xbootclasspath/a:" + quote(dir + "/stubs") + " " + options +
                          " -cp " + classPath + " " + mainAndArgs,
                      output);
        return output;
    }

    // Filled from the test parameter in SetUp; empty until then.
    Jvm jvm = {"", ""};
};

// Definitions of the static fixture state; both start empty until SetUpTestSuite assigns them.
std::string ClassModificationsJvmTest::dir;
std::string ClassModificationsJvmTest::why;

// Lines of the expected output, each of which must appear.
void expectLines(const std::string &output, const std::vector<std::string> &lines)
{
    // Each expected text must be followed by a newline, so it has to end a printed line, though it
    // may still match the tail of a longer one; the order of the lines is not checked.
    for (const std::string &l : lines)
        EXPECT_NE(output.find(l + "\n"), std::string::npos) << "missing \"" << l << "\" in:\n" << output;
}

// Ends with '=' so that the quoted patch directory is appended directly. --add-reads lets
// java.base read the unnamed module, where classes on the appended boot class path live, so
// patched JDK classes can call the stubs.
const char *const PATCH_OPTIONS = "--add-reads java.base=ALL-UNNAMED --patch-module java.base=";

// Rewritten copies go into app, which comes first on the class path, so they are loaded in place
// of the unchanged samples listed after it.
TEST_P(ClassModificationsJvmTest, ApplicationClassesVerifyAndCallTheirHooks)
{
    TempDir tmp;
    std::string app = tmp / "app";
    // Comp's constructors get the registration hook, and 4 is the count the call gives for this
    // sample. The proxies get the hook in their static initializer instead, so $Proxy7 registers
    // when Class.forName initializes it and $Proxy8 on the first read of LOG.
    rewrite("Comp", app, [](ClassFile *cf) { EXPECT_EQ(ClassModifications::addRegisterClassHook("Comp", cf), 4); });
    rewrite("$Proxy7", app, [](ClassFile *cf) { EXPECT_TRUE(ClassModifications::addRegisterClassHookToClinit("$Proxy7", cf)); });
    rewrite("$Proxy8", app, [](ClassFile *cf) { EXPECT_TRUE(ClassModifications::addRegisterClassHookToClinit("$Proxy8", cf)); });
    rewrite("LoopLoader", app, [](ClassFile *cf) { EXPECT_EQ(ClassModifications::instrumentLoadClass(cf), 2); });
    // Each main class first gets the main-class changes, then its main is pointed at
    // Exec.executeMain through a methodref added to its own pool. The lambda captures main by
    // value so each pass names its own class.
    for (const char *main : {"MainApp", "MainPlain"})
        rewrite(main, app, [main](ClassFile *cf) {
            EXPECT_TRUE(ClassModifications::mainClassModifications(main, cf));
            int executeMain = ConstantPoolUtil::addConstantMethodrefInfo(cf, "Exec", "executeMain",
                                                                         "(Ljava/lang/Class;[Ljava/lang/String;)Z");
            EXPECT_TRUE(ClassModifications::modifyMainClassMain(cf, executeMain));
        });
    int status = 0;
    std::string output =
        java(tmp.path(), "", quote(app) + ":" + quote(dir + "/samples") + ":" + quote(dir + "/drivers"), "AppDriver", &status);
    // A zero status and no VerifyError mean -Xverify:all accepted every rewritten method, frames
    // included.
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("VerifyError"), std::string::npos) << output;
    expectLines(output, {
                            // Comp() runs this(1): both constructors register.
                            "registered Comp() Comp,Comp",
                            "registered others Comp,Comp,Comp,Comp",
                            "registered $Proxy7 true $Proxy7",
                            "$Proxy8 static8 $Proxy8",
                            "loop true",
                            "diverted java.lang.Runnable",
                            "initFromMainClass MainApp",
                            "MainApp static",
                            "executeMain MainApp 0",
                            "MainApp main 0",
                            "initFromMainClass MainPlain",
                            "executeMain MainPlain 1",
                            "MainPlain arg go",
                        });
    // executeMain answered false for "stop", so the original body of MainPlain.main must not have
    // run for that call.
    EXPECT_EQ(output.find("MainPlain arg stop"), std::string::npos) << output;
}

// One run of CoreDriver against a java.base patch built from the listed classes.
struct CoreCase {
    const char *name;
    std::vector<std::string> patched;  // java.base classes rewritten into the patch
    const char *mode;                  // CoreDriver argument
    std::vector<std::string> lines;    // expected output lines
};

// Picks the change applied to each class. rfind at position 0 is a prefix test, so
// AbstractQueuedSynchronizer and its ConditionObject both take instrumentLocking. The three loader
// classes fall through to the last branch, whose count is not checked.
void applyCoreChange(const std::string &name, ClassFile *cf)
{
    if (name == "java/util/concurrent/locks/LockSupport")
        EXPECT_EQ(ClassModifications::instrumentLockSupport(cf), 6);
    else if (name.rfind("java/util/concurrent/locks/AbstractQueued", 0) == 0)
        EXPECT_GT(ClassModifications::instrumentLocking(name.c_str(), cf), 0);
    else if (name == "java/io/ObjectStreamClass")
        EXPECT_TRUE(ClassModifications::instrumentObjectStreamClass(cf));
    else if (name == "java/lang/Object")
        EXPECT_TRUE(ClassModifications::addObjectConstructor(cf, false));
    else if (name == "java/lang/String")
        EXPECT_TRUE(ClassModifications::addCallAgentField(cf));
    else
        ClassModifications::instrumentLoadClass(cf);  // which loaders override loadClass differs between JDKs
}

// Patched together with LockSupport so that the direct run also passes through the changed
// loadClass of the system class loader's classes.
const std::vector<std::string> LOADERS = {"java/lang/ClassLoader", "jdk/internal/loader/BuiltinClassLoader",
                                          "jdk/internal/loader/ClassLoaders$AppClassLoader"};

// Takes a by value and returns it with b appended, so each CORE_CASES entry gets its own list.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case expects only the lines its mode prints. The counting lines test that enters equal
// exits and exceed a lower bound, never an exact number.
const CoreCase CORE_CASES[] = {
        // JVMTI 1.1: LockSupport itself. Nine direct parks (the JDK may add
        // its own on the thread), four of them through the nanos <= 0 path,
        // plus the lock's and the condition's.
        CoreCase{"LockSupport",
                 with({"java/util/concurrent/locks/LockSupport", "java/io/ObjectStreamClass"}, LOADERS),
                 "direct",
                 {"last B5 B5", "direct balanced true at least nine true", "locks balanced true at least two true",
                  "lock last ConditionObject ConditionObject", "suid badcafe", "diverted java.lang.Runnable",
                  "loadClass hooked true"}},
        // Before JVMTI 1.1: the park calls inside the AbstractQueued classes.
        CoreCase{"AbstractQueued",
                 {"java/util/concurrent/locks/AbstractQueuedSynchronizer",
                  "java/util/concurrent/locks/AbstractQueuedSynchronizer$ConditionObject"},
                 "aqs",
                 {"locks balanced true at least two true", "lock last ConditionObject ConditionObject"}},
        // The Object constructor at launch: allocations are reported only while
        // String.orvaneCallAgent is set. (The attached form calls the hook
        // unguarded, which only works once the VM is up: it is exercised by
        // the agent's own end-to-end tests.)
        CoreCase{"ObjectAtLaunch", {"java/lang/Object", "java/lang/String"}, "alloc-switch",
                 {"switched off 0", "field modifiers static transient", "switched on true"}},
};

// The JDK's own classes changed as the agent changes them, in every JDK here.
TEST_P(ClassModificationsJvmTest, PatchedIntoJavaBaseTheyVerifyAndEveryParkIsBalanced)
{
    // Each case gets its own temporary directory, so a patch holds only that case's classes.
    for (const CoreCase &k : CORE_CASES) {
        SCOPED_TRACE(k.name);
        TempDir tmp;
        std::string patch = tmp / "patch";
        for (const std::string &name : k.patched)
            rewrite(name, patch, [&](ClassFile *cf) { applyCoreChange(name, cf); });
        int status = 0;
        std::string options = std::string(PATCH_OPTIONS) + quote(patch);
        // alloc-switch flips the added String field through reflection, which needs java.lang
        // opened to the driver's unnamed module.
        if (std::string(k.mode) == "alloc-switch")
            options += " --add-opens java.base/java.lang=ALL-UNNAMED";
        std::string output =
            java(tmp.path(), options, quote(dir + "/drivers"), std::string("CoreDriver ") + k.mode, &status);
        EXPECT_EQ(status, 0) << output;
        // Searching for "Error" instead of "VerifyError" also catches linkage and other errors the
        // run prints.
        EXPECT_EQ(output.find("Error"), std::string::npos) << output;
        expectLines(output, k.lines);
    }
}

// The verifier really looks at the patched java.base classes: the same
// LockSupport without the frames of its rewritten methods is refused.
TEST_P(ClassModificationsJvmTest, PatchedJavaBaseClassesAreReallyVerified)
{
    TempDir tmp;
    std::string patch = tmp / "patch";
    // The hooks are added as usual, then the StackMapTable of parkNanos(J)V alone is dropped. The
    // run must then end non-zero with a VerifyError naming LockSupport, which shows the verifier
    // does check the patched class.
    rewrite("java/util/concurrent/locks/LockSupport", patch, [](ClassFile *cf) {
        EXPECT_EQ(ClassModifications::instrumentLockSupport(cf), 6);
        code(method(cf, "parkNanos", "(J)V"))->removeAttributeWithName("StackMapTable");
    });
    int status = 0;
    std::string output = java(tmp.path(), std::string(PATCH_OPTIONS) + quote(patch), quote(dir + "/drivers"), "CoreDriver direct",
                              &status);
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("VerifyError"), std::string::npos) << output;
    EXPECT_NE(output.find("LockSupport"), std::string::npos) << output;
}

// One instance per installed JDK, named after its Jvm name, so results read per JDK; with none
// installed the suite has no instances.
INSTANTIATE_TEST_SUITE_P(Jdks, ClassModificationsJvmTest, testing::ValuesIn(jvmsHere()),
                         [](const testing::TestParamInfo<Jvm> &info) { return std::string(info.param.name); });

} // namespace
