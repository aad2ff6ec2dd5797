// The inventory of a connected bootloader against simulated devices over TCP: what it lists matches
// the device's own state, it reads and never writes, and the settings come only when asked for.
#include "tests/tasks/taskfixture.h"

#include "devsim/simpresets.h"
#include "tasks/deviceinventory.h"

#include <QRegularExpression>

namespace {

// The result points into the inventory and is valid only as long as that object lives and its list
// is unchanged. The tests dereference it unchecked, so they use it only for kinds the listing is
// expected to hold.
const DeviceInventory::FileSystem* findFileSystem(const DeviceInventory& inventory, const QString& kind) {
    for (const DeviceInventory::FileSystem& fs : inventory.fileSystems)
        if (fs.kind == kind)
            return &fs;
    return nullptr;
}

} // namespace

// Lists one device twice, first without and then with the settings, so that both the results and
// the number of requests can be compared.
TEST(DeviceInventory, ListsIdentityMediaFileSystemsAndSettingsOfAStandardBootloader) {
    Bootloader b(devsim::BootloaderSim::preset(202));
    // Requests logged before the first listing must not count towards it.
    const size_t requestsBefore = b.device->requests().size();
    const DeviceInventory brief = readDeviceInventory(b.driver, InventoryDepth::WithoutSettings);
    const size_t briefRequests = b.device->requests().size() - requestsBefore;
    const DeviceInventory full = readDeviceInventory(b.driver, InventoryDepth::WithSettings);
    EXPECT_EQ(b.writesSeen(), 0u);

    EXPECT_EQ(full.systemType, (SystemType{202, 0}));
    EXPECT_FALSE(full.secure);
    // Has to stop the test on a mismatch, since the loop uses the same index for the device's own
    // media.
    ASSERT_EQ(static_cast<size_t>(full.media.size()), b.device->mediumCount());
    for (int i = 0; i < full.media.size(); ++i) {
        const devsim::SimMedium medium = b.device->medium(static_cast<size_t>(i));
        EXPECT_EQ(full.media[i].index, static_cast<uint32_t>(i));
        EXPECT_EQ(full.media[i].type, medium.type);
        EXPECT_EQ(full.media[i].blockSize, medium.blockSize);
        EXPECT_EQ(full.media[i].blockCount, medium.blockCount);
    }
    // Fatal because the entries are indexed directly below.
    ASSERT_EQ(full.fileSystems.size(), 3);
    EXPECT_EQ(full.fileSystems[0].kind, "SFS");
    EXPECT_EQ(full.fileSystems[1].kind, "CodeA");
    EXPECT_EQ(full.fileSystems[2].kind, "Onefile");
    for (const DeviceInventory::FileSystem& fs : full.fileSystems) {
        EXPECT_TRUE(fs.readable) << fs.kind.toStdString();
        EXPECT_EQ(fs.files.size(), 1u) << fs.kind.toStdString();
    }
    const FileEntry& settingsFile = findFileSystem(full, "SFS")->files.at(0);
    EXPECT_EQ(settingsFile.name, "invariants");
    EXPECT_EQ(settingsFile.type, 2);
    // The expected size comes from the simulator's own copy of the file, so the check follows the
    // preset's content.
    EXPECT_EQ(settingsFile.size, b.device->readFile(0, "invariants")->size());
    EXPECT_EQ(findFileSystem(full, "CodeA")->files.at(0).size, 48u * 1024 + 300);
    EXPECT_EQ(findFileSystem(full, "Onefile")->files.at(0).name, "config.ini");

    ASSERT_TRUE(full.settingsFound);
    EXPECT_TRUE(full.settingsProblem.isEmpty());
    QStringList names;
    for (const DeviceInventory::Setting& s : full.settings) {
        names << s.name;
        if (s.name == "fpga_filename") {
            EXPECT_EQ(s.value, "top.rbf");
        } else if (s.name == "ethernet/mac") {
            // Only the start of the value is compared; whatever follows the address is left open.
            EXPECT_TRUE(s.value.startsWith("00:66:00:ca:00:01")) << s.value.toStdString();
        }
    }
    // The value checks in the loop run only for names that turn up, so a missing setting would
    // pass unnoticed without these two.
    EXPECT_TRUE(names.contains("fpga_filename"));
    EXPECT_TRUE(names.contains("ethernet/mac"));

    // Without the settings: the same listing, the settings file's blocks never asked for.
    EXPECT_FALSE(brief.settingsFound);
    EXPECT_TRUE(brief.settings.isEmpty());
    EXPECT_EQ(brief.fileSystems.size(), full.fileSystems.size());
    EXPECT_EQ(b.device->tally().writes, 0u);
    // The device's log keeps growing, so the second listing is what remains after taking off the
    // earlier counts: with 5 requests before, 20 after the brief listing and 50 now, brief is 15
    // and full is 30.
    const size_t fullRequests = b.device->requests().size() - requestsBefore - briefRequests;
    EXPECT_GT(fullRequests, briefRequests) << "reading the settings file takes requests of its own";

    // In words: the settings follow the listing only when they were read.
    const QStringList words = full.describe();
    // The two numbers are the type and the second field of the SystemType checked above.
    EXPECT_EQ(words.mid(0, 2), (QStringList{"system type: 202/0", "secure bootloader: no"}));
    EXPECT_TRUE(words.contains("file system 1: CodeA"));
    const FileEntry& config = findFileSystem(full, "Onefile")->files.at(0);
    // contains() compares whole lines, so the two leading spaces and the spacing between fields
    // are part of the expected text.
    EXPECT_TRUE(words.contains(QString("  config.ini  type=%1 size=%2 capacity=%3")
                                   .arg(config.type)
                                   .arg(config.size)
                                   .arg(config.capacity)));
    // indexOf gives -1 when the heading is missing, and 0 would mean nothing was listed before it;
    // both must stop the test before the position is used to cut the list.
    const int settingsAt = static_cast<int>(words.indexOf("settings:"));
    ASSERT_GT(settingsAt, 0);
    EXPECT_TRUE(words.mid(settingsAt).contains("  fpga_filename = top.rbf"));
    // The brief description must equal the full one cut just before the heading, so a listing that
    // never asked for settings may not add a line about them, not even to say there are none.
    EXPECT_EQ(brief.describe(), words.mid(0, settingsAt));
}

// Settings are asked for here too, yet none may be reported: with no file system listed there is
// nothing to read them from, and that must not make the listing fail.
TEST(DeviceInventory, ASecureBootloaderShowsItsMediaAndNoFileSystem) {
    Bootloader b(devsim::BootloaderSim::preset(devsim::kSecureModel));
    const DeviceInventory inventory = readDeviceInventory(b.driver, InventoryDepth::WithSettings);
    EXPECT_TRUE(inventory.secure);
    EXPECT_EQ(inventory.systemType.type, static_cast<int32_t>(devsim::kSecureSystemType));
    EXPECT_EQ(static_cast<size_t>(inventory.media.size()), b.device->mediumCount());
    EXPECT_TRUE(inventory.fileSystems.isEmpty());
    EXPECT_FALSE(inventory.settingsFound);
    EXPECT_EQ(b.writesSeen(), 0u);
}

// Combines two independent gaps in one device, a missing settings file and one refused medium
// description, and checks that neither hides the rest of the listing.
TEST(DeviceInventory, AUnitWithoutSettingsAndAnUndescribedMediumAreListedAsSuch) {
    devsim::PresetOptions bare;
    bare.invariants = false;
    // The refusal numbered 2 is expected to show at index 1 of fileSystems, which counts from
    // zero.
    Bootloader b(devsim::BootloaderSim::preset(202, bare),
                 devsim::FaultPlan::parse({"refuse@medium-info:2"}));
    const DeviceInventory inventory = readDeviceInventory(b.driver, InventoryDepth::WithSettings);
    EXPECT_FALSE(inventory.settingsFound);
    EXPECT_TRUE(inventory.settings.isEmpty());
    // Here the settings were asked for and not found, so the description ends with a line saying
    // so, unlike a listing made without them.
    EXPECT_EQ(inventory.describe().last(), "settings: no settings file on the device");
    // The anchored pattern has to match a whole line and leaves the kind open; exactly one match
    // means the refused medium is reported once.
    EXPECT_EQ(inventory.describe().filter(QRegularExpression("^file system 1: .*, not readable$")).size(), 1);
    // Still three entries: a refused medium may not shift the indexes of those after it.
    ASSERT_EQ(inventory.fileSystems.size(), 3);
    // The medium whose description the device refused keeps its place; its files cannot be told.
    EXPECT_FALSE(inventory.fileSystems[1].readable);
    EXPECT_TRUE(inventory.fileSystems[1].files.empty());
    // A file system that merely lacks the settings file still counts as readable.
    EXPECT_TRUE(inventory.fileSystems[0].readable);
    EXPECT_EQ(b.writesSeen(), 0u);
}
