// The verification that follows a standard upgrade in a list, against a simulated model 202 over
// TCP, including a device that acknowledges writes it did not keep.
#include "tests/tasks/taskfixture.h"

#include "tests/common/storeorder.h"

#include "tasks/operationrunner.h"
#include "tasks/task.h"
#include "tasks/verifyoperation.h"

using devsim::bundleImage;
using devsim::BundleWriter;
using devsimtest::storePosition;

namespace {

constexpr size_t kSfs = 0, kCodeA = 1;

struct Verification : testing::Test {
    TempDir dir;
    std::vector<uint8_t> fpga = pattern(3000, 1);
    std::vector<uint8_t> mcu = pattern(5000, 2);

    // The preset names "top.rbf" in its settings; this bundle names its own image.
    BundleWriter bundle() {
        BundleWriter w;
        auto f = bundleImage("next.rbf", "fpga", 0, fpga);
        f.invariantKey = "fpga_filename";
        f.invariantValue = "next.rbf";
        w.addImage(202, 0, f);
        w.addImage(202, 0, bundleImage("app.bin", "mcu", 1, mcu));
        return w;
    }

    QStringList upgrade(Bootloader& b, bool verify, TaskOutcome* outcome = nullptr,
                        const BundleWriter* other = nullptr) {
        // Upgrade, then verify: the list the session builds for a verified upgrade.
        const auto unit = std::make_shared<ConnectedUnit>(b.driver);
        const QSharedPointer<GenericBundle> firmware = writeBundle(other ? *other : bundle(), dir);
        auto upgrade = std::make_shared<Task>(unit, firmware);
        upgrade->setSettingsCopyDirectory(QString::fromStdString(dir.path));
        std::shared_ptr<UpgradeTask> task = upgrade;
        if (verify) {
            upgrade->setVerifiedAfterwards(true);
            task = std::make_shared<OperationRunner>(QList<std::shared_ptr<UpgradeTask>>{
                upgrade, std::make_shared<VerifyOperation>(unit, firmware, upgrade)});
        }
        TaskRecorder seen(*task);
        runToOutcome(*task);
        expectOutcomeMatches(*task, seen.messages(), "Successfully done", TaskOutcomeKind::Done);
        percents(seen); // each report of the bar is checked to be of 100
        if (outcome)
            *outcome = task->outcome();
        return seen.messages();
    }
};

uint32_t storesTo(const devsim::BootloaderSim& device, uint8_t medium) {
    uint32_t n = 0;
    while (storePosition(device.requests(), medium, n + 1) != 0)
        ++n;
    return n;
}

} // namespace

TEST_F(Verification, CleanUpgradeIsReadBackBeforeSuccess) {
    Bootloader b(devsim::BootloaderSim::preset(202));
    EXPECT_EQ(upgrade(b, true), (QStringList{"Uploading files: 2", "File 1/2 uploaded", "File 2/2 uploaded",
                                             "Verifying files: 2", "File 1/2 verified", "File 2/2 verified",
                                             "Settings verified", "Successfully done"}));
    EXPECT_EQ(b.device->readFile(kSfs, "next.rbf"), fpga);
    EXPECT_EQ(b.device->readFile(kCodeA, "app.bin"), mcu);
}

TEST_F(Verification, ByteTheDeviceFlippedIsCaughtOnlyWhenVerifying) {
    // In a clean run the SFS takes the new file's entry, its contents, then the settings' contents
    // and their entry: the settings' contents are the last store but one. The device's flip-stored
    // fault counts every store, so each case's store is found in the clean run's requests.
    Bootloader clean(devsim::BootloaderSim::preset(202));
    upgrade(clean, false);
    const uint32_t sfsStores = storesTo(*clean.device, kSfs);
    ASSERT_GE(sfsStores, 4u);
    struct Case {
        const char* name;
        uint8_t medium;
        uint32_t nthStore;
        QString failure;
        bool settings = false;
    };
    const std::vector<Case> cases{
        {"new file on the SFS", kSfs, 2,
         "Verification failed: next.rbf on medium 0: its bytes differ from the image's"},
        {"image replaced on the CodeA", kCodeA, 1,
         "Verification failed: app.bin on medium 1: its bytes differ from the image's"},
        {"settings rewrite", kSfs, sfsStores - 1,
         "The settings file invariants on medium 0 was stored wrong: byte 5 reads 0x", true},
    };
    for (const Case& c : cases) {
        const uint32_t position = storePosition(clean.device->requests(), c.medium, c.nthStore);
        ASSERT_NE(position, 0u) << c.name;
        for (bool verify : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (verify ? ", verified" : ", not verified"));
            Bootloader b(devsim::BootloaderSim::preset(202),
                         devsim::FaultPlan::parse({"flip-stored:" + std::to_string(position) + "=5"}));
            TaskOutcome outcome;
            const QStringList shown = upgrade(b, verify, &outcome);
            EXPECT_GE(b.device->tally().of("store"), position) << "the flipped store was made";
            // The settings file is read back whether or not the run verifies; an image only when it does.
            if (!verify && !c.settings) {
                EXPECT_EQ(shown.back(), "Successfully done"); // the device said yes to every write
                continue;
            }
            if (c.settings) {
                EXPECT_TRUE(shown.back().startsWith(c.failure)) << shown.back().toStdString();
                EXPECT_TRUE(shown.back().contains("(restore-settings writes them back)"))
                    << shown.back().toStdString();
                EXPECT_FALSE(shown.contains("Successfully done"));
                EXPECT_EQ(outcome.kind, TaskOutcomeKind::Failed);
                EXPECT_EQ(outcome.reason, shown.back());
                continue;
            }
            EXPECT_EQ(shown.back(), c.failure);
            EXPECT_FALSE(shown.contains("Successfully done"));
            EXPECT_EQ(outcome.kind, TaskOutcomeKind::Failed);
            EXPECT_EQ(outcome.reason, c.failure);
            // The verification reads back what the whole upgrade did, the settings rewrite included.
            EXPECT_EQ(b.device->invariants()->value("fpga_filename"), "next.rbf");
        }
    }
}

// CodeA and Onefile list their one file as type 0 whatever was written there, and a Onefile
// holding an empty file lists nothing: each is read back where the upgrade wrote it.
TEST_F(Verification, SingleFileMediaAreReadBackWhateverTheImageType) {
    struct Case {
        const char* name;
        devsim::BundleImage image;
    };
    const std::vector<Case> cases{
        {"fpga image on the CodeA", bundleImage("top.rbf", "fpga", 1, pattern(4000, 3))},
        {"gps image on the Onefile", bundleImage("gps.bin", "gps_fw_1", 2, pattern(900, 4))},
        {"empty image on the Onefile", bundleImage("none.bin", "gps_fw_2", 2, {})},
        {"empty image on the CodeA", bundleImage("none.bin", "fpga", 1, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bootloader b(devsim::BootloaderSim::preset(202));
        BundleWriter w;
        w.addImage(202, 0, c.image);
        EXPECT_EQ(upgrade(b, true, nullptr, &w),
                  (QStringList{"Uploading files: 1", "File 1/1 uploaded", "Verifying files: 1",
                               "File 1/1 verified", "Successfully done"}));
    }
}

// A block that comes back short while reading back is a read error that names it, never contents
// padded with zeros or shifted. Each read of the verification in turn is cut below any header.
TEST_F(Verification, ShortBlockInTheReadBackIsANamedReadError) {
    Bootloader clean(devsim::BootloaderSim::preset(202));
    upgrade(clean, false);
    const uint64_t writingReads = clean.device->tally().of("buffer-read");
    Bootloader verified(devsim::BootloaderSim::preset(202));
    upgrade(verified, true);
    const uint64_t allReads = verified.device->tally().of("buffer-read");
    ASSERT_GT(allReads, writingReads);
    int failed = 0;
    for (uint64_t n = writingReads + 1; n <= allReads; ++n) {
        SCOPED_TRACE(n);
        Bootloader b(devsim::BootloaderSim::preset(202),
                     devsim::FaultPlan::parse({"short-answer@buffer-read:" + std::to_string(n) + "=10"}));
        TaskOutcome outcome;
        const QStringList shown = upgrade(b, true, &outcome);
        // A short read of a medium the upgrade did not write (the Onefile's header) checks nothing.
        if (outcome.kind == TaskOutcomeKind::Done)
            continue;
        // Every one of these reads is the verification's: the settings rewrite read its block back
        // before it began.
        failed += shown.back().startsWith("Verification failed: ");
        EXPECT_TRUE(shown.back().contains("Unable to read block")) << shown.back().toStdString();
    }
    EXPECT_GT(failed, 0);
}

TEST_F(Verification, ReadBackDoesNotMistakeTheBufferForTheStoredBlock) {
    Bootloader b(devsim::BootloaderSim::preset(202));
    std::shared_ptr<BlockDevice> medium = b.driver->blockDeviceRegistry()->devices().at(2);
    const std::vector<uint8_t> written(medium->blockSize(), 0x5A);
    ASSERT_TRUE(medium->writeBlock(3, written)); // the device's buffer now holds these bytes

    const devsim::FaultPlan refuseLoad = devsim::FaultPlan::parse({"refuse@load"});
    b.server.setFaults(refuseLoad);
    EXPECT_TRUE(medium->readBlock(5).empty()); // a refused load gives no block, not the buffer
    EXPECT_EQ(medium->readBlock(3), written);
}
