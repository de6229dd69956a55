/*
 * Writes the agent's console messages to standard error and its debug output to a file in the
 * temporary directory. message formats into a fixed 2048-byte buffer before writing. The debug
 * file is opened lazily under a mutex that closeDebugOut shares, so that it opens once and its
 * writes do not interleave.
 */
#include "MessageUtil.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "TempFiles.h"

namespace {

std::mutex debugLock;
FILE *debugFile = nullptr;

} // namespace

void MessageUtil::message(const char *format, ...)
{
    // Longer messages are cut to 2047 characters by vsnprintf.
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // One fprintf per line keeps lines of different threads apart.
    fprintf(stderr, "Orvane> %s\n", text);
    fflush(stderr);
}

void MessageUtil::text(const std::string &text)
{
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

void MessageUtil::debugOut(const char *format, ...)
{
    // Held across opening and writing, so two threads never open the file twice.
    std::lock_guard<std::mutex> guard(debugLock);
    if (debugFile == nullptr) {
        std::string path = TempFiles::tempDirectory() + "/orvane.debug.out";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        debugFile = fdopen(fd, "w");
        if (debugFile == nullptr) {
            close(fd);
            return;
        }
        // message takes no lock, so calling it while debugLock is held cannot deadlock.
        message("writing debug output to %s.", path.c_str());
    }
    va_list args;
    va_start(args, format);
    vfprintf(debugFile, format, args);
    va_end(args);
    fflush(debugFile);
}

void MessageUtil::closeDebugOut()
{
    std::lock_guard<std::mutex> guard(debugLock);
    if (debugFile != nullptr)
        fclose(debugFile);
    // Reset so that the next debugOut opens and truncates the file again.
    debugFile = nullptr;
}
