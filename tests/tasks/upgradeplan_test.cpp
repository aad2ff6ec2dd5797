// Planning an upgrade without writing: what the plan says for simulated devices over TCP, that it
// sends no request that changes the device, and that the real upgrade then does what it said.
#include "tests/tasks/taskfixture.h"

#include "devsim/simlayout.h"
#include "devsim/simpresets.h"
#include "tasks/task.h"
#include "tasks/upgradeplan.h"

#include <functional>

using devsim::bundleImage;
using devsim::BundleWriter;

namespace {

// Holds the two images that the cases share and the folder for the bundle files. Each bundle is
// written under the same name, so a new one overwrites the one before.
struct Planning : testing::Test {
    TempDir dir;
    std::vector<uint8_t> fpga = pattern(3000, 1);
    std::vector<uint8_t> mcu = pattern(5000, 2);

    // This member hides the free function of the same name, so the leading `::` is needed to reach
    // the one in the fixture header.
    BundleWriter usualBundle(int32_t systemType = 202) { return ::usualBundle(fpga, mcu, systemType); }

    // Plans, checks that nothing was written, then runs the real upgrade; returns the plan and
    // whether the run ended done.
    UpgradePlan planThenUpgrade(Bootloader& b, const BundleWriter& w, bool* done) {
        // The plan and the run use the same opened bundle and the same driver, so a difference
        // between them can only come from how each decides.
        QSharedPointer<GenericBundle> bundle = writeBundle(w, dir);
        const UpgradePlan plan = planUpgrade(b.driver, *bundle);
        // Checked between planning and running. The count belongs to the device and is never reset
        // here, so `b` must be a device that has not been written to yet.
        EXPECT_EQ(b.writesSeen(), 0u);
        Task task(b.driver, bundle);
        task.setSettingsCopyDirectory(QString::fromStdString(dir.path));
        runToOutcome(task);
        *done = task.outcome().kind == TaskOutcomeKind::Done;
        return plan;
    }
};

} // namespace

TEST_F(Planning, GoodBundleOnAModel202) {
    Bootloader b(devsim::BootloaderSim::preset(202));
    QSharedPointer<GenericBundle> bundle = writeBundle(usualBundle(), dir);
    const UpgradePlan plan = planUpgrade(b.driver, *bundle);
    // The simulated device counts the writes itself, so this does not depend on what the planner
    // says of its own work.
    EXPECT_EQ(b.writesSeen(), 0u);

    EXPECT_TRUE(plan.wouldSucceed()) << plan.reason.toStdString();
    EXPECT_FALSE(plan.secure);
    EXPECT_EQ(plan.systemType.type, 202);
    ASSERT_EQ(plan.images.size(), 2);
    const ImagePlan& top = plan.images[0];
    EXPECT_EQ(top.medium, 0);
    EXPECT_EQ(top.fileSystem, "SFS");
    EXPECT_EQ(top.action, ImagePlan::Action::Add); // the preset's SFS holds no type-1 file
    EXPECT_EQ(top.storedName, "top.rbf");
    EXPECT_EQ(top.sizeBytes, 3000);
    EXPECT_EQ(top.neededBytes, 6 * 512); // 5 whole blocks, reserved 1.2 times
    EXPECT_GT(top.roomBytes, top.neededBytes);
    const ImagePlan& app = plan.images[1];
    EXPECT_EQ(app.fileSystem, "CodeA");
    EXPECT_EQ(app.action, ImagePlan::Action::Replace);
    EXPECT_EQ(app.replacedName, "mcu.bin");
    // This is 49452 bytes, the size the described line further down prints. The room of 2046
    // blocks of 1024 bytes is likewise its 2095104.
    EXPECT_EQ(app.replacedSizeBytes, 48 * 1024 + 300);
    EXPECT_EQ(app.roomBytes, 2046 * 1024); // blocks 2 to 2047
    EXPECT_TRUE(app.fits());

    EXPECT_TRUE(plan.settings.found);
    EXPECT_EQ(plan.settings.medium, 0);
    EXPECT_TRUE(plan.settings.rewritten);
    // Only the setting that this bundle changes is listed. Values that are kept, such as the MAC
    // address, belong in `carriedOver`.
    EXPECT_EQ(plan.settings.changes, (QList<QPair<QString, QString>>{{"fpga_filename", "top.rbf"}}));
    EXPECT_TRUE(plan.settings.carriedOver.contains("ethernet/mac"));
    EXPECT_FALSE(plan.settings.macMadeUp);

    const QStringList lines = plan.describe();
    EXPECT_EQ(lines.size(), 4);
    // The whole sentence is compared, so any change to the wording or to the numbers in it has to
    // be made here too.
    EXPECT_TRUE(
        lines.contains("image app.bin (mcu, 5000 bytes): medium 1 (CodeA): replaces mcu.bin (49452 bytes) as "
                       "app.bin, room 2095104 bytes: fits"))
        << lines.join('\n').toStdString();
}

TEST_F(Planning, ReasonsTheUpgradeWouldFailAndTheRunAgrees) {
    // `bundle` is a function, so a case's images are built only when its turn comes. `reasonStart`
    // need only match the beginning of the reason.
    struct Case {
        const char* name;
        std::function<BundleWriter()> bundle;
        QString reasonStart;
    };
    const std::vector<Case> cases{
        {"other system type", [&] { return usualBundle(203); }, "Invalid system type"},
        {"image too large for the CodeA",
         [&] {
             // The image is 2046 * 1024 = 2095104 bytes, exactly the room of the CodeA, and still
             // must be refused: it needs 2096128 bytes, one block of 1024 more than its data.
             BundleWriter w;
             w.addImage(202, 0, bundleImage("top.rbf", "fpga", 0, fpga));
             w.addImage(202, 0, bundleImage("huge.bin", "mcu", 1, pattern(2046 * 1024, 3)));
             return w;
         },
         "huge.bin (2095104 bytes) does not fit in the CodeA on medium 1: it needs 2096128 bytes, room for "
         "2095104"},
        {"image too large for the Onefile",
         [&] {
             BundleWriter w;
             w.addImage(202, 0, bundleImage("conf.bin", "mcu", 2, pattern(128 * 1024, 4)));
             return w;
         },
         "conf.bin (131072 bytes) does not fit in the Onefile on medium 2"},
        {"two new files that fit the SFS only one at a time",
         [&] {
             // Each file is 2200 * 1024 = 2252800 bytes and of its own type, so the second does
             // not replace the first. The reason names only the second, which shows that the plan
             // has to subtract the room the first one takes.
             BundleWriter w;
             w.addImage(202, 0, bundleImage("a.rbf", "fpga", 0, pattern(2200 * 1024, 5)));
             w.addImage(202, 0, bundleImage("b.gps", "gps_fw_1", 0, pattern(2200 * 1024, 6)));
             return w;
         },
         "b.gps (2252800 bytes) does not fit in the SFS on medium 0"},
        {"unknown type",
         [&] {
             // The type differs from the known "fpga" only in its capitals, so this pins that type
             // names are compared with regard to case.
             BundleWriter w;
             w.addImage(202, 0, bundleImage("x.bin", "FPGA", 0, fpga));
             return w;
         },
         "Unknown file type FPGA of x.bin"},
        {"media number past the list",
         [&] {
             // The media of this device are numbered 0 to 2, so 3 is the first number past the
             // end.
             BundleWriter w;
             w.addImage(202, 0, bundleImage("x.bin", "fpga", 3, fpga));
             return w;
         },
         "Invalid media number 3 for x.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, because planThenUpgrade expects a write count that is still
        // zero.
        Bootloader b(devsim::BootloaderSim::preset(202));
        // Starts as true, the opposite of what is expected, so the check below passes only if the
        // call really set it.
        bool done = true;
        const UpgradePlan plan = planThenUpgrade(b, c.bundle(), &done);
        EXPECT_FALSE(plan.wouldSucceed());
        EXPECT_TRUE(plan.reason.startsWith(c.reasonStart)) << plan.reason.toStdString();
        EXPECT_FALSE(done);
    }
}

// Layouts where an earlier planner, which restated the file systems' rules, said "would go ahead"
// and the upgrade then failed half written. Plan and run now make one decision: the plan names the
// reason, and the upgrade stops with that reason before its first write.
TEST_F(Planning, PlanAndRunAgreeWhereAnEarlierPlannerDidNot) {
    constexpr uint32_t kSfs = devsim::kMediumSfs | 2;
    const std::vector<uint8_t> settings = devsim::InvariantsBuilder().fpgaFilename("top.rbf").bytes();
    // Replaces medium 0 with a new one of `blocks` blocks of 512 bytes that holds just `files`.
    // The medium's info is made after the files are laid out, from the finished medium.
    auto sfsOf = [](devsim::DeviceState& s, uint32_t blocks, const std::vector<devsim::LayoutFile>& files) {
        devsim::SimMedium sfs = devsim::SimMedium::erased(kSfs, 512, blocks);
        devsim::layoutSfs(sfs, files);
        sfs.info = devsim::mediumInfo(sfs);
        s.media[0] = sfs;
    };
    // The entry `index` of the first AT block: its type byte and first block field.
    auto patchEntry = [](devsim::DeviceState& s, size_t index, int type, int64_t firstBlock) {
        // An entry takes 32 bytes, with the type in byte 0 and the first block in bytes 16 to 19,
        // lowest byte first. A negative argument leaves its field alone. For entry 0 and first
        // block 62, bytes 16 to 19 become 62, 0, 0, 0. The block is changed in a copy, so it has
        // to be stored back.
        std::vector<uint8_t> at = s.media[0].block(1);
        if (type >= 0)
            at[index * 32] = static_cast<uint8_t>(type);
        if (firstBlock >= 0)
            for (int i = 0; i < 4; ++i)
                at[index * 32 + 16 + i] = static_cast<uint8_t>(firstBlock >> (8 * i));
        s.media[0].setBlock(1, at);
    };
    struct Case {
        const char* name;
        // Applied to the device before the bootloader connection is made, so the driver meets the
        // altered layout from the start.
        std::function<void(devsim::DeviceState&)> layout;
        std::function<BundleWriter()> bundle;
        QString reason;
    };
    const std::vector<Case> cases{
        {"the rewritten settings file outgrows its reservation",
         [&](devsim::DeviceState& s) {
             // The settings are the only file and 64 blocks leave plenty of free space, so the
             // reservation of the settings file is the one limit that can stop this upgrade.
             sfsOf(s, 64, {{"02.invariants", settings}});
         },
         [&] {
             // The new value alone is 600 characters, more than a block of 512 bytes, while the
             // present settings name just "top.rbf". The image itself would fit, so the plan must
             // also work out the size of the rewritten settings.
             BundleWriter w;
             auto f = bundleImage("top.rbf", "fpga", 0, fpga);
             f.invariantKey = "fpga_filename";
             f.invariantValue = std::string(600, 'n');
             w.addImage(202, 0, f);
             return w;
         },
         "invariants ("},
        {"a free entry before a used one places the second new file after the used one",
         [&](devsim::DeviceState& s) {
             // A 12-block hole (a deleted file) before the settings, one free block after them.
             sfsOf(s, 16, {{"05.hole", pattern(5120, 1)}, {"02.invariants", settings}});
             // Type 0 marks the first entry as free and -1 keeps its block field. The 5120 bytes
             // are 10 blocks, reserved 1.2 times, which makes the hole of 12.
             patchEntry(s, 0, 0, -1);
         },
         [&] {
             // By size alone both files would go into the hole, as they need 2 and 4 blocks of its
             // 12. But the first takes the free entry before the settings, and the second gets an
             // entry after them, where a single block is left.
             BundleWriter w;
             w.addImage(202, 0, bundleImage("a.rbf", "fpga", 0, pattern(1024, 2)));
             w.addImage(202, 0, bundleImage("b.gps", "gps_fw_1", 0, pattern(2048, 3)));
             return w;
         },
         "b.gps (2048 bytes) does not fit in the SFS on medium 0"},
        {"the file to be replaced lies past the medium's end",
         [&](devsim::DeviceState& s) {
             sfsOf(s, 64, {{"01.old.rbf", pattern(2000, 4)}, {"02.invariants", settings}});
             // The type stays, so the entry is still a used one that the new image would replace.
             // Only its first block moves, to 62 on a medium whose last block is 63.
             patchEntry(s, 0, -1, 62);
         },
         [&] {
             BundleWriter w;
             // Within the reservation's four blocks, but three of them past the medium's 64.
             w.addImage(202, 0, bundleImage("top.rbf", "fpga", 0, pattern(1500, 5)));
             return w;
         },
         "top.rbf (fpga) cannot be written to the SFS on medium 0: SFS: Filesystem is inconsitent"},
        {"an empty image for a medium of unusable geometry",
         [&](devsim::DeviceState& s) {
             // Blocks of 16 bytes are what makes the geometry unusable here. The info is made
             // again from this medium so that the device reports the same geometry as it has.
             devsim::SimMedium tiny = devsim::SimMedium::erased(devsim::kMediumOnefile | 3, 16, 64);
             tiny.info = devsim::mediumInfo(tiny);
             s.media[2] = tiny;
         },
         [&] {
             // The empty image has no bytes to store, so comparing sizes would not catch it. It
             // comes second, after an image that could be written, to show that the upgrade checks
             // all images before it writes the first.
             BundleWriter w;
             w.addImage(202, 0, bundleImage("top.rbf", "fpga", 0, fpga));
             w.addImage(202, 0, bundleImage("empty.bin", "mcu", 2, {}));
             return w;
         },
         "empty.bin (mcu) cannot be written to the Onefile on medium 2: Onefile: Unusable geometry of medium "
         "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = devsim::BootloaderSim::preset(202);
        // Done before the connection below, so that nothing the driver reads on connecting is out
        // of date.
        device->modify(c.layout);
        // The vector holds copies, so they keep the state before planning and can be compared with
        // the media after the run.
        const std::vector<devsim::SimMedium> before{device->medium(0), device->medium(1), device->medium(2)};
        Bootloader b(device);
        QSharedPointer<GenericBundle> bundle = writeBundle(c.bundle(), dir);
        const UpgradePlan plan = planUpgrade(b.driver, *bundle);
        EXPECT_TRUE(plan.reason.startsWith(c.reason)) << plan.reason.toStdString();
        Task task(b.driver, bundle);
        task.setSettingsCopyDirectory(QString::fromStdString(dir.path));
        runToOutcome(task);
        EXPECT_EQ(task.outcome().kind, TaskOutcomeKind::Failed);
        // The plan's reason was compared by its beginning only, but the run must give exactly the
        // same text.
        EXPECT_EQ(task.outcome().reason, plan.reason);
        // Counts from the start of the connection, so it covers the plan and the failed run
        // together. The media are then compared as well, in case a change went uncounted.
        EXPECT_EQ(b.writesSeen(), 0u);
        for (size_t m = 0; m < before.size(); ++m)
            EXPECT_TRUE(device->medium(m) == before[m]) << "medium " << m << " was changed";
    }
}

TEST_F(Planning, ASecondUpgradeReplacesIntoTheReservation) {
    Bootloader b(devsim::BootloaderSim::preset(202));
    bool done = false;
    // The returned plan is not needed. This call is here for the real upgrade, which leaves
    // top.rbf on the device for the loop to replace.
    planThenUpgrade(b, usualBundle(), &done);
    ASSERT_TRUE(done);
    // top.rbf now has 6 blocks of 512 bytes reserved; a replacement must fit them.
    for (size_t size : {size_t(3072), size_t(3073)}) {
        // The loop only plans and never writes, so both sizes meet the same device. 3072 is 6 *
        // 512 and just fits, and 3073 is one byte too many.
        SCOPED_TRACE(size);
        BundleWriter w;
        // The name differs from the stored "top.rbf", so the file to replace is found by its type
        // and not by its name.
        w.addImage(202, 0, bundleImage("new.rbf", "fpga", 0, pattern(size, 8)));
        QSharedPointer<GenericBundle> bundle = writeBundle(w, dir);
        const UpgradePlan plan = planUpgrade(b.driver, *bundle);
        ASSERT_EQ(plan.images.size(), 1);
        EXPECT_EQ(plan.images[0].action, ImagePlan::Action::Replace);
        EXPECT_EQ(plan.images[0].replacedName, "top.rbf");
        // For a replacement the room is the old file's reservation, not the free space of the
        // whole medium.
        EXPECT_EQ(plan.images[0].roomBytes, 3072);
        EXPECT_EQ(plan.wouldSucceed(), size == 3072) << plan.reason.toStdString();
    }
}

TEST_F(Planning, SettingsPlanForAUnitWithoutMac) {
    // This device's settings hold a device id but no MAC address, so the plan has to announce that
    // the upgrade will make one up.
    Bootloader b(model18WithoutMac());
    QSharedPointer<GenericBundle> bundle = writeBundle(model18Bundle(fpga), dir);
    const UpgradePlan plan = planUpgrade(b.driver, *bundle);
    EXPECT_TRUE(plan.wouldSucceed());
    EXPECT_TRUE(plan.settings.rewritten);
    EXPECT_TRUE(plan.settings.macMadeUp);
    EXPECT_TRUE(plan.settings.carriedOver.contains("device_id"));
    // An address that is made up must not also be listed as carried over, since there was none to
    // carry.
    EXPECT_FALSE(plan.settings.carriedOver.contains("ethernet/mac"));
}

TEST_F(Planning, SecureBootloaderTakesWholeBlocksOnly) {
    Bootloader b(devsim::BootloaderSim::preset(devsim::kSecureModel));
    BundleWriter w(BundleWriter::Form::Multibundle);
    // 1024 bytes are two whole blocks of 512. 1000 bytes are one block and 488 bytes more, so the
    // second image has to be refused.
    for (const auto& [name, size] : {std::pair<const char*, size_t>{"a.bin", 1024}, {"b.bin", 1000}}) {
        auto image = bundleImage(name, "fpga", 0, pattern(size, 1));
        image.encrypted = true;
        image.fileNumber = 1;
        // The key, the IV and the hash are plain patterns of 32, 16 and 32 bytes. The first image
        // still has to be planned as fitting, so this test says nothing about whether an image
        // would decrypt.
        image.fileKey = pattern(32, 2);
        image.iv = pattern(16, 3);
        image.hash = pattern(32, 4);
        w.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0, image);
    }
    QSharedPointer<GenericBundle> bundle = writeBundle(w, dir);
    const UpgradePlan plan = planUpgrade(b.driver, *bundle);
    EXPECT_EQ(b.writesSeen(), 0u);
    EXPECT_TRUE(plan.secure);
    ASSERT_EQ(plan.images.size(), 2);
    // The secure flow sends images as a stream of blocks, so the plan has its own action for it
    // instead of adding or replacing a file.
    EXPECT_EQ(plan.images[0].action, ImagePlan::Action::Stream);
    EXPECT_TRUE(plan.images[0].fits());
    EXPECT_FALSE(plan.images[1].fits());
    // The refusal of the second image decides the reason for the whole plan, although the first
    // one fits.
    EXPECT_TRUE(plan.reason.startsWith("Invalid file size")) << plan.reason.toStdString();
}
