// Rewrites every class of real jars with entry, exit and catch-all hooks and
// checks that HotSpot's verifier accepts every rewritten class and that javap
// reads them; classes that fail the same way unmodified are named and left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rewrite/HookRewriter.h"
#include "support/JdkCorpus.h"
#include "support/RewrittenClasses.h"
#include "../../../support/JvmTools.h"
#include "../../../support/TempDir.h"

namespace {

struct Jar {
    const char *name;
    const char *path;
};

const Jar JARS[] = {
    {"commons-lang3", "/usr/share/java/commons-lang3.jar"},
    {"guava", "/usr/share/java/guava.jar"},
};

using namespace jvmtools;

const Jvm JVMS[] = {
    {"openjdk-17", jvmtools::JDK17_HOME},
    {"temurin-25", jvmtools::TEMURIN25_HOME},
};

// Class name (dots) -> harness result: "OK" or "<exception>: <message>".
std::map<std::string, std::string> loadAll(const Jvm &jvm, const std::string &dir,
                                           const std::vector<std::string> &names, std::string &output)
{
    // -Xverify:all makes HotSpot verify every class, and -Xshare:off turns class data sharing off.
    // VerifyHarness takes the class directory and then any class names; the verifier test passes
    // no names and gets a result for the whole directory.
    std::string command = javaCommand(jvm.home) + " -Xverify:all -Xshare:off -cp " +
                          quote(VERIFY_HARNESS_DIR) + " VerifyHarness " + quote(dir);
    for (const std::string &n : names)
        command += " " + quote(n);
    // A non-zero exit yields an empty map. The callers' size assertions catch it and print
    // `output` in their message.
    if (run(command, output) != 0)
        return {};
    return loadResults(output);
}

struct RewrittenJar {
    std::string original;                 // extracted classes
    std::string rewritten;                // the same classes rewritten
    std::vector<std::string> classFiles;  // relative paths
    // Methods with code across all classes; rewrittenMethods counts those the rewriter changed, as
    // the summary line prints.
    int methods = 0;
    int rewrittenMethods = 0;
    std::vector<std::string> failures;    // classes or methods the rewriter refused
};

// `jar` extracted and every class of it rewritten, once per test program and
// only for the tests that use it: each test of the verifier and of javap is a
// ctest test of its own, and rewriting every jar for each would double the
// longest of them.
const RewrittenJar &prepared(const Jar &jar)
{
    // Function-local statics share one temp directory and one cache across the test program, so
    // each jar is extracted and rewritten at most once, whichever tests ask for it.
    static TempDir tmp;
    static std::map<std::string, RewrittenJar> jars;
    auto found = jars.find(jar.name);
    if (found != jars.end())
        return found->second;
    // The entry exists before any work is done, so a failed unzip is cached too: later calls
    // return the same failures without trying again.
    RewrittenJar &r = jars[jar.name];
    r.original = tmp / (std::string(jar.name) + "/original");
    r.rewritten = tmp / (std::string(jar.name) + "/rewritten");
    std::string output;
    // Only .class entries are extracted, and nothing under META-INF, so classes kept there are
    // never rewritten or loaded.
    if (run("mkdir -p " + quote(r.original) + " && unzip -q -o " + quote(jar.path) + " '*.class' -x 'META-INF/*' -d " +
                quote(r.original),
            output) != 0) {
        r.failures.push_back("unzip: " + output);
        return r;
    }
    for (const std::string &path : listClassFiles(r.original)) {
        // Strips the extraction directory and its slash, so "<original>/a/B.class" becomes
        // "a/B.class". The same relative path names the file under `rewritten` and is what javap
        // is given.
        std::string relative = path.substr(r.original.size() + 1);
        // Recorded before reading, so classFiles holds every extracted class, whether or not its
        // rewrite succeeds.
        r.classFiles.push_back(relative);
        std::vector<unsigned char> bytes;
        if (!readFileBytes(path, bytes)) {
            r.failures.push_back(relative + ": unreadable");
            continue;
        }
        HookRewriteResult result = rewriteClassWithHooks(bytes, HookRewriteOptions());
        r.methods += result.methods;
        r.rewrittenMethods += result.rewritten;
        // Refused methods are noted even when the class as a whole is rewritten and written out.
        for (const std::string &m : result.refused)
            r.failures.push_back(relative + " " + m);
        // A class the rewriter fails on is not written, so the rewritten directory lacks it.
        if (!result.ok) {
            r.failures.push_back(relative + ": " + result.error);
            continue;
        }
        if (!writeFile(r.rewritten + "/" + relative, result.bytes))
            r.failures.push_back(relative + ": cannot write");
    }
    return r;
}

// Each item goes on its own indented line after a newline, for failure messages; no items give an
// empty string.
std::string join(const std::vector<std::string> &items)
{
    std::string s;
    for (const std::string &i : items)
        s += "\n  " + i;
    return s;
}

class RewriteVerifyTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The suite runs as long as one jar is installed; each test skips the absent ones itself.
        for (const Jar &jar : JARS) {
            if (exists(jar.path))
                return;
        }
        GTEST_SKIP() << "none of the jars is installed (scripts/setup installs them)";
    }
};

// One jar in one JVM, or one jar (javap is the first JVM's).
struct JarCase {
    Jar jar;
    Jvm jvm;
};

// gtest calls PrintTo to show the parameter in failure messages.
void PrintTo(const JarCase &c, std::ostream *out) { *out << c.jar.name << " in " << c.jvm.name; }

class RewrittenJarTest : public testing::TestWithParam<JarCase> {
protected:
    void SetUp() override
    {
        if (!exists(GetParam().jar.path))
            GTEST_SKIP() << "not installed: " << GetParam().jar.path;
        if (!installed(GetParam().jvm))
            GTEST_SKIP() << "not installed: " << GetParam().jvm.home;
    }
};

// With everyJvm false the loop stops after the first JVM: 2 jars × 1 JVM = 2 cases. With true it
// gives 2 × 2 = 4.
std::vector<JarCase> jarsInJvms(bool everyJvm)
{
    std::vector<JarCase> cases;
    for (const Jvm &jvm : JVMS) {
        for (const Jar &jar : JARS)
            cases.push_back({jar, jvm});
        if (!everyJvm)
            break;
    }
    return cases;
}

std::string caseName(const testing::TestParamInfo<JarCase> &info, bool withJvm)
{
    // gtest test names allow only letters, digits and underscores. So "commons-lang3" in
    // "openjdk-17" becomes "commons_lang3_openjdk_17".
    std::string name = std::string(info.param.jar.name) + (withJvm ? std::string("_") + info.param.jvm.name : "");
    for (char &c : name) {
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

} // namespace

TEST_F(RewriteVerifyTest, EveryMethodOfEveryClassIsRewritten)
{
    for (const Jar &jar : JARS) {
        if (!exists(jar.path))
            continue;
        SCOPED_TRACE(jar.name);
        const RewrittenJar &r = prepared(jar);
        EXPECT_FALSE(r.classFiles.empty());
        // A jar whose methods all stayed unchanged would still fail here, even with no failures
        // recorded.
        EXPECT_GT(r.rewrittenMethods, 0);
        EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " refused:" << join(r.failures);
        printf("%s: %zu classes, %d methods with code, %d rewritten\n", jar.name, r.classFiles.size(), r.methods,
               r.rewrittenMethods);
    }
}

class RewriteVerifyInJvmTest : public RewrittenJarTest {};

TEST_P(RewriteVerifyInJvmTest, EveryRewrittenClassPassesTheVerifier)
{
    const Jvm &jvm = GetParam().jvm;
    const char *jarName = GetParam().jar.name;
    const RewrittenJar &r = prepared(GetParam().jar);
    std::string originalOutput, rewrittenOutput;
    // Loading the unmodified classes too lets a rewritten class's failure be compared with the
    // same class before rewriting.
    std::map<std::string, std::string> original = loadAll(jvm, r.original, {}, originalOutput);
    std::map<std::string, std::string> rewritten = loadAll(jvm, r.rewritten, {}, rewrittenOutput);
    ASSERT_FALSE(original.empty()) << originalOutput.substr(0, 2000);
    // Equal sizes mean every class that loaded unmodified has a result after rewriting as well.
    ASSERT_EQ(original.size(), rewritten.size()) << rewrittenOutput.substr(0, 2000);
    // The harness prints a HOOK-CALLS count. Its absence, or a count of 0, means no hook ever ran.
    EXPECT_NE(std::string::npos, rewrittenOutput.find("HOOK-CALLS ")) << "the hooks never ran";
    EXPECT_EQ(std::string::npos, rewrittenOutput.find("HOOK-CALLS 0\n")) << "the hooks never ran";
    std::vector<std::string> failed, excluded;
    for (const auto &c : original) {
        // A class missing from the rewritten results reads as an empty string, which is not "OK"
        // and so counts as failed.
        const std::string &after = rewritten[c.first];
        bool verifierError = after.find("VerifyError") != std::string::npos ||
                             after.find("ClassFormatError") != std::string::npos;
        if (after == "OK")
            continue;
        // A failure is excluded only if it is no verifier or format error and the exception
        // matches the unmodified one. A NoClassDefFoundError both before and after is excluded; a
        // VerifyError after rewriting always counts as failed.
        if (!verifierError && exceptionOf(after) == exceptionOf(c.second))
            excluded.push_back(c.first + " (also unmodified: " + c.second + ")");
        else
            failed.push_back(c.first + ": " + after);
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " rewritten classes fail:" << join(failed);
    printf("%s %s: %zu classes loaded, %zu failed, %zu excluded (fail unmodified too):%s\n", jvm.name, jarName,
           original.size(), failed.size(), excluded.size(), join(excluded).c_str());
}

INSTANTIATE_TEST_SUITE_P(Jars, RewriteVerifyInJvmTest, testing::ValuesIn(jarsInJvms(true)),
                         [](const testing::TestParamInfo<JarCase> &info) { return caseName(info, true); });

class RewriteVerifyJavapTest : public RewrittenJarTest {};

TEST_P(RewriteVerifyJavapTest, JavapReadsEveryRewrittenClass)
{
    const char *jarName = GetParam().jar.name;
    const RewrittenJar &r = prepared(GetParam().jar);
    // javap's standard output goes to this file beside the rewritten directory, so `output`, which
    // must stay empty, holds only what is not redirected.
    std::string listing = r.rewritten + ".javap";
    // Running inside the rewritten directory makes each relative class path a valid file name for
    // javap.
    std::string command = "cd " + quote(r.rewritten) + " && " + jdkToolCommand(GetParam().jvm.home, "javap") + " -v -c -p";
    for (const std::string &c : r.classFiles)
        command += " " + quote(c);
    std::string output;
    EXPECT_EQ(0, run(command + " > " + quote(listing), output)) << output.substr(0, 2000);
    EXPECT_EQ("", output.substr(0, 2000));
    // javap reports a class it cannot read inside its listing.
    FILE *f = fopen(listing.c_str(), "r");
    ASSERT_NE(nullptr, f);
    char line[4096];
    int classes = 0, enterCalls = 0, exitCalls = 0, catchAll = 0;
    std::vector<std::string> errors;
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        // javap -v opens each class with "Classfile ", so the count shows whether every class was
        // listed.
        if (l.compare(0, 10, "Classfile ") == 0)
            classes++;
        else if (l.compare(0, 6, "Error:") == 0 || l.compare(0, 6, "error:") == 0)
            errors.push_back(l);
        else if (l.find("// Method VerifyHook.enter:(SS)V") != std::string::npos)
            enterCalls++;
        else if (l.find("// Method VerifyHook.exit:(SS)V") != std::string::npos)
            exitCalls++;
        else if (l.find("   Class java/lang/Throwable") != std::string::npos)
            catchAll++;
    }
    fclose(f);
    EXPECT_EQ(r.classFiles.size(), static_cast<size_t>(classes));
    EXPECT_TRUE(errors.empty()) << join(errors);
    // the hooks and the catch-all handlers are really there
    EXPECT_GT(enterCalls, 0);
    // Expects at least one exit hook call for each rewritten method.
    EXPECT_GE(exitCalls, r.rewrittenMethods);
    EXPECT_GT(catchAll, 0);
    printf("%s: javap read %d classes: %d entry hooks, %d exit hooks, %d catch-all entries\n", jarName, classes, enterCalls,
           exitCalls, catchAll);
}

INSTANTIATE_TEST_SUITE_P(Jars, RewriteVerifyJavapTest, testing::ValuesIn(jarsInJvms(false)),
                         [](const testing::TestParamInfo<JarCase> &info) { return caseName(info, false); });

// Rewriting with dropFrames must produce a VerifyError in each installed JVM. This shows the
// verifier tests above can fail at all.
TEST_F(RewriteVerifyTest, RewrittenMethodsWithoutFramesFailTheVerifier)
{
    const Jar &jar = JARS[0];
    if (!exists(jar.path))
        GTEST_SKIP() << "not installed: " << jar.path;
    const std::string relative = "org/apache/commons/lang3/BooleanUtils.class";
    TempDir tmp;
    std::string output;
    // Only this one class is extracted, into a TempDir of its own, independent of the shared
    // cache.
    ASSERT_EQ(0, run("unzip -q -o " + quote(jar.path) + " " + quote(relative) + " -d " + quote(tmp / "original"), output))
        << output;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(readFileBytes(tmp / ("original/" + relative), bytes));
    HookRewriteOptions broken;
    broken.dropFrames = true;
    HookRewriteResult result = rewriteClassWithHooks(bytes, broken);
    ASSERT_TRUE(result.ok);
    std::string dir = tmp / "broken";
    ASSERT_TRUE(writeFile(dir + "/" + relative, result.bytes));
    for (const Jvm &jvm : JVMS) {
        if (!installed(jvm))
            continue;
        SCOPED_TRACE(jvm.name);
        std::map<std::string, std::string> loaded =
            loadAll(jvm, dir, {"org.apache.commons.lang3.BooleanUtils"}, output);
        ASSERT_EQ(1u, loaded.size()) << output;
        EXPECT_EQ("java.lang.VerifyError", exceptionOf(loaded.begin()->second)) << loaded.begin()->second;
    }
}
