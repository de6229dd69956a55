/*
 * Holds the base session state the front end asks for. The constructor sets the configuration
 * defaults, and the lock operations do nothing because this session has no other threads.
 * handleCmdGetState writes the state in a fixed field order, and updateVmStartTime turns a counter
 * time at VM start into a wall-clock second.
 */
#include "ProfilingSession.h"

#include <ctime>
#include <unistd.h>

#include "Counter.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "TempFiles.h"

ProfilingSession::ProfilingSession()
    : sessionState(1), jvmti11(0), restrictedJvmti11(0), vmStartWallClock(0), interfaceKind(0),
      allocTreeRecordingType(1), exceptionalCap(5), exceptionalTimeType(4), callTreeCollectionMethod(3), allUrls(0),
      protocolVersion(PROTOCOL_VERSION), snapshotTimeUsec(0), snapshotWallClock(0), vmStartUsec(-1),
      snapshotIdSize(sizeof(void *)), vmIdentifier(0)
{
}

ProfilingSession::~ProfilingSession() = default;

// Does nothing here; sessions with threads override it with real locks.
void ProfilingSession::enterMonitor(int) {}

void ProfilingSession::exitMonitor(int, bool) {}

bool ProfilingSession::tryEnterMonitor(int bits)
{
    enterMonitor(bits);
    return true;
}

void ProfilingSession::handleCmdGetState(DataReader *reader, DataWriter *writer)
{
    bool wantsTempFile = reader->readByte(0) != 0;
    // A session that never learned its VM start uses the time of the first state request.
    if (vmStartWallClock == 0)
        vmStartWallClock = static_cast<long long>(time(nullptr));
    writer->writeU4(static_cast<uint32_t>(sessionState));
    writer->writeByte(interfaceKind);
    writer->writeByte(jvmti11);
    writer->writeByte(restrictedJvmti11);
    writer->writeString(vmName.c_str());
    writer->writeString(vmVersion.c_str());
    writer->writeJLong(snapshotTimeUsec);
    writer->writeJLong(snapshotWallClock);
    writer->writeJLong(vmStartWallClock);
    writer->writeU4(static_cast<uint32_t>(getCallTreeCollectionMethod()));
    writer->writeByte(isRecordingArrayAllocs() ? 1 : 0);
    writer->writeJLong(getVmIdentifier());
    std::string tempName;
    // The file only reserves a name: its descriptor is closed at once, and a failure sends an
    // empty name.
    if (wantsTempFile) {
        int fd = TempFiles::createFile("ovs", tempName);
        if (fd >= 0)
            close(fd);
        else
            tempName.clear();
    }
    writer->writeString(tempName.c_str());
}

void ProfilingSession::updateVmStartTime(long long usec, bool force)
{
    // The value -1 marks the start as unknown, so unless forced only the first call stores it.
    if (!force && vmStartUsec != -1)
        return;
    vmStartUsec = usec;
    // The start is placed back from now by the elapsed counter time. With the counter at 5,000,000
    // and usec 2,000,000, this gives now minus 3 seconds, with the division truncating.
    vmStartWallClock = static_cast<long long>(time(nullptr)) + (usec - Counter::getUsec()) / 1000000LL;
}
