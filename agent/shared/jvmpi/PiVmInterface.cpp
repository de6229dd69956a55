/*
 * Provides the engines' VM services on the profiler interface: time, thread CPU time, thread
 * states and stacks, and ending the VM. Each call first fetches the interface from the edge and
 * reports failure (false, or -1 for CPU time) when there is none. Call traces are read as raw
 * frames while threads are suspended. They are turned into outermost-first StackFrames through the
 * class session's method lookup only after the threads run again. The sampler's pass keeps each
 * thread's last stack in `previous`, replaced whole on every pass, so a thread that has not run
 * since reuses the stack it had before.
 */
#include "PiVmInterface.h"

#include "Counter.h"
#include "PiClassProfilingSession.h"
#include "PiProfiling.h"
#include "LiveSamplerSession.h"

long long PiVmInterface::getUsec()
{
    return Counter::getUsec();
}

long long PiVmInterface::getCurrentThreadCpuUsec()
{
    JVMPI_Interface *vm = edge->getInterface();
    if (vm == nullptr || vm->GetCurrentThreadCpuTime == nullptr)
        return -1;
    // The interface gives nanoseconds, and they are divided down to microseconds: 2,500,000
    // becomes 2,500.
    return vm->GetCurrentThreadCpuTime() / 1000;
}

int PiVmInterface::stateOf(jint status)
{
    // The suspended and interrupted bits are masked off first, so a suspended runnable thread
    // still maps to runnable.
    switch (status & ~(JVMPI_THREAD_SUSPENDED | JVMPI_THREAD_INTERRUPTED)) {
    case JVMPI_THREAD_RUNNABLE:
        return LiveSamplerSession::STATE_RUNNABLE;
    case JVMPI_THREAD_MONITOR_WAIT:
        return LiveSamplerSession::STATE_BLOCKED_ON_MONITOR_ENTER;
    case JVMPI_THREAD_CONDVAR_WAIT:
        return LiveSamplerSession::STATE_WAITING;
    default:
        // Any other status, after masking, maps to 0.
        return 0;
    }
}

bool PiVmInterface::getThreadStates(const std::vector<void *> &threads, std::vector<int> *states)
{
    JVMPI_Interface *vm = edge->getInterface();
    if (vm == nullptr)
        return false;
    // The output is cleared only after the interface check, so on failure the caller's vector
    // keeps its contents.
    states->clear();
    for (void *thread : threads)
        states->push_back(stateOf(vm->GetThreadStatus(static_cast<JNIEnv *>(thread))));
    return true;
}

bool PiVmInterface::getThreadStacks(const std::vector<void *> &threads, std::vector<std::vector<StackFrame>> *stacks)
{
    // Scratch vectors: only the stacks go back to the caller.
    std::vector<bool> ran;
    std::vector<int> states;
    return getSampledThreadStacks(threads, stacks, &ran, &states);
}

bool PiVmInterface::getSampledThreadStacks(const std::vector<void *> &threads, std::vector<std::vector<StackFrame>> *stacks,
                                           std::vector<bool> *ran, std::vector<int> *states)
{
    JVMPI_Interface *vm = edge->getInterface();
    if (vm == nullptr)
        return false;
    // Every output is sized to the thread list up front, so index i matches threads[i] even for
    // threads that are skipped.
    stacks->assign(threads.size(), std::vector<StackFrame>());
    ran->assign(threads.size(), true);
    states->assign(threads.size(), 0);
    std::vector<std::vector<JVMPI_CallFrame>> traces(threads.size());
    // The member buffer is reused across passes and sized to the current sampling depth.
    frames.resize(static_cast<size_t>(samplingDepth));
    // GC stays disabled for the whole pass, and is enabled again on every
    // path out of it.
    vm->DisableGC();
    for (void *thread : threads)
        vm->SuspendThread(static_cast<JNIEnv *>(thread));
    for (size_t i = 0; i < threads.size(); i++) {
        JNIEnv *env = static_cast<JNIEnv *>(threads[i]);
        // A thread that is not runnable keeps an empty trace and ran stays true, so it gets an
        // empty stack rather than its previous one.
        if (stateOf(vm->GetThreadStatus(env)) != LiveSamplerSession::STATE_RUNNABLE)
            continue;
        // A runnable thread that has not run since the last pass is marked and later given its
        // stack from `previous`.
        if (!vm->ThreadHasRun(env)) {
            (*ran)[i] = false;
            continue;
        }
        JVMPI_CallTrace trace;
        trace.env_id = env;
        trace.num_frames = 0;
        trace.frames = frames.data();
        vm->GetCallTrace(&trace, samplingDepth);
        // The count is clamped to the buffer: at depth 100, a reported 120 becomes 100, and a
        // negative count becomes 0.
        int count = trace.num_frames < 0 ? 0 : trace.num_frames > samplingDepth ? samplingDepth : trace.num_frames;
        // The frames are copied out, because the next thread's trace overwrites the shared buffer.
        traces[i].assign(frames.begin(), frames.begin() + count);
    }
    for (void *thread : threads)
        vm->ResumeThread(static_cast<JNIEnv *>(thread));
    vm->EnableGC();
    // The methods are looked up with the threads running again: a lookup
    // may make the VM load a class. It asks the VM for the class of a
    // method not met yet when the sampler's thread has a JNIEnv.
    JNIEnv *self = edge->currentEnv();
    // Only the threads of this pass are carried into `previous`; a thread missing from the list
    // loses its remembered stack.
    std::unordered_map<void *, std::vector<StackFrame>> seen;
    for (size_t i = 0; i < threads.size(); i++) {
        std::vector<StackFrame> &stack = (*stacks)[i];
        if (!(*ran)[i]) {
            // A thread with no earlier stack, as on the first pass, stays empty.
            auto last = previous.find(threads[i]);
            if (last != previous.end())
                stack = last->second;
        } else {
            toStack(traces[i], self, &stack);
        }
        seen[threads[i]] = stack;
    }
    previous.swap(seen);
    return true;
}

void PiVmInterface::toStack(const std::vector<JVMPI_CallFrame> &trace, JNIEnv *env, std::vector<StackFrame> *stack)
{
    // Traces come innermost first; stacks go outermost first.
    for (auto frame = trace.rbegin(); frame != trace.rend(); ++frame) {
        // Without a class session every frame is dropped and the stack comes out empty.
        MethodDesc *method = classes != nullptr ? classes->getMethodDesc(frame->method_id, env) : nullptr;
        if (method == nullptr)
            continue;
        // A negative line number is stored as 0.
        stack->push_back(StackFrame{method, static_cast<uint16_t>(frame->lineno < 0 ? 0 : frame->lineno)});
    }
}

void PiVmInterface::readTrace(JVMPI_Interface *vm, JNIEnv *env, int depth, std::vector<JVMPI_CallFrame> *out)
{
    // The vector is filled to the full depth first so the VM has room to write, then cut down to
    // the frames it reported.
    out->assign(static_cast<size_t>(depth), JVMPI_CallFrame());
    JVMPI_CallTrace trace;
    trace.env_id = env;
    trace.num_frames = 0;
    trace.frames = out->data();
    vm->GetCallTrace(&trace, depth);
    out->resize(static_cast<size_t>(trace.num_frames < 0 ? 0 : trace.num_frames > depth ? depth : trace.num_frames));
}

bool PiVmInterface::getStackTrace(std::vector<StackFrame> *outermostFirst)
{
    JVMPI_Interface *vm = edge->getInterface();
    JNIEnv *self = edge->currentEnv();
    // The calling thread must be known to the VM, because its own JNIEnv* is used to read its
    // trace.
    if (vm == nullptr || self == nullptr)
        return false;
    std::vector<JVMPI_CallFrame> trace;
    readTrace(vm, self, MAX_FRAMES, &trace);
    outermostFirst->clear();
    toStack(trace, self, outermostFirst);
    return true;
}

bool PiVmInterface::getThreadDumpStacks(const std::vector<void *> &threads, std::vector<std::vector<StackFrame>> *stacks)
{
    JVMPI_Interface *vm = edge->getInterface();
    if (vm == nullptr)
        return false;
    JNIEnv *self = edge->currentEnv();
    std::vector<std::vector<JVMPI_CallFrame>> traces(threads.size());
    // The calling thread is not suspended, since it is the one reading the traces.
    for (void *thread : threads)
        if (thread != self)
            vm->SuspendThread(static_cast<JNIEnv *>(thread));
    for (size_t i = 0; i < threads.size(); i++)
        readTrace(vm, static_cast<JNIEnv *>(threads[i]), MAX_FRAMES, &traces[i]);
    for (void *thread : threads)
        if (thread != self)
            vm->ResumeThread(static_cast<JNIEnv *>(thread));
    // The method lookup runs after the threads are resumed, as in the sampling pass.
    stacks->assign(threads.size(), std::vector<StackFrame>());
    for (size_t i = 0; i < threads.size(); i++)
        toStack(traces[i], self, &(*stacks)[i]);
    return true;
}

void PiVmInterface::endVm(VmEnd reason)
{
    edge->endVm(reason);
}
