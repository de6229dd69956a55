/*
 * Writes and reads the fixed header that opens a snapshot: magic, protocol version, VM
 * description, recording settings, clocks and ID width. readHeader reads only the fields each
 * version carries, and ends by switching the reader to translate IDs of the stored width, which
 * the sections after it rely on. A cut-off header, a wrong magic or an unsupported ID width gives
 * -1003, a newer version -1002, and a version of 10 or less returns 0 right after the version.
 */
#include <ctime>

#include "Counter.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "MessageUtil.h"
#include "ProfilingSession.h"
#include "Recorder.h"
#include "SnapshotSections.h"

// The call-tree collection method of a recorder snapshot, and of any other
// snapshot taken while the recorder records.
static const int RECORDER_COLLECTION_METHOD = 5;
static const int RECORDER_RECORDING_METHOD = 4;

void ProfilingSession::writeHeader(DataWriter *writer, bool recorder)
{
    writer->writeU4(SNAPSHOT_MAGIC);
    writer->writeU4(PROTOCOL_VERSION);
    writer->writeByte(interfaceKind);
    writer->writeByte(jvmti11);
    writer->writeByte(restrictedJvmti11);
    writer->writeString(vmName.c_str());
    writer->writeString(vmVersion.c_str());
    writer->writeU4(static_cast<uint32_t>(getAllocTreeRecordingType()));
    writer->writeJLong(Counter::getUsec());
    writer->writeU4(DataWriter::ID_SIZE);
    writer->writeJLong(vmStartUsec);
    writer->writeByte(isAllUrls() ? 1 : 0);
    int method = getCallTreeCollectionMethod();
    // A recorder snapshot always writes 5; otherwise 4 replaces the session's method while the
    // recorder records, and the session's own method is written only when neither holds.
    if (recorder)
        method = RECORDER_COLLECTION_METHOD;
    else if (Recorder::recordsNow())
        method = RECORDER_RECORDING_METHOD;
    writer->writeU4(static_cast<uint32_t>(method));
    writer->writeU4(static_cast<uint32_t>(getExceptionalCap()));
    writer->writeU4(static_cast<uint32_t>(getExceptionalTimeType()));
    writer->writeByte(isRecordingArrayAllocs() ? 1 : 0);
    writer->writeJLong(static_cast<long long>(time(nullptr)));
    writer->writeJLong(vmStartWallClock);
    writer->writeJLong(getVmIdentifier());
}

int ProfilingSession::readHeader(DataReader *reader)
{
    uint32_t magic = reader->readU4(0);
    // A file that ends before its magic is whole (empty, or a save cut off)
    // is a snapshot cut short, not some other kind of file.
    if (reader->getError()) {
        MessageUtil::message("snapshot ends in its header");
        return -1003;
    }
    if (magic != SNAPSHOT_MAGIC) {
        MessageUtil::message("No Orvane snapshot %d", static_cast<int>(magic));
        return -1003;
    }
    int version = static_cast<int>(reader->readU4(0));
    if (reader->getError()) {
        MessageUtil::message("snapshot ends in its header");
        return -1003;
    }
    // Returns 0 with the stream left just after the version; no session field is changed.
    if (version <= 10)
        return 0;
    // -1002 for a version above this build's protocol, whose layout is not known here.
    if (version > PROTOCOL_VERSION)
        return -1002;
    protocolVersion = version;
    interfaceKind = static_cast<unsigned char>(reader->readByte(0));
    if (version >= 14) {
        jvmti11 = static_cast<unsigned char>(reader->readByte(0));
        // Before version 31 the restricted flag is not in the stream and takes the value of
        // jvmti11.
        restrictedJvmti11 = version >= 31 ? static_cast<unsigned char>(reader->readByte(0)) : jvmti11;
        // Each string is a new[] copy or null at the stream's end; null becomes an empty name, and
        // both copies are freed once stored.
        char *name = reader->readString(nullptr);
        char *ver = reader->readString(nullptr);
        vmName = name != nullptr ? name : "";
        vmVersion = ver != nullptr ? ver : "";
        delete[] name;
        delete[] ver;
    }
    // These reads go on even after the stream has ended: they then yield 0, and the single error
    // check below refuses the header.
    allocTreeRecordingType = static_cast<int>(reader->readU4(0));
    snapshotTimeUsec = reader->readJLong(0);
    int idSize = static_cast<int>(reader->readU4(0));
    vmStartUsec = reader->readJLong(0);
    allUrls = static_cast<unsigned char>(reader->readByte(0));
    callTreeCollectionMethod = static_cast<int>(reader->readU4(0));
    if (version >= 23) {
        exceptionalCap = static_cast<int>(reader->readU4(0));
        exceptionalTimeType = static_cast<int>(reader->readU4(0));
    }
    snapshotArrayAllocs = version >= 25 ? static_cast<unsigned char>(reader->readByte(0)) : 0;
    // Both wall clocks are zeroed first so a file older than version 26 leaves no value from an
    // earlier load; exceptionalCap, exceptionalTimeType and vmIdentifier keep their previous
    // values when their version is not reached.
    snapshotWallClock = 0;
    vmStartWallClock = 0;
    if (version >= 26) {
        snapshotWallClock = reader->readJLong(0);
        vmStartWallClock = reader->readJLong(0);
    }
    if (version >= 36)
        vmIdentifier = reader->readJLong(0);
    if (reader->getError()) {
        MessageUtil::message("snapshot ends in its header");
        return -1003;
    }
    // Every ID of the stream is read with this width: refuse what no agent writes.
    if (idSize != 4 && idSize != 8) {
        MessageUtil::message("snapshot ID size %d not supported", idSize);
        return -1003;
    }
    snapshotIdSize = idSize;
    // Starts fresh translation maps of the stored width, discarding any from an earlier read.
    reader->enableIDUpdate(true, idSize);
    return version;
}
