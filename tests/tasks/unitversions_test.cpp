// Versions as an upgrade compares them: dotted numbers, text where a part is not a number; and which
// "before" can make an upgrade a downgrade (only one the station history recorded).
#include "history/historystore.h"
#include "tasks/unitversions.h"

#include <gtest/gtest.h>

namespace {

struct Comparison {
    const char* a;
    const char* b;
    int expected; // the sign of compareVersions(a, b)
};

int sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

} // namespace

TEST(UnitVersions, CompareVersions_DottedNumbersThenText) {
    const Comparison cases[] = {
        {"2.1", "2.0", 1},
        {"2.0", "2.1", -1},
        {"2.10", "2.9", 1}, // numbers, not text
        {"2.9", "2.10", -1},
        {"10", "9", 1},
        {"1.2.10", "1.2.3", 1},
        {"2.01", "2.1", 0},  // leading zeros do not count
        {"2.1", "2.1.0", 0}, // a missing part is 0
        {"2.1.1", "2.1", 1},
        {"3", "2.99.99", 1},
        {"18446744073709551616", "18446744073709551615", 1}, // longer than any integer type
        {"2.1", "2.1", 0},
        {" 2.1 ", "2.1", 0},  // as a manifest's attribute may carry it
        {"2.1a", "2.1b", -1}, // a part with letters compares as text
        {"2.1b", "2.1a", 1},
        {"2.x", "2.1", 1}, // text against a number: as text ("x" after "1")
        {"beta", "alpha", 1},
        {"", "", 0},
    };
    for (const Comparison& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(sign(compareVersions(c.a, c.b)), c.expected);
        EXPECT_EQ(sign(compareVersions(c.b, c.a)), -c.expected) << "the other way round";
    }
}

TEST(UnitVersions, OnlyARecordedNewerVersionMakesAnUpgradeOlder) {
    FileDescriptor fpga;
    fpga.name = "top.rbf";
    fpga.type = "fpga";
    fpga.media_num = 0;
    fpga.version_id = "2.0";
    FileDescriptor mcu = fpga;
    mcu.name = "app.bin";
    mcu.type = "mcu";
    mcu.media_num = 1;
    mcu.version_id = "";

    struct Case {
        const char* name;
        QMap<int, history::MediumVersion> recorded;
        QString running;
        QString fpgaText, mcuText;
        bool refused;
    } cases[] = {
        {"nothing known", {}, QString(), "unknown -> 2.0", "unknown -> unknown", false},
        {"the running version word is no version_id",
         {},
         "0x00ca0203",
         "0x00ca0203 -> 2.0",
         "0x00ca0203 -> unknown",
         false},
        {"recorded older",
         {{0, {0, "1.9", "top.rbf", {}}}},
         QString(),
         "1.9 -> 2.0",
         "unknown -> unknown",
         false},
        {"recorded the same",
         {{0, {0, "2.0", "top.rbf", {}}}},
         QString(),
         "2.0 -> 2.0",
         "unknown -> unknown",
         false},
        {"recorded newer",
         {{0, {0, "2.10", "top.rbf", {}}}},
         QString(),
         "2.10 -> 2.0",
         "unknown -> unknown",
         true},
        {"recorded newer over a version word",
         {{0, {0, "2.1", "top.rbf", {}}}},
         "0x00ca0203",
         "2.1 -> 2.0",
         "0x00ca0203 -> unknown",
         true},
        // An image without a version_id cannot be told older.
        {"recorded on a medium whose image has none",
         {{1, {1, "9.9", "app.bin", {}}}},
         QString(),
         "unknown -> 2.0",
         "9.9 -> unknown",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<VersionChange> changes = versionChanges({fpga, mcu}, c.recorded, c.running);
        ASSERT_EQ(changes.size(), 2);
        EXPECT_EQ(changes[0].text(), c.fpgaText);
        EXPECT_EQ(changes[1].text(), c.mcuText);
        const QString refusal = olderRefusal(changes);
        EXPECT_EQ(!refusal.isEmpty(), c.refused) << refusal.toStdString();
        if (c.refused) {
            EXPECT_EQ(refusal, "top.rbf on medium 0 would go from " + changes[0].before +
                                   " back to 2.0, older than the station history records");
        }
    }
}
