// The remote upgrade end to end against the simulated remote-programming service.
#include "tests/tasks/taskfixture.h"

#include "rpu/rpudriver.h"
#include "devsim/rpusimulator.h"
#include "tasks/rputask.h"
#include "devsim/simfiles.h"

#include <atomic>

using devsim::BundleWriter;
using devsim::bundleImage;

namespace {

constexpr int kShortWaitMs = 50;

// A running device reached over TCP (or in process), with the driver connected as the window does.
struct Remote {
    explicit Remote(int model, bool inProcess = false, const devsim::FaultPlan& faults = {})
        : device(devsim::RpuSimulator::preset(model)), server(device, faults) {
        device->setRebootMs(300);
        std::unique_ptr<tolvekio::IoLine> line;
        if (inProcess) {
            line = device->connectInProcess(server);
        } else {
            const uint16_t port = server.listenTcp("127.0.0.1", 0);
            tolvekio::TcpLineManager tcp;
            line = tcp.create("tlmx://127.0.0.1:" + std::to_string(port));
        }
        auto standard = std::make_shared<tolvekio::StandardTlmx>(std::move(line));
        standard->setReceiveLimitMs(5000);
        tlmx = standard;
        driver = std::make_shared<RpuDriver>(tlmx);
        EXPECT_TRUE(driver->initialize());
    }
    std::shared_ptr<devsim::RpuSimulator> device;
    devsim::SimServer server;
    std::shared_ptr<tolvekio::Tlmx> tlmx;
    std::shared_ptr<RpuDriver> driver;

    const devsim::RpuFile* upload(const std::vector<devsim::RpuFile>& files, const std::string& name) {
        for (const devsim::RpuFile& f : files)
            if (f.name == name)
                return &f;
        return nullptr;
    }
};

struct RemoteUpgrade : testing::Test {
    TempDir dir;
    std::vector<uint8_t> app = pattern(1000, 1);
    std::vector<uint8_t> fpga = pattern(2100, 2);
    std::vector<uint8_t> web = pattern(700, 3);

    BundleWriter usualBundle(int32_t systemType = 202, int32_t subtype = 0) {
        BundleWriter w(BundleWriter::Form::Multibundle);
        w.addImage(systemType, subtype, bundleImage("app.bin", "mcu", 0, app));
        auto f = bundleImage("top.rbf", "fpga", 1, fpga);
        f.format = "rbf";
        f.invariantKey = "fpga_filename";
        f.invariantValue = "top.rbf";
        w.addImage(systemType, subtype, f);
        w.addImage(systemType, subtype, bundleImage("site.zip", "webzip", 2, web));
        return w;
    }

    // Runs the task; returns its messages, and whether it asked the commit question. The reboot
    // wait is short; the probes keep their usual pace unless `probeIntervalMs` is given.
    QStringList upgrade(RpuTask& task, bool& asked, int attempts = RpuTask::kDefaultReconnectAttempts,
                        int rebootWaitMs = kShortWaitMs,
                        int probeIntervalMs = RpuTask::kDefaultProbeIntervalMs) {
        task.setReconnectTiming(rebootWaitMs, kShortWaitMs, attempts);
        task.setProbeInterval(probeIntervalMs);
        TaskRecorder seen(task);
        std::atomic<bool> question{false};
        QObject::connect(&task, &RpuTask::commitRequest, &task, [&] { question = true; }, Qt::DirectConnection);
        runToOutcome(task);
        expectOutcomeMatches(task, seen.messages(), "Successfully reconnected",
                             TaskOutcomeKind::CommitRequested);
        EXPECT_TRUE(percents(seen).empty());
        asked = question;
        // commit() and rollback() may emit more after this; what records it does not outlive this call.
        QObject::disconnect(&task, nullptr, nullptr, nullptr);
        return seen.messages();
    }
};

// The messages without the retries, whose number depends on how long the device takes over TCP.
QStringList withoutRetries(QStringList shown) {
    shown.removeAll("Reconnection failed, retrying in 10 seconds");
    return shown;
}

QStringList succeeded(int files, int failedAttempts = 0) {
    QStringList m{QString("Uploading files: %1").arg(files)};
    for (int i = 1; i <= files; ++i)
        m << QString("File %1/%2 uploaded").arg(i).arg(files);
    m << "Images uploaded, rebooting device.";
    for (int i = 0; i < failedAttempts; ++i)
        m << "Reconnection failed, retrying in 10 seconds";
    m << "Successfully reconnected";
    return m;
}

} // namespace

TEST_F(RemoteUpgrade, UploadsRebootsReconnectsAndCommits) {
    Remote r(202);
    RpuTask task(r.driver, writeBundle(usualBundle(), dir));
    bool asked = false;
    const QStringList shown = upgrade(task, asked);
    ASSERT_TRUE(asked) << shown.join(" | ").toStdString();
    EXPECT_EQ(withoutRetries(shown), succeeded(3));

    const std::vector<devsim::RpuFile> sent = r.device->uploads();
    struct Expected {
        const char* name;
        uint8_t medium, kind;
    };
    for (const Expected& e : {Expected{"app.bin", 0, 0}, Expected{"top.rbf", 1, 1}, Expected{"site.zip", 2, 9},
                              Expected{"invariants", 1, 2}}) {
        const devsim::RpuFile* f = r.upload(sent, e.name);
        ASSERT_TRUE(f) << e.name;
        EXPECT_EQ(f->medium, e.medium) << e.name;
        EXPECT_EQ(f->kind, e.kind) << e.name;
        EXPECT_TRUE(f->good()) << e.name;
    }
    // The settings file: the version chunk, one FPGA chunk naming the image, the closing zero word.
    const devsim::SimInvariants settings = devsim::decodeInvariants(r.upload(sent, "invariants")->bytes);
    EXPECT_EQ(settings.value("fpga_filename"), "top.rbf");
    EXPECT_EQ(settings.chunksWithTag(0x41475046).size(), 1u);
    EXPECT_EQ(r.device->bootState(), devsim::RpuBootState::Pending);

    EXPECT_TRUE(task.commit());
    EXPECT_EQ(r.device->lastFlags(), devsim::kRpuFlagCommit);
    EXPECT_EQ(r.device->bootState(), devsim::RpuBootState::Installed);
    const std::vector<devsim::RpuFile> installed = r.device->installed();
    for (const char* name : {"app.bin", "top.rbf", "site.zip"}) {
        const devsim::RpuFile* f = r.upload(installed, name);
        ASSERT_TRUE(f) << name;
        EXPECT_TRUE(f->good()) << name;
    }
    std::vector<uint8_t> padded = fpga; // kind 1: the image as it is, padded to 512-byte units
    padded.resize(2560, 0);
    EXPECT_EQ(r.upload(installed, "top.rbf")->bytes, padded);
}

TEST_F(RemoteUpgrade, RollbackReturnsToThePreviousFirmware) {
    Remote r(202);
    RpuTask task(r.driver, writeBundle(usualBundle(), dir));
    bool asked = false;
    upgrade(task, asked);
    ASSERT_TRUE(asked);
    const uint32_t reboots = r.device->rebootCount();
    EXPECT_TRUE(task.rollback());
    EXPECT_EQ(r.device->lastFlags(), devsim::kRpuFlagRollBack);
    ASSERT_TRUE(r.device->waitForReboot(reboots + 1, 10000));
    std::vector<std::string> running;
    for (const devsim::RpuFile& f : r.device->running())
        running.push_back(f.name);
    EXPECT_EQ(running, (std::vector<std::string>{"factory.mcu", "factory.rbf"}));
}

TEST_F(RemoteUpgrade, WithoutAnRbfFileNoSettingsFileIsSent) {
    Remote r(202);
    BundleWriter w(BundleWriter::Form::Multibundle);
    auto f = bundleImage("top.bin", "fpga", 1, fpga);
    f.invariantKey = "fpga_filename";
    f.invariantValue = "top.bin";
    w.addImage(202, 0, f);
    RpuTask task(r.driver, writeBundle(w, dir));
    bool asked = false;
    EXPECT_EQ(withoutRetries(upgrade(task, asked)), succeeded(1));
    EXPECT_TRUE(asked);
    EXPECT_FALSE(r.upload(r.device->uploads(), "invariants"));
}

TEST_F(RemoteUpgrade, UnknownTypeStopsBeforeAnyFlag) {
    Remote r(202);
    BundleWriter w(BundleWriter::Form::Multibundle);
    w.addImage(202, 0, bundleImage("app.bin", "mcu", 0, app));
    w.addImage(202, 0, bundleImage("top.rbf", "rbf", 1, fpga)); // only the format may say rbf
    RpuTask task(r.driver, writeBundle(w, dir));
    bool asked = false;
    EXPECT_EQ(upgrade(task, asked),
              (QStringList{"Uploading files: 2", "File 1/2 uploaded", "Error: unable to upload file"}));
    EXPECT_FALSE(asked);
    EXPECT_EQ(r.device->lastFlags(), devsim::kRpuNoFlags);
}

TEST_F(RemoteUpgrade, OtherSystemTypeSendsNothing) {
    Remote r(202);
    RpuTask task(r.driver, writeBundle(usualBundle(202, 1), dir));
    bool asked = false;
    EXPECT_EQ(upgrade(task, asked),
              QStringList{"Invalid system type: the file is for 202/1, this unit is 202/0"});
    EXPECT_TRUE(r.device->uploads().empty());
}

TEST_F(RemoteUpgrade, DeviceThatNeverComesBackIsReported) {
    Remote r(202, false, devsim::FaultPlan::parse({"never-return"}));
    RpuTask task(r.driver, writeBundle(usualBundle(), dir));
    bool asked = false;
    testing::internal::CaptureStdout(); // "Can't connect" once per attempt
    const QStringList shown = upgrade(task, asked);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(asked);
    EXPECT_EQ(shown.count("Reconnection failed, retrying in 10 seconds"), RpuTask::kDefaultReconnectAttempts);
    EXPECT_EQ(shown.back(), "Device is not responding.");
}

TEST_F(RemoteUpgrade, DeviceAnsweringTheThirdAttemptGetsTheQuestion) {
    // The first refusal meets the look right after the reboot request, which shows the device went down.
    Remote r(202, /*inProcess=*/true, devsim::FaultPlan::parse({"refuse-reconnect=3"}));
    r.device->setRebootMs(0); // back at once: only the refused attempts count
    RpuTask task(r.driver, writeBundle(usualBundle(), dir));
    bool asked = false;
    const QStringList shown = upgrade(task, asked);
    EXPECT_TRUE(asked);
    EXPECT_EQ(shown, succeeded(3, 2));
}

// A reboot that did not happen is never taken for one: the old firmware (or the trial) keeps running.
TEST_F(RemoteUpgrade, RebootThatDidNotHappenEndsTheUpgradeOrTheRollBack) {
    for (const char* mode : {"reboot-refused", "reboot-lost", "reboot-dropped", "refuse@reboot"}) {
        SCOPED_TRACE(mode);
        {
            Remote r(202, false, devsim::FaultPlan::parse({mode}));
            RpuTask task(r.driver, writeBundle(usualBundle(), dir));
            bool asked = false;
            const QStringList shown = upgrade(task, asked);
            EXPECT_FALSE(asked);
            ASSERT_FALSE(shown.isEmpty());
            EXPECT_EQ(shown.back(), "The device did not restart");
            EXPECT_FALSE(shown.contains("Successfully reconnected"));
            EXPECT_EQ(r.device->rebootCount(), 0u);
            EXPECT_EQ(r.device->bootState(), devsim::RpuBootState::Installed);
        }
        {
            // The second reboot is the roll-back's.
            Remote r(18, false, devsim::FaultPlan::parse({std::string(mode) + ":2"}));
            RpuTask task(r.driver, writeBundle(usualBundle(18, 2), dir));
            bool asked = false;
            upgrade(task, asked);
            ASSERT_TRUE(asked);
            QString why;
            EXPECT_FALSE(task.rollback(&why));
            EXPECT_EQ(why, "Roll-back requested but the device did not restart");
            EXPECT_EQ(r.device->rebootCount(), 1u);
            EXPECT_EQ(r.device->bootState(), devsim::RpuBootState::Pending); // the trial firmware still runs
        }
    }
}

// A unit that finishes writing its flash for a while before it resets, or that is back at once,
// restarted all the same: it gets the question, and its roll-back is confirmed the same way.
TEST_F(RemoteUpgrade, ARestartIsConfirmedWhenTheDeviceRunsOnOrComesBackAtOnce) {
    constexpr int kWaitMs = 1000;
    constexpr int kProbeMs = 100;
    struct Mode {
        const char* name;
        const char* value;
    };
    for (const Mode& m : {Mode{"reboot-late", "=400"}, Mode{"reboot-fast", ""}}) {
        SCOPED_TRACE(m.name);
        {
            Remote r(202, false, devsim::FaultPlan::parse({std::string(m.name) + m.value}));
            RpuTask task(r.driver, writeBundle(usualBundle(), dir));
            bool asked = false;
            const QStringList shown =
                upgrade(task, asked, RpuTask::kDefaultReconnectAttempts, kWaitMs, kProbeMs);
            ASSERT_TRUE(asked) << shown.join(" | ").toStdString();
            EXPECT_EQ(r.device->rebootCount(), 1u);
            EXPECT_TRUE(task.commit());
            EXPECT_EQ(r.device->bootState(), devsim::RpuBootState::Installed);
            EXPECT_NE(r.upload(r.device->installed(), "app.bin"), nullptr);
        }
        {
            // Both reboots, the upgrade's and the roll-back's, run on (or are back at once).
            Remote r(18, false, devsim::FaultPlan::parse({std::string(m.name) + ":1+" + m.value}));
            const std::vector<devsim::RpuFile> factory = r.device->running();
            RpuTask task(r.driver, writeBundle(usualBundle(18, 2), dir));
            bool asked = false;
            upgrade(task, asked, RpuTask::kDefaultReconnectAttempts, kWaitMs, kProbeMs);
            ASSERT_TRUE(asked);
            QString why;
            EXPECT_TRUE(task.rollback(&why)) << why.toStdString();
            EXPECT_EQ(r.device->rebootCount(), 2u);
            EXPECT_EQ(r.device->running(), factory);
        }
    }
}

// Stopping the task while it watches the device through the reboot wait ends it at once, as
// stopped: neither a restart nor a failure.
TEST_F(RemoteUpgrade, StopWhileWatchingTheRestartEndsTheTask) {
    Remote r(202, false, devsim::FaultPlan::parse({"reboot-lost"}));
    RpuTask task(r.driver, writeBundle(usualBundle(), dir));
    task.setReconnectTiming(600000, kShortWaitMs, 1);
    task.setProbeInterval(kShortWaitMs);
    TaskRecorder seen(task);
    task.setCancelHook([&r] { r.tlmx->cancel(); }); // as the device session does
    task.start();
    EXPECT_TRUE(seen.waitForPhase(UpgradePhase::Rebooting));
    // A few probes answered: the device's identity asked for on the held connection.
    const uint64_t identified = r.device->tally().of("identify");
    EXPECT_TRUE(tasktest::waitUntil([&] { return r.device->tally().of("identify") >= identified + 3; }));
    task.stop();
    ASSERT_TRUE(task.wait(5000));
    EXPECT_EQ(task.outcome().kind, TaskOutcomeKind::Stopped);
    EXPECT_EQ(r.device->rebootCount(), 0u);
}
