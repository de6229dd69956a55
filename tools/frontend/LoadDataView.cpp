/*
 * Decodes the reply that a loaded snapshot answers first into a LoadDataReply, and renders it as
 * indented text. readLoadDataReply walks the body in a fixed order. First come the read result and
 * a failure byte. Only when the snapshot loaded do the stored ID width, the two ID maps and the
 * optional front-end file name follow. After that come method and class descriptions into the
 * registry, a time, a zero U4 and the thread descriptions. format reads its method and class
 * counts from the registry, so they include whatever the read added.
 */
#include "LoadDataView.h"

#include <sys/stat.h>

#include <sstream>

#include "Registry.h"
#include "WireReader.h"

bool LoadDataView::readLoadDataReply(const std::vector<uint8_t> &body, unsigned idWidth, Registry *registry, LoadDataReply *out)
{
    WireReader r(body);
    *out = LoadDataReply();
    out->result = static_cast<int32_t>(r.readU4());
    uint8_t failed = r.readByte();
    // The failure byte is a flag, so any value above 1 makes the body malformed.
    if (r.error() || failed > 1)
        return false;
    out->loaded = failed == 0;
    if (out->loaded) {
        out->storedIdSize = r.readU4();
        // Stored IDs are only 4 or 8 bytes wide; any other width would misalign every pair that
        // follows.
        if (out->storedIdSize != 4 && out->storedIdSize != 8)
            return false;
        // The pairs are there unless the agent's reader had failed.
        uint8_t more = r.readByte();
        // Each pair comes after a byte 1 and the list ends with byte 0; a reader error also stops
        // the loop.
        while (more == 1 && !r.error()) {
            uint64_t stored = r.readID(out->storedIdSize);
            out->ids.push_back({stored, r.readID(idWidth)});
            more = r.readByte();
        }
        if (more != 0)
            return false;
        more = r.readByte();
        while (more == 1 && !r.error()) {
            uint64_t stored = r.readID(out->storedIdSize);
            // Thread pairs map a stored ID to a jlong thread ID, not to an ID of the agent's
            // width.
            out->threadIds.push_back({stored, r.readJLong()});
            more = r.readByte();
        }
        if (more != 0)
            return false;
        uint8_t noFile = r.readByte();
        if (noFile > 1)
            return false;
        out->hasFile = noFile == 0;
        if (out->hasFile)
            out->file = r.readString();
    }
    // Method and class descriptions follow whether or not the snapshot loaded.
    if (r.error() || !registry->readMethods(r, idWidth) || !registry->readClasses(r, idWidth))
        return false;
    out->time = r.readJLong();
    // The U4 after the time must be 0, and the body must end exactly after the thread
    // descriptions.
    if (r.readU4() != 0 || r.error())
        return false;
    return ThreadView::readThreadDescriptions(r, idWidth, registry, &out->threads) && !r.error() && r.remaining() == 0;
}

std::string LoadDataView::format(const LoadDataReply &reply, const Registry &registry)
{
    std::ostringstream text;
    text << "  read result " << reply.result;
    if (reply.result == -1003)
        text << " (damaged snapshot)";
    else if (reply.result == -1002)
        text << " (snapshot of a newer agent)";
    else if (reply.result == 0)
        text << " (snapshot of an agent too old)";
    else
        text << " (snapshot version " << reply.result << ")";
    text << "\n";
    if (reply.loaded) {
        text << "  stored ID size " << reply.storedIdSize << ", " << reply.ids.size() << " IDs mapped, " << reply.threadIds.size()
             << " threads\n";
        if (reply.hasFile) {
            struct stat st;
            // A file that cannot be stat'ed shows size -1 instead of failing the text.
            long long size = stat(reply.file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
            text << "  front-end data " << reply.file << " (" << size << " bytes)\n";
        } else {
            text << "  no front-end data file (see the loader's output)\n";
        }
    }
    text << "  " << registry.methodCount() << " methods, " << registry.classCount() << " classes described\n";
    // The loaded session hands each thread's status history over once, here:
    // a later command 11 finds none left.
    for (const ThreadInfo &t : reply.threads) {
        text << "  thread " << t.name << " (" << t.group << ")";
        if (!t.statuses.empty()) {
            text << ":";
            for (const auto &s : t.statuses)
                text << " " << static_cast<int>(s.first) << "@" << s.second / 1000;
        }
        text << "\n";
    }
    return text.str();
}
