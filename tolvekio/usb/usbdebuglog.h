#pragma once
// usb.log: the USB lines' small debug file, one per path for the whole process. It is emptied
// whenever a USB line is created and stays open while any line holds it. Writes and the
// emptying are serialised by the file's own lock, so lines on several threads never interleave.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace tolvekio {

constexpr const char* kUsbDebugLogName = "usb.log";

class UsbDebugLog {
    // Only acquire() makes one (the key keeps the constructor usable by std::make_shared alone).
    struct Key {
        explicit Key() = default;
    };

public:
    // The file at `path`, emptied: created when no line holds it, truncated when one does.
    static std::shared_ptr<UsbDebugLog> acquire(const std::string& path);
    UsbDebugLog(Key, FILE* file) : m_file(file) {}
    ~UsbDebugLog();

    // Writes "<label>: <code>\n" and flushes. Does nothing when the file could not be created.
    void write(const char* label, int code);

private:
    void empty();

    std::mutex m_lock;
    FILE* m_file;
};

} // namespace tolvekio
