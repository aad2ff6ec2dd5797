// Planning an upgrade without writing: what the plan says for simulated devices over TCP, that it
// sends no request that changes the device, and that the real upgrade then does what it said.
#include "tests/tasks/taskfixture.h"

#include "tasks/task.h"
#include "tasks/upgradeplan.h"

#include <functional>

using devsim::bundleImage;
using devsim::BundleWriter;

namespace {

struct Planning : testing::Test {
    TempDir dir;
    std::vector<uint8_t> fpga = pattern(3000, 1);
    std::vector<uint8_t> mcu = pattern(5000, 2);

    BundleWriter usualBundle(int32_t systemType = 202) { return ::usualBundle(fpga, mcu, systemType); }

    // Plans, checks that nothing was written, then runs the real upgrade; returns the plan and
    // whether the run ended done.
    UpgradePlan planThenUpgrade(Bootloader& b, const BundleWriter& w, bool* done) {
        QSharedPointer<GenericBundle> bundle = writeBundle(w, dir);
        const UpgradePlan plan = planUpgrade(b.driver, *bundle);
        EXPECT_EQ(b.writesSeen(), 0u);
        Task task(b.driver, bundle);
        task.setSettingsCopyDirectory(QString::fromStdString(dir.path));
        runToEnd(task);
        *done = task.outcome().kind == TaskOutcomeKind::Done;
        return plan;
    }
};

} // namespace

TEST_F(Planning, GoodBundleOnAModel202) {
    Bootloader b(devsim::BootloaderSim::preset(202));
    QSharedPointer<GenericBundle> bundle = writeBundle(usualBundle(), dir);
    const UpgradePlan plan = planUpgrade(b.driver, *bundle);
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
    EXPECT_EQ(app.replacedSizeBytes, 48 * 1024 + 300);
    EXPECT_EQ(app.roomBytes, 2046 * 1024); // blocks 2 to 2047
    EXPECT_TRUE(app.fits());

    EXPECT_TRUE(plan.settings.found);
    EXPECT_EQ(plan.settings.medium, 0);
    EXPECT_TRUE(plan.settings.rewritten);
    EXPECT_EQ(plan.settings.changes, (QList<QPair<QString, QString>>{{"fpga_filename", "top.rbf"}}));
    EXPECT_TRUE(plan.settings.carriedOver.contains("ethernet/mac"));
    EXPECT_FALSE(plan.settings.macMadeUp);

    const QStringList lines = plan.describe();
    EXPECT_EQ(lines.size(), 4);
    EXPECT_TRUE(
        lines.contains("image app.bin (mcu, 5000 bytes): medium 1 (CodeA): replaces mcu.bin (49452 bytes) as "
                       "app.bin, room 2095104 bytes: fits"))
        << lines.join('\n').toStdString();
}

TEST_F(Planning, ReasonsTheUpgradeWouldFailAndTheRunAgrees) {
    struct Case {
        const char* name;
        std::function<BundleWriter()> bundle;
        QString reasonStart;
    };
    const std::vector<Case> cases{
        {"other system type", [&] { return usualBundle(203); }, "Invalid system type"},
        {"image too large for the CodeA",
         [&] {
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
             BundleWriter w;
             w.addImage(202, 0, bundleImage("a.rbf", "fpga", 0, pattern(2200 * 1024, 5)));
             w.addImage(202, 0, bundleImage("b.gps", "gps_fw_1", 0, pattern(2200 * 1024, 6)));
             return w;
         },
         "b.gps (2252800 bytes) does not fit in the SFS on medium 0"},
        {"unknown type",
         [&] {
             BundleWriter w;
             w.addImage(202, 0, bundleImage("x.bin", "FPGA", 0, fpga));
             return w;
         },
         "Unknown file type FPGA of x.bin"},
        {"media number past the list",
         [&] {
             BundleWriter w;
             w.addImage(202, 0, bundleImage("x.bin", "fpga", 3, fpga));
             return w;
         },
         "Invalid media number 3 for x.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bootloader b(devsim::BootloaderSim::preset(202));
        bool done = true;
        const UpgradePlan plan = planThenUpgrade(b, c.bundle(), &done);
        EXPECT_FALSE(plan.wouldSucceed());
        EXPECT_TRUE(plan.reason.startsWith(c.reasonStart)) << plan.reason.toStdString();
        EXPECT_FALSE(done);
    }
}

TEST_F(Planning, ASecondUpgradeReplacesIntoTheReservation) {
    Bootloader b(devsim::BootloaderSim::preset(202));
    bool done = false;
    planThenUpgrade(b, usualBundle(), &done);
    ASSERT_TRUE(done);
    // top.rbf now has 6 blocks of 512 bytes reserved; a replacement must fit them.
    for (size_t size : {size_t(3072), size_t(3073)}) {
        SCOPED_TRACE(size);
        BundleWriter w;
        w.addImage(202, 0, bundleImage("new.rbf", "fpga", 0, pattern(size, 8)));
        QSharedPointer<GenericBundle> bundle = writeBundle(w, dir);
        const UpgradePlan plan = planUpgrade(b.driver, *bundle);
        ASSERT_EQ(plan.images.size(), 1);
        EXPECT_EQ(plan.images[0].action, ImagePlan::Action::Replace);
        EXPECT_EQ(plan.images[0].replacedName, "top.rbf");
        EXPECT_EQ(plan.images[0].roomBytes, 3072);
        EXPECT_EQ(plan.wouldSucceed(), size == 3072) << plan.reason.toStdString();
    }
}

TEST_F(Planning, SettingsPlanForAUnitWithoutMac) {
    Bootloader b(model18WithoutMac());
    QSharedPointer<GenericBundle> bundle = writeBundle(model18Bundle(fpga), dir);
    const UpgradePlan plan = planUpgrade(b.driver, *bundle);
    EXPECT_TRUE(plan.wouldSucceed());
    EXPECT_TRUE(plan.settings.rewritten);
    EXPECT_TRUE(plan.settings.macMadeUp);
    EXPECT_TRUE(plan.settings.carriedOver.contains("device_id"));
    EXPECT_FALSE(plan.settings.carriedOver.contains("ethernet/mac"));
}

TEST_F(Planning, SecureBootloaderTakesWholeBlocksOnly) {
    Bootloader b(devsim::BootloaderSim::preset(devsim::kSecureModel));
    BundleWriter w(BundleWriter::Form::Multibundle);
    for (const auto& [name, size] : {std::pair<const char*, size_t>{"a.bin", 1024}, {"b.bin", 1000}}) {
        auto image = bundleImage(name, "fpga", 0, pattern(size, 1));
        image.encrypted = true;
        image.fileNumber = 1;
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
    EXPECT_EQ(plan.images[0].action, ImagePlan::Action::Stream);
    EXPECT_TRUE(plan.images[0].fits());
    EXPECT_FALSE(plan.images[1].fits());
    EXPECT_TRUE(plan.reason.startsWith("Invalid file size")) << plan.reason.toStdString();
}
