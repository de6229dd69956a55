/*
 * Runs the real kvr-firmware with the card emulator (-e) on a temporary card
 * root, for several cards, in private IPC and network namespaces, and checks
 * what the platform start-up published in the shared memory, the debug port
 * and the stand-ins it called.
 */

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/msg.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../../../support/LoopbackSocket.h"
#include "../../../support/ThreadState.h"
#include "../DaemonTestSupport.h"
#include "qvsInterface/qvsInterface.h"
#include "qvsPeer.h"
#include "utils/utils.h"

using firmwareTest::readFile;

namespace {

struct CardCase {
    const char *name;
    int rearType, rearRev, cardType, slot, frameType, mainRev, mainPatch;
    const char *servicesLine;
};

class PlatformRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log(), {"root/etc"});
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "debuger", "ledManager"});
        const uint8_t header[32] = {0};
        std::ofstream(dir / "root/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
            .write((const char *)header, sizeof header);
    }
    void TearDown() override
    {
        firmwareTest::killDaemon(pid);
        if (peer.transport)
            peer.transport->close(&peer);
        std::string output = readFile(dir / "stdout");
        EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
        EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
    }
    std::string log() { return dir / "firmware.log"; }
    /* For a failure's message: what the log says of the decoder's service and of the cuts, and its end. */
    std::string logTail()
    {
        std::string logged = readFile(log());
        std::string out = "\ndecoder and SPI links:\n";
        std::istringstream lines(logged);
        for (std::string line; std::getline(lines, line);)
            if (line.find("pcodeProc") != std::string::npos || line.find("spi links") != std::string::npos)
                out += line + "\n";
        return out + "end of the log:\n..." + logged.substr(logged.size() > 6000 ? logged.size() - 6000 : 0);
    }
    bool waitForLog(const std::string &needle, int milliseconds = 60000)
    {
        return firmwareTest::waitForLogIn(log(), needle, 1, milliseconds);
    }
    /* While the SPI links are cut: a pcode from QVS is taken by the link, and nothing of the daemon decodes it. */
    void sendPcodeWhileCut();
    /* Reconnects the SPI links: the pcode that waited is decoded, once, after the links are back. */
    void resumeAndExpectDecoded();
    void writeCard(const CardCase &c, const std::string &extra = "")
    {
        std::ofstream(dir / "root/etc/cardsim.conf")
            << "rearType=" << c.rearType << "\nrearRev=" << c.rearRev << "\ncardType=" << c.cardType
            << "\nslot=" << c.slot << "\nframeType=" << c.frameType << "\nmainRev=" << c.mainRev
            << "\nmainPatch=" << c.mainPatch << "\n"
            << extra;
    }
    void start()
    {
        pid = firmwareTest::startEmulatedDaemon(dir);
        ASSERT_TRUE(waitForLog("Starting service pcodeProcessor")) << readFile(log());
        ASSERT_EQ(qvsPeerOpenLocal(&peer), 0);
    }
    uint16_t word(uint32_t offset)
    {
        uint8_t bytes[2] = {0xEE, 0xEE};
        peer.transport->readSharedMem(&peer, offset, bytes, 2);
        return (uint16_t)(bytes[0] << 8 | bytes[1]);
    }
    uint32_t block(const CardCase &c) { return 6380u * (uint32_t)c.slot; }

    TempDir dir;
    pid_t pid = -1;
    qvsPeer peer;
};

class PlatformCards : public PlatformRun, public ::testing::WithParamInterface<CardCase> {};

TEST_P(PlatformCards, PublishesTheCardsIdentity)
{
    const CardCase &c = GetParam();
    writeCard(c);
    start();
    std::string logged = readFile(log());
    EXPECT_NE(logged.find("DPS is up and running!"), std::string::npos);
    EXPECT_NE(logged.find("FSM is up and running!"), std::string::npos);
    EXPECT_NE(logged.find("DPS DDR3 BIST PASSED!"), std::string::npos);
    EXPECT_NE(logged.find(c.servicesLine), std::string::npos) << logged;

    uint32_t b = block(c);
    const struct {
        uint32_t offset;
        uint16_t value;
    } words[] = {
        {0, 1}, {4, 1}, {6, 1},
        {16, 18}, {18, 1}, {20, 14404}, {22, 13}, {24, 4}, {26, 11536},
        {28, 0}, {30, 1000}, {32, 0}, {34, 2000},
        {36, (uint16_t)c.cardType}, {38, (uint16_t)c.mainRev}, {40, (uint16_t)c.mainPatch},
        {42, (uint16_t)c.rearType}, {44, (uint16_t)c.rearRev}, {46, (uint16_t)c.frameType},
        {140, 0},
    };
    for (const auto &w : words) {
        SCOPED_TRACE("byte " + std::to_string(w.offset));
        EXPECT_EQ(word(b + w.offset), w.value);
    }
    if (c.slot != 0) {
        EXPECT_EQ(word(0), 0);
        EXPECT_EQ(word(8), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, PlatformCards,
    ::testing::Values(
        CardCase{"CardA_Rear0", 0, 1, 2, 0, 2, 1, 3, "Detected Card A will use Hybrid services list of 15 elements."},
        CardCase{"CardB_Rear13", 13, 0, 4, 1, 2, 0, 0, "Detected Card B will use Hybrid services list of 15 elements."},
        CardCase{"CardC_Rear0", 0, 1, 0, 2, 2, 1, 1, "Detected Card C will use Video services list of 14 elements."},
        CardCase{"CardF_Rear12", 12, 0, 2, 5, 2, 2, 5, "Detected Card F will use Video services list of 14 elements."}),
    [](const ::testing::TestParamInfo<CardCase> &info) { return std::string(info.param.name); });

TEST_F(PlatformRun, FpgaWithoutProjectIdTimesOutAndStartUpGoesOn)
{
    CardCase c{"", 0, 1, 2, 0, 2, 1, 0, ""};
    writeCard(c, "dpsProjectId=0x123\n");
    auto before = std::chrono::steady_clock::now();
    start();
    auto took = std::chrono::steady_clock::now() - before;
    std::string logged = readFile(log());
    EXPECT_NE(logged.find("platformInitFpga: Wait for DPS ready timeout expired! Last read value of FPGA Id = 0x1230."),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("DPS is up and running!"), std::string::npos);
    EXPECT_EQ(word(140), 1);
    EXPECT_EQ(word(0), 1);
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(PlatformRun, RearMismatchBlinksTheFrameLedRed)
{
    /* Rear type 8 is not supported on any card. */
    CardCase c{"", 8, 0, 2, 0, 2, 1, 0, ""};
    writeCard(c);
    start();
    ASSERT_TRUE(waitForLog("Rear hardware type mismatch detected for this Rear hardware ID= 8"));
    EXPECT_TRUE(waitForLog("LED Ctrl: Received Enable Led. Client 1 wants to set LED 3 to color: Red, state: OnBlink."));
}

/* A debug-port client on 127.0.0.1:8989. */
class DebugClient {
public:
    bool connectTo(int port)
    {
        for (int attempt = 0; attempt < 100; attempt++) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons((uint16_t)port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, (sockaddr *)&address, sizeof address) == 0)
                return true;
            close();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~DebugClient() { close(); }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    void send(const std::vector<uint8_t> &bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    std::vector<uint8_t> receive(size_t length)
    {
        std::vector<uint8_t> bytes(length);
        size_t got = 0;
        /* the limit only ends a test whose daemon never answers */
        timeval timeout = {20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        while (got < length) {
            ssize_t n = read(fd_, bytes.data() + got, length - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        bytes.resize(got);
        return bytes;
    }

private:
    int fd_ = -1;
};

std::vector<uint8_t> header(uint8_t command, uint8_t device, uint32_t address, uint8_t size)
{
    std::vector<uint8_t> h = {0x7F, command, device, (uint8_t)(address >> 24), (uint8_t)(address >> 16),
                              (uint8_t)(address >> 8), (uint8_t)address, size};
    uint16_t crc = crc16Ccitt(h.data(), h.size());
    h.push_back((uint8_t)(crc >> 8));
    h.push_back((uint8_t)crc);
    return h;
}

TEST_F(PlatformRun, DebugPortReadsWritesAndInjectsPcodes)
{
    CardCase c{"", 0, 1, 2, 0, 2, 1, 0, ""};
    writeCard(c);
    start();
    DebugClient client;
    ASSERT_TRUE(client.connectTo(8989));

    /* FSM-FPGA version registers: words, big-endian, ACK 0x00. */
    client.send(header(1, 1, 1, 3));
    EXPECT_EQ(client.receive(7), (std::vector<uint8_t>{0x00, 0x00, 0x12, 0x00, 0x01, 0x38, 0x44}));

    /* A wrong check value: one NACK, and the next header is read from the following bytes. */
    std::vector<uint8_t> bad = header(1, 1, 1, 3);
    bad[9] ^= 0xFF;
    client.send(bad);
    EXPECT_EQ(client.receive(1), (std::vector<uint8_t>{0xFF}));

    /* The SFP serial id is byte data marked little-endian: ACK 0x01 and size bytes. */
    client.send(header(1, 15, 0, 3));
    EXPECT_EQ(client.receive(4), (std::vector<uint8_t>{0x01, 0x03, 0x04, 0x07}));

    /* A write to the own status block (memories count bytes), its data sent in two pieces. */
    std::vector<uint8_t> write = header(2, 31, 200, 2);
    client.send(write);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.send({0xCA, 0xFE});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.send({0xBE, 0xEF});
    EXPECT_EQ(client.receive(1), (std::vector<uint8_t>{0x00}));
    EXPECT_EQ(word(200), 0xCAFE);

    /* A read past the end of the own block is refused and the stream stays in step. */
    client.send(header(1, 31, 6375, 10));
    EXPECT_EQ(client.receive(1), (std::vector<uint8_t>{0xFF}));

    /* Device 18: the data is a pcode for the decoder. */
    client.send(header(2, 18, 0, 3));
    client.send({40, 29, 0, 2, 1, 2});
    EXPECT_EQ(client.receive(1), (std::vector<uint8_t>{0x00}));
    EXPECT_TRUE(waitForLog("pcodeClass=4, pcodeId=29, byteCount 2 dstSlotId 1 length 6")) << readFile(log());
    /* A burst counts bytes: the same pcode's six bytes, not six words. */
    client.send(header(3, 18, 0, 6));
    client.send({40, 29, 0, 2, 3, 2});
    EXPECT_EQ(client.receive(1), (std::vector<uint8_t>{0x00}));
    EXPECT_TRUE(waitForLog("pcodeClass=4, pcodeId=29, byteCount 2 dstSlotId 3 length 6")) << readFile(log());

    /* Unknown command. */
    client.send(header(9, 1, 0, 0));
    EXPECT_EQ(client.receive(1), (std::vector<uint8_t>{0xFF}));

    /*
     * One client at a time: a second one is served once the first has gone. The first is
     * answered after the second has connected; then, with every thread of the daemon asleep,
     * the second still waits to be accepted: nothing is about to take it.
     */
    DebugClient second;
    ASSERT_TRUE(second.connectTo(8989));
    second.send(header(1, 3, 1, 1));
    client.send(header(1, 1, 1, 1));
    EXPECT_EQ(client.receive(3), (std::vector<uint8_t>{0x00, 0x00, 0x12}));
    bool waiting = false;
    int backlog = -1;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !waiting && backlog != 0 && std::chrono::steady_clock::now() < end;) {
        backlog = loopbackSocket::acceptBacklog(8989);
        waiting = backlog == 1 && threadState::processSleeping(pid) && loopbackSocket::acceptBacklog(8989) == 1;
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(waiting) << "the second client was taken while the first is served (waiting to be accepted: "
                         << backlog << ")";
    client.close();
    EXPECT_EQ(second.receive(3), (std::vector<uint8_t>{0x00, 0x00, 0x0D}));
}

/* The pcodes waiting in the QVS link's local message queue; -1 when it cannot be asked. */
int queuedLocalPcodes()
{
    int queue = msgget(QVS_LOCAL_MSG_KEY, 0);
    struct msqid_ds state;
    if (queue < 0 || msgctl(queue, IPC_STAT, &state) != 0)
        return -1;
    return (int)state.msg_qnum;
}

/* What the decoder logs of the pcode these tests send from QVS. */
const char *const HELD_PCODE_DECODED = "pcodeClass=4, pcodeId=29, byteCount 2 dstSlotId 7 length 6";

void PlatformRun::sendPcodeWhileCut()
{
    std::vector<uint8_t> pcode = qvsPeerBuildPcode(40, 29, {7, 2});
    ASSERT_EQ(peer.transport->sendPcode(&peer, pcode.data(), (uint32_t)pcode.size()), 0);
    /* The link has taken the pcode and nothing of the daemon runs: a decoder that had not paused has decoded it. */
    bool settled = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !settled && std::chrono::steady_clock::now() < end;) {
        settled = queuedLocalPcodes() == 0 && threadState::processSleeping(pid);
        if (!settled)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(settled) << "the QVS link did not take the pcode";
    EXPECT_EQ(firmwareTest::logCount(log(), HELD_PCODE_DECODED), 0u) << "decoded while the SPI links were cut" << logTail();
}

void PlatformRun::resumeAndExpectDecoded()
{
    /* A new client: the debug port drops one that has been silent for seconds. */
    DebugClient client;
    ASSERT_TRUE(client.connectTo(8989));
    client.send(header(2, 28, 0xFFF9, 1));
    client.send({0, 0});
    ASSERT_EQ(client.receive(1), (std::vector<uint8_t>{0x00}));
    ASSERT_TRUE(waitForLog(HELD_PCODE_DECODED, 60000)) << "the pcode was lost" << logTail();
    std::string logged = readFile(log());
    EXPECT_LT(logged.rfind("Will re-connect the spi links!!!"), logged.find(HELD_PCODE_DECODED));
    EXPECT_EQ(firmwareTest::logCount(log(), HELD_PCODE_DECODED), 1u);
}

/*
 * While the debug port has cut the SPI links, the pcode processor is paused: a pcode
 * from QVS waits, and is decoded once the links are back, so that its register
 * writes reach the FPGAs instead of being dropped by the cut links.
 */
TEST_F(PlatformRun, PcodeFromQvsWaitsWhileTheSpiLinksAreCut)
{
    CardCase c{"", 0, 1, 2, 0, 2, 1, 0, ""};
    writeCard(c);
    start();
    DebugClient client;
    ASSERT_TRUE(client.connectTo(8989));
    client.send(header(2, 28, 0xFFFA, 1));
    client.send({0, 0});
    ASSERT_EQ(client.receive(1), (std::vector<uint8_t>{0x00}));
    ASSERT_TRUE(waitForLog("Will cut the spi links!!!"));
    client.close();
    ASSERT_NO_FATAL_FAILURE(sendPcodeWhileCut());
    ASSERT_NO_FATAL_FAILURE(resumeAndExpectDecoded());
}

/*
 * Holds one thread of the daemon where it stands, the others running on, until
 * released: what it would do next waits, whatever the others do meanwhile.
 */
class HeldThread {
public:
    explicit HeldThread(pid_t tid) : tid_(tid)
    {
        attached_ = ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0;
        int status = 0;
        held_ = attached_ && ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 &&
                waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status);
    }
    ~HeldThread() { release(); }
    bool held() const { return held_; }
    /* Held in a sleep (nanosleep or clock_nanosleep), where the thread keeps no lock. */
    bool sleeping() const { return held_ && firmwareTest::threadSleeps(tid_); }
    void release()
    {
        if (attached_)
            ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
        attached_ = held_ = false;
    }

private:
    pid_t tid_;
    bool attached_ = false;
    bool held_ = false;
};

/*
 * The debug port may cut the SPI links while the decoder is being started: the
 * pause comes after the start has woken the decoder's thread and before that
 * thread has looked at its state. The decoder must start paused and decode once
 * resumed, not end for good. Here the configuration leaves the decoder's start to
 * the debug port's resume, and the decoder's thread is held from before that
 * start until after the cut, so the pause always comes in between.
 */
TEST_F(PlatformRun, ADecoderPausedWhileItStartsDecodesOnceResumed)
{
    firmwareTest::writeConfiguration(dir, {"debuger", "ledManager"});
    CardCase c{"", 0, 1, 2, 0, 2, 1, 0, ""};
    writeCard(c);
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Not starting service pcodeProcessor")) << readFile(log());
    ASSERT_EQ(qvsPeerOpenLocal(&peer), 0);
    const std::string created = "initService pcodeProcessor: Thread created pid is ";
    std::string logged = readFile(log());
    ASSERT_NE(logged.find(created), std::string::npos) << logged;
    pid_t decoderThread = (pid_t)atoi(logged.c_str() + logged.find(created) + created.size());

    {
        /* The debug port drops a client that stays silent for seconds: this one leaves after the cut. */
        DebugClient client;
        ASSERT_TRUE(client.connectTo(8989));
        HeldThread held(decoderThread);
        ASSERT_TRUE(held.held()) << "cannot hold the decoder's thread " << decoderThread << ": " << strerror(errno);
        for (uint32_t command : {0xFFF9u, 0xFFFAu}) {
            client.send(header(2, 28, command, 1));
            client.send({0, 0});
            ASSERT_EQ(client.receive(1), (std::vector<uint8_t>{0x00})) << std::hex << command;
        }
    }

    ASSERT_NO_FATAL_FAILURE(sendPcodeWhileCut());
    ASSERT_NO_FATAL_FAILURE(resumeAndExpectDecoded());
}

/*
 * A cut made while the card is still starting, before the decoder's turn has come,
 * holds once the decoder starts: a pcode from QVS waits for the links to be back.
 * The decoder starts 8 s after the debug port (time to hold a loaded daemon);
 * main's thread, which starts the services, is held while the links are cut,
 * so the cut comes first.
 */
TEST_F(PlatformRun, ACutMadeBeforeTheDecoderStartsHoldsOnceItStarts)
{
    std::ofstream(dir / "root/usr/local/q7/firmware/configuration.xml")
        << "<configuration><version>1.0</version><service>"
           "<name>debuger</name><enable>1</enable><postponeStartup>0</postponeStartup>"
           "<name>ledManager</name><enable>1</enable><postponeStartup>0</postponeStartup>"
           "<name>pcodeProcessor</name><enable>1</enable><postponeStartup>80</postponeStartup>"
           "</service></configuration>\n";
    CardCase c{"", 0, 1, 2, 0, 2, 1, 0, ""};
    writeCard(c);
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service debuger")) << readFile(log());
    {
        /* The debug port drops a client that stays silent for seconds: this one leaves after the cut. */
        DebugClient client;
        ASSERT_TRUE(client.connectTo(8989));
        /*
         * Main is held only where it sleeps out a tick: held anywhere else, it
         * could keep a lock (the logger's, the allocator's) that the thread
         * serving the debug port needs for the cut.
         */
        std::unique_ptr<HeldThread> starter;
        for (int attempt = 0; attempt < 1000 && !(starter && starter->held() && starter->sleeping()); attempt++) {
            starter.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 0 ? 0 : 3));
            starter.reset(new HeldThread(pid));
        }
        ASSERT_TRUE(starter->held()) << "cannot hold the daemon's main thread: " << strerror(errno);
        ASSERT_TRUE(starter->sleeping()) << "the daemon's main thread was never held in its sleep";
        ASSERT_EQ(readFile(log()).find("Starting service pcodeProcessor"), std::string::npos)
            << "the decoder started before the links could be cut";
        client.send(header(2, 28, 0xFFFA, 1));
        client.send({0, 0});
        ASSERT_EQ(client.receive(1), (std::vector<uint8_t>{0x00}));
    }
    ASSERT_TRUE(waitForLog("Starting service pcodeProcessor", 60000)) << logTail();
    ASSERT_EQ(qvsPeerOpenLocal(&peer), 0);

    ASSERT_NO_FATAL_FAILURE(sendPcodeWhileCut());
    ASSERT_NO_FATAL_FAILURE(resumeAndExpectDecoded());
}

TEST_F(PlatformRun, LedPcodesBlinkTheFrameLed)
{
    CardCase c{"", 0, 1, 2, 2, 2, 1, 0, ""};
    writeCard(c);
    start();
    /* Enable LED, virtual id 0x85 (the frame LED), blink forever, rate 5, red. */
    std::vector<uint8_t> enable = qvsPeerBuildPcode(10, 4, {6, 0x85, 255, 5, 2, 0, 0, 0});
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(peer.transport->sendPcode(&peer, enable.data(), (uint32_t)enable.size()), 0);
    ASSERT_TRUE(waitForLog("LED Ctrl: Received an Enable LED pcode with Virtual id 133 (0x85)."));
    /*
     * GPIO 148 and 81 follow the blink steps, one each 500 ms: (1, 0) and (1, 1) in turn.
     * Only a step drives the lines, and a step never comes sooner than 500 ms after the
     * one before. A step writes one line after the other, so a read between them may
     * see a mix: the step that leaves yellow (0, 0) for (1, 1) may show (1, 0) first,
     * which makes it look like a change. Either way the four changes between (1, 0) and
     * (1, 1) are made by four steps, three steps' time apart at least. The first came
     * after the last read that did not show it began, the fourth before the read that
     * showed it ended: the time between those two reads is at least as long.
     */
    std::string line148 = dir / "root/sys/class/gpio/gpio148/value";
    std::string line81 = dir / "root/sys/class/gpio/gpio81/value";
    std::vector<std::string> seen;
    size_t toggles = 0;
    auto beforeFirst = sent;
    for (auto end = sent + std::chrono::seconds(30); toggles < 4 && std::chrono::steady_clock::now() < end;) {
        auto reading = std::chrono::steady_clock::now();
        std::string both = readFile(line148) + readFile(line81);
        if (seen.empty() || seen.back() != both) {
            toggles += !seen.empty() && ((both == "10" && seen.back() == "11") || (both == "11" && seen.back() == "10"));
            seen.push_back(both);
        }
        if (toggles == 0)
            beforeFirst = reading;
        if (toggles < 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beforeFirst).count();
    ASSERT_EQ(toggles, 4u) << ::testing::PrintToString(seen);
    EXPECT_GE(took, 3 * 480) << ::testing::PrintToString(seen);
    /* The frame controller hears of the change: red blinking is 3 in bits 3-4. */
    EXPECT_TRUE(waitForLog("opcode 0x0009 length 1 data [18]"));
}

TEST_F(PlatformRun, EachSteadyFrameLedColourDrivesItsOwnLines)
{
    /* A card in slot A: no client of the card's own holds the frame LED, the pcodes' client alone drives it. */
    CardCase c{"", 7, 0, 2, 0, 0, 1, 0, ""};
    writeCard(c);
    start();
    std::string line148 = dir / "root/sys/class/gpio/gpio148/value";
    std::string line81 = dir / "root/sys/class/gpio/gpio81/value";
    auto lines = [&] { return readFile(line148).substr(0, 1) + readFile(line81).substr(0, 1); };
    /* The LED manager drives the frame LED every 500 ms: a change shows within a few steps. */
    auto waitLines = [&](const std::string &wanted) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lines() != wanted && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return lines();
    };
    /* At start the frame LED is yellow and on. */
    EXPECT_EQ(waitLines("00"), "00");
    const struct {
        const char *name;
        int colour; /* -1: the disable pcode */
        const char *lines;
    } steps[] = {
        {"green", 1, "01"},        {"red", 2, "10"},   {"yellow", 3, "00"},
        {"off", -1, "11"},         {"green again", 1, "01"}, {"black", 0, "11"},
        {"red again", 2, "10"},    {"red/green", 4, "11"},   {"yellow again", 3, "00"},
        {"green/yellow", 5, "11"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        /* The frame LED by its legacy id 3, no blinking. */
        std::vector<uint8_t> pcode = step.colour < 0 ? qvsPeerBuildPcode(10, 5, {6, 3, 0, 0})
                                                     : qvsPeerBuildPcode(10, 4, {6, 3, 0, 5, (uint8_t)step.colour, 0, 0, 0});
        ASSERT_EQ(peer.transport->sendPcode(&peer, pcode.data(), (uint32_t)pcode.size()), 0);
        EXPECT_EQ(waitLines(step.lines), step.lines);
    }
}

/*
 * The SFP cage through the debug port: the emulated module's EEPROM (device 15, slave
 * 0x50) and its channel-0 diagnostics (device 16, slave 0x51) are written the way a
 * module swap looks to the card. Taking the module out makes its identifier and its
 * channel-0 temperature read 0xFF; putting one in gives them back.
 */
class SfpCage : public PlatformRun {
protected:
    void SetUp() override
    {
        PlatformRun::SetUp();
        if (IsSkipped())
            return;
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "debuger", "interruptController", "probing"});
        writeCard(CardCase{"", 0, 1, 2, 0, 2, 1, 0, ""});
        start();
    }
    /* A burst write of `bytes` to a device of the debug port; the card's answer. */
    std::vector<uint8_t> burst(uint8_t device, uint32_t address, const std::vector<uint8_t> &bytes)
    {
        DebugClient client;
        if (!client.connectTo(8989))
            return {};
        std::vector<uint8_t> command = header(3, device, address, (uint8_t)bytes.size());
        command.insert(command.end(), bytes.begin(), bytes.end());
        client.send(command);
        return client.receive(1);
    }
    /* The module's serial id bytes 0-62, as the card reads them. */
    std::vector<uint8_t> baseId()
    {
        DebugClient client;
        if (!client.connectTo(8989))
            return {};
        client.send(header(1, 15, 0, 63));
        std::vector<uint8_t> reply = client.receive(64);
        return reply.size() == 64 ? std::vector<uint8_t>(reply.begin() + 1, reply.end()) : std::vector<uint8_t>();
    }
    void pull()
    {
        ASSERT_EQ(burst(15, 0, {0xFF}), (std::vector<uint8_t>{0x00}));
        ASSERT_EQ(burst(16, 0x60, {0xFF}), (std::vector<uint8_t>{0x00}));
        ASSERT_TRUE(waitWord(SFP_STATUS, 0x0000)) << "the card still shows the module";
    }
    void plug()
    {
        ASSERT_EQ(burst(16, 0x60, {0x28}), (std::vector<uint8_t>{0x00}));
        ASSERT_EQ(burst(15, 0, {0x03}), (std::vector<uint8_t>{0x00}));
    }
    /* Writes 16 characters, blank-padded, at `address` of the serial id. */
    void putText(uint32_t address, std::string text)
    {
        text.resize(16, ' ');
        ASSERT_EQ(burst(15, address, std::vector<uint8_t>(text.begin(), text.end())), (std::vector<uint8_t>{0x00}));
    }
    std::string partNumber()
    {
        std::string text;
        for (uint32_t i = 0; i < 16; i += 2) {
            uint16_t w = word(SFP_PART_NUMBER + i);
            text += (char)(w >> 8);
            text += (char)w;
        }
        return text;
    }
    bool waitWord(uint32_t offset, uint16_t value, int seconds = 60)
    {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
            if (word(offset) == value)
                return true;
        return word(offset) == value;
    }
    bool waitPartNumber(const std::string &text, int seconds = 60)
    {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
            if (partNumber() == text)
                return true;
        return partNumber() == text;
    }
    /* The card's writes of the single-channel part's set-up (register 0x9F := 0x70 of slave 0x51). */
    size_t setUpWrites() { return firmwareTest::logCount(dir / "root/var/log/i2c-writes.log", "/dev/i2c-3 0x51 9f 70"); }

    /* Byte offsets in card A's status block. */
    static constexpr uint32_t SFP_STATUS = 146, SFP_PART_NUMBER = 148, SFP_TEMPERATURE_1 = 174;
};

/*
 * A module whose base fields fail their check code is shown as what its EEPROM says it
 * is not: no vendor, no part number. The module that was in the cage before, here the
 * single-channel part that the card sets up and reads on channel 0 only, lends it
 * nothing: not its name, not its vendor, not its set-up writes, not its single channel.
 */
TEST_F(SfpCage, AModuleWithABadCheckCodeIsNotTakenForTheOneBefore)
{
    ASSERT_TRUE(waitWord(SFP_STATUS, 0x5103)) << "the card's own module (EMBRIONIX) was not identified";
    ASSERT_TRUE(waitPartNumber("EB22RDRT-LM     "));

    /* The single-channel part, with its check code right. */
    std::vector<uint8_t> base = baseId();
    ASSERT_EQ(base.size(), 63u);
    ASSERT_NO_FATAL_FAILURE(pull());
    std::string single = "EB34TD1T-SN     ";
    std::copy(single.begin(), single.end(), base.begin() + 40);
    uint8_t sum = 0;
    for (uint8_t b : base)
        sum = (uint8_t)(sum + b);
    ASSERT_NO_FATAL_FAILURE(putText(40, single));
    ASSERT_EQ(burst(15, 63, {sum}), (std::vector<uint8_t>{0x00}));
    ASSERT_NO_FATAL_FAILURE(plug());
    ASSERT_TRUE(waitPartNumber(single)) << partNumber();
    EXPECT_TRUE(waitWord(SFP_STATUS, 0x5103));
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         setUpWrites() == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(setUpWrites(), 1u);

    /* Another maker's dual-channel module; its check code no longer matches its base fields. */
    ASSERT_NO_FATAL_FAILURE(pull());
    ASSERT_NO_FATAL_FAILURE(putText(20, "ACME OPTICS"));
    ASSERT_NO_FATAL_FAILURE(putText(40, "ACME-1234"));
    size_t checked = firmwareTest::logCount(log(), "CC_BASE check failed");
    ASSERT_NO_FATAL_FAILURE(plug());
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "CC_BASE check failed", checked + 1, 60000));

    /* Present, vendor unknown (bits 0 and 1), OUI 00-50-1E and connector 7 in the second byte. */
    EXPECT_TRUE(waitWord(SFP_STATUS, 0x0303)) << std::hex << word(SFP_STATUS);
    EXPECT_EQ(partNumber(), std::string(16, '\0'));
    /* Both channels are read: channel 1's temperature (40 degrees) comes out. */
    EXPECT_TRUE(waitWord(SFP_TEMPERATURE_1, 0x2800)) << std::hex << word(SFP_TEMPERATURE_1);
    EXPECT_EQ(setUpWrites(), 1u) << "the single-channel part's set-up was written to the new module";
}

/*
 * The debug port's factory default (device 33 at address 0xFFFF) empties the restore
 * point through the storage service. The client's answer says whether that will happen:
 * ACK when the service took the request, NACK when nothing takes it (the service is not
 * running), and then the restore point stays as it was.
 */
class FactoryDefault : public PlatformRun {
protected:
    /* Starts the card with a restore point of its own, the storage service on or off. */
    void startWithRestorePoint(bool storage)
    {
        if (storage)
            firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "debuger", "persistentDataStorage"});
        else
            firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "debuger"});
        std::ofstream(restorePoint()) << SAVED;
        writeCard(CardCase{"", 0, 1, 2, 0, 2, 1, 0, ""});
        start();
    }
    std::vector<uint8_t> factoryDefault()
    {
        DebugClient client;
        if (!client.connectTo(8989))
            return {};
        client.send(header(2, 33, 0xFFFF, 0));
        return client.receive(1);
    }
    std::string restorePoint() { return dir / "root/usr/local/q7/firmware/restorepoint.rsp"; }
    static constexpr const char *SAVED = "version=1.1\nslot=3\nsystemFrameRate=5000\n";
};

TEST_F(FactoryDefault, TheStorageServiceTakesItAndTheRestorePointIsEmptied)
{
    startWithRestorePoint(true);
    EXPECT_EQ(factoryDefault(), (std::vector<uint8_t>{0x00}));
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         readFile(restorePoint()) != "version=1.1\nslot=0\n" && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile(restorePoint()), "version=1.1\nslot=0\n");
}

TEST_F(FactoryDefault, WithoutTheStorageServiceItIsRefusedAndTheRestorePointStays)
{
    startWithRestorePoint(false);
    EXPECT_EQ(factoryDefault(), (std::vector<uint8_t>{0xFF}));
    ASSERT_TRUE(waitForLog("the persistentDataStorage service is not running! Refusing request DELETE ALL"));
    EXPECT_EQ(readFile(restorePoint()), SAVED);
    /* The port goes on serving: a read of the FSM-FPGA's version. */
    DebugClient client;
    ASSERT_TRUE(client.connectTo(8989));
    client.send(header(1, 1, 1, 1));
    EXPECT_EQ(client.receive(3), (std::vector<uint8_t>{0x00, 0x00, 0x12}));
}

/*
 * Bit streams whose versions differ from the running FPGAs' are programmed after a 30 s countdown,
 * and then the card reboots. Stopping the firmware (SIGINT) during that countdown calls it off:
 * the update script never runs for either FPGA, no done marker is left (the next start counts down
 * again), the card is not rebooted, and the daemon ends with status 0.
 */
TEST_F(PlatformRun, StoppingDuringTheReprogrammingCountdownCallsItOff)
{
    writeCard(CardCase{"", 0, 1, 2, 0, 2, 1, 0, ""});
    const std::string firmware = dir / "root/usr/local/q7/firmware/";
    std::ofstream(firmware + "fsm_top.bit") << "bits";
    std::ofstream(firmware + "dps_top.bit") << "bits";
    std::ofstream(firmware + "fsm_top_version.txt") << "18_2_1\n";
    std::ofstream(firmware + "dps_top_version.txt") << "13_5_1\n";
    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("seconds left to start reprogramming DPS!")) << readFile(log());

    EXPECT_EQ(firmwareTest::interruptDaemon(pid, 180000), 0);
    std::string logged = readFile(log());
    for (const char *name : {"DPS", "FSM"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(logged.find(std::string("Reprogramming ") + name + " called off: the firmware is going down!"),
                  std::string::npos);
        struct stat marker;
        std::string lower = name[0] == 'D' ? "dps" : "fsm";
        EXPECT_NE(stat((firmware + lower + "_update.done").c_str(), &marker), 0) << "a done marker was left";
    }
    std::string standIns = readFile(dir / "root/var/log/standins.log");
    EXPECT_EQ(standIns.find("update_FPGA.tcl"), std::string::npos) << standIns;
    EXPECT_EQ(standIns.find("reboot"), std::string::npos) << standIns;
    std::string hal = readFile(dir / "root/var/log/hal.log");
    EXPECT_EQ(hal.find("reboot"), std::string::npos) << hal;
}

TEST_F(PlatformRun, StartUpCallsOnlyTheStandIns)
{
    CardCase c{"", 7, 0, 2, 0, 0, 1, 0, ""};
    writeCard(c);
    start();
    ASSERT_TRUE(waitForLog("No Vlan Mode Detected: Turning RJ45 Leds ON successfully"));
    std::vector<std::string> calls;
    std::ifstream in(dir / "root/var/log/standins.log");
    for (std::string line; std::getline(in, line);)
        calls.push_back(line);
    EXPECT_EQ(calls, (std::vector<std::string>{"qvoutil -V", "qvoutil --enableRJ45Leds on"}));
}

} // namespace
