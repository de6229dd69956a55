/*
 * Holds the process-wide VM edge: the JVMPI function table, the agent's raw monitors, atomic
 * life-cycle flags and the one owned session. load makes the session and starts it; that start
 * calls back initializeInterface and createMonitors, and the VM's init-done event later reaches
 * initCommunication, which starts the native communication thread and polls until the front end is
 * taken or the Java thread may enter. The system-thread callbacks find the session through
 * instance(). cleanup and whileTheVmLives share the snapshot monitor and the dying flag, so a save
 * and the end-of-VM clean-up never overlap.
 */
#include "PiProfiling.h"

#include <cstdlib>

#include "Communicator.h"
#include "PiProfilingSession.h"
#include "MessageUtil.h"

namespace {

// Priorities handed to CreateSystemThread; the sampler gets the higher one.
const jint COMM_THREAD_PRIORITY = 5;
const jint SAMPLER_THREAD_PRIORITY = 10;

// The agent's system threads: the VM calls them with no argument, so they
// find the live session through the edge.
void comThreadCallback(void *)
{
    // These threads are only created from session code (initCommunication, initSampler), so by
    // then load has published a session.
    PiProfiling::instance().getSession()->runCommunicator(nullptr);
}

void samplerThreadCallback(void *)
{
    PiProfiling::instance().getSession()->runSampler(nullptr);
}

} // namespace

PiProfiling &PiProfiling::instance()
{
    static PiProfiling *edge = new PiProfiling();
    return *edge;
}

PiProfiling::PiProfiling()
    : javaVm(nullptr), jvmpi(nullptr), shuttingDown(false), waitsForDisconnect(false), shouldWakeup(false),
      javaCommThreadShouldEnter(false), dying(false), communicationStarted(false), noSessionReported(false), mainThreadStarted(false),
      startTime(0), session(nullptr)
{
}

PiProfiling::~PiProfiling() = default;

void PiProfiling::load(JavaVM *vm, const char *options)
{
    makeSession().init(vm, options, false, false);
}

PiProfilingSession &PiProfiling::makeSession()
{
    // Built once; the atomic pointer is stored only after construction, so getSession on another
    // thread sees a whole object. A later call returns the same session.
    if (ownedSession == nullptr) {
        ownedSession.reset(new PiProfilingSession(this));
        session.store(ownedSession.get());
    }
    return *ownedSession;
}

void PiProfiling::notifyEvent(JVMPI_Event *event)
{
    // Loaded once so the null check and the call use the same pointer.
    PiProfilingSession *live = session.load();
    if (live != nullptr && event != nullptr)
        live->notifyEvent(event);
}

bool PiProfiling::initializeInterface(JavaVM *vm)
{
    void *table = nullptr;
    // On failure nothing is stored and javaVm stays null, which makes currentEnv return null.
    if (vm == nullptr || vm->GetEnv(&table, JVMPI_VERSION_1) < 0 || table == nullptr)
        return false;
    jvmpi = static_cast<JVMPI_Interface *>(table);
    javaVm = vm;
    return true;
}

JNIEnv *PiProfiling::currentEnv() const
{
    void *env = nullptr;
    if (javaVm == nullptr || javaVm->GetEnv(&env, JNI_VERSION_1_2) != JNI_OK)
        return nullptr;
    return static_cast<JNIEnv *>(env);
}

void PiProfiling::createMonitors()
{
    // RawMonitorCreate takes a non-const char*, hence writable local arrays.
    char heap[] = "_orvane_heap";
    char cls[] = "_orvane_class";
    char thread[] = "_orvane_thread";
    char sleepName[] = "_orvane_sleep";
    char dead[] = "_orvane_dead_threads";
    char snapshot[] = "_orvane_dead_threads";
    monitors.heap = jvmpi->RawMonitorCreate(heap);
    monitors.classes = jvmpi->RawMonitorCreate(cls);
    monitors.thread = jvmpi->RawMonitorCreate(thread);
    monitors.sleep = jvmpi->RawMonitorCreate(sleepName);
    monitors.deadThreads = jvmpi->RawMonitorCreate(dead);
    monitors.snapshot = jvmpi->RawMonitorCreate(snapshot);
}

bool PiProfiling::isAgentMonitor(JVMPI_RawMonitor monitor) const
{
    // A null argument never matches, so a monitor that was never made cannot count as the agent's.
    return monitor != nullptr &&
           (monitor == monitors.classes || monitor == monitors.heap || monitor == monitors.thread || monitor == monitors.sleep ||
            monitor == monitors.deadThreads || monitor == monitors.snapshot);
}

void PiProfiling::initCommunication(JNIEnv *env)
{
    // exchange returns the old value: the first call sees false and goes on, every later one sees
    // true and returns.
    if (communicationStarted.exchange(true)) {
        MessageUtil::debugOut("JVM_INIT_DONE again: the communication is running\n");
        return;
    }
    PiProfilingSession *live = getSession();
    const AgentOptions &options = live->getOptions();
    // No native communication thread in these modes; the Java communication thread is let in at
    // once.
    if (options.offline || options.nowait) {
        // A session read from the configuration file is applied before main
        // runs, with its start-up recordings; the Java communication thread
        // serves the session.
        if (options.offline || live->isConfigRead()) {
            live->initParameters(env);
            live->startRecordings();
        }
        setJavaCommThreadToEnter(true);
        return;
    }
    if (!live->hasPort()) {
        // A refused option left no port: no front end could ever connect to
        // the VM that would wait for one.
        MessageUtil::message("ERROR: Could not listen: no valid port.");
        endVm(VmEnd::LISTEN_FAILED);
    }
    // Listen first: whoever reads the message below may connect at once.
    live->listenForFrontend();
    char name[] = "_orvane_native_comm";
    if (jvmpi->CreateSystemThread(name, COMM_THREAD_PRIORITY, comThreadCallback) == JVMPI_FAIL) {
        MessageUtil::message("ERROR: Could not create communication thread.");
        endVm(VmEnd::NO_AGENT_THREAD);
    }
    MessageUtil::message("Waiting for a connection from the Orvane GUI ...");
    // Until command 1 or the end of the first connection handed the front
    // end over: later connections wait for their own front end.
    while (live->getCommunicatorStatus() == Communicator::STATUS_WAITING && !isJavaCommThreadToEnter())
        live->sleep(100);
}

void PiProfiling::initSampler()
{
    char name[] = "_orvane_native_sampler";
    if (jvmpi->CreateSystemThread(name, SAMPLER_THREAD_PRIORITY, samplerThreadCallback) == JVMPI_FAIL) {
        MessageUtil::message("ERROR: Could not create sampler thread.");
        endVm(VmEnd::NO_AGENT_THREAD);
    }
}

void PiProfiling::cleanup()
{
    // Dying is set under the snapshot monitor, so a save in whileTheVmLives either completes first
    // or sees dying and does not start.
    jvmpi->RawMonitorEnter(monitors.snapshot);
    setDying(true);
    if (PiProfilingSession *live = getSession())
        live->deleteTempFiles();
    jvmpi->RawMonitorExit(monitors.snapshot);
}

bool PiProfiling::whileTheVmLives(const std::function<bool()> &save)
{
    // Checked without the monitor to skip a needless wait, then again under it because cleanup may
    // run in between.
    if (isDying() || jvmpi == nullptr) {
        MessageUtil::message("Could not save snapshot. VM already terminated.");
        return false;
    }
    jvmpi->RawMonitorEnter(monitors.snapshot);
    bool saved = false;
    if (isDying())
        MessageUtil::message("Could not save snapshot. VM already terminated.");
    else
        saved = save();
    jvmpi->RawMonitorExit(monitors.snapshot);
    return saved;
}

void PiProfiling::endVm(VmEnd reason)
{
    vmEndProcess(reason);
}
