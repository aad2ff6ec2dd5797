#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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
// The log file, open for appending from openLogFile() to the end of the process (the kernel closes
// it); -1 while there is none. Written only under g_logLock.
int g_logFd = -1;
std::string g_logPath; // the file g_logFd writes, as it was opened; empty while there is none
bool g_toStdout = true;
// A standard mutex, not QMutex: ThreadSanitizer sees the order it makes between threads.
std::mutex g_logLock;
bool g_ended = false; // under g_logLock: the final message was written

// Appends `text` to the log file with one write(2). Nothing is buffered in the process: once the
// call returns the bytes are the kernel's, so a crash of the tool loses none of them, and other
// programs read the file as it grows. Opening and closing the file around every message would keep
// that promise too, at the cost of two more system calls (a path lookup among them) per line.
void appendToLogFile(const char* text, size_t length) {
    if (g_logFd < 0)
        return;
    while (length > 0) {
        const ssize_t n = ::write(g_logFd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text += n;
        length -= static_cast<size_t>(n);
    }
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

bool logLevelEnabled(int32_t level) {
    return level >= g_minimumLevel;
}

namespace {
const std::pair<const char*, LogLevel> kLevelNames[] = {
    {"debug", LOG_DEBUG}, {"info", LOG_INFO}, {"warning", LOG_WARNING}, {"error", LOG_ERROR}};
} // namespace

const char* logLevelName(LogLevel level) {
    for (const auto& entry : kLevelNames) {
        if (level == entry.second)
            return entry.first;
    }
    return kLevelNames[0].first;
}

std::optional<LogLevel> logLevelFromName(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& entry : kLevelNames) {
        if (lower == entry.first)
            return entry.second;
    }
    return std::nullopt;
}

void setLogToStdout(bool enabled) {
    g_toStdout = enabled;
}

bool openLogFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    std::string opened;
    if (fd >= 0) {
        // The name as the file was reached, whatever the working folder becomes later.
        char* real = ::realpath(path.c_str(), nullptr);
        opened = real ? std::string(real) : path;
        std::free(real);
    }
    std::lock_guard<std::mutex> locker(g_logLock);
    if (g_logFd >= 0)
        ::close(g_logFd);
    g_logFd = fd;
    g_logPath = opened;
    g_ended = false; // a fresh file starts a fresh log
    return fd >= 0;
}

std::string logFilePath() {
    std::lock_guard<std::mutex> locker(g_logLock);
    return g_logPath;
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

    if (g_logFd >= 0) {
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

void logRawText(std::string_view text) {
    std::lock_guard<std::mutex> locker(g_logLock);
    if (g_ended)
        return;
    appendToLogFile(text.data(), text.size());
    if (g_toStdout) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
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
