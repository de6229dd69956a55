#include "cardsim/cardsim.h"

#include "cardsim/cardsimPrivate.h"
#include "hal/hal.h"
#include "utils/utils.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

/*
 * The files a card's file system holds when it leaves the factory, which the
 * firmware reads at start: the default layout the layout manager falls back
 * to while the card has saved none, and the QVS deployment's properties with
 * the build version.
 */

namespace {

const char *const LAYOUT_DEFAULT_FILE = "/usr/local/q7/firmware/layout_default.bin";
const char *const DEPLOYMENT_FILE = "/usr/local/q7/conf/qvs-deployment-info.properties";

/* layout.bin's form: the layout data, then its CRC-16, every field a little-endian u32. */
enum : size_t {
    LAYOUT_DATA_BYTES = 39192,
    LAYOUT_VERSION_AT = 0,
    LAYOUT_HEADS_AT = 8,
    LAYOUT_HEAD_BYTES = 9620,
    LAYOUT_HEADS = 4,
};
const uint32_t LAYOUT_VERSION = 0x00010002;

/*
 * Each head's resolution words (the head record's first eleven): 1080i at
 * 59.94 Hz, the factory rate of the card's clock: rotation, frame rate,
 * pixel clock, active width and height, total width and height, SDI
 * resolution (1: interlaced), SDI display mode, horizontal and vertical offset.
 */
const uint32_t HEAD_RESOLUTION[] = {0, 5994, 148351648, 1920, 1080, 2200, 1125, 1, 0, 0, 0};

void putWord(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes[at + i] = (uint8_t)(value >> (8 * i));
}

bool exists(const std::string &hostPath)
{
    struct stat st;
    return stat(hostPath.c_str(), &st) == 0;
}

int writeFile(const std::string &hostPath, const void *bytes, size_t length)
{
    cardsimMakeParents(hostPath);
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write((const char *)bytes, (std::streamsize)length);
    out.close();
    return out.good() ? 0 : -1;
}

} // namespace

std::vector<uint8_t> cardsimDefaultLayout(void)
{
    std::vector<uint8_t> bytes(LAYOUT_DATA_BYTES + 2, 0);
    putWord(bytes, LAYOUT_VERSION_AT, LAYOUT_VERSION);
    for (size_t head = 0; head < LAYOUT_HEADS; head++)
        for (size_t word = 0; word < sizeof HEAD_RESOLUTION / sizeof HEAD_RESOLUTION[0]; word++)
            putWord(bytes, LAYOUT_HEADS_AT + LAYOUT_HEAD_BYTES * head + 4 * word, HEAD_RESOLUTION[word]);
    uint16_t crc = crc16Ccitt(bytes.data(), LAYOUT_DATA_BYTES);
    bytes[LAYOUT_DATA_BYTES] = (uint8_t)crc;
    bytes[LAYOUT_DATA_BYTES + 1] = (uint8_t)(crc >> 8);
    return bytes;
}

void cardsimProvideCardFiles(void)
{
    if (!halUnderCardRoot())
        return;
    std::string layout = halPath(LAYOUT_DEFAULT_FILE);
    if (!exists(layout)) {
        std::vector<uint8_t> bytes = cardsimDefaultLayout();
        writeFile(layout, bytes.data(), bytes.size());
    }
    std::string deployment = halPath(DEPLOYMENT_FILE);
    if (!exists(deployment)) {
        static const char text[] = "qvs.version=" CARDSIM_QVS_VERSION "\nqvs.short.version=" CARDSIM_QVS_VERSION "\n";
        writeFile(deployment, text, strlen(text));
    }
}
