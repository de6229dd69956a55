/*
 * Carries out the front end's commands on the VM side for one live session. Most handlers only
 * forward the command to the session, its edge, JavaControls, the probe command classes, object
 * inspection, the heap dump or LiveSnapshots, passing the JNIEnv held in env. The connection's
 * life runs through them: handleCmdSetParameters marks it connected and registers it with the
 * edge, and connectionEnded resets the differential data transfer and may stop the sampler, end
 * the VM or raise SIGINT.
 */
#include "LiveVmCommands.h"

#include "HeapProfilingSession.h"
#include "LiveCpuProfilingHelper.h"
#include "LiveHeapProfilingHelper.h"
#include "LiveHeapdump.h"
#include "LiveObjectInspection.h"
#include "LiveSnapshots.h"

#include <csignal>
#include <cstdlib>

#include "Communicator.h"
#include "Counter.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "JavaControls.h"
#include "JavaProbeCommands.h"
#include "LiveProbeCommands.h"
#include "LiveProfiling.h"
#include "LiveProfilingSession.h"
#include "MessageUtil.h"

// env starts out null, and every handler passes on whatever it holds at the time.
LiveVmCommands::LiveVmCommands(LiveProfilingSession *session) : session(session), env(nullptr)
{
}

// Only on a VM without JVMTI 1.1, or on an IBM VM, does seeing a front end set the VM start time
// to now.
void LiveVmCommands::frontendSeen()
{
    if (!session->getEdge().isJvmti11() || session->getEdge().isIbmVm())
        session->updateVmStartTime(Counter::getUsec(), true);
}

// The order is kept: the parameters are applied, the start time is set, the connection is marked
// connected and registered with the edge, and only then is the writer flushed, so the answer goes
// out after all of this is in place.
void LiveVmCommands::handleCmdSetParameters(DataReader *reader, DataWriter *writer, Communicator &connection)
{
    session->handleCmdSetParameters(writer, reader, env);
    session->updateVmStartTime(Counter::getUsec(), true);
    connection.markConnected();
    session->getEdge().registerConnection(env, true);
    writer->flush();
}

void LiveVmCommands::handleCmdForceGc()
{
    // On failure only a message with the numeric error is printed; nothing is written back.
    jvmtiError error = session->getEdge().getJvmti()->ForceGarbageCollection();
    if (error != JVMTI_ERROR_NONE)
        MessageUtil::message("Could not force garbage collection (%d).", static_cast<int>(error));
}

void LiveVmCommands::handleCmdGetParameters(DataWriter *writer)
{
    session->handleCmdGetParameters(writer);
}

void LiveVmCommands::handleCmdGetVmState(DataWriter *writer)
{
    session->handleCmdGetVMState(writer, env);
}

void LiveVmCommands::handleCmdThreadProfiling(DataReader *reader)
{
    // One byte, where any nonzero value means on; after a read error the setting stays as it was.
    bool on = reader->readByte(0) != 0;
    if (!reader->getError())
        session->getEdge().setThreadProfiling(on, env);
}

void LiveVmCommands::handleCmdHprofDump(DataReader *reader, DataWriter *writer)
{
    JavaControls::handleCmdHprofDump(env, reader, writer);
}

void LiveVmCommands::handleCmdEnableTriggers(DataReader *reader)
{
    JavaControls::handleCmdEnableTriggers(env, reader);
}

void LiveVmCommands::handleCmdEnableTriggerGroups(DataReader *reader)
{
    JavaControls::handleCmdEnableTriggerGroups(env, reader);
}

void LiveVmCommands::handleCmdGetLoadInfo(DataWriter *writer, uint32_t communicatorStatus)
{
    // Only command 1 makes a connection count as connected, and only on a VM
    // with a reliable start time does the answer depend on it.
    bool configured = communicatorStatus == Communicator::STATUS_CONNECTED;
    // configured is true only for the connected status; the raw status is passed as well.
    session->getEdge().handleCmdGetLoadInfo(writer, env, configured, communicatorStatus);
}

void LiveVmCommands::setMonitorProfiling(bool on)
{
    session->getEdge().setMonitorProfiling(on, env);
}

void LiveVmCommands::connectionEnded(const Communicator &connection)
{
    session->getEdge().setFrontendWasConnected(true);
    // The next front end has none of the descriptions this one received.
    session->getClassSession().resetDifferentialDataTransfer();
    if (HeapProfilingSession *heap = LiveHeapProfilingHelper::getSession())
        heap->resetDifferentialDataTransfer();
    // The connection is unregistered only when the session listens on a port and there is a
    // JNIEnv.
    if (session->getPort() != 0 && env != nullptr)
        session->getEdge().registerConnection(env, false);
    session->wakeup();
    // The sampler is stopped before the process is ended or interrupted. When both flags are set,
    // the VM end is asked for before SIGINT is raised.
    if (connection.shouldExitProcess() || connection.shouldInterruptProcess())
        LiveCpuProfilingHelper::stopSampler();
    if (connection.shouldExitProcess())
        session->getEdge().endVm(VmEnd::FRONTEND_EXIT);
    if (connection.shouldInterruptProcess())
        raise(SIGINT);
}

void LiveVmCommands::onListenFailure()
{
    // A failed listen ends the VM unless the nowait option is set.
    if (!LiveProfiling::instance().isNowait())
        LiveProfiling::instance().endVm(VmEnd::LISTEN_FAILED);
}

void LiveVmCommands::handleCmdProbeDescriptions(DataWriter *writer)
{
    JavaProbeCommands::handleCmdProbeDescriptions(env, writer);
}

void LiveVmCommands::handleCmdProbeTupleData(DataReader *reader, DataWriter *writer)
{
    LiveProbeCommands::handleCmdProbeTupleData(env, reader, writer);
}

void LiveVmCommands::handleCmdProbeTelemetry(DataWriter *writer)
{
    JavaProbeCommands::handleCmdProbeTelemetry(env, writer);
}

void LiveVmCommands::handleCmdProbeSettings(DataReader *reader)
{
    JavaProbeCommands::handleCmdProbeSettings(env, reader);
}

void LiveVmCommands::handleCmdProbeRecording(DataReader *reader)
{
    JavaProbeCommands::handleCmdProbeRecording(env, reader);
}

void LiveVmCommands::handleCmdSetRecordAlloc(DataReader *reader)
{
    LiveHeapProfilingHelper::handleCmdSetRecordAlloc(reader, env);
}

void LiveVmCommands::handleCmdSaveSnapshot(DataReader *reader, DataWriter *writer, Communicator &connection)
{
    LiveSnapshots::handleCmdSaveSnapshot(session, reader, writer, connection, env);
}

// These object inspection commands all go to the edge's inspection object, with the reader, writer
// and env passed unchanged.
void LiveVmCommands::handleCmdPrimitiveData(DataReader *reader, DataWriter *writer)
{
    session->getEdge().getObjectInspection()->handleCmdPrimitiveData(reader, writer, env);
}

void LiveVmCommands::handleCmdToString(DataReader *reader, DataWriter *writer)
{
    session->getEdge().getObjectInspection()->handleCmdToString(reader, writer, env);
}

void LiveVmCommands::handleCmdEvalBooleanExpression(DataReader *reader, DataWriter *writer)
{
    session->getEdge().getObjectInspection()->handleCmdEvalBooleanExpression(reader, writer, env);
}

void LiveVmCommands::handleCmdEvalToString(DataReader *reader, DataWriter *writer)
{
    session->getEdge().getObjectInspection()->handleCmdEvalToString(reader, writer, env);
}

void LiveVmCommands::handleCmdEvalPrimitive(DataReader *reader, DataWriter *writer)
{
    session->getEdge().getObjectInspection()->handleCmdEvalPrimitive(reader, writer, env);
}

void LiveVmCommands::handleCmdStringScript(DataReader *reader, DataWriter *writer)
{
    session->getEdge().getObjectInspection()->handleCmdStringScript(reader, writer, env);
}

bool LiveVmCommands::handleCmdHeapDump(DataReader *reader, DataWriter *writer)
{
    // Passes on the heap dump's own result.
    return session->getEdge().getHeapdump()->handleCmdHeapDump(session, reader, writer, env);
}
