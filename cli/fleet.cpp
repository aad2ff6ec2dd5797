#include "cli/fleet.h"

#include "bundle/firmwarefile.h"
#include "cli/clievent.h"
#include "log/log.h"
#include "station/newfile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

constexpr int kRedrawMs = 200;
constexpr int kDefaultColumns = 100;
constexpr int kDefaultRows = 40;
constexpr int kAddressColumns = 40; // wider addresses are cut in the table
constexpr int kStateColumns = 15;   // "commit_question", the longest phase
const char* const kErrorPrefix = "tolvek-upgrade-cli: ";

// One CSV field: quoted when it holds a separator, a quote or a line break.
QString csvField(const QString& text) {
    if (!text.contains(QRegularExpression("[,\"\r\n]")))
        return text;
    QString quoted = text;
    quoted.replace('"', "\"\"");
    return '"' + quoted + '"';
}

QString fit(const QString& text, int width) {
    if (width <= 0)
        return QString();
    return text.size() <= width ? text : text.left(std::max(0, width - 3)) + "...";
}

} // namespace

Fleet::Fleet(const CliOptions& options, QString program, FILE* out)
    : m_options(options), m_program(std::move(program)), m_out(out) {
    m_redraw.setInterval(kRedrawMs);
    connect(&m_redraw, &QTimer::timeout, this, [this] {
        if (m_dirty)
            drawTable();
    });
}

Fleet::~Fleet() {
    // Never leave a child behind, whatever ended the run.
    for (auto& device : m_devices) {
        if (device->process && device->process->state() != QProcess::NotRunning) {
            device->process->kill();
            device->process->waitForFinished(kStopGraceMs);
        }
    }
}

QString Fleet::fileSafe(const QString& address) {
    QString safe = address;
    for (QChar& c : safe) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          u == '.' || u == '-' || u == '_';
        if (!keep)
            c = '_';
    }
    // "." and ".." would name folders, and a leading '.' hides the file.
    if (safe.startsWith('.'))
        safe.replace(0, 1, '_');
    return safe;
}

bool Fleet::collectAddresses(QStringList& addresses) {
    for (size_t i = 1; i < m_options.arguments.size(); ++i)
        addresses << QString::fromLocal8Bit(m_options.arguments[i].c_str()).trimmed();
    if (!m_options.addressesFile.empty()) {
        QFile file(QString::fromLocal8Bit(m_options.addressesFile.c_str()));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            std::fprintf(stderr, "%scannot read the address file %s\n", kErrorPrefix,
                         m_options.addressesFile.c_str());
            return false;
        }
        for (const QByteArray& raw : file.readAll().split('\n')) {
            QString line = QString::fromUtf8(raw);
            const int comment = line.indexOf('#');
            if (comment >= 0)
                line.truncate(comment);
            line = line.trimmed();
            if (!line.isEmpty())
                addresses << line;
        }
    }
    addresses.removeAll(QString());
    if (addresses.isEmpty()) {
        std::fprintf(stderr, "%sfleet needs at least one address\n", kErrorPrefix);
        return false;
    }
    // Two processes upgrading one unit at once would each leave it half-written.
    QSet<QString> seen;
    for (const QString& address : addresses) {
        if (seen.contains(address)) {
            std::fprintf(stderr, "%saddress %s is given twice\n", kErrorPrefix,
                         address.toLocal8Bit().constData());
            return false;
        }
        seen.insert(address);
    }
    return true;
}

int Fleet::run() {
    QStringList addresses;
    if (!collectAddresses(addresses))
        return kExitUsage;
    m_firmware = QFileInfo(QString::fromLocal8Bit(m_options.arguments.at(0).c_str())).absoluteFilePath();
    // One check here rather than the same failure from every device.
    const OpenedFirmware opened = openFirmwareFile(m_firmware);
    if (!opened.ok()) {
        std::fprintf(
            stderr, "%s%s\n", kErrorPrefix,
            opened.errorText(QString::fromLocal8Bit(m_options.arguments.at(0).c_str())).toUtf8().constData());
        return kExitUsage;
    }
    const QDir logDir(QString::fromLocal8Bit(m_options.logDir.c_str()));
    if (!QDir().mkpath(logDir.path())) {
        std::fprintf(stderr, "%scannot make the log folder %s\n", kErrorPrefix, m_options.logDir.c_str());
        return kExitUsage;
    }
    QSet<QString> doneBefore;
    if (!m_options.journal.empty() && !openJournal(doneBefore))
        return kExitUsage;
    if (!m_options.report.empty()) {
        // Refused now rather than after the whole rollout.
        QFile report(QString::fromLocal8Bit(m_options.report.c_str()));
        if (!report.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "%scannot write the report %s\n", kErrorPrefix, m_options.report.c_str());
            return kExitUsage;
        }
    }
    QSet<QString> names;
    for (const QString& address : addresses) {
        auto device = std::make_unique<Device>();
        device->address = address;
        if (doneBefore.contains(address)) {
            device->state = State::Skipped;
            device->reason = "ended done or current in the journal";
        }
        // Addresses that differ only in replaced characters still get logs of their own.
        QString name = fileSafe(address);
        for (int n = 2; names.contains(name); ++n)
            name = fileSafe(address) + "-" + QString::number(n);
        names.insert(name);
        device->logPath = logDir.absoluteFilePath(name + ".log");
        m_devices.push_back(std::move(device));
    }
    logMessage(LOG_INFO, "Fleet: %d devices, %d at a time", static_cast<int>(m_devices.size()),
               m_options.jobs);
    for (auto& device : m_devices) {
        if (m_canaryPending < m_options.canary && device->state == State::Waiting) {
            device->canary = true;
            ++m_canaryPending;
        }
    }
    if (m_options.maxFailures > 0) {
        // A percentage of the units counts at least one: 10 % of 25 units is 3.
        m_failureLimit =
            m_options.maxFailuresPercent
                ? std::max(1, static_cast<int>(std::ceil(m_options.maxFailures *
                                                         static_cast<double>(m_devices.size()) / 100.0)))
                : m_options.maxFailures;
    }

    m_table = !m_options.json && ::isatty(::fileno(m_out));
    m_clock.start();
    if (m_table) {
        drawTable();
        m_redraw.start();
    }
    m_loop = std::make_unique<QEventLoop>();
    for (auto& device : m_devices) {
        if (device->state != State::Skipped)
            continue;
        changed(*device, "skipped: " + device->reason);
        QJsonObject end = CliEvent::end(stateName(*device), kExitSuccess, QString(), false);
        end[CliEvent::kAddress] = device->address;
        emitJson(end);
    }
    startNext();
    if (!allEnded())
        m_loop->exec();
    m_redraw.stop();
    if (m_table)
        drawTable();

    int code = kExitSuccess;
    for (const auto& device : m_devices) {
        if (!succeeded(device->state))
            code = kExitFailed;
    }
    if (m_interrupted)
        code = kExitInterrupted;
    if (!m_options.report.empty() && !writeReport()) {
        std::fprintf(stderr, "%scannot write the report %s\n", kErrorPrefix, m_options.report.c_str());
        if (code == kExitSuccess)
            code = kExitFailed;
    }
    printSummary(code);
    return code;
}

void Fleet::startNext() {
    while (!m_interrupted && !m_halted && m_running < m_options.jobs && m_next < m_devices.size()) {
        Device& device = *m_devices[m_next];
        if (device.state != State::Waiting) {
            ++m_next; // skipped through the journal
            continue;
        }
        // The canary units go first; the rest wait until every one of them ended done.
        if (!device.canary && m_canaryPending > 0)
            return;
        ++m_next;
        start(device);
    }
}

void Fleet::halt(const QString& why) {
    if (m_halted)
        return;
    m_halted = true;
    m_haltReason = why;
    logMessage(LOG_ERROR, "Fleet: halted: %s", why.toLocal8Bit().constData());
    for (auto& device : m_devices) {
        if (device->state == State::Waiting) {
            device->state = State::NotStarted;
            device->reason = "not started: " + why;
        }
    }
    if (m_table)
        m_dirty = true;
    else if (!m_options.json) {
        std::fprintf(m_out, "Rollout halted: %s\n", why.toUtf8().constData());
        std::fflush(m_out);
    }
}

bool Fleet::openJournal(QSet<QString>& doneBefore) {
    QFile firmware(m_firmware);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!firmware.open(QIODevice::ReadOnly) || !hash.addData(&firmware)) {
        std::fprintf(stderr, "%sUnable to open firmware file %s: it cannot be read\n", kErrorPrefix,
                     m_options.arguments.at(0).c_str());
        return false;
    }
    m_bundleSha256 = QString::fromLatin1(hash.result().toHex());
    const QString path = QString::fromLocal8Bit(m_options.journal.c_str());
    m_journal.setFileName(path);
    if (!m_journal.open(QIODevice::ReadWrite)) {
        std::fprintf(stderr, "%scannot open the journal %s\n", kErrorPrefix, m_options.journal.c_str());
        return false;
    }
    // The last end of each unit for this firmware file counts; a line cut short by a crash is no end.
    const QByteArray text = m_journal.readAll();
    QMap<QString, QString> last;
    for (const QByteArray& line : text.split('\n')) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            continue;
        const QJsonObject object = doc.object();
        const CliEvent event = CliEvent::read(object);
        if (event.kind != CliEvent::Kind::End ||
            object.value(CliEvent::kBundleSha256).toString() != m_bundleSha256)
            continue;
        last[object.value(CliEvent::kAddress).toString()] = event.outcome;
    }
    for (auto it = last.cbegin(); it != last.cend(); ++it) {
        if (it.value() == outcomeName(TaskOutcomeKind::Done) ||
            it.value() == outcomeName(TaskOutcomeKind::Current))
            doneBefore.insert(it.key());
    }
    // What follows a cut line starts on a line of its own.
    if (!text.isEmpty() && !text.endsWith('\n'))
        m_journal.write("\n");
    m_journal.flush();
    logMessage(LOG_INFO, "Fleet: journal %s: %d units done for this firmware file",
               path.toLocal8Bit().constData(), static_cast<int>(doneBefore.size()));
    return true;
}

void Fleet::journal(const QJsonObject& end) {
    if (!m_journal.isOpen())
        return;
    QJsonObject entry = CliEvent::stamped(end);
    entry[CliEvent::kBundleSha256] = m_bundleSha256;
    const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    // On the disk before the next unit starts: a machine that loses power resumes from here.
    if (m_journal.write(line) != line.size() || !m_journal.flush() || ::fsync(m_journal.handle()) != 0)
        logMessage(LOG_ERROR, "Fleet: cannot write the journal %s",
                   m_journal.fileName().toLocal8Bit().constData());
}

int Fleet::imagesWritten(const Device& device) {
    if (device.state == State::Current || device.state == State::Skipped)
        return 0;
    return device.pastWriting ? device.images : std::max(0, device.image - 1);
}

QJsonObject Fleet::unitEntry(const Device& d) const {
    QJsonObject entry{
        {CliEvent::kAddress, d.address},
        {CliEvent::kOutcome, stateName(d)},
        {CliEvent::kReason, succeeded(d.state) && d.state != State::Skipped ? QString() : d.reason},
        {CliEvent::kImagesWritten, imagesWritten(d)},
        {CliEvent::kChanged, d.changed},
        {CliEvent::kBefore, d.before},
        {CliEvent::kAfter, d.after}};
    if (d.durationMs >= 0)
        entry[CliEvent::kDurationS] = std::round(d.durationMs / 100.0) / 10.0;
    return entry;
}

bool Fleet::writeReport() {
    QStringList lines{"address,outcome,reason,images_written,duration_s,system_type_before,device_id_before,"
                      "mac_before,system_type_after,device_id_after,mac_after"};
    const auto identity = [](const QJsonObject& unit) {
        const QJsonValue id = unit.value(CliEvent::kDeviceId);
        return QStringList{unit.value(CliEvent::kSystemType).toString(),
                           id.isDouble() ? QString::number(static_cast<qint64>(id.toDouble())) : QString(),
                           unit.value(CliEvent::kMac).toString()};
    };
    for (const auto& d : m_devices) {
        const QJsonObject entry = unitEntry(*d);
        QStringList fields{d->address, entry.value(CliEvent::kOutcome).toString(),
                           entry.value(CliEvent::kReason).toString(), QString::number(imagesWritten(*d)),
                           d->durationMs >= 0 ? QString::number(d->durationMs / 1000.0, 'f', 1) : QString()};
        fields << identity(d->before) << identity(d->after);
        for (QString& field : fields)
            field = csvField(field);
        lines << fields.join(',');
    }
    const QByteArray bytes = (lines.join('\n') + '\n').toUtf8();
    // Whole or not at all, even with another fleet writing the same report.
    return station::writeNewFile(QString::fromLocal8Bit(m_options.report.c_str()), bytes,
                                 station::TakenName::Replace)
        .ok;
}

void Fleet::start(Device& device) {
    QStringList args;
    if (m_options.remote) {
        args << "remote" << device.address << m_firmware << (m_options.commit ? "--commit" : "--rollback");
        if (!m_options.testReconnectTiming.empty())
            args << "--test-reconnect-timing" << QString::fromStdString(m_options.testReconnectTiming);
    } else {
        args << "upload" << device.address << m_firmware;
        if (m_options.verify)
            args << "--verify";
        if (!m_options.backupDir.empty())
            args << "--backup" << QDir(QString::fromLocal8Bit(m_options.backupDir.c_str())).absolutePath();
    }
    if (m_options.skipCurrent)
        args << "--skip-current";
    // Each unit logs at the fleet's own level, so a debug trace is one the operator asked for.
    args << "--json"
         << "--log" << device.logPath << "--log-level"
         << logLevelName(m_options.logLevel);
    if (m_options.testReceiveLimitMs > 0)
        args << "--test-receive-limit-ms" << QString::number(m_options.testReceiveLimitMs);
    if (m_options.retries >= 0)
        args << "--retries" << QString::number(m_options.retries);
    if (m_options.maxSpeed > 0 && !m_options.remote)
        args << "--max-speed" << QString::number(m_options.maxSpeed);

    device.process = std::make_unique<QProcess>();
    QProcess* process = device.process.get();
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setInputChannelMode(QProcess::ManagedInputChannel);
    connect(process, &QProcess::readyReadStandardOutput, this, [this, &device] { readOutput(device); });
    connect(process, &QProcess::readyReadStandardError, this, [this, &device] { readErrors(device); });
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this, &device](int code, QProcess::ExitStatus status) { finished(device, code, status); });
    connect(process, &QProcess::errorOccurred, this, [this, &device](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            device.lastError = "could not start " + m_program + ": " + device.process->errorString();
            finished(device, -1, QProcess::CrashExit);
        }
    });

    device.limit.setSingleShot(true);
    device.limit.setTimerType(Qt::CoarseTimer);
    const qint64 limitMs = static_cast<qint64>(m_options.timeoutSeconds) * 1000;
    device.limit.setInterval(static_cast<int>(std::min<qint64>(limitMs, INT_MAX)));
    disconnect(&device.limit, nullptr, this, nullptr);
    connect(&device.limit, &QTimer::timeout, this, [this, &device] { timedOut(device); });
    device.grace.setSingleShot(true);
    device.grace.setInterval(kStopGraceMs);
    disconnect(&device.grace, nullptr, this, nullptr);
    connect(&device.grace, &QTimer::timeout, this, [&device] {
        if (device.process && device.process->state() != QProcess::NotRunning)
            device.process->kill();
    });

    ++m_running;
    device.state = State::Running;
    device.clock.start();
    logMessage(LOG_INFO, "Fleet: starting %s", device.address.toLocal8Bit().constData());
    process->start(m_program, args);
    process->closeWriteChannel();
    device.limit.start();
    changed(device, "started");
}

void Fleet::readOutput(Device& device) {
    device.pending += device.process->readAllStandardOutput();
    int newline;
    while ((newline = device.pending.indexOf('\n')) >= 0) {
        const QByteArray line = device.pending.left(newline);
        device.pending.remove(0, newline + 1);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error == QJsonParseError::NoError && doc.isObject())
            handleEvent(device, doc.object());
        else if (!line.trimmed().isEmpty())
            logMessage(LOG_WARNING, "Fleet: %s wrote: %s", device.address.toLocal8Bit().constData(),
                       line.constData());
    }
}

void Fleet::readErrors(Device& device) {
    for (const QByteArray& raw : device.process->readAllStandardError().split('\n')) {
        QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(kErrorPrefix))
            line = line.mid(static_cast<int>(std::strlen(kErrorPrefix)));
        if (!line.isEmpty())
            device.lastError = line;
    }
}

void Fleet::handleEvent(Device& device, const QJsonObject& object) {
    const CliEvent event = CliEvent::read(object);
    switch (event.kind) {
    case CliEvent::Kind::End:
        // The fleet reports each device's end itself, also for those that never sent one.
        device.outcome = event.outcome;
        device.reason = event.reason;
        device.changed = event.changed;
        return;
    case CliEvent::Kind::Unit:
        device.before = event.before;
        device.after = event.after;
        break;
    case CliEvent::Kind::Phase:
        device.phaseKnown = true;
        device.phase = event.phase;
        if (event.phase == UpgradePhase::Writing) {
            device.image = event.image;
            device.images = event.images;
        } else if (event.phase > UpgradePhase::Writing) {
            device.pastWriting = true;
        }
        if (m_table)
            m_dirty = true;
        break;
    case CliEvent::Kind::Bytes: {
        const int percent = event.total > 0 ? static_cast<int>(event.current * 100 / event.total) : -1;
        if (percent != device.percent) {
            device.percent = percent;
            changed(device, QString());
        }
        break;
    }
    case CliEvent::Kind::Message:
        device.lastMessage = event.text;
        changed(device, event.text);
        break;
    case CliEvent::Kind::Progress:
    case CliEvent::Kind::Summary:
    case CliEvent::Kind::Other:
        break;
    }
    QJsonObject tagged = object;
    tagged[CliEvent::kAddress] = device.address;
    emitJson(tagged);
}

void Fleet::finished(Device& device, int exitCode, QProcess::ExitStatus status) {
    if (device.state >= State::Done)
        return; // FailedToStart and finished() may both arrive
    if (device.process && device.process->state() == QProcess::NotRunning) {
        readOutput(device);
        readErrors(device);
    }
    device.limit.stop();
    device.grace.stop();
    --m_running;
    device.durationMs = device.clock.isValid() ? device.clock.elapsed() : -1;
    device.exitCode = status == QProcess::NormalExit ? exitCode : -1;
    if (device.timedOut) {
        device.state = State::Failed;
        device.reason = QString("no result within %1 s").arg(m_options.timeoutSeconds);
    } else if (device.stopping || (status == QProcess::NormalExit && exitCode == kExitInterrupted)) {
        // Ctrl-C on a terminal reaches the children too, maybe before the fleet hears of it.
        device.state = State::Stopped;
        device.reason = "interrupted";
    } else if (status == QProcess::NormalExit && exitCode == kExitSuccess) {
        device.state = device.outcome == outcomeName(TaskOutcomeKind::Current) ? State::Current : State::Done;
        device.reason.clear();
    } else {
        device.state = State::Failed;
        if (device.reason.isEmpty())
            device.reason = device.lastError;
        if (device.reason.isEmpty())
            device.reason = status == QProcess::NormalExit
                                ? QString("ended with exit status %1").arg(exitCode)
                                : QString("crashed");
    }
    const QString outcome = stateName(device);
    logMessage(succeeded(device.state) ? LOG_INFO : LOG_ERROR, "Fleet: %s %s%s%s",
               device.address.toLocal8Bit().constData(), outcome.toLocal8Bit().constData(),
               device.reason.isEmpty() ? "" : ": ", device.reason.toLocal8Bit().constData());
    changed(device, device.reason.isEmpty() ? outcome : outcome + ": " + device.reason);
    QJsonObject end = CliEvent::end(outcome, device.exitCode, device.reason, device.changed);
    end[CliEvent::kAddress] = device.address;
    if (!device.outcome.isEmpty())
        end[CliEvent::kDeviceOutcome] = device.outcome;
    if (device.phaseKnown)
        end[CliEvent::kPhase] = phaseName(device.phase);
    journal(end);
    emitJson(end);

    if (device.state == State::Failed && m_failureLimit > 0 && ++m_failures >= m_failureLimit)
        halt(QString("%1 failed (--max-failures %2%3)")
                 .arg(m_failures == 1 ? QString("1 unit") : QString("%1 units").arg(m_failures))
                 .arg(m_options.maxFailures)
                 .arg(m_options.maxFailuresPercent ? "%" : ""));
    if (device.canary) {
        --m_canaryPending;
        if (!succeeded(device.state) && !m_interrupted)
            halt(QString("canary unit %1 ended %2").arg(device.address, outcome));
    }
    startNext();
    if (allEnded() && m_loop)
        m_loop->quit();
}

void Fleet::stopDevice(Device& device) {
    if (!device.process || device.process->state() == QProcess::NotRunning)
        return;
    device.stopping = true;
    // SIGINT is the child's own Ctrl-C: it stops its task and logs why before it exits.
    ::kill(static_cast<pid_t>(device.process->processId()), SIGINT);
    device.grace.start();
}

void Fleet::timedOut(Device& device) {
    logMessage(LOG_ERROR, "Fleet: %s took longer than %d s", device.address.toLocal8Bit().constData(),
               m_options.timeoutSeconds);
    device.timedOut = true;
    stopDevice(device);
}

void Fleet::interrupt() {
    if (m_interrupted) {
        // A second Ctrl-C: no more waiting.
        for (auto& device : m_devices) {
            if (device->process && device->process->state() != QProcess::NotRunning)
                device->process->kill();
        }
        return;
    }
    m_interrupted = true;
    logMessage(LOG_INFO, "Fleet: interrupted by the operator");
    for (auto& device : m_devices) {
        if (device->state == State::Waiting) {
            device->state = State::Stopped;
            device->reason = "not started";
        } else if (device->state < State::Done) {
            stopDevice(*device);
        }
    }
    if (m_table)
        m_dirty = true;
    if (allEnded() && m_loop)
        m_loop->quit();
}

bool Fleet::allEnded() const {
    return std::all_of(m_devices.begin(), m_devices.end(),
                       [](const std::unique_ptr<Device>& d) { return d->state >= State::Done; });
}

QString Fleet::stateName(const Device& device) {
    switch (device.state) {
    case State::Waiting:
        return "waiting";
    case State::Running:
        return device.phaseKnown ? phaseName(device.phase) : "starting";
    case State::Done:
        return outcomeName(TaskOutcomeKind::Done);
    case State::Current:
        return outcomeName(TaskOutcomeKind::Current);
    case State::Skipped:
        return CliEvent::kSkipped;
    case State::NotStarted:
        return CliEvent::kNotStarted;
    case State::Failed:
        return outcomeName(TaskOutcomeKind::Failed);
    case State::Stopped:
        return outcomeName(TaskOutcomeKind::Stopped);
    }
    return "unknown";
}

void Fleet::changed(Device& device, const QString& line) {
    if (m_table) {
        m_dirty = true;
    } else if (!m_options.json && !line.isEmpty()) {
        std::fprintf(m_out, "%s: %s\n", device.address.toUtf8().constData(), line.toUtf8().constData());
        std::fflush(m_out);
    }
}

void Fleet::emitJson(QJsonObject object) {
    if (!m_options.json)
        return;
    // A device's events keep the time they happened at; the fleet's own get theirs now.
    object = CliEvent::stamped(std::move(object));
    std::fprintf(m_out, "%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(m_out);
}

void Fleet::drawTable() {
    m_dirty = false;
    int columns = kDefaultColumns, rows = kDefaultRows;
    winsize size{};
    if (::ioctl(::fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        columns = size.ws_col;
        rows = size.ws_row;
    }
    int addressWidth = 7;
    for (const auto& d : m_devices)
        addressWidth = std::max(addressWidth, std::min(kAddressColumns, static_cast<int>(d->address.size())));

    int counts[static_cast<int>(State::NotStarted) + 1] = {};
    for (const auto& d : m_devices)
        ++counts[static_cast<int>(d->state)];
    const int running = m_running;
    const int done = counts[static_cast<int>(State::Done)];
    const int failed = counts[static_cast<int>(State::Failed)];
    const int stopped = counts[static_cast<int>(State::Stopped)];
    const int waiting = counts[static_cast<int>(State::Waiting)];
    const int current = counts[static_cast<int>(State::Current)] + counts[static_cast<int>(State::Skipped)];
    const int notStarted = counts[static_cast<int>(State::NotStarted)];

    // Every device when they fit on the screen; otherwise those at work and those that failed.
    const bool all = static_cast<int>(m_devices.size()) + 3 <= rows;
    QStringList lines;
    lines << fit(QString("%1  %2  %3  %4")
                     .arg("ADDRESS", -addressWidth)
                     .arg("STATE", -kStateColumns)
                     .arg("   %")
                     .arg("LAST MESSAGE"),
                 columns - 1);
    for (const auto& d : m_devices) {
        const bool shown =
            all || (d->state > State::Waiting && d->state < State::Done) || d->state == State::Failed;
        if (!shown)
            continue;
        const QString percent = d->percent >= 0 ? QString::number(d->percent) : QString("-");
        const QString last = d->state >= State::Skipped ? d->reason : d->lastMessage;
        lines << fit(QString("%1  %2  %3  %4")
                         .arg(fit(d->address, addressWidth), -addressWidth)
                         .arg(stateName(*d), -kStateColumns)
                         .arg(percent, 4)
                         .arg(last),
                     columns - 1);
    }
    const qint64 seconds = m_clock.elapsed() / 1000;
    lines << fit(QString("%1 done, %2 failed, %3 running, %4 waiting%5  %6:%7")
                     .arg(done)
                     .arg(failed)
                     .arg(running)
                     .arg(waiting)
                     .arg((current ? QString(", %1 current").arg(current) : QString()) +
                          (stopped ? QString(", %1 stopped").arg(stopped) : QString()) +
                          (notStarted ? QString(", %1 not started").arg(notStarted) : QString()))
                     .arg(seconds / 60)
                     .arg(seconds % 60, 2, 10, QChar('0')),
                 columns - 1);
    // Back to the table's first line, then each line over the old one, and clear what is left.
    if (m_drawnLines > 0)
        std::fprintf(m_out, "\x1b[%dF", m_drawnLines);
    for (const QString& line : lines)
        std::fprintf(m_out, "\x1b[2K%s\n", line.toUtf8().constData());
    std::fprintf(m_out, "\x1b[J");
    std::fflush(m_out);
    m_drawnLines = static_cast<int>(lines.size());
}

void Fleet::printSummary(int code) {
    QStringList done, current, skipped, notStarted;
    QJsonArray failedJson, stoppedJson, units;
    QStringList failedLines, stoppedLines;
    for (const auto& d : m_devices) {
        units.append(unitEntry(*d));
        switch (d->state) {
        case State::Done:
            done << d->address;
            continue;
        case State::Current:
            current << d->address;
            continue;
        case State::Skipped:
            skipped << d->address;
            continue;
        case State::NotStarted:
            notStarted << d->address;
            continue;
        default:
            break;
        }
        QJsonObject entry{{CliEvent::kAddress, d->address}, {CliEvent::kReason, d->reason}};
        if (d->phaseKnown)
            entry[CliEvent::kPhase] = phaseName(d->phase);
        if (d->state == State::Stopped) {
            stoppedJson.append(entry);
            stoppedLines << QString("  stopped %1: %2").arg(d->address, d->reason);
        } else {
            failedJson.append(entry);
            failedLines << QString("  failed  %1: %2").arg(d->address, d->reason);
        }
    }
    if (m_options.json) {
        QJsonObject summary{{CliEvent::kEvent, CliEvent::kSummary},
                            {CliEvent::kDone, QJsonArray::fromStringList(done)},
                            {CliEvent::kCurrent, QJsonArray::fromStringList(current)},
                            {CliEvent::kSkipped, QJsonArray::fromStringList(skipped)},
                            {CliEvent::kFailed, failedJson},
                            {CliEvent::kStopped, stoppedJson},
                            {CliEvent::kNotStarted, QJsonArray::fromStringList(notStarted)},
                            {CliEvent::kUnits, units},
                            {CliEvent::kExit, code}};
        if (m_halted)
            summary["halted"] = m_haltReason;
        emitJson(summary);
        return;
    }
    QString head = QString("Summary: %1 of %2 devices done").arg(done.size()).arg(m_devices.size());
    if (!current.isEmpty())
        head += QString(", %1 current").arg(current.size());
    if (!skipped.isEmpty())
        head += QString(", %1 skipped (done in the journal)").arg(skipped.size());
    if (!failedLines.isEmpty())
        head += QString(", %1 failed").arg(failedLines.size());
    if (!stoppedLines.isEmpty())
        head += QString(", %1 stopped").arg(stoppedLines.size());
    if (!notStarted.isEmpty())
        head += QString(", %1 not started").arg(notStarted.size());
    std::fprintf(m_out, "%s\n", head.toUtf8().constData());
    for (const QString& line : failedLines + stoppedLines)
        std::fprintf(m_out, "%s\n", line.toUtf8().constData());
    if (m_halted)
        std::fprintf(m_out, "  halted: %s; not started: %s\n", m_haltReason.toUtf8().constData(),
                     notStarted.join(' ').toUtf8().constData());
    std::fprintf(m_out, "Device logs are in %s\n",
                 QDir(QString::fromLocal8Bit(m_options.logDir.c_str())).absolutePath().toUtf8().constData());
    std::fflush(m_out);
}
