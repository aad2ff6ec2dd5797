// tolvek-upgrade-cli over ftdi:// with the D2XX stand-in found the dynamic linker's usual way
// (LD_LIBRARY_PATH) and adapters wired to a simulated model 202 over TCP; and without it.
#include "tests/common/cliprocess.h"
#include "tests/ftdi/standin.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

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
