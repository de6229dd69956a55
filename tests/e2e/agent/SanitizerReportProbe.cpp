// A program of the sanitizer build that makes the runtime report when asked
// ("overflow": a read past the end of a heap block), so that a test sees
// where the runtime puts its reports. Without an argument it does nothing.
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2 || strcmp(argv[1], "overflow") != 0)
        return 0;
    char *block = static_cast<char *>(malloc(4));
    memset(block, 0, 4);
    // The index is known only at run time, so that no compiler check sees it.
    volatile char past = block[argc + 2];
    free(block);
    return past;
}
