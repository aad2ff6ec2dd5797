#pragma once
// tolvek-upgrade-cli fleet: upgrades many devices at once. Each device is upgraded by a
// tolvek-upgrade-cli process of its own (upload or remote, with --json and a log of its own), so
// one unit's crash or hang never stops the others; at most `jobs` run at a time. The fleet reads
// their JSON events (CliEvent) and follows each device by the phases and bytes it reports, never by
// its messages' words; it shows a live table on a terminal, plain lines otherwise, or the events
// tagged with each device's address with --json; a summary ends the run.
//
// A rollout can be resumed (--journal: each device's end is appended to a file as it happens, and
// units that ended done or current for the same firmware file are skipped the next time), staged
// (--canary: a first few units, the rest only when all of them ended done) and halted (--max-failures:
// no new unit starts once that many failed). --report writes a CSV row per unit.
//
// Runs in the thread of the Qt event loop; interrupt() too (the signal watcher queues it there).

#include "cli/clioptions.h"
#include "tasks/upgradetask.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

class Fleet : public QObject {
    Q_OBJECT
public:
    // `program` is the tolvek-upgrade-cli to run for each device.
    Fleet(const CliOptions& options, QString program, FILE* out);
    ~Fleet() override;

    // Upgrades every device; returns 0 when each ended done or current (or did so in the journal), 1
    // otherwise, 2 for a usage error (no address, an address given twice, an unreadable address file,
    // log folder, journal or report file), 130 when interrupted.
    int run();

    // Ctrl-C: starts no more devices and sends SIGINT to the running ones; those that have not
    // ended after a grace period are killed. A second call kills them at once.
    void interrupt();

    // The file name a device's log gets: the address with every character other than letters,
    // digits, '.', '-' and '_' replaced by '_'.
    static QString fileSafe(const QString& address);

    // How long a stopped device may take to end before it is killed.
    static constexpr int kStopGraceMs = 10000;

private:
    // Where a device is; a running one is followed further by the phase it reported last. From Done
    // on, the device has ended: Current (it already held the firmware), Skipped (the journal says it
    // ended done or current in an earlier run), NotStarted (the rollout was halted before it).
    enum class State { Waiting, Running, Done, Current, Skipped, Failed, Stopped, NotStarted };
    struct Device {
        QString address;
        QString logPath;
        std::unique_ptr<QProcess> process;
        QTimer limit; // the per-device time limit
        QTimer grace; // after a stop: kill when it runs out
        State state = State::Waiting;
        bool phaseKnown = false; // none reported yet: the process is starting
        UpgradePhase phase = UpgradePhase::Connected;
        int percent = -1; // of the image bytes
        QString lastMessage;
        QString outcome;    // of the child's end event
        QString reason;     // why it failed
        QString lastError;  // the last line the child wrote on standard error
        QByteArray pending; // standard output not yet ending in a newline
        bool timedOut = false;
        bool stopping = false;
        int exitCode = -1;
        bool changed = false; // the child's end: it wrote to the device
        bool canary = false;  // one of the units upgraded first
        int image = 0;        // the last image it began writing (from 1), of `images`
        int images = 0;
        bool pastWriting = false; // it reached a phase after the images
        QElapsedTimer clock;      // from its start
        qint64 durationMs = -1;
        QJsonObject before, after; // the unit's identity, as the child reported it
    };

    bool collectAddresses(QStringList& addresses);
    void startNext();
    void start(Device& device);
    void readOutput(Device& device);
    void readErrors(Device& device);
    void handleEvent(Device& device, const QJsonObject& event);
    void finished(Device& device, int exitCode, QProcess::ExitStatus status);
    void stopDevice(Device& device);
    void timedOut(Device& device);
    bool allEnded() const;
    // Whether the state is one the run counts as a success.
    static bool succeeded(State state) {
        return state == State::Done || state == State::Current || state == State::Skipped;
    }
    // Stops the rollout: no new unit starts; those waiting end NotStarted with `why`.
    void halt(const QString& why);
    // The journal: the SHA-256 of the firmware file, the units it has done for it, and the appending.
    bool openJournal(QSet<QString>& doneBefore);
    void journal(const QJsonObject& end);
    // The images the device took: those it finished writing.
    static int imagesWritten(const Device& device);
    // A unit's row for the summary and the report.
    QJsonObject unitEntry(const Device& device) const;
    bool writeReport();

    // Output: a table on a terminal, lines otherwise, events with --json.
    void changed(Device& device, const QString& line);
    void emitJson(QJsonObject object);
    void drawTable();
    void printSummary(int code);
    // The state's name, and for a running device the phase it is in ("starting" before the first).
    static QString stateName(const Device& device);

    CliOptions m_options;
    QString m_program;
    QString m_firmware;
    FILE* m_out;
    bool m_table = false; // live table on a terminal
    std::vector<std::unique_ptr<Device>> m_devices;
    size_t m_next = 0; // the next device to start
    int m_running = 0;
    bool m_interrupted = false;
    bool m_halted = false;
    QString m_haltReason;
    int m_canaryPending = 0; // canary units that have not ended
    int m_failures = 0;
    int m_failureLimit = 0; // 0: none
    QString m_bundleSha256;
    QFile m_journal;
    QTimer m_redraw;
    bool m_dirty = false;
    int m_drawnLines = 0;
    QElapsedTimer m_clock;
    std::unique_ptr<class QEventLoop> m_loop;
};
