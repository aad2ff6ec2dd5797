#pragma once
// The commands of tolvek-upgrade-cli. Standard output (`out`) carries only what a command prints;
// the log and the I/O traces go to the log file; errors go to standard error in operator words.

#include "cli/clioptions.h"
#include "cli/progressbar.h"
#include "history/historystore.h"
#include "tasks/devicesession.h"
#include "tasks/operationrecord.h"
#include "tasks/upgradetask.h"

#include "rollout/rolloutunit.h"
#include "signing/signaturecheck.h"
#include "station/stationconfig.h"

#include <QJsonObject>
#include <QObject>
#include <QSharedPointer>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

class Fleet;
class GenericBundle;
namespace station {
class UnitLock;
}

class CliApp : public QObject {
    Q_OBJECT
public:
    // `station`: the station file as read (its defaults when there is none).
    CliApp(CliOptions options, station::StationConfig station, FILE* out);
    ~CliApp() override;

    // Runs the command; returns the exit status.
    int run();

    // Ctrl-C or SIGTERM; called by the thread that watches for them, whatever the main thread is
    // doing (a connection attempt blocks it). A fleet is told in its event loop and stops its
    // devices. Any other command is stopped the way closing the window stops one: the running task
    // and the device request in progress end, nothing new is sent to the device, and run() returns
    // 130 once the command has unwound (for a device that answers nothing, after one line read).
    // A second one ends the process at once.
    void interrupt();

private:
    int list();
    int inspect();
    int info();
    int upload();
    int remote();
    int fleet();
    int backup();
    int restore();
    int restoreSettings();
    int sign();
    // What this station asks of the files it takes: the station file's trust folder and policy, and
    // --require-signature / --allow-unsigned.
    signing::SignaturePolicy signaturePolicy() const;
    // Says who signed the file the command took (and keeps it for the closing event and the plan), or
    // that it is not signed; the warning of --allow-unsigned goes to standard error as well.
    void reportSignature(const signing::SignatureCheck& check);
    // A notice beside the output (an unsigned file): standard error and the log.
    void notice(const QString& text);
    int history();
    // The history's location: --history, else the station file's.
    QString historyLocation() const;
    // Opens the history and starts the record of a command that appends one. A history that cannot be
    // opened is warned about; the command still runs.
    void beginRecord();
    // Appends the record of the command that ends with `code` (before its end event is printed); a
    // record that cannot be written is warned about.
    void appendRecord(int code);
    // Says on standard error and in the log that this run is not recorded, and why.
    void historyWarning(const QString& why);
    // The steps restore and restore-settings share. Locks the unit (not for a dry run), connects and
    // checks that it can be restored; returns 0 or the exit status of the failure (already reported).
    int connectForRestore();
    // The end of a restore's dry run: the plan's lines, then whether the `what` ("restore",
    // "settings restore") would go ahead or fail with `refusal`.
    void endRestoreDryRun(const QStringList& describe, bool canGoAhead, const QString& what,
                          const QString& refusal);
    // A plan that cannot go ahead: the connection, then `refusal` as the failure.
    int refuseRestore(const QString& refusal);
    // Makes the operation with `create` and asks it for its plan (the last of a list's): what a dry
    // run prints and what a run that would not go ahead is refused with. `what` ("upgrade",
    // "restore", "settings restore") words a plan that could not be made. Returns 0 or the exit
    // status of the failure (already reported).
    int planOperation(const std::function<DeviceSession::Result(std::shared_ptr<UpgradeTask>&)>& create,
                      const QString& what, std::shared_ptr<UpgradeTask>& task, OperationPlan& plan);
    // Runs the restoring `task` (as planned) to its end and says `completed` when it is done.
    int runRestore(const std::shared_ptr<UpgradeTask>& task, const QString& completed);
    // upload --dry-run of `firmware` on the connected bootloader.
    int dryRun(const QSharedPointer<GenericBundle>& bundle, const QString& firmware);
    // Backs the connected bootloader up into the file `path`, or with `intoFolder` into a file of its
    // own in the folder `path`. Returns 0 or the exit status of the failure (already reported).
    int takeBackup(const QString& path, bool intoFolder, bool* partial = nullptr);

    // The connection, made on first use.
    DeviceSession& session();
    // Opens the address and identifies the bootloader as the window's Connect does.
    // Returns 0 or the exit status of the failure (already reported).
    int connectBootloader(const std::string& address);
    // Takes the one-writer lock of the unit at `lineAddress` before its line is opened, held until
    // the command ends. Returns 0, or 3 when another process writes to the unit (already reported).
    int lockUnit(const std::string& lineAddress);
    // Says that the device is connected: "Connection established" and the phase.
    void reportConnected();
    // Shows what `task` reports (messages, phases, the bar, bytes) as it happens.
    void follow(UpgradeTask& task);
    // Starts the task and runs an event loop until it ends. After a Ctrl-C it starts nothing.
    void waitFor(UpgradeTask& task);
    // follow() and waitFor(), then records how the task ended and whether it wrote, for the closing
    // event; returns the outcome.
    TaskOutcome runToEnd(UpgradeTask& task);
    // Shows one operator message of a task, as the window's message pane would.
    void taskMessage(const QString& text);

    // As a fleet's unit with --journal-unit: identifies the connected unit and, when it is the one the
    // journal records done at its address, says so and records the outcome "skipped" (nothing is
    // written); false when it is another unit, or one that cannot be told apart.
    bool skippedByJournal();
    // Records who the unit is for the closing event (and says it with the unit event).
    void reportUnit(const UnitIdentity& before, const UnitIdentity& after,
                    const QList<VersionChange>& versions = QList<VersionChange>());

    // Who the connected unit is at the end, when the operation did not say: its system type, and after
    // a backup or restore that ended done its settings' identity. Empty when nothing was connected.
    QJsonObject unitAtEnd();
    // With --json: the closing event of upload and remote, from the outcome the command recorded.
    int finishRun(int code);
    // One compact JSON document on its own line.
    void printJson(const QJsonObject& object);
    // An event line of upload and remote, printed with --json only.
    void event(const QJsonObject& object);

    // Prints one line to standard output (not with --json), clearing the progress bar around it.
    void say(const QString& line);
    // How the command line writes an older version anyway, after the refusal's words.
    static QString olderAdvice() { return "; --allow-older writes it anyway; nothing was written"; }
    // The remote upgrade's question, as the window asks it, with the versions it would commit.
    static QString commitQuestion(const QList<VersionChange>& versions);

    // Reports a failure on standard error and in the log.
    void fail(const QString& text);

    CliOptions m_options;
    station::StationConfig m_station;
    FILE* m_out;
    ProgressBar m_bar;
    std::mutex m_interruptLock; // guards the three below, which interrupt() reaches from its thread
    std::unique_ptr<DeviceSession> m_session;      // the connection, cancelled on Ctrl-C
    std::unique_ptr<station::UnitLock> m_unitLock; // the unit this command writes to, while it runs
    Fleet* m_fleet = nullptr;                      // the running fleet
    UpgradeTask* m_runningTask = nullptr;          // the task waitFor() runs, stopped on Ctrl-C
    // Set by interrupt(): from then on the command prints nothing more and ends with 130.
    std::atomic<bool> m_interrupted{false};
    QString m_outcome;              // how upload or remote ended, for the closing event: done, failed, ...
    QString m_failure;              // the last failure reported
    bool m_changed = false;         // the task began writing to the device
    QJsonObject m_identity;         // who the unit is, for the closing event; empty when not known
    bool m_connected = false;       // the unit answered its identification
    RolloutUnit m_unit;             // followed by its phases: what it holds when interrupted
    bool m_documentPrinted = false; // --json --dry-run: the plan document is out
    signing::Signer m_signer;       // who signed the file the command took, when it was signed
    std::unique_ptr<history::HistoryStore> m_history; // where this run's record goes; null when it cannot
    std::unique_ptr<OperationRecord> m_record;        // the record of a command that appends one
};
