#include "tolvekio/dumpbytes.h"

#include "log/log.h"

#include <cstdio>
#include <string>

namespace tolvekio {

void dumpBytes(const uint8_t* bytes, int32_t length) {
    // Byte-level detail, like the log's own dumps: left out when the log leaves out debug lines.
    if (!logLevelEnabled(LOG_DEBUG))
        return;
    // The same text as the log's dump, formatted once and written with one call.
    thread_local std::string text;
    text.clear();
    appendHexDump(text, bytes, length);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace tolvekio
