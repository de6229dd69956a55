#ifndef KVR_TESTS_TOOLS_FRONTEND_FAKEAGENT_H
#define KVR_TESTS_TOOLS_FRONTEND_FAKEAGENT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A tiny stand-in for the agent's listening side, on 127.0.0.1 and a free port: the handshake,
// framed requests with their acknowledgement bytes, recovery after a broken request, and
// scripted replies. It decodes every byte itself so that it checks the client independently.
// It records the bytes each connection sent and a line per thing it did.
class FakeAgent {
public:
    static constexpr int64_t VM_START = 0x0102030405060708LL;
    static constexpr int64_t NOW = 0x1112131415161718LL;

    FakeAgent();
    ~FakeAgent();

    uint16_t port() const { return port_; }
    void setReplyBody(uint32_t command, const std::vector<uint8_t> &body);
    // Bytes the agent sends right after the reply header of command 76.
    void setLoadInfo(const std::vector<uint8_t> &bytes) { setReplyBody(76, bytes); }
    // The reply body of this command is `head`, then `block` `count` times, then `tail`: a
    // reply larger than memory would like, sent without being held whole.
    void setRepeatedReplyBody(uint32_t command, const std::vector<uint8_t> &head, const std::vector<uint8_t> &block,
                              uint64_t count, const std::vector<uint8_t> &tail);
    // Answers this command with its reply header and half an end marker, then hangs up.
    void setCutShort(uint32_t command) { cutShortCommand_ = command; }
    // From the `count`+1-th request of this command on, the reply body is `body`.
    void setReplyBodyAfter(uint32_t command, int count, const std::vector<uint8_t> &body);
    // Each reply to this command goes `ms` milliseconds after its request, as from a slow agent.
    void setReplyDelay(uint32_t command, int ms);
    // The reply header of this command names the next request id instead of the one asked.
    void setWrongRequestId(uint32_t command) { wrongIdCommand_ = command; }

    // Every byte each connection sent, in order (one entry per accepted connection).
    std::vector<std::vector<uint8_t>> received();
    std::vector<std::string> events();
    // When each line equal to `event` was recorded, in order.
    std::vector<std::chrono::steady_clock::time_point> timesOf(const std::string &event);
    // Waits (bounded) until a line equal to `event` has been recorded.
    bool waitForEvent(const std::string &event, int timeoutMs = 60000);

private:
    void serve();
    void serveConnection(int fd, size_t index);
    bool readExact(int fd, size_t index, uint8_t *out, size_t length);
    void sendAll(int fd, const std::vector<uint8_t> &bytes);
    void record(const std::string &event);
    void recover(int fd, size_t index);
    std::vector<uint8_t> header(uint32_t command, uint32_t requestId);
    // The body of the next reply to `command` (counts the request).
    std::vector<uint8_t> bodyFor(uint32_t command);
    // Waits the delay set for `command`; false when the agent is stopping.
    bool delayReply(uint32_t command);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    bool stopping_ = false;
    uint32_t cutShortCommand_ = 0xFFFFFFFFu;
    uint32_t wrongIdCommand_ = 0xFFFFFFFFu;
    std::map<uint32_t, int> delays_;
    std::map<uint32_t, int> served_;
    std::map<uint32_t, std::pair<int, std::vector<uint8_t>>> laterBodies_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, std::vector<uint8_t>> bodies_;
    struct RepeatedBody {
        std::vector<uint8_t> head, block;
        uint64_t count = 0;
        std::vector<uint8_t> tail;
    };
    std::map<uint32_t, RepeatedBody> repeatedBodies_;
    std::vector<std::vector<uint8_t>> received_;
    std::vector<std::string> events_;
    std::vector<std::chrono::steady_clock::time_point> eventTimes_;
};

#endif
