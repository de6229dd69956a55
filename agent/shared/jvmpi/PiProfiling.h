#ifndef AGENT_JVMPI_PIPROFILING_H
#define AGENT_JVMPI_PIPROFILING_H

#include <atomic>
#include <functional>
#include <memory>

#include "VmEnd.h"
#include "jvmpi.h"

class PiProfilingSession;

// The VM edge of piagent: the one owner of the JavaVM*, the profiler
// interface (and the way to a thread's JNIEnv*), the agent's raw monitors,
// the life-cycle flags and the live session. The entry points, the event
// callback, the agent's system threads and the JNI natives reach it through
// instance(); everything below them is handed this object (or what it needs
// from it) through a constructor, so a test can build two.
class PiProfiling {
public:
    // The agent's raw monitors; null until made.
    struct Monitors {
        JVMPI_RawMonitor heap = nullptr;
        JVMPI_RawMonitor classes = nullptr;
        JVMPI_RawMonitor thread = nullptr;
        JVMPI_RawMonitor sleep = nullptr;
        JVMPI_RawMonitor deadThreads = nullptr;
        JVMPI_RawMonitor snapshot = nullptr;
    };

    // The process's one edge, made on first use and never destroyed: VM
    // threads may still call in while the process exits.
    static PiProfiling &instance();

    PiProfiling();
    ~PiProfiling();
    PiProfiling(const PiProfiling &) = delete;
    PiProfiling &operator=(const PiProfiling &) = delete;

    // JVM_OnLoad: makes the live session on the first call and starts it;
    // ends the process when the VM has no profiler interface or refuses an
    // event.
    void load(JavaVM *vm, const char *options);
    // The live session, made on first use and owned here (load makes it).
    PiProfilingSession &makeSession();
    // The live session; null before load. Any thread may ask.
    PiProfilingSession *getSession() const { return session.load(); }
    // A VM event for the live session; nothing without one or for null.
    void notifyEvent(JVMPI_Event *event);

    // Fetches the profiler interface from `vm` and keeps both; true when it
    // is there.
    bool initializeInterface(JavaVM *vm);
    // The profiler interface; null before initializeInterface.
    JVMPI_Interface *getInterface() const { return jvmpi; }
    // The calling thread's JNIEnv* (the VM's name of the thread); null for
    // a thread the VM does not know.
    JNIEnv *currentEnv() const;
    // Creates the agent's raw monitors, in their fixed order.
    void createMonitors();
    const Monitors &getMonitors() const { return monitors; }
    // One of the agent's own raw monitors (the snapshot monitor too).
    bool isAgentMonitor(JVMPI_RawMonitor monitor) const;

    // The life-cycle flags. Any thread reads and sets them; each is one
    // atomic value, read and set as a whole.
    // The VM has begun to shut down.
    bool isShuttingDown() const { return shuttingDown.load(); }
    void setShuttingDown(bool on) { shuttingDown.store(on); }
    // The VM's end waits for the served front end to disconnect.
    bool isWaitingForDisconnect() const { return waitsForDisconnect.load(); }
    void setWaitingForDisconnect(bool on) { waitsForDisconnect.store(on); }
    // Ends a wait of the sleep monitor that waits until woken.
    bool isWakeupRequested() const { return shouldWakeup.load(); }
    void setWakeupRequested(bool on) { shouldWakeup.store(on); }
    // The agent's Java communication thread may take over the front end.
    bool isJavaCommThreadToEnter() const { return javaCommThreadShouldEnter.load(); }
    void setJavaCommThreadToEnter(bool on) { javaCommThreadShouldEnter.store(on); }
    // The clean-up at the VM's end ran: no snapshot starts any more.
    bool isDying() const { return dying.load(); }
    void setDying(bool on) { dying.store(on); }
    // True for the first caller only: the missing session is said once.
    bool claimNoSessionReport() { return !noSessionReported.exchange(true); }
    // True for the first caller only: the application's main thread is
    // named once per process.
    bool claimMainThreadStart() { return !mainThreadStarted.exchange(true); }
    // When the VM was initialised (microseconds); 0 before.
    long long getStartTime() const { return startTime.load(); }
    void setStartTime(long long usec) { startTime.store(usec); }

    // At VM initialisation: starts the native communication thread and
    // waits for the front end. The VM is initialised once: a repeated call
    // starts nothing more.
    void initCommunication(JNIEnv *env);
    // Starts the sampler thread; ends the VM when the VM cannot make it.
    void initSampler();
    // At VM shut-down: under the snapshot monitor, marks the agent dying and
    // removes the session's temporary files.
    void cleanup();
    // Runs `save` under the snapshot monitor while the VM lives: the clean-up
    // at the VM's end takes the heap dump and the temp files away, so a save
    // waits for it or does not start ("Could not save snapshot. VM already
    // terminated.", false).
    bool whileTheVmLives(const std::function<bool()> &save);
    // The one place the agent ends the process: logs the reason's closing
    // line where it has one (the lines before it are the caller's) and ends
    // with the reason's status (VmEnd.h).
    [[noreturn]] void endVm(VmEnd reason);

private:
    // Set once while the VM loads the agent, before any other thread can
    // call in; read-only from then on.
    JavaVM *javaVm;
    JVMPI_Interface *jvmpi;
    Monitors monitors;
    std::atomic<bool> shuttingDown;
    std::atomic<bool> waitsForDisconnect;
    std::atomic<bool> shouldWakeup;
    std::atomic<bool> javaCommThreadShouldEnter;
    std::atomic<bool> dying;
    std::atomic<bool> communicationStarted;
    std::atomic<bool> noSessionReported;
    std::atomic<bool> mainThreadStarted;
    std::atomic<long long> startTime;
    // The live session: owned here, published to every thread.
    std::unique_ptr<PiProfilingSession> ownedSession;
    std::atomic<PiProfilingSession *> session;
};

#endif
