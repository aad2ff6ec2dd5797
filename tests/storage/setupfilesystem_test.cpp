/*
 * Drives SetupFileSystem over a block device held in memory. Block 0 carries a header that says
 * which blocks hold the AT, and the AT's 32-byte entries place each file in a run of data blocks.
 * Tests format, open and then work on files; addFile needs a successful open first. Because an
 * object keeps the AT once it has read it, tests that alter the table directly do so before the
 * first file operation or switch to a new object. Refused or damaged transfers come from the
 * device, and its write log shows whether an operation stopped before touching the medium.
 */
#include "storage/setupfilesystem.h"
#include "tests/storage/storagetestsupport.h"

#include <boost/lexical_cast.hpp>

#include <functional>

using namespace storagetest;

namespace {

constexpr uint32_t B = 512;

// Bytes 0 and 1 are signature and version, 8 to 11 the first AT block and 12 to 15 the last one,
// which itself belongs to the table: first = last = 1 is a table of one block. The other header
// bytes are 0 and the block beyond byte 15 is 0xFF, as format leaves it.
Bytes sfsHeader(uint8_t signature, uint8_t version, uint32_t firstAt, uint32_t lastAt) {
    Bytes block(B, 0xFF);
    std::fill_n(block.begin(), 16, 0);
    block[0] = signature;
    block[1] = version;
    put32(block, 8, firstAt);
    put32(block, 12, lastAt);
    return block;
}

// One 32-byte AT entry.
void putEntry(Bytes& at, size_t index, uint8_t type, const std::string& name, uint32_t first, uint32_t blocks,
              uint32_t size) {
    // Type at 0, name at 1 to 15 padded with zeros, then little-endian first block at 16, reserved
    // blocks at 20 and size at 24; bytes 28 to 31 stay as they were. The name must be at most 15
    // bytes, as the copy does not cut it, and at 15 there is no terminator.
    const size_t o = index * 32;
    at[o] = type;
    std::fill_n(at.begin() + static_cast<std::ptrdiff_t>(o + 1), 15, 0);
    std::copy(name.begin(), name.end(), at.begin() + static_cast<std::ptrdiff_t>(o + 1));
    put32(at, o + 16, first);
    put32(at, o + 20, blocks);
    put32(at, o + 24, size);
}

class Sfs : public ::testing::Test {
public: // the table of refused writes reaches the helpers
    void SetUp() override { makeMedium(B, 64); }

    void makeMedium(uint32_t blockSize, uint32_t blocks) {
        device = std::make_shared<MemoryBlockDevice>(blockSize, blocks, 0x10000000);
        device->setLabel("medium 2");
        fs = std::make_shared<SetupFileSystem>(device);
        fs->setProgressListener(&progress);
    }

    // A fresh, opened SFS; the object reads its table anew, as the next upgrade's would.
    void formatAndOpen() {
        fs->format();
        reopen();
    }

    // A new object over the medium: it has read nothing of the table yet, so what a test changed on
    // the medium behind the previous object's back is what it meets.
    void reopen() {
        fs = std::make_shared<SetupFileSystem>(device);
        fs->setProgressListener(&progress);
        ASSERT_TRUE(fs->open());
        device->clearLogs();
    }

    void add(const std::string& name, const Bytes& bytes) {
        auto s = streamOf(bytes);
        fs->addFile(name, s);
    }

    void replace(uint32_t numId, const std::string& name, const Bytes& bytes) {
        auto s = streamOf(bytes);
        fs->replaceFile(numId, name, s);
    }

    std::shared_ptr<MemoryBlockDevice> device;
    std::shared_ptr<SetupFileSystem> fs;
    ProgressRecorder progress;
    LogCapture log;
};

} // namespace

TEST_F(Sfs, Open_RejectsBadHeadersWithTheirReason) {
    struct Case {
        const char* what;
        Bytes block0;
        const char* message;
    };
    // The erased header shows the order of two checks. Both its bounds are 0xFFFFFFFF, which is
    // not reversed but lies far past block 63, and it is still reported for its signature: the
    // signature is checked before the bounds are compared with the medium's end.
    const Case cases[] = {
        {"AT bounds reversed (checked before the signature)", sfsHeader(0x55, 1, 2, 1),
         "SFS::open: Inconsistent AT boundaries"},
        {"wrong signature", sfsHeader(0x54, 1, 1, 1), "SFS::open: Invalid signature"},
        {"wrong version", sfsHeader(0x55, 2, 1, 1), "SFS::open: Invalid version"},
        {"AT past the medium's end", sfsHeader(0x55, 1, 1, 64), "SFS::open: Inconsistent AT boundaries"},
        {"AT on the header block", sfsHeader(0x55, 1, 0, 1), "SFS::open: Inconsistent AT boundaries"},
        {"erased medium", Bytes(B, 0xFF), "SFS::open: Invalid signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A capture per case: several cases expect the same text, and a message left from an
        // earlier case must not count for this one.
        LogCapture capture;
        makeMedium(B, 64);
        device->setBlock(0, c.block0);
        EXPECT_FALSE(fs->open());
        EXPECT_FALSE(fs->isOpen());
        EXPECT_TRUE(capture.has(c.message)) << capture.text();
    }
}

TEST_F(Sfs, Open_EmptyOrShortHeaderBlockFailsWithoutReadingPastIt) {
    for (size_t delivered : {size_t(0), size_t(1), size_t(15)}) {
        SCOPED_TRACE(delivered);
        LogCapture capture;
        makeMedium(B, 64);
        device->setBlock(0, sfsHeader(0x55, 1, 1, 1));
        device->shortenReadsOf(0, delivered);
        EXPECT_FALSE(fs->open());
        EXPECT_TRUE(capture.has("SFS: Unable to read block 0 on medium 2")) << capture.text();
        // Listing it names the refused read instead of passing for a medium without files.
        try {
            fs->listFiles();
            FAIL() << "a refused header read listed as no files";
        } catch (const FilesystemException& e) {
            EXPECT_STREQ(e.what(), "SFS: Unable to read block 0 on medium 2");
        }
    }
}

TEST_F(Sfs, Format_WritesHeaderAndEmptyAt_ButAddFileWaitsForOpen) {
    fs->format();
    const Bytes block0 = device->block(0);
    const Bytes expectedHeader = {0x55, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(slice(block0, 0, 16), expectedHeader);
    EXPECT_EQ(slice(block0, 16, B - 16), Bytes(B - 16, 0xFF));
    // A zero type byte marks a free entry, so this block of zeros is sixteen free entries of 32
    // bytes.
    EXPECT_EQ(device->block(1), Bytes(B, 0));
    EXPECT_TRUE(fs->listFiles().empty());

    try {
        add("01.a", pattern(10));
        FAIL() << "addFile on a closed file system";
    } catch (const FilesystemException& e) {
        EXPECT_STREQ(e.what(), "SFS: Filesystem is not opened");
    }
    ASSERT_TRUE(fs->open());
    EXPECT_TRUE(log.has("SFS opened successfully"));
    add("01.a", pattern(10));
    EXPECT_EQ(fs->listFiles().size(), 1u);
}

TEST_F(Sfs, AddFile_PlacesFilesAfterTheAtInOrderWithTheirReservation) {
    formatAndOpen();
    const Bytes a = pattern(1000, 1);
    const Bytes b = pattern(300, 2);
    add("01.a", a);
    add("08.b", b);

    const auto files = fs->listFiles();
    ASSERT_EQ(files.size(), 2u);
    // A numId is the AT block's number in the upper 16 bits and the entry's index within that
    // block in the lower 16: 0x00010001 is entry 1 of block 1.
    EXPECT_EQ(files[0].numId, 0x00010000u);
    EXPECT_EQ(files[0].name, "a");
    EXPECT_EQ(files[0].type, 1);
    EXPECT_EQ(files[0].size, 1000u);
    EXPECT_EQ(files[0].capacity, 2 * B);
    EXPECT_EQ(files[1].numId, 0x00010001u);
    EXPECT_EQ(files[1].type, 8);

    // With the header in block 0 and the AT in block 1, data starts at block 2. The 1000 bytes of
    // a take blocks 2 and 3 (512 + 488), so b starts at 4.
    const Bytes at = device->block(1);
    EXPECT_EQ(le32(at, 16), 2u);      // first data block of a
    EXPECT_EQ(le32(at, 20), 2u);      // blocks reserved
    EXPECT_EQ(le32(at, 32 + 16), 4u); // b follows a's reservation
    EXPECT_EQ(slice(device->block(2), 0, B), slice(a, 0, B));
    EXPECT_EQ(slice(device->block(3), 0, 488), slice(a, 512, 488));
    EXPECT_EQ(slice(device->block(3), 488, 24), Bytes(24, 0)); // the tail of the last block is zero

    EXPECT_EQ(fs->readFile(files[0].numId), a);
    EXPECT_EQ(fs->readFile(files[1].numId), b);
}

TEST_F(Sfs, AddFile_ReservesAboutOneFifthMore) {
    // The numbers fit a fifth added to the whole blocks of the size, rounded down, but not less
    // than the file needs. 5120 bytes are 10 whole blocks and get 12. 5000 bytes hold 9 whole
    // blocks; with a fifth more that is 10.8, cut to 10, which is also what they need. 1000 bytes
    // hold 1 and need 2, so they get 2. An empty file reserves nothing.
    const std::pair<size_t, uint32_t> cases[] = {{5120, 12}, {5000, 10}, {1000, 2},
                                                 {512, 1},   {100, 1},   {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        makeMedium(B, 64);
        formatAndOpen();
        add("01.f", pattern(c.first));
        const auto files = fs->listFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].capacity, c.second * B);
    }
}

TEST_F(Sfs, AddFile_WritesTheStreamBlockByBlockWithProgress) {
    formatAndOpen();
    // A multiple of the block size into a roomier reservation ends with one more block of zeros.
    add("01.f", pattern(5120));
    // Block 1 is the AT entry, written ahead of the contents. Ten data blocks follow in 2 to 11,
    // then the zeros in 12; block 13, the last of the twelve reserved, is not written. Progress is
    // reported once for each of the eleven blocks after the AT, and the byte count stands still at
    // 5120 for the last.
    EXPECT_EQ(device->writeLog(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    ASSERT_EQ(progress.calls.size(), 11u);
    EXPECT_EQ(progress.calls.front(), std::make_pair(512, 5120));
    EXPECT_EQ(progress.calls[9], std::make_pair(5120, 5120));
    EXPECT_EQ(progress.calls[10], std::make_pair(5120, 5120));
    EXPECT_EQ(device->block(12), Bytes(B, 0));
}

TEST(SfsParseFilename, SplitsTypeFromName) {
    // The split happens when the third character is a dot: the two characters before it are read
    // as a number, sign included, and the rest is the name. Otherwise the whole string is the name
    // and the type is 1, as for boot.bin, whose third character is another o.
    const std::tuple<std::string, int32_t, std::string> cases[] = {{"01.image.bin", 1, "image.bin"},
                                                                   {"09.gps", 9, "gps"},
                                                                   {"+7.x", 7, "x"},
                                                                   {"boot.bin", 1, "boot.bin"},
                                                                   {"ab", 1, "ab"},
                                                                   {"-1.z", -1, "z"},
                                                                   {"00.", 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::get<0>(c));
        const auto parsed = SetupFileSystem::parseFilename(std::get<0>(c));
        EXPECT_EQ(parsed.first, std::get<1>(c));
        EXPECT_EQ(parsed.second, std::get<2>(c));
    }
    EXPECT_THROW(SetupFileSystem::parseFilename("x1.bin"), boost::bad_lexical_cast);
}

TEST_F(Sfs, AddFile_NonNumericTypePrefixWritesNothing) {
    formatAndOpen();
    EXPECT_THROW(add("x1.bin", pattern(100)), boost::bad_lexical_cast);
    EXPECT_TRUE(device->writeLog().empty());
}

// Type bytes 0x00 and 0xFF mark free entries: such a file would be written, never listed, and its
// blocks handed to the next file. It is refused before the first write.
TEST_F(Sfs, AddFile_TypeThatMarksAFreeEntryIsRefusedBeforeWriting) {
    for (const char* name : {"00.hidden", "-1.hidden"}) {
        SCOPED_TRACE(name);
        formatAndOpen();
        device->clearLogs();
        try {
            add(name, pattern(100));
            FAIL() << "added";
        } catch (const FilesystemException& e) {
            // The expected text is built from whyNotWritable, so the reason given beforehand and
            // the one addFile raises have to stay the same. Type -1 becomes 0xFF in the entry's
            // single type byte.
            EXPECT_EQ(std::string(e.what()),
                      "SFS: " + fs->whyNotWritable(SetupFileSystem::parseFilename(name).first));
        }
        EXPECT_TRUE(device->writeLog().empty());
        EXPECT_TRUE(fs->listFiles().empty());
    }
    EXPECT_EQ(fs->whyNotWritable(0), "type 0 marks a free entry in an SFS: the file would not be listed");
    EXPECT_EQ(fs->whyNotWritable(1), "");
    EXPECT_EQ(fs->whyNotWritable(2), "");
}

TEST_F(Sfs, AddFile_RejectsWhenAtIsFull) {
    makeMedium(64, 64); // two entries per AT block
    formatAndOpen();
    add("01.a", pattern(10));
    add("02.b", pattern(10));
    device->clearLogs();
    try {
        add("03.c", pattern(10));
        FAIL() << "a third file fitted into a two-entry AT";
    } catch (const FilesystemException& e) {
        EXPECT_STREQ(e.what(), "SFS: AT exhausted");
    }
    EXPECT_TRUE(device->writeLog().empty());
}

TEST_F(Sfs, ReplaceFile_FillsTheReservationAndRefusesMore) {
    formatAndOpen();
    add("01.a", pattern(1000)); // two blocks reserved
    const uint32_t id = fs->listFiles().at(0).numId;

    const Bytes fits = pattern(1024, 5);
    // Replacing keeps the entry's reservation, so the limit is 2 * 512 = 1024 bytes and not the
    // old size of 1000. These bytes fill it to the end, which leaves no room for the closing block
    // of zeros that addFile writes into a roomier run.
    replace(id, "01.new", fits);
    auto files = fs->listFiles();
    EXPECT_EQ(files[0].name, "01.new"); // stored as given, not parsed
    EXPECT_EQ(files[0].type, 1);
    EXPECT_EQ(files[0].size, 1024u);
    EXPECT_EQ(fs->readFile(id), fits);

    device->clearLogs();
    try {
        replace(id, "x", pattern(1025));
        FAIL() << "1025 bytes replaced a 1024-byte reservation";
    } catch (const FilesystemException& e) {
        EXPECT_STREQ(e.what(), "SFS: File won't fit");
    }
    EXPECT_TRUE(log.has("SFS: File won't fit (1025/1024)"));
    EXPECT_TRUE(device->writeLog().empty());
    EXPECT_EQ(fs->readFile(id), fits);
}

TEST_F(Sfs, ReadFile_OfSizeZeroReturnsTheWholeReservation) {
    formatAndOpen();
    Bytes at(B, 0);
    // Size 0 with three blocks reserved: the length falls back to 3 * 512 = 1536 bytes. The entry
    // is put on the medium before the object has read its AT, so this table is the one it uses.
    putEntry(at, 0, 3, "raw", 2, 3, 0);
    device->setBlock(1, at);
    for (uint32_t b = 2; b < 5; ++b)
        device->setBlock(b, pattern(B, b));
    const Bytes read = fs->readFile(0x00010000);
    ASSERT_EQ(read.size(), 3 * B);
    EXPECT_EQ(slice(read, 2 * B, B), pattern(B, 4));
}

TEST_F(Sfs, NumIdsOutsideTheAtAreRefusedWithTheirText) {
    formatAndOpen();
    add("01.a", pattern(10));
    const auto expectText = [](const std::function<void()>& call, const std::string& text) {
        try {
            call();
            ADD_FAILURE() << "no exception for " << text;
        } catch (const FilesystemException& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    // With the AT in block 1 alone, the upper half of a numId must be 1. 0x00050003 (327683) names
    // block 5, 0x00000001 the header block and 0x00020000 the first data block. The last two ids
    // do name block 1, but entries 16 and 65535, while its 512 / 32 = 16 entries end at index 15.
    expectText([&] { fs->deleteFile(0x00050003); }, "SFS: Invalid numId requested to delete: 327683");
    expectText([&] { fs->readFile(0x00000001); }, "SFS: Invalid numId requested: 1");
    expectText([&] { replace(0x00020000, "a", pattern(1)); }, "SFS: Invalid numId requested to replace");
    // An entry index past the end of the AT block would read beyond it.
    expectText([&] { fs->readFile(0x00010010); }, "SFS: Invalid numId requested: 65552");
    expectText([&] { fs->deleteFile(0x0001FFFF); }, "SFS: Invalid numId requested to delete: 131071");
    EXPECT_EQ(fs->listFiles().size(), 1u);
}

TEST_F(Sfs, DeleteFile_FreesTheEntryAndKeepsTheContents) {
    formatAndOpen();
    add("01.a", pattern(100));
    const Bytes before = device->block(2);
    fs->deleteFile(0x00010000);
    EXPECT_TRUE(fs->listFiles().empty());
    EXPECT_EQ(device->block(1)[0], 0);
    EXPECT_EQ(device->block(2), before);
}

TEST_F(Sfs, AddFile_AfterAGapRefusesToOverwriteTheFollowingFile) {
    formatAndOpen();
    add("01.a", pattern(100));    // block 2
    add("02.b", pattern(100));    // block 3
    add("03.c", pattern(100));    // block 4
    fs->deleteFile(0x00010001);   // frees entry 1; its place is block 3 again
    add("04.d", pattern(400, 9)); // one block: fits exactly where b was
    EXPECT_EQ(fs->readFile(0x00010001), pattern(400, 9));

    fs->deleteFile(0x00010001);
    const Bytes cBefore = device->block(4);
    device->clearLogs();
    try {
        add("05.e", pattern(1000)); // two blocks from block 3 would run into c at block 4
        FAIL() << "a new file was placed over another file's blocks";
    } catch (const FilesystemException& e) {
        EXPECT_STREQ(e.what(), "SFS: File would overlap another file on medium 2");
    }
    EXPECT_TRUE(device->writeLog().empty());
    EXPECT_EQ(device->block(4), cBefore);
    EXPECT_EQ(fs->listFiles().size(), 2u);

    // What a planner is told beforehand agrees: one free block at block 3, before c.
    const Placement room = fs->place("e", 5, 1000);
    // A refused placement still carries its figures: the action that was tried, block 3 as the
    // start, and one free block of 512 bytes where the 1000 bytes need two.
    EXPECT_EQ(room.action, Placement::Action::Add);
    EXPECT_EQ(room.problem, Placement::Problem::NoRoom);
    EXPECT_EQ(room.why, "SFS: File would overlap another file on medium 2");
    EXPECT_EQ(room.firstBlock, 3u);
    EXPECT_EQ(room.roomBytes, 1u * B);
    EXPECT_EQ(room.blocks, 2u);
    EXPECT_EQ(SetupFileSystem::blocksReservedFor(1000, B), 2u);
}

TEST_F(Sfs, AddFile_RefusesAFilePastTheMediumsEnd) {
    makeMedium(B, 8); // blocks 2 to 7 for data
    formatAndOpen();
    add("01.a", pattern(2048)); // 4 blocks reserved: 2 to 5
    device->clearLogs();
    try {
        add("02.b", pattern(1000)); // 2 blocks from 6: ends at 8, fits
        add("03.c", pattern(10));   // one more block from 8: none left
        FAIL() << "a file was placed past the last block";
    } catch (const FilesystemException& e) {
        EXPECT_STREQ(e.what(), "SFS: No room for the file on medium 2");
    }
    EXPECT_EQ(fs->listFiles().size(), 2u);
    // Block 7 is the last one b wrote. Had the refused file written anything, its AT entry would
    // have come first and the log would not end with 7.
    EXPECT_EQ(device->writeLog().back(), 7u);
    const Placement room = fs->place("c", 3, 10);
    EXPECT_EQ(room.why, "SFS: No room for the file on medium 2");
    EXPECT_EQ(room.firstBlock, 8u);
    EXPECT_EQ(room.roomBytes, 0u);
}

TEST_F(Sfs, RefusedBlockWritesRaiseNamingMediumAndBlock) {
    struct Case {
        const char* what;
        uint32_t failingBlock;
        // The action takes the fixture as an argument and is called once its case has a medium. A
        // test body is a class derived from Sfs, and C++ does not let it reach protected members
        // through a plain Sfs&, which is why the helpers must stay public.
        std::function<void(Sfs&)> action;
    };
    const Case cases[] = {
        {"AT write of a new file", 1, [](Sfs& t) { t.add("01.a", pattern(100)); }},
        {"data block of a new file", 3, [](Sfs& t) { t.add("01.a", pattern(1000)); }},
        {"data block of a replacement", 2, [](Sfs& t) { t.replace(0x00010000, "a", pattern(10)); }},
        {"AT write of a replacement", 1, [](Sfs& t) { t.replace(0x00010000, "a", pattern(10)); }},
        {"AT write of a deletion", 1, [](Sfs& t) { t.fs->deleteFile(0x00010000); }},
        {"header write of a format", 0, [](Sfs& t) { t.fs->format(); }},
        {"AT write of a format", 1, [](Sfs& t) { t.fs->format(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeMedium(B, 64);
        formatAndOpen();
        add("01.existing", pattern(100));
        // The refusal is set once the medium is formatted and holds 01.existing in block 2. A new
        // file therefore starts at block 3 and a replacement of entry 0 writes block 2, which is
        // where the table's block numbers come from.
        device->failWritesTo(c.failingBlock);
        try {
            c.action(*this);
            ADD_FAILURE() << "a refused write went unnoticed";
        } catch (const FilesystemException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "SFS: Unable to write block " + std::to_string(c.failingBlock) + " on medium 2");
        }
    }
}

TEST_F(Sfs, ReadFile_OfAFileRunningPastTheMediumIsInconsistent) {
    makeMedium(B, 8);
    formatAndOpen();
    Bytes at(B, 0);
    putEntry(at, 0, 1, "long", 6, 4, 4 * B); // blocks 6 to 9 on a medium of 8
    // In 32 bits 2 + 0xFFFFFFFF wraps round to 1 and would pass for a run inside the medium, so
    // the end has to be checked without relying on that sum. Size 0 asks for the whole
    // reservation.
    putEntry(at, 1, 1, "huge", 2, 0xFFFFFFFF, 0);
    putEntry(at, 2, 1, "tail", 6, 4, 100); // only block 6 is needed
    device->setBlock(1, at);
    EXPECT_THROW(
        {
            try {
                fs->readFile(0x00010000);
            } catch (const FilesystemException& e) {
                EXPECT_STREQ(e.what(), "SFS: Filesystem is inconsitent");
                throw;
            }
        },
        FilesystemException);
    EXPECT_THROW(fs->readFile(0x00010001), FilesystemException);
    EXPECT_EQ(fs->readFile(0x00010002).size(), 100u);
    // A replacement into such a run is refused before anything is written.
    device->clearLogs();
    EXPECT_THROW(replace(0x00010000, "x", pattern(4 * B)), FilesystemException);
    EXPECT_TRUE(device->writeLog().empty());
}

TEST_F(Sfs, UnusableGeometryListsNothingAndNeverOpens) {
    const std::pair<uint32_t, uint32_t> geometries[] = {{0, 64}, {70000, 4}, {512, 0}, {16, 64}};
    for (const auto& g : geometries) {
        SCOPED_TRACE(std::to_string(g.first) + " x " + std::to_string(g.second));
        makeMedium(g.first, g.second);
        EXPECT_FALSE(fs->open());
        EXPECT_TRUE(fs->listFiles().empty());
        EXPECT_THROW(fs->format(), FilesystemException);
        EXPECT_THROW(fs->readFile(0x00010000), FilesystemException);
    }
}

TEST_F(Sfs, HugeAtBoundsFromAFailedOpenAreNotWalked) {
    // The bounds 1 to 0xFFFFFFF0 are not reversed, so the header fails on its signature 0x54. A
    // listFiles call afterwards must still stop at the medium's end: blocks 1 to 63 are the most
    // it may look at.
    device->setBlock(0, sfsHeader(0x54, 1, 1, 0xFFFFFFF0)); // rejected for its signature
    EXPECT_FALSE(fs->open());
    device->clearLogs();
    EXPECT_TRUE(fs->listFiles().empty());
    EXPECT_LE(device->readLog().size(), 2 * 63u); // each table block read twice, to compare
}

// A refused or short read of an AT block is reported as that read by every operation that needs
// the block, never as a full table, a missing file or a bad numId, and nothing is written.
TEST_F(Sfs, RefusedAtBlockReadsNameTheBlock) {
    // 40 bytes hold all of entry 0 but only 8 bytes of entry 1, so using what arrived would show
    // the first file and lose the second.
    for (size_t delivered : {size_t(0), size_t(40)}) {
        SCOPED_TRACE(delivered);
        makeMedium(B, 64);
        formatAndOpen();
        add("01.a", pattern(10));
        add("02.b", pattern(10));
        // The object that added the files already holds the AT and would not need block 1 again; a
        // new one has to read it and meets the refusal.
        reopen();
        device->shortenReadsOf(1, delivered);
        const std::function<void()> operations[] = {
            [&] { fs->listFiles(); },
            [&] { fs->readFile(0x00010000); },
            [&] { add("03.c", pattern(10)); },
            [&] { replace(0x00010000, "a", pattern(10)); },
            [&] { fs->deleteFile(0x00010000); },
        };
        for (const auto& operation : operations) {
            try {
                operation();
                ADD_FAILURE() << "a refused AT block went unnoticed";
            } catch (const FilesystemException& e) {
                EXPECT_STREQ(e.what(), "SFS: Unable to read block 1 on medium 2");
            }
        }
        EXPECT_TRUE(device->writeLog().empty());
    }
}

// A block read in order to be written back (the table an entry goes into, the header that places
// the table, a file rewritten from its contents) is read until two reads agree: a damaged answer
// that the packet checksum cannot see is never written back. Reads that never agree fail naming
// the block, with nothing written.
TEST_F(Sfs, BlocksWrittenBackAreReadUntilTwoReadsAgree) {
    struct Case {
        const char* what;
        uint32_t block;
        uint32_t damagedReads;
        const char* error; // empty: the operation goes through with the medium's true bytes
    };
    // At most five reads are made. Three damaged ones still leave the fourth and fifth to agree,
    // so three is the most an operation can get through when no two damaged reads match.
    const Case cases[] = {
        {"table, first read damaged", 1, 1, ""},
        {"table, three reads damaged", 1, 3, ""},
        {"table, never two alike", 1, 99, "SFS: Block 1 on medium 2 reads differently each time (5 reads)"},
        {"header, first read damaged", 0, 1, ""},
        {"header, never two alike", 0, 99, "SFS: Block 0 on medium 2 reads differently each time (5 reads)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeMedium(B, 64);
        formatAndOpen();
        add("02.invariants", pattern(56, 3));
        // reopen would not do here: it asserts that open succeeds, and with the header damaged
        // throughout open returns false. The damage is set before open so that the header reads
        // meet it.
        fs = std::make_shared<SetupFileSystem>(device);
        device->clearLogs();
        device->damageReadsOf(c.block, c.damagedReads);
        const bool opened = fs->open();
        try {
            fs->listFiles();
            add("01.top.rbf", pattern(700, 4));
            EXPECT_STREQ("", c.error) << "went through";
        } catch (const FilesystemException& e) {
            EXPECT_STREQ(e.what(), c.error);
            // open depends on the header, not on the table, so a table that reads differently each
            // time does not keep it from succeeding and turns up at listFiles.
            EXPECT_EQ(opened, c.block != 0);
            EXPECT_TRUE(device->writeLog().empty()) << "written after reads that did not agree";
            continue;
        }
        // The settings file's entry went back as the medium held it, beside the new one.
        device->damageReadsOf(c.block, 0);
        reopen();
        const std::vector<FileEntry> files = fs->listFiles();
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].name, "invariants");
        EXPECT_EQ(files[0].type, 2);
        EXPECT_EQ(fs->readFile(files[0].numId), pattern(56, 3));
        EXPECT_EQ(files[1].name, "top.rbf");
    }
}

TEST_F(Sfs, ReadFileConfirmed_GivesTheContentsTwoReadsAgreeOn) {
    formatAndOpen();
    add("02.invariants", pattern(56, 3));
    reopen();
    const uint32_t numId = fs->listFiles().at(0).numId;
    device->damageReadsOf(2, 1);
    EXPECT_EQ(fs->readFileConfirmed(numId), pattern(56, 3));
    // One damaged read and then two that agree make three reads of data block 2. reopen cleared
    // the log, and listFiles reads the table, not the data.
    EXPECT_EQ(std::count(device->readLog().begin(), device->readLog().end(), 2u), 3);
    device->damageReadsOf(2, 99);
    try {
        fs->readFileConfirmed(numId);
        ADD_FAILURE() << "reads that never agree went unnoticed";
    } catch (const FilesystemException& e) {
        EXPECT_STREQ(e.what(), "SFS: Block 2 on medium 2 reads differently each time (5 reads)");
    }
}

// With two AT blocks, the files of a refused first block must not be overlooked: the new file
// would be placed over them.
TEST_F(Sfs, AddFile_RefusedFirstAtBlockNeverLetsTheNewFileOverlapItsFiles) {
    // The table covers blocks 1 and 2, so data starts at 3, and "kept" holds blocks 3 to 6. If
    // block 1 counted as empty, the new file would be given block 3.
    device->setBlock(0, sfsHeader(0x55, 1, 1, 2));
    Bytes at1(B, 0);
    putEntry(at1, 0, 3, "kept", 3, 4, 2000);
    device->setBlock(1, at1);
    device->setBlock(2, Bytes(B, 0));
    ASSERT_TRUE(fs->open());
    device->shortenReadsOf(1, 0);
    device->clearLogs();
    EXPECT_THROW(add("02.new", pattern(1000)), FilesystemException);
    EXPECT_TRUE(device->writeLog().empty());
}

TEST_F(Sfs, ReadFile_RefusedDataBlockNamesItInsteadOfReturningAShiftedFile) {
    formatAndOpen();
    add("01.a", pattern(3 * B));
    const uint32_t first = le32(device->block(1), 16); // entry 0's first block
    // The middle one of three blocks is cut to 100 bytes. Taken as it came, the 412 missing bytes
    // would pull the third block's contents forward.
    device->shortenReadsOf(first + 1, 100);
    try {
        fs->readFile(0x00010000);
        FAIL() << "a short data block went unnoticed";
    } catch (const FilesystemException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "SFS: Unable to read block " + std::to_string(first + 1) + " on medium 2");
    }
}

TEST_F(Sfs, CorruptEntryRunsDoNotMislead_AddFile) {
    formatAndOpen();
    Bytes at(B, 0);
    // A next file would start where this run ends, and 0xFFFFFFF0 + 0xFFFFFFF0 does not fit in 32
    // bits. addFile has to refuse instead of placing the file by such a sum.
    putEntry(at, 0, 1, "wild", 0xFFFFFFF0, 0xFFFFFFF0, 5);
    device->setBlock(1, at);
    device->clearLogs();
    EXPECT_THROW(add("02.b", pattern(10)), FilesystemException);
    EXPECT_TRUE(device->writeLog().empty());
}

// An upgrade plans all its files on a copy, then writes them: the AT is read once for all of it,
// each write goes where its placement said, and a placement the medium has moved past is refused
// before anything is written.
TEST_F(Sfs, Placement_PlansOnACopyReadsTheAtOnceAndWritesWhereItSaid) {
    formatAndOpen();
    add("02.invariants", pattern(100));
    const Bytes a = pattern(1000, 3), b = pattern(3000, 4), settings = pattern(200, 5);
    reopen();

    std::unique_ptr<Filesystem> plan = fs->planningCopy();
    const Placement pa = plan->place("a.rbf", 1, a.size());
    // invariants holds block 2 and a gets blocks 3 and 4, so b, whose 3000 bytes need six blocks,
    // starts at 5. Without this assume the copy would still offer b the entry and blocks meant for
    // a.
    plan->assume(pa);
    const Placement pb = plan->place("b.gps", 8, b.size());
    plan->assume(pb);
    const Placement pa2 = plan->place("a2.rbf", 1, 500); // the same type again: over a
    const FileEntry invariants = fs->listFiles().front();
    const Placement ps = plan->placeOver(invariants, "invariants", settings.size());
    EXPECT_TRUE(device->writeLog().empty());

    EXPECT_EQ(pa.action, Placement::Action::Add);
    EXPECT_EQ(pb.action, Placement::Action::Add);
    EXPECT_EQ(pb.firstBlock, pa.firstBlock + pa.blocks); // after a, as the copy counted it
    EXPECT_EQ(pa2.action, Placement::Action::Replace);
    EXPECT_EQ(pa2.replaced.name, "a.rbf");
    EXPECT_EQ(ps.action, Placement::Action::Replace);
    EXPECT_TRUE(ps.writable()) << ps.why;

    // Written in the order planned, since pb was worked out with a already in the table. pa2 is
    // left out: it was asked for but not assumed.
    for (const auto& [p, bytes] : {std::pair<Placement, Bytes>{pa, a}, {pb, b}, {ps, settings}}) {
        auto s = streamOf(bytes);
        fs->write(p, s);
    }
    const std::vector<FileEntry> files = fs->listFiles();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(fs->readFile(files[1].numId), a);
    EXPECT_EQ(fs->readFile(files[2].numId), b);
    EXPECT_EQ(fs->readFile(files[0].numId), settings);
    EXPECT_EQ(std::count(device->readLog().begin(), device->readLog().end(), 1u), 2)
        << "the AT was read again (once means two reads that agree)";

    // A placement made before another file took its entry no longer holds.
    const Placement stale = plan->place("c.gps", 9, 100);
    device->clearLogs();
    add("05.d", pattern(100));
    // 05.d, added straight through fs, takes the free entry that the plan had in mind for c.gps.
    // The count is taken after that add, so any growth would come from the stale write.
    const size_t writesBefore = device->writeLog().size();
    try {
        auto s = streamOf(pattern(100));
        fs->write(stale, s);
        FAIL() << "a stale placement was written";
    } catch (const FilesystemException& e) {
        EXPECT_STREQ(e.what(), "SFS: medium 2 changed since the placement was made");
    }
    EXPECT_EQ(device->writeLog().size(), writesBefore);
}

TEST_F(Sfs, Placement_RemovalAndExactNamesGiveBackAnEarlierListing) {
    formatAndOpen();
    add("02.invariants", pattern(100));
    add("01.top.rbf", pattern(3000, 1));
    add("09.gps.bin", pattern(700, 2));
    const std::vector<FileEntry> before = fs->listFiles();
    reopen();

    // The plan: top.rbf goes, and a file comes back under a name addFile would split ("05.x").
    std::unique_ptr<Filesystem> plan = fs->planningCopy();
    // top.rbf lies in blocks 3 to 8 and gps.bin starts at 9. Once the removal is assumed, the
    // entry and the gap from block 3 are free, and 400 bytes fit into one block of it.
    const Placement gone = plan->placeRemoval(before[1]);
    plan->assume(gone);
    // placeAs takes name and type apart: "05.x" stays whole and the type is 7, where addFile would
    // store x with type 5.
    const Placement named = plan->placeAs("05.x", 7, 400);
    plan->assume(named);
    EXPECT_TRUE(device->writeLog().empty());
    ASSERT_TRUE(gone.writable()) << gone.why;
    ASSERT_TRUE(named.writable()) << named.why;
    EXPECT_EQ(gone.action, Placement::Action::Remove);
    EXPECT_EQ(named.action, Placement::Action::Add);
    EXPECT_EQ(named.numId, before[1].numId) << "the freed entry is the first free one";
    EXPECT_EQ(named.firstBlock, 3u) << "the new file starts where the freed one's run began";
    EXPECT_EQ(plan->listFiles().size(), 3u);

    std::stringstream none;
    // The removal goes first because named uses the entry it frees.
    fs->write(gone, none);
    auto s = streamOf(pattern(400, 7));
    fs->write(named, s);
    const std::vector<FileEntry> after = fs->listFiles();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].name, "05.x");
    EXPECT_EQ(after[1].type, 7);
    EXPECT_EQ(fs->readFile(after[1].numId), pattern(400, 7));
    EXPECT_EQ(fs->readFile(after[2].numId), pattern(700, 2)) << "the file after it is untouched";
    EXPECT_EQ(plan->listFiles().size(), after.size()) << "the plan saw what the run did";
}

TEST_F(Sfs, Placement_RemovalOfAnEntryThatChangedIsRefusedBeforeWriting) {
    formatAndOpen();
    add("02.invariants", pattern(100));
    add("01.top.rbf", pattern(300, 1));
    const FileEntry top = fs->listFiles()[1];
    struct Case {
        const char* name;
        FileEntry entry;
    };
    FileEntry renamed = top, retyped = top, outside = top;
    // An entry is matched by number, name and type together, and each copy differs from the stored
    // file in one of them. 1u << 16 | 999 is entry 999 of AT block 1, which has 16.
    renamed.name = "other.rbf";
    retyped.type = 8;
    outside.numId = 1u << 16 | 999;
    for (const Case& c : {Case{"renamed", renamed}, Case{"retyped", retyped}, Case{"outside", outside}}) {
        SCOPED_TRACE(c.name);
        reopen();
        const Placement p = fs->placeRemoval(c.entry);
        EXPECT_FALSE(p.writable());
        EXPECT_EQ(p.problem, Placement::Problem::Damaged);
        std::stringstream none;
        EXPECT_THROW(fs->write(p, none), FilesystemException);
        EXPECT_TRUE(device->writeLog().empty());
    }
    EXPECT_EQ(fs->listFiles().size(), 2u);
}
