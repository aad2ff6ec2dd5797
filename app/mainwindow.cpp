#include "app/mainwindow.h"

#include "ui_mainwindow.h"

#include "bundle/backupfile.h"
#include "bundle/firmwarefile.h"
#include "log/log.h"
#include "log/product.h"
#include "tasks/restoretask.h"
#include "tolvekio/deviceaddress.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "tolvekio/standardlinemanager.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <optional>

namespace {

using Result = DeviceSession::Result;
using Failure = DeviceSession::Failure;

// Where the file dialog starts: the folder of the last chosen firmware file.
const char* const kLastFirmwareFolderKey = "lastFirmwareFolder";
const char* const kFirmwareSuffix = ".fw";
// Whether a standard upgrade reads every written file back before it says "Successfully done".
const char* const kVerifyAfterWritingKey = "verifyAfterWriting";
// Whether a standard upgrade first backs the unit up into backupFolder().
const char* const kBackUpBeforeWritingKey = "backUpBeforeWriting";

// The keys with which a non-editable combo box opens its drop-down.
bool opensDropDown(const QKeyEvent& key) {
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
    explicit WorkThread(std::function<void()> work) : m_work(std::move(work)) {}

protected:
    void run() override { m_work(); }

private:
    std::function<void()> m_work;
};

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui::MainWindowClass>()) {
    ui->setupUi(this);
    setWindowTitle(QString("%1 %2").arg(product::kDisplayName, product::kVersion));

    m_lineManager = std::make_shared<tolvekio::StandardLineManager>(product::comLinkDirectory());
    m_session = std::make_unique<DeviceSession>(m_lineManager);
    for (const std::string& address : m_lineManager->listAddresses())
        ui->cb_deviceList->addItem(QString::fromStdString(address));

    // The list follows the machine: an adapter plugged in after start shows up when the list opens.
    ui->cb_deviceList->installEventFilter(this);
    setAcceptDrops(true);
    ui->e_filename->installEventFilter(this);
    ui->te_log->viewport()->installEventFilter(this);
    addSettingsMenu();
    addDeviceActions();

    message(QString("%1 %2 started").arg(product::kDisplayName, product::kVersion));
}

MainWindow::~MainWindow() {
    cancelWork();
    if (m_worker)
        m_worker->wait();
    if (m_work != Work::None)
        QApplication::restoreOverrideCursor();
    m_session->releaseBootloader();
    if (m_task)
        m_task->wait();
    m_task.reset();
}

QString MainWindow::backupFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/backups";
}

// ---- slots ----

void MainWindow::browse() {
    const QString startFolder = QSettings().value(kLastFirmwareFolderKey).toString();
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Select firmware"), startFolder, tr("Firmware (*.fw)"));
    if (path.isEmpty())
        return;
    chooseFile(path);
}

void MainWindow::upload() {
    if (!m_bundle && !openBundle(ui->e_filename->text())) {
        logMessage(LOG_ERROR, "Unable to open firmware file");
        showError(tr("Unable to open firmware file"));
        return;
    }
    m_task.reset();
    // As the setting stands when the button is pressed.
    UpgradeOptions options = m_upgradeOptions;
    options.verifyAfterWriting = m_verifyAfterWriting->isChecked();
    DeviceSession* session = m_session.get();
    const QSharedPointer<GenericBundle> bundle = m_bundle;
    QThread* guiThread = thread();
    auto created = std::make_shared<std::shared_ptr<UpgradeTask>>();
    const bool backUp = m_backUpBeforeWriting->isChecked();
    runOffGuiThread(
        Work::CreatingTask,
        [this, session, bundle, guiThread, created, options, backUp] {
            if (backUp) {
                // The backup runs to its end before the upgrade is even made; a failed one stops it.
                std::shared_ptr<UpgradeTask> backup;
                const Result made = session->createBackupTask(backupFolder(), backup, true);
                if (!made.ok())
                    return Result(made.failure,
                                  tr("%1. Nothing was written; turn Back up before writing off in "
                                     "the Settings menu to upgrade it without a backup.")
                                      .arg(made.text));
                connect(backup.get(), &UpgradeTask::message, this, &MainWindow::message,
                        Qt::QueuedConnection);
                backup->start();
                backup->wait();
                const TaskOutcome outcome = backup->outcome();
                if (outcome.kind != TaskOutcomeKind::Done)
                    return Result(Failure::Error,
                                  tr("The backup failed: %1; nothing was written").arg(outcome.reason));
            }
            const Result result = session->createTask(bundle, *created, options);
            // The task's signals and its deletion belong to the window's thread.
            if (*created)
                (*created)->moveToThread(guiThread);
            return result;
        },
        [this, created](const Result& result) { taskCreated(result, *created); });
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
    DeviceSession* session = m_session.get();
    runOffGuiThread(
        Work::Connecting, [session, address = *address] { return session->connectBootloader(address); },
        [this](const Result& result) { connectionEnded(result); });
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
    DeviceSession* session = m_session.get();
    runOffGuiThread(
        Work::Connecting, [session, address = *address] { return session->connectRemote(address); },
        [this](const Result& result) { connectionEnded(result); });
}

void MainWindow::progress(int current, int total) {
    ui->progressBar->setMaximum(total);
    ui->progressBar->setValue(current);
}

void MainWindow::message(QString msg) {
    std::lock_guard<std::mutex> guard(m_messagesMutex);
    logMessage(LOG_INFO, "%s", msg.toLocal8Bit().constData());
    m_messages += msg + '\n';
    QTimer::singleShot(0, this, &MainWindow::updateMessages);
}

void MainWindow::uploadFinished() {
    m_taskRunning = false;
    applyWidgetStates();
    const TaskOutcome outcome = m_task ? m_task->outcome() : TaskOutcome();
    if (outcome.kind == TaskOutcomeKind::CommitRequested) {
        commitRequest();
        return;
    }
    // No end notice for a remote upload: its messages say how it ended.
    if (m_remoteUpload)
        return;
    // "Done" only for what the device confirmed; the pane already shows why a failed one stopped.
    const QString completed = m_job == Job::Backup    ? tr("Backup completed")
                              : m_job == Job::Restore ? tr("Restore completed")
                                                      : tr("Uploading completed");
    const QString failed = m_job == Job::Backup    ? tr("Backup failed: %1")
                           : m_job == Job::Restore ? tr("Restore failed: %1")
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
    const CommitAnswer answer =
        QMessageBox::question(this, tr("Commit request"), tr("New firmware updated successfully. Commit it?"),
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
        [this](const Result& result) {
            // The pane has the task's own words for either end.
            if (!result.ok())
                showError(result.text);
        });
}

// ---- events ----

void MainWindow::closeEvent(QCloseEvent* event) {
    // A connection or a task creation in progress still sets the drivers: the destructor releases
    // them once it has ended.
    if (m_work != Work::Connecting && m_work != Work::CreatingTask)
        m_session->releaseBootloader();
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

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->cb_deviceList) {
        const bool opening =
            (event->type() == QEvent::MouseButtonPress &&
             static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) ||
            (event->type() == QEvent::KeyPress && opensDropDown(*static_cast<QKeyEvent*>(event)));
        if (opening && ui->cb_deviceList->isEnabled())
            refreshDeviceList();
        return false;
    }
    if (watched == ui->e_filename || watched == ui->te_log->viewport())
        return takeFileDrop(event);
    return QMainWindow::eventFilter(watched, event);
}

// ---- helpers ----

bool MainWindow::openBundle(const QString& path) {
    const OpenedFirmware opened = openFirmwareFile(path);
    m_bundle = opened.bundle;
    return opened.ok();
}

void MainWindow::chooseFile(const QString& path) {
    QSettings().setValue(kLastFirmwareFolderKey, QFileInfo(path).absolutePath());
    ui->e_filename->setText(path);
    if (!openBundle(ui->e_filename->text())) {
        logMessage(LOG_ERROR, "Unable to open firmware file");
        showError(tr("Unable to open firmware file"));
        return;
    }
    // A backup is an ordinary firmware file to an upload; the operator should know what it is.
    BackupRecord record;
    QString problem;
    bool isBackup = false;
    if (readBackupFile(path, record, &problem, &isBackup))
        message(
            tr("%1 is a backup of %2, taken %3: its images are written as an upgrade, and the unit keeps its "
               "own settings")
                .arg(QFileInfo(path).fileName(), record.unitText(), record.created.toString(Qt::ISODate)));
    else if (isBackup)
        message(problem);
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
    const QUrl url = mime->urls().front();
    if (!url.isLocalFile() || !url.toLocalFile().endsWith(kFirmwareSuffix, Qt::CaseInsensitive))
        return QString();
    return url.toLocalFile();
}

bool MainWindow::takeFileDrop(QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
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
    if (found == shown)
        return;
    const QString selected = ui->cb_deviceList->currentText();
    ui->cb_deviceList->clear();
    ui->cb_deviceList->addItems(found);
    const int kept = ui->cb_deviceList->findText(selected);
    if (kept >= 0)
        ui->cb_deviceList->setCurrentIndex(kept);
}

void MainWindow::connectionEnded(const Result& result) {
    if (!result.ok()) {
        showError(result.text);
        return;
    }
    m_connected = true;
    applyWidgetStates();
    message("Connection established");
    for (const QString& notice : result.notices)
        message(notice);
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
        [session, path, guiThread, created] {
            const Result result = session->createBackupTask(path, *created);
            if (*created)
                (*created)->moveToThread(guiThread);
            return result;
        },
        [this, created](const Result& result) { taskCreated(result, *created, Job::Backup); });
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
    // A damaged backup is refused before the device is asked anything.
    if (!readBackupFile(path, record, &problem)) {
        showError(problem);
        return;
    }
    DeviceSession* session = m_session.get();
    auto plan = std::make_shared<RestorePlan>();
    runOffGuiThread(
        Work::CreatingTask,
        [session, record, plan] {
            std::shared_ptr<UpgradeTask> probe; // made only to ask whether the connection can do it
            const Result readable = session->createRestoreTask(record, false, probe);
            if (!readable.ok())
                return readable;
            *plan = planRestore(session->bootloaderDriver(), record, false);
            return Result();
        },
        [this, record, plan](const Result& result) {
            if (!result.ok()) {
                showError(result.text);
                return;
            }
            if (plan->identityProblem.isEmpty() && !plan->canGoAhead()) {
                showError(plan->reason);
                return;
            }
            bool force = false;
            if (!plan->identityProblem.isEmpty()) {
                const auto answer = QMessageBox::question(
                    this, tr("Another unit"),
                    tr("%1.\n\nRestore it onto this unit anyway?").arg(plan->identityProblem),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
                if (answer != QMessageBox::Yes) {
                    message(tr("Restore cancelled; nothing was written"));
                    return;
                }
                force = true;
            }
            startRestore(record, force);
        });
}

void MainWindow::startRestore(const BackupRecord& record, bool force) {
    DeviceSession* session = m_session.get();
    QThread* guiThread = thread();
    auto created = std::make_shared<std::shared_ptr<UpgradeTask>>();
    runOffGuiThread(
        Work::CreatingTask,
        [session, record, force, guiThread, created] {
            const Result result = session->createRestoreTask(record, force, *created);
            if (*created)
                (*created)->moveToThread(guiThread);
            return result;
        },
        [this, created](const Result& result) { taskCreated(result, *created, Job::Restore); });
}

void MainWindow::taskCreated(const Result& result, const std::shared_ptr<UpgradeTask>& task, Job job) {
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
    m_job = job;
    connect(task.get(), &UpgradeTask::progress, this, &MainWindow::progress);
    if (job != Job::Upgrade) {
        // A backup and a restore report their bytes only: the bar follows them.
        connect(task.get(), &UpgradeTask::bytesWritten, this, [this](qint64 done, qint64 total) {
            progress(total > 0 ? static_cast<int>(done * 100 / total) : 0, 100);
        });
    }
    connect(task.get(), &UpgradeTask::message, this, &MainWindow::message);
    connect(task.get(), &QThread::finished, this, &MainWindow::uploadFinished);
    // The connection made the task: a remote one leaves the firmware widgets disabled for good.
    m_remoteUpload = m_session->mode() == DeviceSession::Mode::Remote;
    m_remoteUploadStarted = m_remoteUploadStarted || m_remoteUpload;
    m_taskRunning = true;
    task->start(QThread::InheritPriority);
    logMessage(LOG_DEBUG, "Task started");
    applyWidgetStates();
}

void MainWindow::addSettingsMenu() {
    // Kept out of the form, which holds the upgrade's own controls; the menu bar adds nothing to them.
    QMenu* settings = menuBar()->addMenu(tr("&Settings"));
    settings->setObjectName("m_settings");
    m_verifyAfterWriting = settings->addAction(tr("Verify after writing"));
    m_verifyAfterWriting->setObjectName("a_verifyAfterWriting");
    m_verifyAfterWriting->setCheckable(true);
    m_verifyAfterWriting->setChecked(QSettings().value(kVerifyAfterWritingKey, false).toBool());
    connect(m_verifyAfterWriting, &QAction::toggled, this,
            [](bool on) { QSettings().setValue(kVerifyAfterWritingKey, on); });
    m_backUpBeforeWriting = settings->addAction(tr("Back up before writing"));
    m_backUpBeforeWriting->setObjectName("a_backUpBeforeWriting");
    m_backUpBeforeWriting->setCheckable(true);
    m_backUpBeforeWriting->setChecked(QSettings().value(kBackUpBeforeWritingKey, false).toBool());
    m_backUpBeforeWriting->setToolTip(
        tr("Each standard upgrade first backs the unit up into %1").arg(backupFolder()));
    connect(m_backUpBeforeWriting, &QAction::toggled, this,
            [](bool on) { QSettings().setValue(kBackUpBeforeWritingKey, on); });
}

void MainWindow::addDeviceActions() {
    QAction* backUp = ui->menuDevice->addAction(tr("Back up device..."));
    backUp->setObjectName("a_backUpDevice");
    connect(backUp, &QAction::triggered, this, &MainWindow::backUpDevice);
    QAction* restore = ui->menuDevice->addAction(tr("Restore backup..."));
    restore->setObjectName("a_restoreBackup");
    connect(restore, &QAction::triggered, this, &MainWindow::restoreBackup);
    ui->menuDevice->setEnabled(false); // until a device is connected
}

void MainWindow::refuseAddress(const std::string& text) {
    logMessage(LOG_ERROR, "%s", text.c_str());
    showError(QString::fromStdString(text));
}

void MainWindow::showError(const QString& text) {
    QMessageBox::critical(this, tr("Error"), text);
}

void MainWindow::runOffGuiThread(Work kind, std::function<Result()> work,
                                 std::function<void(const Result&)> done) {
    if (m_worker)
        m_worker->wait(); // the previous one has ended; its thread object goes now
    auto result = std::make_shared<Result>();
    m_worker = std::make_unique<WorkThread>([work = std::move(work), result] {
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
        m_worker->wait();
        m_work = Work::None;
        QApplication::restoreOverrideCursor();
        applyWidgetStates();
        done(*result);
    });
    m_work = kind;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    applyWidgetStates();
    m_worker->start();
}

void MainWindow::cancelWork() {
    if (m_work != Work::None)
        m_session->cancel();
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
    ui->menuDevice->setEnabled(idle && m_connected);
}
