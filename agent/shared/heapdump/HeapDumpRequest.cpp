/*
 * Parses the dump command's eight flag bytes and writes the first part of the reply. When there is
 * nothing to go on, both methods write U4 0 and return false, so the caller stops the reply there.
 */
#include "HeapDumpRequest.h"

#include "DataReader.h"
#include "DataWriter.h"
#include "HeapDumpFile.h"
#include "MessageUtil.h"

bool HeapDumpRequest::read(DataReader *reader, DataWriter *refusal)
{
    unsigned char bytes[8];
    // A short read leaves the flags at their defaults, and the refusal alone is written.
    if (reader->readFully(bytes, 8) != 8) {
        MessageUtil::message("bad heap dump request");
        refusal->writeU4(0);
        return false;
    }
    sendPath = bytes[0] != 0;
    hprof = bytes[1] != 0;
    hprofFlag = bytes[2] != 0;
    option4 = bytes[3] != 0;
    option5 = bytes[4] != 0;
    option6 = bytes[5] != 0;
    primitiveValues = bytes[6] != 0;
    dump = bytes[7] != 0;
    return true;
}

bool HeapDumpRequest::sendDump(HeapDumpFile *current, DataWriter *writer) const
{
    if (current == nullptr) {
        writer->writeU4(0);
        return false;
    }
    return current->send(writer, sendPath);
}
