#include "tasks/unitversions.h"

#include "history/historystore.h"

#include <QStringList>

const char* const kUnknownVersion = "unknown";

namespace {

bool isNumber(const QString& part) {
    if (part.isEmpty())
        return false;
    for (const QChar c : part)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// Two runs of digits of any length: by their value, leading zeros aside.
int compareNumbers(QString a, QString b) {
    while (a.size() > 1 && a.startsWith(QLatin1Char('0')))
        a.remove(0, 1);
    while (b.size() > 1 && b.startsWith(QLatin1Char('0')))
        b.remove(0, 1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

int sign(int value) {
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

} // namespace

int compareVersions(const QString& a, const QString& b) {
    const QStringList left = a.trimmed().split(QLatin1Char('.'));
    const QStringList right = b.trimmed().split(QLatin1Char('.'));
    const int parts = static_cast<int>(qMax(left.size(), right.size()));
    for (int i = 0; i < parts; ++i) {
        const QString x = i < left.size() ? left.at(i) : QString("0");
        const QString y = i < right.size() ? right.at(i) : QString("0");
        const int c = isNumber(x) && isNumber(y) ? compareNumbers(x, y) : sign(x.compare(y));
        if (c != 0)
            return c;
    }
    return 0;
}

QString versionWordText(uint32_t word) {
    return QString("0x%1").arg(word, 8, 16, QLatin1Char('0'));
}

bool VersionChange::older() const {
    return recorded && !before.isEmpty() && !after.isEmpty() && compareVersions(after, before) < 0;
}

QString VersionChange::text() const {
    return (before.isEmpty() ? QString(kUnknownVersion) : before) + " -> " +
           (after.isEmpty() ? QString(kUnknownVersion) : after);
}

bool versionsKnown(const QList<VersionChange>& changes) {
    for (const VersionChange& change : changes)
        if (!change.before.isEmpty() || !change.after.isEmpty())
            return true;
    return false;
}

QString versionsText(const QList<VersionChange>& changes) {
    if (!versionsKnown(changes))
        return QString();
    QStringList parts;
    for (const VersionChange& change : changes)
        parts << QString("%1 on medium %2: %3").arg(change.image).arg(change.medium).arg(change.text());
    return parts.join(", ");
}

QList<VersionChange> versionChanges(const QList<FileDescriptor>& images,
                                    const QMap<int, history::MediumVersion>& recorded,
                                    const QString& running) {
    QList<VersionChange> changes;
    for (const FileDescriptor& file : images) {
        VersionChange change;
        change.image = file.name;
        change.type = file.type;
        change.medium = static_cast<int>(file.media_num);
        change.after = file.version_id.trimmed();
        const auto found = recorded.constFind(change.medium);
        if (found != recorded.constEnd() && !found->version.isEmpty()) {
            change.before = found->version;
            change.recorded = true;
        } else {
            change.before = running;
        }
        changes.append(change);
    }
    return changes;
}

QString olderRefusal(const QList<VersionChange>& changes) {
    for (const VersionChange& change : changes)
        if (change.older())
            return QString("%1 on medium %2 would go from %3 back to %4, older than the station history "
                           "records")
                .arg(change.image)
                .arg(change.medium)
                .arg(change.before, change.after);
    return QString();
}
