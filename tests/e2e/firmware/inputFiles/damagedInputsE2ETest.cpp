/*
 * Damaged values in the files the daemon reads at start-up, on the real
 * kvr-firmware with the card emulator in private IPC and network namespaces:
 * configuration.xml values of the wrong type or range, a boot-environment
 * configuration with a size no flash holds, and a restore point with NUL
 * bytes. Each is refused with a line naming the file and the value, the
 * default stands, and the daemon goes on with everything else.
 */

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../DaemonTestSupport.h"
#include "cardsim/cardsim.h"

using firmwareTest::readFile;

namespace {

size_t countIn(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

bool connectsOn(uint16_t port)
{
    for (int attempt = 0; attempt < 200; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, (sockaddr *)&address, sizeof address) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

/* One parameter of configuration.xml, what the file says, and what the daemon must do with it. */
struct ConfigValue {
    const char *name;      /* the service's name element */
    const char *parameter; /* null: the service is only named (its values follow in other rows) */
    const char *text;      /* null: the parameter is missing from the file */
    const char *refused;   /* the refusal after "<file>: " */
    const char *then;      /* a line that shows the default at work */
};

class DamagedInputs : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NAMESPACES();
        firmwareTest::makeCardRoot(dir, log(), {"root/etc", "root/dev", "root/dev/shm"});
    }
    void TearDown() override { firmwareTest::stopDaemon(dir, pid); }
    std::string log() { return dir / "firmware.log"; }
    std::string configPath() { return dir / "root/usr/local/q7/firmware/configuration.xml"; }
    std::string restorePoint() { return dir / "root/usr/local/q7/firmware/restorepoint.rsp"; }
    bool waitForLog(const std::string &needle, int milliseconds = 60000)
    {
        return firmwareTest::waitForLogIn(log(), needle, 1, milliseconds);
    }
    /*
     * Writes configuration.xml of `values` (each service's name, then its parameters), starts the daemon
     * on it and checks that every refused value is said once, with the file's path, and every other
     * value of a parameter is not named; each row's line that shows the value at work is awaited
     * (`lastLine` up to `lastLineMs`). The daemon's log when all have come.
     */
    template <size_t N>
    std::string configValuesAtWork(const ConfigValue (&values)[N], const std::string &lastLine, int lastLineMs = 20000)
    {
        std::ofstream config(configPath());
        config << "<configuration><version>1.0</version><service>";
        for (const ConfigValue &v : values) {
            config << "<name>" << v.name << "</name>";
            if (v.parameter && v.text)
                config << "<" << v.parameter << ">" << v.text << "</" << v.parameter << ">";
        }
        config << "</service></configuration>\n";
        config.close();
        std::ofstream(dir / "root/etc/cardsim.conf") << "slot=0\n";

        pid = firmwareTest::startEmulatedDaemon(dir);
        EXPECT_TRUE(waitForLog(lastLine, lastLineMs)) << readFile(log());
        std::string logged = readFile(log());
        for (const ConfigValue &v : values) {
            SCOPED_TRACE(std::string(v.name) + "." + (v.parameter ? v.parameter : "") + " = " + (v.text ? v.text : "(missing)"));
            if (v.refused) {
                EXPECT_EQ(countIn(logged, configPath() + ": " + v.refused), 1u) << logged;
            } else if (v.parameter) {
                EXPECT_EQ(logged.find(std::string("service.") + v.name + "." + v.parameter + " "), std::string::npos)
                    << logged;
            }
            /* the services start one after another: a later one's line may still come */
            EXPECT_TRUE(waitForLog(v.then)) << readFile(log());
        }
        return readFile(log());
    }
    /*
     * Starts the daemon on the card root as it is (its standard error apart), waits until its
     * services start, stops it with SIGINT and checks its exit. What it printed on standard error.
     */
    std::string startedAndStopped()
    {
        unlink(log().c_str());
        auto begin = std::chrono::steady_clock::now();
        pid = firmwareTest::startDaemon(dir, {"-e", "-l", dir / "log4c", "-d", "0"}, true);
        EXPECT_TRUE(waitForLog("Starting service debuger", 60000)) << readFile(dir / "stderr") << readFile(log());
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the daemon ended during start-up";
        int status = firmwareTest::interruptDaemon(pid, 5000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return readFile(dir / "stderr");
    }
    TempDir dir;
    pid_t pid = -1;
};

const ConfigValue configValues[] = {
    {"pcodeProcessor", "enable", "yes",
     "service.pcodeProcessor.enable = \"yes\" refused, it is not a whole number from 0 to 1: 0 used",
     "Not starting service pcodeProcessor"},
    {"layoutManager", "enable", "2",
     "service.layoutManager.enable = \"2\" refused, it is not a whole number from 0 to 1: 0 used",
     "Not starting service layoutManager"},
    {"hdrManager", "enable", "1abc",
     "service.hdrManager.enable = \"1abc\" refused, it is not a whole number from 0 to 1: 0 used",
     "Not starting service hdrManager"},
    {"debuger", "enable", "1", nullptr, "Starting service debuger"},
    {"persistentDataStorage", "enable", "1", nullptr, "Starting service persistentDataStorage"},
    {"persistentDataStorage", "postponeStartup", "99999999999",
     "service.persistentDataStorage.postponeStartup = \"99999999999\" refused, it is not a whole number from "
     "-2147483648 to 2147483647: 0 used",
     "Service persistentDataStorage must be created now (postponeStartup defined = 0)"},
    {"systemConfigHandler", "postponeStartup", "soon",
     "service.systemConfigHandler.postponeStartup = \"soon\" refused, it is not a whole number from -2147483648 to "
     "2147483647: 0 used",
     "Service systemConfigHandler must be created now (postponeStartup defined = 0)"},
    {"fifoServer", "enable", "1", nullptr, "Starting service fifoServer"},
    {"fifoServer", "portA", "70000",
     "service.fifoServer.portA = \"70000\" refused, it is not a whole number from 1 to 65535: 6001 used",
     "Will bind port 6001 "},
    {"fifoServer", "portB", "-1",
     "service.fifoServer.portB = \"-1\" refused, it is not a whole number from 1 to 65535: 6002 used",
     "Will bind port 6002 "},
    {"fifoServer", "portC", nullptr, "service.fifoServer.portC is not set: 6003 used", "Will bind port 6003 "},
    {"fifoServer", "portD", "abc",
     "service.fifoServer.portD = \"abc\" refused, it is not a whole number from 1 to 65535: 6004 used",
     "Will bind port 6004 "},
    {"fifoServer", "portE", " 7005 ", nullptr, "Will bind port 7005 "},
    {"fifoServer", "portF", "7006", nullptr, "Will bind port 7006 "},
};

TEST_F(DamagedInputs, ConfigurationValuesOfTheWrongTypeOrRangeAreRefusedAndTheirDefaultsUsed)
{
    std::string logged = configValuesAtWork(configValues, "Will bind port 7006 ");
    ASSERT_TRUE(waitForLog("Starting service persistentDataStorage")) << readFile(log());
    /* The ports the refused values left to their defaults are served. */
    EXPECT_TRUE(connectsOn(6001));
    EXPECT_TRUE(connectsOn(6003));
    EXPECT_TRUE(connectsOn(7005));
    EXPECT_EQ(logged.find("Will bind port 4464"), std::string::npos);
    EXPECT_EQ(logged.find("Will bind port 65535"), std::string::npos);
    EXPECT_EQ(logged.find("Will bind port 0 "), std::string::npos);
}

/*
 * A negative start-up tick keeps its service from starting, enabled or not:
 * neither its thread nor its pre-start run, and the others start as usual.
 */
const ConfigValue neverStarted[] = {
    {"pcodeProcessor", "enable", "1", nullptr, "Starting service pcodeProcessor"},
    {"debuger", "enable", "1", nullptr, "ServiceManager is checking if there are any services to run at time interval 99."},
    {"debuger", "postponeStartup", "-1", nullptr, "Starting service pcodeProcessor"},
};

TEST_F(DamagedInputs, ANegativeStartUpTickKeepsItsServiceFromStarting)
{
    /* The start-up walks all of its 100 ticks of 100 ms: a busy machine may take well over 10 s. */
    std::string logged = configValuesAtWork(neverStarted, "at time interval 99.", 120000);
    EXPECT_EQ(logged.find("Service debuger must be created now"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("initService debuger: thread creation"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("servicePreServiceStartInit debuger"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Starting service debuger"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Service pcodeProcessor must be created now (postponeStartup defined = 0)"),
              std::string::npos)
        << logged;
}

/*
 * Values a user may well write that are no whole number (a plus sign) or that
 * clash: a fifo port of the daemon's own links (the debug port runs too), and
 * two cards on one port, the second of which then finds its default set for a
 * third card.
 */
const ConfigValue clashingValues[] = {
    {"pcodeProcessor", "enable", "1", nullptr, "Starting service pcodeProcessor"},
    {"hdrManager", "enable", " +1",
     "service.hdrManager.enable = \" +1\" refused, it is not a whole number from 0 to 1: 0 used",
     "Not starting service hdrManager"},
    {"debuger", "enable", "1", nullptr, "Starting service debuger"},
    {"fifoServer", "enable", "1", nullptr, "Starting service fifoServer"},
    {"fifoServer", "portA", "8989",
     "service.fifoServer.portA = \"8989\" refused, it is the port of the daemon's debug port: 6001 used",
     "Will bind port 6001 "},
    {"fifoServer", "portB", "5100",
     "service.fifoServer.portB = \"5100\" refused, it is the port of the daemon's frame-controller debug server: "
     "6002 used",
     "Will bind port 6002 "},
    {"fifoServer", "portC", " +6103",
     "service.fifoServer.portC = \" +6103\" refused, it is not a whole number from 1 to 65535: 6003 used",
     "Will bind port 6003 "},
    {"fifoServer", "portD", "6104", nullptr, "Will bind port 6104 "},
    {"fifoServer", "portE", "6104",
     "service.fifoServer.portE = \"6104\" refused, it is the port of service.fifoServer.portD: 6004 used (its "
     "default 6005 is service.fifoServer.portF's)",
     "Will bind port 6004 "},
    {"fifoServer", "portF", "6005", nullptr, "Will bind port 6005 "},
};

TEST_F(DamagedInputs, SignedNumbersAndClashingFifoPortsAreRefusedAndEveryPortIsServed)
{
    std::string logged = configValuesAtWork(clashingValues, "Will bind port 6005 ");
    for (uint16_t port : {6001, 6002, 6003, 6104, 6004, 6005})
        EXPECT_TRUE(connectsOn(port)) << port;
    EXPECT_TRUE(connectsOn(8989));
    logged = readFile(log());
    EXPECT_EQ(logged.find("Cannot bind"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("could not open the debug port"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Will bind port 8989"), std::string::npos);
    EXPECT_EQ(logged.find("Will bind port 6103"), std::string::npos);
}

/* A boot-environment configuration and what the daemon says of it, once, on standard error. */
struct BootEnvironment {
    const char *name;
    const char *config;  /* /etc/fw_env.config */
    bool validBlock;     /* /dev/mtd2 holds a block with a good CRC (else a bad one) */
    const char *printed; /* printed exactly once during start-up */
};

const BootEnvironment bootEnvironments[] = {
    {"size beyond any memory", "/dev/mtd2 0x0 0x7fffffffffff 0x2000\n", true,
     "Boot environment: line 1 of /etc/fw_env.config: environment size 0x7fffffffffff of /dev/mtd2 is not plausible "
     "(0x6 to 0x100000 bytes): configuration refused, the boot environment is not read and every variable keeps its "
     "default\n"},
    {"one GiB", "# flash\n/dev/mtd2 0x0 0x40000000 0x2000\n", true,
     "Boot environment: line 2 of /etc/fw_env.config: environment size 0x40000000 of /dev/mtd2 is not plausible "
     "(0x6 to 0x100000 bytes): configuration refused, the boot environment is not read and every variable keeps its "
     "default\n"},
    {"second copy of one GiB", "/dev/mtd2 0x0 0x2000 0x2000\n/dev/mtd2 0x2000 0x40000000 0x2000\n", true,
     "Boot environment: line 2 of /etc/fw_env.config: environment size 0x40000000 of /dev/mtd2 is not plausible "
     "(0x6 to 0x100000 bytes): configuration refused, the boot environment is not read and every variable keeps its "
     "default\n"},
    {"too small for a CRC", "/dev/mtd2 0x0 0x4 0x2000\n", true,
     "Boot environment: line 1 of /etc/fw_env.config: environment size 0x4 of /dev/mtd2 is not plausible "
     "(0x6 to 0x100000 bytes): configuration refused, the boot environment is not read and every variable keeps its "
     "default\n"},
    /* A plausible block is read once, not again for every variable. */
    {"bad CRC, read once", "/dev/mtd2 0x0 0x2000 0x2000\n", false, "Warning: Bad CRC, using default environment\n"},
};

TEST_F(DamagedInputs, ImplausibleBootEnvironmentSizesAreRefusedOnceAndTheBlockIsNotReadForEveryVariable)
{
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "debuger"});
    for (const BootEnvironment &b : bootEnvironments) {
        SCOPED_TRACE(b.name);
        setenv("KVR_ROOT", (dir / "root").c_str(), 1);
        ASSERT_EQ(cardsimFlashWrite({"ipaddr=10.1.2.3", "serial#=KV123"}, 0x2000, 0), 0);
        unsetenv("KVR_ROOT");
        if (!b.validBlock) {
            std::fstream flash(dir / "root/dev/mtd2", std::ios::in | std::ios::out | std::ios::binary);
            flash.seekp(6);
            flash.put('#');
        }
        std::ofstream(dir / "root/etc/fw_env.config") << b.config;
        std::string printed = startedAndStopped();
        EXPECT_EQ(countIn(printed, b.printed), 1u) << printed;
        EXPECT_EQ(printed.find("bad_alloc"), std::string::npos) << printed;
    }
}

/*
 * A boot-environment configuration a user may write with a line that cannot be
 * used, what the daemon must print of it on standard error (each exactly
 * once, after "Boot environment: "), and what is read then.
 */
struct UnusableBootLine {
    const char *name;
    const char *config;                /* /etc/fw_env.config */
    int redundantFlash;                /* /dev/mtd2 holds a good block at 0 and at 0x2000, else at 0 only */
    std::vector<std::string> printed;
    bool defaultEnvironment;           /* no copy can be read: the default environment stands in, said once */
    bool ipaddrRead;                   /* the flash's ipaddr reaches the card */
};

const UnusableBootLine unusableBootLines[] = {
    {"a size that is no number", "/dev/mtd2 0x0 zz 0x1000\n", 0,
     {"line 1 of /etc/fw_env.config: the environment size \"zz\" is not a hexadecimal number: line ignored\n"}, false,
     false},
    {"the device alone", "# the flash\n/dev/mtd2\n", 0,
     {"line 2 of /etc/fw_env.config: the device /dev/mtd2 has no offset and environment size after it: line "
      "ignored\n"},
     false, false},
    {"a device that does not exist", "/dev/mtd9 0x0 0x1000 0x1000\n", 0,
     {"line 1 of /etc/fw_env.config: /dev/mtd9: No such file or directory: this copy of the environment is not "
      "used\n"},
     false, false},
    {"an offset beyond the device", "/dev/mtd2 0x10000 0x1000 0x1000\n", 0,
     {"line 1 of /etc/fw_env.config: the offset 0x10000 lies past the end of /dev/mtd2 (0x1000 bytes): this copy of "
      "the environment is not used\n"},
     true, false},
    {"a negative offset", "/dev/mtd2 -0x10 0x1000 0x1000\n", 0,
     {"line 1 of /etc/fw_env.config: the offset -0x10 of /dev/mtd2 is negative: this copy of the environment is not "
      "used\n"},
     true, false},
    {"a directory as the device", "/dev 0x0 0x1000 0x1000\n", 0,
     {"line 1 of /etc/fw_env.config: /dev is a directory, not a flash device: this copy of the environment is not "
      "used\n"},
     true, false},
    {"a broken line after a good one", "/dev/mtd2 0x0 0x1000 0x1000\n/dev/mtd2 zz\n", 0,
     {"line 2 of /etc/fw_env.config: the offset \"zz\" is not a hexadecimal number: line ignored\n"}, false, true},
    {"a second copy on a device that does not exist", "/dev/mtd2 0x0 0x1000 0x1000\n/dev/mtd9 0x2000 0x1000 0x1000\n",
     1,
     {"line 2 of /etc/fw_env.config: /dev/mtd9: No such file or directory: this copy of the environment is not "
      "used\n"},
     false, true},
    {"a second copy beyond the device", "/dev/mtd2 0x0 0x1000 0x1000\n/dev/mtd2 0x8000 0x1000 0x1000\n", 1,
     {"line 2 of /etc/fw_env.config: the offset 0x8000 lies past the end of /dev/mtd2 (0x3000 bytes): this copy of "
      "the environment is not used\n"},
     false, true},
};

TEST_F(DamagedInputs, EachUnusableBootEnvironmentLineIsNamedOnceAndTheOthersAreRead)
{
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "debuger"});
    for (const UnusableBootLine &b : unusableBootLines) {
        SCOPED_TRACE(b.name);
        setenv("KVR_ROOT", (dir / "root").c_str(), 1);
        ASSERT_EQ(cardsimFlashWrite({"ipaddr=10.1.2.3", "serial#=KV123"}, 0x1000, b.redundantFlash), 0);
        unsetenv("KVR_ROOT");
        std::ofstream(dir / "root/etc/fw_env.config") << b.config;
        size_t flashSize = readFile(dir / "root/dev/mtd2").size();

        std::string printed = startedAndStopped();
        for (const std::string &line : b.printed)
            EXPECT_EQ(countIn(printed, "Boot environment: " + line), 1u) << line << printed;
        EXPECT_EQ(countIn(printed, "Boot environment: "), b.printed.size()) << printed;
        EXPECT_EQ(countIn(printed, "Warning: Bad CRC, using default environment\n"), b.defaultEnvironment ? 1u : 0u)
            << printed;
        EXPECT_LE(countIn(printed, "Cannot access MTD device"), 1u) << printed;
        bool ipaddrRefused = readFile(log()).find("no usable IP address in \"ipaddr\"") != std::string::npos;
        EXPECT_EQ(ipaddrRefused, !b.ipaddrRead) << readFile(log());
        /* A copy that cannot be used is never written: the flash does not grow. */
        EXPECT_EQ(readFile(dir / "root/dev/mtd2").size(), flashSize);
    }
}

/* The bytes of a literal, NULs included. */
template <size_t N> std::string textOf(const char (&text)[N])
{
    return std::string(text, N - 1);
}

/* A restore point file with NUL bytes, the keys that must still be read, and the refusal. */
struct RestorePointFile {
    const char *name;
    std::string text;
    const char *refused; /* after "dropNulLines: the Restore Point file ... holds a NUL byte at offset " */
};

const RestorePointFile restorePointFiles[] = {
    {"NUL inside a line before the calibration",
     textOf("version=1.1\nslot=4\nbroken=ab\0cd\nHDR_CALIBRATION_INPUT_1=040002020100e80301000000\nafter=1\n"),
     "28 (line 3): 1 line(s) holding NUL bytes dropped, the 4 other line(s) kept"},
    {"NUL first, before the version",
     textOf("\0\nversion=1.1\nslot=4\nHDR_CALIBRATION_INPUT_1=040002020100e80301000000\nafter=1\n"),
     "0 (line 1): 1 line(s) holding NUL bytes dropped, the 4 other line(s) kept"},
    {"NUL padding after the last line",
     textOf("version=1.1\nslot=4\nHDR_CALIBRATION_INPUT_1=040002020100e80301000000\nafter=1\n\0\0\0\0"),
     "76 (line 5): 1 line(s) holding NUL bytes dropped, the 4 other line(s) kept"},
};

TEST_F(DamagedInputs, ARestorePointWithNulBytesLosesNoKeyBehindThem)
{
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "persistentDataStorage", "hdrManager"});
    std::ofstream(dir / "root/etc/cardsim.conf") << "cardType=4\n";
    const uint8_t ulmHeader[32] = {0};
    std::ofstream(dir / "root/usr/local/q7/firmware/ulmheader.dat", std::ios::binary)
        .write((const char *)ulmHeader, sizeof ulmHeader);
    for (const RestorePointFile &r : restorePointFiles) {
        SCOPED_TRACE(r.name);
        std::ofstream(restorePoint(), std::ios::binary) << r.text;
        unlink(log().c_str());
        pid = firmwareTest::startEmulatedDaemon(dir);
        ASSERT_TRUE(waitForLog("Starting service hdrManager")) << readFile(log());
        EXPECT_TRUE(waitForLog("dropNulLines: the Restore Point file /usr/local/q7/firmware/restorepoint.rsp holds a "
                               "NUL byte at offset " +
                               std::string(r.refused)))
            << readFile(log());
        /* The keys behind the NUL are read: the calibration reaches the HDR manager. */
        EXPECT_TRUE(waitForLog("HDR Video Input Calibration : HDR_CALIBRATION_INPUT_1 is present in RestorePoint!"))
            << readFile(log());
        EXPECT_EQ(readFile(log()).find("Error, no restore point loaded"), std::string::npos) << readFile(log());

        /* A key set now is saved with every key of the file but the broken line. */
        ASSERT_EQ(firmwareTest::runQvsPeer("pcode 10 19 4 2 1 2 1 0 0x03 0xe8 1 0 0 0", dir / "peer.out", false), 0)
            << readFile(dir / "peer.out");
        std::string saved;
        for (int i = 0; i < 250; i++) {
            saved = readFile(restorePoint());
            if (saved.find("HDR_CALIBRATION_INPUT_3=") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const char *line : {"version=1.1\n", "slot=4\n", "HDR_CALIBRATION_INPUT_1=040002020100e80301000000\n",
                                 "after=1\n", "HDR_CALIBRATION_INPUT_3=040201020100e80301000000\n"})
            EXPECT_NE(saved.find(line), std::string::npos) << line << " in " << saved;
        EXPECT_EQ(saved.find('\0'), std::string::npos);
        EXPECT_EQ(saved.find("broken"), std::string::npos);
        firmwareTest::stopDaemon(dir, pid);
    }
}

/*
 * The card's storage where the firmware directory lies, as a small file system of this
 * process's own (a private mount namespace), so that the test can fill it; detached again
 * when the test ends, whatever it found.
 */
struct SmallStorage {
    std::string path;
    std::string error;
    explicit SmallStorage(const std::string &at) : path(at)
    {
        if (unshare(CLONE_NEWNS) != 0)
            error = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            error = std::string("mount --make-rprivate /: ") + strerror(errno);
        else if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
            error = std::string("mount tmpfs: ") + strerror(errno);
    }
    ~SmallStorage()
    {
        if (error.empty())
            umount2(path.c_str(), MNT_DETACH);
    }
};

/* Fills the file system of `directory` to its last byte with the file `name`; its size. */
size_t fillStorage(const std::string &directory, const char *name)
{
    int fd = open((directory + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 0;
    std::vector<char> block(4096, 'f');
    size_t total = 0;
    for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;)
        total += (size_t)n;
    for (ssize_t n; (n = write(fd, block.data(), 1)) > 0;)
        total += (size_t)n;
    close(fd);
    return total;
}

TEST_F(DamagedInputs, ARestorePointSavedOnAFullStorageKeepsTheLastSavedFileWhole)
{
    const std::string firmwareDir = dir / "root/usr/local/q7/firmware";
    SmallStorage storage(firmwareDir);
    ASSERT_EQ(storage.error, "");
    firmwareTest::writeConfiguration(dir, {"pcodeProcessor", "persistentDataStorage", "hdrManager"});
    std::ofstream(dir / "root/etc/cardsim.conf") << "cardType=4\n";
    const uint8_t ulmHeader[32] = {0};
    std::ofstream(firmwareDir + "/ulmheader.dat", std::ios::binary).write((const char *)ulmHeader, sizeof ulmHeader);
    /* Just under a page of the file system: the next key makes the file need one more. */
    std::string saved = "version=1.1\nslot=4\nHDR_CALIBRATION_INPUT_1=040002020100e80301000000\n";
    for (int i = 0; saved.size() < 4060; i++)
        saved += "setting" + std::to_string(100 + i) + "=" + std::string(20, 'v') + "\n";
    std::ofstream(restorePoint(), std::ios::binary) << saved;

    pid = firmwareTest::startEmulatedDaemon(dir);
    ASSERT_TRUE(waitForLog("Starting service hdrManager", 60000)) << readFile(log());
    ASSERT_TRUE(waitForLog("Restore Point loaded from local file /usr/local/q7/firmware/restorepoint.rsp "
                           "successfully. Size " +
                           std::to_string(saved.size())))
        << readFile(log());
    ASSERT_GT(fillStorage(firmwareDir, "filler"), 0u);

    /* A calibration the storage has no room for: the file keeps what was saved last, every byte of it. */
    ASSERT_EQ(firmwareTest::runQvsPeer("pcode 10 19 4 2 1 2 1 0 0x03 0xe8 1 0 0 0", dir / "peer.out", false), 0)
        << readFile(dir / "peer.out");
    ASSERT_TRUE(waitForLog("Error while writing the Restore Point file /usr/local/q7/firmware/restorepoint.rsp"))
        << readFile(log());
    EXPECT_TRUE(waitForLog("No space left on device")) << readFile(log());
    EXPECT_EQ(readFile(restorePoint()), saved);

    /* Room again: the next change saves the keys of both calibrations, and nothing else is left behind. */
    unlink((firmwareDir + "/filler").c_str());
    ASSERT_EQ(firmwareTest::runQvsPeer("pcode 10 19 4 3 1 2 1 0 0x03 0xe8 1 0 0 0", dir / "peer.out", false), 0)
        << readFile(dir / "peer.out");
    std::string written;
    for (int i = 0; i < 1500; i++) {
        written = readFile(restorePoint());
        if (written.find("HDR_CALIBRATION_INPUT_4=") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(written.compare(0, saved.size(), saved), 0) << written;
    EXPECT_NE(written.find("\nHDR_CALIBRATION_INPUT_3=040201020100e80301000000\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\nHDR_CALIBRATION_INPUT_4=040301020100e80301000000\n"), std::string::npos) << written;
    std::vector<std::string> files;
    if (DIR *d = opendir(firmwareDir.c_str())) {
        while (dirent *entry = readdir(d))
            if (entry->d_name[0] != '.')
                files.push_back(entry->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"configuration.xml", "layout_default.bin", "restorepoint.rsp",
                                               "ulmheader.dat"}));
    firmwareTest::stopDaemon(dir, pid);
}

} // namespace
