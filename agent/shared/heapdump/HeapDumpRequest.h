#ifndef AGENT_HEAPDUMPREQUEST_H
#define AGENT_HEAPDUMPREQUEST_H

class DataReader;
class DataWriter;
class HeapDumpFile;

// The dump command's request, eight bytes in this order, each a flag:
// send the path instead of the bytes, take the VM's own HPROF dump, the
// HPROF flag, the four options of a dump of our own (4, 5, 6 and primitive
// values), and whether to make a new dump at all.
class HeapDumpRequest {
public:
    bool sendPath = false;
    bool hprof = false;
    bool hprofFlag = false;
    bool option4 = false;
    bool option5 = false;
    bool option6 = false;
    bool primitiveValues = false;
    bool dump = false;

    // Reads the eight bytes; a request cut short is logged, answered with
    // U4 0 on `refusal` and false is returned.
    bool read(DataReader *reader, DataWriter *refusal);

    // The dump part of the reply for `current` (null: none): U4 0 without a
    // dump, else the dump as HeapDumpFile::send writes it. True when the rest
    // of the reply (the descriptions, the time, the threads) must follow.
    bool sendDump(HeapDumpFile *current, DataWriter *writer) const;
};

#endif
