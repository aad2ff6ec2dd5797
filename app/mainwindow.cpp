#include "app/mainwindow.h"
#include "app/historydialog.h"

#include "ui_mainwindow.h"

#include "bundle/backupfile.h"
#include "history/historystore.h"
#include "log/log.h"
#include "log/product.h"
#include "tasks/connectedunit.h"
#include "tasks/deviceinventory.h"
#include "tasks/restoresettingstask.h"
#include "tasks/restoretask.h"
#include "tasks/settingscopy.h"
#include "tasks/unitversions.h"
#include "tasks/uploadfile.h"
#include "tolvekio/deviceaddress.h"
#include "tolvekio/standardlinemanager.h"
#include "tolvekio/usb/usbdebuglog.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <optional>

namespace {

using Result = DeviceSession::Result;
using Failure = DeviceSession::Failure;

// Where the file dialog starts: the folder of the last chosen firmware file.
const char* const kLastFirmwareFolderKey = "lastFirmwareFolder";
// Includes the dot, because it is both compared with the end of a path and appended to one. The
// comparisons ignore case.
const char* const kFirmwareSuffix = ".fw";
// Whether a standard upgrade reads every written file back before it says "Successfully done".
const char* const kVerifyAfterWritingKey = "verifyAfterWriting";
// Whether a standard upgrade first backs the unit up into backupFolder().
const char* const kBackUpBeforeWritingKey = "backUpBeforeWriting";
// Whether a bootloader upgrade's plan is put to the operator as a question before anything is written.
const char* const kAskBeforeWritingKey = "askBeforeWriting";
// The object name under which showDeviceInformation() finds a dialog that is still open, so that
// it refills it instead of opening a second one.
const char* const kDeviceDialogName = "deviceInformationDialog";

// Looks the text up in the context that tr() uses inside MainWindow, so the free functions here
// share the window's translations.
QString windowText(const char* text) {
    return QCoreApplication::translate("MainWindow", text);
}

// The phase of an upgrade as the status bar says it.
QString phaseText(UpgradePhase phase, int index, int count) {
    switch (phase) {
    case UpgradePhase::Connected:
        return windowText("Connected");
    case UpgradePhase::Preparing:
        return windowText("Preparing");
    case UpgradePhase::Writing:
        return windowText("Writing image %1 of %2").arg(index).arg(count);
    case UpgradePhase::Reading:
        return windowText("Reading file %1 of %2").arg(index).arg(count);
    case UpgradePhase::Verifying:
        // The settings file is read back last, without a number of its own.
        if (count > 0)
            return windowText("Verifying file %1 of %2").arg(index).arg(count);
        return windowText("Verifying");
    case UpgradePhase::Settings:
        return windowText("Rewriting the settings");
    case UpgradePhase::Rebooting:
        return windowText("Rebooting");
    case UpgradePhase::Reconnecting:
        return windowText("Waiting for the device");
    case UpgradePhase::CommitQuestion:
        return windowText("Waiting for the answer");
    case UpgradePhase::Committing:
        return windowText("Committing");
    case UpgradePhase::RollingBack:
        return windowText("Rolling back");
    }
    return QString();
}

// The keys with which a non-editable combo box opens its drop-down.
bool opensDropDown(const QKeyEvent& key) {
    // Up and Down count only together with Alt. Without it they step through the entries while the
    // list stays closed, and refilling the list at that moment would disturb the stepping.
    switch (key.key()) {
    case Qt::Key_F4:
    case Qt::Key_Space:
    case Qt::Key_Select:
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
        return key.modifiers() & Qt::AltModifier;
    default:
        return false;
    }
}

// Runs one piece of work in run() itself. QThread::create would do as well, but it runs the function
// inside std::call_once in the C++ library, where a ThreadSanitizer build does not check it.
class WorkThread : public QThread {
public:
    // The function and all it captured live as long as this object, which is until the next
    // runOffGuiThread() replaces m_worker or the window goes. Shared pointers captured by the work
    // therefore outlast the run itself.
    explicit WorkThread(std::function<void()> work) : m_work(std::move(work)) {}

protected:
    // An exception that left run() would end the program, so the function passed in has to catch
    // its own, as the one built in runOffGuiThread() does.
    void run() override { m_work(); }

private:
    std::function<void()> m_work;
};

} // namespace

// Builds the form, then the menus and the status bar. addDeviceMenu() has to precede
// addDeviceActions(), which appends to the menu it made, and applyWidgetStates() comes after both
// so that it finds the actions it switches.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui::MainWindowClass>()) {
    ui->setupUi(this);
    setWindowTitle(QString("%1 %2").arg(product::kDisplayName, product::kVersion));

    // Shared with the session: the window uses it to list addresses, the session to reach the
    // device.
    m_lineManager = std::make_shared<tolvekio::StandardLineManager>(product::comLinkDirectory());
    m_session = std::make_unique<DeviceSession>(m_lineManager);
    for (const std::string& address : m_lineManager->listAddresses())
        ui->cb_deviceList->addItem(QString::fromStdString(address));

    // The list follows the machine: an adapter plugged in after start shows up when the list opens.
    ui->cb_deviceList->installEventFilter(this);
    // A drag over a child widget that takes drops itself does not reach the window's own drag
    // events. The filters on the file name field and on the log's viewport send those to
    // takeFileDrop() as well.
    setAcceptDrops(true);
    ui->e_filename->installEventFilter(this);
    ui->e_rpuAddress->installEventFilter(this);
    ui->te_log->viewport()->installEventFilter(this);
    // Set after the form: a button's text replaces its shortcut with the text's mnemonic. Each acts
    // only while its button could be pressed.
    ui->b_browse->setShortcut(QKeySequence(tr("Ctrl+O")));
    ui->b_upload->setShortcut(QKeySequence(tr("Ctrl+U")));
    addDeviceMenu();
    addSettingsMenu();
    addDeviceActions();
    addHelpMenu();
    addStatusBar();
    applyWidgetStates();

    message(QString("%1 %2 started").arg(product::kDisplayName, product::kVersion));
}

// Cancels first and then waits, so that neither thread is still using the session or the task when
// the members are destroyed. Destroying a QThread that is still running ends the program.
MainWindow::~MainWindow() {
    cancelWork();
    if (m_worker)
        m_worker->wait();
    // m_work is still set when the finished handler of runOffGuiThread() has not run, and it will
    // not be delivered to a window that is gone. The busy cursor is application-wide, so it has to
    // be taken back here.
    if (m_work != Work::None)
        QApplication::restoreOverrideCursor();
    m_session->releaseBootloader();
    if (m_task)
        m_task->wait();
    // Dropped after the wait above, once the task's thread has ended.
    m_task.reset();
}

// Qt builds this location from the organisation and application names, so they have to be set
// before the first call. The folder is not created here; backUpDevice() makes it before it opens
// its dialog.
QString MainWindow::backupFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/backups";
}

// ---- slots ----

void MainWindow::browse() {
    // QSettings without arguments finds its store by the organisation and application names, which
    // runMainWindow() sets before it makes the window.
    const QString startFolder = QSettings().value(kLastFirmwareFolderKey).toString();
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Select firmware"), startFolder, tr("Firmware (*.fw)"));
    if (path.isEmpty())
        return;
    chooseFile(path);
}

void MainWindow::upload() {
    // A file typed into the field (or changed there since it was chosen) is opened as a chosen one is.
    if ((!m_bundle || ui->e_filename->text() != m_bundlePath) && !openBundle(ui->e_filename->text()))
        return;
    if (!lockUnitForWriting())
        return;
    m_task.reset();
    // As the settings stand when the button is pressed.
    UpgradeOptions options = m_upgradeOptions;
    options.verifyAfterWriting = m_verifyAfterWriting->isChecked();
    options.firmwareName = QFileInfo(m_bundlePath).fileName();
    if (m_backUpBeforeWriting->isChecked())
        options.backupFolder = backupFolder();
    options.backupReading.signingKey = m_station.backupKey;
    // A bootloader upgrade shows its plan first; what the connection cannot do at all is refused
    // before that.
    if (m_session->mode() == DeviceSession::Mode::Bootloader) {
        const Result refused = m_session->refusal(options);
        if (refused.failure == Failure::CannotRead) {
            refuseBackup(refused.text);
            return;
        }
        if (!refused.ok()) {
            taskCreated(refused, nullptr);
            return;
        }
        planUpload(options);
        return;
    }
    createTask(options);
}

void MainWindow::deviceConnect() {
    logMessage(LOG_DEBUG, "MainWindow::deviceConnect()");
    std::string invalid;
    const std::optional<tolvekio::DeviceAddress> address =
        tolvekio::DeviceAddress::parse(ui->cb_deviceList->currentText().toStdString(), &invalid);
    if (!address) {
        refuseAddress(invalid);
        return;
    }
    m_connectingAddress = QString::fromStdString(address->lineAddress());
    setPhaseText(tr("Connecting"));
    DeviceSession* session = m_session.get();
    // Who the unit is, read with the connection (off the GUI thread: it reads the settings file), for
    // the status bar.
    auto identity = std::make_shared<UnitIdentity>();
    runOffGuiThread(
        Work::Connecting,
        [session, address = *address, identity] {
            Result connected = session->connectBootloader(address);
            const std::shared_ptr<ConnectedUnit> unit = session->unit();
            if (connected.ok() && unit && unit->canReadBack()) {
                try {
                    *identity = unit->identity();
                } catch (const std::exception& e) {
                    logMessage(LOG_WARNING, "Unable to identify the unit: %s", e.what());
                }
            }
            return connected;
        },
        [this, identity](const Result& result) { connectionEnded(result, *identity); });
}

void MainWindow::rpuConnect() {
    // HOST or HOST:PORT, as the command line takes it.
    std::string invalid;
    const std::optional<tolvekio::DeviceAddress> address =
        tolvekio::DeviceAddress::parseRemote(ui->e_rpuAddress->text().toStdString(), &invalid);
    if (!address) {
        refuseAddress(invalid);
        return;
    }
    m_connectingAddress = QString::fromStdString(address->lineAddress());
    setPhaseText(tr("Connecting"));
    DeviceSession* session = m_session.get();
    runOffGuiThread(
        Work::Connecting, [session, address = *address] { return session->connectRemote(address); },
        [this](const Result& result) { connectionEnded(result); });
}

void MainWindow::progress(int current, int total) {
    // The maximum goes first because a progress bar ignores a value outside its range. Going from
    // a maximum of 100 to 300 of 500, setting 300 first would have no effect.
    ui->progressBar->setMaximum(total);
    ui->progressBar->setValue(current);
}

void MainWindow::message(QString msg) {
    std::lock_guard<std::mutex> guard(m_messagesMutex);
    // The text is an argument and not the format, since it may contain a percent sign, for
    // instance from a file name.
    logMessage(LOG_INFO, "%s", msg.toLocal8Bit().constData());
    m_messages += msg + '\n';
    // The pane is refreshed from the event loop and not by a direct call: updateMessages() locks
    // the same mutex, which is not recursive, so calling it here would deadlock.
    QTimer::singleShot(0, this, &MainWindow::updateMessages);
}

void MainWindow::uploadFinished() {
    m_taskRunning = false;
    applyWidgetStates();
    const TaskOutcome outcome = m_task ? m_task->outcome() : TaskOutcome();
    // A remote upgrade is recorded with the answer to its question.
    if (m_task && outcome.kind != TaskOutcomeKind::CommitRequested)
        recordEnd(*m_task);
    switch (outcome.kind) {
    case TaskOutcomeKind::Done:
        setPhaseText(tr("Done"));
        break;
    case TaskOutcomeKind::Stopped:
        setPhaseText(tr("Stopped"));
        break;
    case TaskOutcomeKind::CommitRequested:
        setPhaseText(phaseText(UpgradePhase::CommitQuestion, 0, 0));
        break;
    default:
        setPhaseText(tr("Failed: %1").arg(outcome.reason));
        break;
    }
    if (outcome.kind == TaskOutcomeKind::CommitRequested) {
        commitRequest();
        return;
    }
    // No end notice for a remote upload: its messages say how it ended.
    if (m_remoteUpload)
        return;
    // "Done" only for what the device confirmed; the pane already shows why a failed one stopped.
    const OperationKind ended = m_task ? m_task->endedBy() : OperationKind::Upgrade;
    const QString completed = ended == OperationKind::Backup            ? tr("Backup completed")
                              : ended == OperationKind::Restore         ? tr("Restore completed")
                              : ended == OperationKind::RestoreSettings ? tr("Settings restored")
                                                                        : tr("Uploading completed");
    const QString failed = ended == OperationKind::Backup            ? tr("Backup failed: %1")
                           : ended == OperationKind::Restore         ? tr("Restore failed: %1")
                           : ended == OperationKind::RestoreSettings ? tr("Restoring the settings failed: %1")
                                                                     : tr("Uploading failed: %1");
    if (outcome.kind == TaskOutcomeKind::Done)
        QMessageBox::information(this, tr("Done"), completed);
    else if (outcome.kind != TaskOutcomeKind::Stopped)
        showError(failed.arg(outcome.reason));
}

void MainWindow::updateMessages() {
    std::lock_guard<std::mutex> guard(m_messagesMutex);
    ui->te_log->setPlainText(m_messages);
}

void MainWindow::commitRequest() {
    std::shared_ptr<UpgradeTask> task = m_task;
    if (!task || task->outcome().kind != TaskOutcomeKind::CommitRequested) {
        logMessage(LOG_ERROR, "Task type inconsistency");
        return;
    }
    // What the answer commits: each image's version against the running firmware's.
    const QString versions = versionsText(m_session->versions());
    showVersions(m_session->versions());
    QString question = tr("New firmware updated successfully. Commit it?");
    if (!versions.isEmpty())
        question += "\n\n" + versions;
    const CommitAnswer answer = QMessageBox::question(this, tr("Commit request"), question,
                                                      QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes
                                    ? CommitAnswer::Commit
                                    : CommitAnswer::RollBack;
    runOffGuiThread(
        Work::Answering,
        [task, answer]() -> Result {
            // The flow's last act was the question; once its thread is gone the driver is ours.
            task->wait();
            const TaskOutcome answered = task->answerCommitQuestion(answer);
            if (answered.kind == TaskOutcomeKind::Committed || answered.kind == TaskOutcomeKind::RolledBack)
                return {};
            return {Failure::Error, answered.reason};
        },
        [this, task](const Result& result) {
            recordEnd(*task);
            const TaskOutcomeKind kind = task->outcome().kind;
            setPhaseText(kind == TaskOutcomeKind::Committed    ? tr("Committed")
                         : kind == TaskOutcomeKind::RolledBack ? tr("Rolled back")
                                                               : tr("Failed: %1").arg(result.text));
            // The pane has the task's own words for either end.
            if (!result.ok())
                showError(result.text);
        });
}

// ---- events ----

void MainWindow::closeEvent(QCloseEvent* event) {
    // Work in progress on the session (a connection, a plan, a task creation, a reading) still uses
    // the drivers: the destructor releases them once it has ended.
    if (m_work == Work::None || m_work == Work::Answering)
        m_session->releaseBootloader();
    // This does not wait for the threads to end. The waiting is done in the destructor, after the
    // event loop has returned.
    cancelWork();
    QMainWindow::closeEvent(event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!takeFileDrop(event))
        QMainWindow::dragEnterEvent(event);
}

void MainWindow::dropEvent(QDropEvent* event) {
    if (!takeFileDrop(event))
        QMainWindow::dropEvent(event);
}

// Watches the widgets for which the constructor installed it. Returning true swallows an event;
// returning false lets the widget handle it as usual.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Ctrl+U uploads, wherever the focus is: a line edit would otherwise take it for clearing its line.
    if (event->type() == QEvent::ShortcutOverride &&
        (watched == ui->e_filename || watched == ui->e_rpuAddress)) {
        // Qt sends ShortcutOverride before it looks for a shortcut, and a widget that accepts it
        // keeps the key for itself. Swallowed here, it does not reach the line edit, and the key
        // goes on to the upload button's shortcut.
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_U && key->modifiers() == Qt::ControlModifier)
            return true;
    }
    if (watched == ui->cb_deviceList) {
        const bool opening =
            (event->type() == QEvent::MouseButtonPress &&
             static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) ||
            (event->type() == QEvent::KeyPress && opensDropDown(*static_cast<QKeyEvent*>(event)));
        // The filter sees the event before the combo box does, so the entries are up to date by
        // the time the drop-down opens. A disabled list, as during a connection, is left as it is.
        if (opening && ui->cb_deviceList->isEnabled())
            refreshDeviceList();
        // The event is passed on even after a refresh, since the combo box still has to open its
        // list.
        return false;
    }
    // What takeFileDrop() does not want, such as dragged text or an ordinary key press, returns
    // false and stays with the widget.
    if (watched == ui->e_filename || watched == ui->te_log->viewport())
        return takeFileDrop(event);
    return QMainWindow::eventFilter(watched, event);
}

// ---- helpers ----

signing::SignaturePolicy MainWindow::signaturePolicy() const {
    signing::SignaturePolicy policy;
    policy.trustFolder = m_station.trustFolder;
    policy.requireSignature = m_station.requireSignature;
    return policy;
}

void MainWindow::showSignature(const signing::SignatureCheck& check) {
    QString label;
    QString tip;
    if (check.isSigned()) {
        label = tr("Signed by %1").arg(check.signer.commonName);
        tip = tr("%1\nSHA-256 fingerprint %2").arg(check.signer.subject, check.signer.fingerprintText());
        message(tr("Signed by %1 (SHA-256 fingerprint %2)")
                    .arg(check.signer.subject, check.signer.fingerprintText()));
    } else if (check.state == signing::SignatureCheck::State::Unsigned && !check.notice.isEmpty()) {
        // Said beside the file; the pane keeps what it shows (the changelog, the last message).
        label = tr("Not signed");
        tip = check.notice;
    } else if (!check.accepted()) {
        label = tr("Refused");
        tip = check.refusal;
    }
    for (QLabel* l : {m_signerLabel, m_signatureLabel}) {
        l->setText(label);
        l->setToolTip(tip);
        l->setVisible(!label.isEmpty());
    }
}

bool MainWindow::openBundle(const QString& path) {
    const UploadFile opened = openUploadFile(path, signaturePolicy());
    m_bundle = opened.bundle;
    m_bundleReadFrom = opened.signature.readPath(path);
    m_bundlePath = path;
    m_bundleSigner = opened.signature.isSigned() ? opened.signature.signer : signing::Signer();
    showSignature(opened.signature);
    if (!opened.ok()) {
        logMessage(LOG_ERROR, "%s", opened.refusal.toLocal8Bit().constData());
        showError(opened.refusal);
        return false;
    }
    // A backup is an ordinary firmware file to an upload; the operator should know what it is.
    if (!opened.notice.isEmpty())
        message(opened.notice);
    return true;
}

void MainWindow::chooseFile(const QString& path) {
    QSettings().setValue(kLastFirmwareFolderKey, QFileInfo(path).absolutePath());
    ui->e_filename->setText(path);
    if (!openBundle(ui->e_filename->text()))
        return;
    const QString changelog = m_bundle->changelog();
    if (changelog.isEmpty())
        return;
    std::lock_guard<std::mutex> guard(m_messagesMutex);
    ui->te_log->setPlainText("Changelog:\n" + changelog);
    m_messages.clear();
}

QString MainWindow::droppedFirmware(const QMimeData* mime) const {
    // Only when browse() could choose a file now.
    if (!mime || !ui->b_browse->isEnabled() || !mime->hasUrls() || mime->urls().size() != 1)
        return QString();
    // One local file ending in .fw passes, in upper or lower case, so a.FW is taken. A web link,
    // another suffix or two files at once give an empty path, which callers read as "not ours".
    const QUrl url = mime->urls().front();
    if (!url.isLocalFile() || !url.toLocalFile().endsWith(kFirmwareSuffix, Qt::CaseInsensitive))
        return QString();
    return url.toLocalFile();
}

bool MainWindow::takeFileDrop(QEvent* event) {
    // Returns true only when the event was a drag or drop of a firmware file that can be chosen
    // now. The caller then stops handling it; otherwise the widget or the base class gets it.
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // A drag-enter event is derived from the drag-move event, so one cast serves both cases.
        // Moves have to be answered too, because the target can refuse the drag again with each of
        // them.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (droppedFirmware(drag->mimeData()).isEmpty())
            return false;
        drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QString path = droppedFirmware(drop->mimeData());
        if (path.isEmpty())
            return false;
        // Accepted before chooseFile(), which can open a modal error box and so return much later.
        drop->acceptProposedAction();
        chooseFile(path);
        return true;
    }
    default:
        return false;
    }
}

void MainWindow::refreshDeviceList() {
    QStringList found;
    for (const std::string& address : m_lineManager->listAddresses())
        found << QString::fromStdString(address);
    QStringList shown;
    for (int i = 0; i < ui->cb_deviceList->count(); ++i)
        shown << ui->cb_deviceList->itemText(i);
    // Compares the order as well as the entries. An unchanged list is left untouched, so opening
    // it does not reset the selection.
    if (found == shown)
        return;
    // Clearing the list loses the selection, so it is found again by its text. With A and B shown,
    // B selected, and B and C found, B is selected again at index 0. If B is gone, findText()
    // gives -1 and the choice made by the refilled list stands.
    const QString selected = ui->cb_deviceList->currentText();
    ui->cb_deviceList->clear();
    ui->cb_deviceList->addItems(found);
    const int kept = ui->cb_deviceList->findText(selected);
    if (kept >= 0)
        ui->cb_deviceList->setCurrentIndex(kept);
}

void MainWindow::connectionEnded(const Result& result, const UnitIdentity& identity) {
    // The History window shows the connected unit's records from the start.
    m_lastUnit = OperationRecord::unitId(identity);
    if (!result.ok()) {
        setPhaseText(tr("Not connected"));
        showError(result.text);
        return;
    }
    if (const std::shared_ptr<ConnectedUnit> unit = m_session->unit()) {
        QString text = tr("%1 — %2").arg(m_connectingAddress, unit->describe());
        // The unit itself, as its settings name it.
        if (identity.known && (identity.deviceId != 0 || !identity.mac.isEmpty())) {
            UnitIdentity named = identity;
            named.systemType = -1; // said already
            text += tr(" — %1").arg(describeIdentity(named));
        }
        m_connectionLabel->setText(text);
    }
    setPhaseText(phaseText(UpgradePhase::Connected, 0, 0));
    m_connected = true;
    applyWidgetStates();
    message("Connection established");
    for (const QString& notice : result.notices)
        message(notice);
}

namespace {

// The station's history for one piece of work off the window's thread (a connection to it belongs to
// the thread that opened it); null when it does not exist yet or cannot be opened (logged): the
// versions before are then unknown.
std::unique_ptr<history::HistoryStore> openStationHistory(const QString& location) {
    if (!history::HistoryStore::isPostgresLocation(location) && !QFileInfo::exists(location))
        return nullptr;
    try {
        return std::make_unique<history::HistoryStore>(location);
    } catch (const history::HistoryError& e) {
        logMessage(LOG_WARNING, "The station history cannot be read: %s", e.what());
        return nullptr;
    }
}

} // namespace

void MainWindow::showVersions(const QList<VersionChange>& versions) {
    const std::shared_ptr<ConnectedUnit> unit = m_session->unit();
    if (!unit)
        return;
    const QString text = versionsText(versions);
    m_connectionLabel->setText(text.isEmpty()
                                   ? tr("%1 — %2").arg(m_connectingAddress, unit->describe())
                                   : tr("%1 — %2 — %3").arg(m_connectingAddress, unit->describe(), text));
}

void MainWindow::planUpload(const UpgradeOptions& options) {
    DeviceSession* session = m_session.get();
    const QSharedPointer<GenericBundle> bundle = m_bundle;
    QThread* guiThread = thread();
    auto created = std::make_shared<std::shared_ptr<UpgradeTask>>();
    auto plans = std::make_shared<QList<OperationPlan>>();
    const QString history = m_station.history;
    // The window asks about an older version rather than refusing it (planned()).
    UpgradeOptions made = options;
    made.allowOlder = true;
    setPhaseText(tr("Planning the upgrade"));
    runOffGuiThread(
        Work::Planning,
        [session, bundle, guiThread, created, plans, made, history]() -> Result {
            // The versions before come from the station's history.
            const std::unique_ptr<history::HistoryStore> store = openStationHistory(history);
            session->setHistory(store.get());
            // The operations the run will be, each asked what it would do: the same ones then
            // carry it out.
            const Result result = session->createTask(bundle, *created, made);
            session->setHistory(nullptr);
            // The task's signals and its deletion belong to the window's thread; its plan is read
            // here, on this thread, which talks to the device.
            if (*created)
                (*created)->moveWithOperations(guiThread);
            if (result.ok()) {
                *plans = (*created)->plan();
                for (OperationPlan& plan : *plans)
                    setPlanVersions(plan, session->versions(), true);
            }
            return result;
        },
        [this, created, plans](const Result& result) { planned(result, *created, *plans); });
}

void MainWindow::planned(const Result& result, const std::shared_ptr<UpgradeTask>& task,
                         const QList<OperationPlan>& plans) {
    // Only the backup before writing reads the unit's files back here.
    if (result.failure == Failure::CannotRead) {
        refuseBackup(result.text);
        return;
    }
    // Making the upgrade reads the unit's media, as its plan does.
    if (result.failure == Failure::Error) {
        setPhaseText(tr("Failed: %1").arg(result.text));
        showError(tr("Unable to plan the upgrade: %1").arg(result.text));
        return;
    }
    if (!result.ok() || !task) {
        taskCreated(result, task);
        return;
    }
    // A list names each operation above its lines.
    QStringList lines;
    if (!m_bundleSigner.isNull())
        lines << tr("firmware file: signed by %1 (SHA-256 fingerprint %2)")
                     .arg(m_bundleSigner.subject, m_bundleSigner.fingerprintText());
    for (const OperationPlan& plan : plans) {
        if (plans.size() > 1)
            lines << plan.description + ":";
        lines << plan.lines;
    }
    // An operation would refuse it anyway, before its first write: say so without starting it.
    for (const OperationPlan& plan : plans) {
        if (plan.goesAhead)
            continue;
        for (const QString& line : lines)
            message(line);
        QString name = operationName(plan.kind);
        name[0] = name[0].toUpper();
        message(tr("%1 would fail: %2").arg(name, plan.reason));
        setPhaseText(tr("Failed: %1").arg(plan.reason));
        showError(tr("Uploading failed: %1").arg(plan.reason));
        return;
    }
    QList<VersionChange> versions;
    for (const OperationPlan& plan : plans)
        if (plan.upgrade)
            for (const ImagePlan& image : plan.upgrade->images)
                versions << image.version;
    showVersions(versions);
    const QString older = olderRefusal(versions);
    if (!older.isEmpty()) {
        logMessage(LOG_WARNING, "%s", older.toUtf8().constData());
        if (QMessageBox::question(this, tr("Older firmware"), tr("%1.\n\nWrite it anyway?").arg(older),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
            logMessage(LOG_INFO, "Older firmware not written");
            setPhaseText(tr("Cancelled; nothing was written"));
            return;
        }
    }
    if (m_askBeforeWriting->isChecked()) {
        // The log keeps what the operator was shown.
        for (const QString& line : lines)
            logMessage(LOG_INFO, "%s", line.toLocal8Bit().constData());
        QMessageBox box(QMessageBox::Question, tr("Upgrade plan"),
                        lines.join('\n') + "\n\n" + tr("Write this to the device?"),
                        QMessageBox::Ok | QMessageBox::Cancel, this);
        box.button(QMessageBox::Ok)->setText(tr("Write"));
        box.setDefaultButton(QMessageBox::Cancel);
        if (box.exec() != QMessageBox::Ok) {
            logMessage(LOG_INFO, "Upgrade cancelled before writing");
            setPhaseText(tr("Cancelled; nothing was written"));
            return;
        }
    } else {
        for (const QString& line : lines)
            message(line);
    }
    taskCreated(result, task);
}

void MainWindow::createTask(const UpgradeOptions& options) {
    DeviceSession* session = m_session.get();
    const QSharedPointer<GenericBundle> bundle = m_bundle;
    QThread* guiThread = thread();
    auto created = std::make_shared<std::shared_ptr<UpgradeTask>>();
    const QString history = m_station.history;
    runOffGuiThread(
        Work::CreatingTask,
        [session, bundle, guiThread, created, options, history] {
            const std::unique_ptr<history::HistoryStore> store = openStationHistory(history);
            session->setHistory(store.get());
            // With a backup folder the core makes the list "back up, then upgrade"; the window shows
            // it as it shows any task.
            const Result result = session->createTask(bundle, *created, options);
            session->setHistory(nullptr);
            // The task's signals and its deletion belong to the window's thread.
            if (*created)
                (*created)->moveWithOperations(guiThread);
            return result;
        },
        [this, created](const Result& result) {
            // Only the backup before writing reads the unit's files back here.
            if (result.failure == Failure::CannotRead) {
                refuseBackup(result.text);
                return;
            }
            taskCreated(result, *created);
        });
}

void MainWindow::refuseBackup(const QString& why) {
    showError(tr("%1. Nothing was written; turn Back up before writing off in the Settings menu to upgrade "
                 "it without a backup.")
                  .arg(why));
}

void MainWindow::backUpDevice() {
    if (m_session->mode() == DeviceSession::Mode::None) {
        showError(tr("Connect a device first"));
        return;
    }
    QDir().mkpath(backupFolder());
    QString path =
        QFileDialog::getSaveFileName(this, tr("Back up device"), backupFolder(), tr("Firmware (*.fw)"));
    if (path.isEmpty())
        return;
    if (!path.endsWith(kFirmwareSuffix, Qt::CaseInsensitive))
        path += kFirmwareSuffix;
    DeviceSession* session = m_session.get();
    QThread* guiThread = thread();
    auto created = std::make_shared<std::shared_ptr<UpgradeTask>>();
    runOffGuiThread(
        Work::CreatingTask,
        [session, path, guiThread, created, key = m_station.backupKey] {
            BackupReading reading;
            reading.signingKey = key;
            const Result result = session->createBackupTask(path, *created, false, reading);
            if (*created)
                (*created)->moveWithOperations(guiThread);
            return result;
        },
        [this, created](const Result& result) { taskCreated(result, *created); });
}

void MainWindow::restoreBackup() {
    if (m_session->mode() == DeviceSession::Mode::None) {
        showError(tr("Connect a device first"));
        return;
    }
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Restore backup"), backupFolder(), tr("Firmware (*.fw)"));
    if (path.isEmpty())
        return;
    BackupRecord record;
    QString problem;
    // A damaged backup, or one whose signature fails, is refused before the device is asked anything.
    signing::SignatureCheck signature;
    if (!openRestoreFile(path, signaturePolicy(), record, &problem, &signature)) {
        showError(problem);
        return;
    }
    if (signature.isSigned())
        message(tr("%1 is signed by %2 (SHA-256 fingerprint %3)")
                    .arg(QFileInfo(path).fileName(), signature.signer.subject,
                         signature.signer.fingerprintText()));
    else if (!signature.notice.isEmpty())
        message(signature.notice);
    DeviceSession* session = m_session.get();
    const QString name = QFileInfo(path).fileName();
    planRestoreAndAsk([session, record, name](bool force, std::shared_ptr<UpgradeTask>& task) {
        const Result result = session->createRestoreTask(record, force, task);
        if (task)
            task->setSourceName(name);
        return result;
    });
}

void MainWindow::planRestoreAndAsk(MakeRestore make) {
    DeviceSession* session = m_session.get();
    QThread* guiThread = thread();
    auto created = std::make_shared<std::shared_ptr<UpgradeTask>>();
    auto verdict = std::make_shared<OperationPlan>();
    runOffGuiThread(
        Work::CreatingTask,
        [session, make, guiThread, created, verdict] {
            const Capability restorable = session->unit() ? session->unit()->canRestore()
                                                          : Capability::no(tr("Connect a device first"));
            if (!restorable)
                return Result(Failure::CannotRead, restorable.why);
            // The operation the run will be, asked what it would do.
            const Result result = make(false, *created);
            if (*created)
                (*created)->moveWithOperations(guiThread);
            if (result.ok()) {
                const QList<OperationPlan> plans = (*created)->plan();
                if (!plans.isEmpty())
                    *verdict = plans.last();
            }
            return result;
        },
        [this, created, verdict, make](const Result& result) {
            if (!result.ok() || !*created) {
                showError(result.text);
                return;
            }
            if (verdict->identityProblem.isEmpty() && !verdict->goesAhead) {
                showError(verdict->reason);
                return;
            }
            if (verdict->identityProblem.isEmpty()) {
                if (lockUnitForWriting())
                    taskCreated(result, *created);
                return;
            }
            const auto answer = QMessageBox::question(
                this, tr("Another unit"),
                tr("%1.\n\nRestore it onto this unit anyway?").arg(verdict->identityProblem),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes) {
                message(tr("Restore cancelled; nothing was written"));
                return;
            }
            // Onto another unit, as the operator answered: the operation made for that.
            startWriteTask([make](std::shared_ptr<UpgradeTask>& task) { return make(true, task); });
        });
}

void MainWindow::startWriteTask(std::function<Result(std::shared_ptr<UpgradeTask>&)> create) {
    if (!lockUnitForWriting())
        return;
    QThread* guiThread = thread();
    auto created = std::make_shared<std::shared_ptr<UpgradeTask>>();
    runOffGuiThread(
        Work::CreatingTask,
        [create, guiThread, created] {
            const Result result = create(*created);
            if (*created)
                (*created)->moveWithOperations(guiThread);
            return result;
        },
        [this, created](const Result& result) { taskCreated(result, *created); });
}

void MainWindow::restoreSettings() {
    if (m_session->mode() == DeviceSession::Mode::None) {
        showError(tr("Connect a device first"));
        return;
    }
    // The copies are kept where the upgrades of this window keep them.
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Restore settings"), QDir(m_upgradeOptions.settingsCopyDirectory).absolutePath(),
        tr("Settings copies (invariants-*.bin);;All files (*)"));
    if (path.isEmpty())
        return;
    SettingsCopy copy;
    QString problem;
    // A copy that is no whole settings stream is refused before the device is asked anything.
    if (!readSettingsCopy(path, copy, &problem)) {
        showError(problem);
        return;
    }
    DeviceSession* session = m_session.get();
    planRestoreAndAsk([session, copy](bool force, std::shared_ptr<UpgradeTask>& task) {
        return session->createRestoreSettingsTask(copy, force, task);
    });
}

void MainWindow::taskCreated(const Result& result, const std::shared_ptr<UpgradeTask>& task) {
    if (result.failure == Failure::CannotVerify) {
        showError(tr("Verify after writing needs a standard bootloader: this device cannot read its "
                     "files back. Nothing was written; turn the setting off in the Settings menu to "
                     "upgrade it without the check."));
        return;
    }
    if (!result.ok() || !task) {
        showError(result.text);
        return;
    }
    m_task = task;
    logMessage(LOG_INFO, "%s", task->description().toLocal8Bit().constData());
    m_rate = TransferRate();
    connect(task.get(), &UpgradeTask::phaseChanged, this, &MainWindow::phaseChanged);
    // One measure on the bar, fill and text: the bytes the operation has written or read.
    connect(task.get(), &UpgradeTask::bytesWritten, this, &MainWindow::bytesWritten);
    connect(task.get(), &UpgradeTask::bytesRead, this, &MainWindow::bytesWritten);
    connect(task.get(), &UpgradeTask::message, this, &MainWindow::message);
    connect(task.get(), &QThread::finished, this, &MainWindow::uploadFinished);
    // The connection made the task: a remote one leaves the firmware widgets disabled for good.
    m_remoteUpload = m_session->mode() == DeviceSession::Mode::Remote;
    m_remoteUploadStarted = m_remoteUploadStarted || m_remoteUpload;
    m_taskRunning = true;
    beginRecord(*task);
    task->start(QThread::InheritPriority);
    logMessage(LOG_DEBUG, "Task started");
    applyWidgetStates();
}

void MainWindow::addSettingsMenu() {
    // Kept out of the form, which holds the upgrade's own controls; the menu bar adds nothing to them.
    QMenu* settings = menuBar()->addMenu(tr("&Settings"));
    settings->setObjectName("m_settings");
    // Makes a checkable action whose state lives in QSettings, off when nothing is stored. The
    // stored state is set before toggled is connected, so loading it does not write it back.
    auto remembered = [this, settings](const QString& text, const char* name, const char* key) {
        QAction* action = settings->addAction(text);
        action->setObjectName(name);
        action->setCheckable(true);
        action->setChecked(QSettings().value(key, false).toBool());
        connect(action, &QAction::toggled, this, [key](bool on) { QSettings().setValue(key, on); });
        return action;
    };
    m_verifyAfterWriting =
        remembered(tr("Verify after writing"), "a_verifyAfterWriting", kVerifyAfterWritingKey);
    m_askBeforeWriting = remembered(tr("Ask before writing"), "a_askBeforeWriting", kAskBeforeWritingKey);
    m_backUpBeforeWriting =
        remembered(tr("Back up before writing"), "a_backUpBeforeWriting", kBackUpBeforeWritingKey);
    m_backUpBeforeWriting->setToolTip(
        tr("Each standard upgrade first backs the unit up into %1").arg(backupFolder()));
}

void MainWindow::addDeviceActions() {
    m_backUpDevice = m_deviceMenu->addAction(tr("Back up device..."));
    m_backUpDevice->setObjectName("a_backUpDevice");
    connect(m_backUpDevice, &QAction::triggered, this, &MainWindow::backUpDevice);
    m_restoreBackup = m_deviceMenu->addAction(tr("Restore backup..."));
    m_restoreBackup->setObjectName("a_restoreBackup");
    connect(m_restoreBackup, &QAction::triggered, this, &MainWindow::restoreBackup);
    m_restoreSettings = m_deviceMenu->addAction(tr("Restore settings..."));
    m_restoreSettings->setObjectName("a_restoreSettings");
    connect(m_restoreSettings, &QAction::triggered, this, &MainWindow::restoreSettings);
}

void MainWindow::addDeviceMenu() {
    m_deviceMenu = menuBar()->addMenu(tr("&Device"));
    m_deviceMenu->setObjectName("menuDevice");
    m_deviceInformation = m_deviceMenu->addAction(tr("Device information..."));
    m_deviceInformation->setObjectName("a_deviceInformation");
    m_deviceInformation->setShortcut(QKeySequence(tr("Ctrl+I")));
    connect(m_deviceInformation, &QAction::triggered, this, &MainWindow::showDeviceInformation);
    m_history = m_deviceMenu->addAction(tr("History..."));
    m_history->setObjectName("a_history");
    connect(m_history, &QAction::triggered, this, &MainWindow::showHistory);
    // What works on the device's contents as a whole (backing it up, restoring it) goes below.
    m_deviceMenu->addSeparator();
}

void MainWindow::beginRecord(const UpgradeTask& task) {
    m_record.reset();
    if (m_station.history.isEmpty())
        return;
    m_record = std::make_unique<OperationRecord>(OperationRecord::operationName(task.operationKind()),
                                                 m_station.name, m_connectingAddress);
    if (task.operationKind() == OperationKind::Upgrade && m_bundle) {
        m_record->setFirmware(m_bundleReadFrom, m_bundle);
        QStringList options;
        if (m_verifyAfterWriting && m_verifyAfterWriting->isChecked())
            options << "--verify";
        if (m_backUpBeforeWriting && m_backUpBeforeWriting->isChecked() && !m_remoteUpload)
            options << "--backup";
        m_record->setOptions(options);
    }
    m_record->setLog(QDir(outputFolder()).absoluteFilePath(product::kLogFileName));
}

void MainWindow::recordEnd(const UpgradeTask& task) {
    if (!m_record)
        return;
    m_record->takeSession(*m_session);
    m_record->takeTask(task);
    const history::Record record = m_record->finish();
    m_record.reset();
    if (!record.unit().mac.isEmpty() || !record.unit().deviceId.isEmpty())
        m_lastUnit = record.unit();
    try {
        history::HistoryStore(m_station.history).append(record);
    } catch (const history::HistoryError& e) {
        message(tr("warning: %1; this run is not recorded in the station history")
                    .arg(QString::fromUtf8(e.what())));
    }
}

void MainWindow::showHistory() {
    const QString who = !m_connected                ? QString()
                        : !m_lastUnit.mac.isEmpty() ? m_lastUnit.mac
                                                    : m_lastUnit.deviceId;
    auto* dialog =
        new HistoryDialog(m_station.history, who, m_connected ? m_connectingAddress : QString(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void MainWindow::addHelpMenu() {
    QMenu* help = menuBar()->addMenu(tr("&Help"));
    help->setObjectName("menuHelp");
    QAction* openLogFolder = help->addAction(tr("Open log folder"));
    openLogFolder->setObjectName("a_openLogFolder");
    // The folder is looked up when the action is used, not now: runMainWindow() calls
    // setOutputFolder() after the constructor has finished.
    connect(openLogFolder, &QAction::triggered, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(outputFolder())); });
    QAction* about = help->addAction(tr("About"));
    about->setObjectName("a_about");
    connect(about, &QAction::triggered, this, &MainWindow::showAbout);
}

void MainWindow::addStatusBar() {
    statusBar()->setObjectName("statusbar");
    // Labels read out by their text, which changes as the connection and the upgrade go on.
    m_phaseLabel = new QLabel(tr("Ready"), this);
    m_phaseLabel->setObjectName("l_phase");
    m_phaseLabel->setAccessibleDescription(tr("What the window is doing"));
    m_connectionLabel = new QLabel(tr("Not connected"), this);
    m_connectionLabel->setObjectName("l_connection");
    m_connectionLabel->setAccessibleDescription(tr("The connected device"));
    m_signatureLabel = new QLabel(this);
    m_signatureLabel->setObjectName("l_signature");
    m_signatureLabel->setAccessibleDescription(tr("Who signed the firmware file"));
    m_signatureLabel->hide();
    statusBar()->addWidget(m_phaseLabel, 1);
    statusBar()->addPermanentWidget(m_signatureLabel);
    statusBar()->addPermanentWidget(m_connectionLabel);
    // Beside the file: the same words, under its name.
    m_signerLabel = new QLabel(this);
    m_signerLabel->setObjectName("l_signer");
    m_signerLabel->setAccessibleDescription(tr("Who signed the firmware file"));
    m_signerLabel->hide();
    ui->gridLayout_2->addWidget(m_signerLabel, 1, 0, 1, 3);
}

void MainWindow::setOutputFolder(const QString& folder) {
    m_upgradeOptions.settingsCopyDirectory = folder;
    // The USB lines' usb.log goes beside the log and the settings copies too (the state folder with
    // --desktop), as the command line's does; the lines are made anew while nothing uses them.
    if (!m_connected && m_work == Work::None) {
        m_lineManager = std::make_shared<tolvekio::StandardLineManager>(
            product::comLinkDirectory(),
            QDir(folder).filePath(tolvekio::kUsbDebugLogName).toLocal8Bit().toStdString());
        m_session = std::make_unique<DeviceSession>(m_lineManager);
    }
}

QString MainWindow::outputFolder() const {
    // A relative folder, or none set, is resolved against the working folder.
    return QDir(m_upgradeOptions.settingsCopyDirectory).absolutePath();
}

void MainWindow::showDeviceInformation() {
    if (m_session->mode() == DeviceSession::Mode::None)
        return;
    DeviceSession* session = m_session.get();
    auto lines = std::make_shared<QStringList>();
    runOffGuiThread(
        Work::Reading,
        [session, lines]() -> Result {
            if (const std::shared_ptr<ConnectedUnit> unit = session->unit())
                *lines = readDeviceInventory(*unit, InventoryDepth::WithSettings).describe();
            return {};
        },
        [this, lines](const Result& result) {
            if (!result.ok()) {
                showError(result.text);
                return;
            }
            const QString text = lines->join('\n');
            auto* dialog = findChild<QDialog*>(kDeviceDialogName);
            if (!dialog) {
                dialog = new QDialog(this);
                dialog->setObjectName(kDeviceDialogName);
                dialog->setAttribute(Qt::WA_DeleteOnClose);
                dialog->setWindowTitle(tr("Device information"));
                auto* view = new QPlainTextEdit(dialog);
                view->setObjectName("te_deviceInformation");
                view->setAccessibleName(tr("Device information"));
                view->setReadOnly(true);
                view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
                auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
                QPushButton* copy = buttons->addButton(tr("Copy"), QDialogButtonBox::ActionRole);
                copy->setObjectName("b_copy");
                copy->setAccessibleName(tr("Copy the device information"));
                connect(copy, &QPushButton::clicked, view,
                        [view] { QGuiApplication::clipboard()->setText(view->toPlainText()); });
                connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
                auto* layout = new QVBoxLayout(dialog);
                layout->addWidget(view);
                layout->addWidget(buttons);
                dialog->resize(560, 420);
            }
            dialog->findChild<QPlainTextEdit*>("te_deviceInformation")->setPlainText(text);
            dialog->show();
            dialog->raise();
        });
}

void MainWindow::showAbout() {
    QMessageBox::about(this, tr("About %1").arg(product::kDisplayName),
                       tr("%1 %2\nUpgrades the firmware of Tolvek devices.\n\nQt %3 (built with Qt %4)")
                           .arg(product::kDisplayName, product::kVersion, qVersion(), QT_VERSION_STR));
}

void MainWindow::phaseChanged(UpgradePhase phase, int index, int count) {
    setPhaseText(phaseText(phase, index, count));
}

void MainWindow::bytesWritten(qint64 done, qint64 total) {
    m_rate.update(done, total);
    const QString text = m_rate.text();
    // Qt hands screen readers the bar's value, not its text: the description carries it.
    ui->progressBar->setFormat(text);
    ui->progressBar->setAccessibleDescription(text);
    // The fill after the text, so that whoever watches the value reads the text that goes with it.
    if (total > 0)
        progress(static_cast<int>(done * 100 / total), 100);
}

void MainWindow::setPhaseText(const QString& text) {
    if (m_phaseLabel)
        m_phaseLabel->setText(text);
}

bool MainWindow::lockUnitForWriting() {
    if (m_unitLock)
        return true;
    // Nothing connected: there is no unit to keep others from, and the upload itself refuses. (A lock
    // taken on no address would be held while the window lives, and refuse every other window.)
    if (m_connectingAddress.isEmpty())
        return true;
    station::UnitLock::Attempt attempt = station::UnitLock::tryLock(m_connectingAddress.toStdString());
    if (attempt.busy) {
        logMessage(LOG_ERROR, "%s", attempt.text.c_str());
        showError(QString::fromStdString(attempt.text));
        return false;
    }
    if (!attempt.lock)
        logMessage(LOG_WARNING, "%s; another process could write to %s meanwhile", attempt.text.c_str(),
                   m_connectingAddress.toLocal8Bit().constData());
    m_unitLock = std::move(attempt.lock);
    return true;
}

void MainWindow::refuseAddress(const std::string& text) {
    logMessage(LOG_ERROR, "%s", text.c_str());
    showError(QString::fromStdString(text));
}

void MainWindow::showError(const QString& text) {
    QMessageBox::critical(this, tr("Error"), text);
}

// Runs `work` on a new thread and then `done` on the window's thread. `work` must leave widgets
// alone; `done` may use them. m_work stays set in between, which keeps the conflicting controls
// disabled, so one piece of work runs at a time.
void MainWindow::runOffGuiThread(Work kind, std::function<Result()> work,
                                 std::function<void(const Result&)> done) {
    if (m_worker)
        m_worker->wait(); // the previous one has ended; its thread object goes now
    // Written by the worker and read after it has finished, so it needs no lock.
    auto result = std::make_shared<Result>();
    m_worker = std::make_unique<WorkThread>([work = std::move(work), result] {
        // Whatever the work throws is turned into an ordinary failure, so `done` runs in that case
        // too and can report it. An exception without text becomes "Unknown error".
        try {
            *result = work();
        } catch (const std::exception& e) {
            const QString text = QString::fromLatin1(e.what());
            *result = {Failure::Error, text.isEmpty() ? tr("Unknown error") : text};
        } catch (...) {
            *result = {Failure::Error, tr("Unknown error")};
        }
    });
    connect(m_worker.get(), &QThread::finished, this, [this, result, done = std::move(done)] {
        // The finished signal is sent from the thread just before it really ends, so a short wait
        // is still needed.
        m_worker->wait();
        // Cleared, with the cursor restored, before `done` is called, because `done` may start the
        // next piece of work, as planned() does through createTask(). Clearing afterwards would
        // wipe out the new kind and take away its cursor.
        m_work = Work::None;
        QApplication::restoreOverrideCursor();
        applyWidgetStates();
        done(*result);
    });
    // Set before the thread starts, so the controls are already disabled while the work runs. The
    // cursor set next is restored once, by the finished handler or by the destructor.
    m_work = kind;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    applyWidgetStates();
    m_worker->start();
}

void MainWindow::cancelWork() {
    // Each part is asked to stop in its own way, the session for work on m_worker and the task for
    // its own run. Neither call here waits for the end.
    if (m_work != Work::None)
        m_session->cancel();
    // While the answer is being sent the task's thread is no longer running, but the worker is
    // busy inside the task, so it has to be stopped then as well.
    if (m_task && (m_task->isRunning() || m_work == Work::Answering))
        m_task->stop();
}

void MainWindow::applyWidgetStates() {
    const bool idle = m_work == Work::None && !m_taskRunning;
    const bool connectable = idle && !m_connected;
    ui->cb_deviceList->setEnabled(connectable);
    ui->e_rpuAddress->setEnabled(connectable);
    ui->b_connect->setEnabled(connectable);
    ui->b_rpuConnect->setEnabled(connectable);

    // Choosing a file does not disturb a connection in progress; uploading waits for it.
    const bool firmware =
        !m_remoteUploadStarted && !m_taskRunning && (m_work == Work::None || m_work == Work::Connecting);
    ui->e_filename->setEnabled(firmware);
    ui->b_browse->setEnabled(firmware);
    ui->b_upload->setEnabled(firmware && m_work == Work::None);
    // The Device menu's actions read or write the connected device: only while it is idle.
    for (QAction* action : {m_deviceInformation, m_backUpDevice, m_restoreBackup, m_restoreSettings})
        if (action)
            action->setEnabled(idle && m_connected);
}
