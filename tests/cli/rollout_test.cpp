// Rollouts through the real tolvek-upgrade-cli against tolvek-devsim processes: an upgrade that
// leaves a unit alone when it already holds the firmware (--skip-current), a fleet that resumes from
// its journal after it was killed mid-write, canary units, a failure limit, the report and the
// devices' log level.
#include "tests/cli/clifixture.h"

#include "rollout/unitprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include <csignal>
#include <map>
#include <memory>
#include <vector>

#include <dirent.h>

using namespace clitest;

namespace {

QString fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The events of one address, and the end of each address, from fleet --json output.
std::map<QString, QJsonObject> endsByAddress(const QList<QJsonObject>& events) {
    std::map<QString, QJsonObject> ends;
    for (const QJsonObject& e : events) {
        if (e["event"] == "end")
            ends[e["address"].toString()] = e;
    }
    return ends;
}

// The log file the fleet gives an address in `folder`.
QString logOf(const QString& folder, const QString& address) {
    return folder + "/" + QString(address).replace(QRegularExpression("[^A-Za-z0-9._-]"), "_") + ".log";
}

QStringList strings(const QJsonValue& array) {
    QStringList out;
    for (const QJsonValue& v : array.toArray())
        out << v.toString();
    return out;
}

// The processes whose parent is `parent` (from /proc).
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return children;
    while (const dirent* entry = ::readdir(proc)) {
        bool ok = false;
        const pid_t pid = QString(entry->d_name).toInt(&ok);
        if (!ok)
            continue;
        // "pid (comm) state ppid ...": the command name may hold spaces, so read after its ')'.
        const QString stat = fileText(QString("/proc/%1/stat").arg(pid));
        const QStringList fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == parent)
            children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

// A model 202 bundle like the fixture's, with the images given.
BundleWriter bundleOf(const std::vector<uint8_t>& fpgaBytes, const std::vector<uint8_t>& mcuBytes,
                      const std::string& mcuName = "app.bin", const std::string& fpgaSetting = "top.rbf") {
    BundleWriter w;
    auto fpga = bundleImage("top.rbf", "fpga", 0, fpgaBytes);
    fpga.format = "rbf";
    fpga.invariantKey = "fpga_filename";
    fpga.invariantValue = fpgaSetting;
    w.addImage(202, 0, fpga);
    w.addImage(202, 0, bundleImage(mcuName, "mcu", 1, mcuBytes));
    return w;
}

} // namespace

// A unit that already holds the firmware is compared, not written: the plan, the run and the
// simulator's list of requests agree.
TEST_F(CliTest, SkipCurrentLeavesAUnitThatHoldsTheFirmwareAlone) {
    const QString fw = writeBundle(model202Bundle());
    const QString state = path("unit.state");
    {
        Devsim unit(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--state", state});
        // A unit that does not hold it yet is upgraded, --skip-current or not.
        const Result first = cli({"upload", unit.address, fw, "--skip-current", "--json"});
        ASSERT_EQ(first.code, 0) << first.err.toStdString();
        const QJsonObject end = jsonLines(first.out).back();
        EXPECT_EQ(end["outcome"].toString(), "done");
        EXPECT_EQ(end["changed"], QJsonValue(true));
    }
    Devsim unit(env,
                {"--model", "202", "--tcp", "127.0.0.1:0", "--state", state, "--dump", "--dump-requests"});

    const Result plan = cli({"upload", unit.address, fw, "--dry-run", "--skip-current", "--json"});
    EXPECT_EQ(plan.code, 0) << plan.err.toStdString();
    ASSERT_EQ(plan.out.size(), 1);
    const QJsonObject doc = jsonLines(plan.out).front();
    EXPECT_EQ(doc["current"], QJsonValue(true));
    // A plan says what it would write; "changed" is only ever said of what was written.
    EXPECT_EQ(doc["would_change"], QJsonValue(false));
    EXPECT_FALSE(doc.contains("changed"));

    const Result again = cli({"upload", unit.address, fw, "--skip-current", "--json"});
    EXPECT_EQ(again.code, 0) << again.err.toStdString();
    const QList<QJsonObject> events = jsonLines(again.out);
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.back()["event"].toString(), "end");
    EXPECT_EQ(events.back()["outcome"].toString(), "current");
    EXPECT_EQ(events.back()["exit"].toInt(), 0);
    EXPECT_EQ(events.back()["changed"], QJsonValue(false));
    bool said = false, completed = false;
    QJsonObject unitEvent;
    for (const QJsonObject& e : events) {
        said = said || e["text"] == "The unit already holds this firmware; nothing was written";
        completed = completed || e["text"] == "Uploading completed";
        if (e["event"] == "unit")
            unitEvent = e;
    }
    EXPECT_TRUE(said);
    EXPECT_FALSE(completed) << "only an upgrade that wrote is completed";
    EXPECT_EQ(unitEvent["before"].toObject()["system_type"].toString(), "202/0");
    EXPECT_FALSE(unitEvent["before"].toObject()["mac"].toString().isEmpty());
    EXPECT_EQ(unitEvent.value("after"), unitEvent.value("before"));

    const Result text = cli({"upload", unit.address, fw, "--skip-current"});
    EXPECT_EQ(text.code, 0);
    EXPECT_TRUE(text.out.contains("The unit already holds this firmware; nothing was written"))
        << text.out.join('\n').toStdString();

    const QString dump = unit.stopAndRead();
    EXPECT_TRUE(dump.contains("\n  3f 04")) << "the device was identified";
    EXPECT_EQ(storageRequests(dump), QStringList()) << dump.toStdString();
}

// Whatever differs, an image's bytes, its size or stored name, or a value the bundle sets, the unit
// is upgraded; and once it holds the new firmware, it counts as current.
TEST_F(CliTest, SkipCurrentWritesAUnitThatDiffersInAnyPart) {
    const std::vector<uint8_t> fpga = pattern(3000, 1), mcu = pattern(5000, 2);
    std::vector<uint8_t> flipped = fpga;
    flipped[2999] ^= 0x01; // the last byte: a comparison of whole blocks only would miss nothing here
    std::vector<uint8_t> longer = mcu;
    longer.push_back(0x00);
    const struct {
        const char* what;
        BundleWriter bundle;
    } cases[] = {
        {"one byte of an image", bundleOf(flipped, mcu)},
        {"an image's size", bundleOf(fpga, longer)},
        {"an image's stored name", bundleOf(fpga, mcu, "app2.bin")},
        {"a value the bundle sets", bundleOf(fpga, mcu, "app.bin", "other.rbf")},
    };
    const QString base = writeBundle(bundleOf(fpga, mcu), "base.fw");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString fw = writeBundle(c.bundle, "variant.fw");
        Devsim unit(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
        ASSERT_EQ(cli({"upload", unit.address, base, "--log-level", "info"}).code, 0);
        for (const char* expected : {"done", "current"}) {
            const Result r =
                cli({"upload", unit.address, fw, "--skip-current", "--json", "--log-level", "info"});
            EXPECT_EQ(r.code, 0) << r.err.toStdString();
            const QJsonObject end = jsonLines(r.out).back();
            EXPECT_EQ(end["outcome"].toString(), expected);
            EXPECT_EQ(end["changed"], QJsonValue(QString(expected) == "done"));
        }
    }
}

// A fleet killed while a unit is mid-write (the power lost, its children with it) resumes from its
// journal: the units that ended done are identified and skipped, the one cut off is upgraded again, a
// line the crash cut short makes the file no whole journal (refused, unchanged, until that line is
// removed), and a journal of another firmware file skips nothing.
TEST_F(CliTest, FleetResumesFromItsJournalAfterBeingKilledMidWrite) {
    Devsim first(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    Devsim second(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    // The third store is never answered: the unit stays half-written until the fleet is killed (sent
    // once: a store sent again would be answered).
    Devsim stalled(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--fault", "delay@store:3=never"});
    const QString fw = writeBundle(model202Bundle());
    const QString journal = path("rollout.journal");
    const QStringList units{first.address, second.address, stalled.address};
    const QStringList options{"--journal", journal, "--log-dir", path("logs"), "--json", "--retries", "0"};
    const QStringList args = QStringList{"fleet", fw, "--jobs", "3"} + units + options;

    QProcess fleet;
    fleet.setProcessEnvironment(env);
    fleet.setWorkingDirectory(home.path());
    fleet.start(TOLVEK_CLI_EXE, args);
    // Read event by event: the two good units end, the stalled one is writing.
    QByteArray pending;
    QSet<QString> ended, writing;
    const auto seen = [&] {
        return ended.contains(first.address) && ended.contains(second.address) &&
               writing.contains(stalled.address);
    };
    while (!seen() && fleet.waitForReadyRead(60000)) {
        pending += fleet.readAllStandardOutput();
        int newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            recordJsonLine(pending.left(newline));
            const QJsonObject e = QJsonDocument::fromJson(pending.left(newline)).object();
            pending.remove(0, newline + 1);
            if (e["event"] == "end")
                ended.insert(e["address"].toString());
            if (e["event"] == "phase" && e["phase"] == "writing")
                writing.insert(e["address"].toString());
        }
    }
    ASSERT_TRUE(seen());
    // "writing" comes before the stores, so before the one never answered; killed earlier, the unit
    // would meet that store again in the resumed run. It has reached it once it falls silent (the other
    // two have ended: nothing else speaks).
    while (fleet.waitForReadyRead(3000))
        fleet.readAllStandardOutput();

    // Power lost: the fleet and its device processes end at once, without a word. (A fleet that has
    // ended has no pid, and signals to pid 0 would reach this test's own process group.)
    ASSERT_EQ(fleet.state(), QProcess::Running);
    ASSERT_GT(fleet.processId(), 0);
    const std::vector<pid_t> children = childrenOf(static_cast<pid_t>(fleet.processId()));
    ::kill(static_cast<pid_t>(fleet.processId()), SIGKILL);
    for (pid_t child : children)
        ::kill(child, SIGKILL);
    ASSERT_TRUE(fleet.waitForFinished(30000));
    EXPECT_FALSE(children.empty()) << "the stalled unit's process was running";

    QStringList lines = fileText(journal).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << fileText(journal).toStdString();
    EXPECT_EQ(jsonLines({lines.takeFirst()}).front()["journal"].toString(), "tolvek-upgrade fleet journal");
    for (const QJsonObject& entry : jsonLines(lines)) {
        EXPECT_EQ(entry["outcome"].toString(), "done");
        EXPECT_EQ(entry["bundle_sha256"].toString().size(), 64);
        EXPECT_NE(entry["address"].toString(), stalled.address);
    }
    // A line the crash cut short, for the unit that was mid-write.
    {
        QFile cut(journal);
        ASSERT_TRUE(cut.open(QIODevice::Append));
        cut.write(QString("{\"event\":\"end\",\"outcome\":\"done\",\"address\":\"%1\"")
                      .arg(stalled.address)
                      .toUtf8());
    }

    const QString whole = fileText(journal);
    const Result torn = cli(args);
    EXPECT_EQ(torn.code, 2);
    EXPECT_TRUE(torn.err.contains(journal + " is not a fleet journal: its last line (line 4) is cut short"))
        << torn.err.toStdString();
    EXPECT_EQ(fileText(journal), whole);
    EXPECT_TRUE(torn.out.isEmpty()) << "nothing ran";
    // The operator removes the line the crash cut short.
    {
        QFile cut(journal);
        ASSERT_TRUE(cut.open(QIODevice::ReadWrite));
        const QByteArray text = cut.readAll();
        ASSERT_TRUE(cut.resize(text.lastIndexOf('\n') + 1));
    }

    const Result resumed = cli(args);
    EXPECT_EQ(resumed.code, 0) << resumed.err.toStdString();
    const QList<QJsonObject> events = jsonLines(resumed.out);
    std::map<QString, QJsonObject> ends = endsByAddress(events);
    EXPECT_EQ(ends[first.address]["outcome"].toString(), "skipped");
    EXPECT_EQ(ends[second.address]["outcome"].toString(), "skipped");
    EXPECT_EQ(ends[stalled.address]["outcome"].toString(), "done");
    EXPECT_EQ(ends[stalled.address].value("changed"), QJsonValue(true));
    QStringList written;
    for (const QJsonObject& e : events)
        if (e["event"] == "phase" && e["phase"] == "writing")
            written << e["address"].toString();
    written.removeDuplicates();
    EXPECT_EQ(written, QStringList{stalled.address}) << "only the unit cut off was written to";
    const QJsonObject summary = events.back();
    EXPECT_EQ(strings(summary["skipped"]), (QStringList{first.address, second.address}));
    EXPECT_EQ(strings(summary["done"]), QStringList{stalled.address});
    const Result info = cli({"info", stalled.address});
    EXPECT_TRUE(info.out.contains("  top.rbf  type=1 size=3000 capacity=3072"))
        << info.out.join('\n').toStdString();

    // The resumed run's end follows the two of the first run.
    lines = fileText(journal).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(jsonLines({lines[3]}).front()["address"].toString(), stalled.address);

    // Another firmware file: the journal skips nothing.
    BundleWriter other = model202Bundle();
    other.setComment("release 8");
    const Result next = cli(QStringList{"fleet", writeBundle(other, "other.fw")} + units + options);
    EXPECT_EQ(next.code, 0);
    const QJsonObject nextSummary = jsonLines(next.out).back();
    EXPECT_EQ(strings(nextSummary["done"]).size(), 3) << next.out.join('\n').toStdString();
    EXPECT_TRUE(strings(nextSummary["skipped"]).isEmpty());
}

// Canary units go first, alone; the rest start only when every one of them ended done, and a failed
// canary halts the rollout with the units it did not start named.
TEST_F(CliTest, FleetCanaryGoesFirstAndHaltsTheRolloutWhenItFails) {
    for (const bool canaryFails : {false, true}) {
        SCOPED_TRACE(canaryFails ? "a canary fails" : "the canaries pass");
        std::vector<std::unique_ptr<Devsim>> units;
        QStringList args{"fleet", writeBundle(model202Bundle())};
        for (int i = 0; i < 4; ++i) {
            QStringList sim{"--model", "202", "--tcp", "127.0.0.1:0"};
            if (canaryFails && i == 1)
                sim += QStringList{"--fault", "refuse@store"};
            units.push_back(std::make_unique<Devsim>(env, sim));
            args << units.back()->address;
        }
        args += QStringList{"--canary", "2", "--jobs", "4", "--json", "--log-dir", path("logs")};
        const Result r = cli(args);
        EXPECT_EQ(r.code, canaryFails ? 1 : 0) << r.err.toStdString();
        const QList<QJsonObject> events = jsonLines(r.out);
        int lastCanaryEnd = -1, firstOtherEvent = -1;
        for (int i = 0; i < events.size(); ++i) {
            const QString address = events[i]["address"].toString();
            const bool canary = address == units[0]->address || address == units[1]->address;
            if (canary && events[i]["event"] == "end")
                lastCanaryEnd = i;
            if (!canary && !address.isEmpty() && firstOtherEvent < 0)
                firstOtherEvent = i;
        }
        const QJsonObject summary = events.back();
        ASSERT_EQ(summary["event"].toString(), "summary");
        if (canaryFails) {
            EXPECT_EQ(firstOtherEvent, -1) << "no other unit started";
            EXPECT_EQ(strings(summary["not_started"]), (QStringList{units[2]->address, units[3]->address}));
            EXPECT_TRUE(
                summary["halted"].toString().contains("canary unit " + units[1]->address + " ended failed"))
                << summary["halted"].toString().toStdString();
            EXPECT_EQ(strings(summary["done"]), QStringList{units[0]->address});
        } else {
            ASSERT_GE(lastCanaryEnd, 0);
            EXPECT_LT(lastCanaryEnd, firstOtherEvent);
            EXPECT_EQ(strings(summary["done"]).size(), 4);
        }
    }
}

// Once K units (or P % of them) failed no new unit starts; the running ones finish; the summary
// names the units not started and the run ends with exit status 1.
TEST_F(CliTest, FleetStopsStartingUnitsAfterTooManyFailures) {
    for (const char* limit : {"2", "40%"}) {
        SCOPED_TRACE(limit);
        std::vector<std::unique_ptr<Devsim>> units;
        QStringList args{"fleet", writeBundle(model202Bundle())};
        for (int i = 0; i < 5; ++i) {
            QStringList sim{"--model", "202", "--tcp", "127.0.0.1:0"};
            if (i == 0 || i == 2)
                sim += QStringList{"--fault", "refuse@store"};
            units.push_back(std::make_unique<Devsim>(env, sim));
            args << units.back()->address;
        }
        args += QStringList{"--max-failures", limit, "--jobs", "1", "--log-dir", path("logs")};
        const Result r = cli(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.out.contains("Rollout halted: 2 units failed (--max-failures " + QString(limit) + ")"))
            << r.out.join('\n').toStdString();
        EXPECT_TRUE(r.out.contains("Summary: 1 of 5 devices done, 2 failed, 2 not started"))
            << r.out.join('\n').toStdString();
        EXPECT_TRUE(r.out.contains("  halted: 2 units failed (--max-failures " + QString(limit) +
                                   "); not started: " + units[3]->address + " " + units[4]->address))
            << r.out.join('\n').toStdString();
    }
}

// The report: a CSV row per unit, the same in the JSON summary; and the devices log at the info
// level unless the fleet is told otherwise.
TEST_F(CliTest, FleetReportsEachUnitAndItsDevicesLogAtInfo) {
    Devsim good(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--no-mac"});
    Devsim refusing(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--fault", "refuse@store:10"});
    const QString report = path("report.csv");
    const Result r = cli({"fleet", writeBundle(model202Bundle()), good.address, refusing.address, "--report",
                          report, "--json", "--log-dir", path("logs")});
    EXPECT_EQ(r.code, 1);
    const QStringList rows = fileText(report).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 3) << fileText(report).toStdString();
    EXPECT_EQ(rows[0],
              "address,outcome,reason,images_written,duration_s,system_type_before,device_id_before,"
              "mac_before,system_type_after,device_id_after,mac_after,signer,signer_fingerprint,versions");
    const QStringList goodRow = rows[1].split(',');
    // The last field is empty: the images have no versions.
    ASSERT_EQ(goodRow.size(), 14) << rows[1].toStdString();
    EXPECT_EQ(goodRow[13], "");
    EXPECT_EQ(goodRow.mid(0, 4), (QStringList{good.address, "done", "", "2"}));
    // In tenths of a second: a fast unit may well take "0.0".
    bool isNumber = false;
    EXPECT_GE(goodRow[4].toDouble(&isNumber), 0.0);
    EXPECT_TRUE(isNumber) << goodRow[4].toStdString();
    // No MAC before: the upgrade made one up.
    EXPECT_EQ(goodRow.mid(5, 5), (QStringList{"202/0", "", "", "202/0", ""}));
    EXPECT_TRUE(QRegularExpression("^00:66(:[0-9a-f]{2}){4}$").match(goodRow[10]).hasMatch())
        << rows[1].toStdString();
    // The tenth store is within the mcu image: the first image was written whole, the second was not.
    EXPECT_TRUE(rows[2].startsWith(refusing.address + ",failed,the upgrade failed: Unable to upload image: "))
        << rows[2].toStdString();
    EXPECT_TRUE(rows[2].contains(",1,")) << rows[2].toStdString();
    // No signer: the file is not signed; no versions: the images have none.
    EXPECT_TRUE(rows[2].endsWith(",202/0,,00:66:00:ca:00:01,,,,,,")) << rows[2].toStdString();

    const QJsonObject summary = jsonLines(r.out).back();
    const QJsonArray units = summary["units"].toArray();
    ASSERT_EQ(units.size(), 2);
    const QJsonObject unit = units[0].toObject();
    EXPECT_EQ(unit["outcome"].toString(), "done");
    EXPECT_EQ(unit["images_written"].toInt(), 2);
    EXPECT_EQ(unit["changed"], QJsonValue(true));
    EXPECT_EQ(unit["after"].toObject()["mac"].toString(), goodRow[10]);
    EXPECT_FALSE(unit["before"].toObject().contains("mac"));
    EXPECT_EQ(units[1].toObject()["images_written"].toInt(), 1);

    // The devices' logs hold the milestones, not every request.
    const QString log = fileText(logOf(path("logs"), good.address));
    EXPECT_TRUE(log.contains(" -> Successfully done\n"));
    EXPECT_FALSE(log.contains(" -> Task started\n")) << "a debug line in a device's log";
    const Result debug = cli({"fleet", writeBundle(model202Bundle()), good.address, "--log-level", "debug",
                              "--log-dir", path("debug-logs")});
    EXPECT_EQ(debug.code, 0);
    EXPECT_TRUE(fileText(logOf(path("debug-logs"), good.address)).contains(" -> Task started\n"));
}

TEST_F(CliTest, RolloutUsageErrors) {
    const QString fw = writeBundle(model202Bundle());
    struct Case {
        QStringList args;
        QString error;
    };
    for (const Case& c : {
             Case{{"fleet", fw, "h", "--remote", "--commit", "--skip-current"},
                  "--skip-current goes with upload and fleet"},
             Case{{"remote", "h", fw, "--commit", "--skip-current"},
                  "--skip-current goes with upload and fleet"},
             Case{{"fleet", fw, "h", "--max-failures", "0"}, "--max-failures takes a count"},
             Case{{"fleet", fw, "h", "--max-failures", "101%"}, "--max-failures takes a count"},
             Case{{"fleet", fw, "h", "--max-failures", "two"}, "--max-failures takes a count"},
             Case{{"fleet", fw, "h", "--canary", "0"}, "--canary takes a number"},
             Case{{"fleet", fw, "h", "--journal", ""}, "--journal needs a file name"},
             Case{{"upload", "h", fw, "--journal", path("j")}, "goes with fleet only"},
             Case{{"upload", "h", fw, "--report", path("r.csv")}, "goes with fleet only"},
             Case{{"fleet", fw, "h", "--journal", path("no/such/folder/j")}, "cannot open the journal"},
             Case{{"fleet", fw, "h", "--report", path("no/such/folder/r.csv")}, "cannot write the report"},
         }) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = cli(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
    }
}

// Ctrl-C at the terminal reaches the fleet's whole process group. A unit that had begun writing is
// recorded as written to (in its end event, the journal, the report and the summary), and its last
// line says what it holds; a unit not yet started is left as it was. Each unit's process hears the
// interrupt once, so it ends through its own stop with its own closing event.
TEST_F(CliTest, FleetInterruptedAtTheTerminalTellsWhatEachUnitHolds) {
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "--json" : "lines");
        Devsim good(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
        // The third store is never answered: the unit stays partly written until the interrupt (sent
        // once: a store sent again would be answered).
        Devsim stalled(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--fault", "delay@store:3=never"});
        Devsim later(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
        const QString journal = path(json ? "json.journal" : "lines.journal");
        const QString report = path(json ? "json.csv" : "lines.csv");
        QStringList args{"fleet",       writeBundle(model202Bundle()),
                         good.address,  stalled.address,
                         later.address, "--jobs",
                         "1",           "--journal",
                         journal,       "--report",
                         report,        "--log-dir",
                         path("logs"),  "--retries",
                         "0"};
        args << (json ? QStringList{"--json"} : QStringList{"--log-level", "debug"});

        // A process group of its own, as a shell gives its foreground job: the fleet leads it.
        UnitProcess fleet;
        fleet.setProcessEnvironment(env);
        fleet.setWorkingDirectory(home.path());
        fleet.start(TOLVEK_CLI_EXE, args);
        QByteArray all;
        // The stalled unit has begun writing: with --json, it reported bytes of its first image; in
        // lines, which show no bytes, its log (at the debug level) says it began the first image.
        const QString stalledLog = logOf(path("logs"), stalled.address);
        const auto writing = [&] {
            if (!json)
                return fileText(stalledLog).contains("Phase: writing 1/2");
            for (const QByteArray& line : all.split('\n')) {
                const QJsonObject e = QJsonDocument::fromJson(line).object();
                if (e["address"] == stalled.address && e["event"] == "bytes" && e["done"].toInt() > 0)
                    return true;
            }
            return false;
        };
        QElapsedTimer waited;
        waited.start();
        while (!writing() && fleet.state() != QProcess::NotRunning && waited.elapsed() < 60000) {
            fleet.waitForReadyRead(100);
            all += fleet.readAllStandardOutput();
        }
        ASSERT_TRUE(writing()) << all.toStdString();

        ASSERT_GT(fleet.processId(), 0);
        ASSERT_EQ(::kill(-static_cast<pid_t>(fleet.processId()), SIGINT), 0);
        ASSERT_TRUE(fleet.waitForFinished(60000));
        all += fleet.readAllStandardOutput();
        EXPECT_EQ(fleet.exitCode(), 130) << all.toStdString();
        const QStringList out = QString::fromUtf8(all).split('\n', Qt::SkipEmptyParts);
        const QString holds =
            "stopped while writing image 1 of 2: the unit is partly written; run the upload again";

        if (json) {
            const QList<QJsonObject> events = jsonLines(out);
            std::map<QString, QJsonObject> ends = endsByAddress(events);
            EXPECT_EQ(ends[good.address]["outcome"].toString(), "done");
            const QJsonObject stop = ends[stalled.address];
            EXPECT_EQ(stop["outcome"].toString(), "stopped");
            EXPECT_EQ(stop["changed"], QJsonValue(true));
            EXPECT_EQ(stop["reason"].toString(), holds);
            EXPECT_EQ(stop["exit"].toInt(), 130);
            // Its own closing event came: its process was told once, not killed.
            EXPECT_EQ(stop["device_outcome"].toString(), "stopped");
            EXPECT_FALSE(ends.count(later.address)) << "the unit never started";
            const QJsonObject summary = events.back();
            ASSERT_EQ(summary["event"].toString(), "summary");
            std::map<QString, QJsonObject> units;
            for (const QJsonValue& u : summary["units"].toArray())
                units[u.toObject()["address"].toString()] = u.toObject();
            EXPECT_EQ(units[stalled.address]["changed"], QJsonValue(true));
            EXPECT_EQ(units[stalled.address]["reason"].toString(), holds);
            EXPECT_EQ(units[later.address]["outcome"].toString(), "stopped");
            EXPECT_EQ(units[later.address]["changed"], QJsonValue(false));
            EXPECT_EQ(units[later.address]["reason"].toString(), "not started");
        } else {
            EXPECT_TRUE(out.contains(stalled.address + ": " + holds)) << out.join('\n').toStdString();
            EXPECT_TRUE(out.contains("  stopped " + stalled.address + " " + holds.mid(8)))
                << out.join('\n').toStdString();
            EXPECT_TRUE(out.contains("  stopped " + later.address + ": not started"))
                << out.join('\n').toStdString();
        }

        // The journal: the stalled unit's end, written to; nothing for the unit that never started.
        std::map<QString, QJsonObject> journaled;
        for (const QJsonObject& entry : jsonLines(fileText(journal).split('\n', Qt::SkipEmptyParts)))
            journaled[entry["address"].toString()] = entry;
        ASSERT_TRUE(journaled.count(stalled.address)) << fileText(journal).toStdString();
        EXPECT_EQ(journaled[stalled.address]["outcome"].toString(), "stopped");
        EXPECT_EQ(journaled[stalled.address]["changed"], QJsonValue(true));
        EXPECT_FALSE(journaled.count(later.address));
        const QStringList rows = fileText(report).split('\n', Qt::SkipEmptyParts);
        EXPECT_GE(rows.indexOf(QRegularExpression("^" + QRegularExpression::escape(stalled.address) +
                                                  ",stopped," + QRegularExpression::escape(holds) + ",0,.*")),
                  0)
            << fileText(report).toStdString();

        const QString log = fileText(logOf(path("logs"), stalled.address));
        EXPECT_EQ(log.count(" -> Interrupted by the operator\n"), 1) << log.toStdString();
        EXPECT_TRUE(log.trimmed().endsWith("-> Exiting: 130"));
    }
}
