/*
 * The frame-controller debug server (TCP 5100, USE_NETWORK set) of the real
 * kvr-firmware with the card emulator, in private IPC and network namespaces:
 * a controller that resets its connection with a reply unread, or closes it,
 * costs that connection only; the next controller is served by the same
 * daemon.
 */

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <numeric>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "../DaemonTestSupport.h"
#include "../../../support/LoopbackSocket.h"
#include "ctrlPeer.h"

using firmwareTest::readFile;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint16_t DEBUG_SERVER_PORT = 5100;
constexpr uint16_t COMM_STATE = 0x000C, DEV_ID = 0x0013, MEM_BLOCK_REQUEST = 0x0014, MEM_BLOCK = 0x0015, ACK = 0,
                   NACK = 1, LINK_TEST = 0x0010, LINK_TEST_ANSWER = 0x0011,
                   GET_RESTORE_POINT = 0x0120;
constexpr uint16_t RESTORE_POINT_DATA = 0x0121, RESTORE_POINT_COMPLETED = 0x0122;

std::string describeAll(const std::vector<ctrlpeer::Packet> &packets)
{
    std::string text;
    for (const ctrlpeer::Packet &p : packets)
        text += ctrlpeer::describe(p) + "\n";
    return text;
}

size_t countIn(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

class StrataDebugServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log(), {"root/etc"});
        if (!cardsim.empty())
            std::ofstream(dir / "root/etc/cardsim.conf") << cardsim;
        if (!restorePoint.empty())
            std::ofstream(dir / "root/usr/local/q7/firmware/restorepoint.rsp", std::ios::binary) << restorePoint;
        if (withHdr) {
            /* an HDR-capable card */
            firmwareTest::writeConfiguration(
                dir, {"pcodeProcessor", "layoutManager", "persistentDataStorage", "hdrManager", "strata"});
            std::ofstream(dir / "root/etc/cardsim.conf") << "cardType=4\n";
            const uint8_t ulmHeader[32] = {0};
            std::ofstream(dir / "root/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
                .write((const char *)ulmHeader, sizeof ulmHeader);
        } else if (withStorage)
            firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "persistentDataStorage", "strata"});
        else
            firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "strata"});
        if (timeUpdates) {
            /* as the README starts it: the link on the network, the card asking its controller for the time */
            setenv("USE_NETWORK", "1", 1);
            pid = firmwareTest::startEmulatedDaemon(dir);
            unsetenv("USE_NETWORK");
        } else {
            pid = firmwareTest::startEmulatedDaemonOnNetwork(dir);
        }
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "using socket in debug mode", 1, 60000)) << readFile(log());
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    std::string log() { return dir / "firmware.log"; }

    /* Connects, is announced, raises the link to state 3 and asks for the MEM_BLOCK text (and waits for all of it). */
    void exchange(ctrlpeer::CtrlPeer &peer, bool waitForTheText)
    {
        ASSERT_TRUE(peer.connectTcp(DEBUG_SERVER_PORT, 60000));
        ASSERT_TRUE(peer.waitOpcode(DEV_ID, 60000));
        size_t from = peer.received().size();
        peer.sendMessage(COMM_STATE, {3});
        ASSERT_TRUE(peer.waitOpcode(ACK, 60000, nullptr, from));
        from = peer.received().size();
        peer.sendMessage(MEM_BLOCK_REQUEST);
        if (waitForTheText) {
            EXPECT_TRUE(peer.waitFor([](const ctrlpeer::Packet &p) { return p.opcode == MEM_BLOCK && !p.more; }, 60000,
                                     nullptr, from));
            /* the card answers in order: after a link test's answer it has answered everything */
            from = peer.received().size();
            peer.sendMessage(LINK_TEST);
            EXPECT_TRUE(peer.waitOpcode(LINK_TEST_ANSWER, 60000, nullptr, from));
        }
    }

    /*
     * Connects and is announced; the link stays at state 0, where the card
     * sends nothing of its own (no queries of its controller monitor).
     */
    void connectAtStateZero(ctrlpeer::CtrlPeer &peer)
    {
        ASSERT_TRUE(peer.connectTcp(DEBUG_SERVER_PORT, 60000));
        ASSERT_TRUE(peer.waitOpcode(DEV_ID, 60000));
    }

    /*
     * What the card sent from index `from` on, up to its answer to a link test
     * sent now: the card handles the controller's messages in order and
     * answers them in that order, so what is not before that answer was never
     * sent.
     */
    std::vector<ctrlpeer::Packet> untilLinkTest(ctrlpeer::CtrlPeer &peer, size_t from)
    {
        size_t sentAt = peer.received().size();
        EXPECT_TRUE(peer.sendMessage(LINK_TEST)) << peer.sendError();
        if (!peer.waitOpcode(LINK_TEST_ANSWER, 60000, nullptr, sentAt)) {
            ADD_FAILURE() << "the card did not answer the link test\n" << readFile(log());
            return {};
        }
        std::vector<ctrlpeer::Packet> all = peer.received();
        size_t end = sentAt;
        while (all[end].opcode != LINK_TEST_ANSWER)
            end++;
        return std::vector<ctrlpeer::Packet>(all.begin() + (long)from, all.begin() + (long)end);
    }

    /*
     * Sends `size` bytes of the restore point `text` from `offset` as a
     * controller does, the card's answer (an ACK) before the next.
     */
    void sendRestorePointChunk(ctrlpeer::CtrlPeer &peer, const std::string &text, size_t offset, size_t size)
    {
        Bytes data = {(uint8_t)(offset >> 8), (uint8_t)offset};
        std::string chunk = text.substr(offset, size);
        data.insert(data.end(), chunk.begin(), chunk.end());
        size_t from = peer.received().size();
        ASSERT_TRUE(peer.sendMessage(RESTORE_POINT_DATA, data)) << peer.sendError();
        auto got = untilLinkTest(peer, from);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().opcode, ACK) << "chunk at " << offset << "\n" << describeAll(got);
    }

    /* Says the restore point of `length` bytes is complete: what the card sent up to its answer. */
    std::vector<ctrlpeer::Packet> completeRestorePoint(ctrlpeer::CtrlPeer &peer, size_t length)
    {
        size_t from = peer.received().size();
        EXPECT_TRUE(peer.sendMessage(RESTORE_POINT_COMPLETED, {(uint8_t)(length >> 8), (uint8_t)length})) << peer.sendError();
        return untilLinkTest(peer, from);
    }

    /* Sends the restore point `text` in chunks of `size` bytes, in order, and completes it. */
    std::vector<ctrlpeer::Packet> sendRestorePoint(ctrlpeer::CtrlPeer &peer, const std::string &text, size_t size)
    {
        for (size_t offset = 0; offset < text.size(); offset += size) {
            sendRestorePointChunk(peer, text, offset, size);
            if (::testing::Test::HasFatalFailure())
                return {};
        }
        return completeRestorePoint(peer, text.size());
    }

    /* Connects, is announced and raises the link to state 3. */
    void connectController(ctrlpeer::CtrlPeer &peer)
    {
        ASSERT_TRUE(peer.connectTcp(DEBUG_SERVER_PORT, 60000));
        ASSERT_TRUE(peer.waitOpcode(DEV_ID, 60000));
        size_t from = peer.received().size();
        peer.sendMessage(COMM_STATE, {3});
        ASSERT_TRUE(peer.waitOpcode(ACK, 60000, nullptr, from));
    }

    TempDir dir;
    pid_t pid = -1;
    bool withStorage = false;
    bool withHdr = false; /* an HDR-capable card running its HDR manager and the persistent storage */
    std::string restorePoint; /* the card's restore point file, when not empty */
    std::string cardsim;      /* the card emulator's "etc/cardsim.conf", when not empty */
    bool timeUpdates = false;
};

/* The same daemon with the persistent storage, which takes the controller's restore point. */
class StrataRestorePoint : public StrataDebugServer {
protected:
    void SetUp() override
    {
        withStorage = true;
        StrataDebugServer::SetUp();
    }
};

/* An HDR-capable card with its HDR manager and the persistent storage. */
class StrataHdrRestorePoint : public StrataDebugServer {
protected:
    void SetUp() override
    {
        withHdr = true;
        StrataDebugServer::SetUp();
    }
};

/*
 * A card in slot C with the persistent storage: the firmware itself serves the
 * controller's stream-type settings there, and the card stores them in its
 * restore point.
 */
class StrataStoringCard : public StrataDebugServer {
protected:
    void SetUp() override
    {
        withStorage = true;
        cardsim = "slot=2\ncardType=0\n";
        StrataDebugServer::SetUp();
    }
    /* Stops the daemon and starts it again on the same card root (with a new log). */
    void restart()
    {
        firmwareTest::stopDaemon(dir, pid);
        unlink(log().c_str());
        pid = firmwareTest::startEmulatedDaemonOnNetwork(dir);
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "using socket in debug mode", 1, 60000)) << readFile(log());
    }
    /*
     * Asks for the restore point: the bytes of its RESTORE_POINT_DATA messages, in
     * order, and the length its RESTORE_POINT_COMPLETED announces.
     */
    std::string fetchRestorePoint(ctrlpeer::CtrlPeer &peer, size_t *announced)
    {
        size_t from = peer.received().size();
        EXPECT_TRUE(peer.sendMessage(GET_RESTORE_POINT)) << peer.sendError();
        ctrlpeer::Packet completed;
        if (!peer.waitOpcode(RESTORE_POINT_COMPLETED, 60000, &completed, from)) {
            ADD_FAILURE() << "no RESTORE_POINT_COMPLETED\n" << readFile(log());
            return {};
        }
        EXPECT_EQ(completed.data.size(), 2u);
        *announced = completed.data.size() == 2 ? (size_t)(completed.data[0] << 8 | completed.data[1]) : 0;
        std::string received;
        std::vector<ctrlpeer::Packet> all = peer.received();
        for (size_t i = from; i < all.size() && all[i].opcode != RESTORE_POINT_COMPLETED; i++) {
            if (all[i].opcode != RESTORE_POINT_DATA || all[i].data.size() < 2)
                continue;
            EXPECT_EQ((size_t)(all[i].data[0] << 8 | all[i].data[1]), received.size());
            received.append(all[i].data.begin() + 2, all[i].data.end());
        }
        return received;
    }
    /* Sends a request and waits for its acknowledgement. */
    bool request(ctrlpeer::CtrlPeer &peer, uint16_t opcode, const Bytes &data)
    {
        size_t from = peer.received().size();
        return peer.sendMessage(opcode, data) && peer.waitOpcode(ACK, 60000, nullptr, from);
    }
    /* The card's answer `answer` (to the controller) to the query `opcode` with `data`; empty without one. */
    Bytes ask(ctrlpeer::CtrlPeer &peer, uint16_t opcode, const Bytes &data, uint16_t answer)
    {
        size_t from = peer.received().size();
        peer.sendMessage(opcode, data);
        ctrlpeer::Packet reply;
        if (!peer.waitFor([answer](const ctrlpeer::Packet &p) { return p.opcode == answer && p.destination == 0x15; },
                          60000, &reply, from))
            return {};
        return reply.data;
    }
    /* Asks until the answer is `expected` (a listener may still be applying a change), 60 s at most: the last answer. */
    Bytes askFor(ctrlpeer::CtrlPeer &peer, uint16_t opcode, const Bytes &data, uint16_t answer, const Bytes &expected)
    {
        Bytes last;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            last = ask(peer, opcode, data, answer);
            if (last == expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < until);
        return last;
    }
    /* Waits up to 60 s for the restore point file to hold `line`. */
    bool awaitFileLine(const std::string &line)
    {
        for (int waited = 0; waited < 60000; waited += 50) {
            if (readFile(rsp()).find(line) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string rsp() { return dir / "root/usr/local/q7/firmware/restorepoint.rsp"; }
};

/* The same daemon asking its controller for the time, on a card root with no more than the README's folders. */
class StrataTimeAndUpdate : public StrataDebugServer {
protected:
    void SetUp() override
    {
        timeUpdates = true;
        StrataDebugServer::SetUp();
    }
};

TEST_F(StrataDebugServer, ControllerThatResetsMidReplyOrClosesCostsOnlyItsConnection)
{
    /* Mid-reply, the card's writes or its read may be the first to learn of the reset: either line may say it. */
    const std::string lost = "strataLogLostPeer: connection on port 5100 ";
    const std::string next = "; waiting for the next controller";
    const std::string reset = lost + "lost, errno[104] = Connection reset by peer" + next;
    const std::string closed = lost + "closed by the peer" + next;
    const std::string brokenPipe = lost + "lost, errno[32] = Broken pipe" + next;
    struct Case {
        const char *name;
        bool reset;
        bool replyRead;
        const std::string *logged; /* null: either line */
    } cases[] = {
        {"reset mid-reply", true, false, nullptr},
        {"reset with the reply read", true, true, &reset},
        {"orderly close", false, true, &closed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = readFile(log());
        {
            ctrlpeer::CtrlPeer leaving;
            exchange(leaving, c.replyRead);
            if (c.reset)
                leaving.reset();
            else
                leaving.disconnect();
        }
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), lost, countIn(before, lost) + 1, 60000)) << readFile(log());
        ctrlpeer::CtrlPeer nextController;
        exchange(nextController, true);
        std::string logged = readFile(log());
        std::string added = logged.substr(before.size());
        EXPECT_EQ(countIn(added, lost), 1u) << added;
        /*
         * The card also writes on its own (the controller monitor's queries,
         * its reports, the receiver's acknowledgements): when such a write is
         * the first to learn that the controller has gone, the write says so,
         * with the reset or, once a read has taken the reset or the close,
         * with a broken pipe.
         */
        bool ownWriteLearnedIt = countIn(added, brokenPipe) == 1;
        if (c.logged && !ownWriteLearnedIt) {
            EXPECT_EQ(countIn(added, *c.logged), 1u) << added;
        } else {
            EXPECT_EQ(countIn(added, reset) + countIn(added, closed) + countIn(added, brokenPipe), 1u) << added;
        }
        EXPECT_EQ(logged.find("Aborting"), std::string::npos) << logged;
        size_t losses = countIn(logged, lost);
        nextController.disconnect();
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), lost, losses + 1, 60000));
    }
}

/* The log's ERROR lines in `text`. */
std::vector<std::string> errorLinesIn(const std::string &text)
{
    std::vector<std::string> errors;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.find(" ERROR ") != std::string::npos)
            errors.push_back(line);
    }
    return errors;
}

/*
 * A controller asks for the MEM_BLOCK text many times over and leaves without
 * reading the answers: the card has packets queued for it, and may be writing
 * one, when it goes. Those packets go with its connection: the card says once
 * that the controller has gone and logs no error for a controller that left,
 * and the next controller is announced and answered. Round after round, for a
 * controller that closes its connection and for one that resets it.
 */
TEST_F(StrataDebugServer, AControllerThatLeavesWithPacketsQueuedForItCostsNoErrorLine)
{
    const std::string lost = "strataLogLostPeer: connection on port 5100 ";
    /*
     * The controller monitor's first queries go to a controller that stays to
     * answer them; its next pass comes 30 s later, and a query of it that a
     * leaving controller left unanswered would time out with a line of its own.
     */
    {
        ctrlpeer::CtrlPeer first;
        connectController(first);
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Will be start polling controller for status data!", 1, 60000))
            << readFile(log());
        size_t losses = countIn(readFile(log()), lost);
        first.disconnect();
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), lost, losses + 1, 60000)) << readFile(log());
    }
    Bytes burst;
    for (int i = 0; i < 100; i++) {
        Bytes request = ctrlpeer::buildPacket(0x21, ctrlpeer::CONTROLLER, MEM_BLOCK_REQUEST, {});
        burst.insert(burst.end(), request.begin(), request.end());
    }
    const std::string before = readFile(log());
    struct Case {
        const char *name;
        bool reset;
    } cases[] = {{"closes", false}, {"resets", true}, {"closes again", false}, {"closes once more", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string roundStart = readFile(log());
        size_t losses = countIn(roundStart, lost);
        {
            ctrlpeer::CtrlPeer leaving;
            connectController(leaving);
            size_t from = leaving.received().size();
            ASSERT_TRUE(leaving.sendRaw(burst));
            /* the card is answering the requests when the controller goes */
            ASSERT_TRUE(leaving.waitOpcode(MEM_BLOCK, 60000, nullptr, from)) << readFile(log());
            if (c.reset)
                leaving.reset();
            else
                leaving.disconnect();
        }
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), lost, losses + 1, 60000)) << readFile(log());
        ctrlpeer::CtrlPeer next;
        exchange(next, true);
        next.disconnect();
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), lost, losses + 2, 60000)) << readFile(log());
        std::string added = readFile(log()).substr(roundStart.size());
        /* one line for each controller that went: the card learns it by a read or by a write, not both */
        EXPECT_EQ(countIn(added, lost), 2u) << added;
    }
    std::vector<std::string> errors = errorLinesIn(readFile(log()).substr(before.size()));
    std::string first;
    for (size_t i = 0; i < errors.size() && i < 5; i++)
        first += errors[i] + "\n";
    EXPECT_EQ(errors.size(), 0u) << "the first of them:\n" << first;
}

/*
 * A controller that leaves takes the link state it raised with it: the next
 * controller finds the link at state 0, as a freshly opened link is, so the
 * card answers it the state-0 query (0x0124) and sends nothing of its own
 * (reports, queries) until that controller raises the link. Round after round,
 * for a controller that closes its connection and for one that resets it, the
 * next one connecting at once.
 */
TEST_F(StrataDebugServer, AControllerThatLeavesTakesTheLinkStateWithIt)
{
    constexpr uint16_t STATE_ZERO_QUERY = 0x0124, STATE_ZERO_ANSWER = 0x0125;
    const std::string lost = "strataLogLostPeer: connection on port 5100 ";
    struct Case {
        const char *name;
        bool reset;
    } cases[] = {{"closes", false}, {"resets", true}, {"closes again", false}, {"resets again", true}};
    auto leaving = std::make_unique<ctrlpeer::CtrlPeer>();
    connectController(*leaving);
    /* the controller monitor's first queries are answered; its next pass comes 30 s later */
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Will be start polling controller for status data!", 1, 60000))
        << readFile(log());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t losses = countIn(readFile(log()), lost);
        if (c.reset)
            leaving->reset();
        else
            leaving->disconnect();
        auto next = std::make_unique<ctrlpeer::CtrlPeer>();
        connectAtStateZero(*next);
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), lost, losses + 1, 60000)) << readFile(log());
        size_t from = next->received().size();
        ASSERT_TRUE(next->sendMessage(STATE_ZERO_QUERY, {1})) << next->sendError();
        std::vector<ctrlpeer::Packet> got = untilLinkTest(*next, from);
        ASSERT_EQ(got.size(), 2u) << describeAll(got);
        EXPECT_EQ(got[0].opcode, ACK) << describeAll(got);
        EXPECT_EQ(got[1].opcode, STATE_ZERO_ANSWER) << describeAll(got);
        EXPECT_EQ(got[1].data, Bytes{1}) << describeAll(got);
        from = next->received().size();
        ASSERT_TRUE(next->sendMessage(COMM_STATE, {3})) << next->sendError();
        ASSERT_TRUE(next->waitOpcode(ACK, 60000, nullptr, from));
        leaving = std::move(next);
    }
}

/*
 * The controller monitor asks a newly raised link for the frame type, the
 * capabilities and the restore-point configuration, one query after the other.
 * A controller that leaves before answering ends the query it leaves
 * unanswered there and then, as the controller it was for has gone: no
 * time-out line, and the monitor's next query goes to the next controller as
 * soon as that one raises the link. Three controllers in a row each leave one
 * of these queries unanswered, the next connecting at once; a fourth answers,
 * and the monitor goes on to its polling without a query having timed out.
 */
TEST_F(StrataDebugServer, AControllerThatLeavesBeforeAnsweringEndsTheMonitorsQuery)
{
    constexpr uint16_t FRAME_TYPE_QUERY = 0x101D, CAPABILITIES_QUERY = 0x3200, RESTORE_POINT_CONFIG_QUERY = 0x101A;
    const std::string lost = "strataLogLostPeer: connection on port 5100 ";
    const std::string timedOut = "Finished trying to get the answer";
    struct Case {
        const char *name;
        uint16_t query;
        bool reset;
    } cases[] = {
        {"frame type, closing", FRAME_TYPE_QUERY, false},
        {"capabilities, resetting", CAPABILITIES_QUERY, true},
        {"restore-point configuration, closing", RESTORE_POINT_CONFIG_QUERY, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t losses = countIn(readFile(log()), lost);
        ctrlpeer::CtrlPeer::Options options;
        options.held = {c.query};
        ctrlpeer::CtrlPeer leaving(options);
        connectController(leaving);
        /* the queries before it were answered by the controllers before */
        ASSERT_TRUE(leaving.waitOpcode(c.query, 60000)) << readFile(log());
        EXPECT_EQ(countIn(readFile(log()), timedOut), 0u) << readFile(log());
        if (c.reset)
            leaving.reset();
        else
            leaving.disconnect();
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), lost, losses + 1, 60000)) << readFile(log());
    }
    ctrlpeer::CtrlPeer answering;
    connectController(answering);
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Will be start polling controller for status data!", 1, 60000))
        << readFile(log());
    EXPECT_EQ(countIn(readFile(log()), timedOut), 0u) << readFile(log());
}

/* Connects the socket `fd` to the card's debug server: connect()'s result. */
int connectToTheCard(int fd)
{
    struct sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(DEBUG_SERVER_PORT);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, (struct sockaddr *)&server, sizeof server);
}

/* A card with a restore point of 60,000 bytes, which it sends in 1,200 messages when asked for it. */
class StrataLargeRestorePoint : public StrataDebugServer {
protected:
    void SetUp() override
    {
        withStorage = true;
        restorePoint = "version=1.1\nslot=0\n";
        for (int i = 0; restorePoint.size() < 60000; i++)
            restorePoint += "CONTROLLER_KEY_" + std::to_string(i) + "=0123456789abcdef0123456789abcdef\n";
        StrataDebugServer::SetUp();
    }
};

/*
 * A controller asks for the restore point again and again and reads nothing:
 * a few answers fill what the connection holds, the card's writes wait, its
 * receiver with them (its acknowledgements of the further requests wait too).
 * SIGINT then still stops the daemon, with status 0. How long the stop of
 * every service takes depends on the machine's load; that the link's close
 * ends a held write at once, rather than at the write's limit, the link's own
 * tests show with a limit of a minute.
 */
TEST_F(StrataLargeRestorePoint, SigintStopsTheDaemonWhileTheControllerHasStoppedReading)
{
    int fd = ctrlpeer::silentSocket();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connectToTheCard(fd), 0) << strerror(errno);
    std::vector<uint8_t> raise = ctrlpeer::buildPacket(0x21, ctrlpeer::CONTROLLER, COMM_STATE, {3});
    ASSERT_EQ(send(fd, raise.data(), raise.size(), MSG_NOSIGNAL), (ssize_t)raise.size());
    std::vector<uint8_t> get = ctrlpeer::buildPacket(0x21, ctrlpeer::CONTROLLER, GET_RESTORE_POINT, {});
    /* stalled; or, on a slow machine, the card has already ended the connection after its write limit */
    ASSERT_GE(ctrlpeer::floodUntilStalled(fd, get, 500, 60000), 0) << readFile(log());

    auto asked = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    int status = -1;
    pid_t reaped = 0;
    while (reaped == 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(30)) {
        reaped = waitpid(pid, &status, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
    ASSERT_EQ(reaped, pid) << "still running 30 s after SIGINT\n" << readFile(log());
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

/*
 * The card's end of the connection from the local port `controllerPort`, as
 * /proc/net/tcp shows it: whether it is still established and the bytes it
 * holds to send. An end the card shut down is no longer established.
 */
struct CardEnd {
    bool established = false;
    long sendQueue = -1;
};

CardEnd cardEnd(uint16_t controllerPort)
{
    for (const loopbackSocket::TcpSocket &s : loopbackSocket::tcpSockets()) {
        if (s.state == 0x01 && s.localPort == DEBUG_SERVER_PORT && s.remotePort == controllerPort)
            return {true, (long)s.sendQueue};
    }
    return {};
}

/* How a flood ended, in milliseconds; -1 for what did not happen within the limit. */
struct Flood {
    long long cutOff = -1;           /* from the first send to the card's shut-down of its end */
    long long afterLastWrite = -1;   /* from the card's last write that went through to that shut-down */
    long long controllerSawIt = -1;  /* from the first send to this side's finding the connection ended */
};

/*
 * Floods `packet` on the connected `fd` (made non-blocking) and never reads,
 * until this side finds the connection ended (a send or the socket reports
 * it) or `limit` has passed. Meanwhile it watches the card's end of the
 * connection: what it holds to send grows with each of its writes that goes
 * through, and stays as it is once its writes are held (this side reads
 * nothing), however long the card took to get there on a busy machine; the
 * card ends the connection by shutting its end down.
 */
Flood floodUntilCutOff(int fd, const std::vector<uint8_t> &packet, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct sockaddr_in self = {};
    socklen_t selfLength = sizeof self;
    getsockname(fd, (struct sockaddr *)&self, &selfLength);
    std::vector<uint8_t> burst;
    for (int i = 0; i < 64; i++)
        burst.insert(burst.end(), packet.begin(), packet.end());
    Flood flood;
    auto began = Clock::now();
    auto lastWrite = began;
    long queued = -1;
    bool seen = false;
    size_t offset = 0;
    auto look = [&] {
        if (flood.cutOff >= 0)
            return;
        CardEnd end = cardEnd(ntohs(self.sin_port));
        if (end.established && end.sendQueue != queued) {
            queued = end.sendQueue;
            lastWrite = Clock::now();
        }
        seen = seen || end.established;
        if (seen && !end.established) {
            flood.cutOff = ms(Clock::now() - began);
            flood.afterLastWrite = ms(Clock::now() - lastWrite);
        }
    };
    while (Clock::now() - began < limit) {
        look();
        ssize_t n = send(fd, burst.data() + offset, burst.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            offset = (offset + (size_t)n) % burst.size();
            continue;
        }
        struct pollfd waitFor = {fd, POLLOUT, 0};
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
            (poll(&waitFor, 1, 10) > 0 && (waitFor.revents & (POLLERR | POLLHUP)))) {
            flood.controllerSawIt = ms(Clock::now() - began);
            /* the card's end may have gone between two looks */
            look();
            break;
        }
    }
    return flood;
}

/*
 * The card's lines about restore-point transfers the link refused, over the
 * daemon's whole `log`: it says so of the 1st, 2nd, 4th, 8th... refused
 * transfer since the last one that went whole (a `finished` line), each line
 * with that count, so that however many requests a machine serves before the
 * cut-off, n refusals take at most log2(n) + 1 lines.
 */
void expectRefusalLinesDouble(const std::string &log, const std::string &refused, const std::string &finished)
{
    const std::string count = "(transfers refused since the last one sent whole: ";
    unsigned long expected = 1;
    size_t lines = 0;
    for (size_t start = 0, end; start < log.size(); start = end + 1) {
        end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(start, end - start);
        if (line.find(finished) != std::string::npos) {
            expected = 1;
            continue;
        }
        if (line.find(refused) == std::string::npos)
            continue;
        lines++;
        size_t at = line.find(count);
        unsigned long said = at == std::string::npos ? 0 : strtoul(line.c_str() + at + count.size(), nullptr, 10);
        if (said != expected) {
            ADD_FAILURE() << "refusal line " << lines << " should count " << expected << ": " << line;
            return;
        }
        expected *= 2;
    }
}

/*
 * A controller asks for the restore point (60,018 bytes: 1,201 RESTORE_POINT_DATA
 * messages and RESTORE_POINT_COMPLETED, one packet each) again and again and
 * reads nothing, from a socket with the usual buffers or with small ones. The
 * card says "Finished sending" only of the transfers its transmit queue took
 * whole, and that the others were not sent only of the 1st, 2nd, 4th...
 * refused since the last whole one: not a line per transfer or packet,
 * however many requests the machine serves before the cut-off. Once its
 * connection has taken nothing for the write limit (3 s) the card ends it
 * with one line: it shuts its end down about 3 s after its last write went
 * through (however long a busy machine took to fill the connection), and the
 * controller finds itself cut off. The next controller then gets the restore
 * point whole, with nothing of the flood before it.
 */
TEST_F(StrataLargeRestorePoint, AControllerThatAsksAgainAndAgainAndReadsNothingIsCutOffAfterTheWriteLimit)
{
    constexpr std::chrono::milliseconds WRITE_LIMIT(3000);
    const std::string finished = "Finished sending 60018 bytes and RESTORE_POINT_COMPLETED msg";
    const std::string notSent = "persistentDataStorage_GetRestorePointMsg: Restore Point not sent";
    const std::string ended = "the peer has read nothing for 3000 ms; ending the connection";
    /*
     * What the card can have queued whole: its transmit queue (4,096 packets)
     * and what the connection takes before it takes nothing (the card's send
     * buffer and the controller's receive buffer: far less than 1 MiB), one
     * packet of at most 59 bytes a message, 1,202 messages a transfer.
     */
    const size_t wholeAtMost = (4096 + (1u << 20) / 59) / 1202;
    struct Case {
        const char *name;
        bool smallBuffers;
    } cases[] = {{"usual buffers", false}, {"small buffers", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = readFile(log());
        int fd = c.smallBuffers ? ctrlpeer::silentSocket() : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(connectToTheCard(fd), 0) << strerror(errno);
        std::vector<uint8_t> get = ctrlpeer::buildPacket(0x21, ctrlpeer::CONTROLLER, GET_RESTORE_POINT, {});
        Flood flood = floodUntilCutOff(fd, get, std::chrono::seconds(60));
        close(fd);
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), ended, countIn(before, ended) + 1, 60000))
            << "cut off " << flood.cutOff << " ms after the first request\n" << readFile(log());
        std::string added = readFile(log()).substr(before.size());
        printf("%s: cut off %lld ms after the first request, %lld ms after the card's last write went through\n", c.name,
               flood.cutOff, flood.afterLastWrite);
        EXPECT_GE(flood.controllerSawIt, 0) << "the controller never found itself cut off";
        EXPECT_GE(flood.cutOff, WRITE_LIMIT.count());
        /*
         * How long the card took to fill the connection depends on the machine's load; the write
         * limit runs from its last write that went through.
         */
        EXPECT_GE(flood.afterLastWrite, 0) << "the card's end was not seen shut down";
        EXPECT_LE(flood.afterLastWrite, (WRITE_LIMIT + firmwareTest::PROMPT).count())
            << "cut off " << flood.cutOff << " ms after the first request";
        EXPECT_EQ(countIn(added, ended), 1u);
        size_t whole = countIn(added, finished);
        EXPECT_GE(whole, 1u);
        EXPECT_LE(whole, wholeAtMost);
        EXPECT_GE(countIn(added, notSent), 1u);
        /* what the card still wrote after the end goes with the connection, without a line per packet */
        EXPECT_LE(countIn(added, "Error when writing to the Port"), 2u);
        EXPECT_LE(countIn(added, "cannot write whole packet"), 2u);
    }
    expectRefusalLinesDouble(readFile(log()), notSent, finished);

    ctrlpeer::CtrlPeer controller;
    connectController(controller);
    std::string before = readFile(log());
    size_t from = controller.received().size();
    controller.sendMessage(GET_RESTORE_POINT);
    ASSERT_TRUE(controller.waitOpcode(RESTORE_POINT_COMPLETED, 60000, nullptr, from)) << readFile(log());
    std::string received;
    size_t completed = 0;
    for (const ctrlpeer::Packet &p : controller.received()) {
        if (p.opcode == RESTORE_POINT_DATA) {
            ASSERT_GE(p.data.size(), 2u);
            EXPECT_EQ((size_t)(p.data[0] << 8 | p.data[1]), received.size());
            received.append(p.data.begin() + 2, p.data.end());
        } else if (p.opcode == RESTORE_POINT_COMPLETED) {
            completed++;
            EXPECT_EQ(p.data, (std::vector<uint8_t>{0xEA, 0x72}));
        }
    }
    EXPECT_EQ(completed, 1u);
    EXPECT_TRUE(received == restorePoint) << received.size() << " bytes";
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), finished, countIn(before, finished) + 1, 60000));
}

/*
 * The controller acknowledges the card's own reports at any time, also between
 * the two packets of a RESTORE_POINT_DATA chunk (57 bytes of text and the
 * offset: 57 + 2 data bytes). An acknowledgement there takes no part in the
 * chunk: the restore point is installed whole. Any other message there ends
 * the chunk, and the card says so.
 */
TEST_F(StrataRestorePoint, AnAcknowledgementBetweenTheTwoPacketsOfAChunkLosesNothing)
{
    const std::string written = "Wrote the Restore Point to file";
    const std::string dropped = "dropped the partial message 0x0121";
    struct Case {
        const char *name;
        uint16_t opcode;
        std::vector<uint8_t> data;
        bool installed;
    } cases[] = {
        {"ACK", ACK, {}, true},
        {"NACK 10", NACK, {10}, true},
        {"a link test", LINK_TEST, {}, false},
    };
    ctrlpeer::CtrlPeer controller;
    connectController(controller);
    std::string rsp = dir / "root/usr/local/q7/firmware/restorepoint.rsp";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "version=1.1\nslot=0\nCONTROLLER_NOTE=installed with " + std::string(c.name) +
                           " between the packets of each chunk\nCONTROLLER_PADDING=0123456789abcdef\n";
        std::string before = readFile(log());
        for (size_t offset = 0; offset < text.size(); offset += 57) {
            std::vector<uint8_t> data = {(uint8_t)(offset >> 8), (uint8_t)offset};
            std::string chunk = text.substr(offset, 57);
            data.insert(data.end(), chunk.begin(), chunk.end());
            auto packets = ctrlpeer::splitMessage(0x21, ctrlpeer::CONTROLLER, RESTORE_POINT_DATA, data);
            std::vector<uint8_t> between = ctrlpeer::buildPacket(0x21, ctrlpeer::CONTROLLER, c.opcode, c.data);
            int acknowledged = (int)packets.size();
            if (packets.size() == 2)
                packets.insert(packets.begin() + 1, between);
            size_t from = controller.received().size();
            ASSERT_TRUE(controller.sendPackets(packets)) << controller.sendError();
            /*
             * As a controller, the answer to the chunk's last packet before the
             * next chunk: an ACK for each of its packets, or the NACK of a last
             * packet that came alone.
             */
            uint16_t answer = c.installed ? ACK : NACK;
            int seen = 0;
            auto answered = [&](const ctrlpeer::Packet &p) {
                return p.opcode == answer && ++seen == (c.installed ? acknowledged : 1);
            };
            ASSERT_TRUE(controller.waitFor(answered, 60000, nullptr, from)) << readFile(log()).substr(before.size());
        }
        controller.sendMessage(RESTORE_POINT_COMPLETED, {(uint8_t)(text.size() >> 8), (uint8_t)text.size()});
        /* the card handles the controller's messages in order: after a link test's answer it has taken them all */
        size_t from = controller.received().size();
        controller.sendMessage(LINK_TEST);
        ASSERT_TRUE(controller.waitOpcode(LINK_TEST_ANSWER, 60000, nullptr, from));
        if (c.installed) {
            ASSERT_TRUE(firmwareTest::waitForLogIn(log(), written, countIn(before, written) + 1, 60000))
                << readFile(log()).substr(before.size());
            EXPECT_EQ(readFile(rsp), text);
        }
        std::string added = readFile(log()).substr(before.size());
        EXPECT_EQ(countIn(added, dropped), c.installed ? 0u : 2u) << added;
        if (!c.installed) {
            EXPECT_NE(readFile(rsp), text);
        }
    }
}

/* `lines` lines of distinct keys the card does not know (it names each as it ignores it). */
std::string unknownKeys(char mark, int lines)
{
    std::string text;
    for (int i = 0; i < lines; i++)
        text += std::string("CONTROLLER_NOTE_") + mark + std::to_string(i) + "=" + std::string(24, mark) + "\n";
    return text;
}

/*
 * How often the card's log `added` shows that it compared the MEM_BLOCK text
 * `text` with its own: the text's line (cut where a long log line is cut),
 * and each key of it ignored, once.
 */
void expectMemBlockTakenOnce(const std::string &added, const std::string &text)
{
    std::string line = "New Mem-Block [size " + std::to_string(text.size()) + "]:\n" + text.substr(0, 300);
    EXPECT_EQ(countIn(added, line), 1u) << added;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        std::string key = text.substr(at, text.find('=', at) - at);
        EXPECT_EQ(countIn(added, "Ignoring property '" + key + "' since it is not known"), 1u) << key << "\n" << added;
    }
}

constexpr uint16_t SET_MEM_BLOCK = 0x0016;

/*
 * A controller may send the chunks of a restore point in any order and send a
 * chunk again: the card installs the restore point once every byte up to the
 * announced length has come, and refuses it (NACK 10, the old one kept) while
 * a byte is missing.
 */
TEST_F(StrataRestorePoint, ChunksInAnyOrderInstallTheRestorePointOnceNoByteIsMissing)
{
    const std::string written = "Wrote the Restore Point to file";
    std::string rsp = dir / "root/usr/local/q7/firmware/restorepoint.rsp";
    struct Case {
        const char *name;
        std::vector<size_t> offsets; /* of the 40-byte chunks sent, in this order */
        bool installed;
    } cases[] = {
        {"in order", {0, 40, 80}, true},
        {"the middle chunk last", {0, 80, 40}, true},
        {"the last two backwards", {0, 80, 40, 80}, true},
        {"a chunk twice", {0, 40, 40, 80}, true},
        {"the middle chunk missing", {0, 80}, false},
        {"the middle chunk missing, the first twice", {0, 80, 0}, false},
    };
    ctrlpeer::CtrlPeer controller;
    connectAtStateZero(controller);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "version=1.1\nslot=0\nCONTROLLER_NOTE=" + std::string(c.name);
        text.resize(119, '.');
        text += "\n";
        ASSERT_EQ(text.size(), 120u);
        std::string old = readFile(rsp);
        std::string before = readFile(log());
        for (size_t offset : c.offsets)
            ASSERT_NO_FATAL_FAILURE(sendRestorePointChunk(controller, text, offset, 40));
        auto got = completeRestorePoint(controller, text.size());
        ASSERT_FALSE(got.empty());
        if (c.installed) {
            EXPECT_EQ(got.back().opcode, ACK) << describeAll(got) << readFile(log()).substr(before.size());
            ASSERT_TRUE(firmwareTest::waitForLogIn(log(), written, countIn(before, written) + 1, 60000))
                << readFile(log()).substr(before.size());
            EXPECT_EQ(readFile(rsp), text);
        } else {
            EXPECT_EQ(got.back().opcode, NACK) << describeAll(got);
            EXPECT_EQ(got.back().data, Bytes{10});
            EXPECT_EQ(readFile(rsp), old);
        }
    }
}


/*
 * A controller sends each packet of a message only once the card has
 * acknowledged the one before (the peer waits for each, and fails when one
 * does not come): the card acknowledges every packet of a message but the
 * last, and executes the message once, whole.
 */
TEST_F(StrataDebugServer, TheCardAcknowledgesEveryPacketOfAMessageButTheLast)
{
    ctrlpeer::CtrlPeer controller;
    connectAtStateZero(controller);
    struct Case {
        size_t packets;
        int lines;
    } cases[] = {{3, 3}, {4, 4}, {9, 11}};
    for (const Case &c : cases) {
        size_t packets = c.packets;
        SCOPED_TRACE(std::to_string(packets) + " packets");
        std::string text = unknownKeys((char)('a' + packets), c.lines);
        Bytes data = ctrlpeer::memBlockData(0x0081, text);
        ASSERT_EQ(ctrlpeer::splitMessage(0x21, ctrlpeer::CONTROLLER, SET_MEM_BLOCK, data).size(), packets);
        std::string before = readFile(log());
        size_t from = controller.received().size();
        ASSERT_TRUE(controller.sendMessage(SET_MEM_BLOCK, data)) << controller.sendError() << "\n" << readFile(log());
        auto got = untilLinkTest(controller, from);
        /* the link's ACK of each packet but the last, then the executed message's own ACK */
        ASSERT_EQ(got.size(), packets) << describeAll(got);
        for (const ctrlpeer::Packet &p : got)
            EXPECT_EQ(p.opcode, ACK) << describeAll(got);
        std::string added = readFile(log()).substr(before.size());
        EXPECT_EQ(countIn(added, "strata messages received by firmware: 0x0016"), 1u) << added;
        expectMemBlockTakenOnce(added, text);
    }
}

/*
 * The packets of another message come while one is being reassembled: the
 * card ignores them (it neither takes them into the message nor acknowledges
 * them) and executes the message it was reassembling, whole.
 */
TEST_F(StrataDebugServer, PacketsOfAnotherMessageInsideOneAreIgnored)
{
    ctrlpeer::CtrlPeer controller;
    connectAtStateZero(controller);
    std::string text = unknownKeys('m', 3);
    auto memBlock = ctrlpeer::splitMessage(0x21, ctrlpeer::CONTROLLER, SET_MEM_BLOCK,
                                           ctrlpeer::memBlockData(0x0081, text));
    Bytes chunk = {0x00, 0x00};
    chunk.resize(2 + 150, 'R');
    auto restorePoint = ctrlpeer::splitMessage(0x21, ctrlpeer::CONTROLLER, RESTORE_POINT_DATA, chunk);
    ASSERT_EQ(memBlock.size(), 3u);
    ASSERT_EQ(restorePoint.size(), 3u);
    std::string before = readFile(log());
    size_t from = controller.received().size();
    /* the first and the middle packet of the restore-point chunk go between those of the MEM_BLOCK */
    std::vector<Bytes> interleaved = {memBlock[0], restorePoint[0], memBlock[1], restorePoint[1], memBlock[2]};
    ASSERT_TRUE(controller.sendPackets(interleaved, {1, 3})) << controller.sendError();
    auto got = untilLinkTest(controller, from);
    EXPECT_EQ(got.size(), 3u) << "the MEM_BLOCK's two packets and the message itself\n" << describeAll(got);
    for (const ctrlpeer::Packet &p : got)
        EXPECT_EQ(p.opcode, ACK) << describeAll(got);
    std::string added = readFile(log()).substr(before.size());
    expectMemBlockTakenOnce(added, text);
    EXPECT_EQ(countIn(added, "strata messages received by firmware: 0x0016"), 1u) << added;
    EXPECT_EQ(countIn(added, "strata messages received by firmware: 0x0121"), 0u) << added;
    EXPECT_EQ(countIn(added, "ignoring a packet of 0x0121 inside the message 0x0016"), 2u) << added;
}

/*
 * The link states are 0 to 3: the card refuses any other value with NACK 6
 * and a line, and keeps its state. Opcode 0x0124, answered only in state 0,
 * shows the state the card kept.
 */
TEST_F(StrataDebugServer, ALinkStateAboveThreeIsRefusedAndTheStateKept)
{
    constexpr uint16_t STATE_ZERO_QUERY = 0x0124, STATE_ZERO_ANSWER = 0x0125;
    ctrlpeer::CtrlPeer controller;
    connectAtStateZero(controller);
    struct Case {
        uint8_t value;
        bool refused;
    } cases[] = {{200, true}, {4, true}, {255, true}, {0, false}, {1, false}, {2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE((int)c.value);
        std::string before = readFile(log());
        size_t from = controller.received().size();
        controller.sendMessage(COMM_STATE, {c.value});
        controller.sendMessage(STATE_ZERO_QUERY, {1});
        auto got = untilLinkTest(controller, from);
        bool stateZero = c.refused || c.value == 0;
        std::vector<std::pair<uint16_t, Bytes>> expected = {c.refused ? std::make_pair(NACK, Bytes{6})
                                                                      : std::make_pair(ACK, Bytes{})};
        if (stateZero) {
            expected.push_back({ACK, {}});
            expected.push_back({STATE_ZERO_ANSWER, {1}});
        } else {
            expected.push_back({NACK, {6}});
        }
        std::vector<std::pair<uint16_t, Bytes>> replies;
        for (const ctrlpeer::Packet &p : got)
            replies.push_back({p.opcode, p.data});
        EXPECT_EQ(replies, expected) << describeAll(got);
        std::string added = readFile(log()).substr(before.size());
        std::string line = "refused the link state " + std::to_string(c.value) + " (0 to 3); the link state stays 0";
        EXPECT_EQ(countIn(added, line), c.refused ? 1u : 0u) << added;
        from = controller.received().size();
        controller.sendMessage(COMM_STATE, {0});
        ASSERT_TRUE(controller.waitOpcode(ACK, 60000, nullptr, from));
    }
}

/*
 * Bit 7 of a packet's length byte is always 0: a packet with it set is
 * malformed. The card drops it unanswered and, as for any malformed packet
 * on a socket, ends that connection; the next controller is served.
 */
TEST_F(StrataDebugServer, APacketWithBit7OfItsLengthByteIsDropped)
{
    for (uint8_t lengthByte : {0x82, 0xC2}) {
        SCOPED_TRACE((int)lengthByte);
        std::string before = readFile(log());
        ctrlpeer::CtrlPeer controller;
        connectAtStateZero(controller);
        Bytes linkTest = ctrlpeer::buildPacket(0x21, ctrlpeer::CONTROLLER, LINK_TEST, {});
        linkTest[3] = lengthByte;
        linkTest.back() = 0;
        linkTest.back() = (uint8_t)std::accumulate(linkTest.begin(), linkTest.end(), 0);
        ASSERT_TRUE(controller.sendRaw(linkTest));
        char line[96];
        snprintf(line, sizeof line, "strataReadPacket: invalid packet length byte 0x%02x (length 2). Droping packet",
                 lengthByte);
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), line, countIn(before, line) + 1, 60000))
            << readFile(log()).substr(before.size());
        /* the card closes the connection: the peer's reader sees its end */
        for (int i = 0; i < 500 && controller.connected(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(controller.connected());
        EXPECT_EQ(controller.count(LINK_TEST_ANSWER), 0u) << describeAll(controller.received());
        std::string added = readFile(log()).substr(before.size());
        EXPECT_EQ(countIn(added, "strata messages received by firmware: 0x0010"), 0u) << added;
        controller.disconnect();
        ctrlpeer::CtrlPeer next;
        connectAtStateZero(next);
        auto got = untilLinkTest(next, next.received().size());
        EXPECT_TRUE(got.empty()) << describeAll(got);
        next.disconnect();
    }
}

/*
 * A card root made as the README makes it holds no more than the firmware's
 * folder and var/run: the card emulator gives it the folders a card has for
 * the controller's time stamp (/data) and the update lock (/var/lock). The
 * controller's time is taken and stamped without an error, and the frame
 * update manager enters its upgrade mode, taking the lock, and leaves it.
 */
TEST_F(StrataTimeAndUpdate, TheTimeIsStampedAndAnUpgradeTakesTheLockOnAPlainCardRoot)
{
    constexpr uint16_t UPGRADE_MODE = 0x0017, UPGRADE_STATUS = 0x0153;
    const std::string root = dir / "root";
    ctrlpeer::CtrlPeer controller;
    connectAtStateZero(controller);
    size_t from = controller.received().size();
    /* state 3: the card asks for the time, the peer answers 2026-12-10 12:30:45.250 */
    controller.sendMessage(COMM_STATE, {3});
    ASSERT_TRUE(controller.waitOpcode(0x012A, 60000, nullptr, from)) << readFile(log());
    ASSERT_TRUE(firmwareTest::waitForLogIn(root + "/var/log/hal.log", "settime ", 1, 60000)) << readFile(log());
    EXPECT_EQ(readFile(root + "/data/timestamp"), "121012302026");

    /* enter the upgrade mode: the lock is taken, the card is ready */
    from = controller.received().size();
    ASSERT_TRUE(controller.sendMessage(UPGRADE_MODE, {2})) << controller.sendError();
    auto got = untilLinkTest(controller, from);
    /*
     * Acknowledged, not refused: on a busy machine the card's first polls of the controller
     * (frame type, addresses) may still be answered in this window, so their acknowledgements
     * may come too; a refusal would be a NACK.
     */
    std::vector<std::pair<uint16_t, Bytes>> replies;
    size_t acks = 0;
    for (const ctrlpeer::Packet &p : got) {
        if (p.opcode == ACK)
            acks++;
        else if (p.opcode == NACK || p.opcode == UPGRADE_STATUS)
            replies.push_back({p.opcode, p.data});
    }
    EXPECT_GE(acks, 1u) << describeAll(got);
    EXPECT_EQ(replies, (std::vector<std::pair<uint16_t, Bytes>>{{UPGRADE_STATUS, {1, 0, 0}}})) << describeAll(got);
    struct stat info;
    EXPECT_EQ(stat((root + "/var/lock/updateManager.lock").c_str(), &info), 0);

    /* back to the application: the lock goes */
    from = controller.received().size();
    ASSERT_TRUE(controller.sendMessage(UPGRADE_MODE, {10})) << controller.sendError();
    got = untilLinkTest(controller, from);
    /* The card's own messages (a request of the time, say) may come first. */
    EXPECT_NE(std::find_if(got.begin(), got.end(), [](const ctrlpeer::Packet &p) { return p.opcode == ACK; }), got.end())
        << describeAll(got);
    EXPECT_EQ(std::find_if(got.begin(), got.end(), [](const ctrlpeer::Packet &p) { return p.opcode == NACK; }), got.end())
        << describeAll(got);
    EXPECT_NE(stat((root + "/var/lock/updateManager.lock").c_str(), &info), 0);

    std::string text = readFile(log());
    EXPECT_EQ(text.find("Could not create /data/timestamp"), std::string::npos) << text;
    EXPECT_EQ(text.find("Couldn't get the upgrade lock"), std::string::npos) << text;
}

/*
 * A daemon stopped with SIGINT while its controller's update session holds
 * the update lock, before any update script runs (upgrade mode entered, or
 * FTP mode): the lock goes with the daemon (and the FTP server it started
 * stops), so the next daemon on the same card root takes it when its
 * controller starts the session again, where it answered "busy" for good. A
 * lock the daemon did not take stays.
 */
TEST_F(StrataDebugServer, AStopInTheUpdateSessionLeavesNoLockBehindForTheNextDaemon)
{
    constexpr uint16_t UPGRADE_MODE = 0x0017, UPGRADE_STATUS = 0x0153;
    const std::string lock = dir / "root/var/lock/updateManager.lock";
    const std::string hal = dir / "root/var/log/hal.log";
    /* the next daemon's update session: entered, ready, not refused */
    auto entersUpgradeMode = [&](ctrlpeer::CtrlPeer &controller) {
        size_t from = controller.received().size();
        EXPECT_TRUE(controller.sendMessage(UPGRADE_MODE, {2})) << controller.sendError();
        std::vector<std::pair<uint16_t, Bytes>> replies;
        for (const ctrlpeer::Packet &p : untilLinkTest(controller, from))
            if (p.opcode == NACK || p.opcode == UPGRADE_STATUS)
                replies.push_back({p.opcode, p.data});
        return replies == std::vector<std::pair<uint16_t, Bytes>>{{UPGRADE_STATUS, {1, 0, 0}}};
    };
    auto stopWithSigint = [&] {
        kill(pid, SIGINT);
        int status = -1;
        pid_t reaped = 0;
        for (int i = 0; i < 3000 && reaped == 0; i++) {
            reaped = waitpid(pid, &status, WNOHANG);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(reaped, pid) << "still running 30 s after SIGINT\n" << readFile(log());
        pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    };
    /* the next daemon starts its log afresh: the last one's is kept beside it */
    auto startAgain = [&] {
        ASSERT_EQ(rename(log().c_str(), (log() + ".before").c_str()), 0);
        pid = firmwareTest::startEmulatedDaemonOnNetwork(dir);
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "using socket in debug mode", 1, 60000)) << readFile(log());
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> modes; /* the upgrade modes the controller asks for before the stop */
    } cases[] = {{"upgrade mode entered", {2}}, {"FTP mode", {2, 16}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            ctrlpeer::CtrlPeer controller;
            connectController(controller);
            ASSERT_TRUE(entersUpgradeMode(controller)) << readFile(log());
            for (size_t i = 1; i < c.modes.size(); i++) {
                size_t from = controller.received().size();
                EXPECT_TRUE(controller.sendMessage(UPGRADE_MODE, {c.modes[i]})) << controller.sendError();
                untilLinkTest(controller, from);
            }
            struct stat info;
            ASSERT_EQ(stat(lock.c_str(), &info), 0);
            size_t ftpStops = firmwareTest::logCount(hal, "command /etc/init.d/vsftpd stop");
            stopWithSigint();
            EXPECT_EQ(firmwareTest::logCount(hal, "command /etc/init.d/vsftpd stop"),
                      ftpStops + (c.modes.back() == 16 ? 1 : 0))
                << readFile(hal);
        }
        struct stat info;
        EXPECT_NE(stat(lock.c_str(), &info), 0) << "the lock outlived its daemon";
        startAgain();
        ctrlpeer::CtrlPeer controller;
        connectController(controller);
        EXPECT_TRUE(entersUpgradeMode(controller)) << readFile(log());
        /* and back to the application: the lock goes */
        size_t from = controller.received().size();
        EXPECT_TRUE(controller.sendMessage(UPGRADE_MODE, {10})) << controller.sendError();
        untilLinkTest(controller, from);
        EXPECT_NE(stat(lock.c_str(), &info), 0);
    }
    /* a lock some other program holds is not the daemon's to remove */
    std::ofstream(lock) << "12345";
    stopWithSigint();
    EXPECT_EQ(readFile(lock), "12345");
}

/*
 * Under a card root the daemon runs on a machine that is not the card: its
 * debug server for a frame controller listens on the loopback address only,
 * never on the machine's network.
 */
TEST_F(StrataDebugServer, TheDebugServerListensOnLoopbackOnly)
{
    std::vector<std::string> listening;
    for (const loopbackSocket::TcpSocket &s : loopbackSocket::tcpSockets())
        if (s.state == 0x0A && s.localPort == DEBUG_SERVER_PORT)
            listening.push_back(s.localAddress);
    EXPECT_EQ(listening, std::vector<std::string>{"0100007F"});
    /* and a controller reaches it there */
    ctrlpeer::CtrlPeer controller;
    connectAtStateZero(controller);
}

/*
 * TCP keeps no packet boundaries: a controller's (or a proxy's) packet may
 * come in pieces, the next piece well after the one before. The card waits
 * for the rest on a socket as it waits for the next packet, and answers the
 * packet whole on the same connection.
 */
TEST_F(StrataDebugServer, APacketThatComesInPiecesOnTheSocketIsTakenWhole)
{
    ctrlpeer::CtrlPeer controller;
    connectAtStateZero(controller);
    const Bytes linkTest = ctrlpeer::buildPacket(0x21, ctrlpeer::CONTROLLER, LINK_TEST, {});
    /* where the packet is cut: after its start byte, before its length byte is in, in its opcode, before its sum */
    const std::vector<std::vector<size_t>> cases = {{1}, {3}, {5}, {1, 4, 6}};
    std::string before = readFile(log());
    for (const std::vector<size_t> &cuts : cases) {
        SCOPED_TRACE(::testing::PrintToString(cuts));
        size_t from = controller.received().size();
        size_t at = 0;
        for (size_t cut : cuts) {
            ASSERT_TRUE(controller.sendRaw(Bytes(linkTest.begin() + (long)at, linkTest.begin() + (long)cut)));
            /* far longer than the serial line's gap inside a packet (0.1 s) */
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            at = cut;
        }
        ASSERT_TRUE(controller.sendRaw(Bytes(linkTest.begin() + (long)at, linkTest.end())));
        ctrlpeer::Packet answer;
        ASSERT_TRUE(controller.waitOpcode(LINK_TEST_ANSWER, 60000, &answer, from)) << readFile(log());
        EXPECT_EQ(answer.data, (Bytes{0xFF, 0x55, 0xAA}));
        ASSERT_TRUE(controller.connected());
    }
    std::string added = readFile(log()).substr(before.size());
    EXPECT_EQ(countIn(added, "Droping packet"), 0u) << added;
    EXPECT_EQ(countIn(added, "strataLogLostPeer"), 0u) << added;
    EXPECT_EQ(countIn(added, "strata messages received by firmware: 0x0010"), cases.size()) << added;
}

/*
 * A RESTORE_POINT_DATA is taken when its payload has at most 59 bytes and its
 * data ends at or before 65,536; the line of a refused one names the real
 * values and limits that hold (a limit it names is the first value refused).
 */
TEST_F(StrataRestorePoint, ARefusedRestorePointChunkSaysWhichLimitItBroke)
{
    ctrlpeer::CtrlPeer controller;
    connectAtStateZero(controller);
    const std::string bad = "Bad arguments received in RESTORE_POINT_DATA message. ";
    struct Case {
        const char *name;
        uint16_t offset;
        size_t dataBytes;
        const char *line; /* null: taken */
    } cases[] = {
        {"start of a transfer", 0, 57, nullptr},
        {"past the end", 0xFFF0, 57,
         "(length 59 (should be less than 60); length + offset - 2 = 65577 (should be less than 65537)"},
        {"ending at the end", 0xFFC7, 57, nullptr},
        {"payload of 60 bytes", 0, 58,
         "(length 60 (should be less than 60); length + offset - 2 = 58 (should be less than 65537)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = readFile(log());
        Bytes data = {(uint8_t)(c.offset >> 8), (uint8_t)c.offset};
        data.resize(2 + c.dataBytes, 'p');
        size_t from = controller.received().size();
        ASSERT_TRUE(controller.sendMessage(RESTORE_POINT_DATA, data)) << controller.sendError();
        auto got = untilLinkTest(controller, from);
        ASSERT_FALSE(got.empty());
        const ctrlpeer::Packet &reply = got.back();
        std::string added = readFile(log()).substr(before.size());
        if (!c.line) {
            EXPECT_EQ(reply.opcode, ACK) << describeAll(got);
            EXPECT_EQ(countIn(added, bad), 0u) << added;
            continue;
        }
        EXPECT_EQ(reply.opcode, NACK) << describeAll(got);
        EXPECT_EQ(reply.data, Bytes{2});
        EXPECT_EQ(countIn(added, bad + c.line), 1u) << added;
    }
}

/*
 * Once a restore point from the controller is installed, the card tells each
 * listener of a key what the new restore point holds for it, also that a key
 * is not there. A card that has never been given an HDR calibration keeps
 * none of the nine input and four head keys: that is no error, and the card
 * logs no ERROR line for it. A calibration that is there still reaches the
 * HDR manager.
 */
TEST_F(StrataRestorePoint, ARestorePointWithoutHdrCalibrationsIsInstalledWithoutAnErrorLine)
{
    /* each of the 13 HDR keys' listeners says it was called, or, refusing its arguments, logs an error */
    const std::string called = "CALIBRATION CALLBACK FUNCTION called!!!";
    const std::string refused = "HDRManager: restorePointChanged: Error, Bad arguments.";
    const std::string written = "Wrote the Restore Point to file";
    /* each holds the frame rate, which the card would otherwise save back at once */
    struct Case {
        const char *name;
        std::string text;
        const char *taken; /* the line of an HDR calibration handed to the HDR manager, or null */
    } cases[] = {
        {"no HDR calibration", "version=1.1\nslot=0\nsystemFrameRate=5994\n", nullptr},
        {"one input calibration",
         "version=1.1\nslot=0\nsystemFrameRate=5994\nHDR_CALIBRATION_INPUT_3=040202020100640001000000\n",
         "RestorePoint sent the key HDR_CALIBRATION_INPUT_3 value 040202020100640001000000"},
    };
    ctrlpeer::CtrlPeer controller;
    connectAtStateZero(controller);
    std::string rsp = dir / "root/usr/local/q7/firmware/restorepoint.rsp";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = readFile(log());
        std::vector<ctrlpeer::Packet> got;
        ASSERT_NO_FATAL_FAILURE(got = sendRestorePoint(controller, c.text, 50));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().opcode, ACK) << describeAll(got);
        ASSERT_TRUE(firmwareTest::waitForLogIn(log(), written, countIn(before, written) + 1, 60000))
            << readFile(log()).substr(before.size());
        EXPECT_EQ(readFile(rsp), c.text);
        /* all 13 listeners have been told, one way or the other */
        std::string added;
        for (int waited = 0; waited < 60000; waited += 50) {
            added = readFile(log()).substr(before.size());
            if (countIn(added, called) + countIn(added, refused) >= 13)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(countIn(added, called) + countIn(added, refused), 13u) << added;
        EXPECT_EQ(countIn(added, refused), 0u) << added;
        EXPECT_EQ(countIn(added, " ERROR "), 0u) << added;
        if (c.taken) {
            EXPECT_EQ(countIn(added, c.taken), 1u) << added;
        }
    }
}


/*
 * The card relays the controller's messages for the QVS application over its
 * bridge (TCP 5101) from the thread that reads the controller. An application
 * that has stopped reading (hung, or stopped in a debugger) holds that thread
 * no longer than the write limit: its bridge connection ends, and the card
 * goes on reading and answering its controller. The daemon logs errors only:
 * it relays many messages here, more than the bridge's buffers hold.
 */
class StrataStalledApplication : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log(), {"root/etc"});
        firmwareTest::writeLog4crc(dir / "log4c", log(), "error");
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "strata"});
        /* the application: a small receive window, and it never reads */
        application = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(application, 0);
        int small = 2048, one = 1;
        setsockopt(application, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(application, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(5101);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(application, (struct sockaddr *)&address, sizeof address), 0) << strerror(errno);
        ASSERT_EQ(listen(application, 1), 0);
        pid = firmwareTest::startEmulatedDaemonOnNetwork(dir);
    }
    void TearDown() override
    {
        firmwareTest::stopDaemon(dir, pid);
        if (controller >= 0)
            close(controller);
        if (application >= 0)
            close(application);
    }
    std::string log() { return dir / "firmware.log"; }

    TempDir dir;
    pid_t pid = -1;
    int application = -1; /* listening, then the accepted bridge */
    int controller = -1;
};

TEST_F(StrataStalledApplication, AQvsApplicationThatStopsReadingDoesNotHoldTheControllersLink)
{
    struct pollfd bridge = {application, POLLIN, 0};
    ASSERT_EQ(poll(&bridge, 1, 60000), 1) << "the card's bridge did not connect\n" << readFile(log());
    int accepted = accept(application, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    /* no second connection: once this one ends, the card's relays find no application */
    close(application);
    application = accepted;

    controller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(DEBUG_SERVER_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(controller, (struct sockaddr *)&address, sizeof address), 0) << strerror(errno);
    /* the controller reads all the card sends and notes its link-test answer */
    std::atomic<bool> answered{false};
    std::thread reader([&] {
        Bytes pending;
        uint8_t chunk[4096];
        ssize_t n;
        while (!answered && (n = read(controller, chunk, sizeof chunk)) > 0) {
            pending.insert(pending.end(), chunk, chunk + n);
            while (pending.size() >= 4 && pending.size() >= (size_t)(pending[3] & 0x3F) + 5u) {
                size_t size = (size_t)(pending[3] & 0x3F) + 5u;
                if (pending[0] == 0x02 && (pending[4] << 8 | pending[5]) == LINK_TEST_ANSWER)
                    answered = true;
                pending.erase(pending.begin(), pending.begin() + (long)size);
            }
        }
    });

    /* Messages for the application, several times what the bridge's socket buffers take (some MB). */
    const uint16_t FOR_THE_APPLICATION = 0x4001;
    Bytes data(50);
    std::iota(data.begin(), data.end(), (uint8_t)0);
    Bytes burst;
    for (int i = 0; i < 1000; i++) {
        Bytes p = ctrlpeer::buildPacket(0x21, ctrlpeer::CONTROLLER, FOR_THE_APPLICATION, data);
        burst.insert(burst.end(), p.begin(), p.end());
    }
    Bytes linkTest = ctrlpeer::buildPacket(0x21, ctrlpeer::CONTROLLER, LINK_TEST, {});
    std::vector<Bytes> writes(200, burst);
    writes.push_back(linkTest);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool delivered = true;
    for (const Bytes &w : writes) {
        for (size_t done = 0; delivered && done < w.size();) {
            struct pollfd room = {controller, POLLOUT, 0};
            if (std::chrono::steady_clock::now() > until) {
                delivered = false;
                break;
            }
            if (poll(&room, 1, 1000) != 1)
                continue;
            ssize_t n = send(controller, w.data() + done, w.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                done += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                delivered = false;
        }
    }
    EXPECT_TRUE(delivered) << "the card stopped reading its controller";
    for (int i = 0; delivered && i < 6000 && !answered; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(answered) << "the card did not answer its controller's link test";
    EXPECT_EQ(countIn(readFile(log()), "the QVS application has read nothing for 3000 ms; ending the bridge connection"),
              1u);
    answered = true;
    shutdown(controller, SHUT_RDWR);
    reader.join();
}

} // namespace

namespace {

/*
 * A calibration in the restore point the controller installs reaches the HDR
 * manager through the key listeners and is applied once; the card keeps it
 * without storing it again.
 */
TEST_F(StrataHdrRestorePoint, TheControllersCalibrationsAreAppliedOnce)
{
    /* input 2: FORCE PQ BT.2020 100 nits narrow; card A's head 1: PQ BT.2020 narrow, diffuse white 211 */
    const std::string text = "version=1.1\nslot=0\nsystemFrameRate=5994\n"
                             "HDR_CALIBRATION_INPUT_3=040202020100640001000000\n"
                             "HDR_CALIBRATION_HEAD_2=040102010001e8039001d300\n";
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Starting service hdrManager", 1, 60000)) << readFile(log());
    ctrlpeer::CtrlPeer controller;
    connectAtStateZero(controller);
    std::string before = readFile(log());
    std::vector<ctrlpeer::Packet> got;
    ASSERT_NO_FATAL_FAILURE(got = sendRestorePoint(controller, text, 50));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().opcode, ACK) << describeAll(got);

    const std::string inputPosted = "applyOutcome: Notifying All registered sub-modules to this event 0x4000";
    const std::string headPosted = "applyOutcome: Notifying All registered sub-modules to this event 0x8000";
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), inputPosted, countIn(before, inputPosted) + 1, 60000))
        << readFile(log()).substr(before.size());
    ASSERT_TRUE(firmwareTest::waitForLogIn(log(), headPosted, countIn(before, headPosted) + 1, 60000))
        << readFile(log()).substr(before.size());
    std::string added = readFile(log()).substr(before.size());
    EXPECT_EQ(countIn(added, "RestorePoint sent the key HDR_CALIBRATION_INPUT_3 value 040202020100640001000000. "
                             "Sending msg to HDR Manager."),
              1u)
        << added;
    EXPECT_EQ(countIn(added, "RestorePoint sent the key HDR_CALIBRATION_HEAD_2 value 040102010001e8039001d300. "
                             "Sending msg to HDR Manager."),
              1u)
        << added;
    EXPECT_EQ(countIn(added, "Received Restore Point was different than saved. New slot 4, input 2, mode 2, xfer fn "
                             "2, gamut 1, colorModel 0, nits 100, range 1"),
              1u)
        << added;
    EXPECT_EQ(countIn(added, "New HDR data: slot 4, headNUmber 1, outputTransferFunction 2, colorGamut 1, colorModel "
                             "0, range 1, maxCll 1000, maxFall 400, diffuseWhite 211"),
              1u)
        << added;
    EXPECT_EQ(countIn(added, inputPosted), 1u) << added;
    EXPECT_EQ(countIn(added, headPosted), 1u) << added;
    EXPECT_EQ(countIn(added, "HDRManager: The key : HDR_CALIBRATION_"), 0u) << added;
}

} // namespace

namespace {

constexpr uint16_t GET_ROUTER_OUTPUT_STREAM_TYPE = 0x1603, ROUTER_OUTPUT_STREAM_TYPE = 0x1604,
                   SET_ROUTER_OUTPUT_STREAM_TYPE = 0x1605, GET_GLOBAL_STREAM_TYPE = 0x233A, GLOBAL_STREAM_TYPE = 0x233B,
                   SET_GLOBAL_STREAM_TYPE = 0x233C;

/*
 * The controller keeps the card's restore point as RESTORE_POINT_COMPLETED
 * announces it, in 16 bits. A restore point file of up to 65,535 bytes is the
 * card's and goes to the controller whole. One of 65,536 bytes would be
 * announced as 0 bytes: the card refuses it with a line naming its size, runs
 * on the default restore point, and stores the settings changed from then on,
 * announces them right and has them again after a restart.
 */
TEST_F(StrataStoringCard, ARestorePointFileLongerThanTheTransferAnnouncesIsRefusedAndLaterStoresAreKept)
{
    struct Case {
        size_t size;
        bool taken;
    } cases[] = {{65535, true}, {65536, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::string file = "version=1.1\nslot=0\n";
        for (int i = 0; file.size() < c.size; i++)
            file += "CONTROLLER_KEY_" + std::to_string(i) + "=0123456789abcdef0123456789abcdef\n";
        file.resize(c.size);
        std::ofstream(rsp(), std::ios::binary) << file;
        ASSERT_NO_FATAL_FAILURE(restart());
        const std::string refused = "loadFile: the file /usr/local/q7/firmware/restorepoint.rsp is " +
                                    std::to_string(c.size) + " bytes, more than the 65535 of a Restore Point";
        {
            ctrlpeer::CtrlPeer controller;
            ASSERT_NO_FATAL_FAILURE(connectController(controller));
            size_t announced = 0;
            std::string held = fetchRestorePoint(controller, &announced);
            EXPECT_EQ(announced, held.size());
            if (c.taken) {
                EXPECT_TRUE(held == file) << held.size() << " bytes";
                EXPECT_EQ(firmwareTest::logCount(log(), refused), 0u);
                continue;
            }
            EXPECT_EQ(firmwareTest::logCount(log(), refused), 1u);
            EXPECT_EQ(held, "version=1.1\nslot=0\n");

            ASSERT_TRUE(request(controller, SET_GLOBAL_STREAM_TYPE, {1})) << "MDX";
            ASSERT_TRUE(awaitFileLine("ATDM_MDX_MODE=MDX_MODE\n")) << readFile(log());
            held = fetchRestorePoint(controller, &announced);
            EXPECT_EQ(announced, held.size());
            EXPECT_NE(held.find("ATDM_MDX_MODE=MDX_MODE\n"), std::string::npos) << held;
        }
        ASSERT_NO_FATAL_FAILURE(restart());
        ctrlpeer::CtrlPeer controller;
        ASSERT_NO_FATAL_FAILURE(connectAtStateZero(controller));
        EXPECT_EQ(ask(controller, GET_GLOBAL_STREAM_TYPE, {}, GLOBAL_STREAM_TYPE), (Bytes{1})) << "MDX after the restart";
    }
}

/*
 * A restore point file too long for the card is not lost: before the card
 * writes its default restore point it moves the file aside, byte for byte, to
 * "restorepoint.rsp.refused" in the same folder, and says so once. The
 * settings stored from then on are kept and are there after a restart, which
 * leaves the kept file alone; a later refused file goes to the next free name
 * (".refused.1") and never over one kept before.
 */
TEST_F(StrataStoringCard, ARefusedRestorePointFileIsKeptAsideAndNeitherAStoreNorARestartLosesIt)
{
    const std::string folder = dir / "root/usr/local/q7/firmware/";
    const std::string keptLine = "keepRefusedFile: the refused file /usr/local/q7/firmware/restorepoint.rsp is kept, "
                                 "byte for byte, as /usr/local/q7/firmware/";
    auto userFile = [](size_t size, const std::string &tag) {
        std::string text = "version=1.1\nslot=0\nsystemFrameRate=5000\n";
        for (int i = 0; text.size() < size; i++)
            text += tag + std::to_string(i) + "=0123456789abcdef0123456789abcdef\n";
        text.resize(size);
        return text;
    };
    struct Start {
        const char *name;
        std::string file;   /* written as restorepoint.rsp before the start; empty: the card's own is left */
        const char *keptAs; /* where the card keeps it; null: nothing refused */
    } starts[] = {
        {"a file one byte too long", userFile(65536, "USER_KEY_"), "restorepoint.rsp.refused"},
        {"a restart on the card's own file", "", nullptr},
        {"another file too long", userFile(70000, "OTHER_KEY_"), "restorepoint.rsp.refused.1"},
    };
    std::vector<std::pair<std::string, std::string>> kept; /* name, contents */
    for (const Start &start : starts) {
        SCOPED_TRACE(start.name);
        if (!start.file.empty())
            std::ofstream(rsp(), std::ios::binary) << start.file;
        ASSERT_NO_FATAL_FAILURE(restart());
        if (start.keptAs)
            kept.emplace_back(start.keptAs, start.file);
        ctrlpeer::CtrlPeer controller;
        ASSERT_NO_FATAL_FAILURE(connectController(controller));
        std::string logged = readFile(log());
        EXPECT_EQ(countIn(logged, keptLine), start.keptAs ? 1u : 0u) << logged;
        if (start.keptAs) {
            EXPECT_EQ(countIn(logged, keptLine + start.keptAs + ";"), 1u) << logged;
        }
        for (const auto &[name, contents] : kept)
            EXPECT_TRUE(readFile(folder + name) == contents) << name << " is not the file the card refused";
        EXPECT_FALSE(std::ifstream(folder + "restorepoint.rsp.refused." + std::to_string(kept.size())).good());

        size_t announced = 0;
        std::string held = fetchRestorePoint(controller, &announced);
        EXPECT_EQ(announced, held.size());
        if (start.keptAs) {
            /* the default restore point, on disk too, and then the controller's change */
            EXPECT_EQ(held, "version=1.1\nslot=0\n");
            EXPECT_TRUE(readFile(rsp()) == held) << "the file is not the default restore point";
            ASSERT_TRUE(request(controller, SET_GLOBAL_STREAM_TYPE, {1})) << "MDX";
            ASSERT_TRUE(awaitFileLine("ATDM_MDX_MODE=MDX_MODE\n")) << readFile(log());
        } else {
            EXPECT_EQ(ask(controller, GET_GLOBAL_STREAM_TYPE, {}, GLOBAL_STREAM_TYPE), (Bytes{1})) << "MDX after the restart";
            EXPECT_EQ(held, readFile(rsp()));
        }
        EXPECT_NE(readFile(rsp()).find("ATDM_MDX_MODE=MDX_MODE\n"), std::string::npos);
        for (const auto &[name, contents] : kept)
            EXPECT_TRUE(readFile(folder + name) == contents) << name << " changed after the card's store";
    }
}

/*
 * A restore point file of exactly `size` bytes, every line ended by LF, with
 * the stream settings `settings` after its version and slot and the
 * controller's own keys behind them.
 */
std::string restorePointOf(size_t size, const std::string &settings)
{
    std::string text = "version=1.1\nslot=0\n" + settings;
    for (int i = 0; size - text.size() > 60; i++)
        text += "CONTROLLER_KEY_" + std::to_string(i) + "=0123456789abcdef0123456789abcdef\n";
    return text + "LAST=" + std::string(size - text.size() - 6, 'v') + "\n";
}

/*
 * The card takes restore points of up to 65,535 bytes (the most
 * RESTORE_POINT_COMPLETED can announce), from its file or from the
 * controller, and keeps storing the settings the controller changes as long
 * as the restore point stays within that size, up to its last byte. A change
 * that would make it longer is refused with a line naming the key and both
 * sizes: the file and the restore point keep every value they held (the card
 * runs on them again after a restart), and the controller still gets the
 * restore point whole, announced at its length.
 */
TEST_F(StrataStoringCard, ARestorePointAtItsLimitTakesChangesThatKeepItThereAndRefusesLongerOnes)
{
    const std::string mdx = "ATDM_MDX_MODE=MDX_MODE\nATDM_ROUT_OUT_MODE=111111111\n";
    enum Change { ROUTER_OUTPUT_3_HYBRID, GLOBAL_HYBRID };
    struct Case {
        const char *name;
        size_t size;
        bool fromController; /* else from the file at start */
        Change change;
        bool stored;
    } cases[] = {
        /* input 3's router output mode: ATDM_ROUT_OUT_MODE keeps its length */
        {"65,534 bytes, a change of the same length", 65534, false, ROUTER_OUTPUT_3_HYBRID, true},
        {"65,535 bytes, a change of the same length", 65535, false, ROUTER_OUTPUT_3_HYBRID, true},
        {"65,535 bytes from the controller, a change of the same length", 65535, true, ROUTER_OUTPUT_3_HYBRID, true},
        /* the global mode: HYBRID_MODE is 3 bytes longer than MDX_MODE */
        {"65,532 bytes, a change that makes it 65,535", 65532, false, GLOBAL_HYBRID, true},
        {"65,533 bytes, a change that would make it 65,536", 65533, false, GLOBAL_HYBRID, false},
        {"65,535 bytes from the controller, a change that would make it 65,538", 65535, true, GLOBAL_HYBRID, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = restorePointOf(c.size, mdx);
        ASSERT_EQ(text.size(), c.size);
        std::ofstream(rsp(), std::ios::binary) << (c.fromController ? "version=1.1\nslot=0\n" : text);
        ASSERT_NO_FATAL_FAILURE(restart());
        std::string held;
        {
            ctrlpeer::CtrlPeer controller;
            ASSERT_NO_FATAL_FAILURE(connectAtStateZero(controller));
            if (c.fromController) {
                /* in chunks of 57 bytes, each acknowledged before the next, as a controller sends them */
                for (size_t offset = 0; offset < text.size(); offset += 57) {
                    Bytes data = {(uint8_t)(offset >> 8), (uint8_t)offset};
                    std::string chunk = text.substr(offset, 57);
                    data.insert(data.end(), chunk.begin(), chunk.end());
                    size_t from = controller.received().size();
                    ASSERT_TRUE(controller.sendMessage(RESTORE_POINT_DATA, data)) << controller.sendError();
                    ASSERT_TRUE(controller.waitOpcode(ACK, 60000, nullptr, from)) << "chunk at " << offset;
                }
                std::vector<ctrlpeer::Packet> got = completeRestorePoint(controller, text.size());
                ASSERT_FALSE(got.empty());
                ASSERT_EQ(got.back().opcode, ACK) << describeAll(got);
                ASSERT_TRUE(awaitFileLine("LAST=")) << readFile(log());
            }
            ASSERT_EQ(askFor(controller, GET_GLOBAL_STREAM_TYPE, {}, GLOBAL_STREAM_TYPE, {1}), (Bytes{1}))
                << readFile(log());
            if (c.change == ROUTER_OUTPUT_3_HYBRID) {
                ASSERT_TRUE(request(controller, SET_ROUTER_OUTPUT_STREAM_TYPE, {3, 0}));
                ASSERT_TRUE(awaitFileLine("\nATDM_ROUT_OUT_MODE=111011111\n")) << readFile(log());
            } else {
                ASSERT_TRUE(request(controller, SET_GLOBAL_STREAM_TYPE, {0}));
                /* the router output modes are stored after the global mode, whether or not it was */
                ASSERT_TRUE(awaitFileLine("\nATDM_ROUT_OUT_MODE=000000000\n")) << readFile(log());
            }
            held = readFile(rsp());
            size_t announced = 0;
            EXPECT_EQ(fetchRestorePoint(controller, &announced), held);
            EXPECT_EQ(announced, held.size());
        }
        const std::string refused = "\"ATDM_MDX_MODE\" not stored: with it the text would be " +
                                    std::to_string(c.size + 3) + " bytes, more than the 65535 it can hold";
        std::string logged = readFile(log());
        EXPECT_EQ(countIn(logged, "environment not terminated"), 0u);
        EXPECT_EQ(countIn(logged, refused), c.stored ? 0u : 1u) << logged;
        if (c.change == GLOBAL_HYBRID) {
            EXPECT_EQ(held.find("ATDM_MDX_MODE=MDX_MODE\n") != std::string::npos, !c.stored);
        }
        EXPECT_EQ(held.size(), c.change == GLOBAL_HYBRID && c.stored ? c.size + 3 : c.size);
        EXPECT_NE(held.find("\nLAST="), std::string::npos); /* the controller's keys are all there */
        EXPECT_EQ(countIn(held, "\nCONTROLLER_KEY_"), countIn(text, "\nCONTROLLER_KEY_"));

        ASSERT_NO_FATAL_FAILURE(restart());
        ctrlpeer::CtrlPeer controller;
        ASSERT_NO_FATAL_FAILURE(connectAtStateZero(controller));
        const uint8_t mode = c.change == GLOBAL_HYBRID && c.stored ? 0 : 1;
        EXPECT_EQ(ask(controller, GET_GLOBAL_STREAM_TYPE, {}, GLOBAL_STREAM_TYPE), (Bytes{mode})) << "after the restart";
        if (c.change == ROUTER_OUTPUT_3_HYBRID) {
            EXPECT_EQ(ask(controller, GET_ROUTER_OUTPUT_STREAM_TYPE, {3}, ROUTER_OUTPUT_STREAM_TYPE), (Bytes{3, 0}))
                << "after the restart";
        }
    }
}

/*
 * A restore point edited on another system ends its lines with CR LF (or some
 * of them, or ends on a CR): the CR is no part of the value before it. The
 * controller sends such a restore point, with a key and a value at their 30
 * characters beside the stream settings: the card applies every setting,
 * keeps the bytes as they came (the controller gets them back unchanged) and,
 * started again on that file, applies every setting again, without an error
 * line about any of them.
 */
TEST_F(StrataStoringCard, LinesEndedByCrLfKeepTheirValuesFromTheControllerAndAfterARestart)
{
    const std::string longest = std::string(30, 'K') + "=" + std::string(30, 'v');
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"CR LF", "version=1.1\r\nslot=0\r\nATDM_MDX_MODE=MDX_MODE\r\nATDM_ROUT_OUT_MODE=111101111\r\n" + longest +
                      "\r\n"},
        {"CR LF and LF", "version=1.1\nslot=0\r\nATDM_MDX_MODE=MDX_MODE\r\nATDM_ROUT_OUT_MODE=111101111\n" + longest +
                             "\r\n"},
        {"a CR at the end", "version=1.1\r\nslot=0\r\n" + longest +
                                "\r\nATDM_ROUT_OUT_MODE=111101111\r\nATDM_MDX_MODE=MDX_MODE\r"},
    };
    /* the lines of a setting the card did not take */
    const std::vector<std::string> notTaken = {"Error, unknown value", "We only accept 0 or 1", "it may have: refused"};
    auto expectSettings = [&](ctrlpeer::CtrlPeer &controller) {
        EXPECT_EQ(askFor(controller, GET_GLOBAL_STREAM_TYPE, {}, GLOBAL_STREAM_TYPE, {1}), (Bytes{1})) << "MDX";
        EXPECT_EQ(askFor(controller, GET_ROUTER_OUTPUT_STREAM_TYPE, {4}, ROUTER_OUTPUT_STREAM_TYPE, {4, 0}),
                  (Bytes{4, 0}));
        EXPECT_EQ(askFor(controller, GET_ROUTER_OUTPUT_STREAM_TYPE, {3}, ROUTER_OUTPUT_STREAM_TYPE, {3, 1}),
                  (Bytes{3, 1}));
        std::string logged = readFile(log());
        for (const std::string &line : notTaken)
            EXPECT_EQ(countIn(logged, line), 0u) << line;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(rsp(), std::ios::binary) << "version=1.1\nslot=0\n";
        ASSERT_NO_FATAL_FAILURE(restart());
        {
            ctrlpeer::CtrlPeer controller;
            ASSERT_NO_FATAL_FAILURE(connectAtStateZero(controller));
            std::vector<ctrlpeer::Packet> got;
            ASSERT_NO_FATAL_FAILURE(got = sendRestorePoint(controller, c.text, 50));
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().opcode, ACK) << describeAll(got);
            ASSERT_TRUE(firmwareTest::waitForLogIn(log(), "Wrote the Restore Point to file", 1, 60000))
                << readFile(log());
            expectSettings(controller);
            size_t announced = 0;
            std::string held = fetchRestorePoint(controller, &announced);
            EXPECT_EQ(announced, c.text.size());
            EXPECT_EQ(held, c.text);
        }
        EXPECT_EQ(readFile(rsp()), c.text);
        ASSERT_NO_FATAL_FAILURE(restart());
        ctrlpeer::CtrlPeer controller;
        ASSERT_NO_FATAL_FAILURE(connectAtStateZero(controller));
        expectSettings(controller);
    }
}

/*
 * A key the restore point holds twice, from an older tool or a controller
 * that appends: storing a key moves it to the end, so the last entry is the
 * newest and is the one the card runs on, from its file at start-up and from
 * a restore point the controller sends, whichever mode comes last.
 */
TEST_F(StrataStoringCard, AKeyHeldTwiceTakesItsLastEntryFromTheFileAndFromTheController)
{
    struct Case {
        const char *name;
        const char *first;
        const char *last;
        uint8_t mode; /* GLOBAL_STREAM_TYPE of the last entry: 0 hybrid, 1 MDX */
    } cases[] = {
        {"hybrid, then MDX", "HYBRID_MODE", "MDX_MODE", 1},
        {"MDX, then hybrid", "MDX_MODE", "HYBRID_MODE", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string twice = std::string("version=1.1\nslot=0\nATDM_MDX_MODE=") + c.first +
                                  "\nATDM_ROUT_OUT_EN=111111111\nATDM_MDX_MODE=" + c.last + "\n";
        {
            SCOPED_TRACE("the file");
            std::ofstream(rsp(), std::ios::binary) << twice;
            ASSERT_NO_FATAL_FAILURE(restart());
            ctrlpeer::CtrlPeer controller;
            ASSERT_NO_FATAL_FAILURE(connectAtStateZero(controller));
            EXPECT_EQ(askFor(controller, GET_GLOBAL_STREAM_TYPE, {}, GLOBAL_STREAM_TYPE, {c.mode}), (Bytes{c.mode}));
        }
        {
            SCOPED_TRACE("the controller");
            /* the card runs in the mode of the first entry before the controller's restore point comes */
            std::ofstream(rsp(), std::ios::binary) << "version=1.1\nslot=0\nATDM_MDX_MODE=" << c.first << "\n";
            ASSERT_NO_FATAL_FAILURE(restart());
            ctrlpeer::CtrlPeer controller;
            ASSERT_NO_FATAL_FAILURE(connectAtStateZero(controller));
            const uint8_t before = (uint8_t)(1 - c.mode);
            ASSERT_EQ(ask(controller, GET_GLOBAL_STREAM_TYPE, {}, GLOBAL_STREAM_TYPE), (Bytes{before}));
            std::vector<ctrlpeer::Packet> got;
            ASSERT_NO_FATAL_FAILURE(got = sendRestorePoint(controller, twice, 50));
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().opcode, ACK) << describeAll(got);
            EXPECT_EQ(askFor(controller, GET_GLOBAL_STREAM_TYPE, {}, GLOBAL_STREAM_TYPE, {c.mode}), (Bytes{c.mode}))
                << readFile(log());
            EXPECT_EQ(readFile(rsp()), twice);
        }
    }
}

/*
 * Over the network the card writes each packet once and awaits no
 * acknowledgement, while its controller acknowledges every packet once (and
 * may refuse one). A session in which the card sends many packets, its
 * restore point of 18 messages twice, one of them refused, logs no
 * acknowledgement as an old one left over and sends no packet twice.
 */
TEST_F(StrataStoringCard, AcknowledgementsOverTheNetworkAreNeverTakenForOldOnes)
{
    std::string file = "version=1.1\nslot=0\n";
    for (int i = 0; file.size() < 820; i++)
        file += "CONTROLLER_KEY_" + std::to_string(i) + "=0123456789abcdef\n";
    const size_t messages = (file.size() + 49) / 50 + 1; /* the data in 50-byte chunks, then the completion */
    ASSERT_EQ(messages, 18u);
    std::ofstream(rsp(), std::ios::binary) << file;
    ASSERT_NO_FATAL_FAILURE(restart());
    ctrlpeer::CtrlPeer controller;
    ASSERT_NO_FATAL_FAILURE(connectController(controller));
    for (int fetch = 0; fetch < 2; fetch++) {
        SCOPED_TRACE(fetch);
        if (fetch == 1)
            controller.nackNext(1, 6); /* the first packet of the second answer is refused */
        size_t from = controller.received().size();
        size_t announced = 0;
        EXPECT_EQ(fetchRestorePoint(controller, &announced), file);
        EXPECT_EQ(announced, file.size());
        std::vector<ctrlpeer::Packet> got = untilLinkTest(controller, from);
        size_t sent = 0;
        for (const ctrlpeer::Packet &p : got)
            sent += p.opcode == RESTORE_POINT_DATA || p.opcode == RESTORE_POINT_COMPLETED;
        EXPECT_EQ(sent, messages) << describeAll(got);
    }
    /* the card's answer to a last link test went out after every acknowledgement above had come */
    untilLinkTest(controller, controller.received().size());
    EXPECT_EQ(firmwareTest::logCount(log(), "old acks in the pipe"), 0u) << readFile(log());
}

} // namespace
