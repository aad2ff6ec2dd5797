/*
 * Turns a journal's text into the last recorded end per bundle and address, and appends new ends
 * to the file. open() has to come first: it checks the whole text with read() before opening the
 * file for writing, and sets the bundle hash that doneFor(), doneCount() and append() work with.
 * The lookups answer from what open() read; append() writes to the file alone, so ends added in
 * this run do not show in them.
 */
#include "rollout/journal.h"

#include "rollout/unitoutcome.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QList>

#include <unistd.h>

namespace {

const char* const kEvent = "event";
const char* const kEnd = "end";
const char* const kAddress = "address";
const char* const kOutcome = "outcome";
const char* const kBundleSha256 = "bundle_sha256";
const char* const kTime = "time";
const char* const kCreated = "created";
const char* const kSystemType = "system_type";
const char* const kDeviceId = "device_id";
const char* const kMac = "mac";

// The line as a JSON object; an empty object for anything else.
QJsonObject object(const QByteArray& line) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    return error.error == QJsonParseError::NoError && doc.isObject() ? doc.object() : QJsonObject();
}

bool isHeader(const QJsonObject& line) {
    return line.value(QLatin1String(Journal::kJournalKey)).toString() == QLatin1String(Journal::kJournalName);
}

// The unit is optional, as headerless journals have none, but must be an object when present. The
// outcome's parsed value is dropped: only whether the name is known counts.
bool isEntry(const QJsonObject& line) {
    UnitOutcome outcome;
    return line.value(kEvent).toString() == kEnd && !line.value(kAddress).toString().isEmpty() &&
           unitOutcomeFromName(line.value(kOutcome).toString(), outcome) &&
           line.value(kBundleSha256).isString() &&
           (!line.contains(Journal::kUnitKey) || line.value(Journal::kUnitKey).isObject());
}

} // namespace

Journal::Contents Journal::read(const QByteArray& text) {
    Contents contents;
    if (text.isEmpty()) {
        contents.ok = true;
        return contents;
    }
    // Zeros are what a file system leaves of blocks it never wrote: no line of a journal holds them.
    const int zero = text.indexOf('\0');
    if (zero >= 0) {
        contents.problem = QString("line %1 holds zero bytes").arg(text.left(zero).count('\n') + 1);
        return contents;
    }
    QList<QByteArray> lines = text.split('\n');
    // split() gives one part more than there are newlines: "a\nb\n" becomes "a", "b" and "", so
    // count is 2 and the part after the last newline has to be empty.
    const int count = static_cast<int>(lines.size()) - 1; // the part after the last line end
    if (!lines.last().isEmpty()) {
        contents.problem = QString("its last line (line %1) is cut short").arg(count + 1);
        return contents;
    }
    bool header = false;
    for (int i = 0; i < count; ++i) {
        const QByteArray& raw = lines[i];
        const QString where = QString("line %1").arg(i + 1);
        if (raw.trimmed().isEmpty())
            continue;
        const QJsonObject line = object(raw);
        // A header counts only before the first entry. A second one, or one further down, is held
        // to isEntry() and refused.
        const bool first = !header && contents.entries == 0;
        if (first && isHeader(line)) {
            const int format = line.value(kFormatKey).toInt(0);
            if (format < 1 || format > kFormat) {
                contents.problem = QString("%1 names journal format %2, which this version does not read")
                                       .arg(where, line.value(kFormatKey).toVariant().toString());
                return contents;
            }
            header = true;
            continue;
        }
        if (!isEntry(line)) {
            contents.problem = first ? where + " is neither a journal's header nor one of its entries"
                                     : where + " is not one of a journal's entries";
            return contents;
        }
        ++contents.entries;
        Entry entry;
        entry.outcome = line.value(kOutcome).toString();
        entry.unit = line.value(kUnitKey).toObject();
        // A later line replaces an earlier one for the same bundle and address: a unit that failed
        // and then ended done is done, and one that ended done and then failed is not.
        contents.last[line.value(kBundleSha256).toString()][line.value(kAddress).toString()] = entry;
    }
    // Text made only of blank lines gets here: it is not empty, yet nothing marks it as a journal.
    if (!header && contents.entries == 0) {
        contents.problem = "it holds neither a journal's header nor any entry";
        return contents;
    }
    contents.headerless = !header;
    contents.ok = true;
    return contents;
}

bool Journal::sameUnit(const QJsonObject& a, const QJsonObject& b) {
    const bool named = a.contains(kDeviceId) || a.contains(kMac);
    if (!named)
        return false;
    // A key missing on one side only reads as undefined there and so differs; missing on both
    // sides it matches. Two units with equal system type and MAC and no device id are thus the
    // same.
    for (const char* key : {kSystemType, kDeviceId, kMac}) {
        if (a.value(key) != b.value(key))
            return false;
    }
    return true;
}

bool Journal::open(const QString& path, const QString& bundleSha256, QString& error) {
    m_bundleSha256 = bundleSha256;
    const QFileInfo info(path);
    QByteArray text;
    if (info.exists()) {
        QFile existing(path);
        if (!info.isFile() || !existing.open(QIODevice::ReadOnly)) {
            error = "cannot read the journal " + path;
            return false;
        }
        text = existing.readAll();
    }
    // A missing file leaves `text` empty, which read() accepts as a new journal, so missing and
    // empty files both get their header below.
    m_contents = read(text);
    if (!m_contents.ok) {
        error = QString("%1 is not a fleet journal: %2; give the journal of an earlier run or a new file "
                        "(nothing was run, and the file was not changed)")
                    .arg(path, m_contents.problem);
        return false;
    }
    m_file.setFileName(path);
    // Append mode keeps the lines just read and creates the file when there is none.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        error = "cannot open the journal " + path;
        return false;
    }
    if (text.isEmpty()) {
        const QJsonObject header{{kJournalKey, kJournalName},
                                 {kFormatKey, kFormat},
                                 {kCreated, QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
        const QByteArray line = QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n';
        // flush() hands Qt's buffer to the system and fsync() the system's to the disk, so one
        // without the other is not enough. Closing on failure makes isOpen() false again.
        if (m_file.write(line) != line.size() || !m_file.flush() || ::fsync(m_file.handle()) != 0) {
            m_file.close();
            error = "cannot write the journal " + path;
            return false;
        }
    }
    return true;
}

const Journal::Entry* Journal::doneFor(const QString& address) const {
    const auto bundle = m_contents.last.constFind(m_bundleSha256);
    if (bundle == m_contents.last.constEnd())
        return nullptr;
    const auto entry = bundle->constFind(address);
    if (entry == bundle->constEnd() || entry->unit.isEmpty())
        return nullptr;
    const bool done = entry->outcome == QLatin1String(unitOutcomeName(UnitOutcome::Done)) ||
                      entry->outcome == QLatin1String(unitOutcomeName(UnitOutcome::Current));
    return done ? &*entry : nullptr;
}

int Journal::doneCount() const {
    int count = 0;
    // value() gives an empty map for a bundle the journal does not know, so the count is then 0.
    for (const QString& address : m_contents.last.value(m_bundleSha256).keys())
        count += doneFor(address) != nullptr;
    return count;
}

bool Journal::append(QJsonObject entry) {
    // Set here, over anything the caller's entry holds under these keys, so that the line counts
    // for the bundle given to open().
    entry[kBundleSha256] = m_bundleSha256;
    entry[kTime] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    // On the disk before the next unit starts: a machine that loses power resumes from here.
    return m_file.isOpen() && m_file.write(line) == line.size() && m_file.flush() &&
           ::fsync(m_file.handle()) == 0;
}
