/*
 * Streams the sized part of a reply into a file while keeping a running CRC-32, and can move a
 * complete file to its target name. begin makes a fresh file with mkstemp. write appends and
 * updates the CRC and the byte count. end closes the file and marks it complete when the count
 * equals the announced size, and keep renames it. discard runs from begin and from the destructor;
 * it closes any open stream and removes the file unless keep has renamed it.
 */
#include "ReplyFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

std::string errnoText(const std::string &what)
{
    return what + ": " + strerror(errno);
}

// The directory a new file of `target` is made in, with the name's start.
std::string pattern(const std::string &target)
{
    // Without a target, the file goes to TMPDIR, or to /tmp when that is unset or empty.
    if (target.empty()) {
        const char *tmp = getenv("TMPDIR");
        return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/frontend-dump.XXXXXX";
    }
    // With a target, the file sits beside it, e.g. "dump.snp.part.XXXXXX", so the later rename
    // stays within one directory.
    return target + ".part.XXXXXX";
}

} // namespace

ReplyFile::ReplyFile(const std::string &target) : target_(target) {}

ReplyFile::~ReplyFile()
{
    discard();
}

void ReplyFile::discard()
{
    if (file_ != nullptr)
        fclose(file_);
    file_ = nullptr;
    // Once kept, path_ names the target, which must survive.
    if (!path_.empty() && !kept_)
        unlink(path_.c_str());
}

std::string ReplyFile::begin(uint64_t size)
{
    // Each begin starts over, so an earlier file that was not kept is removed.
    discard();
    path_ = pattern(target_);
    expected_ = size;
    written_ = 0;
    complete_ = false;
    kept_ = false;
    crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    // mkstemp replaces the Xs in place, so path_ holds the real name afterwards.
    int fd = mkstemp(&path_[0]);
    if (fd < 0) {
        std::string error = errnoText("cannot make a file " + path_);
        path_.clear();
        return error;
    }
    // A file the user named gets the mode a new file of theirs gets; a
    // temporary one stays private.
    if (!target_.empty()) {
        // The umask can only be read by setting it, so it is set to 0 and put straight back.
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0) {
            std::string error = errnoText("cannot set the mode of " + path_);
            close(fd);
            unlink(path_.c_str());
            path_.clear();
            return error;
        }
    }
    file_ = fdopen(fd, "w+b");
    if (file_ == nullptr) {
        close(fd);
        return errnoText("cannot write " + path_);
    }
    return std::string();
}

std::string ReplyFile::write(const uint8_t *data, size_t length)
{
    if (file_ == nullptr)
        return "no file for the reply's data";
    if (fwrite(data, 1, length, file_) != length)
        return errnoText("cannot write " + path_ + " after " + std::to_string(written_) + " bytes");
    crc_ = static_cast<uint32_t>(crc32(crc_, data, static_cast<uInt>(length)));
    written_ += length;
    return std::string();
}

std::string ReplyFile::end()
{
    if (file_ == nullptr)
        return "no file for the reply's data";
    int closed = fclose(file_);
    file_ = nullptr;
    if (closed != 0)
        return errnoText("cannot write " + path_);
    // A short or overlong transfer still closes without error, but complete_ stays false, which
    // keep refuses.
    complete_ = written_ == expected_;
    return std::string();
}

std::string ReplyFile::keep()
{
    if (!complete_)
        return "the reply's data did not arrive whole";
    // A temporary file, or one already at the target, needs no rename.
    if (target_.empty() || path_ == target_)
        return std::string();
    if (rename(path_.c_str(), target_.c_str()) != 0)
        return errnoText("cannot name " + path_ + " " + target_);
    path_ = target_;
    kept_ = true;
    return std::string();
}
