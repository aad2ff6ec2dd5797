#pragma once
// A deadline on a 32-bit millisecond clock that wraps; the test stays right across the wrap.

#include <cstdint>
#include <functional>

namespace tolvekio {

// A millisecond clock, kept modulo 2^32.
using MsClock = std::function<uint32_t()>;

// Milliseconds of CLOCK_MONOTONIC, low 32 bits.
uint32_t monotonicMs();

class Timeout {
public:
    // Starts now; `clock` is replaceable so tests need not wait on the wall clock.
    explicit Timeout(uint32_t limitMs, MsClock clock = monotonicMs);
    virtual ~Timeout() = default;

    // True once strictly more than the limit has elapsed since construction.
    bool expired() const;

private:
    MsClock m_clock;
    uint32_t m_start;
    uint32_t m_limit;
};

} // namespace tolvekio
