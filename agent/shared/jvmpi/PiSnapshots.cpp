/*
 * Gathers the live session's parts into one SnapshotSources and hands them to SnapshotWriter for
 * three saves: the front end's save command, a file save and the recorder's save. Each save builds
 * a JavaSnapshotPart on the caller's JNIEnv and attaches it only when that env is non-null. The
 * two file saves run inside the edge's whileTheVmLives and return its result.
 */
#include "PiSnapshots.h"

#include <string>

#include "../jvmti/JavaSnapshotPart.h"
#include "CharVectorDataWriter.h"
#include "Communicator.h"
#include "Counter.h"
#include "DataReader.h"
#include "PiHeapdump.h"
#include "PiProfiling.h"
#include "PiProfilingSession.h"
#include "MessageUtil.h"
#include "SnapshotWriter.h"

SnapshotSources PiSnapshots::sources(PiProfilingSession *session)
{
    SnapshotSources s;
    s.session = session;
    s.classes = session->getClassSession();
    s.cpu = session->getCpuSession();
    s.heap = session->getHeapViews();
    s.sampler = session->getLiveSamplerSession();
    // The dump file is read only when a PiHeapdump exists; otherwise the source stays null.
    s.heapDump = session->getHeapdump() != nullptr ? session->getHeapdump()->getDumpFile() : nullptr;
    return s;
}

void PiSnapshots::handleCmdSaveSnapshot(PiProfilingSession *session, DataReader *reader, DataWriter *writer,
                                        Communicator &connection, JNIEnv *env)
{
    JavaSnapshotPart javaPart(env);
    SnapshotSources s = sources(session);
    // javaPart lives on this stack frame, so the pointer is valid only until answerSaveCommand
    // returns.
    s.javaPart = env != nullptr ? &javaPart : nullptr;
    SnapshotWriter::answerSaveCommand(reader, writer, s, session->getOptions().offline, session->getOptions().keepTempSnapshots, connection);
}

bool PiSnapshots::saveSnapshot(PiProfilingSession *session, const char *path, JNIEnv *env)
{
    // Checked first because the save below dereferences the configuration; before one is applied
    // there is nothing to save.
    if (session->getConfig() == nullptr || session->getCpuSession() == nullptr) {
        MessageUtil::message("Could not save snapshot. Session is not yet configured.");
        return false;
    }
    return session->getEdge()->whileTheVmLives([&] {
        JavaSnapshotPart javaPart(env);
        SnapshotSources s = sources(session);
        s.javaPart = env != nullptr ? &javaPart : nullptr;
        return SnapshotWriter::saveWithConfiguration(path, s, *session->getConfig(), session->getEdge()->getStartTime(),
                                                     session->getOptions().keepTempSnapshots);
    });
}

bool PiSnapshots::saveCobaltSnapshot(PiProfilingSession *session, const char *path, JNIEnv *env, bool savePayloads,
                                     jobjectArray javaArguments)
{
    return session->getEdge()->whileTheVmLives([&] {
        // Unlike the other saves, the Java part also gets the recorder's arguments, which may be
        // null.
        JavaSnapshotPart javaPart(env, javaArguments);
        SnapshotSources s = sources(session);
        s.javaPart = env != nullptr ? &javaPart : nullptr;
        return SnapshotWriter::saveRecorderSnapshot(path, s, session->getEdge()->getStartTime(), session->getOptions().keepTempSnapshots,
                                                    savePayloads);
    });
}
