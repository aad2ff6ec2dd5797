// Upgrades from the window, as an operator makes them: a standard upgrade of a simulated bootloader
// on a pseudo-terminal COM port, with and without reading the written files back, remote upgrades of
// a simulated running device over TCP answered Yes and No, failures at the end, and closing the
// window while device work is in progress.
#include "tests/app/windowtest.h"

#include "tests/common/storeorder.h"

#include "app/application.h"
#include "devsim/bootloadersim.h"
#include "devsim/rpusimulator.h"
#include "devsim/simserver.h"

#include "history/historystore.h"
#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>

#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>

using namespace windowtest;

namespace {

// Medium numbers of the simulated model 202, as readFile() takes them; kPlan shows the same two as
// "medium 0 (SFS)" and "medium 1 (CodeA)".
constexpr size_t kSfs = 0, kCodeA = 1;

// Fixture that joins a simulated bootloader, the server that puts it on a COM port and helpers
// that press the window's buttons. serveBootloader() comes first, since it sets the `port` that
// connectBootloader() looks up; startUpload() connects and uploadToTheEnd() builds on that. The
// helpers read `answerer.boxes` to tell success from failure, so boxes left from an earlier step
// must be cleared before connecting again.
struct Upgrade : WindowTest {
    // Shared with the server, so a test can still read its files and counters while it is being
    // served and after the server is gone. A test that wants another device replaces this before
    // serveBootloader().
    std::shared_ptr<devsim::BootloaderSim> device = devsim::BootloaderSim::preset(202);
    std::unique_ptr<devsim::SimServer> server;
    std::string port;

    // The sizes 3000 and 5000 appear in kPlan and kVerifiedPlan, so changing them here means
    // changing those texts too.
    std::vector<uint8_t> fpga = pattern(3000, 1);
    std::vector<uint8_t> mcu = pattern(5000, 2);

    // Serves `device` at the same COM port each time; a previous server goes first.
    void serveBootloader(const devsim::FaultPlan& faults = {}) {
        // Assigning the new server alone would build it while the old one still held the port,
        // because the old object is destroyed only after make_unique has returned.
        server.reset();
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
        // findText() gives -1 for a port that is not listed, which leaves the box with no
        // selection, so the attempt cannot go to some other port by mistake.
        list->setCurrentIndex(list->findText(QString::fromStdString(port)));
        return connect(w, "b_connect");
    }
    // Connects to the served bootloader, chooses `firmware` with the file dialog and presses Upload.
    bool startUpload(MainWindow& w, const QString& firmware) {
        if (!connectBootloader(w))
            return false;
        answerer.fileChoices = {firmware};
        button(w, "b_browse")->click();
        // Shows that the dialog's answer reached the window. Without this a file that was not
        // taken would surface later as a puzzling upload failure.
        if (widget<QLineEdit>(w, "e_filename")->text() != firmware)
            return false;
        button(w, "b_upload")->click();
        return true;
    }
    // The same, then waits for the box that ends the upgrade.
    bool uploadToTheEnd(MainWindow& w, const QString& firmware) {
        return startUpload(w, firmware) && waitUntil([&] { return !answerer.boxes.empty(); });
    }
    // Runs the program's window until `beforeClose` has brought it where the test wants it and closed
    // it; the program's exit code and how long the close took.
    struct ClosedRun {
        // Not 0, so a run that never set its code fails expectPromptEnd().
        int code = -1;
        qint64 closedInMs = -1;
    };
    // runMainWindow() returns only when the program has ended, so the time measured runs from just
    // before close() to the end of the whole shutdown. The locals captured by reference outlive
    // the callbacks for the same reason.
    ClosedRun runThenClose(const std::function<void(MainWindow&)>& beforeClose) {
        QElapsedTimer closing;
        ClosedRun run;
        run.code = runMainWindow([&](MainWindow& w) {
            // Puts `beforeClose` off until events are being processed. It clicks buttons and waits
            // for results, which needs a running window and not one still being handed to the
            // callback.
            QTimer::singleShot(0, &w, [&] {
                beforeClose(w);
                closing.start();
                w.close();
            });
        });
        run.closedInMs = closing.elapsed();
        return run;
    }
    // The program ended as a closed window should: at once, with code 0 and "Exiting: 0" last in the
    // log, no box, and no complaint from Qt about threads since `warningsBefore`.
    void expectPromptEnd(const ClosedRun& run, int warningsBefore, bool taskStopped) {
        EXPECT_EQ(run.code, 0);
        // The limit lies far below the waits the closing tests set up, so a shutdown that sat out
        // a pending wait would exceed it; one of those waits is 600000 ms.
        EXPECT_LT(run.closedInMs, 5000);
        const std::vector<std::string> log = logLines(logPath());
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "Exiting: 0");
        // Compares two truth values, so a missing line and an unexpected one both fail.
        EXPECT_EQ(std::find(log.begin(), log.end(), "Task ended: stopped") != log.end(), taskStopped);
        EXPECT_TRUE(answerer.boxes.empty()) << answerer.boxes.front().text.toStdString();
        EXPECT_EQ(threadWarningsSince(warningsBefore), QStringList());
    }

    // Order is file name, Browse, Upload. Tests compare with three equal values, so a state where
    // only some of them changed fails as well.
    std::vector<bool> firmwareWidgets(MainWindow& w) {
        return {widget<QLineEdit>(w, "e_filename")->isEnabled(), button(w, "b_browse")->isEnabled(),
                button(w, "b_upload")->isEnabled()};
    }
    // Order is port list, remote address, Connect, remote Connect; compared as a whole like
    // firmwareWidgets().
    std::vector<bool> connectionWidgets(MainWindow& w) {
        return {widget<QComboBox>(w, "cb_deviceList")->isEnabled(),
                widget<QLineEdit>(w, "e_rpuAddress")->isEnabled(), button(w, "b_connect")->isEnabled(),
                button(w, "b_rpuConnect")->isEnabled()};
    }

    // Threads or objects Qt complained about since `from`.
    QStringList threadWarningsSince(int from) {
        QStringList found;
        // Picks warnings by the class names in their text, so other Qt messages, such as those
        // about fonts or the platform, do not fail a closing test.
        for (const QString& w : qtWarnings().mid(from))
            if (w.contains("QThread") || w.contains("QObject") || w.contains("QMutex") ||
                w.contains("Timers"))
                found << w;
        return found;
    }
};

// First line of the pane in every window. It holds the program's version, so the tests that
// compare the whole pane depend on that number.
const char* const kStarted = "Tolvek-upgrade 3.2.2 started\n";
// The plan the window shows before it writes the fixture's firmware file to a model 202 as it comes.
const char* const kPlan =
    "device: system type 202/0, standard bootloader\n"
    "image top.rbf (fpga, 3000 bytes): medium 0 (SFS): new file top.rbf, room 4192768 bytes: fits\n"
    "image app.bin (mcu, 5000 bytes): medium 1 (CodeA): replaces mcu.bin (49452 bytes) as app.bin, "
    "room 2095104 bytes: fits\n"
    "settings: invariants on medium 0 rewritten; sets fpga_filename = top.rbf; carried over: ethernet/mac\n";
// ... and with verification on: the upgrade's plan and the verification's, each under its name.
const QString kVerifiedPlan = QString("Upgrade with firmware.fw:\n") + kPlan +
                              "Verify the unit against firmware.fw:\n"
                              "read back top.rbf (3000 bytes) on medium 0 and compare it with the image\n"
                              "read back app.bin (5000 bytes) on medium 1 and compare it with the image\n"
                              "read back invariants on medium 0 and compare it with what was written\n";

} // namespace

// Two upgrades run over one connection. The second shows that the first left the window and the
// device ready for more, with no reconnecting in between.
TEST_F(Upgrade, StandardUpgradeRunsToTheEndAndASecondOneAfterIt) {
    serveBootloader();
    // The README's picture: TOLVEK_WINDOW_SCREENSHOT=docs/window.png. It shows the firmware file in a
    // folder of the operator's kind rather than the test's.
    const char* const screenshot = std::getenv("TOLVEK_WINDOW_SCREENSHOT");
    const QString shownFolder = QDir::temp().filePath("firmware");
    QString firmware = write(standardBundle(fpga, mcu), "release/firmware.fw");
    if (screenshot) {
        const QString shown = shownFolder + "/model202.fw";
        // QFile::copy() does not overwrite, so a copy left by an earlier run would make the next
        // line fail.
        QFile::remove(shown);
        ASSERT_TRUE(QDir().mkpath(shownFolder) && QFile::copy(firmware, shown));
        firmware = shown;
    }
    MainWindow window;
    window.show();
    ASSERT_TRUE(startUpload(window, firmware));
    // Read straight after the click, while the upgrade has yet to finish: the operator must not be
    // able to change the file or start a second upload.
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, false));
    // Waits for "Done" in particular. An error box does not end this wait, so a failed upgrade
    // shows up here as a timeout.
    ASSERT_TRUE(waitUntil([&] { return answerer.countBoxes("Done") == 1; }));

    auto* bar = widget<QProgressBar>(window, "progressBar");
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 100);
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Uploading completed"}}));
    EXPECT_EQ(pane(window), QString(kStarted) + "Connection established\n" + kPlan +
                                "Uploading files: 2\nFile 1/2 uploaded\n"
                                "File 2/2 uploaded\nSuccessfully done\n");
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, true));
    // The connection outlives the upgrade, so its widgets stay disabled while the firmware ones
    // come back. That is why the second upload below needs no connecting.
    EXPECT_EQ(connectionWidgets(window), std::vector<bool>(4, false));
    EXPECT_EQ(device->readFile(kSfs, "top.rbf"), fpga);
    EXPECT_EQ(device->readFile(kCodeA, "app.bin"), mcu);
    // Tested for presence and validity before value() is used, so a device left without settings
    // fails the test instead of crashing it.
    const auto settings = device->invariants();
    ASSERT_TRUE(settings && settings->valid);
    EXPECT_EQ(settings->value("fpga_filename"), "top.rbf");
    const std::vector<std::string> log = logLines(logPath());
    EXPECT_NE(std::find(log.begin(), log.end(), "Task started"), log.end());
    // Near the first size, with room for every message.
    if (screenshot) {
        window.resize(900, 470);
        // Gives the resized window time to lay itself out and paint before it is grabbed.
        QTest::qWait(50);
        EXPECT_TRUE(window.grab().save(screenshot));
    }

    // Again, with the same file: a new task writes the images once more.
    device->clearRequests();
    button(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return answerer.countBoxes("Done") == 2; }));
    // The pane keeps the text of the first upgrade, hence two successes in it and not one.
    EXPECT_EQ(pane(window).count("Successfully done"), 2);
    // A loose lower bound: it proves that the device was really spoken to again, without tying the
    // test to the exact number of requests.
    EXPECT_GT(device->requests().size(), 10u);
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, true));
    if (screenshot) {
        // Takes away the copy made for the picture. rmdir() removes only an empty folder, so
        // anything else kept there stays.
        QFile::remove(firmware);
        QDir().rmdir(shownFolder);
    }
}

// Two separate failures are expected in order: one when the file is chosen, one when Upload is
// pressed regardless. The second has to give the device's reason, and the widgets must come back
// so that another file can be tried.
TEST_F(Upgrade, FailedUpgradeEndsWithAnErrorBoxNotDone) {
    serveBootloader();
    const QString junk = path("junk.fw");
    { std::ofstream(junk.toStdString()) << "not a zip archive"; }
    MainWindow window;
    window.show();
    // Connecting goes before choosing, because connect() counts any box as a failure and the junk
    // file raises one.
    ASSERT_TRUE(connectBootloader(window));
    // A file that did not open is still the chosen bundle; the upgrade then finds no images for
    // the device.
    answerer.fileChoices = {junk};
    button(window, "b_browse")->click();
    button(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }));
    // Used for both the box and the pane's last line, which have to give the same reason.
    const QString why = "Invalid system type: the file serves no system type, this unit is 202/0";
    EXPECT_EQ(answerer.boxes,
              (std::vector<Box>{{"Error", "Unable to open firmware file " + junk + ": not a zip archive"},
                                {"Error", "Uploading failed: " + why}}));
    EXPECT_TRUE(pane(window).endsWith(why + "\n"));
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, true));
}

// The device did not describe its CodeA medium: the operator reads that in the pane on connecting,
// and an image for that medium is refused before anything is written.
TEST_F(Upgrade, UndescribedMediumIsShownOnConnectingAndItsImageRefusedBeforeWriting) {
    // Media are numbered from 0 and the requests counted from 1, so refusing the second
    // medium-info request hits medium 1, the CodeA.
    serveBootloader(devsim::FaultPlan::parse({"refuse@medium-info:2"}));
    MainWindow window;
    window.show();
    ASSERT_TRUE(connectBootloader(window));
    // connect() is satisfied by "Connection established" alone. The refusal line follows it, so it
    // needs a wait of its own before the pane is compared exactly.
    ASSERT_TRUE(waitUntil([&] { return pane(window).contains("medium 1\n"); }));
    EXPECT_EQ(pane(window),
              QString(kStarted) +
                  "Connection established\nThe device refused the information request for medium 1\n");
    // Taken after connecting, so that only writes made by the upload attempt could change it.
    const uint64_t writesBefore = device->tally().writes;
    ASSERT_TRUE(uploadToTheEnd(window, write(standardBundle(fpga, mcu), "firmware.fw")));
    const QString reason = "Medium 1 cannot be written: the device did not describe it";
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Error", "Uploading failed: " + reason}}));
    EXPECT_TRUE(pane(window).endsWith(reason + "\n"));
    // The bundle also has an image for medium 0, which was described. The unchanged count shows
    // that this one was not written either: the refusal covers the whole upgrade.
    EXPECT_EQ(device->tally().writes, writesBefore);
}

namespace {

// A running model 202 at the remote-programming port of a loopback address of its own.
struct RemoteUpgrade : Upgrade {
    std::shared_ptr<devsim::RpuSimulator> service;
    std::unique_ptr<devsim::SimServer> remote;
    std::string host;

    void SetUp() override {
        // An override replaces the base set-up altogether unless it calls it, and the helpers used
        // here rely on the base fixture.
        Upgrade::SetUp();
        startService();
    }
    // Replaces the device, its server and its address together, so nothing of an earlier upgrade,
    // such as uncommitted firmware or faults, reaches the next one.
    void startService() {
        remote.reset();
        service = devsim::RpuSimulator::preset(202);
        // Has to fit into kShortWaits. The first look comes at 50 ms, too early, and later tries
        // 50 ms apart go on for about 5 s, so the service is back long before they run out.
        service->setRebootMs(200);
        remote = std::make_unique<devsim::SimServer>(service);
        // The port number is fixed, so the address is what keeps one service apart from another; a
        // new one is taken on each start.
        host = freshLoopbackHost();
        remote->listenTcp(host, product::kRemotePort);
    }

    // After the reboot: 50 ms, then up to 100 tries 50 ms apart (the service returns in 200 ms).
    static constexpr RemoteTiming kShortWaits{50, 50, 100, 1000};

    // Connects, uploads the remote bundle and waits until the answer to the commit question has
    // been carried out (or has failed).
    void upgrade(MainWindow& w) {
        // Set before the upload, because the waits apply once the device has been told to reboot.
        w.setRemoteTiming(kShortWaits);
        widget<QLineEdit>(w, "e_rpuAddress")->setText(QString::fromStdString(host));
        ASSERT_TRUE(connect(w, "b_rpuConnect"));
        // Writes the path straight into the field, so no file dialog is involved and
        // `answerer.fileChoices` is not needed.
        widget<QLineEdit>(w, "e_filename")->setText(write(remoteBundle(), "remote.fw"));
        button(w, "b_upload")->click();
        ASSERT_TRUE(waitUntil([&] { return answerer.sawBox("Commit request"); }));
        // Seeing the question is not enough, as the answer still has to be sent to the device. The
        // busy cursor going away marks the end of that work, whether it succeeded or failed.
        ASSERT_TRUE(waitUntil([&] { return QApplication::overrideCursor() == nullptr; }));
    }
};

// The question names what it would commit: each image's version against the running firmware's word.
const Box kQuestion{"Commit request", "New firmware updated successfully. Commit it?\n\napp.bin on medium 0: "
                                      "0x00ca0203 -> unknown, top.rbf on medium 1: 0x00ca0203 -> unknown"};

} // namespace

// Follows a remote upgrade through to the commit: the question is the only box, the device ends up
// in the Installed state, and the window reports the commit in its pane instead of with a "Done"
// box.
TEST_F(RemoteUpgrade, AnsweredYesCommitsTheNewFirmware) {
    MainWindow window;
    window.show();
    answerer.questionAnswer = QMessageBox::Yes;
    upgrade(window);
    EXPECT_EQ(answerer.boxes, std::vector<Box>{kQuestion});
    EXPECT_EQ(service->lastFlags(), devsim::kRpuFlagCommit);
    EXPECT_EQ(service->bootState(), devsim::RpuBootState::Installed);
    // Looks for app.bin among the installed names without relying on their order or on what else
    // is installed.
    std::vector<std::string> installed;
    for (const devsim::RpuFile& f : service->installed())
        installed.push_back(f.name);
    EXPECT_NE(std::find(installed.begin(), installed.end(), "app.bin"), installed.end());
    // The closing lines are waited for, as they may reach the pane a little after the cursor is
    // restored.
    EXPECT_TRUE(waitUntil([&] {
        return pane(window).endsWith("Successfully reconnected\nNew firmware committed\n");
    })) << pane(window).toStdString();
    // A remote upload leaves the window with nothing more to do.
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, false));
    EXPECT_EQ(connectionWidgets(window), std::vector<bool>(4, false));
}

// Answering No has to bring back the firmware the device ran before, so the test looks at what is
// running and not only at the flags that were sent.
TEST_F(RemoteUpgrade, AnsweredNoRollsBack) {
    MainWindow window;
    window.show();
    answerer.questionAnswer = QMessageBox::No;
    upgrade(window);
    EXPECT_EQ(answerer.boxes, std::vector<Box>{kQuestion});
    EXPECT_EQ(service->lastFlags(), devsim::kRpuFlagRollBack);
    // The first reboot started the new firmware so that it could be tried; going back takes a
    // second one. Reading running() before that would still find the new files.
    ASSERT_TRUE(service->waitForReboot(2, kLimitMs));
    std::vector<std::string> running;
    for (const devsim::RpuFile& f : service->running())
        running.push_back(f.name);
    // The full list is compared, so an uploaded file left beside the factory ones would fail.
    EXPECT_EQ(running, (std::vector<std::string>{"factory.mcu", "factory.rbf"}));
    EXPECT_TRUE(waitUntil([&] { return pane(window).endsWith("Rolled back to the previous firmware\n"); }))
        << pane(window).toStdString();
}

TEST_F(RemoteUpgrade, AnswerTheDeviceDoesNotTakeIsReported) {
    // Set when the question is answered, so the counts start there.
    devsim::FaultPlan refuse =
        devsim::FaultPlan::parse({"refuse@set-flags"});            // the commit's flags are refused
    devsim::FaultPlan reset = devsim::FaultPlan::parse({"reset"}); // the connection is reset under the commit
    // Each case points to one of the plans above, which therefore have to live as long as the
    // loop.
    const struct {
        const char* name;
        devsim::FaultPlan* faults;
        QString text;
    } cases[] = {{"refused", &refuse, "The device did not acknowledge the commit"},
                 {"reset", &reset, "TCP Socket connection lost"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case left a device holding uncommitted firmware and a server with a fault set,
        // so each case begins with a new pair.
        startService();
        answerer.boxes.clear();
        answerer.questionAnswer = QMessageBox::Yes;
        // The fault is put in place only when the question comes up. The upload and the first
        // reboot run undisturbed, and the first thing to meet the fault is the answer itself.
        answerer.beforeAnswer = [&] { remote->setFaults(*c.faults); };
        MainWindow window;
        window.show();
        upgrade(window);
        // The question is the first box and the error the second, so waiting for just any box
        // would return too soon.
        ASSERT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }));
        EXPECT_EQ(answerer.boxes[0], kQuestion);
        EXPECT_EQ(answerer.boxes[1].title, "Error");
        EXPECT_TRUE(answerer.boxes[1].text.startsWith(c.text)) << answerer.boxes[1].text.toStdString();
        // The window must not claim a commit the device did not make: the device is not in the
        // Installed state and the pane has no "New firmware committed".
        EXPECT_NE(service->bootState(), devsim::RpuBootState::Installed);
        EXPECT_FALSE(pane(window).contains("committed"));
    }
}

// ---- read-back verification ----

namespace {

// Settings > "Verify after writing", found as the operator finds it.
QAction* verifySetting(MainWindow& w) {
    for (QAction* entry : w.menuBar()->actions()) {
        // The '&' in a menu title marks its shortcut key, so "&Settings" has to lose it before
        // comparing. text() returns a copy, and the menu itself is unchanged.
        if (!entry->menu() || entry->text().remove('&') != "Settings")
            continue;
        for (QAction* a : entry->menu()->actions())
            if (a->text() == "Verify after writing")
                return a;
    }
    // Marks the test as failed without ending it, so the callers still have to check for the null
    // that follows.
    ADD_FAILURE() << "no Settings > Verify after writing";
    return nullptr;
}

// Uses setChecked(true) and not trigger(), because the setting is remembered from window to
// window. In a test that opens two windows, a trigger in the second would switch it off again.
// Returns false if the menu entry was not found.
bool turnVerifyOn(MainWindow& w) {
    QAction* verify = verifySetting(w);
    if (verify)
        verify->setChecked(true);
    return verify;
}

// What the pane shows for writing the two images, the same with verification on as without it.
const char* const kUploaded = "Uploading files: 2\nFile 1/2 uploaded\nFile 2/2 uploaded\n";

} // namespace

// Three windows in turn show that both states are kept: the first finds the setting off and turns
// it on, the second finds it on and turns it off, the third finds it off. Each of the first two is
// destroyed before the next is made.
TEST_F(Upgrade, VerifySettingStartsOffAndIsKeptForTheNextWindow) {
    {
        MainWindow first;
        QAction* verify = verifySetting(first);
        ASSERT_TRUE(verify);
        EXPECT_TRUE(verify->isCheckable());
        EXPECT_FALSE(verify->isChecked());
        // trigger() acts as a click in the menu does, so it goes through whatever the window
        // connected to the entry.
        verify->trigger();
        EXPECT_TRUE(verify->isChecked());
    }
    {
        MainWindow second;
        QAction* verify = verifySetting(second);
        ASSERT_TRUE(verify);
        EXPECT_TRUE(verify->isChecked());
        // Switched back, so that the third window shows "off" being stored too and not only "on".
        verify->trigger();
    }
    MainWindow third;
    QAction* verify = verifySetting(third);
    ASSERT_TRUE(verify);
    EXPECT_FALSE(verify->isChecked());
    // Kept in this test's own folder, not the user's.
    const QFileInfo kept(QSettings().fileName());
    EXPECT_TRUE(kept.exists());
    EXPECT_TRUE(kept.absoluteFilePath().startsWith(home.path())) << kept.absoluteFilePath().toStdString();
}

// Comparing the whole pane fixes the order: both plans, all the writing, each file read back, the
// settings, and only then the success line.
TEST_F(Upgrade, VerifiedUpgradeReadsEveryFileBackBeforeSuccess) {
    serveBootloader();
    const QString firmware = write(standardBundle(fpga, mcu), "firmware.fw");
    MainWindow window;
    window.show();
    ASSERT_TRUE(turnVerifyOn(window));
    ASSERT_TRUE(uploadToTheEnd(window, firmware));
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Uploading completed"}}));
    EXPECT_EQ(pane(window), QString(kStarted) + "Connection established\n" + kVerifiedPlan + kUploaded +
                                "Verifying files: 2\nFile 1/2 verified\nFile 2/2 verified\n"
                                "Settings verified\nSuccessfully done\n");
    EXPECT_EQ(device->readFile(kCodeA, "app.bin"), mcu);
}

namespace {

// Text of a single label, found by its object name.
QString statusText(MainWindow& w, const char* name) {
    return widget<QLabel>(w, name)->text();
}

} // namespace

// The verification is an operation like the others: after the upgrade's phases the status bar
// names the file being read back, and the bar moves with the bytes compared.
TEST_F(Upgrade, VerificationShowsItsPhaseAndAMovingBarAfterTheUpgrade) {
    serveBootloader();
    const QString firmware = write(standardBundle(fpga, mcu), "firmware.fw");
    MainWindow window;
    window.show();
    ASSERT_TRUE(turnVerifyOn(window));
    auto* bar = widget<QProgressBar>(window, "progressBar");
    // Each value the bar takes, with the phase shown with it (events arrive in order).
    QStringList phases, verifyingTexts;
    QList<int> verifyingValues;
    // The slot runs as the value changes, so the phase read in it is the one the operator sees
    // beside that value.
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) {
        const QString phase = statusText(window, "l_phase");
        // Records a phase only when it differs from the last one, so A, A, B is kept as A, B and
        // the positions compared below give the order.
        if (phases.isEmpty() || phases.last() != phase)
            phases << phase;
        if (phase.startsWith("Verifying file")) {
            verifyingValues << value;
            verifyingTexts << bar->text();
        }
    });
    ASSERT_TRUE(uploadToTheEnd(window, firmware));
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Uploading completed"}}));
    const int written = phases.indexOf("Writing image 2 of 2");
    const int first = phases.indexOf("Verifying file 1 of 2");
    const int second = phases.indexOf("Verifying file 2 of 2");
    // indexOf() gives -1 for a phase that was never shown. Ruling that out for `written` is
    // enough: the next two checks ask for ever larger positions, which -1 cannot meet.
    EXPECT_GE(written, 0) << phases.join(" | ").toStdString();
    EXPECT_GT(first, written) << phases.join(" | ").toStdString();
    EXPECT_GT(second, first) << phases.join(" | ").toStdString();
    int between = 0;
    // Counts values strictly between 0 and 100. A bar that only jumped from empty to full would
    // count 0, so at least two are asked for.
    for (int v : verifyingValues)
        between += v > 0 && v < 100 ? 1 : 0;
    EXPECT_GE(between, 2) << verifyingTexts.join(" | ").toStdString();
    // The loop would pass on an empty list, but the count above already proves that some texts
    // were recorded.
    for (const QString& text : verifyingTexts)
        EXPECT_TRUE(text.contains(" % — ")) << text.toStdString();
}

TEST_F(Upgrade, VerifiedUpgradeOfADeviceThatFlipsAStoredByteEndsInAnError) {
    const QString firmware = write(standardBundle(fpga, mcu), "firmware.fw");
    // The device's flip-stored fault counts every store: a clean run (not verified, the setting
    // starts off) shows where the first store to the CodeA falls.
    uint32_t position = 0;
    {
        // The first of two runs: an ordinary upgrade of a device without faults, made only to
        // learn at which store the CodeA is first written.
        serveBootloader();
        MainWindow clean;
        clean.show();
        ASSERT_TRUE(uploadToTheEnd(clean, firmware));
        ASSERT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Uploading completed"}}));
        // The position counts stores to all media, from 1. Were the first six to go elsewhere, it
        // would be 7, and the fault below would read "flip-stored:7=5". A result of 0 means that
        // no store to the CodeA was found.
        position = devsimtest::storePosition(device->requests(), kCodeA, 1);
        ASSERT_NE(position, 0u);
    }
    // Without this, the "Done" of the clean run would make connect() fail in the second one.
    answerer.boxes.clear();
    // A new device in the state the first one started from. The measured position holds only if
    // the second upgrade makes the same stores in the same order, which a device already holding
    // the files might not lead to.
    device = devsim::BootloaderSim::preset(202);
    serveBootloader(devsim::FaultPlan::parse({"flip-stored:" + std::to_string(position) + "=5"}));

    MainWindow window;
    window.show();
    // Reading back comes after all the writing, so turning it on does not move the store that was
    // measured without it.
    ASSERT_TRUE(turnVerifyOn(window));
    ASSERT_TRUE(uploadToTheEnd(window, firmware));
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Error", "Uploading failed: Verification failed: app.bin on "
                                                          "medium 1: its bytes differ from the image's"}}));
    EXPECT_FALSE(answerer.sawBox("Done"));
    // Both files are reported as uploaded, so the writing itself gave no sign of the changed byte;
    // the comparison afterwards is what finds it.
    EXPECT_EQ(pane(window),
              QString(kStarted) + "Connection established\n" + kVerifiedPlan + kUploaded +
                  "Verifying files: 2\nFile 1/2 verified\n"
                  "Verification failed: app.bin on medium 1: its bytes differ from the image's\n");
    // Guards against a wrong reason for the result: the device must have reached the store in
    // which the byte is flipped.
    EXPECT_GE(device->tally().of("store"), position) << "the flipped store was made";
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, true));
}

// Built on RemoteUpgrade because it needs both kinds of device at once: the running one from
// SetUp() and a bootloader, here replaced by a secure model.
TEST_F(RemoteUpgrade, VerifySettingRefusesUpgradesThatCannotBeReadBack) {
    // A secure bootloader keeps its images out of reach of a read; a running device has no read.
    device = devsim::BootloaderSim::preset(devsim::kSecureModel);
    serveBootloader();
    devsim::BundleWriter sealed;
    // The image is meant for the secure model's own system type. With a bundle for another type
    // the upload could be refused for having no images, which would say nothing about the setting.
    sealed.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0,
                    devsim::bundleImage("a.bin", "fpga", 0, pattern(512, 1)));
    // Connecting and counting are kept as functions because they need a window, or a moment, that
    // does not exist while the table is built. The firmware files are written right here.
    const struct {
        const char* name;
        std::function<bool(MainWindow&)> connectTo;
        QString firmware;
        std::function<uint64_t()> writes;
    } cases[] = {
        {"secure bootloader", [&](MainWindow& w) { return connectBootloader(w); }, write(sealed, "sealed.fw"),
         [&] { return device->tally().writes; }},
        {"running device",
         [&](MainWindow& w) {
             widget<QLineEdit>(w, "e_rpuAddress")->setText(QString::fromStdString(host));
             return connect(w, "b_rpuConnect");
         },
         write(remoteBundle(), "remote.fw"), [&] { return service->tally().writes; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerer.boxes.clear();
        MainWindow window;
        window.show();
        ASSERT_TRUE(turnVerifyOn(window));
        ASSERT_TRUE(c.connectTo(window));
        widget<QLineEdit>(window, "e_filename")->setText(c.firmware);
        button(window, "b_upload")->click();
        ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
        ASSERT_EQ(answerer.boxes.size(), 1u);
        EXPECT_EQ(answerer.boxes[0].title, "Error");
        EXPECT_TRUE(answerer.boxes[0].text.startsWith("Verify after writing needs a standard bootloader"))
            << answerer.boxes[0].text.toStdString();
        // Compared with 0 and not with an earlier count: nothing has been written to either device
        // since it was made, so neither connecting nor the refused upload may write.
        EXPECT_EQ(c.writes(), 0u);
        // Not even a plan is shown: the refusal comes before the upgrade puts anything in the
        // pane.
        EXPECT_EQ(pane(window), QString(kStarted) + "Connection established\n");
        // Nothing started: the operator can turn the setting off and upload again.
        EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, true));
    }
}

// ---- closing ----

TEST_F(Upgrade, ClosingDuringAStandardUploadEndsTheProgramPromptly) {
    serveBootloader(devsim::FaultPlan::parse({"delay:1+=10"})); // long enough to be closed in the middle
    // 200 * 1024 is 204800 bytes, against 5000 in the usual image, so that together with the
    // slowed answers the writing is still going on when the window closes.
    const QString firmware = write(standardBundle(fpga, pattern(200 * 1024, 3)), "big.fw");
    const int warnings = qtWarnings().size();
    const ClosedRun run = runThenClose([&](MainWindow& w) {
        // Each step is tried only if the one before succeeded, and the outcome is checked once at
        // the end. runThenClose() closes the window in either case, so a failed step does not
        // leave the program running.
        bool writing = connectBootloader(w);
        if (writing) {
            widget<QLineEdit>(w, "e_filename")->setText(firmware);
            button(w, "b_upload")->click();
            auto* bar = widget<QProgressBar>(w, "progressBar");
            // Waits for real progress: a value above 0 on the 0 to 100 scale means that the upload
            // has begun to move, so the close falls into device work and not ahead of it.
            writing = waitUntil([&] { return bar->maximum() == 100 && bar->value() > 0; });
        }
        EXPECT_TRUE(writing);
    });
    // Puts the measured time into the test report, where it can be read even when the check
    // passes.
    RecordProperty("closedInMs", static_cast<int>(run.closedInMs));
    // An upgrade was running, so the log has to say that its task was stopped.
    expectPromptEnd(run, warnings, true);
}

// Covers both ways of connecting. In each, the other side exists but does not answer, so the
// attempt is still waiting when the window is closed.
TEST_F(Upgrade, ClosingWhileConnectingToASilentDeviceEndsTheProgramPromptly) {
    for (const char* kind : {"b_connect", "b_rpuConnect"}) {
        SCOPED_TRACE(kind);
        answerer.boxes.clear();
        // This and the listener live until the end of the pass, past the close, so the silent
        // device does not vanish and end the attempt early.
        SilentPty pty(152, comDir());
        const std::string host = freshLoopbackHost();
        SilentListener listener(host, product::kRemotePort);
        // With nobody listening the connection would be refused at once, and there would be no
        // attempt left to interrupt.
        ASSERT_TRUE(listener.listening);
        const int warnings = qtWarnings().size();
        const ClosedRun run = runThenClose([&](MainWindow& w) {
            auto* list = widget<QComboBox>(w, "cb_deviceList");
            list->setCurrentIndex(list->findText(QString::fromStdString(pty.address)));
            // Both addresses are filled in whichever button is tested; only the one named by
            // `kind` is pressed.
            widget<QLineEdit>(w, "e_rpuAddress")->setText(QString::fromStdString(host));
            button(w, kind)->click();
            // Into the exchange: past the remote connection's settling pause, the first requests sent.
            QTest::qWait(700);
            // A disabled button means that the attempt is still in progress. Had it ended already,
            // the close would test nothing.
            EXPECT_FALSE(button(w, kind)->isEnabled()) << "the attempt ended on its own";
        });
        RecordProperty(std::string("closedInMs_") + kind, static_cast<int>(run.closedInMs));
        // Only a connection was under way and no upgrade, so "Task ended: stopped" must not be in
        // the log.
        expectPromptEnd(run, warnings, false);
    }
}

// Closes at the point where the window is only waiting. No commit question may appear either,
// since expectPromptEnd() allows no boxes.
TEST_F(RemoteUpgrade, ClosingWhileWaitingForTheRestartedDeviceEndsTheProgramPromptly) {
    const int warnings = qtWarnings().size();
    const ClosedRun run = runThenClose([&](MainWindow& w) {
        // Waits after the reboot as long as a test could ever need.
        w.setRemoteTiming(RemoteTiming{600000, 600000, 15, 1000});
        widget<QLineEdit>(w, "e_rpuAddress")->setText(QString::fromStdString(host));
        bool waiting = connect(w, "b_rpuConnect");
        if (waiting) {
            widget<QLineEdit>(w, "e_filename")->setText(write(remoteBundle(), "remote.fw"));
            button(w, "b_upload")->click();
            // The device has taken the reboot request: the upgrade now watches for its restart.
            waiting = waitUntil([&] { return service->tally().of("reboot") > 0; });
        }
        EXPECT_TRUE(waiting);
    });
    RecordProperty("closedInMs", static_cast<int>(run.closedInMs));
    expectPromptEnd(run, warnings, true);
}

// ---- what the window shows around an upgrade: the device, the plan, the rate ----

namespace {

// Finds an entry by its object name wherever it sits below the window. A missing one is reported
// here, and null is returned for the caller to check.
QAction* menuAction(MainWindow& w, const char* name) {
    auto* action = w.findChild<QAction*>(name);
    EXPECT_TRUE(action) << name;
    return action;
}

// The lines of the device dialog, once it is up.
QStringList deviceDialogLines(MainWindow& w) {
    // Filled in by the wait below, which looks again each time because the dialog may not exist
    // yet when the entry has just been triggered.
    QDialog* dialog = nullptr;
    EXPECT_TRUE(waitUntil([&] {
        dialog = w.findChild<QDialog*>("deviceInformationDialog");
        return dialog && dialog->isVisible();
    }));
    // An empty list lets the caller's own comparison fail, instead of a null dialog being used on
    // the next lines.
    if (!dialog)
        return {};
    EXPECT_EQ(dialog->windowTitle(), "Device information");
    return widget<QPlainTextEdit>(w, "te_deviceInformation")->toPlainText().split('\n');
}

} // namespace

// Compares the dialog with the simulator's own state, so its media lines and the size of the
// settings file are worked out here and not typed in. The write counter is read before and after,
// since looking at a device must not change it.
TEST_F(Upgrade, DeviceInformationListsTheMediaFilesAndSettingsWithoutWriting) {
    serveBootloader();
    MainWindow window;
    window.show();
    QAction* information = menuAction(window, "a_deviceInformation");
    ASSERT_TRUE(information);
    EXPECT_FALSE(information->isEnabled()) << "nothing to show before a connection";
    auto* deviceMenu = window.findChild<QMenu*>("menuDevice");
    ASSERT_TRUE(deviceMenu);
    EXPECT_EQ(deviceMenu->title().remove('&'), "Device");
    EXPECT_TRUE(deviceMenu->actions().contains(information));

    ASSERT_TRUE(connectBootloader(window));
    // Who the unit is follows what is connected, as its settings name it.
    const QRegularExpressionMatch shown = QRegularExpression("^(.*) — MAC ([0-9a-f]{2}(:[0-9a-f]{2}){5})$")
                                              .match(statusText(window, "l_connection"));
    // The first group is all the text before the MAC, the second the MAC itself, which is compared
    // further down with the one listed in the dialog.
    ASSERT_TRUE(shown.hasMatch()) << statusText(window, "l_connection").toStdString();
    EXPECT_EQ(shown.captured(1), QString::fromStdString(port) + " — system type 202/0, standard bootloader");
    EXPECT_EQ(statusText(window, "l_phase"), "Connected");
    // Being connected is not yet enough for the entry to be usable, so this is waited for and not
    // read at once.
    ASSERT_TRUE(waitUntil([&] { return information->isEnabled(); }));
    const uint64_t writesBefore = device->tally().writes;
    information->trigger();
    const QStringList lines = deviceDialogLines(window);
    ASSERT_GT(lines.size(), 2);
    EXPECT_EQ(lines.mid(0, 2), (QStringList{"system type: 202/0", "secure bootloader: no"}));
    // Builds the line each medium should have. The type is shown as eight hexadecimal digits
    // filled up with zeros: a type of 26 would read 0x0000001a.
    for (size_t i = 0; i < device->mediumCount(); ++i) {
        const devsim::SimMedium medium = device->medium(i);
        EXPECT_TRUE(lines.contains(QString("medium %1: type 0x%2, block size %3, blocks %4")
                                       .arg(i)
                                       .arg(medium.type, 8, 16, QChar('0'))
                                       .arg(medium.blockSize)
                                       .arg(medium.blockCount)))
            << i;
    }
    EXPECT_TRUE(lines.contains("file system 0: SFS"));
    EXPECT_TRUE(lines.contains("file system 1: CodeA"));
    EXPECT_TRUE(lines.contains("file system 2: Onefile"));
    // Read from the device so that the size expected in the listing follows the settings file,
    // whatever its length.
    const std::optional<std::vector<uint8_t>> settingsFile = device->readFile(kSfs, "invariants");
    ASSERT_TRUE(settingsFile);
    // Asks for exactly one match, so a file listed twice fails as well as a missing one. The
    // capacity may be any number.
    EXPECT_EQ(lines
                  .filter(QRegularExpression(
                      QString("^  invariants  type=2 size=%1 capacity=\\d+$").arg(settingsFile->size())))
                  .size(),
              1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression("^  config.ini  type=\\d+ size=\\d+")).size(), 1);
    ASSERT_TRUE(lines.contains("settings:"));
    EXPECT_EQ(lines.filter(QRegularExpression("^  ethernet/mac = [0-9a-f]{2}(:[0-9a-f]{2}){5}")).size(), 1);
    EXPECT_TRUE(lines.contains("  ethernet/mac = " + shown.captured(2)))
        << "the status bar names the unit shown";
    EXPECT_EQ(device->tally().writes, writesBefore);

    // Copy puts the same text on the clipboard.
    QGuiApplication::clipboard()->clear();
    widget<QPushButton>(window, "b_copy")->click();
    // The lines came from splitting the dialog's text at line ends, so joining them the same way
    // gives back the exact text to expect.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), lines.join('\n'));
    // The README's second picture: TOLVEK_DEVICE_DIALOG_SCREENSHOT=docs/device-information.png.
    if (const char* screenshot = std::getenv("TOLVEK_DEVICE_DIALOG_SCREENSHOT")) {
        QTest::qWait(50);
        EXPECT_TRUE(window.findChild<QDialog*>("deviceInformationDialog")->grab().save(screenshot));
    }
    EXPECT_TRUE(answerer.boxes.empty());
}

// A running device offers far less than a bootloader: the exact comparison of two lines shows that
// no media, files or settings are listed for it.
TEST_F(RemoteUpgrade, DeviceInformationOfARunningDeviceIsItsIdentity) {
    MainWindow window;
    window.show();
    widget<QLineEdit>(window, "e_rpuAddress")->setText(QString::fromStdString(host));
    ASSERT_TRUE(connect(window, "b_rpuConnect"));
    EXPECT_EQ(
        statusText(window, "l_connection"),
        QString("tlmx://%1:5513 — running device, system type 202/0").arg(QString::fromStdString(host)));
    QAction* information = menuAction(window, "a_deviceInformation");
    // The null check stands before the wait, which uses the pointer.
    ASSERT_TRUE(information && waitUntil([&] { return information->isEnabled(); }));
    information->trigger();
    EXPECT_EQ(deviceDialogLines(window),
              (QStringList{"system type: 202/0", "running device: remote-programming service"}));
}

// The plan itself finds the problem, so the operator sees the plan lines and the reason, but no
// upload starts.
TEST_F(Upgrade, PlanThatWouldFailEndsInTheErrorBoxBeforeAnyWrite) {
    serveBootloader();
    // Larger than the CodeA medium's room.
    const QString firmware = write(standardBundle(fpga, pattern(3000 * 1000, 3)), "too-large.fw");
    MainWindow window;
    window.show();
    ASSERT_TRUE(connectBootloader(window));
    const uint64_t writesBefore = device->tally().writes;
    ASSERT_TRUE(uploadToTheEnd(window, firmware));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].title, "Error");
    // Cuts the fixed opening off the box's text and keeps the rest, which the pane and the status
    // bar must then repeat word for word. The check that the box really starts that way follows.
    const QString reason = answerer.boxes[0].text.mid(QString("Uploading failed: ").size());
    EXPECT_TRUE(answerer.boxes[0].text.startsWith("Uploading failed: "))
        << answerer.boxes[0].text.toStdString();
    EXPECT_TRUE(reason.contains("does not fit in the CodeA on medium 1")) << reason.toStdString();
    // The pane ends with a line break, which would give an empty last part; dropping empty parts
    // makes last() the last line with text.
    const QStringList paneLines = pane(window).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(paneLines.size(), 4);
    EXPECT_EQ(paneLines.last(), "The upgrade would fail: " + reason);
    EXPECT_TRUE(paneLines.contains("device: system type 202/0, standard bootloader"));
    EXPECT_EQ(
        paneLines.filter(QRegularExpression("^image app.bin \\(mcu, 3000000 bytes\\): medium 1 \\(CodeA\\)"))
            .size(),
        1)
        << pane(window).toStdString();
    EXPECT_FALSE(pane(window).contains("Uploading files"));
    EXPECT_EQ(device->tally().writes, writesBefore);
    // Stronger than the comparison before it: connecting did not write to the device either.
    EXPECT_EQ(device->tally().writes, 0u);
    EXPECT_EQ(statusText(window, "l_phase"), "Failed: " + reason);
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, true));
}

// The first window only turns the setting on. The second finds it remembered and uses it twice
// over one connection, first with Cancel and then with Ok.
TEST_F(Upgrade, AskBeforeWritingPutsThePlanToTheOperator) {
    serveBootloader();
    const QString firmware = write(standardBundle(fpga, mcu), "firmware.fw");
    {
        MainWindow first;
        QAction* ask = menuAction(first, "a_askBeforeWriting");
        ASSERT_TRUE(ask && ask->isCheckable());
        EXPECT_FALSE(ask->isChecked()) << "off at first";
        ask->trigger();
    }
    MainWindow window;
    window.show();
    ASSERT_TRUE(menuAction(window, "a_askBeforeWriting")->isChecked()) << "remembered";
    // Cancel: nothing written, nothing in the pane.
    answerer.choice = QMessageBox::Cancel;
    // With the setting on, the first box is the plan and not the end of the upgrade, so this
    // returns as soon as the question was put.
    ASSERT_TRUE(uploadToTheEnd(window, firmware));
    // The box alone does not show that the cancelling is finished; the phase text does, and the
    // checks on the device and the widgets rely on it.
    ASSERT_TRUE(waitUntil([&] { return statusText(window, "l_phase") == "Cancelled; nothing was written"; }));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].title, "Upgrade plan");
    EXPECT_TRUE(
        answerer.boxes[0].text.startsWith("device: system type 202/0, standard bootloader\nimage top.rbf"))
        << answerer.boxes[0].text.toStdString();
    EXPECT_TRUE(answerer.boxes[0].text.endsWith("\n\nWrite this to the device?"));
    EXPECT_EQ(device->tally().writes, 0u);
    EXPECT_EQ(pane(window), QString(kStarted) + "Connection established\n");
    EXPECT_EQ(firmwareWidgets(window), std::vector<bool>(3, true));

    // Write: the upgrade goes ahead; the plan was in the box, not in the pane.
    answerer.choice = QMessageBox::Ok;
    button(window, "b_upload")->click();
    // The list still holds the first plan box, so waiting for it to be non-empty would succeed at
    // once. "Done" has not been in it before.
    ASSERT_TRUE(waitUntil([&] { return answerer.sawBox("Done"); }));
    // The plan that was cancelled, the plan that was accepted, and "Done".
    EXPECT_EQ(answerer.boxes.size(), 3u);
    EXPECT_EQ(answerer.boxes[1].title, "Upgrade plan");
    EXPECT_EQ(pane(window),
              QString(kStarted) + "Connection established\n" + kUploaded + "Successfully done\n");
    EXPECT_EQ(device->readFile(kCodeA, "app.bin"), mcu);
}

TEST_F(Upgrade, ProgressTextShowsTheRateAndTimeLeftAndTheStatusBarThePhase) {
    // Slow enough for a rate to show: each answer takes 3 ms.
    serveBootloader(devsim::FaultPlan::parse({"delay:1+=3"}));
    // 100 * 1024 bytes and the 3000 of the other image make 105400 bytes, which is 102.9 KiB: the
    // total the texts below must show.
    const std::vector<uint8_t> large = pattern(100 * 1024, 3);
    const QString firmware = write(standardBundle(fpga, large), "firmware.fw");
    MainWindow window;
    window.show();
    auto* bar = widget<QProgressBar>(window, "progressBar");
    QStringList texts, phases;
    // Once false it stays false, so a single sample in which the description differed from the
    // bar's text format fails the test. An empty description is allowed.
    bool descriptionFollows = true;
    QTimer watch;
    watch.setInterval(1);
    // Samples every millisecond instead of following valueChanged, so a new rate or time left is
    // seen even while the percentage stands still. Only changes are kept, which keeps the lists
    // short.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (texts.isEmpty() || texts.last() != bar->text())
            texts << bar->text();
        descriptionFollows = descriptionFollows && (bar->accessibleDescription().isEmpty() ||
                                                    bar->accessibleDescription() == bar->format());
        const QString phase = statusText(window, "l_phase");
        if (phases.isEmpty() || phases.last() != phase)
            phases << phase;
    });
    watch.start();
    ASSERT_TRUE(uploadToTheEnd(window, firmware));
    watch.stop();
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Uploading completed"}}));

    // Matches a text such as "42 % — 43.2 of 102.9 KiB, 15.3 KiB/s, 0:03 left". One match is
    // enough, since texts without a rate are allowed as well.
    const QRegularExpression withRate(
        "^\\d{1,3} % — \\d+\\.\\d of 102\\.9 KiB, \\d+(\\.\\d)? (B|KiB|MiB)/s, \\d+:\\d\\d left$");
    EXPECT_GT(texts.filter(withRate).size(), 0) << texts.join(" | ").toStdString();
    EXPECT_TRUE(bar->text().startsWith("100 % — 102.9 of 102.9 KiB")) << bar->text().toStdString();
    EXPECT_EQ(bar->accessibleDescription(), bar->text());
    EXPECT_TRUE(descriptionFollows);
    // Only the presence of these phases is checked, not their order; the last one is checked
    // separately.
    for (const char* phase : {"Planning the upgrade", "Writing image 1 of 2", "Writing image 2 of 2",
                              "Rewriting the settings", "Done"})
        EXPECT_TRUE(phases.contains(phase)) << phase << ": " << phases.join(" | ").toStdString();
    EXPECT_EQ(phases.last(), "Done");
}

// An older version than the station history records for the unit's medium is asked about before
// anything is written: No writes nothing, Yes writes it; the plan and the status bar say the versions.
TEST_F(Upgrade, OlderVersionThanTheHistoryRecordsIsAskedAboutBeforeWriting) {
    const QString historyPath = path("history.sqlite");
    {
        // The inner scope closes the store before a window is given the same file.
        history::HistoryStore store(historyPath);
        history::Record done;
        done.time = QDateTime::currentDateTimeUtc();
        done.station = "line 1";
        done.address = "uart://COM1";
        done.before.mac = "00:66:00:ca:00:01";
        done.operation = "upgrade";
        done.outcome = "done";
        done.changed = true;
        // Records version 3.0 of app.bin on medium 1, the image and medium that the new bundle
        // fills with 2.0. That pair is what the question is about.
        done.images.append({"app.bin", "mcu", 1, "3.0", QString()});
        store.append(done);
    }
    station::StationConfig station;
    station.history = historyPath;
    // Built by hand because a version is needed on app.bin alone. top.rbf has none, so it shows as
    // "unknown -> unknown" and is not part of the question.
    devsim::BundleWriter older;
    devsim::BundleImage f = devsim::bundleImage("top.rbf", "fpga", 0, fpga);
    f.format = "rbf";
    older.addImage(202, 0, f);
    devsim::BundleImage m = devsim::bundleImage("app.bin", "mcu", 1, mcu);
    m.versionId = "2.0";
    older.addImage(202, 0, m);
    const QString firmware = write(older, "older.fw");
    const Box question{"Older firmware", "app.bin on medium 1 would go from 3.0 back to 2.0, older than the "
                                         "station history records.\n\nWrite it anyway?"};
    // Hides the function of the same name above. This one joins the texts of all the status bar's
    // labels, so the check does not depend on which of them shows the versions.
    const auto statusText = [](MainWindow& w) {
        QStringList texts;
        for (const QLabel* label : w.statusBar()->findChildren<QLabel*>())
            texts << label->text();
        return texts.join('|');
    };

    // The order matters, as both passes use the same device. No comes first and leaves it
    // untouched for Yes; the other way round app.bin would already be there, and the check that
    // nothing was written would fail.
    for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(answer == QMessageBox::Yes ? "Yes" : "No");
        serveBootloader();
        answerer.boxes.clear();
        answerer.questionAnswer = answer;
        MainWindow window;
        window.setStation(station);
        window.show();
        ASSERT_TRUE(startUpload(window, firmware));
        if (answer == QMessageBox::No) {
            ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
            // The box shows only that the question was asked. The busy cursor going away shows
            // that the answer was dealt with, so a write that wrongly followed would be found
            // below.
            ASSERT_TRUE(waitUntil([&] { return QApplication::overrideCursor() == nullptr; }));
            EXPECT_EQ(answerer.boxes, std::vector<Box>{question});
            EXPECT_FALSE(device->readFile(kCodeA, "app.bin").has_value()) << "nothing was written";
        } else {
            ASSERT_TRUE(waitUntil([&] { return answerer.countBoxes("Done") == 1; }));
            // Exactly two boxes in this order: the question came before the upgrade finished, and
            // it was asked once.
            EXPECT_EQ(answerer.boxes, (std::vector<Box>{question, {"Done", "Uploading completed"}}));
            EXPECT_EQ(device->readFile(kCodeA, "app.bin"), mcu);
            EXPECT_TRUE(pane(window).contains("version of app.bin on medium 1: 3.0 -> 2.0\n"))
                << pane(window).toStdString();
        }
        // Checked after both answers: the status bar names the versions even when the operator
        // declines.
        EXPECT_TRUE(
            statusText(window).contains("top.rbf on medium 0: unknown -> unknown, app.bin on medium 1: "
                                        "3.0 -> 2.0"))
            << statusText(window).toStdString();
    }
}
