/*
 * Tests how FilesystemManager turns the block devices of a BlockDeviceRegistry into a list of file
 * systems. The helper medium() builds a MemoryBlockDevice with given type bits and formats it to
 * match; a test registers such devices, calls scan() and then looks at the list by position. Until
 * scan() has run the list is empty, and a second scan() builds it anew. A file system that fails
 * to open, or a CodeA medium without usable information, still takes its place in the list, while
 * a device with no known type bit takes none.
 */
#include "storage/codeafilesystem.h"
#include "storage/filesystemmanager.h"
#include "storage/onefilefilesystem.h"
#include "storage/setupfilesystem.h"
#include "tests/storage/storagetestsupport.h"

#include <sstream>

using namespace storagetest;

namespace {

constexpr uint32_t B = 512;

// Builds the 20-byte description of a CodeA medium. The fields lie in the reverse of the parameter
// order: codeAInfo(7, 9) puts the first data block 9 at offset 12 and the header block 7 at offset
// 16. Bytes 0 to 11 stay zero.
Bytes codeAInfo(uint32_t headerBlock, uint32_t firstDataBlock) {
    Bytes info(20, 0);
    put32(info, 12, firstDataBlock);
    put32(info, 16, headerBlock);
    return info;
}

// A medium with a valid file system of the kind its type selects.
std::shared_ptr<MemoryBlockDevice> medium(uint32_t type, Bytes info = codeAInfo(0, 1)) {
    auto device = std::make_shared<MemoryBlockDevice>(B, 32, type);
    device->setMediumInfo(info);
    // The bits are tested in the order in which the manager is expected to choose, so the contents
    // match what scan() will pick. CODEA with SFS is left unformatted, and SFS with ONEFILE gets
    // an SFS.
    if ((type & MEDIUM_CODEA) == 0 && (type & MEDIUM_SFS))
        SetupFileSystem(device).format();
    else if ((type & MEDIUM_CODEA) == 0 && (type & MEDIUM_ONEFILE))
        OnefileFilesystem(device).format();
    return device;
}

// Collects the types by position, so that one comparison checks count, order and kind together. 1
// is CodeA, 2 is SFS and 3 is Onefile.
std::vector<int32_t> kinds(const FilesystemManager& manager) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < manager.fileSystemCount(); ++i)
        out.push_back(manager.fileSystemAt(i)->filesystemType());
    return out;
}

} // namespace

TEST(FilesystemManager, BuildsOneFileSystemPerMediumInRegistrationOrder) {
    auto registry = std::make_shared<BlockDeviceRegistry>();
    registry->addDevice(0, medium(MEDIUM_SFS));
    registry->addDevice(1, medium(MEDIUM_CODEA, codeAInfo(7, 9)));
    registry->addDevice(2, medium(MEDIUM_ONEFILE));
    FilesystemManager manager(registry);
    // Three devices are registered by now, yet building the manager does not fill the list.
    EXPECT_EQ(manager.fileSystemCount(), 0);
    EXPECT_TRUE(manager.scan());
    EXPECT_EQ(kinds(manager), (std::vector<int32_t>{2, 1, 3}));
    auto codeA = std::dynamic_pointer_cast<CodeAFilesystem>(manager.fileSystemAt(1));
    ASSERT_TRUE(codeA);
    // 7 and 9 differ from each other and from the 0 and 1 that medium() uses by default, so a
    // swapped or ignored field shows up here.
    EXPECT_EQ(codeA->headerBlock(), 7u);
    EXPECT_EQ(codeA->firstDataBlock(), 9u);
    EXPECT_TRUE(manager.fileSystemAt(0)->isOpen());
    EXPECT_TRUE(manager.fileSystemAt(2)->isOpen());
}

TEST(FilesystemManager, TypeBitsChooseTheFileSystem_CodeAFirstThenSfs) {
    // The second number is the expected filesystemType(), with 0 for a device that must add no
    // entry. Rows with an extra bit, such as MEDIUM_SFS | 0x00000001, check that single bits are
    // tested rather than the whole value compared.
    const std::pair<uint32_t, int32_t> cases[] = {
        {MEDIUM_SFS, 2},
        {MEDIUM_CODEA, 1},
        {MEDIUM_ONEFILE, 3},
        {MEDIUM_CODEA | MEDIUM_SFS, 1},
        {MEDIUM_CODEA | MEDIUM_ONEFILE, 1},
        {MEDIUM_SFS | MEDIUM_ONEFILE, 2},
        {MEDIUM_CODEA | MEDIUM_SFS | MEDIUM_ONEFILE, 1},
        {MEDIUM_SFS | 0x00000001, 2},
        {MEDIUM_ONEFILE | 0x80000000, 3},
        {0x00000001, 0},
        {0x08000000, 0},
        {0x40000000 | 0x02000000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto registry = std::make_shared<BlockDeviceRegistry>();
        registry->addDevice(0, medium(c.first));
        FilesystemManager manager(registry);
        // A device of unknown type is no failure: scan() still returns true and leaves it out.
        EXPECT_TRUE(manager.scan());
        if (c.second == 0) {
            EXPECT_EQ(manager.fileSystemCount(), 0);
        } else {
            // ASSERT ends the test if the list is empty, since the next line dereferences position
            // 0.
            ASSERT_EQ(manager.fileSystemCount(), 1);
            EXPECT_EQ(manager.fileSystemAt(0)->filesystemType(), c.second);
        }
    }
}

// The media numbers of a firmware file are places in this list: a medium the device did not
// describe keeps its place, or the next medium would take its number and its images.
TEST(FilesystemManager, CodeAWithoutUsableInformationKeepsItsPlaceAndRefusesWrites) {
    // 19 bytes are one fewer than codeAInfo() builds, so the information ends inside the header
    // block field at 16 to 19.
    for (const Bytes& info : {Bytes{}, Bytes(19, 0)}) {
        SCOPED_TRACE(info.size());
        auto registry = std::make_shared<BlockDeviceRegistry>();
        auto codeA = medium(MEDIUM_CODEA, info);
        registry->addDevice(0, codeA);
        registry->addDevice(1, medium(0x00000001));
        registry->addDevice(2, medium(MEDIUM_ONEFILE));
        FilesystemManager manager(registry);
        EXPECT_TRUE(manager.scan());
        // Three devices give two entries: the undescribed CodeA medium holds position 0, the
        // device of type 0x00000001 takes none, and the Onefile follows at 1.
        EXPECT_EQ(kinds(manager), (std::vector<int32_t>{kFilesystemNone, kFilesystemOnefile}));

        std::shared_ptr<Filesystem> undescribed = manager.fileSystemAt(0);
        EXPECT_TRUE(undescribed->listFiles().empty());
        EXPECT_EQ(undescribed->whyNotWritable(1), "the device did not describe it");
        // Drops what scan() logged, so the empty logs at the end speak for the refused calls
        // alone.
        codeA->clearLogs();
        std::istringstream image(std::string(100, 'x'));
        EXPECT_THROW(undescribed->addFile("00.app.bin", image), FilesystemException);
        EXPECT_THROW(undescribed->replaceFile(0, "app.bin", image), FilesystemException);
        EXPECT_THROW(undescribed->readFile(0), FilesystemException);
        EXPECT_TRUE(codeA->writeLog().empty());
        EXPECT_TRUE(codeA->readLog().empty());
    }
}

TEST(FilesystemManager, FileSystemsThatDoNotOpenKeepTheirPlace) {
    auto registry = std::make_shared<BlockDeviceRegistry>();
    registry->addDevice(0, std::make_shared<MemoryBlockDevice>(B, 32, MEDIUM_SFS)); // erased: bad signature
    registry->addDevice(1, std::make_shared<MemoryBlockDevice>(B, 32, MEDIUM_ONEFILE)); // bad checksum
    registry->addDevice(2, std::make_shared<MemoryBlockDevice>(0, 0, MEDIUM_SFS));      // unusable geometry
    registry->addDevice(3, medium(MEDIUM_SFS));
    FilesystemManager manager(registry);
    // The result is false because some media did not open, yet the scan went on: the valid medium
    // registered last is opened all the same.
    EXPECT_FALSE(manager.scan());
    EXPECT_EQ(kinds(manager), (std::vector<int32_t>{2, 3, 2, 2}));
    EXPECT_FALSE(manager.fileSystemAt(0)->isOpen());
    EXPECT_FALSE(manager.fileSystemAt(1)->isOpen());
    EXPECT_TRUE(manager.fileSystemAt(3)->isOpen());
}

TEST(FilesystemManager, PositionsOutsideTheListGiveNothing) {
    auto registry = std::make_shared<BlockDeviceRegistry>();
    registry->addDevice(0, medium(MEDIUM_SFS));
    FilesystemManager manager(registry);
    EXPECT_FALSE(manager.fileSystemAt(0));
    manager.scan();
    // The count is 1 here, so -1 and 1 are the nearest positions on either side of the valid one.
    EXPECT_FALSE(manager.fileSystemAt(-1));
    EXPECT_FALSE(manager.fileSystemAt(manager.fileSystemCount()));
    EXPECT_TRUE(manager.fileSystemAt(0));
}

TEST(FilesystemManager, ScanReplacesTheList) {
    auto registry = std::make_shared<BlockDeviceRegistry>();
    registry->addDevice(0, medium(MEDIUM_SFS));
    FilesystemManager manager(registry);
    manager.scan();
    // Holding this pointer keeps the old object alive across the second scan(). Its address cannot
    // be reused meanwhile, so unequal pointers prove that a new object was built.
    const auto first = manager.fileSystemAt(0);
    manager.scan();
    EXPECT_EQ(manager.fileSystemCount(), 1);
    EXPECT_NE(manager.fileSystemAt(0), first);
}

TEST(FilesystemManager, FilesWrittenThroughTheManagerLandOnTheirMedium) {
    auto sfsMedium = medium(MEDIUM_SFS);
    auto registry = std::make_shared<BlockDeviceRegistry>();
    // The device number 4 is not a list position: as the first entry, the medium is found at 0.
    registry->addDevice(4, sfsMedium);
    FilesystemManager manager(registry);
    ASSERT_TRUE(manager.scan());
    auto s = streamOf(pattern(700));
    manager.fileSystemAt(0)->addFile("02.invariants", s);
    // A second file system over the same device learns about the file from the blocks alone, which
    // shows that it reached the medium. The 700 bytes span two blocks, and the prefix "02." became
    // type 2.
    SetupFileSystem again(sfsMedium);
    ASSERT_TRUE(again.open());
    const auto files = again.listFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "invariants");
    EXPECT_EQ(files[0].type, 2);
    EXPECT_EQ(again.readFile(files[0].numId), pattern(700));
}
