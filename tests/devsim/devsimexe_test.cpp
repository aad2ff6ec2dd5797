// tolvek-devsim as the tool, its demo and its benchmarks run it: a process that announces the
// addresses it serves, answers the bootloader driver, stops on SIGTERM and keeps its state.
#include "devsimprocess.h"

#include "bootloadersim.h"
#include "filesystemmanager.h"
#include "standardl2bldriver.h"
#include "standardlinemanager.h"
#include "standardtlmx.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using simtest::DevsimProcess;
using simtest::runDevsim;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tolvek-devsimexe-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

const std::string kServing = "serving ";

std::vector<uint8_t> bytesOf(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace

TEST(DevsimExecutable, ServesModel202OverTcpStopsOnSigtermAndKeepsAWriteInItsState) {
    TempDir dir;
    const std::string state = dir.path + "/unit.state";
    const std::vector<uint8_t> note = bytesOf("written through the executable");
    {
        DevsimProcess sim({"--model", "202", "--tcp", "127.0.0.1:0", "--state", state});
        const std::string line = sim.readLine();
        ASSERT_EQ(line.rfind(kServing + "tlmx://127.0.0.1:", 0), 0u) << line;
        const std::string address = line.substr(kServing.size());

        tolvekio::StandardLineManager lines(dir.path);
        auto tlmx = lines.open(address);
        ASSERT_TRUE(tlmx) << address;
        StandardL2blDriver driver(tlmx);
        ASSERT_TRUE(driver.initialize(address));
        EXPECT_EQ(driver.systemType(), SystemType(202, 0));
        EXPECT_TRUE(driver.negotiateSpeed());

        FilesystemManager manager(driver.blockDeviceRegistry());
        ASSERT_TRUE(manager.scan());
        ASSERT_EQ(manager.fileSystemCount(), 3);
        std::istringstream stream(std::string(note.begin(), note.end()));
        manager.fileSystemAt(0)->addFile("05.note.txt", stream);

        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(), 0);
    }

    // The state file holds the write, and a second run serves it.
    const auto device = devsim::BootloaderSim::fromStateFile(state);
    EXPECT_EQ(device->readFile(0, "note.txt"), note);

    DevsimProcess again({"--tcp", "127.0.0.1:0", "--state", state});
    const std::string line = again.readLine();
    ASSERT_EQ(line.rfind(kServing, 0), 0u) << line;
    const std::string address = line.substr(kServing.size());
    tolvekio::StandardLineManager lines(dir.path);
    auto tlmx = lines.open(address);
    ASSERT_TRUE(tlmx);
    StandardL2blDriver driver(tlmx);
    ASSERT_TRUE(driver.initialize(address));
    FilesystemManager manager(driver.blockDeviceRegistry());
    manager.scan();
    const auto files = manager.fileSystemAt(0)->listFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(manager.fileSystemAt(0)->readFile(files[1].numId), note);
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(), 0);
}

TEST(DevsimExecutable, AnnouncesAComPortLinkAndRemovesItOnExit) {
    TempDir dir;
    const std::string comDir = dir.path + "/ports";
    DevsimProcess sim({"--model", "18", "--com", "9", "--com-dir", comDir});
    EXPECT_EQ(sim.readLine(), "serving uart://COM9");
    EXPECT_TRUE(fs::is_symlink(comDir + "/COM9"));

    tolvekio::StandardLineManager lines(comDir);
    auto tlmx = lines.open("uart://COM9");
    ASSERT_TRUE(tlmx);
    StandardL2blDriver driver(tlmx);
    ASSERT_TRUE(driver.initialize("uart://COM9"));
    EXPECT_EQ(driver.systemType(), SystemType(18, 0));
    tlmx.reset();

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(comDir + "/COM9")));
}

TEST(DevsimExecutable, DumpPrintsASavedDeviceWithItsDecodedFiles) {
    TempDir dir;
    const std::string state = dir.path + "/unit.state";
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
    EXPECT_NE(out.find("system type 0x00000012"), std::string::npos) << out;
    EXPECT_NE(out.find("invariants"), std::string::npos) << out;
    EXPECT_NE(out.find("device_id = 0x00abcdef"), std::string::npos) << out;
    EXPECT_EQ(out.find("ethernet/mac"), std::string::npos) << out;
    EXPECT_NE(out.find("q-mcu.bin"), std::string::npos) << out;
}

TEST(DevsimExecutable, BadOptionsAndDamagedStateFilesEndWithAnErrorCode) {
    TempDir dir;
    const std::string damaged = dir.path + "/damaged.state";
    std::ofstream(damaged) << "not a state";

    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"--model", "999", "--tcp", "127.0.0.1:0"}, 2},
        {{"--tcp", "127.0.0.1"}, 2},
        {{"--refuse", "x"}, 2},
        {{"--frobnicate"}, 2},
        {{}, 2}, // nothing to serve
        {{"--state", damaged, "--tcp", "127.0.0.1:0"}, 1},
        {{"--tcp", "256.1.1.1:0"}, 1},
    };
    for (const Case& c : cases) {
        const auto result = runDevsim(c.args);
        EXPECT_EQ(result.first, c.code) << (c.args.empty() ? std::string("(none)") : c.args[0]);
        EXPECT_EQ(result.second.find(kServing), std::string::npos);
    }
}
