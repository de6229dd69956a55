/*
 * Plays a frame controller against the card over a serial packet link, either a raw
 * pseudo-terminal or a loopback TCP connection. A reader thread resynchronises the byte stream on
 * the 0x02 start byte, cuts out packets, acknowledges or NACKs them, answers the queries it knows,
 * and only then records them for waitFor and the other accessors. Outgoing messages take a sending
 * token through beginMessage and endMessage so that their packets never interleave with the
 * reader's answers; answers produced during a message are held and flushed at its end. mutex_
 * guards the packet list, options and flags, while writeMutex_ serialises raw writes. The free
 * functions build, split, parse, describe and join packets.
 */
#include "ctrlPeer.h"

#include <algorithm>

#include "strata/strata.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace ctrlpeer {

std::vector<uint8_t> buildPacket(uint8_t destination, uint8_t source, uint16_t opcode,
                                 const std::vector<uint8_t> &data, bool more)
{
    // strataFramePacket returns the framed length, which trims the buffer.
    std::vector<uint8_t> p(STRATA_PACKET_MAX);
    uint32_t size = strataFramePacket(p.data(), destination, source, opcode, data.data(), (uint32_t)data.size(), more);
    p.resize(size);
    return p;
}

std::vector<std::vector<uint8_t>> splitMessage(uint8_t destination, uint8_t source, uint16_t opcode,
                                               const std::vector<uint8_t> &data)
{
    std::vector<std::vector<uint8_t>> packets;
    size_t offset = 0;
    // Payloads are cut into chunks of 57 bytes, and every chunk but the last carries the more
    // flag: 120 bytes give 57, 57 and 6; 114 gives 57 and 57; empty data gives one empty packet.
    while (data.size() - offset > 57) {
        packets.push_back(buildPacket(destination, source, opcode,
                                      std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + 57), true));
        offset += 57;
    }
    packets.push_back(buildPacket(destination, source, opcode, std::vector<uint8_t>(data.begin() + offset, data.end())));
    return packets;
}

int silentSocket()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Small buffers make a peer that stops reading block the sender after only a few kilobytes.
    int small = 4096;
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    return fd;
}

// Sends the packet 64 times per burst without blocking. It returns 1 once no room opens for
// stallMs, 0 on a send error or hang-up, and -1 if the peer keeps reading until timeoutMs.
int floodUntilStalled(int fd, const std::vector<uint8_t> &packet, int stallMs, int timeoutMs)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> burst;
    for (int i = 0; i < 64; i++)
        burst.insert(burst.end(), packet.begin(), packet.end());
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t offset = 0;
    while (std::chrono::steady_clock::now() < until) {
        ssize_t n = send(fd, burst.data() + offset, burst.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            // The offset wraps around the burst, so the next send continues the stream where the
            // last partial send stopped.
            offset = (offset + (size_t)n) % burst.size();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return 0;
        struct pollfd waitFor = {fd, POLLOUT, 0};
        int ready = poll(&waitFor, 1, stallMs);
        if (ready == 0)
            return 1;
        if (ready > 0 && (waitFor.revents & (POLLERR | POLLHUP)))
            return 0;
    }
    return -1;
}

Packet parsePacket(const std::vector<uint8_t> &raw)
{
    Packet p;
    p.raw = raw;
    // Anything shorter than the 7-byte minimum keeps only raw, and the other fields keep Packet's
    // defaults.
    if (raw.size() < 7)
        return p;
    p.destination = raw[1];
    p.source = raw[2];
    // Byte 3 holds the more flag in bit 0x40 and the length in its low 6 bits; the opcode is
    // big-endian in bytes 4 and 5, the data runs up to the final byte, and that final byte checks
    // everything before it.
    p.more = raw[3] & 0x40;
    p.opcode = (uint16_t)(raw[4] << 8 | raw[5]);
    p.data.assign(raw.begin() + 6, raw.end() - 1);
    p.checksumOk = strataChecksum(raw.data(), (uint32_t)raw.size() - 1) == raw.back();
    return p;
}

std::string describe(const Packet &packet)
{
    char head[64];
    // For example, "101D dst 01 src 02 more" followed by each data byte as " %02X".
    snprintf(head, sizeof head, "%04X dst %02X src %02X%s", packet.opcode, packet.destination, packet.source,
             packet.more ? " more" : "");
    std::string text = head;
    for (uint8_t b : packet.data) {
        char byte[4];
        snprintf(byte, sizeof byte, " %02X", b);
        text += byte;
    }
    return text;
}

CtrlPeer::CtrlPeer() : CtrlPeer(Options()) {}

CtrlPeer::CtrlPeer(const Options &options) : options_(options)
{
    // Without the wake pipe, stopReader cannot interrupt poll, and the reader notices the stop
    // only on its next one-second timeout.
    if (pipe2(wakeFds_, O_CLOEXEC) != 0)
        wakeFds_[0] = wakeFds_[1] = -1;
}

CtrlPeer::~CtrlPeer()
{
    // The reader is joined before its descriptor is closed, so it never polls a closed or reused
    // descriptor.
    stopReader();
    if (fd_ >= 0)
        close(fd_);
    if (listenFd_ >= 0)
        close(listenFd_);
    for (int fd : wakeFds_)
        if (fd >= 0)
            close(fd);
}

std::string CtrlPeer::openPty()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        return "";
    }
    struct termios raw;
    if (tcgetattr(master, &raw) == 0) {
        // Raw mode lets packet bytes such as 0x02 or carriage returns through without
        // line-discipline changes.
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
    }
    // The returned path is the terminal end the card opens; until it does, reads on the master
    // fail with EIO, which readerLoop waits out.
    std::string path = ptsname(master);
    fd_ = master;
    pty_ = true;
    startReader();
    return path;
}

bool CtrlPeer::connectTcp(uint16_t port, int timeoutMs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connection is retried every 20 ms, so a card that is still starting up is reached;
        // at least one attempt is made even with a zero timeout.
        if (fd >= 0 && connect(fd, (struct sockaddr *)&address, sizeof address) == 0) {
            fd_ = fd;
            startReader();
            return true;
        }
        if (fd >= 0)
            close(fd);
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool CtrlPeer::listenTcp(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR lets a test bind the port again while an earlier connection is still in
    // TIME_WAIT.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    listenFd_ = fd;
    return true;
}

bool CtrlPeer::acceptOne(int timeoutMs)
{
    struct pollfd waitFor = {listenFd_, POLLIN, 0};
    if (listenFd_ < 0 || poll(&waitFor, 1, timeoutMs) <= 0)
        return false;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    // The old reader must be joined before its descriptor is closed and replaced by the accepted
    // one.
    stopReader();
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    startReader();
    return true;
}

void CtrlPeer::disconnect()
{
    stopReader();
    if (fd_ >= 0) {
        // shutdown ends the stream with an orderly close the card can see as end of file.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
    }
    fd_ = -1;
}

void CtrlPeer::reset()
{
    stopReader();
    if (fd_ >= 0 && !pty_) {
        struct linger abort = {1, 0};
        // A zero linger makes close send a reset instead of an orderly close; this applies to
        // sockets only.
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool CtrlPeer::connected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // running_ drops when the reader hits end of stream or a read error, not only on stopReader.
    return running_ && fd_ >= 0;
}

bool CtrlPeer::writeLocked(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    size_t done = 0;
    while (done < bytes.size()) {
        // A pseudo-terminal is not a socket, so it needs write; MSG_NOSIGNAL turns a closed peer
        // into an error instead of SIGPIPE. Partial writes are continued, and bytes already
        // written stay sent when a later write fails.
        ssize_t n = pty_ ? write(fd_, bytes.data() + done, bytes.size() - done)
                         : send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

bool CtrlPeer::sendRaw(const std::vector<uint8_t> &bytes)
{
    return fd_ >= 0 && writeLocked(bytes);
}

void CtrlPeer::beginMessage()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks until no other message or answer holds the sending token.
    idle_.wait(lock, [this] { return !sending_; });
    sending_ = true;
}

void CtrlPeer::endMessage()
{
    // Answers can be held again while the previous batch is being sent, so the loop repeats and
    // releases the token only when none are left; this keeps them in order ahead of the next
    // message.
    for (;;) {
        std::vector<std::vector<uint8_t>> answers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (heldAnswers_.empty()) {
                sending_ = false;
                idle_.notify_all();
                return;
            }
            answers.swap(heldAnswers_);
        }
        for (const auto &answer : answers)
            sendRaw(answer);
    }
}

void CtrlPeer::sendAnswer(const std::vector<uint8_t> &packet)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        /* The reader answers: it must never wait for a message that waits for the reader's acknowledgements. */
        if (sending_) {
            heldAnswers_.push_back(packet);
            return;
        }
        // An idle sender takes the token for the answer itself, so a test message cannot slip
        // between its bytes.
        sending_ = true;
    }
    sendRaw(packet);
    endMessage();
}

// Scans the packets received since from and returns an empty string on the first ACK (0x0000) or
// an error text on a NACK (0x0001); all other packets are skipped. The deadline counts from this
// call.
std::string CtrlPeer::awaitAcknowledgement(size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.ackWaitMs);
    for (size_t i = from;;) {
        for (; i < packets_.size(); i++) {
            const Packet &p = packets_[i];
            if (p.opcode == 0x0000)
                return "";
            if (p.opcode == 0x0001) {
                char why[32];
                snprintf(why, sizeof why, "refused with NACK %d", p.data.empty() ? -1 : (int)p.data[0]);
                return why;
            }
        }
        if (!running_)
            return "the connection ended before its acknowledgement";
        // A timeout ends the wait only once the scan has caught up; packets that arrived just
        // before the deadline are still checked.
        if (changed_.wait_until(lock, until) == std::cv_status::timeout && i == packets_.size())
            return "not acknowledged within " + std::to_string(options_.ackWaitMs) + " ms";
    }
}

bool CtrlPeer::sendPackets(const std::vector<std::vector<uint8_t>> &packets, const std::vector<size_t> &unacknowledged)
{
    beginMessage();
    std::string error;
    for (size_t i = 0; i < packets.size() && error.empty(); i++) {
        const std::vector<uint8_t> &packet = packets[i];
        // Only packets with the more flag and an index not listed in unacknowledged are awaited,
        // so a message's final packet is never awaited.
        bool awaited = packet.size() > 3 && (packet[3] & 0x40) &&
                       std::find(unacknowledged.begin(), unacknowledged.end(), i) == unacknowledged.end();
        size_t from;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recording the count before sending keeps an acknowledgement to an earlier packet
            // from being taken for this one.
            from = packets_.size();
        }
        if (!sendRaw(packet))
            error = "cannot be written";
        else if (awaited)
            error = awaitAcknowledgement(from);
        if (!error.empty()) {
            char head[64];
            Packet sent = parsePacket(packet);
            // For example, "packet 2 of 3 (opcode 0x101D): refused with NACK 5"; sending stops at
            // the first error.
            snprintf(head, sizeof head, "packet %zu of %zu (opcode 0x%04X): ", i + 1, packets.size(), sent.opcode);
            error = head + error;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A later success does not clear sendError_, so it keeps the most recent failure.
        if (!error.empty())
            sendError_ = error;
    }
    endMessage();
    return error.empty();
}

bool CtrlPeer::sendMessage(uint16_t opcode, const std::vector<uint8_t> &data)
{
    return sendPackets(splitMessage(options_.cardAddress, options_.address, opcode, data));
}

std::string CtrlPeer::sendError()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sendError_;
}

std::vector<Packet> CtrlPeer::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

std::vector<uint8_t> CtrlPeer::rawBytes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rawBytes_;
}

void CtrlPeer::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
    rawBytes_.clear();
}

bool CtrlPeer::waitFor(const std::function<bool(const Packet &)> &match, int timeoutMs, Packet *out, size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // checked carries over between wake-ups, so each packet is matched once. match runs with
    // mutex_ held and must not call methods that lock it.
    size_t checked = from;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (; checked < packets_.size(); checked++) {
            if (match(packets_[checked])) {
                if (out)
                    *out = packets_[checked];
                return true;
            }
        }
        if (changed_.wait_until(lock, until) == std::cv_status::timeout && checked == packets_.size())
            return false;
    }
}

bool CtrlPeer::waitOpcode(uint16_t opcode, int timeoutMs, Packet *out, size_t from)
{
    return waitFor([opcode](const Packet &p) { return p.opcode == opcode; }, timeoutMs, out, from);
}

size_t CtrlPeer::count(uint16_t opcode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto &p : packets_)
        n += p.opcode == opcode;
    return n;
}

void CtrlPeer::nackNext(int n, uint8_t error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The next n packets that would be acknowledged get a NACK with this error code instead and
    // are not answered.
    nackCount_ = n;
    nackError_ = error;
}

void CtrlPeer::setAcknowledge(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    options_.acknowledge = on;
}

void CtrlPeer::startReader()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // running_ is set before the thread exists so that connected() holds from the moment this
        // returns; reader_ must not still hold a joinable thread, or the assignment terminates the
        // process.
        running_ = true;
    }
    reader_ = std::thread([this] { readerLoop(); });
}

void CtrlPeer::stopReader()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reader_.joinable())
            return;
        running_ = false;
    }
    if (wakeFds_[1] >= 0) {
        char byte = 0;
        // The byte wakes the reader's poll so it sees running_ cleared.
        if (write(wakeFds_[1], &byte, 1) != 1)
            perror("ctrlpeer wake");
    }
    reader_.join();
    char drain[16];
    struct pollfd wake = {wakeFds_[0], POLLIN, 0};
    // Leftover wake bytes are drained so the next reader does not wake at once for nothing.
    while (wakeFds_[0] >= 0 && poll(&wake, 1, 0) > 0 && read(wakeFds_[0], drain, sizeof drain) > 0) {
    }
}

void CtrlPeer::readerLoop()
{
    std::vector<uint8_t> pending;
    for (;;) {
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // The one-second timeout checks running_ at least that often even without a wake byte.
        int ready = poll(fds, 2, 1000);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_)
                break;
        }
        if (ready <= 0)
            continue;
        // A wake byte only sends the loop back to check running_; it is read back in stopReader.
        if (fds[1].revents)
            continue;
        uint8_t buffer[256];
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (pty_ && n < 0 && errno == EIO) {
                /* no slave open yet (or it closed): wait for the card */
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Raw bytes are kept exactly as they arrive, including noise that framing discards.
            rawBytes_.insert(rawBytes_.end(), buffer, buffer + n);
        }
        pending.insert(pending.end(), buffer, buffer + n);
        for (;;) {
            /* resynchronise on the start byte (a serial break arrives as a zero byte) */
            size_t start = 0;
            while (start < pending.size() && pending[start] != 0x02)
                start++;
            pending.erase(pending.begin(), pending.begin() + (long)start);
            if (pending.size() < 4)
                break;
            // The 6-bit length plus 5 gives the whole packet: a field of 2 means 7 bytes with
            // empty data, and a field below 2 cannot frame a packet, so its start byte is dropped
            // and the search starts again.
            size_t total = (size_t)(pending[3] & 0x3F) + 5;
            if (total < 7) {
                pending.erase(pending.begin());
                continue;
            }
            if (pending.size() < total)
                break;
            Packet packet = parsePacket(std::vector<uint8_t>(pending.begin(), pending.begin() + (long)total));
            pending.erase(pending.begin(), pending.begin() + (long)total);
            onPacket(packet);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    changed_.notify_all();
}

void CtrlPeer::onPacket(const Packet &packet)
{
    bool acknowledge, answer;
    uint8_t nack = 0xFF;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // ACK and NACK (opcodes 0 and 1) are never acknowledged, which stops the two sides
        // acknowledging each other without end.
        acknowledge = options_.acknowledge && packet.opcode >= 2;
        answer = options_.answerQueries;
        if (acknowledge && nackCount_ > 0) {
            nackCount_--;
            nack = nackError_;
        }
    }
    /*
     * Acknowledged and answered before it is recorded: whoever sees the packet
     * and then writes to the card writes after our acknowledgement and answer.
     */
    uint8_t card = packet.source ? packet.source : options_.cardAddress;
    if (acknowledge) {
        if (nack == 0xFF)
            sendRaw(buildPacket(card, options_.address, 0x0000, {}));
        else
            sendRaw(buildPacket(card, options_.address, 0x0001, {nack}));
    }
    // A NACKed query gets no answer.
    if (answer && nack == 0xFF)
        answerQuery(card, packet);
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(packet);
    changed_.notify_all();
}

bool CtrlPeer::answerHeld(uint16_t opcode)
{
    Packet query;
    bool found = false;
    // Of several matching queries, the last one received is answered, even if its opcode is held.
    for (const Packet &p : received())
        if (p.opcode == opcode) {
            query = p;
            found = true;
        }
    if (found)
        answerQuery(query.source ? query.source : options_.cardAddress, query, true);
    return found;
}

void CtrlPeer::holdQuery(uint16_t opcode, bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint16_t> &held = options_.held;
    // Removing the opcode first keeps it from being listed twice.
    held.erase(std::remove(held.begin(), held.end(), opcode), held.end());
    if (on)
        held.push_back(opcode);
}

void CtrlPeer::answerQuery(uint8_t card, const Packet &packet, bool heldToo)
{
    if (!heldToo) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(options_.held.begin(), options_.held.end(), packet.opcode) != options_.held.end())
            return;
    }
    auto reply = [&](uint16_t opcode, const std::vector<uint8_t> &data) {
        sendAnswer(buildPacket(card, options_.address, opcode, data));
    };
    const Options &o = options_;
    // Only these queries get answers; the rest get only the acknowledgement. Two-byte values are
    // sent big-endian: an FTP command port of 21 goes out as 0x00 0x15.
    switch (packet.opcode) {
    case 0x101D:
        reply(0x101E, {o.frameType});
        break;
    case 0x3200:
        reply(0x3201, {o.capabilities});
        break;
    case 0x101A:
        reply(0x101B, {o.restorePointConfig});
        break;
    case 0x003C:
        reply(0x003D, std::vector<uint8_t>(o.frameStatus.begin(), o.frameStatus.end()));
        break;
    case 0x100E: {
        // A nonzero first data byte selects the second IP configuration, and anything else,
        // including empty data, selects the first.
        int index = !packet.data.empty() && packet.data[0] ? 1 : 0;
        reply(0x100F, std::vector<uint8_t>(o.ipConfig[index].begin(), o.ipConfig[index].end()));
        break;
    }
    case 0x305F:
        reply(0x3060, std::vector<uint8_t>(o.vlan2CardIp.begin(), o.vlan2CardIp.end()));
        break;
    case 0x305D:
        reply(0x305E, {(uint8_t)(o.ftpCommandPort >> 8), (uint8_t)o.ftpCommandPort, (uint8_t)(o.ftpDataPort >> 8),
                       (uint8_t)o.ftpDataPort});
        break;
    case 0x012A: {
        const auto &t = o.time;
        // The first and last time fields take two bytes each and the other five take one.
        reply(0x012B, {(uint8_t)(t[0] >> 8), (uint8_t)t[0], (uint8_t)t[1], (uint8_t)t[2], (uint8_t)t[3],
                       (uint8_t)t[4], (uint8_t)t[5], (uint8_t)(t[6] >> 8), (uint8_t)t[6]});
        break;
    }
    default:
        break;
    }
}

std::vector<Packet> CtrlPeer::reports()
{
    std::vector<Packet> out;
    for (const Packet &p : received())
        if (p.destination == REPORTS)
            out.push_back(p);
    return out;
}

bool CtrlPeer::pressKey(MenuKey key, uint8_t step)
{
    // PREVIOUS and NEXT carry their step as one data byte; every key's value is its opcode.
    if (key == MenuKey::PREVIOUS || key == MenuKey::NEXT)
        return sendMessage((uint16_t)key, {step});
    return sendMessage((uint16_t)key);
}

std::vector<Packet> joinMessages(const std::vector<Packet> &packets)
{
    std::vector<Packet> out;
    /* messages still open (their last packet had the more flag), by source and opcode; other packets may come between */
    std::vector<size_t> open;
    for (const Packet &p : packets) {
        // A packet continues an open message with the same source and opcode, so packets of other
        // messages in between stay separate: A1(more), B, A2 gives A1+A2 and B.
        auto continued = std::find_if(open.begin(), open.end(), [&](size_t i) {
            return out[i].source == p.source && out[i].opcode == p.opcode;
        });
        if (continued != open.end()) {
            Packet &message = out[*continued];
            message.data.insert(message.data.end(), p.data.begin(), p.data.end());
            message.raw.insert(message.raw.end(), p.raw.begin(), p.raw.end());
            message.more = p.more;
            if (!p.more)
                open.erase(continued);
            continue;
        }
        out.push_back(p);
        if (p.more)
            open.push_back(out.size() - 1);
    }
    return out;
}

std::vector<uint8_t> memBlockData(uint16_t identityB, const std::string &text)
{
    // The identity goes first as two big-endian bytes, followed by the text with no terminator.
    std::vector<uint8_t> data = {(uint8_t)(identityB >> 8), (uint8_t)identityB};
    data.insert(data.end(), text.begin(), text.end());
    return data;
}

std::vector<uint8_t> macData(uint8_t index, const std::string &text)
{
    std::vector<uint8_t> data = {index};
    data.insert(data.end(), text.begin(), text.end());
    // The text ends with a NUL after the index byte and the characters.
    data.push_back(0);
    return data;
}

Panel panelOf(const std::vector<Packet> &packets)
{
    Panel panel;
    for (const Packet &p : packets) {
        // 0x0020 clears both lines, so only writes after the last clear count.
        if (p.opcode == 0x0020) {
            panel = Panel{};
        } else if (p.opcode == 0x0021 && p.data.size() >= 17) {
            std::string text(p.data.begin() + 1, p.data.begin() + 17);
            (p.data[0] == 0x40 ? panel.line2 : panel.line1) = text;
        }
    }
    return panel;
}

} // namespace ctrlpeer
