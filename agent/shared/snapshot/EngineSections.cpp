// Sections 0 (classes and methods) and 3 (CPU).
#include "ClassProfilingSession.h"
#include "CpuProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "MethodStats.h"
#include "SnapshotJavaPart.h"
#include "SnapshotSections.h"

// Without a class session nothing is written. Otherwise each method's description is followed by
// its statistics, or the empty marker when there is no CPU session or it has none for that method.
void writeClassSection(DataWriter *writer, const SnapshotSources &sources)
{
    if (sources.classes == nullptr)
        return;
    CpuProfilingSession *cpu = sources.cpu;
    sources.classes->write(writer, [cpu](DataWriter *out, const MethodDesc *method) {
        const MethodStats *stats = cpu != nullptr ? cpu->getMethodStatistics(method) : nullptr;
        if (stats != nullptr)
            stats->write(out);
        else
            MethodStats::writeNone(out);
    });
}

// An empty section or no class session counts as read without consuming bytes.
bool readClassSection(DataReader *reader, int version, uint64_t length, const SnapshotSources &sources)
{
    if (sources.classes == nullptr || length == 0)
        return true;
    CpuProfilingSession *cpu = sources.cpu;
    return sources.classes->read(reader, version, [version, cpu](DataReader *in, MethodDesc *method) {
        // The loaded session answers with the statistics each method was saved with.
        MethodStats *stats = MethodStats::read(in, version);
        // Statistics are kept only when there is both a CPU session and a resolved method;
        // otherwise they are deleted here so they do not leak.
        if (stats != nullptr && cpu != nullptr && method != nullptr)
            cpu->setMethodStatistics(method, stats);
        else
            delete stats;
        // Each method reports failure as soon as the stream has ended, which stops the read.
        return !in->getError();
    });
}

void writeCpuSectionWithoutMonitors(DataWriter *writer, const SnapshotSources &sources)
{
    // Left empty when there is no Java part; the CPU data is written with it either way.
    std::vector<unsigned char> metaData;
    if (sources.javaPart != nullptr)
        sources.javaPart->probeMetaData(&metaData);
    if (sources.cpu != nullptr)
        sources.cpu->writeWithoutMonitors(writer, metaData);
}

void writeCpuSection(DataWriter *writer, const SnapshotSources &sources)
{
    if (sources.cpu != nullptr)
        sources.cpu->write(writer, sources.recorderMode);
}

// Same rule as the class section: zero length or no CPU session reads as success.
bool readCpuSection(DataReader *reader, int version, uint64_t length, const SnapshotSources &sources)
{
    if (sources.cpu == nullptr || length == 0)
        return true;
    return sources.cpu->read(reader, version);
}
