// The station history through the real tolvek-upgrade-cli against simulated units: each command on a
// unit appends one record that `history` shows as the command ended; the filters and forms of
// `history`; a history that cannot be written; and a fleet killed at random moments, whose every unit
// that printed its end has exactly one whole record.
#include "tests/cli/clifixture.h"

#include "devsim/bootloadersim.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"
#include "history/historystore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QMap>

#include <csignal>
#include <random>

using namespace clitest;

namespace {

struct Unit {
    Unit() : sim(devsim::BootloaderSim::preset(202)) {
        server = std::make_unique<devsim::SimServer>(sim, devsim::FaultPlan());
        address = QString("tlmx://127.0.0.1:%1").arg(server->listenTcp("127.0.0.1", 0));
    }
    std::shared_ptr<devsim::BootloaderSim> sim;
    std::unique_ptr<devsim::SimServer> server;
    QString address;
};

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString fileSha256(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? sha256(f.readAll()) : QString();
}

QByteArray toBytes(const std::vector<uint8_t>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size()));
}

struct HistoryTest : CliTest {
    // The records `history --json` prints with `filters`, newest first.
    QJsonArray records(const QStringList& filters = {}) {
        const Result r = cli(QStringList{"history", "--json"} + filters);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.out.size(), 1) << "one array";
        return r.out.isEmpty() ? QJsonArray() : QJsonDocument::fromJson(r.out[0].toUtf8()).array();
    }
    // The end event of a command's --json lines.
    static QJsonObject endOf(const Result& r) {
        for (const QJsonObject& line : parseJsonLines(r.out))
            if (line["event"] == "end")
                return line;
        return {};
    }
};

} // namespace

// Each command on a unit appends one record: what it did, how it ended (as its end event says), the
// unit, the firmware file and its images, the log and the file it wrote.
TEST_F(HistoryTest, EveryCommandOnAUnitAppendsOneRecordAsItsEndEventSaysIt) {
    Unit unit;
    const QString fw = writeBundle(model202Bundle());
    const QString bundleSha = fileSha256(fw);
    QDir().mkpath(path("logs"));
    struct Case {
        const char* name;
        std::function<QStringList()> args;
        QString operation, outcome;
        bool changed;
        int images;
        bool wroteFile; // "backup" names a file that exists
        std::function<void()> before = [] {};
    };
    const std::vector<Case> cases{
        {"backup",
         [&] {
             return QStringList{"backup", unit.address, path("unit.fw")};
         },
         "backup", "done", false, 0, true},
        {"upgrade with verification",
         [&] {
             return QStringList{"upload", unit.address, fw, "--verify"};
         },
         "upgrade", "done", true, 2, true},
        {"dry run",
         [&] {
             return QStringList{"upload", unit.address, fw, "--dry-run"};
         },
         "dry-run", "done", false, 2, false},
        {"upgrade the device refuses",
         [&] {
             return QStringList{"upload", unit.address, fw, "--retries", "0"};
         },
         "upgrade", "failed", true, 2, true,
         [&] { unit.server->setFaults(devsim::FaultPlan::parse({"refuse@store:2"})); }},
        {"restore",
         [&] {
             unit.server->setFaults(devsim::FaultPlan());
             return QStringList{"restore", unit.address, path("unit.fw")};
         },
         "restore", "done", true, 0, false},
        {"restore of the settings copy",
         [&] {
             // The upgrade kept its copy in the state folder, whatever --log says.
             const QStringList copies = QDir(stateDir()).entryList({"invariants-*.bin"}, QDir::Files);
             EXPECT_FALSE(copies.isEmpty());
             return QStringList{"restore-settings", unit.address,
                                copies.isEmpty() ? "" : stateDir() + "/" + copies[0]};
         },
         "restore-settings", "done", true, 0, false},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const QString log = path(QString("logs/run%1.log").arg(made));
        const Result r = cli(c.args() + QStringList{"--json", "--log", log});
        ++made;
        const QJsonArray all = records();
        ASSERT_EQ(all.size(), made) << "one record per command";
        const QJsonObject record = all[0].toObject();
        EXPECT_EQ(record["operation"].toString(), c.operation);
        EXPECT_EQ(record["outcome"].toString(), c.outcome);
        EXPECT_EQ(record["address"].toString(), unit.address);
        EXPECT_EQ(record["log"].toString(), log);
        EXPECT_FALSE(record["station"].toString().isEmpty());
        EXPECT_EQ(record["unit"].toObject()["system_type"].toString(), "202/0");
        if (c.operation != "dry-run") {
            const QJsonObject end = endOf(r);
            EXPECT_EQ(record["outcome"].toString(), end["outcome"].toString());
            EXPECT_EQ(record["changed"].toBool(), end["changed"].toBool());
            EXPECT_EQ(record["changed"].toBool(), c.changed);
            EXPECT_EQ(record["retries"].toInt(), end["retries"].toInt());
            // The unit by its settings.
            EXPECT_EQ(record["unit"].toObject()["mac"].toString().size(), 17)
                << QJsonDocument(record).toJson().toStdString();
        }
        EXPECT_EQ(record["reason"].toString().isEmpty(), c.outcome != "failed");
        const QJsonArray images = record["images"].toArray();
        ASSERT_EQ(images.size(), c.images);
        if (c.images) {
            EXPECT_EQ(record["bundle_sha256"].toString(), bundleSha);
            const QJsonObject fpga = images[0].toObject();
            EXPECT_EQ(fpga["name"].toString(), "top.rbf");
            EXPECT_EQ(fpga["type"].toString(), "fpga");
            EXPECT_EQ(fpga["medium"].toInt(), 0);
            EXPECT_EQ(fpga["sha256"].toString(), sha256(toBytes(pattern(3000, 1))));
            EXPECT_EQ(images[1].toObject()["sha256"].toString(), sha256(toBytes(pattern(5000, 2))));
        }
        if (c.wroteFile)
            EXPECT_TRUE(QFileInfo::exists(record["backup"].toString()))
                << record["backup"].toString().toStdString();
        else
            EXPECT_EQ(record["backup"].toString(), "");
    }
}

TEST_F(HistoryTest, HistoryFiltersAndFormsAndWritesNoLog) {
    Unit first, second;
    ASSERT_EQ(cli({"backup", first.address, path("first.fw")}).code, 0);
    ASSERT_EQ(cli({"backup", second.address, path("second.fw")}).code, 0);
    ASSERT_EQ(cli({"upload", first.address, path("first.fw"), "--dry-run"}).code, 0);
    const QJsonArray ofFirst = records({"--address", first.address});
    ASSERT_EQ(ofFirst.size(), 2);
    const QString firstMac = ofFirst[1].toObject()["unit"].toObject()["mac"].toString();
    ASSERT_EQ(firstMac.size(), 17) << QJsonDocument(ofFirst).toJson().toStdString();
    const QString future = QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate);
    struct Case {
        QStringList filters;
        QStringList operations; // of the records, newest first
    };
    const std::vector<Case> cases{
        {{}, {"dry-run", "backup", "backup"}},
        {{"--address", first.address}, {"dry-run", "backup"}},
        {{"--address", second.address}, {"backup"}},
        {{"--operation", "backup"}, {"backup", "backup"}},
        {{"--operation", "backup", "--address", first.address}, {"backup"}},
        // The simulated units share their preset's MAC; the dry run read none.
        {{"--unit", firstMac.toUpper()}, {"backup", "backup"}},
        {{"--unit", "02:00:00:00:00:09"}, {}},
        {{"--since", "2020-01-01"}, {"dry-run", "backup", "backup"}},
        {{"--since", future}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filters.join(' ').toStdString());
        QStringList operations;
        for (const QJsonValue& r : records(c.filters))
            operations << r.toObject()["operation"].toString();
        EXPECT_EQ(operations, c.operations);
    }
    // The same records as lines and as CSV.
    const Result lines = cli({"history", "--address", first.address});
    ASSERT_EQ(lines.code, 0);
    ASSERT_EQ(lines.out.size(), 2);
    EXPECT_TRUE(lines.out[1].contains(first.address + "  " + firstMac + "  backup  done"))
        << lines.out[1].toStdString();
    const Result csv = cli({"history", "--csv", "--operation", "backup"});
    ASSERT_EQ(csv.code, 0);
    ASSERT_EQ(csv.out.size(), 3);
    EXPECT_TRUE(csv.out[0].startsWith("time,station,address,line_rate,system_type,device_id,mac,operation"));

    // Reading the history leaves the last run's log as it was, and makes none.
    QFile log(path("kept.log"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.write("the failed run's evidence\n");
    log.close();
    ASSERT_EQ(cli({"history", "--log", path("kept.log")}).code, 0);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll(), QByteArray("the failed run's evidence\n"));
    QFile::remove(path("tolvek-upgrade.log"));
    ASSERT_EQ(cli({"history"}).code, 0);
    EXPECT_FALSE(QFileInfo::exists(path("tolvek-upgrade.log")));

    // A history not made yet is empty, and reading it makes none.
    const Result none = cli({"history", "--json", "--history", path("none.sqlite")});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, QStringList{"[]"});
    EXPECT_FALSE(QFileInfo::exists(path("none.sqlite")));

    // What history refuses.
    for (const QStringList& bad :
         {QStringList{"history", "--operation", "erase"}, QStringList{"history", "--since", "yesterday"},
          QStringList{"history", "--json", "--csv"}, QStringList{"history", "--unit", ""},
          QStringList{"list", "--unit", "12"}}) {
        SCOPED_TRACE(bad.join(' ').toStdString());
        EXPECT_EQ(cli(bad).code, 2);
    }
}

// --history and the station file name the history; one that cannot be written leaves the operation
// running with a warning, and history itself fails.
TEST_F(HistoryTest, TheHistoryIsTheOneNamedAndOneThatCannotBeWrittenIsSaid) {
    Unit unit;
    QFile station(path("station.conf"));
    ASSERT_TRUE(station.open(QIODevice::WriteOnly));
    station.write("name=bench-7\nhistory=line.sqlite\n");
    station.close();
    ASSERT_EQ(cli({"backup", unit.address, path("a.fw"), "--station-config", path("station.conf")}).code, 0);
    ASSERT_EQ(cli({"backup", unit.address, path("b.fw"), "--history", path("other.sqlite")}).code, 0);
    const QJsonArray line = records({"--history", path("line.sqlite")});
    ASSERT_EQ(line.size(), 1);
    EXPECT_EQ(line[0].toObject()["station"].toString(), "bench-7");
    EXPECT_EQ(records({"--station-config", path("station.conf")}).size(), 1);
    EXPECT_EQ(records({"--history", path("other.sqlite")}).size(), 1);
    EXPECT_EQ(records().size(), 0) << "the default history got a record it was not given";

    QFile plain(path("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString broken = path("plain/history.sqlite");
    const Result run = cli({"backup", unit.address, path("c.fw"), "--history", broken});
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("warning: cannot open the history " + broken)) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("this run is not recorded in the station history")) << run.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("c.fw")));
    const Result read = cli({"history", "--history", broken});
    EXPECT_EQ(read.code, 1);
    EXPECT_TRUE(read.err.contains("cannot open the history " + broken)) << read.err.toStdString();
}

// A fleet of 64 units, its processes (the fleet and every child) killed with SIGKILL at random
// moments, 20 times: every unit whose end event the fleet printed has exactly one record, which says
// what the end said, and no record is torn.
TEST_F(HistoryTest, AFleetKilledAtRandomMomentsLeavesExactlyOneWholeRecordPerEndedUnit) {
    constexpr int kUnits = 64, kRuns = 20;
    std::vector<std::unique_ptr<Unit>> units;
    QStringList addresses;
    for (int i = 0; i < kUnits; ++i) {
        units.push_back(std::make_unique<Unit>());
        addresses << units.back()->address;
    }
    BundleWriter tiny;
    tiny.addImage(202, 0, bundleImage("app.bin", "mcu", 1, pattern(64, 3)));
    const QString fw = writeBundle(tiny, "tiny.fw");
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int linesOfAWholeRun = 0;
    for (int run = 0; run <= kRuns; ++run) {
        SCOPED_TRACE(run);
        const QString historyFile = path(QString("history-%1.sqlite").arg(run));
        // The fleet in a process group of its own, so one signal reaches it and every child.
        QProcess fleet;
        fleet.setProcessEnvironment(env);
        fleet.setWorkingDirectory(home.path());
        fleet.start("setsid", QStringList{TOLVEK_CLI_EXE, "fleet", fw} + addresses +
                                  QStringList{"--jobs", QString::number(kUnits), "--json", "--log-dir",
                                              path(QString("logs-%1").arg(run)), "--history", historyFile,
                                              "--log-level", "warning"});
        ASSERT_TRUE(fleet.waitForStarted());
        // Run 0 runs whole and counts its lines; the others are killed after a random number of them.
        const int killAfter = run == 0 ? -1 : std::uniform_int_distribution<int>(0, linesOfAWholeRun)(random);
        QByteArray out;
        while (fleet.state() != QProcess::NotRunning && (killAfter < 0 || out.count('\n') < killAfter)) {
            fleet.waitForReadyRead(1000);
            out += fleet.readAllStandardOutput();
        }
        // A fleet that ended first is not signalled (its process id is 0 then: the test's own group).
        const pid_t group = static_cast<pid_t>(fleet.processId());
        if (killAfter >= 0 && fleet.state() != QProcess::NotRunning && group > 0)
            ::kill(-group, SIGKILL);
        if (fleet.state() != QProcess::NotRunning) {
            ASSERT_TRUE(fleet.waitForFinished(60000));
        }
        out += fleet.readAllStandardOutput();
        if (run == 0) {
            linesOfAWholeRun = out.count('\n');
            EXPECT_EQ(fleet.exitCode(), 0) << fleet.readAllStandardError().toStdString();
        }
        // The end events printed whole.
        QMap<QString, QJsonObject> ended;
        for (const QJsonObject& line : parseJsonLines(
                 QString::fromUtf8(out.left(out.lastIndexOf('\n') + 1)).split('\n', Qt::SkipEmptyParts)))
            if (line["event"] == "end")
                ended.insert(line["address"].toString(), line);
        if (run == 0) {
            EXPECT_EQ(ended.size(), kUnits);
        }
        if (!QFileInfo::exists(historyFile)) {
            EXPECT_TRUE(ended.isEmpty());
            continue;
        }
        const history::HistoryStore store(historyFile);
        QMap<QString, QList<history::Record>> byUnit;
        for (const history::Record& r : store.records()) {
            byUnit[r.address] << r;
            // Whole: a record that ended done names its image and the unit it wrote.
            EXPECT_EQ(r.operation, "upgrade");
            if (r.outcome == "done") {
                EXPECT_EQ(r.images.size(), 1);
                EXPECT_FALSE(r.after.mac.isEmpty());
            }
        }
        for (auto it = byUnit.cbegin(); it != byUnit.cend(); ++it)
            EXPECT_EQ(it.value().size(), 1) << it.key().toStdString();
        for (auto it = ended.cbegin(); it != ended.cend(); ++it) {
            SCOPED_TRACE(it.key().toStdString());
            ASSERT_EQ(byUnit.value(it.key()).size(), 1)
                << "an ended unit without its record: " << QJsonDocument(it.value()).toJson().toStdString()
                << "\nits log: " <<
                [&] {
                    QString safe = it.key();
                    safe.replace(QRegularExpression("[^A-Za-z0-9._-]"), "_");
                    QFile log(path(QString("logs-%1/%2.log").arg(run).arg(safe)));
                    return log.open(QIODevice::ReadOnly) ? log.readAll().toStdString() : std::string("none");
                }();
            EXPECT_EQ(byUnit.value(it.key())[0].outcome, it.value()["outcome"].toString());
        }
    }
}

// A remote upgrade is recorded once its question is answered, named by what it upgraded.
TEST_F(HistoryTest, ARemoteUpgradeIsRecordedWithItsAnswer) {
    Devsim device(env, {"--model", "202", "--rpu", "127.0.0.1:0", "--reboot-seconds", "1"});
    BundleWriter w(BundleWriter::Form::Multibundle);
    auto fpga = bundleImage("top.rbf", "fpga", 1, pattern(2000, 5));
    fpga.format = "rbf";
    fpga.versionId = "2.1";
    w.addImage(202, 0, fpga);
    const QString fw = writeBundle(w);
    const QString hostPort = device.address.mid(QString("tlmx://").size());
    for (const char* answer : {"--commit", "--rollback"}) {
        SCOPED_TRACE(answer);
        const Result r =
            cli({"remote", hostPort, fw, answer, "--json", "--test-reconnect-timing", kRemoteTiming});
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        const QJsonObject record = records()[0].toObject();
        EXPECT_EQ(record["operation"].toString(), "remote-upgrade");
        EXPECT_EQ(record["outcome"].toString(), endOf(r)["outcome"].toString());
        EXPECT_EQ(record["outcome"].toString(), QString(answer) == "--commit" ? "committed" : "rolled_back");
        EXPECT_EQ(record["address"].toString(), hostPort);
        EXPECT_EQ(record["bundle_sha256"].toString(), fileSha256(fw));
        ASSERT_EQ(record["images"].toArray().size(), 1);
        EXPECT_EQ(record["images"].toArray()[0].toObject()["version"].toString(), "2.1");
    }
    EXPECT_EQ(records({"--operation", "remote-upgrade"}).size(), 2);
}
