/*
 * Exercises SessionConfig's reading of an XML configuration: the session element whose id matches
 * is chosen, its attributes, filters, probe switches and method regions fill the config's fields,
 * and anything outside it is ignored. Each read returns a ReadError with a message and a
 * showDocument flag instead of throwing, while problems with single elements or attributes collect
 * in getMessages without failing the read. A text read keeps the document itself; a file read
 * keeps a private temporary copy, which getXmlConfig and loadDocument hand back until
 * deleteTempFile removes it. Tables of pointers to members let one loop check every attribute
 * against its constructor value, its value when a session omits it, and a given value.
 */
#include "SessionConfig.h"

#include "../../../support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Evaluates the read exactly once into a local, so the message printed on failure belongs to the
// same call, and the do/while(0) wrapper makes the macro a single statement. ASSERT_FALSE returns
// from the enclosing function on failure, so the macro only fits in functions returning void, such
// as test bodies.
#define ASSERT_OK(read)                                                                                                \
    do {                                                                                                               \
        SessionConfig::ReadError readError = (read);                                                                   \
        ASSERT_FALSE(readError.failed()) << readError.message;                                                        \
    } while (0)

// Wraps session fragments in a config root after an XML declaration; the fragment goes in
// verbatim, so callers add any newlines themselves.
std::string document(const std::string &sessions)
{
    return "<?xml version=\"1.0\"?>\n<config>\n" + sessions + "</config>\n";
}

// Argument order follows readFromText: the session id first, then the document text.
SessionConfig::ReadError readText(SessionConfig &config, int id, const std::string &xml)
{
    return config.readFromText(id, xml);
}

// One row per boolean attribute: its XML name, the member it sets, the value a default-constructed
// SessionConfig holds, and the value after reading a session that omits the attribute.
struct BoolField {
    const char *name;
    bool SessionConfig::*field;
    bool fresh;
    bool absent;
};

// The two defaults differ for some attributes: chronoHeap is true on a fresh config but false once
// a session without it has been read, so reading a session sets attributes rather than leaving
// constructor values; autoTuneInstrumentation is true both ways.
const BoolField BOOL_FIELDS[] = {
    {"disableCPUProfiling", &SessionConfig::disableCPUProfiling, false, false},
    {"showSubclassMethods", &SessionConfig::showSubclassMethods, false, false},
    {"lineNumbers", &SessionConfig::lineNumbers, false, false},
    {"samplingPayloadCallStacks", &SessionConfig::samplingPayloadCallStacks, false, false},
    {"vmCannotExit", &SessionConfig::vmCannotExit, false, false},
    {"chronoHeap", &SessionConfig::chronoHeap, true, false},
    {"recordArrayAlloc", &SessionConfig::recordArrayAlloc, true, false},
    {"showSystemThreads", &SessionConfig::showSystemThreads, false, false},
    {"allUrls", &SessionConfig::allUrls, false, false},
    {"autoTuneInstrumentation", &SessionConfig::autoTuneInstrumentation, true, true},
    {"recordCPUOnStartup", &SessionConfig::recordCPUOnStartup, false, false},
    {"recordAllocOnStartup", &SessionConfig::recordAllocOnStartup, false, false},
    {"enableTriggersOnStartup", &SessionConfig::enableTriggersOnStartup, true, false},
    {"componentDetection", &SessionConfig::componentDetection, true, false},
    {"utilConcurrentHandling", &SessionConfig::utilConcurrentHandling, true, false},
};

// Same layout as BoolField, for integer attributes.
struct IntField {
    const char *name;
    int SessionConfig::*field;
    int fresh;
    int absent;
};

// timeType, for instance, is 1 on a fresh config and 0 after a session that omits it, while
// samplingFrequency is 5 either way.
const IntField INT_FIELDS[] = {
    {"timeType", &SessionConfig::timeType, 1, 0},
    {"instrumentationType", &SessionConfig::instrumentationType, 3, 0},
    {"samplingFrequency", &SessionConfig::samplingFrequency, 5, 5},
    {"autoTuneMinPerMille", &SessionConfig::autoTuneMinPerMille, 10, 10},
    {"autoTuneMaxAverage", &SessionConfig::autoTuneMaxAverage, 100, 100},
    {"exceptionalCap", &SessionConfig::exceptionalCap, 5, 5},
    {"exceptionalTimeType", &SessionConfig::exceptionalTimeType, 4, 4},
    {"allocTreeRecordingType", &SessionConfig::allocTreeRecordingType, 1, 1},
};

TEST(SessionConfigAttributes, FreshAbsentAndGiven)
{
    SessionConfig fresh;
    SessionConfig absent;
    // A session carrying only its id, so every field checked below must take its absent value.
    ASSERT_OK(readText(absent, 4, document("<session id=\"4\"/>")));
    std::string attributes;
    // Each boolean is written as the opposite of its absent value, so an attribute the reader does
    // not map to its member shows up as a mismatch in the checks below.
    for (const BoolField &f : BOOL_FIELDS)
        attributes += std::string(" ") + f.name + "=\"" + (f.absent ? "false" : "true") + "\"";
    // Attribute i gets 40 + i, a distinct value per attribute, so two attributes mapped to each
    // other's members are caught: timeType gets 40, allocTreeRecordingType 47.
    for (size_t i = 0; i < sizeof INT_FIELDS / sizeof INT_FIELDS[0]; i++)
        attributes += std::string(" ") + INT_FIELDS[i].name + "=\"" + std::to_string(40 + i) + "\"";
    SessionConfig given;
    ASSERT_OK(readText(given, 4, document("<session id=\"4\"" + attributes + "/>")));

    for (const BoolField &f : BOOL_FIELDS) {
        // Names the field in any failure reported inside the loop.
        SCOPED_TRACE(f.name);
        EXPECT_EQ(fresh.*f.field, f.fresh);
        EXPECT_EQ(absent.*f.field, f.absent);
        EXPECT_EQ(given.*f.field, !f.absent);
    }
    for (size_t i = 0; i < sizeof INT_FIELDS / sizeof INT_FIELDS[0]; i++) {
        const IntField &f = INT_FIELDS[i];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(fresh.*f.field, f.fresh);
        EXPECT_EQ(absent.*f.field, f.absent);
        EXPECT_EQ(given.*f.field, int(40 + i));
    }
    // sessionRead is set by reading a matching session, not by construction.
    EXPECT_TRUE(absent.sessionRead);
    EXPECT_FALSE(fresh.sessionRead);
}

TEST(SessionConfigAttributes, OnlyExactlyTrueIsTrueAndBadNumbersKeepTheDefault)
{
    SessionConfig config;
    ASSERT_OK(readText(config, 1,
                          document("<session id=\"1\" lineNumbers=\"TRUE\" allUrls=\"1\" vmCannotExit=\"true\" "
                                   "samplingFrequency=\"often\" exceptionalCap=\"-3\"/>")));
    // Only the exact lowercase "true" counts: "TRUE" and "1" both leave the attribute false.
    EXPECT_FALSE(config.lineNumbers);
    EXPECT_FALSE(config.allUrls);
    EXPECT_TRUE(config.vmCannotExit);
    // "often" is not a number, so samplingFrequency keeps its default 5 and a message naming the
    // attribute is recorded; "-3" parses and is kept as given.
    EXPECT_EQ(config.samplingFrequency, 5);
    EXPECT_EQ(config.exceptionalCap, -3);
    // Exactly one message: the boolean spellings produce none, only the unparsable number does.
    ASSERT_EQ(config.getMessages().size(), 1u);
    EXPECT_NE(config.getMessages()[0].find("samplingFrequency"), std::string::npos);
}

TEST(SessionConfigSessions, OnlyTheMatchingSessionCounts)
{
    const std::string xml = document("<session id=\"1\" timeType=\"7\"><filter name=\"one.\"/></session>\n"
                                     "<session id=\"2\" timeType=\"8\"><filter name=\"two.\"/></session>\n"
                                     "<filter name=\"outside.\"/>\n");
    SessionConfig config;
    // Session 2's timeType and filter are taken; session 1's filter and the filter outside any
    // session are not.
    ASSERT_OK(readText(config, 2, xml));
    EXPECT_EQ(config.timeType, 8);
    EXPECT_EQ(config.getFilterConfig().getFilters(), std::vector<std::string>{"two."});
}

TEST(SessionConfigSessions, MissingSessionAndAnyId)
{
    // The second session has no id attribute.
    const std::string xml = document("<session id=\"1\"/><session/>");
    struct Case {
        const char *name;
        int id;
        const char *error;
        bool sessionRead;
    };
    // Id 5 matches nothing and fails with a message; ANY_ID returns no error but leaves
    // sessionRead false; -1 matches the session without an id, so an absent id counts as -1.
    const Case cases[] = {
        {"no such session", 5, "Could not find session with id: 5", false},
        {"any id accepts a document without a match", SessionConfig::ANY_ID, "", false},
        {"a session without id is -1", -1, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionConfig config;
        SessionConfig::ReadError error = readText(config, c.id, xml);
        EXPECT_EQ(error.message, c.error);
        // A missing session never asks for the document to be shown, unlike a parse error of
        // received text.
        EXPECT_FALSE(error.showDocument);
        EXPECT_EQ(config.sessionRead, c.sessionRead);
    }
}

TEST(SessionConfigFilters, KindsTrimmingAndSuppression)
{
    struct Case {
        const char *name;
        std::string session;
        bool inclusive;
        std::vector<std::string> filters;
    };
    // The first filter's type sets the kind for the whole list, and a later filter of the other
    // kind is prefixed with "-" ("a.b." becomes "-a.b."). Names are trimmed, an unknown type
    // counts as exclusive, blank or missing names add nothing, and samplingNoFilters drops every
    // filter only together with instrumentationType 3. In the last case the exclusive first filter
    // turns the inclusive "x." into a "-x." entry.
    const Case cases[] = {
        {"first filter sets the kind",
         "<session id=\"1\"><filter type=\"inclusive\" name=\"com.x.\"/><filter name=\"a.b.\"/>"
         "<filter type=\"inclusive\" name=\"org.\"/></session>",
         true, {"com.x.", "-a.b.", "org."}},
        {"exclusive by default", "<session id=\"1\"><filter name=\"  a.b. \"/><filter type=\"whatever\" name=\"c\"/></session>",
         false, {"a.b.", "c"}},
        {"empty and blank names add nothing",
         "<session id=\"1\"><filter name=\"a.\"/><filter type=\"inclusive\" name=\"   \"/><filter/></session>", false,
         {"a."}},
        {"sampling without filters", "<session id=\"1\" instrumentationType=\"3\" samplingNoFilters=\"true\"><filter name=\"a.\"/></session>",
         false, {}},
        {"samplingNoFilters needs sampling",
         "<session id=\"1\" instrumentationType=\"1\" samplingNoFilters=\"true\"><filter name=\"a.\"/></session>", false,
         {"a."}},
        // The VM's modified UTF-8: U+1D518 is ED A0 B5 ED B4 98, U+1F600 ED A0 BD ED B8 80;
        // characters of the BMP keep their bytes.
        {"characters beyond U+FFFF take the VM's form",
         "<session id=\"1\"><filter name=\"paket.gr\xC3\xB6\xC3\x9F" "e.Klasse\xF0\x9D\x94\x98\"/>"
         "<filter type=\"inclusive\" name=\"x.&#x1F600;y\"/></session>",
         false, {"paket.gr\xC3\xB6\xC3\x9F" "e.Klasse\xED\xA0\xB5\xED\xB4\x98", "-x.\xED\xA0\xBD\xED\xB8\x80y"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionConfig config;
        ASSERT_OK(readText(config, 1, document(c.session)));
        EXPECT_EQ(config.getFilterConfig().isFilterInclusive(), c.inclusive);
        EXPECT_EQ(config.getFilterConfig().getFilters(), c.filters);
    }
}

TEST(SessionConfigProbes, Switches)
{
    struct Case {
        const char *name;
        std::string probe;
        std::vector<int> on;
        const char *message;
    };
    // Built-in probe names choose a fixed type and ignore a type attribute: JdbcProbe with type 99
    // turns on 1. enabled counts only as exactly "true". A custom probe uses the absolute value of
    // its type, 0 when absent; 127 can be set, but 128 turns nothing on and records the message.
    // The persistence probe, found by name or by type 14, turns on one type per provider
    // attribute, e.g. 15 for hibernate4 and 17 for openJpa21, and nothing without a provider.
    const Case cases[] = {
        {"jdbc", "<probe name=\"builtin.JdbcProbe\" enabled=\"true\" type=\"99\"/>", {1}, ""},
        {"rmi", "<probe name=\"builtin.RmiProbe\" enabled=\"true\"/>", {32}, ""},
        {"ws", "<probe name=\"builtin.WsProbe\" enabled=\"true\"/>", {33}, ""},
        {"process", "<probe name=\"builtin.ProcessProbe\" enabled=\"true\"/>", {12}, ""},
        {"enabled TRUE stays off", "<probe name=\"builtin.JdbcProbe\" enabled=\"TRUE\"/>", {}, ""},
        {"enabled 1 stays off", "<probe name=\"builtin.JdbcProbe\" enabled=\"1\"/>", {}, ""},
        {"custom type is made positive", "<probe name=\"my.Probe\" enabled=\"true\" type=\"-40\"/>", {40}, ""},
        {"custom type without type is 0", "<probe name=\"my.Probe\" enabled=\"true\"/>", {0}, ""},
        {"type 127 is the last", "<probe name=\"my.Probe\" enabled=\"true\" type=\"127\"/>", {127}, ""},
        {"type 128 is too large", "<probe name=\"my.Probe\" enabled=\"true\" type=\"128\"/>", {},
         "Could not set annotation 128. Please raise MAX_ANNOTATION_TYPES"},
        {"persistence by name",
         "<probe name=\"builtin.PersistenceProbe\" enabled=\"true\" hibernate4=\"true\" openJpa21=\"true\"/>", {15, 17},
         ""},
        {"persistence by type",
         "<probe name=\"x\" enabled=\"true\" type=\"14\" hibernate3=\"true\" eclipseLink23=\"true\"/>", {14, 16}, ""},
        {"persistence with no provider", "<probe name=\"builtin.PersistenceProbe\" enabled=\"true\"/>", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionConfig config;
        // Each probe also appears after the session; if that copy were read, the 128 case would
        // record two messages, so the single message shows it is ignored.
        ASSERT_OK(readText(config, 1, document("<session id=\"1\">" + c.probe + "</session>" + c.probe)));
        std::vector<int> on;
        // Scanning types upward collects the enabled ones in ascending order, which is why every
        // expected list is sorted.
        for (int t = 0; t < SessionConfig::MAX_ANNOTATION_TYPES; t++)
            if (config.isProbeEnabled(t))
                on.push_back(t);
        EXPECT_EQ(on, c.on);
        if (*c.message) {
            ASSERT_EQ(config.getMessages().size(), 1u);
            EXPECT_EQ(config.getMessages()[0], c.message);
        } else {
            EXPECT_TRUE(config.getMessages().empty());
        }
    }
}

TEST(SessionConfigMethods, RegionsDecideTheList)
{
    SessionConfig config;
    // Both methodInvocation and customProbe feed probeMethods; a method element placed directly in
    // the session and the ignoredMethods region outside it add nothing.
    ASSERT_OK(readText(config, 1, document(R"(
<session id="1">
  <methodInvocation><method className="a.Trigger" methodName="fire" signature="()V"/></methodInvocation>
  <customProbe><method className="a.Probe" methodName="*" signature="(I)V"/></customProbe>
  <exceptionalMethods><method className="a.Slow" methodName="run" signature="()V"/></exceptionalMethods>
  <ignoredMethods><method className="a.Noise" methodName="tick" signature="(J)V"/>
    <method className="a.Broken"/></ignoredMethods>
  <method className="a.Outside" methodName="x" signature="()V"/>
</session>
<ignoredMethods><method className="b.Other" methodName="y" signature="()V"/></ignoredMethods>
)")));
    // Lookups mix slashed and dotted class names, which works because equality treats '.' and '/'
    // alike, as HashAndEquality shows. The customProbe entry with methodName "*" is found under
    // signature "*", although its element gave "(I)V".
    EXPECT_EQ(config.probeMethods.size(), 2u);
    EXPECT_EQ(config.probeMethods.count(AnnotationMethodAndClass("a/Trigger", "fire", "()V")), 1u);
    EXPECT_EQ(config.probeMethods.count(AnnotationMethodAndClass("a.Probe", "*", "*")), 1u);
    EXPECT_EQ(config.exceptionalMethods.size(), 1u);
    EXPECT_EQ(config.exceptionalMethods.count(AnnotationMethodAndClass("a.Slow", "run", "()V")), 1u);
    // a.Broken, lacking a method name, adds no entry, so ignoredMethods holds only a.Noise.
    EXPECT_EQ(config.ignoredMethods.size(), 1u);
    EXPECT_EQ(config.ignoredMethods.count(AnnotationMethodAndClass("a/Noise", "tick", "(J)V")), 1u);
    EXPECT_EQ(config.getMessages().size(), 1u); // the method without a name
}

// Method elements are matched against the VM's names, in its modified UTF-8:
// U+1D518 (UTF-8 F0 9D 94 98) becomes ED A0 B5 ED B4 98, U+1F600 (written as
// a character reference) ED A0 BD ED B8 80, in the class, the method name and
// the signature of every region; characters of the BMP keep their bytes.
TEST(SessionConfigMethods, NamesBeyondTheBmpTakeTheVmForm)
{
    const std::string letterUtf8 = "\xF0\x9D\x94\x98";
    const std::string letterVm = "\xED\xA0\xB5\xED\xB4\x98";
    const std::string smileVm = "\xED\xA0\xBD\xED\xB8\x80";
    const std::string method = "<method className=\"p.gr\xC3\xB6\xC3\x9F" "e.K" + letterUtf8 + "\" methodName=\"m&#x1F600;\" "
                               "signature=\"(Lp/K" + letterUtf8 + ";)V\"/>";
    const std::string any = "<method className=\"p.K" + letterUtf8 + "\" methodName=\"*\" signature=\"(I)V\"/>";
    SessionConfig config;
    ASSERT_OK(readText(config, 1,
                       document("<session id=\"1\"><methodInvocation>" + method + "</methodInvocation><customProbe>" + any +
                                "</customProbe><exceptionalMethods>" + method + "</exceptionalMethods><ignoredMethods>" +
                                method + any + "</ignoredMethods></session>")));
    const AnnotationMethodAndClass named("p.gr\xC3\xB6\xC3\x9F" "e.K" + letterVm, "m" + smileVm, "(Lp/K" + letterVm + ";)V");
    const AnnotationMethodAndClass wholeClass("p.K" + letterVm, "*", "*");
    // The cases hold references into config's own sets, so they see exactly what the read produced
    // and must not outlive config.
    const struct {
        const char *name;
        const SessionConfig::MethodSet &methods;
        std::vector<const AnnotationMethodAndClass *> expected;
    } cases[] = {
        {"methodInvocation and customProbe", config.probeMethods, {&named, &wholeClass}},
        {"exceptionalMethods", config.exceptionalMethods, {&named}},
        {"ignoredMethods", config.ignoredMethods, {&named, &wholeClass}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.methods.size(), c.expected.size());
        for (const AnnotationMethodAndClass *e : c.expected) {
            // find uses the set's hashing and equality, so a key in the wrong byte form fails here
            // before the class name is compared.
            auto found = c.methods.find(*e);
            ASSERT_TRUE(found != c.methods.end()) << e->getClassName() << "." << e->getMethodName() << e->getSignature();
            // Equality lets '.' and '/' stand for each other: the class keeps the document's dots.
            EXPECT_EQ(found->getClassName(), e->getClassName());
        }
    }
}

TEST(AnnotationMethodAndClass, HashAndEquality)
{
    AnnotationMethodAndClass dotted("a.B", "m", "()V");
    AnnotationMethodAndClass slashed("a/B", "m", "()V");
    // Dotted and slashed names give the same fixed hash, so the hash treats '.' and '/' alike and
    // set lookups find either form; any change to the hash function breaks these constants.
    EXPECT_EQ(dotted.hashCode(), 0xBC47D9E9u);
    EXPECT_EQ(slashed.hashCode(), 0xBC47D9E9u);
    EXPECT_TRUE(dotted.equals(slashed));
    EXPECT_EQ(AnnotationMethodAndClass("com.x.Y", "run", "*").hashCode(), 0x88A32483u);
    // Dropping the separator gives a different class: only '.' and '/' stand for each other, and
    // the class, method name and signature all take part in equality.
    EXPECT_FALSE(dotted.equals(AnnotationMethodAndClass("aB", "m", "()V")));
    EXPECT_FALSE(dotted.equals(AnnotationMethodAndClass("a.B", "m", "(I)V")));
    EXPECT_FALSE(dotted.equals(AnnotationMethodAndClass("a.C", "m", "()V")));
    EXPECT_FALSE(dotted.equals(AnnotationMethodAndClass("a.B", "n", "()V")));
}

TEST(SessionConfigCopy, CopiesSettingsAndFiltersButNoDocument)
{
    SessionConfig original;
    ASSERT_OK(readText(original, 1,
                          document("<session id=\"1\" timeType=\"2\"><filter type=\"inclusive\" name=\"a.\"/>"
                                   "<probe name=\"builtin.FileProbe\" enabled=\"true\"/>"
                                   "<ignoredMethods><method className=\"a.B\" methodName=\"c\" signature=\"()V\"/>"
                                   "</ignoredMethods></session>")));
    // Copy construction takes the settings, a separate filter config, the probe switches and the
    // method sets, but not the config file state, which stays with the original.
    SessionConfig copy(original);
    EXPECT_EQ(copy.timeType, 2);
    EXPECT_TRUE(copy.getFilterConfig().isFilterInclusive());
    EXPECT_EQ(copy.getFilterConfig().getFilters(), std::vector<std::string>{"a."});
    EXPECT_NE(&copy.getFilterConfig(), &original.getFilterConfig());
    // builtin.FileProbe, read above, switches on type 10.
    EXPECT_TRUE(copy.isProbeEnabled(10));
    EXPECT_EQ(copy.ignoredMethods.size(), 1u);
    EXPECT_EQ(copy.getConfigFileState(), nullptr);
    EXPECT_NE(original.getConfigFileState(), nullptr);
}

// Points TMPDIR at a private directory for each test, so the copies readFromFile makes land where
// tempFiles can list them, and restores the old value afterwards.
class SessionConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *old = getenv("TMPDIR");
        oldTmpDir = old ? old : "";
        // Kept apart from oldTmpDir so that a TMPDIR that was unset is unset again rather than set
        // to an empty string.
        hadTmpDir = old != nullptr;
        setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (hadTmpDir)
            setenv("TMPDIR", oldTmpDir.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    // Every call writes the same config.xml, replacing the previous content, and returns its path.
    std::string writeFile(const std::string &content)
    {
        std::string path = dir / "config.xml";
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return path;
    }

    // A document of exactly `size` bytes: the session, then a comment that fills it up.
    static std::string documentOfSize(size_t size, bool closed)
    {
        // The size passed in must exceed head plus tail, or the unsigned subtraction below wraps;
        // every size used is 8000 or more.
        std::string head = "<?xml version=\"1.0\"?>\n<config><session id=\"3\" timeType=\"2\"><filter name=\"a.\"/></session>\n<!--";
        // The unclosed form ends inside a tag with config still open, so parsing fails only at the
        // very end of the file.
        std::string tail = closed ? "-->\n</config>" : "-->\n<sess";
        std::string text = head + std::string(size - head.size() - tail.size(), 'x') + tail;
        return text;
    }

    std::vector<std::string> tempFiles()
    {
        std::vector<std::string> names;
        DIR *d = opendir(tmp.path().c_str());
        // Skipping names that start with '.' drops the . and .. entries, so an empty result means
        // no temporary copy is left.
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }

    // dir holds input files and tmp receives temporary copies; keeping them apart lets tempFiles
    // count only copies. Both exist before SetUp runs, since members are constructed first.
    TempDir dir;
    TempDir tmp;
    std::string oldTmpDir;
    bool hadTmpDir = false;
};

TEST_F(SessionConfigFileTest, FileSizesAroundTheBlockSize)
{
    struct Case {
        const char *name;
        size_t size;
        bool closed;
        bool ok;
    };
    // Sizes sit at and around multiples of 8192: a whole block, a block cut short, two and three
    // blocks, a block and eight bytes, and less than a block, so a document must be accepted only
    // when complete, wherever its end falls.
    const Case cases[] = {
        {"one block, complete", 8192, true, true},
        {"one block, cut short", 8192, false, false},
        {"two blocks, cut short", 16384, false, false},
        {"block and a bit, cut short", 8200, false, false},
        {"less than a block, cut short", 8000, false, false},
        {"three blocks, complete", 24576, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = documentOfSize(c.size, c.closed);
        ASSERT_EQ(text.size(), c.size);
        SessionConfig config;
        // Id 3 matches the session that documentOfSize writes.
        SessionConfig::ReadError error = config.readFromFile(writeFile(text), 3);
        EXPECT_EQ(!error.failed(), c.ok) << error.message;
        if (c.ok) {
            EXPECT_EQ(config.timeType, 2);
            EXPECT_TRUE(config.applied);
            config.deleteTempFile();
        } else {
            // A cut-short file reports a position with " at line " and, unlike received text, does
            // not ask for the document.
            EXPECT_NE(error.message.find(" at line "), std::string::npos) << error.message;
            EXPECT_FALSE(error.showDocument);
        }
        // No copy may be left: successful reads remove theirs with deleteTempFile, and failed
        // reads must leave none.
        EXPECT_TRUE(tempFiles().empty());
    }
}

TEST_F(SessionConfigFileTest, KeepsAPrivateCopyAndSendsItBack)
{
    std::string text = document("<session id=\"3\"><filter name=\"a.\"/></session>");
    std::string path = writeFile(text);
    SessionConfig config;
    ASSERT_OK(config.readFromFile(path, 3));
    EXPECT_TRUE(config.applied);
    EXPECT_TRUE(config.sessionRead);

    std::vector<std::string> files = tempFiles();
    ASSERT_EQ(files.size(), 1u);
    // The copy's name starts with "ovc", and it is readable and writable only by its owner (mode
    // 0600).
    EXPECT_EQ(files[0].compare(0, 3, "ovc"), 0) << files[0];
    struct stat st;
    ASSERT_EQ(stat((tmp / files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const char *xml;
    const char *kept;
    int id;
    // For a file read, getXmlConfig gives no text but the copy's path and the session id.
    config.getXmlConfig(&xml, &kept, &id);
    EXPECT_EQ(xml, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::string(kept), tmp / files[0]);
    EXPECT_EQ(id, 3);

    remove(path.c_str()); // the copy is what counts now
    std::string bytes;
    EXPECT_EQ(config.loadDocument(&bytes), "");
    EXPECT_EQ(bytes, text);

    config.deleteTempFile();
    EXPECT_TRUE(tempFiles().empty());
    // Once the copy is gone, loadDocument returns a non-empty error message.
    EXPECT_NE(config.loadDocument(&bytes), "");
}

TEST_F(SessionConfigFileTest, Failures)
{
    SessionConfig missing;
    std::string path = dir / "absent.xml";
    EXPECT_EQ(missing.readFromFile(path, 1).message, "Could not open config file: " + path);

    SessionConfig broken;
    SessionConfig::ReadError error = broken.readFromFile(writeFile("<config>\n<session id=\"1\">\n</config>\n"), 1);
    // A parse error in a file names only the line, without the id and length that received text
    // adds.
    EXPECT_EQ(error.message, "mismatched tag at line 3");

    SessionConfig unmatched;
    EXPECT_EQ(unmatched.readFromFile(writeFile(document("<session id=\"1\"/>")), 2).message,
              "Could not find session with id: 2");
    // None of the failed reads leaves a temporary copy.
    EXPECT_TRUE(tempFiles().empty());
}

TEST(SessionConfigText, ReceivedDocumentIsKept)
{
    const std::string xml = document("<session id=\"9\" lineNumbers=\"true\"/>");
    SessionConfig config;
    ASSERT_OK(config.readFromText(9, xml));
    EXPECT_TRUE(config.lineNumbers);
    const char *text;
    const char *path;
    int id;
    // Before applied is set, getXmlConfig gives neither text nor id; afterwards it hands back the
    // received document and no path.
    config.getXmlConfig(&text, &path, &id);
    EXPECT_EQ(text, nullptr); // not applied yet
    EXPECT_EQ(id, 0);
    config.applied = true;
    config.getXmlConfig(&text, &path, &id);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), xml);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(id, 9);
    std::string bytes;
    // For a received document, loadDocument returns the kept text rather than reading a file.
    EXPECT_EQ(config.loadDocument(&bytes), "");
    EXPECT_EQ(bytes, xml);
}

TEST(SessionConfigText, ParseErrorNamesLineIdAndLength)
{
    const std::string xml = "<config>\n<session id=\"9\">\n<filter name=\"a\">\n</config>";
    SessionConfig config;
    SessionConfig::ReadError error = config.readFromText(9, xml);
    // Received text adds the session id and the document's length and asks for the document to be
    // shown; this document is 9 + 17 + 18 + 9 = 53 bytes, so the message ends "(9, 53)".
    EXPECT_EQ(error.message, "mismatched tag at line 4 (9, " + std::to_string(xml.size()) + ")");
    EXPECT_TRUE(error.showDocument);

    SessionConfig empty;
    error = empty.readFromText(9, "");
    EXPECT_EQ(error.message, "no element found at line 1 (9, 0)");
}

} // namespace
