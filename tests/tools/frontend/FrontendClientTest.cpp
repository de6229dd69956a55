/*
 * Tests FrontendClient against a FakeAgent over loopback TCP: the handshake, the exact bytes of
 * each request frame, reading replies up to their end marker, handing a sized part of a reply to a
 * ReplySink, and what each kind of failure does to the connection. Most tests use a fixture whose
 * client is already connected and handshaken. The fake agent records every byte it receives and
 * reports what it did as event strings the tests wait for. Many cases finish with a command 44
 * whose exact body is checked, which shows that no byte of the earlier reply was left unread or
 * read too far.
 */
#include "FakeAgent.h"
#include "../../support/LoopbackSocket.h"
#include "FrontendClient.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The exact bytes the client sends during a successful handshake; the fixture strips them from the
// agent's record so that later checks see only request frames.
const Bytes HELLO_AND_CONFIRM = {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00, 0xCA, 0xFE, 0xD0, 0x0D};

// Joins byte vectors in the order given, so a reply body can be written as its fields, with an
// empty list adding nothing.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// SetUp connects, handshakes and then waits for the agent's "connected" event, so every test
// starts with the agent ready to serve. The agent is declared before the client, so the client is
// destroyed first.
class FrontendClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A zero port would mean the fake agent has no listening socket.
        ASSERT_NE(agent.port(), 0);
        // connect and handshake report success with an empty string and failure with a message.
        ASSERT_EQ(client.connect("127.0.0.1", agent.port()), "");
        ASSERT_EQ(client.handshake(), "");
        ASSERT_TRUE(agent.waitForEvent("connected"));
    }

    // What the client sent after the handshake on the first connection.
    Bytes sentAfterHandshake()
    {
        // The agent keeps the bytes of each connection separately; index 0 is the fixture client's
        // connection.
        Bytes all = agent.received().at(0);
        return Bytes(all.begin() + HELLO_AND_CONFIRM.size(), all.end());
    }

    FakeAgent agent;
    FrontendClient client{5000};
};

// The version string comes from the agent's answer to the handshake. After close, the "closed"
// event guarantees the agent has recorded everything that was sent.
TEST_F(FrontendClientTest, HandshakeSaysHelloAndConfirmsTheMagic)
{
    EXPECT_EQ(client.agentVersion(), "36");
    client.close();
    ASSERT_TRUE(agent.waitForEvent("closed"));
    EXPECT_EQ(agent.received().at(0), HELLO_AND_CONFIRM);
}

// A handshake the agent refuses must disconnect the client and must not stop the fake agent from
// serving the next connection.
TEST(FrontendClientHandshake, RefusedHelloFailsAndTheNextClientIsServed)
{
    FakeAgent agent;
    FrontendClient stranger(5000);
    ASSERT_EQ(stranger.connect("127.0.0.1", agent.port()), "");
    // The explicit arguments replace the ones a default handshake uses; the agent's event repeats
    // them, which shows they went out on the wire.
    EXPECT_NE(stranger.handshake(31, 1), "");
    EXPECT_FALSE(stranger.connected());
    EXPECT_TRUE(agent.waitForEvent("refused hello 31 1"));

    FrontendClient next(5000);
    ASSERT_EQ(next.connect("127.0.0.1", agent.port()), "");
    EXPECT_EQ(next.handshake(), "");
    EXPECT_TRUE(agent.waitForEvent("connected"));
}

// A plain TCP server that answers with an HTTP status line stands in for a peer that is no agent;
// the client must reject its answer and disconnect.
TEST(FrontendClientHandshake, PeerThatIsNoAgentIsAnError)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port is left at zero by the value-initialisation, so bind picks a free port, and
    // getsockname then reads it back for connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    std::thread peer([listener] {
        int fd = accept(listener, nullptr, nullptr);
        const char answer[] = "HTTP/1.0 400\r\n\r\n";
        // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test
        // process.
        send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
        close(fd);
    });
    FrontendClient client(5000);
    ASSERT_EQ(client.connect("127.0.0.1", ntohs(addr.sin_port)), "");
    std::string error = client.handshake();
    // The peer is joined before the listener is closed because the thread still uses it in accept.
    peer.join();
    close(listener);
    EXPECT_NE(error.find("instead of the magic"), std::string::npos) << error;
    EXPECT_FALSE(client.connected());
}

// Checks encodeRequest byte for byte, then sends each request and confirms that the agent received
// exactly those frames, in order, after the handshake.
TEST_F(FrontendClientTest, RequestFramingOnTheWire)
{
    struct Case {
        const char *name;
        uint32_t command;
        uint32_t requestId;
        Bytes payload;
        Bytes wire;
    };
    // A frame is command and id, then the payload size three times, a CRC-32 and the payload, all
    // big-endian. An empty payload gives zero sizes and a zero CRC. Commands 2 and 76 send only
    // the eight header bytes.
    const Case cases[] = {
        {"payload of two bytes", 44, 7, {0xAA, 0xBB},
         {0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x07,                         // command, id
          0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, // size x3
          0x49, 0x82, 0x2C, 0x98,                                                 // CRC-32
          0xAA, 0xBB}},
        {"empty payload", 60, 0x01020304, {},
         {0x00, 0x00, 0x00, 0x3C, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"command 2 has no size or CRC", 2, 3, {}, {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03}},
        {"command 76 has no size or CRC", 76, 4, {}, {0x00, 0x00, 0x00, 0x4C, 0x00, 0x00, 0x00, 0x04}},
    };
    Bytes expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.command = c.command;
        r.requestId = c.requestId;
        r.payload = c.payload;
        // encodeRequest is static, so the expected bytes are checked without the connection.
        EXPECT_EQ(FrontendClient::encodeRequest(r), c.wire);
        Reply reply;
        // The reply echoes the request's command and id, so a mismatch would show that replies and
        // requests are out of step.
        ASSERT_EQ(client.request(r, &reply), FrontendClient::OK) << client.lastError();
        EXPECT_EQ(reply.header.command, c.command);
        EXPECT_EQ(reply.header.requestId, c.requestId);
        expected.insert(expected.end(), c.wire.begin(), c.wire.end());
    }
    // A Request left at its defaults has command 0. Sent with a null reply pointer, it goes out as
    // an eight-byte header like commands 2 and 76.
    Request close;
    close.requestId = 5;
    ASSERT_EQ(client.request(close, nullptr), FrontendClient::OK);
    // Waiting for the agent to handle command 0 ensures its record holds all the bytes before they
    // are compared.
    ASSERT_TRUE(agent.waitForEvent("command 0"));
    expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 5});
    EXPECT_EQ(sentAfterHandshake(), expected);
}

TEST_F(FrontendClientTest, ReplyIsReadUpToTheEndMarker)
{
    // The body holds the first half of the end marker: that must not end the reply.
    Bytes body = {0x00, 0x00, 0x00, 0x01, 0xBC, 0xC0, 0x89, 0x30, 0x77, 0x71, 0x17, 0x12};
    agent.setReplyBody(44, body);
    Reply reply;
    // call builds the Request from a command and a payload. The reply header also carries the
    // agent's VM start time and current time.
    ASSERT_EQ(client.call(44, {}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(reply.header.vmStartTime, FakeAgent::VM_START);
    EXPECT_EQ(reply.header.agentTime, FakeAgent::NOW);
    EXPECT_EQ(reply.header.command, 44u);
    EXPECT_EQ(reply.body, body);

    // an unknown command: header and end marker only
    ASSERT_EQ(client.call(99, {1, 2, 3}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(reply.body.empty());
}

// Keeps what the reply's sized part brought, or fails after `failAfter` bytes.
class RecordingSink : public ReplySink {
public:
    // Records the size announced for the sized part and counts calls, so tests can check that
    // begin and end are paired.
    std::string begin(uint64_t size) override
    {
        announced = size;
        begun++;
        return std::string();
    }
    // Each write is all or nothing: once the running total would pass failAfter the whole chunk is
    // refused, so with failAfter 2 a four-byte chunk stores nothing.
    std::string write(const uint8_t *data, size_t length) override
    {
        if (bytes.size() + length > failAfter)
            return "disk full";
        bytes.insert(bytes.end(), data, data + length);
        return std::string();
    }
    std::string end() override
    {
        ended++;
        return std::string();
    }

    uint64_t announced = 0;
    int begun = 0, ended = 0;
    // SIZE_MAX as the default means writes are never refused.
    size_t failAfter = SIZE_MAX;
    Bytes bytes;
};

// A body that begins with U4 1 and a JLong size gives that many bytes to the
// sink whatever they hold, the end marker's too; the rest of the body is
// kept. Other bodies are read whole and the sink gets nothing.
TEST_F(FrontendClientTest, TheSizedPartOfAReplyGoesToTheSink)
{
    // The reply's end marker, which the streamed data in the first two cases contains in whole or
    // in part.
    const Bytes marker = {0xBC, 0xC0, 0x89, 0x30, 0x77, 0x71, 0x17, 0xFA};
    struct Case {
        const char *name;
        Bytes body;
        Bytes kept;
        Bytes streamed;
        int begun;
    };
    // kept is the body with the streamed bytes removed. Size 11 in the first case covers the 3
    // data bytes plus the 8 marker bytes; the bytes after them are kept. A body starting with U4 2
    // or U4 0, or an empty body, never reaches the sink.
    const Case cases[] = {
        {"data holding the end marker", concat({{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 11}, {1, 2, 3}, marker, {0x12, 0x34, 0x56, 0x78}, {0}}),
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 11, 0x12, 0x34, 0x56, 0x78, 0}, concat({{1, 2, 3}, marker}), 1},
        {"data that ends where the reply ends", concat({{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, {0xBC, 0xC0}}),
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, {0xBC, 0xC0}, 1},
        {"no data", {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 1},
        {"a path instead", {0, 0, 0, 2, 0, 2, '/', 'x'}, {0, 0, 0, 2, 0, 2, '/', 'x'}, {}, 0},
        {"a failure", {0, 0, 0, 0}, {0, 0, 0, 0}, {}, 0},
        {"an empty reply", {}, {}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        agent.setReplyBody(7, c.body);
        RecordingSink sink;
        Reply reply;
        ASSERT_EQ(client.call(7, {1}, &reply, &sink), FrontendClient::OK) << client.lastError();
        EXPECT_EQ(reply.body, c.kept);
        // reply.streamed counts the bytes handed to the sink, not the bytes kept in the body.
        EXPECT_EQ(reply.streamed, c.streamed.size());
        EXPECT_EQ(sink.bytes, c.streamed);
        EXPECT_EQ(sink.begun, c.begun);
        // end must be called exactly when begin was, including for data of length zero.
        EXPECT_EQ(sink.ended, c.begun);
        // Nothing of this reply is left for the next one.
        agent.setReplyBody(44, {0x77});
        ASSERT_EQ(client.call(44, {}, &reply), FrontendClient::OK) << client.lastError();
        EXPECT_EQ(reply.body, Bytes{0x77});
    }
}

// A sink that cannot take the data fails the request, but the reply is read
// to its end: the connection stays in step for the next request. A
// connection that ends inside the data says how far it got.
TEST_F(FrontendClientTest, ASinkThatFailsOrAConnectionThatEndsInsideTheDataSaysSo)
{
    // Announces 4 bytes of sized data, the bytes 1 to 4, and a trailing byte 9 that must still be
    // kept after the sink fails.
    agent.setReplyBody(7, concat({{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4}, {1, 2, 3, 4}, {9}}));
    RecordingSink full;
    full.failAfter = 2;
    Reply reply;
    EXPECT_EQ(client.call(7, {1}, &reply, &full), FrontendClient::SINK_ERROR);
    EXPECT_EQ(client.lastError(), "disk full");
    // The 4 data bytes are read and dropped even though the sink refused them, so the body holds
    // the 12 header bytes and the trailing 9.
    EXPECT_EQ(reply.body, (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 9}));
    // A sink failure is local to this request; the next call on the same connection must still
    // succeed.
    EXPECT_TRUE(client.connected());
    agent.setReplyBody(44, {0x77});
    ASSERT_EQ(client.call(44, {}, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_EQ(reply.body, Bytes{0x77});

    FakeAgent ending;
    // The reply announces 4096 bytes of data but sends only two 1024-byte repeats before the agent
    // closes, which is where the 2048 in the expected message comes from.
    ending.setRepeatedReplyBody(7, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0}, Bytes(1024, 0xAB), 2, {});
    ending.setCutShort(7);
    FrontendClient cut(5000);
    ASSERT_EQ(cut.connect("127.0.0.1", ending.port()), "");
    ASSERT_EQ(cut.handshake(), "");
    RecordingSink sink;
    EXPECT_EQ(cut.call(7, {1}, &reply, &sink), FrontendClient::IO_ERROR);
    EXPECT_EQ(cut.lastError(), "connection closed by the agent after 2048 of the 4096 bytes of data the reply announced");
    // Ending inside the data is an I/O failure and leaves the client disconnected.
    EXPECT_FALSE(cut.connected());
}

TEST_F(FrontendClientTest, CommandTwoTellsTheIdWidth)
{
    Reply reply;
    ASSERT_EQ(client.call(2, {}, &reply), FrontendClient::OK) << client.lastError();
    // The first U4 of command 2's reply is 8, which the client keeps as idWidth for reading ids in
    // later replies.
    EXPECT_EQ(reply.body, (Bytes{0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(client.idWidth(), 8u);
    // and the stream stays in step
    ASSERT_EQ(client.call(44, {}, &reply), FrontendClient::OK) << client.lastError();
}

// Each load-info body is sent back verbatim for command 76. The following command 44 proves the
// client consumed exactly its length, whatever the shape. Every case gets its own agent and
// client.
TEST(FrontendClientLoadInfo, EveryShapeIsConsumedExactly)
{
    const Bytes id8 = {0x10, 0x20, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char *name;
        Bytes body;
    };
    const Case cases[] = {
        {"no more to tell", {0x00, 0x02, '1', '7', 0x00}},
        {"classes, no settings",
         concat({{0x00, 0x02, '1', '7', 0x01, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2A},
                 {0x01, 0x00, 0x01, 'A', 0x01, 0x00, 0x02, 'B', 'c', 0x00},
                 {0x00}})},
        {"settings, ignored methods, filtered calls",
         concat({{0x00, 0x02, '1', '7', 0x01, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2A},
                 {0x01, 0x00, 0x01, 'A', 0x00},
                 {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 'a', '.', 'b'},
                 {0x01, 0x00, 0x01, 'C', 0x00, 0x01, 'm', 0x00, 0x03, '(', ')', 'V', 0x00},
                 {0x01, 0x00, 0x01, 'm', 0x00, 0x03, '(', ')', 'V'},
                 id8,
                 {0x01},
                 id8,
                 {0x00, 0x00},
                 {0x00, 0x00, 0x00, 0x01},
                 id8,
                 {0x00, 0x01, 'C'}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent;
        agent.setLoadInfo(c.body);
        agent.setReplyBody(44, {0x77});
        FrontendClient client(5000);
        ASSERT_EQ(client.connect("127.0.0.1", agent.port()), "");
        ASSERT_EQ(client.handshake(), "");
        Reply reply;
        ASSERT_EQ(client.call(76, {}, &reply), FrontendClient::OK) << client.lastError();
        EXPECT_EQ(reply.body, c.body);
        // a byte too many or too few would show in the next reply
        ASSERT_EQ(client.call(44, {}, &reply), FrontendClient::OK) << client.lastError();
        EXPECT_EQ(reply.body, Bytes{0x77});
    }
}

// A frame with inconsistent sizes or a wrong CRC is refused with its own status; the client then
// sends 1000 zero bytes and a 1 so the agent can find the start of the next frame.
TEST_F(FrontendClientTest, BrokenRequestsAreRefusedAndTheStreamResynchronised)
{
    struct Case {
        const char *name;
        bool badSizes;
        FrontendClient::Status status;
        const char *event;
        size_t frameBytes; // what the agent reads of the frame before its recovery
    };
    const Case cases[] = {
        {"three different sizes", true, FrontendClient::REFUSED_SIZE, "broken sizes 1 2 3", 20},
        {"bad CRC", false, FrontendClient::REFUSED_CRC, "broken crc", 26},
    };
    // The resynchronisation bytes the client is expected to send straight after the broken frame.
    Bytes resync(1000, 0);
    resync.push_back(1);
    size_t offset = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.command = 44;
        r.requestId = 9;
        r.payload = {0xAA, 0xBB};
        if (c.badSizes) {
            r.overrideSizes = true;
            r.sizes[0] = 1;
            r.sizes[1] = 2;
            r.sizes[2] = 3;
        } else {
            r.overrideCrc = true;
            // One more than the CRC the frame would have for this command, id and payload, as the
            // first framing case shows.
            r.crc = 0x49822C99;
        }
        Reply reply;
        EXPECT_EQ(client.request(r, &reply), c.status);
        ASSERT_TRUE(agent.waitForEvent(c.event));
        ASSERT_TRUE(agent.waitForEvent("recovered after 1000 zeros"));
        // the next request is served
        ASSERT_EQ(client.call(44, {}, &reply), FrontendClient::OK) << client.lastError();

        Bytes sent = sentAfterHandshake();
        Bytes frame = FrontendClient::encodeRequest(r);
        // Guards the slicing below against running past the end of what was sent.
        ASSERT_GE(sent.size(), offset + c.frameBytes + resync.size());
        // The sizes case reads 20 bytes: 8 header bytes and 12 size bytes. The CRC case reads all
        // 26 bytes of the frame, since the CRC can only be checked after the payload.
        EXPECT_EQ(Bytes(sent.begin() + offset, sent.begin() + offset + c.frameBytes),
                  Bytes(frame.begin(), frame.begin() + c.frameBytes));
        EXPECT_EQ(Bytes(sent.begin() + offset + c.frameBytes, sent.begin() + offset + c.frameBytes + resync.size()),
                  resync);
        // The next case's frame starts after everything sent so far, including this case's frame,
        // the resync bytes and the command 44 call.
        offset = sent.size();
    }
}

// When two of the three sizes agree, the agent uses their value, here 2, and runs the command
// despite the odd one.
TEST_F(FrontendClientTest, TwoEqualSizesOutOfThreeAreEnough)
{
    Request r;
    r.command = 44;
    r.requestId = 1;
    r.payload = {0xAA, 0xBB};
    r.overrideSizes = true;
    r.sizes[0] = 2;
    r.sizes[1] = 9;
    r.sizes[2] = 2;
    Reply reply;
    EXPECT_EQ(client.request(r, &reply), FrontendClient::OK) << client.lastError();
    EXPECT_TRUE(agent.waitForEvent("executed 44 size 2"));
}

TEST_F(FrontendClientTest, SilentAgentTimesOut)
{
    // The fixture's client still holds the fake agent, so this second connection's handshake gets
    // no answer. The timeout must end it well within three seconds.
    FrontendClient impatient(200);
    ASSERT_EQ(impatient.connect("127.0.0.1", agent.port()), "");
    // the fake serves one connection at a time: the second one gets no answer
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(impatient.handshake(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(FrontendClientTest, ReplyCutShortIsAnError)
{
    // The agent stops partway through its reply to command 50; a reply that ends early is an I/O
    // error.
    agent.setCutShort(50);
    Reply reply;
    EXPECT_EQ(client.call(50, {}, &reply), FrontendClient::IO_ERROR);
    EXPECT_TRUE(agent.waitForEvent("cut short 50"));
}

TEST(FrontendClientConnect, NobodyListening)
{
    uint16_t port;
    // The returned socket stays open until the end of the test, when it is closed.
    int bound = loopbackSocket::refusingPort(&port);
    ASSERT_GE(bound, 0);
    FrontendClient client(1000);
    EXPECT_NE(client.connect("127.0.0.1", port), "");
    EXPECT_FALSE(client.connected());
    Reply reply;
    // Calling without a connection fails as an I/O error rather than blocking.
    EXPECT_EQ(client.call(44, {}, &reply), FrontendClient::IO_ERROR);
    close(bound);
}

// A request that fails by a time-out, a lost connection or a reply that
// does not fit closes the connection: what the agent sends later is never
// read as the reply to another request. A refused frame keeps it (the agent
// resynchronises).
TEST(FrontendClientFailures, AFailureOutOfStepClosesTheConnection)
{
    struct Case {
        const char *name;
        std::function<void(FakeAgent &)> setUp;
        FrontendClient::Status status;
        bool stillConnected;
    };
    const Case cases[] = {
        {"a reply after the time-out", [](FakeAgent &a) { a.setReplyDelay(44, 1000); }, FrontendClient::IO_ERROR, false},
        {"a reply cut short", [](FakeAgent &a) { a.setCutShort(44); }, FrontendClient::IO_ERROR, false},
        {"a reply to another request", [](FakeAgent &a) { a.setWrongRequestId(44); }, FrontendClient::PROTOCOL_ERROR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent;
        c.setUp(agent);
        FrontendClient client(300);
        ASSERT_EQ(client.connect("127.0.0.1", agent.port()), "");
        ASSERT_EQ(client.handshake(), "");
        Reply reply;
        EXPECT_EQ(client.call(44, {1}, &reply), c.status) << client.lastError();
        EXPECT_EQ(client.connected(), c.stillConnected);
        // After the failure the next call is refused at once with "not connected", and the agent
        // sees the connection close.
        EXPECT_EQ(client.call(2, {}, &reply), FrontendClient::IO_ERROR);
        EXPECT_EQ(client.lastError(), "not connected");
        EXPECT_TRUE(agent.waitForEvent("closed"));
    }

    FakeAgent agent;
    FrontendClient client(1000);
    ASSERT_EQ(client.connect("127.0.0.1", agent.port()), "");
    ASSERT_EQ(client.handshake(), "");
    Request broken;
    broken.command = 44;
    broken.requestId = 1;
    broken.payload = {1};
    broken.overrideCrc = true;
    broken.crc = 7;
    Reply reply;
    // A refused CRC is handled by resynchronising, so unlike the cases above the connection stays
    // open and command 2 still succeeds.
    EXPECT_EQ(client.request(broken, &reply), FrontendClient::REFUSED_CRC);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.call(2, {}, &reply), FrontendClient::OK) << client.lastError();
}

} // namespace
