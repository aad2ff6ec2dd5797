#pragma once
// A simulated device on a real TCP socket, a bundle written to a temporary folder, and what a task
// shows the operator.

#include "bundle/firmwarebundle.h"
#include "bundle/multibundle.h"
#include "devsim/bootloadersim.h"
#include "devsim/bundlewriter.h"
#include "devsim/simserver.h"
#include "l2bl/standardl2bldriver.h"
#include "tasks/upgradetask.h"
#include "tests/common/bytepattern.h"
#include "tests/common/taskrunner.h"
#include "tests/common/tempdir.h"
#include "tolvekio/posix/tcplinemanager.h"
#include "tolvekio/standardtlmx.h"

#include <QSharedPointer>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

using tasktest::runToOutcome;
using tasktest::TaskRecorder;
using testbytes::pattern;
using testsupport::TempDir;

// The bar's positions a task reported; every report is a percentage (of 100).
inline std::vector<int> percents(const TaskRecorder& seen) {
    std::vector<int> current;
    for (const auto& [value, total] : seen.progress()) {
        current.push_back(value);
        EXPECT_EQ(total, 100);
    }
    return current;
}

// The typed outcome agrees with what the operator was shown: `success` (with the last message
// `successText`) exactly when that was the last message, otherwise a failure whose reason is the last one.
inline void expectOutcomeMatches(const UpgradeTask& task, const QStringList& shown, const QString& successText,
                                 TaskOutcomeKind success) {
    const TaskOutcome outcome = task.outcome();
    if (!shown.isEmpty() && shown.back() == successText) {
        EXPECT_EQ(outcome.kind, success);
    } else {
        EXPECT_EQ(outcome.kind, TaskOutcomeKind::Failed);
        EXPECT_EQ(outcome.reason, shown.isEmpty() ? QString() : shown.back());
    }
}

// The usual firmware file of a model 202 (or of `systemType`): an FPGA image added to the SFS that
// names itself in the settings, and an MCU image that replaces the CodeA's.
inline devsim::BundleWriter usualBundle(const std::vector<uint8_t>& fpga, const std::vector<uint8_t>& mcu,
                                        int32_t systemType = 202) {
    devsim::BundleWriter w;
    devsim::BundleImage f = devsim::bundleImage("top.rbf", "fpga", 0, fpga);
    f.format = "rbf";
    f.invariantKey = "fpga_filename";
    f.invariantValue = "top.rbf";
    w.addImage(systemType, 0, f);
    w.addImage(systemType, 0, devsim::bundleImage("app.bin", "mcu", 1, mcu));
    return w;
}

// A model 18 whose settings hold no MAC address (device id 0x00123456), and a firmware file for it
// with just the FPGA image that names itself in the settings: the upgrade must make the address up.
inline std::shared_ptr<devsim::BootloaderSim> model18WithoutMac() {
    devsim::PresetOptions options;
    options.mac = false;
    options.deviceId = 0x00123456;
    return devsim::BootloaderSim::preset(18, options);
}
inline devsim::BundleWriter model18Bundle(const std::vector<uint8_t>& fpga) {
    devsim::BundleWriter w;
    devsim::BundleImage f = devsim::bundleImage("top.rbf", "fpga", 0, fpga);
    f.invariantKey = "fpga_filename";
    f.invariantValue = "top.rbf";
    w.addImage(18, 0, f);
    return w;
}

// Opens a written bundle the way the window does: as a multibundle first.
inline QSharedPointer<GenericBundle> openBundle(const std::string& path) {
    QSharedPointer<GenericBundle> bundle(new Multibundle);
    if (bundle->open(QString::fromStdString(path)))
        return bundle;
    bundle.reset(new FirmwareBundle);
    EXPECT_TRUE(bundle->open(QString::fromStdString(path)));
    return bundle;
}

inline QSharedPointer<GenericBundle> writeBundle(const devsim::BundleWriter& writer, const TempDir& dir) {
    const std::string path = dir.file("firmware.fw");
    std::string error;
    EXPECT_TRUE(writer.write(path, &error)) << error;
    return openBundle(path);
}

// A bootloader connection as the window makes it: open the address, initialize, negotiate the speed.
struct Bootloader {
    explicit Bootloader(std::shared_ptr<devsim::BootloaderSim> sim, devsim::FaultPlan faults = {})
        : Bootloader(sim, sim, faults) {}
    // `handler` answers in front of `sim` (a fault of the device's own making, say).
    Bootloader(std::shared_ptr<devsim::BootloaderSim> sim, std::shared_ptr<devsim::PacketHandler> handler,
               devsim::FaultPlan faults = {})
        : device(std::move(sim)), server(std::move(handler), faults) {
        const uint16_t port = server.listenTcp("127.0.0.1", 0);
        tolvekio::TcpLineManager tcp;
        auto standard = std::make_shared<tolvekio::StandardTlmx>(tcp.create("tlmx://127.0.0.1:" + std::to_string(port)));
        standard->setReceiveLimitMs(3000); // a silent device ends a test in seconds, not 50 s
        tlmx = standard;
        driver.reset(new StandardL2blDriver(tlmx));
        EXPECT_TRUE(driver->initialize("tlmx://127.0.0.1"));
        driver->negotiateSpeed();
    }
    std::shared_ptr<devsim::BootloaderSim> device;
    devsim::SimServer server;
    std::shared_ptr<tolvekio::Tlmx> tlmx;
    QSharedPointer<L2blDriver> driver;

    // Requests that change the device's media or secure store (buffer writes included).
    uint64_t writesSeen() const { return device->tally().writes; }
};
