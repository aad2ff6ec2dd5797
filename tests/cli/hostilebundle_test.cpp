// Firmware files made to exhaust memory, through the executable: inspect, upload --dry-run and
// upload against a simulated device each end cleanly with the documented exit status, and the
// process's peak memory stays far below what reading a member once per listing would take.
#include "tests/cli/clifixture.h"

#include "tests/common/hostilebundles.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace clitest;

struct Measured {
    int code = -1;
    QStringList out;
    QString err;
    long peakRssKb = 0;
};

QString readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Runs the front end to its end and takes its peak resident memory from the kernel's account of it.
Measured runMeasured(const QStringList& args, const QProcessEnvironment& env, const QString& dir) {
    std::vector<std::string> argStore{TOLVEK_CLI_EXE};
    for (const QString& a : args)
        argStore.push_back(a.toStdString());
    std::vector<std::string> envStore;
    for (const QString& e : env.toStringList())
        envStore.push_back(e.toStdString());
    std::vector<char*> argv, envp;
    for (std::string& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string outPath = (dir + "/cli.out").toStdString();
    const std::string errPath = (dir + "/cli.err").toStdString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Measured m;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0)
        return m;
    int status = 0;
    rusage usage{};
    EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
    m.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.peakRssKb = usage.ru_maxrss;
    m.out = readText(dir + "/cli.out").split('\n', Qt::SkipEmptyParts);
    m.err = readText(dir + "/cli.err");
    return m;
}

// Reading the repeated member once per listing would hold 1 GiB; once, 16 MiB and its copies.
constexpr long kPeakLimitKb = 512 * 1024;

} // namespace

TEST_F(CliTest, HostileBundlesEndCleanlyWithBoundedMemory) {
    const std::string repeated = path("repeated.fw").toStdString();
    ASSERT_TRUE(hostile::writeRepeatedMember(repeated, BundleWriter::Form::Firmware, 202,
                                             bundleImage("big.bin", "fpga", 0, {})));
    const std::string overBudget = path("overbudget.fw").toStdString();
    ASSERT_TRUE(hostile::writeOverBudget(overBudget, BundleWriter::Form::Firmware, 202,
                                         bundleImage("top.rbf", "fpga", 0, {}),
                                         bundleImage("app.bin", "mcu", 1, {})));
    const QString refusal = QString("The images of the firmware file add up to %1 bytes, more than the %2 an "
                                    "upgrade may hold")
                                .arg(2 * uint64_t(hostile::kClaimedBytes))
                                .arg(uint64_t(1) << 30);
    const QString tooBig = QString("big.bin (%1 bytes) does not fit").arg(hostile::kRepeatedMemberBytes);

    struct Case {
        const char* name;
        std::string fw;
        QStringList args; // before the device address and the file
        int code;
        QString shown; // a line standard output ends with, or (upload) standard error contains
        bool written;  // whether the device may have seen a write
    };
    const Case cases[] = {
        {"repeated: dry run", repeated, {"upload", "--dry-run"}, 1, "The upgrade would fail: " + tooBig, false},
        {"repeated: upload", repeated, {"upload"}, 1, "the upgrade failed: ", true},
        {"over budget: dry run", overBudget, {"upload", "--dry-run"}, 1, "The upgrade would fail: " + refusal,
         false},
        {"over budget: upload", overBudget, {"upload"}, 1, "the upgrade failed: " + refusal, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--dump"});
        QStringList args = c.args;
        args.insert(1, device.address);
        args.insert(2, QString::fromStdString(c.fw));
        args << "--log" << path("cli.log");
        const Measured r = runMeasured(args, env, home.path());
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_LT(r.peakRssKb, kPeakLimitKb);
        if (c.args.contains("--dry-run")) {
            ASSERT_FALSE(r.out.isEmpty());
            EXPECT_TRUE(r.out.back().startsWith(c.shown)) << r.out.join('\n').toStdString();
        } else {
            EXPECT_TRUE(r.err.contains(c.shown)) << r.err.toStdString();
        }
        EXPECT_FALSE(r.out.contains("Successfully done"));
        const QString dump = device.stopAndRead();
        if (!c.written) {
            EXPECT_TRUE(dump.contains(" requests, 0 writes")) << dump.toStdString();
        }
    }

    // Inspecting reads no image: both list what they declare.
    for (const std::string& fw : {repeated, overBudget}) {
        SCOPED_TRACE(fw);
        const Measured r = runMeasured({"inspect", QString::fromStdString(fw), "--log", path("cli.log")}, env,
                                       home.path());
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_LT(r.peakRssKb, kPeakLimitKb);
        EXPECT_EQ(r.out.filter(QRegularExpression("^  (big|top|app)\\.(bin|rbf)  ")).size(),
                  fw == repeated ? hostile::kRepeats : 2)
            << r.out.join('\n').toStdString();
    }
}
