// The command line's per-run logs: their names, and which old ones go (by age and by count only,
// never the one being written, never a file the folder holds for another reason).
#include "log/log.h"
#include "log/runlogs.h"
#include "tests/common/tempdir.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <filesystem>

#include <gtest/gtest.h>

namespace {

const QDateTime kNow(QDate(2027, 1, 1), QTime(2, 15, 0), Qt::UTC);

void touch(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x\n");
}

} // namespace

TEST(RunLogs, NamesCarryTheUtcStartTheCommandAndTheProcess) {
    EXPECT_EQ(runlogs::fileName(kNow, "upload", 4242), "20270101T021500Z-upload-4242.log");
    // A start given in another zone is written in UTC.
    const QDateTime east = kNow.toOffsetFromUtc(3600);
    EXPECT_EQ(runlogs::fileName(east, "restore-settings", 7), "20270101T021500Z-restore-settings-7.log");
    EXPECT_EQ(runlogs::startOf("20270101T021500Z-upload-4242.log"), kNow);
    for (const char* other :
         {"tolvek-upgrade.log", "20270101T021500Z-upload.log", "20270101T021500-upload-1.log",
          "20271301T021500Z-upload-1.log", "x20270101T021500Z-upload-1.log",
          "20270101T021500Z-upload-1.log.bak", "usb.log"})
        EXPECT_FALSE(runlogs::startOf(other).isValid()) << other;
}

TEST(RunLogs, PruneRemovesByAgeAndCountOnly) {
    const struct {
        const char* name;
        QList<int> ageDays; // one log per entry, started that many days before now (a second apart)
        int maxAgeDays, maxCount;
        bool keepNewest;    // the newest is the one being written
        QList<int> removed; // indexes into ageDays
    } cases[] = {
        {"nothing old, room left", {0, 1, 2}, 30, 10, true, {}},
        {"older than the age", {0, 29, 31, 400}, 30, 10, true, {2, 3}},
        {"beyond the count, the oldest go", {0, 1, 2, 3, 4}, 30, 3, true, {3, 4}},
        {"both at once", {0, 1, 40, 2}, 30, 2, true, {2, 3}},
        {"the one being written stays however old", {50}, 30, 1, true, {}},
        {"a count of one keeps just the one being written", {0, 1, 2}, 30, 1, true, {1, 2}},
        {"without one being written the newest count", {0, 1, 2}, 30, 2, false, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const QString folder = QString::fromStdString(dir.path);
        QStringList names;
        for (int i = 0; i < c.ageDays.size(); ++i) {
            const QDateTime started = kNow.addDays(-c.ageDays[i]).addSecs(-i);
            names << runlogs::fileName(started, "upload", 100 + i);
            touch(QDir(folder).filePath(names.last()));
        }
        // What else the folder holds is never touched, however old its name says it is.
        for (const char* other : {"tolvek-upgrade.log", "20000101T000000Z-notes.txt", "usb.log"})
            touch(QDir(folder).filePath(other));
        const QString keep = c.keepNewest ? names.first() : QString();
        const QStringList removed = runlogs::prune(folder, kNow, keep, c.maxAgeDays, c.maxCount);
        QStringList expected;
        for (int i : c.removed)
            expected << names[i];
        EXPECT_EQ(QSet<QString>(removed.begin(), removed.end()),
                  QSet<QString>(expected.begin(), expected.end()));
        for (int i = 0; i < names.size(); ++i)
            EXPECT_EQ(QFile::exists(QDir(folder).filePath(names[i])), !c.removed.contains(i))
                << names[i].toStdString();
        for (const char* other : {"tolvek-upgrade.log", "20000101T000000Z-notes.txt", "usb.log"})
            EXPECT_TRUE(QFile::exists(QDir(folder).filePath(other))) << other;
    }
}

TEST(RunLogs, LogFilePathIsTheFileTheLogWasOpenedAt) {
    testsupport::TempDir dir;
    const std::string path = dir.file("run.log");
    ASSERT_TRUE(openLogFile(path));
    EXPECT_EQ(logFilePath(), std::filesystem::canonical(path).string());
    EXPECT_FALSE(openLogFile(dir.file("no/such/folder/run.log")));
    EXPECT_EQ(logFilePath(), "");
}
