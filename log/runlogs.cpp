/*
 * Puts each run's start time (UTC), command and process id into its log's name and reads the time
 * back from there, so pruning judges age by the name and not by the file's own timestamps. The
 * pattern that recognises such names also keeps prune() off other files in the folder.
 */
#include "log/runlogs.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

const char* const kTimeFormat = "yyyyMMdd'T'HHmmss'Z'";

const QRegularExpression& nameForm() {
    static const QRegularExpression form("^([0-9]{8}T[0-9]{6}Z)-[a-z][a-z-]*-[0-9]+\\.log$");
    return form;
}

} // namespace

QString runlogs::fileName(const QDateTime& started, const QString& command, qint64 pid) {
    return QString("%1-%2-%3.log").arg(started.toUTC().toString(kTimeFormat), command).arg(pid);
}

QDateTime runlogs::startOf(const QString& fileName) {
    const QRegularExpressionMatch match = nameForm().match(fileName);
    if (!match.hasMatch())
        return QDateTime();
    const QDateTime read = QDateTime::fromString(match.captured(1), kTimeFormat);
    // The quoted 'Z' in the format is plain text to fromString(), which therefore gives a local
    // time; date and time are relabelled as UTC, not converted. The pattern lets month 13 through,
    // and it ends as invalid here.
    return read.isValid() ? QDateTime(read.date(), read.time(), Qt::UTC) : QDateTime();
}

QStringList runlogs::prune(const QString& folder, const QDateTime& now, const QString& keep, int maxAgeDays,
                           int maxCount) {
    const QDir dir(folder);
    std::vector<std::pair<QDateTime, QString>> logs;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        const QDateTime started = startOf(name);
        if (started.isValid() && name != keep)
            logs.emplace_back(started, name);
    }
    // Newest first; the one being written counts among them.
    std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    const QDateTime oldest = now.toUTC().addDays(-maxAgeDays);
    // `keep` is not in `logs` but takes a place: a maxCount of 1000 leaves 999 others.
    const int room = keep.isEmpty() ? maxCount : maxCount - 1;
    QStringList removed;
    for (size_t i = 0; i < logs.size(); ++i) {
        const bool tooMany = static_cast<int>(i) >= room;
        if ((tooMany || logs[i].first < oldest) && QFile::remove(dir.filePath(logs[i].second)))
            removed << logs[i].second;
    }
    return removed;
}
