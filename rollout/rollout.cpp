/*
 * Runs one child process per address, a limited number at a time, and turns each child's output
 * and exit into one outcome. prepare() must succeed before start(): it builds the units and picks
 * log names, canaries and the failure limit. Qt signals drive the rest: output goes through
 * readOutput() to handle(), and an exit or failed start goes to processEnded(), which records the
 * end, may halt the run and starts what comes next. m_units and m_supervision run parallel by
 * index; m_running, m_canaryPending and the halt and interrupt flags decide what may still start.
 */
#include "rollout/rollout.h"

#include "history/historyrecord.h"
#include "log/log.h"
#include "rollout/journal.h"
#include "rollout/unitevents.h"
#include "rollout/unitprocess.h"
#include "station/newfile.h"
#include "tasks/devicesession.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QSet>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// The keys of a unit's end record and summary entry (the fleet's end event, the journal's lines):
// the units' own vocabulary.
constexpr const char* kEvent = UnitEventNames::kEvent;
constexpr const char* kEnd = UnitEventNames::kEnd;
constexpr const char* kOutcome = UnitEventNames::kOutcome;
constexpr const char* kExit = UnitEventNames::kExit;
constexpr const char* kChanged = UnitEventNames::kChanged;
constexpr const char* kReason = UnitEventNames::kReason;
constexpr const char* kAddress = UnitEventNames::kAddress;
constexpr const char* kDeviceOutcome = UnitEventNames::kDeviceOutcome;
constexpr const char* kPhase = UnitEventNames::kPhase;
constexpr const char* kImagesWritten = UnitEventNames::kImagesWritten;
constexpr const char* kDurationS = UnitEventNames::kDurationS;
constexpr const char* kBefore = UnitEventNames::kBefore;
constexpr const char* kAfter = UnitEventNames::kAfter;
const char* const kSigner = "signer"; // who signed the firmware file
constexpr const char* kSystemType = UnitEventNames::kSystemType;
constexpr const char* kDeviceId = UnitEventNames::kDeviceId;
constexpr const char* kMac = UnitEventNames::kMac;
constexpr const char* kUnit = UnitEventNames::kUnit;
// Shown by unitRecord() and the report; endRecord() leaves the reason of a skipped unit out.
const char* const kSkippedReason = "ended done or current in the journal";

} // namespace

UnitEvent UnitProtocol::decode(const QJsonObject& line) const {
    return decodeUnitEvent(line);
}

// What it takes to watch one unit's process, kept apart from the unit's result. `process` stays
// null until startUnit(), which is how end() tells a unit that never ran from one that did.
struct Rollout::Supervision {
    std::unique_ptr<UnitProcess> process;
    QTimer limit;       // the per-unit time limit
    QTimer grace;       // after a stop: kill when it runs out
    QByteArray pending; // standard output not yet ending in a newline
    QElapsedTimer clock;
    bool timedOut = false;
    bool stopping = false;
};

Rollout::Rollout(RolloutSettings settings, std::unique_ptr<UnitProtocol> protocol)
    : m_settings(std::move(settings)), m_protocol(std::move(protocol)) {}

Rollout::~Rollout() {
    // Never leave a unit's process behind, whatever ended the run.
    for (auto& s : m_supervision) {
        if (s->process && s->process->state() != QProcess::NotRunning) {
            s->process->kill();
            s->process->waitForFinished(kStopGraceMs);
        }
    }
}

// Replaces character by character, so different addresses can give the same name: "a:1" and "a/1"
// both become "a_1". prepare() tells such names apart.
QString Rollout::fileSafe(const QString& address) {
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

// Fills `addresses` and `maxSpeeds` while reading, so after a failure they still hold what came
// before the bad word. A repeated address is added again, not merged; prepare() refuses repeats.
bool Rollout::readAddressFile(const QString& path, QStringList& addresses, QMap<QString, int>& maxSpeeds,
                              QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = "cannot read the address file " + path;
        return false;
    }
    static const QString kMaxSpeed = QStringLiteral("max-speed=");
    int number = 0;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        ++number;
        QString line = QString::fromUtf8(raw);
        // Everything from the first '#' on is dropped, wherever it stands in the line, so an
        // address in this file cannot contain one.
        const int comment = line.indexOf('#');
        if (comment >= 0)
            line.truncate(comment);
        const QStringList words = line.simplified().split(' ', Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        addresses << words[0];
        for (int i = 1; i < words.size(); ++i) {
            bool ok = false;
            // A word without the prefix leaves `ok` false, so it is refused by the same test as a
            // rate that is no number or out of range.
            const int rate = words[i].startsWith(kMaxSpeed) ? words[i].mid(kMaxSpeed.size()).toInt(&ok) : 0;
            if (!ok || rate < DeviceSession::kLowestMaxSpeed || rate > DeviceSession::kHighestMaxSpeed) {
                error = QString("line %1 of the address file %2: \"%3\" is not max-speed=RATE (bit/s, %4 to %5)")
                            .arg(number)
                            .arg(path, words[i])
                            .arg(DeviceSession::kLowestMaxSpeed)
                            .arg(DeviceSession::kHighestMaxSpeed);
                return false;
            }
            // With several rates for one address the last one stands.
            maxSpeeds[words[0]] = rate;
        }
    }
    return true;
}

// Finds the partner of a unit by comparing pointers, not addresses, so the reference must be to an
// element of m_units and not to a copy.
Rollout::Supervision& Rollout::supervision(const RolloutUnit& unit) {
    for (size_t i = 0; i < m_units.size(); ++i) {
        if (m_units[i].get() == &unit)
            return *m_supervision[i];
    }
    return *m_supervision.front(); // not reached: every unit has one
}

bool Rollout::prepare(QString& error) {
    QStringList addresses;
    for (const QString& address : m_settings.addresses) {
        if (!address.trimmed().isEmpty())
            addresses << address.trimmed();
    }
    if (addresses.isEmpty()) {
        error = "fleet needs at least one address";
        return false;
    }
    // Two processes upgrading one unit at once would each leave it half-written.
    QSet<QString> seen;
    for (const QString& address : addresses) {
        if (seen.contains(address)) {
            error = QString("address %1 is given twice").arg(address);
            return false;
        }
        seen.insert(address);
    }
    const QDir logDir(m_settings.logDir);
    if (!QDir().mkpath(logDir.path())) {
        error = "cannot make the log folder " + m_settings.logDir;
        return false;
    }
    // Comes before the units are built, because the identity each should have and the choice of
    // canaries are taken from the journal.
    if (!m_settings.journalPath.isEmpty() && !openJournal(error))
        return false;

    QSet<QString> names;
    for (const QString& address : addresses) {
        auto unit = std::make_unique<RolloutUnit>();
        unit->address = address;
        // 0 when the settings name no rate for this address.
        unit->maxSpeed = m_settings.maxSpeeds.value(address, 0);
        // Addresses that differ only in replaced characters still get logs of their own.
        QString name = fileSafe(address);
        // "a:1", "a/1" and "a_1", in this order, give a_1, a_1-2 and a_1-3. Each try is checked
        // against the names already taken, so a number that an earlier address happens to end in
        // is passed over as well.
        for (int n = 2; names.contains(name); ++n)
            name = fileSafe(address) + "-" + QString::number(n);
        names.insert(name);
        unit->logPath = logDir.absoluteFilePath(name + ".log");
        m_units.push_back(std::move(unit));
        // Added in step with the unit: supervision() relies on both having the same index.
        m_supervision.push_back(std::make_unique<Supervision>());
    }
    for (auto& unit : m_units) {
        // Which unit is on the fixture is known only once it is connected: its process is told whom the
        // journal recorded there and skips it when it is that unit.
        if (const Journal::Entry* entry = m_journal.isOpen() ? m_journal.doneFor(unit->address) : nullptr)
            unit->journalUnit = entry->unit;
        // A canary proves the firmware on a unit that is written: not on one the journal will likely skip.
        if (unit->journalUnit.isEmpty() && m_canaryPending < m_settings.canary) {
            // Taken in list order: with two canaries wanted and the first of three units in the
            // journal, the second and third are marked. When the journal names a unit for every
            // address, none is marked and nothing waits for a canary.
            unit->canary = true;
            ++m_canaryPending;
        }
    }
    // processEnded() takes a limit of 0 as no limit.
    if (m_settings.maxFailures > 0) {
        // A percentage of the units counts at least one: 10 % of 25 units is 3.
        m_failureLimit =
            m_settings.maxFailuresPercent
                ? std::max(1, static_cast<int>(std::ceil(m_settings.maxFailures *
                                                         static_cast<double>(m_units.size()) / 100.0)))
                : m_settings.maxFailures;
    }
    logMessage(LOG_INFO, "Fleet: %d devices, %d at a time", static_cast<int>(m_units.size()),
               m_settings.jobs);
    return true;
}

void Rollout::start() {
    startNext();
    // When everything has ended by now, finished() goes out from the event loop, after start() has
    // returned to its caller.
    if (allEnded())
        QTimer::singleShot(0, this, &Rollout::finished);
}

bool Rollout::allEnded() const {
    return std::all_of(m_units.begin(), m_units.end(),
                       [](const std::unique_ptr<RolloutUnit>& u) { return u->ended(); });
}

// An interruption outweighs the units' results, so a run stopped by the operator gives the
// interrupted status even if every unit had succeeded. Otherwise a single unit without success
// makes it 1.
int Rollout::exitStatus() const {
    if (m_interrupted)
        return m_protocol->interruptedExit();
    const bool all = std::all_of(m_units.begin(), m_units.end(),
                                 [](const std::unique_ptr<RolloutUnit>& u) { return u->succeeded(); });
    return all ? m_protocol->successExit() : 1;
}

void Rollout::startNext() {
    // Asked again before each start, because startUnit() raises m_running and a start that fails
    // can change the other conditions too.
    const auto room = [this] { return !m_interrupted && !m_halted && m_running < m_settings.jobs; };
    // The canary units go first, wherever they stand in the list (the journal may leave others before
    // them); the rest wait until every one of them ended done.
    if (m_canaryPending > 0) {
        // While a canary is pending this returns without touching the rest, even with free places:
        // with 8 jobs and 2 canaries, 6 places stay empty until both have ended.
        for (auto& unit : m_units) {
            if (!room())
                return;
            if (unit->canary && unit->state == RolloutUnit::State::Waiting)
                startUnit(*unit);
        }
        return;
    }
    // m_next only moves forward, so each unit is looked at once. Canaries that have already run
    // are met here too and passed over by their state.
    while (room() && m_next < m_units.size()) {
        RolloutUnit& unit = *m_units[m_next++];
        if (unit.state == RolloutUnit::State::Waiting)
            startUnit(unit);
    }
}

// Connects all handlers before the process starts, so that neither early output nor a failed start
// is missed. The handlers hold references to the unit and its Supervision; these stay valid
// because the vectors hold pointers, so the objects do not move.
void Rollout::startUnit(RolloutUnit& unit) {
    Supervision& s = supervision(unit);
    s.process = std::make_unique<UnitProcess>();
    QProcess* process = s.process.get();
    // Standard output carries the JSON lines and standard error the messages; merged, a message
    // could land in the middle of an event.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setInputChannelMode(QProcess::ManagedInputChannel);
    connect(process, &QProcess::readyReadStandardOutput, this, [this, &unit] { readOutput(unit); });
    connect(process, &QProcess::readyReadStandardError, this, [this, &unit] { readErrors(unit); });
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this, &unit](int code, QProcess::ExitStatus status) { processEnded(unit, code, status); });
    connect(process, &QProcess::errorOccurred, this, [this, &unit, &s](QProcess::ProcessError error) {
        // A process that never started may send no finished(), so the unit has to be ended from
        // here or it would hold its place for good. Other errors, such as a crash, are left to
        // finished().
        if (error == QProcess::FailedToStart) {
            unit.lastError = "could not start " + m_protocol->program() + ": " + s.process->errorString();
            processEnded(unit, -1, QProcess::CrashExit);
        }
    });

    s.limit.setSingleShot(true);
    s.limit.setTimerType(Qt::CoarseTimer);
    const qint64 limitMs = static_cast<qint64>(m_settings.timeoutSeconds) * 1000;
    // Multiplied in 64 bits and then capped: 3,000,000 s are 3,000,000,000 ms, more than INT_MAX
    // (2,147,483,647), and become the longest interval an int holds, about 24.8 days.
    s.limit.setInterval(static_cast<int>(std::min<qint64>(limitMs, INT_MAX)));
    connect(&s.limit, &QTimer::timeout, this, [this, &unit, &s] {
        logMessage(LOG_ERROR, "Fleet: %s took longer than %d s", unit.address.toLocal8Bit().constData(),
                   m_settings.timeoutSeconds);
        // Set before the stop, so that processEnded() reports a timeout and not a stop, whatever
        // status the process then exits with.
        s.timedOut = true;
        stopUnit(unit);
    });
    s.grace.setSingleShot(true);
    s.grace.setInterval(kStopGraceMs);
    // Runs out only for a process that did not follow SIGINT in time; processEnded() stops this
    // timer otherwise.
    connect(&s.grace, &QTimer::timeout, this, [&s] {
        if (s.process && s.process->state() != QProcess::NotRunning)
            s.process->kill();
    });

    // Counted before process->start(), since a start that fails can reach processEnded(), which
    // counts down again, before that call returns.
    ++m_running;
    unit.state = RolloutUnit::State::Running;
    s.clock.start();
    logMessage(LOG_INFO, "Fleet: starting %s", unit.address.toLocal8Bit().constData());
    process->start(m_protocol->program(), m_protocol->arguments(unit));
    // The process finds its standard input at its end at once, so it cannot sit waiting for an
    // answer nobody will type.
    process->closeWriteChannel();
    s.limit.start();
    emit unitStarted(unit);
}

// A read can end anywhere, so only whole lines are taken out of `pending`. After `{"a":1}` with
// its newline and then `{"b"`, the first object is handled and `{"b"` waits for the next read.
void Rollout::readOutput(RolloutUnit& unit) {
    Supervision& s = supervision(unit);
    s.pending += s.process->readAllStandardOutput();
    int newline;
    while ((newline = s.pending.indexOf('\n')) >= 0) {
        const QByteArray line = s.pending.left(newline);
        s.pending.remove(0, newline + 1);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        // Lines that are no JSON object do not fail the unit: they are logged, and blank ones are
        // dropped.
        if (error.error == QJsonParseError::NoError && doc.isObject())
            handle(unit, doc.object());
        else if (!line.trimmed().isEmpty())
            logMessage(LOG_WARNING, "Fleet: %s wrote: %s", unit.address.toLocal8Bit().constData(),
                       line.constData());
    }
}

// Keeps just the latest line with text in it, which processEnded() uses as the reason when the
// process reported none. The program's own name is cut from its front, since the message is shown
// for a unit.
void Rollout::readErrors(RolloutUnit& unit) {
    const QString prefix = QFileInfo(m_protocol->program()).fileName() + ": ";
    for (const QByteArray& raw : supervision(unit).process->readAllStandardError().split('\n')) {
        QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(prefix))
            line = line.mid(prefix.size());
        if (!line.isEmpty())
            unit.lastError = line;
    }
}

void Rollout::handle(RolloutUnit& unit, const QJsonObject& line) {
    const UnitEvent event = m_protocol->decode(line);
    // An end event goes no further than the unit's fields, and unitEvent() is not emitted for it:
    // the outcome is settled in processEnded(), where the exit status is known as well.
    if (event.kind == UnitEvent::Kind::End) {
        // The engine reports each unit's end itself, also for those whose process never sent one.
        unit.processOutcome = event.outcome;
        unit.reason = event.reason;
        unit.processChanged = event.changed;
        // An end without versions leaves the ones already known in place.
        if (!event.versions.isEmpty())
            unit.versions = event.versions;
        return;
    }
    unit.take(event);
    // A unit that names itself other than the journal's unit at its address is a new one there.
    if (event.kind == UnitEvent::Kind::Identity && !unit.journalUnit.isEmpty() &&
        (event.before.contains(kDeviceId) || event.before.contains(kMac)) &&
        !Journal::sameUnit(unit.journalUnit, event.before)) {
        // Reached only when the unit gave a device id or a MAC. With its system type alone it
        // cannot be told from the recorded unit, so nothing is concluded.
        unit.otherUnit = true;
        logMessage(LOG_INFO, "Fleet: %s holds another unit than the journal recorded there: upgraded",
                   unit.address.toLocal8Bit().constData());
    }
    emit unitEvent(unit, event, line);
}

// Settles the outcome once the process is gone. The order of the tests is the rule: a timeout
// first, then the success status, then a stop, and failure for what is left.
void Rollout::processEnded(RolloutUnit& unit, int exitCode, QProcess::ExitStatus status) {
    if (unit.ended())
        return; // FailedToStart and finished() may both arrive
    Supervision& s = supervision(unit);
    // Output can still be waiting when the exit is reported, and the end event that decides the
    // outcome below is often the last of it, so both channels are read out first.
    if (s.process && s.process->state() == QProcess::NotRunning) {
        readOutput(unit);
        readErrors(unit);
    }
    s.limit.stop();
    s.grace.stop();
    // Frees the place that startNext() fills at the end of this method.
    --m_running;
    // -1 means no time is known; unitRecord() and writeReport() then leave the duration out.
    unit.durationMs = s.clock.isValid() ? s.clock.elapsed() : -1;
    // The code of a process that crashed or was killed says nothing, so -1 stands in for it.
    unit.exitCode = status == QProcess::NormalExit ? exitCode : -1;
    // Stays Failed unless a branch below says otherwise. The timeout branch leaves it, so a unit
    // past its limit has failed even if its process then exits with the success status.
    UnitOutcome outcome = UnitOutcome::Failed;
    if (s.timedOut) {
        unit.reason = QString("no result within %1 s").arg(m_settings.timeoutSeconds);
    } else if (status == QProcess::NormalExit && exitCode == m_protocol->successExit()) {
        // Done before the stop reached it.
        outcome = unit.processOutcome == unitOutcomeName(UnitOutcome::Current)   ? UnitOutcome::Current
                  : unit.processOutcome == unitOutcomeName(UnitOutcome::Skipped) ? UnitOutcome::Skipped
                                                                                 : UnitOutcome::Done;
        // Clears what an end event or an earlier message left, so a unit that is done or current
        // carries no reason.
        unit.reason = outcome == UnitOutcome::Skipped ? QString(kSkippedReason) : QString();
    } else if (s.stopping || (status == QProcess::NormalExit && exitCode == m_protocol->interruptedExit())) {
        // However it ended once told to stop (its own end, killed after the grace period, or by a
        // signal that reached it directly), the last line says what the unit now holds.
        outcome = UnitOutcome::Stopped;
        unit.reason = unit.stoppedHolds(m_protocol->rerun());
    } else {
        // The most telling source wins: the reason from the process's end event, then its last
        // error line, then the bare exit status or "crashed".
        if (unit.reason.isEmpty())
            unit.reason = unit.lastError;
        if (unit.reason.isEmpty())
            unit.reason = status == QProcess::NormalExit ? QString("ended with exit status %1").arg(exitCode)
                                                         : QString("crashed");
    }
    // Has to come before the checks below: halt(), succeeded() and allEnded() read the state and
    // outcome it sets.
    end(unit, outcome);

    // Only Failed outcomes count, not stopped units, and they are counted only when there is a
    // limit. With a limit of 3 the third failure halts the run.
    if (outcome == UnitOutcome::Failed && m_failureLimit > 0 && ++m_failures >= m_failureLimit)
        halt(QString("%1 failed (--max-failures %2%3)")
                 .arg(m_failures == 1 ? QString("1 unit") : QString("%1 units").arg(m_failures))
                 .arg(m_settings.maxFailures)
                 .arg(m_settings.maxFailuresPercent ? "%" : ""));
    // Counted down however the canary ended; startNext() opens the rest of the list at 0 unless
    // the run was halted. After an interrupt, a stopped canary says nothing about the firmware and
    // does not halt. If the failure limit has just halted the run, this second halt() does
    // nothing.
    if (unit.canary) {
        --m_canaryPending;
        if (!unit.succeeded() && !m_interrupted)
            halt(QString("canary unit %1 ended %2").arg(unit.address, unitOutcomeName(outcome)));
    }
    // Called after the checks above so that it sees a halt they caused.
    startNext();
    if (allEnded())
        emit finished();
}

// Each unit gets its final state here, whether its process ended or interrupt() or halt() dropped
// it while it was waiting.
void Rollout::end(RolloutUnit& unit, UnitOutcome outcome) {
    unit.state = RolloutUnit::State::Ended;
    unit.outcome = outcome;
    if (!supervision(unit).process) {
        // Never started: nothing to journal or announce; the summary names it.
        return;
    }
    logMessage(unit.succeeded() ? LOG_INFO : LOG_ERROR, "Fleet: %s %s%s%s (%s)",
               unit.address.toLocal8Bit().constData(), unitOutcomeName(outcome),
               unit.reason.isEmpty() ? "" : ": ", unit.reason.toLocal8Bit().constData(),
               unit.changed() ? "written to" : "not written to");
    // Written before unitEnded() goes out, so whoever reacts to the signal does so after the
    // journal was tried.
    journal(unit);
    emit unitEnded(unit);
}

// Only asks and returns; the end comes later through processEnded(). A repeated call does nothing,
// so it cannot stretch the grace period.
void Rollout::stopUnit(RolloutUnit& unit) {
    Supervision& s = supervision(unit);
    if (!s.process || s.process->state() == QProcess::NotRunning || s.stopping)
        return;
    s.stopping = true;
    // SIGINT is the process's own Ctrl-C: it stops its task and logs why before it exits. (Never to
    // pid 0: that would reach the fleet's own process group.)
    const pid_t pid = static_cast<pid_t>(s.process->processId());
    if (pid > 0)
        ::kill(pid, SIGINT);
    s.grace.start();
}

// The first call ends the waiting units and asks the running ones to stop; a second one kills what
// is still running. Either way the running units are ended by processEnded(), not here.
void Rollout::interrupt() {
    if (m_interrupted) {
        // A second Ctrl-C: no more waiting.
        for (auto& s : m_supervision) {
            if (s->process && s->process->state() != QProcess::NotRunning)
                s->process->kill();
        }
        return;
    }
    // Set before any unit is stopped, so that one ending meanwhile does not start another.
    m_interrupted = true;
    logMessage(LOG_INFO, "Fleet: interrupted by the operator");
    for (auto& unit : m_units) {
        if (unit->state == RolloutUnit::State::Waiting) {
            unit->reason = "not started";
            end(*unit, UnitOutcome::Stopped);
        } else if (unit->state == RolloutUnit::State::Running) {
            stopUnit(*unit);
        }
    }
    // True here only when no process was running; otherwise the last one to end emits finished().
    if (allEnded())
        emit finished();
}

// Ends the units still waiting and lets the running ones finish, since stopping them midway could
// leave them partly written. Only the first reason is kept. It does not emit finished():
// processEnded(), which calls it, checks for that afterwards.
void Rollout::halt(const QString& why) {
    if (m_halted)
        return;
    // Set before rolloutHalted() goes out, so a slot that looks at the run finds it halted
    // already.
    m_halted = true;
    m_haltReason = why;
    logMessage(LOG_ERROR, "Fleet: halted: %s", why.toLocal8Bit().constData());
    emit rolloutHalted(why);
    for (auto& unit : m_units) {
        if (unit->state == RolloutUnit::State::Waiting) {
            unit->reason = "not started: " + why;
            end(*unit, UnitOutcome::NotStarted);
        }
    }
}

// The bundle is known by the SHA-256 of the file's content, not by its path: a renamed copy picks
// up the same entries, and a file with one byte changed finds none.
bool Rollout::openJournal(QString& error) {
    QFile firmware(m_settings.firmwarePath);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!firmware.open(QIODevice::ReadOnly) || !hash.addData(&firmware)) {
        error = "Unable to open firmware file " + m_settings.firmwarePath + ": it cannot be read";
        return false;
    }
    if (!m_journal.open(m_settings.journalPath, QString::fromLatin1(hash.result().toHex()), error))
        return false;
    if (m_journal.headerless())
        logMessage(LOG_WARNING,
                   "Fleet: journal %s was written by an earlier version: its entries name no unit, so none "
                   "is skipped by them",
                   m_settings.journalPath.toLocal8Bit().constData());
    logMessage(LOG_INFO, "Fleet: journal %s: %d units done for this firmware file",
               m_settings.journalPath.toLocal8Bit().constData(), m_journal.doneCount());
    return true;
}

void Rollout::journal(const RolloutUnit& unit) {
    // A unit skipped through the journal is there already.
    if (!m_journal.isOpen() || unit.outcome == UnitOutcome::Skipped)
        return;
    QJsonObject entry = endRecord(unit);
    if (!m_settings.signerFingerprint.isEmpty())
        entry[kSigner] =
            QJsonObject{{"subject", m_settings.signerSubject}, {"fingerprint", m_settings.signerFingerprint}};
    // A failed write is logged and the run goes on; the unit keeps its outcome, but a later run
    // will not find this end.
    if (!m_journal.append(entry))
        logMessage(LOG_ERROR, "Fleet: cannot write the journal %s",
                   m_journal.path().toLocal8Bit().constData());
}

// Builds the record from the unit alone; the signer, bundle hash and time are added on the way to
// the file. Keys whose value is unknown are left out, not written empty.
QJsonObject Rollout::endRecord(const RolloutUnit& unit) {
    const bool skipped = unit.outcome == UnitOutcome::Skipped;
    QJsonObject end{{kEvent, kEnd},
                    {kOutcome, unitOutcomeName(unit.outcome)},
                    {kExit, skipped ? 0 : unit.exitCode},
                    {kChanged, unit.changed()}};
    if (!unit.reason.isEmpty() && !skipped)
        end[kReason] = unit.reason;
    end[kAddress] = unit.address;
    // What the process itself claimed, next to the engine's verdict. The two can differ, for
    // instance when the process reported an end but ran over its time limit.
    if (!unit.processOutcome.isEmpty())
        end[kDeviceOutcome] = unit.processOutcome;
    if (unit.phaseKnown)
        end[kPhase] = phaseName(unit.phase);
    // Who the unit is: as it ended when it said so, else as it was found.
    const QJsonObject identity = unit.after.isEmpty() ? unit.before : unit.after;
    if (!identity.isEmpty())
        end[kUnit] = identity;
    return end;
}

// Can describe a unit in any state, as it takes stateName() and not the outcome. The reason is
// blanked for a success, except for a skipped unit, where it tells why nothing was done.
QJsonObject Rollout::unitRecord(const RolloutUnit& unit) {
    const bool quiet = unit.succeeded() && unit.outcome != UnitOutcome::Skipped;
    QJsonObject entry{{kAddress, unit.address},
                      {kOutcome, unit.stateName()},
                      {kReason, quiet ? QString() : unit.reason},
                      {kImagesWritten, unit.imagesWritten()},
                      {kChanged, unit.changed()},
                      {kBefore, unit.before},
                      {kAfter, unit.after}};
    // Rounded to tenths of a second: 12,345 ms are 123.45 tenths, so 123, so 12.3.
    if (unit.durationMs >= 0)
        entry[kDurationS] = std::round(unit.durationMs / 100.0) / 10.0;
    return entry;
}

// Writes one row per unit, in list order, including units that never started. The order in which
// `fields` is filled has to match the header: 5 columns for the run, 3 for the identity before, 3
// for the one after, then signer, fingerprint and versions.
bool Rollout::writeReport(const QString& path) const {
    QStringList lines{
        "address,outcome,reason,images_written,duration_s,system_type_before,device_id_before,"
        "mac_before,system_type_after,device_id_after,mac_after,signer,signer_fingerprint,versions"};
    const auto identity = [](const QJsonObject& unit) {
        // JSON numbers are doubles, and QString::number() would print 4000000000 as 4e+09, so the
        // id goes through qint64. An id that is missing gives an empty cell and not 0.
        const QJsonValue id = unit.value(kDeviceId);
        return QStringList{unit.value(kSystemType).toString(),
                           id.isDouble() ? QString::number(static_cast<qint64>(id.toDouble())) : QString(),
                           unit.value(kMac).toString()};
    };
    for (const auto& unit : m_units) {
        const QJsonObject entry = unitRecord(*unit);
        QStringList fields{unit->address, entry.value(kOutcome).toString(), entry.value(kReason).toString(),
                           QString::number(unit->imagesWritten()),
                           unit->durationMs >= 0 ? QString::number(unit->durationMs / 1000.0, 'f', 1)
                                                 : QString()};
        fields << identity(unit->before) << identity(unit->after) << m_settings.signerSubject
               << m_settings.signerFingerprint << unit->versions;
        // Done field by field before the join, so that the separating commas themselves are not
        // treated as content.
        for (QString& field : fields)
            field = history::csvField(field);
        lines << fields.join(',');
    }
    const QByteArray bytes = (lines.join('\n') + '\n').toUtf8();
    // Whole or not at all, even with another fleet writing the same report.
    return station::writeNewFile(path, bytes, station::TakenName::Replace).ok;
}
