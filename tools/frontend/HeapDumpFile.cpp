#include "HeapDumpFile.h"

#include <cinttypes>
#include <cstdio>

#include "Registry.h"
#include "ReplyFile.h"
#include "WireReader.h"

namespace {

int elementSize(int type)
{
    switch (type) {
    case 4:
    case 5:
        return 1;
    case 6:
    case 7:
        return 2;
    case 8:
    case 10:
        return 4;
    case 9:
    case 11:
        return 8;
    default:
        return 0;
    }
}

uint64_t readSized(WireReader &in, int size)
{
    switch (size) {
    case 1:
        return in.readByte();
    case 2:
        return in.readU2();
    case 4:
        return in.readU4();
    default:
        return static_cast<uint64_t>(in.readJLong());
    }
}

bool fail(std::string *error, const std::string &text)
{
    if (error != nullptr)
        *error = text;
    return false;
}

// Reads an object record (after its type byte) into `o`, whose buffers are reused.
bool readObject(WireReader &in, int type, unsigned idWidth, JhdObject *o, std::string *error)
{
    o->type = type;
    o->classId = in.readID(idWidth);
    o->id = in.readU4();
    o->node = in.readID(idWidth);
    o->size = in.readU4();
    o->time = in.readU4();
    o->length = 0;
    o->entries.clear();
    o->hasValues = false;
    o->valueCount = 0;
    o->values.clear();
    if (type == 2) {
        for (;;) {
            int tag = in.readByte();
            if (tag == 0 || in.error())
                break;
            if (tag != 1 && tag != 2 && tag != 4 && tag != 8)
                return fail(error, "unknown field entry " + std::to_string(tag) + " in object " + std::to_string(o->id));
            JhdEntry e;
            e.tag = tag;
            e.index = in.readU2();
            e.value = readSized(in, tag);
            o->entries.push_back(e);
        }
    } else if (type == 3) {
        o->length = in.readU4();
        for (;;) {
            uint32_t index = in.readU4();
            if (index == 0 || in.error())
                break;
            JhdEntry e;
            e.tag = 4;
            e.index = index - 1;
            e.value = in.readU4();
            o->entries.push_back(e);
        }
    } else {
        in.readU4();
        o->hasValues = in.readByte() != 0;
        o->valueCount = in.readU4();
        if (o->hasValues) {
            int size = elementSize(type);
            if (static_cast<uint64_t>(o->valueCount) * size > in.remaining())
                return fail(error, "array values of object " + std::to_string(o->id) + " cut short");
            o->values.reserve(o->valueCount);
            for (uint32_t i = 0; i < o->valueCount; i++)
                o->values.push_back(readSized(in, size));
        }
    }
    return true;
}

bool readClass(WireReader &in, unsigned idWidth, JhdClass *c, std::string *error)
{
    c->classId = in.readID(idWidth);
    c->tag = in.readU4();
    c->node = in.readID(idWidth);
    c->size = in.readU4();
    c->time = in.readU4();
    c->loaderId = in.readU4();
    in.readU4();
    c->interfaceIds.clear();
    c->constantPoolIds.clear();
    c->staticData.clear();
    uint32_t n = in.readU4();
    if (static_cast<uint64_t>(n) * 4 > in.remaining())
        return fail(error, "interfaces of class " + std::to_string(c->tag) + " cut short");
    for (uint32_t i = 0; i < n && !in.error(); i++)
        c->interfaceIds.push_back(in.readU4());
    while (!in.error() && in.readByte() == 1) {
        c->constantPoolIds.push_back(in.readU4());
        in.readU4();
    }
    if (in.readByte() == 1) {
        uint32_t size = in.readU4();
        if (size > in.remaining())
            return fail(error, "static data of class " + std::to_string(c->tag) + " cut short");
        c->staticData = in.readBytes(size);
    }
    return true;
}

// Keeps every record.
class Collector : public JhdVisitor {
public:
    explicit Collector(JhdDump *dump) : dump_(dump) {}
    void header(const JhdHeader &h) override { static_cast<JhdHeader &>(*dump_) = h; }
    void object(const JhdObject &o) override { dump_->objects.push_back(o); }
    void root(const JhdRoot &r) override { dump_->roots.push_back(r); }
    void classDump(const JhdClass &c) override { dump_->classes.push_back(c); }
    void method(uint64_t method, uint64_t description) override { dump_->methods.emplace_back(method, description); }

private:
    JhdDump *dump_;
};

// Prints each record as it comes, and the counts last.
class Printer : public JhdVisitor {
public:
    Printer(const Registry *registry, FILE *out) : registry_(registry), out_(out) {}
    void header(const JhdHeader &h) override { header_ = h; }
    void object(const JhdObject &o) override
    {
        objects++;
        fputs(describeObject(o).c_str(), out_);
    }
    void root(const JhdRoot &r) override
    {
        roots++;
        fputs(describeRoot(r).c_str(), out_);
    }
    void classDump(const JhdClass &c) override
    {
        classes++;
        fputs(describeClass(c).c_str(), out_);
        const ClassInfo *info = registry_ != nullptr ? registry_->classOf(c.classId) : nullptr;
        if (info != nullptr)
            fprintf(out_, "class %u is %s\n", c.tag, info->name.c_str());
    }
    void method(uint64_t, uint64_t) override { methods++; }
    void counts() { fputs(describeCounts(header_, objects, roots, classes, methods).c_str(), out_); }

private:
    const Registry *registry_;
    FILE *out_;
    JhdHeader header_;
    size_t objects = 0, roots = 0, classes = 0, methods = 0;
};

// The size of an open file; false when it cannot be told.
bool fileSize(FILE *file, uint64_t *size)
{
    if (fseeko(file, 0, SEEK_END) != 0)
        return false;
    off_t end = ftello(file);
    if (end < 0 || fseeko(file, 0, SEEK_SET) != 0)
        return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

} // namespace

bool readHeapDump(WireReader &in, unsigned idWidth, JhdVisitor *visitor, std::string *error)
{
    JhdHeader h;
    h.version = in.readU4();
    if (in.error() || h.version != 4)
        return fail(error, "not a heap dump (version " + std::to_string(h.version) + ")");
    h.allocationTime = in.readByte() != 0;
    h.primitiveValues = in.readByte() != 0;
    h.option4 = in.readByte() != 0;
    h.option5 = in.readByte() != 0;
    h.option6 = in.readByte() != 0;
    h.unknownNode = in.readID(idWidth);
    if (in.error())
        return fail(error, "heap dump cut short");
    visitor->header(h);
    JhdObject o;
    while (!in.error() && in.readByte() == 1) {
        int kind = in.readByte();
        if (kind >= 2 && kind <= 11) {
            if (!readObject(in, kind, idWidth, &o, error))
                return false;
            if (!in.error())
                visitor->object(o);
        } else if (kind >= 51 && kind <= 65) {
            JhdRoot r;
            r.kind = kind;
            r.id = in.readU4();
            r.method = in.readID(idWidth);
            r.stack = kind == 53 || kind == 54;
            if (r.stack)
                r.location = in.readJLong();
            if (!in.error())
                visitor->root(r);
        } else {
            return fail(error, "unknown record kind " + std::to_string(kind) + " at byte " +
                                   std::to_string(in.position() - 1));
        }
    }
    JhdClass c;
    while (!in.error() && in.readByte() == 1) {
        if (!readClass(in, idWidth, &c, error))
            return false;
        if (!in.error())
            visitor->classDump(c);
    }
    while (!in.error() && in.readByte() == 1) {
        uint64_t method = in.readID(idWidth);
        uint64_t desc = in.readID(idWidth);
        if (!in.error())
            visitor->method(method, desc);
    }
    if (in.error())
        return fail(error, "heap dump cut short at byte " + std::to_string(in.position()));
    return true;
}

bool readHeapDumpFile(const std::string &path, unsigned idWidth, JhdVisitor *visitor, std::string *error)
{
    FILE *file = fopen(path.c_str(), "rb");
    uint64_t size = 0;
    if (file == nullptr || !fileSize(file, &size)) {
        if (file != nullptr)
            fclose(file);
        return fail(error, "cannot open " + path);
    }
    WireReader in(file, size);
    bool read = readHeapDump(in, idWidth, visitor, error);
    fclose(file);
    return read;
}

bool parseHeapDump(const std::vector<uint8_t> &bytes, unsigned idWidth, JhdDump *dump, std::string *error)
{
    *dump = JhdDump();
    WireReader in(bytes);
    Collector collector(dump);
    return readHeapDump(in, idWidth, &collector, error);
}

bool readHeapDumpFile(const std::string &path, unsigned idWidth, JhdDump *dump, std::string *error)
{
    *dump = JhdDump();
    Collector collector(dump);
    return readHeapDumpFile(path, idWidth, &collector, error);
}

std::string describeObject(const JhdObject &o)
{
    char line[256];
    snprintf(line, sizeof line, "object %u type %d class %#" PRIx64 " size %u node %#" PRIx64 " time %u", o.id, o.type,
             o.classId, o.size, o.node, o.time);
    std::string out = line;
    if (o.type == 3)
        out += " length " + std::to_string(o.length);
    if (o.hasValues)
        out += " values " + std::to_string(o.valueCount);
    for (const JhdEntry &e : o.entries) {
        snprintf(line, sizeof line, " [%d:%u=%" PRIu64 "]", e.tag, e.index, e.value);
        out += line;
    }
    out += "\n";
    return out;
}

std::string describeRoot(const JhdRoot &r)
{
    char line[256];
    snprintf(line, sizeof line, "root %d object %u", r.kind, r.id);
    std::string out = line;
    if (r.stack) {
        snprintf(line, sizeof line, " method %#" PRIx64 " location %" PRId64, r.method, static_cast<int64_t>(r.location));
        out += line;
    }
    out += "\n";
    return out;
}

std::string describeClass(const JhdClass &c)
{
    char line[256];
    snprintf(line, sizeof line, "class %u id %#" PRIx64 " node %#" PRIx64 " time %u loader %u", c.tag, c.classId, c.node,
             c.time, c.loaderId);
    std::string out = line;
    out += " interfaces";
    for (uint32_t id : c.interfaceIds)
        out += " " + std::to_string(id);
    out += " constant pool";
    for (uint32_t id : c.constantPoolIds)
        out += " " + std::to_string(id);
    out += " static data " + std::to_string(c.staticData.size()) + " bytes";
    if (!c.staticData.empty())
        out += " ";
    for (uint8_t b : c.staticData) {
        snprintf(line, sizeof line, "%02x", b);
        out += line;
    }
    out += "\n";
    return out;
}

std::string describeCounts(const JhdHeader &header, size_t objects, size_t roots, size_t classes, size_t methods)
{
    char line[256];
    snprintf(line, sizeof line, "heap dump version %u, %zu objects, %zu roots, %zu class dumps, %zu methods\n",
             header.version, objects, roots, classes, methods);
    return line;
}

std::string describeHeapDump(const JhdDump &dump)
{
    std::string out;
    for (const JhdObject &o : dump.objects)
        out += describeObject(o);
    for (const JhdRoot &r : dump.roots)
        out += describeRoot(r);
    for (const JhdClass &c : dump.classes)
        out += describeClass(c);
    return out + describeCounts(dump, dump.objects.size(), dump.roots.size(), dump.classes.size(), dump.methods.size());
}

bool printHeapDumpFile(const std::string &path, unsigned idWidth, const Registry *registry, FILE *out,
                       std::string *error)
{
    Printer printer(registry, out);
    if (!readHeapDumpFile(path, idWidth, &printer, error))
        return false;
    printer.counts();
    return true;
}

bool readHeapDumpReply(const std::vector<uint8_t> &body, const ReplyFile *streamed, unsigned idWidth,
                       Registry *registry, std::string *path, std::string *error)
{
    WireReader in(body);
    uint32_t kind = in.readU4();
    if (kind == 1) {
        int64_t size = in.readJLong();
        uint32_t crc = in.readU4();
        if (in.error() || streamed == nullptr || !streamed->complete() || size < 0 ||
            streamed->size() != static_cast<uint64_t>(size))
            return fail(error, "heap dump reply cut short");
        if (crc != streamed->crc())
            return fail(error, "heap dump damaged: bad CRC-32");
        *path = streamed->path();
    } else if (kind == 2) {
        *path = in.readString();
    } else if (kind == 0) {
        return fail(error, "the agent could not make a whole heap dump");
    } else {
        return fail(error, "unknown heap dump reply " + std::to_string(kind));
    }
    if (in.error() || !registry->readMethods(in, idWidth) || !registry->readClasses(in, idWidth))
        return fail(error, "heap dump reply cut short");
    return true;
}
