#pragma once
// What every upgrade task shares: a worker thread that runs one flow, the operator messages and
// progress it emits, typed phase and byte events beside them, a typed outcome that front ends read
// once the thread has finished, and the answer to the commit question a remote upgrade ends with, so
// that nothing decides anything from a message's text or from a task's concrete type.

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// How a flow ended.
enum class TaskOutcomeKind {
    Running,         // not started, or still running
    Done,            // the device confirmed everything the flow did
    Current,         // the device already held what the flow would write; nothing was written
    Failed,          // the flow stopped; `reason` is the message that said why
    Stopped,         // stop() ended it before it finished
    CommitRequested, // a remote upgrade reached the commit question
    Committed,       // the question was answered: the device keeps the new firmware
    RolledBack,      // the question was answered: the device restarted into its previous firmware
};

struct TaskOutcome {
    TaskOutcomeKind kind = TaskOutcomeKind::Running;
    QString reason;
    bool partial = false; // Done, of less than was asked: a backup without a file system it could not read
};

// Short lower-case name of an outcome kind, for logs and machine-readable output.
const char* outcomeName(TaskOutcomeKind kind);

// The stages of an upgrade: one vocabulary for the standard, secure and remote flows, so that a front
// end follows a device without reading its messages. A flow goes through them in this order, skipping
// those it has no use for; the answer to the commit question adds its own (a roll-back goes through
// Rebooting and Reconnecting once more).
enum class UpgradePhase {
    Connected,      // the device answered and identified itself; reported by whoever connected, from
                    // the session's result (no task emits it)
    Preparing,      // the flow checks the device against the firmware file and reads what it needs
    Reading,        // a backup (an operation of its own, first in a list "back up, then upgrade"):
                    // file `index` (from 1) of `count` is read from the device
    Writing,        // image `index` (from 1) of `count` goes to the device
    Verifying,      // the written files are read back and compared (a verification, an operation of
                    // its own after the upgrade): file `index` (from 1) of `count`, then the settings
    Settings,       // the unit's settings file is rewritten (bootloader) or sent along (remote)
    Rebooting,      // the device was asked to restart; the flow watches for proof that it did
    Reconnecting,   // the restarted device is awaited until it identifies again
    CommitQuestion, // the new firmware runs; the flow ends asking whether to keep it
    Committing,     // the answer: keep the new firmware
    RollingBack,    // the answer: return to the previous firmware
};

// Short lower-case name of a phase, for logs and machine-readable output.
const char* phaseName(UpgradePhase phase);
// The phase phaseName() calls `name`; false for any other text.
bool phaseFromName(const QString& name, UpgradePhase& phase);

// Who a unit is, as its settings file names it: for reports that follow a unit through an upgrade.
struct UnitIdentity {
    bool known = false; // the flow read the unit's identity
    int systemType = -1, subtype = -1;
    quint32 deviceId = 0; // 0 when the unit has none
    QByteArray mac;       // empty when the unit has none
    bool settingsFound = false; // the unit's settings file was found (what a backup and a restore read)
};

// The answer to a remote upgrade's commit question.
enum class CommitAnswer { Commit, RollBack };

// What an operation does to a unit: the three upgrades (standard, secure, remote), the verification
// of a standard one (which follows it in a list), a whole-unit backup, the restore of one, and the
// restore of a station copy of the unit's settings file.
enum class OperationKind { Upgrade, Verify, Backup, Restore, RestoreSettings };

// "the upgrade", "the verification", "the backup", "the restore", "the settings restore": an
// operation as a sentence names it.
QString operationName(OperationKind kind);

Q_DECLARE_METATYPE(UpgradePhase)

struct UpgradePlan;         // tasks/upgradeplan.h
struct RestorePlan;         // tasks/restoretask.h
struct SettingsRestorePlan; // tasks/restoresettingstask.h

// What one operation would do, worked out by the operation itself without writing (the dry run): the
// lines an operator reads, the verdict, and the plan's own details for a front end that renders
// them in another form (a JSON document) — the one that matches `kind`, the others null.
struct OperationPlan {
    OperationKind kind = OperationKind::Upgrade;
    QString description;   // the operation's description()
    QStringList lines;     // what it would do, one line each, without the verdict
    bool goesAhead = true; // it would go ahead (an upgrade of a unit that holds the firmware: too)
    bool writes = false;   // ... and would write to the unit
    QString reason;        // why it would not go ahead; empty when it would
    // A restore's: why the backup or copy is not of this unit (what forcing it overrides); empty when
    // nothing says so.
    QString identityProblem;

    std::shared_ptr<const UpgradePlan> upgrade;                 // the standard and secure upgrades
    std::shared_ptr<const RestorePlan> restore;                 // the restore of a backup
    std::shared_ptr<const SettingsRestorePlan> settingsRestore; // the restore of a settings copy
};

// One operation on a unit, run on a thread of its own (start()) or, in a list, on the thread of the
// runner that runs the list (tasks/operationrunner.h). Each kind says what it is, words its own
// failures, and reports its phases and bytes through the typed events below.
class UpgradeTask : public QThread {
    Q_OBJECT
public:
    explicit UpgradeTask(QObject* parent = nullptr);

    // What this operation does; a runner answers for the operation that ended the list.
    virtual OperationKind operationKind() const { return OperationKind::Upgrade; }
    // The operation that decided the outcome: itself, or for a runner the one that failed or ended.
    virtual OperationKind endedBy() const { return operationKind(); }

    // Whether this operation only checks what the one before it did (a verification): a list ending
    // with it is what that one is, and when that one did not end done its words say it all.
    virtual bool checksTheOneBefore() const { return false; }

    // One line an operator reads: "Upgrade with firmware.fw", "Back the unit up into DIR", ...
    virtual QString description() const = 0;
    // What a run would do, worked out now without writing (the dry run): one plan, or for a runner
    // its operations' plans in the order they would run. Reads the device on the calling thread
    // (the thread that made the operation; not while it runs); transport errors and time-outs
    // propagate.
    virtual QList<OperationPlan> plan() = 0;
    // The file the operation writes from (a firmware file, a backup), as its description names it;
    // set by whoever made the operation. Empty when not set: the description then says what it is.
    void setSourceName(const QString& name) { m_sourceName = name; }
    QString sourceName() const { return m_sourceName; }

    // Runs the flow on the calling thread, as the task's own thread does: what a runner calls for
    // each operation of its list. Not while the task's thread runs.
    void runHere();

    // Gives the task (a runner: with every operation of its list) to `thread`, whose event loop then
    // delivers its signals' connections and deletes it: what a front end does with a task made on a
    // worker thread. Called on the thread the task lives in.
    virtual void moveWithOperations(QThread* thread) { moveToThread(thread); }

    // How the flow ended (Running until the thread has finished), or how the answer to its commit
    // question did. Any thread.
    TaskOutcome outcome() const;

    // Asks the running flow to end at once: waits inside the flow return, and the hook below cancels
    // the device channel so that a request in progress ends too. Any thread; returns at once.
    void stop();
    bool stopRequested() const { return m_stopRequested.load(); }

    // Called by stop(), from the stopping thread: cancels whatever the flow may be blocked on.
    void setCancelHook(std::function<void()> hook) { m_cancelHook = std::move(hook); }

    // Answers the commit question the flow ended with (outcome CommitRequested): keeps the new
    // firmware or returns the device to its previous one. Call once the thread has finished, from one
    // thread; it talks to the device on the calling thread and blocks as the flow would (a roll-back
    // waits for the restart; stop() ends that wait). Emits the phase (Committing or RollingBack), the
    // messages of the answer and, when it fails, the reason as the last message. Returns the new
    // outcome, which outcome() gives from then on: Committed, RolledBack, Failed with the reason (an
    // error of the line is one, with its text), or Stopped. A task that is still running or did not
    // end at the question is left as it is: the result is Failed, with the reason, and nothing is
    // sent.
    TaskOutcome answerCommitQuestion(CommitAnswer answer);

    // Whether the flow has begun to write to the device (it announced its images); false for a flow
    // that ended before, which left the device as it was. Any thread.
    bool beganWriting() const { return m_beganWriting.load(); }

    // The unit as the flow found it, and as the flow left it when it ended done or current (not
    // known otherwise). Read once the thread has finished.
    UnitIdentity unitBefore() const { return m_unitBefore; }
    UnitIdentity unitAfter() const { return m_unitAfter; }

    // Bytes the operation has written or read so far, as its byte events last told them (a runner:
    // of all its operations). Any thread.
    virtual qint64 bytesMoved() const { return m_bytesMoved.load(); }

signals:
    // `current` of `total`; the standard upgrade reports percent of 100, each file an equal share.
    // The window's bar follows the byte events instead, so that its fill and its text tell one measure.
    void progress(int current, int total);
    void message(QString msg);
    // The flow entered `phase`; with Writing, image `index` (from 1) of `count`, otherwise 0 and 0.
    void phaseChanged(UpgradePhase phase, int index, int count);
    // Bytes of the images the device has taken so far, of `total`: the sizes of every image this run
    // writes, added up (an image the manifest lists twice counts twice). Never decreases within a
    // run; reported at each image's start, about each hundredth of the total within an image, and
    // once everything is written, which makes `done` equal `total`.
    void bytesWritten(qint64 done, qint64 total);
    // The same for an operation that reads (a backup): bytes of the files read from the device.
    void bytesRead(qint64 done, qint64 total);

protected:
    // Runs flow() (runHere()); an exception ends it with failureText(). The outcome is set before
    // the thread's finished() is emitted.
    void run() final;
    virtual void flow() = 0;
    // The reason an exception that ended the flow gives, from its text: the upgrades' "Unable to
    // upload image: %1"; an operation that uploads nothing words it its own way.
    virtual QString failureText(const QString& error) const;
    // A runner enters no Preparing of its own: each operation of its list does.
    void setAnnouncesPreparing(bool announces) { m_announcesPreparing = announces; }
    // For a runner: an operation of its list has begun to write.
    void noteWriting() { m_beganWriting = true; }

    // Emits `text` and records the flow as failed with that reason. The flow returns after it.
    void fail(const QString& text);
    // Emits "Successfully done" (or `text`, the words of an operation that is no upgrade) and records
    // the flow as done (`partial`: of less than was asked).
    void succeed();
    void succeed(const QString& text, bool partial = false);
    // Emits "The unit already holds this firmware; nothing was written" and records the flow as
    // Current. Only before the first write.
    void alreadyCurrent();
    void setOutcome(TaskOutcomeKind kind, const QString& reason = QString());

    // Recorded by the flow for unitBefore() and unitAfter().
    void setUnitIdentity(const UnitIdentity& before, const UnitIdentity& after) {
        m_unitBefore = before;
        m_unitAfter = after;
    }

    // Waits `ms` unless stop() comes first; false when stopped.
    bool waitUnlessStopped(int ms);

    // Typed events, emitted on the thread that runs the flow (or answers the question). run() enters
    // Preparing before flow() starts.
    void enterPhase(UpgradePhase phase);
    // Before the first write: the images this run writes, in order; their sizes make the byte total.
    void beginImages(const QList<QByteArray>& images);
    // The same, by the images' sizes.
    void beginImagesOfSizes(const QList<int64_t>& sizes);
    void beginImageSizes(const QList<int64_t>& sizes, bool reading = false);
    // The same with the sizes alone, for files that are read (a backup, which knows the sizes its
    // files are listed with): their bytes are reported with bytesRead.
    void beginReading(const QList<int64_t>& sizes);
    // Image `position` (from 0, in the list given to beginImages) is about to be written: the phase
    // Writing (or `phase`, for a backup's Reading), image position + 1 of the count; the images before
    // it count as done.
    void startImage(int position, UpgradePhase phase = UpgradePhase::Writing);
    // `done` of `total` bytes of the current image have gone to the device (counted the way the
    // writer counts them: blocks, pieces), reported as that share of the image's size. Ignored when
    // no image is being written or `total` is not positive.
    void imageProgress(int64_t done, int64_t total);
    // Every image is written: the bytes reach the total.
    void imagesWritten();

    // The flow-specific answer to the commit question; called by answerCommitQuestion() only on a
    // task whose flow ended at the question, after it has entered the answer's phase. Returns the
    // outcome (Committed, RolledBack, or Failed with the reason) and emits the messages of success;
    // exceptions may propagate. The default refuses: no other flow asks the question.
    virtual TaskOutcome answer(CommitAnswer answer);

private:
    // Emits the byte count when it has grown by a hundredth of the total since the last report, or
    // at once with `always`.
    void reportBytes(int64_t done, bool always);

    // Standard types rather than Qt's: ThreadSanitizer sees the order they make between threads.
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    TaskOutcome m_outcome;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_beganWriting{false};
    std::atomic<qint64> m_bytesMoved{0};
    UnitIdentity m_unitBefore, m_unitAfter; // written by the flow, read after its thread finished
    std::function<void()> m_cancelHook;
    QString m_sourceName;

    // The byte count of the run; used by the thread that runs the flow only.
    QList<int64_t> m_imageSizes;
    int64_t m_bytesTotal = 0;
    int64_t m_bytesBefore = 0;    // of the images before the current one
    int m_currentImage = -1;      // -1 when no image is being written
    int64_t m_bytesReported = -1; // the last count emitted
    bool m_reading = false;       // the images are read (a backup), not written
    bool m_announcesPreparing = true;
};
