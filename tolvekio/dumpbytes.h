#pragma once
// The I/O library's hex dump, traced through the trace sink (standard output unless a front end
// set another): 16 bytes a line headed by the offset; only while the log takes debug messages.

#include <cstdint>

namespace tolvekio {

void dumpBytes(const uint8_t* bytes, int32_t length);

} // namespace tolvekio
