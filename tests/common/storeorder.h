#pragma once
// Where a given block store falls among all the stores a simulated bootloader received, so that a
// test can aim the simulator's flip-stored fault (which counts every store) at one medium.

#include "devsim/bootloadersim.h"

#include <cstdint>
#include <vector>

namespace devsimtest {

// The position (from 1) among all store requests of the `nth` (from 1) store to `medium`; 0 when
// there were fewer.
inline uint32_t storePosition(const std::vector<devsim::SimPacket>& requests, uint8_t medium, uint32_t nth) {
    uint32_t all = 0, toMedium = 0;
    for (const devsim::SimPacket& p : requests) {
        if (p.command != devsim::kCmdBuffer || p.payload.size() < 2 || p.payload[1] != devsim::kBufferStore)
            continue;
        ++all;
        if (p.payload[0] == medium && ++toMedium == nth)
            return all;
    }
    return 0;
}

} // namespace devsimtest
