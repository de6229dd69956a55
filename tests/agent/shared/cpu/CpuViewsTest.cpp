// The method graph, back traces and the expansions of the call-tree and
// hotspot views, on literal bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ByteArrayDataReader.h"
#include "CSTBacktraceVisitor.h"
#include "CSTMethodGraphVisitor.h"
#include "CallStackTree.h"
#include "CallTreeView.h"
#include "CharVectorDataWriter.h"
#include "ClassData.h"
#include "ClassProfilingSession.h"
#include "CpuProfilingSession.h"
#include "LiveThreadManager.h"
#include "MethodDesc.h"
#include "PayloadHotspots.h"
#include "ProfilingSession.h"
#include "ProfilingTestSupport.h"
#include "Registry.h"
#include "VmInterface.h"

namespace {

// Fixture built on CpuSessionTest with "p.V"; its four methods main, a, b and c sit at the same
// index, 0 to 3, in both ids and methods, and every test names them by those indices. Trees built
// by add take their nodes from pool and hang below root, which the destructor returns to pool in
// one go.
class CpuViewsTest : public CpuSessionTest {
protected:
    CpuViewsTest() : CpuSessionTest("p.V")
    {
        // The order of the names fixes the indices: 0 main, 1 a, 2 b, 3 c.
        for (const char *name : {"main", "a", "b", "c"}) {
            ids.push_back(method(name));
            methods.push_back(desc(ids.back()));
        }
    }
    // Frees every node that add or buildTree hung below root; nodes a test takes from pool for
    // itself, such as the back-trace top, are freed by that test.
    ~CpuViewsTest() override { root->freeAll(&pool); }

    CallStackTree *add(CallStackTree *parent, int method, long long value, uint32_t count)
    {
        CallStackTree *n = parent->addChild(methods[static_cast<size_t>(method)], 0, &pool);
        n->setValue(value);
        n->setSecondValue(count);
        return n;
    }
    // main 600/1 {a 200/1 {c 100/1}, b 300/1 {c 200/1 {c 50/1}}}; b comes
    // first in main's child list (new children go to the head).
    void buildTree()
    {
        // Values include the children: main's 600 less a's 200 and b's 300 leaves main 100 of self
        // time, and b keeps 300 − 200 = 100 of its own.
        CallStackTree *main = add(root, 0, 600, 1);
        CallStackTree *a = add(main, 1, 200, 1);
        add(a, 3, 100, 1);
        CallStackTree *b = add(main, 2, 300, 1);
        // The outer c under b keeps 200 − 50 = 150 of self time; the nested c's 50 is all self
        // time.
        CallStackTree *c = add(b, 3, 200, 1);
        add(c, 3, 50, 1);
    }
    // The same calls recorded by a thread: a 100-300 {c 150-250}, b
    // 400-700 {c 450-650}.
    void recordThread()
    {
        // Both recording switches are set before the first entry is reported.
        cpu.setCpuRecord(true, false);
        LiveThreadManager *t = cpu.createThreadManager();
        t->setInstrumentationRecord(true);
        // main's entry is reported while the VM's stack holds only main, and the stack is emptied
        // for the timed events that follow.
        vm.stack = {{methods[0], 0}};
        cpu.agentMethodEntry(t, ids[0], 0, false, false, true);
        vm.stack.clear();
        struct Event {
            bool entry;
            int method;
            long long at;
        } events[] = {{true, 1, 100}, {true, 3, 150}, {false, 3, 250}, {false, 1, 300},
                      {true, 2, 400}, {true, 3, 450}, {false, 3, 650}, {false, 2, 700}};
        // Each event sets the VM clock before it is reported, giving a 200, its c 100, b 300 and
        // its c 200: the values the later tests expect.
        for (const Event &e : events) {
            vm.now = e.at;
            if (e.entry)
                cpu.agentMethodEntry(t, ids[static_cast<size_t>(e.method)], 0, false, false, true);
            else
                cpu.agentMethodExit(t, ids[static_cast<size_t>(e.method)], false);
        }
    }
    // The common part of a view request: regenerate, level 0, all threads,
    // no selection, no old path, no annotation, value kind 1.
    static Wire commonPart() { return Wire().byte(1).u4(0).u2(0).byte(0).u2(0).u4(0).u4(1); }

    std::vector<MethodDesc *> methods;
    std::vector<int32_t> ids;
    InstancePool<CallStackTree> pool;
    CallStackTree *root = []() {
        CallStackTree *r = new CallStackTree();
        r->initialize(nullptr, nullptr, nullptr, 0);
        return r;
    }();
};

// Compares the exact bytes of graph.write: each edge as 1, caller, callee, time and calls, closed
// by 0, then each method as 1, method, total, self and calls, closed by 0.
TEST_F(CpuViewsTest, MethodGraphOnLiteralBytes)
{
    buildTree();
    CSTMethodGraphVisitor graph;
    // The walk is depth first, and since buildTree added b after a, b heads main's children and is
    // met first.
    root->depthFirstTraversal(&graph);
    CharVectorDataWriter w;
    graph.write(&w);
    MethodDesc *main = methods[0], *a = methods[1], *b = methods[2], *c = methods[3];
    Wire expected;
    // Edges in order of first appearance: main, b, c, c, a, c.
    expected.byte(1).id(main).id(b).jlong(300).u4(1);
    expected.byte(1).id(b).id(c).jlong(200).u4(1);
    expected.byte(1).id(c).id(c).jlong(50).u4(1);
    expected.byte(1).id(main).id(a).jlong(200).u4(1);
    expected.byte(1).id(a).id(c).jlong(100).u4(1);
    expected.byte(0);
    // Totals: the recursive c counts once in the total and the calls, its
    // self time in full.
    expected.byte(1).id(main).jlong(600).jlong(100).u4(1);
    expected.byte(1).id(b).jlong(300).jlong(100).u4(1);
    // c's total 300 is 100 under a plus 200 under b, leaving out the nested 50 that lies within
    // the outer c; its self 300 is 100 + 150 + 50, and its 2 calls are those of the two outermost
    // c nodes.
    expected.byte(1).id(c).jlong(300).jlong(300).u4(2);
    // a's self is 200 less the 100 of its c.
    expected.byte(1).id(a).jlong(200).jlong(100).u4(1);
    expected.byte(0);
    EXPECT_EQ(bytesOf(w), expected.b);
}

// Runs one tree through both settings of initialize's flag and matches edges and method totals by
// key, not by order.
TEST_F(CpuViewsTest, MethodGraphTakesEachRecursionOnceAtItsOutermostCall)
{
    // main 1000/1 {c 700/1 {c 500/3 {c 200/5}}, a 250/2 {b 200/2 {a 120/2 {b 50/2}}}}
    CallStackTree *main = add(root, 0, 1000, 1);
    // Three nested c nodes under main: 700 in 1 call, 500 in 3, 200 in 5.
    add(add(add(main, 3, 700, 1), 3, 500, 3), 3, 200, 5);
    // a and b alternate four deep under main: a 250/2, b 200/2, a 120/2, b 50/2.
    add(add(add(add(main, 1, 250, 2), 2, 200, 2), 1, 120, 2), 2, 50, 2);
    MethodDesc *m = methods[0], *a = methods[1], *b = methods[2], *c = methods[3];
    struct Edge {
        MethodDesc *caller, *callee;
        long long time;
        uint32_t calls;
    };
    struct Case {
        const char *name;
        bool distinct;
        std::vector<Edge> edges;
    } cases[] = {
        // c->c again below c->c, and a->b again below a->b, add no time; b->a
        // is a pair of its own the first time it occurs.
        {"every call", false, {{m, c, 700, 1}, {c, c, 500, 8}, {m, a, 250, 2}, {a, b, 200, 4}, {b, a, 120, 2}}},
        {"distinct calls", true, {{m, c, 700, 1}, {c, c, 500, 3}, {m, a, 250, 2}, {a, b, 200, 2}, {b, a, 120, 2}}},
    };
    // Traced for "every call": c→c keeps the 500 of its outer pair but sums calls 3 + 5 = 8; a→b
    // keeps 200 and sums 2 + 2 = 4. With the flag set only the outermost pair's calls count, 3 and
    // 2.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        CSTMethodGraphVisitor graph;
        // The flag given here is each case's distinct.
        graph.initialize(k.distinct);
        root->depthFirstTraversal(&graph);
        // Equal sizes plus one match per expected pair rule out a pair reported twice.
        ASSERT_EQ(graph.getEdges().size(), k.edges.size());
        for (const Edge &e : k.edges) {
            auto found = std::find_if(graph.getEdges().begin(), graph.getEdges().end(), [&e](const MethodGraphEdge &g) {
                return g.caller == e.caller && g.callee == e.callee;
            });
            ASSERT_NE(found, graph.getEdges().end()) << e.caller->getMethodName() << "->" << e.callee->getMethodName();
            EXPECT_EQ(found->time, e.time) << e.caller->getMethodName() << "->" << e.callee->getMethodName();
            EXPECT_EQ(found->calls, e.calls) << e.caller->getMethodName() << "->" << e.callee->getMethodName();
        }
        // Each method: the total and calls of its outermost nodes, the self
        // time of all of them; the self times make up main's whole.
        struct Totals {
            MethodDesc *method;
            long long total, self;
            uint32_t calls;
        } totals[] = {{m, 1000, 50, 1}, {c, 700, 700, 1}, {a, 250, 120, 2}, {b, 200, 130, 2}};
        // Worked selves, the same in both cases: main 1000 − 700 − 250 = 50; c (700 − 500) + (500
        // − 200) + 200 = 700; a (250 − 200) + (120 − 50) = 120; b (200 − 120) + 50 = 130; together
        // 1000.
        ASSERT_EQ(graph.getMethods().size(), 4u);
        for (const Totals &t : totals) {
            auto found = std::find_if(graph.getMethods().begin(), graph.getMethods().end(),
                                      [&t](const CSTMethodGraphVisitor::MethodTotals &g) { return g.method == t.method; });
            ASSERT_NE(found, graph.getMethods().end()) << t.method->getMethodName();
            EXPECT_EQ(found->total, t.total) << t.method->getMethodName();
            EXPECT_EQ(found->self, t.self) << t.method->getMethodName();
            EXPECT_EQ(found->calls, t.calls) << t.method->getMethodName();
        }
    }
}

// Builds the back traces of c into a fresh tree topped by a c node: each c node of buildTree's
// tree turns into a child of top named after its direct caller, with that caller's own callers
// mirrored beneath it.
TEST_F(CpuViewsTest, BacktracesMirrorTheCallersOfEveryNodeOfTheMethod)
{
    buildTree();
    struct Case {
        const char *name;
        bool self;
        // values of: b<-main under c, c(recursive)<-b<-main, a<-main
        long long viaB, viaC, viaA;
    } cases[] = {{"whole values", false, 200, 50, 100}, {"self times", true, 150, 50, 100}};
    // Traced: viaB takes the outer c under b, 200 whole or 150 of self once its nested 50 is left
    // out; viaC takes the nested c, 50 either way as it has no child; viaA takes c under a, 100
    // either way.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // top comes from the fixture's pool and is freed at the end of each case, so the second
        // case starts from an empty tree.
        CallStackTree *top = pool.getInstance(false);
        top->initialize(nullptr, nullptr, methods[3], 0);
        CSTBacktraceVisitor backtraces;
        // The same k.self goes to two of initialize's flags.
        backtraces.initialize(top, &pool, methods[3], k.self, false, k.self);
        root->depthFirstTraversal(&backtraces);
        CallStackTree *viaB = top->getChild(methods[2], 0);
        CallStackTree *viaC = top->getChild(methods[3], 0);
        CallStackTree *viaA = top->getChild(methods[1], 0);
        ASSERT_NE(viaB, nullptr);
        ASSERT_NE(viaC, nullptr);
        ASSERT_NE(viaA, nullptr);
        EXPECT_EQ(viaB->getValue(), k.viaB);
        EXPECT_EQ(viaC->getValue(), k.viaC);
        EXPECT_EQ(viaA->getValue(), k.viaA);
        // main under viaB carries viaB's value: each mirrored caller takes the value of the c node
        // it leads back from.
        ASSERT_NE(viaB->getChild(methods[0], 0), nullptr) << "the callers up to the first node without method";
        EXPECT_EQ(viaB->getChild(methods[0], 0)->getValue(), k.viaB);
        // The mirror ends at main because root names no method.
        EXPECT_EQ(viaB->getChild(methods[0], 0)->getFirstChild(), nullptr) << "the root is not mirrored";
        ASSERT_NE(viaC->getChild(methods[2], 0), nullptr);
        // viaA's count of 1 is the one call of c under a.
        EXPECT_EQ(viaA->getSecondValue(), 1u);
        top->freeAll(&pool);
    }
}

// recordThread's tree is first viewed with depth 10000 and per-mille 0; the expansions below are
// of that view.
TEST_F(CpuViewsTest, ExpandingNodesOfTheLastCallTreeView)
{
    recordThread();
    Wire request = commonPart();
    request.u4(10000).u4(0);
    ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
    CharVectorDataWriter update;
    cpu.handleCmdInvocationTreeUpdate(&reader, &update, &classes);

    struct Case {
        const char *name;
        Wire path;
        Wire reply;
    };
    std::vector<Case> cases;
    // An expansion path is depth, per-mille, the number of steps, then each step's method and
    // line. The reply for main, a is a's subtree: c's record (100 in 1 call) ahead of a's own (200
    // in 1 call).
    cases.push_back({"main, a", Wire().u4(10000).u4(0).u2(2).id(methods[0]).u2(0).id(methods[1]).u2(0),
                     Wire().byte(1).byte(1).ending(methods[3], 0, 100, 1).ending(methods[1], 0, 200, 1).u4(1)});
    // main has no child main, so the found byte is 0 and no node follows.
    cases.push_back({"a path that leaves the tree", Wire().u4(10000).u4(0).u2(2).id(methods[0]).u2(0).id(methods[0]).u2(0),
                     Wire().byte(0).u4(1)});
    // a holds 333 per mille of main: its child is withheld at 400.
    cases.push_back({"per-mille share withholds", Wire().u4(10).u4(400).u2(1).id(methods[0]).u2(0),
                     Wire()
                         .byte(1)
                         .byte(1)
                         .byte(2)
                         .ending(methods[1], 0, 200, 1)
                         .byte(1)
                         .byte(1)
                         .ending(methods[3], 0, 200, 1)
                         .ending(methods[2], 0, 300, 1)
                         .ending(methods[0], 0, 600, 0)
                         .u4(1)});
    // At depth 0 b's child c is still written, being b's only child; the reply has the same shape
    // as the one for main, a.
    cases.push_back({"a single child is shown at depth 0", Wire().u4(0).u4(0).u2(2).id(methods[0]).u2(0).id(methods[2]).u2(0),
                     Wire().byte(1).byte(1).ending(methods[3], 0, 200, 1).ending(methods[2], 0, 300, 1).u4(1)});
    // In the per-mille case a, at 200 of 600 = 333 per mille, is under 400, so it is written with
    // a 2 and no child, while b at 300 of 600 = 500 per mille comes with its c; main's own record,
    // 600 in 0 calls, closes the subtree.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ByteArrayDataReader expand(c.path.b.data(), static_cast<int>(c.path.b.size()));
        CharVectorDataWriter reply;
        cpu.handleCmdExpandInvocationNode(&expand, &reply);
        EXPECT_EQ(bytesOf(reply), c.reply.b);
    }
}

// The tail after the common part asks for sorted hotspots with full back traces, its last byte
// being 1.
TEST_F(CpuViewsTest, HotspotBacktracesAreWrittenAndExpanded)
{
    recordThread();
    // Sorted hotspots with full back traces.
    Wire request = commonPart();
    request.byte(0).u4(0).byte(1).byte(1);
    ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
    CharVectorDataWriter hotspots;
    cpu.handleCmdHotspotTreeUpdate(&reader, &hotspots, &classes);
    // c: self 300 in two calls, first; its back traces via b (200) and a (100).
    Wire expected;
    // c leads the list with self 300 in 2 calls: 100 from the c under a and 200 from the c under
    // b.
    expected.byte(1);
    expected.byte(1);
    // Within each back trace the outer caller comes first: main's record precedes b's, both with
    // the 200 of the c under b.
    expected.byte(1).byte(1).trailer(methods[0], 0, 200, 1).trailer(methods[2], 0, 200, 1);
    expected.byte(1).byte(1).trailer(methods[0], 0, 100, 1).trailer(methods[1], 0, 100, 1);
    expected.trailer(methods[3], 0, 300, 2);
    std::vector<unsigned char> reply = bytesOf(hotspots);
    // Only the prefix is compared; the rows of the other methods follow it.
    expectPrefix(reply, expected);

    struct Case {
        const char *name;
        Wire path;
        Wire reply;
    };
    std::vector<Case> cases;
    // Expanding c then b returns the same back trace the full update wrote for it.
    cases.push_back({"c via b", Wire().u4(10000).u4(0).u2(2).id(methods[3]).u2(0).id(methods[2]).u2(0),
                     Wire().byte(1).byte(1).trailer(methods[0], 0, 200, 1).trailer(methods[2], 0, 200, 1)});
    // c is never its own caller in the recorded thread, so the found byte is 0.
    cases.push_back({"path leaves the back traces", Wire().u4(10000).u4(0).u2(2).id(methods[3]).u2(0).id(methods[3]).u2(0),
                     Wire().byte(0)});
    // An empty path writes no byte at all, not even the found byte.
    cases.push_back({"empty path: nothing at all", Wire().u4(10000).u4(0).u2(0), Wire()});
    // &cls is a class, not a method among the hotspots, so the found byte is 0.
    cases.push_back({"unknown method", Wire().u4(10000).u4(0).u2(1).id(&cls).u2(0), Wire().byte(0)});
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ByteArrayDataReader expand(c.path.b.data(), static_cast<int>(c.path.b.size()));
        CharVectorDataWriter out;
        cpu.handleCmdExpandHotspotNode(&expand, &out);
        EXPECT_EQ(bytesOf(out), c.reply.b);
    }
}

// Here the update asks without full back traces, so a row is written open only when the selection
// tree sent with the request names its method at the same line.
TEST_F(CpuViewsTest, AHotspotTheFrontEndHasOpenedComesWithItsBackTraces)
{
    recordThread();
    MethodDesc *main = methods[0], *a = methods[1], *b = methods[2], *c = methods[3];
    // c: self 300 in two calls, the largest hotspot; via b (200) and a (100).
    Wire cClosed = Wire().byte(1).byte(2).byte(0).id(c).u2(0).jlong(300).u4(2);
    // The open row carries the same back traces the full update wrote.
    Wire cOpen = Wire()
                     .byte(1)
                     .byte(1).byte(1).trailer(main, 0, 200, 1).trailer(b, 0, 200, 1)
                     .byte(1).byte(1).trailer(main, 0, 100, 1).trailer(a, 0, 100, 1)
                     .trailer(c, 0, 300, 2);
    // The selection tree: the leading byte, one first-level node per
    // (method, line), then the root's end.
    auto selectionOf = [](std::vector<std::pair<const void *, int>> nodes) {
        Wire w;
        w.byte(1);
        for (const auto &n : nodes)
            w.byte(1).byte(0).id(n.first).u2(n.second);
        return w.byte(0).id(nullptr).u2(0);
    };
    struct Case {
        const char *name;
        Wire selection;
        const Wire &cRow;
        bool othersOpen; // the next row is opened too
    } cases[] = {
        {"nothing opened", Wire().byte(0), cClosed, false},
        {"c opened", selectionOf({{c, 0}}), cOpen, false},
        {"c at another line", selectionOf({{c, 7}}), cClosed, false},
        {"another method opened", selectionOf({{b, 0}, {a, 0}, {main, 0}}), cClosed, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Sorted hotspots without full back traces.
        Wire request = Wire().byte(1).u4(0).u2(0);
        request.b.insert(request.b.end(), k.selection.b.begin(), k.selection.b.end());
        request.u2(0).u4(0).u4(1).byte(0).u4(0).byte(1).byte(0);
        ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
        CharVectorDataWriter w;
        cpu.handleCmdHotspotTreeUpdate(&reader, &w, &classes);
        std::vector<unsigned char> reply = bytesOf(w);
        Wire expected = Wire().byte(1);
        expected.b.insert(expected.b.end(), k.cRow.b.begin(), k.cRow.b.end());
        // The next row: closed (1, 2, 0) or opened (1, then 1 for a caller or 0).
        expected.byte(1);
        expectPrefix(reply, expected);
        // With no byte after the prefix there is no second row to check.
        if (reply.size() > expected.b.size()) {
            // "another method opened" selects b, a and main, one of which is the next row, so its
            // second byte is not the closed row's 2.
            EXPECT_EQ(reply[expected.b.size()] != 2, k.othersOpen);
        }
    }
}

// Sends only the common part; the graph part of the reply is compared, the descriptions after it
// are not.
TEST_F(CpuViewsTest, MethodGraphCommandOverTheRecordedThread)
{
    recordThread();
    Wire request = commonPart();
    ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
    CharVectorDataWriter w;
    cpu.handleCmdMethodGraph(&reader, &w, &classes);
    std::vector<unsigned char> reply = bytesOf(w);
    // The edges in the order the walk meets them, a 0; each method's total,
    // self time and calls in the same order, a 0; then the descriptions.
    Wire graph = Wire()
                     .byte(1).id(methods[0]).id(methods[1]).jlong(200).u4(1)
                     .byte(1).id(methods[1]).id(methods[3]).jlong(100).u4(1)
                     .byte(1).id(methods[0]).id(methods[2]).jlong(300).u4(1)
                     .byte(1).id(methods[2]).id(methods[3]).jlong(200).u4(1)
                     .byte(0)
                     .byte(1).id(methods[0]).jlong(600).jlong(100).u4(0)
                     .byte(1).id(methods[1]).jlong(200).jlong(100).u4(1)
                     .byte(1).id(methods[3]).jlong(300).jlong(300).u4(2)
                     .byte(1).id(methods[2]).jlong(300).jlong(100).u4(1)
                     .byte(0);
    // Unlike in the literal tree a is met before b here, and main reports 0 calls, its entry
    // recorded but never its exit; c again has 300 total and self in 2 calls.
    ASSERT_GE(reply.size(), graph.b.size());
    EXPECT_EQ(std::vector<unsigned char>(reply.begin(), reply.begin() + (long)graph.b.size()), graph.b);
}

// c recurses three deep under main: outer 100-600, middle 200-500, inner 300-400, so the outermost
// c→c pair is the middle call with 300 of time.
TEST_F(CpuViewsTest, MethodGraphCountsDistinctCallsForMonitorTimes)
{
    // main {c 100-600 {c 200-500 {c 300-400}}}; the innermost c waited 30 us once.
    cpu.setCpuRecord(true, false);
    LiveThreadManager *t = cpu.createThreadManager();
    t->setInstrumentationRecord(true);
    vm.stack = {{methods[0], 0}};
    // As in recordThread, main's entry is reported with only main on the VM's stack.
    cpu.agentMethodEntry(t, ids[0], 0, false, false, true);
    vm.stack.clear();
    for (long long at : {100, 200, 300})
        enter(t, ids[3], at);
    for (long long at : {400, 500, 600})
        leave(t, ids[3], at);
    // The innermost c lies three c levels below main in the tree getCallStackTree(true) returns;
    // the loop stops early on a missing level, which the assertion then reports.
    CallStackTree *innermost = t->getCallStackTree(true)->getChild(methods[0], 0);
    for (int level = 0; level < 3 && innermost != nullptr; level++)
        innermost = innermost->getChild(methods[3], 0);
    ASSERT_NE(innermost, nullptr);
    // 30 waited in 1 event, on the innermost node only.
    innermost->addSleepingTime(30, 1);
    struct Case {
        uint32_t valueKind;
        // c->c: the time of the first recursive call, and the calls of
        // every level (CPU time, all states) or of the first only.
        long long time;
        uint32_t calls;
    } cases[] = {{1, 300, 2}, {2, 30, 1}, {4, 330, 2}};
    // Traced: kind 1 gives the middle c's 300 in 2 calls; kind 2 gives the 30 waited in 1 call;
    // kind 4 gives 330, kind 1's 300 plus that 30, in 2 calls.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.valueKind);
        // The common part with k.valueKind in place of the value kind.
        Wire request = Wire().byte(1).u4(0).u2(0).byte(0).u2(0).u4(0).u4(k.valueKind);
        ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
        CharVectorDataWriter w;
        cpu.handleCmdMethodGraph(&reader, &w, &classes);
        std::vector<unsigned char> reply = bytesOf(w);
        Wire recursion = Wire().byte(1).id(methods[3]).id(methods[3]).jlong(k.time).u4(k.calls);
        // The edge is searched anywhere in the reply, as edge order is not under test here.
        auto at = std::search(reply.begin(), reply.end(), recursion.b.begin(), recursion.b.end());
        EXPECT_NE(at, reply.end()) << "no edge c->c with " << k.time << " us in " << k.calls << " calls";
    }
}

// The request is cut at 0 bytes, half its length and its length less one.
TEST_F(CpuViewsTest, MethodGraphOfABrokenRequestIsEmpty)
{
    recordThread();
    Wire whole = commonPart();
    struct Case {
        const char *name;
        size_t length; // bytes of the request that arrive
    } cases[] = {{"no request at all", 0}, {"half a request", whole.b.size() / 2}, {"all but one byte", whole.b.size() - 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The reader sees only the first c.length bytes of a whole request.
        ByteArrayDataReader reader(whole.b.data(), static_cast<int>(c.length));
        CharVectorDataWriter w;
        cpu.handleCmdMethodGraph(&reader, &w, &classes);
        std::vector<unsigned char> reply = bytesOf(w);
        // No edge and no method: the two terminators, then the (possibly empty) descriptions.
        ASSERT_GE(reply.size(), 2u);
        // No edge and no method record: a 0 closes each list at once.
        EXPECT_EQ(reply[0], 0);
        EXPECT_EQ(reply[1], 0);
    }
}

// Runs both caps on the same cpu, each case with a new thread manager, then reads the trace back
// twice.
TEST_F(CpuViewsTest, CallTracerRecordsEntriesAndExitsFromTheThreadsStack)
{
    struct Case {
        const char *name;
        uint32_t cap;
        size_t records; // method records written
    } cases[] = {{"room for all", 100, 9}, {"a cap of three", 3, 2}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The fourth argument is the cap; switching on reports success.
        ASSERT_TRUE(cpu.setTraceRecord(true, false, true, k.cap));
        EXPECT_TRUE(cpu.isRecording()) << "the tracer switches recording on";
        LiveThreadManager *t = cpu.createThreadManager();
        t->setInstrumentationRecord(true);
        vm.now = 0;
        vm.stack = {{methods[0], 0}};
        // main's entry is reported at time 0, yet no expected record carries time 0.
        cpu.agentMethodEntry(t, ids[0], 0, false, false, true);
        struct Event {
            bool entry;
            int method;
            long long at;
        } events[] = {{true, 1, 100}, {true, 3, 150}, {false, 3, 250}, {false, 1, 300},
                      {true, 2, 400}, {true, 3, 450}, {false, 3, 650}, {false, 2, 700}};
        for (const Event &e : events) {
            vm.now = e.at;
            // The first traced event finds main and a on the VM's stack.
            vm.stack = {{methods[0], 0}, {methods[1], 0}};
            if (e.entry)
                cpu.agentMethodEntry(t, ids[static_cast<size_t>(e.method)], 0, false, false, true);
            else
                cpu.agentMethodExit(t, ids[static_cast<size_t>(e.method)], false);
        }
        CharVectorDataWriter w;
        cpu.handleCmdGetTraces(&w, &classes);
        Wire all;
        all.u4(static_cast<uint32_t>(k.records));
        // Records are method and time, exits with the time negated: main and a at 100 from the
        // stack, then c 150, c −250, a −300, b 400, c 450, c −650, b −700, nine in all; a cap of 3
        // keeps the first 2.
        const std::pair<int, long long> expected[] = {{0, 100}, {1, 100}, {3, 150}, {3, -250}, {1, -300},
                                                      {2, 400}, {3, 450}, {3, -650}, {2, -700}};
        for (size_t i = 0; i < k.records; i++)
            all.id(t).id(methods[static_cast<size_t>(expected[i].first)]).jlong(expected[i].second);
        all.u4(1).u4(0); // the start record stood before the first
        expectPrefix(bytesOf(w), all);

        // Only what came since: a thread already started has no new start record.
        vm.now = 800;
        // a's entry at 800 is the only event since the last read.
        cpu.agentMethodEntry(t, ids[1], 0, false, false, true);
        CharVectorDataWriter again;
        cpu.handleCmdGetTraces(&again, &classes);
        Wire since;
        // Both cases have a cap above 1, so the one new record, a at 800, is expected.
        if (k.cap > 1)
            since.u4(1).id(t).id(methods[1]).jlong(800).u4(0);
        else
            since.u4(0).u4(0);
        expectPrefix(bytesOf(again), since);
        vm.stack.clear();
    }
    // Switched off: no more records; the front end learns that data came.
    ASSERT_TRUE(cpu.setTraceRecord(false, false, false, 100));
    EXPECT_TRUE(cpu.hasNewCallTracerData());
    EXPECT_FALSE(cpu.hasNewCallTracerData());
}

TEST_F(CpuViewsTest, TracesBeforeTheTracerEverRanAreEmpty)
{
    CharVectorDataWriter w;
    cpu.handleCmdGetTraces(&w, &classes);
    // Reading before any trace yields two zero counts.
    expectPrefix(bytesOf(w), Wire().u4(0).u4(0));
    CpuProfilingSession::Settings sampling;
    // With collectionMethod set to 3 setTraceRecord refuses and returns false.
    sampling.collectionMethod = 3;
    cpu.updateSettings(sampling);
    EXPECT_FALSE(cpu.setTraceRecord(true, false, true, 10)) << "tracing needs instrumentation";
}

} // namespace

namespace {

// The Java side's probe hotspots as a test sets them: it keeps the payloads
// it is given and answers one hotspot made of every payload node.
class FakePayloadHotspots : public PayloadHotspots {
public:
    // One payload as the agent handed it over: probe name, node id and payload ids.
    struct Payload {
        std::string probe;
        long long node;
        std::vector<long long> ids;
    };
    std::vector<Payload> payloads;
    // Counts reset calls, telling a regenerating request from one that keeps the payloads.
    int resets = 0;
    // The threads and the all flag of the last addUnrecorded call.
    std::vector<long long> unrecorded;
    bool unrecordedAll = false;
    std::vector<long long> extraNodes; // origins that name nodes it never got
    // Clears the payloads and counts the call; the flag is ignored.
    void reset(bool) override
    {
        resets++;
        payloads.clear();
    }
    void addPayload(const std::string &probe, long long nodeId, const std::vector<long long> &ids) override
    {
        payloads.push_back(Payload{probe, nodeId, ids});
    }
    void addUnrecorded(const std::string &, const std::vector<long long> &threads, bool all) override
    {
        unrecorded = threads;
        unrecordedAll = all;
    }
    // Answers a two-byte marker, 0xAB then the value kind, which the tests find at the start of
    // the reply.
    bool getHotspotRootsBytes(int valueKind, std::vector<unsigned char> *bytes) override
    {
        *bytes = {0xAB, static_cast<unsigned char>(valueKind)};
        return true;
    }
    // Hotspot 0: the payload with id 5 (time 100, count 2), the one with id
    // 6 as a negative count (40, -1), then the extra nodes.
    bool getHotspotOrigins(int hotspot, int, Origins *origins) override
    {
        // Every hotspot but 0 is unknown and gets false.
        if (hotspot != 0)
            return false;
        for (const Payload &p : payloads) {
            origins->nodes.push_back(p.node);
            // A payload whose ids are exactly {5} gets 100 and 2; every other one gets 40 and −1.
            origins->times.push_back(p.ids == std::vector<long long>{5} ? 100 : 40);
            origins->counts.push_back(p.ids == std::vector<long long>{5} ? 2 : -1);
        }
        // Each extra node gets 7 and 1.
        for (long long n : extraNodes) {
            origins->nodes.push_back(n);
            origins->times.push_back(7);
            origins->counts.push_back(1);
        }
        return true;
    }
};

} // namespace

// Builds a thread tree by hand with url nodes under a and b, annotated 5 and 6, and asks for
// hotspots 0 and 3 of the probe url.
TEST_F(CpuViewsTest, ProbeHotspotsAnswerBackTracesOfTheNodesTheJavaSideNames)
{
    // The probe's method belongs to a class marked COMPONENT_ANNOTATION and is registered with
    // classes so the agent can name it.
    ClassData probes("probe.Url", ClassData::COMPONENT_ANNOTATION);
    MethodDesc *url = new MethodDesc(&probes, "url", -1, "()V", -1, &classes, nullptr);
    classes.addMethodDesc(url);
    // A thread: main {a {url (payload 5)}, b {url (payload 6)}}.
    LiveThreadManager *t = cpu.createThreadManager();
    InstancePool<CallStackTree> *threadPool = t->getTreePool();
    // main 500, a 300 and b 100; the url nodes are given no value here.
    CallStackTree *main = t->getCallStackTree(false)->addChild(methods[0], 0, threadPool);
    main->setValue(500);
    CallStackTree *a = main->addChild(methods[1], 0, threadPool);
    a->setValue(300);
    a->addChild(url, 0, threadPool)->setAnnotationId(5);
    CallStackTree *b = main->addChild(methods[2], 0, threadPool);
    b->setValue(100);
    b->addChild(url, 0, threadPool)->setAnnotationId(6);

    FakePayloadHotspots javaSide;
    // 0 and 987654 name no node the agent handed out, and the expected trees hold nothing from
    // them.
    javaSide.extraNodes = {0, 987654};
    cpu.setPayloadHotspots(&javaSide);
    auto ask = [&](bool regenerate, uint32_t level) {
        Wire request;
        // Regenerate flag, level, one thread t, no selection, no old path, annotation 0, value
        // kind 1; then the probe's name and the two hotspot ids 0 and 3.
        request.byte(regenerate ? 1 : 0).u4(level).u2(1).id(t).byte(0).u2(0).u4(0).u4(1);
        request.str("url").u4(2).u4(0).u4(3);
        ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
        CharVectorDataWriter w;
        cpu.handleCmdAnnotationHotspotUpdate(&reader, &w, &classes);
        return bytesOf(w);
    };
    // Two back-trace trees per hotspot, in snapshot form (flags 0x2E).
    Wire expected;
    // The roots marker with value kind 1, then hotspot 0.
    expected.byte(0xAB).byte(1);
    expected.byte(1).u4(0);
    // Payload 5 (origin 100 in 2 calls) comes back as main → a, the callers of the url node that
    // carried it.
    expected.byte(1).byte(1).byte(1).byte(0).id(methods[0]).u2(0).jlong(100).u4(2);
    expected.byte(0).id(methods[1]).u2(0).jlong(100).u4(2).byte(0).id(nullptr).u2(0).jlong(0).u4(0);
    // Payload 6 (40, −1) comes back as main → b with 40 and a count of 1.
    expected.byte(1).byte(1).byte(1).byte(0).id(methods[0]).u2(0).jlong(40).u4(1);
    expected.byte(0).id(methods[2]).u2(0).jlong(40).u4(1).byte(0).id(nullptr).u2(0).jlong(0).u4(0);
    // An unknown hotspot: two empty trees.
    expected.byte(1).u4(3).byte(1).byte(0).id(nullptr).u2(0).jlong(0).u4(0).byte(1).byte(0).id(nullptr).u2(0).jlong(0).u4(0);
    // A 0 closes the list of hotspots.
    expected.byte(0);

    std::vector<unsigned char> first = ask(true, 0);
    expectPrefix(first, expected);
    // One reset: the regenerating request handed the payloads over afresh.
    EXPECT_EQ(javaSide.resets, 1);
    // One payload per annotated url node.
    ASSERT_EQ(javaSide.payloads.size(), 2u);
    for (const auto &p : javaSide.payloads) {
        EXPECT_EQ(p.probe, "url");
        EXPECT_NE(p.node, 0);
        EXPECT_NE(p.node, static_cast<long long>(reinterpret_cast<intptr_t>(a))) << "no node address crosses to Java";
    }
    // The thread t is reported by its address, with the all flag off.
    EXPECT_EQ(javaSide.unrecorded, (std::vector<long long>{static_cast<long long>(reinterpret_cast<intptr_t>(t))}));
    EXPECT_FALSE(javaSide.unrecordedAll);

    // Without regenerating, the view is built anew (its old nodes freed);
    // the ids the Java side kept still name the same calls.
    std::vector<unsigned char> again = ask(false, 0);
    EXPECT_EQ(javaSide.resets, 1) << "the Java side keeps its payloads";
    expectPrefix(again, expected);

    // At class level the old paths are gone: the kept ids name nothing and
    // the trees are empty rather than built from freed nodes.
    std::vector<unsigned char> byClass = ask(false, 1);
    Wire empty;
    // At level 1 hotspot 0's two trees are empty.
    empty.byte(0xAB).byte(1).byte(1).u4(0);
    empty.byte(1).byte(0).id(nullptr).u2(0).jlong(0).u4(0).byte(1).byte(0).id(nullptr).u2(0).jlong(0).u4(0);
    expectPrefix(byClass, empty);

    // Without a Java side: two zero bytes and empty trees.
    cpu.setPayloadHotspots(nullptr);
    Wire none;
    // Two zero bytes stand where the marker was, then hotspot 0 follows.
    none.byte(0).byte(0).byte(1).u4(0);
    expectPrefix(ask(true, 0), none);
}

namespace {

// The call-tree reply (command 41) as the front end reads it.
CallTreeReply readCallTree(CharVectorDataWriter &w)
{
    // Parses with this process's pointer size; a failed parse fails the test through EXPECT_TRUE
    // and the reply is still returned.
    std::vector<unsigned char> bytes = bytesOf(w);
    Registry registry;
    CallTreeReply reply;
    EXPECT_TRUE(
        CallTreeView::readInvocationTreeReply(std::vector<uint8_t>(bytes.begin(), bytes.end()), sizeof(void *), &registry, &reply));
    return reply;
}


// One call more of thread `t` along `path` (each method's node made when
// missing), every node taking `value`; the node of the path's last method.
CallStackTree *addCall(LiveThreadManager *t, const std::vector<MethodDesc *> &path, long long value)
{
    // Every node along the path, not only the last, gains value and one call: addCall(t, {main,
    // a}, 200) then addCall(t, {main, b}, 300) leave main at 500 in 2 calls, a 200/1 and b 300/1.
    InstancePool<CallStackTree> *threadPool = t->getTreePool();
    // The walk starts at the tree getCallStackTree(false) returns.
    CallStackTree *n = t->getCallStackTree(false);
    for (MethodDesc *m : path) {
        CallStackTree *child = n->getChild(m, 0);
        n = child != nullptr ? child : n->addChild(m, 0, threadPool);
        n->addValue(value, false);
        n->addSecondValue(1, false);
    }
    return n;
}

// The methods under a parsed view node, in reply order.
std::vector<uint64_t> childMethods(const ViewNode &n)
{
    // One entry per child, in the parsed order.
    std::vector<uint64_t> methods;
    for (const auto &c : n.children)
        methods.push_back(c->method);
    return methods;
}


} // namespace

// Three threads, the probe in two of them; a request naming an annotation selects the path to the
// probe's caller and shows only the thread that ran it.
TEST_F(CpuViewsTest, AProbeAnnotationSelectsItsNodeAndTheThreadThatRanIt)
{
    ClassData probes("probe.Url", ClassData::COMPONENT_ANNOTATION);
    MethodDesc *url = new MethodDesc(&probes, "url", -1, "()V", -1, &classes, nullptr);
    classes.addMethodDesc(url);
    cpu.setCpuRecord(true, false);
    // Three threads: main {a {url (5)}}, main {b {c {url (6)}}, a}, main {c}.
    MethodDesc *main = methods[0], *a = methods[1], *b = methods[2], *c = methods[3];
    LiveThreadManager *first = cpu.createThreadManager();
    LiveThreadManager *second = cpu.createThreadManager();
    LiveThreadManager *third = cpu.createThreadManager();
    // One call of 100 along path; its last node is tagged unless annotation is 0.
    auto grow = [](LiveThreadManager *t, const std::vector<MethodDesc *> &path, long long annotation) {
        CallStackTree *n = addCall(t, path, 100);
        if (annotation != 0)
            n->setAnnotationId(annotation);
    };
    grow(first, {main, a, url}, 5);
    grow(second, {main, b, c, url}, 6);
    // The second thread's second call, with no probe.
    grow(second, {main, a}, 0);
    grow(third, {main, c}, 0);

    struct Case {
        const char *name;
        uint32_t annotation;
        std::vector<std::pair<uint64_t, uint16_t>> path; // the probe merges into its caller
        LiveThreadManager *found;
        std::vector<uint64_t> underMain; // what the view shows below main
    } cases[] = {
        {"in the first thread", 5, {{idOf(main), 0}, {idOf(a), 0}}, first, {idOf(a)}},
        {"in the second thread", 6, {{idOf(main), 0}, {idOf(b), 0}, {idOf(c), 0}}, second, {idOf(a), idOf(b)}},
        {"no thread holds it", 7, {}, nullptr, {idOf(c), idOf(b), idOf(a)}},
    };
    // For 7 no thread holds the probe: the path is empty, no thread is found and main gathers c, b
    // and a from all three threads.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (bool withSelection : {false, true}) {
            SCOPED_TRACE(withSelection ? "the front end holds the root" : "no selection tree");
            // At depth 0 only a selection tree opens the path to the node.
            Wire request;
            // Level 0 and no threads.
            request.byte(1).u4(0).u2(0);
            if (withSelection)
                request.byte(1).byte(0).id(nullptr).u2(0);
            else
                request.byte(0);
            // No old path, the annotation, value kind 1, depth 0 and per-mille 0.
            request.u2(0).u4(k.annotation).u4(1).u4(0).u4(0);
            ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
            CharVectorDataWriter w;
            cpu.handleCmdInvocationTreeUpdate(&reader, &w, &classes);
            CallTreeReply reply = readCallTree(w);
            ASSERT_NE(reply.root, nullptr);
            EXPECT_EQ(reply.selectedPath, k.path);
            EXPECT_EQ(reply.foundThread, idOf(k.found));
            // The view holds the found thread alone.
            ASSERT_EQ(childMethods(*reply.root), (std::vector<uint64_t>{idOf(main)}));
            std::vector<uint64_t> underMain = childMethods(*reply.root->children[0]);
            // Both sides are sorted, as child order is not under test.
            std::sort(underMain.begin(), underMain.end());
            std::vector<uint64_t> expected = k.underMain;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(underMain, expected);
            if (withSelection) {
                EXPECT_NE(CallTreeView::nodeAt(reply.root.get(), k.path), nullptr) << "the path is opened";
            }
        }
    }
    // The annotation's payload id is 64 bits wide; the front end sends its low half.
    grow(third, {main, b, url}, 0x100000008LL);
    Wire request;
    // The request carries 8, the low 32 bits of 0x100000008, with depth 10000 and no selection.
    request.byte(1).u4(0).u2(0).byte(0).u2(0).u4(8).u4(1).u4(10000).u4(0);
    ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
    CharVectorDataWriter w;
    cpu.handleCmdInvocationTreeUpdate(&reader, &w, &classes);
    CallTreeReply reply = readCallTree(w);
    // The path ends at b, url's caller in the third thread.
    EXPECT_EQ(reply.selectedPath, (std::vector<std::pair<uint64_t, uint16_t>>{{idOf(main), 0}, {idOf(b), 0}}));
    EXPECT_EQ(reply.foundThread, idOf(third));
}

TEST_F(CpuViewsTest, AChangeOfLevelKeepsTheNodeTheFrontEndHadSelected)
{
    // main, a, b of p.V; c, d of q.W: main {a {c}, b {d}}. At class level,
    // p.V {q.W}: p.V gathers main, a and b, q.W gathers c and d, of which d
    // took longer.
    MethodDesc classV(&cls, "p.V", -1, "()V", -1, &classes, nullptr);
    // The class method descriptions give the class level its nodes for p.V and q.W.
    cls.classMethodDesc = &classV;
    ClassData other("q.W", &classes);
    MethodDesc classW(&other, "q.W", -1, "()V", -1, &classes, nullptr);
    other.classMethodDesc = &classW;
    MethodDesc *c = new MethodDesc(&other, "c", -1, "()V", -1, &classes, nullptr);
    MethodDesc *d = new MethodDesc(&other, "d", -1, "()V", -1, &classes, nullptr);
    classes.addMethodDesc(c);
    classes.addMethodDesc(d);
    MethodDesc *main = methods[0], *a = methods[1], *b = methods[2];
    cpu.setCpuRecord(true, false);
    LiveThreadManager *t = cpu.createThreadManager();
    InstancePool<CallStackTree> *threadPool = t->getTreePool();
    // main 700 {a 300 {c 200}, b 300 {d 250}}.
    CallStackTree *mainNode = t->getCallStackTree(false)->addChild(main, 0, threadPool);
    mainNode->setValue(700);
    CallStackTree *aNode = mainNode->addChild(a, 0, threadPool);
    aNode->setValue(300);
    aNode->addChild(c, 0, threadPool)->setValue(200);
    CallStackTree *bNode = mainNode->addChild(b, 0, threadPool);
    bNode->setValue(300);
    bNode->addChild(d, 0, threadPool)->setValue(250);

    typedef std::vector<std::pair<uint64_t, uint16_t>> Path;
    auto ask = [&](uint32_t level, const Path &oldPath) {
        // Level, value kind 1, depth 10000, per-mille 0, the old path, no annotation and the
        // pointer size.
        std::vector<uint8_t> request = CallTreeView::invocationTreeRequest(level, 1, 10000, 0, oldPath, 0, sizeof(void *));
        ByteArrayDataReader reader(request.data(), static_cast<int>(request.size()));
        CharVectorDataWriter w;
        cpu.handleCmdInvocationTreeUpdate(&reader, &w, &classes);
        return readCallTree(w);
    };
    struct Case {
        const char *name;
        uint32_t from, to;
        Path oldPath;
        Path selected;
    } cases[] = {
        {"methods to classes", 0, 1, {{idOf(main), 0}, {idOf(a), 0}, {idOf(c), 0}}, {{idOf(&classV), 0}, {idOf(&classW), 0}}},
        {"a class to its longest call", 1, 0, {{idOf(&classV), 0}, {idOf(&classW), 0}}, {{idOf(main), 0}, {idOf(b), 0}, {idOf(d), 0}}},
        {"a class to its outermost call", 1, 0, {{idOf(&classV), 0}}, {{idOf(main), 0}}},
        {"an old path that leaves the view", 0, 1, {{idOf(main), 0}, {idOf(c), 0}}, {}},
        {"the same level selects nothing", 0, 0, {{idOf(main), 0}, {idOf(a), 0}}, {}},
        {"no old path", 1, 0, {}, {}},
    };
    // Traced: at class level c and d merge under q.W, so main, a, c maps to p.V, q.W; back at
    // method level q.W resolves to d, the longer of c (200) and d (250), giving main, b, d; p.V
    // alone resolves to its outermost call main; main, c is no path of the method view, so nothing
    // is selected.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The view is first asked at the old level, without an old path.
        CallTreeReply before = ask(k.from, {});
        ASSERT_NE(before.root, nullptr);
        // Only cases that expect a selection need the old path to exist.
        if (!k.selected.empty()) {
            ASSERT_NE(CallTreeView::nodeAt(before.root.get(), k.oldPath), nullptr) << "the old path is one the front end could hold";
        }
        CallTreeReply after = ask(k.to, k.oldPath);
        ASSERT_NE(after.root, nullptr);
        EXPECT_EQ(after.selectedPath, k.selected);
        // No annotation was sent, so no thread is found.
        EXPECT_EQ(after.foundThread, 0u);
        if (!k.selected.empty()) {
            EXPECT_NE(CallTreeView::nodeAt(after.root.get(), k.selected), nullptr) << "the selected node is in the view";
        }
    }
}

// Checks that requests without regenerate answer from one kept tree across call trees, class
// level, probes, hotspots and the method graph, while a regenerating request takes the thread's
// calls as they are now.
TEST_F(CpuViewsTest, ARequestWithoutRegenerateAnswersFromTheTreeOfTheLastOneWith)
{
    MethodDesc classV(&cls, "p.V", -1, "()V", -1, &classes, nullptr);
    cls.classMethodDesc = &classV;
    ClassData probes("probe.Url", ClassData::COMPONENT_ANNOTATION);
    MethodDesc *url = new MethodDesc(&probes, "url", -1, "()V", -1, &classes, nullptr);
    classes.addMethodDesc(url);
    MethodDesc *main = methods[0], *a = methods[1], *b = methods[2], *c = methods[3];
    cpu.setCpuRecord(true, false);
    LiveThreadManager *t = cpu.createThreadManager();
    // One call more along `path`, taking `value`.
    auto call = [&](const std::vector<MethodDesc *> &path, long long value) { return addCall(t, path, value); };
    typedef std::vector<std::pair<uint64_t, uint16_t>> Path;
    // The regenerate flag is the last argument of invocationTreeRequest.
    auto tree = [&](bool regenerate, uint32_t level, uint32_t annotation, uint32_t valueKind) {
        std::vector<uint8_t> request =
            CallTreeView::invocationTreeRequest(level, valueKind, 10000, 0, {}, annotation, sizeof(void *), regenerate);
        ByteArrayDataReader reader(request.data(), static_cast<int>(request.size()));
        CharVectorDataWriter w;
        cpu.handleCmdInvocationTreeUpdate(&reader, &w, &classes);
        return readCallTree(w);
    };
    // "method value/calls" of the root's first level and of the level below.
    auto summary = [](const CallTreeReply &reply) {
        std::vector<std::string> rows;
        if (reply.root == nullptr)
            return rows;
        for (const auto &top : reply.root->children) {
            rows.push_back(std::to_string(top->method) + " " + std::to_string(top->value) + "/" + std::to_string(top->count));
            for (const auto &below : top->children)
                rows.push_back("  " + std::to_string(below->method) + " " + std::to_string(below->value) + "/" +
                               std::to_string(below->count));
            // Only the rows just added below top are sorted, as child order is not under test;
            // rows.end() less their count is where they begin.
            std::sort(rows.end() - static_cast<long>(top->children.size()), rows.end());
        }
        return rows;
    };
    auto row = [](const void *method, long long value, uint32_t calls, bool below) {
        return std::string(below ? "  " : "") + std::to_string(idOf(method)) + " " + std::to_string(value) + "/" +
               std::to_string(calls);
    };

    // Before any request that regenerates, one without merges the threads.
    call({main, a}, 200);
    // No request has regenerated yet: this one merges the thread's calls, and its tree is kept.
    EXPECT_EQ(summary(tree(false, 0, 0, 1)), (std::vector<std::string>{row(main, 200, 1, false), row(a, 200, 1, true)}));
    // b's call ends in a url node annotated 5.
    call({main, b}, 300)->addChild(url, 0, t->getTreePool())->setAnnotationId(5);
    EXPECT_EQ(summary(tree(false, 0, 0, 1)), (std::vector<std::string>{row(main, 200, 1, false), row(a, 200, 1, true)}))
        << "the kept tree answers";
    // main 200 + 300 = 500 in 2 calls.
    std::vector<std::string> kept = {row(main, 500, 2, false), row(a, 200, 1, true), row(b, 300, 1, true)};
    // main's row stays first; only the rows below it are sorted, as summary does.
    std::sort(kept.begin() + 1, kept.end());
    EXPECT_EQ(summary(tree(true, 0, 0, 1)), kept);

    // The thread goes on; the views without regenerating answer from the
    // tree of the last request that regenerated.
    call({main, c}, 400);
    // c's 400 came after the regenerating request and is absent.
    EXPECT_EQ(summary(tree(false, 0, 0, 1)), kept);
    CallTreeReply byClass = tree(false, 1, 0, 1);
    // At class level the kept tree folds main, a and b of p.V into one row of 500 in 2 calls,
    // without c.
    EXPECT_EQ(summary(byClass), (std::vector<std::string>{row(&classV, 500, 2, false)}));
    CallTreeReply byProbe = tree(false, 0, 5, 1);
    EXPECT_EQ(summary(byProbe), kept);
    // Probe 5 is found under b in the kept tree, with thread t.
    EXPECT_EQ(byProbe.selectedPath, (Path{{idOf(main), 0}, {idOf(b), 0}}));
    EXPECT_EQ(byProbe.foundThread, idOf(t));
    CallTreeReply waiting = tree(false, 0, 0, 2);
    EXPECT_EQ(summary(waiting), kept);
    EXPECT_EQ(waiting.valueKind, 1u) << "the kept tree holds CPU times";

    Registry registry;
    // Hotspots without regenerate also come from the kept tree.
    std::vector<uint8_t> hotspotRequest = CallTreeView::hotspotRequest(1, true, {}, sizeof(void *), false);
    ByteArrayDataReader hotspotReader(hotspotRequest.data(), static_cast<int>(hotspotRequest.size()));
    CharVectorDataWriter hotspotWriter;
    cpu.handleCmdHotspotTreeUpdate(&hotspotReader, &hotspotWriter, &classes);
    std::vector<unsigned char> hotspotBytes = bytesOf(hotspotWriter);
    HotspotReply hotspots;
    ASSERT_TRUE(CallTreeView::readHotspotReply(std::vector<uint8_t>(hotspotBytes.begin(), hotspotBytes.end()), sizeof(void *), &registry,
                                               &hotspots));
    // The total is 500 and the rows are b and a only, without c's 400; main, with 500 − 200 − 300
    // = 0 of self time, has no row.
    EXPECT_EQ(hotspots.total, 500);
    std::vector<std::pair<uint64_t, int64_t>> rows;
    for (const HotspotRow &h : hotspots.rows)
        rows.emplace_back(h.method, h.value);
    EXPECT_EQ(rows, (std::vector<std::pair<uint64_t, int64_t>>{{idOf(b), 300}, {idOf(a), 200}}));

    // The method graph without regenerate: main 500, a 200, b 300, and no c.
    std::vector<uint8_t> graphRequest = CallTreeView::methodGraphRequest(1, false);
    ByteArrayDataReader graphReader(graphRequest.data(), static_cast<int>(graphRequest.size()));
    CharVectorDataWriter graphWriter;
    cpu.handleCmdMethodGraph(&graphReader, &graphWriter, &classes);
    std::vector<unsigned char> graphBytes = bytesOf(graphWriter);
    MethodGraphReply graph;
    ASSERT_TRUE(
        CallTreeView::readMethodGraphReply(std::vector<uint8_t>(graphBytes.begin(), graphBytes.end()), sizeof(void *), &registry, &graph));
    std::vector<std::pair<uint64_t, int64_t>> totals;
    for (const MethodGraphMethodRow &m : graph.methods)
        totals.emplace_back(m.method, m.total);
    std::sort(totals.begin(), totals.end());
    std::vector<std::pair<uint64_t, int64_t>> expectedTotals = {{idOf(main), 500}, {idOf(a), 200}, {idOf(b), 300}};
    std::sort(expectedTotals.begin(), expectedTotals.end());
    EXPECT_EQ(totals, expectedTotals);

    // Regenerating takes the threads' calls as they are now.
    std::vector<std::string> now = {row(main, 900, 3, false), row(a, 200, 1, true), row(b, 300, 1, true), row(c, 400, 1, true)};
    // main 900 in 3 calls once c's 400 is in.
    std::sort(now.begin() + 1, now.end());
    EXPECT_EQ(summary(tree(true, 0, 0, 1)), now);
}

// A reset empties every thread's tree: a view request without regenerate
// that comes first after it answers from the calls since, as one with
// regenerate does, never from the tree merged before the reset. Each command
// in turn is the first request after each kind of reset.
TEST_F(CpuViewsTest, TheFirstRequestAfterAResetAnswersFromTheCallsSince)
{
    // The probe method every call below ends in.
    ClassData probes("probe.Url", ClassData::COMPONENT_ANNOTATION);
    MethodDesc *url = new MethodDesc(&probes, "url", -1, "()V", -1, &classes, nullptr);
    classes.addMethodDesc(url);
    MethodDesc *main = methods[0];
    FakePayloadHotspots javaSide;
    cpu.setPayloadHotspots(&javaSide);
    cpu.setCpuRecord(true, false);
    LiveThreadManager *t = cpu.createThreadManager();
    // One call more along `path` that takes `value`, ending in a probe call
    // with the annotation `annotation`.
    auto call = [&](const std::vector<MethodDesc *> &path, long long value, long long annotation) {
        // The thread's next call empties a tree that a reset left to it.
        if (t->getCallStackTree(true) != t->getCallStackTree(false))
            t->clearCallStackTree();
        CallStackTree *n = addCall(t, path, value);
        // An existing probe node is reused and its annotation overwritten.
        CallStackTree *probe = n->getChild(url, 0);
        if (probe == nullptr)
            probe = n->addChild(url, 0, t->getTreePool());
        probe->setAnnotationId(annotation);
    };
    Registry registry;
    // The reply of `command` for all threads at level 0, CPU times, as text.
    auto view = [&](int command, bool regenerate) {
        std::vector<uint8_t> request;
        // Commands 41, 42 and 50 are built by CallTreeView; the annotation hotspots by hand, as
        // the common part plus the probe name url and one hotspot id, 0.
        if (command == 41) {
            request = CallTreeView::invocationTreeRequest(0, 1, 10000, 0, {}, 0, sizeof(void *), regenerate);
        } else if (command == 42) {
            request = CallTreeView::hotspotRequest(1, true, {}, sizeof(void *), regenerate);
        } else if (command == 50) {
            request = CallTreeView::methodGraphRequest(1, regenerate);
        } else {
            Wire w;
            w.byte(regenerate ? 1 : 0).u4(0).u2(0).byte(0).u2(0).u4(0).u4(1).str("url").u4(1).u4(0);
            request = w.b;
        }
        ByteArrayDataReader reader(request.data(), static_cast<int>(request.size()));
        CharVectorDataWriter w;
        if (command == 41)
            cpu.handleCmdInvocationTreeUpdate(&reader, &w, &classes);
        else if (command == 42)
            cpu.handleCmdHotspotTreeUpdate(&reader, &w, &classes);
        else if (command == 50)
            cpu.handleCmdMethodGraph(&reader, &w, &classes);
        else
            cpu.handleCmdAnnotationHotspotUpdate(&reader, &w, &classes);
        std::vector<unsigned char> bytes = bytesOf(w);
        std::vector<uint8_t> body(bytes.begin(), bytes.end());
        std::ostringstream text;
        // Each reply is turned into text, so two views compare as strings.
        if (command == 41) {
            CallTreeReply tree;
            EXPECT_TRUE(CallTreeView::readInvocationTreeReply(body, sizeof(void *), &registry, &tree));
            // collect gathers every node of the tree.
            std::vector<const ViewNode *> nodes;
            if (tree.root != nullptr)
                CallTreeView::collect(*tree.root, &nodes);
            for (const ViewNode *n : nodes)
                text << n->method << " " << n->value << "/" << n->count << "\n";
        } else if (command == 42) {
            HotspotReply hotspots;
            EXPECT_TRUE(CallTreeView::readHotspotReply(body, sizeof(void *), &registry, &hotspots));
            for (const HotspotRow &h : hotspots.rows)
                text << h.method << " " << h.value << "/" << h.calls << "\n";
        } else if (command == 50) {
            MethodGraphReply graph;
            EXPECT_TRUE(CallTreeView::readMethodGraphReply(body, sizeof(void *), &registry, &graph));
            for (const MethodGraphEdgeRow &e : graph.edges)
                text << e.caller << " > " << e.callee << " " << e.time << "/" << e.calls << "\n";
            for (const MethodGraphMethodRow &m : graph.methods)
                text << m.method << " " << m.total << "/" << m.calls << "\n";
        } else {
            // The Java side's answer as the agent wrote it; every method is described by now.
            for (unsigned char c : bytes)
                text << static_cast<int>(c) << " ";
        }
        return text.str();
    };

    // Two kinds of reset, each run before and between the calls of every case.
    const struct {
        const char *name;
        std::function<void()> reset;
    } resets[] = {
        {"recording switched on again with a reset", [&]() {
             cpu.setCpuRecord(false, false);
             // Off, then on again with the reset flag set.
             cpu.setCpuRecord(true, true);
         }},
        {"the CPU data reset with recording stopped (a front end gone)", [&]() {
             // Off with the reset flag, then reset, then on without it.
             cpu.setCpuRecord(false, true);
             cpu.reset();
             cpu.setCpuRecord(true, false);
         }},
    };
    // Each case calls methods of its own, so that its calls before and after
    // the reset differ from every call made before.
    long long annotation = 10;
    for (int command : {41, 42, 50, 57}) {
        for (const auto &r : resets) {
            SCOPED_TRACE("command " + std::to_string(command) + ", " + r.name);
            // Method names are built from annotation, such as before10 and after10.
            MethodDesc *earlier = desc(method(("before" + std::to_string(annotation)).c_str()));
            MethodDesc *later = desc(method(("after" + std::to_string(annotation)).c_str()));
            // Resetting first leaves earlier's call alone in the "before" view.
            r.reset();
            call({main, earlier}, 200, annotation++);
            std::string before = view(command, true);
            r.reset();
            call({main, later}, 300, annotation++);
            // The first request after the second reset, without regenerate.
            std::string first = view(command, false);
            std::string regenerated = view(command, true);
            EXPECT_NE(regenerated, before) << "the calls since the reset differ from those before";
            EXPECT_EQ(first, regenerated) << "before the reset:\n" << before;
            // annotation − 2 is this case's earlier annotation, 10 in the first case; the call
            // adds 100 along main and earlier after the regenerated view was taken.
            call({main, earlier}, 100, annotation - 2);
            EXPECT_EQ(view(command, false), regenerated) << "the next requests without regenerate keep to that tree";
        }
    }
    // javaSide is local, so it is unregistered before it goes out of scope.
    cpu.setPayloadHotspots(nullptr);
}
