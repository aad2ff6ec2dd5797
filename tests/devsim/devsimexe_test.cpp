// tolvek-devsim as the tool, its demo and its benchmarks run it: a process that announces the
// addresses it serves, answers the bootloader driver, stops on SIGTERM and keeps its state.
#include "tests/common/bytepattern.h"
#include "tests/common/devsimprocess.h"
#include "tests/common/tempdir.h"
#include "tests/devsim/simdevice.h"

#include "bundle/firmwarebundle.h"
#include "devsim/bootloadersim.h"
#include "l2bl/standardl2bldriver.h"
#include "storage/filesystemmanager.h"
#include "tolvekio/standardlinemanager.h"
#include "tolvekio/standardtlmx.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using devsimtest::DevsimProcess;
using devsimtest::runDevsim;
using testbytes::pattern;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The word in front of each announced address. Its absence from the output also proves that a
// failed run never began to serve.
const std::string kServing = "serving ";

// Builds the string from the byte range, so zero bytes inside the data do not end it early.
std::istringstream streamOf(const std::vector<uint8_t>& b) {
    return std::istringstream(std::string(b.begin(), b.end()), std::ios::in | std::ios::binary);
}

// A bootloader driver on the address `sim` announced, identified; null (with the failure recorded)
// when the announcement, the line or the identification fails.
std::unique_ptr<StandardL2blDriver> connectToServed(DevsimProcess& sim, const std::string& comDir) {
    const std::string line = sim.readLine();
    // rfind with position 0 looks only at the start of the line, which makes this a test for the
    // prefix.
    if (line.rfind(kServing, 0) != 0) {
        // GoogleTest's ASSERT macros need a function returning void, so here a failure is recorded
        // by hand and null returned for the caller to check.
        ADD_FAILURE() << line;
        return nullptr;
    }
    const std::string address = line.substr(kServing.size());
    tolvekio::StandardLineManager lines(comDir);
    auto tlmx = lines.open(address);
    if (!tlmx) {
        ADD_FAILURE() << address;
        return nullptr;
    }
    auto driver = std::make_unique<StandardL2blDriver>(tlmx);
    // Nothing may be asked of the driver before it has identified the device, so a failure here
    // yields no driver at all.
    if (!driver->initialize(address)) {
        ADD_FAILURE() << address << " did not identify";
        return nullptr;
    }
    return driver;
}

// What a model 202 should hold after exerciseModel202.
const std::vector<uint8_t> kFpga = pattern(2500, 1);
// The three contents differ in length and pattern, so a file read from the wrong file system would
// not compare equal. None of the lengths is a multiple of 256, so the files do not fill their last
// block exactly at such a block size.
const std::vector<uint8_t> kMcu = pattern(3100, 2);
const std::vector<uint8_t> kConfig = pattern(600, 3);

// Connects the bootloader driver to `address`, lists the three file systems of a model 202 with
// their files, then writes and reads back a file in each.
void exerciseModel202(const std::string& address, const std::string& comDir) {
    // Needs a device with its preset files untouched, as the lists are compared before anything is
    // written. A failed ASSERT leaves only this function; the calling test continues and still
    // stops its process.
    tolvekio::StandardLineManager lines(comDir);
    auto tlmx = lines.open(address);
    ASSERT_TRUE(tlmx) << address;
    StandardL2blDriver driver(tlmx);
    ASSERT_TRUE(driver.initialize(address));
    EXPECT_EQ(driver.systemType(), SystemType(202, 0));
    EXPECT_TRUE(driver.negotiateSpeed());

    FilesystemManager manager(driver.blockDeviceRegistry());
    // The file systems are known only after the scan, so it comes before the count and the lookups
    // by index.
    ASSERT_TRUE(manager.scan());
    ASSERT_EQ(manager.fileSystemCount(), 3);
    auto sfs = manager.fileSystemAt(0);
    auto codeA = manager.fileSystemAt(1);
    auto onefile = manager.fileSystemAt(2);
    ASSERT_EQ(sfs->listFiles().size(), 1u);
    EXPECT_EQ(sfs->listFiles()[0].name, "invariants");
    ASSERT_EQ(codeA->listFiles().size(), 1u);
    EXPECT_EQ(codeA->listFiles()[0].name, "mcu.bin");
    ASSERT_EQ(onefile->listFiles().size(), 1u);
    EXPECT_EQ(onefile->listFiles()[0].name, "config.ini");

    auto s1 = streamOf(kFpga);
    // The leading 01. is not part of the stored name, which is listed as top.rbf below.
    sfs->addFile("01.top.rbf", s1);
    const std::vector<FileEntry> files = sfs->listFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].name, "top.rbf");
    // Read by the identifier from the list entry rather than by its position in the list.
    EXPECT_EQ(sfs->readFile(files[1].numId), kFpga);

    auto s2 = streamOf(kMcu);
    // Replacing changes both name and content, and the file stays number 0.
    codeA->replaceFile(0, "mcu-2.bin", s2);
    EXPECT_EQ(codeA->listFiles()[0].name, "mcu-2.bin");
    EXPECT_EQ(codeA->readFile(0), kMcu);

    auto s3 = streamOf(kConfig);
    // The same name is given again here, so only the content changes.
    onefile->replaceFile(0, "config.ini", s3);
    EXPECT_EQ(onefile->readFile(0), kConfig);
}

} // namespace

// Runs the program twice on one state file: the first run creates the device and takes the writes,
// the second has to find them.
TEST(DevsimExecutable, ServesModel202OverTcpStopsOnSigtermAndKeepsItsFilesInItsState) {
    TempDir dir;
    const std::string state = dir.path + "/unit.state";
    {
        // Port 0 leaves the choice to the system, which is why the address has to be read from the
        // announcement. The braces end this process object before the state file is read.
        DevsimProcess sim({"--model", "202", "--tcp", "127.0.0.1:0", "--state", state});
        const std::string line = sim.readLine();
        ASSERT_EQ(line.rfind(kServing + "tlmx://127.0.0.1:", 0), 0u) << line;
        exerciseModel202(line.substr(kServing.size()), dir.path);
        // The exit is awaited before anything looks at the state, so the file is complete when it
        // is loaded below.
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(), 0);
    }

    // The state file holds the writes, and a second run serves them.
    const auto device = devsim::BootloaderSim::fromStateFile(state);
    // Media 0, 1 and 2 of the device are the file systems 0, 1 and 2 the driver saw, now read
    // without process or line.
    EXPECT_EQ(device->readFile(0, "top.rbf"), kFpga);
    EXPECT_EQ(device->readFile(1, "mcu-2.bin"), kMcu);
    EXPECT_EQ(device->readFile(2, "config.ini"), kConfig);

    // No model is given this time: the device comes from the state file alone.
    DevsimProcess again({"--tcp", "127.0.0.1:0", "--state", state});
    const auto driver = connectToServed(again, dir.path);
    ASSERT_TRUE(driver);
    FilesystemManager manager(driver->blockDeviceRegistry());
    manager.scan();
    const auto files = manager.fileSystemAt(0)->listFiles();
    // The preset's invariants and the added top.rbf; the written file is second, as it was in the
    // first run.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(manager.fileSystemAt(0)->readFile(files[1].numId), kFpga);
    // SIGINT has to end the program as orderly as SIGTERM, with exit code 0.
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(), 0);
}

TEST(DevsimExecutable, ServesModel202OnAComPortLinkAndRemovesTheLinkOnExit) {
    TempDir dir;
    const std::string comDir = dir.path + "/ports";
    DevsimProcess sim({"--model", "202", "--com", "9", "--com-dir", comDir});
    // Asks for the exact line: a COM port is announced by its number and not by the path of the
    // link.
    EXPECT_EQ(sim.readLine(), "serving uart://COM9");
    EXPECT_TRUE(fs::is_symlink(comDir + "/COM9"));

    // The same folder is passed on, since that is where COM9 is looked up.
    exerciseModel202("uart://COM9", comDir);

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    // symlink_status looks at the link itself. Plain exists would follow it and also report false
    // for a link left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(comDir + "/COM9")));
}

TEST(DevsimExecutable, DumpPrintsASavedDeviceWithItsDecodedFiles) {
    TempDir dir;
    const std::string state = dir.path + "/unit.state";
    // Saves a preset straight from the library, so the dump is tested without a serving run before
    // it. The lambda only fills in the options in place.
    devsim::BootloaderSim::preset(18,
                                  [] {
                                      devsim::PresetOptions o;
                                      o.deviceId = 0x00ABCDEF;
                                      o.mac = false;
                                      return o;
                                  }())
        ->saveStateFile(state);

    const auto [code, out] = runDevsim({"--state", state, "--dump"});
    EXPECT_EQ(code, 0);
    // Model 18 appears in hexadecimal, 0x12.
    EXPECT_NE(out.find("system type 0x00000012"), std::string::npos) << out;
    EXPECT_NE(out.find("invariants"), std::string::npos) << out;
    EXPECT_NE(out.find("device_id = 0x00abcdef"), std::string::npos) << out;
    // The preset was made with mac = false, so the decoded invariants must not list an address.
    EXPECT_EQ(out.find("ethernet/mac"), std::string::npos) << out;
    EXPECT_NE(out.find("q-mcu.bin"), std::string::npos) << out;
}

// Exit code 2 stands for a command line that is refused, 1 for a proper one whose state file or
// address turns out unusable.
TEST(DevsimExecutable, BadOptionsAndDamagedStateFilesEndWithAnErrorCode) {
    TempDir dir;
    const std::string damaged = dir.path + "/damaged.state";
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before a child process opens it.
    std::ofstream(damaged) << "not a state";
    // A few hundred bytes declaring 2.3 GB of media.
    const std::string huge = dir.path + "/huge.state";
    // The declared size is 9 * 4096 * 65536 = 2415919104 bytes; the program has to refuse it both
    // when serving and when dumping.
    const simtest::Bytes hugeBytes = simtest::stateFileDeclaringMedia(9, 4096, 65536);
    std::ofstream(huge, std::ios::binary)
        .write(reinterpret_cast<const char*>(hugeBytes.data()),
               static_cast<std::streamsize>(hugeBytes.size()));

    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"--model", "999", "--tcp", "127.0.0.1:0"}, 2},
        {{"--tcp", "127.0.0.1"}, 2},
        {{"--refuse", "x"}, 2},
        {{"--frobnicate"}, 2},
        {{"--tcp"}, 2},                                         // no value
        {{"--tcp", "127.0.0.1:0", "stray"}, 2},                 // no argument is taken
        {{"--reboot-seconds", "1", "--tcp", "127.0.0.1:0"}, 2}, // an option of the --rpu command
        {{"--fault", "nonsense", "--tcp", "127.0.0.1:0"}, 2},
        {{"--fault", "reboot-refused", "--tcp", "127.0.0.1:0"}, 2}, // a running device's fault
        {{"--fault=refuse@write-data", "--tcp=127.0.0.1:0"}, 2},    // not a request of a bootloader
        {{}, 2},                                                    // nothing to serve
        {{"--state", damaged, "--tcp", "127.0.0.1:0"}, 1},
        {{"--state", huge, "--tcp", "127.0.0.1:0"}, 1},
        {{"--state", huge, "--dump"}, 1},
        {{"--tcp", "256.1.1.1:0"}, 1},
        {{"--state", dir.path + "/no/such/folder/unit.state", "--tcp", "127.0.0.1:0"}, 1},
    };
    for (const Case& c : cases) {
        const auto result = runDevsim(c.args);
        // The message handles the case without arguments apart, since args[0] does not exist
        // there.
        EXPECT_EQ(result.first, c.code)
            << (c.args.empty() ? std::string("(none)") : c.args[0] + " " + c.args.back());
        EXPECT_EQ(result.second.find(kServing), std::string::npos);
    }
}

// Each side lists just the faults it can play: flip-stored for the bootloader, reboot-refused for
// the --rpu command, and neither shows the other's.
TEST(DevsimExecutable, HelpListsTheFaultModesOfEachSide) {
    const auto [bootCode, boot] = runDevsim({"--help"});
    EXPECT_EQ(bootCode, 0);
    EXPECT_NE(boot.find("--fault MODE[@REQUEST][:N[+]][=VALUE]"), std::string::npos) << boot;
    EXPECT_NE(boot.find("flip-stored"), std::string::npos) << boot;
    EXPECT_EQ(boot.find("reboot-refused"), std::string::npos) << boot;

    // The option that takes an address must not take "--help" for one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--rpu", "127.0.0.1", "--help"},
          std::vector<std::string>{"--rpu", "--help"}, std::vector<std::string>{"--rpu=127.0.0.1:0", "-h"}}) {
        const auto [rpuCode, rpu] = runDevsim(args);
        EXPECT_EQ(rpuCode, 0) << args[1];
        EXPECT_NE(rpu.find("reboot-refused"), std::string::npos) << rpu;
        EXPECT_EQ(rpu.find("flip-stored"), std::string::npos) << rpu;
        // Had --help been taken for an address, the program would have tried to listen on it and
        // complained.
        EXPECT_EQ(rpu.find("cannot listen"), std::string::npos) << rpu;
    }
    // Likewise --out needs a value, yet --help after it still asks for help.
    const auto [bundleCode, bundle] = runDevsim({"bundle", "--out", "--help"});
    EXPECT_EQ(bundleCode, 0);
    EXPECT_NE(bundle.find("--out"), std::string::npos) << bundle;
}

// Compares the complete output, so each command must print this one line and nothing else, even
// where --rpu would otherwise expect an address.
TEST(DevsimExecutable, VersionIsAnsweredAsTheOtherProgramsAnswerIt) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"--rpu", "--version"},
          std::vector<std::string>{"bundle", "--version"}}) {
        const auto [code, out] = runDevsim(args);
        EXPECT_EQ(code, 0) << args.back();
        EXPECT_EQ(out, "tolvek-devsim 3.2.2\n");
    }
}

// Plays two faults given by name, then checks the result in the saved state, with both spellings
// of an option, --name value and --name=value, on one command line.
TEST(DevsimExecutable, FaultsByNameActAndTheStateKeepsATallyOfTheRequests) {
    TempDir dir;
    const std::string state = dir.path + "/unit.state";
    // An untouched device of the same model, giving the block size and what a refused block should
    // still hold.
    const auto fresh = devsim::BootloaderSim::preset(202);
    const uint32_t blockSize = fresh->medium(0).blockSize;
    const std::vector<uint8_t> data = pattern(blockSize, 4);
    {
        DevsimProcess sim({"--model=202", "--tcp=127.0.0.1:0", "--state", state, "--fault", "refuse@store",
                           "--fault=flip-stored:2=9"});
        const auto driver = connectToServed(sim, dir.path);
        ASSERT_TRUE(driver);
        ASSERT_TRUE(driver->writeBuffer(0, 0, data));
        // This is store 1, which the first fault refuses. It counts for the second fault as well,
        // so the next store is number 2 and gets byte 9 flipped.
        EXPECT_FALSE(driver->storeBuffer(0, 5)) << "refused";
        EXPECT_TRUE(driver->storeBuffer(0, 6)) << "stored with a byte flipped, and acknowledged";
        // No fault is left for store 3. Block 7 equal to the data also shows that the flip touched
        // the stored block and not the buffer.
        EXPECT_TRUE(driver->storeBuffer(0, 7));
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(), 0);
    }
    const auto device = devsim::BootloaderSim::fromStateFile(state);
    std::vector<uint8_t> flipped = data;
    flipped[9] = static_cast<uint8_t>(~flipped[9]);
    // The refused block is compared with the fresh preset rather than with blank bytes, as the
    // preset has content of its own.
    EXPECT_EQ(device->block(0, 5), fresh->block(0, 5));
    EXPECT_EQ(device->block(0, 6), flipped);
    EXPECT_EQ(device->block(0, 7), data);
    const devsim::RequestTally tally = device->tally();
    EXPECT_EQ(tally.of("features"), 1u);
    EXPECT_EQ(tally.of("buffer-write"), 1u);
    EXPECT_EQ(tally.of("store"), 3u);
    // One buffer write and three stores make 4; the refused store is counted too.
    EXPECT_EQ(tally.writes, 4u);

    // The tally is kept in the state, so a dump shows it after the serving process has ended.
    const auto [code, out] = runDevsim({"--state", state, "--dump"});
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("received since the state was made: "), std::string::npos) << out;
    EXPECT_NE(out.find("4 writes"), std::string::npos) << out;
    EXPECT_NE(out.find("store 3"), std::string::npos) << out;
}

// The options form a sequence: --name and --invariant apply to the latest --file before them, so
// the parser has to keep the order even when the two spellings are mixed.
TEST(DevsimExecutable, BundleCommandReadsFileOptionsInTheirOrderWhateverTheirSpelling) {
    TempDir dir;
    std::ofstream(dir.path + "/top.rbf") << "fpga image";
    std::ofstream(dir.path + "/app.bin") << "application";
    const std::string out = dir.path + "/s.fw";
    // The first file gets the name First.rbf. Second.bin and the invariant belong to the second
    // file, although the invariant's value names the first.
    const auto [code, text] =
        runDevsim({"bundle", "--out=" + out, "--system=202", "--file=fpga:rbf:0:" + dir.path + "/top.rbf",
                   "--name", "First.rbf", "--file", "mcu::1:" + dir.path + "/app.bin", "--name=Second.bin",
                   "--invariant", "fpga_filename=First.rbf"});
    ASSERT_EQ(code, 0) << text;
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(QString::fromStdString(out)));
    const QList<FileDescriptor> files = bundle.files(SystemType(202, 0));
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].name, "First.rbf");
    EXPECT_TRUE(files[0].invariant_filename_key.isEmpty()) << "--invariant came after the second --file";
    EXPECT_EQ(files[1].name, "Second.bin");
    // The key is the part of the option before the equals sign.
    EXPECT_EQ(files[1].invariant_filename_key, "fpga_filename");
    // Found under the name given by --name and not under app.bin, the name of the source file.
    EXPECT_EQ(bundle.readFile("Second.bin"), QByteArray("application"));

    // Errors in the command line of bundle end with code 2, as they do for the serving command.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"bundle", "--out", out, "--frobnicate"},
             {"bundle", "--out", out, "--system", "202", "stray"},
             {"bundle", "--out", out, "--name", "x"}, // no --file before it
             {"bundle", "--out"},
         })
        EXPECT_EQ(runDevsim(bad).first, 2) << bad.back();
}
