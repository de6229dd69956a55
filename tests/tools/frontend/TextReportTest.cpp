// The views as text for a person: Java method names, milliseconds, thousands
// separators, the hot spots and the top of a call tree.
#include <gtest/gtest.h>

#include "Registry.h"
#include "TextReport.h"

#include <memory>

namespace {

// A registry with class 0x20 "Demo" and its methods: 0x10 fib(I)I,
// 0x11 main([Ljava/lang/String;)V, 0x12 isPrime(I)Z, 0x13 with a broken signature.
Registry demoRegistry()
{
    // Appends a string as the reply carries it: a two-byte length whose high byte is always 0,
    // then the bytes. Each name passed here must therefore stay under 256 bytes.
    auto string = [](std::vector<uint8_t> *b, const std::string &s) {
        b->push_back(0);
        b->push_back(static_cast<uint8_t>(s.size()));
        b->insert(b->end(), s.begin(), s.end());
    };
    std::vector<uint8_t> body;
    const struct {
        uint8_t id;
        const char *name;
        const char *signature;
    } methods[] = {{0x10, "fib", "(I)I"}, {0x11, "main", "([Ljava/lang/String;)V"}, {0x12, "isPrime", "(I)Z"}, {0x13, "odd", "(Q)V"}};
    // Each method entry starts with 1, the method's ID and its class 0x20, each ID four bytes with
    // the low byte first, and then its name and signature strings.
    for (const auto &m : methods) {
        body.insert(body.end(), {1, m.id, 0, 0, 0, 0x20, 0, 0, 0});
        string(&body, m.name);
        string(&body, m.signature);
    }
    body.push_back(0);
    body.insert(body.end(), {1, 0x20, 0, 0, 0});
    string(&body, "Demo");
    body.insert(body.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    body.push_back(0);
    Registry registry;
    // The 4 is the ID width in bytes, matching the four-byte IDs written above. A failed parse
    // still returns the registry, but it marks the test as failed.
    EXPECT_TRUE(registry.readGetClassesReply(body, 4, nullptr, nullptr));
    return registry;
}

// Builds one tree node. The value is microseconds in a call tree and bytes in an allocation tree,
// and count is calls or objects.
std::unique_ptr<ViewNode> node(uint64_t method, int64_t micros, uint32_t count)
{
    std::unique_ptr<ViewNode> n(new ViewNode);
    n->method = method;
    n->value = micros;
    n->count = count;
    return n;
}

TEST(TextReportTest, NumbersAsPeopleReadThem)
{
    const struct {
        uint64_t value;
        const char *text;
    } counts[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {242785, "242,785"}, {1234567, "1,234,567"}, {18446744073709551615u, "18,446,744,073,709,551,615"}};
    // Digits are grouped by threes from the right, so 1234567 gives 1,234,567. The largest uint64
    // checks that grouping holds over all 20 digits.
    for (const auto &c : counts)
        EXPECT_EQ(TextReport::thousands(c.value), c.text) << c.value;
    const struct {
        int64_t micros;
        const char *text;
    } times[] = {{0, "0.0 ms"}, {49, "0.0 ms"}, {50, "0.1 ms"}, {1234, "1.2 ms"}, {1250, "1.3 ms"}, {999960, "1,000.0 ms"},
                 {-1500, "-1.5 ms"}, {-40, "0.0 ms"}, {INT64_MIN, "-9,223,372,036,854,775.8 ms"}};
    // Microseconds are rounded to tenths of a millisecond, with halves going away from zero: 50
    // gives 0.1 and 1250 gives 1.3. A negative value that rounds to zero, such as -40, prints
    // without a sign. INT64_MIN still prints its full magnitude, 9223372036854775.808 rounded to
    // .8.
    for (const auto &t : times)
        EXPECT_EQ(TextReport::milliseconds(t.micros), t.text) << t.micros;
}

TEST(TextReportTest, DescriptorsAsJavaWritesParameters)
{
    const struct {
        const char *descriptor;
        const char *text;
    } cases[] = {
        {"()V", "()"},
        {"(I)I", "(int)"},
        {"(BCDFIJSZ)V", "(byte, char, double, float, int, long, short, boolean)"},
        {"([Ljava/lang/String;)V", "(java.lang.String[])"},
        {"([[ILDemo$Point;)LDemo$Point;", "(int[][], Demo$Point)"},
        {"", ""},            // no descriptor
        {"I", ""},           // not a method descriptor
        {"(I", ""},          // unterminated
        {"(Ljava/lang/String)V", ""}, // class name without ';'
        {"(L;)V", ""},       // empty class name
        {"([)V", ""},        // array of nothing
        {"(Q)V", ""},        // unknown type
    };
    // A descriptor that fails any check gives the empty string, not a partial list, as the cases
    // after the five valid ones show.
    for (const auto &c : cases)
        EXPECT_EQ(TextReport::javaParameters(c.descriptor), c.text) << c.descriptor;

    Registry registry = demoRegistry();
    EXPECT_EQ(TextReport::javaMethod(registry, 0x10), "Demo.fib(int)");
    EXPECT_EQ(TextReport::javaMethod(registry, 0x11), "Demo.main(java.lang.String[])");
    EXPECT_EQ(TextReport::javaMethod(registry, 0x13), "Demo.odd") << "a broken signature leaves the short form";
    // An ID the registry does not know prints as # followed by the ID in hex, so 0x99 gives #99.
    EXPECT_EQ(TextReport::javaMethod(registry, 0x99), "#99");
}

TEST(TextReportTest, HotspotsShowOwnTimeShareAndCallsUpToTheRowLimit)
{
    Registry registry = demoRegistry();
    HotspotReply reply;
    reply.total = 2000000;
    // Each row is a method, its own time in microseconds and its calls. The share is own time over
    // the total, so 1,500,000 of 2,000,000 gives 75%.
    reply.rows = {{0x10, 1500000, 242785}, {0x12, 400000, 100000}, {0x11, 100000, 1}};
    // A row limit of 2 prints the first two rows, and the third becomes the line with 1 more
    // method.
    EXPECT_EQ(TextReport::hotspots(reply, registry, 2),
              "hot spots: 2,000.0 ms recorded in all threads; each method's own time (callees not counted)\n"
              "     own time  share        calls  method\n"
              "   1,500.0 ms   75%       242,785  Demo.fib(int)\n"
              "     400.0 ms   20%       100,000  Demo.isPrime(int)\n"
              "  ... 1 more methods\n");
}

TEST(TextReportTest, CallTreeTopKeepsBigNodesInOrderAndCountsTheRest)
{
    Registry registry = demoRegistry();
    // The root has method 0 and prints as [all threads]. Main's children are pushed with isPrime
    // first but print by descending time, so fib comes before isPrime.
    std::unique_ptr<ViewNode> root = node(0, 1000000, 0);
    std::unique_ptr<ViewNode> main = node(0x11, 1000000, 1);
    std::unique_ptr<ViewNode> prime = node(0x12, 300000, 100000);
    std::unique_ptr<ViewNode> fib = node(0x10, 690000, 1);
    std::unique_ptr<ViewNode> inner = node(0x10, 680000, 2);
    // A node whose children were withheld gets a line with 1 more call path under itself, even
    // though it holds no children here.
    inner->childrenWithheld = true;
    fib->children.push_back(std::move(inner));
    main->children.push_back(std::move(prime));
    main->children.push_back(std::move(fib));
    // 5,000 of 1,000,000 µs is 0.5%, under the 1% cut. The node is left out and counted in the
    // line with 1 more call path below main's other children.
    main->children.push_back(node(0, 5000, 3)); // below 1 %
    root->children.push_back(std::move(main));

    EXPECT_EQ(TextReport::callTreeTop(*root, registry, 10, 10),
              "         time  share        calls  call tree (time includes the callees)\n"
              "   1,000.0 ms  100%             0  [all threads]\n"
              "   1,000.0 ms  100%             1    Demo.main(java.lang.String[])\n"
              "     690.0 ms   69%             1      Demo.fib(int)\n"
              "     680.0 ms   68%             2        Demo.fib(int)\n"
              "                                           ... 1 more call path\n"
              "     300.0 ms   30%       100,000      Demo.isPrime(int)\n"
              "                                       ... 1 more call path\n");
    // A cumulated root carries no time: its children's time is the whole.
    std::string withTime = TextReport::callTreeTop(*root, registry, 10, 10);
    // A zero root value is replaced by the sum of its children's values, here main's 1,000,000.
    // The shares and the root row therefore match the earlier output.
    root->value = 0;
    EXPECT_EQ(TextReport::callTreeTop(*root, registry, 10, 10), withTime);
    // Two levels: the children of main stay out.
    EXPECT_EQ(TextReport::callTreeTop(*root, registry, 1, 10),
              "         time  share        calls  call tree (time includes the callees)\n"
              "   1,000.0 ms  100%             0  [all threads]\n"
              "   1,000.0 ms  100%             1    Demo.main(java.lang.String[])\n"
              "                                       ... 3 more call paths\n");
}

// A method auto-tuning took the hooks from is marked in the hot spots and
// in every node of the call tree, with its calls in the whole tree (a node
// left out counts too); an allocation tree counts objects and has no mark.
TEST(TextReportTest, MethodsWithoutHooksAreMarkedWithTheirCalls)
{
    Registry registry = demoRegistry();
    // Marking 0x10 puts the hooks note on every hot-spot row and every tree node of that method.
    registry.markHooksRemoved(0x10);
    HotspotReply reply;
    reply.total = 2000000;
    reply.rows = {{0x10, 1500000, 242785}, {0x12, 400000, 100000}};
    // In the hot spots the note quotes the row's own call count, 242,785.
    EXPECT_EQ(TextReport::hotspots(reply, registry, 2),
              "hot spots: 2,000.0 ms recorded in all threads; each method's own time (callees not counted)\n"
              "     own time  share        calls  method\n"
              "   1,500.0 ms   75%       242,785  Demo.fib(int)  [hooks removed after 242,785 calls: counts stop here]\n"
              "     400.0 ms   20%       100,000  Demo.isPrime(int)\n");

    std::unique_ptr<ViewNode> root = node(0, 1000000, 0);
    std::unique_ptr<ViewNode> main = node(0x11, 1000000, 1);
    std::unique_ptr<ViewNode> fib = node(0x10, 690000, 1);
    std::unique_ptr<ViewNode> inner = node(0x10, 680000, 2);
    // This node is under 1% and is not printed, but its 4 calls still count toward the note.
    inner->children.push_back(node(0x10, 1000, 4)); // below 1 %
    fib->children.push_back(std::move(inner));
    main->children.push_back(std::move(fib));
    main->children.push_back(node(0x12, 300000, 100000));
    root->children.push_back(std::move(main));
    // In the call tree the note gives fib's calls over the whole tree: 1 + 2 + 4 = 7 in every fib
    // row.
    EXPECT_EQ(TextReport::callTreeTop(*root, registry, 10, 10),
              "         time  share        calls  call tree (time includes the callees)\n"
              "   1,000.0 ms  100%             0  [all threads]\n"
              "   1,000.0 ms  100%             1    Demo.main(java.lang.String[])\n"
              "     690.0 ms   69%             1      Demo.fib(int)  [hooks removed after 7 calls: counts stop here]\n"
              "     680.0 ms   68%             2        Demo.fib(int)  [hooks removed after 7 calls: counts stop here]\n"
              "                                           ... 1 more call path\n"
              "     300.0 ms   30%       100,000      Demo.isPrime(int)\n");
    // The same tree read as an allocation tree carries no hooks note.
    EXPECT_EQ(TextReport::allocationTreeTop(*root, registry, 10, 10).find("hooks removed"), std::string::npos);
}

// An allocation tree's root has no allocations of its own: its row holds
// what its callees made, bytes and objects alike.
TEST(TextReportTest, TheAllocationTreesRootCountsEveryObjectBelowIt)
{
    Registry registry = demoRegistry();
    // The root holds zero bytes and zero objects, so its row shows the sum of its direct children:
    // 32,000 + 8,000 bytes and 1,000 + 250 objects.
    std::unique_ptr<ViewNode> root = node(0, 0, 0);
    std::unique_ptr<ViewNode> main = node(0x11, 32000, 1000);
    main->children.push_back(node(0x10, 32000, 1000));
    root->children.push_back(std::move(main));
    root->children.push_back(node(0x12, 8000, 250));
    // Shares are taken over that root sum, so 32,000 of 40,000 is 80% and 8,000 is 20%.
    EXPECT_EQ(TextReport::allocationTreeTop(*root, registry, 10, 10),
              "        bytes  share      objects  allocation tree (counts include the callees)\n"
              "       40,000  100%         1,250  [all allocations]\n"
              "       32,000   80%         1,000    Demo.main(java.lang.String[])\n"
              "       32,000   80%         1,000      Demo.fib(int)\n"
              "        8,000   20%           250    Demo.isPrime(int)\n");
}

} // namespace
