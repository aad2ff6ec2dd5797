#pragma once
// CPU time of the calling thread: a wait that sleeps leaves it almost unchanged, one that spins
// does not.

#include <time.h>

inline double threadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// What a receive that waits 300 ms for nothing may spend at most; a busy loop spends the whole
// time even on a machine shared with other work.
constexpr double kIdleWaitCpuMs = 60;
