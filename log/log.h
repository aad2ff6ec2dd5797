#pragma once
// Process-wide log: every message goes to the log file (with a millisecond tick count) and to
// standard output. Thread-safe; never throws to its caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum LogLevel { LOG_DEBUG = 2, LOG_INFO = 3, LOG_WARNING = 4, LOG_ERROR = 5 };

// Messages below this level are dropped. Called once, before other threads exist.
void setLogLevel(int32_t level);

// Whether messages at `level` are written; lets a trace at that level skip its formatting.
bool logLevelEnabled(int32_t level);

// The level named "debug", "info", "warning" or "error" (any case); nullopt for any other text.
std::optional<LogLevel> logLevelFromName(const std::string& name);

// The lower-case name of `level`, as logLevelFromName takes it.
const char* logLevelName(LogLevel level);

// Creates or empties the file at `path`; on success every later message is appended to it, each
// with a single write, so that a crash of the process loses nothing written before it, also after a
// final message to an earlier file. On failure file logging stays off and nothing is logged; the
// result says whether the file is open.
bool openLogFile(const std::string& path);

// The absolute path of the file the log writes, as openLogFile() opened it; empty while there is none
// (what a record of the run names as its log).
std::string logFilePath();

// Whether messages and dumps are also written to standard output (the default). A front end whose
// standard output is for its own results turns this off.
void setLogToStdout(bool enabled);

// printf-style; the formatted text is cut at 4095 characters.
void logMessage(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same, written as the log's last line: every later message and dump, from any thread, is
// dropped. For a process that ends while other threads may still be logging ("Exiting: N").
void logFinalMessage(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hex dump of `length` bytes, 16 per line headed by the offset; one dump is never split by
// another thread's message.
void logHexDump(int32_t level, const uint8_t* bytes, int32_t length);

// Writes `text` as it is (no tick count, no line end added) to the log file, and to standard output
// while the log writes there, whatever the least level: for traces of other libraries that a front
// end keeps in the log, such as the I/O library's. Dropped after the final message.
void logRawText(std::string_view text);

// Appends the text of such a dump to `out`: per 16 bytes a line "%08x: " (the offset) and "%02x "
// per byte, then one more "\n" (so a length of 0 or below gives just "\n").
void appendHexDump(std::string& out, const uint8_t* bytes, int32_t length);

// Milliseconds of the monotonic clock, low 32 bits: the tick count of the file lines.
uint32_t logTickCount();
