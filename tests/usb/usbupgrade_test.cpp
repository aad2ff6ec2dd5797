// tolvek-upgrade-cli over usb:// against a simulated model 202 on the emulated bus: the front end
// runs under umockdev's preloaded library like this test, and reaches the bus through it.
#include "tests/common/cliprocess.h"
#include "tests/usb/usbtestbed.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using clitest::runCli;
using usbtest::EmulatedUsbDevice;
using usbtest::UsbTestbed;

namespace {

// A model 202 on the emulated bus, a home of the test's own and the firmware file for it.
struct UsbUpgrades : testing::Test {
    UsbTestbed bus; // first: the environment below names its folder
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001, devsim::BootloaderSim::preset(202));
    QTemporaryDir home;
    QProcessEnvironment env;
    QString bundle;

    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        env = QProcessEnvironment::systemEnvironment(); // umockdev's variables included
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        // Over USB a model 202 identifies as a 203, so that is what its firmware file is made for.
        bundle = home.filePath("firmware.fw");
        clitest::writeUpgradeBundle(bundle.toStdString(), 203);
    }

    clitest::CliResult upload(const QStringList& options = {}) {
        return runCli(QStringList{"upload", "usb://6666:0001:0", bundle} + options, env, home.path());
    }

    // Runs an upgrade on the clean bus and says how many requests it sent: the place of a fault
    // follows the upgrade as it is, not a count written down once.
    int requestsOfACleanUpgrade() {
        const auto up = upload();
        EXPECT_EQ(up.code, 0) << up.out.join('\n').toStdString() << up.err.toStdString();
        return device.outTransfers();
    }

    // The upgrade reached the device whole.
    void expectUpgraded() {
        ASSERT_TRUE(device.sim->invariants());
        EXPECT_EQ(device.sim->invariants()->value("fpga_filename"), "top.rbf");
    }
};

} // namespace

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
    env.remove("XDG_STATE_HOME"); // the state folder is the one under this home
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
    // The USB lines' claim results go to the state folder, not the working folder.
    EXPECT_TRUE(QFile::exists(home.filePath(".local/state/tolvek-upgrade/usb.log")));
    EXPECT_FALSE(QFile::exists(home.filePath("usb.log")));

    const auto info = runCli({"info", "usb://6666:0001:0"}, env, home.path());
    EXPECT_TRUE(info.out.contains("  top.rbf  type=1 size=3000 capacity=3072"))
        << info.out.join('\n').toStdString();
    ASSERT_TRUE(device.sim->invariants());
    EXPECT_EQ(device.sim->invariants()->value("fpga_filename"), "top.rbf");
}

TEST_F(UsbUpgrades, AnUnplugWhileWritingEndsTheUpgradeNamingTheDeviceAndWhereItWas) {
    // The last requests of an upgrade write the unit's settings: the unplug comes among them.
    const int requests = requestsOfACleanUpgrade();
    ASSERT_GT(requests, 20);
    device.unplugAfter(requests - 3);
    const auto up = upload();
    EXPECT_NE(up.code, 0);
    EXPECT_TRUE(up.out.contains("Uploading files: 2")) << "unplugged while writing";
    EXPECT_TRUE(
        up.out.contains("Unable to upload image: The USB device 6666:0001 (bus 1, port 2) was disconnected"))
        << up.out.join('\n').toStdString();
}

TEST_F(UsbUpgrades, HaltedEndpointsAreClearedAndTheUpgradeCompletes) {
    const int requests = requestsOfACleanUpgrade();
    device.haltAfter(0x02, requests / 2, 2);
    device.haltAfter(0x81, requests / 2 + 10, 1);
    const auto up = upload();
    EXPECT_EQ(up.code, 0) << up.out.join('\n').toStdString() << up.err.toStdString();
    EXPECT_TRUE(up.out.contains("Successfully done")) << up.out.join('\n').toStdString();
    EXPECT_EQ(device.clearedHalts(0x02), 2);
    EXPECT_EQ(device.clearedHalts(0x81), 1);
    expectUpgraded();
}

TEST_F(UsbUpgrades, TheLogHasALinePerRequestAtDebugLevelOnly) {
    struct Case {
        const char* level;
        bool perRequest;
    };
    for (const Case c : {Case{"debug", true}, Case{"info", false}}) {
        SCOPED_TRACE(c.level);
        const QString logPath = home.filePath(QString("upload-%1.log").arg(c.level));
        const auto up = upload({"--log", logPath, "--log-level", c.level});
        EXPECT_EQ(up.code, 0) << up.err.toStdString();
        QFile log(logPath);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(log.readAll()).split('\n');
        const auto writes = lines.count("write");
        const auto dumps = std::count_if(lines.begin(), lines.end(),
                                         [](const QString& line) { return line.startsWith("00000000: "); });
        if (c.perRequest) {
            EXPECT_GT(writes, 40) << "one per request";
            EXPECT_GT(dumps, 80) << "each request and each answer";
        } else {
            EXPECT_EQ(writes, 0);
            EXPECT_EQ(dumps, 0);
            EXPECT_LT(lines.size(), 40) << lines.join('\n').toStdString();
        }
    }
    expectUpgraded();
}
