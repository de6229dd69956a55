/*
 * The debug port (TCP 8989) of the real kvr-firmware with the card emulator,
 * in private IPC and network namespaces: a client that goes quiet, before a
 * command or inside one, is closed after the idle limit and the next client
 * is served.
 */

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../DaemonTestSupport.h"
#include "debuger/debuger.h"
#include "utils/utils.h"

using firmwareTest::readFile;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

/* A loopback TCP client of the debug port. */
class Client {
public:
    ~Client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    /* `receiveBuffer` above 0: the socket's receive buffer, set before connecting. */
    bool connectTo(uint16_t port, int receiveBuffer = 0)
    {
        for (int attempt = 0; attempt < 100; attempt++) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (receiveBuffer > 0)
                setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, (sockaddr *)&address, sizeof address) == 0)
                return true;
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool send(const Bytes &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }
    /* Up to `length` bytes within `timeoutMs`; fewer when the card closed the connection. */
    Bytes receive(size_t length, int timeoutMs)
    {
        Bytes bytes(length);
        size_t got = 0;
        auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < length) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            struct pollfd waitFor = {fd_, POLLIN, 0};
            if (left <= 0 || poll(&waitFor, 1, left) <= 0)
                break;
            ssize_t n = read(fd_, bytes.data() + got, length - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        bytes.resize(got);
        return bytes;
    }
    /*
     * What is there of an answer of up to `length` bytes once its first byte has come (waiting up
     * to `timeoutMs` for that byte): the bytes sent with it, none that the card still holds back.
     */
    Bytes receiveWhatCameWithTheFirstByte(size_t length, int timeoutMs)
    {
        Bytes bytes(length);
        struct pollfd waitFor = {fd_, POLLIN, 0};
        if (poll(&waitFor, 1, timeoutMs) <= 0)
            return {};
        ssize_t n = recv(fd_, bytes.data(), length, MSG_DONTWAIT);
        bytes.resize(n > 0 ? (size_t)n : 0);
        return bytes;
    }
    /* True when the card has closed the connection (end of stream) within `timeoutMs`. */
    bool closedByCard(int timeoutMs)
    {
        struct pollfd waitFor = {fd_, POLLIN, 0};
        uint8_t byte;
        return poll(&waitFor, 1, timeoutMs) > 0 && read(fd_, &byte, 1) == 0;
    }

    /* Ends a send blocked in another thread. */
    void shutdownBoth() { shutdown(fd_, SHUT_RDWR); }

private:
    int fd_ = -1;
};

Bytes header(uint8_t command, uint8_t device, uint32_t address, uint8_t size)
{
    Bytes h = {0x7F, command, device, (uint8_t)(address >> 24), (uint8_t)(address >> 16), (uint8_t)(address >> 8),
               (uint8_t)address, size};
    uint16_t crc = crc16Ccitt(h.data(), h.size());
    h.push_back((uint8_t)(crc >> 8));
    h.push_back((uint8_t)crc);
    return h;
}

/* The FSM-FPGA version word read of the emulated card and its answer. */
const Bytes versionRead = header(DEBUGER_CMD_READ, 1, 1, 1);
const Bytes versionAnswer = {0x00, 0x00, 0x12};

class DebugerRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log(), {"root/etc"});
        firmwareTest::writeLog4crc(dir / "log4c", log(), logPriority());
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "debuger"});
        const uint8_t ulmHeader[32] = {0};
        std::ofstream(dir / "root/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
            .write((const char *)ulmHeader, sizeof ulmHeader);
        pid = startDaemon();
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Starting service debuger", 1, 60000)) << readFile(log());
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    std::string log() { return dir / "firmware.log"; }
    /* The daemon's log level. */
    virtual const char *logPriority() { return "debug"; }
    /* The daemon on the card emulator, its pid. */
    virtual pid_t startDaemon() { return firmwareTest::startEmulatedDaemon(dir); }

    TempDir dir;
    pid_t pid = -1;
};

TEST_F(DebugerRun, QuietClientIsClosedAfterTheIdleLimitAndTheNextIsServed)
{
    struct Case {
        const char *name;
        Bytes sent; /* what the quiet client sends before it goes quiet */
        const char *logged;
    };
    Bytes writeHeader = header(DEBUGER_CMD_WRITE, 31, 200, 2);
    Bytes partialWrite = writeHeader;
    partialWrite.push_back(0xCA);
    const Case cases[] = {
        {"nothing at all", {}, "sent nothing for 5000 ms before a frame (0 of 10 bytes read), closing it"},
        {"a command, then nothing", versionRead,
         "sent nothing for 5000 ms before a frame (0 of 10 bytes read), closing it"},
        {"half a header", Bytes(versionRead.begin(), versionRead.begin() + 5),
         "sent nothing for 5000 ms in the middle of a frame (5 of 10 bytes read), closing it"},
        {"a write header and one data byte", partialWrite,
         "sent nothing for 5000 ms in the middle of a frame (1 of 4 bytes read), closing it"},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client quiet;
        ASSERT_TRUE(quiet.connectTo(DEBUGER_PORT));
        auto began = Clock::now();
        if (!c.sent.empty()) {
            ASSERT_TRUE(quiet.send(c.sent));
        }
        if (c.sent == versionRead) {
            EXPECT_EQ(quiet.receive(3, 2000), versionAnswer);
        }

        /* The next client waits at most the idle limit (and a margin for a loaded machine). */
        Client next;
        ASSERT_TRUE(next.connectTo(DEBUGER_PORT));
        ASSERT_TRUE(next.send(versionRead));
        EXPECT_EQ(next.receive(3, DEBUGER_IDLE_LIMIT_MS + 3000), versionAnswer);
        auto waited = Clock::now() - began;
        EXPECT_GE(waited, std::chrono::milliseconds(DEBUGER_IDLE_LIMIT_MS - 100));
        EXPECT_LT(waited, std::chrono::milliseconds(DEBUGER_IDLE_LIMIT_MS + 3000));
        EXPECT_TRUE(quiet.closedByCard(1000));

        std::string logged = readFile(log());
        size_t at = logged.find(c.logged, seen);
        EXPECT_NE(at, std::string::npos) << logged.substr(seen);
        if (at != std::string::npos)
            seen = at + 1;
    }
}

TEST_F(DebugerRun, ClientThatReadsNoneOfItsRepliesIsClosedAfterTheIdleLimit)
{
    /* Reads of 255 words (511 bytes of reply each) until the card's buffers and ours are full. */
    Client greedy;
    ASSERT_TRUE(greedy.connectTo(DEBUGER_PORT, 4096));
    Bytes commands;
    Bytes read255 = header(DEBUGER_CMD_READ, 1, 1, 255);
    for (int i = 0; i < 16000; i++)
        commands.insert(commands.end(), read255.begin(), read255.end());
    std::thread sender([&] { greedy.send(commands); });
    const char *logged = "read none of its replies for 5000 ms, closing it";
    bool closed = firmwareTest::waitForLogIn(log(), logged, 1, 60000);
    auto stoppedAt = Clock::now();
    EXPECT_TRUE(closed) << readFile(log());
    Client next;
    ASSERT_TRUE(next.connectTo(DEBUGER_PORT));
    ASSERT_TRUE(next.send(versionRead));
    EXPECT_EQ(next.receive(3, 5000), versionAnswer);
    EXPECT_LT(Clock::now() - stoppedAt, std::chrono::milliseconds(5000));
    greedy.shutdownBoth();
    sender.join();
}

TEST_F(DebugerRun, ClientThatKeepsSendingWithinTheLimitStaysServed)
{
    Client client;
    ASSERT_TRUE(client.connectTo(DEBUGER_PORT));
    /* Pauses below the limit, between commands and inside one. */
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(client.send(Bytes(versionRead.begin(), versionRead.begin() + 4)));
        std::this_thread::sleep_for(std::chrono::milliseconds(DEBUGER_IDLE_LIMIT_MS / 2));
        ASSERT_TRUE(client.send(Bytes(versionRead.begin() + 4, versionRead.end())));
        EXPECT_EQ(client.receive(3, 2000), versionAnswer);
        std::this_thread::sleep_for(std::chrono::milliseconds(DEBUGER_IDLE_LIMIT_MS / 2));
    }
    EXPECT_EQ(readFile(log()).find("closing it"), std::string::npos);
}

/* A header with its CRC, whatever its start byte. */
Bytes headerStartingWith(uint8_t start, uint8_t command, uint8_t device, uint32_t address, uint8_t size)
{
    Bytes h = header(command, device, address, size);
    h[0] = start;
    uint16_t crc = crc16Ccitt(h.data(), 8);
    h[8] = (uint8_t)(crc >> 8);
    h[9] = (uint8_t)crc;
    return h;
}

/*
 * Commands the card refuses get one NACK byte and the connection goes on: the
 * version read that follows on the same connection is answered.
 */
TEST_F(DebugerRun, RefusedCommandsAreNackedAndTheConnectionGoesOn)
{
    Bytes badCrc = versionRead;
    badCrc[9] ^= 0x01;
    Bytes unknownDeviceWrite = header(DEBUGER_CMD_WRITE, 250, 0, 1);
    unknownDeviceWrite.insert(unknownDeviceWrite.end(), {0x12, 0x34});
    Bytes unknownDeviceBurst = header(DEBUGER_CMD_BURST_WRITE, 250, 0, 3);
    unknownDeviceBurst.insert(unknownDeviceBurst.end(), {1, 2, 3});
    const struct {
        const char *name;
        Bytes sent;
        const char *logged;
    } cases[] = {
        {"a start byte other than 0x7F with a good CRC", headerStartingWith(0x7E, DEBUGER_CMD_READ, 1, 1, 1),
         "Debuger: Invalid start of frame: 7e"},
        {"a bad CRC", badCrc, "Debuger: CRC invalid for command header"},
        {"an unknown command", header(9, 1, 1, 1), "Debuger: Invalide received command 9"},
        {"a read of an unknown device", header(DEBUGER_CMD_READ, 250, 0, 1), nullptr},
        {"a write the device refuses", unknownDeviceWrite, nullptr},
        {"a burst write the device refuses", unknownDeviceBurst, "Debuger: Burst write to device failed"},
    };
    Client client;
    ASSERT_TRUE(client.connectTo(DEBUGER_PORT));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = readFile(log()).size();
        ASSERT_TRUE(client.send(c.sent));
        EXPECT_EQ(client.receive(1, 10000), Bytes{DEBUGER_NACK});
        ASSERT_TRUE(client.send(versionRead));
        EXPECT_EQ(client.receive(3, 10000), versionAnswer);
        if (c.logged) {
            EXPECT_NE(readFile(log()).find(c.logged, mark), std::string::npos) << readFile(log()).substr(mark);
        }
    }
}

/*
 * A client that leaves inside a header or inside a write's data is let go at
 * once (no idle wait): the next client is served.
 */
TEST_F(DebugerRun, AClientLeavingInsideAFrameIsLetGoAtOnce)
{
    Bytes writeHeader = header(DEBUGER_CMD_WRITE, 31, 200, 2);
    Bytes halfWrite = writeHeader;
    halfWrite.insert(halfWrite.end(), {0xCA, 0xFE});
    const struct {
        const char *name;
        Bytes sent;
    } cases[] = {
        {"half a header", Bytes(versionRead.begin(), versionRead.begin() + 5)},
        {"a write header and half its data", halfWrite},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Client leaving;
            ASSERT_TRUE(leaving.connectTo(DEBUGER_PORT));
            ASSERT_TRUE(leaving.send(c.sent));
        }
        auto left = Clock::now();
        Client next;
        ASSERT_TRUE(next.connectTo(DEBUGER_PORT));
        ASSERT_TRUE(next.send(versionRead));
        EXPECT_EQ(next.receive(3, DEBUGER_IDLE_LIMIT_MS + 3000), versionAnswer);
        /* Served well before the idle limit that a quiet client would have cost. */
        EXPECT_LT(Clock::now() - left, std::chrono::milliseconds(DEBUGER_IDLE_LIMIT_MS - 1000));
    }
    EXPECT_EQ(readFile(log()).find("closing it"), std::string::npos) << readFile(log());
}

/*
 * Writes reach the device: a word write and a burst write, each read back on the same connection.
 * A burst counts bytes: it writes the words its bytes make and no register after them, and an odd
 * count for a device of words is refused with nothing written.
 */
TEST_F(DebugerRun, WordAndBurstWritesReachTheDevice)
{
    Client client;
    ASSERT_TRUE(client.connectTo(DEBUGER_PORT));
    Bytes write = header(DEBUGER_CMD_WRITE, 1, 0x10, 4);
    write.insert(write.end(), {0x12, 0x34, 0x56, 0x78, 0x11, 0x22, 0x33, 0x44});
    ASSERT_TRUE(client.send(write));
    EXPECT_EQ(client.receive(1, 10000), Bytes{DEBUGER_ACK});
    ASSERT_TRUE(client.send(header(DEBUGER_CMD_READ, 1, 0x10, 4)));
    EXPECT_EQ(client.receive(9, 10000), (Bytes{DEBUGER_ACK, 0x12, 0x34, 0x56, 0x78, 0x11, 0x22, 0x33, 0x44}));

    Bytes burst = header(DEBUGER_CMD_BURST_WRITE, 1, 0x10, 4);
    burst.insert(burst.end(), {0x9A, 0xBC, 0xDE, 0xF0});
    ASSERT_TRUE(client.send(burst));
    EXPECT_EQ(client.receive(1, 10000), Bytes{DEBUGER_ACK});
    ASSERT_TRUE(client.send(header(DEBUGER_CMD_READ, 1, 0x10, 4)));
    EXPECT_EQ(client.receive(9, 10000), (Bytes{DEBUGER_ACK, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44}));

    size_t mark = readFile(log()).size();
    Bytes odd = header(DEBUGER_CMD_BURST_WRITE, 1, 0x10, 3);
    odd.insert(odd.end(), {0x01, 0x02, 0x03});
    ASSERT_TRUE(client.send(odd));
    EXPECT_EQ(client.receive(1, 10000), Bytes{DEBUGER_NACK});
    ASSERT_TRUE(client.send(header(DEBUGER_CMD_READ, 1, 0x10, 4)));
    EXPECT_EQ(client.receive(9, 10000), (Bytes{DEBUGER_ACK, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44}));
    std::string after = readFile(log()).substr(mark);
    EXPECT_NE(after.find("device 1 takes 16-bit words: 3 bytes refused"), std::string::npos) << after;
    EXPECT_NE(after.find("Debuger: Burst write to device failed"), std::string::npos) << after;
}

/*
 * A read's answer goes out whole, its status byte together with its data: a client reading
 * register after register never waits for the data of a status byte it already has (sent
 * apart, the data waited for the client's delayed acknowledgement of the status byte, some
 * 40 ms a read).
 */
TEST_F(DebugerRun, AReadAnswerComesWholeWithItsStatusByte)
{
    Bytes fill = header(DEBUGER_CMD_WRITE, 1, 0x20, 3);
    fill.insert(fill.end(), {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    const struct {
        const char *name;
        Bytes command;
        size_t answerLength;
    } cases[] = {
        {"FSM-FPGA, 3 words", header(DEBUGER_CMD_READ, 1, 0x20, 3), 7},
        {"FSM-FPGA, 255 words", header(DEBUGER_CMD_READ, 1, 0, 255), 511},
        {"M52-Mem-Local, 16 bytes", header(DEBUGER_CMD_READ, 31, 0, 16), 17},
        {"Discovery Offsets, 32 bytes", header(DEBUGER_CMD_READ, 32, 0, 32), 33},
    };
    Client client;
    ASSERT_TRUE(client.connectTo(DEBUGER_PORT));
    ASSERT_TRUE(client.send(fill));
    ASSERT_EQ(client.receive(1, 10000), Bytes{DEBUGER_ACK});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int read = 0; read < 20; read++) {
            ASSERT_TRUE(client.send(c.command));
            Bytes answer = client.receiveWhatCameWithTheFirstByte(c.answerLength, 30000);
            ASSERT_FALSE(answer.empty());
            EXPECT_EQ(answer[0], DEBUGER_ACK) << "read " << read;
            EXPECT_EQ(answer.size(), c.answerLength) << "read " << read;
            /* the rest of an answer that came apart, so that the next read starts clean */
            if (answer.size() < c.answerLength)
                client.receive(c.answerLength - answer.size(), 30000);
        }
    }
    ASSERT_TRUE(client.send(header(DEBUGER_CMD_READ, 1, 0x20, 3)));
    EXPECT_EQ(client.receive(7, 10000), (Bytes{DEBUGER_ACK, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
}

} // namespace

namespace {

/* The debug port with the daemon logging at TRACE, where the commands' lines are. */
class DebugerTrace : public DebugerRun {
protected:
    const char *logPriority() override { return "trace"; }
};

/*
 * A word write ends with "Write command done." after its answer, acknowledged
 * or not; a burst write has no such line. Each command is followed by a read
 * whose answer shows the write's lines were logged before it.
 */
TEST_F(DebugerTrace, AWordWriteEndsWithItsDoneLineAfterItsAnswer)
{
    const std::string done = "Debuger: Write command done.";
    const struct {
        const char *name;
        Bytes command;
        uint8_t answer;
        const char *answered; /* the line logged before the answer (a burst write's success has none) */
        size_t doneLines;     /* the done lines logged so far */
    } cases[] = {
        {"word write", [] { Bytes b = header(DEBUGER_CMD_WRITE, 1, 0x10, 1); b.insert(b.end(), {0x12, 0x34}); return b; }(),
         DEBUGER_ACK, "Debuger: Write command. platformWriteDevice() returned with no errors.  Going to ack fd", 1},
        {"word write to a device without registers",
         [] { Bytes b = header(DEBUGER_CMD_WRITE, 40, 0x10, 1); b.insert(b.end(), {0x12, 0x34}); return b; }(),
         DEBUGER_NACK, "Debuger: Write command. platformWriteDevice() RETURNED WITH ERRORS !!!!!!!. Write to device "
                       "failed.  Going to Nack fd", 2},
        {"burst write", [] { Bytes b = header(DEBUGER_CMD_BURST_WRITE, 1, 0x10, 2); b.insert(b.end(), {0x56, 0x78}); return b; }(),
         DEBUGER_ACK, nullptr, 2},
    };
    Client client;
    ASSERT_TRUE(client.connectTo(DEBUGER_PORT));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = c.answered ? firmwareTest::logCount(log(), c.answered) : 0;
        ASSERT_TRUE(client.send(c.command));
        EXPECT_EQ(client.receive(1, 10000), Bytes{c.answer});
        /* the next command is read after the write's last line */
        ASSERT_TRUE(client.send(versionRead));
        EXPECT_EQ(client.receive(3, 10000), versionAnswer);
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Debuger: Read command done.", &c - cases + 1, 60000));
        std::string text = readFile(log());
        EXPECT_EQ(firmwareTest::logCount(log(), done), c.doneLines) << text;
        if (c.answered) {
            EXPECT_EQ(firmwareTest::logCount(log(), c.answered), before + 1) << text;
            size_t answeredAt = text.rfind(c.answered), doneAt = text.rfind(done);
            EXPECT_NE(doneAt, std::string::npos);
            EXPECT_LT(answeredAt, doneAt) << text;
        }
    }
}

} // namespace

namespace {

/*
 * The temperature sensors through the debug port: a sensor read answers its
 * tenths of a degree (host order), the read of a missing sensor file is
 * refused, and the refusal is complete: the FPGA accesses after it get their
 * own answers, not a completion left over from the sensor.
 */
TEST_F(DebugerRun, TemperatureSensorRefusalsLeaveTheNextAccessItsOwnAnswer)
{
    ASSERT_EQ(unlink((dir / "root/sys/class/i2c-adapter/i2c-2/2-0049/temp1_input").c_str()), 0);
    const int16_t tenths = 452; /* the emulated I2C-Temp1 holds 45250 millidegrees */
    const struct {
        const char *name;
        Bytes command;
        Bytes answer;
    } cases[] = {
        {"I2C-Temp1 read", header(DEBUGER_CMD_READ, 9, 0, 1),
         {DEBUGER_ACK, (uint8_t)(tenths & 0xFF), (uint8_t)(tenths >> 8)}},
        {"I2C-Temp2 read without its file", header(DEBUGER_CMD_READ, 10, 0, 1), {DEBUGER_NACK}},
        {"I2C-Temp1 read again", header(DEBUGER_CMD_READ, 9, 0, 1),
         {DEBUGER_ACK, (uint8_t)(tenths & 0xFF), (uint8_t)(tenths >> 8)}},
    };
    Client client;
    ASSERT_TRUE(client.connectTo(DEBUGER_PORT));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send(c.command));
        EXPECT_EQ(client.receive(c.answer.size(), 10000), c.answer);
        /* an FSM-FPGA register written and read back, then the version register */
        Bytes write = header(DEBUGER_CMD_WRITE, 1, 0x10, 1);
        write.insert(write.end(), {0xA5, (uint8_t)(&c - cases)});
        ASSERT_TRUE(client.send(write));
        EXPECT_EQ(client.receive(1, 10000), Bytes{DEBUGER_ACK});
        ASSERT_TRUE(client.send(header(DEBUGER_CMD_READ, 1, 0x10, 1)));
        EXPECT_EQ(client.receive(3, 10000), (Bytes{DEBUGER_ACK, 0xA5, (uint8_t)(&c - cases)}));
        ASSERT_TRUE(client.send(versionRead));
        EXPECT_EQ(client.receive(3, 10000), versionAnswer);
    }
    std::string text = readFile(log());
    EXPECT_NE(text.find("LM77: Fail to read the device /sys/class/i2c-adapter/i2c-2/2-0049/temp1_input"),
              std::string::npos)
        << text;
}

/*
 * A sensor file's number is read as tenths of a degree in 16 bits. The readings at the two ends
 * of that range are answered as they are; a number beyond them is refused as a failed read,
 * never answered wrapped to the other sign (3276.8 degrees is no reading of -3276.8).
 */
TEST_F(DebugerRun, ASensorNumberBeyondSixteenBitsIsRefusedNotWrapped)
{
    const std::string sensor = dir / "root/sys/class/i2c-adapter/i2c-2/2-0048/temp1_input";
    const struct {
        const char *text;
        bool answered;
        int16_t tenths;
    } cases[] = {
        {"3276799\n", true, 32767},    {"3276800\n", false, 0},      {"-3276800\n", true, -32768},
        {"-3276900\n", false, 0},      {"9999999999", false, 0},     {"-999999999", false, 0},
        {"45250\n", true, 452},
    };
    Client client;
    ASSERT_TRUE(client.connectTo(DEBUGER_PORT));
    size_t refusals = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(sensor, std::ios::trunc) << c.text;
        ASSERT_TRUE(client.send(header(DEBUGER_CMD_READ, 9, 0, 1)));
        Bytes expected = {DEBUGER_NACK};
        if (c.answered)
            expected = {DEBUGER_ACK, (uint8_t)(c.tenths & 0xFF), (uint8_t)((uint16_t)c.tenths >> 8)};
        EXPECT_EQ(client.receive(expected.size(), 30000), expected);
        if (!c.answered)
            refusals++;
        /* the port goes on: the FSM-FPGA's version */
        ASSERT_TRUE(client.send(versionRead));
        EXPECT_EQ(client.receive(3, 30000), versionAnswer);
    }
    EXPECT_EQ(firmwareTest::logCount(log(), "LM77: Fail to read the device /sys/class/i2c-adapter/i2c-2/2-0048/temp1_input"),
              refusals)
        << readFile(log());
}

/*
 * A sensor whose file gives nothing to read, not even an end (a FIFO nobody writes, where the
 * sensor's value should be), is refused at once like a missing one: the debug port answers the
 * next access and SIGINT still stops the daemon.
 */
TEST_F(DebugerRun, ASensorFileThatNeverAnswersIsRefusedWithoutHoldingTheDaemon)
{
    const std::string sensor = dir / "root/sys/class/i2c-adapter/i2c-2/2-0049/temp1_input";
    const struct {
        const char *name;
        int (*make)(const char *path);
    } cases[] = {
        {"a directory", [](const char *path) { return mkdir(path, 0755); }},
        {"a FIFO without a writer", [](const char *path) { return mkfifo(path, 0600); }},
    };
    Client client;
    ASSERT_TRUE(client.connectTo(DEBUGER_PORT));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(unlink(sensor.c_str()) == 0 || rmdir(sensor.c_str()) == 0, true);
        ASSERT_EQ(c.make(sensor.c_str()), 0);
        ASSERT_TRUE(client.send(header(DEBUGER_CMD_READ, 10, 0, 1)));
        EXPECT_EQ(client.receive(1, 30000), Bytes{DEBUGER_NACK});
        ASSERT_TRUE(client.send(versionRead));
        EXPECT_EQ(client.receive(3, 30000), versionAnswer);
    }
    EXPECT_EQ(firmwareTest::interruptDaemon(pid, 30000), 0);
}

} // namespace

namespace {

/* The daemon's resident memory, in kB (VmRSS of /proc/PID/status); 0 when it cannot be read. */
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

/*
 * Sends `commands` debug-port commands to the two FPGAs at random 32-bit
 * register addresses, every other one a write of 128 words and the others a
 * one-word read, in batches whose answers are read before the next batch
 * goes. True when every command was answered with an ACK.
 */
bool streamRandomAddresses(Client &client, std::mt19937 &random, int commands)
{
    const int batch = 200;
    for (int sent = 0; sent < commands; sent += batch) {
        Bytes frames;
        size_t answerBytes = 0;
        for (int i = 0; i < batch; i++) {
            uint8_t device = random() & 1 ? 1 : 3;
            uint32_t address = (uint32_t)random();
            Bytes command;
            if (i % 2 == 0) {
                command = header(DEBUGER_CMD_WRITE, device, address, 128);
                for (int w = 0; w < 128; w++)
                    command.insert(command.end(), {(uint8_t)random(), (uint8_t)random()});
                answerBytes += 1;
            } else {
                command = header(DEBUGER_CMD_READ, device, address, 1);
                answerBytes += 3;
            }
            frames.insert(frames.end(), command.begin(), command.end());
        }
        if (!client.send(frames))
            return false;
        Bytes answers = client.receive(answerBytes, 30000);
        if (answers.size() != answerBytes)
            return false;
        for (size_t at = 0, i = 0; at < answers.size(); at += i % 2 == 0 ? 1 : 3, i++)
            if (answers[at] != DEBUGER_ACK)
                return false;
    }
    return true;
}

/*
 * The card emulator keeps one register file per FPGA, the size of the
 * registers the card decodes: a client writing and reading random addresses
 * over the debug port leaves the daemon's memory flat once warm, an address
 * beyond the card's registers keeps nothing, and the card's own registers
 * still keep what is written.
 */
/*
 * The daemon for a test of its resident memory: in the sanitizer build its
 * quarantine of freed memory is cut to 1 MB, which would otherwise grow the
 * daemon by every block the debug port's commands free (up to 256 MB), and
 * hide whether the emulator's register files keep their size. A register
 * kept per address touched still grows the daemon by tens of MB here.
 */
class DebugerMemoryRun : public DebugerRun {
protected:
    pid_t startDaemon() override
    {
        return firmwareTest::withAsanQuarantine(1, [&] { return firmwareTest::startEmulatedDaemon(dir); });
    }
};

TEST_F(DebugerMemoryRun, RandomRegisterAddressesLeaveTheEmulatorsMemoryFlat)
{
    Client client;
    ASSERT_TRUE(client.connectTo(DEBUGER_PORT));
    std::mt19937 random(60);
    /* Warm: more SPI frames than the emulator keeps of its latest ones. */
    ASSERT_TRUE(streamRandomAddresses(client, random, 6000)) << readFile(log());
    long warm = residentKb(pid);
    ASSERT_GT(warm, 0);
    /* Three times as much again: each write would have added 128 registers to a model keeping every address. */
    ASSERT_TRUE(streamRandomAddresses(client, random, 18000)) << readFile(log());
    long after = residentKb(pid);
    RecordProperty("residentKbWarm", (int)warm);
    RecordProperty("residentKbAfter", (int)after);
    EXPECT_LT(after - warm, 8 * 1024) << "resident memory grew from " << warm << " kB to " << after
                                      << " kB over 9,000 writes of 128 registers at random addresses";

    const struct {
        const char *name;
        uint32_t address;
        Bytes answer;
    } cases[] = {
        {"the highest register the card uses", 0x18109, {DEBUGER_ACK, 0xBE, 0xEF}},
        {"the last register of the card's space", 0x1FFFF, {DEBUGER_ACK, 0xBE, 0xEF}},
        {"the first address beyond it", 0x20000, {DEBUGER_ACK, 0x00, 0x00}},
        {"an address far beyond it", 0x12345678, {DEBUGER_ACK, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes write = header(DEBUGER_CMD_WRITE, 1, c.address, 1);
        write.insert(write.end(), {0xBE, 0xEF});
        ASSERT_TRUE(client.send(write));
        EXPECT_EQ(client.receive(1, 10000), Bytes{DEBUGER_ACK});
        ASSERT_TRUE(client.send(header(DEBUGER_CMD_READ, 1, c.address, 1)));
        EXPECT_EQ(client.receive(3, 10000), c.answer);
    }
    ASSERT_TRUE(client.send(versionRead));
    EXPECT_EQ(client.receive(3, 10000), versionAnswer);
}

} // namespace
