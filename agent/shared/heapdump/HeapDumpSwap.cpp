/*
 * Keeps a scratch file in which regions are reserved by appending zeros at `end`, then rewritten
 * and read back at their positions. pwrite and pread take explicit offsets, so no shared file
 * offset moves, and one mutex orders every access. A failure sets `hasFailed`, and only
 * adoptLocked() clears it again, through create() or adopt(). Closing, including on destruction,
 * unlinks the file's name.
 */
#include "HeapDumpSwap.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "MessageUtil.h"
#include "TempFiles.h"

namespace {

// Small regions go through one buffer of this size, larger ones through a
// buffer of their own size.
const size_t SWAP_BUFFER = 8192;

bool writeAll(int fd, const char *data, size_t size, long long pos)
{
    // pwrite may write fewer bytes than asked, so the loop goes on from where it stopped. EINTR is
    // retried, and 0 or another error fails.
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        pos += n;
    }
    return true;
}

bool readAll(int fd, char *data, size_t size, long long pos)
{
    while (size > 0) {
        ssize_t n = pread(fd, data, size, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 means the file ended before `size` bytes were read, which counts as a
        // failure.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        pos += n;
    }
    return true;
}

} // namespace

HeapDumpSwap::HeapDumpSwap() : fd(-1), end(0), hasFailed(false)
{
}

HeapDumpSwap::~HeapDumpSwap()
{
    closeLocked();
}

bool HeapDumpSwap::create()
{
    std::lock_guard<std::mutex> lock(use);
    // The previous file is closed and removed before a new one is made, even when making it fails.
    closeLocked();
    std::string name;
    // createFile() returns a descriptor, negative on failure, and fills `name`.
    int created = TempFiles::createFile("ovr", name);
    if (created < 0) {
        MessageUtil::message("Could not get temp file name. Please check your TMP and TMPDIR environment variables.");
        hasFailed = true;
        return false;
    }
    adoptLocked(created, name);
    return true;
}

void HeapDumpSwap::adopt(int descriptor, const std::string &name)
{
    std::lock_guard<std::mutex> lock(use);
    adoptLocked(descriptor, name);
}

void HeapDumpSwap::adoptLocked(int descriptor, const std::string &name)
{
    closeLocked();
    fd = descriptor;
    path = name;
    end = 0;
    // The one place where a failed swap becomes usable again: a new file starts with nothing
    // reserved.
    hasFailed = false;
}

bool HeapDumpSwap::check(bool ok)
{
    if (!ok)
        hasFailed = true;
    return ok;
}

long long HeapDumpSwap::reserve(size_t size)
{
    std::lock_guard<std::mutex> lock(use);
    // After a failure or a close, no region is handed out.
    if (hasFailed || fd < 0)
        return -1;
    // Never destroyed: a dump may still run while the process exits.
    static const std::vector<char> &small = *new std::vector<char>(SWAP_BUFFER, 0);
    std::vector<char> large;
    // For example, 100 bytes use the first 100 of the shared buffer, while 10000 bytes get a
    // zeroed buffer of their own.
    if (size > SWAP_BUFFER)
        large.assign(size, 0);
    const char *zeros = size > SWAP_BUFFER ? large.data() : small.data();
    if (!check(writeAll(fd, zeros, size, end))) {
        MessageUtil::message("Could not write tmp file %s. Aborting. Please check your TMP and TMPDIR environment "
                             "variables.",
                             path.c_str());
        return -1;
    }
    // The region starts at the old end. For example, reserve(16) at end 64 returns 64 and moves
    // end to 80.
    long long pos = end;
    end += static_cast<long long>(size);
    return pos;
}

bool HeapDumpSwap::writeAt(long long pos, const void *data, size_t size)
{
    std::lock_guard<std::mutex> lock(use);
    if (hasFailed || fd < 0)
        return false;
    // Only reserved bytes may be written. For example, with end 80, writeAt(72, p, 16) fails,
    // since 72 + 16 = 88 > 80, and this also fails the swap.
    if (pos < 0 || pos + static_cast<long long>(size) > end) {
        hasFailed = true;
        MessageUtil::message("Could not seek tmp file to pos %lld. Aborting.  Please check your TMP and TMPDIR "
                             "environment variables.",
                             pos);
        return false;
    }
    if (!check(writeAll(fd, static_cast<const char *>(data), size, pos))) {
        MessageUtil::message("Could not write tmp file %s. Aborting. Please check your TMP and TMPDIR environment "
                             "variables.",
                             path.c_str());
        return false;
    }
    return true;
}

bool HeapDumpSwap::readAt(long long pos, void *data, size_t size)
{
    std::lock_guard<std::mutex> lock(use);
    if (hasFailed || fd < 0)
        return false;
    // The same bound as writeAt() applies, so a read never goes past the reserved bytes.
    if (pos < 0 || pos + static_cast<long long>(size) > end) {
        hasFailed = true;
        MessageUtil::message("Could not seek tmp file to pos %lld. Aborting.  Please check your TMP and TMPDIR "
                             "environment variables.",
                             pos);
        return false;
    }
    if (!check(readAll(fd, static_cast<char *>(data), size, pos))) {
        MessageUtil::message("Could not read tmp file %s. Aborting.  Please check your TMP and TMPDIR environment "
                             "variables.",
                             path.c_str());
        return false;
    }
    return true;
}

void HeapDumpSwap::deleteTempFile()
{
    std::lock_guard<std::mutex> lock(use);
    closeLocked();
}

// Also runs from the destructor and from adoptLocked(). It resets `end` but leaves `hasFailed` as
// it is.
void HeapDumpSwap::closeLocked()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
    // A descriptor adopted with an empty name is only closed and never unlinked.
    if (!path.empty())
        unlink(path.c_str());
    path.clear();
    end = 0;
}
