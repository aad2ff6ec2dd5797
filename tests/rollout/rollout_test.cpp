// The rollout engine with units whose processes are small shell scripts that write the events a
// unit's run would, then end the way the case needs: done, failed, interrupted, crashed, silent. What
// the engine makes of each (outcome, reason, whether the unit was written to) is what every front end
// shows, and the journal must say the same as the end.
#include "rollout/rollout.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace {

// Each unit's address names its script: the script runs as `sh -c SCRIPT`.
class ScriptProtocol : public UnitProtocol {
public:
    explicit ScriptProtocol(std::map<QString, QString> scripts) : m_scripts(std::move(scripts)) {}
    QString program() const override { return "/bin/sh"; }
    // The script's $1 is the identity the journal recorded for its address ("{}" for none).
    QStringList arguments(const RolloutUnit& unit) const override {
        return {"-c", m_scripts.at(unit.address), "sh",
                QString::fromUtf8(QJsonDocument(unit.journalUnit).toJson(QJsonDocument::Compact))};
    }
    UnitEvent decode(const QJsonObject& line) const override {
        UnitEvent event;
        const QString kind = line["event"].toString();
        if (kind == "phase" && phaseFromName(line["phase"].toString(), event.phase)) {
            event.kind = UnitEvent::Kind::Phase;
            event.image = line["image"].toInt();
            event.images = line["images"].toInt();
        } else if (kind == "end") {
            event.kind = UnitEvent::Kind::End;
            event.outcome = line["outcome"].toString();
            event.reason = line["reason"].toString();
            event.changed = line["changed"].toBool();
        } else if (kind == "unit") {
            event.kind = UnitEvent::Kind::Identity;
            event.before = line["before"].toObject();
            event.after = line["after"].toObject();
        } else if (kind == "message") {
            event.kind = UnitEvent::Kind::Message;
            event.text = line["text"].toString();
        }
        return event;
    }
    int successExit() const override { return 0; }
    int interruptedExit() const override { return 130; }
    QString rerun() const override { return "run the upload again"; }

private:
    std::map<QString, QString> m_scripts;
};

const char* const kWriting = R"(echo '{"event":"phase","phase":"writing","image":2,"images":3}'; )";

struct RolloutTest : testing::Test {
    int argc = 1;
    char name[16] = "tests_rollout";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QTemporaryDir folder;

    // Runs `scripts` as one rollout to its end.
    std::unique_ptr<Rollout> run(const std::map<QString, QString>& scripts, RolloutSettings settings = {}) {
        for (const auto& script : scripts)
            settings.addresses << script.first;
        settings.logDir = folder.filePath("logs");
        auto rollout = std::make_unique<Rollout>(settings, std::make_unique<ScriptProtocol>(scripts));
        QString error;
        EXPECT_TRUE(rollout->prepare(error)) << error.toStdString();
        QEventLoop loop;
        QObject::connect(rollout.get(), &Rollout::finished, &loop, &QEventLoop::quit);
        rollout->start();
        if (!rollout->allEnded())
            loop.exec();
        return rollout;
    }
};

} // namespace

TEST_F(RolloutTest, EachUnitsEndIsReadFromHowItsProcessEnded) {
    const QString firmware = folder.filePath("firmware.fw");
    {
        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not read here, only hashed");
    }
    const struct {
        const char* address;
        QString script;
        UnitOutcome outcome;
        const char* reason;
        bool changed;
        int imagesWritten;
    } cases[] = {
        {"done", QString(kWriting) + R"(echo '{"event":"end","outcome":"done","changed":true}')",
         UnitOutcome::Done, "", true, 3},
        {"current", R"(echo '{"event":"end","outcome":"current","changed":false}')", UnitOutcome::Current, "",
         false, 0},
        {"failed-before-writing", R"(echo 'sh: the upgrade failed: Invalid system type' >&2; exit 1)",
         UnitOutcome::Failed, "the upgrade failed: Invalid system type", false, 0},
        // Its own end said it wrote nothing, but it was writing: the unit is not as it was.
        {"failed-writing",
         QString(kWriting) +
             R"(echo '{"event":"end","outcome":"failed","reason":"refused","changed":false}'; exit 1)",
         UnitOutcome::Failed, "refused", true, 1},
        {"crashed-writing", QString(kWriting) + "kill -KILL $$", UnitOutcome::Failed, "crashed", true, 1},
        {"interrupted-writing", QString(kWriting) + "exit 130", UnitOutcome::Stopped,
         "stopped while writing image 2 of 3: the unit is partly written; run the upload again", true, 1},
        {"interrupted-before", R"(echo '{"event":"phase","phase":"preparing"}'; exit 130)",
         UnitOutcome::Stopped, "stopped before writing: the unit holds what it held before", false, 0},
        {"interrupted-settings",
         QString(kWriting) + R"(echo '{"event":"phase","phase":"settings"}'; exit 130)", UnitOutcome::Stopped,
         "stopped while rewriting the settings: every image is written, the settings file may not be; run "
         "the "
         "upload again",
         true, 3},
        {"interrupted-verifying",
         QString(kWriting) +
             R"(echo '{"event":"phase","phase":"settings"}'; echo '{"event":"phase","phase":"verifying","image":1,"images":2}'; exit 130)",
         UnitOutcome::Stopped,
         "stopped while verifying: every image and the settings are written, not all were read back; run the "
         "upload again",
         true, 3},
        {"silent-exit", "exit 7", UnitOutcome::Failed, "ended with exit status 7", false, 0},
    };
    std::map<QString, QString> scripts;
    for (const auto& c : cases)
        scripts[c.address] = c.script;
    RolloutSettings settings;
    settings.firmwarePath = firmware;
    settings.journalPath = folder.filePath("journal");
    settings.jobs = 3;
    const std::unique_ptr<Rollout> rollout = run(scripts, settings);
    EXPECT_EQ(rollout->exitStatus(), 1);

    std::map<QString, QJsonObject> journaled;
    QFile journal(settings.journalPath);
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    for (const QByteArray& line : journal.readAll().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (!entry.isEmpty())
            journaled[entry["address"].toString()] = entry;
    }
    std::map<QString, const RolloutUnit*> units;
    for (const auto& unit : rollout->units())
        units[unit->address] = unit.get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const RolloutUnit& unit = *units.at(c.address);
        EXPECT_EQ(unitOutcomeName(unit.outcome), std::string(unitOutcomeName(c.outcome)));
        EXPECT_EQ(unit.reason, c.reason);
        EXPECT_EQ(unit.changed(), c.changed);
        EXPECT_EQ(unit.imagesWritten(), c.imagesWritten);
        // The journal's line is the end as reported, with the firmware file's hash and the time.
        QJsonObject line = journaled[c.address];
        EXPECT_EQ(line.take("bundle_sha256").toString().size(), 64);
        EXPECT_FALSE(line.take("time").toString().isEmpty());
        EXPECT_EQ(line, Rollout::endRecord(unit));
    }
}

// Canary units run first and alone; one that fails halts the rollout, and the units not started end
// not_started without a journal line of their own.
TEST_F(RolloutTest, AFailedCanaryHaltsTheRolloutBeforeTheOthersStart) {
    RolloutSettings settings;
    settings.canary = 1;
    settings.jobs = 4;
    const std::unique_ptr<Rollout> rollout =
        run({{"a-canary", "exit 1"}, {"b", "exit 0"}, {"c", "exit 0"}}, settings);
    ASSERT_EQ(rollout->units().size(), 3u);
    EXPECT_TRUE(rollout->halted());
    EXPECT_EQ(rollout->haltReason(), "canary unit a-canary ended failed");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(rollout->units()[i]->outcome, UnitOutcome::NotStarted);
        EXPECT_EQ(rollout->units()[i]->reason, "not started: canary unit a-canary ended failed");
        EXPECT_FALSE(rollout->units()[i]->changed());
    }
}

// The names are one list: each reads back as itself, and only done, current and skipped succeed.
TEST(UnitOutcomes, NamesAreUniqueAndOnlyTheGoodOnesSucceed) {
    std::map<std::string, UnitOutcome> seen;
    for (const UnitOutcomeInfo& info : unitOutcomes()) {
        EXPECT_TRUE(seen.emplace(info.name, info.outcome).second) << info.name;
        UnitOutcome back{};
        ASSERT_TRUE(unitOutcomeFromName(info.name, back));
        EXPECT_EQ(back, info.outcome);
    }
    std::vector<std::string> succeeded;
    for (const UnitOutcomeInfo& info : unitOutcomes()) {
        if (info.succeeded)
            succeeded.push_back(info.name);
    }
    EXPECT_EQ(succeeded, (std::vector<std::string>{"done", "current", "skipped"}));
    UnitOutcome none{};
    EXPECT_FALSE(unitOutcomeFromName("running", none));
}

// The journal as the engine uses it: each unit's process is handed the identity recorded done at its
// address; a process that finds that unit ends "skipped" (no new line), one that finds another unit is
// flagged and upgraded, and the journal then records the unit it found.
TEST_F(RolloutTest, TheJournalHandsEachUnitWhomItRecordedAndRecordsWhomItFound) {
    const QString firmware = folder.filePath("firmware.fw");
    {
        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("hashed for the journal");
    }
    const QByteArray unitA = R"({"mac":"02:00:00:00:00:01","system_type":"202/0"})";
    const QByteArray unitB = R"({"mac":"02:00:00:00:00:02","system_type":"202/0"})";
    const QByteArray unitC = R"({"mac":"02:00:00:00:00:03","system_type":"202/0"})";
    const auto found = [](const QByteArray& unit) {
        return QString(R"(echo '{"event":"unit","before":%1,"after":%1}'; )").arg(QString::fromUtf8(unit));
    };
    // "same" skips when it was handed its own identity; "swapped" holds another unit than recorded;
    // "unrecorded" has no entry, so it is the canary, although it comes last.
    const std::map<QString, QString> scripts{
        {"same", QString(R"(test "$1" = '%1' || exit 9; )").arg(QString::fromUtf8(unitA)) + found(unitA) +
                     R"(echo '{"event":"end","outcome":"skipped","changed":false}')"},
        {"swapped", QString(R"(test "$1" = '%1' || exit 9; )").arg(QString::fromUtf8(unitB)) + found(unitC) +
                        kWriting + R"(echo '{"event":"end","outcome":"done","changed":true}')"},
        {"unrecorded", QString(R"(test "$1" = '{}' || exit 9; )") + found(unitB) + kWriting +
                           R"(echo '{"event":"end","outcome":"done","changed":true}')"},
    };
    RolloutSettings settings;
    settings.firmwarePath = firmware;
    settings.journalPath = folder.filePath("journal");
    // The first run records A at "same" and B at "swapped" (each script is handed "{}" then).
    {
        std::map<QString, QString> first{
            {"same", found(unitA) + R"(echo '{"event":"end","outcome":"done","changed":true}')"},
            {"swapped", found(unitB) + R"(echo '{"event":"end","outcome":"done","changed":true}')"}};
        ASSERT_EQ(run(first, settings)->exitStatus(), 0);
    }
    settings.canary = 1;
    const std::unique_ptr<Rollout> rollout = run(scripts, settings);
    EXPECT_EQ(rollout->exitStatus(), 0);
    std::map<QString, const RolloutUnit*> units;
    for (const auto& unit : rollout->units())
        units[unit->address] = unit.get();
    EXPECT_EQ(units.at("same")->outcome, UnitOutcome::Skipped);
    EXPECT_EQ(units.at("same")->reason, "ended done or current in the journal");
    EXPECT_FALSE(units.at("same")->otherUnit);
    EXPECT_EQ(units.at("swapped")->outcome, UnitOutcome::Done);
    EXPECT_TRUE(units.at("swapped")->otherUnit);
    EXPECT_EQ(units.at("unrecorded")->outcome, UnitOutcome::Done);
    EXPECT_FALSE(units.at("unrecorded")->otherUnit) << "nothing was recorded there";
    EXPECT_TRUE(units.at("unrecorded")->canary);
    EXPECT_FALSE(units.at("same")->canary);
    EXPECT_FALSE(units.at("swapped")->canary);

    // Two lines of the first run, two of this one (the skipped unit has its line already).
    QFile journal(settings.journalPath);
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = journal.readAll().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 5);
    std::map<QString, QJsonObject> last;
    for (const QByteArray& line : lines.mid(1)) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        last[entry["address"].toString()] = entry["unit"].toObject();
    }
    EXPECT_EQ(last["same"], QJsonDocument::fromJson(unitA).object());
    EXPECT_EQ(last["swapped"], QJsonDocument::fromJson(unitC).object());
    EXPECT_EQ(last["unrecorded"], QJsonDocument::fromJson(unitB).object());
}
