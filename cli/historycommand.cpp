// The station history: the record every command that works on a unit appends, and the history
// command that reads them.
#include "cli/cliapp.h"

#include "cli/clievent.h"
#include "log/log.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>

namespace {

// The operation a command records; empty for one that records none.
QString recordedOperation(const CliOptions& options) {
    switch (options.command) {
    case CliCommand::Upload:
        return options.dryRun ? "dry-run" : "upgrade";
    case CliCommand::Remote:
        return "remote-upgrade";
    case CliCommand::Backup:
        return "backup";
    case CliCommand::Restore:
        return options.dryRun ? "dry-run" : "restore";
    case CliCommand::RestoreSettings:
        return options.dryRun ? "dry-run" : "restore-settings";
    default:
        return QString();
    }
}

// The options that shaped what the command did, as the record keeps them.
QStringList recordedOptions(const CliOptions& o) {
    QStringList words;
    const auto add = [&words](bool set, const char* word) {
        if (set)
            words << word;
    };
    add(o.dryRun, "--dry-run");
    add(o.verify, "--verify");
    add(o.skipCurrent, "--skip-current");
    add(o.allowOlder, "--allow-older");
    add(!o.backupDir.empty(), "--backup");
    add(o.singleRead, "--single-read");
    add(o.noSettingsCopy, "--no-settings-copy");
    add(o.partial, "--partial");
    add(o.force, "--force");
    add(o.commit, "--commit");
    add(o.rollback, "--rollback");
    if (o.maxSpeed > 0)
        words << "--max-speed=" + QString::number(o.maxSpeed);
    if (o.retries >= 0)
        words << "--retries=" + QString::number(o.retries);
    return words;
}

// Whether `path` is a file not made yet whose first existing folder above it is a folder.
bool nothingRecordedYet(const QString& path) {
    if (QFileInfo::exists(path))
        return false;
    QString folder = QFileInfo(path).absolutePath();
    for (;;) {
        const QFileInfo at(folder);
        if (at.exists())
            return at.isDir(); // else a file where a folder must be
        const QString up = at.absolutePath();
        if (up == folder)
            return false;
        folder = up;
    }
}

} // namespace

QString CliApp::historyLocation() const {
    return m_options.history.empty() ? m_station.history : QString::fromLocal8Bit(m_options.history.c_str());
}

void CliApp::historyWarning(const QString& why) {
    const QString text = "warning: " + why + "; this run is not recorded in the station history";
    logMessage(LOG_WARNING, "%s", text.toLocal8Bit().constData());
    std::fprintf(stderr, "tolvek-upgrade-cli: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

void CliApp::beginRecord() {
    const QString operation = recordedOperation(m_options);
    if (operation.isEmpty())
        return;
    m_record = std::make_unique<OperationRecord>(operation, m_station.name,
                                                 QString::fromLocal8Bit(m_options.arguments.at(0).c_str()));
    m_record->setOptions(recordedOptions(m_options));
    m_record->setLog(QFileInfo(QString::fromLocal8Bit(m_options.logFile.c_str())).absoluteFilePath());
    try {
        m_history = std::make_unique<history::HistoryStore>(historyLocation());
    } catch (const history::HistoryError& e) {
        historyWarning(QString::fromUtf8(e.what()));
    }
}

void CliApp::appendRecord(int code) {
    if (!m_record || !m_history)
        return;
    if (m_session)
        m_record->takeSession(*m_session);
    // The outcome and reason the end event gives.
    // A dry run that would go ahead planned what it was asked to: done.
    const QString outcome = !m_outcome.isEmpty()                       ? m_outcome
                            : m_options.dryRun && code == kExitSuccess ? outcomeName(TaskOutcomeKind::Done)
                                                                       : outcomeName(TaskOutcomeKind::Failed);
    m_record->setOutcome(outcome, code != kExitSuccess && code != kExitInterrupted ? m_failure : QString());
    history::Record record = m_record->finish();
    record.changed = m_changed;
    try {
        m_history->append(record);
    } catch (const history::HistoryError&) {
        // A server may have dropped the connection during a long upgrade: once more, on a new one.
        try {
            m_history.reset();
            history::HistoryStore(historyLocation()).append(record);
        } catch (const history::HistoryError& e) {
            historyWarning(QString::fromUtf8(e.what()));
        }
    }
}

int CliApp::history() {
    history::Query query;
    query.unit = QString::fromStdString(m_options.historyUnit);
    query.address = QString::fromStdString(m_options.historyAddress);
    query.operation = QString::fromStdString(m_options.historyOperation);
    if (!m_options.historySince.empty()) {
        query.since =
            QDateTime::fromString(QString::fromStdString(m_options.historySince), Qt::ISODateWithMs);
        // A time without a zone is UTC, as the history's own times are.
        if (query.since.timeSpec() == Qt::LocalTime)
            query.since.setTimeSpec(Qt::UTC);
    }
    QList<history::Record> records;
    const QString location = historyLocation();
    try {
        // A station that has recorded nothing yet has no file: reading it makes none. A path that no
        // file could take (under a file that is no folder) is opened, and its error said.
        if (history::HistoryStore::isPostgresLocation(location) || !nothingRecordedYet(location))
            records = history::HistoryStore(location).records(query);
    } catch (const history::HistoryError& e) {
        std::fprintf(stderr, "tolvek-upgrade-cli: %s\n", e.what());
        return kExitFailed;
    }
    if (m_options.json) {
        std::fprintf(m_out, "%s\n",
                     QJsonDocument(history::toJson(records)).toJson(QJsonDocument::Compact).constData());
    } else if (m_options.csv) {
        std::fprintf(m_out, "%s", history::toCsv(records).toUtf8().constData());
    } else {
        for (const history::Record& r : records) {
            const history::UnitId unit = r.unit();
            const QString who = !unit.mac.isEmpty()        ? unit.mac
                                : !unit.deviceId.isEmpty() ? "device id " + unit.deviceId
                                                           : QString("unit unknown");
            QString line =
                QString("%1  %2  %3  %4  %5  %6")
                    .arg(history::timeText(r.time), r.station, r.address, who, r.operation, r.outcome);
            if (!r.reason.isEmpty())
                line += ": " + r.reason;
            std::fprintf(m_out, "%s\n", line.toUtf8().constData());
        }
    }
    std::fflush(m_out);
    return kExitSuccess;
}
