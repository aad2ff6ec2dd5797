#include "log/log.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

constexpr size_t kMessageBufferSize = 4096;
constexpr size_t kDumpPieceSize = 16;

int32_t g_minimumLevel = 0;
std::string g_logFilePath;
bool g_haveLogFile = false;
bool g_toStdout = true;
QMutex g_logLock;

void writePiece(FILE* file, const char* piece) {
    if (file)
        std::fprintf(file, "%s", piece);
    if (g_toStdout)
        std::printf("%s", piece);
}

} // namespace

uint32_t logTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void setLogLevel(int32_t level) { g_minimumLevel = level; }

void setLogToStdout(bool enabled) { g_toStdout = enabled; }

void openLogFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w+");
    if (!f)
        return;
    std::fclose(f);
    g_logFilePath = path;
    g_haveLogFile = true;
}

void logMessage(int32_t level, const char* format, ...) {
    if (level < g_minimumLevel)
        return;
    QMutexLocker locker(&g_logLock);

    char message[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0)
        message[0] = '\0';

    if (g_haveLogFile) {
        if (FILE* f = std::fopen(g_logFilePath.c_str(), "a")) {
            std::fprintf(f, "%08x -> %s\n", logTickCount(), message);
            std::fclose(f);
        }
    }
    if (g_toStdout) {
        std::printf("%s\n", message);
        std::fflush(stdout);
    }
}

void logHexDump(int32_t level, const uint8_t* bytes, int32_t length) {
    if (level < g_minimumLevel)
        return;
    QMutexLocker locker(&g_logLock);

    FILE* f = g_haveLogFile ? std::fopen(g_logFilePath.c_str(), "a") : nullptr;
    char piece[kDumpPieceSize];
    for (int32_t i = 0; i < length; ++i) {
        if (i % 16 == 0) {
            std::snprintf(piece, sizeof piece, "%08x: ", static_cast<unsigned>(i));
            writePiece(f, piece);
        }
        std::snprintf(piece, sizeof piece, "%02x ", bytes[i]);
        writePiece(f, piece);
        if (i % 16 == 15)
            writePiece(f, "\n");
    }
    writePiece(f, "\n");
    if (f)
        std::fclose(f);
}
