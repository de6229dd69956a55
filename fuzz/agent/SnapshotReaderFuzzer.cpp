// A snapshot file as a front end's loader reads it, then served to a front
// end that asks for its views. The CRCs of the section table are set right
// before the file is read (for the table of the current version), so that
// changed bytes reach the readers of the sections and not only the check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "ByteArrayDataReader.h"
#include "Communicator.h"
#include "Crc32.h"
#include "MemoryTransport.h"
#include "ProfilingSession.h"
#include "SnapshotProfilingSession.h"
#include "SnapshotSections.h"

namespace {

const int TABLE_VERSION = 36;
const size_t ENTRY_SIZE = 20; // JLong length, JLong position, U4 CRC

uint64_t bigEndian(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | p[i];
    return v;
}

// Each section's CRC over its body (after its magic), where the table's
// length and position lie inside the file.
void setSectionCrcs(std::vector<uint8_t> &file)
{
    ProfilingSession header;
    ByteArrayDataReader reader(file.data(), static_cast<int>(file.size()));
    if (header.readHeader(&reader) < TABLE_VERSION || reader.getError())
        return;
    size_t table = static_cast<size_t>(reader.getPosition());
    for (int i = 0; i < SNAPSHOT_SECTION_COUNT; i++) {
        size_t entry = table + static_cast<size_t>(i) * ENTRY_SIZE;
        if (entry + ENTRY_SIZE > file.size())
            return;
        uint64_t length = bigEndian(&file[entry], 8);
        uint64_t position = bigEndian(&file[entry + 8], 8);
        if (position > file.size() || length > file.size() - position || file.size() - position - length < 4)
            continue;
        uint32_t crc = Crc32::of(&file[position + 4], static_cast<size_t>(length));
        for (int b = 0; b < 4; b++)
            file[entry + 16 + b] = static_cast<uint8_t>(crc >> (24 - 8 * b));
    }
}

// The requests a front end sends to the loaded session: the views of the
// request reader's seed of that name.
const std::vector<uint8_t> &viewRequests()
{
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(FUZZ_VIEW_REQUESTS, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    setSectionCrcs(file);
    const char *tmp = getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp ? tmp : "/tmp";
    std::string path = dir + "/fuzz-snapshot";
    std::string dump = dir + "/fuzz-snapshot-dump";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    {
        SnapshotProfilingSession session;
        if (session.load(path.c_str(), READ_CPU | READ_HEAP_DUMP | READ_HEAP | READ_TELEMETRY, dump.c_str()) >= 1) {
            MemoryTransport transport(viewRequests().data(), viewRequests().size());
            CommandOwners owners;
            owners.session = &session;
            owners.cpu = &session.getCpuSession();
            owners.heap = &session.getHeapSession();
            owners.loaded = &session;
            Communicator communicator(transport, owners);
            communicator.setBrokenRequestPause(0);
            communicator.process();
        }
    }
    unlink(path.c_str());
    unlink(dump.c_str());
    return 0;
}
