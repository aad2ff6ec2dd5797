// Versions through the real tolvek-upgrade-cli against simulated units: what each medium had and gets
// in the plan, the unit and end events, the fleet's report and the remote upgrade's commit question;
// an upgrade to an older version than the station history records refused before a write unless
// --allow-older.
#include "tests/cli/clifixture.h"

#include "devsim/bootloadersim.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"

#include <QJsonArray>

using namespace clitest;

namespace {

QString fileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

struct Unit {
    explicit Unit(const devsim::PresetOptions& options = devsim::PresetOptions())
        : sim(devsim::BootloaderSim::preset(202, options)) {
        server = std::make_unique<devsim::SimServer>(sim, devsim::FaultPlan());
        address = QString("tlmx://127.0.0.1:%1").arg(server->listenTcp("127.0.0.1", 0));
    }
    std::shared_ptr<devsim::BootloaderSim> sim;
    std::unique_ptr<devsim::SimServer> server;
    QString address;
};

struct VersionsTest : CliTest {
    // The model 202 firmware with its mcu image at `mcuVersion` (none when empty); the fpga image has
    // no version_id. `seed` makes the mcu image's bytes.
    QString firmware(const std::string& mcuVersion, uint8_t seed, const QString& name) {
        BundleWriter w;
        auto fpga = bundleImage("top.rbf", "fpga", 0, pattern(3000, 1));
        fpga.format = "rbf";
        w.addImage(202, 0, fpga);
        auto mcu = bundleImage("app.bin", "mcu", 1, pattern(5000, seed));
        mcu.versionId = mcuVersion;
        w.addImage(202, 0, mcu);
        return writeBundle(w, name);
    }
    static QJsonObject eventOf(const Result& r, const QString& kind) {
        for (const QJsonObject& line : parseJsonLines(r.out))
            if (line["event"] == kind)
                return line;
        return {};
    }
    // The versions of an event as "image: before -> after" ("-" for a side left out).
    static QStringList versions(const QJsonObject& event) {
        QStringList found;
        for (const QJsonValue& v : event["versions"].toArray()) {
            const QJsonObject o = v.toObject();
            found << QString("%1@%2: %3 -> %4")
                         .arg(o["image"].toString())
                         .arg(o["medium"].toInt())
                         .arg(o.contains("before") ? o["before"].toString() : "-",
                              o.contains("after") ? o["after"].toString() : "-");
        }
        return found;
    }
    QByteArray mcuOnUnit(const Unit& unit) const {
        const auto bytes = unit.sim->readFile(1, "app.bin");
        return bytes
                   ? QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<int>(bytes->size()))
                   : QByteArray();
    }
    static QByteArray bytesOf(const std::vector<uint8_t>& v) {
        return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size()));
    }
};

} // namespace

// A unit's versions follow it through its upgrades: the first knows no before; each later one starts
// from what the last done upgrade wrote; an older one is refused before a write (the unit keeps its
// bytes, the end says nothing changed) and written with --allow-older; "2.10" is newer than "2.9".
TEST_F(VersionsTest, UploadSaysEachMediumsVersionsAndRefusesAnOlderOneUnlessAllowed) {
    Unit unit;
    struct Step {
        const char* version;
        uint8_t seed;
        bool allowOlder;
        int code;
        QString mcuBefore; // "-": unknown
        bool written;
    } steps[] = {
        {"2.9", 11, false, 0, "-", true},     {"2.10", 12, false, 0, "2.9", true},
        {"2.9", 13, false, 1, "2.10", false}, // older: refused
        {"2.9", 14, true, 0, "2.10", true},   // ... unless allowed
        {"2.9.0", 15, false, 0, "2.9", true}, // the same version
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.version) + (s.allowOlder ? " --allow-older" : ""));
        const QString fw = firmware(s.version, s.seed, QString("fw%1.fw").arg(n++));
        const QByteArray held = mcuOnUnit(unit);
        QStringList args{"upload", unit.address, fw, "--json"};
        if (s.allowOlder)
            args << "--allow-older";
        const Result r = cli(args);
        ASSERT_EQ(r.code, s.code) << r.err.toStdString() << r.out.join('\n').toStdString();
        const QStringList expected{"top.rbf@0: - -> -",
                                   QString("app.bin@1: %1 -> %2").arg(s.mcuBefore, s.version)};
        const QJsonObject end = eventOf(r, "end");
        EXPECT_EQ(versions(end), expected);
        EXPECT_EQ(end["changed"].toBool(), s.written);
        if (s.written) {
            EXPECT_EQ(versions(eventOf(r, "unit")), expected);
            EXPECT_EQ(mcuOnUnit(unit), bytesOf(pattern(5000, s.seed)));
        } else {
            EXPECT_TRUE(eventOf(r, "unit").isEmpty());
            EXPECT_EQ(mcuOnUnit(unit), held) << "nothing was written";
            EXPECT_TRUE(r.err.contains("app.bin on medium 1 would go from 2.10 back to 2.9, older than the "
                                       "station history records; --allow-older writes it anyway; nothing "
                                       "was written"))
                << r.err.toStdString();
            EXPECT_EQ(end["outcome"], "failed");
        }
    }
}

// The dry run's plan says each image's versions in its lines and its document, and an older version
// makes the plan fail as the upload would; with --allow-older it would go ahead.
TEST_F(VersionsTest, DryRunPlansTheVersionsAndTheRefusal) {
    Unit unit;
    ASSERT_EQ(cli({"upload", unit.address, firmware("2.1", 21, "new.fw")}).code, 0);
    const QString older = firmware("2.0", 22, "old.fw");
    const QByteArray held = mcuOnUnit(unit);

    const Result lines = cli({"upload", unit.address, older, "--dry-run"});
    EXPECT_EQ(lines.code, 1);
    EXPECT_TRUE(lines.out.contains("version of app.bin on medium 1: 2.1 -> 2.0"))
        << lines.out.join('\n').toStdString();
    EXPECT_TRUE(lines.out.contains("version of top.rbf on medium 0: unknown -> unknown"));
    EXPECT_TRUE(
        lines.out.contains("The upgrade would fail: app.bin on medium 1 would go from 2.1 back to 2.0, "
                           "older than the station history records"))
        << lines.out.join('\n').toStdString();

    struct Case {
        QStringList extra;
        int code;
        bool goesAhead;
    } cases[] = {{{}, 1, false}, {{"--allow-older"}, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.join(' ').toStdString());
        const Result r = cli(QStringList{"upload", unit.address, older, "--dry-run", "--json"} + c.extra);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        ASSERT_EQ(r.out.size(), 1);
        const QJsonObject doc = QJsonDocument::fromJson(r.out[0].toUtf8()).object();
        EXPECT_EQ(doc["would_succeed"].toBool(), c.goesAhead);
        const QJsonArray images = doc["images"].toArray();
        ASSERT_EQ(images.size(), 2);
        EXPECT_EQ(images[0].toObject()["version"].toObject(), QJsonObject());
        EXPECT_EQ(images[1].toObject()["version"].toObject(),
                  (QJsonObject{{"before", "2.1"}, {"after", "2.0"}}));
        if (!c.goesAhead) {
            EXPECT_TRUE(doc["reason"].toString().contains("would go from 2.1 back to 2.0"))
                << r.out[0].toStdString();
        }
    }
    EXPECT_EQ(mcuOnUnit(unit), held) << "a dry run writes nothing";
}

// A fleet's report carries each unit's versions; an older version is refused for the unit whose
// history records a newer one, and --allow-older goes down to every unit's process.
TEST_F(VersionsTest, FleetReportsVersionsAndPassesAllowOlderOn) {
    Unit upgraded;
    devsim::PresetOptions other;
    other.macAddress = {0x00, 0x66, 0x00, 0xca, 0x00, 0x02};
    Unit fresh(other);
    ASSERT_EQ(cli({"upload", upgraded.address, firmware("3.0", 31, "new.fw")}).code, 0);
    const QString older = firmware("2.5", 32, "old.fw");
    const QString report = path("report.csv");
    const auto rowOf = [&](const QString& address) {
        for (const QString& row : fileText(report).split('\n', Qt::SkipEmptyParts))
            if (row.startsWith(address + ","))
                return row;
        return QString();
    };
    const Result refused = cli(
        {"fleet", older, upgraded.address, fresh.address, "--report", report, "--log-dir", path("logs1")});
    EXPECT_EQ(refused.code, 1) << refused.err.toStdString();
    EXPECT_TRUE(rowOf(upgraded.address).startsWith(upgraded.address + ",failed,"));
    EXPECT_TRUE(rowOf(upgraded.address).contains("would go from 3.0 back to 2.5"))
        << rowOf(upgraded.address).toStdString();
    EXPECT_TRUE(
        rowOf(upgraded.address)
            .endsWith(",\"top.rbf on medium 0: unknown -> unknown, app.bin on medium 1: 3.0 -> 2.5\""))
        << rowOf(upgraded.address).toStdString();
    EXPECT_TRUE(rowOf(fresh.address).startsWith(fresh.address + ",done,")) << fileText(report).toStdString();
    EXPECT_TRUE(
        rowOf(fresh.address)
            .endsWith(",\"top.rbf on medium 0: unknown -> unknown, app.bin on medium 1: unknown -> 2.5\""))
        << rowOf(fresh.address).toStdString();

    const Result allowed = cli(
        {"fleet", older, upgraded.address, "--allow-older", "--report", report, "--log-dir", path("logs2")});
    EXPECT_EQ(allowed.code, 0) << allowed.err.toStdString();
    EXPECT_TRUE(rowOf(upgraded.address).startsWith(upgraded.address + ",done,"))
        << rowOf(upgraded.address).toStdString();
    EXPECT_EQ(mcuOnUnit(upgraded), bytesOf(pattern(5000, 32)));
}

// A running device's version word is its before: the commit question, on the command line as in the
// window, says what the upgrade would commit.
TEST_F(VersionsTest, RemoteCommitQuestionSaysTheVersionWordAndTheNewVersion) {
    Devsim device(env, {"--model", "202", "--rpu", "127.0.0.1:0", "--reboot-seconds", "1"});
    const QString hostPort = device.address.mid(QString("tlmx://").size());
    BundleWriter w(BundleWriter::Form::Multibundle);
    auto fpga = bundleImage("top.rbf", "fpga", 1, pattern(2000, 5));
    fpga.format = "rbf";
    fpga.versionId = "2.1";
    w.addImage(202, 0, fpga);
    const Result r =
        cli({"remote", hostPort, writeBundle(w), "--commit", "--test-reconnect-timing", kRemoteTiming});
    ASSERT_EQ(r.code, 0) << r.err.toStdString() << r.out.join('\n').toStdString();
    EXPECT_TRUE(
        r.out.contains("New firmware updated successfully. Commit it? (top.rbf on medium 1: 0x00ca0203 -> "
                       "2.1): commit"))
        << r.out.join('\n').toStdString();
}

// info says what the station history records for each medium of the unit, and nothing for a unit it
// has no record of.
TEST_F(VersionsTest, InfoListsEachMediumsRecordedVersion) {
    Unit unit;
    devsim::PresetOptions other;
    other.macAddress = {0x00, 0x66, 0x00, 0xca, 0x00, 0x03};
    Unit stranger(other);
    ASSERT_EQ(cli({"upload", unit.address, firmware("4.2", 41, "fw.fw")}).code, 0);

    const Result r = cli({"info", unit.address, "--json"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QJsonArray media =
        QJsonDocument::fromJson(r.out.back().toUtf8()).object()["unit"].toObject()["media"].toArray();
    ASSERT_GE(media.size(), 2);
    EXPECT_FALSE(media[0].toObject().contains("version")) << "the fpga image has no version_id";
    EXPECT_EQ(media[1].toObject()["medium"], 1);
    const QJsonObject mcu = media[1].toObject()["version"].toObject();
    EXPECT_EQ(mcu["version"], "4.2");
    EXPECT_EQ(mcu["image"], "app.bin");
    EXPECT_TRUE(mcu["time"].toString().endsWith("Z"));
    QStringList fileVersions;
    for (const QJsonValue& f : media[1].toObject()["files"].toArray())
        fileVersions << f.toObject()["name"].toString() + "=" + f.toObject()["version"].toString();
    EXPECT_TRUE(fileVersions.contains("app.bin=4.2")) << fileVersions.join(' ').toStdString();
    const Result lines = cli({"info", unit.address});
    EXPECT_EQ(lines.out.filter("medium 1: version 4.2 (app.bin, recorded ").size(), 1)
        << lines.out.join('\n').toStdString();

    const Result none = cli({"info", stranger.address, "--json"});
    ASSERT_EQ(none.code, 0);
    for (const QJsonValue& m :
         QJsonDocument::fromJson(none.out.back().toUtf8()).object()["unit"].toObject()["media"].toArray())
        EXPECT_FALSE(m.toObject().contains("version"));
}
