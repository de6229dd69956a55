// Sampled call trees: the sampler pass turns each thread's stack into entries
// and exits on its recording and puts the pass's interval on the innermost
// node, as waiting time while the thread sleeps; each sample counts one call
// (or one event) of the node it lands in.
#include <gtest/gtest.h>

#include "CallTreeSampler.h"
#include "LiveSamplerSession.h"
#include "ProfilingTestSupport.h"
#include "Recorder.h"

namespace {

CpuProfilingSession::Settings sampling()
{
    CpuProfilingSession::Settings s;
    s.collectionMethod = 3;
    return s;
}

class CallTreeSamplerTest : public CpuSessionTest {
protected:
    CallTreeSamplerTest() : CpuSessionTest("app.Main", sampling()), threadClass("java.lang.Thread", &classes)
    {
        main = method("main");
        work = method("work");
        hot = method("hot");
        MethodDesc *s = new MethodDesc(&threadClass, "sleep", -1, "(J)V", -1, &classes, threadClass.getClassName());
        classes.addMethodDesc(s);
        sleep = s;
        thread = cpu.createThreadManager();
        thread->ensureThreadDesc();
        thread->threadHandle = &handle;
        cpu.setCpuRecord(true, true);
        vm.givesThreadStacks = true;
    }

    // One pass at `now` with the thread's stack (outermost first).
    void pass(LiveSamplerSession &sampler, long long now, std::vector<VmInterface::StackFrame> stack)
    {
        vm.threadStacks = {{&handle, stack}};
        vm.now = now;
        sampler.doThreadStatusSampling(now, false);
    }
    std::string tree() { return renderTree(thread->getCallStackTree(false), TreeText::Cpu); }

    ClassData threadClass;
    int32_t main = 0, work = 0, hot = 0;
    MethodDesc *sleep = nullptr;
    LiveThreadManager *thread = nullptr;
    int handle = 0;
};

TEST_F(CallTreeSamplerTest, StacksBecomeTheTreeAndIntervalsGoToTheInnermostNode)
{
    LiveSamplerSession sampler(&cpu, 10);
    pass(sampler, 1000, {{desc(main), 7}, {desc(work), 12}, {desc(hot), 3}}); // sets the clock
    pass(sampler, 11000, {{desc(main), 7}, {desc(work), 12}, {desc(hot), 3}});
    pass(sampler, 21000, {{desc(main), 7}, {desc(work), 12}, {desc(hot), 3}});
    // work moved on to another call site: hot left and entered under line 14.
    pass(sampler, 31000, {{desc(main), 7}, {desc(work), 14}, {desc(hot), 3}});
    // Back in main: work and hot left.
    pass(sampler, 41000, {{desc(main), 9}});
    // Three samples in hot:12 (the first one covered no time yet), one in
    // hot:14, one in main itself, none in work itself.
    EXPECT_EQ(tree(), "root 40000/0 {main 40000/1 {work:7 30000/0 {hot:14 10000/1, hot:12 20000/3}}}");
}

// On the application's main thread the frames that run its main (a
// launcher's) are not sampled: the tree starts at main. The main first met
// bounds later passes too, also when an inner method is named main.
TEST_F(CallTreeSamplerTest, TheMainThreadIsSampledFromItsMainInwards)
{
    int32_t launch = method("launch");
    thread->setAgentMainThread();
    LiveSamplerSession sampler(&cpu, 10);
    pass(sampler, 1000, {{desc(launch), 40}, {desc(main), 7}, {desc(work), 12}}); // sets the clock
    pass(sampler, 11000, {{desc(launch), 40}, {desc(main), 7}, {desc(work), 12}});
    int32_t innerMain = method("main");
    pass(sampler, 21000, {{desc(launch), 40}, {desc(main), 7}, {desc(innerMain), 3}});
    EXPECT_EQ(tree(), "root 20000/0 {main 20000/0 {main:7 10000/1, work:7 10000/2}}");
}

TEST_F(CallTreeSamplerTest, RequestsInProgressStandAboveTheStack)
{
    int32_t request = method("request");
    int javaManager = 0;
    thread->javaThreadManager = &javaManager;
    LiveSamplerSession sampler(&cpu, 10);
    std::vector<VmInterface::StackFrame> stack = {{desc(main), 7}, {desc(work), 12}};
    pass(sampler, 1000, stack); // sets the clock
    // A request begins: the stack is left and entered again below it.
    vm.threadRequests[&javaManager] = {request};
    pass(sampler, 11000, stack);
    pass(sampler, 21000, stack);
    // It ended: the stack is back at the root.
    vm.threadRequests[&javaManager] = {};
    pass(sampler, 31000, stack);
    // A handle the agent never gave names no request: nothing changes.
    vm.threadRequests[&javaManager] = {987654};
    pass(sampler, 41000, stack);
    EXPECT_EQ(tree(), "root 40000/0 {request 20000/0 {main 20000/0 {work:7 20000/2}}, main 20000/0 {work:7 20000/3}}");
}

TEST_F(CallTreeSamplerTest, AnInnermostSleepIsWaitingTime)
{
    LiveSamplerSession sampler(&cpu, 10);
    pass(sampler, 1000, {{desc(main), 7}, {sleep, 0}});
    pass(sampler, 11000, {{desc(main), 7}, {sleep, 0}});
    EXPECT_EQ(renderTree(thread->getCallStackTree(false), TreeText::Monitor), "root 0/0 {main 0/0 {sleep 0/0 w=10000/2}}")
        << "no runnable time, two samples of waiting";
    struct Case {
        const char *name;
        bool sleeping;
    } cases[] = {{"sleep", true}, {"sleepNanos", true}, {"sleepNanos0", true}, {"sleep0", true}, {"interrupt", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MethodDesc m(&threadClass, c.name, -1, "()V", -1, &classes, threadClass.getClassName());
        EXPECT_EQ(CallTreeSampler::isSleeping({{desc(main), 1}, {&m, 0}}), c.sleeping);
    }
    EXPECT_FALSE(CallTreeSampler::isSleeping({{sleep, 1}, {desc(main), 0}})) << "only the innermost frame counts";
}

// The state the VM gives with a thread's stack becomes the thread's status
// and counts the sample, also while the status pass does not run (thread
// profiling off): runnable as running time, blocked as blocking time,
// waiting as waiting time, tested in that order; a state the VM does not
// tell leaves the status as it was. No status history entry is made.
TEST_F(CallTreeSamplerTest, EachSampleCountsByTheStateGivenWithTheStack)
{
    const int RUNNABLE = 0x4, BLOCKED = 0x400, WAITING = 0x80;
    struct Case {
        const char *name;
        int state;
        unsigned char status;
        const char *expected;
    } cases[] = {
        {"runnable", RUNNABLE, 63, "root 10000/0 {main 10000/0 {hot 10000/2}}"},
        {"blocked on a monitor", BLOCKED, 64, "root 0/0 {main 0/0 {hot 0/0 b=10000/2}}"},
        {"waiting", WAITING, 65, "root 0/0 {main 0/0 {hot 0/0 w=10000/2}}"},
        {"runnable is tested first", RUNNABLE | BLOCKED | WAITING, 63, "root 10000/0 {main 10000/0 {hot 10000/2}}"},
        {"blocked before waiting", BLOCKED | WAITING, 64, "root 0/0 {main 0/0 {hot 0/0 b=10000/2}}"},
        {"not told: the status stays", 0, 65, "root 0/0 {main 0/0 {hot 0/0 w=10000/2}}"},
    };
    vm.givesSampledStates = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        thread->clearCallStackTree();
        // The status the thread's own events last gave it.
        thread->setThreadStatus(65, 1, false, false);
        vm.threadStates = {{&handle, c.state}};
        LiveSamplerSession sampler(&cpu, 10);
        pass(sampler, 1000, {{desc(main), 7}, {desc(hot), 3}}); // sets the clock
        pass(sampler, 11000, {{desc(main), 7}, {desc(hot), 3}});
        // Two samples: the first one covered no time yet.
        EXPECT_EQ(renderTree(thread->getCallStackTree(false), TreeText::Monitor), c.expected);
        EXPECT_EQ(thread->getThreadStatus(), c.status);
        EXPECT_TRUE(thread->getThreadDesc()->getThreadStatusList().empty()) << "no history entry";
        thread->reset();
    }
}

// A thread whose net I/O state is read from its stack (a call began before
// the hooks) is in net I/O while a net I/O method is on its stack, wherever
// the stack is cut; once none is there, it is out of net I/O and the hooks
// follow it again. A thread whose net I/O state the hooks follow keeps it
// whatever its stack shows.
TEST_F(CallTreeSamplerTest, ANetIoStateReadFromTheStackEndsWithItsLastNetIoFrame)
{
    ClassData socketClass("sun.nio.ch.ServerSocketChannelImpl", &classes);
    MethodDesc accept(&socketClass, "accept", -1, "()Ljava/nio/channels/SocketChannel;", -1, &classes, socketClass.getClassName());
    vm.netIoMethods = {&accept};
    int32_t spin = method("spin");
    LiveSamplerSession sampler(&cpu, 10);
    thread->setNetIOFromStack(1, 500, true);
    std::vector<VmInterface::StackFrame> accepting = {{desc(main), 7}, {&accept, 0}};
    pass(sampler, 1000, accepting); // sets the clock
    pass(sampler, 11000, accepting);
    EXPECT_TRUE(thread->isNetIO());
    EXPECT_TRUE(thread->isNetIOFromStack());
    // The call returned unseen: the next sample is running time.
    pass(sampler, 21000, {{desc(main), 9}, {desc(spin), 3}});
    EXPECT_FALSE(thread->isNetIO());
    EXPECT_FALSE(thread->isNetIOFromStack()) << "the hooks follow the thread again";
    pass(sampler, 31000, {{desc(main), 9}, {desc(spin), 3}});
    EXPECT_EQ(renderTree(thread->getCallStackTree(false), TreeText::Monitor),
              "root 20000/0 {main 20000/0 {spin 20000/2, accept 0/0 n=10000/2}}");

    // Read from the stack again: two net I/O calls, the inner one not sampled
    // (an agent frame cuts the stack above it); one of them ends.
    ClassData agentClass("com.orvane.agent.Agent", &classes);
    MethodDesc agentRun(&agentClass, "run", -1, "()V", -1, &classes, agentClass.getClassName());
    thread->setNetIOFromStack(1, 31000, true);
    pass(sampler, 41000, {{desc(main), 7}, {&accept, 0}, {&agentRun, 1}, {&accept, 0}});
    EXPECT_TRUE(thread->isNetIO());
    thread->setNetIO(false, 42000);
    EXPECT_TRUE(thread->isNetIO()) << "two calls: one hook's exit leaves the outer one open";
    pass(sampler, 51000, {{desc(main), 7}, {&accept, 0}});
    thread->setNetIO(false, 52000);
    EXPECT_FALSE(thread->isNetIO()) << "one call on the stack, one exit";

    // The hooks' state stands whatever the stack shows.
    thread->clearNetIO();
    thread->setNetIO(true, 52000);
    pass(sampler, 61000, {{desc(main), 9}, {desc(spin), 3}});
    EXPECT_TRUE(thread->isNetIO()) << "a hooked call ends with its hook";
    thread->setNetIO(false, 62000);
    pass(sampler, 71000, accepting);
    EXPECT_FALSE(thread->isNetIO()) << "a hooked call begins with its hook";
}

// A sample whose stack was cut above every frame (the agent's own frames
// outermost) lands on no call: it adds nothing, not even to the root.
TEST_F(CallTreeSamplerTest, ASampleOfNoRecordedFrameAddsNothing)
{
    ClassData agentClass("com.orvane.agent.Agent", &classes);
    MethodDesc agentRun(&agentClass, "run", -1, "()V", -1, &classes, agentClass.getClassName());
    LiveSamplerSession sampler(&cpu, 10);
    pass(sampler, 1000, {{&agentRun, 3}, {desc(work), 12}});
    pass(sampler, 11000, {{&agentRun, 3}, {desc(work), 12}});
    EXPECT_EQ(renderTree(thread->getCallStackTree(false), TreeText::Monitor), "root 0/0");
}

// How one sample of 10 ms is credited to the node the thread is in, by the
// thread's state, whether the VM says the thread ran since the previous
// sample, and the session's time type (1 elapsed, 2 CPU time, 0 unset).
TEST(SampledTime, GoesByTheThreadsStateAndCountsOne)
{
    enum { NONE = 0, RUNNABLE = 1, WAITING = 2, BLOCKED = 3, NET_IO = 5 };
    struct Case {
        const char *name;
        int timeType;
        unsigned char status;
        int override;
        bool netIO;
        bool ran;
        bool sleeping;
        const char *expected;
    } cases[] = {
        {"runnable", 1, 63, NONE, false, true, false, "work 10000/1"},
        {"did not run, elapsed time", 1, 63, NONE, false, false, false, "work 10000/1"},
        {"did not run, CPU time", 2, 63, NONE, false, false, false, "work 0/0"},
        {"did not run, no time type", 0, 63, NONE, false, false, false, "work 0/0"},
        {"ran, CPU time", 2, 63, NONE, false, true, false, "work 10000/1"},
        {"waiting", 1, 65, NONE, false, true, false, "work 0/0 w=10000/1"},
        {"waiting, did not run, CPU time", 2, 65, NONE, false, false, false, "work 0/0 w=10000/1"},
        {"blocked", 1, 64, NONE, false, true, false, "work 0/0 b=10000/1"},
        {"in Thread.sleep", 1, 63, NONE, false, true, true, "work 0/0 w=10000/1"},
        {"net I/O", 1, 63, NONE, true, true, false, "work 0/0 n=10000/1"},
        {"net I/O in Thread.sleep", 1, 65, NONE, true, true, true, "work 0/0 n=10000/1"},
        {"net I/O, did not run, CPU time", 2, 63, NONE, true, false, false, "work 0/0 n=10000/1"},
        {"forced runnable while waiting", 1, 65, RUNNABLE, false, true, true, "work 10000/1"},
        {"forced runnable, did not run, CPU time", 2, 63, RUNNABLE, false, false, false, "work 0/0"},
        {"forced waiting", 1, 63, WAITING, false, true, false, "work 0/0 w=10000/1"},
        {"forced blocked in Thread.sleep", 1, 63, BLOCKED, false, true, true, "work 0/0 b=10000/1"},
        {"forced blocked during net I/O", 1, 63, BLOCKED, true, true, false, "work 0/0 b=10000/1"},
        {"forced net I/O", 1, 64, NET_IO, false, true, false, "work 0/0 n=10000/1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CpuProfilingSession::Settings settings;
        settings.collectionMethod = 3;
        settings.timeType = c.timeType;
        ProfilingSession profiling;
        ClassProfilingSession classes(&profiling);
        ClassData cls("app.Main", &classes);
        FakeVm vm;
        CpuProfilingSession cpu(&profiling, &vm, settings);
        MethodDesc *work = new MethodDesc(&cls, "work", -1, "()V", -1, &classes, cls.getClassName());
        classes.addMethodDesc(work);
        LiveThreadManager *thread = cpu.createThreadManager();
        cpu.setCpuRecord(true, true);
        thread->methodEntry(work, 0, 0, false, false);
        thread->setThreadStatus(c.status, 1, false, false);
        if (c.netIO)
            thread->setNetIO(true, 1);
        if (c.override != NONE)
            thread->setOverrideThreadStatus(c.override, 1);
        thread->sampleTime(10000, c.ran, c.sleeping);
        const CallStackTree *root = thread->getCallStackTree(false);
        ASSERT_NE(root->getFirstChild(), nullptr);
        EXPECT_EQ(renderTree(root->getFirstChild(), TreeText::Monitor), c.expected);
        EXPECT_EQ(root->getSecondValue(), 0u) << "the count is the node's own";
    }
}

// A thread that has entered nothing is at its root: a sample there is no call.
TEST(SampledTime, NothingAtTheRoot)
{
    CpuProfilingSession::Settings settings;
    settings.collectionMethod = 3;
    ProfilingSession profiling;
    FakeVm vm;
    CpuProfilingSession cpu(&profiling, &vm, settings);
    LiveThreadManager *thread = cpu.createThreadManager();
    cpu.setCpuRecord(true, true);
    for (unsigned char status : {63, 64, 65}) {
        thread->setThreadStatus(status, 1, false, false);
        thread->sampleTime(10000, true, status == 65);
    }
    thread->setNetIO(true, 1);
    thread->sampleTime(10000, true, false);
    EXPECT_EQ(renderTree(thread->getCallStackTree(false), TreeText::Monitor), "root 0/0");
}

TEST_F(CallTreeSamplerTest, ThreadsWithTheirOwnHooksAreLeftAlone)
{
    LiveSamplerSession sampler(&cpu, 10);
    vm.stack = {{desc(work), 0}};
    enter(thread, work, 500); // a timed event of the thread's own hooks
    vm.stack.clear();
    std::string hooked = tree();
    pass(sampler, 1000, {{desc(main), 7}, {desc(hot), 3}});
    pass(sampler, 11000, {{desc(main), 7}, {desc(hot), 3}});
    EXPECT_EQ(tree(), hooked) << "the sampler changed a tree its hooks record";
    EXPECT_NE(hooked.find("work"), std::string::npos) << hooked;
}

// While the recorder records, its hooks move the threads through their
// calls: a thread that no hook has reached yet is not sampled either, so
// that its first hook finds the tree as its own calls left it.
TEST_F(CallTreeSamplerTest, NoStacksWhileTheRecorderRecords)
{
    LiveSamplerSession sampler(&cpu, 10);
    Recorder::instance().setRecording(true, nullptr, &cpu);
    pass(sampler, 1000, {{desc(main), 7}, {desc(hot), 3}});
    pass(sampler, 11000, {{desc(main), 7}, {desc(hot), 3}});
    std::string recorded = tree();
    Recorder::instance().setRecording(false, nullptr, nullptr);
    EXPECT_EQ(recorded, "root 0/0") << "the sampler changed a tree the recorder's hooks record";
}

TEST_F(CallTreeSamplerTest, NothingWithoutRecordingOrWithInstrumentation)
{
    cpu.setCpuRecord(false, false);
    LiveSamplerSession sampler(&cpu, 10);
    pass(sampler, 1000, {{desc(main), 7}});
    pass(sampler, 11000, {{desc(main), 7}});
    EXPECT_EQ(tree(), "root 0/0") << "no stacks read while neither CPU nor allocations are recorded";
}

} // namespace
