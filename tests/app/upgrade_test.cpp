// Upgrades from the window, as an operator makes them: a standard upgrade of a simulated bootloader
// on a pseudo-terminal COM port, remote upgrades of a simulated running device over TCP answered
// Yes and No, failures at the end, and closing the window while device work is in progress.
#include "tests/app/windowtest.h"

#include "app/application.h"
#include "devsim/bootloadersim.h"
#include "devsim/rpusimulator.h"
#include "devsim/simserver.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

using namespace windowtest;

namespace {

constexpr size_t kSfs = 0, kCodeA = 1;

struct Upgrade : WindowTest {
    std::shared_ptr<devsim::BootloaderSim> device = devsim::BootloaderSim::preset(202);
    std::unique_ptr<devsim::SimServer> server;
    std::string port;

    std::vector<uint8_t> fpga = pattern(3000, 1);
    std::vector<uint8_t> mcu = pattern(5000, 2);

    void serveBootloader(const devsim::FaultPlan& faults = {}) {
        server = std::make_unique<devsim::SimServer>(device, faults);
        port = server->servePty(150, comDir());
    }

    static QPushButton* button(MainWindow& w, const char* name) { return widget<QPushButton>(w, name); }

    // Connects through the Connect button of the row; true once the window says so.
    bool connect(MainWindow& w, const char* buttonName) {
        button(w, buttonName)->click();
        return waitUntil(
                   [&] { return pane(w).contains("Connection established") || !answerer.boxes.empty(); }) &&
               answerer.boxes.empty();
    }
    bool connectBootloader(MainWindow& w) {
        auto* list = widget<QComboBox>(w, "cb_deviceList");
        list->setCurrentIndex(list->findText(QString::fromStdString(port)));
        return connect(w, "b_connect");
    }

    std::vector<bool> firmwareWidgets(MainWindow& w) {
        return {widget<QLineEdit>(w, "e_filename")->isEnabled(), button(w, "b_browse")->isEnabled(),
                button(w, "b_upload")->isEnabled()};
    }
    std::vector<bool> connectionWidgets(MainWindow& w) {
        return {widget<QComboBox>(w, "cb_deviceList")->isEnabled(),
                widget<QLineEdit>(w, "e_rpuAddress")->isEnabled(), button(w, "b_connect")->isEnabled(),
                button(w, "b_rpuConnect")->isEnabled()};
    }

    // Threads or objects Qt complained about since `from`.
    QStringList threadWarningsSince(int from) {
        QStringList found;
        for (const QString& w : qtWarnings().mid(from))
            if (w.contains("QThread") || w.contains("QObject") || w.contains("QMutex") ||
                w.contains("Timers"))
                found << w;
        return found;
    }
};

const char* const kStarted = "Tolvek-upgrade 3.2.2 started\n";

} // namespace

TEST_F(Upgrade, StandardUpgradeRunsToTheEndAndASecondOneAfterIt) {
    serveBootloader();
    const QString firmware = write(standardBundle(fpga, mcu), "release/firmware.fw");
    MainWindow window;
    window.show();
    ASSERT_TRUE(connectBootloader(window));

    answerer.fileChoices = {firmware};
    button(window, "b_browse")->click();
    ASSERT_EQ(widget<QLineEdit>(window, "e_filename")->text(), firmware);
    button(window, "b_upload")->click();
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, false));
    ASSERT_TRUE(waitUntil([&] { return answerer.countBoxes("Done") == 1; }));

    auto* bar = widget<QProgressBar>(window, "progressBar");
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 100);
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Uploading completed"}}));
    EXPECT_EQ(pane(window), QString(kStarted) +
                                "Connection established\nUploading files: 2\nFile 1/2 uploaded\n"
                                "File 2/2 uploaded\nSuccessfully done\n");
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, true));
    EXPECT_EQ(connectionWidgets(window), std::vector<bool>(4, false));
    EXPECT_EQ(device->readFile(kSfs, "top.rbf"), fpga);
    EXPECT_EQ(device->readFile(kCodeA, "app.bin"), mcu);
    const auto settings = device->invariants();
    ASSERT_TRUE(settings && settings->valid);
    EXPECT_EQ(settings->value("fpga_filename"), "top.rbf");
    const std::vector<std::string> log = logLines(logPath());
    EXPECT_NE(std::find(log.begin(), log.end(), "Task started"), log.end());
    // The README's picture: TOLVEK_WINDOW_SCREENSHOT=docs/window.png, a little taller than the
    // first size so that every message shows.
    if (const char* screenshot = std::getenv("TOLVEK_WINDOW_SCREENSHOT")) {
        window.resize(640, 360);
        QTest::qWait(50);
        EXPECT_TRUE(window.grab().save(screenshot));
    }

    // Again, with the same file: a new task writes the images once more.
    device->clearRequests();
    button(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return answerer.countBoxes("Done") == 2; }));
    EXPECT_EQ(pane(window).count("Successfully done"), 2);
    EXPECT_GT(device->requests().size(), 10u);
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, true));
}

TEST_F(Upgrade, FailedUpgradeEndsWithAnErrorBoxNotDone) {
    serveBootloader();
    const QString junk = path("junk.fw");
    { std::ofstream(junk.toStdString()) << "not a zip archive"; }
    MainWindow window;
    window.show();
    ASSERT_TRUE(connectBootloader(window));
    // A file that did not open is still the chosen bundle; the upgrade then finds no images for
    // the device.
    answerer.fileChoices = {junk};
    button(window, "b_browse")->click();
    button(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }));
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Error", "Unable to open firmware file"},
                                                {"Error", "Uploading failed: Invalid system type"}}));
    EXPECT_TRUE(pane(window).endsWith("Invalid system type\n"));
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, true));
}

namespace {

// A running model 202 at the remote-programming port of a loopback address of its own.
struct RemoteUpgrade : Upgrade {
    std::shared_ptr<devsim::RpuSimulator> service;
    std::unique_ptr<devsim::SimServer> remote;
    std::string host;

    void SetUp() override {
        Upgrade::SetUp();
        startService();
    }
    void startService() {
        remote.reset();
        service = devsim::RpuSimulator::preset(202);
        service->setRebootMs(200);
        remote = std::make_unique<devsim::SimServer>(service);
        host = freshLoopbackHost();
        remote->listenTcp(host, product::kRemotePort);
    }

    // Connects, uploads the remote bundle and waits until the answer to the commit question has
    // been carried out (or has failed).
    void upgrade(MainWindow& w) {
        widget<QLineEdit>(w, "e_rpuAddress")->setText(QString::fromStdString(host));
        ASSERT_TRUE(connect(w, "b_rpuConnect"));
        widget<QLineEdit>(w, "e_filename")->setText(write(remoteBundle(), "remote.fw"));
        button(w, "b_upload")->click();
        ASSERT_TRUE(waitUntil([&] { return answerer.sawBox("Commit request"); }));
        ASSERT_TRUE(waitUntil([&] { return QApplication::overrideCursor() == nullptr; }));
    }
};

const Box kQuestion{"Commit request", "New firmware updated successfully. Commit it?"};

} // namespace

TEST_F(RemoteUpgrade, AnsweredYesCommitsTheNewFirmware) {
    MainWindow window;
    window.show();
    answerer.questionAnswer = QMessageBox::Yes;
    upgrade(window);
    EXPECT_EQ(answerer.boxes, std::vector<Box>{kQuestion});
    EXPECT_EQ(service->lastFlags(), devsim::kRpuFlagCommit);
    EXPECT_EQ(service->bootState(), devsim::RpuBootState::Installed);
    std::vector<std::string> installed;
    for (const devsim::RpuFile& f : service->installed())
        installed.push_back(f.name);
    EXPECT_NE(std::find(installed.begin(), installed.end(), "app.bin"), installed.end());
    EXPECT_TRUE(waitUntil([&] {
        return pane(window).endsWith("Successfully reconnected\nNew firmware committed\n");
    })) << pane(window).toStdString();
    // A remote upload leaves the window with nothing more to do.
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, false));
    EXPECT_EQ(connectionWidgets(window), std::vector<bool>(4, false));
}

TEST_F(RemoteUpgrade, AnsweredNoRollsBack) {
    MainWindow window;
    window.show();
    answerer.questionAnswer = QMessageBox::No;
    upgrade(window);
    EXPECT_EQ(answerer.boxes, std::vector<Box>{kQuestion});
    EXPECT_EQ(service->lastFlags(), devsim::kRpuFlagRollBack);
    ASSERT_TRUE(service->waitForReboot(2, kLimitMs));
    std::vector<std::string> running;
    for (const devsim::RpuFile& f : service->running())
        running.push_back(f.name);
    EXPECT_EQ(running, (std::vector<std::string>{"factory.mcu", "factory.rbf"}));
    EXPECT_TRUE(waitUntil([&] { return pane(window).endsWith("Rolled back to the previous firmware\n"); }))
        << pane(window).toStdString();
}

TEST_F(RemoteUpgrade, AnswerTheDeviceDoesNotTakeIsReported) {
    // Set when the question is answered, so the counts start there.
    devsim::FaultPlan refuse = devsim::FaultPlan::parse({"refuse@set-flags"}); // the commit's flags are refused
    devsim::FaultPlan reset = devsim::FaultPlan::parse({"reset"}); // the connection is reset under the commit
    const struct {
        const char* name;
        devsim::FaultPlan* faults;
        QString text;
    } cases[] = {{"refused", &refuse, "The device did not acknowledge the commit"},
                 {"reset", &reset, "TCP Socket connection lost"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startService();
        answerer.boxes.clear();
        answerer.questionAnswer = QMessageBox::Yes;
        answerer.beforeAnswer = [&] { remote->setFaults(*c.faults); };
        MainWindow window;
        window.show();
        upgrade(window);
        ASSERT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }));
        EXPECT_EQ(answerer.boxes[0], kQuestion);
        EXPECT_EQ(answerer.boxes[1].title, "Error");
        EXPECT_TRUE(answerer.boxes[1].text.startsWith(c.text)) << answerer.boxes[1].text.toStdString();
        EXPECT_NE(service->bootState(), devsim::RpuBootState::Installed);
        EXPECT_FALSE(pane(window).contains("committed"));
    }
}

// ---- closing ----

TEST_F(Upgrade, ClosingDuringAStandardUploadEndsTheProgramPromptly) {
    serveBootloader(devsim::FaultPlan::parse({"delay:1+=10"})); // long enough to be closed in the middle
    const QString firmware = write(standardBundle(fpga, pattern(200 * 1024, 3)), "big.fw");
    const int warnings = qtWarnings().size();
    QElapsedTimer closing;
    const int code = runMainWindow([&](MainWindow& w) {
        QTimer::singleShot(0, &w, [&] {
            bool writing = connectBootloader(w);
            if (writing) {
                widget<QLineEdit>(w, "e_filename")->setText(firmware);
                button(w, "b_upload")->click();
                auto* bar = widget<QProgressBar>(w, "progressBar");
                writing = waitUntil([&] { return bar->maximum() == 100 && bar->value() > 0; });
            }
            EXPECT_TRUE(writing);
            closing.start();
            w.close();
        });
    });
    const qint64 closedInMs = closing.elapsed();
    RecordProperty("closedInMs", static_cast<int>(closedInMs));

    EXPECT_EQ(code, 0);
    EXPECT_LT(closedInMs, 5000);
    const std::vector<std::string> log = logLines(logPath());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Exiting: 0");
    EXPECT_NE(std::find(log.begin(), log.end(), "Task ended: stopped"), log.end());
    EXPECT_TRUE(answerer.boxes.empty());
    EXPECT_EQ(threadWarningsSince(warnings), QStringList());
}

TEST_F(Upgrade, ClosingWhileConnectingToASilentDeviceEndsTheProgramPromptly) {
    for (const char* kind : {"b_connect", "b_rpuConnect"}) {
        SCOPED_TRACE(kind);
        answerer.boxes.clear();
        SilentPty pty(152, comDir());
        const std::string host = freshLoopbackHost();
        SilentListener listener(host, product::kRemotePort);
        ASSERT_TRUE(listener.listening);
        const int warnings = qtWarnings().size();
        QElapsedTimer closing;
        const int code = runMainWindow([&](MainWindow& w) {
            QTimer::singleShot(0, &w, [&] {
                auto* list = widget<QComboBox>(w, "cb_deviceList");
                list->setCurrentIndex(list->findText(QString::fromStdString(pty.address)));
                widget<QLineEdit>(w, "e_rpuAddress")->setText(QString::fromStdString(host));
                button(w, kind)->click();
                // Into the exchange: past the remote connection's settling pause, the first
                // requests sent.
                QTest::qWait(700);
                EXPECT_FALSE(button(w, kind)->isEnabled()) << "the attempt ended on its own";
                closing.start();
                w.close();
            });
        });
        const qint64 closedInMs = closing.elapsed();
        RecordProperty(std::string("closedInMs_") + kind, static_cast<int>(closedInMs));
        EXPECT_EQ(code, 0);
        EXPECT_LT(closedInMs, 5000);
        const std::vector<std::string> log = logLines(logPath());
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "Exiting: 0");
        EXPECT_TRUE(answerer.boxes.empty()) << answerer.boxes.front().text.toStdString();
        EXPECT_EQ(threadWarningsSince(warnings), QStringList());
    }
}

TEST_F(RemoteUpgrade, ClosingWhileWaitingForTheRestartedDeviceEndsTheProgramPromptly) {
    // The real waits after the reboot, as long as a test could ever need.
    const QByteArray shortWaits = qgetenv(DeviceSession::kTestReconnectTimingVariable);
    qputenv(DeviceSession::kTestReconnectTimingVariable, "600000,600000,15");
    const int warnings = qtWarnings().size();
    QElapsedTimer closing;
    const int code = runMainWindow([&](MainWindow& w) {
        QTimer::singleShot(0, &w, [&] {
            widget<QLineEdit>(w, "e_rpuAddress")->setText(QString::fromStdString(host));
            bool waiting = connect(w, "b_rpuConnect");
            if (waiting) {
                widget<QLineEdit>(w, "e_filename")->setText(write(remoteBundle(), "remote.fw"));
                button(w, "b_upload")->click();
                waiting = waitUntil([&] { return pane(w).endsWith("Images uploaded, rebooting device.\n"); });
            }
            EXPECT_TRUE(waiting);
            closing.start();
            w.close();
        });
    });
    const qint64 closedInMs = closing.elapsed();
    qputenv(DeviceSession::kTestReconnectTimingVariable, shortWaits);
    RecordProperty("closedInMs", static_cast<int>(closedInMs));

    EXPECT_EQ(code, 0);
    EXPECT_LT(closedInMs, 5000);
    const std::vector<std::string> log = logLines(logPath());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Exiting: 0");
    EXPECT_NE(std::find(log.begin(), log.end(), "Task ended: stopped"), log.end());
    EXPECT_TRUE(answerer.boxes.empty());
    EXPECT_EQ(threadWarningsSince(warnings), QStringList());
}
