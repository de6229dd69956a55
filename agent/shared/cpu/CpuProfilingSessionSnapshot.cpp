// The CPU section of snapshots: written from the live session, read back
// into a session of a loaded snapshot.
#include <climits>

#include "CpuProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "InternalMonitor.h"
#include "LiveMonitorManager.h"
#include "LiveThreadManager.h"
#include "MonitorEntry.h"
#include "ProfilingSession.h"
#include "Recorder.h"
#include "VmInterface.h"

namespace {

// Recorder mode writes this collection method into the section.
const int RECORDER_RECORDING_METHOD = 4;

// Clamps into the U4 range: -5 gives 0, and 5000000000 gives 0xFFFFFFFF.
uint32_t saturatedU4(long long value)
{
    if (value < 0)
        return 0;
    return value > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// Probe metadata of the Java side: U4 size and the bytes, kept in `bytes`.
void readProbeDescription(DataReader *reader, std::vector<unsigned char> *bytes)
{
    uint32_t size = reader->readU4(0);
    bytes->clear();
    // Reads in chunks of at most 4096 bytes, so the announced size never sizes a single buffer.
    char chunk[4096];
    while (size > 0 && !reader->getError()) {
        int n = static_cast<int>(size < sizeof chunk ? size : sizeof chunk);
        // A short read discards everything read so far and leaves an empty description.
        if (reader->readFully(chunk, n) != n) {
            bytes->clear();
            return;
        }
        bytes->insert(bytes->end(), chunk, chunk + n);
        size -= static_cast<uint32_t>(n);
    }
}

} // namespace

void CpuProfilingSession::writeWithoutMonitors(DataWriter *writer, const std::vector<unsigned char> &probeMetaData)
{
    // Writes the size first, then the bytes; an empty description is just a size of 0.
    writer->writeU4(static_cast<uint32_t>(probeMetaData.size()));
    if (!probeMetaData.empty())
        writer->writeBuffered(probeMetaData.data(), static_cast<int>(probeMetaData.size()));
}

void CpuProfilingSession::write(DataWriter *writer, bool recorder)
{
    // Recorder mode: a recorder snapshot, or any snapshot while the recorder records.
    bool recorderMode = recorder || Recorder::recordsNow();
    // A 1 marks a session that never recorded; read() turns it back into everRecorded.
    writer->writeByte(!everRecorded && !recorderMode ? 1 : 0);
    writer->writeU4(static_cast<uint32_t>(recorderMode ? RECORDER_RECORDING_METHOD : session->getCallTreeCollectionMethod()));
    long long now = vm != nullptr ? vm->getUsec() : 0;
    long long vmStart = session->getVmStartTime();
    InstancePool<CallStackTree> copies;
    for (LiveThreadManager *t : threadManagers) {
        // Threads without a description are left out of the snapshot.
        if (t->getThreadDesc() == nullptr)
            continue;
        bool stored = t->isSwappedOut();
        // Trees of dead threads swapped out to the temp file are brought back before writing, and
        // storeDeadThreads below swaps them out again.
        retrieveDeadThread(t);
        writer->writeByte(1);
        t->write(writer, &copies, vmStart, now);
        (void)stored;
    }
    // A 1 byte before each thread and a closing 0 make up the layout that read() expects from
    // version 33 on.
    writer->writeByte(0);
    storeDeadThreads();
    writer->writeU4(static_cast<uint32_t>(finishedEntries.size()));
    for (const MonitorEntry *e : finishedEntries)
        e->write(writer, false);
    writer->writeU4(static_cast<uint32_t>(currentEntries.size()));
    for (const MonitorEntry &e : currentEntries)
        e.write(writer, false);
    writer->writeU4(0); // no third list is kept
    auto writeMonitor = [writer](const LiveMonitorManager *m) {
        writer->writeByte(1);
        m->write(writer);
    };
    // Live and gone Java monitors share one list. Gone ones carry id 0, and read() puts them back
    // into goneMonitors.
    for (const auto &entry : javaMonitors)
        writeMonitor(entry.second);
    for (const LiveMonitorManager *m : goneMonitors)
        writeMonitor(m);
    writer->writeByte(0);
    for (const auto &entry : rawMonitors)
        writeMonitor(entry.second);
    writer->writeByte(0);
    if (traces == nullptr) {
        writer->writeU4(0);
    } else {
        writer->writeU4(static_cast<uint32_t>(traces->size()));
        for (const Trace &trace : *traces) {
            writer->writeID(trace.thread);
            writer->writeID(trace.method);
            writer->writeJLong(trace.time);
        }
    }
    // The values are saturated because the fields are signed 64-bit while the file holds U4.
    writer->writeU4(saturatedU4(blockThreshold));
    writer->writeU4(saturatedU4(waitThreshold));
}

bool CpuProfilingSession::read(DataReader *reader, int version)
{
    if (version >= 36)
        readProbeDescription(reader, &loadedProbeMetaData);
    // Before version 3, every session counts as having recorded.
    everRecorded = version >= 3 ? reader->readByte(0) == 0 : true;
    if (version >= 9)
        reader->readU4(1);
    // From version 33 the count is open-ended, and the loop stops at the first marker other than
    // 1.
    uint32_t count = version >= 33 ? UINT32_MAX : reader->readU4(0);
    for (uint32_t i = 0; i < count && !reader->getError(); i++) {
        if (version >= 33 && reader->readByte(0) != 1)
            break;
        LiveThreadManager *t = createThreadManager();
        if (!t->read(reader, version))
            return false;
        // Threads loaded from a snapshot are marked dead at their end time.
        t->setIsDead(t->getEndTime());
    }
    // List 0 holds finished entries, kept as allocated. List 1 holds current entries, kept as
    // copies. List 2, present from version 23, is read only to stay aligned with the stream.
    for (int list = 0; list < (version >= 23 ? 3 : 2); list++) {
        uint32_t n = reader->readU4(0);
        for (uint32_t i = 0; i < n && !reader->getError(); i++) {
            MonitorEntry *entry = new MonitorEntry();
            entry->read(reader, version);
            if (list == 0)
                finishedEntries.push_back(entry);
            else if (list == 1)
                currentEntries.push_back(*entry);
            if (list != 0)
                delete entry;
        }
    }
    // Java monitors come first, then raw monitors; each list is ended by a byte other than 1.
    for (auto *monitors : {&javaMonitors, &rawMonitors}) {
        while (reader->readByte(0) == 1) {
            MonitorTimeValues values;
            values.read(reader, version);
            uint32_t displayId = reader->readU4(0);
            // The classes were read before: a class not among them is none.
            ClassData *classData = static_cast<ClassData *>(reader->readAndUpdateID(DataReader::IdKind::CLASS));
            long long id = version >= 22 ? reader->readJLong(0) : static_cast<long long>(reader->readVarID());
            bool raw = reader->readByte(0) != 0;
            // Java monitors whose object went have id 0, all of them.
            bool gone = id == 0 && monitors == &javaMonitors;
            // A damaged file may list a monitor twice: the first stays.
            if (!gone && monitors->count(id) != 0)
                continue;
            // The stored id becomes the monitor pointer again, together with the saved display id
            // and statistics.
            LiveMonitorManager *manager = new LiveMonitorManager(raw, reinterpret_cast<void *>(static_cast<intptr_t>(id)), this,
                                                                 raw ? nullptr : classData, displayId);
            *manager->getMonitorTimeValues() = values;
            if (gone)
                goneMonitors.push_back(manager);
            else
                (*monitors)[id] = manager;
        }
    }
    // Versions 13 to 29 carry a list of U4 and string pairs that is read and dropped.
    if (version >= 13 && version <= 29) {
        uint32_t n = reader->readU4(0);
        for (uint32_t i = 0; i < n && !reader->getError(); i++) {
            reader->readU4(0);
            delete[] reader->readString(nullptr);
        }
    }
    if (version >= 15) {
        uint32_t n = reader->readU4(0);
        traces.reset(new std::vector<Trace>());
        for (uint32_t i = 0; i < n && !reader->getError(); i++) {
            Trace trace;
            trace.thread = static_cast<ThreadManager *>(reader->readAndUpdateID(DataReader::IdKind::THREAD));
            trace.method = static_cast<MethodDesc *>(reader->readAndUpdateID(DataReader::IdKind::METHOD));
            trace.time = reader->readJLong(0);
            traces->push_back(trace);
        }
    }
    // Older files carry no thresholds, so the session keeps the values it already had.
    if (version >= 23) {
        blockThreshold = reader->readU4(0);
        waitThreshold = reader->readU4(0);
    }
    // The probe description sits at the end in versions 30 to 35, and at the start from version 36
    // on.
    if (version >= 30 && version <= 35)
        readProbeDescription(reader, &loadedProbeMetaData);
    return !reader->getError();
}
