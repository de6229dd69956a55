#ifndef KVR_TOOLS_FRONTEND_HEAPDUMPFILE_H
#define KVR_TOOLS_FRONTEND_HEAPDUMPFILE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A "jhd" heap dump as the agent writes it (command 7, snapshot section 4).
struct JhdEntry {
    // Instances: 4 a reference (or a 4-byte primitive: the class's field types
    // tell which), 1, 2 or 8 a primitive value. Object arrays: the element
    // index (from 0) and the referenced id.
    int tag = 0;
    uint32_t index = 0;
    uint64_t value = 0;
};

struct JhdObject {
    int type = 0; // 2 instance, 3 object array, 4-11 primitive arrays
    uint64_t classId = 0;
    uint32_t id = 0;
    uint64_t node = 0;
    uint32_t size = 0;
    uint32_t time = 0;
    uint32_t length = 0; // object arrays
    std::vector<JhdEntry> entries;
    // Primitive arrays with values: the element count written and the elements.
    bool hasValues = false;
    uint32_t valueCount = 0;
    std::vector<uint64_t> values;
};

struct JhdRoot {
    int kind = 0;
    uint32_t id = 0;
    bool stack = false; // 53 and 54 carry a method and a location
    uint64_t method = 0;
    int64_t location = 0;
};

struct JhdClass {
    uint64_t classId = 0;
    uint32_t tag = 0;
    uint64_t node = 0;
    uint32_t size = 0;
    uint32_t time = 0;
    uint32_t loaderId = 0;
    std::vector<uint32_t> interfaceIds;
    std::vector<uint32_t> constantPoolIds;
    std::vector<uint8_t> staticData;
};

// The header of a dump.
struct JhdHeader {
    uint32_t version = 0;
    bool allocationTime = false, primitiveValues = false, option4 = false, option5 = false, option6 = false;
    uint64_t unknownNode = 0;
};

struct JhdDump : JhdHeader {
    std::vector<JhdObject> objects;
    std::vector<JhdRoot> roots;
    std::vector<JhdClass> classes;
    std::vector<std::pair<uint64_t, uint64_t>> methods; // method id, method description
};

// What a dump holds, handed over record by record in the order of the file, so that a dump
// need not fit in memory. A record is valid only during its call.
class JhdVisitor {
public:
    virtual ~JhdVisitor() = default;
    virtual void header(const JhdHeader &) {}
    virtual void object(const JhdObject &) {}
    virtual void root(const JhdRoot &) {}
    virtual void classDump(const JhdClass &) {}
    virtual void method(uint64_t /*method*/, uint64_t /*description*/) {}
};

class WireReader;
// Reads a dump with IDs of `idWidth` bytes from `in`, record by record. False with `error`
// set when the bytes are cut short or hold an unknown record (the records before it were
// handed over).
bool readHeapDump(WireReader &in, unsigned idWidth, JhdVisitor *visitor, std::string *error);
// The same from a file, read a piece at a time.
bool readHeapDumpFile(const std::string &path, unsigned idWidth, JhdVisitor *visitor, std::string *error);

// Parses a whole dump into memory (tests, small dumps).
bool parseHeapDump(const std::vector<uint8_t> &bytes, unsigned idWidth, JhdDump *dump, std::string *error);
bool readHeapDumpFile(const std::string &path, unsigned idWidth, JhdDump *dump, std::string *error);

// The text of one record: a line for each.
std::string describeObject(const JhdObject &o);
std::string describeRoot(const JhdRoot &r);
std::string describeClass(const JhdClass &c);
// The line that sums a dump up.
std::string describeCounts(const JhdHeader &header, size_t objects, size_t roots, size_t classes, size_t methods);
// A text summary: per object its id, class, size, node and references, the roots, the class
// dumps, and the counts last.
std::string describeHeapDump(const JhdDump &dump);
class Registry;
// Prints the dump in the file `path` to `out` as it reads it, record by record, with the
// counts last; with `registry`, each class dump is followed by the class's name when known.
// False with `error` set when the file cannot be read whole.
bool printHeapDumpFile(const std::string &path, unsigned idWidth, const Registry *registry, FILE *out,
                       std::string *error);

class ReplyFile;
// The reply of command 7: U4 0 (no whole dump), U4 2 and the path of the agent's file, or
// U4 1, JLong size, the bytes (which went to `streamed` as they arrived) and U4 their CRC-32;
// then the descriptions (into `registry`). Sets `path` to the file that holds the dump. False
// with `error` set for a failed dump, a bad CRC or a damaged reply.
bool readHeapDumpReply(const std::vector<uint8_t> &body, const ReplyFile *streamed, unsigned idWidth,
                       Registry *registry, std::string *path, std::string *error);

#endif
