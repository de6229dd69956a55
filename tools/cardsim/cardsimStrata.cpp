#include "cardsim/cardsim.h"

#include "cardsim/cardsimPrivate.h"
#include "hal/hal.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

/* The card's front button: a UIO node below the card root that yields one 4-byte count per press. */

static const char BUTTON_NODE[] = "/dev/uio0";

int cardsimButtonCreate(void)
{
    if (!halUnderCardRoot())
        return -1;
    std::string path = halPath(BUTTON_NODE);
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISFIFO(st.st_mode) ? 0 : -1;
    return mkfifo(path.c_str(), 0600) == 0 || errno == EEXIST ? 0 : -1;
}

int cardsimButtonPress(uint32_t count)
{
    if (cardsimButtonCreate() != 0)
        return -1;
    /* Without a reader (no listener) the press is lost, as on the card. */
    int fd = open(halPath(BUTTON_NODE).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = write(fd, &count, sizeof count) == (ssize_t)sizeof count ? 0 : -1;
    close(fd);
    return rc;
}

/*
 * The frame's serial line "/dev/ttyO1": a pseudo-terminal whose far end no
 * frame controller answers; what the card sends there is read and dropped.
 * The node below the card root is a link to "/proc/self/fd/N", the line's
 * terminal end that this process keeps open: it reaches the line only from the
 * process that made it, and a link left behind by an earlier process is
 * replaced. A node of another kind (a test's own controller on a terminal) is
 * kept. The line lives as long as the process.
 */

static const char SERIAL_NODE[] = "/dev/ttyO1";
static const char SELF_FD_PREFIX[] = "/proc/self/fd/";

static struct {
    std::mutex mutex;
    int terminal = -1;
} serialLine;

static void *drainSerialLine(void *master)
{
    char bytes[256];
    int fd = (int)(intptr_t)master;
    for (;;) {
        ssize_t got = read(fd, bytes, sizeof bytes);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        if (got < 0 && errno != EIO)
            return nullptr;
        /* no terminal end open (EIO), or an end of stream: wait rather than spin */
        usleep(100000);
    }
}

/* Opens the line once per process; its terminal end's descriptor, or -1. Under serialLine.mutex. */
static int openSerialLine(void)
{
    if (serialLine.terminal >= 0)
        return serialLine.terminal;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return -1;
    char name[64];
    int terminal = -1;
    if (grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0)
        terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || halStartDetachedThread(drainSerialLine, (void *)(intptr_t)master, nullptr) != 0) {
        if (terminal >= 0)
            close(terminal);
        close(master);
        return -1;
    }
    serialLine.terminal = terminal;
    return terminal;
}

int cardsimSerialLineProvide(void)
{
    if (!halUnderCardRoot())
        return -1;
    std::string path = halPath(SERIAL_NODE);
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    bool madeHere = length > 0 && strncmp(target, SELF_FD_PREFIX, strlen(SELF_FD_PREFIX)) == 0;
    struct stat st;
    if (!madeHere && lstat(path.c_str(), &st) == 0)
        return 0;
    std::lock_guard<std::mutex> lock(serialLine.mutex);
    int terminal = openSerialLine();
    if (terminal < 0)
        return -1;
    std::string link = SELF_FD_PREFIX + std::to_string(terminal);
    if (madeHere && (size_t)length == link.size() && memcmp(target, link.data(), link.size()) == 0)
        return 0;
    unlink(path.c_str());
    cardsimMakeParents(path);
    return symlink(link.c_str(), path.c_str()) == 0 ? 0 : -1;
}
