#pragma once
// The operator's window: the device list and the remote address, the two connection procedures,
// the firmware file, the upload and its progress, the operator messages, the commit question of a
// remote upgrade, and the settings (read-back verification, asking before writing, a backup before
// writing). Around the form: the Device menu (what the device holds, its backup and restore), the plan
// of a bootloader upgrade before it writes, the rate and time left on the progress bar, a status bar
// with the connection and the phase, and the Help menu. Connections, plans and upgrades go through the
// same DeviceSession, plan and tasks as the command line.
//
// Device work never runs in the GUI thread: a connection, the creation of a task (a standard task
// reads the device's media) and the answer to the commit question run on a worker thread while the
// window stays live, with its buttons disabled and a busy cursor; the upgrade itself runs on the
// task's own thread. Closing the window cancels whatever is in progress and waits for it to end.

#include "bundle/genericbundle.h"
#include "signing/signaturecheck.h"
#include "station/stationconfig.h"
#include "station/unitlock.h"
#include "tasks/devicesession.h"
#include "tasks/operationrecord.h"
#include "tasks/transferrate.h"
#include "tasks/upgradeplan.h"
#include "tasks/upgradetask.h"
#include "tolvekio/linemanager.h"

#include <QMainWindow>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QAction;
class QDialog;
class QLabel;
class QMenu;
class QMimeData;
class QThread;

namespace Ui {
class MainWindowClass;
}

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Where Settings > "Back up before writing" puts its backups: "backups" in the user's data folder.
    static QString backupFolder();
    // Stops what still runs and waits for it, then releases the bootloader driver, the task and the
    // rest, in that order.
    ~MainWindow() override;

    // For tests: the remote upgrade's waits after a reboot (the real ones until this is called).
    void setRemoteTiming(const RemoteTiming& timing) { m_upgradeOptions.remoteTiming = timing; }

    // Where the copies of the units' settings go and the folder Help > "Open log folder" opens: the
    // log's folder (the working folder until this is called).
    void setOutputFolder(const QString& folder);
    QString outputFolder() const;
    // The station file as read at start (its defaults when there is none).
    void setStation(const station::StationConfig& config) { m_station = config; }
    const station::StationConfig& station() const { return m_station; }

    // The Device menu; the device's own actions go below its separator.
    QMenu* deviceMenu() const { return m_deviceMenu; }

    // The slots keep this order: it is the class's slot index order.
public slots:
    void browse();
    void upload();
    void deviceConnect();
    void rpuConnect();

private slots:
    void progress(int current, int total);
    void message(QString msg);
    void uploadFinished();
    void updateMessages();
    void commitRequest();

protected:
    void closeEvent(QCloseEvent* event) override;
    // A .fw file dropped anywhere on the window is chosen as browse() would choose it.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // Re-reads the device list as its drop-down opens; takes file drops from the child widgets
    // that would otherwise insert the file's name as text.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What runs on the worker thread, if anything.
    enum class Work { None, Connecting, Planning, CreatingTask, Answering, Reading };

    // The upload rule of openUploadFile; m_bundle keeps the last one tried, m_bundlePath its file.
    // A file that cannot be uploaded (no bundle, a damaged backup) is refused with an error box.
    // True when one opened.
    bool openBundle(const QString& path);
    // What the station asks of the files it takes (its trust folder and policy).
    signing::SignaturePolicy signaturePolicy() const;
    // Shows who signed the chosen file (beside it, in the status bar and the message pane), or that it
    // is not signed; an empty check clears both labels.
    void showSignature(const signing::SignatureCheck& check);
    // Steps of browse() after the dialog: remembers the folder, opens the file, shows the changelog.
    void chooseFile(const QString& path);
    // The .fw file a drag carries, or an empty text when it carries anything else.
    QString droppedFirmware(const QMimeData* mime) const;
    bool takeFileDrop(QEvent* event);

    void refreshDeviceList();
    // `identity`: who the unit is, when the connection read it.
    void connectionEnded(const DeviceSession::Result& result, const UnitIdentity& identity = UnitIdentity());
    // Has the core make the bootloader upgrade (with a backup first, the list of both) off the GUI
    // thread and asks it for its plans, then planned().
    void planUpload(const UpgradeOptions& options);
    // Shows the plans (in the pane, or in a question with "Ask before writing"), then starts the
    // operations that made them; a plan that would fail stops here with its reason, before anything
    // is written.
    void planned(const DeviceSession::Result& result, const std::shared_ptr<UpgradeTask>& task,
                 const QList<OperationPlan>& plans);
    // The status bar's connection says what the upgrade moves each medium between.
    void showVersions(const QList<VersionChange>& versions);
    void createTask(const UpgradeOptions& options);
    // Starts the task (one operation or a list of them) and follows it; the box that ends it names
    // the operation that ended it.
    void taskCreated(const DeviceSession::Result& result, const std::shared_ptr<UpgradeTask>& task);
    // The unit cannot be backed up before writing (`why`, its own sentence): says so, and how to
    // upgrade it without the backup.
    void refuseBackup(const QString& why);
    // The Device menu's backup and restore actions (enabled while connected and idle).
    void addDeviceActions();
    // Device > "Back up device...": asks for a file name and reads the connected unit into it.
    void backUpDevice();
    // Device > "Restore backup...": asks for a backup, checks it and the unit it was taken of, asks
    // whether to go on when that is another unit, and writes it back.
    void restoreBackup();
    // Device > "Restore settings...": asks for a station copy of a unit's settings file (where the
    // upgrades keep them), checks it and the unit it is of, asks whether to go on when that is another
    // unit, and writes it back as the unit's settings file.
    void restoreSettings();
    // Makes a restoring operation: with `force`, one that restores onto another unit.
    using MakeRestore = std::function<DeviceSession::Result(bool force, std::shared_ptr<UpgradeTask>&)>;
    // Checks off the GUI thread that the unit can be restored, makes the operation with `make` and
    // asks it for its plan; then shows a refusal, or asks whether to restore onto another unit (and
    // makes the forced operation when yes), and starts the operation.
    void planRestoreAndAsk(MakeRestore make);
    // Takes the unit's lock, makes a writing task with `create` off the GUI thread and starts it.
    void startWriteTask(std::function<DeviceSession::Result(std::shared_ptr<UpgradeTask>&)> create);
    // Settings > "Verify after writing", "Ask before writing" and "Back up before writing", kept with
    // QSettings (off until the operator turns them on).
    void addSettingsMenu();
    // Device > "Device information..." (and room for more); Help > "Open log folder" and "About".
    void addDeviceMenu();
    void addHelpMenu();
    void addStatusBar();
    void showDeviceInformation();
    // Device > "History...": the station history's records, of the connected unit by default.
    void showHistory();
    // Starts the record of `task`, just started; recordEnd() appends it once the operation has ended
    // (a remote upgrade: once its commit question is answered).
    void beginRecord(const UpgradeTask& task);
    void recordEnd(const UpgradeTask& task);
    void showAbout();
    void phaseChanged(UpgradePhase phase, int index, int count);
    void bytesWritten(qint64 done, qint64 total);
    void setPhaseText(const QString& text);
    void showError(const QString& text);
    // An address that is none of the forms: logged and shown; nothing is opened.
    void refuseAddress(const std::string& text);
    // Takes the unit's one-writer lock before a write; false (after the error box) when another
    // process writes to it.
    bool lockUnitForWriting();

    // Runs `work` on a worker thread, then `done` with its result in the GUI thread. An exception
    // that escapes `work` becomes a failure carrying its message.
    void runOffGuiThread(Work kind, std::function<DeviceSession::Result()> work,
                         std::function<void(const DeviceSession::Result&)> done);
    // Ends device work in progress without waiting: the connection's channel and the task.
    void cancelWork();
    void applyWidgetStates();

    std::unique_ptr<Ui::MainWindowClass> ui;
    std::shared_ptr<UpgradeTask> m_task;
    // Holds the current driver (bootloader or remote): the connection mode.
    std::unique_ptr<DeviceSession> m_session;
    QString m_messages;
    std::mutex m_messagesMutex;
    std::shared_ptr<tolvekio::LineManager> m_lineManager;
    QSharedPointer<GenericBundle> m_bundle;
    QAction* m_verifyAfterWriting = nullptr;  // owned by the settings menu
    QAction* m_askBeforeWriting = nullptr;    // owned by the settings menu
    QAction* m_backUpBeforeWriting = nullptr; // owned by the settings menu
    QMenu* m_deviceMenu = nullptr;            // owned by the menu bar
    QAction* m_deviceInformation = nullptr;   // owned by the device menu
    QAction* m_history = nullptr;             // owned by the device menu
    QAction* m_backUpDevice = nullptr;        // owned by the device menu
    QAction* m_restoreBackup = nullptr;       // owned by the device menu
    QAction* m_restoreSettings = nullptr;     // owned by the device menu
    QLabel* m_phaseLabel = nullptr;           // owned by the status bar
    QLabel* m_connectionLabel = nullptr;      // owned by the status bar
    QLabel* m_signatureLabel = nullptr;       // owned by the status bar: who signed the chosen file
    QLabel* m_signerLabel = nullptr;          // owned by the firmware box: the same, beside the file
    signing::Signer m_bundleSigner;           // who signed m_bundle's file, when it is signed
    // Where m_bundle's bytes are: the checked copy of a signed file, else the file itself.
    QString m_bundleReadFrom;
    UpgradeOptions m_upgradeOptions;          // verification is taken from the menu at each upload
    QString m_connectingAddress;              // the address of the connection being made or made
    // The one-writer lock of that unit, taken at the first write and held while the window lives.
    std::unique_ptr<station::UnitLock> m_unitLock;
    station::StationConfig m_station;
    std::unique_ptr<OperationRecord> m_record; // of the running operation, until it is appended
    history::UnitId m_lastUnit;                // who the connected unit was at its last operation's end
    TransferRate m_rate;  // of the running task's bytes
    QString m_bundlePath; // the file m_bundle was opened from

    std::unique_ptr<QThread> m_worker;
    Work m_work = Work::None;
    bool m_connected = false;
    bool m_taskRunning = false;
    bool m_remoteUpload = false;        // the running or last task is a remote upgrade
    bool m_remoteUploadStarted = false; // a remote upload leaves the firmware widgets disabled
};
