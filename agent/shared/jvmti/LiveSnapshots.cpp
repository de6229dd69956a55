/*
 * Gathers the parts of a snapshot into SnapshotSources and hands them to SnapshotWriter on three
 * routes: a front end's save command, a save to a path from the Java controller, and a recorder
 * snapshot asked for from Java. Each route calls sources() first, which, when there is a JVMTI
 * environment, also refreshes the CPU session's monitor entries. The Java part is added only when
 * a JNIEnv is given. Only saveSnapshot needs a configuration and a CPU session, and only it runs
 * under the edge's snapshot monitor.
 */
#include "LiveSnapshots.h"

#include <string>
#include <vector>

#include "CharVectorDataWriter.h"
#include "Communicator.h"
#include "Counter.h"
#include "CpuProfilingSession.h"
#include "DataReader.h"
#include "JavaNatives.h"
#include "JavaSnapshotPart.h"
#include "LiveHeapdump.h"
#include "LiveCpuProfilingHelper.h"
#include "LiveHeapProfilingHelper.h"
#include "LiveProfiling.h"
#include "LiveProfilingSession.h"
#include "MessageUtil.h"
#include "LiveSamplerSession.h"
#include "SnapshotWriter.h"

// The session must not be null, since the class session and the heap dump file are read through
// it. The CPU, heap and sampler entries come from the helpers and can be null; cpu is checked for
// null below.
SnapshotSources LiveSnapshots::sources(LiveProfilingSession *session)
{
    SnapshotSources s;
    s.session = session;
    s.classes = &session->getClassSession();
    s.cpu = LiveCpuProfilingHelper::getSession();
    s.heap = LiveHeapProfilingHelper::getSession();
    s.heapDump = session->getEdge().getHeapdump()->getDumpFile();
    s.sampler = LiveCpuProfilingHelper::getSampler();
    // The events in progress go in as the VM sees them now, not as the last
    // view asked them; the recorder without JVMTI has no such view.
    if (s.cpu != nullptr && session->getEdge().getJvmti() != nullptr)
        s.cpu->collectCurrentMonitorEntries();
    return s;
}

// Answers a save command from the front end over `connection`; whether the edge is offline and
// whether temporary snapshots are kept go straight to the writer.
void LiveSnapshots::handleCmdSaveSnapshot(LiveProfilingSession *session, DataReader *reader, DataWriter *writer,
                                          Communicator &connection, JNIEnv *env)
{
    JavaSnapshotPart javaPart(env);
    SnapshotSources s = sources(session);
    // Without a JNIEnv the Java part is left out. javaPart lives in this stack frame, so the
    // pointer in s is valid only during the call below.
    s.javaPart = env != nullptr ? &javaPart : nullptr;
    SnapshotWriter::answerSaveCommand(reader, writer, s, session->getEdge().isOffline(), session->getOptions().keepTempSnapshots, connection);
}

// False, after a message, when the session has no configuration or no CPU session, or when the VM
// is dying; otherwise the result of writing with the session's configuration and the edge's start
// time.
bool LiveSnapshots::saveSnapshot(LiveProfilingSession *session, const char *path, JNIEnv *env)
{
    LiveProfiling &edge = session->getEdge();
    if (session->getConfig() == nullptr || LiveCpuProfilingHelper::getSession() == nullptr) {
        MessageUtil::message("Could not save snapshot. Session is not yet configured.");
        return false;
    }
    if (edge.isDying()) {
        MessageUtil::message("Could not save snapshot. VM already terminated.");
        return false;
    }
    // A save made while another holds the snapshot monitor waits for it to finish. With no
    // monitor, the save runs without one.
    jrawMonitorID snapshot = edge.getSnapshotMonitor();
    if (snapshot != nullptr)
        edge.getJvmti()->RawMonitorEnter(snapshot);
    bool saved = false;
    // Checked again once the monitor is held, because the VM may have started to die while this
    // thread waited.
    if (edge.isDying()) {
        MessageUtil::message("Could not save snapshot. VM already terminated.");
    } else {
        JavaSnapshotPart javaPart(env);
        SnapshotSources s = sources(session);
        s.javaPart = env != nullptr ? &javaPart : nullptr;
        saved = SnapshotWriter::saveWithConfiguration(path, s, *session->getConfig(), edge.getStartTime(),
                                                      session->getOptions().keepTempSnapshots);
    }
    // The monitor is released whether or not the save worked, and before the result is returned.
    if (snapshot != nullptr)
        edge.getJvmti()->RawMonitorExit(snapshot);
    return saved;
}

// Unlike saveSnapshot, this needs no configuration and takes no monitor. The Java arguments go
// into the Java part, and savePayloads decides whether payloads are written.
bool LiveSnapshots::saveCobaltSnapshot(LiveProfilingSession *session, const char *path, JNIEnv *env, bool savePayloads,
                                       jobjectArray javaArguments)
{
    JavaSnapshotPart javaPart(env, javaArguments);
    SnapshotSources s = sources(session);
    s.javaPart = env != nullptr ? &javaPart : nullptr;
    return SnapshotWriter::saveRecorderSnapshot(path, s, session->getEdge().getStartTime(), session->getOptions().keepTempSnapshots,
                                                savePayloads);
}

// Returns 1 when the snapshot was saved and 0 when there is no session, the path is null or the
// save failed. The missing session is reported under the AGENT group, so once per process.
extern "C" JNIEXPORT jint JNICALL Java_com_orvane_agent_java_CobaltRecorder_createCobaltSnapshot(JNIEnv *env, jclass, jbyteArray path,
                                                                                                 jobject, jboolean savePayloads,
                                                                                                 jobjectArray javaArguments)
{
    LiveProfilingSession *session = LiveProfiling::instance().getSession();
    if (session == nullptr)
        LiveProfiling::instance().reportNoSession(NoSessionReport::AGENT);
    if (session == nullptr || path == nullptr)
        return 0;
    // The path comes as a byte array, not a jstring, and is turned into a std::string before the
    // save.
    std::string name = JavaNatives::bytes(env, path);
    return LiveSnapshots::saveCobaltSnapshot(session, name.c_str(), env, savePayloads != JNI_FALSE, javaArguments) ? 1 : 0;
}

// The controller's save: the result is dropped, and the extra object and flag are ignored.
extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_ControllerImpl_saveSnapshot0(JNIEnv *env, jclass, jbyteArray path,
                                                                                   jobject, jboolean)
{
    LiveProfilingSession *session = LiveProfiling::instance().getSession();
    if (session == nullptr)
        LiveProfiling::instance().reportNoSession(NoSessionReport::AGENT);
    if (session == nullptr || path == nullptr)
        return;
    std::string name = JavaNatives::bytes(env, path);
    LiveSnapshots::saveSnapshot(session, name.c_str(), env);
}
