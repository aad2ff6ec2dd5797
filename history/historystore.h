#pragma once
// The station history's database: a SQLite file (the default, one per station) or a PostgreSQL
// server (postgresql://USER@HOST[:PORT]/DATABASE[?OPTION=VALUE...], for a line of stations), the same
// schema in both. The schema is versioned and brought up to date when the store opens.
//
// Many processes append at once (a fleet's children, the window, several stations): SQLite runs in
// WAL mode with a busy timeout, PostgreSQL serialises nothing but the schema's migration; each record
// is one transaction, so a reader sees a record whole or not at all, also after a process was killed
// while writing it.
//
// A password is best not written in the URL: libpq reads it from ~/.pgpass (or the file PGPASSFILE
// names) for the user, host and database. One given in the URL is used, but never logged or shown:
// location() gives the URL without it.
//
// One store is used by one thread at a time (a Qt SQL connection belongs to the thread that opened
// it); each store has a connection of its own.

#include "history/historyrecord.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <stdexcept>

namespace history {

// The history cannot be opened, read or written; the text names the location (without a password)
// and why.
class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a query asks for; an empty field does not filter.
struct Query {
    QString unit;      // a MAC address ("00:11:..", any case) or a device id (decimal)
    QString address;   // exactly as recorded
    QDateTime since;   // records at or after this time
    QString operation; // one of operationNames()
    int limit = 0;     // at most this many, newest first; 0: all
};

// The version a medium of a unit last received.
struct MediumVersion {
    int medium = 0;
    QString version;
    QString image; // the image's name
    QDateTime time;
};

class HistoryStore {
public:
    // The schema this build writes; an older one is migrated on open, a newer one refused.
    static constexpr int kSchemaVersion = 2;
    // How long a write waits for another process's transaction before it fails.
    static constexpr int kBusyTimeoutMs = 30000;
    // How long a process that finds a new file locked waits before it tries to set its mode again.
    static constexpr int kBusyRetryMs = 5;

    // Opens (and for SQLite creates, with its folder) the history at `location`: a path or a
    // postgresql:// URL. Throws HistoryError when it cannot be opened, its schema is newer than
    // this build's, or the migration fails.
    explicit HistoryStore(const QString& location);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // The location as it may be shown: a URL without its password.
    QString location() const { return m_shown; }
    bool isPostgres() const { return m_postgres; }
    // The schema version the database held when it was opened (0: it was new).
    int openedSchemaVersion() const { return m_openedVersion; }

    // Appends `record` in one transaction and returns its id. Throws HistoryError.
    qint64 append(const Record& record);
    // Appends `records` in one transaction, all or none (an import of many). Throws HistoryError.
    void append(const QList<Record>& records);
    // The records `query` asks for, newest first. Throws HistoryError.
    QList<Record> records(const Query& query = Query()) const;
    // For each medium of the unit `unit` (MAC or device id), the version of the image its last
    // record that ended done (or committed) wrote there. Throws HistoryError.
    QMap<int, MediumVersion> lastVersions(const QString& unit) const;

    // The location as it may be shown: `location` with any password of a URL left out.
    static QString shownLocation(const QString& location);
    // Whether `location` names a PostgreSQL server.
    static bool isPostgresLocation(const QString& location);

private:
    // Opens the connection (SQLite: in WAL mode). Throws HistoryError.
    void open(const QString& location);
    void migrate();
    // Inserts `record` within the open transaction; its id. Throws HistoryError after a rollback.
    qint64 insert(const Record& record);
    [[noreturn]] void fail(const QString& what, const QString& why) const;

    QString m_connection;
    QString m_shown;
    bool m_postgres = false;
    int m_openedVersion = 0;
    qint64 m_lastId = 0; // of the last record inserted
};

} // namespace history
