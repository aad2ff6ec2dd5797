// tolvek-upgrade-cli over ftdi:// with the D2XX stand-in found the dynamic linker's usual way
// (LD_LIBRARY_PATH) and adapters wired to a simulated model 202 over TCP; and without it.
#include "tests/common/cliprocess.h"
#include "tests/common/devsimprocess.h"
#include "tests/ftdi/standin.h"

#include <QSaveFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using clitest::runCli;

TEST(FtdiUpgrade, TheCommandLineListsTheAdapterAndUpgradesAModel202ThroughIt) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device);
    const uint16_t port = server.listenTcp("127.0.0.1", 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("TOLVEK_SIMFTDI_ADAPTERS", QString("FT0001A=127.0.0.1:1;KR0202A=127.0.0.1:%1").arg(port));
    QProcessEnvironment withoutStandIn = env;
    env.insert("LD_LIBRARY_PATH", ftditest::standInDir());
    withoutStandIn.remove("LD_LIBRARY_PATH");

    const auto list = runCli({"list"}, env, home.path());
    ASSERT_EQ(list.code, 0) << list.err.toStdString();
    ASSERT_GE(list.out.size(), 2);
    EXPECT_EQ(list.out[0], "ftdi://KR0202A") << "FTDI comes first, the foreign adapter is left out";
    EXPECT_FALSE(list.out.filter("ftdi://").size() > 1);

    const std::string bundle = home.filePath("firmware.fw").toStdString();
    clitest::writeUpgradeBundle(bundle, 202);
    const auto up = runCli({"upload", "ftdi://KR0202A", QString::fromStdString(bundle)}, env, home.path());
    EXPECT_EQ(up.code, 0) << up.err.toStdString();
    EXPECT_TRUE(up.out.contains("Successfully done")) << up.out.join('\n').toStdString();
    EXPECT_TRUE(up.out.contains("Uploading completed"));

    const auto info = runCli({"info", "ftdi://KR0202A"}, env, home.path());
    EXPECT_TRUE(info.out.contains("  top.rbf  type=1 size=3000 capacity=3072"))
        << info.out.join('\n').toStdString();
    ASSERT_TRUE(device->invariants());
    EXPECT_EQ(device->invariants()->value("fpga_filename"), "top.rbf");

    // Without the library the transport is absent and everything else still works.
    const auto plain = runCli({"list"}, withoutStandIn, home.path());
    EXPECT_EQ(plain.code, 0);
    EXPECT_TRUE(plain.out.filter("ftdi://").isEmpty());
    EXPECT_TRUE(plain.out.contains("tcp"));
    const auto refused = runCli({"info", "ftdi://KR0202A"}, withoutStandIn, home.path());
    EXPECT_NE(refused.code, 0);
}

TEST(FtdiUpgrade, AnAdapterPulledOutWhileTheToolWaitsEndsTheRunAtOnceNamingIt) {
    // The simulator never answers one request; the adapter is pulled out once the tool is at the
    // step that sends it. Without the check the run would end only at the 50 s answer limit.
    struct Case {
        const char* step;
        const char* fault;
        // Where the tool is at that step: the upgrade's phase, or, while it connects (before there
        // is an upgrade), what it logs.
        std::optional<UpgradePhase> phase;
        const char* logged;
        int exit;
    };
    for (const Case& c :
         {Case{"connection", "delay@identify=never", std::nullopt, "L2blDriver: requesting id", 3},
          Case{"upgrade", "delay@store=never", UpgradePhase::Writing, nullptr, 1}}) {
        SCOPED_TRACE(c.step);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        devsimtest::DevsimProcess device({"--model", "202", "--tcp", "127.0.0.1:0", "--fault", c.fault});
        const std::string served = device.readLine();
        const std::string prefix = "serving tlmx://";
        ASSERT_EQ(served.rfind(prefix, 0), 0u) << served;

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        env.insert("LD_LIBRARY_PATH", ftditest::standInDir());
        env.insert("TOLVEK_SIMFTDI_ADAPTERS",
                   "KR20041A=" + QString::fromStdString(served.substr(prefix.size())));
        env.insert("TOLVEK_SIMFTDI_PULL_FILE", home.filePath("pulled"));
        const std::string bundle = home.filePath("firmware.fw").toStdString();
        clitest::writeUpgradeBundle(bundle, 202);

        QStringList args{"upload", "ftdi://KR20041A", QString::fromStdString(bundle)};
        if (c.phase)
            args << "--json";
        clitest::BackgroundCli cli(args, env, home.path(), home.filePath("tool.log"));
        if (c.phase)
            ASSERT_TRUE(cli.reachedPhase(*c.phase));
        else
            ASSERT_TRUE(cli.logged(c.logged));
        QSaveFile pulled(home.filePath("pulled")); // appears whole or not at all
        ASSERT_TRUE(pulled.open(QIODevice::WriteOnly));
        pulled.write("KR20041A\n");
        ASSERT_TRUE(pulled.commit());

        const clitest::CliResult r = cli.finish();
        const QString said = r.out.join('\n') + '\n' + r.err;
        EXPECT_EQ(r.code, c.exit) << said.toStdString();
        EXPECT_TRUE(said.contains("FTDI adapter KR20041A was removed")) << said.toStdString();
        EXPECT_FALSE(said.contains("Unable to read header")) << said.toStdString();
    }
}
