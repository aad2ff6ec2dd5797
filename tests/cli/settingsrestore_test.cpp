// The unit's settings are never silently lost: a settings file the device stores wrong fails the
// upgrade that wrote it, naming the station's copy, and restore-settings writes that copy back. The
// scenario runs through tolvek-devsim processes; the refusals and the unit without a settings file
// against simulated model 202 units served from this process over TCP, whose request tallies show
// what was written.
#include "tests/cli/clifixture.h"

#include "devsim/bootloadersim.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

using namespace clitest;

namespace {

struct Unit {
    explicit Unit(const devsim::PresetOptions& options = devsim::PresetOptions(),
                  const devsim::FaultPlan& faults = devsim::FaultPlan())
        : sim(devsim::BootloaderSim::preset(202, options)) {
        server = std::make_unique<devsim::SimServer>(sim, faults);
        address = QString("tlmx://127.0.0.1:%1").arg(server->listenTcp("127.0.0.1", 0));
    }
    uint64_t writes() const { return sim->tally().writes; }
    std::vector<uint8_t> settings() const {
        return sim->readFile(0, "invariants").value_or(std::vector<uint8_t>());
    }
    std::shared_ptr<devsim::BootloaderSim> sim;
    std::unique_ptr<devsim::SimServer> server;
    QString address;
};

// The line of a tolvek-devsim dump that lists the settings file: its entry, size and CRC-32.
QString settingsLine(const QString& dump) {
    const QRegularExpressionMatch m =
        QRegularExpression(" type   2  invariants .*crc32 [0-9a-f]+").match(dump);
    return m.hasMatch() ? m.captured(0) : QString();
}

// The number of block stores a dump's tally counts.
uint32_t storesIn(const QString& dump) {
    const QRegularExpressionMatch m = QRegularExpression("\\bstore (\\d+)").match(dump);
    return m.hasMatch() ? m.captured(1).toUInt() : 0;
}

QByteArray bytesOf(const std::vector<uint8_t>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size()));
}

} // namespace

TEST_F(CliTest, ASettingsBlockStoredWrongFailsTheUpgradeAndRestoreSettingsBringsTheUnitBack) {
    const QString fw = writeBundle(model202Bundle());
    // A clean run shows where the settings' contents fall among the stores: the last but one (the
    // file's entry follows them).
    uint32_t settingsStore = 0;
    {
        Devsim clean(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--dump"});
        const Result r = cli({"upload", clean.address, fw, "--no-settings-copy"});
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        settingsStore = storesIn(clean.stopAndRead()) - 1;
        ASSERT_GT(settingsStore, 1u);
    }
    const QString state = path("unit.state");
    const QString preset = [&] {
        Devsim dump(env, {"--model", "202", "--state", state, "--tcp", "127.0.0.1:0", "--dump"});
        return settingsLine(dump.stopAndRead());
    }();
    ASSERT_FALSE(preset.isEmpty());

    Devsim device(env, {"--model", "202", "--state", state, "--tcp", "127.0.0.1:0", "--fault",
                        QString("flip-stored@store:%1=20").arg(settingsStore)});
    // Not verified: the settings are read back all the same, and the copy of them is named.
    const Result first = cli({"upload", device.address, fw, "--json"});
    EXPECT_EQ(first.code, 1);
    // Kept in the state folder, named in UTC.
    EXPECT_TRUE(QDir(home.path()).entryList({"invariants-*"}, QDir::Files).isEmpty());
    const QStringList copies = QDir(stateDir()).entryList({"invariants-202-*.bin"}, QDir::Files);
    ASSERT_EQ(copies.size(), 1) << copies.join(' ').toStdString();
    EXPECT_TRUE(QRegularExpression("-[0-9]{8}-[0-9]{6}-[0-9]{3}Z\\.bin$").match(copies.first()).hasMatch())
        << copies.first().toStdString();
    const QString copy = QDir(stateDir()).filePath(copies.first());
    const QList<QJsonObject> events = jsonLines(first.out);
    ASSERT_FALSE(events.isEmpty());
    const QJsonObject end = events.back();
    EXPECT_EQ(end["outcome"].toString(), "failed");
    EXPECT_TRUE(end["changed"].toBool());
    EXPECT_TRUE(end["reason"].toString().contains(
        "The settings file invariants on medium 0 was stored wrong: byte 20 reads "))
        << end["reason"].toString().toStdString();
    EXPECT_TRUE(end["reason"].toString().contains(copy)) << end["reason"].toString().toStdString();
    for (const QJsonObject& e : events)
        EXPECT_NE(e["text"].toString(), "Successfully done");

    // The unit cannot read its settings now: the next upgrade stops before writing, and says why.
    const Result blocked = cli({"upload", device.address, fw});
    EXPECT_EQ(blocked.code, 1);
    EXPECT_TRUE(blocked.err.contains("Settings file invariants on medium 0 is unreadable: chunk FPGA"))
        << blocked.err.toStdString();

    // Its MAC cannot be read either: only the system type is compared, and the copy goes over the
    // damaged file.
    const Result dry = cli({"restore-settings", device.address, copy, "--dry-run"});
    EXPECT_EQ(dry.code, 0) << dry.err.toStdString();
    EXPECT_TRUE(dry.out.contains("medium 0 (SFS): write invariants (56 bytes) over invariants"))
        << dry.out.join('\n').toStdString();
    EXPECT_EQ(dry.out.last(), "The settings restore would go ahead; nothing was written");

    const Result restored = cli({"restore-settings", device.address, copy, "--json"});
    ASSERT_EQ(restored.code, 0) << restored.err.toStdString();
    const QList<QJsonObject> restoreEvents = jsonLines(restored.out);
    ASSERT_FALSE(restoreEvents.isEmpty());
    EXPECT_EQ(restoreEvents.back()["event"].toString(), "end");
    EXPECT_EQ(restoreEvents.back()["outcome"].toString(), "done");
    EXPECT_TRUE(restoreEvents.back()["changed"].toBool());
    bool verified = false, settingsPhase = false;
    for (const QJsonObject& e : restoreEvents) {
        verified = verified || e["text"].toString() == "Settings verified";
        settingsPhase = settingsPhase || e["phase"].toString() == "settings";
    }
    EXPECT_TRUE(verified);
    EXPECT_TRUE(settingsPhase);

    // Byte for byte the settings the unit had before the upgrade, which the next one carries over.
    device.stop();
    {
        Devsim dump(env, {"--model", "202", "--state", state, "--tcp", "127.0.0.1:0", "--dump"});
        EXPECT_EQ(settingsLine(dump.stopAndRead()), preset);
    }
    Devsim again(env, {"--model", "202", "--state", state, "--tcp", "127.0.0.1:0", "--dump"});
    const Result next = cli({"upload", again.address, fw});
    EXPECT_EQ(next.code, 0) << next.err.toStdString();
    const QString after = again.stopAndRead();
    EXPECT_TRUE(after.contains("fpga_filename = top.rbf")) << after.toStdString();
    EXPECT_TRUE(after.contains("ethernet/mac = 00:66:00:ca:00:01")) << after.toStdString();
}

TEST_F(CliTest, RestoreSettingsRefusesACopyOfAnotherUnitOrADamagedOneBeforeAnyWrite) {
    Unit other(
        devsim::PresetOptions{true, true, std::nullopt, {0x00, 0x66, 0x00, 0xAB, 0xCD, 0xEF}, "old.rbf", {}});
    const std::vector<uint8_t> othersSettings = other.settings();
    ASSERT_FALSE(othersSettings.empty());
    const auto writeCopy = [&](const QString& name, const QByteArray& bytes) {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path(name);
    };
    const QString otherCopy =
        writeCopy("invariants-202-mac006600abcdef-20270101-000000-000.bin", bytesOf(othersSettings));
    const QString unnamedCopy = writeCopy("settings.bin", bytesOf(othersSettings));
    const QString cutCopy =
        writeCopy("invariants-202-mac006600abcdef-20270101-000000-001.bin", bytesOf(othersSettings).left(30));

    struct Case {
        const char* name;
        QString copy;
        int code;
        QString error;
    };
    const std::vector<Case> cases{
        {"another unit's MAC", otherCopy, 1,
         "The settings copy is of another unit: the device has MAC 00:66:00:ca:00:01, the copy's "
         "00:66:00:ab:cd:ef; restoring it would give this unit the other's settings (--force restores it "
         "anyway); nothing was written"},
        {"a name that gives no system type", unnamedCopy, 1, "the copy's name does not say its system type"},
        {"a copy cut inside a chunk", cutCopy, 2, "is no settings copy that can be restored"},
        {"no such file", path("none.bin"), 2, "Unable to read the settings copy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Unit unit;
        const std::vector<uint8_t> before = unit.settings();
        for (bool dryRun : {true, false}) {
            QStringList args{"restore-settings", unit.address, c.copy};
            if (dryRun)
                args << "--dry-run";
            const Result r = cli(args);
            EXPECT_EQ(r.code, c.code);
            EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
        }
        EXPECT_EQ(unit.writes(), 0u);
        EXPECT_EQ(unit.settings(), before);
    }

    // Forced, the other unit's settings are what this one holds (and the run says it was asked to).
    Unit unit;
    const Result forced = cli({"restore-settings", unit.address, otherCopy, "--force"});
    EXPECT_EQ(forced.code, 0) << forced.err.toStdString();
    EXPECT_TRUE(forced.out.filter("restoring anyway, as asked").size() == 1)
        << forced.out.join('\n').toStdString();
    EXPECT_EQ(forced.out.last(), "Settings restored");
    EXPECT_EQ(unit.settings(), othersSettings);
}

TEST_F(CliTest, RestoreSettingsPlacesTheFileOnAUnitThatHasNoneAndReadsBackWhatItWrote) {
    Unit donor;
    const std::vector<uint8_t> settings = donor.settings();
    QFile f(path("invariants-202-mac006600ca0001-20270101-000000-000.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytesOf(settings));
    f.close();

    devsim::PresetOptions none;
    none.invariants = false;
    {
        Unit bare(none);
        ASSERT_TRUE(bare.settings().empty());
        const Result dry = cli({"restore-settings", bare.address, f.fileName(), "--dry-run", "--json"});
        EXPECT_EQ(dry.code, 0) << dry.err.toStdString();
        ASSERT_EQ(dry.out.size(), 1);
        const QJsonObject plan = QJsonDocument::fromJson(dry.out[0].toUtf8()).object();
        EXPECT_EQ(plan["document"].toString(), "restore_settings_plan");
        EXPECT_EQ(plan["action"].toString(), "add");
        EXPECT_EQ(plan["medium"].toInt(), 0);
        EXPECT_FALSE(plan["settings_read"].toBool());
        EXPECT_TRUE(plan["would_change"].toBool());
        EXPECT_EQ(bare.writes(), 0u);

        const Result r = cli({"restore-settings", bare.address, f.fileName()});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(bare.settings(), settings);
        ASSERT_TRUE(bare.sim->invariants());
        EXPECT_TRUE(bare.sim->invariants()->valid);
    }
    // A copy the device stores wrong is caught by the read-back, and the copy is named to try again.
    // A new file takes its entry first, then its contents: the second store.
    Unit flipping(none, devsim::FaultPlan::parse({"flip-stored:2=5"}));
    const Result r = cli({"restore-settings", flipping.address, f.fileName()});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(r.out.contains("Settings restored"));
    EXPECT_TRUE(r.err.contains("The settings file invariants on medium 0 was stored wrong: byte 5 reads"))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(f.fileName() + " is unchanged")) << r.err.toStdString();
}
