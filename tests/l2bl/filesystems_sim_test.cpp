// The driver, the block devices and the three file systems on a simulated model 202, over each
// transport: list, write and read back a file in each file system, and check with the
// simulator's own readers that the device holds what the tool says it wrote.
#include "tests/l2bl/simharness.h"

#include "device/blockdeviceregistry.h"
#include "storage/filesystemmanager.h"
#include "tolvekio/exceptions.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace l2bltest;
using devsim::BootloaderSim;

namespace {

std::istringstream streamOf(const Bytes& b) {
    return std::istringstream(std::string(b.begin(), b.end()), std::ios::in | std::ios::binary);
}

const FileEntry* findEntry(const std::vector<FileEntry>& files, const std::string& name) {
    for (const FileEntry& f : files)
        if (f.name == name)
            return &f;
    return nullptr;
}

tolvekio::MsClock racingClock() {
    auto now = std::make_shared<uint32_t>(0);
    return [now] { return *now += 1000; };
}

class OverEachTransport : public ::testing::TestWithParam<Transport> {};

} // namespace

TEST_P(OverEachTransport, Model202_ListsWritesAndReadsBackAFileInEachFileSystem) {
    Harness h(BootloaderSim::preset(202), GetParam());
    ASSERT_TRUE(h.tlmx) << "cannot open " << h.address;
    ASSERT_TRUE(h.driver->initialize(h.address));
    EXPECT_EQ(h.driver->systemType(), SystemType(202, 0));
    EXPECT_TRUE(h.driver->negotiateSpeed());
    EXPECT_EQ(h.sim->agreedBitRate(), devsim::kDefaultSpeeds.back());

    FilesystemManager manager(h.driver->blockDeviceRegistry());
    ASSERT_TRUE(manager.scan());
    ASSERT_EQ(manager.fileSystemCount(), 3);
    auto sfs = manager.fileSystemAt(0);
    auto codeA = manager.fileSystemAt(1);
    auto onefile = manager.fileSystemAt(2);
    EXPECT_EQ(sfs->filesystemType(), 2);
    EXPECT_EQ(codeA->filesystemType(), 1);
    EXPECT_EQ(onefile->filesystemType(), 3);

    // What the preset holds, as the tool lists and reads it.
    const std::vector<FileEntry> sfsFiles = sfs->listFiles();
    ASSERT_EQ(sfsFiles.size(), 1u);
    EXPECT_EQ(sfsFiles[0].name, "invariants");
    EXPECT_EQ(sfsFiles[0].type, 2);
    EXPECT_EQ(sfsFiles[0].numId, 0x00010000u);
    EXPECT_EQ(sfs->readFile(sfsFiles[0].numId), *h.sim->readFile(0, "invariants"));
    ASSERT_EQ(codeA->listFiles().size(), 1u);
    EXPECT_EQ(codeA->listFiles()[0].name, "mcu.bin");
    EXPECT_EQ(codeA->readFile(0), *h.sim->readFile(1, "mcu.bin"));
    ASSERT_EQ(onefile->listFiles().size(), 1u);
    EXPECT_EQ(onefile->listFiles()[0].name, "config.ini");
    EXPECT_EQ(onefile->readFile(0), *h.sim->readFile(2, "config.ini"));

    // SFS: a new file behind the invariants.
    const Bytes fpga = pattern(3000, 1);
    auto s1 = streamOf(fpga);
    sfs->addFile("01.top.rbf", s1);
    const std::vector<FileEntry> afterAdd = sfs->listFiles();
    const FileEntry* added = findEntry(afterAdd, "top.rbf");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->type, 1);
    EXPECT_EQ(sfs->readFile(added->numId), fpga);
    EXPECT_EQ(h.sim->readFile(0, "top.rbf"), fpga);
    const devsim::SimListing sfsOnDevice = h.sim->listing(0);
    EXPECT_TRUE(sfsOnDevice.valid);
    EXPECT_EQ(sfsOnDevice.files.size(), 2u);
    EXPECT_TRUE(sfsOnDevice.problem.empty()) << sfsOnDevice.problem;

    // CodeA: the image is replaced; the device's header matches it.
    const Bytes mcu = pattern(5000, 2);
    auto s2 = streamOf(mcu);
    codeA->replaceFile(0, "mcu-2.bin", s2);
    EXPECT_EQ(codeA->readFile(0), mcu);
    const devsim::SimListing codeAOnDevice = h.sim->listing(1);
    ASSERT_EQ(codeAOnDevice.files.size(), 1u);
    EXPECT_EQ(codeAOnDevice.files[0].name, "mcu-2.bin");
    EXPECT_EQ(codeAOnDevice.files[0].size, mcu.size());
    EXPECT_TRUE(codeAOnDevice.files[0].consistent) << codeAOnDevice.problem;
    EXPECT_EQ(h.sim->readFile(1, "mcu-2.bin"), mcu);

    // Onefile: replacing keeps the stored name.
    const Bytes config = pattern(700, 3);
    auto s3 = streamOf(config);
    onefile->replaceFile(0, "ignored.ini", s3);
    EXPECT_EQ(onefile->readFile(0), config);
    EXPECT_EQ(onefile->listFiles()[0].name, "config.ini");
    EXPECT_EQ(h.sim->readFile(2, "config.ini"), config);
}

INSTANTIATE_TEST_SUITE_P(Transports, OverEachTransport,
                         ::testing::Values(Transport::InProcess, Transport::Tcp, Transport::Pty),
                         [](const ::testing::TestParamInfo<Transport>& i) {
                             return std::string(i.param == Transport::InProcess ? "InProcess"
                                                : i.param == Transport::Tcp     ? "Tcp"
                                                                                : "Pty");
                         });

TEST(FilesystemsOnSim, RefusedStoreEndsInFilesystemExceptionAndStoresNothing) {
    Harness h(BootloaderSim::preset(202), Transport::InProcess, devsim::FaultPlan::parse({"refuse@store:2"}));
    ASSERT_TRUE(h.driver->initialize(h.address));
    FilesystemManager manager(h.driver->blockDeviceRegistry());
    manager.scan();
    auto sfs = manager.fileSystemAt(0);
    ASSERT_TRUE(sfs);

    const Bytes image = pattern(2000, 4);
    auto stream = streamOf(image);
    EXPECT_THROW(sfs->addFile("01.top.rbf", stream), FilesystemException);

    // The device saw the refused store and answered it as a refusal; the block stayed as it was.
    bool sawRefusedStore = false;
    int stores = 0;
    for (const auto& r : h.requests())
        if (r.first == devsim::kCmdBuffer && r.second.size() >= 2 && r.second[1] == devsim::kBufferStore &&
            ++stores == 2)
            sawRefusedStore = true;
    EXPECT_TRUE(sawRefusedStore);
    EXPECT_NE(h.sim->readFile(0, "top.rbf"), image);
}

TEST(FilesystemsOnSim, EachPresetListsItsFileSystemsThroughTheDriver) {
    struct Case {
        int model;
        std::vector<int32_t> types;
        std::vector<std::string> firstFiles; // the first file of each file system, "" for none
    };
    const Case cases[] = {
        {202, {2, 1, 3}, {"invariants", "mcu.bin", "config.ini"}},
        {18, {2, 1}, {"invariants", "q-mcu.bin"}},
        {400, {2, 3}, {"invariants", "lines.cfg"}},
        {devsim::kSecureModel, {2}, {""}},
    };
    for (const Case& c : cases) {
        Harness h(BootloaderSim::preset(c.model));
        ASSERT_TRUE(h.driver->initialize(h.address)) << c.model;
        FilesystemManager manager(h.driver->blockDeviceRegistry());
        EXPECT_TRUE(manager.scan()) << c.model;
        ASSERT_EQ(manager.fileSystemCount(), static_cast<int32_t>(c.types.size())) << c.model;
        for (size_t i = 0; i < c.types.size(); ++i) {
            auto fs = manager.fileSystemAt(static_cast<int32_t>(i));
            EXPECT_EQ(fs->filesystemType(), c.types[i]) << c.model;
            const auto files = fs->listFiles();
            EXPECT_EQ(files.empty() ? std::string() : files[0].name, c.firstFiles[i])
                << c.model << " fs " << i;
        }
    }
}

TEST(FilesystemsOnSim, LostConnectionEndsInitialize) {
    struct Case {
        Transport transport;
        const char* fault;
        int32_t mediaRegistered; // before the connection was lost
        size_t requestsArrived;  // the one the connection was lost at included
        bool throwsLineError;    // rather than returning false
    };
    const Case cases[] = {
        // A serial device cannot hang up: it goes quiet, and the wait ends within the shortened limit.
        // A TCP close, orderly or by reset, is an I/O error at the next read.
        {Transport::Pty, "drop@medium-info", 3, 3, false},
        {Transport::Tcp, "drop@media-list", 0, 2, true}, // an orderly close is seen at once
        {Transport::Tcp, "reset@media-list", 0, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(transportName(c.transport)) + ", " + c.fault);
        Harness h(BootloaderSim::preset(202), c.transport, devsim::FaultPlan::parse({c.fault}));
        ASSERT_TRUE(h.tlmx);
        h.tlmx->setClock(racingClock());
        h.tlmx->setTimeout(20); // one empty read of a serial line takes 20 ms, not 50 ms a byte
        h.driver->setRetries(0); // a clock that races past every wait would cut answers short
        if (c.throwsLineError)
            EXPECT_THROW(h.driver->initialize(h.address), tolvekio::IoLineError);
        else
            EXPECT_FALSE(h.driver->initialize(h.address));
        EXPECT_EQ(h.driver->blockDeviceRegistry()->count(), c.mediaRegistered);
        EXPECT_EQ(h.server.requests().size(), c.requestsArrived);
    }
}
