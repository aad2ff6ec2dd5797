/*
 * Byte helpers, a log capture and a progress recorder that tests build their inputs and checks
 * from. The byte helpers work on plain byte vectors and keep no state. LogCapture redirects the
 * process's log for as long as it lives, so it has to exist before the code whose messages are
 * wanted runs.
 */
#pragma once
// Shared helpers of the storage tests: byte patterns, little-endian fields, a log capture and a
// progress recorder.

#include "log/log.h"
#include "storage/memoryblockdevice.h"
#include "storage/progresslistener.h"
#include "tests/common/bytepattern.h"
#include "tests/common/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace storagetest {

using Bytes = std::vector<uint8_t>;

using testbytes::pattern;

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline std::stringstream streamOf(const Bytes& bytes) {
    return std::stringstream(std::string(bytes.begin(), bytes.end()));
}

// Reads through at(), so a field running past the end throws instead of returning garbage. Bytes
// 78 56 34 12 give 0x12345678.
inline uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}

inline void put32(Bytes& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i)
        b.at(at + i) = uint8_t(v >> (8 * i));
}

// Unlike le32 and put32 this checks no bounds: from + count must not exceed b.size().
inline Bytes slice(const Bytes& b, size_t from, size_t count) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Sends the log to a file of the test's own and reads back its messages (tick counts removed).
class LogCapture {
public:
    LogCapture() {
        setLogLevel(LOG_DEBUG);
        openLogFile(m_dir.file("test.log"));
    }
    // Runs before m_dir is destroyed, so the log has left the file by the time its directory goes.
    ~LogCapture() { openLogFile("/dev/null"); }
    std::string text() const {
        std::ifstream in(m_dir.file("test.log"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The arrow and the newline pin both ends: "done" does not match a line ending in "-> done 5".
    bool has(const std::string& message) const {
        return text().find(" -> " + message + "\n") != std::string::npos;
    }

private:
    testsupport::TempDir m_dir;
};

class ProgressRecorder : public ProgressListener {
public:
    void onProgress(int32_t done, int32_t total) override { calls.emplace_back(done, total); }
    std::vector<std::pair<int32_t, int32_t>> calls;
};

} // namespace storagetest
