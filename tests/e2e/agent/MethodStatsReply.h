// The method statistics reply (command 72) in the agent's end-to-end tests.
#ifndef TESTS_E2E_AGENT_METHODSTATSREPLY_H
#define TESTS_E2E_AGENT_METHODSTATSREPLY_H

#include <cstdint>
#include <utility>
#include <vector>

#include "Registry.h"
#include "WireReader.h"

namespace jvmtest {

// One method's statistics: the bucket width, the 23 rows (key and five
// counts), the five totals (sum, minimum, maximum).
struct MethodStatsRow {
    uint32_t width = 0;
    std::vector<std::vector<uint32_t>> rows;
    std::vector<std::vector<int64_t>> totals;

    // Calls counted in the fifth column (the whole time of each call).
    uint32_t calls() const
    {
        uint32_t n = 0;
        for (const std::vector<uint32_t> &row : rows)
            n += row[5];
        return n;
    }
    // Keys of the buckets in use.
    size_t keys() const
    {
        size_t n = 0;
        for (const std::vector<uint32_t> &row : rows)
            n += row[0] != 1 ? 1 : 0;
        return n;
    }
    bool operator==(const MethodStatsRow &o) const { return width == o.width && rows == o.rows && totals == o.totals; }
};

// The reply's statistics by method id, in the reply's order; the
// descriptions after them go into `registry`.
inline bool readMethodStatsReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry,
                                 std::vector<std::pair<uint64_t, MethodStatsRow>> *out)
{
    WireReader r(body);
    while (!r.error() && r.readByte() == 1) {
        uint64_t method = r.readID(idWidth);
        MethodStatsRow s;
        s.width = r.readU4();
        for (int i = 0; i < 23; i++) {
            std::vector<uint32_t> row;
            for (int c = 0; c < 6; c++)
                row.push_back(r.readU4());
            s.rows.push_back(row);
        }
        for (int q = 0; q < 5; q++) {
            int64_t sum = r.readJLong();
            int64_t minimum = r.readU4();
            int64_t maximum = r.readU4();
            s.totals.push_back({sum, minimum, maximum});
        }
        out->push_back({method, s});
    }
    return !r.error() && registry->readMethods(r, idWidth) && registry->readClasses(r, idWidth);
}

} // namespace jvmtest

#endif
