#pragma once
// tolvek-upgrade-cli fleet: the command line's view of the rollout engine (rollout/rollout.h). Each
// unit is upgraded by a tolvek-upgrade-cli process of its own (upload or remote, with --json and a
// log of its own); the fleet says how to run one and how to read its events (CliEvent), and renders
// what the engine reports: a live table on a terminal, plain lines otherwise, or the events tagged
// with each unit's address with --json; a summary ends the run.
//
// Runs in the thread of the Qt event loop; interrupt() too (the signal watcher queues it there).

#include "cli/clioptions.h"
#include "rollout/rollout.h"
#include "signing/signaturecheck.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <memory>

class Fleet : public QObject {
    Q_OBJECT
public:
    // `program` is the tolvek-upgrade-cli to run for each unit.
    // `signature`: what the station asks of the firmware file, checked once here and by each unit's
    // process again.
    Fleet(const CliOptions& options, QString program, FILE* out, signing::SignaturePolicy signature);
    ~Fleet() override;

    // Upgrades every unit; returns 0 when each ended done or current (or did so in the journal), 1
    // otherwise, 2 for a usage error (no address, an address given twice, an unreadable address file,
    // log folder, journal or report file), 130 when interrupted.
    int run();

    // Ctrl-C: Rollout::interrupt().
    void interrupt();

private:
    void started(const RolloutUnit& unit);
    void unitEvent(const RolloutUnit& unit, const UnitEvent& event, const QJsonObject& raw);
    void ended(const RolloutUnit& unit);
    void halted(const QString& why);

    // Output: a table on a terminal, lines otherwise, events with --json.
    void line(const RolloutUnit& unit, const QString& text);
    void emitJson(QJsonObject object);
    void drawTable();
    void printSummary(int code);

    CliOptions m_options;
    signing::SignaturePolicy m_signature;
    signing::Signer m_signer; // who signed the firmware file, when it is signed
    QString m_program;
    FILE* m_out;
    bool m_table = false; // live table on a terminal
    std::unique_ptr<Rollout> m_rollout;
    QTimer m_redraw;
    bool m_dirty = false;
    int m_drawnLines = 0;
    QElapsedTimer m_clock;
    std::unique_ptr<class QEventLoop> m_loop;
};
