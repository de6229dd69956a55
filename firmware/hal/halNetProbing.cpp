#include "hal/halPrivate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/*
 * The ethernet-probing device under a card root. On the card "/dev/netprobing"
 * is a character device that hands over one whole buffer per read. Below a
 * card root the node is a sequenced-packet socket that the card emulator (or
 * a test) listens on: each message is one buffer, so a read keeps the same
 * one-buffer-per-read contract. A message longer than the reader's buffer
 * reports its full length, as the driver reports an over-long buffer. Reads
 * wait at most 200 ms (EAGAIN) so that a reader can look at its state.
 */

namespace {

enum { READ_TIMEOUT_US = 200000 };

typedef int (*socketCall_t)(int, const struct sockaddr *, socklen_t);

/* `call` (bind or connect) on the address of the node at `path`, through its directory when the path is too long. */
int socketAt(int fd, const std::string &path, socketCall_t call)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() < sizeof address.sun_path) {
        memcpy(address.sun_path, path.c_str(), path.size());
        return call(fd, (struct sockaddr *)&address, sizeof address);
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int directory = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return -1;
    int length = snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", directory,
                          path.c_str() + slash + 1);
    int result = -1;
    if (length > 0 && (size_t)length < sizeof address.sun_path)
        result = call(fd, (struct sockaddr *)&address, sizeof address);
    else
        errno = ENAMETOOLONG;
    int error = errno;
    close(directory);
    errno = error;
    return result;
}

int netProbingOpen(void *, const char *cardPath)
{
    std::string path = halPath(cardPath);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (halSocketConnect(fd, path) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    struct timeval timeout = {0, READ_TIMEOUT_US};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

int netProbingClose(void *, int fd)
{
    return close(fd);
}

ssize_t netProbingRead(void *, int fd, void *buffer, size_t length)
{
    return recv(fd, buffer, length, MSG_TRUNC);
}

ssize_t netProbingWrite(void *, int fd, const void *buffer, size_t length)
{
    return send(fd, buffer, length, MSG_NOSIGNAL);
}

} // namespace

int halSocketBind(int fd, const std::string &path)
{
    return socketAt(fd, path, bind);
}

int halSocketConnect(int fd, const std::string &path)
{
    return socketAt(fd, path, connect);
}

const char HAL_NET_PROBING_DEVICE[] = "/dev/netprobing";

const halDeviceBackend_t halNetProbingBackend = {
    netProbingOpen, netProbingClose, nullptr, nullptr, nullptr, nullptr, netProbingRead, netProbingWrite, nullptr,
};
