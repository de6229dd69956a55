// What the front end's state poll costs while classes keep coming: the
// descriptions of one new class and method beside N already sent, or of one
// record marked to go again; and finding a child of a call-tree node that
// has N children (a call site that calls into a new class each time).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CallStackTree.h"
#include "CharVectorDataWriter.h"
#include "ClassData.h"
#include "ClassProfilingSession.h"
#include "MethodDesc.h"
#include "ProfilingSession.h"

namespace {

// A session holding `count` classes with a method each, all sent.
void fill(ClassProfilingSession &session, int count, std::vector<ClassData *> *classes)
{
    for (int i = 0; i < count; i++) {
        std::string name = "bench.Gen" + std::to_string(i);
        ClassData *c = new ClassData(name.c_str(), &session);
        session.addClassData(c);
        session.addMethodDesc(new MethodDesc(c, "getAsInt", -1, "()I", -1, &session, c->getClassName()));
        classes->push_back(c);
    }
    CharVectorDataWriter sink;
    session.writeUnsentDescriptionsUnlessBusy(&sink);
}

void BM_PollWithOneNewClass(benchmark::State &state)
{
    ProfilingSession profiling;
    ClassProfilingSession session(&profiling);
    std::vector<ClassData *> classes;
    fill(session, static_cast<int>(state.range(0)), &classes);
    int next = 0;
    for (auto _ : state) {
        std::string name = "bench.New" + std::to_string(next++);
        ClassData *c = new ClassData(name.c_str(), &session);
        session.addClassData(c);
        session.addMethodDesc(new MethodDesc(c, "getAsInt", -1, "()I", -1, &session, c->getClassName()));
        CharVectorDataWriter writer;
        session.writeUnsentDescriptionsUnlessBusy(&writer);
        benchmark::DoNotOptimize(writer.getBytes().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollWithOneNewClass)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_PollWithOneClassMarkedAgain(benchmark::State &state)
{
    ProfilingSession profiling;
    ClassProfilingSession session(&profiling);
    std::vector<ClassData *> classes;
    fill(session, static_cast<int>(state.range(0)), &classes);
    size_t next = 0;
    for (auto _ : state) {
        classes[next]->setComponentType(static_cast<int>(next & 1));
        next = (next + 7919) % classes.size();
        CharVectorDataWriter writer;
        session.writeUnsentDescriptionsUnlessBusy(&writer);
        benchmark::DoNotOptimize(writer.getBytes().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollWithOneClassMarkedAgain)->Arg(1000)->Arg(10000)->Arg(100000);

// The oldest child, the last of the list, of a node with N children.
void BM_ChildLookupAmongMany(benchmark::State &state)
{
    ClassData cls("bench.Caller", 0);
    std::vector<MethodDesc *> callees;
    InstancePool<CallStackTree> pool;
    CallStackTree *root = pool.getInstance(false);
    root->initialize(nullptr, nullptr, nullptr, 0);
    for (int64_t i = 0; i < state.range(0); i++) {
        callees.push_back(new MethodDesc(&cls, ("m" + std::to_string(i)).c_str(), -1, "()I", -1, nullptr, nullptr));
        root->addChild(callees.back(), 3, &pool);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(root->getChild(callees.front(), 3));
    root->freeAll(&pool);
    for (MethodDesc *m : callees)
        delete m;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChildLookupAmongMany)->Arg(8)->Arg(1000)->Arg(30000);

} // namespace
