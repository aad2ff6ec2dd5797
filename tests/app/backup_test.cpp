// Backups from the window: Settings > "Back up before writing" (remembered) backs the unit up into
// the user's data folder before an upgrade writes, and the Device menu backs a unit up into a file
// the operator names and restores a backup, asking before it restores one of another unit.
#include "tests/app/windowtest.h"

#include "devsim/bootloadersim.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"
#include "station/unitlock.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <map>

using namespace windowtest;

namespace {

using Files = std::map<size_t, std::vector<std::pair<std::string, std::vector<uint8_t>>>>;

// Every medium's files, name and contents, in list order.
Files filesOf(const devsim::BootloaderSim& sim) {
    Files files;
    for (size_t m = 0; m < sim.mediumCount(); ++m) {
        const devsim::SimListing listing = sim.listing(m);
        for (const devsim::SimFile& f : listing.files)
            files[m].emplace_back(
                f.name, devsim::readSimFile(sim.medium(m), listing, f).value_or(std::vector<uint8_t>()));
    }
    return files;
}

struct Backups : WindowTest {
    std::shared_ptr<devsim::BootloaderSim> device = devsim::BootloaderSim::preset(202);
    std::unique_ptr<devsim::SimServer> server;
    std::string port;

    void serve(const std::shared_ptr<devsim::BootloaderSim>& sim, int com) {
        server.reset();
        server = std::make_unique<devsim::SimServer>(sim, devsim::FaultPlan());
        port = server->servePty(com, comDir());
    }
    bool connectBootloader(MainWindow& w) {
        auto* list = widget<QComboBox>(w, "cb_deviceList");
        list->setCurrentIndex(list->findText(QString::fromStdString(port)));
        widget<QPushButton>(w, "b_connect")->click();
        return waitUntil(
                   [&] { return pane(w).contains("Connection established") || !answerer.boxes.empty(); }) &&
               answerer.boxes.empty();
    }
    // Triggers a Device menu action and waits for the box that ends what it started.
    bool runDeviceAction(MainWindow& w, const char* name, const QString& file) {
        QAction* action = w.findChild<QAction*>(name);
        if (!action)
            return false;
        answerer.fileChoices = {file};
        action->trigger();
        return waitUntil([&] { return !answerer.boxes.empty(); });
    }
    static QAction* setting(MainWindow& w) {
        QMenu* menu = w.menuBar()->findChild<QMenu*>("m_settings");
        return menu ? menu->findChild<QAction*>("a_backUpBeforeWriting") : nullptr;
    }
};

} // namespace

TEST_F(Backups, DeviceMenuHoldsBackupAndRestoreBelowTheInformation) {
    MainWindow window;
    QMenu* device = window.findChild<QMenu*>("menuDevice");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->title().remove('&'), "Device");
    QStringList texts;
    for (QAction* a : device->actions())
        if (!a->isSeparator())
            texts << a->text();
    EXPECT_EQ(texts, (QStringList{"Device information...", "Back up device...", "Restore backup..."}));
    for (const char* name : {"a_backUpDevice", "a_restoreBackup"})
        EXPECT_FALSE(window.findChild<QAction*>(name)->isEnabled())
            << name << ": nothing to back up or restore before a connection";
}

TEST_F(Backups, BackUpBeforeWritingIsRememberedAndLeavesABackupThatRestores) {
    const Files before = filesOf(*device);
    {
        MainWindow first;
        QAction* backUp = setting(first);
        ASSERT_TRUE(backUp);
        EXPECT_TRUE(backUp->isCheckable());
        EXPECT_FALSE(backUp->isChecked());
        backUp->trigger();
    }
    serve(device, 151);
    const QString firmware = write(standardBundle(pattern(3000, 1), pattern(5000, 2)), "firmware.fw");
    {
        MainWindow window;
        window.show();
        ASSERT_TRUE(setting(window)->isChecked());
        ASSERT_TRUE(connectBootloader(window));
        answerer.fileChoices = {firmware};
        widget<QPushButton>(window, "b_browse")->click();
        widget<QPushButton>(window, "b_upload")->click();
        ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
        EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Uploading completed"}}));
        const QStringList made = QDir(MainWindow::backupFolder()).entryList({"*.fw"}, QDir::Files);
        ASSERT_EQ(made.size(), 1);
        EXPECT_TRUE(MainWindow::backupFolder().startsWith(home.path()))
            << MainWindow::backupFolder().toStdString();
        // Named in the pane, before the first image.
        const QString text = pane(window);
        const int named = text.indexOf("written to " + QDir(MainWindow::backupFolder()).filePath(made[0]));
        EXPECT_GE(named, 0) << text.toStdString();
        EXPECT_LT(named, text.indexOf("Uploading files: 2"));
        ASSERT_FALSE(filesOf(*device) == before);
        answerer.boxes.clear();
        ASSERT_TRUE(
            runDeviceAction(window, "a_restoreBackup", QDir(MainWindow::backupFolder()).filePath(made[0])));
        EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Restore completed"}}));
    }
    EXPECT_TRUE(filesOf(*device) == before);
}

TEST_F(Backups, BackUpDeviceAndRestoreOntoAnotherUnitAsksFirst) {
    const Files original = filesOf(*device);
    serve(device, 152);
    {
        MainWindow window;
        window.show();
        ASSERT_TRUE(connectBootloader(window));
        ASSERT_TRUE(runDeviceAction(window, "a_backUpDevice", path("unit.fw")));
        EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Backup completed"}}));
        EXPECT_TRUE(QFile::exists(path("unit.fw")));
    }
    devsim::PresetOptions options;
    options.macAddress = {0x00, 0x66, 0x00, 0xAB, 0xCD, 0xEF};
    auto other = devsim::BootloaderSim::preset(202, options);
    const Files untouched = filesOf(*other);
    serve(other, 153);
    answerer.boxes.clear();
    MainWindow window;
    window.show();
    ASSERT_TRUE(connectBootloader(window));
    EXPECT_TRUE(window.findChild<QAction*>("a_restoreBackup")->isEnabled());
    answerer.boxes.clear();
    answerer.questionAnswer = QMessageBox::No;
    answerer.fileChoices = {path("unit.fw")};
    window.findChild<QAction*>("a_restoreBackup")->trigger();
    ASSERT_TRUE(waitUntil([&] { return pane(window).contains("Restore cancelled; nothing was written"); }));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].title, "Another unit");
    EXPECT_TRUE(answerer.boxes[0].text.contains("MAC 00:66:00:ab:cd:ef, the backup's 00:66:00:ca:00:01"))
        << answerer.boxes[0].text.toStdString();
    EXPECT_EQ(other->tally().writes, 0u);
    EXPECT_TRUE(filesOf(*other) == untouched);

    answerer.boxes.clear();
    answerer.questionAnswer = QMessageBox::Yes;
    ASSERT_TRUE(runDeviceAction(window, "a_restoreBackup", path("unit.fw")));
    ASSERT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }));
    EXPECT_EQ(answerer.boxes[1], (Box{"Done", "Restore completed"}));
    EXPECT_TRUE(filesOf(*other) == original);

    // Chosen for an upload, a backup says what it is.
    answerer.fileChoices = {path("unit.fw")};
    widget<QPushButton>(window, "b_browse")->click();
    EXPECT_TRUE(waitUntil([&] {
        return pane(window).contains(
            "unit.fw is a backup of unit MAC 00:66:00:ca:00:01, system type 202/0, taken ");
    })) << pane(window).toStdString();
}

// A unit another process writes to is not written from the window: the upload is refused with that
// process's id, before a word to the device; once the unit is free, the upload goes ahead.
TEST_F(Backups, AUnitAnotherProcessWritesIsNotWrittenFromTheWindow) {
    serve(device, 152);
    const QString firmware = write(standardBundle(pattern(3000, 1), pattern(5000, 2)), "firmware.fw");
    MainWindow window;
    window.show();
    ASSERT_TRUE(connectBootloader(window));
    const QString refusal = QString("%1 is being upgraded by another tolvek-upgrade process (pid %2)")
                                .arg(QString::fromStdString(port))
                                .arg(QCoreApplication::applicationPid());
    {
        // Taken apart from the window's own: to the window it is another writer's.
        station::UnitLock::Attempt other = station::UnitLock::tryLock(port);
        ASSERT_TRUE(other.lock) << other.text;
        const uint64_t writes = device->tally().writes;
        answerer.fileChoices = {firmware};
        widget<QPushButton>(window, "b_browse")->click();
        widget<QPushButton>(window, "b_upload")->click();
        ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
        ASSERT_EQ(answerer.boxes.size(), 1u);
        EXPECT_TRUE(answerer.boxes[0].text.contains(refusal)) << answerer.boxes[0].text.toStdString();
        EXPECT_EQ(device->tally().writes, writes);
        answerer.boxes.clear();
    }
    widget<QPushButton>(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Uploading completed"}}));
}
