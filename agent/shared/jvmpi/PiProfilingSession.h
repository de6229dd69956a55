#ifndef AGENT_JVMPI_PIPROFILINGSESSION_H
#define AGENT_JVMPI_PIPROFILINGSESSION_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "AgentOptions.h"
#include "Communicator.h"
#include "PiClassProfilingSession.h"
#include "LiveCpuProfilingSession.h"
#include "LiveHeapProfilingSession.h"
#include "HeapViews.h"
#include "PiHeapdump.h"
#include "LiveSamplerSession.h"
#include "PiVmCommands.h"
#include "PiVmInterface.h"
#include "SessionConfig.h"
#include "ProfilingSession.h"
#include "Transport.h"
#include "jvmpi.h"

class PiProfiling;

// The live session of piagent: start-up, the one event dispatcher and the
// session's locks, all through the profiler interface of its edge.
class PiProfilingSession : public ProfilingSession {
public:
    // The interface kind this build reports (state replies, snapshot headers).
    static const int INTERFACE_KIND = 1;

    // `edge` holds the VM's handles, monitors and flags; it outlives the session.
    explicit PiProfilingSession(PiProfiling *edge);
    ~PiProfilingSession() override;

    // The start-up; ends the process when the VM has no profiler interface
    // or refuses an event.
    void init(JavaVM *vm, const char *options, bool attach, bool switching);
    // Every VM event, by its type.
    void notifyEvent(JVMPI_Event *event);
    // The agent's own raw monitors, whose contention is never recorded.
    bool isMyMonitor(JVMPI_RawMonitor monitor) const;

    void enterMonitor(int bits) override;
    void exitMonitor(int bits, bool javaObjects) override;
    // Timed wait on the sleep monitor; 0 waits until the edge's wake-up is
    // requested.
    void sleep(int ms);
    // Serves the front end on the native communication thread until the
    // connection ends or the Java communication thread must take over.
    void runCommunicator(JNIEnv *env);
    // Opens the front end's port now (the communication thread would open
    // it when it starts serving).
    void listenForFrontend();
    unsigned getCommunicatorStatus() const;
    // Whether a front end can connect: false when a refused option left the
    // agent without a port.
    bool hasPort() const { return communicator != nullptr; }
    // The Java communication thread serves the front end (command 1 then no
    // longer ends the loop).
    bool isJavaServing() const { return javaServing; }
    // The agent's Java communication thread: waits until the native thread
    // hands the connection over (or there is none), applies the
    // configuration's recordings and serves the rest of the connection.
    void javaCommThreadEnter(JNIEnv *env);

    // Command 1: the configuration the front end sends (byte 1 and the
    // configuration; byte 0 keeps the current one).
    void handleCmdSetParameters(DataReader *reader, DataWriter *writer);
    // Command 45: the configuration document in force.
    void handleCmdGetParameters(DataWriter *writer);
    // Command 59, the front end's periodic poll, as tiagent answers it (U4 2
    // while the dying VM waits for the front end); `env` is the serving
    // thread's. A dying VM that its configuration does not keep alive is
    // then let go.
    void handleCmdGetVMState(DataWriter *writer, JNIEnv *env);
    // Ends a timed wait of sleep(0).
    void wakeup();
    // At the VM's end: removes the heap dump's and the configuration's
    // temporary files.
    void deleteTempFiles();
    // Applies the configuration: the collection method, the VM's method
    // events and the sampler thread (made once; a later configuration gives
    // it its sampling interval).
    bool initParameters(JNIEnv *env);
    // Once, after the first initParameters: the recordings the configuration
    // starts with (CPU recording with its trees reset, allocation recording).
    void startRecordings();
    // The body of the sampler thread: a pass every sampling interval until
    // the sampler is stopped.
    void runSampler(JNIEnv *env);
    const SessionConfig *getConfig() const { return config.get(); }
    // A session was read from the configuration file at start-up.
    bool isConfigRead() const;

    // The configuration's allocation-tree recording type (1 before one came).
    int getAllocTreeRecordingType() override;
    int getCallTreeCollectionMethod() override;
    // The configuration's switch: views keep probe calls that call nothing.
    bool isAllUrls() override;
    ClassProfilingSession *getClassProfilingSession() override { return classSession.get(); }
    SamplerSession *getSamplerSession() override { return samplerSession.get(); }
    bool isAllocRecording() override { return heapSession != nullptr && heapSession->isRecording(); }

    // Null before start-up.
    LiveHeapProfilingSession *getHeapSession() { return heapSession.get(); }
    PiClassProfilingSession *getClassSession() { return classSession.get(); }
    LiveCpuProfilingSession *getCpuSession() { return cpuSession.get(); }
    LiveSamplerSession *getLiveSamplerSession() { return samplerSession.get(); }
    const AgentOptions &getOptions() const { return options; }
    PiProfiling *getEdge() const { return edge; }
    const std::string &getVmVersion() const { return vmVersion; }
    int getInterfaceKind() const { return interfaceKind; }
    // The session's mode, 0 unless set: in a heap dump 2 holds the
    // collector and 1 gives the older array sizes.
    void setMode(int value) { mode = value; }
    int getMode() const { return mode; }
    PiHeapdump *getHeapdump() { return heapdump.get(); }
    // The heap views (commands 3, 4) the snapshot's heap section comes from.
    HeapProfilingSession *getHeapViews() { return heapViews.get(); }
    // Allocation recording on (the VM's allocation and free events enabled)
    // or off; switched on with `reset`, the objects recorded before are
    // forgotten. The objects are recorded under the calls that made them:
    // while it is on the VM's method events move the threads' current
    // nodes, also when CPU recording is off.
    void setAllocRecord(bool on, bool reset);
    // The Java controller's CPU recording switch: with the VM's method
    // events as the collection method they are switched with it (off, and
    // allocation recording off too, the VM reports no calls at all); with
    // `reset` the trees start afresh.
    void setCpuRecording(bool on, bool reset);
    // Command 61 and the front end's state request: thread profiling (the
    // threads' statuses, their blocked and waiting times) on or off. The VM
    // reports its monitor events all along; the switches decide what is
    // recorded. Switched on while monitor recording is off, every thread
    // starts in the state the VM tells (see
    // LiveSamplerSession::recordStartingStatuses; takes the thread lock).
    // Nothing with disable-thread-profiling.
    void setThreadProfiling(bool on);
    // Command 73 and the Java controller: monitor recording on or off (see
    // CpuProfilingSession::switchMonitorRecording). Switched on while
    // thread profiling is off, every thread starts in the state the VM
    // tells, as above. Nothing with disable-thread-profiling.
    void setMonitorProfiling(bool on);
    // VM telemetry: the Java side's ticks are kept as samples while it is
    // recorded; switching it on clears what was kept.
    void setVmTelemetryRecording(bool on);
    bool isVmTelemetryRecording() const { return vmTelemetry; }
    // One tick of the Java side: the class and object counts, the memory
    // values and the custom values as a telemetry sample, while VM
    // telemetry is recorded (and the sampler runs); whether it records.
    bool addJavaSample(long long memory1, long long memory2, const std::vector<int32_t> &custom);

    // Command 44; at a configured session "Reconnection.", and thread
    // profiling and VM telemetry on again.
    void handleCmdGetState(DataReader *reader, DataWriter *writer) override;

private:
    // Whether the calls come from the VM's method events, which the
    // recordings then switch.
    bool callsFromMethodEvents();
    // Allocation recording switched the method events on, which CPU
    // recording had switched off: they go off with it.
    bool methodEventsForAllocations = false;
    void handleShutDown();
    // After a front end that sent commands: thread and monitor profiling,
    // VM telemetry, allocation and CPU recording off, their data dropped.
    void stopAndResetRecording();
    void setServingFrontend(bool serving);
    void handOverToJavaThread();
    void noteJavaCommThreadCame();
    // With nowait or offline: the session of the configuration file that the
    // options name (or $HOME/.orvane7/config.xml), read and handed to the
    // class session. Ends the process with status -1 when the file or the
    // id is missing or the session cannot be read.
    void readConfigurationFile();

    PiProfiling *edge;
    AgentOptions options;
    int mode;
    bool attached;
    PiVmCommands vmCommands;
    std::unique_ptr<SessionConfig> config;
    std::unique_ptr<PiClassProfilingSession> classSession;
    std::unique_ptr<LiveHeapProfilingSession> heapSession;
    std::unique_ptr<HeapProfilingSession, void (*)(HeapProfilingSession *)> heapViews{nullptr, HeapViews::destroy};
    std::unique_ptr<PiHeapdump> heapdump;
    std::unique_ptr<PiVmInterface> vmInterface;
    std::unique_ptr<LiveCpuProfilingSession> cpuSession;
    std::unique_ptr<LiveSamplerSession> samplerSession;
    std::unique_ptr<Transport> transport;
    CommandOwners owners;
    std::unique_ptr<Communicator> communicator;
    // The Java communication thread's connections; the current one, once
    // it took the connection over.
    std::vector<std::unique_ptr<Communicator>> javaCommunicators;
    std::atomic<Communicator *> javaCommunicator{nullptr};
    std::atomic<bool> javaServing;
    // The Java communication thread serves a connected front end, or has one
    // handed over to it while it waits to serve (changed under the sleep
    // monitor).
    bool servingFrontend;
    // The Java communication thread has come and waits for a connection to
    // serve (changed under the sleep monitor).
    bool javaCommThreadCame = false;
    bool parametersApplied;
    bool recordingsStarted = false;
    // The session existed before (the recorder made it): its first
    // configuration keeps what was recorded.
    bool switchedFromRecorder = false;
    // A front end sent a configuration (command 1).
    bool sessionReceived = false;
    // The native thread's connection ended before command 1.
    std::atomic<bool> closed;
    // The native thread left its connection open for the Java thread.
    std::atomic<bool> handedOver{false};
    std::atomic<bool> vmTelemetry{false};
};

#endif
