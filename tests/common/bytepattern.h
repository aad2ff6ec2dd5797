#pragma once
// Bytes for the tests' blocks, files and images: the same for the same seed, and without a short
// period, so a block read from the wrong place or bytes out of order show. The one pattern every test
// uses; none depends on its exact bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testbytes {

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (uint8_t& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

} // namespace testbytes
