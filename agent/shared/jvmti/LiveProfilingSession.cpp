#include "LiveProfilingSession.h"

#include "LiveProbeCommands.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <jvmti.h>
#include <vector>

#include "Counter.h"
#include "EventHandler.h"
#include "LiveClassProfilingHelper.h"
#include "CpuProfilingSession.h"
#include "LiveCpuProfilingHelper.h"
#include "LiveHeapProfilingHelper.h"
#include "HeapProfilingSession.h"
#include "JavaProbeCommands.h"
#include "LiveProfiling.h"
#include "HeapDumpFile.h"
#include "LiveHeapdump.h"
#include "LiveSamplerSession.h"
#include "LiveThreadManager.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "MessageUtil.h"
#include "OfflineTransport.h"
#include "SocketTransport.h"
#include "VmStateReply.h"

namespace {

const jint JNI_VERSION_REQUEST = 0x10004;

bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// putenv keeps the pointer: the text must live for the whole process.
char orvaneJvmtiEnv[] = "ORVANE_JVMTI=true";

// How often the held VM looks whether its front end went unnoticed.
const jlong HOLD_STEP_MS = 200;

} // namespace

LiveProfilingSession::LiveProfilingSession(LiveProfiling *edge)
    : edge(edge), port(AgentOptions::DEFAULT_PORT), stack(AgentOptions::DEFAULT_STACK), samplingstack(AgentOptions::DEFAULT_SAMPLING_STACK),
      config(nullptr), attached(false), switching(false), javaTransport(nullptr), vmCommands(this), communicator(nullptr),
      classSession(this), parametersSet(false)
{
}

bool LiveProfilingSession::init(JavaVM *vm, const char *optionText, bool attach, bool isSwitching)
{
    attached = attach;
    switching = isSwitching;
    if (attach)
        edge->setConfigAtStartup(false);
    if (switching) {
        MessageUtil::message("Switching to JVMTI");
    } else {
        config = new SessionConfig();
        MessageUtil::message("Protocol version %d", PROTOCOL_VERSION);
        MessageUtil::message("Using JVMTI");
    }
    edge->initializeInterface(vm);
    checkVm();
    edge->createStartupMonitor();
    MessageUtil::message("%d-bit library", static_cast<int>(sizeof(void *) * 8));

    if (!switching) {
        // The options and the configuration file come before anything the
        // process keeps (the archive on the VM's boot class path, this
        // library's text in its environment): a refused attach leaves the
        // VM as it was, and the VM may unload the library.
        if (!setOptions(optionText))
            return false;
        edge->writeAgentArchive();
    }
    if (attach)
        letProgramCopyEnvironment(vm);
    putenv(orvaneJvmtiEnv);
    if (!switching) {
        LiveCpuProfilingHelper::init(this, stack);
        LiveHeapProfilingHelper::init(this);
        applyCpuSettings();
        std::lock_guard<std::mutex> guard(communicatorLock);
        openTransport(false);
    }

    if (attach) {
        edge->setNowait(true);
        JNIEnv *env = nullptr;
        if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_REQUEST) != JNI_OK || env == nullptr) {
            MessageUtil::message("Could not get JNIEnv");
        } else {
            attachSequence(env);
            // Offline, no front end will send the session: the file's session
            // gives the classes their filters and hooks now.
            if (edge->isOffline() && isConfigRead())
                classSession.updateConfig(nullptr, config, nullptr, edge, env);
        }
    } else if (!EventHandler::enableEvents(*edge, nullptr, false)) {
        edge->endVm(VmEnd::EVENTS_REFUSED);
    }
    MessageUtil::message("Native library initialized");
    return true;
}

void LiveProfilingSession::checkVm()
{
    std::string name = edge->getProperty("java.vm.name");
    if (startsWith(name, "IBM")) {
        edge->setIbmVm(true);
        MessageUtil::message("Thread status info workaround enabled.");
    } else if (startsWith(name, "Oracle JRockit")) {
        edge->setJrockitVm(true);
        MessageUtil::message("JRockit VM detected");
    }
    vmName = name;
    vmVersion = edge->getProperty("java.vm.version");

    jint version = 0;
    edge->getJvmti()->GetVersionNumber(&version);
    int major = (version & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR;
    int minor = (version & JVMTI_VERSION_MASK_MINOR) >> JVMTI_VERSION_SHIFT_MINOR;
    if ((minor != 0 || major > 1) && !startsWith(vmVersion, "1.5")) {
        restrictedJvmti11 = 1;
        edge->setJvmti11(true);
        if (edge->isIbmVm()) {
            MessageUtil::message("Restricted JVMTI version 1.1 detected.");
        } else {
            jvmti11 = 1;
            MessageUtil::message("JVMTI version 1.1 detected.");
        }
    }
}

bool LiveProfilingSession::refuseAttach()
{
    MessageUtil::message("The attach is refused: the program runs on without the agent. Attach again with the options corrected.");
    return false;
}

bool LiveProfilingSession::setOptions(const char *optionText)
{
    options.parse(optionText);
    // Attached, the program runs already: what would end it at start-up
    // refuses the attach instead, and the VM can be attached again.
    if (options.monitor) {
        if (attached) {
            MessageUtil::message("Monitoring Edition no longer supported.");
            return refuseAttach();
        }
        edge->endVm(VmEnd::MONITOR_EDITION);
    }
    if (attached && options.refusedCount > 0)
        return refuseAttach();
    port = options.port;
    stack = options.stack;
    samplingstack = options.samplingstack;
    edge->setNowait(options.nowait);
    edge->setOffline(options.offline);
    edge->setJniInterception(options.jniInterception);
    edge->setThreadProfilingDisabled(options.disableThreadProfiling);
    edge->setThreadProfilingOn(options.threadProfiling());
    edge->setVmTelemetry(options.vmTelemetry());

    switch (options.resolveConfiguration(jvmti11 != 0, attached)) {
    case AgentOptions::CONFIG_MISSING:
        if (attached)
            return refuseAttach();
        edge->endVm(VmEnd::CONFIG_UNREADABLE);
    case AgentOptions::CONFIG_NONE:
        if (options.offline || options.nowait)
            edge->setConfigAtStartup(false);
        return true;
    case AgentOptions::CONFIG_FROM_FILE:
        break;
    }
    SessionConfig::ReadError error = config->readFromFile(options.configPath, options.id);
    for (const std::string &note : config->getMessages())
        MessageUtil::message("%s", note.c_str());
    if (error.failed()) {
        MessageUtil::message("%s", error.message.c_str());
        if (attached)
            return refuseAttach();
        edge->endVm(VmEnd::CONFIG_UNREADABLE);
    }
    edge->setScriptDirName(options.scriptDirName());
    // Attached, the file's session gives the classes their filters and hooks
    // only when a front end sends the session (offline: right after the
    // attach); until then an instrumenting session records no call.
    if (attached && options.offline)
        MessageUtil::message("The session's filters and instrumentation apply at once.");
    else if (attached)
        MessageUtil::message("The session's filters and instrumentation apply once a front end sends the session.");
    return true;
}

void LiveProfilingSession::attachSequence(JNIEnv *env)
{
    EventHandler::init(*edge, env, switching);
    if (switching)
        edge->useRawMonitors();
    edge->lookupJavaClasses(env);
    startAttachManager(env);

    enterMonitor(IM_CLASS | IM_THREAD);
    SuspendedThreads suspended;
    suspendOtherThreads(env, &suspended);
    if (!EventHandler::enableEvents(*edge, env, true)) {
        edge->endVm(VmEnd::EVENTS_REFUSED);
    }
    // The classes loaded before the agent came were never prepared under its eyes.
    edge->getClassHelper()->tagUntaggedClasses(this, env);
    takeSuspendedStates(env, &suspended);
    resumeThreads(env, &suspended);
    exitMonitor(IM_CLASS | IM_THREAD, false);
    // The base classes the VM loaded before the agent get their changes now,
    // with the other threads running again: retransformation waits for them.
    edge->getClassHelper()->initAttach(env);
}

void LiveProfilingSession::letProgramCopyEnvironment(JavaVM *vm)
{
    // Java copies the process's environment once, at the program's first
    // System.getenv, counting the variables first and copying them then: a
    // variable added between the two passes ends the copy in an exception,
    // and with it that System.getenv and every later one of the program. A
    // program that runs already may be copying right now. Its copy is made
    // here (or awaited, when its own is under way) before the variable goes
    // in; the processes it starts still get the variable.
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_REQUEST) != JNI_OK || env == nullptr)
        return;
    jclass system = env->FindClass("java/lang/System");
    jmethodID getenv = system != nullptr ? env->GetStaticMethodID(system, "getenv", "()Ljava/util/Map;") : nullptr;
    jobject copy = getenv != nullptr ? env->CallStaticObjectMethod(system, getenv) : nullptr;
    if (env->ExceptionCheck())
        env->ExceptionClear();
    if (copy != nullptr)
        env->DeleteLocalRef(copy);
    if (system != nullptr)
        env->DeleteLocalRef(system);
}

void LiveProfilingSession::startAttachManager(JNIEnv *env)
{
    // The VM finds this library's natives only once the attach has returned;
    // the communication thread that AttachManager starts needs its own now.
    JNINativeMethod enter = {const_cast<char *>("enterCommunication"), const_cast<char *>("(Ljava/lang/Object;I)V"),
                             reinterpret_cast<void *>(&Java_com_orvane_agent_Agent_enterCommunication)};
    if (env->RegisterNatives(edge->getAgentClass(), &enter, 1) != 0) {
        env->ExceptionClear();
        MessageUtil::message("could not bind the communication thread's entry");
    }
    jclass attachManager = env->FindClass("com/orvane/agent/AttachManager");
    if (attachManager == nullptr)
        env->ExceptionClear();
    edge->requireFound(attachManager, "com/orvane/agent/AttachManager");
    jmethodID attachInit = env->GetStaticMethodID(attachManager, "init", "(Ljava/lang/String;)V");
    if (attachInit == nullptr)
        env->ExceptionClear();
    edge->requireFound(attachInit, "AttachManager.init(String)");
    jstring location = options.libraryLocation.empty() ? nullptr : env->NewStringUTF(options.libraryLocation.c_str());
    env->CallStaticVoidMethod(attachManager, attachInit, location);
    if (env->ExceptionCheck())
        env->ExceptionClear();
}

void LiveProfilingSession::suspendOtherThreads(JNIEnv *env, SuspendedThreads *out)
{
    jvmtiEnv *jvmti = edge->getJvmti();
    jvmtiCapabilities suspend;
    memset(&suspend, 0, sizeof suspend);
    suspend.can_suspend = 1;
    jvmtiError error = jvmti->AddCapabilities(&suspend);
    if (error != JVMTI_ERROR_NONE) {
        MessageUtil::message("ERROR: Could not get suspend capability (%d).", static_cast<int>(error));
        MessageUtil::message("Probably you are connecting to a process being debugged.");
        MessageUtil::message("Some initial information might be incorrect.");
    }
    jthread current = nullptr;
    jvmti->GetCurrentThread(&current);
    if (jvmti->GetAllThreads(&out->count, &out->all) != JVMTI_ERROR_NONE) {
        MessageUtil::message("Could not get all threads");
        out->count = 0;
    }
    // The threads that run already are registered as if they started now;
    // only the profiled ones are held while the events go in.
    for (jint i = 0; i < out->count; i++) {
        LiveThreadManager *manager = LiveCpuProfilingHelper::attachRegisterThread(env, out->all[i]);
        bool ignored = manager == nullptr || manager->getIgnored();
        if (!ignored && (current == nullptr || !env->IsSameObject(out->all[i], current))) {
            out->threads.push_back(out->all[i]);
            out->managers.push_back(manager);
        }
    }
    out->results.resize(out->threads.size());
    if (error != JVMTI_ERROR_NONE || out->threads.empty()) {
        out->threads.clear();
        out->managers.clear();
        return;
    }
    jvmtiError e = jvmti->SuspendThreadList(static_cast<jint>(out->threads.size()), out->threads.data(), out->results.data());
    if (e != JVMTI_ERROR_NONE) {
        MessageUtil::message("Could not suspend threads (%d).", static_cast<int>(e));
        out->threads.clear();
        out->managers.clear();
    }
}

void LiveProfilingSession::takeSuspendedStates(JNIEnv *env, SuspendedThreads *suspended)
{
    jvmtiEnv *jvmti = edge->getJvmti();
    long long now = Counter::getUsec();
    for (size_t i = 0; i < suspended->threads.size(); i++) {
        if (suspended->results[i] != JVMTI_ERROR_NONE)
            continue;
        LiveThreadManager *manager = suspended->managers[i];
        jint state = 0;
        unsigned char status = 0;
        if (jvmti->GetThreadState(suspended->threads[i], &state) == JVMTI_ERROR_NONE)
            status = LiveSamplerSession::statusOf(state);
        if (status != 0)
            manager->setThreadStatus(status, now, false, false);
        // A net I/O call in progress began before its method had hooks: none
        // sees it end, so its state is read from the stack until it has.
        int calls = LiveCpuProfilingHelper::countNetIoFrames(env, suspended->threads[i]);
        if (calls > 0)
            manager->setNetIOFromStack(calls, now, true);
    }
}

void LiveProfilingSession::resumeThreads(JNIEnv *env, SuspendedThreads *suspended)
{
    jvmtiEnv *jvmti = edge->getJvmti();
    std::vector<jthread> toResume;
    for (size_t i = 0; i < suspended->threads.size(); i++) {
        if (suspended->results[i] == JVMTI_ERROR_NONE)
            toResume.push_back(suspended->threads[i]);
    }
    if (!toResume.empty() &&
        jvmti->ResumeThreadList(static_cast<jint>(toResume.size()), toResume.data(), suspended->results.data()) != JVMTI_ERROR_NONE)
        MessageUtil::message("Could not resume threads.");
    if (suspended->all == nullptr)
        return;
    for (jint i = 0; i < suspended->count; i++)
        env->DeleteLocalRef(suspended->all[i]);
    jvmti->Deallocate(reinterpret_cast<unsigned char *>(suspended->all));
}

void LiveProfilingSession::enterMonitor(int bits)
{
    edge->enterDataLocks(bits);
}

void LiveProfilingSession::exitMonitor(int bits, bool)
{
    edge->exitDataLocks(bits);
}

bool LiveProfilingSession::tryEnterMonitor(int bits)
{
    return edge->tryEnterDataLocks(bits);
}

int LiveProfilingSession::getAllocTreeRecordingType()
{
    return config->allocTreeRecordingType;
}

long long LiveProfilingSession::getVmIdentifier()
{
    JNIEnv *env = edge->getJNIEnv();
    if (env == nullptr)
        return 0;
    return edge->getVmIdentifier(env);
}

bool LiveProfilingSession::isAllUrls()
{
    return config->allUrls;
}

int LiveProfilingSession::getCallTreeCollectionMethod()
{
    return config->instrumentationType == 2 ? 1 : config->instrumentationType;
}

int LiveProfilingSession::getExceptionalCap()
{
    return config->exceptionalCap < 3 ? 3 : config->exceptionalCap;
}

int LiveProfilingSession::getExceptionalTimeType()
{
    return config->exceptionalTimeType;
}

bool LiveProfilingSession::isAllocRecording()
{
    HeapProfilingSession *heap = LiveHeapProfilingHelper::getSession();
    return heap != nullptr && heap->isRecording();
}

bool LiveProfilingSession::isRecordingArrayAllocs()
{
    return !options.noArrayAllocs && !attached;
}

void LiveProfilingSession::sleep(int ms)
{
    jvmtiEnv *jvmti = edge->getJvmti();
    if (jvmti == nullptr) {
        sleepWithoutJvmti(ms);
        return;
    }
    jrawMonitorID m = sleepMonitor();
    jvmti->RawMonitorEnter(m);
    jvmti->RawMonitorWait(m, ms);
    jvmti->RawMonitorExit(m);
}

jrawMonitorID LiveProfilingSession::sleepMonitor() const
{
    return edge->getSleepMonitor() != nullptr ? edge->getSleepMonitor() : edge->getStartupMonitor();
}

bool LiveProfilingSession::holdVmForFrontend()
{
    jvmtiEnv *jvmti = edge->getJvmti();
    if (jvmti == nullptr || getCommunicatorStatus() != Communicator::STATUS_CONNECTED)
        return false;
    jrawMonitorID m = sleepMonitor();
    jvmti->RawMonitorEnter(m);
    edge->setWakeupRequested(false);
    edge->setWaitingForDisconnect(true);
    // wakeup() notifies at once. The steps see to a front end that went
    // between the look above and the flag: its wakeup() came too early.
    while (!edge->isWakeupRequested() && getCommunicatorStatus() == Communicator::STATUS_CONNECTED)
        jvmti->RawMonitorWait(m, HOLD_STEP_MS);
    bool woken = edge->isWakeupRequested();
    jvmti->RawMonitorExit(m);
    return woken;
}

void LiveProfilingSession::wakeup()
{
    if (edge->isWaitingForDisconnect())
        edge->cleanup();
    jvmtiEnv *jvmti = edge->getJvmti();
    if (jvmti == nullptr) {
        edge->setWakeupRequested(true);
        return;
    }
    jrawMonitorID m = sleepMonitor();
    jvmti->RawMonitorEnter(m);
    edge->setWakeupRequested(true);
    jvmti->RawMonitorNotifyAll(m);
    jvmti->RawMonitorExit(m);
}

bool LiveProfilingSession::initParameters(JNIEnv *env)
{
    if (HeapProfilingSession *heap = edge->getHeapSession())
        heap->setChrono(config->chronoHeap);
    int method = config->instrumentationType;
    if (method == 1) {
        MessageUtil::message("Using dynamic instrumentation");
        config->showSubclassMethods = false;
    } else if (method == 3) {
        MessageUtil::message("Using sampling (%d ms)", config->samplingFrequency);
        config->showSubclassMethods = false;
        // A sample counts as running time only while the thread runs: its
        // state must be known from the first sample on, also when no front
        // end has connected yet (nowait).
        edge->setThreadProfiling(true, env);
    } else {
        MessageUtil::message("Using full instrumentation");
        if (config->showSubclassMethods)
            MessageUtil::message("Recording concrete subclasses");
    }
    MessageUtil::message(config->timeType == 1 ? "Time measurement: elapsed time" : "Time measurement: estimated cpu time");
    MessageUtil::message(config->disableCPUProfiling ? "CPU profiling disabled" : "CPU profiling enabled");
    applyCpuSettings();
    int samplingInterval = config->samplingFrequency > 0 ? config->samplingFrequency : 5;
    // A sampler already running takes a later session's interval.
    if (LiveSamplerSession *sampler = edge->getSampler())
        sampler->setIntervalMs(samplingInterval);
    LiveCpuProfilingHelper::startSampler(samplingInterval);
    if (config->sessionRead)
        sessionState = 2;
    return true;
}

void LiveProfilingSession::applyCpuSettings()
{
    CpuProfilingSession *cpu = edge->getCpuSession();
    if (cpu == nullptr)
        return;
    CpuProfilingSession::Settings settings = cpu->getSettings();
    settings.lineNumbers = config->lineNumbers;
    settings.timeType = config->timeType;
    settings.collectionMethod = getCallTreeCollectionMethod();
    settings.exceptionalCap = getExceptionalCap();
    settings.exceptionalTimeType = getExceptionalTimeType();
    settings.recordAgentClasses = options.sampleAgentClasses;
    cpu->updateSettings(settings);
}

unsigned LiveProfilingSession::getCommunicatorStatus()
{
    std::lock_guard<std::mutex> guard(communicatorLock);
    return communicator != nullptr ? communicator->getStatus() : Communicator::STATUS_CLEANED_UP;
}

void LiveProfilingSession::stopWaitingForFrontend()
{
    std::lock_guard<std::mutex> guard(communicatorLock);
    if (transport != nullptr)
        transport->interrupt();
}

void LiveProfilingSession::listenForFrontend()
{
    std::lock_guard<std::mutex> guard(communicatorLock);
    if (transport != nullptr)
        transport->listen();
}

void LiveProfilingSession::openTransport(bool offline)
{
    delete communicator;
    communicator = nullptr;
    javaTransport = nullptr;
    owners = CommandOwners{this, nullptr, nullptr};
    if (offline) {
        javaTransport = new OfflineTransport();
        transport.reset(javaTransport);
    } else if (port == 0) {
        javaTransport = new JavaThreadTransport();
        transport.reset(javaTransport);
    } else {
        transport.reset(new SocketTransport(port, options.address, LiveVmCommands::onListenFailure));
    }
    if (!offline) {
        owners = CommandOwners{this, LiveCpuProfilingHelper::getSession(), &vmCommands};
        owners.heap = LiveHeapProfilingHelper::getSession();
    }
    communicator = new Communicator(*transport, owners);
}

void LiveProfilingSession::bindServingThread(JNIEnv *env, jobject javaCommunicator)
{
    vmCommands.bindThread(env);
    if (javaTransport != nullptr)
        javaTransport->bind(env, javaCommunicator);
}

void LiveProfilingSession::runCommunicator(JNIEnv *env, jobject javaCommunicator)
{
    for (;;) {
        Communicator *current;
        Transport *currentTransport;
        {
            std::lock_guard<std::mutex> guard(communicatorLock);
            current = communicator;
            currentTransport = transport.get();
            bindServingThread(env, javaCommunicator);
        }
        current->run();
        // A process that ends with the connection keeps its recording to the
        // end: nothing would read it after a reset.
        if (current->shouldExitProcess() || current->shouldInterruptProcess() || !currentTransport->canReconnect() ||
            edge->isWaitingForDisconnect())
            return;
        if (current->hasReceivedCommand()) {
            stopAndResetRecording(env);
            MessageUtil::message("Disconnected. Waiting for reconnection.");
        }
        std::lock_guard<std::mutex> guard(communicatorLock);
        communicator = new Communicator(*transport, owners);
        delete current;
    }
}

void LiveProfilingSession::stopAndResetRecording(JNIEnv *env)
{
    edge->setThreadProfiling(false, env);
    edge->setMonitorProfiling(false, env);
    edge->setVmTelemetry(false);
    LiveHeapProfilingHelper::setAllocRecord(false, false, env);
    if (HeapProfilingSession *heap = LiveHeapProfilingHelper::getSession())
        heap->resetData();
    if (CpuProfilingSession *cpu = edge->getCpuSession()) {
        cpu->setCpuRecord(false, true);
        cpu->reset();
        // The tracer and the method statistics were the front end's too.
        cpu->dropTraces();
        cpu->dropMethodStatistics();
        // So were its monitor events, read or not, and the monitor usage.
        cpu->clearMonitorEntries();
        cpu->resetMonitorStats();
        // The statuses sampled for the front end that went are not the next one's.
        cpu->markThreadStatusesSent();
    }
    if (LiveSamplerSession *sampler = LiveCpuProfilingHelper::getSampler()) {
        sampler->restart();
        // The telemetry was sampled for the front end that went; the next
        // one's starts when it switches the telemetry on.
        sampler->clearTelemetryData();
    }
    // The objects of the last heap dump were tagged for this front end's inspection.
    edge->getHeapdump()->releaseObjectTags(this, env);
}

void LiveProfilingSession::handleCmdGetState(DataReader *reader, DataWriter *writer)
{
    ProfilingSession::handleCmdGetState(reader, writer);
    if (sessionState == 2)
        MessageUtil::message("Reconnection.");
    // With the monitor events, which a front end that went switched off.
    edge->setThreadProfiling(true, nullptr);
    edge->setVmTelemetry(true);
}

namespace {

// A script name from the network names a file directly in the script
// directory: no directories, no way out of it.
bool isPlainFileName(const char *name)
{
    return name[0] != '\0' && strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}

} // namespace

void LiveProfilingSession::receiveScripts(DataReader *reader)
{
    uint32_t count = reader->readU4(0);
    if (count == 0 || reader->getError())
        return;
    if (edge->getScriptDirName().empty())
        edge->initTempDir();
    const std::string dir = edge->getScriptDirName();
    for (uint32_t i = 0; i < count && !reader->getError(); i++) {
        char *name = reader->readString(nullptr);
        uint32_t size = reader->readU4(0);
        if (name == nullptr)
            return;
        FILE *file = nullptr;
        if (!isPlainFileName(name)) {
            MessageUtil::message("Refusing script file name %s.", name);
        } else {
            std::string path = dir + "/" + name;
            file = fopen(path.c_str(), "wb");
        }
        delete[] name;
        char block[8192];
        for (uint32_t done = 0; done < size && !reader->getError();) {
            int want = static_cast<int>(std::min<uint32_t>(sizeof block, size - done));
            int got = reader->readFully(block, want);
            if (got <= 0)
                break;
            if (file != nullptr)
                fwrite(block, 1, static_cast<size_t>(got), file);
            done += static_cast<uint32_t>(got);
        }
        if (file != nullptr)
            fclose(file);
    }
}

void LiveProfilingSession::handleCmdSetParameters(DataWriter *writer, DataReader *reader, JNIEnv *env)
{
    SessionConfig *old = nullptr;
    int flag = reader->readByte(-1);
    if (flag < 0)
        MessageUtil::message("ERROR: Command 1 without its configuration flag; no configuration is applied.");
    else if (flag > 1)
        MessageUtil::message("ERROR: Command 1 with configuration flag %d (0 or 1 expected); no configuration is applied.", flag);
    bool configFollows = flag == 1;
    if (configFollows) {
        old = config;
        SessionConfig *received = new SessionConfig();
        SessionConfig::ReadError error = received->read(reader);
        for (const std::string &note : received->getMessages())
            MessageUtil::message("%s", note.c_str());
        if (error.failed()) {
            MessageUtil::message("%s", error.message.c_str());
            if (error.showDocument) {
                const char *xml = nullptr;
                const char *path = nullptr;
                int id = 0;
                received->sessionRead = received->applied = true;
                received->getXmlConfig(&xml, &path, &id);
                const std::string rule = "---------------------------------\n";
                MessageUtil::text(rule + (xml != nullptr ? xml : "") + "\n" + rule);
            }
            edge->endVm(VmEnd::CONFIG_UNREADABLE);
        }
        config = received;
        receiveScripts(reader);
        config->applied = true;
        initParameters(env);
        // What the front end before this one left behind goes: the threads
        // that ended and the monitor events it did not read. The first
        // session after the recorder keeps what the recorder recorded.
        CpuProfilingSession *cpu = edge->getCpuSession();
        if (cpu != nullptr && !(switching && !parametersSet)) {
            cpu->ignoreEndedThreads();
            cpu->clearMonitorEntries();
        }
        bool withOld = edge->isNowait() || parametersSet;
        classSession.updateConfig(withOld ? old : nullptr, config, writer, edge, env);
        LiveProbeCommands::configurationApplied(env);
    } else {
        writer->writeU4(0);
        writer->writeByte(0);
        writer->writeByte(1);
    }
    parametersSet = true;
    applyStartupSwitches(env, old);
    if (old != nullptr) {
        old->deleteTempFile();
        delete old;
    }
    writer->writeByte(1);
}

void LiveProfilingSession::applyStartupSwitches(JNIEnv *env, const SessionConfig *previous)
{
    CpuProfilingSession *cpu = edge->getCpuSession();
    if (config->recordAllocOnStartup)
        LiveHeapProfilingHelper::setAllocRecord(true, true, env);
    if (config->recordCPUOnStartup && cpu != nullptr) {
        cpu->setCpuRecord(true, true);
        cpu->reset();
    }
    if (!config->enableTriggersOnStartup)
        edge->enableTriggers(env, false);
    else if (edge->isNowait() && previous != nullptr && previous->sessionRead)
        edge->enableTriggers(env, true);
}

void LiveProfilingSession::handleCmdGetParameters(DataWriter *writer)
{
    std::string problem = config->writeConfigFile(writer);
    if (!problem.empty())
        MessageUtil::message("%s", problem.c_str());
}

void LiveProfilingSession::deleteTempFiles()
{
    if (HeapDumpFile *dump = edge->getHeapdump()->getDumpFile())
        dump->deleteTempFile();
    if (config != nullptr)
        config->deleteTempFile();
}

void LiveProfilingSession::javaCommThreadEnter(JNIEnv *env, jobject javaCommunicator, int javaPort)
{
    if (edge->isOffline() && javaPort < 1)
        return;
    // Unless offline or not waiting, the native communication thread serves
    // the front end; the recorder without JVMTI has none.
    if (!edge->isOffline() && !edge->isNowait() && edge->getJvmti() != nullptr)
        return;
    jobject communicatorObject = javaCommunicator != nullptr ? env->NewGlobalRef(javaCommunicator) : nullptr;
    if (edge->isOffline()) {
        std::lock_guard<std::mutex> guard(communicatorLock);
        port = javaPort;
        openTransport(true);
    }
    runCommunicator(env, communicatorObject);
    {
        // This thread's environment is no longer valid once it returns to Java.
        std::lock_guard<std::mutex> guard(communicatorLock);
        bindServingThread(nullptr, nullptr);
    }
    if (communicatorObject != nullptr)
        env->DeleteGlobalRef(communicatorObject);
}

void LiveProfilingSession::handleCmdGetVMState(DataWriter *writer, JNIEnv *env)
{
    CpuProfilingSession *cpu = edge->getCpuSession();
    HeapProfilingSession *heap = LiveHeapProfilingHelper::getSession();
    HeapDumpFile *dump = edge->getHeapdump()->getDumpFile();
    VmStateReply::Switches on;
    on.cpuRecording = cpu != nullptr && cpu->isRecording();
    on.allocRecording = isAllocRecording();
    on.monitorProfiling = edge->isMonitorProfiling();
    on.methodStatistics = cpu != nullptr && cpu->isRecordMethodStatistics();
    on.triggers = env != nullptr && edge->triggersEnabled(env);
    on.newCallTracerData = cpu != nullptr && cpu->hasNewCallTracerData();
    on.newMethodStatistics = cpu != nullptr && cpu->hasNewMethodStatistics();
    on.newThreadDumps = cpu != nullptr && cpu->hasNewThreadDumps();
    on.newHeapDump = dump != nullptr && dump->hasNewHeapdump();
    on.newCpuData = cpu != nullptr && cpu->hasNewCpuData();
    on.cpuDataReset = cpu != nullptr && cpu->isCpuDataReset();
    on.newAllocData = heap != nullptr && heap->hasNewAllocData();
    on.newMonitorData = cpu != nullptr && cpu->hasNewMonitorData();
    if (VmStateReply::write(writer, edge->isWaitingForDisconnect(), on, classSession, config, &vmStartWallClock,
                            [env](DataWriter *out) { JavaProbeCommands::writeProbeRecording(env, out); },
                            [this](DataWriter *out) { edge->getClassHelper()->writeNewAutoTuneMethods(out); }))
        wakeup();
}

SamplerSession *LiveProfilingSession::getSamplerSession()
{
    return LiveCpuProfilingHelper::getSampler();
}
