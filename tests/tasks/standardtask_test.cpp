// The standard upgrade end to end: a real Task thread driving a simulated model 202/18 device over TCP.
#include "tests/tasks/taskfixture.h"

#include "tasks/task.h"

#include <fstream>
#include <iterator>
#include <set>

using devsim::BundleWriter;
using devsim::bundleImage;

namespace {

constexpr size_t kSfs = 0, kCodeA = 1;

struct StandardTask : testing::Test {
    TempDir dir;
    std::vector<uint8_t> fpga = pattern(3000, 1);
    std::vector<uint8_t> mcu = pattern(5000, 2);

    // Some tests change the images' bytes before they write the file.
    BundleWriter usualBundle(int32_t systemType = 202) { return ::usualBundle(fpga, mcu, systemType); }

    // Runs a Task on the connection and returns what it showed.
    QStringList upgrade(Bootloader& b, QSharedPointer<GenericBundle> bundle, std::vector<int>* progress = nullptr,
                        QString* copyPath = nullptr) {
        Task task(b.driver, bundle);
        task.setSettingsCopyDirectory(QString::fromStdString(dir.path));
        TaskRecorder seen(task);
        runToOutcome(task);
        expectOutcomeMatches(task, seen.messages(), "Successfully done", TaskOutcomeKind::Done);
        const std::vector<int> bar = percents(seen);
        if (progress)
            *progress = bar;
        if (copyPath)
            *copyPath = task.settingsCopyPath();
        return seen.messages();
    }
};

} // namespace

TEST_F(StandardTask, WritesImagesKeepsMacAndSetsFpgaFilename) {
    Bootloader b(devsim::BootloaderSim::preset(202));
    const auto before = b.device->invariants();
    ASSERT_TRUE(before && before->has("ethernet/mac"));
    const std::vector<uint8_t> originalSettings = *b.device->readFile(kSfs, "invariants");

    std::vector<int> progress;
    QString copy;
    const QStringList shown = upgrade(b, writeBundle(usualBundle(), dir), &progress, &copy);

    EXPECT_EQ(shown, (QStringList{"Uploading files: 2", "File 1/2 uploaded", "File 2/2 uploaded", "Successfully done"}));
    // fpga into the SFS (added: the preset has no type-1 file), mcu replaces the CodeA image
    EXPECT_EQ(b.device->readFile(kSfs, "top.rbf"), fpga);
    const devsim::SimListing codeA = b.device->listing(kCodeA);
    ASSERT_EQ(codeA.files.size(), 1u);
    EXPECT_EQ(codeA.files[0].name, "app.bin");
    EXPECT_TRUE(codeA.files[0].consistent);
    EXPECT_EQ(b.device->readFile(kCodeA, "app.bin"), mcu);

    const auto after = b.device->invariants();
    ASSERT_TRUE(after && after->valid) << (after ? after->problem : "no invariants");
    EXPECT_EQ(after->value("ethernet/mac"), before->value("ethernet/mac"));
    EXPECT_EQ(after->value("fpga_filename"), "top.rbf");

    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // The bar moves when the percentage changes, not once per block with the same value.
    EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_GE(progress.front(), 0);
    EXPECT_NE(std::find_if(progress.begin(), progress.end(), [](int p) { return p >= 50 && p < 100; }), progress.end());

    // The unit's settings as read were kept before they were rewritten.
    ASSERT_FALSE(copy.isEmpty());
    std::ifstream in(copy.toStdString(), std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), originalSettings);
    EXPECT_NE(copy.toStdString().find("invariants-202-"), std::string::npos);
}

TEST_F(StandardTask, SecondUpgradeReplacesTheFileOfTheSameType) {
    Bootloader b(devsim::BootloaderSim::preset(202));
    upgrade(b, writeBundle(usualBundle(), dir));
    fpga = pattern(1800, 9);
    BundleWriter w;
    w.addImage(202, 0, bundleImage("new.rbf", "fpga", 0, fpga));
    EXPECT_EQ(upgrade(b, writeBundle(w, dir)).back(), "Successfully done");
    int fpgaFiles = 0;
    for (const devsim::SimFile& f : b.device->listing(kSfs).files)
        fpgaFiles += f.type == 1;
    EXPECT_EQ(fpgaFiles, 1);
    EXPECT_EQ(b.device->readFile(kSfs, "new.rbf"), fpga);
    EXPECT_FALSE(b.device->readFile(kSfs, "top.rbf"));
}

TEST_F(StandardTask, MissingMacIsMadeFromDeviceId) {
    Bootloader b(model18WithoutMac());
    EXPECT_EQ(upgrade(b, writeBundle(model18Bundle(fpga), dir)).back(), "Successfully done");
    const auto after = b.device->invariants();
    ASSERT_TRUE(after && after->valid);
    // eight bytes 00 66 <id, most significant first> 00 00; the address is the first six
    EXPECT_EQ(after->value("ethernet/mac"), "00:66:00:12:34:56");
    EXPECT_EQ(after->value("device_id"), "0x00123456");
}

TEST_F(StandardTask, WithoutAnInvariantKeyTheSettingsStayUntouched) {
    devsim::PresetOptions options;
    options.mac = false;
    Bootloader b(devsim::BootloaderSim::preset(202, options));
    const auto original = b.device->readFile(kSfs, "invariants");
    BundleWriter w;
    w.addImage(202, 0, bundleImage("top.rbf", "fpga", 0, fpga));
    EXPECT_EQ(upgrade(b, writeBundle(w, dir)).back(), "Successfully done");
    EXPECT_EQ(b.device->readFile(kSfs, "invariants"), original);
}

TEST_F(StandardTask, DeviceWithoutSettingsFileStillGetsItsImages) {
    devsim::PresetOptions options;
    options.invariants = false;
    Bootloader b(devsim::BootloaderSim::preset(202, options));
    const QStringList shown = upgrade(b, writeBundle(usualBundle(), dir));
    EXPECT_EQ(shown, (QStringList{"Invariants not found", "Uploading files: 2", "File 1/2 uploaded",
                                  "File 2/2 uploaded", "Successfully done"}));
    EXPECT_EQ(b.device->readFile(kSfs, "top.rbf"), fpga);
    EXPECT_FALSE(b.device->invariants());
}

TEST_F(StandardTask, RefusalsBeforeWritingLeaveTheDeviceUntouched) {
    struct Case {
        const char* name;
        std::function<void(BundleWriter&, devsim::BootloaderSim&)> setUp;
        QStringList shown;
    };
    const std::vector<Case> cases{
        {"other system type",
         [&](BundleWriter& w, devsim::BootloaderSim&) { w = usualBundle(203); },
         {"Invalid system type: the file is for 203/0, this unit is 202/0"}},
        {"no device context",
         [&](BundleWriter& w, devsim::BootloaderSim& d) {
             auto c = d.config();
             c.systemType = 999;
             d.setConfig(c);
             w = usualBundle(999);
         },
         {"Device context is unavailable"}},
        {"member missing from the archive",
         [&](BundleWriter& w, devsim::BootloaderSim&) {
             auto gone = bundleImage("gone.bin", "mcu", 1, mcu);
             gone.inArchive = false;
             w.addImage(202, 0, gone);
         },
         {"File gone.bin is missing from the firmware file or cannot be read"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = devsim::BootloaderSim::preset(202);
        BundleWriter w = usualBundle();
        c.setUp(w, *sim);
        Bootloader b(sim);
        EXPECT_EQ(upgrade(b, writeBundle(w, dir)), c.shown);
        EXPECT_EQ(b.writesSeen(), 0u);
    }
}

// Whether an image can go where its media number points is known before the first write: such an
// image ends the upgrade while the unit is still as it was, not after the images before it.
TEST_F(StandardTask, ImageThatCannotGoWhereItsNumberPointsEndsTheRunBeforeAnyWrite) {
    struct Case {
        const char* name;
        devsim::BundleImage bad;
        QString shown;
        const char* fault;
    };
    const std::vector<Case> cases{
        {"type is case-sensitive", bundleImage("x.rbf", "FPGA", 0, pattern(100, 3)),
         "Unknown file type FPGA of x.rbf", nullptr},
        {"media number past the list", bundleImage("x.rbf", "fpga", 3, pattern(100, 3)),
         "Invalid media number 3 for x.rbf: the device has 3 file systems", nullptr},
        {"unknown type", bundleImage("x.bin", "webzip", 0, pattern(100, 3)),
         "Unknown file type webzip of x.bin", nullptr},
        // Type code 0 marks a free SFS entry: the file would be written and never listed.
        {"mcu image for the SFS", bundleImage("x.bin", "mcu", 0, pattern(100, 3)),
         "x.bin (mcu) cannot be written to the SFS on medium 0: type 0 marks a free entry in an SFS: the "
         "file "
         "would not be listed",
         nullptr},
        // The CodeA medium's information is the second one asked for.
        {"medium the device did not describe", bundleImage("x.bin", "mcu", 1, pattern(100, 3)),
         "Medium 1 cannot be written: the device did not describe it", "refuse@medium-info:2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bootloader b(devsim::BootloaderSim::preset(202),
                     c.fault ? devsim::FaultPlan::parse({c.fault}) : devsim::FaultPlan());
        BundleWriter w;
        w.addImage(202, 0, bundleImage("top.rbf", "fpga", 0, fpga));
        w.addImage(202, 0, c.bad);
        EXPECT_EQ(upgrade(b, writeBundle(w, dir)), QStringList{c.shown});
        EXPECT_EQ(b.writesSeen(), 0u);
        EXPECT_FALSE(b.device->readFile(kSfs, "top.rbf"));
    }
}

// A medium the device did not describe keeps its number: the images of the media after it still
// go where their numbers say, not one medium up.
TEST_F(StandardTask, UndescribedMediumKeepsItsNumberForTheMediaAfterIt) {
    Bootloader b(devsim::BootloaderSim::preset(202), devsim::FaultPlan::parse({"refuse@medium-info:2"}));
    const devsim::SimMedium codeABefore = b.device->medium(kCodeA);
    const std::vector<uint8_t> conf = pattern(700, 5);
    BundleWriter w;
    devsim::BundleImage f = bundleImage("top.rbf", "fpga", 0, fpga);
    f.invariantKey = "fpga_filename";
    f.invariantValue = "top.rbf";
    w.addImage(202, 0, f);
    w.addImage(202, 0, bundleImage("conf.bin", "mcu", 2, conf));
    EXPECT_EQ(upgrade(b, writeBundle(w, dir)).back(), "Successfully done");
    EXPECT_EQ(b.device->readFile(kSfs, "top.rbf"), fpga);
    const devsim::SimListing onefile = b.device->listing(2);
    ASSERT_EQ(onefile.files.size(), 1u);
    EXPECT_EQ(b.device->readFile(2, onefile.files[0].name), conf);
    EXPECT_EQ(b.device->medium(kCodeA), codeABefore);
}

// After an empty slot in the media list, each medium is still asked for its own description: the
// CodeA image goes to its data blocks, and its header stays where the device keeps it.
TEST_F(StandardTask, EmptySlotInTheMediaListLeavesEveryMediumItsOwnDescription) {
    auto sim = devsim::BootloaderSim::preset(202);
    sim->modify([](devsim::DeviceState& s) { s.media.insert(s.media.begin(), devsim::SimMedium()); });
    Bootloader b(sim);
    EXPECT_EQ(upgrade(b, writeBundle(usualBundle(), dir)).back(), "Successfully done");
    EXPECT_EQ(b.device->readFile(kSfs + 1, "top.rbf"), fpga);
    const devsim::SimListing codeA = b.device->listing(kCodeA + 1);
    ASSERT_EQ(codeA.files.size(), 1u);
    EXPECT_EQ(codeA.files[0].name, "app.bin");
    EXPECT_TRUE(codeA.files[0].consistent);
    EXPECT_EQ(b.device->readFile(kCodeA + 1, "app.bin"), mcu);
}

// Units without a device id get a made-up address: each one its own, even within one process
// and one second.
TEST_F(StandardTask, MadeUpMacAddressesDifferFromUnitToUnit) {
    std::set<std::string> macs;
    constexpr int kUnits = 6;
    for (int unit = 0; unit < kUnits; ++unit) {
        devsim::PresetOptions options;
        options.mac = false;
        Bootloader b(devsim::BootloaderSim::preset(202, options));
        ASSERT_EQ(upgrade(b, writeBundle(usualBundle(), dir)).back(), "Successfully done");
        const auto after = b.device->invariants();
        ASSERT_TRUE(after && after->valid);
        const std::string mac = after->value("ethernet/mac");
        EXPECT_EQ(mac.substr(0, 6), "00:66:") << mac;
        macs.insert(mac);
    }
    EXPECT_EQ(macs.size(), static_cast<size_t>(kUnits));
}

TEST_F(StandardTask, FaultInTheFirstImageEndsTheRunInFailureNotSuccess) {
    fpga = pattern(64 * 1024, 7); // 128 blocks: every fault below hits inside the first image
    for (const char* fault : {"refuse@store:2", "drop@store:40", "reset@store:40"}) {
        SCOPED_TRACE(fault);
        Bootloader b(devsim::BootloaderSim::preset(202), devsim::FaultPlan::parse({fault}));
        const QStringList shown = upgrade(b, writeBundle(usualBundle(), dir));
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_TRUE(shown.back().startsWith("Unable to upload image: ")) << shown.join("|").toStdString();
        EXPECT_FALSE(shown.contains("File 1/2 uploaded"));
        EXPECT_FALSE(shown.contains("Successfully done"));
    }
}

TEST_F(StandardTask, FailedSettingsRewriteTellsWhereTheCopyIs) {
    // Count the stores of a clean run, then refuse the last one: part of the settings rewrite.
    size_t stores = 0;
    {
        Bootloader clean(devsim::BootloaderSim::preset(202));
        upgrade(clean, writeBundle(usualBundle(), dir));
        stores = clean.device->tally().of("store");
    }
    Bootloader b(devsim::BootloaderSim::preset(202),
                 devsim::FaultPlan::parse({"refuse@store:" + std::to_string(stores)}));
    QString copy;
    const QStringList shown = upgrade(b, writeBundle(usualBundle(), dir), nullptr, &copy);
    ASSERT_GE(shown.size(), 2);
    ASSERT_FALSE(copy.isEmpty());
    EXPECT_EQ(shown[shown.size() - 2], "The original settings of this unit are kept in " + copy);
    EXPECT_TRUE(shown.back().startsWith("Unable to upload image: "));
    EXPECT_TRUE(fs::exists(copy.toStdString()));
}

TEST_F(StandardTask, ProgressGivesEachFileAnEqualShare) {
    // Four files of two SFS blocks each: half of the second file is (0.5 + 1) * 25 = 37 percent.
    Bootloader b(devsim::BootloaderSim::preset(202));
    BundleWriter w;
    for (int i = 0; i < 4; ++i)
        w.addImage(202, 0, bundleImage("f" + std::to_string(i), i % 2 ? "gps_fw_1" : "gps_fw_2", 0, pattern(1024, 5)));
    std::vector<int> progress;
    const QStringList shown = upgrade(b, writeBundle(w, dir), &progress);
    EXPECT_EQ(shown.back(), "Successfully done");
    EXPECT_NE(std::find(progress.begin(), progress.end(), 37), progress.end());
    EXPECT_EQ(progress.back(), 100);
}
