// tolvek-upgrade-cli fleet against several tolvek-devsim processes: one child process per device,
// failures and hangs that stay with their device, the summary, the logs, --json and Ctrl-C.
#include "tests/cli/clifixture.h"

#include "devsim/bootloadersim.h"
#include "devsim/simfiles.h"
#include "devsim/simpresets.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>

#include <csignal>
#include <map>
#include <memory>
#include <set>

using namespace clitest;

namespace {

// The log file name the fleet gives an address.
QString logName(const QString& address) {
    QString safe = address;
    safe.replace(QRegularExpression("[^A-Za-z0-9._-]"), "_");
    return safe + ".log";
}

// A file that cannot be opened reads as an empty string. A check that some text is absent would
// then pass on a missing log, so it needs a check beside it that other text is present.
QString fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// Three devices share one run: one succeeds, one refuses the first store and one never answers.
// The run exits with 1 because two failed, yet the good device must still end upgraded, with its
// own log and its own result line.
TEST_F(CliTest, FleetKeepsEachDevicesFailureToItself) {
    Devsim good(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    Devsim refusing(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--fault", "refuse@store"}); // the first store
    Devsim silent(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--fault", "delay@any:1+=never"});
    const QString fw = writeBundle(model202Bundle());

    // The children log at the fleet's level.
    const Result r = cli({"fleet", fw, good.address, refusing.address, silent.address, "--timeout", "4",
                          "--log-dir", path("logs"), "--log-level", "info"});
    silent.kill();
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(good.address + ": done")) << r.out.join('\n').toStdString();
    // The output is a list of lines, so indexOf matches the whole line and not a part of it. Its
    // position is kept because the entries of the failed devices are expected directly below.
    const int summary = r.out.indexOf("Summary: 1 of 3 devices done, 2 failed");
    ASSERT_GE(summary, 0) << r.out.join('\n').toStdString();
    // mid() returns fewer entries when the list ends early, so the size is asserted before the two
    // are indexed. The refusing device is expected before the silent one.
    const QStringList failed = r.out.mid(summary + 1, 2);
    ASSERT_EQ(failed.size(), 2);
    // Only the start of the reason is compared; what follows "Unable to upload image: " is left
    // open.
    EXPECT_TRUE(failed[0].startsWith("  failed  " + refusing.address +
                                     ": the upgrade failed: Unable to upload image: "))
        << failed[0].toStdString();
    // The 4 s is the value given with --timeout, and the whole line is compared.
    EXPECT_EQ(failed[1], "  failed  " + silent.address + ": no result within 4 s");
    EXPECT_EQ(r.out.back(), "Device logs are in " + path("logs"));

    // One log per device, each its own child's, the hung one stopped through its Ctrl-C.
    const QString goodLog = fileText(path("logs/" + logName(good.address)));
    const QString refusedLog = fileText(path("logs/" + logName(refusing.address)));
    const QString silentLog = fileText(path("logs/" + logName(silent.address)));
    EXPECT_TRUE(goodLog.contains(" -> Successfully done\n"));
    EXPECT_TRUE(goodLog.trimmed().endsWith("-> Exiting: 0"));
    EXPECT_FALSE(goodLog.contains(" -> Task started\n")) << "a debug line at info level";
    EXPECT_TRUE(refusedLog.contains("Unable to upload image: "));
    EXPECT_FALSE(refusedLog.contains("Successfully done"));
    EXPECT_TRUE(silentLog.contains(" -> Interrupted by the operator\n"));
    EXPECT_TRUE(silentLog.trimmed().endsWith("-> Exiting: 130"));
    // Exactly three logs: a log shared by two devices, or an extra one for the fleet itself with
    // this suffix, would change the count.
    EXPECT_EQ(QDir(path("logs")).entryList({"*.log"}, QDir::Files).size(), 3);
    // The units' settings as read are kept in the state folder, neither beside their logs nor in the
    // working folder.
    EXPECT_FALSE(QDir(stateDir()).entryList({"invariants-202-*.bin"}, QDir::Files).isEmpty());
    EXPECT_TRUE(QDir(path("logs")).entryList({"invariants-*"}, QDir::Files).isEmpty());
    EXPECT_TRUE(QDir(home.path()).entryList({"invariants-*"}, QDir::Files).isEmpty());

    // The device is asked again after the fleet has ended, so the success rests on what the unit
    // now stores and not only on what the fleet printed.
    const Result after = cli({"info", good.address});
    EXPECT_TRUE(after.out.contains("  top.rbf  type=1 size=3000 capacity=3072"));
}

// Units without a MAC address get one made up, each its own, although one fleet run upgrades them
// all within the same second.
TEST_F(CliTest, FleetGivesEveryUnitWithoutAMacItsOwnAddress) {
    constexpr int kUnits = 4;
    // The preset is made without a MAC address and saved as a state file, which each simulator
    // below starts from.
    devsim::PresetOptions noMac;
    noMac.mac = false;
    // The simulators are held here so that all of them keep running until the fleet has been
    // through them; each is stopped only when its state is read back.
    std::vector<std::unique_ptr<Devsim>> units;
    QStringList args{"fleet", writeBundle(model202Bundle())};
    for (int i = 0; i < kUnits; ++i) {
        const QString state = path(QString("unit%1.state").arg(i));
        // The state file has to be written before the simulator is started on it in the next
        // statement. Each unit has its own file, so that one unit's saved state cannot overwrite
        // another's.
        devsim::BootloaderSim::preset(202, noMac)->saveStateFile(state.toStdString());
        units.push_back(std::make_unique<Devsim>(
            env, QStringList{"--model", "202", "--state", state, "--tcp", "127.0.0.1:0"}));
        args << units.back()->address;
    }
    args << "--log-dir" << path("logs");
    const Result r = cli(args);
    ASSERT_EQ(r.code, 0) << r.out.join('\n').toStdString();
    std::set<std::string> macs;
    for (int i = 0; i < kUnits; ++i) {
        units[static_cast<size_t>(i)]->stop(); // the simulator saves the unit as the fleet left it
        const auto unit =
            devsim::BootloaderSim::fromStateFile(path(QString("unit%1.state").arg(i)).toStdString());
        const auto settings = unit->invariants();
        // The pointer is tested before the flag behind it, and the assertion ends the test before
        // value() is called on settings that are missing or not valid.
        ASSERT_TRUE(settings && settings->valid);
        const std::string mac = settings->value("ethernet/mac");
        // The first six characters, "00:66:", are the fixed part that is checked; the rest only
        // has to differ from unit to unit.
        EXPECT_EQ(mac.substr(0, 6), "00:66:") << mac;
        macs.insert(mac);
    }
    // A set drops duplicates, so two units with the same address would leave 3 entries instead of
    // 4.
    EXPECT_EQ(macs.size(), static_cast<size_t>(kUnits));
}

// The first device fails on purpose: the second must still get its turn after it, and with --jobs
// 1 not a moment earlier. The second comes from an address file, which covers both ways of naming
// devices in one run.
TEST_F(CliTest, FleetJsonEventsCarryTheAddressAndJobsLimitsTheChildren) {
    Devsim first(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--fault", "refuse@store"});
    Devsim second(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    QFile list(path("units.txt"));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    // The file holds a comment line, an empty line and an address followed by a comment. Only the
    // address may become a device; the loop over the events below would fail on any other address.
    list.write(("# the line's units\n\n" + second.address + "  # bay 2\n").toUtf8());
    // Closing flushes the buffered text, which the fleet has to find when it opens the file from
    // its own process.
    list.close();

    const Result r = cli({"fleet", writeBundle(model202Bundle()), first.address, "--addresses",
                          path("units.txt"), "--jobs", "1", "--verify", "--json", "--log-dir", path("logs")});
    EXPECT_EQ(r.code, 1);
    const QList<QJsonObject> events = parseJsonLines(r.out);
    ASSERT_FALSE(events.isEmpty());
    // -1 means not seen. If the second device never reports, secondStart stays -1 and the
    // comparison with firstEnd, which is at least 0 by then, fails as it should.
    int firstEnd = -1, secondStart = -1;
    // The last event is left out because it is the summary, which speaks for the whole run and is
    // checked separately below.
    for (int i = 0; i < events.size() - 1; ++i) {
        const QString address = events[i]["address"].toString();
        EXPECT_TRUE(address == first.address || address == second.address) << address.toStdString();
        if (address == first.address && events[i]["event"] == "end")
            firstEnd = i;
        if (address == second.address && secondStart < 0)
            secondStart = i;
    }
    ASSERT_GE(firstEnd, 0);
    EXPECT_LT(firstEnd, secondStart); // one at a time
    EXPECT_EQ(events[firstEnd]["outcome"].toString(), "failed");
    EXPECT_EQ(events[firstEnd]["exit"].toInt(), 1);
    bool verified = false;
    // The message is looked for under the second device's address, which shows that --verify given
    // to the fleet reaches the upgrade of a single device.
    for (const QJsonObject& e : events)
        verified = verified || (e["address"] == second.address && e["text"] == "Settings verified");
    EXPECT_TRUE(verified);

    const QJsonObject summary = events.back();
    EXPECT_EQ(summary["event"].toString(), "summary");
    EXPECT_EQ(summary["done"].toArray(), QJsonArray{second.address});
    ASSERT_EQ(summary["failed"].toArray().size(), 1);
    EXPECT_EQ(summary["failed"].toArray()[0].toObject()["address"].toString(), first.address);
    EXPECT_EQ(summary["exit"].toInt(), 1);
}

TEST_F(CliTest, FleetRemoteUpgradeCommits) {
    Devsim device(env, {"--model", "202", "--rpu", "127.0.0.1:0", "--reboot-seconds", "1"});
    BundleWriter w(BundleWriter::Form::Multibundle);
    auto fpga = bundleImage("top.rbf", "fpga", 1, pattern(2000, 5));
    fpga.format = "rbf";
    w.addImage(202, 0, fpga);
    const QString hostPort = device.address.mid(QString("tlmx://").size());
    const Result r = cli({"fleet", writeBundle(w), hostPort, "--remote", "--commit", "--log-dir",
                          path("logs"), "--test-reconnect-timing", kRemoteTiming});
    EXPECT_EQ(r.code, 0) << r.out.join('\n').toStdString();
    EXPECT_TRUE(r.out.contains(hostPort + ": New firmware committed"));
    // The whole line is matched, so a count of failed devices after "done" would make this fail.
    EXPECT_TRUE(r.out.contains("Summary: 1 of 1 devices done"));
}

// No device is running here. Each mistake must end with exit code 2, its reason on standard error
// and nothing on standard output.
TEST_F(CliTest, FleetUsageErrors) {
    // The firmware file is a real one, so that the cases using it fail for the mistake they are
    // about; the last case alone names a firmware file that does not exist.
    const QString fw = writeBundle(model202Bundle());
    struct Case {
        QStringList args;
        QString error;
    };
    for (const Case& c :
         {Case{{"fleet"}, "fleet needs a firmware file"},
          Case{{"fleet", fw}, "fleet needs at least one address"},
          Case{{"fleet", fw, "tcp", "tcp"}, "address tcp is given twice"},
          Case{{"fleet", fw, "h", "--remote"}, "fleet --remote needs exactly one of --commit and --rollback"},
          Case{{"fleet", fw, "h", "--remote", "--commit", "--verify"}, "--verify goes with upload and fleet"},
          Case{{"fleet", fw, "h", "--jobs", "0"}, "--jobs takes a number from 1 to 256"},
          Case{{"fleet", fw, "h", "--addresses", path("none.txt")}, "cannot read the address file"},
          Case{{"upload", "h", fw, "--jobs", "2"}, "goes with fleet only"},
          Case{{"upload", "h", fw, "--dry-run", "--verify"},
               "--dry-run goes with upload, restore and restore-settings only"},
          Case{{"fleet", path("none.fw"), "h"}, "Unable to open firmware file"}}) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = cli(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
    }
}

TEST_F(CliTest, FleetCtrlCStopsEveryChild) {
    // Devices paced like a slow UART keep their uploads busy long enough to interrupt them.
    Devsim a(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--pace", "20000"});
    Devsim b(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--pace", "20000"});
    BundleWriter big;
    // The image is 600 * 1024 = 614400 bytes, far more than in the other tests, so that together
    // with the pacing the upload is still going on when the signal is sent.
    big.addImage(202, 0, bundleImage("big.rbf", "fpga", 0, pattern(600 * 1024, 9)));
    QProcess fleet;
    fleet.setProcessEnvironment(env);
    fleet.setWorkingDirectory(home.path());
    fleet.start(TOLVEK_CLI_EXE, {"fleet", writeBundle(big), a.address, b.address, "--log-dir", path("logs")});
    QString out;
    // Output arrives in pieces, so it is gathered until both devices have begun uploading. The
    // wait returns false after 60 s without output or when the fleet exits, which also ends the
    // loop, so the text is checked again afterwards.
    while (!(out.contains(a.address + ": Uploading files: 1") &&
             out.contains(b.address + ": Uploading files: 1")) &&
           fleet.waitForReadyRead(60000))
        out += QString::fromUtf8(fleet.readAllStandardOutput());
    ASSERT_TRUE(out.contains(b.address + ": Uploading files: 1")) << out.toStdString();

    ::kill(static_cast<pid_t>(fleet.processId()), SIGINT);
    // The signal went to the fleet's process id alone, not to a process group as Ctrl-C in a
    // terminal would send it. The children's logs below can therefore show an interruption only if
    // the fleet passed it on.
    ASSERT_TRUE(fleet.waitForFinished(30000));
    EXPECT_EQ(fleet.exitStatus(), QProcess::NormalExit);
    // 130 is 128 + 2, the usual exit code for SIGINT. Together with NormalExit it shows that the
    // fleet handled the signal and exited by itself instead of being killed by it.
    EXPECT_EQ(fleet.exitCode(), 130);
    // The summary is printed after the loop above has stopped reading, so the remaining output is
    // collected once the process has finished.
    out += QString::fromUtf8(fleet.readAllStandardOutput());
    EXPECT_TRUE(out.contains("Summary: 0 of 2 devices done, 2 stopped")) << out.toStdString();
    for (const Devsim* device : {&a, &b}) {
        const QString log = fileText(path("logs/" + logName(device->address)));
        EXPECT_TRUE(log.contains(" -> Interrupted by the operator\n"));
        EXPECT_TRUE(log.trimmed().endsWith("-> Exiting: 130"));
    }
}

// The fleet follows each device by the phases its process reports: a device's end, and the summary's
// entry of each that did not end done, say the last phase it reached.
TEST_F(CliTest, FleetTellsThePhaseEachDeviceReached) {
    Devsim good(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    Devsim refusing(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--fault", "refuse@store"});
    Devsim otherModel(env, {"--model", "203", "--tcp", "127.0.0.1:0"}); // the file is not for it
    const Result r = cli({"fleet", writeBundle(model202Bundle()), good.address, refusing.address,
                          otherModel.address, "--json", "--log-dir", path("logs")});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    const QList<QJsonObject> events = parseJsonLines(r.out);
    // Keyed by address, since events of devices running side by side may come in any order.
    std::map<QString, QJsonObject> ends;
    for (const QJsonObject& e : events)
        if (e["event"] == "end")
            ends[e["address"].toString()] = e;
    const struct {
        const Devsim* device;
        const char* outcome;
        const char* phase;
    } expected[] = {
        {&good, "done", "settings"}, {&refusing, "failed", "writing"}, {&otherModel, "failed", "preparing"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.device->address.toStdString());
        // This comes before the lookups because operator[] would insert an empty event for a
        // missing address.
        ASSERT_TRUE(ends.count(e.device->address));
        EXPECT_EQ(ends[e.device->address]["outcome"].toString(), e.outcome);
        EXPECT_EQ(ends[e.device->address]["phase"].toString(), e.phase);
    }
    const QJsonObject summary = events.back();
    ASSERT_EQ(summary["event"].toString(), "summary");
    std::map<QString, QString> failedPhases;
    for (const QJsonValue& entry : summary["failed"].toArray())
        failedPhases[entry.toObject()["address"].toString()] = entry.toObject()["phase"].toString();
    // Comparing the whole map also proves that the good device is not listed among the failed
    // ones.
    EXPECT_EQ(failedPhases,
              (std::map<QString, QString>{{refusing.address, "writing"}, {otherModel.address, "preparing"}}));
}

TEST_F(CliTest, FleetBacksEachUnitUpBeforeWritingAndNamesTheFile) {
    // Fixed MAC addresses make the backup names predictable: without its colons, 00:66:00:00:00:0a
    // appears as mac00660000000a. They differ in the last digit only, so sorting by name puts the
    // backup of a before that of b.
    Devsim a(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--mac", "00:66:00:00:00:0a"});
    Devsim b(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--mac", "00:66:00:00:00:0b"});
    const Result r = cli({"fleet", writeBundle(model202Bundle()), a.address, b.address, "--backup", "backups",
                          "--log-dir", path("logs")});
    EXPECT_EQ(r.code, 0) << r.err.toStdString() << r.out.join('\n').toStdString();
    const QStringList made = QDir(path("backups")).entryList({"*.fw"}, QDir::Files, QDir::Name);
    ASSERT_EQ(made.size(), 2);
    EXPECT_TRUE(made[0].startsWith("202-mac00660000000a-")) << made[0].toStdString();
    EXPECT_TRUE(made[1].startsWith("202-mac00660000000b-")) << made[1].toStdString();
    // Each file must be named in exactly one output line, and with its full path, although
    // --backup was given the relative folder "backups".
    for (const QString& name : made)
        EXPECT_EQ(r.out.filter("written to " + QDir(path("backups")).filePath(name)).size(), 1)
            << name.toStdString() << "\n"
            << r.out.join('\n').toStdString();
}
