/*
 * Sets up the agent's JVMTI side and answers the VM's start and end. enableEvents asks for
 * capabilities, then native-method prefixing, retransformation and virtual-thread switch events
 * when granted. It then installs the callbacks and enables the events while the session's IM_CLASS
 * monitor is held. At launch, ovVMInit runs init (data monitors, Java version, JNI interception,
 * start time, communication), then looks up Java classes and starts the Java side. ovVMDeath
 * cleans up unless the session holds the VM for the front end, and stops the sampler either way.
 * All shared state lives in the LiveProfiling singleton.
 */
#include "EventHandler.h"

#include <cstring>
#include <string>

#include "Counter.h"
#include "LiveClassProfilingHelper.h"
#include "LiveCpuProfilingHelper.h"
#include "LiveHeapProfilingHelper.h"
#include "LiveProfiling.h"
#include "LiveProfilingSession.h"
#include "MessageUtil.h"

namespace {

// Given to SetNativeMethodPrefix, and only when native instrumentation is enabled and the
// capability is granted.
const char *const NATIVE_METHOD_PREFIX = "__orvane_nmp_";
const char *const STARS = "*******************************************************************";

bool startsWith(const std::string &text, const char *prefix)
{
    // compare looks at the first strlen(prefix) characters, or fewer if text is shorter, so a text
    // shorter than the prefix never matches; "1.5.0-b64" matches "1.5.0-".
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// A system property as the Java side sees it (System.getProperty): the VM's
// own property list lacks those that the class library sets, java.version
// among them. Empty when unset or when the call fails (its exception is
// cleared).
std::string javaProperty(JNIEnv *env, const char *name)
{
    // Without a JNIEnv there is no way to ask the Java side, so the caller gets an empty string.
    if (env == nullptr)
        return std::string();
    std::string value;
    jclass system = env->FindClass("java/lang/System");
    jmethodID get = system != nullptr ? env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;") : nullptr;
    jstring key = get != nullptr ? env->NewStringUTF(name) : nullptr;
    jstring text = key != nullptr ? static_cast<jstring>(env->CallStaticObjectMethod(system, get, key)) : nullptr;
    // One check covers the whole chain: a failing step leaves every later handle null, and any
    // exception it raised is cleared here.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        text = nullptr;
    }
    if (text != nullptr) {
        const char *chars = env->GetStringUTFChars(text, nullptr);
        if (chars != nullptr) {
            value = chars;
            env->ReleaseStringUTFChars(text, chars);
        }
        env->DeleteLocalRef(text);
    }
    if (key != nullptr)
        env->DeleteLocalRef(key);
    if (system != nullptr)
        env->DeleteLocalRef(system);
    return value;
}

// Asks for one capability alone, so its refusal costs none of the others; true only when the VM
// grants it.
bool addCapability(jvmtiEnv *jvmti, void (*set)(jvmtiCapabilities &))
{
    jvmtiCapabilities caps;
    memset(&caps, 0, sizeof caps);
    set(caps);
    return jvmti->AddCapabilities(&caps) == JVMTI_ERROR_NONE;
}

// The VM's virtual threads (Java 21 on), with capabilities, events and
// callbacks that headers of older JDKs do not name: the capability's bit, the
// end event's number and the callbacks' places follow the JVMTI of Java 21.
const int VIRTUAL_THREAD_CAPABILITY_BIT = 44; // after can_generate_early_class_hook_events
const int EVENT_VIRTUAL_THREAD_END = 88;

// The size passed to SetEventCallbacks decides whether the VM reads the two trailing fields;
// virtualThreadStart stays null after the memset.
struct CallbacksWithVirtualThreads {
    jvmtiEventCallbacks base;
    void *virtualThreadStart;
    jvmtiEventThreadEnd virtualThreadEnd;
};

// Asks for the VM's virtual threads, so that each gets its own recording:
// its hooks find it through its own local storage, found again whenever it
// mounts on a carrier or leaves one. False on a VM without them.
bool addVirtualThreadSupport(jvmtiEnv *jvmti)
{
    jvmtiCapabilities potential;
    memset(&potential, 0, sizeof potential);
    if (jvmti->GetPotentialCapabilities(&potential) != JVMTI_ERROR_NONE)
        return false;
    const int bit = VIRTUAL_THREAD_CAPABILITY_BIT;
    // The bit is found as byte bit / 8 and bit bit % 8: for 44 that is byte 5, mask 0x10.
    const unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
    if ((reinterpret_cast<unsigned char *>(&potential)[bit / 8] & mask) == 0)
        return false;
    jvmtiCapabilities want;
    memset(&want, 0, sizeof want);
    reinterpret_cast<unsigned char *>(&want)[bit / 8] = mask;
    if (jvmti->AddCapabilities(&want) != JVMTI_ERROR_NONE)
        return false;
    jvmtiExtensionEventInfo *events = nullptr;
    jint count = 0;
    if (jvmti->GetExtensionEvents(&count, &events) != JVMTI_ERROR_NONE)
        return false;
    // Counts the mount and unmount events that were both hooked and enabled; support needs both,
    // so the count must reach 2.
    int switches = 0;
    for (jint i = 0; i < count; i++) {
        std::string id = events[i].id != nullptr ? events[i].id : "";
        if ((id == "com.sun.hotspot.events.VirtualThreadMount" || id == "com.sun.hotspot.events.VirtualThreadUnmount") &&
            jvmti->SetExtensionEventCallback(events[i].extension_event_index,
                                             reinterpret_cast<jvmtiExtensionEvent>(LiveCpuProfilingHelper::ovVirtualThreadSwitch)) ==
                JVMTI_ERROR_NONE &&
            jvmti->SetEventNotificationMode(JVMTI_ENABLE, static_cast<jvmtiEvent>(events[i].extension_event_index), nullptr) ==
                JVMTI_ERROR_NONE)
            switches++;
    }
    // The list and every string and parameter array in it are VM-allocated and freed one by one
    // whether or not support was found.
    for (jint i = 0; i < count; i++) {
        for (jint p = 0; p < events[i].param_count; p++)
            jvmti->Deallocate(reinterpret_cast<unsigned char *>(events[i].params[p].name));
        jvmti->Deallocate(reinterpret_cast<unsigned char *>(events[i].params));
        jvmti->Deallocate(reinterpret_cast<unsigned char *>(events[i].id));
        jvmti->Deallocate(reinterpret_cast<unsigned char *>(events[i].short_description));
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char *>(events));
    if (switches == 2)
        return true;
    // The capability is handed back when either switch event could not be set up.
    jvmti->RelinquishCapabilities(&want);
    MessageUtil::message("Virtual threads are recorded with their carriers: the VM does not say when they mount.");
    return false;
}

} // namespace

void EventHandler::init(LiveProfiling &edge, JNIEnv *env, bool switching)
{
    edge.createDataMonitors();
    // The front end and snapshots name the Java version, not the VM's build.
    std::string javaVersion = javaProperty(env, "java.version");
    if (!javaVersion.empty() && edge.getSession() != nullptr)
        edge.getSession()->setVmVersion(javaVersion);
    // On 1.5.0, 1.5.0_01 and 1.5.0_02 builds, interception stays as the options left it; on every
    // other VM it is switched on.
    std::string vmVersion = edge.getProperty("java.vm.version");
    if (startsWith(vmVersion, "1.5.0_01-") || startsWith(vmVersion, "1.5.0_02-") || startsWith(vmVersion, "1.5.0-")) {
        if (!edge.isJniInterception())
            MessageUtil::message("JNI allocation interception disabled. Fixed in JDK 1.5.0_03.");
    } else {
        edge.setJniInterception(true);
    }
    if (edge.isJniInterception())
        LiveHeapProfilingHelper::initJniInterception(edge.getJvmti());
    // The start time is taken after interception is ready, so recorded times count from here.
    edge.setStartTime(Counter::getUsec());
    // A switching call keeps the existing communication and does not start it again.
    if (!switching)
        edge.initCommunication(env);
}

bool EventHandler::enableEvents(LiveProfiling &edge, JNIEnv *, bool attach)
{
    jvmtiEnv *jvmti = edge.getJvmti();
    jvmtiCapabilities caps;
    memset(&caps, 0, sizeof caps);
    // Starts from the capabilities already held, so the request below adds to them.
    jvmti->GetCapabilities(&caps);
    caps.can_tag_objects = 1;
    caps.can_get_monitor_info = 1;
    caps.can_get_line_numbers = 1;
    caps.can_generate_monitor_events = 1;
    caps.can_generate_vm_object_alloc_events = 1;
    caps.can_generate_native_method_bind_events = 1;
    caps.can_generate_object_free_events = 1;
    caps.can_get_current_thread_cpu_time = 1;
    caps.can_get_thread_cpu_time = 1;
    // Attach asks for bytecodes and constant pools; launch asks for the current contended monitor
    // instead.
    if (attach) {
        caps.can_get_bytecodes = 1;
        caps.can_get_constant_pool = 1;
    } else {
        caps.can_get_current_contended_monitor = 1;
    }
    // AddCapabilities grants all or none. A refusal is only reported, and setup goes on without
    // these capabilities.
    jvmtiError error = jvmti->AddCapabilities(&caps);
    if (error != JVMTI_ERROR_NONE) {
        MessageUtil::message("%s", STARS);
        MessageUtil::message("ERROR: Could not get all profiling capabilities. (code: %d)", static_cast<int>(error));
        MessageUtil::message("Some profiling functionality won't work correctly.");
        MessageUtil::message("Please remove the gc vm options (-Xincgc, -XX:+UseConcMarkSweepGC).");
        MessageUtil::message("%s", STARS);
    }
    // Results ignored: each of these two is optional.
    addCapability(jvmti, [](jvmtiCapabilities &c) { c.can_generate_all_class_hook_events = 1; });
    // Without it the hooks' objects are tagged as they are recorded.
    addCapability(jvmti, [](jvmtiCapabilities &c) { c.can_generate_garbage_collection_events = 1; });

    bool replaceNativeMethods = false;
    // Native prefixing and retransformation need JVMTI 1.1. Prefixing also needs the option left
    // on, the capability granted and the prefix accepted. Retransformation is not asked of IBM
    // VMs, and "any class" is tried only after plain retransformation is granted.
    if (edge.isJvmti11()) {
        if (!edge.getSession()->getOptions().disableNativeInstrumentation &&
            addCapability(jvmti, [](jvmtiCapabilities &c) { c.can_set_native_method_prefix = 1; }) &&
            jvmti->SetNativeMethodPrefix(NATIVE_METHOD_PREFIX) == JVMTI_ERROR_NONE) {
            MessageUtil::message("Instrumenting native methods.");
            replaceNativeMethods = true;
        }
        if (!edge.isIbmVm() && addCapability(jvmti, [](jvmtiCapabilities &c) { c.can_retransform_classes = 1; })) {
            MessageUtil::message("Can retransform classes.");
            if (addCapability(jvmti, [](jvmtiCapabilities &c) { c.can_retransform_any_class = 1; }))
                MessageUtil::message("Can retransform any class.");
        }
    }

    // Must run before SetEventCallbacks, whose size argument depends on the result.
    bool virtualThreads = addVirtualThreadSupport(jvmti);

    // Every class that loads from now on passes through the class rewriting.
    edge.getClassHelper()->initInstrumentation(attach, replaceNativeMethods);

    jvmtiEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.VMInit = ovVMInit;
    callbacks.VMDeath = ovVMDeath;
    callbacks.ClassFileLoadHook = LiveClassProfilingHelper::ovClassFileLoadHook;
    callbacks.ClassPrepare = LiveClassProfilingHelper::ovClassPrepare;
    callbacks.NativeMethodBind = LiveClassProfilingHelper::ovNativeMethodBind;
    callbacks.ThreadStart = LiveCpuProfilingHelper::ovThreadStart;
    callbacks.ThreadEnd = LiveCpuProfilingHelper::ovThreadEnd;
    callbacks.MonitorContendedEnter = LiveCpuProfilingHelper::ovMonitorContendedEnter;
    callbacks.MonitorContendedEntered = LiveCpuProfilingHelper::ovMonitorContendedEntered;
    callbacks.MonitorWait = LiveCpuProfilingHelper::ovMonitorWait;
    callbacks.MonitorWaited = LiveCpuProfilingHelper::ovMonitorWaited;
    callbacks.ObjectFree = LiveHeapProfilingHelper::ovObjectFree;
    callbacks.VMObjectAlloc = LiveHeapProfilingHelper::ovVMObjectAlloc;
    callbacks.GarbageCollectionFinish = LiveHeapProfilingHelper::ovGarbageCollectionFinish;
    LiveProfilingSession *session = edge.getSession();
    // The monitor is held from installing the callbacks until the events are marked enabled; it is
    // released at the end on success and failure alike.
    session->enterMonitor(IM_CLASS);
    CallbacksWithVirtualThreads all;
    memset(&all, 0, sizeof all);
    all.base = callbacks;
    all.virtualThreadEnd = LiveCpuProfilingHelper::ovThreadEnd;
    // With virtual threads the whole struct's size is passed, so the VM also sees
    // virtualThreadEnd, which shares the ThreadEnd handler; otherwise it reads only the standard
    // callbacks.
    bool ok = jvmti->SetEventCallbacks(&all.base, virtualThreads ? static_cast<jint>(sizeof all) : static_cast<jint>(sizeof callbacks)) ==
              JVMTI_ERROR_NONE;
    // Each step runs only if all earlier ones succeeded. VM_INIT is enabled only at launch, since
    // an attached VM is already initialised.
    if (ok && !attach)
        ok = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr) == JVMTI_ERROR_NONE;
    if (ok)
        ok = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr) == JVMTI_ERROR_NONE;
    if (ok)
        ok = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr) == JVMTI_ERROR_NONE;
    if (ok)
        ok = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr) == JVMTI_ERROR_NONE;
    if (ok)
        ok = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr) == JVMTI_ERROR_NONE &&
             jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_END, nullptr) == JVMTI_ERROR_NONE;
    if (ok && virtualThreads)
        ok = jvmti->SetEventNotificationMode(JVMTI_ENABLE, static_cast<jvmtiEvent>(EVENT_VIRTUAL_THREAD_END), nullptr) == JVMTI_ERROR_NONE;
    // A refused native-bind event is only reported; it does not make the method fail.
    if (ok && jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_NATIVE_METHOD_BIND, nullptr) != JVMTI_ERROR_NONE)
        MessageUtil::message("Could not enable native method bind events.");
    // Thread profiling is on from the start unless the options say
    // otherwise: it needs the monitor events from the first blocked enter on.
    if (ok && (edge.isThreadProfiling() || edge.isMonitorProfiling()))
        edge.switchMonitorEvents(true);
    // The class helper is told events are on only when every required event was enabled.
    if (ok)
        edge.getClassHelper()->markEventsEnabled();
    session->exitMonitor(IM_CLASS, false);
    return ok;
}

// Runs on the VM_INIT event: init must come first, since the class lookups and the Java side rely
// on the monitors, flags and communication it sets up.
void JNICALL EventHandler::ovVMInit(jvmtiEnv *, JNIEnv *env, jthread)
{
    LiveProfiling &edge = LiveProfiling::instance();
    MessageUtil::message("VM initialized");
    init(edge, env, false);
    std::string vendor = edge.getProperty("java.vm.vendor");
    std::string name = edge.getProperty("java.vm.name");
    // JRockit is recognised by vendor prefix "BEA" or name prefix "Oracle JRockit"; the flag and
    // message are set only if not already known.
    if ((startsWith(vendor, "BEA") || startsWith(name, "Oracle JRockit")) && !edge.isJrockitVm()) {
        edge.setJrockitVm(true);
        MessageUtil::message("JRockit VM detected");
    }
    edge.lookupJavaClasses(env);
    edge.getClassHelper()->initStart(env);
    edge.initJavaSide(env);
}

// Runs on VM_DEATH. When the session holds the VM for the front end, cleanup is left to it;
// otherwise waiting for the front end stops and everything is cleaned up now.
void JNICALL EventHandler::ovVMDeath(jvmtiEnv *, JNIEnv *)
{
    LiveProfiling &edge = LiveProfiling::instance();
    LiveProfilingSession *session = edge.getSession();
    if (!session->holdVmForFrontend()) {
        session->stopWaitingForFrontend();
        edge.cleanup();
    }
    // The sampler is stopped in both cases.
    LiveCpuProfilingHelper::stopSampler();
}
