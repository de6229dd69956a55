#ifndef KVR_TOOLS_FRONTEND_REPLYFILE_H
#define KVR_TOOLS_FRONTEND_REPLYFILE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "FrontendClient.h"

// A file that takes the sized part of a reply as it arrives, with its CRC-32: a heap dump
// into a private temporary file, or a snapshot into the file the user named. The bytes go to
// a new file beside the target and take the target's name only when keep() is called after
// they all arrived, so an interrupted transfer leaves no partial file and an earlier file of
// that name unchanged. Nothing is made for a reply without a sized part.
class ReplyFile : public ReplySink {
public:
    // `target` empty: a private temporary file under TMPDIR (else /tmp), removed with this
    // object.
    explicit ReplyFile(const std::string &target = std::string());
    ~ReplyFile() override;
    ReplyFile(const ReplyFile &) = delete;
    ReplyFile &operator=(const ReplyFile &) = delete;

    std::string begin(uint64_t size) override;
    std::string write(const uint8_t *data, size_t length) override;
    std::string end() override;

    // Whether a sized part arrived whole.
    bool complete() const { return complete_; }
    // Where the bytes are: the file to read them from.
    const std::string &path() const { return path_; }
    uint64_t size() const { return written_; }
    uint32_t crc() const { return crc_; }
    // Gives the whole file the target's name; an empty string, or what went wrong.
    std::string keep();

private:
    void discard();

    std::string target_;
    std::string path_;
    FILE *file_ = nullptr;
    uint64_t expected_ = 0;
    uint64_t written_ = 0;
    uint32_t crc_ = 0;
    bool complete_ = false;
    bool kept_ = false;
};

#endif
