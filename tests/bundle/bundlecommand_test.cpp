// `tolvek-devsim bundle`: the command line makes bundles the readers accept, and rejects bad use.

#include "tests/bundle/bundletestsupport.h"

#include "devsim/commands.h"
#include "bundle/firmwarebundle.h"
#include "bundle/multibundle.h"

namespace {

// Each test starts with a folder holding three small input files and calls the command in-process
// through run(). It then checks either the archive as the bundle readers see it or the exit
// status.
class BundleCommandTest : public BundleTest {
protected:
    int run(QStringList args) {
        args.prepend("bundle");
        std::vector<QByteArray> storage;
        // The pointers are collected in a second pass, once storage has stopped growing. Storage
        // outlives the call, so every argv entry stays valid while the command parses it.
        for (const QString& a : args)
            storage.push_back(a.toUtf8());
        std::vector<char*> argv;
        for (QByteArray& s : storage)
            argv.push_back(s.data());
        // The terminator follows the convention of main(). The count passed on comes from storage,
        // so it includes "bundle" but not this null.
        argv.push_back(nullptr);
        return runBundleCommand(int(storage.size()), argv.data());
    }

    void SetUp() override {
        writeAll(path("top.rbf"), QByteArray(4000, 't'));
        writeAll(path("app.bin"), "application");
        writeAll(path("CHANGES.txt"), "what changed");
    }
};

TEST_F(BundleCommandTest, SingleDeviceBundleFromImageFiles) {
    // Options that describe a file apply to the --file before them: --invariant and --version-id
    // go to top.rbf, --name to app.bin. A system given as plain 202 reads back with subtype 0, and
    // the empty field in "mcu::1:" becomes an empty format.
    ASSERT_EQ(run({"--out", path("s.fw"), "--comment", "sample", "--system", "202", "--file",
                   "fpga:rbf:0:" + path("top.rbf"), "--invariant", "fpga_filename=top.rbf", "--version-id",
                   "3", "--file", "mcu::1:" + path("app.bin"), "--name", "App.BIN"}),
              0);
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(path("s.fw")));
    EXPECT_EQ(bundle.metaData().comment, "sample");
    const QList<FileDescriptor> files = bundle.files(SystemType(202, 0));
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].type, "fpga");
    EXPECT_EQ(files[0].format, "rbf");
    EXPECT_EQ(files[0].invariant_filename_key, "fpga_filename");
    EXPECT_EQ(files[0].invariant_filename_value, "top.rbf");
    EXPECT_EQ(files[0].version_id, "3");
    EXPECT_EQ(files[1].name, "App.BIN");
    EXPECT_EQ(files[1].media_num, 1u);
    EXPECT_TRUE(files[1].format.isEmpty());
    EXPECT_EQ(bundle.readFile("top.rbf"), QByteArray(4000, 't'));
    // The manifest name was set to App.BIN, and this lower-case spelling still works because
    // readFile() ignores case.
    EXPECT_EQ(bundle.readFile("app.bin"), QByteArray("application"));
}

TEST_F(BundleCommandTest, MultibundleWithKeyMaterialAndChangelog) {
    ASSERT_EQ(run({"--out",
                   path("m.fw"),
                   "--multi",
                   "--store",
                   "--changelog",
                   path("CHANGES.txt"),
                   "--system",
                   "202/1",
                   "--file",
                   "fpga:rbf:0:" + path("top.rbf"),
                   "--encrypted",
                   "--number",
                   "7",
                   "--hash",
                   "A0B1",
                   "--key",
                   "00112233",
                   "--iv",
                   "ffee",
                   "--system",
                   "18",
                   "--file",
                   "mcu:bin:2:" + path("app.bin")}),
              0);
    Multibundle bundle;
    ASSERT_TRUE(bundle.open(path("m.fw")));
    // Type 18 is expected first although the command line names 202/1 first, so this list does not
    // follow the order of the options.
    EXPECT_EQ(bundle.systemTypes(), (QList<SystemType>{{18, 0}, {202, 1}}));
    EXPECT_EQ(bundle.changelog(), "what changed");
    // value(0) gives a default descriptor when the list is empty, so a missing file shows up as
    // failed expectations and not as an out-of-range access.
    const FileDescriptor f = bundle.files(SystemType(202, 1)).value(0);
    EXPECT_TRUE(f.encrypted);
    EXPECT_EQ(f.file_number, 7u);
    EXPECT_EQ(f.hash, QByteArray("\xA0\xB1"));
    // The explicit length is needed because the first byte is zero; without it the array would end
    // there and be empty.
    EXPECT_EQ(f.file_key, QByteArray("\x00\x11\x22\x33", 4));
    EXPECT_EQ(f.iv, QByteArray("\xFF\xEE"));
    EXPECT_EQ(bundle.files(SystemType(18, 0)).value(0).media_num, 2u);
}

TEST_F(BundleCommandTest, BadUsageIsRefusedWithoutWritingAFile) {
    // This file argument is valid, so a case that uses it has to be refused for some other reason.
    const QString top = "fpga:rbf:0:" + path("top.rbf");
    const QList<QStringList> cases = {
        {"--system", "202", "--file", top},                            // no --out
        {"--out", path("x.fw")},                                       // no --system
        {"--out", path("x.fw"), "--file", top},                        // --file first
        {"--out", path("x.fw"), "--system", "202/1", "--file", top},   // subtype, single
        {"--out", path("x.fw"), "--system", "202", "--system", "203"}, // two types, single
        {"--out", path("x.fw"), "--system", "20x"},                    // bad number
        {"--out", path("x.fw"), "--system", "202", "--file", "fpga:rbf:" + path("top.rbf")}, // no media
        {"--out", path("x.fw"), "--system", "202", "--file", "fpga:rbf:-1:" + path("top.rbf")},
        {"--out", path("x.fw"), "--system", "202", "--file", "fpga:rbf:0:" + path("absent")},
        {"--out", path("x.fw"), "--multi", "--system", "202", "--file", top, "--key", "abc"}, // odd digits
        {"--out", path("x.fw"), "--multi", "--system", "202", "--file", top, "--iv", "zz"},   // not hex
        {"--out", path("x.fw"), "--system", "202", "--file", top, "--encrypted"},             // needs --multi
        {"--out", path("x.fw"), "--system", "202", "--invariant", "a=b"},                     // no --file
        {"--out", path("x.fw"), "--system", "202", "--bogus"},
        {"--out"},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        EXPECT_EQ(run(args), 2);
        // The cases share one folder and none may create x.fw, so a file left behind by one would
        // also fail the cases after it.
        EXPECT_FALSE(QFile::exists(path("x.fw")));
    }
    // Help succeeds without --out or --system, which are otherwise required.
    EXPECT_EQ(run({"--help"}), 0);
}

} // namespace
