// The dump file's life at the process's end: the VM's end, the front end's
// exit command and the exit handlers each close it, on their own threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FileDataWriter.h"
#include "HeapDumpFile.h"

namespace {

class HeapDumpFileTest : public testing::Test {
protected:
    HeapDumpFileTest()
    {
        dir = testing::TempDir() + "hdfile" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~HeapDumpFileTest() override
    {
        unsetenv("TMPDIR");
        rmdir(dir.c_str());
    }

    std::string dir;
};

// Two closers that meet: the file is closed once (a second close of the same
// stream frees its memory twice) and removed.
TEST_F(HeapDumpFileTest, ClosersOnTwoThreadsAtOnceCloseTheDumpOnce)
{
    for (int round = 0; round < 300; round++) {
        HeapDumpFile dump(false);
        FileDataWriter *writer = dump.begin();
        ASSERT_NE(writer, nullptr);
        writer->writeU4(0xCAFE);
        ASSERT_TRUE(dump.finish());
        std::string path = dump.getPath();
        ASSERT_EQ(access(path.c_str(), F_OK), 0) << path;

        std::atomic<int> ready(0);
        std::vector<std::thread> closers;
        for (int i = 0; i < 2; i++) {
            closers.emplace_back([&] {
                ready++;
                while (ready.load() < 2) {
                }
                dump.deleteTempFile();
            });
        }
        for (std::thread &closer : closers)
            closer.join();
        EXPECT_FALSE(dump.hasDump());
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is still there";
    }
}

// The process ends while a dump is written: the name goes at once, the writer
// stays usable by the dump's thread, and its finish keeps no dump.
TEST_F(HeapDumpFileTest, ARemovalWhileADumpIsWrittenLeavesTheWriterToItsThread)
{
    HeapDumpFile dump(false);
    FileDataWriter *writer = dump.begin();
    ASSERT_NE(writer, nullptr);
    writer->writeU4(0xCAFE);
    std::string path = dump.getPath();
    ASSERT_EQ(access(path.c_str(), F_OK), 0) << path;
    std::thread([&] { dump.deleteTempFile(); }).join();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is still there";
    for (int i = 0; i < 100000; i++)
        writer->writeU4(static_cast<uint32_t>(i));
    EXPECT_FALSE(dump.finish());
    EXPECT_FALSE(dump.hasDump());
    EXPECT_EQ(dump.getPath(), "");
    // The next dump starts afresh.
    ASSERT_NE(dump.begin(), nullptr);
    EXPECT_TRUE(dump.finish());
    EXPECT_TRUE(dump.hasDump());
    dump.deleteTempFile();
}

} // namespace
