#ifndef KVR_TESTS_DEBUGPORTCLIENT_H
#define KVR_TESTS_DEBUGPORTCLIENT_H

/*
 * A client of the daemon's debug port (TCP 8989) that reads device registers back. The daemon
 * closes a client left idle for its limit: a request on such a connection goes again on a new
 * one, it does not end the test with SIGPIPE.
 */

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "utils/utils.h"

namespace firmwareTest {

/*
 * Connects to the debug port, trying for up to `seconds` (a daemon on a busy machine may take a while
 * to listen); -1 when it does not answer. Each read on it waits up to 20 s: the limits only end a test
 * whose daemon never answers.
 */
inline int connectDebugPort(int seconds = 60)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8989);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&address, sizeof address) == 0) {
            timeval timeout = {20, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
}

/*
 * Sends `request` and reads `replyLength` bytes of its reply; the bytes read. The daemon closes a
 * client left idle for its limit, which a wait of the test may outlast on a busy machine: a request
 * that got no byte back on such a connection was never taken, and goes once more on a new one put in
 * the place of `fd` (the caller's descriptor stays good). A daemon that answers nothing within the
 * read limit is not asked again.
 */
inline std::vector<uint8_t> exchange(int fd, const std::vector<uint8_t> &request, size_t replyLength)
{
    for (int attempt = 0;; attempt++) {
        std::vector<uint8_t> reply(replyLength);
        size_t got = 0;
        bool closed = send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size();
        while (!closed && got < reply.size()) {
            ssize_t n = read(fd, reply.data() + got, reply.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                closed = n == 0 || errno == ECONNRESET;
                break;
            }
            got += (size_t)n;
            /* a refusal (NACK) is one byte long */
            if (got == 1 && reply[0] == 0xFF)
                break;
        }
        reply.resize(got);
        if (got > 0 || !closed || attempt > 0)
            return reply;
        int fresh = connectDebugPort(1);
        if (fresh < 0)
            return reply;
        dup2(fresh, fd);
        close(fresh);
    }
}

/* Debug-port read of `count` registers: header, CRC-16 of its first 8 bytes, then ACK and big-endian words. */
inline std::vector<uint16_t> readRegisters(int fd, uint8_t device, uint32_t address, uint8_t count)
{
    std::vector<uint8_t> h = {0x7F, 1, device, (uint8_t)(address >> 24), (uint8_t)(address >> 16),
                              (uint8_t)(address >> 8), (uint8_t)address, count};
    uint16_t crc = crc16Ccitt(h.data(), h.size());
    h.push_back((uint8_t)(crc >> 8));
    h.push_back((uint8_t)crc);
    std::vector<uint8_t> reply = exchange(fd, h, 1 + 2 * (size_t)count);
    if (reply.size() != 1 + 2 * (size_t)count || reply[0] != 0x00)
        return {};
    std::vector<uint16_t> words;
    for (size_t i = 0; i < count; i++)
        words.push_back((uint16_t)(reply[1 + 2 * i] << 8 | reply[2 + 2 * i]));
    return words;
}

/* Debug-port write of big-endian `words` from `address`: header, CRC-16 of its first 8 bytes, the data; true on ACK. */
inline bool writeRegisters(int fd, uint8_t device, uint32_t address, const std::vector<uint16_t> &words)
{
    std::vector<uint8_t> h = {0x7F, 2, device, (uint8_t)(address >> 24), (uint8_t)(address >> 16),
                              (uint8_t)(address >> 8), (uint8_t)address, (uint8_t)words.size()};
    uint16_t crc = crc16Ccitt(h.data(), h.size());
    h.push_back((uint8_t)(crc >> 8));
    h.push_back((uint8_t)crc);
    for (uint16_t word : words) {
        h.push_back((uint8_t)(word >> 8));
        h.push_back((uint8_t)word);
    }
    std::vector<uint8_t> reply = exchange(fd, h, 1);
    return reply.size() == 1 && reply[0] == 0x00;
}

} // namespace firmwareTest

#endif
