// The station history's store on SQLite files in a temporary folder: records read back as written,
// the queries, the versions a unit's media last received, the migration of an older schema, the
// errors, and many processes appending at once.
#include "history/historystore.h"
#include "tests/common/tempdir.h"

#include "tests/history/historytest.h"

#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using history::HistoryError;
using history::HistoryStore;
using history::Query;
using history::Record;
using testsupport::TempDir;

namespace historytest {

// history_appender processes, each appending `count` records as its station.
std::vector<std::unique_ptr<QProcess>> startAppenders(const QString& location, const QStringList& stations,
                                                      int count) {
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < stations.size(); ++i) {
        auto p = std::make_unique<QProcess>();
        p->start(TOLVEK_APPENDER_EXE, {location, stations[i], QString::number(i), QString::number(count)});
        runs.push_back(std::move(p));
    }
    return runs;
}

void finishAppenders(std::vector<std::unique_ptr<QProcess>>& runs) {
    for (auto& p : runs) {
        ASSERT_TRUE(p->waitForFinished(120000));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    }
}

// Every record whole: its images, its unit, its outcome; `perStation` of each station, each number once.
void expectWholeRecords(const QList<Record>& records, const QStringList& stations, int perStation) {
    ASSERT_EQ(records.size(), stations.size() * perStation);
    QSet<QString> seen;
    for (const Record& r : records) {
        const int index = stations.indexOf(r.station);
        ASSERT_GE(index, 0) << r.station.toStdString();
        const int n = static_cast<int>(r.before.deviceId.toLongLong() - 100000 * (index + 1));
        const Record expected = sampleRecord(r.station, n, index);
        EXPECT_EQ(r.images.size(), 2);
        EXPECT_EQ(r.before, expected.before);
        EXPECT_EQ(r.address, expected.address);
        EXPECT_EQ(r.outcome, "done");
        EXPECT_EQ(r.bytes, 8000);
        EXPECT_FALSE(seen.contains(r.before.deviceId))
            << "appended twice: " << r.before.deviceId.toStdString();
        seen.insert(r.before.deviceId);
    }
}

} // namespace historytest

using namespace historytest;

namespace {

struct HistoryStoreTest : testing::Test {
    TempDir dir{"history"};
    QString file(const QString& name = "history.sqlite") const {
        return QString::fromStdString(dir.file(name.toStdString()));
    }
};

Record at(Record r, const QString& time) {
    r.time = QDateTime::fromString(time, Qt::ISODateWithMs);
    return r;
}

void expectSame(const Record& got, const Record& want) {
    EXPECT_EQ(history::timeText(got.time), history::timeText(want.time));
    EXPECT_EQ(got.station, want.station);
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(got.lineRate, want.lineRate);
    EXPECT_EQ(got.before, want.before);
    EXPECT_EQ(got.after, want.after);
    EXPECT_EQ(got.operation, want.operation);
    EXPECT_EQ(got.options, want.options);
    EXPECT_EQ(got.bundleSha256, want.bundleSha256);
    ASSERT_EQ(got.images.size(), want.images.size());
    for (int i = 0; i < got.images.size(); ++i) {
        EXPECT_EQ(got.images[i].name, want.images[i].name);
        EXPECT_EQ(got.images[i].type, want.images[i].type);
        EXPECT_EQ(got.images[i].medium, want.images[i].medium);
        EXPECT_EQ(got.images[i].version, want.images[i].version);
        EXPECT_EQ(got.images[i].sha256, want.images[i].sha256);
    }
    EXPECT_EQ(got.outcome, want.outcome);
    EXPECT_EQ(got.changed, want.changed);
    EXPECT_EQ(got.reason, want.reason);
    EXPECT_EQ(got.retries, want.retries);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.durationMs, want.durationMs);
    EXPECT_EQ(got.backup, want.backup);
    EXPECT_EQ(got.log, want.log);
}

} // namespace

TEST_F(HistoryStoreTest, RecordsReadBackAsWrittenNewestFirst) {
    Record upgrade = at(sampleRecord("bench-1", 1), "2027-01-01T08:00:00.125Z");
    // A settings restore that gave the unit another MAC; a reason with the characters CSV and SQL
    // care about.
    Record restored = at(sampleRecord("bench-1", 2), "2027-01-01T08:05:00.000Z");
    restored.operation = "restore-settings";
    restored.after.mac = "02:00:00:00:99:99";
    restored.images.clear();
    restored.bundleSha256.clear();
    restored.outcome = "failed";
    restored.changed = false;
    restored.reason = "Unable to read file \"invariants\", medium 2; it's 'gone'\nsecond line: äöü";
    Record unknown = at(Record(), "2027-01-01T09:00:00.000Z");
    unknown.station = "bench-2";
    unknown.address = "uart://COM3";
    unknown.operation = "backup";
    unknown.outcome = "failed";
    {
        HistoryStore store(file());
        EXPECT_EQ(store.openedSchemaVersion(), 0);
        for (const Record& r : {upgrade, restored, unknown})
            EXPECT_GT(store.append(r), 0);
    }
    const HistoryStore store(file());
    EXPECT_EQ(store.openedSchemaVersion(), HistoryStore::kSchemaVersion);
    const QList<Record> records = store.records();
    ASSERT_EQ(records.size(), 3);
    expectSame(records[0], unknown);
    expectSame(records[1], restored);
    expectSame(records[2], upgrade);

    // The JSON names the unit after the operation, with both sides where they differ.
    const QJsonObject json = history::toJson(records[1]);
    EXPECT_EQ(json["unit"].toObject()["mac"].toString(), "02:00:00:00:99:99");
    EXPECT_EQ(json["unit"].toObject()["before"].toObject()["mac"].toString(), restored.before.mac);
    EXPECT_EQ(static_cast<qint64>(json["unit"].toObject()["device_id"].toDouble()),
              restored.before.deviceId.toLongLong());
    EXPECT_FALSE(history::toJson(records[2])["unit"].toObject().contains("before"));
    EXPECT_EQ(json["duration_s"].toDouble(), 1.234);
    // The CSV quotes what needs it: three records, each one logical line.
    const QString csv = history::toCsv(records);
    EXPECT_TRUE(csv.startsWith(history::csvColumns().join(',') + "\r\n"));
    EXPECT_TRUE(
        csv.contains("\"Unable to read file \"\"invariants\"\", medium 2; it's 'gone'\nsecond line: äöü\""))
        << csv.toStdString();
    EXPECT_EQ(csv.count("\r\n"), 4);
}

TEST_F(HistoryStoreTest, QueriesPickTheRecordsTheyName) {
    // 0: unit 1 upgraded on bay 1; 1: unit 2's settings restored from unit 1's (MAC 2 became MAC 1);
    // 2: unit 2 backed up on bay 2; 3: a unit with a device id and no MAC.
    Record r0 = at(sampleRecord("s", 1), "2027-01-01T08:00:00.000Z");
    r0.before = r0.after = {"202/0", "11", "02:00:00:00:00:01"};
    Record r1 = at(sampleRecord("s", 2), "2027-01-01T09:00:00.000Z");
    r1.operation = "restore-settings";
    r1.before = {"202/0", "22", "02:00:00:00:00:02"};
    r1.after = {"202/0", "22", "02:00:00:00:00:01"};
    Record r2 = at(sampleRecord("s", 3), "2027-01-01T10:00:00.000Z");
    r2.operation = "backup";
    r2.address = "tlmx://bay2:5000";
    r2.before = {"202/0", "22", "02:00:00:00:00:02"};
    r2.after = {};
    Record r3 = at(sampleRecord("s", 4), "2027-01-01T11:00:00.000Z");
    r3.before = r3.after = {"203/1", "44", ""};
    HistoryStore store(file());
    for (const Record& r : {r0, r1, r2, r3})
        store.append(r);
    const auto since = [](const char* t) { return QDateTime::fromString(t, Qt::ISODateWithMs); };
    struct Case {
        const char* name;
        Query query;
        QList<qint64> ids; // newest first
    };
    const std::vector<Case> cases{
        {"everything", {}, {4, 3, 2, 1}},
        {"MAC with colons", {"02:00:00:00:00:01", "", {}, "", 0}, {2, 1}},
        {"MAC in capitals with dashes", {"02-00-00-00-00-01", "", {}, "", 0}, {2, 1}},
        {"MAC as twelve digits", {"020000000002", "", {}, "", 0}, {3, 2}},
        {"device id", {"22", "", {}, "", 0}, {3, 2}},
        {"device id of a unit without MAC", {"44", "", {}, "", 0}, {4}},
        {"unknown unit", {"02:00:00:00:00:09", "", {}, "", 0}, {}},
        {"address", {"", "tlmx://bay2:5000", {}, "", 0}, {3}},
        {"since, inclusive", {"", "", since("2027-01-01T09:00:00Z"), "", 0}, {4, 3, 2}},
        {"since, given in another zone (09:30 UTC)",
         {"", "", since("2027-01-01T11:30:00+02:00"), "", 0},
         {4, 3}},
        {"operation", {"", "", {}, "upgrade", 0}, {4, 1}},
        {"unit and operation", {"22", "", {}, "backup", 0}, {3}},
        {"limit", {"", "", {}, "", 2}, {4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<qint64> ids;
        for (const Record& r : store.records(c.query))
            ids << r.id;
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(HistoryStoreTest, LastVersionsComeFromTheLastDoneRecordThatWroteEachMedium) {
    HistoryStore store(file());
    Record first = at(sampleRecord("s", 1), "2027-01-01T08:00:00.000Z");
    first.images = {{"top.rbf", "fpga", 0, "1.0", ""}, {"app.bin", "mcu", 1, "1.0", ""}};
    // Failed, and a dry run: neither wrote a version.
    Record failed = at(first, "2027-01-01T09:00:00.000Z");
    failed.outcome = "failed";
    failed.images = {{"top.rbf", "fpga", 0, "3.0", ""}};
    Record planned = at(first, "2027-01-01T09:30:00.000Z");
    planned.operation = "dry-run";
    planned.images = {{"top.rbf", "fpga", 0, "4.0", ""}};
    // Only medium 1, twice in one record: the later image is what it holds.
    Record second = at(first, "2027-01-01T10:00:00.000Z");
    second.images = {{"app.bin", "mcu", 1, "1.5", ""}, {"app2.bin", "mcu", 1, "2.0", ""}};
    // Another unit.
    Record other = at(sampleRecord("s", 7), "2027-01-01T11:00:00.000Z");
    other.images = {{"top.rbf", "fpga", 0, "9.9", ""}};
    for (const Record& r : {first, failed, planned, second, other})
        store.append(r);
    const QMap<int, history::MediumVersion> versions = store.lastVersions(first.before.mac.toUpper());
    ASSERT_EQ(versions.keys(), (QList<int>{0, 1}));
    EXPECT_EQ(versions[0].version, "1.0");
    EXPECT_EQ(history::timeText(versions[0].time), "2027-01-01T08:00:00.000Z");
    EXPECT_EQ(versions[1].version, "2.0");
    EXPECT_EQ(versions[1].image, "app2.bin");
    EXPECT_EQ(store.lastVersions(first.before.deviceId).size(), 2);
    EXPECT_TRUE(store.lastVersions("02:00:00:00:00:77").isEmpty());
}

// The first schema a station may still have: records and images, without line rate, bytes or indexes.
TEST_F(HistoryStoreTest, AnOlderSchemaIsMigratedOnOpenAndKeepsItsRecords) {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "old");
        db.setDatabaseName(file());
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const char* sql : {
                 "CREATE TABLE history_schema (version INTEGER NOT NULL)",
                 "INSERT INTO history_schema VALUES (1)",
                 "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, station "
                 "TEXT NOT "
                 "NULL, address TEXT NOT NULL, before_system_type TEXT NOT NULL, before_device_id TEXT NOT "
                 "NULL, "
                 "before_mac TEXT NOT NULL, after_system_type TEXT NOT NULL, after_device_id TEXT NOT NULL, "
                 "after_mac TEXT NOT NULL, operation TEXT NOT NULL, options TEXT NOT NULL, bundle_sha256 "
                 "TEXT NOT "
                 "NULL, outcome TEXT NOT NULL, changed INTEGER NOT NULL, reason TEXT NOT NULL, retries "
                 "INTEGER NOT "
                 "NULL, duration_ms INTEGER NOT NULL, backup TEXT NOT NULL, log TEXT NOT NULL)",
                 "CREATE TABLE images (record_id BIGINT NOT NULL REFERENCES records(id), position INTEGER "
                 "NOT NULL, "
                 "name TEXT NOT NULL, type TEXT NOT NULL, medium INTEGER NOT NULL, version TEXT NOT NULL, "
                 "sha256 "
                 "TEXT NOT NULL, PRIMARY KEY (record_id, position))",
                 "INSERT INTO records VALUES (1, '2026-06-01T12:00:00.000Z', 'old-bench', 'uart://COM3', "
                 "'202/0', "
                 "'7', '02:00:00:00:00:07', '202/0', '7', '02:00:00:00:00:07', 'upgrade', '--verify', '', "
                 "'done', "
                 "1, '', 0, 5000, '', '')",
                 "INSERT INTO images VALUES (1, 0, 'top.rbf', 'fpga', 0, '1.0', '')",
             })
            ASSERT_TRUE(q.exec(sql)) << sql;
        db.close();
    }
    QSqlDatabase::removeDatabase("old");
    {
        HistoryStore store(file());
        EXPECT_EQ(store.openedSchemaVersion(), 1);
        Record added = sampleRecord("new-bench", 1);
        added.before.mac = added.after.mac = "02:00:00:00:00:07";
        store.append(added);
        const QList<Record> records = store.records({"02:00:00:00:00:07", "", {}, "", 0});
        ASSERT_EQ(records.size(), 2);
        EXPECT_EQ(records[1].station, "old-bench");
        EXPECT_EQ(records[1].options, QStringList{"--verify"});
        EXPECT_EQ(records[1].lineRate, 0);
        EXPECT_EQ(records[1].bytes, 0);
        ASSERT_EQ(records[1].images.size(), 1);
        EXPECT_EQ(records[0].bytes, 8000);
        EXPECT_EQ(store.lastVersions("02:00:00:00:00:07")[0].version, "2.1");
    }
    EXPECT_EQ(HistoryStore(file()).openedSchemaVersion(), HistoryStore::kSchemaVersion);
}

TEST_F(HistoryStoreTest, HistoriesThatCannotBeOpenedAreClearErrors) {
    QFile plain(file("plain.txt"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("this is no database, just text that is long enough to fill a page header.......");
    plain.close();
    {
        // A schema from a newer program.
        HistoryStore store(file("newer.sqlite"));
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "newer");
        db.setDatabaseName(file("newer.sqlite"));
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db).exec("UPDATE history_schema SET version = 99"));
        db.close();
    }
    QSqlDatabase::removeDatabase("newer");
    struct Case {
        QString location;
        QString says;
    };
    const std::vector<Case> cases{
        {file("plain.txt/history.sqlite"), "cannot open the history " + file("plain.txt/history.sqlite")},
        {file("plain.txt"), "cannot open the history " + file("plain.txt")},
        {QString::fromStdString(dir.path), "cannot open the history"},
        {file("newer.sqlite"), "its schema is version 99, newer than this program's 2: update the program"},
        {"", "cannot open the history : no location is given"},
        {"postgresql://", "give postgresql://USER@HOST[:PORT]/DATABASE"},
        {"postgresql://db.example/", "give postgresql://USER@HOST[:PORT]/DATABASE"},
        {"postgresql://u@127.0.0.1:1/db?sslmode=require;host=evil", "an option of the URL holds ';' or '='"},
    };
    const QStringList connections = QSqlDatabase::connectionNames();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location.toStdString());
        try {
            HistoryStore store(c.location);
            ADD_FAILURE() << "opened";
        } catch (const HistoryError& e) {
            EXPECT_TRUE(QString(e.what()).contains(c.says)) << e.what();
        }
    }
    EXPECT_EQ(QSqlDatabase::connectionNames(), connections)
        << "a store that did not open left its connection";
}

TEST_F(HistoryStoreTest, APasswordInAUrlIsNeverShown) {
    const std::vector<std::pair<QString, QString>> cases{
        {"postgresql://line:s3cret@db.example:5433/history", "postgresql://line@db.example:5433/history"},
        {"postgres://line:s3cret@db.example/history?sslmode=require",
         "postgres://line@db.example/history?sslmode=require"},
        {"postgresql://line@db.example/history", "postgresql://line@db.example/history"},
        {"/var/lib/history:s3cret.sqlite", "/var/lib/history:s3cret.sqlite"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HistoryStore::shownLocation(c.first), c.second);
    // A server that is not there: the error names the location, without the password.
    try {
        HistoryStore store("postgresql://line:s3cret@127.0.0.1:1/history");
        ADD_FAILURE() << "opened";
    } catch (const HistoryError& e) {
        EXPECT_TRUE(QString(e.what()).contains("postgresql://line@127.0.0.1:1/history")) << e.what();
        EXPECT_FALSE(QString(e.what()).contains("s3cret")) << e.what();
    }
}

// Sixteen processes create one new history at once and append to it: the schema is made once, no
// write is lost to a busy database, and every record is whole.
TEST_F(HistoryStoreTest, ManyProcessesAppendAtOnceAndEveryRecordIsWhole) {
    constexpr int kProcesses = 16, kRecords = 40;
    QStringList stations;
    for (int i = 0; i < kProcesses; ++i)
        stations << QString("station-%1").arg(i);
    auto runs = startAppenders(file(), stations, kRecords);
    finishAppenders(runs);
    const HistoryStore store(file());
    expectWholeRecords(store.records(), stations, kRecords);
    // Readers go on while one process writes.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "mode");
    db.setDatabaseName(file());
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("PRAGMA journal_mode") && q.next());
    EXPECT_EQ(q.value(0).toString(), "wal");
    q = QSqlQuery();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("mode");
}
