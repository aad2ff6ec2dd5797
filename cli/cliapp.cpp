#include "cli/cliapp.h"

#include "bundle/firmwarefile.h"
#include "bundle/genericbundle.h"
#include "cli/clievent.h"
#include "cli/fleet.h"
#include "log/log.h"
#include "log/product.h"
#include "station/unitlock.h"
#include "tasks/devicesession.h"
#include "tasks/upgradetask.h"
#include "tolvekio/deviceaddress.h"
#include "tolvekio/standardlinemanager.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>

CliApp::CliApp(CliOptions options, station::StationConfig station, FILE* out)
    : m_options(std::move(options)), m_station(std::move(station)), m_out(out), m_bar(!m_options.quiet) {}

CliApp::~CliApp() = default;

int CliApp::run() {
    beginRecord();
    int code = kExitUsage;
    switch (m_options.command) {
    case CliCommand::List:
        code = list();
        break;
    case CliCommand::Inspect:
        code = inspect();
        break;
    case CliCommand::Info:
        code = info();
        break;
    case CliCommand::Upload:
        code = upload();
        break;
    case CliCommand::Remote:
        code = remote();
        break;
    case CliCommand::Fleet:
        return fleet();
    case CliCommand::Backup:
        code = backup();
        break;
    case CliCommand::Restore:
        code = restore();
        break;
    case CliCommand::RestoreSettings:
        code = restoreSettings();
        break;
    case CliCommand::History:
        return history();
    case CliCommand::None:
        return kExitUsage;
    }
    if (m_interrupted) {
        // However the command unwound (a cancelled request reads as a failure), it was stopped.
        code = kExitInterrupted;
        m_outcome = outcomeName(TaskOutcomeKind::Stopped);
        m_bar.finish();
        // What the unit holds, for the commands that may write to it.
        QString holds;
        switch (m_options.command) {
        case CliCommand::Upload:
            holds = m_unit.stoppedHolds("run the upload again");
            break;
        case CliCommand::Remote:
            holds = m_unit.stoppedHolds("run the remote upgrade again");
            break;
        case CliCommand::Backup:
            holds = m_unit.stoppedHolds("run the backup again");
            break;
        case CliCommand::Restore:
            holds = m_unit.stoppedHolds("run the restore again");
            break;
        case CliCommand::RestoreSettings:
            holds = m_unit.stoppedHolds("run restore-settings again");
            break;
        default:
            break;
        }
        std::fprintf(stderr, "tolvek-upgrade-cli: interrupted%s%s\n", holds.isEmpty() ? "" : ": ",
                     holds.toUtf8().constData());
        std::fflush(stderr);
    }
    if (m_options.command == CliCommand::Upload || m_options.command == CliCommand::Remote ||
        m_options.command == CliCommand::Backup || m_options.command == CliCommand::Restore ||
        m_options.command == CliCommand::RestoreSettings)
        code = finishRun(code);
    return code;
}

int CliApp::finishRun(int code) {
    // The record is complete before the end is said: a process that printed its end has recorded it.
    appendRecord(code);
    if (m_options.json && m_options.dryRun) {
        // A dry run prints one document; when it could not get as far as a plan, this is it.
        if (!m_documentPrinted) {
            QJsonObject doc = CliEvent::document(
                m_options.command == CliCommand::Restore           ? CliEvent::kRestorePlanDocument
                : m_options.command == CliCommand::RestoreSettings ? CliEvent::kRestoreSettingsPlanDocument
                                                                   : CliEvent::kUploadPlanDocument);
            doc["would_succeed"] = false;
            doc[CliEvent::kWouldChange] = false;
            doc[CliEvent::kExit] = code;
            if (!m_failure.isEmpty())
                doc["reason"] = m_failure;
            printJson(doc);
        }
        return code;
    }
    if (m_options.json) {
        QJsonObject end = CliEvent::end(
            m_outcome.isEmpty() ? outcomeName(TaskOutcomeKind::Failed) : m_outcome, code,
            code != kExitSuccess && code != kExitInterrupted ? m_failure : QString(), m_changed);
        end[CliEvent::kRetries] = static_cast<qint64>(m_session ? m_session->retries() : 0);
        if (m_session && versionsKnown(m_session->versions()))
            end[CliEvent::kVersions] = CliEvent::versions(m_session->versions());
        printJson(end);
    }
    return code;
}

QString CliApp::commitQuestion(const QList<VersionChange>& versions) {
    QString question = "New firmware updated successfully. Commit it?";
    if (!versions.isEmpty())
        question += " (" + versionsText(versions) + ")";
    return question;
}

void CliApp::printJson(const QJsonObject& object) {
    // The commands on one unit name it in every line, so lines from many units can be told apart.
    const bool oneUnit = m_options.command == CliCommand::Info || m_options.command == CliCommand::Upload ||
                         m_options.command == CliCommand::Remote || m_options.command == CliCommand::Backup ||
                         m_options.command == CliCommand::Restore ||
                         m_options.command == CliCommand::RestoreSettings;
    const QJsonObject line = CliEvent::stamped(
        object, oneUnit ? QString::fromLocal8Bit(m_options.arguments.at(0).c_str()) : QString());
    std::fprintf(m_out, "%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    std::fflush(m_out);
}

void CliApp::event(const QJsonObject& object) {
    if (m_options.json && !m_interrupted)
        printJson(object);
}

void CliApp::say(const QString& line) {
    // Machine-readable output carries the same content as events or one document; after a Ctrl-C
    // only the closing words remain to be said.
    if (m_options.json || m_interrupted)
        return;
    m_bar.clear();
    std::fprintf(m_out, "%s\n", line.toUtf8().constData());
    std::fflush(m_out);
}

void CliApp::fail(const QString& text) {
    logMessage(LOG_ERROR, "%s", text.toLocal8Bit().constData());
    // After a Ctrl-C a failure is most likely the cancelled request: "interrupted" says what happened.
    if (m_interrupted)
        return;
    m_failure = text;
    m_bar.finish();
    std::fprintf(stderr, "tolvek-upgrade-cli: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

void CliApp::interrupt() {
    std::lock_guard<std::mutex> guard(m_interruptLock);
    if (m_fleet) {
        Fleet* fleet = m_fleet;
        QMetaObject::invokeMethod(
            fleet, [fleet] { fleet->interrupt(); }, Qt::QueuedConnection);
        return;
    }
    if (m_interrupted.exchange(true)) {
        // A second Ctrl-C: whatever the command still waits for (a connection attempt that nobody
        // answers), the operator wants out now. Threads may still run, so the process ends without
        // running destructors; the log's last line is written first and nothing follows it.
        logFinalMessage(m_options.logLevel, "Exiting: %d", kExitInterrupted);
        ::_exit(kExitInterrupted);
    }
    logMessage(LOG_INFO, "Interrupted by the operator");
    // Like closing the window: the task ends within one line read, and so does whatever device
    // request the command is waiting for; the main thread then returns with the interrupted status.
    if (m_runningTask)
        m_runningTask->stop();
    if (m_session)
        m_session->cancel();
}

int CliApp::fleet() {
    Fleet fleet(m_options, QCoreApplication::applicationFilePath(), m_out);
    {
        std::lock_guard<std::mutex> guard(m_interruptLock);
        m_fleet = &fleet;
    }
    const int code = fleet.run();
    std::lock_guard<std::mutex> guard(m_interruptLock);
    m_fleet = nullptr;
    return code;
}

int CliApp::list() {
    tolvekio::StandardLineManager manager(product::comLinkDirectory());
    QJsonArray addresses;
    for (const std::string& address : manager.listAddresses()) {
        say(QString::fromStdString(address));
        // The window's list has a placeholder entry for typing a TCP address; a script wants only
        // what opens.
        if (tolvekio::DeviceAddress::parse(address))
            addresses.append(QString::fromStdString(address));
    }
    if (m_options.json) {
        QJsonObject doc = CliEvent::document(CliEvent::kListDocument);
        doc["addresses"] = addresses;
        printJson(doc);
    }
    return kExitSuccess;
}

int CliApp::inspect() {
    const QString path = QString::fromStdString(m_options.arguments.at(0));
    const OpenedFirmware opened = openFirmwareFile(path);
    if (!opened.ok()) {
        fail(opened.errorText(path));
        return kExitUsage;
    }
    const QSharedPointer<GenericBundle>& bundle = opened.bundle;
    const bool multi = opened.kind == OpenedFirmware::Kind::Multibundle;
    const QString changelog = bundle->changelog();
    QJsonObject doc{{CliEvent::kDocument, CliEvent::kInspectDocument},
                    {"kind", multi ? "multibundle" : "firmware"},
                    {"comment", bundle->metaData().comment},
                    {"bundle_id", bundle->metaData().bundle_id},
                    {"changelog", changelog}};
    say(QString("kind: %1").arg(doc["kind"].toString()));
    say(QString("comment: %1").arg(bundle->metaData().comment));
    say(QString("bundle id: %1").arg(bundle->metaData().bundle_id));
    if (!changelog.isEmpty()) {
        say("changelog:");
        for (const QString& line : changelog.split('\n'))
            say("  " + line);
    }
    QJsonArray types;
    for (const SystemType& type : bundle->systemTypes()) {
        say(QString("system type %1/%2:").arg(type.type).arg(type.subtype));
        QJsonArray files;
        for (const FileDescriptor& f : bundle->files(type)) {
            // Hash, key and initialisation vector stay out: they are the secure bootloader's business.
            files.append(QJsonObject{{"name", f.name},
                                     {"type", f.type},
                                     {"media", static_cast<qint64>(f.media_num)},
                                     {"format", f.format},
                                     {"version", f.version_id},
                                     {"encrypted", f.encrypted},
                                     {"file_number", static_cast<qint64>(f.file_number)}});
            say(QString("  %1  type=%2 media=%3 format=%4 version=%5 encrypted=%6 file_number=%7")
                    .arg(f.name, f.type)
                    .arg(f.media_num)
                    .arg(f.format.isEmpty() ? "-" : f.format, f.version_id.isEmpty() ? "-" : f.version_id,
                         f.encrypted ? "yes" : "no")
                    .arg(f.file_number));
        }
        types.append(QJsonObject{{CliEvent::kSystemType, CliEvent::systemTypeName(type)}, {"files", files}});
    }
    doc["system_types"] = types;
    if (m_options.json)
        printJson(doc);
    return kExitSuccess;
}
