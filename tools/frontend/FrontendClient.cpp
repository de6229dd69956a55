/*
 * Speaks the agent's TCP protocol for the front end: connect and handshake first, then one request
 * and reply at a time. A request with a payload goes out in two steps, each answered by an
 * acknowledgement byte, and then the reply's fixed header is read and checked against the command
 * and request id. The body comes in one of three ways: field by field for the ID-width and
 * load-info commands, as a sized part streamed to a sink, or as bytes up to an end marker. All
 * reads share inBuffer_ and inPosition_, so bytes past one reply's end stay buffered for the next.
 * An I/O or protocol failure closes the socket, because the stream is then out of step.
 */
#include "FrontendClient.h"

#include "FrontendProtocol.h"
#include "WireReader.h"
#include "WireWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

using namespace frontendProtocol;

namespace {

// Each refill asks recv for up to this many bytes and keeps only what actually arrives.
constexpr size_t RECV_CHUNK = 65536;
// The reply's form that announces a sized part: U4 1, then its JLong size.
constexpr uint32_t SIZED_FORM = 1;

uint32_t payloadCrc(const std::vector<uint8_t> &payload)
{
    // Starts from zlib's initial CRC, so an empty payload yields that initial value.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt at a time
    size_t done = 0;
    while (done < payload.size()) {
        size_t part = payload.size() - done;
        // Chunks of 1 GiB stay within uInt; a 3 GiB payload takes three calls, each continuing
        // from the running CRC.
        if (part > 0x40000000u)
            part = 0x40000000u;
        crc = crc32(crc, payload.data() + done, static_cast<uInt>(part));
        done += part;
    }
    return static_cast<uint32_t>(crc);
}

std::string errnoText(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

} // namespace

FrontendClient::FrontendClient(int timeoutMs) : timeoutMs_(timeoutMs) {}

FrontendClient::~FrontendClient()
{
    close();
}

void FrontendClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Dropping buffered bytes keeps leftovers of an old connection out of the next connection's
    // replies.
    inBuffer_.clear();
    inPosition_ = 0;
}

FrontendClient::Status FrontendClient::fail(Status status, const std::string &text)
{
    // Records the text in lastError_ and passes the status through, so callers can return
    // fail(...) directly.
    lastError_ = text;
    return status;
}

std::string FrontendClient::connect(const std::string &host, uint16_t port)
{
    // Any earlier connection is dropped first; on failure fd_ stays -1.
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        return "cannot resolve " + host + ": " + gai_strerror(rc);

    std::string error = "no address for " + host;
    // Addresses are tried in the order getaddrinfo gives them until one connects; error keeps the
    // last failure's text.
    for (addrinfo *a = found; a && fd_ < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = errnoText("socket");
            continue;
        }
        // A non-blocking connect returns EINPROGRESS at once, so the timeout can be enforced with
        // poll.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = errnoText("connect");
            ::close(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, timeoutMs_);
        } while (ready < 0 && errno == EINTR);
        int soError = 0;
        socklen_t len = sizeof soError;
        // Being writable does not mean the connect succeeded: SO_ERROR holds its result. poll
        // returning 0 is reported as a timeout.
        if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            error = ready == 0 ? "connect: timed out" : std::string("connect: ") + strerror(soError ? soError : errno);
            ::close(fd);
            continue;
        }
        // The socket goes back to blocking mode for the sends and receives that follow; reads
        // still wait with poll first.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int one = 1;
        // Requests go out in small pieces that each wait for an answer.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
    }
    freeaddrinfo(found);
    return fd_ >= 0 ? std::string() : error;
}

std::string FrontendClient::sendRaw(const void *data, size_t length)
{
    if (fd_ < 0)
        return "not connected";
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a signal; partial
        // sends continue from where they stopped.
        ssize_t n = send(fd_, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return errnoText("send");
        p += n;
        length -= static_cast<size_t>(n);
    }
    return std::string();
}

std::string FrontendClient::waitReadable()
{
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        // A negative timeout waits forever. A signal makes this return early only when
        // interruptFlag_ is set; otherwise poll restarts with the full timeout.
        ready = poll(&p, 1, timeoutMs_ < 0 ? -1 : timeoutMs_);
        if (ready < 0 && errno == EINTR && interruptFlag_ != nullptr && *interruptFlag_)
            return "interrupted while waiting for the agent";
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return "timed out waiting for the agent (" + std::to_string(timeoutMs_) + " ms)";
    if (ready < 0)
        return errnoText("poll");
    return std::string();
}

std::string FrontendClient::fillInput()
{
    for (;;) {
        std::string error = waitReadable();
        if (!error.empty())
            return error;
        // Called only once the buffer is used up, so replacing its contents loses nothing.
        inBuffer_.resize(RECV_CHUNK);
        inPosition_ = 0;
        ssize_t n = recv(fd_, inBuffer_.data(), inBuffer_.size(), 0);
        // An interrupted recv is retried after waiting for readiness again.
        if (n < 0 && errno == EINTR) {
            inBuffer_.clear();
            continue;
        }
        if (n <= 0) {
            inBuffer_.clear();
            return n == 0 ? "connection closed by the agent" : errnoText("recv");
        }
        inBuffer_.resize(static_cast<size_t>(n));
        // Acknowledge at once: an agent that sends its acknowledgement byte and its reply as two
        // small writes would otherwise wait for our delayed ACK before sending the reply.
        int one = 1;
        // Linux does not keep quick-ack mode set, so it is set again after every read.
        setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        return std::string();
    }
}

std::string FrontendClient::recvExact(void *data, size_t length)
{
    if (fd_ < 0)
        return "not connected";
    uint8_t *out = static_cast<uint8_t *>(data);
    while (length > 0) {
        // Buffered bytes are used first; the socket is read only when they run out.
        if (inPosition_ == inBuffer_.size()) {
            std::string error = fillInput();
            if (!error.empty())
                return error;
        }
        size_t part = std::min(length, inBuffer_.size() - inPosition_);
        memcpy(out, inBuffer_.data() + inPosition_, part);
        inPosition_ += part;
        out += part;
        length -= part;
    }
    return std::string();
}

std::string FrontendClient::readRaw(void *data, size_t length)
{
    return recvExact(data, length);
}

std::string FrontendClient::recvInto(std::vector<uint8_t> &body, size_t length)
{
    size_t at = body.size();
    // Appends to the body, so every byte received stays in the reply, as the field readers rely
    // on.
    body.resize(at + length);
    return recvExact(body.data() + at, length);
}

std::string FrontendClient::handshake(uint32_t hello, uint32_t helloVersion)
{
    WireWriter out;
    out.writeU4(hello);
    out.writeU4(helloVersion);
    std::string error = sendRaw(out.bytes().data(), out.bytes().size());

    // The agent answers with U4 magic and U2 version length, then the version text; the text is
    // read only when the magic matches.
    uint8_t head[6];
    if (error.empty())
        error = recvExact(head, sizeof head);
    if (error.empty()) {
        WireReader in(head, sizeof head);
        uint32_t magic = in.readU4();
        uint16_t versionLength = in.readU2();
        std::string version(versionLength, '\0');
        if (magic != MAGIC) {
            char text[64];
            snprintf(text, sizeof text, "agent answered 0x%08X instead of the magic", magic);
            error = text;
        } else {
            error = recvExact(&version[0], versionLength);
        }
        if (error.empty())
            agentVersion_ = version;
    }
    if (error.empty()) {
        out.clear();
        // Echoing the magic back completes the handshake.
        out.writeU4(MAGIC);
        error = sendRaw(out.bytes().data(), out.bytes().size());
    }
    // A failed handshake leaves no open socket; lastError_ is set on success too, to the empty
    // string.
    if (!error.empty())
        close();
    lastError_ = error;
    return error;
}

std::vector<uint8_t> FrontendClient::encodeRequest(const Request &request)
{
    WireWriter out;
    out.writeU4(request.command);
    out.writeU4(request.requestId);
    // Commands without payload fields are just the 8 bytes of command and request id.
    if (!hasPayloadFields(request.command))
        return out.bytes();
    uint32_t size = static_cast<uint32_t>(request.payload.size());
    // Three size fields, each the payload size unless overridden; with command and id they form
    // the 20-byte head that exchange sends first. The overrides let a caller send sizes or a CRC
    // that disagree with the payload.
    for (int i = 0; i < 3; i++)
        out.writeU4(request.overrideSizes ? request.sizes[i] : size);
    out.writeU4(request.overrideCrc ? request.crc : payloadCrc(request.payload));
    out.writeBytes(request.payload.data(), request.payload.size());
    return out.bytes();
}

std::string FrontendClient::sendResync()
{
    // RESYNC_ZEROS zero bytes, followed by a single 1.
    std::vector<uint8_t> pattern(RESYNC_ZEROS + 1, 0);
    pattern.back() = 1;
    return sendRaw(pattern.data(), pattern.size());
}

FrontendClient::Status FrontendClient::readAck(Status refused)
{
    uint8_t ack;
    std::string error = recvExact(&ack, 1);
    if (!error.empty())
        return fail(IO_ERROR, error);
    if (ack == ACK_GOOD)
        return OK;
    // Any byte other than the two acknowledgements is a protocol error, which makes request close
    // the connection.
    if (ack != ACK_BROKEN)
        return fail(PROTOCOL_ERROR, "acknowledgement byte " + std::to_string(ack));
    // A refusal leaves the connection open; with autoResync_ the resync pattern goes out before
    // the refusal is reported.
    if (autoResync_) {
        error = sendResync();
        if (!error.empty())
            return fail(IO_ERROR, error);
    }
    return fail(refused, refused == REFUSED_SIZE ? "the agent refused the request sizes"
                                                 : "the agent refused the request CRC");
}

FrontendClient::Status FrontendClient::request(const Request &request, Reply *reply, ReplySink *sink)
{
    lastError_.clear();
    if (fd_ < 0)
        return fail(IO_ERROR, "not connected");
    Status status = exchange(request, reply, sink);
    // Out of step with the agent from here on: whatever it sends next may be
    // the late or remaining part of this reply.
    if (status == IO_ERROR || status == PROTOCOL_ERROR)
        close();
    return status;
}

FrontendClient::Status FrontendClient::exchange(const Request &request, Reply *reply, ReplySink *sink)
{
    std::vector<uint8_t> bytes = encodeRequest(request);
    // command, request id, three sizes; then CRC and payload
    const size_t headLength = 20;
    std::string error;
    // Payload commands take two acknowledgements: one after the head, refusing on sizes, and one
    // after CRC and payload, refusing on CRC. A refusal stops the exchange before any reply is
    // read.
    if (!hasPayloadFields(request.command)) {
        error = sendRaw(bytes.data(), bytes.size());
        if (!error.empty())
            return fail(IO_ERROR, error);
    } else {
        error = sendRaw(bytes.data(), headLength);
        if (!error.empty())
            return fail(IO_ERROR, error);
        Status status = readAck(REFUSED_SIZE);
        if (status != OK)
            return status;
        error = sendRaw(bytes.data() + headLength, bytes.size() - headLength);
        if (!error.empty())
            return fail(IO_ERROR, error);
        status = readAck(REFUSED_CRC);
        if (status != OK)
            return status;
    }
    // CMD_CLOSE has no reply to read.
    if (request.command == CMD_CLOSE)
        return OK;
    // When the caller passes no reply, the scratch one still takes the body, so the end marker is
    // found and the stream stays in step.
    Reply scratch;
    return readReply(request.command, request.requestId, reply ? reply : &scratch, sink);
}

FrontendClient::Status FrontendClient::call(uint32_t command, const std::vector<uint8_t> &payload, Reply *reply,
                                            ReplySink *sink)
{
    Request r;
    r.command = command;
    // Every call takes a new request id, which readReply checks against the reply header.
    r.requestId = nextRequestId_++;
    r.payload = payload;
    return request(r, reply, sink);
}

FrontendClient::Status FrontendClient::readReply(uint32_t command, uint32_t requestId, Reply *reply, ReplySink *sink)
{
    // The fields read from the header take 24 bytes, in this order: JLong VM start time, U4
    // command, JLong agent time, U4 request id.
    uint8_t head[REPLY_HEADER_SIZE];
    std::string error = recvExact(head, sizeof head);
    if (!error.empty())
        return fail(IO_ERROR, error);
    WireReader in(head, sizeof head);
    reply->header.vmStartTime = in.readJLong();
    reply->header.command = in.readU4();
    reply->header.agentTime = in.readJLong();
    reply->header.requestId = in.readU4();
    reply->body.clear();
    reply->streamed = 0;
    // A header for another command or request means the stream is out of step, and the returned
    // status makes request close the connection.
    if (reply->header.command != command || reply->header.requestId != requestId)
        return fail(PROTOCOL_ERROR, "reply header names command " + std::to_string(reply->header.command) +
                                        " request " + std::to_string(reply->header.requestId) + ", expected " +
                                        std::to_string(command) + " request " + std::to_string(requestId));
    // These two bodies are read field by field and have no end marker.
    if (command == CMD_ID_WIDTH)
        error = readIdWidthBody(reply->body);
    else if (command == CMD_LOAD_INFO)
        error = readLoadInfoBody(reply->body);
    std::string sinkError;
    size_t markerFrom = 0;
    if (error.empty() && sink != nullptr)
        error = readSizedPart(reply, sink, &sinkError, &markerFrom);
    if (error.empty() && command != CMD_ID_WIDTH && command != CMD_LOAD_INFO)
        error = readBodyToEndMarker(reply->body, markerFrom);
    if (error.empty())
        return sinkError.empty() ? OK : fail(SINK_ERROR, sinkError);
    // Only errors starting with "protocol:" become PROTOCOL_ERROR; every other read failure is
    // IO_ERROR. A sink error counts only when the transport succeeded.
    return fail(error.compare(0, 9, "protocol:") == 0 ? PROTOCOL_ERROR : IO_ERROR, error);
}

// A body that begins with U4 1 and a JLong size: those `size` bytes go to the sink as they
// arrive; they may hold anything, the end marker's bytes too. A sink that fails takes no more,
// but the bytes are still read, so that the connection stays in step with the agent. The end
// marker comes after the sized part: `*markerFrom` says where it may begin in the body.
std::string FrontendClient::readSizedPart(Reply *reply, ReplySink *sink, std::string *sinkError, size_t *markerFrom)
{
    std::string error = recvInto(reply->body, 4);
    // A body not in the sized form keeps its first 4 bytes, and the end-marker search then starts
    // at offset 0.
    if (!error.empty() || WireReader(reply->body).readU4() != SIZED_FORM)
        return error;
    error = recvInto(reply->body, 8);
    if (!error.empty())
        return error;
    int64_t size = WireReader(reply->body.data() + 4, 8).readJLong();
    if (size < 0)
        return "protocol: the reply announces " + std::to_string(size) + " bytes of data";
    *sinkError = sink->begin(static_cast<uint64_t>(size));
    uint64_t left = static_cast<uint64_t>(size);
    while (left > 0) {
        if (inPosition_ == inBuffer_.size()) {
            error = fillInput();
            if (!error.empty())
                return error + " after " + std::to_string(reply->streamed) + " of the " + std::to_string(size) +
                       " bytes of data the reply announced";
        }
        // Each chunk is the smaller of what is left and what is buffered; 100000 announced bytes
        // with 65536 buffered pass as 65536 now and 34464 from later refills.
        size_t part = static_cast<size_t>(std::min<uint64_t>(left, inBuffer_.size() - inPosition_));
        if (sinkError->empty())
            *sinkError = sink->write(inBuffer_.data() + inPosition_, part);
        inPosition_ += part;
        left -= part;
        reply->streamed += part;
    }
    if (sinkError->empty())
        *sinkError = sink->end();
    *markerFrom = reply->body.size();
    return std::string();
}

// Takes what arrives until the end marker, which may come in any piece of what the agent
// sends; the bytes after it stay in the input buffer.
std::string FrontendClient::readBodyToEndMarker(std::vector<uint8_t> &body, size_t searchFrom)
{
    const size_t markerLength = sizeof END_MARKER;
    for (;;) {
        if (inPosition_ == inBuffer_.size()) {
            std::string error = fillInput();
            if (!error.empty())
                return error;
        }
        size_t before = body.size();
        body.insert(body.end(), inBuffer_.begin() + static_cast<long>(inPosition_), inBuffer_.end());
        inPosition_ = inBuffer_.size();
        // The search restarts markerLength - 1 bytes before the new data, so a marker split across
        // two reads is still found without rescanning; with a marker of m bytes and 100 bytes
        // already held it starts at 100 - (m - 1), never below searchFrom.
        size_t from = std::max(searchFrom, before >= markerLength - 1 ? before - (markerLength - 1) : 0);
        const void *found = memmem(body.data() + from, body.size() - from, END_MARKER, markerLength);
        if (found == nullptr)
            continue;
        size_t at = static_cast<size_t>(static_cast<const uint8_t *>(found) - body.data());
        // What came after the marker belongs to the next reply.
        size_t after = body.size() - (at + markerLength);
        // Every earlier search failed, so the marker ends inside the bytes just appended, and
        // everything after it is still in inBuffer_; moving inPosition_ back leaves those bytes
        // for the next read.
        inPosition_ -= after;
        body.resize(at);
        return std::string();
    }
}

std::string FrontendClient::readIdWidthBody(std::vector<uint8_t> &body)
{
    std::string error = recvInto(body, 4);
    if (!error.empty())
        return error;
    uint32_t width = WireReader(body).readU4();
    if (width != 4 && width != 8)
        return "protocol: ID width " + std::to_string(width);
    error = recvInto(body, width);
    if (!error.empty())
        return error;
    // The agent sends an ID of value 1; reading it back checks that readID decodes the agent's ID
    // bytes.
    if (WireReader(body.data() + 4, width).readID(width) != 1)
        return "protocol: the ID of value 1 reads differently in little-endian order";
    // Load-info replies read afterwards size their IDs by this width.
    idWidth_ = width;
    return std::string();
}

namespace {

// Reads the fields of a reply straight from the socket, keeping every byte in the body.
class FieldStream {
public:
    // pull appends the requested bytes to the body, and field values are then read back from where
    // those bytes landed.
    FieldStream(std::vector<uint8_t> &body, std::string (*pull)(void *, std::vector<uint8_t> &, size_t), void *owner)
        : body_(body), pull_(pull), owner_(owner)
    {
    }
    bool ok() const { return error.empty(); }
    uint64_t number(size_t length)
    {
        // After the first error every call does nothing and returns 0, which ends the parse's
        // loops, so the caller checks error once at the end.
        if (!ok())
            return 0;
        size_t at = body_.size();
        error = pull_(owner_, body_, length);
        if (!ok())
            return 0;
        uint64_t value = 0;
        // Big-endian: the bytes 0x01 0x02 read as 0x0102.
        for (size_t i = 0; i < length; i++)
            value = value << 8 | body_[at + i];
        return value;
    }
    void skip(size_t length)
    {
        if (ok())
            error = pull_(owner_, body_, length);
    }
    // A U2 length, then that many bytes.
    void string() { skip(static_cast<size_t>(number(2))); }

    std::string error;

private:
    std::vector<uint8_t> &body_;
    std::string (*pull_)(void *, std::vector<uint8_t> &, size_t);
    void *owner_;
};

} // namespace

// Load information: the VM version; a byte 0 when the agent has no more to tell; else the
// agent's switches, the names of the loaded classes and the instrumentation settings.
std::string FrontendClient::readLoadInfoBody(std::vector<uint8_t> &body)
{
    // A captureless lambda converts to the plain function pointer FieldStream takes, and it calls
    // back into recvInto.
    FieldStream in(
        body,
        [](void *self, std::vector<uint8_t> &b, size_t n) { return static_cast<FrontendClient *>(self)->recvInto(b, n); },
        this);
    in.string();
    if (in.number(1) == 0)
        return in.error;
    in.skip(5 + 8); // attached, nowait, array allocations, two sharing flags, available PermGen
    // Class names follow, each led by a 1 byte; a 0 ends them.
    while (in.ok() && in.number(1) != 0)
        in.string();
    if (in.number(1) == 0)
        return in.error; // no instrumentation settings
    in.skip(3);
    for (uint64_t n = in.number(4); in.ok() && n > 0; n--)
        in.string();
    while (in.ok() && in.number(1) != 0) {
        in.string();
        in.string();
        in.string();
    }
    while (in.ok() && in.number(1) != 0) {
        in.string();
        in.string();
        // ID fields use idWidth_, so an ID-width reply must have been read before this one.
        in.skip(idWidth_);
        while (in.ok() && in.number(1) != 0)
            in.skip(idWidth_);
    }
    for (uint64_t n = in.number(4); in.ok() && n > 0; n--) {
        in.skip(idWidth_);
        in.string();
    }
    return in.error;
}
