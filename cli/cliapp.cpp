#include "cli/cliapp.h"

#include "bundle/firmwarefile.h"
#include "bundle/genericbundle.h"
#include "bundle/sbom.h"
#include "cli/clievent.h"
#include "cli/fleet.h"
#include "log/log.h"
#include "log/product.h"
#include "signing/filesigner.h"
#include "station/unitlock.h"
#include "tasks/connectedunit.h"
#include "tasks/devicesession.h"
#include "tasks/upgradetask.h"
#include "tolvekio/deviceaddress.h"
#include "tolvekio/standardlinemanager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>

CliApp::CliApp(CliOptions options, station::StationConfig station, FILE* out)
    : m_options(std::move(options)), m_station(std::move(station)), m_out(out), m_bar(!m_options.quiet) {}

CliApp::~CliApp() = default;

int CliApp::run() {
    // What the run is about, at the info level, so a log names it whatever it goes on to say.
    const auto argument = [this](size_t i) {
        return i < m_options.arguments.size() ? QString::fromLocal8Bit(m_options.arguments[i].c_str())
                                              : QString();
    };
    const auto file = [](const QString& path) { return QFileInfo(path).absoluteFilePath().toLocal8Bit(); };
    switch (m_options.command) {
    case CliCommand::Info:
    case CliCommand::Upload:
    case CliCommand::Remote:
    case CliCommand::Backup:
    case CliCommand::Restore:
    case CliCommand::RestoreSettings:
        logMessage(LOG_INFO, "Address: %s", argument(0).toLocal8Bit().constData());
        break;
    default:
        break;
    }
    switch (m_options.command) {
    case CliCommand::Upload:
    case CliCommand::Remote:
        logMessage(LOG_INFO, "Firmware file: %s", file(argument(1)).constData());
        break;
    case CliCommand::Fleet:
        logMessage(LOG_INFO, "Firmware file: %s", file(argument(0)).constData());
        break;
    case CliCommand::Backup:
    case CliCommand::Restore:
        logMessage(LOG_INFO, "Backup file: %s", file(argument(1)).constData());
        break;
    case CliCommand::RestoreSettings:
        logMessage(LOG_INFO, "Settings copy: %s", file(argument(1)).constData());
        break;
    default:
        break;
    }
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
    case CliCommand::Sign:
        code = sign();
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
        if (!m_signer.isNull())
            end[CliEvent::kSigner] = CliEvent::signer(m_signer);
        if (m_identity.isEmpty())
            m_identity = unitAtEnd();
        if (!m_identity.isEmpty())
            end[CliEvent::kUnit] = m_identity;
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

QJsonObject CliApp::unitAtEnd() {
    // A unit that never answered its identification is nobody yet.
    const std::shared_ptr<ConnectedUnit> unit = m_session && m_connected ? m_session->unit() : nullptr;
    if (!unit)
        return QJsonObject();
    // A backup or restore that ended done leaves a unit that answers: its settings name it (a restore
    // may have made it another unit). After a failure the unit is asked nothing more.
    const bool answers =
        m_outcome == QLatin1String(outcomeName(TaskOutcomeKind::Done)) && !m_interrupted &&
        unit->isBootloader() &&
        (m_options.command == CliCommand::Backup || m_options.command == CliCommand::Restore);
    if (answers) {
        try {
            return CliEvent::identity(unit->identity(true));
        } catch (const std::exception& e) {
            logMessage(LOG_WARNING, "Unable to identify the unit: %s", e.what());
        }
    }
    UnitIdentity known;
    known.known = true;
    known.systemType = unit->systemType().type;
    known.subtype = unit->systemType().subtype;
    return CliEvent::identity(known);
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
    Fleet fleet(m_options, QCoreApplication::applicationFilePath(), m_out, signaturePolicy());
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

signing::SignaturePolicy CliApp::signaturePolicy() const {
    signing::SignaturePolicy policy;
    policy.trustFolder = m_station.trustFolder;
    policy.requireSignature = m_station.requireSignature || m_options.requireSignature;
    policy.allowUnsigned = m_options.allowUnsigned;
    return policy;
}

void CliApp::reportSignature(const signing::SignatureCheck& check) {
    if (check.isSigned()) {
        m_signer = check.signer;
        const QString text = QString("Signed by %1 (SHA-256 fingerprint %2)")
                                 .arg(check.signer.subject, check.signer.fingerprintText());
        // A dry run's --json output is its one document, which names the signer.
        if (m_options.dryRun) {
            logMessage(LOG_INFO, "%s", text.toLocal8Bit().constData());
            say(text);
        } else {
            taskMessage(text);
        }
        return;
    }
    notice(check.notice);
}

void CliApp::notice(const QString& text) {
    if (text.isEmpty() || m_interrupted)
        return;
    // Beside what the command prints, where an operator sees it with --json too.
    logMessage(LOG_WARNING, "%s", text.toLocal8Bit().constData());
    std::fprintf(stderr, "tolvek-upgrade-cli: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

int CliApp::sign() {
    const QString path = QString::fromLocal8Bit(m_options.arguments.at(0).c_str());
    const QString key = QString::fromLocal8Bit(m_options.signKey.c_str());
    const QString cert = QString::fromLocal8Bit(m_options.signCert.c_str());
    const QString exposed = signing::keyExposureWarning(key);
    if (!exposed.isEmpty()) {
        logMessage(LOG_WARNING, "%s", exposed.toLocal8Bit().constData());
        std::fprintf(stderr, "tolvek-upgrade-cli: %s\n", exposed.toUtf8().constData());
        std::fflush(stderr);
    }
    const QString sigPath = signing::signaturePath(path);
    QString error;
    signing::Signer signer;
    if (!signing::signFile(path, key, cert, sigPath, &error, signing::PassPhrase::Ask,
                           station::TakenName::Refuse, &signer)) {
        fail(QString("Unable to sign %1: %2").arg(path, error));
        return kExitFailed;
    }
    say(QString("Signed %1 into %2 by %3 (SHA-256 fingerprint %4)")
            .arg(path, sigPath, signer.subject, signer.fingerprintText()));
    return kExitSuccess;
}

int CliApp::inspect() {
    const QString path = QString::fromStdString(m_options.arguments.at(0));
    const OpenedFirmware opened = openFirmwareFile(path, signaturePolicy());
    if (!opened.ok()) {
        fail(opened.errorText(path));
        return kExitUsage;
    }
    const QSharedPointer<GenericBundle>& bundle = opened.bundle;
    const bool multi = opened.kind == OpenedFirmware::Kind::Multibundle;
    const QString changelog = bundle->changelog();
    QFile whole(opened.signature.readPath(path)); // the bytes whose signature was checked
    QCryptographicHash fileHash(QCryptographicHash::Sha256);
    if (!whole.open(QIODevice::ReadOnly) || !fileHash.addData(&whole)) {
        fail(QString("Unable to open firmware file %1: it cannot be read").arg(path));
        return kExitUsage;
    }
    const QString fileSha256 = QString::fromLatin1(fileHash.result().toHex());
    QJsonObject doc{{CliEvent::kDocument, CliEvent::kInspectDocument},
                    {"kind", multi ? "multibundle" : "firmware"},
                    {"comment", bundle->metaData().comment},
                    {"bundle_id", bundle->metaData().bundle_id},
                    {"changelog", changelog},
                    {"sha256", fileSha256},
                    {"signed", opened.signature.isSigned()}};
    say(QString("kind: %1").arg(doc["kind"].toString()));
    say(QString("sha256: %1").arg(fileSha256));
    if (opened.signature.isSigned()) {
        doc[CliEvent::kSigner] = CliEvent::signer(opened.signature.signer);
        say(QString("signed by: %1").arg(opened.signature.signer.subject));
        say(QString("signer fingerprint: SHA-256 %1").arg(opened.signature.signer.fingerprintText()));
    } else {
        say("signed by: nobody");
        notice(opened.signature.notice);
    }
    const Sbom sbom = readSbom(path);
    if (sbom.present) {
        QJsonObject sbomDoc{{"member", sbom.member}};
        if (sbom.problem.isEmpty()) {
            sbomDoc["format"] = sbom.format;
            sbomDoc["name"] = sbom.name;
            sbomDoc["components"] = sbom.components;
            say(QString("sbom: %1 (%2, %3, %4 components)")
                    .arg(sbom.member, sbom.format, sbom.name.isEmpty() ? "-" : sbom.name)
                    .arg(sbom.components));
        } else {
            sbomDoc["problem"] = sbom.problem;
            say(QString("sbom: %1 (%2)").arg(sbom.member, sbom.problem));
        }
        doc["sbom"] = sbomDoc;
    }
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
            // The manifest's hash, key and initialisation vector stay out: they are the secure
            // bootloader's business. The SHA-256 is of the member's bytes as stored.
            QJsonObject entry{{"name", f.name},
                              {"type", f.type},
                              {"media", static_cast<qint64>(f.media_num)},
                              {"format", f.format},
                              {"version", f.version_id},
                              {"encrypted", f.encrypted},
                              {"file_number", static_cast<qint64>(f.file_number)}};
            // Hashed as it streams: inspecting a large file holds no image whole.
            const QString sha256 = bundle->source(f.name, QString()).sha256Hex();
            if (!sha256.isEmpty())
                entry["sha256"] = sha256;
            files.append(entry);
            say(QString("  %1  type=%2 media=%3 format=%4 version=%5 encrypted=%6 file_number=%7 sha256=%8")
                    .arg(f.name, f.type)
                    .arg(f.media_num)
                    .arg(f.format.isEmpty() ? "-" : f.format, f.version_id.isEmpty() ? "-" : f.version_id,
                         f.encrypted ? "yes" : "no")
                    .arg(f.file_number)
                    .arg(sha256.isEmpty() ? QString("(missing)") : sha256));
        }
        types.append(QJsonObject{{CliEvent::kSystemType, CliEvent::systemTypeName(type)}, {"files", files}});
    }
    doc["system_types"] = types;
    if (m_options.json)
        printJson(doc);
    return kExitSuccess;
}
