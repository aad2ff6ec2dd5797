#pragma once
// The rollout engine: upgrades many units, each by a process of its own (so one unit's crash or hang
// never stops the others), at most `jobs` at a time, and follows each by the typed events its process
// reports, never by its messages' words. Front ends (the command line's fleet, a station view) render
// what it reports; the policy lives here:
//
//  - a journal (rollout/journal.h: each unit's end appended and synced as it happens; a run with the
//    same journal and firmware file skips a unit that ended done or current in it once its process
//    has found it is the same unit, and upgrades another one put on a recorded address),
//  - canary units (run first; the rest only when every one of them ended done),
//  - a failure limit (no new unit starts once that many failed),
//  - a per-unit time limit, and the interrupt (stop every unit once; a second one kills them),
//  - what each unit holds when it was stopped, and whether it was written to,
//  - the CSV report.
//
// Lives in the thread of a Qt event loop; every call and signal is on that thread.

#include "rollout/journal.h"
#include "rollout/rolloutunit.h"

#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

// How the engine runs a unit's process and reads its output: the front end's part.
class UnitProtocol {
public:
    virtual ~UnitProtocol() = default;
    // The program and its arguments for `unit`.
    virtual QString program() const = 0;
    virtual QStringList arguments(const RolloutUnit& unit) const = 0;
    // One line of the process's standard output that is a JSON object, as a typed event: by
    // default the units' own events (decodeUnitEvent).
    virtual UnitEvent decode(const QJsonObject& line) const;
    // The exit statuses of a process that ended done (or current) and of one that was interrupted.
    virtual int successExit() const = 0;
    virtual int interruptedExit() const = 0;
    // The words a stopped unit's last line ends with: what to run again ("run the upload again").
    virtual QString rerun() const = 0;
};

struct RolloutSettings {
    QStringList addresses;
    QString firmwarePath; // hashed for the journal
    // Who signed it (subject, SHA-256 fingerprint "AB:CD:.."), for the journal and the report; empty
    // when it is not signed.
    QString signerSubject;
    QString signerFingerprint;
    QString logDir;       // each unit's log: DIR/ADDRESS.log (fileSafe)
    int jobs = 4;
    int timeoutSeconds = 1800;
    int canary = 0;
    // Failures after which no new unit starts: a count, or with `maxFailuresPercent` a percentage of
    // the units (at least one). 0: no limit.
    int maxFailures = 0;
    bool maxFailuresPercent = false;
    QString journalPath; // empty: none
    // From the address file: the highest bit rate a unit's line is switched to, by address (a cable
    // that cannot take the fleet's rate); units not named take the fleet's own.
    QMap<QString, int> maxSpeeds;
};

class Rollout : public QObject {
    Q_OBJECT
public:
    Rollout(RolloutSettings settings, std::unique_ptr<UnitProtocol> protocol);
    ~Rollout() override;

    // Reads the addresses of an address file into `addresses`: one a line, '#' starts a comment, and
    // after the address optionally "max-speed=RATE" (into `maxSpeeds`). False, with `error`, for a
    // file that cannot be read or a line that says more than that.
    static bool readAddressFile(const QString& path, QStringList& addresses, QMap<QString, int>& maxSpeeds,
                                QString& error);
    // The file name a unit's log gets: the address with every character other than letters, digits,
    // '.', '-' and '_' replaced by '_' (and a leading '.').
    static QString fileSafe(const QString& address);

    // Checks the settings (an address, none twice, the log folder, the journal) and makes the units;
    // false with the reason when the rollout cannot start (a journal file that is no journal is
    // refused here, unchanged). Each unit the journal records done carries that unit's identity.
    bool prepare(QString& error);
    // Starts the units; finished() follows once every unit has ended (at once when none is left).
    void start();
    // Ctrl-C: no more units start, and each running one is stopped once (its process is told as its
    // own Ctrl-C would); those that have not ended after kStopGraceMs are killed. A second call kills
    // them at once.
    void interrupt();

    const std::vector<std::unique_ptr<RolloutUnit>>& units() const { return m_units; }
    int running() const { return m_running; }
    bool interrupted() const { return m_interrupted; }
    bool halted() const { return m_halted; }
    QString haltReason() const { return m_haltReason; }
    bool allEnded() const;
    // 0 when every unit succeeded, 1 otherwise, 130 after an interrupt (the protocol's statuses).
    int exitStatus() const;

    // The end of `unit` as the journal stores it and the fleet reports it: {"event":"end","outcome",
    // "exit","changed","reason" (when not done),"address","device_outcome" (its process's outcome),
    // "phase" (the last it reported), "unit" (its identity: after the run when known, else before)}.
    static QJsonObject endRecord(const RolloutUnit& unit);
    // A unit's entry of the summary: address, outcome, reason, images_written, changed, duration_s,
    // before, after.
    static QJsonObject unitRecord(const RolloutUnit& unit);
    // The CSV report: a row per unit; false when it cannot be written.
    bool writeReport(const QString& path) const;

    // How long a stopped unit may take to end before it is killed.
    static constexpr int kStopGraceMs = 10000;

signals:
    void unitStarted(const RolloutUnit& unit);
    // `raw` is the line as its process wrote it.
    void unitEvent(const RolloutUnit& unit, const UnitEvent& event, const QJsonObject& raw);
    // The unit has ended (its journal line is on the disk).
    void unitEnded(const RolloutUnit& unit);
    void rolloutHalted(const QString& why);
    void finished();

private:
    struct Supervision; // a running unit's process and timers
    void startNext();
    void startUnit(RolloutUnit& unit);
    void readOutput(RolloutUnit& unit);
    void readErrors(RolloutUnit& unit);
    void handle(RolloutUnit& unit, const QJsonObject& line);
    void processEnded(RolloutUnit& unit, int exitCode, QProcess::ExitStatus status);
    void end(RolloutUnit& unit, UnitOutcome outcome);
    void stopUnit(RolloutUnit& unit);
    void halt(const QString& why);
    bool openJournal(QString& error);
    void journal(const RolloutUnit& unit);
    Supervision& supervision(const RolloutUnit& unit);

    RolloutSettings m_settings;
    std::unique_ptr<UnitProtocol> m_protocol;
    std::vector<std::unique_ptr<RolloutUnit>> m_units;
    std::vector<std::unique_ptr<Supervision>> m_supervision; // beside m_units, same index
    size_t m_next = 0;
    int m_running = 0;
    bool m_interrupted = false;
    bool m_halted = false;
    QString m_haltReason;
    int m_canaryPending = 0;
    int m_failures = 0;
    int m_failureLimit = 0;
    Journal m_journal;
};
