/*
 * Serializes a ClassFile into a new byte array and can write those bytes to a file; each failure
 * logs an error and yields 0, whether the class does not fit the format or the file cannot be
 * written.
 */
#include "io/ClassFileWriter.h"

#include <cstdio>
#include <cstring>

#include "io/DataOutput.h"
#include "io/Log.h"
#include "structures/ClassFile.h"

namespace Tessera {

int ClassFileWriter::writeToByteArray(char **out, ClassFile *classFile)
{
    *out = nullptr;
    // Its count and every index into it are u2: a bigger pool written would
    // name other entries than the code means.
    int poolCount = classFile->getConstantPoolCount();
    if (poolCount > MAX_CONSTANT_POOL_COUNT) {
        // poolCount - 1 is the number of slots in use, since slot 0 is never written.
        Log::error("class can not be written: its constant pool needs %d slots, the format allows 65534", poolCount - 1);
        return 0;
    }
    DataOutput output;
    classFile->write(&output);
    if (output.hasError()) {
        Log::error("class can not be written: a text is longer than 65535 bytes");
        return 0;
    }
    // The bytes are copied out so the caller owns a buffer of exactly the written size, freed with
    // delete[].
    char *bytes = new char[output.getSize()];
    std::memcpy(bytes, output.getBuffer(), output.getSize());
    *out = bytes;
    return output.getSize();
}

int ClassFileWriter::writeByteArrayToFile(const char *bytes, int length, const char *path)
{
    FILE *f = fopen(path, "wb");
    if (f == nullptr) {
        Log::error("%s can not be written", path);
        return 0;
    }
    if (fwrite(bytes, 1, length, f) != static_cast<size_t>(length)) {
        Log::error("write error");
        // The file is closed on a short write, and whatever part was written stays on disk.
        fclose(f);
        return 0;
    }
    fflush(f);
    // fclose can still fail while writing out buffered data, so its result is checked too.
    if (fclose(f) != 0) {
        Log::error("close error");
        return 0;
    }
    return 1;
}

int ClassFileWriter::writeToFile(const char *path, ClassFile *classFile)
{
    char *bytes = nullptr;
    int length = writeToByteArray(&bytes, classFile);
    if (length == 0)
        return 0;
    int result = writeByteArrayToFile(bytes, length, path);
    // Freed whether or not the file was written.
    delete[] bytes;
    return result;
}

} // namespace Tessera
