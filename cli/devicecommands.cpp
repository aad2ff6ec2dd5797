// The commands that talk to a device: info, upload, remote, backup, restore.
#include "cli/cliapp.h"

#include "bundle/backupfile.h"
#include "bundle/firmwarefile.h"
#include "bundle/genericbundle.h"
#include "cli/clievent.h"
#include "history/historystore.h"
#include "log/log.h"
#include "log/product.h"
#include "rollout/journal.h"
#include "rollout/unitoutcome.h"
#include "station/unitlock.h"
#include "tasks/deviceinventory.h"
#include "tasks/devicesession.h"
#include "tasks/restoresettingstask.h"
#include "tasks/restoretask.h"
#include "tasks/settingscopy.h"
#include "tasks/upgradeplan.h"
#include "tasks/uploadfile.h"
#include "tolvekio/deviceaddress.h"
#include "tolvekio/standardlinemanager.h"
#include "tolvekio/usb/usbdebuglog.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace {

// Maps how a task ended to the process's exit status. Current counts as success because the unit
// already holds what was asked for, and RolledBack because a rollback is one of the two answers
// remote() can give. A task stopped midway gives 130. Running, which is no end at all, is treated
// as a failure and gives 1.
int exitStatusFor(TaskOutcomeKind kind) {
    // The switch has no default label, so a compiler that warns about unhandled enumerators points
    // here when a kind is added. Until it gets a case, a new kind drops through to the failure
    // status below.
    switch (kind) {
    case TaskOutcomeKind::Done:
    case TaskOutcomeKind::Current:
    case TaskOutcomeKind::CommitRequested:
    case TaskOutcomeKind::Committed:
    case TaskOutcomeKind::RolledBack:
        return kExitSuccess;
    case TaskOutcomeKind::Stopped:
        return kExitInterrupted;
    case TaskOutcomeKind::Running:
    case TaskOutcomeKind::Failed:
        break;
    }
    return kExitFailed;
}

// What an upload refuses on a connection that cannot read its files back, the option named.
QString cannotCompareText(bool skipCurrent) {
    // When both options were given, --skip-current is the one named. upload() and dryRun() both
    // take their refusal from here, so a dry run words it exactly as the real run does.
    return QString("%1 needs a standard bootloader: this one cannot read its files back; nothing was written")
        .arg(skipCurrent ? "--skip-current" : "--verify");
}

} // namespace

// Sends one text to the log, to the user and to the event stream. follow() connects the tasks'
// message signal here and the commands also call it directly, so both kinds of message look alike.
void CliApp::taskMessage(const QString& text) {
    // The text goes in as an argument and not as the format, so a percent sign in a file name or a
    // device's message is printed as it stands.
    logMessage(LOG_INFO, "%s", text.toLocal8Bit().constData());
    say(text);
    event(CliEvent::message(text));
}

// The Connected phase is reported by the command, since the connection is made before the task
// exists. The restores hold it back until the plan has been judged, and the dry runs never send
// it.
void CliApp::reportConnected() {
    taskMessage("Connection established");
    event(CliEvent::phaseEntered(UpgradePhase::Connected, 0, 0));
}

// Connects a task's signals to the output. It must be called before waitFor(), which starts the
// task, or the first signals would reach nobody. With `this` as the context object, signals
// emitted on the task's own thread are queued and handled on this object's thread, while waitFor()
// runs its event loop.
void CliApp::follow(UpgradeTask& task) {
    connect(&task, &UpgradeTask::message, this, &CliApp::taskMessage);
    connect(&task, &UpgradeTask::phaseChanged, this, [this](UpgradePhase phase, int index, int count) {
        UnitEvent entered;
        entered.kind = UnitEvent::Kind::Phase;
        entered.phase = phase;
        entered.image = index;
        entered.images = count;
        // m_unit is given the same phase, image index and image count as the event that follows,
        // so the two stay in step.
        m_unit.take(entered);
        event(CliEvent::phaseEntered(phase, index, count));
    });
    // `last` belongs to this connection and keeps its value between calls. It starts at -1 so that
    // a first report of 0 gets through: the reports 0, 0, 1, 1, 2 become the three events 0, 1, 2.
    // A change of the total alone, with the same current value, sends nothing.
    connect(&task, &UpgradeTask::progress, this, [this, last = -1](int current, int total) mutable {
        // Every written block reports; a reader needs only the changes.
        if (current == last)
            return;
        last = current;
        event(CliEvent::progress(current, total));
    });
    // Written or read, the bytes the operation has moved: the bar and the bytes event tell them.
    const auto bytes = [this](qint64 done, qint64 total) {
        m_bar.update(done, total);
        event(CliEvent::bytes(done, total));
    };
    connect(&task, &UpgradeTask::bytesWritten, this, bytes);
    connect(&task, &UpgradeTask::bytesRead, this, bytes);
}

// Runs an upload or a restore to its end and stores what the run as a whole needs to know: the
// outcome's name, whether writing began, and the task's part of the record. The outcome is read
// only after waitFor() has returned, when the thread has ended. remote() does these steps itself,
// because its task is not finished when it first stops.
TaskOutcome CliApp::runToEnd(UpgradeTask& task) {
    follow(task);
    waitFor(task);
    const TaskOutcome outcome = task.outcome();
    m_outcome = outcomeName(outcome.kind);
    m_changed = task.beganWriting();
    if (m_record)
        m_record->takeTask(task);
    return outcome;
}

// Starts the task and blocks until its thread has ended, while an event loop delivers the task's
// signals. If Ctrl-C came first, it returns without starting anything, and the caller then reads
// the outcome of a task that never ran.
void CliApp::waitFor(UpgradeTask& task) {
    QEventLoop loop;
    // Connected before the start, so that even a task that ends at once is noticed: its finished
    // signal is queued for this thread and ends the loop as soon as exec() runs.
    connect(&task, &QThread::finished, &loop, &QEventLoop::quit);
    {
        // Started under the lock, so that a Ctrl-C either comes first (nothing starts) or finds it.
        std::lock_guard<std::mutex> guard(m_interruptLock);
        if (m_interrupted)
            return;
        task.start();
        // Set while the lock is still held, so no interrupt can fall between the start and the
        // moment the running task can be found.
        m_runningTask = &task;
    }
    logMessage(LOG_DEBUG, "Task started");
    logMessage(LOG_INFO, "%s", task.description().toLocal8Bit().constData());
    loop.exec();
    // The finished signal is emitted from the thread while it is still ending. The wait makes sure
    // it is really over, since a QThread must not be destroyed while it runs.
    task.wait();
    {
        // Cleared under the lock before returning, because the caller may destroy the task soon
        // afterwards and an interrupt must not find a pointer to it.
        std::lock_guard<std::mutex> guard(m_interruptLock);
        m_runningTask = nullptr;
    }
    QCoreApplication::sendPostedEvents(); // deliver the messages queued before the end
    // Comes after the queued signals are delivered, as a late byte count among them would
    // otherwise update the bar after it was finished.
    m_bar.finish();
}

// Makes the session on first use and returns the same one from then on. Creation and the check for
// an earlier Ctrl-C happen under the interrupt lock, so an interrupt is either seen here or finds
// the session already made. The mutex is not recursive: never call this while holding it. Options
// and m_history are read only on the first call, so they must be set before it.
DeviceSession& CliApp::session() {
    std::lock_guard<std::mutex> guard(m_interruptLock);
    if (!m_session) {
        // The USB lines' small debug file goes to the state folder, beside the run logs.
        QDir().mkpath(m_station.stateFolder);
        auto lines = std::make_shared<tolvekio::StandardLineManager>(
            product::comLinkDirectory(),
            QDir(m_station.stateFolder).filePath(tolvekio::kUsbDebugLogName).toLocal8Bit().toStdString());
        if (m_options.testReceiveLimitMs > 0)
            lines->setReceiveLimitMs(static_cast<uint32_t>(m_options.testReceiveLimitMs));
        m_session = std::make_unique<DeviceSession>(lines);
        m_session->setLineOptions(m_options.retries, static_cast<uint32_t>(m_options.maxSpeed));
        // The versions before an upgrade are the ones this station's history recorded.
        m_session->setHistory(m_history.get());
        if (m_interrupted)
            m_session->cancel(); // a Ctrl-C before the first connection: it ends at once
    }
    return *m_session;
}

// Takes the lock that keeps other processes off a unit. There are three results: a busy unit ends
// the command with status 3, a lock that could not be made for another reason only logs a warning
// and the run goes on without it, and a lock that was taken is kept. Callers take it before they
// connect.
int CliApp::lockUnit(const std::string& lineAddress) {
    station::UnitLock::Attempt attempt = station::UnitLock::tryLock(lineAddress);
    if (attempt.busy) {
        fail(QString::fromStdString(attempt.text));
        return kExitNoDevice;
    }
    if (!attempt.lock)
        logMessage(LOG_WARNING, "%s; another process could write to %s meanwhile", attempt.text.c_str(),
                   lineAddress.c_str());
    // Kept in a member so that the lock outlives this call and covers the whole operation. It is
    // empty when the run goes on unlocked.
    m_unitLock = std::move(attempt.lock);
    return kExitSuccess;
}

// Parses the address and opens the bootloader connection. An address that cannot be parsed is a
// usage error (2), a device that does not answer is status 3. Success is 0, which is why callers
// can write `if (const int code = ...)` and pass on whatever is not zero.
int CliApp::connectBootloader(const std::string& address) {
    std::string invalid;
    const std::optional<tolvekio::DeviceAddress> parsed = tolvekio::DeviceAddress::parse(address, &invalid);
    if (!parsed) {
        fail(QString::fromStdString(invalid));
        return kExitUsage;
    }
    const DeviceSession::Result connected = session().connectBootloader(*parsed);
    if (!connected.ok()) {
        fail(connected.text);
        return kExitNoDevice;
    }
    // Set only once the connection stands, so the failures above leave it as it was.
    m_connected = true;
    for (const QString& notice : connected.notices)
        taskMessage(notice);
    return kExitSuccess;
}

// Reports who the unit is, before and after the operation. Nothing is sent when the identity
// before is unknown, so callers need not check it. The identity kept in m_identity is the later
// one when it is known, as an upgrade or a settings restore may change it; the event carries both.
void CliApp::reportUnit(const UnitIdentity& before, const UnitIdentity& after,
                        const QList<VersionChange>& versions) {
    if (!before.known)
        return;
    m_identity = CliEvent::identity(after.known ? after : before);
    event(CliEvent::unit(before, after, versions));
}

// Tells whether the connected unit is the one the fleet's journal already records as done. It
// needs an open session, because the address alone does not prove which unit is there: another one
// may have been put in its place. Every doubt is answered with false, so the unit is upgraded
// rather than wrongly skipped.
bool CliApp::skippedByJournal() {
    if (m_options.journalUnit.empty())
        return false;
    // Text that is no JSON object gives an empty object here rather than an error, and the
    // comparison below then decides.
    const QJsonObject recorded =
        QJsonDocument::fromJson(QByteArray::fromStdString(m_options.journalUnit)).object();
    UnitIdentity unit;
    try {
        unit = session().unit()->identity();
    } catch (const std::exception& e) {
        // Not known, so not the recorded unit: the upgrade goes on and meets the fault itself.
        logMessage(LOG_WARNING, "Unable to identify the unit for the journal: %s", e.what());
        return false;
    }
    const QJsonObject found = CliEvent::identity(unit);
    if (!Journal::sameUnit(recorded, found)) {
        logMessage(LOG_INFO, "The journal records %s here; this is %s: it is upgraded",
                   CliEvent::identityText(recorded).toUtf8().constData(),
                   CliEvent::identityText(found).toUtf8().constData());
        return false;
    }
    // The skip has its own outcome name although the callers return the success status, so a
    // reader of the outcome can tell it from an upgrade. The empty second identity makes
    // reportUnit() keep the one just read.
    m_outcome = unitOutcomeName(UnitOutcome::Skipped);
    reportUnit(unit, UnitIdentity());
    taskMessage(QString("Skipped: the journal records this unit (%1) done for this firmware file")
                    .arg(CliEvent::identityText(found)));
    return true;
}

// Collects everything first and prints at the end: the inventory, the versions the history
// records, and the unit's identity. Only a failed connection or inventory ends it with an error. A
// history or settings that cannot be read cost their part of the answer and leave a warning in the
// log.
int CliApp::info() {
    if (const int code = connectBootloader(m_options.arguments.at(0)))
        return code;
    DeviceInventory inventory;
    try {
        // The settings are left out here and read separately by identity() further down, so
        // settings that cannot be read do not take the list of media and files with them.
        inventory = readDeviceInventory(*session().unit(), InventoryDepth::WithoutSettings);
    } catch (const std::exception& e) {
        fail(QString::fromLatin1(e.what()));
        return kExitFailed;
    }
    // What the station history records of this unit; info only reads a history that is there.
    QMap<int, history::MediumVersion> recorded;
    const QString location = historyLocation();
    // A PostgreSQL location is no path, so testing for a file would wrongly rule it out. For a
    // file, the test keeps info from opening a history where none exists yet.
    if (history::HistoryStore::isPostgresLocation(location) || QFileInfo::exists(location)) {
        try {
            const history::HistoryStore store(location);
            session().setHistory(&store);
            recorded = session().recordedVersions();
            session().setHistory(nullptr);
        } catch (const history::HistoryError& e) {
            logMessage(LOG_WARNING, "The unit's recorded versions are unknown: %s", e.what());
        }
    }
    QJsonArray media;
    for (const DeviceInventory::Medium& medium : inventory.media)
        media.append(QJsonObject{{"index", static_cast<qint64>(medium.index)},
                                 {"type", static_cast<qint64>(medium.type)},
                                 {"block_size", static_cast<qint64>(medium.blockSize)},
                                 {"blocks", static_cast<qint64>(medium.blockCount)}});
    QJsonArray fileSystems;
    for (const DeviceInventory::FileSystem& fs : inventory.fileSystems) {
        // The "files" key is added only for a readable file system. A missing key therefore means
        // that the contents are unknown, while an empty list means that there are no files.
        QJsonObject entryDoc{{"index", fs.position}, {"kind", fs.kind}, {"readable", fs.readable}};
        if (fs.readable) {
            QJsonArray files;
            for (const FileEntry& entry : fs.files)
                files.append(QJsonObject{{"name", QString::fromStdString(entry.name)},
                                         {"type", static_cast<qint64>(entry.type)},
                                         {"size", static_cast<qint64>(entry.size)},
                                         {"capacity", static_cast<qint64>(entry.capacity)}});
            entryDoc["files"] = files;
        }
        fileSystems.append(entryDoc);
    }
    // Who the unit is, as its settings name it (a secure bootloader's are out of reach: its system
    // type only), and what each medium holds.
    UnitIdentity identity;
    QString unreadable;
    try {
        identity = session().unit()->identity();
    } catch (const std::exception& e) {
        // What the unit holds is still worth showing: it is known by its system type alone then.
        unreadable = QString::fromLatin1(e.what());
        logMessage(LOG_WARNING, "Unable to read the unit's settings: %s", e.what());
        // Starts again from an empty identity and fills in only what the inventory has already
        // read. It is marked known, since the system type and subtype are certain even without the
        // settings.
        identity = UnitIdentity();
        identity.known = true;
        identity.systemType = inventory.systemType.type;
        identity.subtype = inventory.systemType.subtype;
    }
    QJsonObject unit = CliEvent::identity(identity);
    QJsonArray held;
    for (const DeviceInventory::FileSystem& fs : inventory.fileSystems) {
        // The medium number is the manifest's, as the history records it.
        const auto found = recorded.constFind(fs.position);
        QJsonArray files;
        for (const FileEntry& entry : fs.files) {
            // A file gets the recorded version only if its name equals the recorded image's,
            // ignoring case. Other files on the same medium stay without one, since the history
            // says nothing about them.
            QJsonObject file{{"name", QString::fromStdString(entry.name)},
                             {"type", static_cast<qint64>(entry.type)},
                             {"size", static_cast<qint64>(entry.size)}};
            // The file the recorded image became holds its version.
            if (found != recorded.constEnd() &&
                found->image.compare(file["name"].toString(), Qt::CaseInsensitive) == 0)
                file[CliEvent::kVersion] = found->version;
            files.append(file);
        }
        // The record is also attached to the medium as a whole, with image and time. It is thus
        // still shown when no file there carries the recorded image's name.
        QJsonObject medium{{"medium", fs.position}, {"kind", fs.kind}, {"files", files}};
        if (found != recorded.constEnd())
            medium[CliEvent::kVersion] = QJsonObject{{CliEvent::kVersion, found->version},
                                                     {"image", found->image},
                                                     {"time", history::timeText(found->time)}};
        held.append(medium);
    }
    // This "media" list, inside the unit, is built from the file systems and says what each holds.
    // The "media" at the top level of the document describes the hardware: type, block size and
    // block count.
    unit["media"] = held;
    // The unit's line goes in at index 2, after the first two lines. The minimum keeps the index
    // valid for a shorter list: with only one line the index is 1, which appends it.
    QStringList lines = inventory.describe();
    // After the bootloader's own lines (system type, secure or not), who the unit is.
    lines.insert(std::min(2, static_cast<int>(lines.size())),
                 "unit: " + CliEvent::identityText(unit) +
                     (unreadable.isEmpty() ? QString()
                                           : QString(" (its settings cannot be read: %1)").arg(unreadable)));
    for (const QString& line : lines)
        say(line);
    for (const history::MediumVersion& v : recorded)
        say(QString("medium %1: version %2 (%3, recorded %4)")
                .arg(v.medium)
                .arg(v.version, v.image, history::timeText(v.time)));
    if (m_options.json)
        printJson({{CliEvent::kDocument, CliEvent::kInfoDocument},
                   {CliEvent::kSystemType, CliEvent::systemTypeName(inventory.systemType)},
                   {"secure", inventory.secure},
                   {CliEvent::kUnit, unit},
                   {"media", media},
                   {"file_systems", fileSystems}});
    return kExitSuccess;
}

// Everything that can be refused without the device comes first: the file, its signature policy
// and the unit's lock. An address that cannot be parsed takes no lock and is reported by
// connectBootloader(). Then the order is connect, dry run or journal check, make the task, run it.
// Making the task can still refuse, before anything is started.
int CliApp::upload() {
    const QString firmware = QString::fromLocal8Bit(m_options.arguments.at(1).c_str());
    const UploadFile opened = openUploadFile(firmware, signaturePolicy());
    if (!opened.ok()) {
        fail(opened.refusal);
        return kExitUsage;
    }
    reportSignature(opened.signature);
    // One writer per unit: a second process would interleave its requests with this one's.
    if (!m_options.dryRun)
        if (const std::optional<tolvekio::DeviceAddress> a =
                tolvekio::DeviceAddress::parse(m_options.arguments.at(0)))
            if (const int code = lockUnit(a->lineAddress()))
                return code;
    // The record gets the firmware before the connection is tried and the session only afterwards,
    // so after a failed connection it holds the firmware but no session.
    if (m_record)
        m_record->setFirmware(opened.signature.readPath(firmware), opened.bundle);
    if (const int code = connectBootloader(m_options.arguments.at(0)))
        return code;
    if (m_record)
        m_record->takeSession(session());
    if (!opened.notice.isEmpty())
        taskMessage(opened.notice);
    // The dry run leaves before the journal check and before the state folder is made. It says
    // that it is connected but sends no phase event, as no upgrade begins.
    if (m_options.dryRun) {
        say("Connection established");
        return dryRun(opened.bundle, firmware);
    }
    reportConnected();
    // Has to follow the connection, which it needs to read the identity, and to precede the task,
    // so that a skipped unit is neither backed up nor written.
    if (skippedByJournal())
        return kExitSuccess;

    UpgradeOptions options;
    // Backed up first, by the same list of operations the window runs (with --skip-current, only a
    // unit that will be written: the core compares it first).
    options.backupFolder = QString::fromLocal8Bit(m_options.backupDir.c_str());
    options.verifyAfterWriting = m_options.verify;
    options.skipCurrent = m_options.skipCurrent;
    // The copy of the unit's settings goes to the station's state folder, where restore-settings is
    // pointed to find it (also for a fleet's units: one folder for every copy of the station).
    QDir().mkpath(m_station.stateFolder);
    // Made absolute so that the path of the copy still holds when it is used from another working
    // directory.
    options.settingsCopyDirectory = QDir(m_station.stateFolder).absolutePath();
    options.keepSettingsCopy = !m_options.noSettingsCopy;
    options.backupReading.singleRead = m_options.singleRead;
    options.allowOlder = m_options.allowOlder;
    options.backupReading.signingKey = m_station.backupKey;
    options.firmwareName = QFileInfo(firmware).fileName();
    std::shared_ptr<UpgradeTask> task;
    const DeviceSession::Result created = session().createTask(opened.bundle, task, options);
    // An older version is told apart from other refusals so that the advice on how to go ahead can
    // be added to the text.
    if (created.failure == DeviceSession::Failure::Older) {
        m_outcome = outcomeName(TaskOutcomeKind::Failed);
        fail(created.text + olderAdvice());
        return kExitFailed;
    }
    // The session's own text is replaced by one that names the command line option that asked for
    // the comparison.
    if (created.failure == DeviceSession::Failure::CannotVerify) {
        fail(cannotCompareText(m_options.skipCurrent));
        return kExitFailed;
    }
    if (!created.ok()) {
        m_outcome = outcomeName(TaskOutcomeKind::Failed);
        fail(created.failure == DeviceSession::Failure::CannotRead ? created.text + "; nothing was written"
                                                                   : created.text);
        return kExitFailed;
    }
    const TaskOutcome outcome = runToEnd(*task);
    // Reported whatever the outcome, since a failed upload may have changed the unit too. The
    // identities come from the task, so this must come after the run.
    reportUnit(task->unitBefore(), task->unitAfter(), session().versions());
    // Current is a success, but nothing was uploaded, so it returns before the completion message
    // below.
    if (outcome.kind == TaskOutcomeKind::Current)
        return kExitSuccess;
    if (outcome.kind != TaskOutcomeKind::Done) {
        // The task may consist of several operations, such as a backup before the upload.
        // endedBy() names the one that ended it, so a failed backup is not reported as a failed
        // upload.
        fail(operationName(task->endedBy()) + " failed: " + outcome.reason);
        return exitStatusFor(outcome.kind);
    }
    // As the window's box says it, and only for what the device confirmed.
    say("Uploading completed");
    event(CliEvent::message("Uploading completed"));
    return kExitSuccess;
}

// Makes and runs a backup task on the open session. On failure it sets m_outcome and reports the
// reason; on success it leaves m_outcome to the caller, who also has to word the end. `partial`
// may be null and is written only on success, so the caller should initialise it.
int CliApp::takeBackup(const QString& path, bool intoFolder, bool* partial) {
    std::shared_ptr<UpgradeTask> task;
    BackupReading reading;
    reading.partial = m_options.partial;
    reading.singleRead = m_options.singleRead;
    reading.signingKey = m_station.backupKey;
    const DeviceSession::Result created = session().createBackupTask(path, task, intoFolder, reading);
    if (!created.ok()) {
        m_outcome = outcomeName(TaskOutcomeKind::Failed);
        fail(created.text);
        return kExitFailed;
    }
    follow(*task);
    waitFor(*task);
    const TaskOutcome outcome = task->outcome();
    if (m_record)
        m_record->takeTask(*task);
    if (outcome.kind != TaskOutcomeKind::Done) {
        m_outcome = outcomeName(outcome.kind);
        fail(operationName(task->endedBy()) + " failed: " + outcome.reason);
        return exitStatusFor(outcome.kind);
    }
    if (partial)
        *partial = outcome.partial;
    return kExitSuccess;
}

int CliApp::backup() {
    if (const int code = connectBootloader(m_options.arguments.at(0)))
        return code;
    reportConnected();
    bool partial = false;
    if (const int code =
            takeBackup(QString::fromLocal8Bit(m_options.arguments.at(1).c_str()), false, &partial))
        return code;
    // takeBackup() sets the outcome only when it fails, so a successful end is recorded here.
    m_outcome = outcomeName(TaskOutcomeKind::Done);
    // A partial backup is no whole one: it is never called completed.
    const QString end = partial ? QString("Partial backup written: a file system of the unit is not in it")
                                : QString("Backup completed");
    say(end);
    event(CliEvent::message(end));
    // A partial backup also ends with status 0. The final message is what tells it apart from a
    // whole one.
    return kExitSuccess;
}

// Restores a backup in three stages: check the file, connect and plan, then either print the plan
// or carry it out. The task that was planned is the very one that runs, so what was checked is
// what is written.
int CliApp::restore() {
    const QString path = QString::fromLocal8Bit(m_options.arguments.at(1).c_str());
    BackupRecord record;
    QString problem;
    // A damaged backup, or one whose signature fails, is refused before the device is even connected.
    signing::SignatureCheck signature;
    if (!openRestoreFile(path, signaturePolicy(), record, &problem, &signature)) {
        fail(problem);
        return kExitUsage;
    }
    reportSignature(signature);
    if (const int code = connectForRestore())
        return code;
    // The plan first, the restore's own: the dry run prints it, and a backup of another unit is
    // refused here before any write, with the way to override it.
    std::shared_ptr<UpgradeTask> task;
    OperationPlan planned;
    if (const int code = planOperation(
            [this, &record, &path](std::shared_ptr<UpgradeTask>& made) {
                // `made` can still be empty when the session refused to create the task, hence the
                // test before its source name is set.
                const DeviceSession::Result created =
                    session().createRestoreTask(record, m_options.force, made);
                if (made)
                    made->setSourceName(QFileInfo(path).fileName());
                return created;
            },
            "restore", task, planned))
        return code;
    // Another unit's backup, or a partial one, is what --force overrides.
    const bool overridable = (!planned.identityProblem.isEmpty() || record.partial) && !m_options.force;
    // --force is suggested only where it would help. Another unit's backup without --force gets
    // the hint; a whole backup of this same unit that fails for some other reason gets the plain
    // reason, and so does every run that already has --force.
    const QString refusal =
        overridable ? planned.reason + " (--force restores it anyway); nothing was written" : planned.reason;
    if (m_options.dryRun) {
        // The plan has been copied into `planned`, so the task is no longer needed. It is dropped
        // before the connection it was made on is released.
        task.reset();
        session().releaseBootloader();
        const int code = planned.goesAhead ? kExitSuccess : kExitFailed;
        if (m_options.json) {
            QJsonArray steps;
            if (planned.restore) {
                for (const RestoreStep& step : planned.restore->steps) {
                    // The size means something different for each action: for a removal it is that
                    // of the file listed on the unit, for a write it is the number of bytes taken
                    // from the backup.
                    QJsonObject doc{{"action", step.kind == RestoreStep::Kind::Remove ? "remove" : "write"},
                                    {"medium", step.position},
                                    {"name", step.name()},
                                    {"size", step.kind == RestoreStep::Kind::Remove
                                                 ? qint64(step.listed.size)
                                                 : qint64(step.member.bytes.size())}};
                    if (!step.problem.isEmpty())
                        doc["problem"] = step.problem;
                    steps.append(doc);
                }
            }
            // "same_unit" speaks of the identity alone and "would_succeed" of the whole plan, so
            // the two can differ: a backup of the right unit may still fail for another reason.
            QJsonObject doc{{CliEvent::kDocument, CliEvent::kRestorePlanDocument},
                            {"steps", steps},
                            {"same_unit", planned.identityProblem.isEmpty()},
                            {"would_succeed", planned.goesAhead},
                            {CliEvent::kWouldChange, planned.writes},
                            {"exit", code}};
            if (!planned.goesAhead)
                doc["reason"] = refusal;
            if (!m_signer.isNull())
                doc[CliEvent::kSigner] = CliEvent::signer(m_signer);
            printJson(doc);
            m_documentPrinted = true;
        }
        endRestoreDryRun(planned.lines, planned.goesAhead, "restore", refusal);
        return code;
    }
    if (!planned.goesAhead)
        return refuseRestore(refusal);
    return runRestore(task, "Restore completed");
}

// Follows the same course as restore(), for a single settings copy. There is no signature to check
// and no partial copy to allow for, so only the identity can be overridden with --force.
int CliApp::restoreSettings() {
    const QString path = QString::fromLocal8Bit(m_options.arguments.at(1).c_str());
    SettingsCopy copy;
    QString problem;
    // A copy that is no whole settings stream is refused before the device is even connected.
    if (!readSettingsCopy(path, copy, &problem)) {
        fail(problem);
        return kExitUsage;
    }
    if (const int code = connectForRestore())
        return code;
    // The plan first, the settings restore's own: the dry run prints it, and a copy of another unit
    // is refused here before any write, with the way to override it.
    std::shared_ptr<UpgradeTask> task;
    OperationPlan planned;
    if (const int code = planOperation(
            [this, &copy](std::shared_ptr<UpgradeTask>& made) {
                return session().createRestoreSettingsTask(copy, m_options.force, made);
            },
            "settings restore", task, planned))
        return code;
    const bool identityRefused = !planned.identityProblem.isEmpty() && !m_options.force;
    const QString refusal = identityRefused
                                ? planned.reason + " (--force restores it anyway); nothing was written"
                                : planned.reason;
    if (m_options.dryRun) {
        task.reset();
        session().releaseBootloader();
        const int code = planned.goesAhead ? kExitSuccess : kExitFailed;
        if (m_options.json) {
            // Points into `planned`, which owns the plan, and can be null. "settings_read" is then
            // false, and medium and action are left out.
            const SettingsRestorePlan* plan = planned.settingsRestore.get();
            QJsonObject doc{{CliEvent::kDocument, CliEvent::kRestoreSettingsPlanDocument},
                            {"copy", copy.path},
                            {"size", static_cast<qint64>(copy.bytes.size())},
                            {"settings_read", plan && plan->deviceSettingsRead},
                            {"same_unit", planned.identityProblem.isEmpty()},
                            {"would_succeed", planned.goesAhead},
                            {CliEvent::kWouldChange, planned.writes},
                            {"exit", code}};
            if (plan && plan->fs) {
                doc["medium"] = plan->position;
                doc["action"] = plan->replaces() ? "replace" : "add";
            }
            if (!planned.goesAhead)
                doc["reason"] = refusal;
            printJson(doc);
            m_documentPrinted = true;
        }
        endRestoreDryRun(planned.lines, planned.goesAhead, "settings restore", refusal);
        return code;
    }
    if (!planned.goesAhead)
        return refuseRestore(refusal);
    return runRestore(task, "Settings restored");
}

// The part both restores share: lock, connect, then ask whether this connection can restore at
// all. A dry run takes no lock, as it writes nothing, but still connects, because the plan depends
// on what the unit holds.
int CliApp::connectForRestore() {
    if (!m_options.dryRun)
        if (const std::optional<tolvekio::DeviceAddress> a =
                tolvekio::DeviceAddress::parse(m_options.arguments.at(0)))
            if (const int code = lockUnit(a->lineAddress()))
                return code;
    if (const int code = connectBootloader(m_options.arguments.at(0)))
        return code;
    // Checked before planning, so that a unit which cannot be restored is refused with that reason
    // and not with a planning error.
    const Capability restorable = session().unit()->canRestore();
    if (!restorable) {
        fail(restorable.why + "; nothing was written");
        return kExitFailed;
    }
    return 0;
}

// Ends a dry run in words, for both restores. A plan that would fail is both shown to the user and
// handed to fail(), so the run counts as failed. The exit status is the caller's to return; it is
// worked out from the same goesAhead value.
void CliApp::endRestoreDryRun(const QStringList& describe, bool canGoAhead, const QString& what,
                              const QString& refusal) {
    for (const QString& line : describe)
        say(line);
    if (canGoAhead) {
        say("The " + what + " would go ahead; nothing was written");
    } else {
        say("The " + what + " would fail: " + refusal);
        fail("the " + what + " would fail: " + refusal);
    }
}

// Refuses a real restore after planning. The connection is reported first, since it did succeed
// and was not announced earlier. runRestore() does the same on the other path, so it is reported
// once per run.
int CliApp::refuseRestore(const QString& refusal) {
    reportConnected();
    m_outcome = outcomeName(TaskOutcomeKind::Failed);
    fail(refusal);
    return kExitFailed;
}

// Makes an operation through `create` and asks it for its plan, without starting it. On success
// `task` is ready to be run and `plan` filled in. On failure the reason has already been reported
// and the caller only passes the status on. `what` names the operation in the error texts.
int CliApp::planOperation(const std::function<DeviceSession::Result(std::shared_ptr<UpgradeTask>&)>& create,
                          const QString& what, std::shared_ptr<UpgradeTask>& task, OperationPlan& plan) {
    const DeviceSession::Result created = create(task);
    if (!created.ok()) {
        m_outcome = outcomeName(TaskOutcomeKind::Failed);
        // Making the operation reads the unit's media: an error there is one of planning.
        fail(created.failure == DeviceSession::Failure::Error
                 ? QString("Unable to plan the %1: %2").arg(what, created.text)
                 : created.text);
        return kExitFailed;
    }
    try {
        // A task made of several operations gives a plan for each, and the last is taken as the
        // one the command is about. With no plans at all, `plan` keeps its default values.
        const QList<OperationPlan> plans = task->plan();
        if (!plans.isEmpty())
            plan = plans.last();
    } catch (const std::exception& e) {
        fail(QString("Unable to plan the %1: %2").arg(what, QString::fromLatin1(e.what())));
        return kExitFailed;
    }
    return kExitSuccess;
}

// Carries out a restore that has passed its plan. `completed` is said only when the task ended as
// Done; an interrupted one returns 130 and any other failure 1.
int CliApp::runRestore(const std::shared_ptr<UpgradeTask>& task, const QString& completed) {
    reportConnected();
    const TaskOutcome outcome = runToEnd(*task);
    // Only an operation that learnt the unit's identity (a settings restore) reports it.
    reportUnit(task->unitBefore(), task->unitAfter());
    if (outcome.kind != TaskOutcomeKind::Done) {
        fail(operationName(task->endedBy()) + " failed: " + outcome.reason);
        return exitStatusFor(outcome.kind);
    }
    say(completed);
    event(CliEvent::message(completed));
    return kExitSuccess;
}

// Plans the upload on the open connection and prints the result as text, and with --json also as a
// document. It uses the same createTask() as the real run but never starts the task, and returns 0
// or 1 according to whether the upgrade would go ahead.
int CliApp::dryRun(const QSharedPointer<GenericBundle>& bundle, const QString& firmware) {
    // The upgrade the run would make, asked for its plan: with --skip-current it compares the unit.
    UpgradeOptions options;
    options.skipCurrent = m_options.skipCurrent;
    options.firmwareName = QFileInfo(firmware).fileName();
    // Planned whatever the versions, so the plan shows them; an older one then fails it below, as
    // the run would refuse it first.
    options.allowOlder = true;
    std::shared_ptr<UpgradeTask> task;
    OperationPlan planned;
    if (const int code = planOperation(
            [this, &bundle, &options](std::shared_ptr<UpgradeTask>& made) {
                DeviceSession::Result created = session().createTask(bundle, made, options);
                // Refused as the run would refuse it.
                if (created.failure == DeviceSession::Failure::CannotVerify)
                    created.text = cannotCompareText(m_options.skipCurrent);
                return created;
            },
            "upgrade", task, planned))
        return code;
    // May turn the plan into a failing one when the unit holds a newer version and --allow-older
    // was not given. It therefore has to come before goesAhead is read, or the status and the
    // document would miss the refusal.
    setPlanVersions(planned, session().versions(), m_options.allowOlder);
    // Nothing was written: the connection just ends.
    task.reset();
    session().releaseBootloader();
    // An empty plan stands in when there is none, so that the code below needs no null checks: it
    // then lists no images and no settings.
    const UpgradePlan plan = planned.upgrade ? *planned.upgrade : UpgradePlan();
    const bool goesAhead = planned.goesAhead;
    const int code = goesAhead ? kExitSuccess : kExitFailed;
    if (m_options.json) {
        QJsonArray images;
        for (const ImagePlan& image : plan.images) {
            QJsonObject doc{{"name", image.name},
                            {"type", image.type},
                            {"size", image.sizeBytes},
                            {"medium", image.medium},
                            {"file_system", image.fileSystem},
                            {"action", imageActionName(image.action)},
                            {"stored_name", image.storedName},
                            {"needed", image.neededBytes},
                            {"fits", image.fits()}};
            // A negative room means that it is not known, and the key is left out. Zero is a real
            // value and is written: the medium is full.
            if (image.roomBytes >= 0)
                doc["room"] = image.roomBytes;
            if (image.action == ImagePlan::Action::Replace)
                doc["replaces"] =
                    QJsonObject{{"name", image.replacedName}, {"size", image.replacedSizeBytes}};
            if (!image.fits())
                doc["problem"] = image.problem;
            doc["version"] = CliEvent::version(image.version);
            images.append(doc);
        }
        // The keys depend on each other: "medium" is there only if settings were found, and the
        // changes, carried-over names and chunk count only if they would be rewritten. "not_kept"
        // stands apart and appears whenever its list has entries.
        QJsonObject settings{{"found", plan.settings.found}, {"rewritten", plan.settings.rewritten}};
        if (plan.settings.found)
            settings["medium"] = plan.settings.medium;
        if (plan.settings.rewritten) {
            QJsonObject changes;
            for (const auto& change : plan.settings.changes)
                changes[change.first] = change.second;
            settings["changes"] = changes;
            settings["carried_over"] = QJsonArray::fromStringList(plan.settings.carriedOver);
            settings["unknown_chunks"] = plan.settings.unknownChunks;
            settings["mac_made_up"] = plan.settings.macMadeUp;
        }
        if (!plan.settings.notKept.isEmpty())
            settings["not_kept"] = QJsonArray::fromStringList(plan.settings.notKept);
        QJsonObject doc{{CliEvent::kDocument, CliEvent::kUploadPlanDocument},
                        {CliEvent::kSystemType, CliEvent::systemTypeName(plan.systemType)},
                        {"secure", plan.secure},
                        {"images", images},
                        {"settings", settings},
                        {"would_succeed", goesAhead},
                        {"exit", code}};
        // Written only with --skip-current, the option that makes the plan compare the unit. A
        // missing key therefore means that nothing was compared, not that the unit differs.
        if (m_options.skipCurrent)
            doc[CliEvent::kCurrent] = plan.current;
        doc[CliEvent::kWouldChange] = planned.writes;
        if (!goesAhead)
            doc["reason"] = planned.reason;
        if (!m_signer.isNull())
            doc[CliEvent::kSigner] = CliEvent::signer(m_signer);
        printJson(doc);
        m_documentPrinted = true;
    }
    for (const QString& line : planned.lines)
        say(line);
    // Tested before goesAhead, since "would go ahead" would mislead when there is nothing to
    // write.
    if (plan.current) {
        say("The unit already holds this firmware; nothing would be written");
    } else if (goesAhead) {
        say("The upgrade would go ahead; nothing was written");
    } else {
        say("The upgrade would fail: " + planned.reason);
        // The advice on older versions is added only to the error. The line printed above and the
        // document's "reason" carry the bare reason.
        fail("the upgrade would fail: " + planned.reason + (plan.older ? olderAdvice() : QString()));
    }
    return code;
}

// Upgrades a unit over a remote connection in two steps. The task first runs until the device has
// the new firmware and the question of keeping it is open (CommitRequested), then the answer from
// the command line is sent through the same task. There is no dry run here, so the lock is always
// taken.
int CliApp::remote() {
    const QString firmware = QString::fromLocal8Bit(m_options.arguments.at(1).c_str());
    const OpenedFirmware opened = openFirmwareFile(firmware, signaturePolicy());
    if (!opened.ok()) {
        fail(opened.errorText(firmware));
        return kExitUsage;
    }
    reportSignature(opened.signature);
    std::string invalid;
    // Remote addresses have a parser of their own, so the address is checked here and not by
    // connectBootloader(). As there, a bad one is a usage error.
    const std::optional<tolvekio::DeviceAddress> address =
        tolvekio::DeviceAddress::parseRemote(m_options.arguments.at(0), &invalid);
    if (!address) {
        fail(QString::fromStdString(invalid));
        return kExitUsage;
    }
    if (const int code = lockUnit(address->lineAddress()))
        return code;
    if (m_record)
        m_record->setFirmware(opened.signature.readPath(firmware), opened.bundle);
    const DeviceSession::Result connected = session().connectRemote(*address);
    if (!connected.ok()) {
        fail(connected.text);
        return kExitNoDevice;
    }
    if (m_record)
        m_record->takeSession(session());
    m_connected = true;
    reportConnected();
    if (skippedByJournal())
        return kExitSuccess;

    UpgradeOptions options;
    if (!m_options.testReconnectTiming.empty())
        options.remoteTiming = *RemoteTiming::parse(QString::fromStdString(m_options.testReconnectTiming));
    std::shared_ptr<UpgradeTask> task;
    const DeviceSession::Result made = session().createTask(opened.bundle, task, options);
    if (!made.ok()) {
        fail(made.text);
        return kExitFailed;
    }
    // runToEnd() is not used because CommitRequested is not the final outcome. m_outcome is set
    // only when the task ended early or once the question has been answered.
    follow(*task);
    waitFor(*task);
    const TaskOutcome outcome = task->outcome();
    m_changed = task->beganWriting();
    if (m_record)
        m_record->takeTask(*task);
    // Any other kind means that the question was never reached, so there is nothing to answer.
    if (outcome.kind != TaskOutcomeKind::CommitRequested) {
        m_outcome = outcomeName(outcome.kind);
        fail("the upgrade failed: " + outcome.reason);
        return exitStatusFor(outcome.kind);
    }
    if (m_interrupted)
        return kExitInterrupted; // a Ctrl-C at the question answers neither way
    // The question as the window asks it, answered by the command line's option.
    const QString question = commitQuestion(session().versions());
    const QString answer = QString("%1: %2").arg(question, m_options.commit ? "commit" : "roll back");
    say(answer);
    event(CliEvent::message(answer));
    // Only --commit is looked at: without it the answer is to roll back, so firmware is never kept
    // unless that was asked for.
    const TaskOutcome answered =
        task->answerCommitQuestion(m_options.commit ? CommitAnswer::Commit : CommitAnswer::RollBack);
    m_outcome = outcomeName(answered.kind);
    // Taken a second time, since the first came before the answer and knew only that a commit was
    // requested.
    if (m_record)
        m_record->takeTask(*task);
    // Committed and RolledBack both give status 0, as each is what the command line asked for.
    // Only an answer that could not be carried out is reported as an error.
    if (exitStatusFor(answered.kind) != kExitSuccess)
        fail(answered.reason);
    return exitStatusFor(answered.kind);
}
