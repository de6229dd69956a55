/*
 * Runs a loopback TCP server on a background thread that answers one client connection at a time
 * with scripted binary replies. The constructor binds an ephemeral port and starts serve, which
 * accepts each connection and hands it to serveConnection. That function reads the hello, the
 * confirmation and the framed requests through readExact, which also appends every received byte
 * to that connection's entry in received_. The scripts, the received bytes and the event log all
 * share mutex_. changed_ wakes waitForEvent callers and delayed replies whenever an event is
 * recorded or the destructor sets stopping_.
 */
#include "FakeAgent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Poll slice in milliseconds: serve and readExact recheck stopping_ at least this often, so the
// destructor's join does not wait on an idle client.
constexpr int POLL_MS = 20;
// An agreed request size above 1 MiB counts as broken, which bounds the payload buffer allocated
// per request.
constexpr uint32_t LARGEST_PAYLOAD = 1u << 20;

uint32_t be32(const uint8_t *p)
{
    // Big-endian decode, e.g. bytes 00 00 00 1F give 31.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    // Most significant byte first, matching be32.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

void put64(std::vector<uint8_t> &out, int64_t v)
{
    // High word then low word; the uint64_t cast writes negative values as two's complement.
    put32(out, uint32_t(uint64_t(v) >> 32));
    put32(out, uint32_t(v));
}

} // namespace

FakeAgent::FakeAgent()
{
    // load information of a VM that has no more to tell than its version
    bodies_[76] = {0x00, 0x02, '1', '7', 0x00};
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads back the port it picked.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(listenFd_, 10) == 0 &&
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
    // Started last so that listenFd_ and port_ are set before serve uses them.
    thread_ = std::thread(&FakeAgent::serve, this);
}

FakeAgent::~FakeAgent()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so the predicates in delayReply and waitForEvent see it; the notify
        // ends a pending reply delay early.
        stopping_ = true;
    }
    changed_.notify_all();
    // Joined before the close so serve never polls a closed descriptor.
    thread_.join();
    close(listenFd_);
}

void FakeAgent::setReplyBody(uint32_t command, const std::vector<uint8_t> &body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_[command] = body;
}

void FakeAgent::setRepeatedReplyBody(uint32_t command, const std::vector<uint8_t> &head, const std::vector<uint8_t> &block,
                                     uint64_t count, const std::vector<uint8_t> &tail)
{
    std::lock_guard<std::mutex> lock(mutex_);
    repeatedBodies_[command] = RepeatedBody{head, block, count, tail};
}

void FakeAgent::setReplyBodyAfter(uint32_t command, int count, const std::vector<uint8_t> &body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    laterBodies_[command] = {count, body};
}

void FakeAgent::setReplyDelay(uint32_t command, int ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[command] = ms;
}

std::vector<uint8_t> FakeAgent::bodyFor(uint32_t command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // served is the count before this request, so with count 40 requests 0 to 39 get bodies_ and
    // the 41st gets the later body.
    int served = served_[command]++;
    auto later = laterBodies_.find(command);
    if (later != laterBodies_.end() && served >= later->second.first)
        return later->second.second;
    // operator[] yields an empty body for an unscripted command, so its reply is the header plus
    // the end marker.
    return bodies_[command];
}

bool FakeAgent::delayReply(uint32_t command)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto delay = delays_.find(command);
    if (delay == delays_.end())
        return !stopping_;
    // The predicate makes wait_for return true only when stopping_ was set, so true here means the
    // full delay passed.
    return !changed_.wait_for(lock, std::chrono::milliseconds(delay->second), [&] { return stopping_; });
}

std::vector<std::vector<uint8_t>> FakeAgent::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so tests can read it while serve keeps appending.
    return received_;
}

std::vector<std::string> FakeAgent::events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<std::chrono::steady_clock::time_point> FakeAgent::timesOf(const std::string &event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::chrono::steady_clock::time_point> times;
    // record pushes to events_ and eventTimes_ together, so equal indices match.
    for (size_t i = 0; i < events_.size(); i++)
        if (events_[i] == event)
            times.push_back(eventTimes_[i]);
    return times;
}

bool FakeAgent::waitForEvent(const std::string &event, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The whole log is scanned, so an event recorded before this call also counts; the result is
    // false only on timeout.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const std::string &e : events_)
            if (e == event)
                return true;
        return false;
    });
}

void FakeAgent::record(const std::string &event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    eventTimes_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
}

void FakeAgent::serve()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
        }
        pollfd p{listenFd_, POLLIN, 0};
        // A timeout or poll error just loops back to check stopping_.
        if (poll(&p, 1, POLL_MS) <= 0)
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        // Disables Nagle so single acknowledgement bytes go out at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Each accepted connection gets its own entry before any byte is read.
            received_.emplace_back();
            index = received_.size() - 1;
        }
        serveConnection(fd, index);
        close(fd);
        // Recorded after the close, however serveConnection returned.
        record("closed");
    }
}

bool FakeAgent::readExact(int fd, size_t index, uint8_t *out, size_t length)
{
    while (length > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, POLL_MS) <= 0)
            continue;
        ssize_t n = recv(fd, out, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed; bytes already read stay logged.
        if (n <= 0)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged as they arrive, so received() also shows partial frames.
        received_[index].insert(received_[index].end(), out, out + n);
        out += n;
        length -= size_t(n);
    }
    return true;
}

void FakeAgent::sendAll(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the next read
        // then notices the closed connection.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

std::vector<uint8_t> FakeAgent::header(uint32_t command, uint32_t requestId)
{
    std::vector<uint8_t> out;
    put64(out, VM_START);
    put32(out, command);
    put64(out, NOW);
    put32(out, requestId);
    return out;
}

// Skips bytes until a byte 1 follows more than 900 zero bytes, or the stream ends.
void FakeAgent::recover(int fd, size_t index)
{
    // zeros is never reset by other bytes, so the zeros need not be consecutive.
    size_t zeros = 0;
    uint8_t b;
    while (readExact(fd, index, &b, 1)) {
        if (b == 0)
            zeros++;
        else if (b == 1 && zeros > 900) {
            record("recovered after " + std::to_string(zeros) + " zeros");
            return;
        }
    }
    record("stream ended in recovery");
}

void FakeAgent::serveConnection(int fd, size_t index)
{
    uint8_t hello[8];
    if (!readExact(fd, index, hello, 8))
        return;
    // The hello must be the big-endian words 31 and 0.
    if (be32(hello) != 31 || be32(hello + 4) != 0) {
        record("refused hello " + std::to_string(be32(hello)) + " " + std::to_string(be32(hello + 4)));
        return;
    }
    sendAll(fd, {0xCA, 0xFE, 0xD0, 0x0D, 0x00, 0x02, '3', '6'});
    uint8_t confirm[4];
    // The client must echo the first four bytes that were just sent.
    if (!readExact(fd, index, confirm, 4) || be32(confirm) != 0xCAFED00Du) {
        record("no confirmation");
        return;
    }
    record("connected");

    for (;;) {
        uint8_t head[8];
        if (!readExact(fd, index, head, 8))
            return;
        uint32_t command = be32(head);
        uint32_t requestId = be32(head + 4);
        // Command 0 ends the connection with no reply.
        if (command == 0) {
            record("command 0");
            return;
        }
        std::vector<uint8_t> reply = header(command, requestId);
        // Commands 2 and 76 have no size, CRC or acknowledgement frame, and their replies carry no
        // end marker.
        if (command == 2) {
            put32(reply, 8);
            for (uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0})
                reply.push_back(b);
            sendAll(fd, reply);
            record("executed 2");
            continue;
        }
        if (command == 76) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reply.insert(reply.end(), bodies_[76].begin(), bodies_[76].end());
            }
            sendAll(fd, reply);
            record("executed 76");
            continue;
        }
        // Every other command sends its payload size three times.
        uint8_t sizes[12];
        if (!readExact(fd, index, sizes, 12))
            return;
        uint32_t a = be32(sizes), b = be32(sizes + 4), c = be32(sizes + 8);
        // Majority vote: 5,5,9 gives 5; 9,5,5 gives 5; 1,2,3 gives 0 and is broken.
        uint32_t size = (a == b || a == c) ? a : (b == c ? b : 0);
        bool broken = !(a == b || a == c || b == c) || size > LARGEST_PAYLOAD;
        // This acknowledgement byte precedes the CRC and payload: 1 sends the server into
        // recovery, 0 accepts.
        sendAll(fd, {uint8_t(broken ? 1 : 0)});
        if (broken) {
            record("broken sizes " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
            recover(fd, index);
            continue;
        }
        uint8_t crcBytes[4];
        std::vector<uint8_t> payload(size);
        if (!readExact(fd, index, crcBytes, 4) || !readExact(fd, index, payload.data(), size))
            return;
        // zlib CRC-32 of the payload, compared with the big-endian CRC the client sent; a second
        // acknowledgement byte follows.
        uint32_t computed = uint32_t(crc32(0, payload.data(), uInt(size)));
        bool crcBroken = computed != be32(crcBytes);
        sendAll(fd, {uint8_t(crcBroken ? 1 : 0)});
        if (crcBroken) {
            record("broken crc");
            recover(fd, index);
            continue;
        }
        // Copied under the lock so that the long send below runs without holding mutex_.
        RepeatedBody repeated;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = repeatedBodies_.find(command);
            if (found != repeatedBodies_.end())
                repeated = found->second;
        }
        if (!repeated.block.empty()) {
            reply.insert(reply.end(), repeated.head.begin(), repeated.head.end());
            sendAll(fd, reply);
            // The block is sent count times, e.g. 3400 records, so the whole body is never built
            // in memory.
            for (uint64_t i = 0; i < repeated.count; i++)
                sendAll(fd, repeated.block);
            // Hangs up after the blocks, before the tail and end marker.
            if (command == cutShortCommand_) {
                record("cut short " + std::to_string(command));
                return;
            }
            reply = repeated.tail;
            // Eight-byte end marker, appended after every scripted body.
            for (uint8_t m : {0xBC, 0xC0, 0x89, 0x30, 0x77, 0x71, 0x17, 0xFA})
                reply.push_back(m);
            sendAll(fd, reply);
            record("executed " + std::to_string(command) + " size " + std::to_string(size));
            continue;
        }
        if (command == cutShortCommand_) {
            // Only the first half of the end marker is sent.
            for (uint8_t m : {0xBC, 0xC0, 0x89, 0x30})
                reply.push_back(m);
            sendAll(fd, reply);
            record("cut short " + std::to_string(command));
            return;
        }
        if (command == wrongIdCommand_)
            reply = header(command, requestId + 1);
        std::vector<uint8_t> body = bodyFor(command);
        reply.insert(reply.end(), body.begin(), body.end());
        for (uint8_t m : {0xBC, 0xC0, 0x89, 0x30, 0x77, 0x71, 0x17, 0xFA})
            reply.push_back(m);
        // The delay comes after the reply is built; a stop during it drops both the reply and the
        // connection.
        if (!delayReply(command))
            return;
        sendAll(fd, reply);
        // size is the request's payload size, e.g. "executed 44 size 2" for the payload aabb.
        record("executed " + std::to_string(command) + " size " + std::to_string(size));
    }
}
