#ifndef AGENT_LIVEPROFILING_H
#define AGENT_LIVEPROFILING_H

#include <atomic>
#include <jni.h>
#include <jvmti.h>
#include <memory>
#include <mutex>
#include <string>

#include "MonitorSet.h"
#include "NoSessionReport.h"
#include "VmEnd.h"

class CpuProfilingSession;
class DataWriter;
class HeapProfilingSession;
class LiveClassProfilingHelper;
class LiveClassProfilingSession;
class LiveHeapdump;
class LiveObjectInspection;
class LiveProfilingSession;
class LiveSamplerSession;
class ThreadStartRecords;

// The VM edge of tiagent: the one owner of JavaVM*, jvmtiEnv* (and the way to
// a thread's JNIEnv*), the raw monitors, the agent's Java classes, the
// process-wide switches and the sessions. The entry points, event callbacks
// and JNI natives reach it through instance(); everything below them is handed
// this object (or what it needs from it) through a constructor.
class LiveProfiling {
public:
    // The process's one edge, made on first use and never destroyed: VM
    // threads may still call in while the process exits. Inline: every
    // hook of instrumented code asks for it.
    static LiveProfiling &instance()
    {
        LiveProfiling *made = madeEdge.load(std::memory_order_acquire);
        return __builtin_expect(made != nullptr, 1) ? *made : make();
    }

    LiveProfiling();
    ~LiveProfiling();
    LiveProfiling(const LiveProfiling &) = delete;
    LiveProfiling &operator=(const LiveProfiling &) = delete;

    // Agent_OnLoad (attach false) or Agent_OnAttach (attach true): makes the
    // live session on the first call and starts it; a later call switches
    // the existing one when that one runs without JVMTI (the recorder's).
    // Once the agent runs on JVMTI a further load says so and does nothing.
    // False when an attach was refused (its options or configuration file):
    // the agent then holds nothing of this VM, and a later attach starts anew.
    bool load(JavaVM *javaVm, const char *options, bool attach);
    // The recorder's start-up from the agent's Java side, without JVMTI:
    // makes the live session on the first call and starts it on the Java
    // object locks of `monitors`. A second call, or one in a VM where the
    // agent runs already, says so and does nothing; false then.
    bool startRecorder(JNIEnv *env, const char *options, jobjectArray monitors);

    // The sessions; null before load (cpuSession: before the live session
    // made it).
    LiveProfilingSession *getSession() const { return liveProfilingSession; }
    CpuProfilingSession *getCpuSession() const { return cpuSession.get(); }
    // Takes the CPU session the live session made for this VM.
    void setCpuSession(std::unique_ptr<CpuProfilingSession> cpu);
    // The class registry of the live session's class session, made with the
    // live session; null before.
    LiveClassProfilingHelper *getClassHelper() const { return classHelper.get(); }
    // Its class session; null before.
    LiveClassProfilingSession *getClassSession() const { return classSession; }
    // The heap session; null before the live session made it, which it
    // hands over here once.
    HeapProfilingSession *getHeapSession() const { return heapSession.get(); }
    void setHeapSession(std::unique_ptr<HeapProfilingSession> heap);
    // The sampler session; null before the CPU side made it, which it
    // hands over here (null again when its thread could not start).
    LiveSamplerSession *getSampler() const { return samplerSession.get(); }
    void setSampler(std::unique_ptr<LiveSamplerSession> sampler);
    // The heap dumps of this VM and the last dump's ids; always there.
    LiveHeapdump *getHeapdump() const { return heapdump.get(); }
    // The live objects' inspection of this VM; always there.
    LiveObjectInspection *getObjectInspection() const { return objectInspection.get(); }
    // The thread starts the Java side registered, until the threads run;
    // guarded by the thread lock.
    ThreadStartRecords *getPendingThreadStarts() const { return pendingThreadStarts.get(); }

    // A native called without a live session says so, once for its group.
    void reportNoSession(NoSessionReport::Group group) { noSessionReport.report(group); }

    // Ends the process: the only place the agent does. Logs the reason's
    // closing line where it has one (the lines before it are the caller's)
    // and ends with the reason's status (VmEnd.h). Never returns.
    [[noreturn]] void endVm(VmEnd reason);
    // A class or member the agent cannot do without is missing (null
    // `found`): logs `what` and ends the VM.
    void requireFound(const void *found, const char *what);

    // The VM and its JVMTI environment; null before start-up made them (the
    // recorder runs without JVMTI). Any thread reads them.
    JavaVM *getVm() const { return vm.load(); }
    jvmtiEnv *getJvmti() const { return jvmti.load(); }
    // The recorder's start-up: the VM the agent runs in without JVMTI.
    void useVmWithoutJvmti(JavaVM *javaVm) { vm.store(javaVm); }

    // The process-wide switches. Any thread reads and sets them; each is
    // one atomic value, read and set as a whole.
    bool isNowait() const { return nowait.load(); }
    void setNowait(bool on) { nowait.store(on); }
    bool isOffline() const { return offline.load(); }
    void setOffline(bool on) { offline.store(on); }
    bool isJniInterception() const { return jniInterception.load(); }
    void setJniInterception(bool on) { jniInterception.store(on); }
    bool isThreadProfilingDisabled() const { return disableThreadProfiling.load(); }
    void setThreadProfilingDisabled(bool on) { disableThreadProfiling.store(on); }
    bool isThreadProfiling() const { return threadProfiling.load(); }
    void setThreadProfilingOn(bool on) { threadProfiling.store(on); }
    bool isMonitorProfiling() const { return monitorProfiling.load(); }
    void setMonitorProfilingOn(bool on) { monitorProfiling.store(on); }
    bool isVmTelemetry() const { return vmTelemetry.load(); }
    void setVmTelemetry(bool on) { vmTelemetry.store(on); }
    bool hasConfigAtStartup() const { return configAtStartup.load(); }
    void setConfigAtStartup(bool on) { configAtStartup.store(on); }
    bool isJavaCommThreadToEnter() const { return javaCommThreadShouldEnter.load(); }
    void setJavaCommThreadToEnter(bool on) { javaCommThreadShouldEnter.store(on); }
    bool isWaitingForDisconnect() const { return waitsForDisconnect.load(); }
    void setWaitingForDisconnect(bool on) { waitsForDisconnect.store(on); }
    bool isWakeupRequested() const { return shouldWakeup.load(); }
    void setWakeupRequested(bool on) { shouldWakeup.store(on); }
    bool isDying() const { return dying.load(); }
    void setDying(bool on) { dying.store(on); }
    bool isShuttingDown() const { return shuttingDown.load(); }
    void setShuttingDown(bool on) { shuttingDown.store(on); }
    bool isJvmti11() const { return jvmti11.load(); }
    void setJvmti11(bool on) { jvmti11.store(on); }
    bool isIbmVm() const { return ibmVm.load(); }
    void setIbmVm(bool on) { ibmVm.store(on); }
    bool isJrockitVm() const { return jrockitVm.load(); }
    void setJrockitVm(bool on) { jrockitVm.store(on); }
    bool wasFrontendConnected() const { return frontendWasConnected.load(); }
    void setFrontendWasConnected(bool on) { frontendWasConnected.store(on); }
    // True for the first call only: the agent's main thread has started.
    bool firstAgentMainThreadStart() { return !agentMainThreadStarted.exchange(true); }
    // The sampler's thread runs (it runs until the process ends).
    bool isSamplerRunning() const { return samplerRunning.load(); }
    void setSamplerRunning(bool on) { samplerRunning.store(on); }
    // Counts a tick of the Java side's sampler; the ticks so far.
    long long countJavaSamplingTick() { return ++javaSamplingTicks; }

    // The agent's clock when the events were set up (0 before): the start
    // the snapshots name.
    long long getStartTime() const { return startTime.load(); }
    void setStartTime(long long usec) { startTime.store(usec); }
    // The directory the front end's script files go to; empty while none.
    // Set at start-up from a configuration file, or made by initTempDir.
    std::string getScriptDirName() const;
    void setScriptDirName(const std::string &dir);

    // Makes the start-up lock (the raw monitor every data lock stands for
    // until the four are made); a failure ends the VM.
    void createStartupMonitor();
    // Makes the four data locks, the sleep and the snapshot monitors once,
    // under the start-up lock; a failure ends the VM.
    void createDataMonitors();
    // The raw monitors; null until made.
    jrawMonitorID getStartupMonitor() const { return startupMonitor.load(); }
    jrawMonitorID getSleepMonitor() const { return sleepMonitor.load(); }
    jrawMonitorID getSnapshotMonitor() const { return snapshotMonitor.load(); }
    // The four data locks (InternalMonitor bits) over the raw monitors, or
    // over Java objects while the recorder runs without JVMTI.
    void enterDataLocks(int bits) { monitors.enter(bits); }
    void exitDataLocks(int bits) { monitors.exit(bits); }
    bool tryEnterDataLocks(int bits) { return monitors.tryEnter(bits); }
    // The recorder's start-up: the data locks are these Java object locks
    // (the edge keeps them for the process: threads may still leave them
    // after the switch to raw monitors).
    void useJavaObjectMonitors(std::unique_ptr<MonitorSet::Backend> locks);
    // The data locks are the raw monitors from now on. Coming from the
    // recorder's Java object locks, all four are held across the switch, so
    // that no thread is inside one.
    void useRawMonitors();

    // The agent's Java classes (global references) and their members, looked
    // up once by lookupJavaClasses; null before.
    jclass getAgentClass() const { return agentClass.load(); }
    jclass getInstrumentationCalleeClass() const { return instrumentationCalleeClass.load(); }
    // Agent.init(): the Java side starts. Needs lookupJavaClasses first.
    void initJavaSide(JNIEnv *env);
    // The Java side's vmIdentifier; 0 before lookupJavaClasses.
    long long getVmIdentifier(JNIEnv *env);

    // Asks the VM for JVMTI 1.1, else 1.0. Without either, logs that JVMTI is
    // not present and ends the VM with status 1.
    void initializeInterface(JavaVM *javaVm);
    // Code 0 passes; otherwise "Could not initialize %s (code: %d). Aborting"
    // and the VM ends with status 1.
    void checkFatalError(const char *name, int code);
    // A system property through JVMTI; empty when absent.
    std::string getProperty(const char *name);
    // The JNI environment of the calling thread, null when it has none.
    JNIEnv *getJNIEnv();
    // A java.lang.Thread object named `name` for an agent thread.
    jthread createThreadObject(JNIEnv *env, const char *name);
    // Writes the embedded archive to a private temporary file ("jag") and
    // adds it to the boot class path. A file that cannot be made or written
    // aborts start-up; a refused add is logged and start-up goes on.
    void writeAgentArchive();
    // Makes the private script directory ("jscl"); aborts when it cannot.
    void initTempDir();
    // Looks up the agent's Java classes; a missing member is fatal.
    void lookupJavaClasses(JNIEnv *env);
    // Java-side controls. Each makes sure the Java references exist first
    // (looking them up with env if needed); a missing one is fatal.
    void enableTriggers(JNIEnv *env, bool on);
    // Asks the Java side for an HPROF dump. A local reference to the error
    // text, or null on success; the caller deletes it.
    jstring doHprofDump(const char *path, bool live, JNIEnv *env, bool flag);
    void registerConnection(JNIEnv *env, bool connected);
    // The triggers' global switch on the Java side.
    bool triggersEnabled(JNIEnv *env);
    // Bytes still free for class metadata, from the Java side; -1 unknown.
    long long getAvailablePermGen(JNIEnv *env);
    // Commands 76 and 77: the VM version and, once a front end may change
    // classes, the agent's state and the names of the classes it may rewrite,
    // then the class session's load information. `connectedBefore`: a front
    // end completed command 1 before on this agent.
    void handleCmdGetLoadInfo(DataWriter *writer, JNIEnv *env, bool connectedBefore, unsigned communicatorStatus);
    // Command 61: thread profiling on or off; the four monitor events follow
    // unless monitor profiling keeps them on. Switched on while monitor
    // profiling is off, every thread starts in the state the VM tells (see
    // LiveSamplerSession::recordStartingStatuses; takes the thread lock).
    // Nothing with disable-thread-profiling.
    void setThreadProfiling(bool on, JNIEnv *env);
    // Monitor recording on or off (see
    // CpuProfilingSession::switchMonitorRecording); the monitor events run
    // while thread or monitor profiling wants them. Switched on while
    // thread profiling is off, every thread starts in the state the VM
    // tells, as above. Nothing with disable-thread-profiling.
    void setMonitorProfiling(bool on, JNIEnv *env);
    // The four monitor events on or off; a refusal is logged.
    void switchMonitorEvents(bool on);
    // Starts the command loop, or lets the agent's Java thread take it.
    void initCommunication(JNIEnv *env);
    // At VM death: waits for a snapshot being saved, marks the agent dying
    // and removes the session's temporary files.
    void cleanup();
    // Removes the temporary archive; called when the library is unloaded.
    void finalCleanup();

private:
    // The edge once made (see instance()).
    static std::atomic<LiveProfiling *> madeEdge;
    static LiveProfiling &make();

    // The four data locks as JVMTI raw monitors of this edge.
    class RawMonitorBackend : public MonitorSet::Backend {
    public:
        explicit RawMonitorBackend(LiveProfiling *edge) : edge(edge) {}
        void enter(int which) override;
        void exit(int which) override;

    private:
        jrawMonitorID monitorOf(int which) const;
        LiveProfiling *edge;
    };

    // The live session from now on (null: none), with its class registry.
    void makeSession(LiveProfilingSession *session);
    void writeLoadedClassNames(DataWriter *writer, JNIEnv *env);
    void createMonitor(const char *name, std::atomic<jrawMonitorID> *monitor);

    std::atomic<bool> nowait;
    std::atomic<bool> offline;
    std::atomic<bool> jniInterception;
    std::atomic<bool> disableThreadProfiling;
    std::atomic<bool> threadProfiling;
    std::atomic<bool> monitorProfiling;
    std::atomic<bool> vmTelemetry;
    std::atomic<bool> configAtStartup;
    std::atomic<bool> javaCommThreadShouldEnter;
    std::atomic<bool> waitsForDisconnect;
    std::atomic<bool> shouldWakeup;
    std::atomic<bool> dying;
    std::atomic<bool> shuttingDown;
    std::atomic<bool> jvmti11;
    std::atomic<bool> ibmVm;
    std::atomic<bool> jrockitVm;
    // Set once a front end's connection has ended; the VM's start-up stops
    // waiting then even if it missed the moment the status changed.
    std::atomic<bool> frontendWasConnected;
    std::atomic<bool> agentMainThreadStarted;
    std::atomic<bool> samplerRunning;
    std::atomic<long long> javaSamplingTicks;
    RawMonitorBackend rawMonitorBackend;
    LiveProfilingSession *liveProfilingSession;
    std::unique_ptr<LiveClassProfilingHelper> classHelper;
    LiveClassProfilingSession *classSession;
    std::unique_ptr<CpuProfilingSession> cpuSession;
    std::unique_ptr<HeapProfilingSession> heapSession;
    std::unique_ptr<LiveSamplerSession> samplerSession;
    std::unique_ptr<LiveHeapdump> heapdump;
    std::unique_ptr<LiveObjectInspection> objectInspection;
    std::unique_ptr<ThreadStartRecords> pendingThreadStarts;
    NoSessionReport noSessionReport;

    // Set at start-up and read by any thread: the switch from the recorder
    // to JVMTI sets them while the recorder's threads run.
    std::atomic<JavaVM *> vm;
    std::atomic<jvmtiEnv *> jvmti;
    std::atomic<long long> startTime;
    mutable std::mutex scriptDirLock;
    std::string scriptDirName;
    // The agent's archive on disk, removed at exit; start-up and exit only.
    std::string agentFileName;

    std::atomic<jrawMonitorID> startupMonitor;
    std::atomic<jrawMonitorID> heapMonitor;
    std::atomic<jrawMonitorID> classMonitor;
    std::atomic<jrawMonitorID> threadMonitor;
    std::atomic<jrawMonitorID> sleepMonitor;
    std::atomic<jrawMonitorID> deadThreadsMonitor;
    std::atomic<jrawMonitorID> snapshotMonitor;
    MonitorSet monitors;
    // The recorder's Java object locks; null unless the recorder started.
    std::unique_ptr<MonitorSet::Backend> javaObjectMonitors;

    // Any thread may look them up (each finds the same values); agentClass
    // is set last and tells that the others are there.
    std::atomic<jclass> agentClass;
    std::atomic<jclass> instrumentationCalleeClass;
    std::atomic<jmethodID> agentInit;
    std::atomic<jfieldID> agentVmIdentifier;
    std::atomic<jmethodID> agentRegisterConnection;
    std::atomic<jmethodID> agentGetAvailablePermGen;
};

#endif
