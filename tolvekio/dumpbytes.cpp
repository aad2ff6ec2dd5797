#include "tolvekio/dumpbytes.h"

#include <cstdio>

namespace tolvekio {

void dumpBytes(const uint8_t* bytes, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        if (i % 16 == 0)
            std::printf("%08x: ", static_cast<unsigned>(i));
        std::printf("%02x ", bytes[i]);
        if (i % 16 == 15)
            std::printf("\n");
    }
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace tolvekio
