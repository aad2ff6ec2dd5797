// Read-back verification of the standard upgrade against a simulated model 202 over TCP, including
// a device that acknowledges writes it did not keep.
#include "tests/tasks/taskfixture.h"

#include "tests/common/byteflip.h"

#include "tasks/readbackblockdevice.h"
#include "tasks/task.h"

using devsim::bundleImage;
using devsim::BundleWriter;
using devsimtest::FlipStoredByte;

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

    QStringList upgrade(Bootloader& b, bool verify, TaskOutcome* outcome = nullptr) {
        Task task(b.driver, writeBundle(bundle(), dir));
        task.setSettingsCopyDirectory(QString::fromStdString(dir.path));
        task.setVerifyAfterWriting(verify);
        Collector seen;
        seen.attach(task);
        runToEnd(task);
        expectOutcomeMatches(task, seen.messages, "Successfully done", TaskOutcomeKind::Done);
        if (outcome)
            *outcome = task.outcome();
        return seen.messages;
    }
};

size_t bufferWritesTo(const devsim::BootloaderSim& device, uint8_t medium) {
    size_t n = 0;
    for (const devsim::SimPacket& p : device.requests())
        n += p.command == devsim::kCmdBuffer && p.payload.size() > 1 && p.payload[0] == medium &&
             p.payload[1] == devsim::kBufferWrite;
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
    // and their entry: the settings' contents are the last write but one.
    size_t sfsWrites = 0;
    {
        Bootloader clean(devsim::BootloaderSim::preset(202));
        upgrade(clean, false);
        sfsWrites = bufferWritesTo(*clean.device, kSfs);
        ASSERT_GE(sfsWrites, 4u);
    }
    struct Case {
        const char* name;
        uint8_t medium;
        uint32_t nthWrite;
        QString failure;
    };
    const std::vector<Case> cases{
        {"new file on the SFS", kSfs, 2, "Verification failed: next.rbf on medium 0"},
        {"image replaced on the CodeA", kCodeA, 1, "Verification failed: app.bin on medium 1"},
        {"settings rewrite", kSfs, static_cast<uint32_t>(sfsWrites - 1),
         "Verification failed: invariants on medium 0"},
    };
    for (const Case& c : cases) {
        for (bool verify : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (verify ? ", verified" : ", not verified"));
            auto sim = devsim::BootloaderSim::preset(202);
            auto flip = std::make_shared<FlipStoredByte>(sim, c.medium, c.nthWrite, 5);
            Bootloader b(sim, flip);
            TaskOutcome outcome;
            const QStringList shown = upgrade(b, verify, &outcome);
            EXPECT_EQ(flip->flipped(), 1);
            if (!verify) {
                EXPECT_EQ(shown.back(), "Successfully done"); // the device said yes to every write
                continue;
            }
            EXPECT_EQ(shown.back(), c.failure);
            EXPECT_FALSE(shown.contains("Successfully done"));
            EXPECT_EQ(outcome.kind, TaskOutcomeKind::Failed);
            EXPECT_EQ(outcome.reason, c.failure);
            // A bad image stops the run before the settings name it.
            if (c.failure != cases.back().failure) {
                EXPECT_EQ(b.device->invariants()->value("fpga_filename"), "top.rbf");
            }
        }
    }
}

TEST_F(Verification, ReadBackDoesNotMistakeTheBufferForTheStoredBlock) {
    Bootloader b(devsim::BootloaderSim::preset(202));
    std::shared_ptr<BlockDevice> medium = b.driver->blockDeviceRegistry()->devices().at(2);
    const std::vector<uint8_t> written(medium->blockSize(), 0x5A);
    ASSERT_TRUE(medium->writeBlock(3, written)); // the device's buffer now holds these bytes

    devsim::FaultPlan refuseLoad;
    refuseLoad.refuseNth = 1;
    refuseLoad.refuseCommand = devsim::kCmdBuffer;
    refuseLoad.refuseSubCommand = devsim::kBufferLoad;
    b.server.setFaults(refuseLoad);
    EXPECT_TRUE(medium->readBlock(5).empty()); // a refused load gives no block, not the buffer

    b.server.setFaults(refuseLoad);
    ReadBackBlockDevice readBack(medium);
    EXPECT_TRUE(readBack.readBlock(5).empty());
    EXPECT_EQ(readBack.readBlock(3), written);
    EXPECT_FALSE(readBack.writeBlock(3, written));
}
