#include "storage/codeafilesystem.h"
#include "tests/storage/storagetestsupport.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

using namespace storagetest;

namespace {

constexpr uint32_t B = 512;
constexpr uint32_t kTime = 0x5F5E1000;

class CodeA : public ::testing::Test {
protected:
    void SetUp() override { makeMedium(B, 16, 0, 1); }

    // Replaces device and filesystem, but the progress recorder is shared and keeps its earlier
    // calls. A new medium reads as 0xFF, its label is what the error texts name, and the fixed
    // clock makes the header's time field predictable.
    void makeMedium(uint32_t blockSize, uint32_t blocks, uint32_t headerBlock, uint32_t firstDataBlock) {
        device = std::make_shared<MemoryBlockDevice>(blockSize, blocks, 0x20000000);
        device->setLabel("medium 1");
        fs = std::make_shared<CodeAFilesystem>(device, headerBlock, firstDataBlock);
        fs->setProgressListener(&progress);
        fs->setClock([] { return kTime; });
    }

    void add(const std::string& name, const Bytes& bytes) {
        auto s = streamOf(bytes);
        fs->addFile(name, s);
    }

    std::shared_ptr<MemoryBlockDevice> device;
    std::shared_ptr<CodeAFilesystem> fs;
    ProgressRecorder progress;
    LogCapture log;
};

uint32_t crcOf(const Bytes& b) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

} // namespace

TEST_F(CodeA, ErasedHeaderListsNothingAndReadsEmpty) {
    EXPECT_TRUE(fs->open());
    EXPECT_TRUE(fs->listFiles().empty());
    EXPECT_TRUE(fs->readFile(0).empty());
    EXPECT_EQ(fs->filesystemType(), 1);
}

TEST_F(CodeA, AddFile_WritesImageThenHeaderWithSizeCrcNameAndTime) {
    const Bytes image = pattern(1000);
    add("top.rbf", image);

    EXPECT_EQ(device->writeLog(), (std::vector<uint32_t>{1, 2, 0})); // the header comes last
    EXPECT_EQ(progress.calls, (std::vector<std::pair<int32_t, int32_t>>{{512, 1000}, {1000, 1000}}));
    const Bytes header = device->block(0);
    // The fields checked are size at 4, CRC at 12, 32 bytes of name from 16 and time at 48. Bytes
    // 0 to 3 and those from 52 on keep their 0xFF, so the header is changed in place, not built
    // anew.
    EXPECT_EQ(le32(header, 0), 0xFFFFFFFFu); // untouched
    EXPECT_EQ(le32(header, 4), 1000u);
    EXPECT_EQ(le32(header, 12), crcOf(image));
    EXPECT_EQ(slice(header, 16, 8), bytesOf(std::string("top.rbf") + '\0'));
    EXPECT_EQ(le32(header, 48), kTime);
    EXPECT_EQ(slice(header, 52, B - 52), Bytes(B - 52, 0xFF));
    // The last block's tail keeps what the block before held.
    EXPECT_EQ(slice(device->block(2), 0, 488), slice(image, 512, 488));
    // 1000 = 512 + 488, so the second read fills 488 bytes of the buffer, and the last 24 are
    // still image bytes 488 to 511 from the first.
    EXPECT_EQ(slice(device->block(2), 488, 24), slice(image, 488, 24));

    const auto files = fs->listFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "top.rbf");
    EXPECT_EQ(files[0].size, 1000u);
    EXPECT_EQ(files[0].capacity, 15 * B);
    EXPECT_EQ(files[0].type, 0);
    EXPECT_TRUE(log.has("imagesize: 000003e8, crc: " + [&] {
        char text[9];
        std::snprintf(text, sizeof text, "%08x", crcOf(image));
        return std::string(text);
    }()));
    EXPECT_EQ(fs->readFile(0), image);
}

TEST_F(CodeA, AddFile_ImageOfWholeBlocksIsFollowedByARepeatOfItsLastBlock) {
    const Bytes image = pattern(1024);
    add("x", image);
    // Writing ends at the first read shorter than a block. For 1024 bytes that is a third read of
    // 0 bytes, with the buffer still holding block 2. An image thus takes size / 512 + 1 blocks,
    // while the header's size and CRC cover the 1024 real bytes.
    EXPECT_EQ(device->writeLog(), (std::vector<uint32_t>{1, 2, 3, 0}));
    EXPECT_EQ(device->block(3), device->block(2));
    EXPECT_EQ(progress.calls,
              (std::vector<std::pair<int32_t, int32_t>>{{512, 1024}, {1024, 1024}, {1024, 1024}}));
    EXPECT_EQ(le32(device->block(0), 4), 1024u);
    EXPECT_EQ(le32(device->block(0), 12), crcOf(image));
}

TEST_F(CodeA, AddFile_LongNameKeepsItsFirst32BytesWithoutTerminator) {
    const std::string name(40, 'n');
    add(name + "", pattern(10));
    // The name fills bytes 16 to 47 completely, so a reader must stop after 32 bytes instead of
    // looking for a zero.
    EXPECT_EQ(slice(device->block(0), 16, 32), bytesOf(std::string(32, 'n')));
    EXPECT_EQ(le32(device->block(0), 48), kTime); // the name did not run into the time field
    EXPECT_EQ(fs->listFiles().at(0).name, std::string(32, 'n'));
}

TEST_F(CodeA, ReplaceFile_ErasesTheMediumFirst) {
    add("old", pattern(3000, 1));
    device->clearLogs();
    auto s = streamOf(pattern(600, 2));
    // The old image covers blocks 1 to 6 and the new one 1 and 2, so without the erase block 5
    // would keep old data. The numbers 1234 here and 99 below select nothing, as the medium holds
    // one image.
    fs->replaceFile(1234, "new", s);
    EXPECT_EQ(device->eraseCount(), 1);
    EXPECT_EQ(device->block(5), Bytes(B, 0xFF)); // the old image's later blocks are gone
    EXPECT_EQ(fs->readFile(99), pattern(600, 2));
    EXPECT_EQ(fs->listFiles().at(0).name, "new");
}

TEST_F(CodeA, RefusedWritesRaiseAndLeaveTheHeaderAlone) {
    for (uint32_t failing : {1u, 2u}) {
        SCOPED_TRACE(failing);
        makeMedium(B, 16, 0, 1);
        device->failWritesTo(failing);
        try {
            add("img", pattern(1000));
            ADD_FAILURE() << "a refused data block went unnoticed";
        } catch (const FilesystemException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "CodeAFS: Unable to write block " + std::to_string(failing) + " on medium 1");
        }
        EXPECT_EQ(device->block(0), Bytes(B, 0xFF)); // still reads as erased
        // Progress is reported after a block is written: refusing block 1 leaves no calls,
        // refusing block 2 leaves 512 as the last.
        EXPECT_TRUE(progress.calls.empty() || progress.calls.back().first < 1000);
        progress.calls.clear();
    }
    makeMedium(B, 16, 0, 1);
    device->failWritesTo(0);
    EXPECT_THROW(add("img", pattern(1000)), FilesystemException);
}

TEST_F(CodeA, AddFile_RefusesAnImagePastTheMediumsEndBeforeWriting) {
    makeMedium(B, 4, 0, 1); // blocks 1 to 3 for data
    add("fits", pattern(1000));
    device->clearLogs();
    EXPECT_THROW(add("too big", pattern(1536)), FilesystemException); // 3 blocks + the short read's block
    EXPECT_TRUE(device->writeLog().empty());

    makeMedium(B, 16, 5, 1); // header inside the data run
    EXPECT_THROW(add("over header", pattern(3000)), FilesystemException);
    EXPECT_TRUE(device->writeLog().empty());
    // Data may use blocks 1 to 4, in front of the header in block 5, which gives 2048 bytes. An
    // image of 2048 would write 2560, so the room has to be compared with the amount written, not
    // with the image size.
    EXPECT_EQ(fs->imageRoomBytes(), 4u * B);
    EXPECT_EQ(fs->bytesWrittenFor(2048), 5u * B);
}

TEST_F(CodeA, ReplaceFile_ImageThatCannotFitLeavesTheOldOneUnerased) {
    makeMedium(B, 4, 0, 1);
    add("old", pattern(1000, 1));
    device->clearLogs();
    auto s = streamOf(pattern(1536, 2));
    EXPECT_THROW(fs->replaceFile(0, "too big", s), FilesystemException);
    EXPECT_EQ(device->eraseCount(), 0);
    EXPECT_EQ(fs->readFile(0), pattern(1000, 1));
}

TEST_F(CodeA, ReadFile_SizeFieldLargerThanTheMediumFails) {
    Bytes header(B, 0xFF);
    // 16 blocks are 8192 bytes, but the data area has 15, or 7680. At most two reads for the two
    // calls means the size is refused from the header alone.
    put32(header, 4, 16 * B);
    device->setBlock(0, header);
    EXPECT_THROW(fs->readFile(0), FilesystemException);
    put32(header, 4, 0x7FFFFFFF);
    device->setBlock(0, header);
    EXPECT_THROW(fs->readFile(0), FilesystemException);
    EXPECT_LE(device->readLog().size(), 2u);
}

// An empty block would never end the loop; a short one in the middle would shift the rest of the
// image and, in the last block, pass zeros for contents. Each is a read error naming the block.
TEST_F(CodeA, ReadFile_ShortOrEmptyBlockIsAReadErrorNotAShiftedImage) {
    add("img", pattern(3000)); // blocks 1 to 6, the last one holding 440 bytes
    // 3000 = 5 * 512 + 440, so block 3 must arrive whole and block 6 needs 440 bytes; 511 and 439
    // are each one byte short.
    for (const auto& [block, delivered] :
         std::vector<std::pair<uint32_t, size_t>>{{3, 0}, {3, 100}, {3, B - 1}, {6, 439}}) {
        SCOPED_TRACE(std::to_string(block) + ": " + std::to_string(delivered));
        device->shortenReadsOf(block, delivered);
        try {
            fs->readFile(0);
            FAIL() << "a short block read was taken as image data";
        } catch (const FilesystemException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "CodeAFS: Unable to read block " + std::to_string(block) + " on medium 1");
        }
        device->shortenReadsOf(block, B);
    }
    // The last block needs only the image's tail.
    device->shortenReadsOf(6, 440);
    EXPECT_EQ(fs->readFile(0), pattern(3000));
}

TEST_F(CodeA, ShortHeaderIsNeverReadOrWrittenPastItsEnd) {
    add("img", pattern(100));
    // The time field ends at byte 52, so 51 bytes cut it by one. Adding reads the header back
    // before changing it, which is why the data block gets written and the header does not.
    device->shortenReadsOf(0, 51);
    EXPECT_THROW(fs->listFiles(), FilesystemException) << "a refused read is not an erased header";
    EXPECT_THROW(fs->readFile(0), FilesystemException);
    device->clearLogs();
    EXPECT_THROW(add("again", pattern(100)), FilesystemException);
    EXPECT_EQ(device->writeLog(), (std::vector<uint32_t>{1})); // the image, but no header
}

TEST_F(CodeA, UnusableGeometryListsNothingAndRefusesWrites) {
    // In turn: no block size, a block size beyond 16 bits, no blocks, and 40-byte blocks that
    // cannot hold the 52 header bytes. Listing returns nothing for these, whereas reading and
    // adding throw.
    const std::pair<uint32_t, uint32_t> geometries[] = {{0, 16}, {70000, 4}, {512, 0}, {40, 16}};
    for (const auto& g : geometries) {
        SCOPED_TRACE(std::to_string(g.first) + " x " + std::to_string(g.second));
        makeMedium(g.first, g.second, 0, 1);
        EXPECT_TRUE(fs->listFiles().empty());
        EXPECT_THROW(add("img", pattern(10)), FilesystemException);
        EXPECT_THROW(fs->readFile(0), FilesystemException);
        EXPECT_TRUE(device->writeLog().empty());
    }
}

TEST_F(CodeA, Placement_ExactNameAndRemoval) {
    add("01.app.bin", pattern(1000, 1));
    // The placement is decided on a planning copy and carried out by write on the real filesystem.
    // As the medium holds one image, a different name still means Replace, which costs one erase.
    std::unique_ptr<Filesystem> plan = fs->planningCopy();
    // The stored name is written as given: no type prefix, whatever the type.
    const Placement named = plan->placeAs("mcu.bin", 1, 700);
    ASSERT_TRUE(named.writable()) << named.why;
    EXPECT_EQ(named.action, Placement::Action::Replace);
    EXPECT_EQ(named.storedName, "mcu.bin");
    auto s = streamOf(pattern(700, 2));
    const int32_t erasesBefore = device->eraseCount();
    fs->write(named, s);
    EXPECT_EQ(device->eraseCount(), erasesBefore + 1);
    ASSERT_EQ(fs->listFiles().size(), 1u);
    EXPECT_EQ(fs->listFiles()[0].name, "mcu.bin");
    EXPECT_EQ(fs->readFile(0), pattern(700, 2));

    const Placement gone = fs->placeRemoval(fs->listFiles()[0]);
    ASSERT_TRUE(gone.writable()) << gone.why;
    // A removal has no contents, but write takes a stream all the same.
    std::stringstream none;
    // A refused erase would leave the image listed: it is an error, not a removal.
    device->setEraseResult(false);
    EXPECT_THROW(fs->write(gone, none), FilesystemException);
    device->setEraseResult(true);
    fs->write(gone, none);
    EXPECT_TRUE(fs->listFiles().empty());

    // On an empty medium the exact name makes a new image.
    const Placement fresh = fs->placeAs("x.bin", 0, 10);
    EXPECT_EQ(fresh.action, Placement::Action::Add);
    EXPECT_EQ(fresh.storedName, "x.bin");
}

// What the device will read of the image, each header field stored wrong in turn: the CRC-32 is
// computed over the data and compared with the header's; an erased header is no image; a refused
// header read is a read error, never "no image".
TEST_F(CodeA, ReadStored_ChecksTheHeaderAsTheDeviceDoes) {
    const Bytes image = pattern(1000);
    add("app.bin", image);
    const Placement over = fs->place("app.bin", 0, image.size());
    StoredFile stored = fs->readStored(over);
    EXPECT_TRUE(stored.present);
    EXPECT_EQ(stored.name, "app.bin");
    EXPECT_EQ(stored.size, 1000u);
    EXPECT_EQ(stored.bytes, image);
    EXPECT_EQ(stored.damage, "");
    EXPECT_EQ(stored.fields, "the CodeA header's");

    Bytes header = device->block(0);
    const Bytes good = header;
    header[12] ^= 0xFF;
    device->setBlock(0, header);
    char expected[96];
    std::snprintf(expected, sizeof expected, "the CodeA header's CRC-32 is %08x, the image's %08x",
                  crcOf(image) ^ 0xFFu, crcOf(image));
    EXPECT_EQ(fs->readStored(over).damage, expected);

    header = good;
    header[6] = 0x7F; // a size far past the room
    device->setBlock(0, header);
    stored = fs->readStored(over);
    EXPECT_TRUE(stored.present);
    EXPECT_EQ(stored.damage, "the CodeA header's size 8324072 runs past the room of 7680 bytes on medium 1");

    header = good;
    std::fill_n(header.begin() + 4, 4, 0xFF); // erased
    device->setBlock(0, header);
    stored = fs->readStored(over);
    EXPECT_FALSE(stored.present);
    EXPECT_EQ(stored.damage, "");

    device->setBlock(0, good);
    device->shortenReadsOf(0, 10);
    EXPECT_THROW(fs->readStored(over), UnreadableBlockException);
}

// An mcu image keeps its own name on an empty medium, the name a replacement gives it; other types
// are stored as NN.name.
TEST_F(CodeA, Place_ATypeZeroImageKeepsItsNameOnAnEmptyMedium) {
    EXPECT_EQ(fs->place("main.bin", 0, 100).storedName, "main.bin");
    EXPECT_EQ(fs->place("top.rbf", 1, 100).storedName, "01.top.rbf");
    add("other.bin", pattern(50));
    EXPECT_EQ(fs->place("main.bin", 0, 100).storedName, "main.bin");
}
