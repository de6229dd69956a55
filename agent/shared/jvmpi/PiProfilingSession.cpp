#include "PiProfilingSession.h"

#include <cstdlib>

#include "Counter.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "PiEventHandler.h"
#include "HeapDumpFile.h"
#include "InternalMonitor.h"
#include "JavaNatives.h"
#include "LiveThreadManager.h"
#include "PiProfiling.h"
#include "TypeUtil.h"
#include "MessageUtil.h"
#include "SessionLock.h"
#include "SocketTransport.h"
#include "VmStateReply.h"
#include "JavaControls.h"
#include "JavaProbeCommands.h"

PiProfilingSession::PiProfilingSession(PiProfiling *edge)
    : edge(edge), mode(0), attached(false), vmCommands(this, edge), javaServing(false), servingFrontend(false), parametersApplied(false),
      closed(false)
{
    // The session's own fields, which the state reply and snapshot headers write.
    interfaceKind = INTERFACE_KIND;
}

PiProfilingSession::~PiProfilingSession() = default;

void PiProfilingSession::init(JavaVM *vm, const char *optionText, bool attach, bool switching)
{
    attached = attach;
    switchedFromRecorder = switching;
    if (!switching)
        MessageUtil::message("Protocol version %d", PROTOCOL_VERSION);
    MessageUtil::message("Using JVMPI");
    if (!edge->initializeInterface(vm)) {
        edge->endVm(VmEnd::NO_JVMPI);
    }
    edge->createMonitors();
    vmVersion = "1.4";
    MessageUtil::message("%d-bit library", static_cast<int>(sizeof(void *) * 8));
    if (!switching) {
        options.parse(optionText);
        if (options.monitor) {
            edge->endVm(VmEnd::MONITOR_EDITION);
        }
        vmTelemetry = options.vmTelemetry();
        classSession.reset(new PiClassProfilingSession(this, edge));
        heapSession.reset(new LiveHeapProfilingSession(this, edge));
        heapdump.reset(new PiHeapdump(this, edge));
        vmInterface.reset(new PiVmInterface(edge, classSession.get()));
        CpuProfilingSession::Settings settings;
        settings.collectionMethod = 2;
        settings.stackSize = options.stack;
        cpuSession.reset(new LiveCpuProfilingSession(this, edge, vmInterface.get(), settings, classSession.get(), heapSession.get()));
        // A VM that runs without waiting for a front end records no thread
        // statuses until one switches them on.
        cpuSession->setThreadProfiling(options.threadProfiling());
        const PiProfiling::Monitors &own = edge->getMonitors();
        cpuSession->setAgentMonitors({own.heap, own.classes, own.thread, own.sleep, own.deadThreads, own.snapshot});
        classSession->initInstrumentation(cpuSession.get(), options);
        owners.session = this;
        owners.vm = &vmCommands;
        owners.cpu = cpuSession.get();
        LiveHeapProfilingSession *objects = heapSession.get();
        heapViews.reset(HeapViews::create(this, classSession.get(),
                                          [objects](const std::function<void(long long)> &visit) { objects->forEachViewTag(visit); }));
        owners.heap = heapViews.get();
        LiveCpuProfilingSession *cpu = cpuSession.get();
        heapSession->setViews(heapViews.get(), [this, cpu](JNIEnv *env) -> CallStackTree * {
            // No allocation nodes while CPU profiling is off by configuration.
            if (config != nullptr && config->disableCPUProfiling)
                return nullptr;
            LiveThreadManager *thread = cpu->getCurrentThreadManager(env, true);
            return thread != nullptr ? thread->getCurrentNode() : nullptr;
        });
        readConfigurationFile();
        if (!options.offline && options.port > 0) {
            transport.reset(new SocketTransport(options.port, options.address, nullptr));
            communicator.reset(new Communicator(*transport, owners));
        }
    }
    PiEventHandler events(edge->getInterface());
    if (!events.enableEvents(nullptr, attach)) {
        edge->endVm(VmEnd::EVENTS_REFUSED);
    }
    MessageUtil::message("Native library initialized");
    MessageUtil::message("If output stops here, please remove -Xdebug from the command line");
}

void PiProfilingSession::readConfigurationFile()
{
    // This interface is no full JVMTI 1.1: nowait needs the file as offline does.
    switch (options.resolveConfiguration(false)) {
    case AgentOptions::CONFIG_MISSING:
        edge->endVm(VmEnd::CONFIG_UNREADABLE);
    case AgentOptions::CONFIG_NONE:
        return;
    case AgentOptions::CONFIG_FROM_FILE:
        break;
    }
    std::unique_ptr<SessionConfig> read(new SessionConfig());
    SessionConfig::ReadError error = read->readFromFile(options.configPath, options.id);
    for (const std::string &note : read->getMessages())
        MessageUtil::message("%s", note.c_str());
    if (error.failed()) {
        MessageUtil::message("%s", error.message.c_str());
        edge->endVm(VmEnd::CONFIG_UNREADABLE);
    }
    // Classes that load from now on are rewritten by its filters.
    classSession->updateConfig(nullptr, read.get());
    config = std::move(read);
}

bool PiProfilingSession::isConfigRead() const
{
    return config != nullptr && config->sessionRead;
}

void PiProfilingSession::notifyEvent(JVMPI_Event *event)
{
    jint type = event->event_type;
    bool wasRequested = (type & JVMPI_REQUESTED_EVENT) != 0;
    if (wasRequested) {
        type &= ~JVMPI_REQUESTED_EVENT;
        event->event_type = type;
    }
    switch (type) {
    case JVMPI_EVENT_METHOD_ENTRY:
        if (cpuSession != nullptr)
            cpuSession->handleMethodEntry(event);
        break;
    case JVMPI_EVENT_METHOD_ENTRY2:
        if (cpuSession != nullptr)
            cpuSession->handleMethodEntry2(event);
        break;
    case JVMPI_EVENT_METHOD_EXIT:
        if (cpuSession != nullptr)
            cpuSession->handleMethodExit(event);
        break;
    case JVMPI_EVENT_THREAD_START:
        if (cpuSession != nullptr)
            cpuSession->handleThreadStart(event);
        break;
    case JVMPI_EVENT_THREAD_END:
        if (cpuSession != nullptr)
            cpuSession->handleThreadEnd(event);
        break;
    case JVMPI_EVENT_CLASS_LOAD_HOOK:
        if (classSession != nullptr)
            classSession->handleClassLoadHook(event);
        break;
    case JVMPI_EVENT_CLASS_LOAD:
        if (classSession != nullptr)
            classSession->handleClassLoad(event, wasRequested);
        break;
    case JVMPI_EVENT_CLASS_UNLOAD:
        if (classSession != nullptr)
            classSession->handleClassUnload(event);
        break;
    case JVMPI_EVENT_RAW_MONITOR_CONTENDED_ENTER:
        if (cpuSession != nullptr && !isMyMonitor(event->u.raw_monitor.id))
            cpuSession->handleMonitorContendedEnter(true, event->env_id, event->env_id, event->u.raw_monitor.id, nullptr, false);
        break;
    case JVMPI_EVENT_RAW_MONITOR_CONTENDED_ENTERED:
        if (cpuSession != nullptr && !isMyMonitor(event->u.raw_monitor.id))
            cpuSession->handleMonitorContendedEntered(true, event->env_id, event->env_id, event->u.raw_monitor.id);
        break;
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTER:
        if (cpuSession != nullptr)
            cpuSession->handleMonitorContendedEnter(false, event->env_id, event->env_id, event->u.monitor.object, nullptr, false);
        break;
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTERED:
        if (cpuSession != nullptr)
            cpuSession->handleMonitorContendedEntered(false, event->env_id, event->env_id, event->u.monitor.object);
        break;
    case JVMPI_EVENT_MONITOR_WAIT:
        if (cpuSession != nullptr)
            cpuSession->handleMonitorWait(event->env_id, event->env_id, event->u.monitor_wait.object, false);
        break;
    case JVMPI_EVENT_MONITOR_WAITED:
        if (cpuSession != nullptr)
            cpuSession->handleMonitorWaited(event->env_id, event->env_id, event->u.monitor_wait.object);
        break;
    case JVMPI_EVENT_MONITOR_DUMP:
        if (cpuSession != nullptr)
            cpuSession->handleMonitorDump(event);
        break;
    case JVMPI_EVENT_OBJECT_ALLOC:
        if (heapSession != nullptr)
            heapSession->handleObjectAlloc(event->env_id, event->u.obj_alloc.obj_id, event->u.obj_alloc.size,
                                           TypeUtil::jvmpiToOrvaneArray(event->u.obj_alloc.is_array),
                                           event->u.obj_alloc.class_id != nullptr
                                               ? classSession->getClassData(event->u.obj_alloc.class_id)
                                               : nullptr);
        break;
    case JVMPI_EVENT_OBJECT_FREE:
        if (heapSession != nullptr)
            heapSession->handleObjectFree(static_cast<long long>(reinterpret_cast<intptr_t>(event->u.obj_free.obj_id)));
        if (cpuSession != nullptr)
            cpuSession->handleObjectFree(event->u.obj_free.obj_id);
        break;
    case JVMPI_EVENT_OBJECT_MOVE:
        if (heapSession != nullptr)
            heapSession->handleObjectMove(event);
        if (classSession != nullptr)
            classSession->handleObjectMove(event);
        if (cpuSession != nullptr)
            cpuSession->handleObjectMove(event);
        break;
    case JVMPI_EVENT_HEAP_DUMP:
        if (heapdump != nullptr)
            heapdump->handleHeapDump(event);
        break;
    case JVMPI_EVENT_JVM_INIT_DONE:
        edge->setStartTime(Counter::getUsec());
        updateVmStartTime(edge->getStartTime(), false);
        edge->initCommunication(event->env_id);
        break;
    case JVMPI_EVENT_JVM_SHUT_DOWN:
        handleShutDown();
        break;
    default:
        // Types nobody handles are ignored; the debug log names them.
        MessageUtil::debugOut("event of type %d ignored\n", static_cast<int>(type));
        break;
    }
}

bool PiProfilingSession::isMyMonitor(JVMPI_RawMonitor monitor) const
{
    // Every agent monitor, the snapshot monitor too: contention on them is
    // the agent's own and never recorded.
    return edge->isAgentMonitor(monitor);
}

namespace {

JVMPI_RawMonitor monitorOf(const PiProfiling::Monitors &monitors, int bit)
{
    switch (bit) {
    case IM_DEAD_THREADS:
        return monitors.deadThreads;
    case IM_THREAD:
        return monitors.thread;
    case IM_CLASS:
        return monitors.classes;
    default:
        return monitors.heap;
    }
}

} // namespace

// Monitors stay in use after shut-down has begun: events and a connected
// front end may still reach the data they guard.
void PiProfilingSession::enterMonitor(int bits)
{
    JVMPI_Interface *vm = edge->getInterface();
    if (vm == nullptr)
        return;
    const PiProfiling::Monitors &monitors = edge->getMonitors();
    for (int bit : {IM_DEAD_THREADS, IM_THREAD, IM_CLASS, IM_HEAP})
        if ((bits & bit) != 0 && monitorOf(monitors, bit) != nullptr)
            vm->RawMonitorEnter(monitorOf(monitors, bit));
}

void PiProfilingSession::exitMonitor(int bits, bool)
{
    JVMPI_Interface *vm = edge->getInterface();
    if (vm == nullptr)
        return;
    const PiProfiling::Monitors &monitors = edge->getMonitors();
    for (int bit : {IM_HEAP, IM_CLASS, IM_THREAD, IM_DEAD_THREADS})
        if ((bits & bit) != 0 && monitorOf(monitors, bit) != nullptr)
            vm->RawMonitorExit(monitorOf(monitors, bit));
}

void PiProfilingSession::sleep(int ms)
{
    JVMPI_Interface *vm = edge->getInterface();
    JVMPI_RawMonitor monitor = edge->getMonitors().sleep;
    vm->RawMonitorEnter(monitor);
    if (ms > 0) {
        vm->RawMonitorWait(monitor, ms);
    } else {
        edge->setWakeupRequested(false);
        while (!edge->isWakeupRequested())
            vm->RawMonitorWait(monitor, 200);
    }
    vm->RawMonitorExit(monitor);
}

void PiProfilingSession::listenForFrontend()
{
    if (transport != nullptr)
        transport->listen();
}

void PiProfilingSession::runCommunicator(JNIEnv *)
{
    if (communicator != nullptr) {
        // Served here until command 1; then the connection stays open for the
        // Java communication thread.
        bool connected = transport->connect();
        if (connected)
            communicator->process();
        // Only command 1 hands the open connection over; a front end that
        // asked to end or interrupt the process has its connection closed.
        bool handOver = connected && communicator->isFinished() && !communicator->isEnded() &&
                        !communicator->shouldExitProcess() && !communicator->shouldInterruptProcess();
        if (!handOver) {
            transport->disconnect();
            closed = true;
            vmCommands.connectionEnded(*communicator);
        } else {
            handOverToJavaThread();
        }
    }
    edge->setJavaCommThreadToEnter(true);
}

void PiProfilingSession::javaCommThreadEnter(JNIEnv *env)
{
    noteJavaCommThreadCame();
    while (!edge->isJavaCommThreadToEnter() && !edge->isDying())
        sleep(100);
    if (edge->isDying())
        return;
    if (!parametersApplied)
        initParameters(env);
    startRecordings();
    if (communicator == nullptr)
        return;
    // The connection the native thread handed over, then each front end
    // that connects after it, until one ends the process or the VM ends.
    // Without a native communication thread, or when its front end left
    // before command 1, the next front end connects here.
    std::unique_ptr<Communicator> next(new Communicator(*transport, owners));
    javaCommunicator = next.get();
    if (handedOver)
        next->markConnected();
    else if (!transport->connect())
        return;
    for (;;) {
        Communicator *current = next.get();
        javaCommunicators.push_back(std::move(next));
        javaServing = true;
        setServingFrontend(true);
        current->process();
        transport->disconnect();
        setServingFrontend(false);
        vmCommands.connectionEnded(*current);
        if (edge->isDying() || edge->isShuttingDown())
            break;
        // A front end that went after its commands ends its recording: the
        // next one starts from nothing.
        if (current->hasReceivedCommand()) {
            stopAndResetRecording();
            MessageUtil::message("Disconnected. Waiting for reconnection.");
        }
        next.reset(new Communicator(*transport, owners));
        javaCommunicator = next.get();
        if (!transport->connect())
            break;
    }
}

void PiProfilingSession::setThreadProfiling(bool on)
{
    if (cpuSession == nullptr || options.disableThreadProfiling)
        return;
    bool wasOn = cpuSession->isThreadProfiling();
    cpuSession->setThreadProfiling(on);
    // No event told what the threads did while both were off.
    if (on && !wasOn && !cpuSession->isMonitorRecording())
        LiveSamplerSession::recordStartingStatuses(cpuSession.get());
}

void PiProfilingSession::setMonitorProfiling(bool on)
{
    if (cpuSession == nullptr || options.disableThreadProfiling)
        return;
    bool wasOn = cpuSession->isMonitorRecording();
    cpuSession->switchMonitorRecording(on);
    // No event told what the threads did while both were off; the usage
    // has started afresh first.
    if (on && !wasOn && !cpuSession->isThreadProfiling())
        LiveSamplerSession::recordStartingStatuses(cpuSession.get());
}

void PiProfilingSession::stopAndResetRecording()
{
    setThreadProfiling(false);
    setMonitorProfiling(false);
    vmTelemetry = false;
    setAllocRecord(false, false);
    if (heapViews != nullptr)
        HeapViews::reset(heapViews.get());
    // The VM's method and allocation events stay enabled, as after switching
    // recording off: the next front end's switches need no more.
    if (cpuSession != nullptr) {
        cpuSession->setCpuRecord(false, true);
        cpuSession->reset();
        // The tracer and the method statistics were the front end's too.
        cpuSession->dropTraces();
        cpuSession->dropMethodStatistics();
        // So were its monitor events, read or not, and the monitor usage.
        cpuSession->clearMonitorEntries();
        cpuSession->resetMonitorStats();
        // The statuses sampled for the front end that went are not the next one's.
        cpuSession->markThreadStatusesSent();
    }
    if (samplerSession != nullptr) {
        samplerSession->restart();
        // The telemetry was sampled for the front end that went; the next
        // one's starts when it switches the telemetry on.
        samplerSession->clearTelemetryData();
    }
}

void PiProfilingSession::handleCmdGetState(DataReader *reader, DataWriter *writer)
{
    ProfilingSession::handleCmdGetState(reader, writer);
    if (sessionState == 2)
        MessageUtil::message("Reconnection.");
    setThreadProfiling(true);
    vmTelemetry = true;
}

unsigned PiProfilingSession::getCommunicatorStatus() const
{
    Communicator *serving = javaCommunicator.load();
    if (serving != nullptr)
        return serving->getStatus();
    if (communicator == nullptr || closed)
        return Communicator::STATUS_CLEANED_UP;
    return communicator->getStatus();
}

int PiProfilingSession::getAllocTreeRecordingType()
{
    return config != nullptr ? config->allocTreeRecordingType : ProfilingSession::getAllocTreeRecordingType();
}

int PiProfilingSession::getCallTreeCollectionMethod()
{
    return config != nullptr ? config->instrumentationType : 2;
}

bool PiProfilingSession::isAllUrls()
{
    return config != nullptr && config->allUrls;
}

void PiProfilingSession::handleCmdSetParameters(DataReader *reader, DataWriter *writer)
{
    if (reader->readByte(0) == 1) {
        std::unique_ptr<SessionConfig> received(new SessionConfig());
        SessionConfig::ReadError error = received->read(reader);
        for (const std::string &note : received->getMessages())
            MessageUtil::message("%s", note.c_str());
        if (error.failed()) {
            // The configuration in force stays.
            MessageUtil::message("%s", error.message.c_str());
        } else {
            received->applied = true;
            std::unique_ptr<SessionConfig> previous = std::move(config);
            config = std::move(received);
            // Its settings apply now, whichever thread serves the front end;
            // the recordings it starts with are the Java communication
            // thread's to start when it takes over.
            initParameters(nullptr);
            // What the front end before this one left behind goes: the
            // threads that ended and the monitor events it did not read. The
            // first session after the recorder keeps what the recorder recorded.
            if (cpuSession != nullptr && !(switchedFromRecorder && !sessionReceived)) {
                cpuSession->ignoreEndedThreads();
                cpuSession->clearMonitorEntries();
            }
            sessionReceived = true;
            // Classes that load from now on are rewritten by its filters.
            if (classSession != nullptr)
                classSession->updateConfig(previous.get(), config.get());
        }
    }
    // No class is ever retransformed here: no classes, byte 0, byte 1.
    writer->writeU4(0);
    writer->writeByte(0);
    writer->writeByte(1);
    writer->writeByte(1);
}

void PiProfilingSession::handleCmdGetParameters(DataWriter *writer)
{
    // Before any configuration the defaults are in force.
    SessionConfig defaults;
    const SessionConfig *current = config != nullptr ? config.get() : &defaults;
    std::string problem = current->writeConfigFile(writer);
    if (!problem.empty())
        MessageUtil::message("%s", problem.c_str());
}

void PiProfilingSession::handleCmdGetVMState(DataWriter *writer, JNIEnv *env)
{
    VmStateReply::Switches on;
    on.cpuRecording = cpuSession->isRecording();
    on.allocRecording = isAllocRecording();
    on.monitorProfiling = cpuSession->isMonitorRecording();
    on.methodStatistics = cpuSession->isRecordMethodStatistics();
    on.triggers = JavaControls::triggersEnabled(env);
    on.newCallTracerData = cpuSession->hasNewCallTracerData();
    on.newMethodStatistics = cpuSession->hasNewMethodStatistics();
    on.newThreadDumps = cpuSession->hasNewThreadDumps();
    HeapDumpFile *dump = heapdump != nullptr ? heapdump->getDumpFile() : nullptr;
    on.newHeapDump = dump != nullptr && dump->hasNewHeapdump();
    on.newCpuData = cpuSession->hasNewCpuData();
    on.cpuDataReset = cpuSession->isCpuDataReset();
    on.newAllocData = HeapViews::hasNewAllocData(heapViews.get());
    on.newMonitorData = cpuSession->hasNewMonitorData();
    PiClassProfilingSession *classes = classSession.get();
    if (VmStateReply::write(writer, edge->isWaitingForDisconnect(), on, *classes, config.get(), &vmStartWallClock,
                            [env](DataWriter *out) { JavaProbeCommands::writeProbeRecording(env, out); },
                            [classes](DataWriter *out) { classes->writeNewAutoTuneMethods(out); }))
        wakeup();
}

void PiProfilingSession::wakeup()
{
    JVMPI_Interface *vm = edge->getInterface();
    JVMPI_RawMonitor monitor = edge->getMonitors().sleep;
    // A VM end that waited for the front end cleans up before it goes on.
    // The clean-up runs outside the sleep monitor: it waits for a heap dump
    // that runs, and that dump waits on the sleep monitor between its requests.
    for (;;) {
        if (vm != nullptr)
            vm->RawMonitorEnter(monitor);
        bool cleanUpFirst = edge->isWaitingForDisconnect() && !edge->isDying();
        if (!cleanUpFirst)
            edge->setWakeupRequested(true);
        if (vm != nullptr)
            vm->RawMonitorExit(monitor);
        if (!cleanUpFirst)
            return;
        edge->cleanup();
    }
}

void PiProfilingSession::setServingFrontend(bool serving)
{
    JVMPI_Interface *vm = edge->getInterface();
    vm->RawMonitorEnter(edge->getMonitors().sleep);
    servingFrontend = serving;
    vm->RawMonitorExit(edge->getMonitors().sleep);
}

void PiProfilingSession::noteJavaCommThreadCame()
{
    JVMPI_Interface *vm = edge->getInterface();
    vm->RawMonitorEnter(edge->getMonitors().sleep);
    javaCommThreadCame = true;
    vm->RawMonitorExit(edge->getMonitors().sleep);
}

void PiProfilingSession::handOverToJavaThread()
{
    JVMPI_Interface *vm = edge->getInterface();
    vm->RawMonitorEnter(edge->getMonitors().sleep);
    handedOver = true;
    // The Java thread that waits takes this front end up at its next look
    // (up to 100 ms later): a VM end meanwhile waits for the front end as it
    // would once the thread serves it. Without that thread nobody would
    // serve the connection, and the VM's end does not wait.
    if (javaCommThreadCame)
        servingFrontend = true;
    vm->RawMonitorExit(edge->getMonitors().sleep);
}

void PiProfilingSession::deleteTempFiles()
{
    if (heapdump != nullptr)
        heapdump->deleteTempFile();
    if (config != nullptr)
        config->deleteTempFile();
}

bool PiProfilingSession::initParameters(JNIEnv *)
{
    if (config == nullptr) {
        config.reset(new SessionConfig());
        config->instrumentationType = 2;
    }
    parametersApplied = true;
    int method = config->instrumentationType;
    if (method == 3)
        MessageUtil::message("Using sampling (%d ms)", config->samplingFrequency);
    else
        MessageUtil::message("Using full instrumentation");
    MessageUtil::message(config->timeType == 1 ? "Time measurement: elapsed time" : "Time measurement: estimated cpu time");
    MessageUtil::message(config->disableCPUProfiling ? "CPU profiling disabled" : "CPU profiling enabled");
    CpuProfilingSession::Settings settings = cpuSession->getSettings();
    settings.lineNumbers = config->lineNumbers;
    settings.timeType = config->timeType;
    settings.collectionMethod = method;
    cpuSession->updateSettings(settings);
    heapSession->setChrono(config->chronoHeap);
    vmInterface->setSamplingDepth(options.samplingstack > 0 ? options.samplingstack : 100);
    if (callsFromMethodEvents()) {
        cpuSession->enableCpuEvents(config->showSubclassMethods);
    } else if (!cpuSession->areCpuEventsOff() && !isAllocRecording()) {
        // A session before this one took the calls from the VM's method events.
        cpuSession->disableCpuEvents();
    }
    int interval = config->samplingFrequency > 0 ? config->samplingFrequency : 5;
    if (samplerSession != nullptr) {
        samplerSession->setIntervalMs(interval);
    } else {
        samplerSession.reset(new LiveSamplerSession(cpuSession.get(), interval));
        edge->initSampler();
    }
    // A front end that connects now finds a configured session.
    sessionState = 2;
    return true;
}

void PiProfilingSession::startRecordings()
{
    if (recordingsStarted || config == nullptr)
        return;
    recordingsStarted = true;
    if (config->recordCPUOnStartup)
        cpuSession->setCpuRecord(true, true);
    if (config->recordAllocOnStartup)
        setAllocRecord(true, true);
}

void PiProfilingSession::setAllocRecord(bool on, bool reset)
{
    if (heapSession == nullptr || heapSession->isRecording() == on)
        return;
    // The objects recorded before count no more, in the views or the table.
    if (on && reset) {
        heapSession->resetData();
        if (heapViews != nullptr)
            HeapViews::reset(heapViews.get());
    }
    if (on) {
        JVMPI_Interface *vm = edge->getInterface();
        vm->EnableEvent(JVMPI_EVENT_OBJECT_ALLOC, nullptr);
        vm->EnableEvent(JVMPI_EVENT_OBJECT_FREE, nullptr);
    }
    // The threads' current nodes follow the calls before the first object
    // comes, and until the last: the method events that CPU recording
    // switched off are on meanwhile.
    if (on && cpuSession != nullptr) {
        cpuSession->setAllocCallTreeRecord(true);
        methodEventsForAllocations = callsFromMethodEvents() && cpuSession->areCpuEventsOff();
        if (methodEventsForAllocations)
            cpuSession->enableCpuEvents(config != nullptr && config->showSubclassMethods);
    }
    // Off: the allocation events stay enabled and are not recorded.
    heapSession->setRecording(on);
    HeapViews::setRecording(heapViews.get(), on, heapSession->isChrono());
    if (!on && cpuSession != nullptr) {
        if (methodEventsForAllocations && !cpuSession->isRecording())
            cpuSession->disableCpuEvents();
        methodEventsForAllocations = false;
        cpuSession->setAllocCallTreeRecord(false);
    }
}

bool PiProfilingSession::callsFromMethodEvents()
{
    return getCallTreeCollectionMethod() == 2 && (config == nullptr || !config->disableCPUProfiling);
}

void PiProfilingSession::setCpuRecording(bool on, bool reset)
{
    if (cpuSession == nullptr)
        return;
    bool events = callsFromMethodEvents();
    // Allocation recording keeps the method events for its objects' stacks.
    if (!on && events && !isAllocRecording())
        cpuSession->disableCpuEvents();
    JavaNatives::setCpuRecording(cpuSession.get(), on, reset);
    if (on && events)
        cpuSession->enableCpuEvents(config != nullptr && config->showSubclassMethods);
}

void PiProfilingSession::setVmTelemetryRecording(bool on)
{
    if (on && !vmTelemetry && samplerSession != nullptr)
        samplerSession->clearTelemetryData();
    vmTelemetry = on;
}

bool PiProfilingSession::addJavaSample(long long memory1, long long memory2, const std::vector<int32_t> &custom)
{
    LiveSamplerSession *sampler = samplerSession.get();
    if (!vmTelemetry || sampler == nullptr)
        return vmTelemetry;
    LiveSamplerSession::VmCounts counts;
    if (classSession != nullptr) {
        SessionLock lock(this, IM_CLASS);
        counts.filteredClasses = classSession->getNumFilteredClasses();
        counts.unfilteredClasses = classSession->getNumUnfilteredClasses();
    }
    // Taking the heap counts starts the freed and created counts afresh.
    if (heapViews != nullptr) {
        int arrays = 0, nonArrays = 0, freed = 0, created = 0;
        HeapViews::telemetry(heapViews.get(), &arrays, &nonArrays, &freed, &created);
        counts.liveObjects = nonArrays;
        counts.liveArrays = arrays;
        counts.freedObjects = freed;
        counts.createdObjects = created;
    }
    // The switch is asked again under the lock that a front end's going
    // takes to drop the samples: a tick that began before the telemetry went
    // off leaves no sample behind.
    SessionLock held(this, IM_THREAD);
    if (!vmTelemetry)
        return false;
    sampler->addJavaSample(Counter::getUsec(), counts, memory1, memory2, custom.data(), static_cast<int>(custom.size()));
    return true;
}

void PiProfilingSession::runSampler(JNIEnv *)
{
    LiveSamplerSession *sampler = samplerSession.get();
    while (sampler != nullptr && !sampler->isStopped()) {
        sampler->doThreadStatusSampling(Counter::getUsec(), cpuSession->isThreadProfiling());
        sleep(sampler->getIntervalMs());
    }
}

void PiProfilingSession::handleShutDown()
{
    edge->setShuttingDown(true);
    // The VM does not finish dying while a front end is served: the end of
    // its connection (or a state poll, when the session lets the VM exit)
    // wakes it, and that wake-up cleans up. Decided under the sleep monitor,
    // which the end of a connection takes too, so no wake-up is missed.
    JVMPI_Interface *vm = edge->getInterface();
    JVMPI_RawMonitor monitor = edge->getMonitors().sleep;
    vm->RawMonitorEnter(monitor);
    bool waits = servingFrontend;
    if (waits) {
        edge->setWaitingForDisconnect(true);
        edge->setWakeupRequested(false);
        while (!edge->isWakeupRequested())
            vm->RawMonitorWait(monitor, 200);
    }
    vm->RawMonitorExit(monitor);
    if (!waits)
        edge->cleanup();
    if (samplerSession != nullptr)
        samplerSession->stop();
}
