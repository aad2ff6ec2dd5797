#include "tolvekio/tracesink.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace tolvekio {

namespace {

// Held while a trace is delivered, so a sink being replaced is never called again once
// setTraceSink() returns.
std::mutex g_sinkLock;
TraceSink g_sink; // empty: standard output

void toStandardOutput(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

void setTraceSink(TraceSink sink) {
    TraceSink previous;
    {
        std::lock_guard<std::mutex> guard(g_sinkLock);
        previous = std::exchange(g_sink, std::move(sink));
    }
    // Whatever the previous sink holds is let go of outside the lock.
}

void trace(std::string_view text) {
    std::lock_guard<std::mutex> guard(g_sinkLock);
    if (g_sink)
        g_sink(text);
    else
        toStandardOutput(text);
}

} // namespace tolvekio
