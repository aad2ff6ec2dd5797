// A unit's events as the command line writes them (--json) and as the rollout engine reads them back:
// every kind, every phase, through the text of a line, and the lines that are none of them.
#include "cli/clievent.h"
#include "rollout/unitevents.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// As a unit's process prints the event and a reader takes the line in.
UnitEvent throughALine(const QJsonObject& event) {
    const QByteArray line =
        QJsonDocument(CliEvent::stamped(event, "tlmx://127.0.0.1:1")).toJson(QJsonDocument::Compact);
    return decodeUnitEvent(QJsonDocument::fromJson(line).object());
}

} // namespace

TEST(UnitEvents, WhatTheCommandLineWritesReadsBackAsTheSameEvent) {
    UnitIdentity before;
    before.known = true;
    before.systemType = 202;
    before.subtype = 0;
    before.deviceId = 0xCA0001;
    before.mac = QByteArray::fromHex("006600ca0001");
    UnitIdentity after = before;
    after.mac = QByteArray::fromHex("006600ca0002");

    const UnitEvent message = throughALine(CliEvent::message("File 1/2 uploaded"));
    EXPECT_EQ(message.kind, UnitEvent::Kind::Message);
    EXPECT_EQ(message.text, "File 1/2 uploaded");

    const UnitEvent progress = throughALine(CliEvent::progress(42, 100));
    EXPECT_EQ(progress.kind, UnitEvent::Kind::Progress);
    EXPECT_EQ(progress.done, 42);
    EXPECT_EQ(progress.total, 100);

    // Past 32 bits, as an image set of several GiB counts.
    const UnitEvent bytes = throughALine(CliEvent::bytes(5000000000LL, 6000000000LL));
    EXPECT_EQ(bytes.kind, UnitEvent::Kind::Bytes);
    EXPECT_EQ(bytes.done, 5000000000LL);
    EXPECT_EQ(bytes.total, 6000000000LL);

    const UnitEvent unit = throughALine(CliEvent::unit(before, after));
    EXPECT_EQ(unit.kind, UnitEvent::Kind::Identity);
    EXPECT_EQ(unit.before, CliEvent::identity(before));
    EXPECT_EQ(unit.after, CliEvent::identity(after));
    const UnitEvent unknownAfter = throughALine(CliEvent::unit(before, UnitIdentity()));
    EXPECT_EQ(unknownAfter.kind, UnitEvent::Kind::Identity);
    EXPECT_TRUE(unknownAfter.after.isEmpty());

    const UnitEvent failed = throughALine(CliEvent::end("failed", 1, "the upgrade failed: why", true));
    EXPECT_EQ(failed.kind, UnitEvent::Kind::End);
    EXPECT_EQ(failed.outcome, "failed");
    EXPECT_EQ(failed.exit, 1);
    EXPECT_EQ(failed.reason, "the upgrade failed: why");
    EXPECT_TRUE(failed.changed);
    const UnitEvent done = throughALine(CliEvent::end("done", 0, QString(), false));
    EXPECT_EQ(done.kind, UnitEvent::Kind::End);
    EXPECT_EQ(done.exit, 0);
    EXPECT_TRUE(done.reason.isEmpty());
    EXPECT_FALSE(done.changed);
}

TEST(UnitEvents, EveryPhaseReadsBackWithItsImages) {
    for (int p = static_cast<int>(UpgradePhase::Connected); p <= static_cast<int>(UpgradePhase::RollingBack);
         ++p) {
        const auto phase = static_cast<UpgradePhase>(p);
        SCOPED_TRACE(phaseName(phase));
        const UnitEvent e = throughALine(CliEvent::phaseEntered(phase, 2, 3));
        EXPECT_EQ(e.kind, UnitEvent::Kind::Phase);
        EXPECT_EQ(e.phase, phase);
        // Only writing and a backup's reading count images.
        const bool counted = phase == UpgradePhase::Writing || phase == UpgradePhase::Reading;
        EXPECT_EQ(e.image, counted ? 2 : 0);
        EXPECT_EQ(e.images, counted ? 3 : 0);
    }
}

TEST(UnitEvents, LinesThatAreNoneOfTheUnitsEventsAreOther) {
    const char* const lines[] = {
        R"({"event":"phase","phase":"dancing"})",      // a phase this program does not know
        R"({"event":"phase"})",                        // ... or none
        R"({"event":"message","text":7})",             // a field of the wrong type
        R"({"event":"bytes","done":"10","total":20})", // a count as text
        R"({"event":"progress","current":10})",        // a field missing
        R"({"event":"end","exit":0})",                 // an end without its outcome
        R"({"event":"unit","before":"202/0"})",        // an identity that is no object
        R"({"event":"summary","done":[],"exit":0})",   // a rollout's own last line
        R"({"event":"launch"})",                       // a kind of a later version
        R"({"document":"upload_plan","exit":0})",      // a document, no event
        R"({})",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(decodeUnitEvent(QJsonDocument::fromJson(line).object()).kind, UnitEvent::Kind::Other);
    }
}
