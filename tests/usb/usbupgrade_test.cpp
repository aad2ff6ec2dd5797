// tolvek-upgrade-cli over usb:// against a simulated model 202 on the emulated bus: the front end
// runs under umockdev's preloaded library like this test, and reaches the bus through it.
#include "tests/common/cliprocess.h"
#include "tests/usb/usbtestbed.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using clitest::runCli;
using usbtest::EmulatedUsbDevice;
using usbtest::UsbTestbed;

TEST(UsbUpgrade, TheCommandLineListsFtdiThenUsbThenTcpAndUpgradesAModel202OverUsb) {
    UsbTestbed bus;
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001, devsim::BootloaderSim::preset(202));
    auto adapterDevice = devsim::BootloaderSim::preset(202);
    devsim::SimServer adapterServer(adapterDevice);
    const uint16_t port = adapterServer.listenTcp("127.0.0.1", 0);

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment(); // umockdev's variables included
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("LD_LIBRARY_PATH", TOLVEK_D2XX_STANDIN_DIR);
    env.insert("TOLVEK_SIMFTDI_ADAPTERS", QString("KR0202A=127.0.0.1:%1").arg(port));

    const auto list = runCli({"list"}, env, home.path());
    ASSERT_EQ(list.code, 0) << list.err.toStdString();
    ASSERT_GE(list.out.size(), 3);
    EXPECT_EQ(list.out.mid(0, 3), (QStringList{"ftdi://KR0202A", "usb://6666:0001:0", "tcp"}));

    // Over USB a model 202 identifies as a 203, so that is what its firmware file is made for.
    const std::string bundle = home.filePath("firmware.fw").toStdString();
    clitest::writeUpgradeBundle(bundle, 203);
    const auto up = runCli({"upload", "usb://6666:0001:0", QString::fromStdString(bundle)}, env, home.path());
    EXPECT_EQ(up.code, 0) << up.err.toStdString();
    EXPECT_TRUE(up.out.contains("Successfully done")) << up.out.join('\n').toStdString();
    EXPECT_TRUE(up.out.contains("Uploading completed"));

    const auto info = runCli({"info", "usb://6666:0001:0"}, env, home.path());
    EXPECT_TRUE(info.out.contains("  top.rbf  type=1 size=3000 capacity=3072"))
        << info.out.join('\n').toStdString();
    ASSERT_TRUE(device.sim->invariants());
    EXPECT_EQ(device.sim->invariants()->value("fpga_filename"), "top.rbf");
}
