/*
 * A layout sent by the QVS peer to the running daemon (card emulator, private
 * IPC and network namespaces) ends in the FPGA registers of the scaler, the
 * output arbiter, the positioner, the layer table and the update strobe; the
 * registers are read back through the debug port.
 */

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../DaemonTestSupport.h"
#include "../DebugPortClient.h"

using firmwareTest::connectDebugPort;
using firmwareTest::readFile;
using firmwareTest::readRegisters;
using firmwareTest::setInputFormat;

namespace {

/* A 16-bit field of a pcode as the peer's two big-endian bytes. */
std::string be16(unsigned value)
{
    return " " + std::to_string((value >> 8) & 0xFF) + " " + std::to_string(value & 0xFF);
}

/* SET_HEAD_RESOLUTION of (slot, head): 1080p59.94, no rotation. */
std::string resolutionPcode(int slot, int head)
{
    return "pcode 20 2 " + std::to_string(slot) + " " + std::to_string(head) +
           " 0 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 0x04 0x65 2 0 0 0 0 0 0";
}

/* One window of a layout, as QVS sends it in SET_WINDOW_LAYOUT. */
struct Window {
    int slot, head, winId, source, input;
    unsigned width, height, x, y, fullWidth, fullHeight;
    unsigned cropStart = 0, cropEnd = 0;
};

std::string windowPcode(const Window &w)
{
    std::string pcode = "pcode 20 3 " + std::to_string(w.slot) + " " + std::to_string(w.head) + " " +
                        std::to_string(w.winId) + " " + std::to_string(w.source) + " " + std::to_string(w.input) +
                        be16(w.width) + be16(w.height) + be16(w.x) + be16(w.y);
    for (int i = 0; i < 24; i++) /* de-interlace words, crops, sandbox, widget, stereo */
        pcode += " 0";
    pcode += be16(w.fullWidth) + be16(w.fullHeight) + be16(w.cropStart) + be16(w.cropEnd);
    for (int i = 0; i < 7; i++) /* vertical full crops and padding to 52 bytes */
        pcode += " 0";
    return pcode;
}

std::string applyPcode(int slot, int head, int windows)
{
    return "pcode 20 0 " + std::to_string(slot) + " " + std::to_string(head) + " " + std::to_string(windows) + " 0";
}

class ScalerE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log());
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "layoutManager", "debuger"});
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    std::string log() { return dir / "firmware.log"; }
    void start() { pid = firmwareTest::startEmulatedDaemon(dir); }
    /* Starts the daemon with its probes on and every input locked to 1080p29.97 (format 11). */
    void startWithLockedInputs()
    {
        mkdir((dir / "root/etc").c_str(), 0755);
        std::ofstream(dir / "root/etc/cardsim.conf") << "slot=0\n";
        firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "layoutManager", "debuger", "interruptController",
                                               "probing"});
        start();
        ASSERT_TRUE(waitForLog("Starting service probing")) << readFile(log());
        for (int i = 0; i < 9; i++)
            setInputFormat(i, 11);
        ASSERT_TRUE(waitForLog("Sending All Video Data to the layoutManager!")) << readFile(log());
    }
    bool waitForLog(const std::string &needle, int milliseconds = 60000)
    {
        return firmwareTest::waitForLogIn(log(), needle, 1, milliseconds);
    }
    int peer(const std::string &arguments) { return firmwareTest::runQvsPeer(arguments, dir / "peer.out", true); }

    TempDir dir;
    pid_t pid = -1;
};

TEST_F(ScalerE2E, LayoutFromQvsEndsInTheScalerRegisters)
{
    start();
    ASSERT_TRUE(waitForLog("Starting service layoutManager")) << readFile(log());
    /*
     * Head 0 (slot 4, head 0): 1080p59.94; window 0 of this card (slot 4) on
     * input 0, 960 x 540 at 100,200; APPLY_LAYOUT with one window. Input 0 has
     * no signal, so the window shows the default 1920 x 1080 progressive input.
     */
    const std::string resolution = "pcode 20 2 4 0 0 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 "
                                   "0x04 0x65 2 0 0 0 0 0 0";
    std::string window = "pcode 20 3 4 0 0 4 0 0x03 0xc0 0x02 0x1c 0 100 0 200";
    for (int i = 0; i < 24; i++) /* de-interlace words, crops, sandbox, widget, stereo */
        window += " 0";
    window += " 0x03 0xc0 0x02 0x1c"; /* full size: the same, no spanning */
    for (int i = 0; i < 11; i++) /* input crops and padding to 52 bytes */
        window += " 0";
    ASSERT_EQ(peer(resolution + " " + window + " pcode 20 0 4 0 1 0"), 0) << readFile(dir / "peer.out");
    ASSERT_TRUE(waitForLog("video path processing Succeeded")) << readFile(log());

    int fd = connectDebugPort();
    ASSERT_GE(fd, 0);
    std::vector<uint16_t> block = readRegisters(fd, 3, 6144, 44);
    ASSERT_EQ(block.size(), 44u);
    EXPECT_EQ(block[4], 25);              /* first active line of format 0 */
    EXPECT_EQ(block[5], 1079 + 25);
    EXPECT_EQ(block[8], 1);               /* progressive filter */
    EXPECT_EQ(block[17], 0);              /* scaled: no bypass */
    EXPECT_EQ(block[19], 5);              /* halving: coefficient set 5 */
    EXPECT_EQ(block[21], 4);              /* vertical increment 1.0 = 0x40000 */
    EXPECT_EQ(block[27], 2048 - 1920);    /* bandwidth reserve */
    EXPECT_EQ(block[29], 540);
    EXPECT_EQ(block[36], 4);              /* horizontal increment 1.0 */
    EXPECT_EQ(block[40], 960);
    EXPECT_EQ(readRegisters(fd, 3, 7168, 1), std::vector<uint16_t>({1}));
    /* Positioner of layer window 0, quadrant 0: x 100-1060, lines 242-782, enabled. */
    EXPECT_EQ(readRegisters(fd, 1, 6144, 10),
              std::vector<uint16_t>({100, 1060, 242, 782, 100, 1060, 241, 781, 1, 0}));
    EXPECT_EQ(readRegisters(fd, 1, 5248, 1), std::vector<uint16_t>({512}));
    EXPECT_EQ(readRegisters(fd, 1, 6324, 1), std::vector<uint16_t>({1}));
    close(fd);
}

/*
 * What the card shows, read back from the FPGAs: the output arbiter's enabled
 * scalers and, for each frame-buffer quadrant, the scalers whose positioner
 * is enabled with the area they show (layer 0).
 */
std::string shown(int fd)
{
    std::vector<uint16_t> arbiter = readRegisters(fd, 3, 7168, 1);
    if (arbiter.size() != 1)
        return "no answer";
    std::ostringstream out;
    out << "arbiter";
    for (int id = 0; id < 9; id++)
        if (arbiter[0] & (1u << id))
            out << " s" << id;
    for (int q = 0; q < 4; q++) {
        std::vector<uint16_t> blocks = readRegisters(fd, 1, 6144 + 512 * q, 90);
        if (blocks.size() != 90)
            return "no answer";
        out << " | q" << q << ":";
        for (int id = 0; id < 9; id++) {
            const uint16_t *p = &blocks[10 * id];
            if (p[8] & 1)
                out << " s" << id << " " << p[0] << "-" << p[1] << "x" << p[2] << "-" << p[3];
        }
    }
    return out.str();
}

/* Polls what the card shows until it is `expected`; what it showed last. */
std::string waitUntilShown(const std::string &expected, int milliseconds = 20000)
{
    std::string last;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    do {
        int fd = connectDebugPort();
        if (fd < 0)
            return "no debug port";
        last = shown(fd);
        close(fd);
        if (last == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return last;
}

/*
 * A window that a head shows no more gives its scaler back, whatever the
 * reason it left: its part of a spanning window belongs to another head, the
 * card already shows nine windows on the head, its input is not one of the
 * card's, or the layout holds fewer windows. The scaler is then free for the
 * next window that needs one, its place on the screen goes dark, and an empty
 * layout leaves every scaler free and nothing shown.
 */
TEST_F(ScalerE2E, AWindowTheHeadNoLongerShowsGivesItsScalerBack)
{
    struct Step {
        std::string pcodes;
        std::string shows;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const std::string heads02 = resolutionPcode(4, 0) + " " + resolutionPcode(5, 0);
    std::string nine;
    for (unsigned i = 1; i <= 9; i++)
        nine += " " + windowPcode({4, 0, (int)i, 4, 0, 160, 90, 160 * (i - 1), 0, 160, 90});
    std::string eightShown = "arbiter s0 s1 s2 s3 s4 s5 s6 s7 s8 | q0:";
    for (unsigned i = 0; i < 8; i++)
        eightShown += " s" + std::to_string(i) + " " + std::to_string(160 * i) + "-" + std::to_string(160 * i + 160) +
                      "x42-132";
    const std::string nineShown = eightShown + " s8 1280-1440x42-132 | q1: | q2: | q3:";
    const std::string nothing = "arbiter | q0: | q1: | q2: | q3:";
    const std::string emptyLayout = applyPcode(4, 0, 0) + " " + applyPcode(5, 0, 0);
    const std::vector<Case> cases = {
        {"window of head 2 dragged left to span heads 0 and 2",
         {{heads02 + " " + windowPcode({5, 0, 7, 4, 0, 640, 360, 100, 100, 640, 360}) + " " + applyPcode(5, 0, 1),
           "arbiter s0 | q0: | q1: | q2: s0 100-740x142-502 | q3:"},
          /* Head 0 shows it now, across into head 2; head 2 leaves its part to head 0. */
          {windowPcode({4, 0, 7, 4, 0, 320, 360, 1600, 100, 640, 360}) + " " + applyPcode(4, 0, 1) + " " +
               windowPcode({5, 0, 7, 4, 0, 320, 360, 0, 100, 640, 360}) + " " + applyPcode(5, 0, 1),
           "arbiter s1 | q0: s1 1600-1920x142-502 | q1: | q2: s1 2192-320x142-502 | q3:"},
          {emptyLayout, nothing}}},
        {"a tenth window ahead of the nine the card shows",
         {{heads02 + nine + " " + applyPcode(4, 0, 9), nineShown},
          /* Window 0 comes first in the layout: window 9 is the tenth and is not shown. */
          {windowPcode({4, 0, 0, 4, 0, 160, 90, 0, 500, 160, 90}) + " " + applyPcode(4, 0, 10),
           eightShown + " s8 0-160x542-632 | q1: | q2: | q3:"},
          {emptyLayout, nothing}}},
        {"a window moved to an input the card does not have",
         {{heads02 + " " + windowPcode({4, 0, 0, 4, 0, 320, 180, 0, 0, 320, 180}) + " " + applyPcode(4, 0, 1),
           "arbiter s0 | q0: s0 0-320x42-222 | q1: | q2: | q3:"},
          {windowPcode({4, 0, 0, 4, 12, 320, 180, 400, 0, 320, 180}) + " " + applyPcode(4, 0, 1), nothing},
          {windowPcode({4, 0, 1, 4, 1, 320, 180, 800, 0, 320, 180}) + " " + applyPcode(4, 0, 2),
           "arbiter s0 | q0: s0 800-1120x42-222 | q1: | q2: | q3:"},
          {emptyLayout, nothing}}},
        {"a layout of fewer windows",
         {{heads02 + " " + windowPcode({4, 0, 0, 4, 0, 320, 180, 0, 0, 320, 180}) + " " +
               windowPcode({4, 0, 1, 4, 0, 320, 180, 400, 0, 320, 180}) + " " + applyPcode(4, 0, 2),
           "arbiter s0 s1 | q0: s0 0-320x42-222 s1 400-720x42-222 | q1: | q2: | q3:"},
          {applyPcode(4, 0, 1), "arbiter s0 | q0: s0 0-320x42-222 | q1: | q2: | q3:"},
          {emptyLayout, nothing}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        unlink(log().c_str());
        SetUp();
        start();
        ASSERT_TRUE(waitForLog("Starting service layoutManager")) << readFile(log());
        for (size_t s = 0; s < c.steps.size(); s++) {
            ASSERT_EQ(peer(c.steps[s].pcodes), 0) << readFile(dir / "peer.out");
            EXPECT_EQ(waitUntilShown(c.steps[s].shows), c.steps[s].shows) << "step " << s;
        }
    }
}

/* SET_WINDOW_ATTRIBUTES of (slot, head, winId): kill chroma and detail enhancement `detail`. */
std::string attributesPcode(int slot, int head, int winId, int killChroma, int detail)
{
    return "pcode 20 7 " + std::to_string(slot) + " " + std::to_string(head) + " " + std::to_string(winId) +
           " 0 " + std::to_string(killChroma) + " " + std::to_string(detail) + " 0 0 0 0 0 0";
}

/*
 * A layout the scaler refuses (one of its windows lies beyond the head, has
 * no width, or crops more than its whole input) programs nothing, and the
 * card keeps showing what it showed. Once QVS corrects that window, the next
 * apply shows the whole layout: the windows that came with the refused
 * layout, and their new attributes, are programmed then as well, not only
 * the window that was corrected. The inputs carry a picture: a window of an
 * input without one is programmed again at every apply anyway.
 */
TEST_F(ScalerE2E, TheWindowsOfARefusedLayoutAreShownOnceItIsCorrected)
{
    struct Step {
        std::string pcodes;
        std::string shows;
        const char *refusal;          /* the scaler's line for this step, or null */
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        uint16_t window0Attributes;   /* positioner attributes of window 0 (scaler 0) at the end */
    };
    const std::string heads02 = resolutionPcode(4, 0) + " " + resolutionPcode(5, 0);
    const std::string window0 = windowPcode({4, 0, 0, 4, 0, 320, 180, 0, 0, 320, 180});
    const std::string window1 = windowPcode({4, 0, 1, 4, 1, 320, 180, 1000, 0, 320, 180});
    const std::string nothing = "arbiter | q0: | q1: | q2: | q3:";
    const std::string window0Shown = "arbiter s0 | q0: s0 0-320x42-222 | q1: | q2: | q3:";
    const std::string bothShown = "arbiter s0 s1 | q0: s0 0-320x42-222 s1 1000-1320x42-222 | q1: | q2: | q3:";
    const char *beyond = "Received data is not valid, Error no 13";
    const std::vector<Case> cases = {
        {"a window beyond the head's width",
         {{heads02 + " " + window0 + " " + windowPcode({4, 0, 1, 4, 1, 320, 180, 5000, 0, 320, 180}) + " " +
               applyPcode(4, 0, 2),
           nothing, beyond},
          {window1 + " " + applyPcode(4, 0, 2), bothShown, nullptr}},
         1},
        {"a window of no width",
         {{heads02 + " " + window0 + " " + windowPcode({4, 0, 1, 4, 1, 0, 180, 1000, 0, 0, 180}) + " " +
               applyPcode(4, 0, 2),
           nothing, "Received data is not valid, Error no 11"},
          {window1 + " " + applyPcode(4, 0, 2), bothShown, nullptr}},
         1},
        {"a window cropping more than its input",
         {{heads02 + " " + window0 + " " +
               windowPcode({4, 0, 1, 4, 1, 320, 180, 1000, 0, 320, 180, 60000, 0}) + " " + applyPcode(4, 0, 2),
           nothing, "Received data is not valid, Error no 15"},
          {window1 + " " + applyPcode(4, 0, 2), bothShown, nullptr}},
         1},
        {"new attributes of a shown window in a refused layout",
         {{heads02 + " " + window0 + " " + applyPcode(4, 0, 1), window0Shown, nullptr},
          /* Kill chroma, detail 5: attributes 1 + 2 x 5 + 32, but the layout is refused. */
          {attributesPcode(4, 0, 0, 1, 5) + " " + windowPcode({4, 0, 1, 4, 1, 320, 180, 5000, 0, 320, 180}) + " " +
               applyPcode(4, 0, 2),
           window0Shown, beyond},
          {window1 + " " + applyPcode(4, 0, 2), bothShown, nullptr}},
         43},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        unlink(log().c_str());
        SetUp();
        startWithLockedInputs();
        for (size_t s = 0; s < c.steps.size(); s++) {
            const Step &step = c.steps[s];
            ASSERT_EQ(peer(step.pcodes), 0) << readFile(dir / "peer.out");
            if (step.refusal) {
                ASSERT_TRUE(waitForLog(step.refusal)) << "step " << s << "\n" << readFile(log());
            }
            EXPECT_EQ(waitUntilShown(step.shows), step.shows) << "step " << s;
        }
        /* the attributes are written after the positioners: wait for them too */
        std::vector<uint16_t> attributes;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            int fd = connectDebugPort();
            ASSERT_GE(fd, 0);
            attributes = readRegisters(fd, 1, 6144 + 8, 1);
            close(fd);
            if (attributes == std::vector<uint16_t>({c.window0Attributes}))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        EXPECT_EQ(attributes, std::vector<uint16_t>({c.window0Attributes}));
    }
}

/* SET_HEAD_RESOLUTION of (slot, head): 1080p59.94 turned by `rotation` (0 none, 1 a quarter turn). */
std::string rotatedResolutionPcode(int slot, int head, int rotation)
{
    return "pcode 20 2 " + std::to_string(slot) + " " + std::to_string(head) + " " + std::to_string(rotation) +
           " 0x17 0x6a 0x08 0xd7 0xaa 0xa0 0x07 0x80 0x04 0x38 0x08 0x98 0x04 0x65 2 0 0 0 0 0 0";
}

/*
 * A head turned (or turned back) by QVS shows the windows it already had in
 * its new orientation at the next apply, although their layouts did not
 * change: on a turned head a window's positioner starts 32 pixels further
 * right and 77 lines down (its VANC) instead of 42, and ends at its width
 * past that, as for a window QVS sends anew.
 */
TEST_F(ScalerE2E, AHeadsWindowsFollowItsNewRotationAtTheNextApply)
{
    startWithLockedInputs();
    const std::string windows = windowPcode({4, 0, 0, 4, 0, 540, 540, 100, 100, 540, 540}) + " " +
                                windowPcode({4, 0, 1, 4, 1, 540, 540, 400, 700, 540, 540});
    ASSERT_EQ(peer(rotatedResolutionPcode(4, 0, 0) + " " + resolutionPcode(5, 0) + " " + windows + " " +
                   applyPcode(4, 0, 2)),
              0)
        << readFile(dir / "peer.out");
    const std::string upright = "arbiter s0 s1 | q0: s0 100-640x142-682 s1 400-940x742-1282 | q1: | q2: | q3:";
    ASSERT_EQ(waitUntilShown(upright, 60000), upright);
    /* The head turns; QVS sends the same windows again (no change to them) and applies. */
    ASSERT_EQ(peer(rotatedResolutionPcode(4, 0, 1) + " " + windows + " " + applyPcode(4, 0, 2)), 0)
        << readFile(dir / "peer.out");
    const std::string turned = "arbiter s0 s1 | q0: s0 132-672x177-717 s1 432-972x777-1317 | q1: | q2: | q3:";
    EXPECT_EQ(waitUntilShown(turned, 60000), turned);
    /* And back, with the apply alone. */
    ASSERT_EQ(peer(rotatedResolutionPcode(4, 0, 0) + " " + applyPcode(4, 0, 2)), 0) << readFile(dir / "peer.out");
    EXPECT_EQ(waitUntilShown(upright, 60000), upright);
}

/*
 * A window that QVS moves to another input of the card, where another window
 * of the head already is, stays on the screen when the same apply also shows
 * a window of that input the head did not show before (the layout's window
 * count grew): every window of the input is shown, each with a scaler.
 */
TEST_F(ScalerE2E, AWindowMovedToAnInputOfTheCardStaysShownBesideANewcomer)
{
    start();
    ASSERT_TRUE(waitForLog("Starting service layoutManager")) << readFile(log());
    /* Windows 0 and 2 on input 1, window 1 on input 2; the apply shows the first two. */
    ASSERT_EQ(peer(resolutionPcode(4, 0) + " " + resolutionPcode(5, 0) + " " +
                   windowPcode({4, 0, 0, 4, 1, 320, 180, 0, 0, 320, 180}) + " " +
                   windowPcode({4, 0, 1, 4, 2, 320, 180, 400, 0, 320, 180}) + " " +
                   windowPcode({4, 0, 2, 4, 1, 320, 180, 800, 0, 320, 180}) + " " + applyPcode(4, 0, 2)),
              0)
        << readFile(dir / "peer.out");
    const std::string two = "arbiter s0 s1 | q0: s0 0-320x42-222 s1 400-720x42-222 | q1: | q2: | q3:";
    ASSERT_EQ(waitUntilShown(two, 60000), two);
    /* Window 1 goes to input 1, in the same place, and the apply shows all three. */
    ASSERT_EQ(peer(windowPcode({4, 0, 1, 4, 1, 320, 180, 400, 0, 320, 180}) + " " + applyPcode(4, 0, 3)), 0)
        << readFile(dir / "peer.out");
    const std::string three =
        "arbiter s0 s1 s2 | q0: s0 0-320x42-222 s1 800-1120x42-222 s2 400-720x42-222 | q1: | q2: | q3:";
    EXPECT_EQ(waitUntilShown(three, 60000), three);
}

/*
 * How scalers `ids` take their input: the deinterlacer's two enables and the
 * scaler's filter mode and vertical increment.
 */
std::string deinterlacing(int fd, const std::vector<int> &ids)
{
    std::ostringstream out;
    for (int id : ids) {
        std::vector<uint16_t> first = readRegisters(fd, 3, 7200 + id, 1), second = readRegisters(fd, 3, 7216 + id, 1);
        std::vector<uint16_t> block = readRegisters(fd, 3, 6144 + 64 * id, 22);
        if (first.size() != 1 || second.size() != 1 || block.size() != 22)
            return "no answer";
        out << " | s" << id << " deinterlacer " << first[0] << "," << second[0] << " filter " << block[8]
            << " increment " << (block[20] | (uint32_t)block[21] << 16);
    }
    return out.str();
}

/*
 * A window whose deinterlacer goes to another window, or comes back to it,
 * is programmed again for the input it then gets: a 1080i field shown 1080
 * lines tall is read as a deinterlaced frame (filter mode 3 + 16, 1080 lines
 * in, increment 0) while it holds its deinterlacer, and as a field otherwise
 * (filter mode 3, 540 lines in, increment (540 - 1080) / 1080 as 24-bit
 * two's complement with 18 fractional bits). The deinterlacers share a budget
 * of four 1080i fields, given in input order at each apply.
 */
TEST_F(ScalerE2E, AWindowIsProgrammedForTheDeinterlacerItHasAfterEachApply)
{
    mkdir((dir / "root/etc").c_str(), 0755);
    std::ofstream(dir / "root/etc/cardsim.conf") << "slot=0\ncardType=4\n";
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "layoutManager", "debuger", "interruptController",
                                           "probing"});
    start();
    ASSERT_TRUE(waitForLog("Starting service probing")) << readFile(log());
    /* Inputs 0-4 carry 1080i59.94 (format 10), the others 1080p29.97 (format 11). */
    for (int i = 0; i < 9; i++)
        setInputFormat(i, i < 5 ? 10 : 11);
    ASSERT_TRUE(waitForLog("Sending All Video Data to the layoutManager!", 60000)) << readFile(log());
    /* What scalers `scalers` must show, each {id, holds its deinterlacer}, and what they show once they do. */
    auto check = [&](const std::vector<std::pair<int, bool>> &scalers) {
        const uint32_t fieldIncrement = 16777216 - 131073;
        std::ostringstream out;
        std::vector<int> ids;
        for (const auto &s : scalers) {
            out << " | s" << s.first << " deinterlacer " << s.second << "," << s.second << " filter "
                << (s.second ? 19 : 3) << " increment " << (s.second ? 0 : fieldIncrement);
            ids.push_back(s.first);
        }
        std::string expected = out.str(), last;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            int fd = connectDebugPort();
            last = fd < 0 ? "no debug port" : deinterlacing(fd, ids);
            close(fd);
            if (last == expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        EXPECT_EQ(last, expected);
    };
    /* Windows 1-4 of input 2, each 960 x 1080: four deinterlacers, the whole budget. */
    std::string pcodes = resolutionPcode(4, 0);
    for (int i = 1; i <= 4; i++)
        pcodes += " " + windowPcode({4, 0, i, 4, 2, 960, 1080, 0, 0, 960, 1080});
    ASSERT_EQ(peer(pcodes + " " + applyPcode(4, 0, 4)), 0) << readFile(dir / "peer.out");
    check({{0, true}, {1, true}, {2, true}, {3, true}});
    /* Window 0 of input 0 comes first: it takes scaler 4 and window 4's deinterlacer (scaler 3). */
    ASSERT_EQ(peer(windowPcode({4, 0, 0, 4, 0, 960, 1080, 960, 0, 960, 1080}) + " " + applyPcode(4, 0, 5)), 0);
    check({{0, true}, {1, true}, {2, true}, {3, false}, {4, true}});
    /* Window 0 leaves: window 4 has its deinterlacer again. */
    ASSERT_EQ(peer(windowPcode({4, 0, 0, 0, 0, 960, 1080, 960, 0, 960, 1080}) + " " + applyPcode(4, 0, 4)), 0);
    check({{0, true}, {1, true}, {2, true}, {3, true}});
}

} // namespace
