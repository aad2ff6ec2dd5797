#pragma once
// The I/O library's trace: a hex dump to standard output, 16 bytes a line headed by the offset;
// written only while the log takes debug messages.

#include <cstdint>

namespace tolvekio {

void dumpBytes(const uint8_t* bytes, int32_t length);

} // namespace tolvekio
