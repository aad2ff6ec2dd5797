/*
 * Drives OnefileFilesystem over a block device held in memory and compares raw blocks as well as
 * listings. As tested, the format has a 32-byte header at the start of block 0, the one file's
 * contents straight after it, and the rest in the blocks that follow. A test formats the medium,
 * adds or damages something, then looks at blocks, logs or the exception's text. Device and file
 * system are rebuilt together, so a refusal set on one medium does not carry over to the next.
 */
#include "storage/onefilefilesystem.h"
#include "tests/storage/storagetestsupport.h"

#include <cstdio>

using namespace storagetest;

namespace {

constexpr uint32_t B = 512;

class Onefile : public ::testing::Test {
protected:
    void SetUp() override { makeMedium(B, 64); }

    void makeMedium(uint32_t blockSize, uint32_t blocks) {
        device = std::make_shared<MemoryBlockDevice>(blockSize, blocks, 0x04000000);
        device->setLabel("medium 3");
        fs = std::make_shared<OnefileFilesystem>(device);
    }

    // Clearing the logs makes a test's write log begin after the format. The tests call addFile
    // straight after this, with no open() in between.
    void formatFresh() {
        fs->format();
        device->clearLogs();
    }

    void add(const std::string& name, const Bytes& bytes) {
        auto s = streamOf(bytes);
        fs->addFile(name, s);
    }

    std::shared_ptr<MemoryBlockDevice> device;
    std::shared_ptr<OnefileFilesystem> fs;
};

// Sum modulo 256 of the first count bytes. A valid header gives 0 over its 32 bytes, because byte
// 31 is chosen to cancel the other 31.
uint8_t sum(const Bytes& b, size_t count) {
    unsigned s = 0;
    for (size_t i = 0; i < count; ++i)
        s += b[i];
    return static_cast<uint8_t>(s);
}

} // namespace

TEST_F(Onefile, Format_WritesTheEmptyHeaderAndOpens) {
    EXPECT_FALSE(fs->open()); // an erased block 0 does not sum to 0
    fs->format();
    const Bytes block0 = device->block(0);
    // Byte 0 is the marker, 1 to 15 the name, 16 to 19 the size and 20 to 23 the capacity,
    // little-endian: E0 7F is 0x7FE0 = 32736, which is 64 blocks of 512 less the 32 header bytes.
    Bytes expected = {0x01, 0, 0, 0, 0,    0,    0, 0, 0,    0, 0, 0, 0, 0, 0, 0,
                      0,    0, 0, 0, 0xE0, 0x7F, 0, 0, 0x20, 0, 0, 0, 0, 0, 0};
    // The 31 bytes add up to 1 + 0xE0 + 0x7F + 0x20 = 0x180, so sum gives 0x80 and the checksum is
    // 0x100 - 0x80 = 0x80. For a sum of 0 the cast would turn 0x100 into 0.
    expected.push_back(static_cast<uint8_t>(0x100 - sum(expected, 31)));
    EXPECT_EQ(slice(block0, 0, 32), expected);
    EXPECT_EQ(slice(block0, 32, B - 32), Bytes(B - 32, 0xFF));
    EXPECT_TRUE(fs->open());
    EXPECT_TRUE(fs->isOpen());
    EXPECT_TRUE(fs->listFiles().empty());
}

TEST_F(Onefile, SmallFileLiesInBlockZeroAfterTheHeader) {
    formatFresh();
    const Bytes file = pattern(100);
    add("cfg", file);
    EXPECT_EQ(device->writeLog(), (std::vector<uint32_t>{0}));
    const Bytes block0 = device->block(0);
    EXPECT_EQ(slice(block0, 32, 100), file);
    EXPECT_EQ(slice(block0, 132, B - 132), Bytes(B - 132, 0xFF)); // kept from before
    EXPECT_EQ(sum(block0, 32), 0);
    EXPECT_EQ(le32(block0, 16), 100u);
    EXPECT_EQ(le32(block0, 20), 32736u); // capacity kept
    EXPECT_TRUE(fs->open());
    const auto files = fs->listFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "cfg");
    EXPECT_EQ(files[0].size, 100u);
    EXPECT_EQ(files[0].capacity, 32736u);
    EXPECT_EQ(fs->readFile(0), file);
}

// The 1000 bytes split into 480 behind the header, 512 in block 1 and 8 in block 2, whose other
// 504 bytes are filled with 0xFF.
TEST_F(Onefile, LargerFileContinuesInTheFollowingBlocksPaddedWithErasedBytes) {
    formatFresh();
    const Bytes file = pattern(1000);
    add("big", file);
    EXPECT_EQ(device->writeLog(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(slice(device->block(0), 32, 480), slice(file, 0, 480));
    EXPECT_EQ(device->block(1), slice(file, 480, 512));
    EXPECT_EQ(slice(device->block(2), 0, 8), slice(file, 992, 8));
    EXPECT_EQ(slice(device->block(2), 8, 504), Bytes(504, 0xFF));
    EXPECT_EQ(fs->readFile(0), file);
}

TEST_F(Onefile, LongNameKeepsItsFirst15Bytes_AndReplaceKeepsTheStoredName) {
    formatFresh();
    add("abcdefghijklmnopqrst", pattern(10));
    EXPECT_EQ(slice(device->block(0), 1, 15), bytesOf("abcdefghijklmno"));
    EXPECT_EQ(fs->listFiles().at(0).name, "abcdefghijklmno");

    auto s = streamOf(pattern(20, 7));
    // The id 5 and the name "other" leave no trace: the medium's single file is replaced and its
    // header name stays.
    fs->replaceFile(5, "other", s);
    EXPECT_EQ(fs->listFiles().at(0).name, "abcdefghijklmno");
    EXPECT_EQ(fs->readFile(0), pattern(20, 7));
}

TEST_F(Onefile, ErasedSizeReadsTheRestOfBlockZeroOnly) {
    Bytes block0(B, 0xFF);
    device->setBlock(0, block0);
    EXPECT_TRUE(fs->listFiles().empty());
    // listFiles takes an erased size field, 0xFFFFFFFF, as no file, but readFile hands back what
    // follows the header in block 0: 512 - 32 = 480 bytes. The two log entries are one read of
    // block 0 for each call.
    EXPECT_EQ(fs->readFile(0), Bytes(480, 0xFF));
    EXPECT_EQ(device->readLog(), (std::vector<uint32_t>{0, 0}));
}

TEST_F(Onefile, OpenNeedsAWholeHeaderWithAZeroSum) {
    fs->format();
    device->shortenReadsOf(0, 31);
    EXPECT_FALSE(fs->open());
    EXPECT_THROW(fs->listFiles(), FilesystemException) << "a refused read is not an empty medium";
    EXPECT_THROW(fs->readFile(0), FilesystemException);

    makeMedium(B, 64);
    fs->format();
    Bytes block0 = device->block(0);
    // One flipped bit shifts the sum by one, and byte 31 is left as it was.
    block0[5] ^= 1;
    device->setBlock(0, block0);
    EXPECT_FALSE(fs->open());
}

TEST_F(Onefile, RefusedWritesRaiseNamingMediumAndBlock) {
    // 1000 bytes use blocks 0 to 2, so this covers the block with the header and the last one. The
    // refusal is set after formatFresh because format writes block 0 too.
    for (uint32_t failing : {0u, 2u}) {
        SCOPED_TRACE(failing);
        makeMedium(B, 64);
        formatFresh();
        device->failWritesTo(failing);
        try {
            add("f", pattern(1000));
            ADD_FAILURE() << "a refused write went unnoticed";
        } catch (const FilesystemException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Onefile: Unable to write block " + std::to_string(failing) + " on medium 3");
        }
    }
    makeMedium(B, 64);
    device->failWritesTo(0);
    EXPECT_THROW(fs->format(), FilesystemException);
}

TEST_F(Onefile, FileLargerThanTheMediumIsRefusedBeforeWriting) {
    makeMedium(B, 4);
    formatFresh();
    // Four blocks hold 2048 bytes, 2016 of them after the header: 2016 bytes fit exactly and 2017
    // do not.
    add("fits", pattern(4 * B - 32));
    device->clearLogs();
    EXPECT_THROW(add("too big", pattern(4 * B - 31)), FilesystemException);
    EXPECT_TRUE(device->writeLog().empty());
}

TEST_F(Onefile, SizeFieldLargerThanTheMediumFailsToRead) {
    makeMedium(B, 4);
    formatFresh();
    Bytes block0 = device->block(0);
    // 2048 bytes plus the header need 2080, more than the medium holds. The single logged read
    // shows that the size is checked before a further block is fetched.
    put32(block0, 16, 4 * B);
    device->setBlock(0, block0);
    EXPECT_THROW(fs->readFile(0), FilesystemException);
    EXPECT_EQ(device->readLog().size(), 1u);
}

TEST_F(Onefile, ShortBlockZeroIsNotWrittenBack) {
    formatFresh();
    // addFile reads block 0 to keep the bytes past the new contents. These 100 bytes cover the
    // header, yet the other 412 would be unknown when the block goes back.
    device->shortenReadsOf(0, 100);
    EXPECT_THROW(add("f", pattern(10)), FilesystemException);
    EXPECT_TRUE(device->writeLog().empty());
}

TEST_F(Onefile, ReadFile_RefusedBlockIsNamedNotReadAsZeros) {
    formatFresh();
    add("f", pattern(3 * B));
    for (uint32_t block : {2u, 0u}) {
        // Both lengths cover the 32-byte header, so a failure on block 0 comes from missing file
        // contents and not from a header cut short.
        for (size_t delivered : {size_t(40), size_t(100)}) {
            SCOPED_TRACE(std::to_string(block) + ": " + std::to_string(delivered));
            device->shortenReadsOf(block, delivered);
            try {
                fs->readFile(0);
                FAIL() << "a refused block came back as file contents";
            } catch (const FilesystemException& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Onefile: Unable to read block " + std::to_string(block) + " on medium 3");
            }
            device->shortenReadsOf(block, B);
        }
    }
    device->shortenReadsOf(2, 0);
    EXPECT_THROW(fs->readFile(0), FilesystemException);
}

TEST_F(Onefile, UnusableGeometryNeverOpensAndRefusesWrites) {
    const std::pair<uint32_t, uint32_t> geometries[] = {{0, 64}, {70000, 4}, {512, 0}, {31, 64}};
    for (const auto& g : geometries) {
        SCOPED_TRACE(std::to_string(g.first) + " x " + std::to_string(g.second));
        makeMedium(g.first, g.second);
        EXPECT_FALSE(fs->open());
        EXPECT_TRUE(fs->listFiles().empty());
        EXPECT_THROW(fs->format(), FilesystemException);
        EXPECT_THROW(add("f", pattern(10)), FilesystemException);
        EXPECT_THROW(fs->readFile(0), FilesystemException);
        EXPECT_TRUE(device->writeLog().empty());
    }
}

TEST_F(Onefile, Placement_ExactNameReplacesTheStoredOneAndRemovalListsNothing) {
    formatFresh();
    add("config.ini", pattern(100, 1));
    // placeOver keeps the stored name; placeAs writes the one given, as a file is written back.
    const Placement named = fs->placeAs("lines.cfg", 0, 50);
    ASSERT_TRUE(named.writable()) << named.why;
    EXPECT_EQ(named.action, Placement::Action::Replace);
    auto s = streamOf(pattern(50, 2));
    fs->write(named, s);
    ASSERT_EQ(fs->listFiles().size(), 1u);
    EXPECT_EQ(fs->listFiles()[0].name, "lines.cfg");
    EXPECT_EQ(fs->readFile(0), pattern(50, 2));

    std::unique_ptr<Filesystem> plan = fs->planningCopy();
    const Placement gone = plan->placeRemoval(plan->listFiles()[0]);
    ASSERT_TRUE(gone.writable()) << gone.why;
    plan->assume(gone);
    EXPECT_TRUE(plan->listFiles().empty());
    auto ignored = streamOf(pattern(80, 3)); // a removal reads nothing from its stream
    fs->write(gone, ignored);
    EXPECT_TRUE(fs->listFiles().empty());
    EXPECT_TRUE(fs->open()) << "the header still sums to zero";
}

// What the device will read of the file: a header whose checksum or marker does not hold is damage;
// an empty file is present under its stored name; an erased size is no file.
TEST_F(Onefile, ReadStored_ChecksTheHeaderAsTheDeviceDoes) {
    formatFresh();
    const Bytes contents = pattern(700);
    add("cfg.ini", contents);
    // One placement serves for the damaged headers below as well, because readStored goes back to
    // the medium at each call.
    const Placement over = fs->place("cfg.ini", 0, contents.size());
    StoredFile stored = fs->readStored(over);
    EXPECT_TRUE(stored.present);
    EXPECT_EQ(stored.name, "cfg.ini");
    EXPECT_EQ(stored.bytes, contents);
    EXPECT_EQ(stored.damage, "");

    Bytes block = device->block(0);
    const Bytes good = block;
    const uint8_t wanted = block[31];
    block[31] ^= 0xFF;
    device->setBlock(0, block);
    char expected[96];
    std::snprintf(expected, sizeof expected, "the Onefile header's checksum is %02x, its bytes give %02x",
                  wanted ^ 0xFF, wanted);
    EXPECT_EQ(fs->readStored(over).damage, expected);

    block = good;
    block[0] = 2;
    // Raising the marker from 1 to 2 adds one to the sum, so the checksum drops by one to keep the
    // total at 0. That leaves the marker as the one thing wrong.
    block[31] = static_cast<uint8_t>(block[31] - 1); // the checksum holds, the marker does not
    device->setBlock(0, block);
    EXPECT_EQ(fs->readStored(over).damage, "the Onefile header's marker is 02, not 01");

    formatFresh();
    add("00.top.rbf", {});
    stored = fs->readStored(fs->place("top.rbf", 0, 0));
    EXPECT_TRUE(stored.present);
    EXPECT_EQ(stored.name, "00.top.rbf"); // not the name the upgrade would give an empty top.rbf
    EXPECT_EQ(fs->place("top.rbf", 0, 0).storedName, "top.rbf");
}
