/*
 * Holds the agent's process-wide state inside the VM: the JavaVM and JVMTI environment, the raw
 * monitors, the profiling sessions, and the cached Java agent class with its methods and field.
 * load installs a LiveProfilingSession and, when its init refuses, tears it down again so that a
 * later load starts afresh. Locking goes through a MonitorSet whose backend is either JVMTI raw
 * monitors or a Java-object backend, and switching between them enters every lock first. Failed
 * start-up steps and missing Java members end the VM through endVm. Ordinary command calls instead
 * clear any exception and go on.
 */
#include "LiveProfiling.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "BlobResource.h"
#include "CpuProfilingSession.h"
#include "HeapProfilingSession.h"
#include "InternalMonitor.h"
#include "DataWriter.h"
#include "JavaControls.h"
#include "LiveClassProfilingHelper.h"
#include "LiveHeapdump.h"
#include "LiveObjectInspection.h"
#include "LiveProfilingSession.h"
#include "LiveSamplerSession.h"
#include "MessageUtil.h"
#include "TempFiles.h"
#include "ThreadStartRecords.h"

namespace {

// GetEnv requests: the 1.1 version is asked for first, and 1.0 is the fallback.
const jint JVMTI_VERSION_1_1_REQUEST = 0x30010100;
const jint JVMTI_VERSION_1_0_REQUEST = 0x30010000;
// Priority given to RunAgentThread for the native communication thread.
const int COMM_THREAD_PRIORITY = 5;

// Entry point of the native communication thread; the session is dereferenced without a check, so
// it must exist before the thread starts.
void JNICALL comThreadCallback(jvmtiEnv *, JNIEnv *env, void *)
{
    LiveProfiling::instance().getSession()->runCommunicator(env);
}

// Returns a global ref, which outlives the caller's local frames, or null with the pending
// exception cleared; on success the local ref is released.
jclass globalClass(JNIEnv *env, const char *name)
{
    jclass local = env->FindClass(name);
    if (local == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    jclass global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return global;
}

// The exception is cleared first; requireFound then ends the VM naming the missing method.
jmethodID staticMethod(JNIEnv *env, jclass cls, const char *name, const char *signature)
{
    jmethodID m = env->GetStaticMethodID(cls, name, signature);
    if (m == nullptr)
        env->ExceptionClear();
    LiveProfiling::instance().requireFound(m, name);
    return m;
}

// Same as staticMethod, for a static field.
jfieldID staticField(JNIEnv *env, jclass cls, const char *name, const char *signature)
{
    jfieldID f = env->GetStaticFieldID(cls, name, signature);
    if (f == nullptr)
        env->ExceptionClear();
    LiveProfiling::instance().requireFound(f, name);
    return f;
}

} // namespace

// Null until the first make.
std::atomic<LiveProfiling *> LiveProfiling::madeEdge(nullptr);

// The function-local static is initialized only once, even with concurrent callers, and is never
// deleted; every call publishes the same pointer with release order.
LiveProfiling &LiveProfiling::make()
{
    static LiveProfiling *made = new LiveProfiling();
    madeEdge.store(made, std::memory_order_release);
    return *made;
}

// Every flag starts false except configAtStartup. The heap dump, object inspection and
// thread-start records are allocated here, and monitors starts on the raw-monitor backend.
LiveProfiling::LiveProfiling()
    : nowait(false), offline(false), jniInterception(false), disableThreadProfiling(false),
      threadProfiling(false), monitorProfiling(false), vmTelemetry(false), configAtStartup(true), javaCommThreadShouldEnter(false),
      waitsForDisconnect(false), shouldWakeup(false), dying(false), shuttingDown(false), jvmti11(false), ibmVm(false),
      jrockitVm(false), frontendWasConnected(false), agentMainThreadStarted(false), samplerRunning(false), javaSamplingTicks(0),
      rawMonitorBackend(this), liveProfilingSession(nullptr), classSession(nullptr), heapdump(new LiveHeapdump()),
      objectInspection(new LiveObjectInspection()), pendingThreadStarts(new ThreadStartRecords()), vm(nullptr), jvmti(nullptr),
      startTime(0), startupMonitor(nullptr), heapMonitor(nullptr), classMonitor(nullptr), threadMonitor(nullptr),
      sleepMonitor(nullptr), deadThreadsMonitor(nullptr), snapshotMonitor(nullptr), monitors(&rawMonitorBackend),
      agentClass(nullptr), instrumentationCalleeClass(nullptr), agentInit(nullptr), agentVmIdentifier(nullptr),
      agentRegisterConnection(nullptr), agentGetAvailablePermGen(nullptr)
{
}

LiveProfiling::~LiveProfiling() = default;

// A monitor not yet created is null and is skipped, so enter and exit are then no-ops.
void LiveProfiling::RawMonitorBackend::enter(int which)
{
    jrawMonitorID m = monitorOf(which);
    if (m != nullptr)
        edge->getJvmti()->RawMonitorEnter(m);
}

void LiveProfiling::RawMonitorBackend::exit(int which)
{
    jrawMonitorID m = monitorOf(which);
    if (m != nullptr)
        edge->getJvmti()->RawMonitorExit(m);
}

// Any value other than the four named ones maps to the startup monitor.
jrawMonitorID LiveProfiling::RawMonitorBackend::monitorOf(int which) const
{
    switch (which) {
    case IM_CLASS:
        return edge->classMonitor.load();
    case IM_HEAP:
        return edge->heapMonitor.load();
    case IM_THREAD:
        return edge->threadMonitor.load();
    case IM_DEAD_THREADS:
        return edge->deadThreadsMonitor.load();
    default:
        return edge->startupMonitor.load();
    }
}

// Returns true both on a successful start and on a repeated load; returns false only when the
// session's init refused.
bool LiveProfiling::load(JavaVM *javaVm, const char *options, bool attach)
{
    if (getJvmti() != nullptr) {
        // A second load of this library into the same VM (jcmd again, or the
        // option twice): a second set of hooks would record every call twice.
        MessageUtil::message("The agent is already running in this VM; this load changes nothing.");
        return true;
    }
    // A session left from an earlier load marks this load as switching; otherwise a new session is
    // made and installed together with its class session and helper.
    bool switching = liveProfilingSession != nullptr;
    if (liveProfilingSession == nullptr)
        makeSession(new LiveProfilingSession(this));
    LiveProfilingSession *session = liveProfilingSession;
    if (session->init(javaVm, options, attach, switching))
        return true;
    // A refused attach started nothing: the VM runs on as before it, and the
    // next attach starts afresh.
    makeSession(nullptr);
    // By now the helper and the class-session pointer, both of which point into the session, have
    // been cleared; the config goes before the session that hands it out.
    delete session->getConfig();
    delete session;
    // exchange takes the environment out atomically; getJvmti() returns null afterwards, so the
    // next load is not refused as a second one.
    jvmtiEnv *ti = jvmti.exchange(nullptr);
    if (ti != nullptr)
        ti->DisposeEnvironment();
    vm.store(nullptr);
    startupMonitor.store(nullptr);
    return false;
}

// classSession points into the session, and the helper is rebuilt on every call; a null session
// clears both.
void LiveProfiling::makeSession(LiveProfilingSession *session)
{
    liveProfilingSession = session;
    classSession = session != nullptr ? &session->getClassSession() : nullptr;
    classHelper.reset(classSession != nullptr ? new LiveClassProfilingHelper(this, classSession) : nullptr);
}

// Replaces, and so destroys, any previous CPU session.
void LiveProfiling::setCpuSession(std::unique_ptr<CpuProfilingSession> cpu)
{
    cpuSession = std::move(cpu);
}

// Replaces, and so destroys, any previous heap session.
void LiveProfiling::setHeapSession(std::unique_ptr<HeapProfilingSession> heap)
{
    heapSession = std::move(heap);
}

// Replaces, and so destroys, any previous sampler.
void LiveProfiling::setSampler(std::unique_ptr<LiveSamplerSession> sampler)
{
    samplerSession = std::move(sampler);
}

// vm is stored before the JVMTI lookup; if neither the 1.1 request nor the 1.0 request succeeds,
// the VM is ended.
void LiveProfiling::initializeInterface(JavaVM *javaVm)
{
    vm.store(javaVm);
    void *env = nullptr;
    jint result = javaVm->GetEnv(&env, JVMTI_VERSION_1_1_REQUEST);
    if (result != JNI_OK)
        result = javaVm->GetEnv(&env, JVMTI_VERSION_1_0_REQUEST);
    if (result != JNI_OK || env == nullptr) {
        endVm(VmEnd::NO_JVMTI);
    }
    jvmti.store(static_cast<jvmtiEnv *>(env));
}

// A nonzero JVMTI error ends the VM through checkFatalError; made is stored only after that check.
void LiveProfiling::createMonitor(const char *name, std::atomic<jrawMonitorID> *monitor)
{
    jrawMonitorID made = nullptr;
    checkFatalError("monitor", getJvmti()->CreateRawMonitor(name, &made));
    monitor->store(made);
}

void LiveProfiling::createStartupMonitor()
{
    createMonitor("_orvane_startup", &startupMonitor);
}

// Returns at once when the thread monitor already exists. The startup monitor is held while all
// six are created and the set is marked created.
void LiveProfiling::createDataMonitors()
{
    if (threadMonitor.load() != nullptr)
        return;
    jvmtiEnv *ti = getJvmti();
    ti->RawMonitorEnter(startupMonitor.load());
    createMonitor("_orvane_heap", &heapMonitor);
    createMonitor("_orvane_class", &classMonitor);
    createMonitor("_orvane_thread", &threadMonitor);
    createMonitor("_orvane_sleep", &sleepMonitor);
    createMonitor("_orvane_dead_threads", &deadThreadsMonitor);
    createMonitor("_orvane_snapshot", &snapshotMonitor);
    monitors.setCreated();
    ti->RawMonitorExit(startupMonitor.load());
}

// The set keeps a raw pointer while this object owns the backend; setCreated makes the set usable
// at once.
void LiveProfiling::useJavaObjectMonitors(std::unique_ptr<MonitorSet::Backend> locks)
{
    javaObjectMonitors = std::move(locks);
    monitors.setBackend(javaObjectMonitors.get());
    monitors.setCreated();
}

// Without a Java-object backend, the raw backend is set directly. Otherwise all four Java locks
// are entered in a fixed order, so no holder of them runs while the backend changes, and they are
// released in reverse order after the switch.
void LiveProfiling::useRawMonitors()
{
    if (javaObjectMonitors == nullptr) {
        monitors.setBackend(&rawMonitorBackend);
        return;
    }
    // Order: dead threads, thread, class, heap; the exit loop walks indices 3 down to 0.
    const int enterOrder[] = {IM_DEAD_THREADS, IM_THREAD, IM_CLASS, IM_HEAP};
    for (int bit : enterOrder)
        javaObjectMonitors->enter(bit);
    monitors.setBackend(&rawMonitorBackend);
    for (int i = 3; i >= 0; i--)
        javaObjectMonitors->exit(enterOrder[i]);
}

// The name is copied under the lock, so a reader never sees it half-written.
std::string LiveProfiling::getScriptDirName() const
{
    std::lock_guard<std::mutex> guard(scriptDirLock);
    return scriptDirName;
}

void LiveProfiling::setScriptDirName(const std::string &dir)
{
    std::lock_guard<std::mutex> guard(scriptDirLock);
    scriptDirName = dir;
}

// Zero is success; any other code is reported with the step's name and ends the VM.
void LiveProfiling::checkFatalError(const char *name, int code)
{
    if (code == 0)
        return;
    MessageUtil::message("Could not initialize %s (code: %d). Aborting", name, code);
    endVm(VmEnd::FATAL_INIT);
}

void LiveProfiling::endVm(VmEnd reason)
{
    // An abort runs no exit handlers: the agent's files (the archive, a
    // part of it on a full disk too) go first.
    if (vmEndRow(reason).aborts)
        finalCleanup();
    // Reached for every reason, whether or not it aborts.
    vmEndProcess(reason);
}

// Null ends the VM with JAVA_MEMBER_MISSING after naming what is missing.
void LiveProfiling::requireFound(const void *found, const char *what)
{
    if (found != nullptr)
        return;
    MessageUtil::message("Assertion failed: %s is missing", what);
    endVm(VmEnd::JAVA_MEMBER_MISSING);
}

// Returns an empty string for a missing property or a failed call; the JVMTI buffer is copied and
// then deallocated.
std::string LiveProfiling::getProperty(const char *name)
{
    char *value = nullptr;
    jvmtiEnv *ti = getJvmti();
    if (ti->GetSystemProperty(name, &value) != JVMTI_ERROR_NONE || value == nullptr)
        return std::string();
    std::string copy(value);
    ti->Deallocate(reinterpret_cast<unsigned char *>(value));
    return copy;
}

// Null when there is no VM yet or when the calling thread is not attached.
JNIEnv *LiveProfiling::getJNIEnv()
{
    void *env = nullptr;
    JavaVM *javaVm = getVm();
    if (javaVm == nullptr || javaVm->GetEnv(&env, JNI_VERSION_1_4) != JNI_OK)
        return nullptr;
    return static_cast<JNIEnv *>(env);
}

// Builds a java.lang.Thread named `name` for RunAgentThread; a missing class or constructor, or a
// failed construction, ends the VM. The caller must delete the returned local ref.
jthread LiveProfiling::createThreadObject(JNIEnv *env, const char *name)
{
    jclass threadClass = env->FindClass("java/lang/Thread");
    requireFound(threadClass, "java/lang/Thread");
    jmethodID constructor = env->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V");
    requireFound(constructor, "Thread(String)");
    jstring threadName = env->NewStringUTF(name);
    jthread thread = env->NewObject(threadClass, constructor, threadName);
    requireFound(thread, name);
    env->DeleteLocalRef(threadName);
    env->DeleteLocalRef(threadClass);
    return thread;
}

// Writes the embedded archive into a new temp file and adds that file to the boot class path; a
// failure to create, open or write the file ends the VM with NO_TEMP_FILES.
void LiveProfiling::writeAgentArchive()
{
    std::string path;
    int fd = TempFiles::createFile("jag", path);
    if (fd < 0) {
        MessageUtil::message("Could not get agent temp file name. Please check your TMP and TMPDIR environment variables.");
        endVm(VmEnd::NO_TEMP_FILES);
    }
    // Recorded before anything is written, so finalCleanup unlinks a partly written file too.
    agentFileName = path;
    // However the process ends (the VM's own exit, System.exit, the front
    // end's exit command), the archive goes with it.
    atexit([] { LiveProfiling::instance().finalCleanup(); });
    FILE *file = fdopen(fd, "w+b");
    if (file == nullptr) {
        close(fd);
        MessageUtil::message("Could not create agent temp file %s.  Please check your TMP and TMPDIR environment variables.", path.c_str());
        endVm(VmEnd::NO_TEMP_FILES);
    }
    // A failed fclose counts as a failed write, since buffered bytes may not have reached the
    // file.
    bool written = BlobResource::writeFile(file);
    if (fclose(file) != 0)
        written = false;
    if (!written) {
        MessageUtil::message("Could not write agent temp file %s.  Please check your TMP and TMPDIR environment variables.", path.c_str());
        endVm(VmEnd::NO_TEMP_FILES);
    }
    // At start-up the VM splits what it is given here into a class path at
    // its separator, ':': a TMPDIR whose name holds one would give it parts
    // of the name. The file is named then through a descriptor that stays
    // open for the process's life.
    std::string searchPath = path;
    // Example: with TMPDIR set to /tmp/x:y the path would be split at the colon into two entries,
    // while /proc/self/fd/N names the same file with none. If the open fails, the original path is
    // passed anyway.
    if (path.find(':') != std::string::npos) {
        int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (held >= 0)
            searchPath = "/proc/self/fd/" + std::to_string(held);
    }
    // A failure here is only reported, and start-up goes on.
    jvmtiError error = getJvmti()->AddToBootstrapClassLoaderSearch(searchPath.c_str());
    if (error != JVMTI_ERROR_NONE)
        MessageUtil::message("could not add agent.jar to boot class loader %d\n", static_cast<int>(error));
}

void LiveProfiling::initTempDir()
{
    // An empty name means the directory could not be made, which ends the VM.
    std::string dir = TempFiles::createDirectory("jscl");
    if (dir.empty()) {
        MessageUtil::message("Could not create temp directory. Please check your TMP and TMPDIR environment variables.");
        endVm(VmEnd::NO_TEMP_FILES);
    }
    setScriptDirName(dir);
}

// Runs once. agentClass is set last, after every member was found, so a non-null agentClass means
// all cached members are valid. Members that are not cached are still looked up, so a missing one
// ends the VM at start-up.
void LiveProfiling::lookupJavaClasses(JNIEnv *env)
{
    if (agentClass.load() != nullptr)
        return;
    jclass agent = globalClass(env, "com/orvane/agent/Agent");
    requireFound(agent, "com/orvane/agent/Agent");
    agentInit = staticMethod(env, agent, "init", "()V");
    staticMethod(env, agent, "setAllocRecording", "(ZZ)Z");
    staticMethod(env, agent, "setCpuRecording", "(ZZ)Z");
    staticMethod(env, agent, "isCallTreeRecording", "()Z");
    staticMethod(env, agent, "updateConfig", "()V");
    agentGetAvailablePermGen = staticMethod(env, agent, "getAvailablePermGen", "()J");
    agentRegisterConnection = staticMethod(env, agent, "registerConnectionAgentProperty", "(Z)V");
    agentVmIdentifier = staticField(env, agent, "vmIdentifier", "J");

    jclass callee = globalClass(env, "com/orvane/agent/InstrumentationCallee");
    requireFound(callee, "com/orvane/agent/InstrumentationCallee");
    instrumentationCalleeClass = callee;
    staticMethod(env, callee, "__orvane_annotationEnterMethod",
                 "(ILjava/lang/Class;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/Object;[Ljava/lang/Object;)V");
    agentClass = agent;
}

// Needs lookupJavaClasses to have run; an exception thrown by init is cleared.
void LiveProfiling::initJavaSide(JNIEnv *env)
{
    env->CallStaticVoidMethod(agentClass.load(), agentInit.load());
    if (env->ExceptionCheck())
        env->ExceptionClear();
}

// Returns 0 before the Java classes were looked up.
long long LiveProfiling::getVmIdentifier(JNIEnv *env)
{
    jclass agent = agentClass.load();
    if (agent == nullptr)
        return 0;
    return env->GetStaticLongField(agent, agentVmIdentifier.load());
}

void LiveProfiling::initCommunication(JNIEnv *env)
{
    LiveProfilingSession *session = liveProfilingSession;
    // Offline or nowait: no front end is waited for. The configuration is applied here when
    // offline or when it was already read, and javaCommThreadShouldEnter is set.
    if (offline || nowait) {
        // A configuration read from the file at start-up is applied before
        // main runs, with its start-up switches: what it records, it records
        // from the start.
        if (offline || session->isConfigRead()) {
            session->initParameters(env);
            session->applyStartupSwitches(env, nullptr);
        }
        javaCommThreadShouldEnter = true;
        return;
    }
    // Listen first: whoever reads the message below may connect at once.
    session->listenForFrontend();
    // The thread object is handed to RunAgentThread, and a refusal ends the VM; the local ref is
    // deleted once the thread has started.
    jthread thread = createThreadObject(env, "_orvane_native_comm");
    checkFatalError("communication thread", getJvmti()->RunAgentThread(thread, comThreadCallback, nullptr, COMM_THREAD_PRIORITY));
    env->DeleteLocalRef(thread);
    MessageUtil::message("Waiting for a connection from the Orvane GUI ...");
    // Start-up blocks in steps of sleep(100) until the communicator leaves the waiting status or a
    // front end has connected.
    while (session->getCommunicatorStatus() == Communicator::STATUS_WAITING && !frontendWasConnected)
        session->sleep(100);
}

namespace {

// Java calls of the controls: a pending exception is cleared so that the
// command thread goes on.
void clearException(JNIEnv *env)
{
    if (env->ExceptionCheck())
        env->ExceptionClear();
}

} // namespace

void LiveProfiling::enableTriggers(JNIEnv *env, bool on)
{
    JavaControls::enableTriggers(env, on);
}

jstring LiveProfiling::doHprofDump(const char *path, bool live, JNIEnv *env, bool flag)
{
    return JavaControls::hprofDump(env, path, live, flag);
}

// lookupJavaClasses returns at once when it has already run, so each call pays only that check;
// connected goes as a jboolean.
void LiveProfiling::registerConnection(JNIEnv *env, bool connected)
{
    lookupJavaClasses(env);
    env->CallStaticVoidMethod(agentClass.load(), agentRegisterConnection.load(), static_cast<jboolean>(connected));
    clearException(env);
}

bool LiveProfiling::triggersEnabled(JNIEnv *env)
{
    return JavaControls::triggersEnabled(env);
}

// When the snapshot monitor exists, dying is set and the temp files are deleted while it is held,
// so no other holder of that monitor runs in between.
void LiveProfiling::cleanup()
{
    jrawMonitorID snapshot = snapshotMonitor.load();
    if (snapshot != nullptr)
        getJvmti()->RawMonitorEnter(snapshot);
    dying = true;
    if (liveProfilingSession != nullptr)
        liveProfilingSession->deleteTempFiles();
    if (snapshot != nullptr)
        getJvmti()->RawMonitorExit(snapshot);
}

// Called from atexit and from endVm's abort path. A second run repeats only the session's
// deletion, since agentFileName is cleared after the unlink.
void LiveProfiling::finalCleanup()
{
    // A process the front end ended (or that exits without the VM's death
    // event) has not cleaned up yet.
    if (liveProfilingSession != nullptr)
        liveProfilingSession->deleteTempFiles();
    if (!agentFileName.empty()) {
        unlink(agentFileName.c_str());
        agentFileName.clear();
    }
}

void LiveProfiling::switchMonitorEvents(bool on)
{
    // The recorder runs without JVMTI: there are no events to switch, and
    // its switches are flags alone.
    jvmtiEnv *jvmti = getJvmti();
    if (jvmti == nullptr)
        return;
    // Before the events are set up (an attach applies the file's session
    // first) the VM has not granted them yet: the set-up switches them on
    // then as the switches say.
    jvmtiCapabilities granted;
    memset(&granted, 0, sizeof granted);
    // A failed capability query, or a capability that was not granted, returns without a message.
    if (jvmti->GetCapabilities(&granted) != JVMTI_ERROR_NONE || !granted.can_generate_monitor_events)
        return;
    jvmtiEventMode mode = on ? JVMTI_ENABLE : JVMTI_DISABLE;
    const jvmtiEvent events[] = {JVMTI_EVENT_MONITOR_CONTENDED_ENTER, JVMTI_EVENT_MONITOR_CONTENDED_ENTERED, JVMTI_EVENT_MONITOR_WAITED,
                                 JVMTI_EVENT_MONITOR_WAIT};
    // Each event is switched separately; a failure is reported and the remaining events are still
    // switched.
    for (jvmtiEvent event : events) {
        jvmtiError error = jvmti->SetEventNotificationMode(mode, event, nullptr);
        if (error != JVMTI_ERROR_NONE)
            MessageUtil::message("Could not switch monitor event %d (%d).", static_cast<int>(event), static_cast<int>(error));
    }
}

// Does nothing when thread profiling is disabled. Example: with thread profiling on, switching
// monitor profiling off leaves the events running for thread profiling, while switching it on
// enables them either way.
void LiveProfiling::setMonitorProfiling(bool on, JNIEnv *)
{
    if (disableThreadProfiling)
        return;
    bool wasOn = monitorProfiling.exchange(on);
    if (cpuSession != nullptr)
        cpuSession->switchMonitorRecording(on);
    // Switching off leaves the events to thread profiling when it wants them.
    if (on || !threadProfiling)
        switchMonitorEvents(on);
    // No event told what the threads did while both were off. After the
    // usage started afresh and the events run: a thread that leaves its
    // state from here on is seen.
    if (on && !wasOn && !threadProfiling && cpuSession != nullptr)
        LiveSamplerSession::recordStartingStatuses(cpuSession.get());
}

// Switching thread profiling off while monitor profiling is on leaves the events running; the flag
// itself is still updated.
void LiveProfiling::setThreadProfiling(bool on, JNIEnv *)
{
    if (disableThreadProfiling)
        return;
    bool keepEvents = !on && monitorProfiling;
    bool wasOn = threadProfiling.exchange(on);
    if (keepEvents)
        return;
    switchMonitorEvents(on);
    // No event told what the threads did while both were off. The events
    // run first: a thread that leaves its state from here on is seen.
    if (on && !wasOn && !monitorProfiling && cpuSession != nullptr)
        LiveSamplerSession::recordStartingStatuses(cpuSession.get());
}

// Returns -1 when the Java call throws, with the exception cleared.
long long LiveProfiling::getAvailablePermGen(JNIEnv *env)
{
    lookupJavaClasses(env);
    jlong available = env->CallStaticLongMethod(agentClass.load(), agentGetAvailablePermGen.load());
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return -1;
    }
    return available;
}

// Reply: the VM version, then a lone 0 when there is no JVMTI 1.1, when ibmVm is set, or when the
// start neither waits less nor is attached, had no earlier connection and the communicator status
// is not 1. Otherwise come 1, the flags, the available perm gen, the class names ended by 0, and
// the class session's load info.
void LiveProfiling::handleCmdGetLoadInfo(DataWriter *writer, JNIEnv *env, bool connectedBefore, unsigned communicatorStatus)
{
    LiveProfilingSession *session = liveProfilingSession;
    writer->writeString(session->getVmVersion().c_str());
    bool attached = session->isAttached();
    if (!jvmti11 || ibmVm || (!nowait && !attached && !connectedBefore && communicatorStatus != 1)) {
        writer->writeByte(0);
        return;
    }
    writer->writeByte(1);
    writer->writeByte(attached ? 1 : 0);
    writer->writeByte(nowait ? 1 : 0);
    writer->writeByte(session->isRecordingArrayAllocs() ? 1 : 0);
    // The "sharing" marker in java.vm.info decides the next two bytes. Attached with sharing sends
    // 0 then 1; attached and switching without sharing sends 1 then 0.
    bool sharing = getProperty("java.vm.info").find("sharing") != std::string::npos;
    writer->writeByte(attached && session->isSwitching() && !sharing ? 1 : 0);
    writer->writeByte(attached && sharing ? 1 : 0);
    writer->writeJLong(getAvailablePermGen(env));

    // The names are written under the class monitor; each is preceded by a 1 byte, and the 0 that
    // follows ends the list.
    session->enterMonitor(IM_CLASS);
    writeLoadedClassNames(writer, env);
    writer->writeByte(0);
    session->exitMonitor(IM_CLASS, false);
    session->getClassSession().writeLoadInfo(writer);
}

namespace {

// The internal name of a loaded class the front end may ask to rewrite (a
// modifiable class, not an interface); false for any other.
bool modifiableClassName(jvmtiEnv *jvmti, jclass klass, std::string *out)
{
    // Interfaces and unmodifiable classes are skipped. A signature such as Ljava/lang/String;
    // becomes java/lang/String; array and primitive signatures, which do not start with L, are
    // rejected.
    jboolean modifiable = JNI_FALSE;
    jboolean isInterface = JNI_FALSE;
    char *signature = nullptr;
    if (jvmti->IsModifiableClass(klass, &modifiable) != JVMTI_ERROR_NONE || !modifiable ||
        jvmti->IsInterface(klass, &isInterface) != JVMTI_ERROR_NONE || isInterface ||
        jvmti->GetClassSignature(klass, &signature, nullptr) != JVMTI_ERROR_NONE || signature == nullptr)
        return false;
    std::string name(signature);
    jvmti->Deallocate(reinterpret_cast<unsigned char *>(signature));
    if (name.size() < 2 || name[0] != 'L')
        return false;
    *out = name.substr(1, name.size() - 2);
    return true;
}

} // namespace

void LiveProfiling::writeLoadedClassNames(DataWriter *writer, JNIEnv *env)
{
    // The 10000 slots are for the class refs that GetLoadedClasses returns. If the frame cannot be
    // pushed, nothing is written, and the caller's terminating 0 still follows.
    if (env->PushLocalFrame(10000) != 0)
        return;
    jint count = 0;
    jclass *classes = nullptr;
    jvmtiEnv *ti = getJvmti();
    if (ti->GetLoadedClasses(&count, &classes) == JVMTI_ERROR_NONE) {
        for (jint i = 0; i < count; i++) {
            std::string name;
            if (!modifiableClassName(ti, classes[i], &name))
                continue;
            writer->writeByte(1);
            writer->writeString(name.c_str());
        }
        // Only the array itself is JVMTI memory; the class refs in it are freed by PopLocalFrame.
        ti->Deallocate(reinterpret_cast<unsigned char *>(classes));
    }
    env->PopLocalFrame(nullptr);
}
