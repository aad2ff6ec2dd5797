// The secure upgrade end to end against the simulated secure bootloader over TCP.
#include "tests/tasks/taskfixture.h"

#include "tasks/securebootloadertask.h"
#include "tests/common/sealedimage.h"

using devsim::BundleWriter;
using devsim::bundleImage;

namespace {

// Each test builds a bundle of sealed images, passes it to upgrade() with a simulated bootloader
// of its own, then checks both sides: the messages the task showed and the files the simulator
// recorded. The bundle is written under dir before the task runs.
struct SecureUpgrade : testing::Test {
    TempDir dir;

    // The number is used twice: as the image's file number and, cut to one byte, as the second
    // argument of pattern().
    static devsim::BundleImage sealed(const std::string& name, uint32_t number, size_t size) {
        return testbytes::sealedImage(name, number, pattern(size, static_cast<uint8_t>(number)));
    }

    // The recorder is attached before the run starts, so early messages are kept too. The outcome
    // check applies to failed runs as well: callers expecting a refusal still have the task's
    // outcome compared with what it showed.
    QStringList upgrade(Bootloader& b, const BundleWriter& w) {
        SecureBootloaderTask task(b.driver, writeBundle(w, dir));
        TaskRecorder seen(task);
        runToOutcome(task);
        expectOutcomeMatches(task, seen.messages(), "Successfully done", TaskOutcomeKind::Done);
        EXPECT_TRUE(percents(seen).empty()); // the bar does not move during a secure upgrade
        return seen.messages();
    }
};

} // namespace

TEST_F(SecureUpgrade, StreamsEachFileWithItsKeyMaterialInBlocksOf512) {
    Bootloader b(devsim::BootloaderSim::preset(devsim::kSecureModel));
    ASSERT_TRUE(b.driver->isSecureBootloader());
    BundleWriter w(BundleWriter::Form::Multibundle);
    // 1024 bytes make two blocks of 512, the count expected below; the image of size 0 makes none.
    const auto first = sealed("a.bin", 1, 1024);
    const auto empty = sealed("b.bin", 2, 0);
    w.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0, first);
    w.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0, empty);

    // The missing device context is only reported here and the run goes on to success, whereas in
    // the standard upgrade the same message ends the run.
    EXPECT_EQ(upgrade(b, w), (QStringList{"Device context is unavailable", "Uploading files: 2", "File 1/2 uploaded",
                                          "File 2/2 uploaded", "Successfully done"}));
    const std::vector<devsim::SecureFile> got = b.device->secureFiles();
    // The size must be asserted, not just expected, because got[0] and got[1] are read next.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].number, 1u);
    EXPECT_EQ(got[0].hash, first.hash);
    EXPECT_EQ(got[0].key, first.fileKey);
    EXPECT_EQ(got[0].iv, first.iv);
    EXPECT_EQ(got[0].bytes, first.data);
    EXPECT_EQ(got[0].blocks, 2u);
    EXPECT_TRUE(got[0].complete);
    EXPECT_EQ(got[1].blocks, 0u); // an empty image is announced and closed with nothing between
    EXPECT_TRUE(got[1].complete);
}

TEST_F(SecureUpgrade, FailuresEndTheRunWithTheirReason) {
    struct Case {
        const char* name;
        size_t secondSize;
        devsim::FaultPlan faults;
        QString last;
        // Counts the files the simulator has on record. A refused announcement leaves no entry, so
        // refusing the second file gives 1, not 2.
        size_t filesStarted;
    };
    // The suffix picks the second announcement: a.bin goes through and b.bin is refused.
    const devsim::FaultPlan refuseStart = devsim::FaultPlan::parse({"refuse@secure-start:2"});
    // A file that is not whole blocks is refused before the first file is announced.
    for (const Case& c : {Case{"size not a multiple of 512",
                               1000,
                               {},
                               "Invalid file size: b.bin is 1000 bytes, not a multiple of 512",
                               0},
                          Case{"announcement refused", 512, refuseStart,
                               "Unable to upload image: Unable to start file upload", 1}}) {
        SCOPED_TRACE(c.name);
        Bootloader b(devsim::BootloaderSim::preset(devsim::kSecureModel), c.faults);
        BundleWriter w(BundleWriter::Form::Multibundle);
        w.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0, sealed("a.bin", 1, 512));
        w.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0, sealed("b.bin", 2, c.secondSize));
        const QStringList shown = upgrade(b, w);
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(shown.back(), c.last);
        EXPECT_FALSE(shown.contains("Successfully done"));
        EXPECT_EQ(b.device->secureFiles().size(), c.filesStarted); // nothing of the second file was sent
    }
}

TEST_F(SecureUpgrade, ARefusedBlockOrEndNamesTheFileAndNeverSucceeds) {
    struct Case {
        const char* fault;
        QString last;
        size_t filesStarted;
    };
    // The fault counts blocks over the whole run, while the message counts within one file. a.bin
    // has 1024 / 512 = 2 blocks, so the third block sent is block 1 of 1 of b.bin.
    for (const Case& c : {Case{"refuse@secure-block:2", "Unable to upload file a.bin: the device refused block 2 of 2", 1},
                          Case{"refuse@secure-block:3", "Unable to upload file b.bin: the device refused block 1 of 1", 2},
                          Case{"refuse@secure-end:1", "Unable to upload file a.bin: the device did not accept the end of the file", 1},
                          Case{"refuse@secure-end:2", "Unable to upload file b.bin: the device did not accept the end of the file", 2}}) {
        SCOPED_TRACE(c.fault);
        Bootloader b(devsim::BootloaderSim::preset(devsim::kSecureModel), devsim::FaultPlan::parse({c.fault}));
        BundleWriter w(BundleWriter::Form::Multibundle);
        w.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0, sealed("a.bin", 1, 1024));
        w.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0, sealed("b.bin", 2, 512));
        const QStringList shown = upgrade(b, w);
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(shown.back(), c.last);
        EXPECT_FALSE(shown.contains("Successfully done"));
        const std::vector<devsim::SecureFile> got = b.device->secureFiles();
        EXPECT_EQ(got.size(), c.filesStarted); // the upgrade stopped at the refused file
        ASSERT_FALSE(got.empty());
        // The refused file was already announced, so it is the last entry and stays incomplete,
        // even when all its blocks were accepted and only its end was refused.
        EXPECT_FALSE(got.back().complete);
    }
}

TEST_F(SecureUpgrade, OtherSystemTypeSendsNothing) {
    Bootloader b(devsim::BootloaderSim::preset(devsim::kSecureModel));
    BundleWriter w(BundleWriter::Form::Multibundle);
    w.addImage(202, 0, sealed("a.bin", 1, 512));
    EXPECT_EQ(upgrade(b, w), QStringList{"Invalid system type: the file is for 202/0, this unit is 160/0"});
    EXPECT_EQ(b.writesSeen(), 0u);
}
