#pragma once
// The command line's per-run logs: one file per run in a folder of the station's state folder, named
// after the time it started (UTC) and the command, so that no run empties another's log. Old ones go
// by age or count only, never the one being written.
//
// Blocks on the file system only. Any thread.

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace runlogs {

// The folder under the state folder that holds them.
inline constexpr const char* kFolderName = "logs";
// A run's log is kept this many days...
inline constexpr int kMaxAgeDays = 90;
// ... and among the newest this many.
inline constexpr int kMaxCount = 1000;

// "20270101T021500Z-upload-4242.log": the time in UTC, the command, the process id.
QString fileName(const QDateTime& started, const QString& command, qint64 pid);

// The time (UTC) the name of a per-run log gives; invalid for a name fileName() does not make.
QDateTime startOf(const QString& fileName);

// Removes from `folder` the per-run logs (files whose names fileName() could have made; nothing else)
// that started more than `maxAgeDays` before `now`, and those beyond the newest `maxCount`; never the
// one named `keep`. Returns the names removed.
QStringList prune(const QString& folder, const QDateTime& now, const QString& keep,
                  int maxAgeDays = kMaxAgeDays, int maxCount = kMaxCount);

} // namespace runlogs
