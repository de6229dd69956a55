/*
 * What the daemon publishes to its QVS peers in server mode, byte for byte:
 * card B of a hybrid pair on the card emulator, the card's own QVS client
 * (from the card's address) and one from elsewhere. The size word, the
 * records of each notify (size, remote offset, the bytes) and the end record
 * are read off the socket; the card's own block travels as the relative
 * chunk, with the word QVS keeps in the header file's head at byte 8.
 */

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../DaemonTestSupport.h"
#include "cardsim/cardsim.h"

using firmwareTest::readFile;

namespace {

/* A raw QVS client of the daemon's server from `source`, with a receive time-out. -1 when it could not connect. */
int connectFrom(const char *source)
{
    for (int attempt = 0; attempt < 300; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in from = {}, to = {};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(5113);
        struct timeval timeout = {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (bind(fd, (struct sockaddr *)&from, sizeof from) == 0 &&
            connect(fd, (struct sockaddr *)&to, sizeof to) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

/* Exactly `count` bytes, or fewer when the connection ends or stays silent. */
std::vector<uint8_t> readBytes(int fd, size_t count)
{
    std::vector<uint8_t> bytes(count);
    size_t have = 0;
    while (have < count) {
        ssize_t got = recv(fd, bytes.data() + have, count - have, 0);
        if (got <= 0)
            break;
        have += (size_t)got;
    }
    bytes.resize(have);
    return bytes;
}

uint32_t big32(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

struct Record {
    std::vector<uint8_t> head; /* size and remote offset, as sent */
    std::vector<uint8_t> data;
};

/* The records of one notify, the end record not among them; empty when the stream broke off. */
std::vector<Record> readNotify(int fd)
{
    std::vector<Record> records;
    for (;;) {
        Record record;
        record.head = readBytes(fd, 8);
        if (record.head.size() != 8)
            return {};
        if (record.head == std::vector<uint8_t>(8, 0))
            return records;
        record.data = readBytes(fd, big32(record.head.data()));
        if (record.data.size() != big32(record.head.data()))
            return {};
        records.push_back(record);
    }
}

std::vector<uint8_t> head(uint32_t size, uint32_t remoteOffset)
{
    return {(uint8_t)(size >> 24), (uint8_t)(size >> 16), (uint8_t)(size >> 8), (uint8_t)size,
            (uint8_t)(remoteOffset >> 24), (uint8_t)(remoteOffset >> 16), (uint8_t)(remoteOffset >> 8),
            (uint8_t)remoteOffset};
}

class Publishing : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, dir / "firmware.log", {"root/etc"});
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "interruptController", "probing"});
        /* Card B; the boot environment gives the card the loopback address. */
        std::ofstream(dir / "root/etc/cardsim.conf") << "slot=1\n";
        setenv("KVR_ROOT", (dir / "root").c_str(), 1);
        cardsimInstallStandIns();
        int flashed = cardsimFlashWrite({"ipaddr=127.0.0.1"}, 0x1000, 0);
        unsetenv("KVR_ROOT");
        ASSERT_EQ(flashed, 0);
        /* The head's word at byte 8 (0xBEEF) and one input-card region at 0x200. */
        const uint8_t header[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0,
                                    0x01, 0, 0, 0, 0, 0, 0, 0, 0, 22, 0, 0, 0x02, 0x00, 0, 0};
        std::ofstream(dir / "root/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
            .write((const char *)header, sizeof header);
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    TempDir dir;
    pid_t pid = -1;
};

TEST_F(Publishing, ServerModeSendsTheListsOfCardBByteForByte)
{
    pid = firmwareTest::startDaemon(dir, {"-e", "-l", dir / "log4c", "-d", "0", "-r", "SERVER"});
    ASSERT_TRUE(firmwareTest::waitForLogIn(dir / "firmware.log", "Starting service probing", 1, 60000))
        << readFile(dir / "stdout");

    /* The card's own client: list 0, every chunk. */
    int own = connectFrom("127.0.0.1");
    ASSERT_GE(own, 0);
    EXPECT_EQ(readBytes(own, 4), (std::vector<uint8_t>{0x00, 0x00, 0x05, 0x56}));
    /* The first notify may hold what the platform had not yet written: take a later one. */
    std::vector<Record> records;
    for (int i = 0; i < 3; i++)
        records = readNotify(own);
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].head, head(1366, 0x00000000));
    for (uint32_t k = 1; k <= 6; k++)
        EXPECT_EQ(records[k].head, head(4332, 0x80000820u + 0x2000u * (k - 1))) << k;
    /* Chunk 0 is card B's own block: its first word 1, and the word of the header file's byte 8. */
    const std::vector<uint8_t> block = records[0].data;
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 2), (std::vector<uint8_t>{0x00, 0x01}));
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 8, block.begin() + 10), (std::vector<uint8_t>{0xBE, 0xEF}));
    close(own);

    /* A client from elsewhere: list 1, the relative chunk alone, with the same bytes. */
    int other = connectFrom("127.0.0.7");
    ASSERT_GE(other, 0);
    EXPECT_EQ(readBytes(other, 4), (std::vector<uint8_t>{0x00, 0x00, 0x05, 0x56}));
    records = readNotify(other);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].head, head(1366, 0x00000000));
    EXPECT_EQ(std::vector<uint8_t>(records[0].data.begin(), records[0].data.begin() + 10),
              std::vector<uint8_t>(block.begin(), block.begin() + 10));
    close(other);
}

} // namespace
