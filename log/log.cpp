#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr size_t kMessageBufferSize = 4096;
constexpr size_t kTickHeadSize = 12; // "%08x -> "
constexpr size_t kDumpBytesPerLine = 16;
constexpr size_t kDumpLineHeadSize = 10; // "%08x: "
constexpr char kHexDigits[] = "0123456789abcdef";

int32_t g_minimumLevel = 0;
std::string g_logFilePath;
bool g_haveLogFile = false;
bool g_toStdout = true;
// A standard mutex, not QMutex: ThreadSanitizer sees the order it makes between threads.
std::mutex g_logLock;
bool g_ended = false; // under g_logLock: the final message was written

// Appends `text` to the log file with one write, opening and closing the file around it so that
// everything written survives a crash. A file that cannot be opened is skipped.
void appendToLogFile(const char* text, size_t length) {
    if (!g_haveLogFile)
        return;
    const int fd = ::open(g_logFilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text += n;
        length -= static_cast<size_t>(n);
    }
    ::close(fd);
}

char* putHex32(char* p, uint32_t value) {
    for (int d = 7; d >= 0; --d) {
        p[d] = kHexDigits[value & 0xF];
        value >>= 4;
    }
    return p + 8;
}

} // namespace

uint32_t logTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void setLogLevel(int32_t level) {
    g_minimumLevel = level;
}

std::optional<LogLevel> logLevelFromName(const std::string& name) {
    static const std::pair<const char*, LogLevel> kNames[] = {
        {"debug", LOG_DEBUG}, {"info", LOG_INFO}, {"warning", LOG_WARNING}, {"error", LOG_ERROR}};
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& entry : kNames) {
        if (lower == entry.first)
            return entry.second;
    }
    return std::nullopt;
}

void setLogToStdout(bool enabled) {
    g_toStdout = enabled;
}

void openLogFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w+");
    if (!f)
        return;
    std::fclose(f);
    std::lock_guard<std::mutex> locker(g_logLock);
    g_logFilePath = path;
    g_haveLogFile = true;
    g_ended = false; // a fresh file starts a fresh log
}

namespace {

void writeMessage(int32_t level, bool final, const char* format, va_list args) {
    if (level < g_minimumLevel && !final)
        return;
    std::lock_guard<std::mutex> locker(g_logLock);
    if (g_ended)
        return;
    g_ended = final;
    if (level < g_minimumLevel)
        return;

    // The file line is the tick head, the message and a newline; standard output gets the same
    // without the head. Formatted once, written with one call per output.
    char line[kTickHeadSize + kMessageBufferSize];
    char* message = line + kTickHeadSize;
    const int n = std::vsnprintf(message, kMessageBufferSize, format, args);
    if (n < 0)
        message[0] = '\0';
    const size_t length = std::strlen(message); // at most kMessageBufferSize - 1
    message[length] = '\n';                     // takes the place of the terminating NUL

    if (g_haveLogFile) {
        char* p = putHex32(line, logTickCount());
        std::memcpy(p, " -> ", 4);
        appendToLogFile(line, kTickHeadSize + length + 1);
    }
    if (g_toStdout) {
        std::fwrite(message, 1, length + 1, stdout);
        std::fflush(stdout);
    }
}

} // namespace

void logMessage(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeMessage(level, false, format, args);
    va_end(args);
}

void logFinalMessage(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeMessage(level, true, format, args);
    va_end(args);
}

void appendHexDump(std::string& out, const uint8_t* bytes, int32_t length) {
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    const size_t lines = (n + kDumpBytesPerLine - 1) / kDumpBytesPerLine;
    const size_t start = out.size();
    out.resize(start + lines * kDumpLineHeadSize + n * 3 + n / kDumpBytesPerLine + 1);
    char* p = &out[start];
    for (size_t i = 0; i < n; ++i) {
        if (i % kDumpBytesPerLine == 0) {
            p = putHex32(p, static_cast<uint32_t>(i));
            *p++ = ':';
            *p++ = ' ';
        }
        *p++ = kHexDigits[bytes[i] >> 4];
        *p++ = kHexDigits[bytes[i] & 0xF];
        *p++ = ' ';
        if (i % kDumpBytesPerLine == kDumpBytesPerLine - 1)
            *p++ = '\n';
    }
    *p = '\n';
}

void logHexDump(int32_t level, const uint8_t* bytes, int32_t length) {
    if (level < g_minimumLevel)
        return;
    std::lock_guard<std::mutex> locker(g_logLock);
    if (g_ended)
        return;

    // Kept between dumps (under the lock) so a dump of every block costs no allocation.
    static std::string text;
    text.clear();
    appendHexDump(text, bytes, length);
    appendToLogFile(text.data(), text.size());
    if (g_toStdout)
        std::fwrite(text.data(), 1, text.size(), stdout);
}
