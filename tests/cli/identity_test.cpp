// Who a unit is, through the real programs: info names it, the fleet's journal skips only the unit it
// recorded (a unit swapped in on a recorded address is upgraded), a file that is no journal is
// refused before anything runs, and a run's log survives the commands that follow it.
#include "tests/cli/clifixture.h"

#include <QDir>
#include <QJsonArray>

#include <map>
#include <memory>
#include <vector>

using namespace clitest;

namespace {

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QStringList strings(const QJsonValue& array) {
    QStringList out;
    for (const QJsonValue& v : array.toArray())
        out << v.toString();
    return out;
}

std::map<QString, QJsonObject> endsByAddress(const QList<QJsonObject>& events) {
    std::map<QString, QJsonObject> ends;
    for (const QJsonObject& e : events) {
        if (e["event"] == "end")
            ends[e["address"].toString()] = e;
    }
    return ends;
}

QString mac(int n) {
    return QString("02:00:00:00:00:%1").arg(n, 2, 16, QChar('0'));
}

} // namespace

// info names the unit as its settings do, in its text and in "unit" of its document, beside what each
// medium holds (the same files as its file systems list).
TEST_F(CliTest, InfoNamesTheUnitAndWhatEachMediumHolds) {
    Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--mac", "02:00:00:00:12:67"});
    const Result text = cli({"info", device.address});
    ASSERT_EQ(text.code, 0) << text.err.toStdString();
    EXPECT_TRUE(text.out.contains("unit: system type 202/0, MAC 02:00:00:00:12:67"))
        << text.out.join('\n').toStdString();

    const Result json = cli({"info", device.address, "--json"});
    ASSERT_EQ(json.code, 0) << json.err.toStdString();
    const QJsonObject doc = jsonLines(json.out).front();
    const QJsonObject unit = doc["unit"].toObject();
    EXPECT_EQ(unit["system_type"].toString(), "202/0");
    EXPECT_EQ(unit["mac"].toString(), "02:00:00:00:12:67");
    EXPECT_FALSE(unit.contains("device_id")) << "this model keeps none";
    const QJsonArray media = unit["media"].toArray();
    const QJsonArray fileSystems = doc["file_systems"].toArray();
    ASSERT_EQ(media.size(), fileSystems.size());
    for (int i = 0; i < media.size(); ++i) {
        const QJsonObject held = media[i].toObject(), fs = fileSystems[i].toObject();
        EXPECT_EQ(held["medium"], fs["index"]);
        EXPECT_EQ(held["kind"], fs["kind"]);
        const QJsonArray files = held["files"].toArray(), listed = fs["files"].toArray();
        ASSERT_EQ(files.size(), listed.size());
        for (int f = 0; f < files.size(); ++f) {
            for (const char* key : {"name", "type", "size"})
                EXPECT_EQ(files[f].toObject()[key], listed[f].toObject()[key]) << key;
        }
    }
    EXPECT_EQ(media[0].toObject()["files"].toArray()[0].toObject()["name"].toString(), "invariants");

    // A unit whose settings name nobody is said to be its system type only.
    Devsim anonymous(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--no-invariants"});
    const Result none = cli({"info", anonymous.address, "--json"});
    ASSERT_EQ(none.code, 0) << none.err.toStdString();
    QJsonObject nobody = jsonLines(none.out).front()["unit"].toObject();
    nobody.remove("media");
    EXPECT_EQ(nobody, (QJsonObject{{"system_type", "202/0"}}));

    // A settings file that cannot be read leaves the rest of info standing, and says why the unit is
    // known by its system type only. (The 12th block read is the settings file's, after the tables.)
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        Devsim unreadable(env,
                          {"--model", "202", "--tcp", "127.0.0.1:0", "--fault", "refuse@buffer-read:12"});
        QStringList args{"info", unreadable.address, "--retries", "0"};
        if (json)
            args << "--json";
        const Result r = cli(args);
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        if (!json) {
            EXPECT_TRUE(r.out.contains("unit: system type 202/0 (its settings cannot be read: SFS: Unable to "
                                       "read block 2 on medium 0)"))
                << r.out.join('\n').toStdString();
            EXPECT_TRUE(r.out.contains("file system 2: Onefile"));
            continue;
        }
        QJsonObject known = jsonLines(r.out).front()["unit"].toObject();
        EXPECT_EQ(known.take("media").toArray().size(), 3);
        EXPECT_EQ(known, (QJsonObject{{"system_type", "202/0"}}));
    }
}

// Four units upgraded with a journal; then another unit (another MAC) is put on one of the recorded
// addresses. The same fleet command skips the three it recorded, each once identified and without a
// write, upgrades the new one, and its summary says so; a third run finds every unit recorded.
TEST_F(CliTest, FleetJournalSkipsOnlyTheUnitItRecordedAndUpgradesOneSwappedIn) {
    std::vector<std::unique_ptr<Devsim>> units;
    for (int i = 1; i <= 4; ++i)
        units.push_back(
            std::make_unique<Devsim>(env, QStringList{"--model", "202", "--tcp", "127.0.0.1:0", "--mac",
                                                      mac(i), "--dump", "--dump-requests"}));
    const QString fw = writeBundle(model202Bundle());
    const QString journal = path("j.jsonl");
    QStringList args{"fleet", fw, "--journal", journal, "--log-dir", path("logs")};
    for (const auto& u : units)
        args << u->address;

    const Result first = cli(args + QStringList{"--json"});
    ASSERT_EQ(first.code, 0) << first.err.toStdString();
    // The fleet's own log is a run log like any other; its units' logs are in --log-dir.
    EXPECT_EQ(runLogs().filter(QRegularExpression("/[0-9]{8}T[0-9]{6}Z-fleet-[0-9]+\\.log$")).size(), 1);
    EXPECT_EQ(QDir(path("logs")).entryList({"*.log"}, QDir::Files).size(), 4);
    EXPECT_EQ(strings(jsonLines(first.out).back()["done"]).size(), 4);
    // Each line of the journal names the unit it was about.
    const QStringList lines = QString::fromUtf8(fileBytes(journal)).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 5);
    for (const QJsonObject& entry : jsonLines(lines.mid(1)))
        EXPECT_EQ(entry["unit"].toObject()["mac"].toString().left(15), "02:00:00:00:00:")
            << entry["address"].toString().toStdString();

    // The second unit is taken off its fixture and another one is put there.
    const QString swapped = units[1]->address;
    const QString port = swapped.mid(swapped.lastIndexOf(':') + 1);
    units[1]->stop();
    units[1] = std::make_unique<Devsim>(env, QStringList{"--model", "202", "--tcp", "127.0.0.1:" + port,
                                                         "--mac", mac(0x99), "--dump", "--dump-requests"});
    ASSERT_EQ(units[1]->address, swapped);
    // The others start afresh too, so that their requests are those of the next run only.
    for (int i : {0, 2, 3}) {
        const QString address = units[i]->address;
        const QString p = address.mid(address.lastIndexOf(':') + 1);
        units[i]->stop();
        units[i] =
            std::make_unique<Devsim>(env, QStringList{"--model", "202", "--tcp", "127.0.0.1:" + p, "--mac",
                                                      mac(i + 1), "--dump", "--dump-requests"});
        ASSERT_EQ(units[i]->address, address);
    }

    const Result second = cli(args + QStringList{"--json"});
    EXPECT_EQ(second.code, 0) << second.err.toStdString();
    const QList<QJsonObject> events = jsonLines(second.out);
    std::map<QString, QJsonObject> ends = endsByAddress(events);
    for (int i : {0, 2, 3}) {
        SCOPED_TRACE(units[i]->address.toStdString());
        EXPECT_EQ(ends[units[i]->address]["outcome"].toString(), "skipped");
        EXPECT_EQ(ends[units[i]->address]["changed"], QJsonValue(false));
        EXPECT_EQ(ends[units[i]->address]["unit"].toObject()["mac"].toString(), mac(i + 1));
    }
    EXPECT_EQ(ends[swapped]["outcome"].toString(), "done");
    EXPECT_EQ(ends[swapped]["unit"].toObject()["mac"].toString(), mac(0x99));
    const QJsonObject summary = events.back();
    EXPECT_EQ(strings(summary["done"]), QStringList{swapped});
    EXPECT_EQ(strings(summary["skipped"]).size(), 3);
    EXPECT_EQ(strings(summary["other_unit"]), QStringList{swapped});
    // Identified, not written: the skipped units took no write at all.
    for (int i : {0, 2, 3})
        EXPECT_TRUE(storageRequests(units[i]->stopAndRead()).isEmpty()) << units[i]->address.toStdString();
    EXPECT_FALSE(storageRequests(units[1]->stopAndRead()).isEmpty());

    // The journal now records the new unit there; the text summary names a unit swapped in on the
    // fourth fixture.
    std::vector<int> macs{1, 0x99, 3, 0xaa};
    for (int i = 0; i < 4; ++i) {
        const QString address = units[i]->address;
        const QString p = address.mid(address.lastIndexOf(':') + 1);
        units[i] = std::make_unique<Devsim>(
            env, QStringList{"--model", "202", "--tcp", "127.0.0.1:" + p, "--mac", mac(macs[i])});
    }
    const Result third = cli(args);
    EXPECT_EQ(third.code, 0) << third.err.toStdString();
    EXPECT_TRUE(third.out.contains("Summary: 1 of 4 devices done, 3 skipped (done in the journal)"))
        << third.out.join('\n').toStdString();
    EXPECT_TRUE(third.out.contains("  " + units[3]->address +
                                   ": another unit than the journal's (system type 202/0, MAC " + mac(0xaa) +
                                   "), so not skipped: done"))
        << third.out.join('\n').toStdString();

    // Every unit on its fixture is the one recorded there.
    const Result fourth = cli(args);
    EXPECT_EQ(fourth.code, 0) << fourth.err.toStdString();
    EXPECT_TRUE(fourth.out.contains("Summary: 0 of 4 devices done, 4 skipped (done in the journal)"))
        << fourth.out.join('\n').toStdString();
}

// Old logs go by age (or count) when a run starts: the one that started long ago goes, the recent
// ones and whatever else the folder holds stay.
TEST_F(CliTest, ARunRemovesOnlyLogsPastTheirAge) {
    Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    const QString logs = stateDir() + "/logs";
    ASSERT_TRUE(QDir().mkpath(logs));
    const QString old = logs + "/20200101T000000Z-upload-11.log";
    const QString recent = logs + "/" +
                           QDateTime::currentDateTimeUtc().addDays(-2).toString("yyyyMMdd'T'HHmmss'Z'") +
                           "-upload-12.log";
    const QString other = logs + "/20200101T000000Z-notes.txt";
    for (const QString& f : {old, recent, other})
        writeFile(f, "kept?\n");
    // A command that talks to no unit writes no log, and so removes none.
    EXPECT_EQ(cli({"list"}).code, 0);
    EXPECT_TRUE(QFile::exists(old));
    ASSERT_EQ(cli({"info", device.address}).code, 0);
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_TRUE(QFile::exists(recent));
    EXPECT_TRUE(QFile::exists(other));
    EXPECT_EQ(runLogs().size(), 2);
}

// Files given as the journal by mistake, or damaged, are refused before any unit is connected, and
// are left as they were: the firmware file, the address file, garbage, zeros, a line cut short.
TEST_F(CliTest, FleetRefusesAJournalThatIsNoneBeforeAnythingRuns) {
    Devsim unit(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--dump", "--dump-requests"});
    const QString fw = writeBundle(model202Bundle());
    const QString addresses = path("units.txt");
    writeFile(addresses, (unit.address + "\n").toUtf8());
    const QString good = path("good.jsonl");
    ASSERT_EQ(cli({"fleet", fw, unit.address, "--journal", good, "--log-dir", path("logs")}).code, 0);
    const QByteArray whole = fileBytes(good);
    const struct {
        const char* name;
        QString file;
        QByteArray bytes; // written first unless empty
        const char* says;
    } cases[] = {
        {"the firmware file", fw, {}, "holds zero bytes"},
        {"the address file", addresses, {}, "line 1 is neither a journal's header nor one of its entries"},
        {"garbage", path("garbage"), "not a journal at all\n", "line 1 is neither"},
        {"zeros", path("zeros"), QByteArray(8192, '\0'), "line 1 holds zero bytes"},
        {"a torn last line", path("torn"), whole + "{\"event\":\"end\",\"outcome\":\"do",
         "its last line (line 3) is cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.isEmpty())
            writeFile(c.file, c.bytes);
        const QByteArray before = fileBytes(c.file);
        const Result r =
            cli({"fleet", fw, unit.address, "--journal", c.file, "--log-dir", path("logs"), "--json"});
        EXPECT_EQ(r.code, 2);
        // After the notice that the firmware file is unsigned, the refusal alone.
        const QString err =
            QString(r.err).remove("tolvek-upgrade-cli: firmware.fw is not signed\n").trimmed();
        EXPECT_TRUE(err.startsWith(QString("tolvek-upgrade-cli: %1 is not a fleet journal: ").arg(c.file)))
            << err.toStdString();
        EXPECT_TRUE(err.contains(c.says)) << err.toStdString();
        EXPECT_TRUE(
            err.endsWith("; give the journal of an earlier run or a new file (nothing was run, and the file "
                         "was not changed)"))
            << err.toStdString();
        EXPECT_EQ(err.count('\n'), 0);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.join('\n').toStdString();
        EXPECT_EQ(fileBytes(c.file), before);
    }
    // Only the good run wrote to the unit: the refused ones never connected it.
    const QStringList writes = storageRequests(unit.stopAndRead());
    EXPECT_FALSE(writes.isEmpty());
    Devsim fresh(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--dump", "--dump-requests"});
    const Result refused = cli({"fleet", fw, fresh.address, "--journal", fw, "--log-dir", path("logs")});
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(storageRequests(fresh.stopAndRead()).isEmpty());
}

// A failed upload's log is its own: the commands after it (those that talk to a unit write logs of
// their own; list and inspect write none) leave it whole, and it says when it started, which address
// and which firmware file.
TEST_F(CliTest, AFailedRunsLogSurvivesTheCommandsAfterIt) {
    Devsim refusing(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--fault", "refuse@store"});
    const QString fw = writeBundle(model202Bundle());
    const Result failed = cli({"upload", refusing.address, fw});
    ASSERT_EQ(failed.code, 1);
    const QStringList before = runLogs();
    ASSERT_EQ(before.size(), 1);
    const QString log = before.first();
    EXPECT_TRUE(QRegularExpression("/logs/[0-9]{8}T[0-9]{6}Z-upload-[0-9]+\\.log$").match(log).hasMatch())
        << log.toStdString();
    const QByteArray evidence = fileBytes(log);
    const QStringList lines = QString::fromUtf8(evidence).split('\n');
    EXPECT_TRUE(QRegularExpression(
                    "^# tolvek-upgrade-cli \\S+ upload, process [0-9]+: log started "
                    "20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z \\(UTC\\) at tick "
                    "[0-9a-f]{8}$")
                    .match(lines.first())
                    .hasMatch())
        << lines.first().toStdString();
    EXPECT_TRUE(evidence.contains(" -> Address: " + refusing.address.toUtf8() + "\n"));
    EXPECT_TRUE(evidence.contains(" -> Firmware file: " + fw.toUtf8() + "\n"));
    EXPECT_TRUE(evidence.contains("Unable to upload image"));

    Devsim good(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    const QList<QStringList> later{
        {"list"},
        {"inspect", fw},
        {"info", good.address},
        {"list", "--json"},
        {"inspect", fw, "--json"},
        {"info", refusing.address},
        {"upload", good.address, fw, "--dry-run"},
        {"upload", good.address, fw},
        {"upload", refusing.address, fw},
        {"info", good.address, "--json"},
        {"backup", good.address, path("b.fw")},
        {"list"},
        {"inspect", path("b.fw")},
        {"upload", good.address, fw, "--skip-current"},
        {"info", "tlmx://127.0.0.1:1"},
        {"list"},
        {"upload", good.address, path("missing.fw")},
        {"info", good.address},
        {"inspect", fw},
        {"info", good.address, "--log-level", "debug"},
    };
    int talking = 0;
    for (const QStringList& args : later) {
        cli(args);
        talking += args[0] != "list" && args[0] != "inspect";
    }
    EXPECT_EQ(fileBytes(log), evidence) << "the failed run's log was changed";
    const QStringList after = runLogs();
    EXPECT_EQ(after.size(), 1 + talking) << "list and inspect write no log; every other run one of its own";
    EXPECT_TRUE(after.contains(log));
    EXPECT_FALSE(QFile::exists(path("tolvek-upgrade.log"))) << "nothing in the working folder";
    EXPECT_FALSE(QFile::exists(path("usb.log")));

    // --log FILE still writes exactly there, and nowhere else.
    const Result named = cli({"info", good.address, "--log", path("named.log")});
    EXPECT_EQ(named.code, 0);
    EXPECT_TRUE(fileBytes(path("named.log")).startsWith("# tolvek-upgrade-cli "));
    EXPECT_EQ(runLogs().size(), after.size());
}
