/*
 * Runs one firmware upgrade over many units by handing a Rollout the settings and a
 * CliUnitProtocol, which builds the command line of each unit's own process. Fleet::run() checks
 * addresses, firmware file and report path first, then connects the rollout's signals and waits in
 * an event loop until it finishes. Output takes one of three forms, fixed before the start: a
 * redrawn table on a terminal, plain lines otherwise, or one JSON object per line. In table mode
 * the signal handlers just set m_dirty, and a timer repaints from the rollout's unit list. The
 * closing summary and exit code come after the loop has ended.
 */
#include "cli/fleet.h"

#include "history/historystore.h"

#include "bundle/firmwarefile.h"
#include "cli/clievent.h"
#include "log/log.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

// At most five repaints a second, however many events arrive in between.
constexpr int kRedrawMs = 200;
// The default size serves when the terminal's size can't be read or is reported with zero columns.
constexpr int kDefaultColumns = 100;
constexpr int kDefaultRows = 40;
constexpr int kAddressColumns = 40; // wider addresses are cut in the table
constexpr int kStateColumns = 15;   // "commit_question", the longest phase
const char* const kErrorPrefix = "tolvek-upgrade-cli: ";

// Cuts text to width characters, the last three being dots: "abcdefghij" at width 8 becomes
// "abcde...". A zero or negative width gives an empty string.
QString fit(const QString& text, int width) {
    if (width <= 0)
        return QString();
    return text.size() <= width ? text : text.left(std::max(0, width - 3)) + "...";
}

// A unit is upgraded by `tolvek-upgrade-cli upload` (or `remote`) with --json: its events are the
// units' own (rollout/unitevents.h), which the engine reads.
class CliUnitProtocol : public UnitProtocol {
public:
    // The options are copied, so the protocol does not depend on the lifetime of the Fleet that
    // made it. The firmware path is used as given; Fleet::run() passes an absolute one.
    CliUnitProtocol(const CliOptions& options, QString program, QString firmware)
        : m_options(options), m_program(std::move(program)), m_firmware(std::move(firmware)) {}

    QString program() const override { return m_program; }

    // Builds the argument list anew for each unit. The verb, address and firmware come first, then
    // options of that verb alone, then those both verbs share. An option that is unset is left
    // out, so the unit's process applies its own default.
    QStringList arguments(const RolloutUnit& unit) const override {
        QStringList args;
        if (m_options.remote) {
            // One of the two is named on every remote run, so the outcome of the trial is decided
            // by the fleet's options and not left open.
            args << "remote" << unit.address << m_firmware << (m_options.commit ? "--commit" : "--rollback");
            if (!m_options.testReconnectTiming.empty())
                args << "--test-reconnect-timing" << QString::fromStdString(m_options.testReconnectTiming);
        } else {
            args << "upload" << unit.address << m_firmware;
            if (m_options.verify)
                args << "--verify";
            // Paths are made absolute before they are passed on, so they name the same place
            // whatever directory the unit's process resolves them from.
            if (!m_options.backupDir.empty())
                args << "--backup"
                     << QDir(QString::fromLocal8Bit(m_options.backupDir.c_str())).absolutePath();
            if (m_options.singleRead)
                args << "--single-read";
            if (m_options.allowOlder)
                args << "--allow-older";
        }
        if (m_options.skipCurrent)
            args << "--skip-current";
        // Each unit logs at the fleet's own level, so a debug trace is one the operator asked for.
        args << "--json"
             << "--log" << unit.logPath << "--log-level" << logLevelName(m_options.logLevel);
        if (m_options.testReceiveLimitMs > 0)
            args << "--test-receive-limit-ms" << QString::number(m_options.testReceiveLimitMs);
        // Zero is a real value here and is passed on; only a negative number means the option was
        // not given.
        if (m_options.retries >= 0)
            args << "--retries" << QString::number(m_options.retries);
        // Each unit's process checks the file against the same station's trust and policy, and records
        // itself in the station's history, the one this fleet was given.
        if (!m_options.stationConfig.empty())
            args << "--station-config"
                 << QFileInfo(QString::fromLocal8Bit(m_options.stationConfig.c_str())).absoluteFilePath();
        if (m_options.requireSignature)
            args << "--require-signature";
        if (m_options.allowUnsigned)
            args << "--allow-unsigned";
        if (!m_options.history.empty()) {
            // A PostgreSQL location is not a file path, so it goes through untouched; making it
            // absolute would put the working directory in front of it. Anything else is treated as
            // a file.
            const QString history = QString::fromLocal8Bit(m_options.history.c_str());
            args << "--history"
                 << (history::HistoryStore::isPostgresLocation(history)
                         ? history
                         : QFileInfo(history).absoluteFilePath());
        }
        // The whole JSON object travels as one argument, in compact form without line breaks.
        if (!unit.journalUnit.isEmpty())
            args << "--journal-unit"
                 << QString::fromUtf8(QJsonDocument(unit.journalUnit).toJson(QJsonDocument::Compact));
        // The address file's cap for this unit's line, else the fleet's.
        const int maxSpeed = unit.maxSpeed > 0 ? unit.maxSpeed : m_options.maxSpeed;
        if (maxSpeed > 0 && !m_options.remote)
            args << "--max-speed" << QString::number(maxSpeed);
        return args;
    }

    int successExit() const override { return kExitSuccess; }
    int interruptedExit() const override { return kExitInterrupted; }
    QString rerun() const override {
        return m_options.remote ? "run the remote upgrade again" : "run the upload again";
    }

private:
    CliOptions m_options;
    QString m_program;
    QString m_firmware;
};

} // namespace

// The redraw timer is only set up here; run() starts it, and only when there is a table to draw.
Fleet::Fleet(const CliOptions& options, QString program, FILE* out, signing::SignaturePolicy signature)
    : m_options(options), m_signature(std::move(signature)), m_program(std::move(program)), m_out(out) {
    m_redraw.setInterval(kRedrawMs);
    connect(&m_redraw, &QTimer::timeout, this, [this] {
        if (m_dirty)
            drawTable();
    });
}

Fleet::~Fleet() = default;

// Needs at least one entry in m_options.arguments: the first is the firmware file, the rest are
// addresses. Refusals before the start return kExitUsage through the usage helper; after that the
// code comes from the rollout.
int Fleet::run() {
    const auto usage = [](const QString& text) {
        std::fprintf(stderr, "%s%s\n", kErrorPrefix, text.toLocal8Bit().constData());
        return kExitUsage;
    };
    RolloutSettings settings;
    for (size_t i = 1; i < m_options.arguments.size(); ++i)
        settings.addresses << QString::fromLocal8Bit(m_options.arguments[i].c_str());
    QString error;
    // The file's addresses go into the same list as those from the command line, so both sources
    // can be used together.
    if (!m_options.addressesFile.empty() &&
        !Rollout::readAddressFile(QString::fromLocal8Bit(m_options.addressesFile.c_str()), settings.addresses,
                                  settings.maxSpeeds, error))
        return usage(error);
    settings.firmwarePath =
        QFileInfo(QString::fromLocal8Bit(m_options.arguments.at(0).c_str())).absoluteFilePath();
    settings.logDir = QString::fromLocal8Bit(m_options.logDir.c_str());
    settings.jobs = m_options.jobs;
    settings.timeoutSeconds = m_options.timeoutSeconds;
    settings.canary = m_options.canary;
    settings.maxFailures = m_options.maxFailures;
    settings.maxFailuresPercent = m_options.maxFailuresPercent;
    settings.journalPath = QString::fromLocal8Bit(m_options.journal.c_str());
    // True for an empty list as well as for one that holds nothing but blanks, so both are
    // refused.
    const bool noAddress = std::all_of(settings.addresses.begin(), settings.addresses.end(),
                                       [](const QString& a) { return a.trimmed().isEmpty(); });
    if (noAddress)
        return usage("fleet needs at least one address");
    // One check here rather than the same failure from every unit.
    const OpenedFirmware opened = openFirmwareFile(settings.firmwarePath, m_signature);
    if (!opened.ok())
        return usage(opened.errorText(QString::fromLocal8Bit(m_options.arguments.at(0).c_str())));
    // Kept in a member because ended() adds the signer to each unit's end event, long after this
    // check.
    m_signer = opened.signature.signer;
    if (opened.signature.isSigned()) {
        settings.signerSubject = m_signer.subject;
        settings.signerFingerprint = m_signer.fingerprintText();
    }
    // A notice goes to the log and to stderr, never to m_out, where it would break the stream of
    // JSON lines. It also takes the place of the "Signed by" line.
    if (!opened.signature.notice.isEmpty()) {
        logMessage(LOG_WARNING, "%s", opened.signature.notice.toLocal8Bit().constData());
        std::fprintf(stderr, "%s%s\n", kErrorPrefix, opened.signature.notice.toUtf8().constData());
    } else if (opened.signature.isSigned() && !m_options.json) {
        std::fprintf(m_out, "Signed by %s (SHA-256 fingerprint %s)\n", m_signer.subject.toUtf8().constData(),
                     m_signer.fingerprintText().toLatin1().constData());
    }
    const QString firmware = settings.firmwarePath;
    m_rollout = std::make_unique<Rollout>(std::move(settings),
                                          std::make_unique<CliUnitProtocol>(m_options, m_program, firmware));
    if (!m_rollout->prepare(error))
        return usage(error);
    const QString report = QString::fromLocal8Bit(m_options.report.c_str());
    if (!report.isEmpty()) {
        // Refused now rather than after the whole rollout.
        QFile file(report);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return usage("cannot write the report " + report);
    }
    connect(m_rollout.get(), &Rollout::unitStarted, this, &Fleet::started);
    connect(m_rollout.get(), &Rollout::unitEvent, this, &Fleet::unitEvent);
    connect(m_rollout.get(), &Rollout::unitEnded, this, &Fleet::ended);
    connect(m_rollout.get(), &Rollout::rolloutHalted, this, &Fleet::halted);

    // Decided before the rollout starts, since every handler looks at m_table to choose its
    // output. JSON wins over the table even on a terminal.
    m_table = !m_options.json && ::isatty(::fileno(m_out));
    m_clock.start();
    if (m_table) {
        drawTable();
        m_redraw.start();
    }
    m_loop = std::make_unique<QEventLoop>();
    connect(m_rollout.get(), &Rollout::finished, m_loop.get(), &QEventLoop::quit);
    m_rollout->start();
    // If every unit has ended within start(), finished has already been emitted, and quit() has no
    // effect on a loop that isn't running yet. Entering exec() then would wait forever.
    if (!m_rollout->allEnded())
        m_loop->exec();
    m_redraw.stop();
    // Drawn without looking at m_dirty, so the last table shows the final states even if the timer
    // had no chance to fire after the last change.
    if (m_table)
        drawTable();

    int code = m_rollout->exitStatus();
    // A lost report turns a success into a failure, but a code that already tells of a problem is
    // kept. This precedes the summary, which carries the final code in JSON.
    if (!report.isEmpty() && !m_rollout->writeReport(report)) {
        std::fprintf(stderr, "%scannot write the report %s\n", kErrorPrefix,
                     report.toLocal8Bit().constData());
        if (code == kExitSuccess)
            code = kExitFailed;
    }
    printSummary(code);
    return code;
}

// Does nothing to the rollout before run() has created it. It doesn't leave the event loop itself:
// run() still waits for the rollout to finish, so report and summary are written after an
// interruption too.
void Fleet::interrupt() {
    if (m_rollout)
        m_rollout->interrupt();
    if (m_table)
        m_dirty = true;
}

void Fleet::started(const RolloutUnit& unit) {
    line(unit, "started");
}

// Outside JSON mode only messages produce a line of text; other kinds merely mark the table for a
// repaint. In JSON mode the raw event is passed on whole, with the unit's address added so that a
// reader can tell the interleaved units apart.
void Fleet::unitEvent(const RolloutUnit& unit, const UnitEvent& event, const QJsonObject& raw) {
    if (event.kind == UnitEvent::Kind::Message)
        line(unit, event.text);
    else if (m_table)
        m_dirty = true;
    QJsonObject tagged = raw;
    tagged[CliEvent::kAddress] = unit.address;
    emitJson(tagged);
}

void Fleet::ended(const RolloutUnit& unit) {
    // A stopped unit's reason says what it holds, and begins with the outcome.
    const QString outcome = unit.stateName();
    // With the outcome "failed" and the reason "no reply" the text is "failed: no reply". A reason
    // such as "stopped while writing" already opens with its outcome and is used alone. Without a
    // reason the outcome stands by itself.
    QString text = outcome;
    if (unit.reason.startsWith(outcome + " "))
        text = unit.reason;
    else if (!unit.reason.isEmpty())
        text += ": " + unit.reason;
    line(unit, text);
    QJsonObject end = Rollout::endRecord(unit);
    if (!m_signer.isNull())
        end[CliEvent::kSigner] = CliEvent::signer(m_signer);
    emitJson(end);
}

// Prints nothing in JSON mode, where the summary object carries the reason under "halted".
void Fleet::halted(const QString& why) {
    if (m_table) {
        m_dirty = true;
    } else if (!m_options.json) {
        std::fprintf(m_out, "Rollout halted: %s\n", why.toUtf8().constData());
        std::fflush(m_out);
    }
}

// The text is used only in plain mode. The table takes its last column from the unit itself, so
// here it just needs a repaint, and JSON mode has its own events.
void Fleet::line(const RolloutUnit& unit, const QString& text) {
    if (m_table) {
        m_dirty = true;
    } else if (!m_options.json && !text.isEmpty()) {
        std::fprintf(m_out, "%s: %s\n", unit.address.toUtf8().constData(), text.toUtf8().constData());
        std::fflush(m_out);
    }
}

void Fleet::emitJson(QJsonObject object) {
    if (!m_options.json)
        return;
    // A unit's events keep the time they happened at; the fleet's own get theirs now.
    object = CliEvent::stamped(std::move(object));
    // Compact JSON has no line breaks, so each object is exactly one line. The flush lets a reader
    // on a pipe see events as they happen.
    std::fprintf(m_out, "%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(m_out);
}

// Repaints in place: builds all lines first, moves the cursor up over the previous table and
// overwrites it. m_drawnLines links one call to the next, so other text written to m_out between
// two repaints would throw the position off.
void Fleet::drawTable() {
    m_dirty = false;
    int columns = kDefaultColumns, rows = kDefaultRows;
    winsize size{};
    if (::ioctl(::fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        columns = size.ws_col;
        rows = size.ws_row;
    }
    // An empty list to refer to while there is no rollout; the units are held by unique_ptr, so
    // the list can be referenced but not copied.
    static const std::vector<std::unique_ptr<RolloutUnit>> none;
    const auto& units = m_rollout ? m_rollout->units() : none;
    // Seven is the length of the heading "ADDRESS". The column grows to the longest address, up to
    // kAddressColumns.
    int addressWidth = 7;
    for (const auto& u : units)
        addressWidth = std::max(addressWidth, std::min(kAddressColumns, static_cast<int>(u->address.size())));

    std::map<UnitOutcome, int> counts;
    int waiting = 0;
    for (const auto& u : units) {
        if (u->ended())
            ++counts[u->outcome];
        else if (u->state == RolloutUnit::State::Waiting)
            ++waiting;
    }
    // The table counts units skipped through the journal as current; printSummary() lists the two
    // apart.
    const int current = counts[UnitOutcome::Current] + counts[UnitOutcome::Skipped];

    // Every unit when they fit on the screen; otherwise those at work and those that failed.
    const bool all = static_cast<int>(units.size()) + 3 <= rows;
    QStringList lines;
    // Every line stops one column short of the edge. A wrapped line would take two screen rows
    // while m_drawnLines counts one, and the next repaint would start too low.
    lines << fit(QString("%1  %2  %3  %4")
                     .arg("ADDRESS", -addressWidth)
                     .arg("STATE", -kStateColumns)
                     .arg("   %")
                     .arg("LAST MESSAGE"),
                 columns - 1);
    for (const auto& u : units) {
        const bool failed = u->ended() && u->outcome == UnitOutcome::Failed;
        if (!all && u->state != RolloutUnit::State::Running && !failed)
            continue;
        // A negative percentage means none is known yet and shows as a dash.
        const QString percent = u->percent >= 0 ? QString::number(u->percent) : QString("-");
        // Units that ended other than done or current show the reason for it; the rest show their
        // last message.
        const bool saysWhy =
            u->ended() && u->outcome != UnitOutcome::Done && u->outcome != UnitOutcome::Current;
        lines << fit(QString("%1  %2  %3  %4")
                         .arg(fit(u->address, addressWidth), -addressWidth)
                         .arg(u->stateName(), -kStateColumns)
                         .arg(percent, 4)
                         .arg(saysWhy ? u->reason : u->lastMessage),
                     columns - 1);
    }
    // Shown as minutes and two-digit seconds: 125 seconds gives 2:05.
    const qint64 seconds = m_clock.elapsed() / 1000;
    const int stopped = counts[UnitOutcome::Stopped], notStarted = counts[UnitOutcome::NotStarted];
    lines << fit(QString("%1 done, %2 failed, %3 running, %4 waiting%5  %6:%7")
                     .arg(counts[UnitOutcome::Done])
                     .arg(counts[UnitOutcome::Failed])
                     .arg(m_rollout ? m_rollout->running() : 0)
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
    // Each row is erased before it is written, so a shorter text leaves no tail of the old one.
    // The final escape clears the rows left below when this table has fewer lines than the last.
    for (const QString& text : lines)
        std::fprintf(m_out, "\x1b[2K%s\n", text.toUtf8().constData());
    std::fprintf(m_out, "\x1b[J");
    std::fflush(m_out);
    m_drawnLines = static_cast<int>(lines.size());
}

// Walks the units once to sort them by outcome, then writes either one JSON object or the text
// lines. Needs m_rollout, so it can't be used for the refusals at the start of run().
void Fleet::printSummary(int code) {
    std::map<UnitOutcome, QStringList> addresses;
    QJsonArray failedJson, stoppedJson, units;
    QStringList failedLines, stoppedLines;
    const QString stoppedName = unitOutcomeName(UnitOutcome::Stopped);
    for (const auto& u : m_rollout->units()) {
        units.append(Rollout::unitRecord(*u));
        // Within each outcome the addresses keep the order of the rollout's unit list.
        addresses[u->outcome] << u->address;
        if (u->outcome != UnitOutcome::Failed && u->outcome != UnitOutcome::Stopped)
            continue;
        QJsonObject entry{{CliEvent::kAddress, u->address}, {CliEvent::kReason, u->reason}};
        // The phase is added only when it is known, so a reader must allow for entries without it.
        if (u->phaseKnown)
            entry[CliEvent::kPhase] = phaseName(u->phase);
        if (u->outcome == UnitOutcome::Stopped) {
            stoppedJson.append(entry);
            // "stopped while writing ...": the outcome once.
            const QString why = u->reason.startsWith(stoppedName + " ")
                                    ? u->reason.mid(stoppedName.size() + 1)
                                    : ": " + u->reason;
            stoppedLines << QString("  stopped %1%2%3").arg(u->address, why.startsWith(':') ? "" : " ", why);
        } else {
            failedJson.append(entry);
            failedLines << QString("  failed  %1: %2").arg(u->address, u->reason);
        }
    }
    // The addresses where the journal recorded another unit: the one found there was not skipped.
    QStringList otherUnits;
    QStringList otherLines;
    // These units are also counted under their own outcome, so an address listed here can appear
    // again among the failed or stopped ones.
    for (const auto& u : m_rollout->units()) {
        if (!u->otherUnit)
            continue;
        otherUnits << u->address;
        otherLines << QString("  %1: another unit than the journal's (%2), so not skipped: %3")
                          .arg(u->address, CliEvent::identityText(u->before), u->stateName());
    }
    const auto named = [&](UnitOutcome outcome) { return QJsonArray::fromStringList(addresses[outcome]); };
    if (m_options.json) {
        QJsonObject summary{{CliEvent::kEvent, CliEvent::kSummary},
                            {unitOutcomeName(UnitOutcome::Done), named(UnitOutcome::Done)},
                            {unitOutcomeName(UnitOutcome::Current), named(UnitOutcome::Current)},
                            {unitOutcomeName(UnitOutcome::Skipped), named(UnitOutcome::Skipped)},
                            {unitOutcomeName(UnitOutcome::Failed), failedJson},
                            {stoppedName, stoppedJson},
                            {unitOutcomeName(UnitOutcome::NotStarted), named(UnitOutcome::NotStarted)},
                            {CliEvent::kUnits, units},
                            {CliEvent::kExit, code}};
        // Both this key and "halted" are present only when they apply, unlike the outcome lists,
        // which are written even when empty.
        if (!otherUnits.isEmpty())
            summary["other_unit"] = QJsonArray::fromStringList(otherUnits);
        if (m_rollout->halted())
            summary["halted"] = m_rollout->haltReason();
        emitJson(summary);
        return;
    }
    const int total = static_cast<int>(m_rollout->units().size());
    // Zero counts other than done are left out, for example "Summary: 8 of 10 devices done, 1
    // current, 1 failed".
    QString head =
        QString("Summary: %1 of %2 devices done").arg(addresses[UnitOutcome::Done].size()).arg(total);
    if (!addresses[UnitOutcome::Current].isEmpty())
        head += QString(", %1 current").arg(addresses[UnitOutcome::Current].size());
    if (!addresses[UnitOutcome::Skipped].isEmpty())
        head += QString(", %1 skipped (done in the journal)").arg(addresses[UnitOutcome::Skipped].size());
    if (!failedLines.isEmpty())
        head += QString(", %1 failed").arg(failedLines.size());
    if (!stoppedLines.isEmpty())
        head += QString(", %1 stopped").arg(stoppedLines.size());
    if (!addresses[UnitOutcome::NotStarted].isEmpty())
        head += QString(", %1 not started").arg(addresses[UnitOutcome::NotStarted].size());
    std::fprintf(m_out, "%s\n", head.toUtf8().constData());
    for (const QString& text : otherLines + failedLines + stoppedLines)
        std::fprintf(m_out, "%s\n", text.toUtf8().constData());
    if (m_rollout->halted())
        std::fprintf(m_out, "  halted: %s; not started: %s\n", m_rollout->haltReason().toUtf8().constData(),
                     addresses[UnitOutcome::NotStarted].join(' ').toUtf8().constData());
    std::fprintf(m_out, "Device logs are in %s\n",
                 QDir(QString::fromLocal8Bit(m_options.logDir.c_str())).absolutePath().toUtf8().constData());
    std::fflush(m_out);
}
