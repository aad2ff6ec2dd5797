/*
 * Keeps history records in an SQL database, a PostgreSQL server or an SQLite file depending on how
 * the location begins. The constructor opens a named Qt connection and then brings the schema up
 * to date; the other methods look that connection up again by m_connection. append() wraps
 * insert() in one transaction, while records() and lastVersions() turn joined rows back into
 * objects. Errors leave through fail(), which throws HistoryError, so code that holds a
 * transaction rolls back before calling it.
 */
#include "history/historystore.h"

#include "log/log.h"

#include <QAtomicInt>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

namespace history {

namespace {

// Qt registers connections by name for the whole process, and adding a name twice replaces the
// earlier connection. The counter gives each store a name of its own.
QAtomicInt g_connections;

// The key every PostgreSQL station takes while it migrates the schema, so two stations that open a
// new server at once do not both create it.
constexpr qint64 kMigrationLock = 0x746f6c76656bLL;

// Each step brings the schema from the version before it to its own; `%ID%` is the dialect's
// self-numbering key.
const QList<QStringList>& migrationSteps() {
    // The entry at index n - 1 leads to version n, so order matters and a new step goes at the end
    // together with a higher kSchemaVersion. Do not edit a step already in use: databases past
    // that version will not run it again. Columns added to a filled table need a default, since
    // they are NOT NULL.
    static const QList<QStringList> steps{
        // 1: records and their images.
        {"CREATE TABLE records (id %ID%, time TEXT NOT NULL, station TEXT NOT NULL, address TEXT NOT NULL,"
         " before_system_type TEXT NOT NULL, before_device_id TEXT NOT NULL, before_mac TEXT NOT NULL,"
         " after_system_type TEXT NOT NULL, after_device_id TEXT NOT NULL, after_mac TEXT NOT NULL,"
         " operation TEXT NOT NULL, options TEXT NOT NULL, bundle_sha256 TEXT NOT NULL,"
         " outcome TEXT NOT NULL, changed INTEGER NOT NULL, reason TEXT NOT NULL,"
         " retries INTEGER NOT NULL, duration_ms INTEGER NOT NULL, backup TEXT NOT NULL,"
         " log TEXT NOT NULL)",
         "CREATE TABLE images (record_id BIGINT NOT NULL REFERENCES records(id), position INTEGER NOT NULL,"
         " name TEXT NOT NULL, type TEXT NOT NULL, medium INTEGER NOT NULL, version TEXT NOT NULL,"
         " sha256 TEXT NOT NULL, PRIMARY KEY (record_id, position))"},
        // 2: the line rate and the bytes moved; the indexes a unit's and a time's queries use.
        {"ALTER TABLE records ADD COLUMN line_rate BIGINT NOT NULL DEFAULT 0",
         "ALTER TABLE records ADD COLUMN bytes BIGINT NOT NULL DEFAULT 0",
         "CREATE INDEX records_before_mac ON records (before_mac)",
         "CREATE INDEX records_after_mac ON records (after_mac)",
         "CREATE INDEX records_before_device_id ON records (before_device_id)",
         "CREATE INDEX records_after_device_id ON records (after_device_id)",
         "CREATE INDEX records_time ON records (time)"},
    };
    return steps;
}

// records() reads these columns by number, id as 0 up to log as 21, and the image columns follow
// from 22. A change of order here has to be matched there.
const char* const kRecordColumns =
    "id, time, station, address, line_rate, before_system_type, before_device_id, before_mac,"
    " after_system_type, after_device_id, after_mac, operation, options, bundle_sha256, outcome,"
    " changed, reason, retries, bytes, duration_ms, backup, log";

// A MAC address in any of the usual spellings, as the history holds it; empty when `text` is none.
QString normalMac(const QString& text) {
    QString hex = text.toLower();
    // Separators are dropped wherever they stand and the pairs are joined anew, so
    // "00-11-22-AA-BB-CC" and "001122aabbcc" both give "00:11:22:aa:bb:cc".
    hex.remove(':').remove('-');
    static const QRegularExpression twelve("^[0-9a-f]{12}$");
    if (!twelve.match(hex).hasMatch())
        return QString();
    QStringList pairs;
    for (int i = 0; i < 12; i += 2)
        pairs << hex.mid(i, 2);
    return pairs.join(':');
}

// The condition that picks a unit's records (before or after it, by MAC or device id), with its
// value bound twice.
QString unitCondition(const QString& unit, QVariantList& values) {
    // Text that is not a MAC address is taken as a device id. Only the column name, one of two
    // fixed words, goes into the SQL; the value is bound. The surrounding query must call the
    // records table r, and the two values must be appended in the order their placeholders appear
    // in it.
    const QString mac = normalMac(unit);
    const QString column = mac.isEmpty() ? "device_id" : "mac";
    const QString value = mac.isEmpty() ? unit.trimmed() : mac;
    values << value << value;
    return QString("(r.before_%1 = ? OR r.after_%1 = ?)").arg(column);
}

// A text left unset is an empty text, not SQL's NULL.
QVariant bindable(const QVariant& v) {
    // A null QString would be bound as NULL, which the NOT NULL text columns refuse. Other types
    // pass through unchanged.
    return v.userType() == QMetaType::QString && v.toString().isNull() ? QVariant(QString("")) : v;
}

QString text(const QSqlQuery& q, int column) {
    return q.value(column).toString();
}

} // namespace

bool HistoryStore::isPostgresLocation(const QString& location) {
    // A location with neither prefix is taken as the path of an SQLite file.
    return location.startsWith("postgresql://", Qt::CaseInsensitive) ||
           location.startsWith("postgres://", Qt::CaseInsensitive);
}

QString HistoryStore::shownLocation(const QString& location) {
    if (!isPostgresLocation(location))
        return location;
    return QUrl(location).toString(QUrl::RemovePassword);
}

HistoryStore::HistoryStore(const QString& location)
    : m_connection(QString("tolvek-history-%1").arg(g_connections.fetchAndAddRelaxed(1))),
      m_shown(shownLocation(location)), m_postgres(isPostgresLocation(location)) {
    // A store that did not open leaves no connection behind.
    try {
        // The order is fixed: migrate() needs the open connection, and both need m_shown for their
        // error messages.
        open(location);
        migrate();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the connection is removed
        // here. By now the local handles of open() and migrate() have been destroyed, as
        // removeDatabase() requires.
        QSqlDatabase::removeDatabase(m_connection);
        throw;
    }
}

void HistoryStore::open(const QString& location) {
    if (location.trimmed().isEmpty())
        fail("cannot open the history", "no location is given");
    {
        QSqlDatabase db;
        if (m_postgres) {
            const QUrl url(location);
            // The path includes its leading slash, so a size below 2 means that no database is
            // named: "/" is refused, while "/h" is accepted.
            if (!url.isValid() || url.host().isEmpty() || url.path().size() < 2)
                fail("cannot open the history", "give postgresql://USER@HOST[:PORT]/DATABASE");
            db = QSqlDatabase::addDatabase("QPSQL", m_connection);
            db.setHostName(url.host());
            db.setPort(url.port(5432));
            db.setDatabaseName(url.path(QUrl::FullyDecoded).mid(1));
            if (!url.userName().isEmpty())
                db.setUserName(url.userName(QUrl::FullyDecoded));
            if (!url.password().isEmpty())
                db.setPassword(url.password(QUrl::FullyDecoded));
            // libpq's own options (sslmode=require, ...) ride along; a ';' would split one into two.
            QStringList options{"connect_timeout=10"};
            for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
                // An '=' is refused only in the name, where it would move the split between name
                // and value; a value may contain one.
                if (item.first.contains(';') || item.second.contains(';') || item.first.contains('='))
                    fail("cannot open the history", "an option of the URL holds ';' or '='");
                options << item.first + '=' + item.second;
            }
            // For a URL ending in ?sslmode=require this passes
            // "connect_timeout=10;sslmode=require". Options take effect only if set before
            // db.open().
            db.setConnectOptions(options.join(';'));
        } else {
            const QFileInfo file(location);
            // SQLite creates a missing file but not its folders.
            if (!QDir().mkpath(file.absolutePath()))
                fail("cannot open the history", "its folder cannot be made");
            db = QSqlDatabase::addDatabase("QSQLITE", m_connection);
            db.setDatabaseName(file.absoluteFilePath());
            db.setConnectOptions(QString("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
        }
        // A driver that is not installed leaves an invalid handle. Testing it before open() lets
        // the message name the driver.
        if (!db.isValid())
            fail("cannot open the history", "the Qt SQL driver " + db.driverName() + " is not installed");
        if (!db.open())
            fail("cannot open the history", db.lastError().text());
        if (m_postgres) {
            // The server's notices ("already exists, skipping") are no news to an operator.
            QSqlQuery q(db);
            if (!q.exec("SET client_min_messages = warning"))
                fail("cannot open the history", q.lastError().text());
        } else {
            QSqlQuery q(db);
            // WAL lets readers go on while one process writes; the busy timeout queues the writers.
            // The mode is kept in the file, but its first setting is not queued by the busy timeout:
            // processes that create the file together try again while another holds it.
            QElapsedTimer waited;
            waited.start();
            for (;;) {
                if (q.exec("PRAGMA journal_mode=WAL") && q.next()) {
                    if (q.value(0).toString().compare("wal", Qt::CaseInsensitive) == 0)
                        break;
                    fail("cannot open the history", "it cannot be put in WAL mode");
                }
                const QString code = q.lastError().nativeErrorCode();
                // Codes 5 and 6 are SQLite's BUSY and LOCKED; any other error ends the loop
                // immediately. The time is checked after an attempt, so at least one is made.
                if ((code != "5" && code != "6") || waited.elapsed() > kBusyTimeoutMs)
                    fail("cannot open the history", "it cannot be put in WAL mode: " + q.lastError().text());
                q.finish();
                QThread::msleep(kBusyRetryMs);
            }
            // SQLite keeps this setting per connection, not in the file, and ignores it inside a
            // transaction. It therefore has to be made at each opening, before migrate() begins
            // its own.
            if (!q.exec("PRAGMA foreign_keys=ON"))
                fail("cannot open the history", q.lastError().text());
        }
    }
}

HistoryStore::~HistoryStore() {
    {
        // The false argument fetches the connection without opening it. The inner block destroys
        // this handle before removeDatabase(), which must not find one still in use.
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

void HistoryStore::fail(const QString& what, const QString& why) const {
    // This always throws, and callers rely on it not returning. It does not end a transaction. A
    // blank reason becomes "unknown error".
    throw HistoryError(QString("%1 %2: %3")
                           .arg(what, m_shown, why.trimmed().isEmpty() ? "unknown error" : why.trimmed())
                           .toStdString());
}

void HistoryStore::migrate() {
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    const auto run = [&](const QString& sql) {
        if (!q.exec(sql)) {
            // The error text is saved first, because the ROLLBACK runs on the same query object
            // and replaces its last error.
            const QString why = q.lastError().text();
            q.exec("ROLLBACK");
            fail("cannot bring the schema of the history up to date", why);
        }
    };
    // One process migrates; the others wait for it and find the schema up to date.
    run(m_postgres ? "BEGIN" : "BEGIN IMMEDIATE");
    // BEGIN IMMEDIATE takes SQLite's write lock at once, but PostgreSQL's BEGIN locks nothing,
    // hence the advisory lock. It lasts until the transaction ends, so both COMMIT and ROLLBACK
    // release it. The version must be read after this point, or two processes could both see the
    // old one.
    if (m_postgres)
        run(QString("SELECT pg_advisory_xact_lock(%1)").arg(kMigrationLock));
    run("CREATE TABLE IF NOT EXISTS history_schema (version INTEGER NOT NULL)");
    run("SELECT version FROM history_schema");
    // No row means a new database, which counts as version 0 and goes through all the steps.
    const bool hasRow = q.next();
    m_openedVersion = hasRow ? q.value(0).toInt() : 0;
    if (m_openedVersion > kSchemaVersion) {
        q.exec("ROLLBACK");
        fail("cannot open the history",
             QString("its schema is version %1, newer than this program's %2: update the program")
                 .arg(m_openedVersion)
                 .arg(kSchemaVersion));
    }
    const QString idColumn = m_postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    // Only the missing steps run: from stored version 1 to a kSchemaVersion of 2, just the entry
    // at index 1. Each statement is copied because replace() changes it in place and the list is
    // constant.
    for (int version = m_openedVersion + 1; version <= kSchemaVersion; ++version)
        for (QString statement : migrationSteps().at(version - 1))
            run(statement.replace("%ID%", idColumn));
    if (m_openedVersion != kSchemaVersion) {
        // The table holds a single row, inserted for a new database and updated afterwards. It
        // changes in the same transaction as the schema, so a failed step leaves both as they
        // were.
        run(hasRow ? QString("UPDATE history_schema SET version = %1").arg(kSchemaVersion)
                   : QString("INSERT INTO history_schema (version) VALUES (%1)").arg(kSchemaVersion));
        if (m_openedVersion > 0)
            logMessage(LOG_INFO, "History %s: schema version %d brought up to %d",
                       m_shown.toLocal8Bit().constData(), m_openedVersion, kSchemaVersion);
    }
    run("COMMIT");
}

qint64 HistoryStore::append(const Record& record) {
    // The work goes through the list form, so a single record gets a transaction too; insert()
    // supplies the id left in m_lastId.
    append(QList<Record>{record});
    return m_lastId;
}

void HistoryStore::append(const QList<Record>& records) {
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    // Records and images of the whole list are committed together or not at all. Taking SQLite's
    // write lock at the start makes a second writer wait here, under the busy timeout, rather than
    // partway through.
    if (!q.exec(m_postgres ? "BEGIN" : "BEGIN IMMEDIATE"))
        fail("cannot write to the history", q.lastError().text());
    // insert() rolls back by itself before it throws, so the loop needs no handling of its own.
    for (const Record& r : records)
        m_lastId = insert(r);
    if (!q.exec("COMMIT")) {
        const QString why = q.lastError().text();
        q.exec("ROLLBACK");
        fail("cannot write to the history", why);
    }
}

qint64 HistoryStore::insert(const Record& r) {
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    // Expects the transaction begun by append(), which this ends for the whole list. The reason
    // arrives as a finished text, so the ROLLBACK cannot overwrite it.
    const auto failWrite = [&](const QString& why) {
        q.exec("ROLLBACK");
        fail("cannot write to the history", why);
    };
    q.prepare("INSERT INTO records (time, station, address, line_rate, before_system_type,"
              " before_device_id, before_mac, after_system_type, after_device_id, after_mac, operation,"
              " options, bundle_sha256, outcome, changed, reason, retries, bytes, duration_ms, backup, log)"
              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id");
    // These 21 values must keep the order of the columns named in the INSERT above. A record
    // without a valid time gets the current one, and the options become one text separated by
    // spaces, which records() splits again.
    const QVariantList values{timeText(r.time.isValid() ? r.time : QDateTime::currentDateTimeUtc()),
                              r.station,
                              r.address,
                              r.lineRate,
                              r.before.systemType,
                              r.before.deviceId,
                              r.before.mac,
                              r.after.systemType,
                              r.after.deviceId,
                              r.after.mac,
                              r.operation,
                              r.options.join(' '),
                              r.bundleSha256,
                              r.outcome,
                              r.changed ? 1 : 0,
                              r.reason,
                              r.retries,
                              r.bytes,
                              r.durationMs,
                              r.backup,
                              r.log};
    for (const QVariant& v : values)
        q.addBindValue(bindable(v));
    // RETURNING makes the INSERT yield a row with the new id on both databases, so a missing row
    // counts as a failure too.
    if (!q.exec() || !q.next())
        failWrite(q.lastError().text());
    const qint64 id = q.value(0).toLongLong();
    // Ends the finished statement so that the same query object can be prepared for the images.
    q.finish();
    // The index is stored as the position, counting from 0. It completes the primary key and
    // preserves the list order, which both reading methods sort by.
    for (int i = 0; i < r.images.size(); ++i) {
        const Image& image = r.images.at(i);
        q.prepare("INSERT INTO images (record_id, position, name, type, medium, version, sha256)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?)");
        for (const QVariant& v :
             QVariantList{id, i, image.name, image.type, image.medium, image.version, image.sha256})
            q.addBindValue(bindable(v));
        if (!q.exec())
            failWrite(q.lastError().text());
    }
    return id;
}

QList<Record> HistoryStore::records(const Query& query) const {
    // Conditions and values grow side by side, so the nth placeholder meets the nth value. A new
    // filter must add to both in the same place.
    QStringList conditions;
    QVariantList values;
    if (!query.unit.isEmpty())
        conditions << unitCondition(query.unit, values);
    if (!query.address.isEmpty()) {
        conditions << "r.address = ?";
        values << query.address;
    }
    // Times are compared as text. This works because timeText() writes both sides in UTC with the
    // same fixed-width layout, so alphabetical order is time order. The start itself is included.
    if (query.since.isValid()) {
        conditions << "r.time >= ?";
        values << timeText(query.since);
    }
    if (!query.operation.isEmpty()) {
        conditions << "r.operation = ?";
        values << query.operation;
    }
    QString chosen = QString("SELECT %1 FROM records r").arg(kRecordColumns);
    if (!conditions.isEmpty())
        chosen += " WHERE " + conditions.join(" AND ");
    chosen += " ORDER BY r.time DESC, r.id DESC";
    // The limit belongs to the inner query, where a row is a record. On the joined rows, a limit
    // of 2 would stop within a record of three images. Zero or less means no limit.
    if (query.limit > 0)
        chosen += QString(" LIMIT %1").arg(query.limit);

    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The LEFT JOIN keeps records that have no images. The order is stated again because a join
    // need not preserve that of its subquery, and the grouping below needs the rows of one record
    // together.
    q.prepare(QString("SELECT c.*, i.position, i.name, i.type, i.medium, i.version, i.sha256 FROM (%1) c"
                      " LEFT JOIN images i ON i.record_id = c.id ORDER BY c.time DESC, c.id DESC, i.position")
                  .arg(chosen));
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec())
        fail("cannot read the history", q.lastError().text());
    QList<Record> found;
    while (q.next()) {
        const qint64 id = q.value(0).toLongLong();
        // A record with three images arrives as three rows with the same id; the first creates the
        // Record and each row adds its image to it.
        if (found.isEmpty() || found.last().id != id) {
            Record r;
            r.id = id;
            r.time = QDateTime::fromString(text(q, 1), Qt::ISODateWithMs);
            r.time.setTimeSpec(Qt::UTC);
            r.station = text(q, 2);
            r.address = text(q, 3);
            r.lineRate = q.value(4).toLongLong();
            r.before = {text(q, 5), text(q, 6), text(q, 7)};
            r.after = {text(q, 8), text(q, 9), text(q, 10)};
            r.operation = text(q, 11);
            r.options = text(q, 12).split(' ', Qt::SkipEmptyParts);
            r.bundleSha256 = text(q, 13);
            r.outcome = text(q, 14);
            r.changed = q.value(15).toInt() != 0;
            r.reason = text(q, 16);
            r.retries = q.value(17).toLongLong();
            r.bytes = q.value(18).toLongLong();
            r.durationMs = q.value(19).toLongLong();
            r.backup = text(q, 20);
            r.log = text(q, 21);
            found.append(r);
        }
        // The position is NULL only in the single row of a record without images, which therefore
        // keeps an empty list.
        if (!q.value(22).isNull())
            found.last().images.append(
                {text(q, 23), text(q, 24), q.value(25).toInt(), text(q, 26), text(q, 27)});
    }
    return found;
}

QMap<int, MediumVersion> HistoryStore::lastVersions(const QString& unit) const {
    QVariantList values;
    // The condition brings two placeholders, and they are the only ones in the query below, so the
    // values are bound just as they come.
    const QString condition = unitCondition(unit, values);
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Of one record, the image written last to a medium is what the medium holds.
    q.prepare(QString("SELECT i.medium, i.version, i.name, r.time FROM records r JOIN images i ON"
                      " i.record_id = r.id WHERE %1 AND r.outcome IN ('done', 'current', 'committed') AND"
                      " r.operation IN ('upgrade', 'secure-upgrade', 'remote-upgrade')"
                      " ORDER BY r.time DESC, r.id DESC, i.position DESC")
                  .arg(condition));
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec())
        fail("cannot read the history", q.lastError().text());
    QMap<int, MediumVersion> versions;
    while (q.next()) {
        const int medium = q.value(0).toInt();
        // Rows come newest first, so the first one seen for a medium wins. If medium 1 got 2.0 at
        // 09:00 and 2.1 at 10:00, the 2.1 row is kept and the other skipped. A unit without
        // matching records gives an empty map.
        if (versions.contains(medium))
            continue;
        QDateTime time = QDateTime::fromString(text(q, 3), Qt::ISODateWithMs);
        time.setTimeSpec(Qt::UTC);
        versions.insert(medium, {medium, text(q, 1), text(q, 2), time});
    }
    return versions;
}

} // namespace history
