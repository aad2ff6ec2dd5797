#pragma once
// A fleet's journal: a file of its own, its first line a header that names it, then one line per
// unit's end, appended and synced as it happens. A later run with the same journal and firmware file
// skips a unit only when the unit connected at a recorded address is the one recorded there (the same
// identity) and it ended done or current for the same bundle SHA-256: a unit swapped in on a fixture is
// upgraded.
//
// A file that is not a journal (a firmware file or an address file given by mistake, garbage, zeros,
// a line cut short) is refused before anything runs and never written to. A journal of an earlier
// version (the same end lines, no header, no unit in them) is read: it names no unit, so it skips
// none, and is appended to as it is.
//
// Blocks on the file system only. One thread.

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QString>

class Journal {
public:
    // The header line's keys and values.
    static constexpr const char* kJournalKey = "journal";
    static constexpr const char* kJournalName = "tolvek-upgrade fleet journal";
    static constexpr const char* kFormatKey = "format";
    static constexpr int kFormat = 1;
    // An entry's key for the unit it was about: system_type, device_id and mac as events carry them.
    static constexpr const char* kUnitKey = "unit";

    // What the journal recorded for an address: the last end for the bundle.
    struct Entry {
        QString outcome;  // as unitOutcomeName() writes it
        QJsonObject unit; // empty when the line names none
    };

    // What the text of a journal holds, or why it is no journal.
    struct Contents {
        bool ok = false;
        QString problem;         // when not ok: why, naming the line
        bool headerless = false; // a journal of an earlier version
        int entries = 0;         // end lines read
        // The last end for each address, of every bundle: by bundle SHA-256, then address.
        QMap<QString, QMap<QString, Entry>> last;
    };

    // Reads the text of a journal file (empty: a new journal).
    static Contents read(const QByteArray& text);

    // Whether two identities (as the unit event writes them) name the same unit: the same system
    // type, device id and MAC, and at least one of the two is known (a unit known by its system type
    // alone could be any unit of its model).
    static bool sameUnit(const QJsonObject& a, const QJsonObject& b);

    // Opens the journal at `path` for `bundleSha256`: makes it with its header when it does not exist
    // or is empty; refuses (false, with `error`) a file that is not a journal, without writing to it.
    bool open(const QString& path, const QString& bundleSha256, QString& error);
    bool isOpen() const { return m_file.isOpen(); }
    QString path() const { return m_file.fileName(); }
    bool headerless() const { return m_contents.headerless; }

    // What the journal recorded for `address` and the bundle: the last end, when it was done or current
    // and names a unit (the only entries that may skip a unit); nullptr otherwise.
    const Entry* doneFor(const QString& address) const;
    // Units the journal records done or current for the bundle, with their identity.
    int doneCount() const;

    // Appends `entry` (a unit's end record) as one line, with the bundle's SHA-256 and the time, and
    // syncs it to the disk. False when it could not be written whole.
    bool append(QJsonObject entry);

private:
    QFile m_file;
    QString m_bundleSha256;
    Contents m_contents;
};
