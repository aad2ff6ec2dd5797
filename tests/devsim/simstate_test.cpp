// The device's state file: it keeps everything, survives nothing half-written, and a damaged or
// hostile file ends in a clear error.
#include "tests/common/tempdir.h"
#include "tests/devsim/simdevice.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace devsim;
using simtest::Bytes;
namespace fs = std::filesystem;

using testsupport::TempDir;

namespace {

DeviceState fullState() {
    DeviceState s = simtest::smallDevice();
    s.config.name = "test unit";
    s.config.secure = true;
    s.config.announcedMediaCount = 5;
    s.config.featuresKind = 0;
    s.media[0].setBlock(3, Bytes(512, 0x42));
    s.media[1].setBlock(0, Bytes{1, 2, 3}); // the rest of the block reads as erased
    SecureFile f;
    f.number = 9;
    f.key = Bytes(32, 1);
    f.iv = Bytes(16, 2);
    f.hash = Bytes(32, 3);
    f.bytes = Bytes(1024, 4);
    f.blocks = 2;
    f.complete = true;
    s.secureFiles.push_back(f);
    static const RequestKind store{"store", kCmdBuffer, kBufferStore, true};
    s.requests.count(&store);
    s.requests.count(&store);
    s.requests.count(nullptr);
    return s;
}

void writeAll(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Rewrites the closing CRC-32 so a test can reach the checks behind it.
Bytes resealed(Bytes b) {
    b.resize(b.size() - 4);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, b.data(), static_cast<uInt>(b.size()));
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return b;
}

} // namespace

TEST(SimStateFile, SaveAndLoadKeepEverythingAndSkipErasedBlocks) {
    TempDir dir;
    const std::string path = dir.path + "/device.state";
    const DeviceState s = fullState();
    saveStateFile(s, path);
    EXPECT_EQ(loadStateFile(path), s);
    EXPECT_LT(fs::file_size(path), 8192u) << "erased blocks are not stored";

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file may hold key material";

    // Saving again replaces the file and leaves no temporary file behind.
    DeviceState changed = s;
    changed.media[0].setBlock(4, Bytes(512, 0x43));
    saveStateFile(changed, path);
    EXPECT_EQ(loadStateFile(path), changed);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(SimStateFile, DeviceContentsSurviveARestartThroughTheFile) {
    TempDir dir;
    const std::string path = dir.path + "/device.state";
    {
        simtest::Served d(simtest::smallDevice());
        d.ask(kCmdBuffer, {1, 1, 0, 0, 2, 0, 0xDE, 0xAD});
        d.ask(kCmdBuffer, {1, 3, 2, 0, 0, 0});
        d.sim->saveStateFile(path);
    }
    simtest::Served again(BootloaderSim::fromStateFile(path));
    EXPECT_EQ(again.sim->tally().of("buffer-write"), 1u);
    EXPECT_EQ(again.sim->tally().writes, 2u) << "a buffer write and a store came before the restart";
    again.ask(kCmdBuffer, {1, 4, 2, 0, 0, 0});
    EXPECT_EQ(again.ask(kCmdBuffer, {1, 2, 0, 0, 2, 0}).second, (Bytes{0xDE, 0xAD}));
}

TEST(SimStateFile, DamagedOrHostileFilesAreRefusedWithAClearError) {
    TempDir dir;
    const std::string path = dir.path + "/device.state";
    const Bytes good = encodeState(fullState());

    // Every truncation, and a flipped byte anywhere, is caught.
    for (size_t n = 0; n < good.size(); n += 7) {
        writeAll(path, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_THROW(loadStateFile(path), StateFileException) << n;
    }
    for (size_t at = 0; at < good.size(); at += 5) {
        Bytes bad = good;
        bad[at] ^= 0x10;
        writeAll(path, bad);
        EXPECT_THROW(loadStateFile(path), StateFileException) << at;
    }

    // With a right checksum, sizes out of range are still refused before anything is allocated.
    // The first medium's block size sits right behind the fixed fields; find it by its value.
    const Bytes shape{0x00, 0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}; // 512, 16
    const auto at = std::search(good.begin(), good.end(), shape.begin(), shape.end()) - good.begin();
    ASSERT_LT(static_cast<size_t>(at), good.size());
    for (const Bytes& patch :
         {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},    // huge medium
          Bytes{0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00},    // 64 KiB blocks
          Bytes{0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}}) { // stored block beyond
        Bytes bad = good;
        std::copy(patch.begin(), patch.end(), bad.begin() + at);
        writeAll(path, resealed(bad));
        EXPECT_THROW(loadStateFile(path), StateFileException);
    }

    // A tally claiming more writes than requests.
    Bytes tooManyWrites = good;
    std::fill(tooManyWrites.end() - 12, tooManyWrites.end() - 4, 0x7F);
    writeAll(path, resealed(tooManyWrites));
    EXPECT_THROW(loadStateFile(path), StateFileException);

    EXPECT_THROW(loadStateFile(dir.path + "/missing"), StateFileException);
    writeAll(path, Bytes{'h', 'e', 'l', 'l', 'o'});
    try {
        loadStateFile(path);
        FAIL();
    } catch (const StateFileException& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

TEST(SimStateFile, DeclaredMediaAreBoundedTogetherAndStoredBlocksMustAddUp) {
    TempDir dir;
    const std::string path = dir.path + "/device.state";

    // A file of a few hundred bytes declaring nine media of 256 MiB (2.3 GB) is refused before any
    // medium is allocated; a sparse file of one large medium is what a real one looks like.
    const Bytes hostile = simtest::stateFileDeclaringMedia(9, 4096, 65536);
    EXPECT_LT(hostile.size(), 300u);
    writeAll(path, hostile);
    try {
        loadStateFile(path);
        ADD_FAILURE() << "a 2.3 GB device was loaded";
    } catch (const StateFileException& e) {
        EXPECT_NE(std::string(e.what()).find("the media are larger than 256 MiB together"), std::string::npos)
            << e.what();
    }
    writeAll(path, simtest::stateFileDeclaringMedia(1, 4096, 16384));
    const DeviceState sparse = loadStateFile(path);
    ASSERT_EQ(sparse.media.size(), 1u);
    EXPECT_EQ(sparse.media[0].bytes.size(), 64u << 20);

    // Stored blocks are counted against the bytes that follow, and come once each, in order.
    DeviceState s = simtest::smallDevice();
    s.media[1].setBlock(1, Bytes(256, 0x11));
    s.media[1].setBlock(2, Bytes(256, 0x22));
    const Bytes good = encodeState(s);
    ASSERT_EQ(decodeState(good), s);
    // The second medium's stored blocks: a count of 2, then block 1 and block 2 with their bytes.
    const Bytes stored{2, 0, 0, 0, 1, 0, 0, 0, 0x11};
    const auto at = std::search(good.begin(), good.end(), stored.begin(), stored.end()) - good.begin();
    ASSERT_LT(static_cast<size_t>(at), good.size());
    struct Case {
        const char* what;
        size_t offset; // from the count
        Bytes patch;
        const char* error;
    };
    for (const Case& c : {Case{"repeated", 4 + 4 + 256, {1, 0, 0, 0}, "out of order or repeated"},
                          Case{"out of order", 4, {3, 0, 0, 0}, "out of order or repeated"},
                          Case{"more than the file holds", 0, {3, 0, 0, 0}, "longer than the file"}}) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        std::copy(c.patch.begin(), c.patch.end(), bad.begin() + at + static_cast<std::ptrdiff_t>(c.offset));
        try {
            decodeState(resealed(bad));
            ADD_FAILURE() << "decoded";
        } catch (const StateFileException& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(SimStateFile, FilesOfTheFormatBeforeTheTallyReadWithAnEmptyOne) {
    DeviceState s = fullState();
    s.requests = RequestTally();
    Bytes old = encodeState(s);
    old.resize(old.size() - 4 - 12); // the checksum, and the empty tally: no kinds, no writes
    old.insert(old.end(), 4, 0);     // room for the checksum resealed writes
    old[8] = 1;                      // the format version, behind the 8-byte mark
    EXPECT_EQ(decodeState(resealed(old)), s);
}
