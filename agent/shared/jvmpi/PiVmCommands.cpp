/*
 * Answers the front end's commands for the profiler-interface agent by handing each one to the
 * profiling session, to the VM edge, or to the Java-side helpers together with the edge's current
 * JNIEnv*. The session holds the state these handlers share, including whether the Java
 * communication thread is already serving. The set-parameters handler decides whether the native
 * loop stops and leaves the open connection to the Java thread. connectionEnded resets the
 * differential transfers so the next front end starts fresh, and on request it stops the sampler
 * and then ends or interrupts the process.
 */
#include "PiVmCommands.h"

#include <csignal>

#include "Communicator.h"
#include "Counter.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "HeapViews.h"
#include "JavaControls.h"
#include "JavaProbeCommands.h"
#include "PiHeapdump.h"
#include "PiProfiling.h"
#include "PiProfilingSession.h"
#include "MessageUtil.h"
#include "PiSnapshots.h"

void PiVmCommands::handleCmdSetParameters(DataReader *reader, DataWriter *writer, Communicator &connection)
{
    // The Java communication thread applies the configuration's recordings
    // when it takes the connection over.
    session->handleCmdSetParameters(reader, writer);
    // The counter is read only after the session has applied the new parameters, so the start time
    // it records follows them.
    session->updateVmStartTime(Counter::getUsec(), true);
    // The connection is marked connected before the reply is flushed, so that state is already set
    // when the front end sees the answer.
    connection.markConnected();
    writer->flush();
    // The native thread's loop ends here; the Java communication thread
    // carries the connection on.
    if (!session->isJavaServing())
        connection.finish();
}

void PiVmCommands::handleCmdForceGc()
{
    // The collector runs through the profiler interface, and no reply is written.
    edge->getInterface()->RunGC();
}

void PiVmCommands::handleCmdGetLoadInfo(DataWriter *writer, uint32_t)
{
    // The load information is the VM version string followed by a single zero byte.
    writer->writeString(session->getVmVersion().c_str());
    writer->writeByte(0);
}

void PiVmCommands::handleCmdGetParameters(DataWriter *writer)
{
    session->handleCmdGetParameters(writer);
}

void PiVmCommands::handleCmdGetVmState(DataWriter *writer)
{
    session->handleCmdGetVMState(writer, edge->currentEnv());
}

void PiVmCommands::handleCmdThreadProfiling(DataReader *reader)
{
    // A failed read gives the default 0, but the error flag is what decides: after a short message
    // thread profiling is left as it was.
    bool on = reader->readByte(0) != 0;
    if (!reader->getError())
        session->setThreadProfiling(on);
}

void PiVmCommands::handleCmdHprofDump(DataReader *reader, DataWriter *writer)
{
    JavaControls::handleCmdHprofDump(edge->currentEnv(), reader, writer);
}

void PiVmCommands::handleCmdEnableTriggers(DataReader *reader)
{
    JavaControls::handleCmdEnableTriggers(edge->currentEnv(), reader);
}

void PiVmCommands::handleCmdEnableTriggerGroups(DataReader *reader)
{
    JavaControls::handleCmdEnableTriggerGroups(edge->currentEnv(), reader);
}

void PiVmCommands::setMonitorProfiling(bool on)
{
    session->setMonitorProfiling(on);
}

void PiVmCommands::handleCmdProbeDescriptions(DataWriter *writer)
{
    JavaProbeCommands::handleCmdProbeDescriptions(edge->currentEnv(), writer);
}

void PiVmCommands::handleCmdProbeTupleData(DataReader *reader, DataWriter *writer)
{
    // readString gives an array the caller owns (freed with delete[] below) or null; null is
    // echoed back as an empty string.
    char *name = reader->readString(nullptr);
    writer->writeString(name != nullptr ? name : "");
    delete[] name;
    writer->writeByte(0);
}

void PiVmCommands::handleCmdProbeTelemetry(DataWriter *writer)
{
    JavaProbeCommands::handleCmdProbeTelemetry(edge->currentEnv(), writer);
}

void PiVmCommands::handleCmdProbeSettings(DataReader *reader)
{
    JavaProbeCommands::handleCmdProbeSettings(edge->currentEnv(), reader);
}

void PiVmCommands::handleCmdProbeRecording(DataReader *reader)
{
    JavaProbeCommands::handleCmdProbeRecording(edge->currentEnv(), reader);
}

void PiVmCommands::connectionEnded(const Communicator &connection)
{
    // The next front end has none of the descriptions this one received.
    if (PiClassProfilingSession *classes = session->getClassSession())
        classes->resetDifferentialDataTransfer();
    // The heap views drop their differential state as well, for the same reason as the class
    // session above.
    HeapViews::resetDifferentialDataTransfer(session->getHeapViews());
    // The session is woken on every connection end, also when the process goes on.
    session->wakeup();
    // Only an exit or interrupt request goes further; otherwise the agent stays up for the next
    // front end.
    if (!connection.shouldExitProcess() && !connection.shouldInterruptProcess())
        return;
    // The live sampler is stopped before either the VM end or the signal.
    if (LiveSamplerSession *sampler = session->getLiveSamplerSession())
        sampler->stop();
    if (connection.shouldExitProcess())
        edge->endVm(VmEnd::FRONTEND_EXIT);
    raise(SIGINT);
}

bool PiVmCommands::handleCmdHeapDump(DataReader *reader, DataWriter *writer)
{
    PiHeapdump *heapdump = session->getHeapdump();
    if (heapdump == nullptr) {
        // Without a heap dump a single zero four-byte value is the whole answer, and the call
        // reports false.
        writer->writeU4(0);
        return false;
    }
    return heapdump->handleCmdHeapDump(reader, writer);
}

void PiVmCommands::handleCmdSetRecordAlloc(DataReader *reader)
{
    // The default -1 tells a failed read apart from 0, which means off.
    int on = reader->readByte(-1);
    if (on < 0)
        return;
    // The allocation-tracking settings that follow must also parse before the switch is changed;
    // otherwise nothing is applied.
    if (!CpuProfilingSession::readAllocTracking(session->getCpuSession(), reader))
        return;
    session->setAllocRecord(on != 0, true);
}

void PiVmCommands::handleCmdSaveSnapshot(DataReader *reader, DataWriter *writer, Communicator &connection)
{
    PiSnapshots::handleCmdSaveSnapshot(session, reader, writer, connection, edge->currentEnv());
}
