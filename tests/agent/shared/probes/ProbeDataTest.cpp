// The call sites of probe payloads: which node a payload belongs to and the
// tree of call sites that command 85 writes for the ids the Java side names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ProbeData.h"
#include "ProfilingTestSupport.h"

namespace {

class ProbeDataTest : public CpuSessionTest {
protected:
    ProbeDataTest() : CpuSessionTest("app.Probed", settings()) {}

    static CpuProfilingSession::Settings settings()
    {
        CpuProfilingSession::Settings s;
        s.stackSize = 64;
        return s;
    }

    LiveThreadManager *startThread(int32_t outer)
    {
        LiveThreadManager *t = cpu.createThreadManager();
        vm.now = 0;
        vm.stack = {{desc(outer), 0}};
        cpu.agentMethodEntry(t, outer, 0, false, false, true);
        vm.stack.clear();
        return t;
    }

    std::vector<unsigned char> callSites(const std::vector<const CallStackTree *> &roots, const std::set<uint32_t> &ids)
    {
        CharVectorDataWriter w;
        ProbeData::writeCallSites(&w, roots, ids);
        return bytesOf(w);
    }

    InstancePool<CallStackTree> pool;
};

TEST_F(ProbeDataTest, ThePayloadBelongsToTheNearestRecordedCallerNotToFilteredCodeOrTheProbe)
{
    int32_t main = method("main"), library = method("library");
    desc(library)->setIsFiltered(true);
    ClassData probes("_orvane_annotation_class", ClassData::COMPONENT_ANNOTATION);
    MethodDesc probe(&probes, "file", -1, "", -1, &classes, probes.getClassName());
    cpu.setCpuRecord(true, true);
    LiveThreadManager *t = startThread(main);
    CallStackTree *mainNode = t->getCurrentNode();
    vm.now = 100;
    cpu.agentMethodEntry(t, library, 0, true, false, true);
    t->enterProbe(&probe);
    ASSERT_EQ(t->getCurrentNode()->getParent()->getMethod(), desc(library)) << renderTree(t->getCallStackTree(false), TreeText::Cpu);

    long long id = t->probeCallSiteId();
    EXPECT_GT(id, 0);
    EXPECT_EQ(mainNode->getAnnotationId(), id);
    EXPECT_EQ(t->probeCallSiteId(), id) << "the node keeps its id";
    EXPECT_EQ(t->getCurrentNode()->getAnnotationId(), 0) << "the probe node gets none";
    EXPECT_EQ(t->getCurrentNode()->getParent()->getAnnotationId(), 0) << "the filtered node gets none";
    EXPECT_TRUE(t->exitProbe(&probe));

    // Ids come from one counter for all threads.
    LiveThreadManager *other = startThread(main);
    long long second = other->probeCallSiteId();
    EXPECT_GT(second, id);
}

// A probe called where no recorded method is above it (nothing entered, only
// filtered code, probes inside filtered code) belongs to the thread as a
// whole: the payload goes to the root of the thread's tree, which command 85
// then names.
TEST_F(ProbeDataTest, WithoutARecordedCallerThePayloadBelongsToTheThreadsRoot)
{
    int32_t library = method("library"), helper = method("helper");
    desc(library)->setIsFiltered(true);
    desc(helper)->setIsFiltered(true);
    ClassData probes("_orvane_annotation_class", ClassData::COMPONENT_ANNOTATION);
    MethodDesc file(&probes, "file", -1, "", -1, &classes, probes.getClassName());
    MethodDesc jdbc(&probes, "jdbc", -1, "", -1, &classes, probes.getClassName());
    cpu.setCpuRecord(true, true);
    struct Step {
        int32_t filtered; // a filtered call, or 0 for ...
        MethodDesc *probe; // ... a probe call
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing entered", {}},
        {"a probe at the root", {{0, &file}}},
        {"filtered calls only", {{library, nullptr}, {helper, nullptr}, {0, &file}}},
        {"a probe inside a probe called from filtered code", {{library, nullptr}, {0, &jdbc}, {helper, nullptr}, {0, &file}}},
    };
    std::set<long long> ids;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LiveThreadManager *t = cpu.createThreadManager();
        CallStackTree *root = t->getCallStackTree(false);
        vm.now = 100;
        for (const Step &s : c.steps) {
            if (s.probe != nullptr)
                t->enterProbe(s.probe);
            else
                cpu.agentMethodEntry(t, s.filtered, 0, true, false, true);
        }
        std::string tree = renderTree(root, TreeText::Cpu);
        long long id = t->probeCallSiteId();
        EXPECT_GT(id, 0) << tree;
        EXPECT_EQ(root->getAnnotationId(), id) << tree;
        EXPECT_EQ(t->probeCallSiteId(), id) << "the root keeps its id";
        ids.insert(id);

        // Command 85 names the root as the call site.
        Wire expected;
        expected.byte(1).id(nullptr).u2(0).byte(0).u4(1).u4(static_cast<uint32_t>(id));
        EXPECT_EQ(callSites({root}, {static_cast<uint32_t>(id)}), expected.b) << tree;
    }
    EXPECT_EQ(ids.size(), 4u) << "each thread's root has its own id";

    // While calls are not recorded, no call site.
    cpu.setCpuRecord(false, false);
    LiveThreadManager *idle = cpu.createThreadManager();
    EXPECT_EQ(idle->probeCallSiteId(), 0);
    EXPECT_EQ(idle->getCallStackTree(false)->getAnnotationId(), 0);
}

TEST_F(ProbeDataTest, CallSitesOfTheNamedIdsAreMirroredWithTheirPathsAndIds)
{
    MethodDesc *main = desc(method("main")), *reader = desc(method("reader")), *writer = desc(method("writer"));
    CallStackTree *first = pool.getInstance(false);
    first->initialize(nullptr, nullptr, nullptr, 0);
    CallStackTree *firstMain = first->addChild(main, 3, &pool);
    firstMain->addChild(reader, 0, &pool)->setAnnotationId(5);
    firstMain->addChild(writer, 0, &pool)->setAnnotationId(7);
    // A second thread's id with the same low 32 bits lands on the same node.
    CallStackTree *second = pool.getInstance(false);
    second->initialize(nullptr, nullptr, nullptr, 0);
    second->addChild(main, 3, &pool)->addChild(reader, 0, &pool)->setAnnotationId(0x100000005LL);

    Wire expected;
    expected.byte(1).id(nullptr).u2(0);
    expected.byte(1).id(main).u2(3);
    expected.byte(1).id(reader).u2(0);
    expected.byte(0).u4(2).u4(5).u4(5);
    expected.byte(0).u4(0);
    expected.byte(0).u4(0);
    EXPECT_EQ(callSites({first, second}, {5}), expected.b);

    // No id named, or none found: the root alone.
    Wire root;
    root.byte(1).id(nullptr).u2(0).byte(0).u4(0);
    EXPECT_EQ(callSites({first, second}, {}), root.b);
    EXPECT_EQ(callSites({first}, {8}), root.b);
    EXPECT_EQ(callSites({}, {5}), root.b);

    first->freeAll(&pool);
    second->freeAll(&pool);
}

} // namespace
