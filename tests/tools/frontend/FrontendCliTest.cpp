#include "FakeAgent.h"
#include "../../support/LoopbackSocket.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

namespace {

struct CliRun {
    int status;
    std::string output;
};

CliRun runFrontend(const std::string &arguments)
{
    std::string command = "'" + std::string(KVR_BINARY_DIR) + "/bin/frontend' " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    CliRun run{-1, ""};
    if (!pipe)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(FrontendCli, PrintsRepliesAndClosesTheConnection)
{
    FakeAgent agent;
    agent.setReplyBody(44, {0x00, 0x00, 0x00, 0x01});
    CliRun run = runFrontend("--host 127.0.0.1 --port " + std::to_string(agent.port()) + " --timeout 5000 cmd 2 cmd 44 aabb");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("protocol version 36"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("reply to command 2 (request 1)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ID width 8"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("reply to command 44 (request 2): VM start 72623859790382856 us"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("00000000  00 00 00 01"), std::string::npos) << run.output;
    EXPECT_TRUE(agent.waitForEvent("executed 44 size 2"));
    EXPECT_TRUE(agent.waitForEvent("command 0"));
}

TEST(FrontendCli, HelpListsEveryCommandOnOneLine)
{
    CliRun run = runFrontend("--help");
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char *line : {"\n  cpu on|off ", "\n  session FILE ID ", "\n  hotspots [N] ", "\n  calltree [LEVEL] ", "\n  graph ",
                             "\n  threads ", "\n  classes ", "\n  cmd N [HEX] ", "\n       frontend snapshot FILE ",
                             "\n  alloc on|off ", "\n  heap [reset] ", "\n  totalheap ", "\n  alloctree [SEL ...] ",
                             "\n  allocexpand M[/M ...] ", "\n  allochotspots [SEL ...] ", "\n  allocbacktrace M ",
                             "\n  savesnapshot FILE ", "\n  snapshotpath ", "\n  thread-profiling on|off "}) {
        size_t at = run.output.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << run.output;
        size_t end = run.output.find('\n', at + 1);
        EXPECT_NE(run.output.compare(end + 1, 4, "    "), 0) << "continued on a second line: " << line;
    }
}

TEST(FrontendCli, SessionSendsTheFileAsCommandOne)
{
    std::string path = std::string(KVR_BINARY_DIR) + "/tests/frontend-session-" + std::to_string(getpid()) + ".xml";
    const std::string xml = "<config><session id=\"7\" instrumentationType=\"1\"/></config>";
    std::ofstream(path) << xml;
    FakeAgent agent;
    CliRun run = runFrontend("--port " + std::to_string(agent.port()) + " --timeout 5000 session '" + path + "' 7");
    unlink(path.c_str());
    EXPECT_EQ(run.status, 0) << run.output;
    // Byte 1 (a configuration follows), U4 session id, U4 length, the document,
    // an empty string and no scripts.
    std::vector<uint8_t> payload = {1, 0, 0, 0, 7, 0, 0, 0, static_cast<uint8_t>(xml.size())};
    payload.insert(payload.end(), xml.begin(), xml.end());
    payload.insert(payload.end(), {0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(agent.waitForEvent("executed 1 size " + std::to_string(payload.size()))) << run.output;
    std::vector<uint8_t> sent = agent.received().at(0);
    EXPECT_NE(std::search(sent.begin(), sent.end(), payload.begin(), payload.end()), sent.end());
}

TEST(FrontendCli, BadArgumentsAndUnreachableAgent)
{
    struct Case {
        const char *name;
        std::string arguments;
        int status;
        const char *hint;
    };
    uint16_t closedPort;
    int bound = loopbackSocket::refusingPort(&closedPort);
    ASSERT_GE(bound, 0);
    const Case cases[] = {
        {"no command", "--port 8849", 2, "try: frontend --help"},
        {"unknown command", "--port 8849 frobnicate", 2, "try: frontend --help"},
        {"port out of range", "--port 70000 cmd 2", 2, "from 1 to 65535"},
        {"odd hex payload", "--port 8849 cmd 44 abc", 2, "pairs of hex digits"},
        {"cpu without on or off", "--port 8849 cpu maybe", 2, "cpu takes on or off"},
        {"session without an id", "--port 8849 session x.xml", 2, "session examples/tiagent-session.xml 1"},
        {"session id not a number", "--port 8849 session x.xml one", 2, "id=\"...\""},
        {"alloc without on or off", "--port 8849 alloc maybe", 2, "alloc takes on or off"},
        {"aggregation level above 3", "--port 8849 alloctree live 4", 2, "bad aggregation level 4"},
        {"expansion without a method", "--port 8849 allocexpand", 2, "allocexpand needs a method"},
        {"back trace of two methods", "--port 8849 allocbacktrace A.a/B.b", 2, "allocbacktrace takes one method"},
        {"snapshot without a file", "--port 8849 savesnapshot", 2, "savesnapshot needs a file name"},
        {"missing session file", "--port 8849 session /nonexistent/session.xml 1", 1, "try: give the path of a configuration"},
        {"missing snapshot file", "snapshot /nonexistent/snapshot.ovs", 1, "try: give the path of a snapshot file"},
        {"nobody listening", "--port " + std::to_string(closedPort) + " --timeout 1000 cmd 2", 1, "try: start the JVM with -agentpath:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CliRun run = runFrontend(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_EQ(run.output.rfind("frontend: ", 0), 0u) << "the reason comes first: " << run.output;
        EXPECT_NE(run.output.find(c.hint), std::string::npos) << run.output;
    }
    close(bound);
}

// Each view reads its reply whole: a reply it cannot read ends the run with
// status 1, the reason first and what to check; the commands after it still go.
TEST(FrontendCli, ViewsRefuseMalformedRepliesAndGoOn)
{
    struct Case {
        const char *view;
        uint32_t command;
    } cases[] = {{"calltree", 41}, {"hotspots", 42}, {"graph", 50},         {"classes", 60},     {"threads", 74},
                 {"heap", 3},      {"totalheap", 4},  {"alloctree", 24}, {"allochotspots", 51}, {"savesnapshot x.ovs", 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.view);
        FakeAgent agent;
        agent.setReplyBody(c.command, {0xFF, 0xFF, 0xFF});
        CliRun run = runFrontend("--port " + std::to_string(agent.port()) + " --timeout 5000 " + c.view + " cmd 2");
        EXPECT_EQ(run.status, 1) << run.output;
        std::string reason = "frontend: command " + std::to_string(c.command) + ": malformed reply";
        EXPECT_NE(run.output.find(reason), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("check that the agent and the front end come from one build"), std::string::npos)
            << run.output;
        std::vector<std::string> events = agent.events();
        std::string executed = "executed " + std::to_string(c.command) + " size ";
        EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                                [&](const std::string &e) { return e.rfind(executed, 0) == 0; }));
        EXPECT_NE(run.output.find("reply to command 2 (request 2)"), std::string::npos) << "the next command still goes";
    }
}

// An ID of width 8 as the agent writes it (host order, little-endian here).
std::vector<uint8_t> id8(uint8_t low)
{
    return {low, 0, 0, 0, 0, 0, 0, 0};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

bool contains(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &part)
{
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// Command 33 hands over the threads of a loaded snapshot with their status
// histories, and takes them from the loaded session as it does (a later
// command 11 has none left): `loaddata` prints each thread with its history,
// "status@ms", or the snapshot's statuses would be lost to the user.
TEST(FrontendCli, LoadDataPrintsTheStatusHistoriesOfTheLoadedThreads)
{
    // Threads of 8-byte IDs: "main" ran, waited, ran again (63 at 960 ms, 65
    // at 1,610 ms, 63 at 4,710 ms); "sleeper" waited from 1,610 ms on;
    // "worker" ended before any status was taken.
    auto jlong = [](int64_t v) {
        std::vector<uint8_t> b;
        for (int shift = 56; shift >= 0; shift -= 8)
            b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> shift));
        return b;
    };
    auto text = [](const std::string &t) {
        std::vector<uint8_t> b = {0, static_cast<uint8_t>(t.size())};
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    auto thread = [&](uint8_t id, const std::string &name, const std::vector<std::pair<uint8_t, int64_t>> &statuses) {
        std::vector<uint8_t> b = cat({{1}, id8(id), text(name), text("main"), text(""), jlong(id), jlong(1000), jlong(-1), jlong(-1),
                                      {0, 0, 0, static_cast<uint8_t>(statuses.size())}});
        for (const auto &s : statuses)
            b = cat({b, {s.first}, jlong(s.second)});
        return cat({b, id8(0), {0, 0, 0, 0}}); // no creator, no creation path
    };
    const std::vector<uint8_t> body = cat({
        {0, 0, 0, 36, 0, 0, 0, 0, 8}, // version 36, loaded, stored IDs of 8 bytes
        {0, 0},                       // no ID pairs, no thread pairs
        {0}, text("/t/jfd1"),         // the front-end data file
        {0, 0},                       // no method, no class descriptions
        jlong(0x1234), {0, 0, 0, 0},  // time, U4 0
        thread(0x50, "main", {{63, 960000}, {65, 1610000}, {63, 4710000}}),
        thread(0x51, "sleeper", {{65, 1610000}}),
        thread(0x52, "worker", {}),
        {0}, {0, 0, 0, 0}, // end of the threads, no bookmarks
        {0, 0},             // no new descriptions
    });
    FakeAgent agent;
    agent.setReplyBody(33, body);
    CliRun run = runFrontend("--port " + std::to_string(agent.port()) + " --timeout 5000 loaddata");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("read result 36 (snapshot version 36)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("  thread main (main): 63@960 65@1610 63@4710\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("  thread sleeper (main): 65@1610\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("  thread worker (main)\n"), std::string::npos) << run.output;
}

// A call tree a million calls deep (a recursion under stack=1000000): the
// front end reads it, prints its top and goes on to the next command.
TEST(FrontendCli, ACallTreeAMillionLevelsDeepIsPrintedAndLeftWhole)
{
    const size_t depth = 1000000;
    std::vector<uint8_t> body(depth + 1, 1); // the root and each level's opening byte
    // Each node's end, innermost first: Deep.rec() line 3, one call, a
    // microsecond more at each level up.
    for (size_t level = depth; level > 0; level--) {
        uint32_t us = static_cast<uint32_t>(depth - level + 1);
        std::vector<uint8_t> end = cat({{0}, id8(0x21), {0, 3}, {0, 0, 0, 0}, {uint8_t(us >> 24), uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)},
                                        {0, 0, 0, 1}, {0, 0, 0, 0}});
        body.insert(body.end(), end.begin(), end.end());
    }
    std::vector<uint8_t> rest = cat({{0}, id8(0), {0, 0}, {0, 0, 0, 0, 0, 0x0F, 0x42, 0x40}, {0, 0, 0, 0}, {0, 0, 0, 0}, // the root
                                     {0, 0, 0, 0}, id8(0), {0, 0, 0, 1},                                                 // no path, kind 1
                                     {1}, id8(0x21), id8(0x10), {0, 3, 'r', 'e', 'c', 0, 3, '(', ')', 'V'}, {0},       // method
                                     {1}, id8(0x10), {0, 4, 'D', 'e', 'e', 'p'}, {0, 0, 0, 0, 0}, id8(0), id8(0), id8(0), {0}, {0}}); // class
    body.insert(body.end(), rest.begin(), rest.end());
    FakeAgent agent;
    agent.setReplyBody(41, body);
    CliRun run = runFrontend("--port " + std::to_string(agent.port()) + " --timeout 60000 calltree cmd 2");
    EXPECT_EQ(run.status, 0) << run.output.substr(0, 2000);
    EXPECT_NE(run.output.find("Deep.rec()"), std::string::npos) << run.output.substr(0, 2000);
    EXPECT_NE(run.output.find("reply to command 2 (request 2)"), std::string::npos) << run.output.substr(0, 2000);
}

// The VM names things in its modified UTF-8, where a character beyond
// U+FFFF is two 3-byte halves: the front end prints it as UTF-8.
TEST(FrontendCli, NamesWithCharactersBeyondTheFirstPlaneArePrintedAsUtf8)
{
    // Names.\U00010400x(), 2 calls, 300 us; the name as the VM gives it.
    std::vector<uint8_t> name = {0xED, 0xA0, 0x81, 0xED, 0xB0, 0x80, 'x'};
    FakeAgent agent;
    agent.setReplyBody(41, cat({{1, 1}, {0}, id8(0x21), {0, 0}, {0, 0, 0, 0, 0, 0, 1, 0x2C}, {0, 0, 0, 2}, {0, 0, 0, 0}, // the method
                                {0}, id8(0), {0, 0}, {0, 0, 0, 0, 0, 0, 1, 0x2C}, {0, 0, 0, 0}, {0, 0, 0, 0},             // the root
                                {0, 0, 0, 0}, id8(0), {0, 0, 0, 1},                                                     // no path, kind 1
                                {1}, id8(0x21), id8(0x10), {0, uint8_t(name.size())}, name, {0, 3, '(', ')', 'V'}, {0}, // method
                                {1}, id8(0x10), {0, 5, 'N', 'a', 'm', 'e', 's'}, {0, 0, 0, 0, 0}, id8(0), id8(0), id8(0), {0}, {0}}));
    CliRun run = runFrontend("--port " + std::to_string(agent.port()) + " --timeout 5000 calltree");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Names.\xF0\x90\x90\x80x()"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("\xED\xA0"), std::string::npos) << run.output;
}

// The heap words: lists by class with the names the replies describe, an
// allocation tree selected by a class named in an earlier reply, an
// expansion by method name, and a snapshot written to a file.
TEST(FrontendCli, HeapCommandsNameClassesAndMethodsAndSaveSnapshots)
{
    const std::vector<uint8_t> widgetClass = cat({{1}, id8(0x10), {0, 11}, {'D', 'e', 'm', 'o', '$', 'W', 'i', 'd', 'g', 'e', 't'},
                                                  {0, 0, 0, 0, 0}, id8(0), id8(0), id8(0), {0}});
    FakeAgent agent;
    agent.setReplyBody(3, cat({{1, 0, 2}, id8(0x10), {0, 0, 0, 0, 0, 0, 0, 7}, {0, 0, 0, 0, 0, 0, 0, 112}, // 7 widgets, 112 bytes
                               {1, 0, 8}, id8(0), {0, 0, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 0, 0, 96},    // 2 int arrays, 96 bytes
                               {0},                                                                      // end of live
                               {0},                                                                      // nothing collected
                               widgetClass, {0}}));
    // Root, one child: Demo$Widget.make() line 5, 112 bytes in 7 objects.
    agent.setReplyBody(24, cat({{1, 1, 0}, id8(0x21), {0, 5}, {0, 0, 0, 0, 0, 0, 0, 112}, {0, 0, 0, 7},
                                {0}, id8(0), {0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0},
                                {0, 0, 0, 0},                                                              // no selected path
                                {1}, id8(0x21), id8(0x10), {0, 4, 'm', 'a', 'k', 'e', 0, 3, '(', ')', 'V'}, {0}, // method
                                {0}}));
    agent.setReplyBody(25, {0});
    agent.setReplyBody(32, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0xCA, 0xFE, 0xD0, 0x0D});
    std::string file = std::string(KVR_BINARY_DIR) + "/tests/frontend-snapshot-" + std::to_string(getpid()) + ".ovs";
    CliRun run = runFrontend("--port " + std::to_string(agent.port()) +
                             " --timeout 5000 alloctree 'class=Demo$Widget' alloc on heap alloctree collected 'class=Demo$Widget'"
                             " allocexpand 'Demo$Widget.make' allocexpand Demo.nothing savesnapshot '" + file + "'");
    EXPECT_EQ(run.status, 1) << "the unknown class and the missing node fail: " << run.output;
    EXPECT_NE(run.output.find("frontend: command 24: class Demo$Widget is not known yet"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("live recorded objects, changed since the last time: 2 entries, 9 objects, 208 bytes\n"
                              "        objects            bytes  class\n"
                              "              7              112  Demo$Widget\n"
                              "              2               96  int[]\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("collected recorded objects, changed since the last time: 0 entries, 0 objects, 0 bytes\n"),
              std::string::npos) << run.output;
    EXPECT_NE(run.output.find("          112  100%             7    Demo$Widget.make()\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the agent has no such node"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("frontend: command 25: no node Demo.nothing on that path of the last alloctree"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("snapshot of 4 bytes written to " + file), std::string::npos) << run.output;
    std::ifstream saved(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    // The mode of any new file of the user's.
    struct stat st {};
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    unlink(file.c_str());
    EXPECT_EQ(content, "\xCA\xFE\xD0\x0D");

    ASSERT_TRUE(agent.waitForEvent("command 0")) << run.output;
    std::vector<uint8_t> sent = agent.received().at(0);
    // Command 49: on, no probe ids. Command 3: resetCollected 0.
    EXPECT_TRUE(agent.waitForEvent("executed 49 size 5"));
    EXPECT_TRUE(agent.waitForEvent("executed 3 size 1"));
    // Command 24: recompute, level 0, kind 2, no selection tree, no path, keep
    // collected, one class (type 2, ID 0x10), no prefix, depth 10000, threshold 0.
    EXPECT_TRUE(contains(sent, cat({{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, id8(0x10),
                                    {0, 0, 0, 0, 0x27, 0x10, 0, 0, 0, 0}})));
    // Command 25: depth, threshold, one step: the method and its line.
    EXPECT_TRUE(contains(sent, cat({{0, 0, 0x27, 0x10, 0, 0, 0, 0, 0, 1}, id8(0x21), {0, 5}})));
}

// A heap dump larger than any limit a reply once had (256 MiB) arrives whole:
// the front end writes it to a file as it comes, checks its CRC-32 and prints
// it record by record, then removes the file. The dump: one class dump and
// 3,400 arrays of 10,000 doubles with their values, 272 MB, whose bytes hold
// the end marker's many times.
TEST(FrontendCli, AHeapDumpLargerThanMemoryWouldLikeIsReadWhole)
{
    const uint32_t arrays = 3400;
    // An array record: type 11, class 0x40, id, node 1, size, time 0, then
    // U4 size, byte 1, U4 10,000 and the values.
    std::vector<uint8_t> record = cat({{1, 11}, id8(0x40), {0x55, 0x55, 0x55, 0x60}, id8(1), {0, 1, 0x38, 0x90, 0, 0, 0, 0},
                                       {0, 1, 0x38, 0x90, 1, 0, 0, 0x27, 0x10}});
    // The first value's bytes are the end marker's: they end nothing.
    record.insert(record.end(), {0xBC, 0xC0, 0x89, 0x30, 0x77, 0x71, 0x17, 0xFA});
    for (int i = 1; i < 10000; i++)
        record.insert(record.end(), {0x3F, 0xF0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)});
    const std::vector<uint8_t> header = cat({{0, 0, 0, 4, 0, 1, 0, 0, 0}, id8(1)});
    // End of objects; a class dump of class 0x40 with tag 7; no methods.
    const std::vector<uint8_t> trailer = cat({{0, 1}, id8(0x40), {0, 0, 0, 7}, id8(1), {0, 0, 1, 0x40, 0, 0, 0, 0},
                                              {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0}, {1, 0, 0, 0, 0}, {0}, {0}});
    uint64_t size = header.size() + uint64_t(arrays) * record.size() + trailer.size();
    ASSERT_GT(size, uint64_t(256) << 20);
    uLong crc = crc32(0, header.data(), uInt(header.size()));
    for (uint32_t i = 0; i < arrays; i++)
        crc = crc32(crc, record.data(), uInt(record.size()));
    crc = crc32(crc, trailer.data(), uInt(trailer.size()));
    std::vector<uint8_t> head = {0, 0, 0, 1};
    for (int shift = 56; shift >= 0; shift -= 8)
        head.push_back(static_cast<uint8_t>(size >> shift));
    head.insert(head.end(), header.begin(), header.end());
    // After the dump: its CRC-32, no methods, the class double[][] as 0x40,
    // the time and no threads.
    std::vector<uint8_t> tail = cat({trailer,
                                     {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                                      static_cast<uint8_t>(crc)},
                                     {0}, {1}, id8(0x40), {0, 8, 'd', 'o', 'u', 'b', 'l', 'e', '[', ']'}, {0, 0, 0, 0, 0}, id8(0), id8(0), id8(0), {0}, {0},
                                     {0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0}});
    FakeAgent agent;
    agent.setRepeatedReplyBody(7, head, record, arrays, tail);
    char dir[] = "/tmp/frontend-dump-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The front end's TMPDIR is the test's directory; its output is read line by line.
    std::string command = "TMPDIR=" + std::string(dir) + " '" + std::string(KVR_BINARY_DIR) + "/bin/frontend' --port " +
                          std::to_string(agent.port()) + " --timeout 60000 dump cmd 2 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    size_t arrayLines = 0;
    std::string last, classLine, named, problems;
    char line[4096];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (text.rfind("object 1431655776 type 11 class 0x40 size 80016 node 0x1 time 0 values 10000\n", 0) == 0)
            arrayLines++;
        else if (text.rfind("class 7 ", 0) == 0)
            (text.rfind("class 7 is ", 0) == 0 ? named : classLine) = text;
        else if (text.rfind("heap dump version", 0) == 0)
            last = text;
        else if (text.rfind("frontend:", 0) == 0)
            problems += text;
    }
    int status = pclose(pipe);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << problems;
    EXPECT_EQ(problems, "");
    EXPECT_EQ(arrayLines, arrays);
    EXPECT_EQ(classLine, "class 7 id 0x40 node 0x1 time 0 loader 0 interfaces constant pool static data 0 bytes\n");
    EXPECT_EQ(named, "class 7 is double[]\n");
    EXPECT_EQ(last, "heap dump version 4, 3400 objects, 0 roots, 1 class dumps, 0 methods\n");
    EXPECT_TRUE(agent.waitForEvent("executed 2"));
    EXPECT_EQ(rmdir(dir), 0) << "the dump's file goes once it was shown";
}

// The body of a VM state reply (command 59): `status`, nothing switched on
// or new, no probes, no auto-tuned methods, no descriptions.
std::vector<uint8_t> vmStateBody(uint8_t status)
{
    std::vector<uint8_t> body = {0, 0, 0, status};
    body.insert(body.end(), 13, 0);
    body.insert(body.end(), {0, 0, 0, 0});
    body.push_back(0);
    body.insert(body.end(), 16, 0);
    body.insert(body.end(), {0, 0});
    return body;
}

// A reply this late is well past the 5 s reply time-out of these tests, which
// leaves the handshake and the other replies seconds on a busy machine.
const int LATE_REPLY_MS = 12000;

// A reply after the time-out, or one that does not fit the request, leaves
// the connection out of step: the front end says so, closes it and runs no
// further step, so that nothing the agent sends is read as the next reply.
TEST(FrontendCli, ARequestThatFailsClosesTheConnectionAndNothingMoreIsRead)
{
    struct Case {
        const char *name;
        const char *arguments;
        uint32_t delayed;   // answered well after the time-out
        uint32_t misnamed;  // answered with the next request id
        const char *said;
    };
    const Case cases[] = {
        {"a reply after the time-out", "--timeout 5000 cmd 44 cmd 2", 44, 0, "command 44: timed out waiting for the agent (5000 ms)"},
        {"a reply to another request", "cmd 44 cmd 2", 0, 44, "command 44: reply header names command 44 request 2, expected 44 request 1"},
        {"a reply to another request while waiting", "wait cmd 2", 0, 59, "wait: reply header names command 59 request 2, expected 59 request 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent;
        agent.setReplyBody(59, vmStateBody(1));
        if (c.delayed != 0)
            agent.setReplyDelay(c.delayed, LATE_REPLY_MS);
        if (c.misnamed != 0)
            agent.setWrongRequestId(c.misnamed);
        CliRun run = runFrontend("--port " + std::to_string(agent.port()) + " " + c.arguments);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(std::string(c.said) + "; the connection is closed and the front end stops"), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("reply to command 2"), std::string::npos) << run.output;
        // The agent sees the connection go (after its late reply) and no other request.
        EXPECT_TRUE(agent.waitForEvent("closed", LATE_REPLY_MS + 60000));
        std::vector<std::string> events = agent.events();
        EXPECT_EQ(std::count(events.begin(), events.end(), "executed 2"), 0) << ::testing::PrintToString(events);
    }
}

// However long the agent takes over a state poll, `wait` waits for its
// answer: the reply time-out is not for the program's end. Its end says how
// many polls it made and how long the slowest took.
TEST(FrontendCli, WaitOutlastsTheReplyTimeOut)
{
    FakeAgent agent;
    agent.setReplyBody(59, vmStateBody(2));
    agent.setReplyDelay(59, LATE_REPLY_MS);
    CliRun run = runFrontend("--port " + std::to_string(agent.port()) + " --timeout 5000 wait cmd 44");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("the program ended; its VM waits for this front end"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("reply to command 44 (request 2)"), std::string::npos) << run.output;
    const std::string polls = "state polls: 1, the slowest answered in ";
    size_t at = run.output.find(polls);
    ASSERT_NE(at, std::string::npos) << run.output;
    long long slowest = std::stoll(run.output.substr(at + polls.size()));
    EXPECT_GE(slowest, LATE_REPLY_MS) << run.output;
    EXPECT_LT(slowest, 60000) << "milliseconds, not another unit: " << run.output;
}

// `wait` polls every few milliseconds: the VM's end, which waits for the
// front end, is noticed at once. A front end that sleeps a poll period of
// 200 ms between polls takes 200 ms and more from each reply to its next
// request; load makes some of these intervals longer, not most of the 40.
TEST(FrontendCli, WaitNoticesTheVmsEndWithinMilliseconds)
{
    FakeAgent agent;
    agent.setReplyBody(59, vmStateBody(1));
    agent.setReplyBodyAfter(59, 40, vmStateBody(2));
    CliRun run = runFrontend("--port " + std::to_string(agent.port()) + " wait");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("the program ended; its VM waits for this front end"), std::string::npos) << run.output;
    std::vector<std::string> events = agent.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "executed 59 size 0"), 41);
    std::vector<std::chrono::steady_clock::time_point> polls = agent.timesOf("executed 59 size 0");
    ASSERT_GE(polls.size(), 2u);
    std::vector<long long> intervals;
    for (size_t i = 1; i < polls.size(); i++)
        intervals.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(polls[i] - polls[i - 1]).count());
    std::vector<long long> sorted = intervals;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted[sorted.size() / 4], 100) << "a quarter of the polls or more came 100 ms or more after the one before: "
                                               << ::testing::PrintToString(intervals);
}

} // namespace
