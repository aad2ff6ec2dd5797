/*
 * Shares one open log per path: a registry of weak pointers finds the live one without keeping it
 * open, and each log's lock orders its writes and truncation.
 */
#include "tolvekio/usb/usbdebuglog.h"

#include <map>

#include <unistd.h>

namespace tolvekio {

namespace {
std::mutex g_registryLock;
std::map<std::string, std::weak_ptr<UsbDebugLog>>& registry() {
    static std::map<std::string, std::weak_ptr<UsbDebugLog>> logs;
    return logs;
}
} // namespace

std::shared_ptr<UsbDebugLog> UsbDebugLog::acquire(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    // An expired or new entry locks to null, so the file is opened afresh.
    if (std::shared_ptr<UsbDebugLog> held = registry()[path].lock()) {
        held->empty();
        return held;
    }
    // A failed open is still registered, as a log that ignores writes.
    auto log = std::make_shared<UsbDebugLog>(Key(), std::fopen(path.c_str(), "w+"));
    registry()[path] = log;
    return log;
}

UsbDebugLog::~UsbDebugLog() {
    if (m_file)
        std::fclose(m_file);
}

void UsbDebugLog::empty() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_file)
        return;
    std::fflush(m_file);
    // Without the rewind, the next write after truncating 40 bytes would land at offset 40, behind
    // zeros.
    if (::ftruncate(::fileno(m_file), 0) == 0)
        std::rewind(m_file);
}

void UsbDebugLog::write(const char* label, int code) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_file)
        return;
    std::fprintf(m_file, "%s: %d\n", label, code);
    std::fflush(m_file);
}

} // namespace tolvekio
