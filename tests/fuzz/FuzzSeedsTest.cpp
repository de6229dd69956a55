// A fuzz target's harness, built with the normal compiler beside the code it
// drives, run over every seed of its corpus: a harness that no longer builds
// against that code, or a seed that fails it, shows here and not only when
// someone fuzzes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::string> seedFiles(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// FUZZ_SUITE names the target (pcodeSeeds, requestReaderSeeds, ...).
TEST(FUZZ_SUITE, EverySeedRunsThroughTheHarness)
{
    // What a harness writes (a card root, temporary files) stays in this
    // test's own directory; it is TMPDIR for the rest of the program.
    static PrivateTmpdir tmp;
    std::vector<std::string> names = seedFiles(FUZZ_SEEDS);
    ASSERT_FALSE(names.empty()) << FUZZ_SEEDS;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(FUZZ_SEEDS) + "/" + name, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}
