// Heap dumps of real JVMs: a program builds a known graph, the front end
// takes dumps with command 7 by value and by path, and the dump reader finds
// the program's objects with their classes, references, values and roots.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "FrontendClient.h"
#include "HeapDumpFile.h"
#include "HeapView.h"
#include "JvmProcess.h"
#include "MonitorView.h"
#include "WaitingJvm.h"
#include "Registry.h"
#include "SessionRequest.h"
#include "SnapshotFile.h"
#include "WireReader.h"

using namespace jvmtest;

namespace {

const uint32_t FIRST_UNRECORDED = 1431655764u;
// The recorded objects' ids with an allocation time start here (negative for
// objects, positive for arrays).
const int32_t CHRONO_START = 715827882;

// Request bytes: sendPath, hprof, hprofFlag, option4, option5, option6, primitiveValues, dump.
std::vector<uint8_t> dumpRequest(bool sendPath, bool values, bool dump)
{
    return {static_cast<uint8_t>(sendPath), 0, 0, 0, 0, 0, static_cast<uint8_t>(values), static_cast<uint8_t>(dump)};
}

class HeapDumpE2ETest : public WaitingJvmTest {
protected:
    void startConnected(JvmProcess &jvm, FrontendClient &client)
    {
        startConfigured(jvm, client, PROBE_CLASSES, {"HeapDumpProgram"}, {0});
    }

    // Starts the program with allocation and monitor recording on (monitor
    // thresholds 0) and has it make 100 widgets.
    void startRecordingWidgets(JvmProcess &jvm, FrontendClient &client)
    {
        Reply reply;
        ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client));
        ASSERT_EQ(client.call(49, HeapView::recordRequest(true), &reply), FrontendClient::OK) << client.lastError();
        ASSERT_EQ(client.call(73, {1, 0, 0, 0, 0, 0, 0, 0, 0}, &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(jvm.writeInput("widgets 100\n"));
        ASSERT_TRUE(jvm.waitFor("widgets 100", true, 120)) << jvm.err() << jvm.out();
    }

    // Ends the program's main, lets its VM end (command 46) and waits for it.
    void quitProgram(JvmProcess &jvm, FrontendClient &client)
    {
        ASSERT_TRUE(jvm.writeInput("quit\n"));
        EXPECT_TRUE(jvm.waitFor("done true", true, 120)) << jvm.err() << jvm.out();
        Reply reply;
        client.call(46, {}, &reply);
        ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
    }

    // Starts the program and takes a dump with values by value.
    void startAndDump(JvmProcess &jvm, FrontendClient &client, Registry &registry, JhdDump *dump)
    {
        ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client));
        std::string error;
        ASSERT_TRUE(parseHeapDump(dumpByValue(client, registry, true), client.idWidth(), dump, &error)) << error;
    }

    // Takes a dump by value: checks the framing and the CRC, reads the
    // descriptions that follow into `registry` and returns the file's bytes.
    std::vector<uint8_t> dumpByValue(FrontendClient &client, Registry &registry, bool dump, bool values = true)
    {
        Reply reply;
        EXPECT_EQ(client.call(7, dumpRequest(false, values, dump), &reply), FrontendClient::OK) << client.lastError();
        WireReader in(reply.body);
        EXPECT_EQ(in.readU4(), 1u);
        int64_t size = in.readJLong();
        if (size <= 0 || static_cast<size_t>(size) > in.remaining())
            return {};
        std::vector<uint8_t> bytes = in.readBytes(static_cast<size_t>(size));
        uint32_t crc = in.readU4();
        EXPECT_EQ(crc, static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))));
        EXPECT_TRUE(registry.readMethods(in, client.idWidth()));
        EXPECT_TRUE(registry.readClasses(in, client.idWidth()));
        in.readJLong();
        EXPECT_EQ(in.readU4(), 0u);
        EXPECT_FALSE(in.error());
        return bytes;
    }

};

uint64_t classNamed(const Registry &registry, const JhdDump &dump, const std::string &suffix)
{
    for (const JhdObject &o : dump.objects) {
        const ClassInfo *c = registry.classOf(o.classId);
        if (c != nullptr && c->name.size() >= suffix.size() &&
            c->name.compare(c->name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return o.classId;
    }
    return 0;
}

// The number of files in `dir` whose name begins with `prefix`.
int filesNamed(const std::string &dir, const std::string &prefix)
{
    int count = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
                count++;
        closedir(d);
    }
    return count;
}

std::vector<const JhdObject *> objectsOf(const JhdDump &dump, uint64_t classId)
{
    std::vector<const JhdObject *> found;
    for (const JhdObject &o : dump.objects)
        if (o.classId == classId)
            found.push_back(&o);
    return found;
}

TEST_P(HeapDumpE2ETest, DumpHoldsTheProgramsGraphValuesAndRoots)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client));
    unsigned w = client.idWidth();
    std::vector<uint8_t> bytes = dumpByValue(client, registry, true);
    ASSERT_GT(bytes.size(), 13u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 4}));
    JhdDump dump;
    std::string error;
    ASSERT_TRUE(parseHeapDump(bytes, w, &dump, &error)) << error;
    EXPECT_TRUE(dump.primitiveValues);

    // Nothing was recorded: every object is unknown-node and numbered from the first unrecorded id.
    uint32_t lowest = UINT32_MAX;
    for (const JhdObject &o : dump.objects) {
        EXPECT_EQ(o.node, 1u);
        lowest = std::min(lowest, o.id);
    }
    EXPECT_EQ(lowest, FIRST_UNRECORDED);

    // The list: 25 nodes, 24 of them with "next" (own field 0) set.
    uint64_t nodeClass = classNamed(registry, dump, "DumpNode");
    ASSERT_NE(nodeClass, 0u);
    uint64_t markerClass = classNamed(registry, dump, "Marker");
    ASSERT_NE(markerClass, 0u);
    // The list and the Object[] with their references; a later dump, which
    // meets objects the earlier one tagged, must give the same.
    auto expectListAndPair = [&](const JhdDump &d) {
        std::vector<const JhdObject *> nodes = objectsOf(d, nodeClass);
        EXPECT_EQ(nodes.size(), 25u);
        int withNext = 0;
        for (const JhdObject *n : nodes) {
            EXPECT_EQ(n->type, 2);
            EXPECT_GT(n->size, 0u);
            for (const JhdEntry &e : n->entries)
                if (e.tag == 4 && e.index == 0)
                    withNext++;
        }
        EXPECT_EQ(withNext, 24);
        // Object[] {null, x}: one element entry, index 1, naming the Marker.
        std::vector<const JhdObject *> markers = objectsOf(d, markerClass);
        ASSERT_EQ(markers.size(), 1u);
        bool pairFound = false;
        for (const JhdObject &o : d.objects) {
            if (o.type == 3 && o.length == 2 && o.entries.size() == 1 && o.entries[0].index == 1 &&
                o.entries[0].value == markers[0]->id)
                pairFound = true;
        }
        EXPECT_TRUE(pairFound);
    };
    expectListAndPair(dump);
    std::vector<const JhdObject *> markers = objectsOf(dump, markerClass);
    ASSERT_EQ(markers.size(), 1u);

    // int[20000]: the first 10,000 values.
    bool numbersFound = false;
    for (const JhdObject &o : dump.objects) {
        if (o.type == 8 && o.hasValues && o.valueCount == 10000 && o.values[9999] == 9999 && o.values[1] == 1)
            numbersFound = true;
    }
    EXPECT_TRUE(numbersFound);

    // Primitive fields: 1.0f and 1.0d by their bits, the long and the char.
    uint64_t primsClass = classNamed(registry, dump, "Prims");
    ASSERT_NE(primsClass, 0u);
    std::vector<const JhdObject *> prims = objectsOf(dump, primsClass);
    ASSERT_EQ(prims.size(), 1u);
    std::multiset<std::pair<int, uint64_t>> values;
    for (const JhdEntry &e : prims[0]->entries)
        values.insert({e.tag, e.value});
    EXPECT_EQ(values.count({4, 0x3F800000u}), 1u);
    EXPECT_EQ(values.count({8, 0x3FF0000000000000ull}), 1u);
    EXPECT_EQ(values.count({8, 0x0102030405060708ull}), 1u);
    EXPECT_EQ(values.count({4, 0x01020304u}), 1u);
    EXPECT_EQ(values.count({2, 0x41u}), 1u);
    EXPECT_EQ(values.count({2, 0xFFFEu}), 1u);
    EXPECT_EQ(values.count({1, 7u}), 1u);
    EXPECT_EQ(values.count({1, 1u}), 1u);
    // Own fields are numbered 0..7 in declaration order.
    std::set<uint32_t> indices;
    for (const JhdEntry &e : prims[0]->entries)
        indices.insert(e.index);
    EXPECT_EQ(indices, (std::set<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    // The class dump of Prims: static data of every primitive type in
    // declaration order, then the id of the Marker held by its static field.
    const JhdClass *primsDump = nullptr;
    for (const JhdClass &c : dump.classes)
        if (c.classId == primsClass)
            primsDump = &c;
    ASSERT_NE(primsDump, nullptr);
    uint32_t m = markers[0]->id;
    std::vector<uint8_t> statics = {0x01,                                           // boolean true
                                    0xFD,                                           // byte -3
                                    0x00, 0x42,                                     // char 'B'
                                    0x12, 0x34,                                     // short
                                    0x00, 0x00, 0x00, 0x05,                         // int 5
                                    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, // long
                                    0x40, 0x00, 0x00, 0x00,                         // float 2.0
                                    0xBF, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // double -1.0
                                    static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16),
                                    static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
    EXPECT_EQ(primsDump->staticData, statics);
    EXPECT_EQ(primsDump->size, 320u);
    EXPECT_NE(primsDump->loaderId, 0u);
    // Every class object met is written once: as a class dump or as an instance of java.lang.Class.
    std::set<uint32_t> classTags;
    for (const JhdClass &c : dump.classes)
        EXPECT_TRUE(classTags.insert(c.tag).second) << c.tag;
    for (const JhdObject &o : dump.objects)
        EXPECT_EQ(classTags.count(o.id), 0u) << o.id;

    // A subclass's own field comes first, then the superclass's.
    uint64_t derivedClass = classNamed(registry, dump, "Derived");
    ASSERT_NE(derivedClass, 0u);
    std::vector<const JhdObject *> derived = objectsOf(dump, derivedClass);
    ASSERT_EQ(derived.size(), 1u);
    std::set<std::pair<uint32_t, uint64_t>> derivedFields;
    for (const JhdEntry &e : derived[0]->entries)
        derivedFields.insert({e.index, e.value});
    EXPECT_EQ(derivedFields, (std::set<std::pair<uint32_t, uint64_t>>{{0, 22}, {1, 11}}));

    // The object held only from main's stack is a stack root with a method.
    uint64_t stackClass = classNamed(registry, dump, "StackOnly");
    ASSERT_NE(stackClass, 0u);
    std::vector<const JhdObject *> stackOnly = objectsOf(dump, stackClass);
    ASSERT_EQ(stackOnly.size(), 1u);
    const JhdRoot *stackRoot = nullptr;
    for (const JhdRoot &r : dump.roots)
        if (r.kind == 54 && r.id == stackOnly[0]->id && r.method != 0)
            stackRoot = &r;
    ASSERT_NE(stackRoot, nullptr);
    // The method table names it: main of the program.
    const MethodInfo *rootMethod = nullptr;
    for (const auto &m : dump.methods)
        if (m.first == stackRoot->method)
            rootMethod = registry.method(m.second);
    ASSERT_NE(rootMethod, nullptr);
    EXPECT_EQ(rootMethod->name, "main");
    bool systemClassRoot = false;
    for (const JhdRoot &r : dump.roots)
        systemClassRoot = systemClassRoot || r.kind == 56;
    EXPECT_TRUE(systemClassRoot);

    // dump 0 sends the same file again; a new dump numbers the objects anew.
    Registry again;
    EXPECT_EQ(dumpByValue(client, again, false), bytes);
    JhdDump second;
    ASSERT_TRUE(parseHeapDump(dumpByValue(client, again, true), w, &second, &error)) << error;
    uint32_t lowestAgain = UINT32_MAX;
    for (const JhdObject &o : second.objects)
        lowestAgain = std::min(lowestAgain, o.id);
    EXPECT_EQ(lowestAgain, FIRST_UNRECORDED);
    expectListAndPair(second);
    // The object held only from the stack is met again, as a stack root, and
    // every class object is still written once.
    std::vector<const JhdObject *> stackOnlyAgain = objectsOf(second, stackClass);
    ASSERT_EQ(stackOnlyAgain.size(), 1u);
    bool stackRootAgain = false;
    for (const JhdRoot &r : second.roots)
        stackRootAgain = stackRootAgain || (r.kind == 54 && r.id == stackOnlyAgain[0]->id && r.method != 0);
    EXPECT_TRUE(stackRootAgain);
    std::set<uint32_t> classTagsAgain;
    for (const JhdClass &c : second.classes)
        EXPECT_TRUE(classTagsAgain.insert(c.tag).second) << c.tag;
    for (const JhdObject &o : second.objects)
        EXPECT_EQ(classTagsAgain.count(o.id), 0u) << o.id;

    // By path: the file stays private to the agent's user.
    Reply reply;
    ASSERT_EQ(client.call(7, dumpRequest(true, false, true), &reply), FrontendClient::OK) << client.lastError();
    WireReader in(reply.body);
    EXPECT_EQ(in.readU4(), 2u);
    std::string path = in.readString();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    JhdDump byPath;
    ASSERT_TRUE(readHeapDumpFile(path, w, &byPath, &error)) << error;
    EXPECT_FALSE(byPath.primitiveValues);
    EXPECT_EQ(objectsOf(byPath, nodeClass).size(), 25u);
    // Without values the static data holds the references only.
    bool primsWithoutValues = false;
    for (const JhdClass &c : byPath.classes) {
        if (c.classId != primsClass)
            continue;
        primsWithoutValues = true;
        ASSERT_EQ(c.staticData.size(), 34u);
        EXPECT_EQ(std::vector<uint8_t>(c.staticData.begin(), c.staticData.begin() + 30), std::vector<uint8_t>(30, 0));
        // This dump numbered the objects anew: the Marker's id of this dump.
        std::vector<const JhdObject *> marker = objectsOf(byPath, markerClass);
        ASSERT_EQ(marker.size(), 1u);
        uint32_t id = marker[0]->id;
        EXPECT_EQ(std::vector<uint8_t>(c.staticData.begin() + 30, c.staticData.end()),
                  (std::vector<uint8_t>{static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}));
    }
    EXPECT_TRUE(primsWithoutValues);
    // The swap file of static data is gone once the dump is written.
    EXPECT_EQ(filesNamed(tmp, "ovr"), 0);

    // A short request is refused with U4 0 and the VM goes on.
    ASSERT_EQ(client.call(7, {1, 0}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(reply.body, (std::vector<uint8_t>{0, 0, 0, 0}));
    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
    // The last dump went with the VM.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
}

// The agent's lines during a dump (a class the VM tagged that the agent
// never met, and the like) go where its other lines go, to standard error:
// the program's standard output holds the program's own lines only.
TEST_P(HeapDumpE2ETest, TheAgentsLinesStayOutOfTheProgramsOutput)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client));
    for (bool values : {true, false}) {
        Reply reply;
        ASSERT_EQ(client.call(7, dumpRequest(false, values, true), &reply), FrontendClient::OK) << client.lastError();
        EXPECT_EQ(WireReader(reply.body).readU4(), 1u) << "a dump by value";
    }
    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
    EXPECT_EQ(jvm.out(), "ready\ndone true\n") << jvm.err();
}

TEST_P(HeapDumpE2ETest, TheVmsOwnHprofDumpAndADumpTriggeredFromJava)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client));
    const std::string magic("JAVA PROFILE 1.0.2");

    // hprof by value (live objects only): the VM's file with its CRC-32.
    Reply reply;
    std::vector<uint8_t> hprofRequest = {0, 1, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(client.call(7, hprofRequest, &reply), FrontendClient::OK) << client.lastError();
    WireReader in(reply.body);
    ASSERT_EQ(in.readU4(), 1u) << jvm.out();
    int64_t size = in.readJLong();
    ASSERT_GT(size, 1000);
    ASSERT_LE(static_cast<size_t>(size), in.remaining());
    std::vector<uint8_t> bytes = in.readBytes(static_cast<size_t>(size));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<long>(magic.size())), magic);
    EXPECT_EQ(in.readU4(), static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))));
    EXPECT_TRUE(registry.readMethods(in, client.idWidth()));
    EXPECT_TRUE(registry.readClasses(in, client.idWidth()));
    // The program's class names are in it.
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("HeapDumpProgram$DumpNode"), std::string::npos);

    // hprof by path: a private file of its own.
    std::vector<uint8_t> byPath = {1, 1, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(client.call(7, byPath, &reply), FrontendClient::OK) << client.lastError();
    WireReader pathReply(reply.body);
    ASSERT_EQ(pathReply.readU4(), 2u);
    std::string path = pathReply.readString();
    EXPECT_TRUE(registry.readMethods(pathReply, client.idWidth()));
    EXPECT_TRUE(registry.readClasses(pathReply, client.idWidth()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(path.compare(0, tmp.size() + 4, tmp + "/jhd"), 0) << path;
    std::ifstream file(path, std::ios::binary);
    std::string head(magic.size(), '\0');
    file.read(&head[0], static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, magic);

    // A dump triggered from Java is the one that dump 0 sends.
    ASSERT_TRUE(jvm.writeInput("trigger\n"));
    ASSERT_TRUE(jvm.waitFor("triggered", true, 60)) << jvm.err() << jvm.out();
    JhdDump dump;
    std::string error;
    ASSERT_TRUE(parseHeapDump(dumpByValue(client, registry, false), client.idWidth(), &dump, &error)) << error;
    EXPECT_TRUE(dump.primitiveValues);
    EXPECT_EQ(objectsOf(dump, classNamed(registry, dump, "DumpNode")).size(), 25u);
    // The VM's file went when the new dump came.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path;

    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
}

// The program takes dumps of its own one after another while the front end
// asks for dumps: each request waits for the program's dump to end and is
// answered with a dump of its own, whole, which holds the program's objects.
TEST_P(HeapDumpE2ETest, DumpsTheFrontEndAsksForWhileTheProgramTakesDumpsWaitTheirTurn)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(120000);
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client));
    ASSERT_TRUE(jvm.writeInput("dumploop\n"));
    ASSERT_TRUE(jvm.waitFor("looping", true, 120)) << jvm.err() << jvm.out();
    for (int request = 0; request < 5; request++) {
        SCOPED_TRACE("request " + std::to_string(request));
        std::vector<uint8_t> bytes = dumpByValue(client, registry, true);
        ASSERT_FALSE(bytes.empty()) << "a dump by value\n" << jvm.err();
        JhdDump dump;
        std::string error;
        ASSERT_TRUE(parseHeapDump(bytes, client.idWidth(), &dump, &error)) << error;
        EXPECT_EQ(objectsOf(dump, classNamed(registry, dump, "HeapDumpProgram$DumpNode")).size(), 25u);
    }
    ASSERT_TRUE(jvm.writeInput("stoploop\n"));
    ASSERT_TRUE(jvm.waitFor("loop stopped after ", true, 120)) << jvm.err() << jvm.out();
    EXPECT_EQ(jvm.err().find("a heap dump is already running"), std::string::npos) << jvm.err();
    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
}

// The "new heap dump" byte of the VM state poll (command 59): set once after
// each dump, whether the front end or the Java side asked for it, and not by
// resending the dump there is.
TEST_P(HeapDumpE2ETest, VmStatePollReportsEachNewDumpOnce)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client));
    // Status U4, then the switches and change flags; the heap dump's is the ninth.
    const size_t newDumpAt = 4 + 8;
    auto newDump = [&]() {
        Reply reply;
        EXPECT_EQ(client.call(59, {}, &reply), FrontendClient::OK) << client.lastError();
        EXPECT_GT(reply.body.size(), newDumpAt);
        return reply.body.size() > newDumpAt ? static_cast<int>(reply.body[newDumpAt]) : -1;
    };
    EXPECT_EQ(newDump(), 0) << "no dump yet";
    ASSERT_FALSE(dumpByValue(client, registry, true).empty());
    EXPECT_EQ(newDump(), 1);
    EXPECT_EQ(newDump(), 0) << "the poll clears it";
    ASSERT_FALSE(dumpByValue(client, registry, false).empty());
    EXPECT_EQ(newDump(), 0) << "sending the same dump again makes none";

    ASSERT_TRUE(jvm.writeInput("trigger\n"));
    ASSERT_TRUE(jvm.waitFor("triggered", true, 60)) << jvm.err() << jvm.out();
    EXPECT_EQ(newDump(), 1) << "a dump triggered from Java";
    EXPECT_EQ(newDump(), 0);

    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
}

// Command 68 for `id`, `kind` and `classId`: checks the echo and returns the rest.
std::vector<uint8_t> primitiveData(FrontendClient &client, uint32_t id, uint32_t kind, uint64_t classId)
{
    std::vector<uint8_t> request = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                    static_cast<uint8_t>(id >> 8),  static_cast<uint8_t>(id),
                                    static_cast<uint8_t>(kind >> 24), static_cast<uint8_t>(kind >> 16),
                                    static_cast<uint8_t>(kind >> 8),  static_cast<uint8_t>(kind)};
    for (unsigned i = 0; i < client.idWidth(); i++)
        request.push_back(static_cast<uint8_t>(classId >> (8 * i)));
    Reply reply;
    EXPECT_EQ(client.call(68, request, &reply), FrontendClient::OK) << client.lastError();
    size_t echo = 8 + client.idWidth();
    if (reply.body.size() < echo || !std::equal(request.begin(), request.end(), reply.body.begin())) {
        ADD_FAILURE() << "no echo of the request";
        return {};
    }
    return std::vector<uint8_t>(reply.body.begin() + static_cast<long>(echo), reply.body.end());
}

// The ids of a dump name its objects for the front end that took it (the
// objects keep the dump's tags meanwhile); when that front end goes, the
// agent clears those tags, so that the VM does not keep them for good, and
// the ids name nothing more. A new dump numbers the objects again.
TEST_P(HeapDumpE2ETest, ADumpsIdsNameItsObjectsUntilItsFrontEndGoes)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    JhdDump dump;
    ASSERT_NO_FATAL_FAILURE(startAndDump(jvm, client, registry, &dump));
    uint64_t primsClass = classNamed(registry, dump, "Prims");
    ASSERT_NE(primsClass, 0u);
    uint32_t prims = objectsOf(dump, primsClass).at(0)->id;
    EXPECT_EQ(primitiveData(client, prims, 2, primsClass).at(0), 1u) << "found while its front end stays";

    client.close();
    ASSERT_TRUE(jvm.waitFor("Disconnected. Waiting for reconnection.", false, 60)) << jvm.err();
    FrontendClient next(60000);
    ASSERT_EQ(next.connect("127.0.0.1", static_cast<uint16_t>(port)), "");
    ASSERT_EQ(next.handshake(), "");
    EXPECT_EQ(primitiveData(next, prims, 2, primsClass), (std::vector<uint8_t>{0})) << "its tag was cleared";
    // The class's own object keeps its tag: static fields are still read.
    EXPECT_EQ(primitiveData(next, 0, 1, primsClass).at(0), 1u);

    Registry again;
    JhdDump second;
    std::string error;
    ASSERT_TRUE(parseHeapDump(dumpByValue(next, again, true), next.idWidth(), &second, &error)) << error;
    std::vector<const JhdObject *> primsAgain = objectsOf(second, classNamed(again, second, "Prims"));
    ASSERT_EQ(primsAgain.size(), 1u);
    EXPECT_EQ(primitiveData(next, primsAgain[0]->id, 2, primsClass).at(0), 1u) << "the new dump's id";
    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, next));
}

// A process's resident memory in KB (its peak with "VmHWM:"); -1 when it cannot be read.
long long residentKb(pid_t pid, const std::string &field = "VmRSS:")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(field.size()));
    }
    return -1;
}

// A dump tags every object it numbers, and the VM's memory for those tags
// grows with them; once the front end has gone and the tags are cleared,
// most of that memory is the system's again. The VM keeps the index of its
// table of tags (a few bytes an object), so "most" is: at most half of what
// the dump added while the front end was there.
TEST_P(HeapDumpE2ETest, TheTagsMemoryGoesBackOnceTheFrontEndHasGone)
{
    if (jvmsSanitized())
        GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
    JvmProcess jvm(work.path, "jvm");
    // A dump of a million objects: seconds here, minutes on a busy machine.
    FrontendClient client(240000);
    // The whole heap touched from the start: what grows is not the program's objects.
    ASSERT_NO_FATAL_FAILURE(startWaiting(jvm, client, PROBE_CLASSES, {"HeapDumpProgram"},
                                         {"-Xms256m", "-Xmx256m", "-XX:+AlwaysPreTouch"}));
    Reply reply;
    ASSERT_EQ(client.call(1, {0}, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.waitFor("ready", true, 120)) << jvm.err() << jvm.out();
    const int widgets = 1000000;
    ASSERT_TRUE(jvm.writeInput("widgets " + std::to_string(widgets) + "\n"));
    ASSERT_TRUE(jvm.waitFor("widgets " + std::to_string(widgets), true, 60)) << jvm.err() << jvm.out();

    long long before = residentKb(jvm.getPid());
    ASSERT_EQ(client.call(7, dumpRequest(true, false, true), &reply), FrontendClient::OK) << client.lastError();
    WireReader in(reply.body);
    ASSERT_EQ(in.readU4(), 2u) << "a dump by path";
    long long withTags = residentKb(jvm.getPid());
    // The tags of a million objects: tens of MB, else the dump tagged too few to tell.
    ASSERT_GT(withTags - before, 30 * 1024) << "before the dump " << before << " KB, after it " << withTags << " KB";

    client.close();
    ASSERT_TRUE(jvm.waitFor("Disconnected. Waiting for reconnection.", false, 120)) << jvm.err();
    long long after = residentKb(jvm.getPid());
    EXPECT_LT(after - before, (withTags - before) / 2)
        << "before the dump " << before << " KB, with its tags " << withTags << " KB, once they were cleared " << after << " KB";
    jvm.closeInput();
    ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
}

// The waits on objects of class `monitorClass` (the program's lock unless
// said) in the monitor events (command 35): how many, and under how many
// monitor records.
void lockWaits(FrontendClient &client, Registry &registry, int *waits, std::set<uint32_t> *monitors,
               const std::string &monitorClass = "HeapDumpProgram$Lock")
{
    Reply reply;
    ASSERT_EQ(client.call(35, {}, &reply), FrontendClient::OK) << client.lastError();
    MonitorEventsReply events;
    ASSERT_TRUE(MonitorView::readEventsReply(reply.body, client.idWidth(), &registry, &events));
    for (const MonitorEvent &e : events.finished) {
        const ClassInfo *c = registry.classOf(e.classId);
        if (e.type != MonitorEvent::WAITING || c == nullptr || c->name != monitorClass)
            continue;
        (*waits)++;
        monitors->insert(e.displayId);
    }
}

// Sends `line` and waits for an `answer` printed after everything the
// program printed so far (the program may have printed it before).
void stepAgain(JvmProcess &jvm, const std::string &line, const std::string &answer)
{
    std::string out = jvm.out();
    ASSERT_TRUE(jvm.writeInput(line + "\n"));
    for (int i = 0; i < 3000 && jvm.out().find(answer, out.size()) == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(jvm.out().find(answer, out.size()), std::string::npos) << jvm.err() << jvm.out();
}

// A monitor's record is named by its object's tag: an object a dump
// numbered (and tagged for that dump only) gets a tag of its own when it
// becomes a monitor, so the next dump, which numbers it anew, leaves its
// monitor one record.
TEST_P(HeapDumpE2ETest, AMonitorTheDumpsMetKeepsOneRecord)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    JhdDump dump;
    ASSERT_NO_FATAL_FAILURE(startAndDump(jvm, client, registry, &dump));
    Reply reply;
    std::vector<uint8_t> monitorsOn = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(client.call(73, monitorsOn, &reply), FrontendClient::OK) << client.lastError();
    ASSERT_TRUE(jvm.writeInput("wait\n"));
    ASSERT_TRUE(jvm.waitFor("waited", true, 120)) << jvm.err() << jvm.out();
    ASSERT_FALSE(dumpByValue(client, registry, true).empty());
    ASSERT_NO_FATAL_FAILURE(stepAgain(jvm, "wait", "waited"));

    int waits = 0;
    std::set<uint32_t> monitors;
    ASSERT_NO_FATAL_FAILURE(lockWaits(client, registry, &waits, &monitors));
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(monitors.size(), 1u) << "the lock's two waits on one monitor record";
    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
}

// The program's widgets in the heap lists (command 3), live and collected;
// a reply lists only the entries that changed, so the last counts seen are
// kept. Polled until both are as expected (free events come after the
// collection that found the objects dead) or 60 seconds passed.
struct WidgetCounts {
    long long live = 0, collected = 0;
};

WidgetCounts waitForWidgets(FrontendClient &client, Registry &registry, WidgetCounts *shown, WidgetCounts expected)
{
    const std::string widget = "HeapDumpProgram$Widget";
    for (int i = 0; i < 600; i++) {
        Reply reply;
        HeapUsageReply usage;
        if (client.call(3, {0}, &reply) != FrontendClient::OK ||
            !HeapView::readHeapUsageReply(reply.body, client.idWidth(), &registry, &usage))
            break;
        for (const HeapEntry &e : usage.live)
            if (const ClassInfo *c = registry.classOf(e.classId))
                shown->live = c->name == widget ? e.count : shown->live;
        for (const HeapEntry &e : usage.collected)
            if (const ClassInfo *c = registry.classOf(e.classId))
                shown->collected = c->name == widget ? e.count : shown->collected;
        if (shown->live == expected.live && shown->collected == expected.collected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return *shown;
}

// A dump taken while allocation and monitor recording run leaves their
// records as they were: the dump numbers the objects in their tags, which
// the recorded objects and the monitors keep as their own. The widgets
// made before the dump are found in it under their allocation ids, counted
// live after it and collected once dropped, with those made after it; the
// lock's waits before and after the dump are one monitor's.
TEST_P(HeapDumpE2ETest, ADumpLeavesTheAllocationAndMonitorRecordsAsTheyWere)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(startRecordingWidgets(jvm, client));
    ASSERT_TRUE(jvm.writeInput("wait\n"));
    ASSERT_TRUE(jvm.waitFor("waited", true, 120)) << jvm.err() << jvm.out();
    WidgetCounts shown;
    WidgetCounts seen = waitForWidgets(client, registry, &shown, {100, 0});
    ASSERT_EQ(seen.live, 100) << "before the dump";

    JhdDump dump;
    std::string error;
    ASSERT_TRUE(parseHeapDump(dumpByValue(client, registry, true), client.idWidth(), &dump, &error)) << error;
    std::vector<const JhdObject *> widgets = objectsOf(dump, classNamed(registry, dump, "HeapDumpProgram$Widget"));
    EXPECT_EQ(widgets.size(), 100u);
    // A recorded object's dump id is its allocation id (negative as S4), not one the dump gave.
    for (const JhdObject *w : widgets)
        EXPECT_TRUE(static_cast<int32_t>(w->id) < 0 || w->id < FIRST_UNRECORDED) << w->id;

    seen = waitForWidgets(client, registry, &shown, {100, 0});
    EXPECT_EQ(seen.live, 100) << "right after the dump";
    EXPECT_EQ(seen.collected, 0);
    ASSERT_TRUE(jvm.writeInput("widgets 50\n"));
    ASSERT_TRUE(jvm.waitFor("widgets 150", true, 120)) << jvm.err() << jvm.out();
    ASSERT_NO_FATAL_FAILURE(stepAgain(jvm, "wait", "waited"));
    seen = waitForWidgets(client, registry, &shown, {150, 0});
    EXPECT_EQ(seen.live, 150) << "the dump's widgets and the new ones";
    ASSERT_TRUE(jvm.writeInput("dropwidgets\n"));
    ASSERT_TRUE(jvm.waitFor("widgets dropped", true, 120)) << jvm.err() << jvm.out();
    seen = waitForWidgets(client, registry, &shown, {0, 150});
    EXPECT_EQ(seen.live, 0) << "every widget dropped";
    EXPECT_EQ(seen.collected, 150) << "every widget collected, those the dump met too";

    int waits = 0;
    std::set<uint32_t> monitors;
    ASSERT_NO_FATAL_FAILURE(lockWaits(client, registry, &waits, &monitors));
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(monitors.size(), 1u) << "the lock's waits before and after the dump on one monitor record";
    EXPECT_EQ(jvm.err().find("Could not"), std::string::npos) << jvm.err();
    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
}

// A recorded object that becomes a monitor is named by the monitor's tag;
// a dump, which has the recorded objects tagged with their ids first, leaves
// that name as it is: the widget's waits before and after the dump stay one
// monitor's, and the widget is still counted once, live and then collected.
TEST_P(HeapDumpE2ETest, ARecordedObjectThatBecameAMonitorKeepsOneRecordThroughADump)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(startRecordingWidgets(jvm, client));
    ASSERT_TRUE(jvm.writeInput("waitwidget\n"));
    ASSERT_TRUE(jvm.waitFor("waited on a widget", true, 120)) << jvm.err() << jvm.out();

    JhdDump dump;
    std::string error;
    ASSERT_TRUE(parseHeapDump(dumpByValue(client, registry, true), client.idWidth(), &dump, &error)) << error;
    EXPECT_EQ(objectsOf(dump, classNamed(registry, dump, "HeapDumpProgram$Widget")).size(), 100u);
    ASSERT_NO_FATAL_FAILURE(stepAgain(jvm, "waitwidget", "waited on a widget"));
    WidgetCounts shown;
    WidgetCounts seen = waitForWidgets(client, registry, &shown, {100, 0});
    EXPECT_EQ(seen.live, 100) << "after the dump";
    ASSERT_TRUE(jvm.writeInput("dropwidgets\n"));
    ASSERT_TRUE(jvm.waitFor("widgets dropped", true, 120)) << jvm.err() << jvm.out();
    seen = waitForWidgets(client, registry, &shown, {0, 100});
    EXPECT_EQ(seen.live, 0) << "every widget dropped";
    EXPECT_EQ(seen.collected, 100) << "every widget collected once, the monitor too";

    int waits = 0;
    std::set<uint32_t> monitors;
    ASSERT_NO_FATAL_FAILURE(lockWaits(client, registry, &waits, &monitors, "HeapDumpProgram$Widget"));
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(monitors.size(), 1u) << "the widget's waits before and after the dump on one monitor record";
    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
}

// The counts of GC.class_histogram by class name: "num: instances bytes name (module)".
std::map<std::string, long> histogram(const std::string &text)
{
    std::map<std::string, long> counts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, name;
        long instances = 0, bytes = 0;
        if (fields >> number >> instances >> bytes >> name && !number.empty() && number.back() == ':')
            counts[name] = instances;
    }
    return counts;
}

// build/bin/frontend takes the dump through its file, record by record, and
// prints every object: counted by class, they are the program's and those of
// the VM's own class histogram.
TEST_P(HeapDumpE2ETest, TheFrontEndsDumpCountsEveryObjectAsTheVmDoes)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client));
    // One front end at a time: this one goes, the command line's comes.
    client.close();
    ASSERT_TRUE(jvm.waitFor("Disconnected. Waiting for reconnection.", false, 60)) << jvm.err();
    JvmProcess frontend(work.path, "frontend");
    ASSERT_TRUE(frontend.start({FRONTEND_PATH, "--port", std::to_string(port), "--timeout", "60000", "dump"}, tmp, tmp, false));
    ASSERT_TRUE(frontend.waitExit(120)) << frontend.err();
    EXPECT_EQ(frontend.exitCode(), 0) << frontend.err();
    std::string shown = frontend.out();
    // Class ids by their dump's tag, names by tag, objects by class id.
    std::map<std::string, std::string> classIdOfTag, nameOfTag;
    std::map<std::string, long> objectsOfClassId;
    std::istringstream lines(shown);
    std::string line;
    size_t objectLines = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word, first, second, third;
        fields >> word >> first >> second >> third;
        if (word == "object" && second == "type") {
            std::string type, classWord, classId;
            std::istringstream rest(line);
            rest >> word >> first >> second >> type >> classWord >> classId;
            objectsOfClassId[classId]++;
            objectLines++;
        } else if (word == "class" && second == "id") {
            classIdOfTag[first] = third;
        } else if (word == "class" && second == "is") {
            nameOfTag[first] = third;
        }
    }
    std::map<std::string, long> dumped;
    for (const auto &named : nameOfTag)
        dumped[named.second] = objectsOfClassId[classIdOfTag[named.first]];
    EXPECT_NE(shown.find("heap dump version 4, " + std::to_string(objectLines) + " objects, "), std::string::npos)
        << shown.substr(shown.size() > 2000 ? shown.size() - 2000 : 0);

    std::vector<std::string> jcmd = {jdk + "/bin/jcmd", "-J-XX:-UsePerfData", std::to_string(jvm.getPid()), "GC.class_histogram"};
    if (canIsolateTmp())
        jcmd.insert(jcmd.begin(), {"nsenter", "--target", std::to_string(jvm.getPid()), "--mount", "--"});
    JvmProcess histogramRun(work.path, "histogram");
    ASSERT_TRUE(histogramRun.start(jcmd, tmp, tmp, false));
    ASSERT_TRUE(histogramRun.waitExit(120));
    std::map<std::string, long> vm = histogram(histogramRun.out());
    const struct {
        const char *name;
        long count;
    } known[] = {{"HeapDumpProgram$DumpNode", 25}, {"HeapDumpProgram$Marker", 1}, {"HeapDumpProgram$Prims", 1},
                 {"HeapDumpProgram$Derived", 1},  {"HeapDumpProgram$StackOnly", 1}, {"HeapDumpProgram$Droppable", 1},
                 {"HeapDumpProgram$Lock", 1}};
    for (const auto &k : known) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(dumped[k.name], k.count) << "in the dump";
        EXPECT_EQ(vm[k.name], k.count) << histogramRun.out();
    }
    // Objects whose class the VM holds before the class loads (the class data
    // sharing archive's Short cache) and those of a lambda
    // class are all in the dump too, each with its class.
    auto countOf = [](const std::map<std::string, long> &counts, const std::string &prefix) {
        long total = 0;
        for (const auto &entry : counts)
            if (entry.first.compare(0, prefix.size(), prefix) == 0)
                total += entry.second;
        return total;
    };
    const struct {
        const char *prefix;
        long count;
    } early[] = {{"java.lang.Short", 256}, {"HeapDumpProgram$$Lambda", 7}};
    for (const auto &e : early) {
        SCOPED_TRACE(e.prefix);
        EXPECT_EQ(countOf(vm, e.prefix), e.count) << histogramRun.out();
        EXPECT_EQ(countOf(dumped, e.prefix), e.count) << "in the dump";
    }
    // Every object a field or element refers to has a record of its own (the
    // class objects of classes not loaded yet too): none was left out.
    std::set<std::string> written, referred;
    std::istringstream again(shown);
    while (std::getline(again, line)) {
        std::istringstream fields(line);
        std::string word, first;
        fields >> word >> first;
        if (word == "object" || word == "class")
            written.insert(first);
        for (size_t end = line.find(']'); word == "object" && end != std::string::npos; end = line.find(']', end + 1)) {
            size_t equals = line.rfind('=', end);
            if (equals != std::string::npos)
                referred.insert(line.substr(equals + 1, end - equals - 1));
        }
    }
    std::vector<std::string> dangling;
    for (const std::string &id : referred)
        if (written.count(id) == 0)
            dangling.push_back(id);
    EXPECT_TRUE(dangling.empty()) << dangling.size() << " objects referred to without a record, e.g. " << dangling[0];
    // No object was left out for want of its class, and the dump was whole.
    EXPECT_EQ(jvm.err().find("could not find class"), std::string::npos) << jvm.err();
    EXPECT_EQ(jvm.err().find("heap dump incomplete"), std::string::npos) << jvm.err();
    ASSERT_TRUE(jvm.writeInput("quit\n"));
    EXPECT_TRUE(jvm.waitFor("done true", true, 120)) << jvm.err() << jvm.out();
    ASSERT_TRUE(jvm.waitExit(120)) << jvm.err();
}

// A session with filters, as a user sends one before the program runs,
// registers classes by name before the VM has tagged them: the first dump
// after it still writes every object its roots and references name. Class
// objects without a class dump of their own (array classes, classes that
// refer to nothing) are written as instances of java.lang.Class.
TEST_P(HeapDumpE2ETest, ADumpAfterASessionWithFiltersWritesEveryObjectItNames)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    const std::string xml = "<config><sessions><session id=\"1\" instrumentationType=\"1\" timeType=\"1\">"
                            "<filter type=\"exclusive\" name=\"java.\"/><filter type=\"exclusive\" name=\"javax.\"/>"
                            "<filter type=\"exclusive\" name=\"sun.\"/><filter type=\"exclusive\" name=\"com.sun.\"/>"
                            "<filter type=\"exclusive\" name=\"jdk.\"/></session></sessions></config>";
    ASSERT_NO_FATAL_FAILURE(startConfigured(jvm, client, PROBE_CLASSES, {"HeapDumpProgram"}, sessionRequest(xml, 1)));
    JhdDump dump;
    std::string error;
    ASSERT_TRUE(parseHeapDump(dumpByValue(client, registry, true, false), client.idWidth(), &dump, &error)) << error;
    // Without values every entry of an instance or an object array is a reference.
    std::set<uint32_t> written;
    for (const JhdObject &o : dump.objects)
        written.insert(o.id);
    for (const JhdClass &c : dump.classes)
        written.insert(c.tag);
    std::vector<uint32_t> named;
    for (const JhdObject &o : dump.objects)
        for (const JhdEntry &e : o.entries)
            named.push_back(static_cast<uint32_t>(e.value));
    for (const JhdRoot &r : dump.roots)
        named.push_back(r.id);
    for (const JhdClass &c : dump.classes) {
        named.insert(named.end(), c.interfaceIds.begin(), c.interfaceIds.end());
        named.insert(named.end(), c.constantPoolIds.begin(), c.constantPoolIds.end());
        if (c.loaderId != 0)
            named.push_back(c.loaderId);
    }
    size_t missing = 0;
    uint32_t example = 0;
    for (uint32_t id : named) {
        if (written.count(id) == 0) {
            missing++;
            example = id;
        }
    }
    EXPECT_EQ(missing, 0u) << "named without a record, e.g. " << example;
    // The class objects without a dump are there as instances of java.lang.Class.
    size_t classInstances = 0;
    for (const JhdObject &o : dump.objects) {
        const ClassInfo *c = registry.classOf(o.classId);
        if (c != nullptr && c->name == "java.lang.Class")
            classInstances++;
    }
    EXPECT_GT(classInstances, 0u);
    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
}

TEST_P(HeapDumpE2ETest, PrimitiveValuesOfLiveObjectsByTheirDumpIds)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    JhdDump dump;
    ASSERT_NO_FATAL_FAILURE(startAndDump(jvm, client, registry, &dump));
    uint64_t primsClass = classNamed(registry, dump, "Prims");
    uint64_t markerClass = classNamed(registry, dump, "Marker");
    uint64_t droppableClass = classNamed(registry, dump, "Droppable");
    ASSERT_NE(primsClass, 0u);
    ASSERT_NE(markerClass, 0u);
    ASSERT_NE(droppableClass, 0u);
    uint32_t prims = objectsOf(dump, primsClass).at(0)->id;
    uint32_t droppable = objectsOf(dump, droppableClass).at(0)->id;
    uint32_t numbers = 0;
    for (const JhdObject &o : dump.objects)
        if (o.type == 8 && o.hasValues && o.valueCount == 10000 && o.values[9999] == 9999)
            numbers = o.id;
    ASSERT_NE(numbers, 0u);

    // Instance fields in declaration order: boolean, byte, char, short, int, long, 1.0f, 1.0d.
    EXPECT_EQ(primitiveData(client, prims, 2, primsClass),
              (std::vector<uint8_t>{1, 0x01, 0x07, 0x00, 0x41, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03,
                                    0x04, 0x05, 0x06, 0x07, 0x08, 0x3F, 0x80, 0x00, 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    // Static fields of the class (the reference writes nothing).
    EXPECT_EQ(primitiveData(client, 0, 1, primsClass),
              (std::vector<uint8_t>{1, 0x01, 0xFD, 0x00, 0x42, 0x12, 0x34, 0, 0, 0, 5, 0x11, 0x12, 0x13, 0x14, 0x15,
                                    0x16, 0x17, 0x18, 0x40, 0, 0, 0, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
    // int[20000]: its length and the first 10,000 values.
    std::vector<uint8_t> array = primitiveData(client, numbers, 8, 0);
    ASSERT_EQ(array.size(), 1u + 4 + 4 * 10000);
    EXPECT_EQ(std::vector<uint8_t>(array.begin(), array.begin() + 5), (std::vector<uint8_t>{1, 0, 0, 0x4E, 0x20}));
    EXPECT_EQ(std::vector<uint8_t>(array.end() - 4, array.end()), (std::vector<uint8_t>{0, 0, 0x27, 0x0F}));

    // Forged or mismatched requests: not found, and the VM goes on.
    const struct {
        const char *what;
        uint32_t id;
        uint32_t kind;
        uint64_t classId;
    } refused[] = {
        {"an id no dump gave", 1431655764u + 5000000u, 2, primsClass},
        {"a tag of the recorded range that names nothing", 12345, 2, primsClass},
        {"a forged class", prims, 2, 0xDEADBEEF},
        {"a forged class for statics", 0, 1, 0x12345678},
        {"the fields of another class", prims, 2, markerClass},
        {"an int array read as bytes", numbers, 5, 0},
        {"an instance read as an array", prims, 8, 0},
        {"an unknown kind", prims, 40, 0},
    };
    for (const auto &r : refused)
        EXPECT_EQ(primitiveData(client, r.id, r.kind, r.classId), (std::vector<uint8_t>{0})) << r.what;

    // A collected object gives no record.
    EXPECT_EQ(primitiveData(client, droppable, 2, droppableClass), (std::vector<uint8_t>{1}));
    ASSERT_TRUE(jvm.writeInput("drop\n"));
    ASSERT_TRUE(jvm.waitFor("dropped", true, 120)) << jvm.err() << jvm.out();
    EXPECT_EQ(primitiveData(client, droppable, 2, droppableClass), (std::vector<uint8_t>{0}));

    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
}

// Request bytes of the evaluation commands.
struct Request {
    std::vector<uint8_t> bytes;
    unsigned idWidth;

    Request &byte(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Request &u4(uint32_t v)
    {
        for (int i = 3; i >= 0; i--)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Request &jlong(uint64_t v)
    {
        for (int i = 7; i >= 0; i--)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Request &id(uint64_t v)
    {
        for (unsigned i = 0; i < idWidth; i++)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Request &string(const std::string &s)
    {
        bytes.push_back(static_cast<uint8_t>(s.size() >> 8));
        bytes.push_back(static_cast<uint8_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Object selectors: a dump id, or a class's own class object.
    Request &object(uint32_t dumpId) { return byte(0).u4(dumpId); }
    Request &classObject(uint64_t classId) { return byte(1).id(classId); }
    // One script class from a compiled class file, then the end of the list.
    Request &script(const std::string &name)
    {
        std::ifstream in(std::string(SCRIPT_CLASSES) + "/" + name + ".class", std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(b.empty()) << name;
        byte(1).string(name).u4(static_cast<uint32_t>(b.size()));
        bytes.insert(bytes.end(), b.begin(), b.end());
        return byte(0);
    }
};

// Records byte 1, JLong return id (and a string when `withText`) until a byte 0.
std::map<uint64_t, std::string> readReported(WireReader &in, bool withText)
{
    std::map<uint64_t, std::string> out;
    while (!in.error() && in.readByte() == 1) {
        uint64_t id = in.readJLong();
        std::string text = withText ? in.readString() : std::string();
        EXPECT_EQ(out.count(id), 0u) << "reported twice: " << id;
        out[id] = text;
    }
    return out;
}

// The exception part of a reply end: empty for byte 0.
std::string readException(WireReader &in)
{
    return in.readByte() == 1 ? in.readString() : std::string();
}

// The id of the list node whose index field (own field 1) holds `index`.
uint32_t nodeWithIndex(const JhdDump &dump, uint64_t nodeClass, uint64_t index)
{
    for (const JhdObject *o : objectsOf(dump, nodeClass))
        for (const JhdEntry &e : o->entries)
            if (e.tag == 4 && e.index == 1 && e.value == index)
                return o->id;
    return 0;
}

TEST_P(HeapDumpE2ETest, EvaluationsOfLiveObjects)
{
    JvmProcess jvm(work.path, "jvm");
    FrontendClient client(60000);
    Registry registry;
    ASSERT_NO_FATAL_FAILURE(startConnected(jvm, client));
    unsigned w = client.idWidth();
    JhdDump dump;
    std::string error;
    ASSERT_TRUE(parseHeapDump(dumpByValue(client, registry, true), w, &dump, &error)) << error;
    uint64_t nodeClass = classNamed(registry, dump, "DumpNode");
    uint64_t primsClass = classNamed(registry, dump, "Prims");
    uint64_t markerClass = classNamed(registry, dump, "Marker");
    ASSERT_NE(nodeClass, 0u);
    ASSERT_NE(primsClass, 0u);
    ASSERT_NE(markerClass, 0u);
    uint32_t node0 = nodeWithIndex(dump, nodeClass, 0);
    uint32_t node1 = nodeWithIndex(dump, nodeClass, 1);
    uint32_t prims = objectsOf(dump, primsClass).at(0)->id;
    uint32_t marker = objectsOf(dump, markerClass).at(0)->id;
    ASSERT_NE(node0, 0u);
    ASSERT_NE(node1, 0u);
    const uint32_t forged = FIRST_UNRECORDED + 9999999u;
    Reply reply;

    // toString: the node named under two return ids (and twice under one) is
    // evaluated once; a forged id names nothing; a class selector names the class object.
    Request toString{{}, w};
    toString.u4(3).jlong(100).u4(1).object(node0);
    toString.jlong(200).u4(2).object(node0).object(forged);
    toString.jlong(300).u4(1).classObject(primsClass);
    ASSERT_EQ(client.call(80, toString.bytes, &reply), FrontendClient::OK) << client.lastError();
    WireReader in80(reply.body);
    std::map<uint64_t, std::string> texts = readReported(in80, true);
    EXPECT_EQ(texts, (std::map<uint64_t, std::string>{
                         {100, "node 0 call 1"}, {200, "node 0 call 1"}, {300, "class HeapDumpProgram$Prims"}}));
    EXPECT_EQ(in80.remaining(), 0u);

    // A boolean script: the nodes are found, the Prims object is not.
    Request filter{{}, w};
    filter.u4(3).jlong(1).u4(1).object(node0).jlong(2).u4(1).object(node1).jlong(3).u4(1).object(prims);
    filter.script("NodeFilter");
    ASSERT_EQ(client.call(82, filter.bytes, &reply), FrontendClient::OK) << client.lastError();
    WireReader in82(reply.body);
    EXPECT_EQ(readReported(in82, false), (std::map<uint64_t, std::string>{{1, ""}, {2, ""}}));
    EXPECT_EQ(readException(in82), "");
    EXPECT_EQ(in82.remaining(), 0u);

    // The first evaluation that raised an exception ends the run and is sent.
    Request failing{{}, w};
    failing.u4(1).jlong(9).u4(1).object(marker);
    failing.script("NodeFilter");
    ASSERT_EQ(client.call(82, failing.bytes, &reply), FrontendClient::OK) << client.lastError();
    WireReader failed(reply.body);
    EXPECT_TRUE(readReported(failed, false).empty());
    EXPECT_EQ(readException(failed), "java.lang.IllegalStateException: markers are refused");

    // Text expressions: mode 2 is "starts with".
    Request startsWith{{}, w};
    startsWith.u4(2).jlong(5).u4(1).object(node1).jlong(6).u4(1).object(node0);
    startsWith.string("node 1 ").u4(2).byte(0);
    ASSERT_EQ(client.call(83, startsWith.bytes, &reply), FrontendClient::OK) << client.lastError();
    WireReader in83(reply.body);
    EXPECT_EQ(readReported(in83, false), (std::map<uint64_t, std::string>{{5, ""}}));
    EXPECT_EQ(in83.readByte(), 0u);

    // Field values: Prims.i == 0x01020304 and Prims.b == 7; the node has no such field.
    const struct {
        uint32_t type;
        const char *op;
        const char *value;
        const char *field;
        std::map<uint64_t, std::string> found;
    } compares[] = {
        {10, "==", "16909060", "i", {{7, ""}}},
        {10, ">", "16909060", "i", {}},
        {8, "==", "7", "b", {{7, ""}}},
        {11, "<", "0", "j", {}},
        {7, "==", "1.0", "d", {{7, ""}}},
        {10, "==", "7", "b", {}}, // a byte field read as an int is not found
    };
    for (const auto &c : compares) {
        SCOPED_TRACE(c.field);
        Request primitive{{}, w};
        primitive.u4(2).jlong(7).u4(1).object(prims).jlong(8).u4(1).object(node0);
        primitive.u4(c.type).string(c.op).string(c.value).u4(0).id(primsClass).string(c.field);
        ASSERT_EQ(client.call(84, primitive.bytes, &reply), FrontendClient::OK) << client.lastError();
        WireReader in84(reply.body);
        EXPECT_EQ(readReported(in84, false), c.found);
        EXPECT_EQ(in84.readByte(), 0u);
    }
    // A forged class selects nothing.
    Request forgedClass{{}, w};
    forgedClass.u4(1).jlong(7).u4(1).object(prims).u4(10).string("==").string("16909060").u4(0).id(0xBAD0BAD0).string("i");
    ASSERT_EQ(client.call(84, forgedClass.bytes, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(reply.body, (std::vector<uint8_t>{0, 0}));

    // String scripts report under the selector's position.
    Request describe{{}, w};
    describe.u4(3).object(node0).object(forged).classObject(primsClass);
    describe.script("DescribeScript");
    ASSERT_EQ(client.call(88, describe.bytes, &reply), FrontendClient::OK) << client.lastError();
    WireReader in88(reply.body);
    std::map<uint32_t, std::string> described;
    while (!in88.error() && in88.readByte() == 1) {
        uint32_t position = in88.readU4();
        described[position] = in88.readString();
    }
    EXPECT_EQ(described, (std::map<uint32_t, std::string>{{0, "script saw DumpNode"}, {2, "script saw Class"}}));
    EXPECT_EQ(readException(in88), "");
    Request describeMarker{{}, w};
    describeMarker.u4(1).object(marker).script("DescribeScript");
    ASSERT_EQ(client.call(88, describeMarker.bytes, &reply), FrontendClient::OK) << client.lastError();
    WireReader markerReply(reply.body);
    EXPECT_EQ(markerReply.readByte(), 0u);
    EXPECT_EQ(readException(markerReply), "java.lang.IllegalStateException: no text for markers");
    Request none{{}, w};
    none.u4(0).byte(0);
    ASSERT_EQ(client.call(88, none.bytes, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(reply.body, (std::vector<uint8_t>{0, 0}));

    // A script class that says it is longer than its request is refused before
    // anything is allocated for it: the VM's peak memory stays where it was
    // (a gigabyte would have been taken and filled), and the VM goes on.
    long long peakBefore = residentKb(jvm.getPid(), "VmHWM:");
    Request oversized{{}, w};
    oversized.u4(1).jlong(9).u4(1).object(node0);
    oversized.byte(1).string("NodeFilter").u4(0x3FFFFFFF).byte(0);
    ASSERT_EQ(client.call(82, oversized.bytes, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(jvm.waitFor("Script class NodeFilter of 1073741823 bytes refused", false, 60)) << jvm.err();
    EXPECT_LT(residentKb(jvm.getPid(), "VmHWM:") - peakBefore, 256 * 1024);
    Request afterOversized{{}, w};
    afterOversized.u4(1).jlong(1).u4(1).object(node0);
    afterOversized.script("NodeFilter");
    ASSERT_EQ(client.call(82, afterOversized.bytes, &reply), FrontendClient::OK) << client.lastError();
    WireReader again82(reply.body);
    EXPECT_EQ(readReported(again82, false), (std::map<uint64_t, std::string>{{1, ""}}));

    // A request cut short is answered and the VM goes on.
    ASSERT_EQ(client.call(80, {0, 0, 0, 5, 1}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(reply.body, (std::vector<uint8_t>{0}));
    ASSERT_NO_FATAL_FAILURE(quitProgram(jvm, client));
}

// The session's chronoHeap decides whether recorded objects keep their
// allocation time: a heap dump says so in its header and gives each recorded
// object its time (milliseconds of the agent's clock), or none. A session
// without the attribute records no times.
TEST_P(HeapDumpE2ETest, TheSessionsChronoHeapDecidesWhetherObjectsKeepTheirAllocationTime)
{
    struct Case {
        const char *name;
        const char *attribute;
        bool times;
    } cases[] = {{"chronoHeap on", " chronoHeap=\"true\"", true},
                 {"chronoHeap off", " chronoHeap=\"false\"", false},
                 {"no chronoHeap", "", false}};
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JvmProcess jvm(work.path, "jvm" + std::to_string(++run));
        FrontendClient client(60000);
        std::string xml = std::string("<config><session id=\"3\" instrumentationType=\"1\" timeType=\"1\"") + c.attribute + "/></config>";
        ASSERT_NO_FATAL_FAILURE(startConfigured(jvm, client, PROBE_CLASSES, {"AllocWorkload"}, sessionRequest(xml, 3)));
        Reply reply;
        ASSERT_EQ(client.call(49, HeapView::recordRequest(true), &reply), FrontendClient::OK) << client.lastError();
        ASSERT_TRUE(jvm.writeInput("alloc\n"));
        ASSERT_TRUE(jvm.waitFor("allocated", true, 60)) << jvm.err() << jvm.out();
        Registry registry;
        std::vector<uint8_t> bytes = dumpByValue(client, registry, true);
        JhdDump dump;
        std::string error;
        ASSERT_TRUE(parseHeapDump(bytes, client.idWidth(), &dump, &error)) << error;
        EXPECT_EQ(dump.allocationTime, c.times);
        // The program keeps four gadgets it made while recording was on.
        uint64_t gadgetClass = classNamed(registry, dump, "AllocWorkload$Gadget");
        ASSERT_NE(gadgetClass, 0u);
        std::vector<const JhdObject *> gadgets = objectsOf(dump, gadgetClass);
        EXPECT_EQ(gadgets.size(), 4u);
        for (const JhdObject *g : gadgets) {
            // A recorded (not array) object's id is negative, and below the
            // chrono ids' range without a time.
            int32_t id = static_cast<int32_t>(g->id);
            EXPECT_TRUE(c.times ? id <= -CHRONO_START : id < 0 && id > -CHRONO_START) << id;
            if (c.times)
                EXPECT_GT(g->time, 0u);
            else
                EXPECT_EQ(g->time, 0u);
        }
        client.close();
        jvm.closeInput();
        ASSERT_TRUE(jvm.waitExit(60)) << jvm.err();
    }
}

// Heap dumps the program takes itself, through the controller, one after
// another on two threads, while two more threads save snapshots, or while
// the program ends. The snapshots copy the last dump whole (a new dump does
// not take the file from under a copy), and the program ends with its own
// status, without the agent's files, whatever dump runs then. Without a
// front end: the VM does not wait for one at its end.
class DumpRacesE2ETest : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        jdk = GetParam();
        if (!fileExists(jdk + "/bin/java"))
            GTEST_SKIP() << "no JDK at " << jdk;
        ASSERT_FALSE(work.path.empty());
        tmp = work / "tmp";
        mkdir(tmp.c_str(), 0700);
    }

    void run(JvmProcess &jvm, const std::vector<std::string> &arguments)
    {
        loopbackSocket::PortReservation held;
        ASSERT_NE(held.port, 0);
        std::vector<std::string> c = {jdk + "/bin/java", "-XX:-UsePerfData",
                                      std::string("-agentpath:") + TIAGENT_PATH + "=nowait,address=127.0.0.1,port=" + std::to_string(held.port),
                                      "-cp", PROBE_CLASSES, "DumpRaces"};
        c.insert(c.end(), arguments.begin(), arguments.end());
        ASSERT_TRUE(jvm.start(c, tmp, tmp, canIsolateTmp()));
        // A sanitized VM on a busy machine takes minutes for the dumps.
        ASSERT_TRUE(jvm.waitExit(600)) << jvm.err();
    }

    // The agent's files and the VM's crash reports left in tmp.
    std::vector<std::string> leftovers()
    {
        std::vector<std::string> found;
        for (const std::string &n : listDir(tmp))
            for (const char *prefix : {"jag", "jhd", "ovr", "ovs", "ovc", "hs_err"})
                if (n.rfind(prefix, 0) == 0)
                    found.push_back(n);
        return found;
    }

    std::string jdk;
    WorkDir work;
    std::string tmp;
};

// The heap dump section of a saved snapshot file: its bytes after the magic.
std::vector<uint8_t> heapDumpSection(const std::string &path, std::string *error)
{
    SnapshotFile file;
    *error = file.open(path);
    if (error->empty())
        *error = file.verifySections();
    if (!error->empty())
        return {};
    const SnapshotSection &section = file.sections()[4];
    gzFile in = gzopen(path.c_str(), "rb");
    std::string all;
    char chunk[65536];
    int got;
    while (in != nullptr && (got = gzread(in, chunk, sizeof chunk)) > 0)
        all.append(chunk, static_cast<size_t>(got));
    if (in != nullptr)
        gzclose(in);
    size_t from = static_cast<size_t>(section.position) + 4;
    if (section.position < 0 || from + section.length > all.size()) {
        *error = "section 4 lies outside the file";
        return {};
    }
    return std::vector<uint8_t>(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(from + section.length));
}

TEST_P(DumpRacesE2ETest, SnapshotsSavedWhileTheProgramTakesDumpsCopyAWholeDump)
{
    JvmProcess jvm(work.path, "jvm");
    const int perSaver = 6;
    ASSERT_NO_FATAL_FAILURE(run(jvm, {"save", tmp, std::to_string(perSaver)}));
    std::string all = jvm.err() + jvm.out();
    ASSERT_EQ(jvm.termSignal(), 0) << all;
    EXPECT_EQ(jvm.exitCode(), 0) << all;
    EXPECT_NE(jvm.out().find("saved, dumps "), std::string::npos) << all;
    EXPECT_EQ(all.find("Could not read tmp file"), std::string::npos) << all;
    std::vector<std::string> paths = {tmp + "/save-last.ovs"};
    for (int saver = 0; saver < 2; saver++) {
        for (int n = 0; n < perSaver; n++)
            paths.push_back(tmp + "/save-" + std::to_string(saver) + "-" + std::to_string(n) + ".ovs");
    }
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::string error;
        std::vector<uint8_t> section = heapDumpSection(path, &error);
        ASSERT_TRUE(error.empty()) << error;
        // A snapshot saved while the next dump was written has none (how
        // many did is up to the machine's pace); any other, and the one
        // saved after the dumps, carries the last dump whole: the program's
        // 300,000 arrays and its array of them.
        if (section.empty() && path != paths.front())
            continue;
        JhdDump dump;
        ASSERT_TRUE(parseHeapDump(section, sizeof(void *), &dump, &error)) << error;
        EXPECT_GT(dump.objects.size(), 300000u);
    }
}

TEST_P(DumpRacesE2ETest, TheProgramEndsWhileADumpRuns)
{
    // The dump runs on for a while after the program's end has begun: a
    // few rounds, so that the end meets the dump at different points.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        JvmProcess jvm(work.path, "jvm" + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(run(jvm, {"exit"}));
        std::string all = jvm.err() + jvm.out();
        ASSERT_EQ(jvm.termSignal(), 0) << all;
        EXPECT_EQ(jvm.exitCode(), 3) << all;
        EXPECT_NE(jvm.out().find("ending"), std::string::npos) << all;
        EXPECT_EQ(leftovers(), std::vector<std::string>()) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, DumpRacesE2ETest, testing::ValuesIn(JDK_HOMES), jdkHomeTestName);

INSTANTIATE_TEST_SUITE_P(Jdks, HeapDumpE2ETest, testing::ValuesIn(JDK_HOMES), jdkHomeTestName);

} // namespace
