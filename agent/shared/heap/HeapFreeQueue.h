#ifndef AGENT_HEAPFREEQUEUE_H
#define AGENT_HEAPFREEQUEUE_H

#include <cstdint>

#include "BlockQueue.h"

// The ids of freed objects waiting to be applied, in the order they came:
// 32-bit ids (every item id fits in 32 bits), 4 bytes for each free waiting.
using HeapFreeQueue = BlockQueue<int32_t, 16384>;

#endif
