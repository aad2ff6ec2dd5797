// Processes of one station that meet: sixteen identical units backed up into one folder at once
// (each backup and each settings copy gets a name of its own, none is lost or replaced), and two
// writers of one unit (the second is refused at once, before it opens the line). Real
// tolvek-upgrade-cli processes against simulated model 202 units served from this process over TCP.
#include "tests/cli/clifixture.h"

#include "bundle/backupfile.h"
#include "devsim/bootloadersim.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"

#include <QDir>
#include <QProcess>
#include <QSet>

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

} // namespace

// Identical units (one MAC, one system type) backed up in the same second would all claim one name:
// each claims it with the whole file, or takes the next free "-N", so all of them end done with a
// backup of their own, and their settings copies (in the one state folder) the same.
TEST_F(CliTest, SixteenIdenticalUnitsBackedUpIntoOneFolderAtOnceEachGetAFileOfTheirOwn) {
    constexpr int kUnits = 16, kRounds = 20;
    std::vector<std::unique_ptr<Unit>> units;
    for (int i = 0; i < kUnits; ++i)
        units.push_back(std::make_unique<Unit>());
    // The units' own firmware, written back over them after each backup.
    ASSERT_EQ(cli({"backup", units[0]->address, path("golden.fw")}).code, 0);
    const QString backups = path("backups"), logs = path("logs");
    ASSERT_TRUE(QDir().mkpath(logs));
    int made = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<QProcess>> runs;
        for (int i = 0; i < kUnits; ++i) {
            auto p = std::make_unique<QProcess>();
            p->setProcessEnvironment(env);
            p->setWorkingDirectory(home.path());
            p->start(TOLVEK_CLI_EXE, {"upload", units[i]->address, path("golden.fw"), "--backup", backups,
                                      "--quiet", "--log-level", "warning", "--log",
                                      QString("%1/unit%2-%3.log").arg(logs).arg(i).arg(round)});
            runs.push_back(std::move(p));
        }
        for (auto& p : runs) {
            ASSERT_TRUE(p->waitForFinished(180000));
            EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        }
        made += kUnits;
        const QStringList files = QDir(backups).entryList({"*.fw"}, QDir::Files);
        ASSERT_EQ(files.size(), made) << files.join(' ').toStdString();
        EXPECT_EQ(QDir(stateDir()).entryList({"invariants-*.bin"}, QDir::Files).size(), made);
        EXPECT_EQ(QDir(backups).entryList(QDir::Files | QDir::Hidden).size(), made)
            << "a temporary file is left";
    }
    // Every one a whole backup of the unit.
    for (const QString& name : QDir(backups).entryList({"*.fw"}, QDir::Files)) {
        BackupRecord record;
        QString error;
        EXPECT_TRUE(readBackupFile(QDir(backups).filePath(name), record, &error))
            << name.toStdString() << ": " << error.toStdString();
    }
}

// A second writer of a unit would interleave its requests with the first one's: it is refused at
// once, naming the first process, before it opens the line; once the first has ended the unit can be
// written again.
TEST_F(CliTest, ASecondWriterOfOneUnitIsRefusedAtOnceNamingTheFirst) {
    Unit unit;
    ASSERT_EQ(cli({"backup", unit.address, path("unit.fw")}).code, 0);
    const QString fw = writeBundle(model202Bundle());
    // The first upgrade waits for ever at its first store (sent once: one sent again would be answered).
    unit.server->setFaults(devsim::FaultPlan::parse({"delay@store:1=never"}));
    BackgroundCli first({"upload", unit.address, fw, "--json", "--retries", "0"}, env, home.path(),
                        path("first.log"));
    ASSERT_TRUE(first.reachedPhase(UpgradePhase::Writing));
    const uint32_t connections = unit.server->connectionsAccepted();
    const QString refusal = QString("%1 is being upgraded by another tolvek-upgrade process (pid %2)")
                                .arg(unit.address)
                                .arg(first.pid());
    for (const QStringList& second :
         {QStringList{"upload", unit.address, fw}, QStringList{"restore", unit.address, path("unit.fw")}}) {
        SCOPED_TRACE(second.join(' ').toStdString());
        const Result r = cli(second + QStringList{"--log", path("second.log")});
        EXPECT_EQ(r.code, 3);
        EXPECT_TRUE(r.err.contains(refusal)) << r.err.toStdString();
    }
    EXPECT_EQ(unit.server->connectionsAccepted(), connections) << "the second writer opened the line";

    first.kill();
    unit.server->setFaults(devsim::FaultPlan());
    const Result again = cli({"upload", unit.address, fw});
    EXPECT_EQ(again.code, 0) << again.err.toStdString();
}
