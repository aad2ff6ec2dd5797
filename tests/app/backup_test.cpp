// Backups from the window: Settings > "Back up before writing" (remembered) backs the unit up into
// the user's data folder before an upgrade writes, and the Device menu backs a unit up into a file
// the operator names and restores a backup, asking before it restores one of another unit.
#include "tests/app/windowtest.h"

#include "devsim/bootloadersim.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"
#include "station/unitlock.h"

#include "bundle/firmwarebundle.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include <map>

using namespace windowtest;

namespace {

using Files = std::map<size_t, std::vector<std::pair<std::string, std::vector<uint8_t>>>>;

// Every medium's files, name and contents, in list order.
Files filesOf(const devsim::BootloaderSim& sim) {
    // Keyed by medium number. A medium without files gets no entry, and a file that can't be read
    // counts as empty, so comparing two results compares names, contents and order.
    Files files;
    for (size_t m = 0; m < sim.mediumCount(); ++m) {
        const devsim::SimListing listing = sim.listing(m);
        for (const devsim::SimFile& f : listing.files)
            files[m].emplace_back(
                f.name, devsim::readSimFile(sim.medium(m), listing, f).value_or(std::vector<uint8_t>()));
    }
    return files;
}

QString statusText(MainWindow& w, const char* name) {
    auto* label = w.findChild<QLabel*>(name);
    return label ? label->text() : QString();
}

struct Backups : WindowTest {
    std::shared_ptr<devsim::BootloaderSim> device = devsim::BootloaderSim::preset(202);
    std::unique_ptr<devsim::SimServer> server;
    std::string port;

    void serve(const std::shared_ptr<devsim::BootloaderSim>& sim, int com,
               const devsim::FaultPlan& faults = devsim::FaultPlan()) {
        server.reset();
        server = std::make_unique<devsim::SimServer>(sim, faults);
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
    EXPECT_EQ(texts, (QStringList{"Device information...", "History...", "Back up device...",
                                  "Restore backup...", "Restore settings..."}));
    for (const char* name : {"a_backUpDevice", "a_restoreBackup", "a_restoreSettings"})
        EXPECT_FALSE(window.findChild<QAction*>(name)->isEnabled())
            << name << ": nothing to back up or restore before a connection";
    EXPECT_TRUE(window.findChild<QAction*>("a_history")->isEnabled()) << "the history needs no connection";
}

TEST_F(Backups, BackUpBeforeWritingIsRememberedAndLeavesABackupThatRestores) {
    // Taken before anything is connected, this is the state the restore at the end has to bring
    // back.
    const Files before = filesOf(*device);
    {
        // This window exists just to switch the setting on. It is destroyed before the next one is
        // made, so the check mark seen there must have been stored outside the window.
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
        // Browse takes this answer for its file dialog, and the upload then works on the file
        // chosen there.
        answerer.fileChoices = {firmware};
        widget<QPushButton>(window, "b_browse")->click();
        widget<QPushButton>(window, "b_upload")->click();
        ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
        EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Uploading completed"}}));
        const QStringList made = QDir(MainWindow::backupFolder()).entryList({"*.fw"}, QDir::Files);
        // Exactly one backup for one upload. The check stops the test on failure because made[0]
        // is used below.
        ASSERT_EQ(made.size(), 1);
        EXPECT_TRUE(MainWindow::backupFolder().startsWith(home.path()))
            << MainWindow::backupFolder().toStdString();
        // Named in the pane, before the first image.
        const QString text = pane(window);
        // indexOf gives -1 for text that isn't there. The first check therefore proves the backup
        // is named, and the second fails both when the upload line comes earlier and when it is
        // missing.
        const int named = text.indexOf("written to " + QDir(MainWindow::backupFolder()).filePath(made[0]));
        EXPECT_GE(named, 0) << text.toStdString();
        EXPECT_LT(named, text.indexOf("Uploading files: 2"));
        // The upload must really have changed the unit; otherwise the comparison after the restore
        // would hold even if the restore wrote nothing.
        ASSERT_FALSE(filesOf(*device) == before);
        // The upload's "Done" box would otherwise end the wait for the restore before it had run.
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
    // Same preset, different MAC address. That makes it another unit to the restore, which
    // compares this address with the 00:66:00:ca:00:01 stored in the backup.
    options.macAddress = {0x00, 0x66, 0x00, 0xAB, 0xCD, 0xEF};
    auto other = devsim::BootloaderSim::preset(202, options);
    const Files untouched = filesOf(*other);
    serve(other, 153);
    // The "Backup completed" box from the first window is still recorded and would make
    // connectBootloader() report a failure.
    answerer.boxes.clear();
    MainWindow window;
    window.show();
    ASSERT_TRUE(connectBootloader(window));
    EXPECT_TRUE(window.findChild<QAction*>("a_restoreBackup")->isEnabled());
    answerer.boxes.clear();
    answerer.questionAnswer = QMessageBox::No;
    answerer.fileChoices = {path("unit.fw")};
    // Triggered directly, since runDeviceAction() would return at the question box. The line in
    // the pane tells that the refusal has been carried through, so the checks below look at a
    // finished operation.
    window.findChild<QAction*>("a_restoreBackup")->trigger();
    ASSERT_TRUE(waitUntil([&] { return pane(window).contains("Restore cancelled; nothing was written"); }));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].title, "Another unit");
    EXPECT_TRUE(answerer.boxes[0].text.contains("MAC 00:66:00:ab:cd:ef, the backup's 00:66:00:ca:00:01"))
        << answerer.boxes[0].text.toStdString();
    // Two views of the same promise: no write was counted, and the contents are what they were.
    // The count would also catch a write of identical data.
    EXPECT_EQ(other->tally().writes, 0u);
    EXPECT_TRUE(filesOf(*other) == untouched);

    answerer.boxes.clear();
    answerer.questionAnswer = QMessageBox::Yes;
    ASSERT_TRUE(runDeviceAction(window, "a_restoreBackup", path("unit.fw")));
    // Two boxes are due, the question and then the result. runDeviceAction() returns at the first,
    // so the second is waited for here.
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

// Backing up before writing is a step of the upload like any other: the status bar names the file
// being read, and the bar moves with the bytes read, before the upgrade's own phases.
TEST_F(Backups, BackUpBeforeWritingShowsItsPhaseAndAMovingBar) {
    serve(device, 154);
    const QString firmware = write(standardBundle(pattern(3000, 1), pattern(5000, 2)), "firmware.fw");
    MainWindow window;
    window.show();
    setting(window)->setChecked(true);
    ASSERT_TRUE(connectBootloader(window));
    answerer.fileChoices = {firmware};
    widget<QPushButton>(window, "b_browse")->click();
    auto* bar = widget<QProgressBar>(window, "progressBar");
    // Each value the bar takes, with the phase and the text shown with it (events arrive in order).
    QStringList phases, readingTexts;
    QList<int> readingValues;
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) {
        const QString phase = statusText(window, "l_phase");
        if (phases.isEmpty() || phases.last() != phase)
            phases << phase;
        if (phase.startsWith("Reading file")) {
            readingValues << value;
            readingTexts << bar->text();
        }
    });
    widget<QPushButton>(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Uploading completed"}}));
    const int reading = phases.indexOf(QRegularExpression("^Reading file \\d+ of \\d+$"));
    const int writing = phases.indexOf("Writing image 1 of 2");
    EXPECT_GE(reading, 0) << phases.join(" | ").toStdString();
    EXPECT_GT(writing, reading) << phases.join(" | ").toStdString();
    // More than one value between 0 and 100 while reading, each with its bytes as the text.
    int between = 0;
    for (int v : readingValues)
        between += v > 0 && v < 100 ? 1 : 0;
    EXPECT_GE(between, 2) << readingTexts.join(" | ").toStdString();
    for (const QString& text : readingTexts)
        EXPECT_TRUE(text.contains(" % — ")) << text.toStdString();
}

// A backup whose record does not match its members is no firmware file: the window refuses it as
// the command line does, chosen with "..." or typed into the field, and writes nothing.
TEST_F(Backups, AnUploadRefusesADamagedBackupChosenOrTyped) {
    serve(device, 155);
    MainWindow window;
    window.show();
    ASSERT_TRUE(connectBootloader(window));
    ASSERT_TRUE(runDeviceAction(window, "a_backUpDevice", path("unit.fw")));
    ASSERT_EQ(answerer.boxes, (std::vector<Box>{{"Done", "Backup completed"}}));
    // The same members under a manifest whose first CRC-32 is forged.
    FirmwareBundle reader;
    ASSERT_TRUE(reader.open(path("unit.fw")));
    QString manifest = QString::fromUtf8(reader.readFile("manifest.xml"));
    const QRegularExpressionMatch crc = QRegularExpression("crc32=\"[0-9a-f]{8}\"").match(manifest);
    ASSERT_TRUE(crc.hasMatch());
    manifest.replace(crc.capturedStart(), crc.capturedLength(),
                     crc.captured(0) == "crc32=\"01234567\"" ? "crc32=\"76543210\"" : "crc32=\"01234567\"");
    devsim::BundleWriter forged;
    forged.setManifest(manifest.toStdString());
    static const QRegularExpression named(" (?:member|name)=\"([^\"]+)\"");
    QStringList members;
    for (auto it = named.globalMatch(manifest); it.hasNext();) {
        const QString name = it.next().captured(1);
        if (members.contains(name))
            continue;
        members << name;
        const QByteArray bytes = reader.readFile(name);
        forged.addMember(name.toStdString(), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    ASSERT_TRUE(forged.write(path("damaged.fw").toStdString()));
    const uint64_t writes = device->tally().writes;

    answerer.boxes.clear();
    answerer.fileChoices = {path("damaged.fw")};
    widget<QPushButton>(window, "b_browse")->click();
    ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].title, "Error");
    EXPECT_TRUE(answerer.boxes[0].text.contains("is damaged")) << answerer.boxes[0].text.toStdString();
    widget<QPushButton>(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }));
    EXPECT_TRUE(answerer.boxes[1].text.contains("is damaged")) << answerer.boxes[1].text.toStdString();

    // Typed over a good file that was chosen: the typed one is what the upload opens.
    answerer.fileChoices = {write(standardBundle(pattern(3000, 1), pattern(5000, 2)), "firmware.fw")};
    widget<QPushButton>(window, "b_browse")->click();
    answerer.boxes.clear();
    widget<QLineEdit>(window, "e_filename")->setText(path("damaged.fw"));
    widget<QPushButton>(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
    EXPECT_TRUE(answerer.boxes[0].text.contains("is damaged")) << answerer.boxes[0].text.toStdString();
    EXPECT_EQ(device->tally().writes, writes);
    EXPECT_FALSE(pane(window).contains("Uploading completed"));
}

// A unit another process writes to is not written from the window: the upload is refused with that
// process's id, before a word to the device; once the unit is free, the upload goes ahead.
TEST_F(Backups, AUnitAnotherProcessWritesIsNotWrittenFromTheWindow) {
    serve(device, 156);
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

// A unit that cannot be backed up is refused before writing with its own reason, and the way out.
TEST_F(Backups, BackUpBeforeWritingRefusesASecureBootloaderBeforeAnyWrite) {
    auto secure = devsim::BootloaderSim::preset(devsim::kSecureModel);
    serve(secure, 156);
    const QString firmware = write(standardBundle(pattern(3000, 1), pattern(5000, 2)), "firmware.fw");
    MainWindow window;
    window.show();
    setting(window)->setChecked(true);
    ASSERT_TRUE(connectBootloader(window));
    answerer.fileChoices = {firmware};
    widget<QPushButton>(window, "b_browse")->click();
    widget<QPushButton>(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
    EXPECT_EQ(
        answerer.boxes,
        (std::vector<Box>{{"Error", "A secure bootloader cannot read its files back: it cannot be backed up. "
                                    "Nothing was written; turn Back up before writing off in the Settings "
                                    "menu to upgrade it without a backup."}}));
    EXPECT_EQ(secure->tally().writes, 0u);
}

// With a backup before writing, the plan put to the operator is the list's: the backup's files, then
// the upgrade's images, each under its operation's name; cancelled, nothing is read into a backup or
// written.
TEST_F(Backups, AskBeforeWritingShowsTheBackupsPlanAboveTheUpgrades) {
    serve(device, 158);
    const QString firmware = write(standardBundle(pattern(3000, 1), pattern(5000, 2)), "firmware.fw");
    MainWindow window;
    window.show();
    setting(window)->setChecked(true);
    QMenu* menu = window.menuBar()->findChild<QMenu*>("m_settings");
    QAction* ask = menu ? menu->findChild<QAction*>("a_askBeforeWriting") : nullptr;
    ASSERT_TRUE(ask);
    ask->setChecked(true);
    ASSERT_TRUE(connectBootloader(window));
    answerer.fileChoices = {firmware};
    widget<QPushButton>(window, "b_browse")->click();
    answerer.choice = QMessageBox::Cancel;
    widget<QPushButton>(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return statusText(window, "l_phase") == "Cancelled; nothing was written"; }));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].title, "Upgrade plan");
    const QString text = answerer.boxes[0].text;
    const int backup =
        text.indexOf("Back the unit up into a file of its own in " + MainWindow::backupFolder() + ":\n");
    const int read = text.indexOf("medium 0 (SFS): read invariants");
    const int upgrade =
        text.indexOf("Upgrade with firmware.fw:\ndevice: system type 202/0, standard bootloader\n");
    EXPECT_EQ(backup, 0) << text.toStdString();
    EXPECT_GT(read, backup) << text.toStdString();
    EXPECT_GT(upgrade, read) << text.toStdString();
    EXPECT_TRUE(text.endsWith("\n\nWrite this to the device?"));
    EXPECT_EQ(device->tally().writes, 0u);
    EXPECT_TRUE(QDir(MainWindow::backupFolder()).entryList({"*.fw", "*.part"}, QDir::Files).isEmpty());
}

// A backup before writing that fails ends the upload in the backup's own words, before any write.
TEST_F(Backups, AFailedBackupBeforeWritingSaysSoAndWritesNothing) {
    serve(device, 157);
    const QString firmware = write(standardBundle(pattern(3000, 1), pattern(5000, 2)), "firmware.fw");
    MainWindow window;
    window.show();
    setting(window)->setChecked(true);
    ASSERT_TRUE(connectBootloader(window));
    // Counted from here: the connection's own reads (who the unit is) come before; the 17th after
    // them is one the backup makes on medium 1.
    server->setFaults(devsim::FaultPlan::parse({"refuse@buffer-read:17"}));
    answerer.fileChoices = {firmware};
    widget<QPushButton>(window, "b_browse")->click();
    widget<QPushButton>(window, "b_upload")->click();
    ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    const Box& box = answerer.boxes[0];
    EXPECT_EQ(box.title, "Error");
    // Whether the block was a table the backup lists by or a file it reads, the backup says it.
    EXPECT_TRUE(box.text.startsWith("Backup failed: Unable to ")) << box.text.toStdString();
    EXPECT_TRUE(box.text.contains("medium 1")) << box.text.toStdString();
    EXPECT_TRUE(box.text.endsWith("; the upgrade did not start, nothing was written"))
        << box.text.toStdString();
    EXPECT_FALSE(box.text.contains("Unable to upload image")) << box.text.toStdString();
    EXPECT_EQ(device->tally().writes, 0u);
    EXPECT_TRUE(QDir(MainWindow::backupFolder()).entryList({"*.fw", "*.part"}, QDir::Files).isEmpty());
}

// Device > "Restore settings..." writes a station copy of a unit's settings file back: a copy of
// another unit asks first, as a backup of one does, and nothing is written unless the answer is yes.
TEST_F(Backups, RestoreSettingsWritesAStationCopyBackAskingFirstForAnotherUnits) {
    const std::vector<uint8_t> original = device->readFile(0, "invariants").value_or(std::vector<uint8_t>());
    ASSERT_FALSE(original.empty());
    const QString copy = path("invariants-202-mac006600ca0001-20270101-000000-000.bin");
    {
        QFile f(copy);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(original.data()), static_cast<qint64>(original.size()));
    }
    devsim::PresetOptions options;
    options.macAddress = {0x00, 0x66, 0x00, 0xAB, 0xCD, 0xEF};
    auto other = devsim::BootloaderSim::preset(202, options);
    serve(other, 159);
    MainWindow window;
    window.show();
    ASSERT_TRUE(connectBootloader(window));
    EXPECT_TRUE(window.findChild<QAction*>("a_restoreSettings")->isEnabled());

    answerer.questionAnswer = QMessageBox::No;
    answerer.fileChoices = {copy};
    window.findChild<QAction*>("a_restoreSettings")->trigger();
    ASSERT_TRUE(waitUntil([&] { return pane(window).contains("Restore cancelled; nothing was written"); }));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].title, "Another unit");
    EXPECT_TRUE(answerer.boxes[0].text.contains("MAC 00:66:00:ab:cd:ef, the copy's 00:66:00:ca:00:01"))
        << answerer.boxes[0].text.toStdString();
    EXPECT_EQ(other->tally().writes, 0u);

    answerer.boxes.clear();
    answerer.questionAnswer = QMessageBox::Yes;
    ASSERT_TRUE(runDeviceAction(window, "a_restoreSettings", copy));
    ASSERT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }));
    EXPECT_EQ(answerer.boxes[1], (Box{"Done", "Settings restored"}));
    EXPECT_EQ(other->readFile(0, "invariants"), original);
    EXPECT_TRUE(pane(window).contains("Settings verified")) << pane(window).toStdString();
}
