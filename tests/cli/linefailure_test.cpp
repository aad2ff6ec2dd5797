// A serial line that lets the tool down while it works with a real tolvek-devsim on a
// pseudo-terminal: the port goes away while the tool waits for an answer, or the host cannot run
// the line at the rate the device switched to. Each ends at once with a message naming the cause.
#include "tests/cli/clifixture.h"
#include "tests/common/cliprocess.h"

#include <optional>

using namespace clitest;

TEST_F(CliTest, ASerialPortThatGoesAwayWhileTheToolWaitsEndsTheRunAtOnceNamingIt) {
    // The simulator never answers one kind of request, retries included; it is killed once the tool is at the
    // step that sends it, and the terminal's far end goes with it, as when a USB serial adapter is pulled
    // out. Without the check the run would end only at the 50 s answer limit.
    struct Case {
        const char* step;
        const char* com;
        const char* fault;
        // Where the tool is at that step: the upgrade's phase, or, while it connects (before there
        // is an upgrade), what it logs.
        std::optional<UpgradePhase> phase;
        const char* logged;
        int exit;
    };
    for (const Case& c :
         {Case{"connection", "43", "delay@identify:1+=never", std::nullopt, "L2blDriver: requesting id", 3},
          Case{"upgrade", "44", "delay@store:1+=never", UpgradePhase::Writing, nullptr, 1}}) {
        SCOPED_TRACE(c.step);
        Devsim device(env, {"--model", "202", "--com", c.com, "--fault", c.fault});
        QStringList args{"upload", device.address, writeBundle(model202Bundle())};
        if (c.phase)
            args << "--json";
        BackgroundCli cli(args, env, home.path(), path(QString("tool-%1.log").arg(c.step)));
        if (c.phase)
            ASSERT_TRUE(cli.reachedPhase(*c.phase));
        else
            ASSERT_TRUE(cli.logged(c.logged));
        device.kill();

        const CliResult r = cli.finish();
        const QString said = r.out.join('\n') + '\n' + r.err;
        EXPECT_EQ(r.code, c.exit) << said.toStdString();
        EXPECT_TRUE(said.contains(QString("Serial port COM%1 was removed").arg(c.com))) << said.toStdString();
        EXPECT_FALSE(said.contains("Unable to read header")) << said.toStdString();
    }
}

TEST_F(CliTest, AHostThatCannotRunTheAgreedRateFailsAtConnectionSayingSo) {
    // The device offers a rate no serial line runs at, and switches to it when asked.
    Devsim device(env, {"--model", "202", "--com", "45", "--speeds", "9600,0"});
    const Result r = cli({"upload", device.address, writeBundle(model202Bundle())});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(
        r.err.contains("Unable to switch uart://COM45 to 0 bit/s, the rate the device has switched to"))
        << r.err.toStdString();
    EXPECT_FALSE(r.out.contains("Connection established")) << r.out.join('\n').toStdString();
}
