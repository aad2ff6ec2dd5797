#include "tolvekio/dumpbytes.h"

#include "log/log.h"
#include "tolvekio/tracesink.h"

#include <string>

namespace tolvekio {

void dumpBytes(const uint8_t* bytes, int32_t length) {
    // Byte-level detail, like the log's own dumps: left out when the log leaves out debug lines.
    if (!logLevelEnabled(LOG_DEBUG))
        return;
    // The same text as the log's dump, formatted once and traced whole.
    thread_local std::string text;
    text.clear();
    appendHexDump(text, bytes, length);
    trace(text);
}

} // namespace tolvekio
