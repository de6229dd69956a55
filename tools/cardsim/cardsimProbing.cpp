#include "cardsim/cardsimPrivate.h"

#include <algorithm>
#include <mutex>
#include <vector>

/*
 * Counts of the FPGA read bursts by first register, for the probing schedule's
 * checks: one counter per register the FPGAs decode, so that reads of any
 * addresses keep the count's size.
 */

namespace {

struct probingReadsState_t {
    std::mutex mutex;
    std::vector<uint32_t> reads = std::vector<uint32_t>((size_t)CARDSIM_FPGA_COUNT * CARDSIM_FPGA_REGISTERS, 0);
};
/* Never destroyed: the daemon's threads may still reach the card while the process exits. */
probingReadsState_t &probingReads = *new probingReadsState_t();

/* The counter of a register; null for an FPGA or address the card does not have. */
uint32_t *counterOf(int fpga, uint32_t address)
{
    if (fpga < 0 || fpga >= CARDSIM_FPGA_COUNT || address >= CARDSIM_FPGA_REGISTERS)
        return nullptr;
    return &probingReads.reads[(size_t)fpga * CARDSIM_FPGA_REGISTERS + address];
}

} // namespace

void cardsimCountRead(int fpga, uint32_t address)
{
    std::lock_guard<std::mutex> lock(probingReads.mutex);
    if (uint32_t *counter = counterOf(fpga, address))
        ++*counter;
}

uint32_t cardsimFpgaReadCount(int fpga, uint32_t address)
{
    std::lock_guard<std::mutex> lock(probingReads.mutex);
    uint32_t *counter = counterOf(fpga, address);
    return counter ? *counter : 0;
}

void cardsimClearReadCounts(void)
{
    std::lock_guard<std::mutex> lock(probingReads.mutex);
    std::fill(probingReads.reads.begin(), probingReads.reads.end(), 0);
}
