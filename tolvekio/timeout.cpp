/*
 * Measures elapsed time on a wrapping millisecond clock to tell when a limit has passed.
 */
#include "tolvekio/timeout.h"

#include <ctime>
#include <utility>

namespace tolvekio {

uint32_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// m_start is read through m_clock, so m_clock must stay declared before it.
Timeout::Timeout(uint32_t limitMs, MsClock clock)
    : m_clock(std::move(clock)), m_start(m_clock()), m_limit(limitMs) {}

bool Timeout::expired() const {
    // With a start of 0xFFFFFFF0 and a clock now at 0x10, the difference is 0x20, or 32 ms.
    const uint32_t elapsed = m_clock() - m_start; // unsigned arithmetic: correct across the wrap
    return elapsed > m_limit;
}

} // namespace tolvekio
