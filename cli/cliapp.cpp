#include "cli/cliapp.h"

#include "bundle/firmwarefile.h"
#include "bundle/genericbundle.h"
#include "cli/clievent.h"
#include "cli/fleet.h"
#include "log/log.h"
#include "tasks/devicesession.h"
#include "tasks/upgradetask.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "tolvekio/standardlinemanager.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>

CliApp::CliApp(CliOptions options, FILE* out)
    : m_options(std::move(options)), m_out(out), m_bar(!m_options.quiet) {}

CliApp::~CliApp() = default;

int CliApp::run() {
    switch (m_options.command) {
    case CliCommand::List:
        return list();
    case CliCommand::Inspect:
        return inspect();
    case CliCommand::Info:
        return info();
    case CliCommand::Upload:
        return finishRun(upload());
    case CliCommand::Remote:
        return finishRun(remote());
    case CliCommand::Fleet:
        return fleet();
    case CliCommand::None:
        break;
    }
    return kExitUsage;
}

int CliApp::finishRun(int code) {
    if (m_options.json && m_options.dryRun) {
        // A dry run prints one document; when it could not get as far as a plan, this is it.
        if (!m_documentPrinted) {
            QJsonObject doc{{"address", QString::fromStdString(m_options.arguments.at(0))},
                            {"would_succeed", false},
                            {"exit", code}};
            if (!m_failure.isEmpty())
                doc["reason"] = m_failure;
            printJson(doc);
        }
        return code;
    }
    if (m_options.json)
        printJson(CliEvent::end(m_outcome.isEmpty() ? outcomeName(TaskOutcomeKind::Failed) : m_outcome, code,
                                code != kExitSuccess ? m_failure : QString()));
    return code;
}

void CliApp::printJson(const QJsonObject& object) {
    std::fprintf(m_out, "%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(m_out);
}

void CliApp::event(const QJsonObject& object) {
    if (m_options.json)
        printJson(object);
}

void CliApp::say(const QString& line) {
    if (m_options.json)
        return; // machine-readable output carries the same content as events or one document
    m_bar.clear();
    std::fprintf(m_out, "%s\n", line.toUtf8().constData());
    std::fflush(m_out);
}

void CliApp::fail(const QString& text) {
    m_failure = text;
    m_bar.finish();
    logMessage(LOG_ERROR, "%s", text.toLocal8Bit().constData());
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
    logMessage(LOG_INFO, "Interrupted by the operator");
    if (m_session)
        m_session->cancel();
    // The progress bar belongs to the main thread: start a fresh line instead of finishing it.
    std::fprintf(stderr, "%stolvek-upgrade-cli: interrupted\n", m_options.quiet ? "" : "\n");
    std::fflush(stderr);
    const bool running = m_options.command == CliCommand::Upload || m_options.command == CliCommand::Remote;
    if (m_options.json && running && !m_options.dryRun)
        printJson(CliEvent::end(outcomeName(TaskOutcomeKind::Stopped), kExitInterrupted, QString()));
    std::fflush(m_out);
    // The task may be inside a device command: like closing the window, stop without waiting for it,
    // but let nothing it writes follow the last line. Its I/O traces reach the log file through
    // standard output, whose lock is held from here to the end (the log itself never writes there in
    // this program, so the two locks cannot be taken in opposite orders).
    ::flockfile(stdout);
    std::fflush(stdout);
    logFinalMessage(m_options.logLevel, "Exiting: %d", kExitInterrupted);
    ::_exit(kExitInterrupted);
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
    tolvekio::StandardLineManager manager(tolvekio::PosixUartLineManager::defaultComLinkDir());
    QJsonArray addresses;
    for (const std::string& address : manager.listAddresses()) {
        addresses.append(QString::fromStdString(address));
        say(QString::fromStdString(address));
    }
    if (m_options.json)
        printJson({{"addresses", addresses}});
    return kExitSuccess;
}

int CliApp::inspect() {
    const QString path = QString::fromStdString(m_options.arguments.at(0));
    const OpenedFirmware opened = openFirmwareFile(path);
    if (!opened.ok()) {
        fail("Unable to open firmware file");
        return kExitUsage;
    }
    const QSharedPointer<GenericBundle>& bundle = opened.bundle;
    const bool multi = opened.kind == OpenedFirmware::Kind::Multibundle;
    const QString changelog = bundle->changelog();
    QJsonObject doc{{"kind", multi ? "multibundle" : "firmware"},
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
        types.append(QJsonObject{{"type", type.type}, {"subtype", type.subtype}, {"files", files}});
    }
    doc["system_types"] = types;
    if (m_options.json)
        printJson(doc);
    return kExitSuccess;
}
