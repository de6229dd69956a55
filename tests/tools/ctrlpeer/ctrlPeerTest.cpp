/*
 * Tests ctrlpeer, which acts as the frame's controller on the card's serial link. First come its
 * packet helpers (building, splitting, parsing, joining and replaying panel draws), checked byte
 * for byte. Then a CtrlPeer on a pseudo-terminal whose other end the test drives as the card, and
 * last the ctrlpeer program over a loopback TCP connection. A packet is 0x02, destination, source,
 * a length byte (the two opcode bytes plus the data, with 0x40 as the more flag), the big-endian
 * opcode, the data and a one-byte sum. The link tests open the card side only after openPty
 * returned its path, and CardSide reassembles whole packets so each test can script the card's
 * answers in order.
 */
#include "ctrlPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The last byte is the low byte of the sum of every byte before it, start byte included: for the
// ack, 0x02 + 0x21 + 0x15 + 0x02 = 0x3A; with the more flag the length 0x04 becomes 0x44 and the
// sum 0x113 keeps 0x13.
TEST(CtrlPeerPackets, BuildsPacketsByteForByte)
{
    struct Case {
        const char *name;
        Bytes packet;
        Bytes expected;
    } cases[] = {
        {"ack", ctrlpeer::buildPacket(0x21, 0x15, 0x0000, {}), {0x02, 0x21, 0x15, 0x02, 0x00, 0x00, 0x3A}},
        {"link state 3", ctrlpeer::buildPacket(0x21, 0x15, 0x000C, {3}), {0x02, 0x21, 0x15, 0x03, 0x00, 0x0C, 0x03, 0x4A}},
        {"more flag", ctrlpeer::buildPacket(0x21, 0x15, 0x0016, {0x00, 0x81}, true),
         {0x02, 0x21, 0x15, 0x44, 0x00, 0x16, 0x00, 0x81, 0x13}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.packet, c.expected);
    }
}

// At most 57 data bytes fit one packet (length 0x3B = 57 + 2 opcode bytes) and every packet but
// the last carries the more flag. So 58 bytes give 0x7B (0x40 | 0x3B) and then 0x03 for the one
// byte left, while an empty message still gives one packet of length 0x02.
TEST(CtrlPeerPackets, SplitsAsTheLinkDoes)
{
    struct Case {
        size_t length;
        Bytes lengthBytes;
    } cases[] = {{0, {0x02}}, {57, {0x3B}}, {58, {0x7B, 0x03}}, {114, {0x7B, 0x3B}}, {115, {0x7B, 0x7B, 0x03}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        auto packets = ctrlpeer::splitMessage(0x21, 0x15, 0x0321, Bytes(c.length, 0x5A));
        ASSERT_EQ(packets.size(), c.lengthBytes.size());
        for (size_t i = 0; i < packets.size(); i++) {
            // Every packet repeats the message's opcode 0x0321 in bytes 4 and 5, high byte first.
            EXPECT_EQ(packets[i][3], c.lengthBytes[i]);
            EXPECT_EQ(packets[i][4], 0x03);
            EXPECT_EQ(packets[i][5], 0x21);
        }
    }
}

TEST(CtrlPeerPackets, SettingsDataByteForByte)
{
    // A memory block's data is its two-byte number, high byte first, followed by the text with no
    // terminator.
    EXPECT_EQ(ctrlpeer::memBlockData(0x0081, "ipaddr=1.2.3.4\n"),
              (Bytes{0x00, 0x81, 'i', 'p', 'a', 'd', 'd', 'r', '=', '1', '.', '2', '.', '3', '.', '4', '\n'}));
    // The port byte, the 17 characters of the address and then a terminating zero: 19 bytes.
    Bytes mac = ctrlpeer::macData(1, "00:11:22:33:44:55");
    ASSERT_EQ(mac.size(), 19u);
    EXPECT_EQ(mac[0], 1);
    EXPECT_EQ(mac[1], '0');
    EXPECT_EQ(mac[17], '5');
    EXPECT_EQ(mac[18], 0);
}

TEST(CtrlPeerPackets, JoinsMultiPacketMessagesAndReplaysThePanel)
{
    std::vector<ctrlpeer::Packet> packets;
    // 60 bytes split as 57 with the more flag plus 3.
    auto split = ctrlpeer::splitMessage(0x15, 0x21, 0x0015, Bytes(60, 'a'));
    ASSERT_EQ(split.size(), 2u);
    /* an acknowledgement between the two packets of the text */
    packets.push_back(ctrlpeer::parsePacket(split[0]));
    packets.push_back(ctrlpeer::parsePacket(ctrlpeer::buildPacket(0x15, 0x21, 0x0000, {})));
    packets.push_back(ctrlpeer::parsePacket(split[1]));
    packets.push_back(ctrlpeer::parsePacket(ctrlpeer::buildPacket(0x15, 0x21, 0x0015, {'b'})));
    // The acknowledgement between the two halves does not break the reassembly, and the joined
    // text comes first in the result, ahead of that acknowledgement; the final 'b' packet is a
    // message of its own.
    auto messages = ctrlpeer::joinMessages(packets);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].opcode, 0x0015);
    EXPECT_EQ(messages[0].data, Bytes(60, 'a'));
    EXPECT_EQ(messages[1].opcode, 0x0000);
    EXPECT_EQ(messages[2].data, Bytes{'b'});

    // A line draw (opcode 0x0021) carries 18 bytes: the attribute, 16 characters and a trailing
    // zero. The lambda copies exactly 16, so each text literal must have at least that many
    // characters.
    auto lineOf = [](uint8_t attribute, const char *text) {
        Bytes data(18, 0);
        data[0] = attribute;
        for (int i = 0; i < 16; i++)
            data[(size_t)i + 1] = (uint8_t)text[i];
        return ctrlpeer::parsePacket(ctrlpeer::buildPacket(0x15, 0x21, 0x0021, data));
    };
    // The expectations show attribute 0x00 filling line1 and 0x40 filling line2, and that the
    // lines drawn after the 0x0020 packet are the ones the replay leaves on the panel.
    std::vector<ctrlpeer::Packet> draws = {lineOf(0x00, "old title       "), lineOf(0x40, "old item        "),
                                           ctrlpeer::parsePacket(ctrlpeer::buildPacket(0x15, 0x21, 0x0020, {})),
                                           lineOf(0x00, "QMR-1300-D      "), lineOf(0x40, "FW 4.2          ")};
    ctrlpeer::Panel panel = ctrlpeer::panelOf(draws);
    EXPECT_EQ(panel.line1, "QMR-1300-D      ");
    EXPECT_EQ(panel.line2, "FW 4.2          ");
}

TEST(CtrlPeerPackets, ParsesAndChecksTheSum)
{
    // Sum check: 0x02 + 0x15 + 0x21 + 0x05 + 0x00 + 0x11 + 0xFF + 0x55 + 0xAA = 0x24C, whose low
    // byte 0x4C matches; destination is read before source.
    auto good = ctrlpeer::parsePacket({0x02, 0x15, 0x21, 0x05, 0x00, 0x11, 0xFF, 0x55, 0xAA, 0x4C});
    EXPECT_TRUE(good.checksumOk);
    EXPECT_EQ(good.opcode, 0x0011);
    EXPECT_EQ(good.source, 0x21);
    EXPECT_EQ(good.destination, 0x15);
    EXPECT_EQ(good.data, (Bytes{0xFF, 0x55, 0xAA}));
    // The same bytes with the sum off by one, so only checksumOk changes.
    auto bad = ctrlpeer::parsePacket({0x02, 0x15, 0x21, 0x05, 0x00, 0x11, 0xFF, 0x55, 0xAA, 0x4D});
    EXPECT_FALSE(bad.checksumOk);
}

/* The card's side of the pseudo-terminal. */
int openCardSide(const std::string &path)
{
    // Raw mode keeps the terminal from echoing or translating bytes such as 0x02, which would
    // corrupt packets. If tcgetattr fails the descriptor is returned as opened, and -1 is passed
    // through when open fails.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    struct termios raw;
    if (fd >= 0 && tcgetattr(fd, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
    }
    return fd;
}

// Collects at least want bytes unless a wait of timeoutMs passes with nothing to read, or the end
// is reached. The timeout restarts at each wait, and a read may bring more than want since it
// takes up to 64 bytes at once.
Bytes readFor(int fd, size_t want, int timeoutMs)
{
    Bytes got;
    while (got.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            break;
        uint8_t buffer[64];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

TEST(CtrlPeerLink, AcknowledgesRecordsAndAnswersFrameTypeOverAPty)
{
    ctrlpeer::CtrlPeer peer;
    std::string path = peer.openPty();
    ASSERT_FALSE(path.empty());
    int card = openCardSide(path);
    ASSERT_GE(card, 0);
    /* a break arrives as a zero byte before DEV_ID: the peer resynchronises on 0x02 */
    Bytes request = {0x00};
    Bytes frameType = ctrlpeer::buildPacket(0x15, 0x21, 0x101D, {});
    request.insert(request.end(), frameType.begin(), frameType.end());
    ASSERT_EQ(write(card, request.data(), request.size()), (ssize_t)request.size());
    // 15 bytes: the 7-byte acknowledgement of the query, then the 8-byte answer 0x101E with frame
    // type 2.
    Bytes answer = readFor(card, 15, 2000);
    EXPECT_EQ(answer, (Bytes{0x02, 0x21, 0x15, 0x02, 0x00, 0x00, 0x3A, 0x02, 0x21, 0x15, 0x03, 0x10, 0x1E, 0x02, 0x6B}));
    ctrlpeer::Packet recorded;
    // The peer also keeps what it received, so the raw query can be fetched by opcode after the
    // exchange.
    ASSERT_TRUE(peer.waitOpcode(0x101D, 1000, &recorded));
    EXPECT_EQ(recorded.raw, frameType);
    close(card);
}

TEST(CtrlPeerLink, NacksOnRequest)
{
    ctrlpeer::CtrlPeer::Options options;
    // With queries left unanswered, the only bytes the card gets back are the replies to its two
    // packets.
    options.answerQueries = false;
    ctrlpeer::CtrlPeer peer(options);
    int card = openCardSide(peer.openPty());
    ASSERT_GE(card, 0);
    peer.nackNext(1, 1);
    Bytes packet = ctrlpeer::buildPacket(0x15, 0x21, 0x0321, {});
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(write(card, packet.data(), packet.size()), (ssize_t)packet.size());
    Bytes answer = readFor(card, 15, 2000);
    // The first packet is refused with a NACK (opcode 0x0001, code 1) and the second gets a plain
    // acknowledgement.
    EXPECT_EQ(answer, (Bytes{0x02, 0x21, 0x15, 0x03, 0x00, 0x01, 0x01, 0x3D, 0x02, 0x21, 0x15, 0x02, 0x00, 0x00, 0x3A}));
    close(card);
}

/* The card's side of a pseudo-terminal, reading whole packets. */
class CardSide {
public:
    // Opens the card side in raw mode; fd is -1 when that failed, which each test checks before
    // using it.
    explicit CardSide(const std::string &path) : fd(openCardSide(path)) {}
    ~CardSide()
    {
        if (fd >= 0)
            close(fd);
    }
    /* The next packet within timeoutMs (empty when none came). */
    Bytes next(int timeoutMs)
    {
        for (;;) {
            // A packet is the length field's low six bits plus 5 bytes (start, destination,
            // source, length and sum), e.g. 7 for an acknowledgement. The size check before
            // reading pending[3] keeps the index in range, and bytes past the packet stay pending
            // for the next call.
            if (pending.size() >= 4 && pending.size() >= (size_t)(pending[3] & 0x3F) + 5) {
                size_t total = (size_t)(pending[3] & 0x3F) + 5;
                Bytes packet(pending.begin(), pending.begin() + (long)total);
                pending.erase(pending.begin(), pending.begin() + (long)total);
                return packet;
            }
            // Waits for at least one more byte; an empty result means the timeout passed, so a
            // timeoutMs of 0 takes only what is already there.
            Bytes got = readFor(fd, 1, timeoutMs);
            if (got.empty())
                return {};
            pending.insert(pending.end(), got.begin(), got.end());
        }
    }
    // On a short write the ASSERT fails the test and returns from send.
    void send(const Bytes &packet) { ASSERT_EQ(write(fd, packet.data(), packet.size()), (ssize_t)packet.size()); }
    int fd;
    // Bytes read but not yet returned as a packet; next does not resynchronise on 0x02, so it
    // needs the peer's output to start at a packet boundary.
    Bytes pending;
};

/*
 * The peer sends a multi-packet message as a controller does: the next packet
 * only once the card has acknowledged the one before; a NACK or a missing
 * acknowledgement ends the message there, and the peer says which packet.
 */
TEST(CtrlPeerLink, SendsEachPacketOfAMessageOnlyOnceTheCardAcknowledgedTheOneBefore)
{
    enum Answer { ACK, NACK_11, NOTHING };
    struct Case {
        const char *name;
        std::vector<Answer> answers; /* to the packets with the more flag, in order */
        size_t written;              /* packets that reach the card */
        const char *error;           /* "" when the message went whole */
    } cases[] = {
        {"all acknowledged", {ACK, ACK}, 3, ""},
        {"first not acknowledged", {NOTHING}, 1, "packet 1 of 3 (opcode 0x0016): not acknowledged within 300 ms"},
        {"middle not acknowledged", {ACK, NOTHING}, 2, "packet 2 of 3 (opcode 0x0016): not acknowledged within 300 ms"},
        {"middle refused", {ACK, NACK_11}, 2, "packet 2 of 3 (opcode 0x0016): refused with NACK 11"},
    };
    // 150 bytes give three packets of 57, 57 and 36 bytes; only the first two carry the more flag,
    // so only they wait for the card's acknowledgement.
    const Bytes text(150, 'm');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ctrlpeer::CtrlPeer::Options options;
        options.ackWaitMs = 300;
        ctrlpeer::CtrlPeer peer(options);
        CardSide card(peer.openPty());
        ASSERT_GE(card.fd, 0);
        std::vector<Bytes> seen;
        std::thread cardThread([&] {
            for (size_t i = 0; i < 3; i++) {
                Bytes packet = card.next(2000);
                if (packet.empty())
                    return;
                seen.push_back(packet);
                // Answers past the listed ones count as NOTHING, so the thread stops after the
                // last packet without acknowledging it.
                Answer answer = i < c.answers.size() ? c.answers[i] : NOTHING;
                if (answer == NACK_11)
                    card.send(ctrlpeer::buildPacket(0x15, 0x21, 0x0001, {11}));
                if (answer != ACK)
                    return;
                card.send(ctrlpeer::buildPacket(0x15, 0x21, 0x0000, {}));
            }
        });
        // Blocks until the message went whole or the peer gave up, after ackWaitMs with no answer
        // or at a NACK.
        bool whole = peer.sendMessage(0x0016, text);
        cardThread.join();
        /* what the peer wrote before it gave up is there to read by now */
        Bytes more = card.next(0);
        if (!more.empty())
            seen.push_back(more);
        EXPECT_EQ(whole, std::string(c.error).empty());
        EXPECT_EQ(peer.sendError(), c.error);
        // Whatever reached the card must be a prefix of the split message, packet by packet.
        auto expected = ctrlpeer::splitMessage(0x21, 0x15, 0x0016, text);
        ASSERT_EQ(seen.size(), c.written);
        for (size_t i = 0; i < seen.size(); i++)
            EXPECT_EQ(seen[i], expected[i]);
    }
}

/*
 * The card asks the controller something while the controller waits for the
 * acknowledgement of a packet: the controller acknowledges the query at once
 * but answers it only after the message's last packet (an answer between its
 * packets would end the card's reassembly of it). Packets the caller marks as
 * not to be acknowledged go without the wait.
 */
TEST(CtrlPeerLink, AnswersAQueryOnlyAfterTheMessageBeingSent)
{
    ctrlpeer::CtrlPeer::Options options;
    options.ackWaitMs = 2000;
    ctrlpeer::CtrlPeer peer(options);
    CardSide card(peer.openPty());
    ASSERT_GE(card.fd, 0);
    // Both first and stray carry the more flag, so without the mark on stray the peer would wait
    // for an acknowledgement the card thread never sends.
    const Bytes first = ctrlpeer::buildPacket(0x21, 0x15, 0x0016, Bytes(57, 'a'), true);
    const Bytes stray = ctrlpeer::buildPacket(0x21, 0x15, 0x0121, Bytes(57, 's'), true);
    const Bytes last = ctrlpeer::buildPacket(0x21, 0x15, 0x0016, Bytes(3, 'z'));
    std::vector<Bytes> seen;
    std::thread cardThread([&] {
        Bytes packet = card.next(2000);
        seen.push_back(packet);
        card.send(ctrlpeer::buildPacket(0x15, 0x21, 0x101D, {}));
        /* the query's acknowledgement comes at once; the frame type must not come yet */
        seen.push_back(card.next(2000));
        card.send(ctrlpeer::buildPacket(0x15, 0x21, 0x0000, {}));
        for (int i = 0; i < 3; i++)
            seen.push_back(card.next(2000));
    });
    // The {1} marks the packet at index 1, stray, as one the peer sends without waiting for an
    // acknowledgement.
    EXPECT_TRUE(peer.sendPackets({first, stray, last}, {1})) << peer.sendError();
    cardThread.join();
    // Order the card sees: first, the peer's acknowledgement of the query, stray, last, and only
    // then the answer to the query.
    const std::vector<Bytes> expected = {first, ctrlpeer::buildPacket(0x21, 0x15, 0x0000, {}), stray, last,
                                         ctrlpeer::buildPacket(0x21, 0x15, 0x101E, {2})};
    EXPECT_EQ(seen, expected);
}

/*
 * The ctrlpeer program, run against a card that takes every byte and
 * acknowledges nothing: a one-packet message needs no acknowledgement and the
 * run succeeds; a message of three packets stops at its first, is named on
 * stderr, and the run ends with status 1.
 */
TEST(CtrlPeerProgram, NamesAMessageTheCardDidNotAcknowledgeAndFails)
{
    struct Case {
        const char *send;
        int status;
        const char *error; /* stderr's whole text */
    } cases[] = {
        {"0016:6d6d6d", 0, ""},
        {"0016:" /* 150 bytes: three packets */, 1,
         "ctrlpeer: message 0x0016 not delivered: packet 1 of 3 (opcode 0x0016): not acknowledged within 5000 ms\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.send);
        std::string send = c.send;
        // 300 hex digits encode 150 bytes of 0x66, which split into three packets.
        if (send == "0016:")
            send += std::string(300, '6');
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        // Port 0 lets the kernel pick a free port, which getsockname then reads back for the
        // child's --connect argument.
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listener, (sockaddr *)&address, sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, (sockaddr *)&address, &length), 0);
        int errors[2];
        ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
        const std::string program = std::string(KVR_BINARY_DIR) + "/bin/ctrlpeer";
        const std::string port = std::to_string(ntohs(address.sin_port));
        pid_t child = fork();
        if (child == 0) {
            // The child's stderr goes into the pipe and its stdout is discarded, so the pipe
            // carries only the error text.
            dup2(errors[1], 2);
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            execl(program.c_str(), program.c_str(), "--connect", port.c_str(), "--send", send.c_str(), "--seconds",
                  "1", (char *)nullptr);
            // Status 127 marks an exec that failed.
            _exit(127);
        }
        // Closing the parent's write end lets the read return 0 once the child has exited, which
        // ends the loop below.
        close(errors[1]);
        int card = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(card, 0);
        /* the card reads whatever comes until the program ends, and answers nothing */
        std::string error;
        bool cardOpen = card >= 0;
        for (bool open = true; open;) {
            // Once the card socket is closed its slot gets fd -1, which poll ignores.
            pollfd fds[2] = {{errors[0], POLLIN, 0}, {cardOpen ? card : -1, POLLIN, 0}};
            if (poll(fds, 2, 20000) <= 0)
                break;
            char buffer[4096];
            if (fds[1].revents && read(card, buffer, sizeof buffer) <= 0)
                cardOpen = false;
            if (fds[0].revents) {
                ssize_t n = read(errors[0], buffer, sizeof buffer);
                if (n > 0)
                    error.append(buffer, (size_t)n);
                // The loop ends at the pipe's end or a read error, or when poll sees nothing for
                // 20 seconds.
                open = n > 0;
            }
        }
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(error, c.error);
        close(errors[0]);
        close(card);
        close(listener);
    }
}

} // namespace
