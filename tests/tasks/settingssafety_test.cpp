// The unit's settings are never silently lost: a damaged answer the packet checksum cannot see,
// in the table the new file's entry goes into or in the settings file itself, is not written back;
// an unreadable settings file says which file and which chunk; an upgrade whose safety copy cannot
// be kept stops before writing. A real Task thread driving a simulated model 202 over TCP.
#include "tests/tasks/taskfixture.h"

#include "tasks/task.h"

#include <QDir>

using devsim::BundleWriter;

namespace {

constexpr size_t kSfs = 0;
constexpr uint32_t kAtBlock = 1, kSettingsBlock = 2; // of the preset's SFS
// In the preset's settings file: VERS (16 bytes), FPGA (20), EMAC (20, its address from byte 48).
constexpr uint32_t kMacOffset = 48;
constexpr uint32_t kSettingsSize = 56;

struct SettingsSafety : testing::Test {
    TempDir dir;
    QSharedPointer<GenericBundle> bundle = writeBundle(usualBundle(pattern(3000, 1), pattern(5000, 2)), dir);

    TaskOutcome upgrade(Bootloader& b, const QString& copies, bool keepCopy = true) {
        Task task(b.driver, bundle);
        task.setSettingsCopyDirectory(copies);
        task.setKeepSettingsCopy(keepCopy);
        runToOutcome(task);
        return task.outcome();
    }
    TaskOutcome upgrade(Bootloader& b) { return upgrade(b, QString::fromStdString(dir.path)); }
};

// The position (from 1) among all buffer reads of the first read of `block` on `medium`: the answer
// a fault aimed at the buffer-read request damages.
uint32_t firstReadOf(const std::vector<devsim::SimPacket>& requests, uint8_t medium, uint32_t block) {
    uint32_t reads = 0;
    bool loaded = false;
    for (const devsim::SimPacket& p : requests) {
        if (p.command != devsim::kCmdBuffer || p.payload.size() < 2 || p.payload[0] != medium)
            continue;
        if (p.payload[1] == devsim::kBufferLoad && p.payload.size() >= 6)
            loaded = (p.payload[2] | p.payload[3] << 8 | p.payload[4] << 16 | uint32_t(p.payload[5]) << 24) ==
                     block;
        else if (p.payload[1] == devsim::kBufferRead && ++reads && loaded)
            return reads;
    }
    return 0;
}

} // namespace

// Item by item against a clean run: the settings file comes out as a clean upgrade leaves it, the
// file system's table lists it, and the upgrade ends done.
TEST_F(SettingsSafety, DamageTheChecksumCannotSeeIsNeverWrittenBack) {
    Bootloader clean(devsim::BootloaderSim::preset(202));
    ASSERT_EQ(upgrade(clean).kind, TaskOutcomeKind::Done);
    const std::vector<uint8_t> expected = *clean.device->readFile(kSfs, "invariants");
    struct Case {
        const char* what;
        uint32_t block;
        uint32_t offset;
    };
    const Case cases[] = {
        {"the settings file's name in the table", kAtBlock, 1},
        {"the settings file's type in the table", kAtBlock, 0},
        {"the MAC address in the settings file", kSettingsBlock, kMacOffset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t read = firstReadOf(clean.device->requests(), kSfs, c.block);
        ASSERT_NE(read, 0u);
        Bootloader b(devsim::BootloaderSim::preset(202),
                     devsim::FaultPlan::parse({"checksum-blind@buffer-read:" + std::to_string(read) + "=" +
                                               std::to_string(c.offset)}));
        const TaskOutcome outcome = upgrade(b);
        EXPECT_EQ(outcome.kind, TaskOutcomeKind::Done) << outcome.reason.toStdString();
        const std::optional<std::vector<uint8_t>> settings = b.device->readFile(kSfs, "invariants");
        ASSERT_TRUE(settings.has_value()) << "the unit lost its settings file";
        EXPECT_EQ(*settings, expected);
    }
}

TEST_F(SettingsSafety, AnUnreadableSettingsFileNamesItselfAndTheChunkBeforeAnyWrite) {
    struct Case {
        const char* what;
        uint32_t listedSize;
        const char* why;
    };
    const Case cases[] = {
        {"one trailing byte", kSettingsSize + 1,
         "the file ends inside the header of the chunk after EMAC (1 of 12 bytes)"},
        {"cut inside a payload", kSettingsSize - 2, "chunk EMAC ends inside its payload (6 of 8 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sim = devsim::BootloaderSim::preset(202);
        // The size field of the table's first entry (the settings file), as a device might store it.
        sim->modify([&](devsim::DeviceState& state) {
            devsim::SimMedium& m = state.media[kSfs];
            const size_t at = size_t(kAtBlock) * m.blockSize + 24;
            for (int i = 0; i < 4; ++i)
                m.bytes[at + i] = static_cast<uint8_t>(c.listedSize >> (8 * i));
        });
        Bootloader b(sim);
        const TaskOutcome outcome = upgrade(b);
        EXPECT_EQ(outcome.kind, TaskOutcomeKind::Failed);
        EXPECT_EQ(
            outcome.reason.toStdString(),
            std::string("Unable to upload image: Settings file invariants on medium 0 is unreadable: ") +
                c.why);
        EXPECT_EQ(b.writesSeen(), 0u);
    }
}

// The copy is how a unit's settings come back: without it the unit is not written, unless the
// operator chose to go without one.
TEST_F(SettingsSafety, AnUpgradeWhoseSettingsCopyCannotBeKeptStopsBeforeWriting) {
    const QString missing = QString::fromStdString(dir.file("no-such-folder"));
    Bootloader b(devsim::BootloaderSim::preset(202));
    const TaskOutcome refused = upgrade(b, missing);
    EXPECT_EQ(refused.kind, TaskOutcomeKind::Failed);
    EXPECT_TRUE(
        refused.reason.startsWith("Unable to keep a copy of the settings in " + missing + "/invariants-202-"))
        << refused.reason.toStdString();
    EXPECT_TRUE(refused.reason.endsWith("; nothing was written (--no-settings-copy upgrades without a copy)"))
        << refused.reason.toStdString();
    EXPECT_EQ(b.writesSeen(), 0u);

    EXPECT_EQ(upgrade(b, missing, false).kind, TaskOutcomeKind::Done);
    EXPECT_FALSE(QDir(missing).exists());
}
