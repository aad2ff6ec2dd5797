/*
 * Checks logging by its results: the text captured from stdout and the text read back from the log
 * file, mostly compared in full. The fixture opens a log file in a temporary directory before each
 * of its tests and sets the level to debug, because level, path and stdout switch belong to the
 * process and outlast a single test. Tests that end the process run their logging in a child, and
 * the parent then judges the file or the exit code. Two tests without the fixture cover level
 * names and the folder for COM links, which depends on environment variables.
 */
#include "log/log.h"
#include "log/product.h"
#include "tests/common/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <QRegularExpression>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Reads the file in one go. A file that cannot be opened gives an empty string and no error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct LogFixture : testing::Test {
    testsupport::TempDir dir;
    std::string path;
    void SetUp() override {
        path = dir.file("tolvek-upgrade.log");
        setLogLevel(LOG_DEBUG);
        openLogFile(path);
    }
};

using Log = LogFixture;

} // namespace

TEST_F(Log, MessageGoesToFileWithTickAndToStdoutPlain) {
    testing::internal::CaptureStdout();
    logMessage(LOG_INFO, "abc %d %s", 42, "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "abc 42 x\n");
    const std::string file = readFile(path);
    // \A and \z tie the pattern to the whole file, so a second line or a missing newline fails as
    // well. The eight hex digits are the tick count, which stdout does not get.
    EXPECT_TRUE(QRegularExpression("\\A[0-9a-f]{8} -> abc 42 x\n\\z").match(QString::fromStdString(file)).hasMatch())
        << file;
}

TEST_F(Log, LevelsBelowMinimumWriteNothing) {
    testing::internal::CaptureStdout();
    // Level 1 lies below LOG_DEBUG, the minimum that SetUp() sets. The exact match on "kept\n"
    // also covers the dump, which would otherwise have printed an offset and two bytes.
    logMessage(1, "dropped");
    logHexDump(1, reinterpret_cast<const uint8_t*>("ab"), 2);
    logMessage(LOG_DEBUG, "kept");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kept\n");
    EXPECT_EQ(readFile(path).find("dropped"), std::string::npos);
}

TEST_F(Log, OpeningEmptiesTheFile) {
    testing::internal::CaptureStdout();
    logMessage(LOG_DEBUG, "first run");
    // Opening the same path again within one process stands for a second run of the program.
    openLogFile(path);
    logMessage(LOG_DEBUG, "Log started");
    testing::internal::GetCapturedStdout();
    const std::string file = readFile(path);
    EXPECT_EQ(file.find("first run"), std::string::npos);
    EXPECT_NE(file.find("Log started"), std::string::npos);
}

TEST_F(Log, LongMessageIsCutAt4095Characters) {
    const std::string longText(5000, 'q');
    testing::internal::CaptureStdout();
    logMessage(LOG_ERROR, "%s", longText.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(4095, 'q') + "\n");
    const std::string file = readFile(path);
    // Eight tick digits, four characters for " -> ", the cut text and the newline make 4108. The
    // limit applies to the message text alone, so prefix and newline are never cut off.
    EXPECT_EQ(file.size(), 8 + 4 + 4095 + 1u);
}

TEST_F(Log, HexDumpLayout) {
    // Seventeen bytes fill one row and start a second. The last value is 0xF0 + 16 = 0x100, which
    // the cast cuts to 00.
    uint8_t bytes[17];
    for (int i = 0; i < 17; ++i)
        bytes[i] = static_cast<uint8_t>(0xF0 + i);
    testing::internal::CaptureStdout();
    logHexDump(LOG_DEBUG, bytes, 17);
    logHexDump(LOG_DEBUG, bytes, 16);
    logHexDump(LOG_DEBUG, bytes, 0);
    logHexDump(LOG_DEBUG, bytes, -3);
    // A newline follows each full row and one more closes the dump. So 17 bytes end after the
    // short row, 16 bytes leave a blank line, and lengths 0 and -3 give just the closing newline.
    const std::string expected = "00000000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \n"
                                 "00000010: 00 \n"
                                 "00000000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \n"
                                 "\n"
                                 "\n"
                                 "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(readFile(path), expected); // no tick count in a dump
}

TEST_F(Log, LongDumpKeepsThePieceByPieceLayout) {
    // Formatted in one go, the dump must still read as the pieces "%08x: ", "%02x " and "\n" would.
    std::vector<uint8_t> bytes(4100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    // The lengths lie on both sides of the 16-byte row limit. 4100 bytes make 257 rows and 15127
    // characters, well past the 4095 at which a message is cut, so a dump must not share that
    // limit.
    for (int32_t length : {1, 15, 31, 32, 33, 257, 4100}) {
        std::string expected;
        char piece[16];
        for (int32_t i = 0; i < length; ++i) {
            if (i % 16 == 0) {
                std::snprintf(piece, sizeof piece, "%08x: ", static_cast<unsigned>(i));
                expected += piece;
            }
            std::snprintf(piece, sizeof piece, "%02x ", bytes[static_cast<size_t>(i)]);
            expected += piece;
            if (i % 16 == 15)
                expected += "\n";
        }
        expected += "\n";
        // Empties the file for each length, so that it can be compared with this one dump.
        openLogFile(path);
        testing::internal::CaptureStdout();
        logHexDump(LOG_DEBUG, bytes.data(), length);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected) << length;
        EXPECT_EQ(readFile(path), expected) << length;
    }
}

TEST(LogLevelName, NamesTheFourLevelsInAnyCaseAndNothingElse) {
    struct Case {
        const char* name;
        std::optional<LogLevel> level;
    };
    // The whole name has to match, apart from case: a shortened "warn", a trailing space and a
    // number are all refused with nullopt.
    for (const Case& c : {Case{"debug", LOG_DEBUG}, Case{"info", LOG_INFO}, Case{"warning", LOG_WARNING},
                          Case{"error", LOG_ERROR}, Case{"ERROR", LOG_ERROR}, Case{"Info", LOG_INFO},
                          Case{"", std::nullopt}, Case{"warn", std::nullopt}, Case{"2", std::nullopt},
                          Case{"debug ", std::nullopt}, Case{"verbose", std::nullopt}})
        EXPECT_EQ(logLevelFromName(c.name), c.level) << '"' << c.name << '"';
    // What a fleet passes on to each device's run must read back as the same level.
    for (const LogLevel level : {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERROR})
        EXPECT_EQ(logLevelFromName(logLevelName(level)), level) << logLevelName(level);
}

TEST_F(Log, TwoThreadsGiveWholeLines) {
    testing::internal::CaptureStdout();
    // Each line repeats one letter 300 times, so text from the two threads mixed within a line
    // shows up as a wrong letter or a wrong length.
    const auto writer = [](char c) {
        const std::string text(300, c);
        for (int i = 0; i < 200; ++i)
            logMessage(LOG_DEBUG, "%s", text.c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    testing::internal::GetCapturedStdout();
    std::istringstream lines(readFile(path));
    std::string line;
    int count = 0;
    const QRegularExpression whole("\\A[0-9a-f]{8} -> (a{300}|b{300})\\z");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(whole.match(QString::fromStdString(line)).hasMatch()) << line.substr(0, 40);
        ++count;
    }
    // Two threads with 200 messages each; a lost line changes the count.
    EXPECT_EQ(count, 400);
}

// The log is for finding out what happened before a crash: every line and dump logged before the
// process dies must be in the file, with nothing left behind in a buffer.
TEST_F(Log, EverythingLoggedBeforeACrashIsInTheFile) {
    // Forked, so the child logs to this test's file.
    testing::FLAGS_gtest_death_test_style = "fast";
    const uint8_t bytes[20] = {0xde, 0xad};
    // abort() runs no destructors and need not flush stdio buffers, so text held back in the
    // process would be missing from the file. Switching stdout off affects just the child.
    EXPECT_DEATH(
        {
            setLogToStdout(false);
            logMessage(LOG_DEBUG, "before the crash");
            logHexDump(LOG_DEBUG, bytes, sizeof bytes);
            logMessage(LOG_ERROR, "last words");
            std::abort();
        },
        "");
    const std::string file = readFile(path);
    EXPECT_TRUE(QRegularExpression("\\A[0-9a-f]{8} -> before the crash\n"
                                   "00000000: de ad 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n"
                                   "00000010: 00 00 00 00 \n"
                                   "[0-9a-f]{8} -> last words\n\\z")
                    .match(QString::fromStdString(file))
                    .hasMatch())
        << file;
}

// A process that ends while another thread still logs: the final line stays the last one, even when
// the other thread keeps writing; a new file starts a new log.
TEST_F(Log, FinalMessageIsTheLastLineWhateverOtherThreadsWrite) {
    testing::internal::CaptureStdout();
    std::atomic<bool> running{true};
    std::atomic<int> written{0};
    std::thread busy([&] {
        while (running) {
            logMessage(LOG_DEBUG, "busy %d", written.load());
            logHexDump(LOG_DEBUG, reinterpret_cast<const uint8_t*>("ab"), 2);
            ++written;
        }
    });
    // Makes sure the other thread is in full flow before the final message is logged.
    while (written < 50)
        std::this_thread::yield();
    logFinalMessage(LOG_DEBUG, "Exiting: %d", 130);
    const int atEnd = written;
    // Another 50 rounds must pass after the final message, so the busy thread has certainly tried
    // to write behind it.
    while (written < atEnd + 50)
        std::this_thread::yield();
    running = false;
    busy.join();
    testing::internal::GetCapturedStdout();
    const std::string file = readFile(path);
    EXPECT_TRUE(QRegularExpression("\\n[0-9a-f]{8} -> Exiting: 130\n\\z").match(QString::fromStdString(file)).hasMatch())
        << file.substr(file.size() > 200 ? file.size() - 200 : 0);

    const std::string next = dir.file("next.log");
    openLogFile(next);
    logMessage(LOG_DEBUG, "again");
    EXPECT_NE(readFile(next).find("again"), std::string::npos);
}

TEST(LogWithoutFile, UncreatableFileLeavesStdoutOnly) {
    setLogLevel(LOG_DEBUG);
    const std::string path = "/nonexistent-dir/tolvek-upgrade.log";
    // A fresh process state is needed: the previous tests set a path. Run in a child.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The exit code carries the result out of the child: 0 means that logging returned normally
    // and no file appeared.
    EXPECT_EXIT(
        {
            openLogFile(path);
            logMessage(LOG_DEBUG, "still here");
            std::exit(fs::exists(path) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// The window, the command line and tolvek-devsim find the COM links in one per-user folder.
TEST(Product, ComLinkDirectoryFollowsTheUsersDataFolder) {
    // An unset variable reads as a null QByteArray and one set to nothing as an empty one, so the
    // last two lines can restore either state.
    const QByteArray savedXdg = qgetenv("XDG_DATA_HOME"), savedHome = qgetenv("HOME");
    qputenv("XDG_DATA_HOME", "/tmp/tolvek-data");
    EXPECT_EQ(product::comLinkDirectory(), "/tmp/tolvek-data/Krenmar/tolvek-upgrade/ports");
    qunsetenv("XDG_DATA_HOME");
    qputenv("HOME", "/tmp/tolvek-home");
    // Without XDG_DATA_HOME the folder falls back to .local/share under HOME.
    EXPECT_EQ(product::comLinkDirectory(), "/tmp/tolvek-home/.local/share/Krenmar/tolvek-upgrade/ports");
    savedXdg.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", savedXdg);
    savedHome.isNull() ? qunsetenv("HOME") : qputenv("HOME", savedHome);
}
