#include "GzFileDataReader.h"

#include <sys/stat.h>

namespace {

// zlib opens a directory as it opens a file and fails only at the first read:
// a directory is a file that cannot be opened.
gzFile openFile(const char *path)
{
    struct stat st;
    if (path == nullptr || (stat(path, &st) == 0 && S_ISDIR(st.st_mode)))
        return nullptr;
    return gzopen(path, "rb");
}

} // namespace

GzFileDataReader::GzFileDataReader(const char *path) : file(openFile(path))
{
    if (file == nullptr)
        setEof();
}

GzFileDataReader::~GzFileDataReader()
{
    if (file != nullptr)
        gzclose(file);
}

long GzFileDataReader::getPos()
{
    return file != nullptr ? static_cast<long>(gztell(file)) : -1;
}

int GzFileDataReader::seek(long offset)
{
    if (file == nullptr || gzseek(file, offset, SEEK_SET) < 0)
        return -1;
    clearEof();
    return 0;
}

int GzFileDataReader::mdRead(void *buffer, int length)
{
    if (file == nullptr)
        return -1;
    return gzread(file, buffer, static_cast<unsigned>(length));
}
